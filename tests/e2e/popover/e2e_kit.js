// What every page driver of the end-to-end tests needs, loaded before it: the shell, the report
// channel (the test command "e2e_echo", whose arguments the shell prints on standard error), the
// page's errors and policy violations, and waits.
var e2e = (() => {
  const shell = window.tolvaneShell;
  const errors = [];
  // The engine reports a size observer's notifications that a frame's layout left for the next
  // frame as an error event; they are delivered then, and no script failed, so it is not a page error.
  const deferredNotifications = /^ResizeObserver loop completed with undelivered notifications\.?$/;
  window.addEventListener('error', (e) => {
    if (!e.error && deferredNotifications.test(String(e.message))) return;
    errors.push(String(e.message));
  });
  document.addEventListener('securitypolicyviolation', (e) => errors.push('csp ' + e.violatedDirective + ' ' + e.blockedURI));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  // Polls a condition until it holds or the time is up; answers its last value.
  const until = async (cond, ms) => {
    const end = Date.now() + ms;
    for (;;) {
      const v = await cond();
      if (v || Date.now() > end) return v;
      await sleep(20);
    }
  };
  return { shell, errors, echo: (value) => shell.invoke('e2e_echo', value), sleep, frame, until };
})();
