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

  function winFn(name) {
    var s = shell();
    var w = s && s.window;
    return w && typeof w[name] === 'function' ? w[name].bind(w) : null;
  }

  function winCall(name, args) {
    var f = winFn(name);
    if (!f) return Promise.resolve(undefined);
    try {
      return Promise.resolve(f.apply(null, args || []));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function rect(pos, size) {
    pos = pos || {};
    size = size || {};
    return { x: Number(pos.x) || 0, y: Number(pos.y) || 0, width: Number(size.width) || 0, height: Number(size.height) || 0 };
  }

  // A monitor as the pages use it: frame and work area in physical pixels, and its scale factor;
  // null when there is none.
  function monitor(m) {
    if (!m || typeof m !== 'object') return null;
    var frame = rect(m.position, m.size);
    var wa = m.workArea && typeof m.workArea === 'object' ? rect(m.workArea.position, m.workArea.size) : null;
    return {
      x: frame.x, y: frame.y, width: frame.width, height: frame.height,
      workArea: wa && wa.width > 0 ? wa : null,
      scaleFactor: typeof m.scaleFactor === 'number' && m.scaleFactor > 0 ? m.scaleFactor : 1,
    };
  }

  // The current window, in the units the shell speaks: sizes requested in logical pixels,
  // positions set in physical pixels, every answer in physical pixels.
  var win = {
    has: function (name) {
      if (name === 'monitorAt') return !!fn('monitorFromPoint');
      var map = { setSize: 'setSize', setPosition: 'setPosition', currentMonitor: 'currentMonitor' };
      return !!winFn(map[name] || name);
    },
    innerSize: function () { return winCall('innerSize'); },
    outerPosition: function () { return winCall('outerPosition'); },
    scaleFactor: function () { return winCall('scaleFactor'); },
    setSize: function (w, h) { return winCall('setSize', [{ width: w, height: h }]); },
    setPosition: function (x, y) { return winCall('setPosition', [{ x: x, y: y }]); },
    onResized: function (cb) { return winCall('onResized', [cb]); },
    onResizeStarted: function (cb) { return winCall('onResizeStarted', [cb]); },
    close: function () { return winCall('close'); },
    startDragging: function () { return winCall('startDragging'); },
    setBackground: function (color) { return winCall('setBackground', [color]); },
    monitorAt: function (x, y) { return call('monitorFromPoint', [x, y]).then(monitor); },
    currentMonitor: function () { return winCall('currentMonitor').then(monitor); },
  };

  return { invoke: invoke, listen: listen, available: available, win: win };
})();
