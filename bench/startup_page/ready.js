// The last script of the page: answers one command as soon as the page's own scripts have run.
window.tolvaneShell.invoke('e2e_echo', { ready: true });
