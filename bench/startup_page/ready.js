// Stands in for the popover page until it is embedded: answers one command as soon as it runs.
window.tolvaneShell.invoke('e2e_echo', { ready: true });
