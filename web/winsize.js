// The popover's sizing and placement rules as pure functions: nothing here reads a clock, the
// document or the window, so every rule can be checked with plain numbers. Sizes are logical
// pixels unless a name ends in P (physical pixels, the unit of monitors and window positions).
var WinSize = (function () {
  'use strict';

  var WIDTH = 400;
  var WIDTH_WIDE = 560;
  var RESULT_MAX_H = 440;
  var RESULT_TALL_H = 620;
  var RESULT_MAX_FRACTION = 0.5;
  var EDGE = 8;
  var MIN_H = 60;
  var MIN_PREVIEW = 72;
  var MIN_W = 240;
  var RESERVE_COMPACT = 380;
  var RESERVE_READING = 440;
  var SLOP = 2;
  var CLAMP_SHIELD_MS = 400;
  var KEEP = 6;

  // The room of one run: wide rows get the wide result, tall rows the taller cap.
  function runRoom(row) {
    return {
      width: row && row.resultWidth === 'wide' ? WIDTH_WIDE : WIDTH,
      maxH: row && row.resultHeight === 'tall' ? RESULT_TALL_H : RESULT_MAX_H,
    };
  }

  function reserve(reading) {
    return reading ? RESERVE_READING : RESERVE_COMPACT;
  }

  // The panel width: the run's in the result view, else the standard one; kept inside the work
  // area (logical width `waW`, null without one) but never narrower than MIN_W.
  function width(isResult, runW, waW) {
    var w = isResult ? runW : WIDTH;
    if (waW == null) return w;
    return Math.max(MIN_W, Math.min(w, waW - 2 * EDGE));
  }

  // The height cap from the work area's logical height (null without one: unlimited). A result
  // never takes more than its run's cap or half the work area; once the top edge is fixed, no
  // panel takes more than the room below it (`room`, null before), so that a tall panel does not
  // push the window up; and the scroll region keeps at least MIN_PREVIEW below the panel's fixed
  // parts.
  function budget(isResult, runMaxH, waH, fixedParts, room) {
    if (waH == null) return Infinity;
    var b = Math.floor(waH - 2 * EDGE);
    if (isResult) b = Math.min(b, runMaxH, Math.floor(waH * RESULT_MAX_FRACTION));
    if (room != null) b = Math.min(b, Math.floor(room));
    return Math.max(b, Math.ceil(fixedParts || 0) + MIN_PREVIEW, MIN_H);
  }

  // The logical room from a fixed top edge (physical) down to the work area's bottom margin.
  function roomBelow(waP, top, scale) {
    return (waP.y + waP.height - top) / scale - EDGE;
  }

  // The height held open while a result streams: its reserve, raised to the growth floor on a
  // growth pass, never above the budget. A finished result holds nothing.
  function held(streaming, reading, grow, floorH, cap) {
    if (!streaming) return 0;
    var h = Math.min(cap, reserve(reading));
    if (grow && floorH > h) h = floorH;
    return Math.min(h, cap);
  }

  function height(natural, heldH, cap) {
    return Math.min(Math.max(Math.max(MIN_H, Math.ceil(natural)), heldH), cap);
  }

  // The fixed top edge of an open (physical): the work area's top plus half of what is left
  // once a panel of the mode's reserve (or this height, when larger) is placed.
  function topEdge(waP, h, cap, reading, scale) {
    var ref = Math.round(Math.min(cap, Math.max(h, reserve(reading))) * scale);
    return waP.y + Math.round((waP.height - ref) / 2);
  }

  // The window's position (physical): centred horizontally, on the fixed top edge, clamped so
  // that the margin is kept from every edge; when the window is larger than the work area the
  // top-left corner wins.
  function position(waP, w, h, top, scale) {
    var wP = Math.round(w * scale);
    var hP = Math.round(h * scale);
    var m = Math.round(EDGE * scale);
    var x = waP.x + Math.round((waP.width - wP) / 2);
    x = Math.max(waP.x + m, Math.min(x, waP.x + waP.width - wP - m));
    var y = Math.max(waP.y + m, Math.min(top, waP.y + waP.height - hP - m));
    return { x: x, y: y };
  }

  // The last KEEP size requests, to tell the window manager's echo of our own request (or its
  // clamp of it) from a resize by the user.
  function tracker() {
    var asks = [];
    return {
      asked: function (w, h, now) {
        asks.push({ w: w, h: h, t: now });
        if (asks.length > KEEP) asks.shift();
      },
      reset: function () { asks = []; },
      length: function () { return asks.length; },
      isOurs: function (w, h, now) {
        for (var i = 0; i < asks.length; i++) {
          var a = asks[i];
          if (Math.abs(a.w - w) <= SLOP && Math.abs(a.h - h) <= SLOP) return true;
          if (now - a.t < CLAMP_SHIELD_MS) return true;
        }
        return false;
      },
    };
  }

  return {
    WIDTH: WIDTH, WIDTH_WIDE: WIDTH_WIDE, RESULT_MAX_H: RESULT_MAX_H, RESULT_TALL_H: RESULT_TALL_H, EDGE: EDGE,
    MIN_H: MIN_H, SLOP: SLOP, CLAMP_SHIELD_MS: CLAMP_SHIELD_MS, KEEP: KEEP, RESIZE_BORDER: 7, STREAM_RESIZE_MS: 100,
    runRoom: runRoom, reserve: reserve, width: width, budget: budget, roomBelow: roomBelow, held: held, height: height,
    topEdge: topEdge, position: position, tracker: tracker,
  };
})();
