// Checks the real popover window against its page: after a short and a 30 KB result the window
// is as tall as the panel (so the result buttons are on screen), and a panel taller than the
// room below the open's top edge leaves that edge where it is. Reports each step through the
// test command "e2e_echo" (e2e_kit.js).
(async () => {
  const { shell, echo, errors, sleep, frame } = e2e;
  // The bound is generous: the machine may be loaded many times over.
  const until = (cond, ms = 60000) => e2e.until(cond, ms);
  const shownNow = () => until(() => document.body.classList.contains('shown'));
  const payload = (selectedText) => ({
    selectedText, clipboardText: '', clipboardImage: false, clipboardImagePixels: 0, hasSelection: true,
    deviceId: 'e2e-device', backendUrl: location.origin, apiKey: 'e2e-key', apiToken: '', replaceable: true,
    updateVersion: null, theme: 'dark', appLang: 'en', actionConfig: {}, preferLocal: false,
    monX: 0, monY: 0, monW: 1280, monH: 800, curX: 640, curY: 400, selX: null, selY: null, selW: null, selH: null,
  });
  const app = document.getElementById('app');
  // The window against the page: the shell's window size, the panel's own height (without the
  // opening animation's transform) and where the result buttons end in the web view.
  const measure = async () => {
    const [size, pos] = await Promise.all([shell.window.innerSize(), shell.window.outerPosition()]);
    const btns = document.getElementById('result-btns');
    return {
      window: size, y: pos.y, viewport: window.innerHeight,
      panel: Math.ceil(parseFloat(getComputedStyle(app).height)),
      buttonsBottom: btns.offsetParent === null ? null : Math.ceil(btns.getBoundingClientRect().bottom),
    };
  };
  const whole = (m) => Math.abs(m.window.height - m.panel) <= 1 && m.viewport >= m.panel &&
    (m.buttonsBottom === null || m.buttonsBottom <= m.viewport);

  // The run's events come from this script; the core is asked for nothing.
  let runId = null;
  const invoke = Bridge.invoke;
  const receipts = Array.from({ length: 80 }, (_, i) => ({ label: 'Run ' + i, ts: 1700000000 + i, settlement: 'measured' }));
  Bridge.invoke = (cmd, args) => {
    if (cmd === 'run_pipeline') { runId = args.runId; return Promise.resolve(null); }
    if (cmd === 'receipts_list') return Promise.resolve(receipts);
    return invoke(cmd, args);
  };
  const resultOf = async (selection, text) => {
    shell.__emit('tolvane-open', payload(selection));
    await shownNow();
    runId = null;
    document.dispatchEvent(new KeyboardEvent('keydown', { key: '1', bubbles: true }));
    await until(() => runId);
    for (let i = 0; i < text.length; i += 4096) {
      shell.__emit('tolvane-pipeline', { ev: 'token', runId, t: text.slice(i, i + 4096) });
      await frame();
    }
    // The end of a run arrives as a task of its own, as the shell delivers events, not in the
    // wake of a frame: the text is then still unmeasured when the page sizes the window.
    await sleep(0);
    shell.__emit('tolvane-pipeline', { ev: 'done', runId });
    await until(() => !document.getElementById('result-btns').classList.contains('hidden'));
    // Laid out and drawn at least once; the window then follows the panel, or never does.
    await frame();
    await frame();
    let m = await measure();
    const held = await until(async () => whole((m = await measure())));
    return { ...m, whole: held };
  };

  try {
    if (document.readyState === 'loading') await new Promise((r) => document.addEventListener('DOMContentLoaded', r));
    localStorage.clear();
    localStorage.setItem('tolvane_actions_v1', JSON.stringify([{ id: 'fix', name: 'Fix', plan: [{ venue: 'server' }] }]));
    localStorage.setItem('tolvane_actions_at_v1', String(Date.now()));

    // The real way in: a trigger shows the window; the opens below happen while it is on screen.
    const nativeOpen = new Promise((resolve) => shell.listen('tolvane-open', () => resolve()));
    await shell.invoke('trigger_test', {}).catch(() => {});
    await nativeOpen;
    await until(() => document.visibilityState === 'visible' && document.body.classList.contains('shown'));

    await echo({ step: 'short', ...(await resultOf('Thanks for the quick reply', 'Thanks for the quick reply.\nI will look at it tomorrow.')) });
    const line = 'Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt.\n';
    await echo({ step: 'long', ...(await resultOf('x'.repeat(400), line.repeat(Math.ceil(30720 / line.length)))) });

    shell.__emit('tolvane-open', payload('Thanks for the quick reply'));
    await shownNow();
    await layout();
    const before = await measure();
    await openReceiptsPanel();
    let after = await measure();
    const grown = await until(async () => (after = await measure()).window.height > before.window.height && whole(after));
    await echo({ step: 'receipts', before, after, grown });
    await echo({ done: true, errors });
  } catch (e) {
    await echo({ done: true, errors: errors.concat(String(e && e.stack || e)) });
  }
})();
