// Stands in for the popover page in the trigger tests: reports every "tolvane-open" payload and
// "tolvane-hidden" through the test command e2e_echo (printed on the program's standard error),
// and acts on the captured word: "apply-<x>" applies "<X> ✓", "kill" kills the keyboard hook.
// With nothing captured, a replaceable target gets the clipboard's "apply-<x>" the same way, as
// the popover offers the clipboard's text to replace the selection. Each open's decision is
// reported ("acted") before it is carried out.
(() => {
  const shell = window.tolvaneShell;
  const echo = (value) => shell.invoke('e2e_echo', value);
  shell.listen('tolvane-hidden', () => echo({ hidden: true }));
  shell.listen('tolvane-open', async (e) => {
    const payload = e.payload;
    await echo({ open: payload, keys: Object.keys(payload) });
    const text = payload.hasSelection ? payload.selectedText : payload.replaceable ? payload.clipboardText : '';
    await echo({ acted: text.startsWith('apply-') ? 'apply' : text === 'kill' ? 'kill' : 'nothing' });
    if (text.startsWith('apply-')) await shell.invoke('apply', { text: text.slice(6).toUpperCase() + ' ✓' });
    if (text === 'kill') await shell.invoke('kill_hook_debug', {});
  });
  echo({ ready: true });
})();
