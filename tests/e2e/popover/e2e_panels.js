// Walks the real popover through its panels after a real trigger: the placement while a result
// streams, then settings, receipts, wallet, the link panel, sign-in and out of credits. At each
// step it reports through "e2e_echo" and waits until the test script has taken its screenshot
// (and done what the step asks) and left the file "ack-<step>" in the pages folder.
(() => {
  const { shell, echo, errors, sleep, frame } = e2e;
  const until = async (fn, what, ms = 60000) => {
    if (!(await e2e.until(fn, ms))) throw new Error('timed out: ' + what);
  };
  const acked = (name) => fetch('ack-' + name + '?t=' + Date.now()).then((r) => r.ok, () => false);
  const step = async (name, extra = {}) => {
    // Placed, sized and painted, with the opening animation over, before the screenshot.
    await layout();
    await Promise.race([new Promise((r) => document.getElementById('app').addEventListener('animationend', r, { once: true })), sleep(400)]);
    await frame();
    await frame();
    await echo({ step: name, ...extra });
    await until(() => acked(name), 'ack of ' + name, 120000);
  };
  const geometry = async () => {
    const [pos, size] = await Promise.all([shell.window.outerPosition(), shell.window.innerSize()]);
    return { x: pos.x, y: pos.y, w: size.width, h: size.height };
  };

  // The listing the page would have fetched: the build's backend is not reachable in the test.
  localStorage.clear();
  localStorage.setItem('tolvane_actions_v1', JSON.stringify([
    { id: 'fix', name: 'Fix', plan: [{ venue: 'server' }] },
    { id: 'gist', name: 'Gist', plan: [{ venue: 'server' }], render: 'markdown' },
    { id: 'translate_en', name: 'Translate', plan: [{ venue: 'server' }], config_schema: [{ key: 'target', type: 'fanout', label: 'Language' }] },
  ]));
  localStorage.setItem('tolvane_actions_at_v1', String(Date.now()));

  let started = false;
  shell.listen('tolvane-open', async (e) => {
    if (started) return;
    started = true;
    const payload = e.payload;
    try {
      await until(() => document.body.classList.contains('shown'), 'the reveal');
      await step('menu', { payload, geo: await geometry() });

      // A run whose events this script plays: the core is asked for nothing.
      let runId = null;
      const invoke = Bridge.invoke;
      Bridge.invoke = (cmd, args) => {
        if (cmd === 'run_pipeline') { runId = args.runId; return Promise.resolve(null); }
        return invoke(cmd, args);
      };
      document.dispatchEvent(new KeyboardEvent('keydown', { key: '2', bubbles: true }));
      await until(() => runId, 'run_pipeline');
      const geo = [await geometry()];
      for (let i = 0; i < 40; i++) {
        shell.__emit('tolvane-pipeline', { ev: 'token', runId, t: `Line ${i} of a result that keeps growing while it streams.\n\n` });
        await sleep(40);
        if (i % 8 === 7) geo.push(await geometry());
      }
      shell.__emit('tolvane-pipeline', { ev: 'done', runId, text: '# Done\n\nThe whole result.' });
      await until(() => !document.getElementById('result-btns').classList.contains('hidden'), 'the result buttons');
      await sleep(300);
      geo.push(await geometry());
      await step('result', { geo });
      Bridge.invoke = invoke;

      document.getElementById('back-btn').click();
      document.getElementById('gear-btn').click();
      await until(() => !document.getElementById('view-settings').classList.contains('hidden'), 'settings');
      await step('settings');
      // The test script typed "light" and Enter, and saw settings.json change.
      await step('settings-saved', { theme: document.documentElement.classList.contains('theme-light') });

      await openReceiptsPanel();
      await step('receipts');
      ctx.backendUrl = location.origin;
      await openWalletPanel();
      await until(() => !document.getElementById('wallet-qr').classList.contains('hidden'), 'the QR code');
      await step('wallet');
      openSharePanel('deploy key:\n-----BEGIN OPENSSH PRIVATE ' + 'KEY-----\nb3BlbnNzaC1rZXk=\n', 'note.md');
      await step('share');
      backToMenu();
      tolvaneSignIn();
      await step('signin');
      showOutOfCredits({ needed: 120, available: 35 });
      await step('upgrade');
      await echo({ done: true, errors });
    } catch (err) {
      await echo({ done: true, errors: errors.concat(String(err && err.stack || err)) });
    }
  });
  echo({ ready: true });
})();
