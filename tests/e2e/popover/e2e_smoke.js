// Drives the real popover page inside the real shell: opens it the way the trigger does, with a
// capture payload on "tolvane-open", and measures what a user waits for. Reports through the
// test command "e2e_echo", whose arguments the shell prints on standard error.
(async () => {
  const { shell, errors, sleep, until } = e2e;
  const report = e2e.echo;
  // Resolves as soon as the body gains the class, without polling on timers (a hidden window's
  // timers are slowed down).
  const shownNow = () => new Promise((resolve) => {
    if (document.body.classList.contains('shown')) return resolve();
    const mo = new MutationObserver(() => {
      if (document.body.classList.contains('shown')) { mo.disconnect(); resolve(); }
    });
    mo.observe(document.body, { attributes: true, attributeFilter: ['class'] });
  });
  const payload = {
    selectedText: 'Thanks for the quick reply, I will look at it tomorow.', clipboardText: '', clipboardImage: false,
    clipboardImagePixels: 0, hasSelection: true, deviceId: 'e2e-device', backendUrl: location.origin, apiKey: 'e2e-key',
    apiToken: '', replaceable: true, updateVersion: null, theme: 'dark', appLang: 'en', actionConfig: {},
    preferLocal: false, monX: 0, monY: 0, monW: 1280, monH: 800, curX: 640, curY: 400,
    selX: null, selY: null, selW: null, selH: null,
  };
  try {
    if (document.readyState === 'loading') await new Promise((r) => document.addEventListener('DOMContentLoaded', r));
    // The test's own settings beside the page (the benchmark has none): how many characters a
    // streamed piece holds.
    const options = await fetch('e2e-options.json').then((r) => (r.ok ? r.json() : {}), () => ({}));
    const pieceChars = options.pieceChars || 4;
    localStorage.clear();
    const opens = [];
    for (let i = 0; i < 11; i++) {
      shell.__emit('tolvane-hidden', null);
      await sleep(20);
      const t0 = performance.now();
      shell.__emit('tolvane-open', payload);
      await shownNow();
      document.body.getBoundingClientRect(); // style and layout done: what remains is the paint
      opens.push(performance.now() - t0);
    }
    const fromCache = opens.slice(1).sort((a, b) => a - b);
    report({ stage: 'opens' });
    const rows = [...document.querySelectorAll('#list .row .label')].map((e) => e.textContent);

    // Rendering a 100 KiB markdown result with the page's own renderer: a typical result, and
    // lines built to make a backtracking pattern take quadratic time.
    const chunk = '## Section\nSome **bold** text with `code` and [a link](https://e.x/y).\n- item one\n  - nested\n| a | b |\n|---|---|\n| 1 | 2 |\n\n';
    const big = chunk.repeat(Math.ceil(102400 / chunk.length));
    const hostileLine = (n) => ['| a |', ' '.repeat(n) + '-x', '| b |', '-' + ' '.repeat(n) + 'x', '# h' + ' '.repeat(n) + '#x', '```' + ' '.repeat(n) + 'x'].join('\n');
    const hostile = hostileLine(17000);
    const timeRenders = (text) => {
      const times = [];
      for (let i = 0; i < 10; i++) {
        const t0 = performance.now();
        Markdown.render(text);
        times.push(performance.now() - t0);
      }
      const first = times[0];
      times.sort((a, b) => a - b);
      return { first: Math.round(first), median: Math.round(((times[4] + times[5]) / 2) * 10) / 10, min: Math.round(times[0] * 10) / 10 };
    };
    const md = timeRenders(big);
    const mdHostile = timeRenders(hostile);
    report({ stage: 'renders' });

    // The real way in: the trigger captures and shows the popover with its own payload. While it
    // is on screen (a hidden page runs no animation and draws no frame), open it again with a
    // selection: its prices arrive during the opening animation, and the window must still end
    // up as large as the whole panel.
    const nativeOpen = new Promise((resolve) => shell.listen('tolvane-open', () => resolve()));
    await shell.invoke('trigger_test', {}).catch(() => {});
    await nativeOpen;
    await until(() => document.visibilityState === 'visible' && document.body.classList.contains('shown'), 60000);
    shell.__emit('tolvane-open', payload);
    await shownNow();
    await until(() => document.querySelector('#list .row .price'), 60000);
    const panel = document.getElementById('app');
    await Promise.all(panel.getAnimations().map((a) => a.finished.catch(() => {})));
    let size = await shell.window.innerSize();
    const sized = await until(async () => {
      size = await shell.window.innerSize();
      return Math.abs(size.height - panel.offsetHeight) <= 1;
    }, 30000);
    const panelSize = { width: panel.offsetWidth, height: panel.offsetHeight };
    report({ stage: 'sized' });

    // A 100 KiB markdown result streamed in pieces (of four characters), each in a task of its own
    // as the shell delivers its events; then "done" without a text, so the page completes with
    // what it gathered. The run is started from the list; its native run is left out.
    let runId = null;
    const invoke = Bridge.invoke;
    Bridge.invoke = (cmd, args) => {
      if (cmd !== 'run_pipeline') return invoke(cmd, args);
      runId = args.runId;
      return new Promise(() => {});
    };
    document.dispatchEvent(new KeyboardEvent('keydown', { key: '2', bubbles: true }));
    await until(() => runId, 60000);
    const pieces = [];
    for (let i = 0; i < big.length; i += pieceChars) pieces.push(big.slice(i, i + pieceChars));
    const frames = { n: 0, on: true };
    const countFrames = () => { if (frames.on) { frames.n++; requestAnimationFrame(countFrames); } };
    requestAnimationFrame(countFrames);
    const streamStart = performance.now();
    await new Promise((resolve) => {
      const channel = new MessageChannel();
      let k = 0;
      channel.port1.onmessage = () => {
        shell.__emit('tolvane-pipeline', { ev: 'token', runId, t: pieces[k++] });
        if (k < pieces.length) channel.port2.postMessage(0);
        else resolve();
      };
      channel.port2.postMessage(0);
    });
    const lastToken = performance.now();
    shell.__emit('tolvane-pipeline', { ev: 'done', runId });
    await until(() => !document.getElementById('result-btns').classList.contains('hidden'), 60000);
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))); // drawn
    const doneMs = performance.now() - lastToken;
    frames.on = false;
    Bridge.invoke = invoke;
    const preview = document.getElementById('preview');
    const streamWhole = runUi.lastResult === big && preview.classList.contains('md') && preview.querySelectorAll('h2').length > 0;

    await report({
      done: true, rows, errors, size, panelSize, sized: !!sized,
      openColdMs: Math.round(opens[0]), openMedianMs: Math.round((fromCache[4] + fromCache[5]) / 2),
      openMinMs: Math.round(fromCache[0]),
      markdownFirstMs: md.first, markdownMedianMs: md.median, markdownMinMs: md.min,
      hostileFirstMs: mdHostile.first, hostileMedianMs: mdHostile.median, hostileMinMs: mdHostile.min,
      hostileChars: hostile.length,
      streamPieces: pieces.length, streamMs: Math.round(lastToken - streamStart), streamFrames: frames.n,
      streamDoneMs: Math.round(doneMs), streamWhole,
    });
  } catch (e) {
    await report({ done: true, rows: [], errors: errors.concat(String(e && e.stack || e)) });
  }
})();
