// Reports through the test command "e2e_echo" the "tolvane-early" event that the shell sent before
// this script ran, and then how many times it came.
(() => {
  const shell = window.tolvaneShell;
  let heard = 0;
  shell.listen('tolvane-early', (e) => {
    heard += 1;
    if (heard === 1) shell.invoke('e2e_echo', { heard: e.payload });
  });
  // The echo's own event comes back after anything the shell held for the page.
  shell.listen('tolvane-e2e', (e) => {
    if (e.payload.heard) shell.invoke('e2e_echo', { times: heard });
  });
})();
