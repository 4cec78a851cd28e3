// Sizing and placing the popover window. The page sizes its own window to the visible panel and
// places it; the core only shows and hides it. The popover opens centred on the screen that holds
// the selection, its height is capped by that screen's work area, and its top edge is fixed once
// per open, so a streaming result grows downwards and switching panels never moves the window.
// Once the user drags or resizes the window, the page stops moving (or sizing) it until the next
// open. The rules themselves are the pure functions of WinSize; this file applies them.
'use strict';

var placement = newPlacement(0);

function newPlacement(gen) {
  return {
    layoutGen: gen, // a pass of an older open never moves the window
    anchorP: null,
    waP: null,
    scaleF: 1,
    pinnedY: null,
    floorH: 0,
    lastW: 0, lastH: 0,
    lastX: null, lastY: null,
    movedByUser: false,
    sizeOwner: 'layout',
    runW: WinSize.WIDTH, runMaxH: WinSize.RESULT_MAX_H,
    tracker: WinSize.tracker(),
    // The pass series: requests of one tick collapse into one pass, passes never overlap.
    pending: false, grow: false, running: null, passes: 0,
    leftH: -1, // the panel's height as the last pass left it
  };
}

// Every open forgets the last open's placement, including a size or position the user chose:
// a chosen size answers one result, not a preference.
function resetPlacement() {
  var running = placement.running;
  placement = newPlacement(placement.layoutGen + 1);
  placement.running = running;
}

function setRunRoom(row) {
  var room = WinSize.runRoom(row);
  placement.runW = room.width;
  placement.runMaxH = room.maxH;
}

// A new run started from the result view keeps the current height, so that the panel does not
// collapse and grow again.
function holdGrowthFloor() {
  placement.floorH = placement.lastH;
}

function dropGrowthFloor() {
  placement.floorH = 0;
}

function markMovedByUser() {
  placement.movedByUser = true;
}

// Chooses the screen of this open: the anchor's, else the payload monitor's, else the window's
// own. A stale anchor (no screen holds it any more) is dropped.
function resolveMonitor(anchor) {
  var w = Bridge.win;
  var p = placement;
  var ask = function (x, y) {
    return w.has('monitorAt') ? w.monitorAt(x, y).catch(function () { return null; }) : Promise.resolve(null);
  };
  p.anchorP = anchor || null;
  var first = anchor ? ask(anchor.x + anchor.w / 2, anchor.y + anchor.h / 2) : Promise.resolve(null);
  return first.then(function (m) {
    if (m) return m;
    if (anchor) p.anchorP = null;
    if (ctx.monW > 0) return ask(ctx.monX + ctx.monW / 2, ctx.monY + ctx.monH / 2);
    return null;
  }).then(function (m) {
    if (m) return m;
    return w.has('currentMonitor') ? w.currentMonitor().catch(function () { return null; }) : null;
  }).then(function (m) {
    if (p !== placement) return;
    p.scaleF = m ? m.scaleFactor : 1;
    if (!m) p.waP = null;
    else if (m.workArea) p.waP = m.workArea;
    else if (ctx.monW > 0) p.waP = { x: ctx.monX, y: ctx.monY, width: ctx.monW, height: ctx.monH };
    else p.waP = { x: m.x, y: m.y, width: m.width, height: m.height };
  });
}

// Requests a layout pass; resolves when the current series of passes is done. The latest
// caller's grow flag wins: a growth request is never made sticky by an earlier one.
function layout(opts) {
  var p = placement;
  p.grow = !!(opts && opts.grow);
  p.pending = true;
  if (p.running) return p.running;
  var series = new Promise(function (resolve) { nextTick(resolve); }).then(function loop() {
    var cur = placement;
    if (!cur.pending) return null;
    cur.pending = false;
    cur.passes++;
    return doLayout(cur, cur.grow).catch(function () {}).then(loop);
  }).then(function () {
    if (placement.running === series) placement.running = null;
  });
  p.running = series;
  return series;
}

function visiblePanel() {
  return document.querySelector('.view:not(.hidden)');
}

// Heights of the visible panel's parts other than its scroll region, plus its border.
function fixedParts(panel) {
  if (!panel) return 0;
  var sum = 2;
  for (var i = 0; i < panel.children.length; i++) {
    var c = panel.children[i];
    if (c.classList.contains('scroll') || c.classList.contains('hidden')) continue;
    sum += c.offsetHeight;
  }
  return Math.ceil(sum);
}

// The panel's own height, whatever transform is on it: a pass can run while the opening
// animation still scales the panel down, and a scaled box would shrink the window for good.
// offsetHeight is rounded; the computed height keeps the fraction, so nothing is cut by half a pixel.
function naturalHeight(e) {
  var exact = parseFloat(getComputedStyle(e).height);
  return Math.ceil(isFinite(exact) ? Math.max(exact, e.offsetHeight) : e.offsetHeight);
}

function userSize(p) {
  if (p.sizeOwner !== 'user') return Promise.resolve(null);
  return Bridge.win.innerSize().then(function (s) {
    if (!s || !(s.width > 0) || !(s.height > 0)) return null;
    return { width: Math.round(s.width / p.scaleF), height: Math.round(s.height / p.scaleF) };
  }, function () { return null; });
}

function doLayout(p, grow) {
  var root = document.documentElement;
  var isResult = popover.view === 'result';
  var run = isResult ? callPanel('result', 'sizing') : null;
  var reading = !!run && run.reading;
  var wa = p.waP;
  var scale = p.scaleF;
  var waW = wa ? Math.round(wa.width / scale) : null;
  var waH = wa ? wa.height / scale : null;
  var width = WinSize.width(isResult, p.runW, waW);
  root.style.setProperty('--app-w', width + 'px');
  root.style.removeProperty('--app-min');
  root.style.removeProperty('--preview-cap');
  var room = wa && p.pinnedY !== null && !p.movedByUser ? WinSize.roomBelow(wa, p.pinnedY, scale) : null;
  var cap = WinSize.budget(isResult, p.runMaxH, waH, fixedParts(visiblePanel()), room);
  // Once the result is complete nothing holds the panel open.
  var heldH = WinSize.held(!!run && run.pending, reading, grow, p.floorH, cap);
  return userSize(p).then(function (own) {
    if (own) {
      // The panel fills the window the user shaped, both ways: its scroll region takes the slack,
      // so no part of the window is left beside or below the panel.
      width = own.width;
      cap = own.height;
      heldH = cap;
      root.style.setProperty('--app-w', width + 'px');
    }
    root.style.setProperty('--app-max', cap === Infinity ? 'none' : cap + 'px');
    var natural = naturalHeight($('app'));
    if (heldH > natural) {
      root.style.setProperty('--app-min', heldH + 'px');
      root.style.setProperty('--preview-cap', heldH + 'px');
    }
    var h = WinSize.height(natural, heldH, cap);
    if (grow) p.floorH = h;
    p.leftH = parseFloat(getComputedStyle($('app')).height);
    watchPanel();
    var w = Bridge.win;
    var chain = Promise.resolve();
    if (!own && (width !== p.lastW || h !== p.lastH) && w.has('setSize')) {
      p.lastW = width;
      p.lastH = h;
      p.tracker.asked(width, h, Date.now());
      chain = w.setSize(width, h).catch(function () {});
    }
    return chain.then(function () {
      if (!w.has('setPosition') || !wa || p !== placement || p.movedByUser) return null;
      if (p.pinnedY === null) p.pinnedY = WinSize.topEdge(wa, h, cap, reading, scale);
      var pos = WinSize.position(wa, width, h, p.pinnedY, scale);
      if (pos.x === p.lastX && pos.y === p.lastY) return null;
      p.lastX = pos.x;
      p.lastY = pos.y;
      return w.setPosition(pos.x, pos.y).catch(function () {});
    });
  });
}

// The window manager reports every size change, ours included: an echo of a recent request (or
// its clamp of one) leaves the page in charge, anything else is the user's resize. Once the size
// is the user's, the page still lays itself out to every size the window takes, so that the panel
// follows a drag of the window's edge to its end.
function onWindowResized(size) {
  var p = placement;
  if (!size || typeof size !== 'object' || p.tracker.length() === 0) return;
  if (!(size.width > 0) || !(size.height > 0)) return;
  if (p.sizeOwner === 'user') {
    layout();
    return;
  }
  var w = Math.round(size.width / p.scaleF);
  var h = Math.round(size.height / p.scaleF);
  if (p.tracker.isOurs(w, h, Date.now())) return;
  p.sizeOwner = 'user';
  log('resize: the user owns the size now (' + w + 'x' + h + ')');
  layout();
}

// The panel can change its height after a pass measured it, with nobody asking for another:
// text that is laid out only once it is on screen (content-visibility) measures as a placeholder
// until a later frame, a long rendering goes in slice by slice, a font arrives late. Every such
// change asks for a pass, so the window never keeps a size that cuts the panel off. While a
// result streams, the change joins the stream's throttled growth passes instead.
var panelObserver = typeof ResizeObserver === 'function' ? new ResizeObserver(onPanelResized) : null;

// An observer reports a size only when it differs from the last one it reported, and a pass can
// measure a height that no frame ever showed: observing afresh after every pass makes the next
// frame's height the one to compare with the pass's.
function watchPanel() {
  if (!panelObserver) return;
  panelObserver.unobserve($('app'));
  panelObserver.observe($('app'));
}

function onPanelResized(entries) {
  var h = entries[entries.length - 1].contentRect.height;
  if (Math.abs(h - placement.leftH) < 0.5) return; // the size the last pass left
  if (!(popover.view === 'result' && callPanel('result', 'panelResized'))) layout();
}

watchPanel();

// A press this close to the window's edge belongs to the system's resize handle, never to a drag.
function inResizeBorder(x, y) {
  var b = WinSize.RESIZE_BORDER;
  return x < b || y < b || x >= window.innerWidth - b || y >= window.innerHeight - b;
}

Bridge.win.onResized(onWindowResized).catch(function () {});
