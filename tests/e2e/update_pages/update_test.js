// Stands in for the popover page in the update tests: presses the install button once the
// program answers commands (the page can load before the command table is in place).
(async () => {
  const shell = window.tolvaneShell;
  for (let attempt = 0; attempt < 600; attempt++) {
    try {
      await shell.invoke('start_update_from_popover', {});
      return;
    } catch (e) {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
})();
