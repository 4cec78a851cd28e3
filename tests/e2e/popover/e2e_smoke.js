// Drives the real popover page inside the real shell: opens it the way the trigger does, with a
// capture payload on "tolvane-open", and measures what a user waits for. Reports through the
// test command "e2e_echo", whose arguments the shell prints on standard error.
(async () => {
  const shell = window.tolvaneShell;
  const report = (what) => shell.invoke('e2e_echo', what);
  const errors = [];
  window.addEventListener('error', (e) => errors.push(String(e.message)));
  document.addEventListener('securitypolicyviolation', (e) => errors.push('csp ' + e.violatedDirective + ' ' + e.blockedURI));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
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
    const rows = [...document.querySelectorAll('#list .row .label')].map((e) => e.textContent);

    // Rendering a 100 KiB markdown result with the page's own renderer.
    const chunk = '## Section\nSome **bold** text with `code` and [a link](https://e.x/y).\n- item one\n  - nested\n| a | b |\n|---|---|\n| 1 | 2 |\n\n';
    const big = chunk.repeat(Math.ceil(102400 / chunk.length));
    const renders = [];
    for (let i = 0; i < 10; i++) {
      const t0 = performance.now();
      Markdown.render(big);
      renders.push(performance.now() - t0);
    }
    const inOrder = renders.slice();
    renders.sort((a, b) => a - b);
    const size = await shell.window.innerSize();
    await report({
      done: true, rows, errors, size,
      openColdMs: Math.round(opens[0]), openMedianMs: Math.round((fromCache[4] + fromCache[5]) / 2),
      markdownMedianMs: Math.round(((renders[4] + renders[5]) / 2) * 10) / 10,
      markdownMinMs: Math.round(renders[0] * 10) / 10,
      openMinMs: Math.round(fromCache[0]), markdownFirstMs: Math.round(inOrder[0]),
    });
    // The real way in: the trigger captures, shows the popover and sends its own payload.
    await shell.invoke('trigger_test', {}).catch(() => {});
  } catch (e) {
    await report({ done: true, rows: [], errors: errors.concat(String(e && e.stack || e)) });
  }
})();
