// The colour theme of every window: "dark" (the default), "light", or "system", which follows the
// desktop's appearance for as long as the window is open. Applied as soon as this script runs, so
// a light window never flashes dark before its settings arrive.
var tolvaneTheme = (function () {
  'use strict';

  var STORAGE_KEY = 'tolvane.theme';
  var current = 'dark';
  var query = null;

  // Dark unless the desktop says it prefers light: when the environment cannot tell, dark.
  function prefersDark() {
    try {
      return !window.matchMedia('(prefers-color-scheme: light)').matches;
    } catch (e) {
      return true;
    }
  }

  // A see-through window on a screen that cannot show one (no compositing manager) is opaque:
  // the shell paints it in the page's background so that nothing else shows before the page
  // paints, and answers whether it did, so that the page fills the window as well.
  function announceBackground() {
    if (typeof Bridge !== 'object' || !Bridge || !Bridge.win) return;
    var bg = '';
    try {
      bg = window.getComputedStyle(document.documentElement).getPropertyValue('--bg').trim();
    } catch (e) {
      // No style yet: the shell keeps the ground it has.
    }
    if (!bg) return;
    Bridge.win.setBackground(bg).then(function (opaque) {
      document.documentElement.classList.toggle('opaque-window', opaque === true);
    }, function () {});
  }

  function apply(name) {
    current = name === 'light' || name === 'system' ? name : 'dark';
    var dark = current === 'dark' || (current === 'system' && prefersDark());
    document.documentElement.classList.toggle('theme-light', !dark);
    announceBackground();
    try {
      window.localStorage.setItem(STORAGE_KEY, current);
    } catch (e) {
      // The theme still applies; only the memory of it is lost.
    }
  }

  function onSystemChange() {
    if (current === 'system') apply('system');
  }

  function recorded() {
    try {
      return window.localStorage.getItem(STORAGE_KEY) || 'dark';
    } catch (e) {
      return 'dark';
    }
  }

  // Windows other than the popover take the theme from the settings; failures keep what is shown.
  function initFromSettings() {
    if (typeof Bridge !== 'object' || !Bridge) return Promise.resolve();
    return Promise.resolve()
      .then(function () { return Bridge.invoke('get_settings', {}); })
      .then(function (s) {
        if (s && typeof s.theme === 'string' && s.theme !== '') apply(s.theme);
      })
      .catch(function () {});
  }

  function isDark() {
    return !document.documentElement.classList.contains('theme-light');
  }

  apply(recorded());
  try {
    query = window.matchMedia('(prefers-color-scheme: dark)');
    if (query) {
      if (typeof query.addEventListener === 'function') query.addEventListener('change', onSystemChange);
      else if (typeof query.addListener === 'function') query.addListener(onSystemChange);
    }
  } catch (e) {
    // No appearance notifications: "system" keeps the appearance it had when applied.
  }

  return { apply: apply, initFromSettings: initFromSettings, isDark: isDark, current: function () { return current; } };
})();
