// The pages' one door to the native side: the window shell's page interface (window.tolvaneShell).
// Every other script goes through this module, so a page still loads without the shell (commands
// then resolve to nothing and listening does nothing) and tests can put a fake shell in its place.
var Bridge = (function () {
  'use strict';

  function shell() {
    var s = window.tolvaneShell;
    return s && typeof s === 'object' ? s : null;
  }

  function fn(name) {
    var s = shell();
    return s && typeof s[name] === 'function' ? s[name].bind(s) : null;
  }

  function call(name, args) {
    var f = fn(name);
    if (!f) return Promise.resolve(undefined);
    try {
      return Promise.resolve(f.apply(null, args || []));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function invoke(cmd, args) {
    return call('invoke', [cmd, args || {}]);
  }

  // Registers a listener; the payload is handed over as it came.
  function listen(event, cb) {
    var f = fn('listen');
    if (!f) return Promise.resolve(function () {});
    try {
      return Promise.resolve(f(event, function (payload) {
        // Some shells wrap the payload in an event record.
        if (payload && typeof payload === 'object' && 'payload' in payload && 'event' in payload) payload = payload.payload;
        cb(payload);
      })).then(function (un) { return typeof un === 'function' ? un : function () {}; });
    } catch (e) {
      return Promise.resolve(function () {});
    }
  }

  function available() {
    return !!fn('invoke');
  }

  // The current window, in the units the shell speaks: sizes requested in logical pixels,
  // positions set in physical pixels, and answers in physical pixels.
  var win = {
    has: function (name) { return !!fn(name); },
    innerSize: function () { return call('innerSize'); },
    outerPosition: function () { return call('outerPosition'); },
    scaleFactor: function () { return call('scaleFactor'); },
    setSize: function (w, h) { return call('setSize', [w, h]); },
    setPosition: function (x, y) { return call('setPosition', [x, y]); },
    onResized: function (cb) { return call('onResized', [cb]); },
    close: function () { return call('close'); },
    monitorAt: function (x, y) { return call('monitorAt', [x, y]); },
    currentMonitor: function () { return call('currentMonitor'); },
    startDragging: function () { return call('startDragging'); },
  };

  return { invoke: invoke, listen: listen, available: available, win: win };
})();
