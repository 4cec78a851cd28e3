// Drives the page interface of the real shell and reports through the test command "e2e_echo":
// the shell prints each call's arguments on standard error, where the test script reads them.
window.cspViolations = [];
document.addEventListener('securitypolicyviolation', (e) => window.cspViolations.push(e.violatedDirective));

(async () => {
  const shell = window.tolvaneShell;
  const failures = [];
  const check = (ok, what) => { if (!ok) failures.push(what); };
  try {
    if (document.readyState === 'loading') await new Promise((r) => document.addEventListener('DOMContentLoaded', r));
    const event = new Promise((resolve) => {
      const unlisten = shell.listen('tolvane-e2e', (e) => { unlisten(); resolve(e); });
    });
    const answer = await shell.invoke('e2e_echo', { n: 1, text: 'päge ✓' });
    check(answer.n === 1 && answer.text === 'päge ✓', 'echo answer ' + JSON.stringify(answer));
    const got = await event;
    check(got.event === 'tolvane-e2e' && got.payload.n === 1, 'event ' + JSON.stringify(got));

    const rejection = await shell.invoke('no_such_command', {}).then(() => 'resolved', (e) => e);
    check(rejection === 'Command no_such_command not found', 'unknown command: ' + JSON.stringify(rejection));

    check(shell.window.label === 'popover', 'label ' + shell.window.label);
    const scale = await shell.window.scaleFactor();
    check(scale === 1, 'scale ' + scale);
    await shell.window.setSize({ width: 400, height: 300 });
    const size = await shell.window.innerSize();
    check(size.width === 400 && size.height === 300, 'inner size ' + JSON.stringify(size));
    await shell.window.setPosition({ x: 100, y: 50 });
    const monitor = await shell.monitorFromPoint(10, 10);
    check(monitor && monitor.size.width === 1280 && monitor.size.height === 800 && monitor.scaleFactor === 1,
      'monitor ' + JSON.stringify(monitor));
    check(monitor && monitor.workArea.size.width > 0, 'work area ' + JSON.stringify(monitor));
    const none = await shell.monitorFromPoint(-5000, -5000);
    check(none === null, 'no monitor far away ' + JSON.stringify(none));
    const badArgs = await shell.window.setPosition({ x: 'left', y: 0 }).then(() => 'resolved', (e) => e);
    check(typeof badArgs === 'string' && badArgs.includes('shell:set_position'), 'bad args ' + JSON.stringify(badArgs));

    check(window.inlineRan !== true, 'an inline script ran despite the content security policy');
    check(window.cspViolations.includes('script-src') || window.cspViolations.includes('script-src-elem'),
      'no script-src violation reported: ' + JSON.stringify(window.cspViolations));
  } catch (e) {
    failures.push('threw ' + String(e && e.stack || e));
  }
  await shell.invoke('e2e_echo', { done: true, failures });
})();
