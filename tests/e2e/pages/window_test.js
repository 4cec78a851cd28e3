// A press inside the window starts a window drag; every resize is reported. The test script
// reads the reports from the shell's standard error.
const shell = window.tolvaneShell;
document.addEventListener('mousedown', () => {
  shell.window.startDragging().then(() => shell.invoke('e2e_echo', { drag: 'started' }),
    (e) => shell.invoke('e2e_echo', { drag: String(e) }));
});
shell.window.onResized((size) => shell.invoke('e2e_echo', { resized: size }));
shell.invoke('e2e_echo', { loaded: true });
