// The popover page: one document loaded once at start-up and shown and hidden for every trigger,
// its panels switched by name. Its scripts are plain scripts sharing one global scope; this first
// one holds what they all use: the constants, the state they share, small helpers, the open context,
// the fixed texts and the registry through which the panels join the page.
'use strict';

// ---------------------------------------------------------------- constants and state

var DEFAULT_BACKEND_URL = 'https://api.tolvane.app';
var ACTIONS_TTL_MS = 900000;
var LIST_TIMEOUT_MS = 5000;
var MAX_LISTED_ACTIONS = 500; // a hostile listing cannot make the page build unbounded rows
var BLUR_GRACE_MS = 350;
var DRAG_WINDOW_MS = 20000;
var WAIT_SLOW_MS = 4500;
var STREAM_RESIZE_MS = 100;
var READING_INPUT_CHARS = 280;
var READING_INPUT_LINES = 4;
var DIFF_MAX_WORDS = 1600;
var CLOSE_ANIM_MS = 150;

var K = {
  usage: 'tolvane_usage_v1',
  actions: 'tolvane_actions_v1',
  actionsAt: 'tolvane_actions_at_v1',
  pins: 'tolvane_pins_v1',
  instant: 'tolvane_instant_v1',
  diff: 'tolvane_diff_v1',
  account: 'tolvane_account_v1',
};

// Display names of the built-in actions come from the catalog, keyed by action id.
var BUILTIN_NAMES = {
  friendly: 'm_friendly', formal: 'm_formal', fix: 'm_fix', summarize: 'm_summarize', email: 'm_email',
  simplify: 'm_simplify', translate_en: 'm_translate', improve_prompt: 'm_improve_prompt', gist: 'm_gist',
  share_doc: 'm_share_doc', as_table: 'm_as_table',
};

// What several concerns of the page read. Each concern keeps the rest of its state beside its
// code and resets it itself: the list in actions.js, the run in run.js, the key prompt in
// failures.js, the keyboard ring in keys.js, the open in lifecycle.js, the account in account.js,
// and each panel in its own file.
var popover = {
  view: 'menu', // the visible panel
  openGen: 0, // counts opens: asynchronous work of an older open stops when it sees a newer one
  completing: false, // a closing action is under way: blur and a second close are ignored
  creditBalance: null, // never shown as a guessed zero; quotes, the wallet and sign-in report it
  installedAgents: [], // sent with the page's own requests
};

// The open context, rebuilt from the capture payload on every open.
var ctx = buildCtx({});

// ---------------------------------------------------------------- small helpers

function $(id) {
  return document.getElementById(id);
}

function el(tag, cls, text) {
  var e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text != null) e.textContent = text;
  return e;
}

function show(e, on) {
  if (e) e.classList.toggle('hidden', !on);
}

function isShown(e) {
  return !!e && !e.classList.contains('hidden') && e.offsetParent !== null;
}

function log(line) {
  Bridge.invoke('log', { message: String(line) }).catch(function () {});
}

function fire(cmd, args) {
  return Bridge.invoke(cmd, args || {}).catch(function () {});
}

// A command the user asked for by name (a link, a button) whose refusal must not pass in
// silence: `show` gets the core's sentence for the view's status strip, or '' once it goes
// through, and the log keeps one line.
function fireShown(cmd, args, show) {
  return Bridge.invoke(cmd, args || {}).then(function () { show(''); }, function (err) {
    var text = errorText(err);
    log(cmd + ' refused: ' + text);
    show(text);
  });
}

// A status strip's text with a refusal beneath it, as the settings panel shows a failed save.
function setStrip(strip, text, problem) {
  strip.textContent = text;
  if (problem) strip.appendChild(el('span', 'note err', problem));
}

function isBlank(s) {
  return typeof s !== 'string' || s.trim() === '';
}

function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// What a rejected command says: the core rejects with an Error carrying its sentence.
function errorText(err) {
  return err && err.message ? String(err.message) : String(err);
}

// "After the current tick" through a message port: unlike timers, it is not slowed down while
// the popover window is hidden, which is when every open begins.
var tickQueue = [];
var tickPort = null;
function nextTick(fn) {
  if (typeof MessageChannel !== 'function') {
    setTimeout(fn, 0);
    return;
  }
  if (!tickPort) {
    var channel = new MessageChannel();
    channel.port1.onmessage = function () {
      var run = tickQueue.shift();
      if (run) run();
    };
    tickPort = channel.port2;
  }
  tickQueue.push(fn);
  tickPort.postMessage(0);
}

function fmtNum(n) {
  try {
    return Number(n).toLocaleString(currentLang);
  } catch (e) {
    return String(n);
  }
}

function reducedMotion() {
  try {
    return window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  } catch (e) {
    return false;
  }
}

// Local storage: every read tolerates a missing or unparsable value, every write ignores errors.
function readJSON(key, fallback, accept) {
  try {
    var raw = window.localStorage.getItem(key);
    if (raw == null) return fallback;
    var v = JSON.parse(raw);
    return accept(v) ? v : fallback;
  } catch (e) {
    return fallback;
  }
}

function writeJSON(key, value) {
  try {
    window.localStorage.setItem(key, JSON.stringify(value));
  } catch (e) {}
}

function readText(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (e) {
    return null;
  }
}

function writeText(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch (e) {}
}

function removeKey(key) {
  try {
    window.localStorage.removeItem(key);
  } catch (e) {}
}

function readFlags(key) {
  return readJSON(key, {}, isPlainObject);
}

function readPins() {
  var pins = readJSON(K.pins, [], Array.isArray).filter(function (p) { return typeof p === 'string'; });
  return pins.slice(0, 3);
}

// Unicode characters (code points): a surrogate pair counts once, a lone surrogate once.
function countCodePoints(s) {
  var n = s.length;
  for (var i = 0; i + 1 < s.length; i++) {
    var c = s.charCodeAt(i);
    var d = s.charCodeAt(i + 1);
    if (c >= 0xd800 && c <= 0xdbff && d >= 0xdc00 && d <= 0xdfff) {
      n--;
      i++;
    }
  }
  return n;
}

// ---------------------------------------------------------------- drawn glyphs

// Glyphs that the fonts of a default Linux desktop lack (DejaVu, which every Debian desktop
// has, has none of these) would show as empty boxes: they are drawn as inline SVG in the
// text's colour instead, on a 16-unit grid. Every other glyph the pages show is in those fonts.
var DRAWN_GLYPHS = {
  '⏻': [['path', { d: 'M5.2 3.6a5.3 5.3 0 1 0 5.6 0' }], ['path', { d: 'M8 1.8v5.6' }]],
  '⚿': [['rect', { x: 1.5, y: 1.5, width: 13, height: 13, rx: 2.5 }], ['circle', { cx: 5.8, cy: 8, r: 1.9 }],
    ['path', { d: 'M7.7 8h4.8M11 8v2M12.5 8v1.6' }]],
  '␡': [['rect', { x: 2, y: 3, width: 12, height: 10, rx: 1.5 }], ['path', { d: 'M5.5 5.8l5 4.4M10.5 5.8l-5 4.4' }]],
  '⏸': [['path', { d: 'M5.5 3.5v9M10.5 3.5v9', 'stroke-width': 2.6 }]],
};

function glyphNode(glyph) {
  var parts = DRAWN_GLYPHS[glyph];
  if (!parts) return document.createTextNode(glyph);
  var NS = 'http://www.w3.org/2000/svg';
  var svg = document.createElementNS(NS, 'svg');
  svg.setAttribute('class', 'glyph');
  svg.setAttribute('viewBox', '0 0 16 16');
  svg.setAttribute('aria-hidden', 'true');
  parts.forEach(function (part) {
    var shape = document.createElementNS(NS, part[0]);
    Object.keys(part[1]).forEach(function (k) { shape.setAttribute(k, String(part[1][k])); });
    svg.appendChild(shape);
  });
  return svg;
}

// Puts a glyph into an element: as text, or drawn when the default fonts lack it.
function setGlyph(e, glyph) {
  e.textContent = '';
  if (glyph) e.appendChild(glyphNode(glyph));
  return e;
}

// ---------------------------------------------------------------- the open context

function str(v, fallback) {
  return typeof v === 'string' ? v : fallback;
}

function num(v) {
  return typeof v === 'number' && isFinite(v) ? v : 0;
}

function buildCtx(p) {
  p = isPlainObject(p) ? p : {};
  var backendUrl = str(p.backendUrl, '') || DEFAULT_BACKEND_URL;
  if (backendUrl.slice(-1) === '/') backendUrl = backendUrl.slice(0, -1);
  return {
    selectedText: str(p.selectedText, ''),
    clipboardText: str(p.clipboardText, ''),
    clipboardImage: p.clipboardImage === true,
    clipboardImagePixels: num(p.clipboardImagePixels),
    hasSelection: p.hasSelection === true,
    deviceId: str(p.deviceId, ''),
    backendUrl: backendUrl,
    apiKey: str(p.apiKey, ''),
    apiToken: str(p.apiToken, ''),
    replaceable: p.replaceable === true,
    updateVersion: typeof p.updateVersion === 'string' ? p.updateVersion : null,
    theme: str(p.theme, '') || 'dark',
    appLang: str(p.appLang, '') || 'en',
    actionConfig: isPlainObject(p.actionConfig) ? p.actionConfig : {},
    preferLocal: p.preferLocal === true,
    monX: num(p.monX), monY: num(p.monY), monW: num(p.monW), monH: num(p.monH),
  };
}

// Takes the capture payload of an open as the page's context.
function setContext(p) {
  ctx = buildCtx(p);
}

// The anchor only chooses the screen the popover opens on.
function anchorOf(p) {
  if (!isPlainObject(p)) return null;
  if (typeof p.selX === 'number' && typeof p.selH === 'number') {
    return { x: p.selX, y: num(p.selY), w: Math.max(0, num(p.selW)), h: Math.max(0, p.selH) };
  }
  if (typeof p.curX === 'number' && typeof p.curY === 'number') return { x: p.curX, y: p.curY, w: 0, h: 0 };
  return null;
}

// The text the page acts on: the selection, else the clipboard text, else nothing.
function shareSourceText() {
  if (ctx.hasSelection && !isBlank(ctx.selectedText)) return ctx.selectedText;
  if (!isBlank(ctx.clipboardText)) return ctx.clipboardText;
  return '';
}

// Counts characters as the pipeline does (code points): a string's length counts UTF-16 units,
// so every emoji would count twice.
function contextLine(forMenu) {
  var text = shareSourceText();
  if (!ctx.hasSelection && text !== '') return tf('share_clip_sub', { n: fmtNum(countCodePoints(text)) });
  if (ctx.selectedText === '') return '';
  var line = tf('sel_chars', { n: fmtNum(countCodePoints(ctx.selectedText)) });
  if (forMenu) line += ' · ' + t(ctx.replaceable ? 'dest_replace' : 'dest_clipboard');
  return line;
}

// Identity headers of the page's own backend requests.
function identityHeaders() {
  var h = {};
  if (ctx.apiToken) h.authorization = 'Bearer ' + ctx.apiToken;
  else {
    h['x-api-key'] = ctx.apiKey;
    h['x-device-id'] = ctx.deviceId;
  }
  return h;
}

function venueHeaders(h) {
  h['x-tolvane-local'] = ctx.preferLocal ? '1' : '0';
  if (popover.installedAgents.length > 0) h['x-tolvane-agents'] = popover.installedAgents.join(',');
  return h;
}

// ---------------------------------------------------------------- fixed texts

function translateFixed() {
  document.documentElement.lang = currentLang;
  $('filter').placeholder = t('filter_placeholder');
  $('gear-btn').title = t('settings');
  $('gear-btn').setAttribute('aria-label', t('settings'));
  ['back-btn'].forEach(function (id) {
    $(id).title = t('back_to_actions');
    $(id).setAttribute('aria-label', t('back_to_actions'));
  });
  $('menu-ctx').textContent = contextLine(true);
  $('btn-google').textContent = t('continue_google');
  $('btn-github').textContent = t('continue_github');
  $('upgrade-hint').textContent = t('upgrade_hint');
  $('btn-retry').title = t('result_retry');
  $('diff-btn').title = t('diff_btn_title');
  $('error-hint').textContent = t('esc_back');
  $('empty-title').textContent = t('empty_no_selection_title');
  $('empty-msg').textContent = t('empty_no_selection_msg');
  $('error-retry').textContent = t('fail_retry');
}

// The strip that offers an update, drawn from the open context in the page's language.
function renderUpdateStrip() {
  var strip = $('update-strip');
  if (ctx.updateVersion === null) {
    show(strip, false);
    return;
  }
  // The version comes from an unauthenticated update manifest: show only a plain version.
  var v = /^\d+\.\d+\.\d+$/.test(ctx.updateVersion) ? ctx.updateVersion : '?';
  $('update-text').textContent = tf('update_available', { version: v });
  var btn = $('update-btn');
  btn.disabled = false;
  btn.textContent = t('update_btn');
  show(strip, true);
}

// ---------------------------------------------------------------- panels

// The panels, and the concerns behind the page's own views, register what the page needs from
// them, each hook optional: `ring` (the panel's keyboard stops), `key` and `escape` (its own keys
// while it is visible), `reset` (the start of every open: drop what belonged to the last one),
// `opened` (background work after every open, given the open's number), `back` (the way back to
// the list), `closing` (every close of the popover), `hidden` (the window was hidden), `burstDone`
// (the end of a confetti burst), `balance` (the credit balance may have changed), `open` (a panel
// opened by name), `fail` (the error panel shows a run's failure), and the result's `sizing` and
// `panelResized` (what the window's size follows while a run is on screen). Through them one
// concern acts on another without calling it, so that no chain of calls between the scripts
// leads back to where it began. A name registered again gains the hooks it did not have.
var panels = {};

function registerPanel(name, spec) {
  panels[name] = Object.assign(panels[name] || {}, spec || {});
}

function eachPanel(hook, arg) {
  Object.keys(panels).forEach(function (name) {
    var f = panels[name][hook];
    if (typeof f !== 'function') return;
    try {
      f(arg);
    } catch (e) {
      log('panel ' + name + ' ' + hook + ': ' + e);
    }
  });
}

// One panel's hook, called with the arguments that follow.
function callPanel(name, hook) {
  var p = panels[name];
  if (!p || typeof p[hook] !== 'function') return undefined;
  return p[hook].apply(null, Array.prototype.slice.call(arguments, 2));
}

// The visible panel's own handler for a hook, if it registered one.
function panelHook(hook) {
  var p = panels[popover.view];
  return p && typeof p[hook] === 'function' ? p[hook] : null;
}
