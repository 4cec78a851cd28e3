// The popover page: one document loaded once at start-up and shown and hidden for every trigger.
// Its panels are switched by name; this script owns the open sequence, the events, the ways the
// popover closes, the keyboard model shared by every panel, the action list and running an
// action. The panel scripts loaded after it (settings, receipts, wallet) use its state and
// functions directly, which is why everything here lives in the shared global scope.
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

var ctx = buildCtx({});
var view = 'menu';
var openGen = 0;
var runGen = 0;
var pipeRunId = '';
var completing = false;
var signingIn = false;
var pendingRun = null;
var pendingSettings = false;
var openedAt = 0;
var hoverArmed = false;
var kfocus = 0;
var dragUntil = 0;
var account = null;
var creditBalance = null;
var walletReady = false;
var installedAgents = [];
var share = null;

// The action list.
var rawActions = [];
var actions = [];
var filtered = [];
var sel = 0;
var actionsFresh = false;
var quotes = {};
var openSignals = null;
var verdicts = {};

// The run on screen.
var lastRun = null;
var pipeAcc = '';
var pipeOpts = {};
var lastResult = '';
var resultReady = false;
var destClipboard = false;
var diffOn = false;
var diffAvailable = false;
var secretNeed = null;
var waitTimer = null;
var streamResizeTimer = null;
var readingMode = false;
var audio = { ctx: null, buffer: null, source: null, offset: 0, startedAt: 0, playing: false, timer: null };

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

function isBlank(s) {
  return typeof s !== 'string' || s.trim() === '';
}

function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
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

function countCodePoints(s) {
  var n = 0;
  for (var i = 0; i < s.length; i++) {
    var c = s.charCodeAt(i);
    if (c < 0xd800 || c > 0xdbff || i + 1 >= s.length) n++;
    else { n++; i++; }
  }
  return n;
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

function contextLine(forMenu) {
  var text = shareSourceText();
  if (!ctx.hasSelection && text !== '') return tf('share_clip_sub', { n: fmtNum(text.length) });
  if (ctx.selectedText === '') return '';
  var line = tf('sel_chars', { n: fmtNum(ctx.selectedText.length) });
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
  if (installedAgents.length > 0) h['x-tolvane-agents'] = installedAgents.join(',');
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

// ---------------------------------------------------------------- panels and the keyboard ring

// The panel scripts loaded after this one register what the page needs from them: their keyboard
// ring, their own keys and Escape, their work after every open, and what a close or the end of
// a burst means to them.
var panels = {};

function registerPanel(name, spec) {
  panels[name] = spec || {};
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

// The visible panel's own handler for a hook, if it registered one.
function panelHook(hook) {
  var p = panels[view];
  return p && typeof p[hook] === 'function' ? p[hook] : null;
}

function showView(name, reading) {
  if (name !== view || !!reading !== document.body.classList.contains('reading')) dropGrowthFloor();
  view = name;
  document.body.classList.toggle('reading', !!reading);
  var panels = document.querySelectorAll('.view');
  for (var i = 0; i < panels.length; i++) show(panels[i], panels[i].getAttribute('data-view') === name);
  resetRing();
  layout();
}

var RINGS = {
  menu: ['filter', 'update-btn', 'gear-btn'],
  result: ['none', 'back-btn', 'diff-btn', 'dest-chip', 'btn-retry', 'btn-copy', 'btn-replace'],
  share: ['none', 'share-btn'],
  signin: ['none', 'btn-google', 'btn-github'],
  upgrade: ['none', 'upgrade-btn'],
  error: ['none', 'error-retry'],
  secret: ['secret-field', 'secret-save'],
};

// The stops of the visible panel that are on screen; null stands for the panel body.
function ringStops() {
  var ids = RINGS[view];
  var provider = panelHook('ring');
  var stops = [];
  if (ids) {
    ids.forEach(function (id) {
      if (id === 'none') stops.push(null);
      else if (isShown($(id))) stops.push($(id));
    });
  } else if (provider) {
    (provider() || []).forEach(function (s) { if (s === null || s === 'none' || isShown(s)) stops.push(s === 'none' ? null : s); });
  }
  return stops;
}

function isTextField(e) {
  if (!e) return false;
  var tag = e.tagName;
  if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
  if (tag !== 'INPUT') return false;
  return ['button', 'checkbox', 'radio', 'submit'].indexOf(e.type) < 0;
}

function paintRing() {
  var old = document.querySelectorAll('.kfocus');
  for (var i = 0; i < old.length; i++) old[i].classList.remove('kfocus');
  var stops = ringStops();
  var stop = kfocus > 0 ? stops[kfocus] : null;
  document.body.classList.toggle('k-off-list', kfocus > 0);
  if (stop) {
    stop.classList.add('kfocus');
    if (isTextField(stop)) { stop.focus(); return; }
    if (stop.scrollIntoView) stop.scrollIntoView({ block: 'nearest' });
  }
  // Real focus only where typing needs it; otherwise park the caret in the ring's first text
  // field so key events keep arriving, and let nothing else hold the focus.
  var first = stops[0];
  if (isTextField(first)) first.focus();
  else if (document.activeElement && document.activeElement !== document.body && !isTextField(document.activeElement)) {
    document.activeElement.blur();
  }
}

function resetRing() {
  kfocus = 0;
  paintRing();
}

function moveRing(delta) {
  var stops = ringStops();
  if (stops.length < 2) return;
  kfocus = (kfocus + delta + stops.length) % stops.length;
  paintRing();
}

// ---------------------------------------------------------------- opening

function onOpen(payload) {
  var gen = ++openGen;
  document.body.classList.remove('shown');

  completing = false;
  signingIn = false;
  pendingRun = null;
  fire('pipeline_cancel');
  runGen++;
  pipeRunId = '';
  stopWaiting();
  stopPreviewUpdates();
  stopAudio();

  fire('receipts_flush');

  lastRun = null;
  resultReady = false;
  destClipboard = false;
  quotes = {}; // prices answer one text; an open without a selection asks for none
  diffOn = false;
  diffAvailable = false;
  closeContextMenu();
  resetPlacement();

  var anchor = anchorOf(payload);
  ctx = buildCtx(payload);
  setLang(ctx.appLang);
  translateFixed();
  tolvaneTheme.apply(ctx.theme);

  $('view-menu').classList.toggle('empty', !ctx.hasSelection && shareSourceText() === '');
  renderUpdateStrip();

  return resolveMonitor(anchor).then(function () {
    if (gen !== openGen) return null;
    showView('menu', false);
    loadCachedAccount();
    renderAccount();
    var cached = cachedActions();
    return (cached.length > 0 ? Promise.resolve(cached) : fetchActionsNet().then(function (got) {
      return got || cachedActions();
    })).then(function (listing) {
      if (gen !== openGen) return;
      rawActions = listing;
      openSignals = Hooks.signalsFor(shareSourceText(), ctx);
      verdicts = {};
      buildActionList();
      log('open: hasSelection=' + ctx.hasSelection + ' sel=' + ctx.selectedText.length + ' actions=' + actions.length);
      sel = 0;
      $('filter').value = '';
      applyFilter();
      return layout().then(function () {
        if (gen !== openGen) return;
        document.body.classList.add('shown');
        openedAt = Date.now();
        hoverArmed = false;
        if (ctx.hasSelection) refreshQuotes(gen);
        nextTick(function () { if (view === 'menu') $('filter').focus(); });
        if (pendingSettings) {
          pendingSettings = false;
          openSettings();
        }
        background(gen);
      });
    });
  });
}

// Work nobody waits for, after the popover is on screen.
function background(gen) {
  eachPanel('opened', gen);
  Bridge.invoke('agents_installed', {}).then(function (list) {
    if (Array.isArray(list)) installedAgents = list.filter(function (a) { return typeof a === 'string'; });
  }).catch(function () {});
  refreshActions(gen, false);
}

function openSettings() {
  openSettingsPage();
}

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

function startUpdate() {
  completing = true;
  var btn = $('update-btn');
  btn.disabled = true;
  btn.textContent = t('update_running');
  fire('start_update_from_popover');
}

// ---------------------------------------------------------------- account row (minimal)

function loadCachedAccount() {
  account = ctx.apiToken ? readJSON(K.account, null, isPlainObject) : null;
}

function accountName() {
  if (!account) return 'Signed in';
  if (typeof account.name === 'string' && account.name) return account.name;
  if (typeof account.email === 'string' && account.email) return account.email;
  if (typeof account.provider === 'string' && account.provider) return account.provider + ' account';
  return 'Signed in';
}

function renderAccount() {
  var row = $('account-row');
  row.textContent = '';
  row.className = 'account-row';
  var balance = typeof creditBalance === 'number' ? fmtNum(creditBalance) + ' ' + t('credits_word') : null;
  if (ctx.apiToken) {
    row.classList.add('signed-in');
    row.appendChild(el('span', 'dot', '●'));
    row.appendChild(el('span', 'name', accountName()));
    if (balance) row.appendChild(el('span', 'bal', ' · ' + balance));
  } else {
    row.appendChild(el('span', 'bal', balance || t('sign_in_for_credits')));
    if (typeof creditBalance === 'number' && creditBalance <= 20) row.classList.add('warn');
  }
  if (walletReady) {
    row.classList.add('door');
    row.title = t('wallet_open_title');
  } else row.removeAttribute('title');
}

// ---------------------------------------------------------------- the action listing

function cachedActions() {
  return readJSON(K.actions, [], Array.isArray);
}

function cacheStale() {
  var at = Number(readText(K.actionsAt));
  var now = Date.now();
  return !(isFinite(at) && at > 0) || at > now || now - at > ACTIONS_TTL_MS;
}

function fetchActionsNet() {
  actionsFresh = false;
  var headers = ctx.apiToken ? { Authorization: 'Bearer ' + ctx.apiToken } : { 'x-api-key': ctx.apiKey };
  venueHeaders(headers);
  var abort = typeof AbortController === 'function' ? new AbortController() : null;
  var timer = setTimeout(function () { if (abort) abort.abort(); }, LIST_TIMEOUT_MS);
  return fetch(ctx.backendUrl + '/v1/actions', { headers: headers, signal: abort ? abort.signal : undefined })
    .then(function (res) {
      if (!res.ok) return null;
      return res.json();
    })
    .then(function (body) {
      if (!isPlainObject(body) || !Array.isArray(body.actions)) return null;
      var usable = body.actions.filter(function (a) { return !(isPlainObject(a) && a.status === 'pending'); });
      actionsFresh = true;
      writeJSON(K.actions, usable);
      writeText(K.actionsAt, String(Date.now()));
      return usable;
    })
    .catch(function () { return null; })
    .then(function (v) { clearTimeout(timer); return v; });
}

function refreshActions(gen, force) {
  if (!force && !cacheStale()) return Promise.resolve();
  return fetchActionsNet().then(function (got) {
    if (got === null || gen !== openGen) return;
    if (JSON.stringify(got) === JSON.stringify(rawActions)) return;
    rawActions = got;
    buildActionList();
    applyFilter();
  });
}

function text(v) {
  return typeof v === 'string' ? v : '';
}

// One listed action as the page reads it; anything that is not an action with a text id is
// dropped, and every other field falls back to its default.
function normaliseAction(a) {
  if (!isPlainObject(a) || typeof a.id !== 'string' || a.id === '') return null;
  var schema = Array.isArray(a.config_schema) ? a.config_schema.filter(isPlainObject) : [];
  return {
    id: a.id,
    name: BUILTIN_NAMES[a.id] ? t(BUILTIN_NAMES[a.id]) : text(a.name) || a.id,
    icon: text(a.icon),
    plan: a.plan,
    defHash: typeof a.def_hash === 'string' ? a.def_hash : null,
    author: text(a.author),
    pack: text(a.pack_name),
    config_schema: schema,
    artifactFilename: typeof a.artifact_filename === 'string' && a.artifact_filename ? a.artifact_filename : null,
    render: a.render === 'markdown' ? 'markdown' : 'plain',
    resultWidth: a.result_width === 'wide' ? 'wide' : 'normal',
    resultHeight: a.result_height === 'tall' ? 'tall' : 'normal',
    primaryAction: a.primary_action === 'copy' || a.primary_action === 'link' ? a.primary_action : 'replace',
    needsModel: a.needs_model === true,
    hooks: a.hooks,
    sortOrder: typeof a.sort_order === 'number' && isFinite(a.sort_order) ? a.sort_order : null,
    autoOrder: a.auto_order === true,
  };
}

function fanoutValues(action, field) {
  var saved = ctx.actionConfig[action.id];
  var v = isPlainObject(saved) ? saved[field.key] : undefined;
  var list = Array.isArray(v) && v.length > 0 ? v : Array.isArray(field['default']) ? field['default'] : [];
  return list.filter(function (x) { return typeof x === 'string' || typeof x === 'number'; }).map(String);
}

function expandActions(listing) {
  var rows = [];
  listing.slice(0, MAX_LISTED_ACTIONS).forEach(function (raw) {
    var a = normaliseAction(raw);
    if (!a) return;
    var fan = null;
    for (var i = 0; i < a.config_schema.length; i++) {
      if (a.config_schema[i].type === 'fanout') { fan = a.config_schema[i]; break; }
    }
    var values = fan && typeof fan.key === 'string' ? fanoutValues(a, fan) : [];
    if (values.length > 0) {
      var max = typeof fan.max_items === 'number' && fan.max_items > 0 ? Math.floor(fan.max_items) : 3;
      values.slice(0, max).forEach(function (value) {
        var row = Object.assign({}, a);
        row.variant = { key: fan.key, value: value };
        row.key = a.id + '#' + value;
        row.label = a.name + ' → ' + value;
        rows.push(row);
      });
    } else {
      var row = Object.assign({}, a);
      row.variant = null;
      row.key = a.id;
      row.label = a.name;
      rows.push(row);
    }
  });
  return rows;
}

// Rule verdicts are computed once per action per open and reused by every comparison.
function verdictOf(row) {
  if (!openSignals) return { show: true, boost: 0 };
  if (!Object.prototype.hasOwnProperty.call(verdicts, row.id)) verdicts[row.id] = Hooks.evaluate(row.hooks, openSignals);
  return verdicts[row.id];
}

function sortStable(rows) {
  var pins = readPins();
  var usage = readFlags(K.usage);
  var keyed = rows.map(function (row, i) {
    var pin = pins.indexOf(row.key);
    var use = usage[row.key];
    var count = isPlainObject(use) && typeof use.count === 'number' && use.count > 0 ? use.count : 0;
    return {
      row: row,
      pin: pin >= 0 ? pin : 99,
      order: row.sortOrder === null ? Infinity : row.sortOrder,
      boost: row.autoOrder && openSignals ? verdictOf(row).boost : 0,
      bucket: count > 0 ? Math.floor(Math.log2(count + 1)) : 0,
      index: i,
    };
  });
  keyed.sort(function (a, b) {
    if (a.pin !== b.pin) return a.pin - b.pin;
    if (a.order !== b.order) return a.order < b.order ? -1 : 1;
    if (a.boost !== b.boost) return b.boost - a.boost;
    if (a.bucket !== b.bucket) return b.bucket - a.bucket;
    return a.index - b.index;
  });
  return keyed.map(function (k) { return k.row; });
}

function buildActionList() {
  if (shareSourceText() === '') {
    actions = [];
    return actions;
  }
  actions = sortStable(expandActions(Array.isArray(rawActions) ? rawActions : []));
  return actions;
}

function applyFilter() {
  var input = $('filter');
  var q = input.value.trim().toLowerCase();
  $('menu-hdr').classList.toggle('filter-empty', q === '');
  $('menu-hdr').classList.toggle('line-empty', q === '' && $('menu-ctx').textContent === '');
  if (q !== '') {
    filtered = actions.filter(function (r) {
      return r.label.toLowerCase().indexOf(q) >= 0 || r.id.toLowerCase().indexOf(q) >= 0 || r.pack.toLowerCase().indexOf(q) >= 0;
    });
  } else {
    filtered = actions.filter(function (r) { return verdictOf(r).show; });
  }
  sel = Math.max(0, Math.min(sel, filtered.length - 1));
  renderList();
}

function priceOf(row) {
  var q = quotes[row.id];
  if (!isPlainObject(q)) return null;
  var typical = typeof q.p50 === 'number' ? q.p50 : typeof q.credits === 'number' ? q.credits : null;
  if (typeof q.ceiling === 'number' && typical !== null && q.ceiling > typical) {
    return { text: fmtNum(typical) + '–' + fmtNum(q.ceiling), quote: q, ceiling: true };
  }
  if (typical === null) return null;
  return { text: typical === 0 ? t('free') : fmtNum(typical), quote: q, ceiling: false };
}

function rowTooltip(row, price, pinned, instant) {
  var parts = [];
  if (row.pack) parts.push(row.pack);
  if (row.author) parts.push('by @' + row.author);
  if (price && price.ceiling) {
    var q = price.quote;
    var p50 = typeof q.p50 === 'number' ? q.p50 : typeof q.credits === 'number' ? q.credits : '?';
    parts.push(tf('cost_triple_title', { p50: p50, p95: typeof q.p95 === 'number' ? q.p95 : '?', ceiling: q.ceiling }));
    if (typeof creditBalance === 'number') parts.push(tf('cost_balance_after', { n: fmtNum(Math.max(0, creditBalance - q.ceiling)) }));
  } else if (price) {
    parts.push(tf('cost_title', { credits: price.text }));
  }
  if (instant) parts.push(t('instant_title'));
  else if (pinned) parts.push(t('pin_title'));
  return parts.join(' · ');
}

function renderList() {
  var list = $('list');
  list.textContent = '';
  if (filtered.length === 0) {
    var msg = $('filter').value.trim() !== '' ? 'empty_no_match' : actionsFresh ? 'empty_no_actions' : 'err_load_actions';
    if (actions.length > 0) msg = 'empty_no_match';
    list.appendChild(el('div', 'row empty-row', t(msg)));
    return;
  }
  var pins = readPins();
  var instant = readFlags(K.instant);
  var filterEmpty = $('filter').value.trim() === '';
  var lastPinned = -1;
  filtered.forEach(function (row, i) { if (pins.indexOf(row.key) >= 0) lastPinned = i; });
  filtered.forEach(function (row, i) {
    var pinned = pins.indexOf(row.key) >= 0;
    var isInstant = instant[row.key] === true;
    var price = priceOf(row);
    var r = el('div', 'row' + (i === sel ? ' selected' : '') + (filterEmpty && i === lastPinned ? ' last-pin' : ''));
    r.setAttribute('role', 'option');
    r.dataset.i = String(i);
    r.appendChild(el('span', 'icon', row.icon || '•'));
    r.appendChild(el('span', 'label', row.label));
    if (price) r.appendChild(el('span', 'price', price.text));
    var marks = (isInstant ? '⚡' : '') + (pinned ? '▪' : '');
    if (marks) r.appendChild(el('span', 'marks', marks));
    if (i < 9) r.appendChild(el('kbd', 'num', String(i + 1)));
    var tip = rowTooltip(row, price, pinned, isInstant);
    if (tip) r.title = tip;
    list.appendChild(r);
  });
  layout();
}

function highlight(i, scroll) {
  if (i < 0 || i >= filtered.length) return;
  sel = i;
  var rows = $('list').querySelectorAll('.row');
  for (var k = 0; k < rows.length; k++) rows[k].classList.toggle('selected', k === i);
  if (scroll && rows[i] && rows[i].scrollIntoView) rows[i].scrollIntoView({ block: 'nearest' });
}

function refreshQuotes(gen) {
  quotes = {};
  var headers = venueHeaders(Object.assign({ 'content-type': 'application/json' }, identityHeaders()));
  return fetch(ctx.backendUrl + '/v1/credits/quote', {
    method: 'POST',
    headers: headers,
    body: JSON.stringify({ chars: countCodePoints(ctx.selectedText) }),
  }).then(function (res) {
    if (!res.ok) throw new Error(String(res.status));
    return res.json();
  }).then(function (body) {
    if (gen !== openGen || !isPlainObject(body)) return;
    var next = {};
    (Array.isArray(body.actions) ? body.actions : []).forEach(function (q) {
      if (isPlainObject(q) && typeof q.id === 'string') next[q.id] = q;
    });
    quotes = next;
    if (typeof body.balance === 'number' && isFinite(body.balance)) creditBalance = body.balance;
    renderAccount();
    renderList();
  }).catch(function () {});
}

function recordUse(key) {
  var usage = readFlags(K.usage);
  var prev = isPlainObject(usage[key]) && typeof usage[key].count === 'number' ? usage[key].count : 0;
  usage[key] = { count: prev + 1, last: Date.now() };
  writeJSON(K.usage, usage);
}

// ---------------------------------------------------------------- the context menu of a row

function closeContextMenu() {
  var m = $('ctx-menu');
  if (m) {
    show(m, false);
    m.textContent = '';
  }
}

function contextMenuOpen() {
  return !$('ctx-menu').classList.contains('hidden');
}

function openContextMenu(row, x, y) {
  var m = $('ctx-menu');
  m.textContent = '';
  var pins = readPins();
  var pinned = pins.indexOf(row.key) >= 0;
  var full = !pinned && pins.length >= 3;
  var pin = el('button', 'ctx-item', t(pinned ? 'menu_unpin' : full ? 'menu_pin_full' : 'menu_pin'));
  pin.disabled = full;
  pin.addEventListener('click', function () {
    var now = readPins().filter(function (k) { return k !== row.key; });
    if (!pinned) now.push(row.key);
    writeJSON(K.pins, now.slice(0, 3));
    closeContextMenu();
    buildActionList();
    applyFilter();
  });
  var instant = readFlags(K.instant);
  var on = instant[row.key] === true;
  var inst = el('button', 'ctx-item', t(on ? 'menu_instant_off' : 'menu_instant_on'));
  inst.addEventListener('click', function () {
    var flags = readFlags(K.instant);
    if (on) delete flags[row.key];
    else flags[row.key] = true;
    writeJSON(K.instant, flags);
    closeContextMenu();
    renderList();
  });
  m.appendChild(pin);
  m.appendChild(inst);
  show(m, true);
  var app = $('app').getBoundingClientRect();
  var r = m.getBoundingClientRect();
  var left = Math.min(Math.max(x, app.left + 4), app.right - r.width - 6);
  var top = Math.min(Math.max(y, app.top + 4), app.bottom - r.height - 6);
  m.style.left = Math.max(app.left + 4, left) + 'px';
  m.style.top = Math.max(app.top + 4, top) + 'px';
}

// ---------------------------------------------------------------- running an action

function runAction(row, opts) {
  opts = opts || {};
  setRunRoom(row);
  var input = shareSourceText();
  if (isBlank(input)) {
    showError(t('err_nothing_selection'));
    return;
  }
  var saved = ctx.actionConfig[row.id];
  var config = isPlainObject(saved) ? Object.assign({}, saved) : {};
  if (row.variant) config[row.variant.key] = row.variant.value;
  if (!Array.isArray(row.plan) || row.plan.length === 0) {
    if (row.primaryAction === 'link') {
      log('run ' + row.id + ': no steps, ends in a link — publishing verbatim');
      openSharePanel(input, row.artifactFilename || 'note.md');
      return;
    }
    log('run ' + row.id + ': no plan — refreshing the list');
    lastRun = { row: row, input: input };
    showFailure('action_gone', {});
    return;
  }
  log('run ' + row.id + (row.variant ? ' →' + row.variant.value : '') + ' input_len=' + input.length + ' signedIn=' + !!ctx.apiToken);
  runPipeline(row, input, config, opts);
}

function runPipeline(row, input, config, opts) {
  beginResultView(row, input, opts);
  runGen++;
  var runId = 'p' + runGen;
  pipeRunId = runId;
  pipeAcc = '';
  pipeOpts = { noInstant: !!opts.noInstant };
  log('pipeline ' + runId + ': ' + row.plan.length + ' steps, input_len=' + input.length);
  Bridge.invoke('run_pipeline', {
    runId: runId, actionId: row.id, label: row.label, defHash: row.defHash, steps: row.plan, input: input, config: config,
  }).catch(function (err) {
    if (pipeRunId !== runId) return;
    var msg = err && err.message ? err.message : String(err);
    log('pipeline failed to start: ' + msg);
    showFailure('error', { message: msg });
  });
}

function beginResultView(row, input, opts) {
  fire('pipeline_cancel');
  lastRun = { row: row, input: input };
  resultReady = false;
  diffOn = false;
  diffAvailable = false;
  destClipboard = false;
  stopAudio();
  show($('diff-btn'), false);
  show($('dest-chip'), false);
  show($('btn-retry'), false);
  $('result-title').textContent = row.label;
  $('result-ctx').textContent = contextLine(false);
  var preview = $('preview');
  preview.dir = 'ltr';
  $('result-status').textContent = opts.resumed ? t('hint_resumed') : '';
  showWaiting('server');
  show($('result-btns'), false);
  var lines = input.split('\n').length;
  readingMode = !ctx.replaceable || input.length > READING_INPUT_CHARS || lines > READING_INPUT_LINES;
  if (view === 'result') holdGrowthFloor();
  showView('result', readingMode);
}

function stopWaiting() {
  if (waitTimer) clearTimeout(waitTimer);
  waitTimer = null;
}

function showWaiting(venue) {
  stopWaiting();
  stopPreviewUpdates();
  var model = !!(lastRun && lastRun.row.needsModel);
  var key = model ? 'step_model' : venue === 'client' ? 'step_client' : 'step_server';
  var preview = $('preview');
  preview.classList.remove('md', 'streaming');
  preview.textContent = '';
  var line = el('div', 'waiting');
  line.appendChild(el('span', 'spinner'));
  var label = el('span', 'waiting-text', t(key));
  line.appendChild(label);
  preview.appendChild(line);
  waitTimer = setTimeout(function () {
    label.textContent = t(model ? 'step_model_slow' : 'step_slow');
  }, WAIT_SLOW_MS);
}

// Streamed text is drawn at most once per frame, and only what arrived since the last frame is
// added: redrawing the whole text and reading its height for every token costs quadratic time,
// which froze the page on a result of 100 KB. The text grows in a tail block; once the tail is
// long, its finished lines move into a block of their own, so a frame lays out only the tail
// (a line break at the end of a block draws no empty line, so the split does not show).
var STREAM_PART_CHARS = 2048;
var streamFrame = null;
var streamTail = null; // the block that holds the unfinished end of the streamed text
var streamText = null; // its text node
var streamShown = 0; // how much of pipeAcc is on screen

// A long markdown result goes in slice by slice, a slice a frame: the first one fills more than
// the preview shows and each later one is laid out below it, so the finished result is on
// screen at once instead of after a layout of all of it.
var RENDER_SLICE_CHARS = 10000;
var renderSlices = null; // cancels the slices still to come

function onFrame(fn) {
  if (typeof requestAnimationFrame === 'function') {
    var id = requestAnimationFrame(fn);
    return function () { cancelAnimationFrame(id); };
  }
  var timer = setTimeout(fn, 16);
  return function () { clearTimeout(timer); };
}

// Stops what would still change the preview: the next stream frame, the pending stream resize
// and the slices of a final render still to come.
function stopPreviewUpdates() {
  if (streamResizeTimer) clearTimeout(streamResizeTimer);
  streamResizeTimer = null;
  if (streamFrame) streamFrame();
  streamFrame = null;
  streamTail = null;
  streamText = null;
  if (renderSlices) renderSlices();
  renderSlices = null;
}

function scheduleStreamResize() {
  if (streamResizeTimer) return;
  streamResizeTimer = setTimeout(function () {
    streamResizeTimer = null;
    layout({ grow: true });
  }, STREAM_RESIZE_MS);
}

function scheduleStreamFrame() {
  if (!streamFrame) streamFrame = onFrame(drawStream);
}

// Plain text as blocks of about STREAM_PART_CHARS that end after a line break: a long text in
// one block costs more to lay out than the same text in parts.
function appendTextParts(box, text) {
  var from = 0;
  var cut;
  while (text.length - from > STREAM_PART_CHARS && (cut = text.indexOf('\n', from + STREAM_PART_CHARS)) >= 0) {
    box.appendChild(el('div', 'text-part', text.slice(from, cut + 1)));
    from = cut + 1;
  }
  box.appendChild(el('div', 'text-part', text.slice(from)));
}

function drawStream() {
  streamFrame = null;
  if (pipeRunId === '' || resultReady || view !== 'result') return;
  var preview = $('preview');
  var fresh = !streamTail || streamTail.parentNode !== preview;
  if (!fresh && streamShown === pipeAcc.length) return;
  var follow = preview.scrollHeight - preview.scrollTop - preview.clientHeight <= 24;
  if (fresh) {
    preview.classList.remove('md');
    preview.classList.add('streaming');
    preview.textContent = '';
    streamTail = el('div', 'text-part');
    streamText = document.createTextNode(pipeAcc);
    streamTail.appendChild(streamText);
    streamTail.appendChild(el('span', 'caret'));
    preview.appendChild(streamTail);
  } else {
    streamText.appendData(pipeAcc.slice(streamShown));
  }
  streamShown = pipeAcc.length;
  var text = streamText.data;
  var cut = text.length > STREAM_PART_CHARS ? text.lastIndexOf('\n') : -1;
  if (cut >= 0) {
    preview.insertBefore(el('div', 'text-part', text.slice(0, cut + 1)), streamTail);
    streamText.data = text.slice(cut + 1);
  }
  if (follow) preview.scrollTop = preview.scrollHeight;
}

function onPipelineEvent(ev) {
  if (!isPlainObject(ev) || ev.runId !== pipeRunId || pipeRunId === '' || view === 'menu') return;
  if (ev.ev === 'token' && typeof ev.t === 'string') {
    if (pipeAcc === '' ) {
      stopWaiting();
      $('result-status').textContent = '';
    }
    pipeAcc += ev.t;
    scheduleStreamFrame();
    scheduleStreamResize();
  } else if (ev.ev === 'status') {
    if (!resultReady) showWaiting(ev.venue === 'client' ? 'client' : 'server');
  } else if (ev.ev === 'fail') {
    stopWaiting();
    showFailure(typeof ev.kind === 'string' ? ev.kind : 'error', ev);
  } else if (ev.ev === 'done') {
    stopWaiting();
    if (!lastRun) return;
    if (isPlainObject(ev.audio) && typeof ev.audio.b64 === 'string') {
      completeAudioRun(ev.audio.b64);
      return;
    }
    var out = typeof ev.text === 'string' ? ev.text : pipeAcc;
    if (isBlank(out)) showFailure('error', { message: t('err_empty') });
    else completeRun(lastRun.row, lastRun.input, out);
  }
}

// When the whole trimmed result is one fenced block and nothing else, Copy and Replace put only
// the block's body.
function payload(textOut) {
  var s = textOut.trim();
  var m = /^(`{3,}|~{3,})[A-Za-z0-9_+-]*\n([\s\S]*?)\n?\1$/.exec(s);
  if (!m) return textOut;
  var inner = m[1][0] === '`' ? /^ *`{3,}/m : /^ *~{3,}/m;
  return inner.test(m[2]) ? textOut : m[2];
}

function completeRun(row, input, out) {
  lastResult = out;
  stopPreviewUpdates();
  renderPreviewFinal(out, row.render);
  log('done ' + out.length + ' chars');
  recordUse(row.key);
  if (row.artifactFilename) {
    resultReady = true;
    openSharePanel(out, row.artifactFilename);
    return;
  }
  if (ctx.replaceable && !pipeOpts.noInstant && readFlags(K.instant)[row.key] === true) {
    $('result-status').textContent = t('instant_applied');
    log('instant apply');
    completing = true;
    fire('apply', { text: payload(out) });
    return;
  }
  resultReady = true;
  destClipboard = false;
  setupResultButtons(row);
  show($('btn-retry'), true);
  show($('result-btns'), true);
  var words = (input + ' ' + out).trim().split(/\s+/).filter(Boolean).length;
  diffAvailable = !isBlank(input) && words <= DIFF_MAX_WORDS;
  show($('diff-btn'), diffAvailable);
  if (diffAvailable && readFlags(K.diff)[row.key] === true) toggleDiff(true);
  show($('dest-chip'), ctx.replaceable);
  $('dest-chip').textContent = t('dest_replace');
  $('result-status').textContent = '';
  layout();
}

// Labels, the filled button and the ↵ chip follow the destination and the row's primary action.
function setupResultButtons(row) {
  var replaceShown = ctx.replaceable && !destClipboard;
  var copy = $('btn-copy');
  var replace = $('btn-replace');
  var shareBtn = $('btn-share');
  show(replace, replaceShown);
  show(shareBtn, true);
  copy.querySelector('.lbl').textContent = t(replaceShown ? 'result_copy' : 'result_copy_close');
  replace.querySelector('.lbl').textContent = t('result_replace');
  shareBtn.querySelector('.lbl').textContent = t('share_action_label');
  var primary = row.primaryAction;
  copy.classList.toggle('only', !replaceShown && primary !== 'link');
  setLead(primary === 'link' ? shareBtn : primary === 'copy' ? copy : replaceShown ? replace : copy);
}

// The leading button is drawn filled and its key chip shows ↵; the others show their letters.
function setLead(lead) {
  [['btn-retry', 'R'], ['btn-copy', 'C'], ['btn-replace', 'V'], ['btn-share', 'S']].forEach(function (p) {
    var b = $(p[0]);
    b.classList.toggle('is-primary', b === lead);
    b.querySelector('kbd').textContent = b === lead ? '↵' : p[1];
  });
}

function toggleDiff(force) {
  if (!resultReady || !diffAvailable || !lastRun) return;
  diffOn = typeof force === 'boolean' ? force : !diffOn;
  var flags = readFlags(K.diff);
  if (diffOn) flags[lastRun.row.key] = true;
  else delete flags[lastRun.row.key];
  writeJSON(K.diff, flags);
  $('diff-btn').classList.toggle('on', diffOn);
  if (diffOn) renderDiff(lastRun.input, lastResult);
  else renderPreviewFinal(lastResult, lastRun.row.render);
  layout();
}

function wordDiff(a, b) {
  var x = a.split(/\s+/).filter(Boolean);
  var y = b.split(/\s+/).filter(Boolean);
  var n = x.length;
  var m = y.length;
  // lcs[i][j]: the longest common subsequence of x[i..] and y[j..].
  var lcs = [];
  for (var i = 0; i <= n; i++) lcs.push(new Uint16Array(m + 1));
  for (i = n - 1; i >= 0; i--) {
    for (var j = m - 1; j >= 0; j--) {
      lcs[i][j] = x[i] === y[j] ? lcs[i + 1][j + 1] + 1 : Math.max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  var out = [];
  i = 0;
  j = 0;
  while (i < n && j < m) {
    if (x[i] === y[j]) { out.push({ op: 'eq', w: x[i] }); i++; j++; }
    else if (lcs[i + 1][j] >= lcs[i][j + 1]) out.push({ op: 'del', w: x[i++] });
    else out.push({ op: 'ins', w: y[j++] });
  }
  while (i < n) out.push({ op: 'del', w: x[i++] });
  while (j < m) out.push({ op: 'ins', w: y[j++] });
  return out;
}

function renderDiff(input, out) {
  stopPreviewUpdates();
  var preview = $('preview');
  preview.classList.remove('md', 'streaming');
  preview.textContent = '';
  preview.dir = textDirection(out);
  var box = el('div', 'diff');
  wordDiff(input, out).forEach(function (part, k) {
    if (k > 0) box.appendChild(document.createTextNode(' '));
    if (part.op === 'eq') box.appendChild(document.createTextNode(part.w));
    else box.appendChild(el(part.op === 'del' ? 'del' : 'ins', null, part.w));
  });
  preview.appendChild(box);
}

function toggleDest() {
  if (!resultReady || !ctx.replaceable || !lastRun) return;
  destClipboard = !destClipboard;
  setupResultButtons(lastRun.row);
  $('btn-copy').classList.toggle('only', destClipboard);
  var lead = destClipboard ? $('btn-copy') : $('btn-replace');
  setLead(lead);
  $('dest-chip').textContent = t(destClipboard ? 'dest_clipboard' : 'dest_replace');
  lead.focus();
  layout();
}

function retry() {
  if (lastRun) runAction(lastRun.row, { noInstant: true });
}

function doCopy() {
  if (!resultReady || completing) return;
  completing = true;
  fire('set_clipboard_result', { text: payload(lastResult) });
}

function doReplace() {
  if (!resultReady || completing || !isShown($('btn-replace'))) return;
  completing = true;
  fire('apply', { text: payload(lastResult) });
}

function doShare() {
  if (!resultReady || !lastRun || !isShown($('btn-share'))) return;
  openSharePanel(lastResult, lastRun.row.artifactFilename || 'note.md');
}

// ---------------------------------------------------------------- result rendering

function textDirection(s) {
  return Hooks.isRtl(s) ? 'rtl' : 'ltr';
}

function renderPreviewFinal(out, mode) {
  stopPreviewUpdates();
  var preview = $('preview');
  var md = mode === 'markdown' && typeof Markdown === 'object' && Markdown;
  preview.scrollTop = 0; // before the new content: scrolling lays the box out at once
  preview.classList.remove('streaming');
  preview.classList.toggle('md', !!md);
  if (md) insertSlices(preview, Markdown.blocks(out)); // the renderer escapes every input character
  else {
    preview.textContent = '';
    appendTextParts(preview, out);
  }
  preview.dir = textDirection(out);
}

function insertSlices(preview, blocks) {
  preview.textContent = '';
  var i = 0;
  (function next() {
    renderSlices = null;
    var html = '';
    while (i < blocks.length && (html === '' || html.length + blocks[i].length <= RENDER_SLICE_CHARS)) html += blocks[i++];
    preview.insertAdjacentHTML('beforeend', html);
    if (i < blocks.length) renderSlices = onFrame(next);
    else drawDiagrams(preview);
  })();
}

function drawDiagrams(preview) {
  if (typeof Mermaid !== 'object' || !Mermaid) return;
  Mermaid.hydrate(preview).then(function (n) {
    if (n > 0) {
      log('mermaid: drew ' + n);
      layout();
    }
  });
}

// ---------------------------------------------------------------- audio results

function stopAudio() {
  if (audio.source) {
    try { audio.source.onended = null; audio.source.stop(); } catch (e) {}
  }
  audio.source = null;
  audio.playing = false;
  if (audio.timer) clearInterval(audio.timer);
  audio.timer = null;
}

function mmss(sec) {
  sec = Math.max(0, Math.floor(sec));
  var s = sec % 60;
  return Math.floor(sec / 60) + ':' + (s < 10 ? '0' : '') + s;
}

function audioPosition() {
  if (!audio.buffer) return 0;
  if (!audio.playing) return audio.offset;
  return Math.min(audio.buffer.duration, audio.offset + audio.ctx.currentTime - audio.startedAt);
}

function paintPlayer() {
  var btn = $('audio-btn');
  if (!btn || !audio.buffer) return;
  btn.textContent = audio.playing ? '⏸' : '▶';
  btn.setAttribute('aria-label', t(audio.playing ? 'audio_pause' : 'audio_play'));
  var pos = audioPosition();
  $('audio-bar').style.width = (audio.buffer.duration > 0 ? (100 * pos) / audio.buffer.duration : 0) + '%';
  $('audio-time').textContent = mmss(pos) + ' / ' + mmss(audio.buffer.duration);
}

function playAudio() {
  if (!audio.buffer) return;
  if (audio.offset >= audio.buffer.duration - 0.05) audio.offset = 0;
  var src = audio.ctx.createBufferSource();
  src.buffer = audio.buffer;
  src.connect(audio.ctx.destination);
  src.onended = function () {
    if (audio.source !== src) return;
    audio.playing = false;
    audio.offset = audio.buffer.duration;
    audio.source = null;
    paintPlayer();
  };
  audio.source = src;
  audio.startedAt = audio.ctx.currentTime;
  audio.playing = true;
  src.start(0, audio.offset);
  if (!audio.timer) audio.timer = setInterval(paintPlayer, 250);
  paintPlayer();
}

function toggleAudio() {
  if (!audio.buffer) return;
  if (audio.playing) {
    audio.offset = audioPosition();
    var src = audio.source;
    audio.source = null;
    audio.playing = false;
    try { src.stop(); } catch (e) {}
    paintPlayer();
  } else playAudio();
}

function completeAudioRun(b64) {
  var bytes;
  try {
    var bin = atob(b64);
    bytes = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    var AC = window.AudioContext || window.webkitAudioContext;
    if (!audio.ctx) audio.ctx = new AC();
  } catch (e) {
    showFailure('error', { message: t('err_empty') });
    return;
  }
  var row = lastRun.row;
  var runId = pipeRunId;
  audio.ctx.decodeAudioData(bytes.buffer).then(function (buffer) {
    if (runId !== pipeRunId) return;
    audio.buffer = buffer;
    audio.offset = 0;
    lastResult = '';
    resultReady = true;
    recordUse(row.key);
    var preview = $('preview');
    preview.classList.remove('md', 'streaming');
    preview.textContent = '';
    var player = el('div', 'player');
    var btn = el('button', 'audio-btn', '▶');
    btn.id = 'audio-btn';
    btn.addEventListener('click', toggleAudio);
    var track = el('div', 'audio-track');
    var bar = el('div', 'audio-bar');
    bar.id = 'audio-bar';
    track.appendChild(bar);
    var time = el('span', 'audio-time');
    time.id = 'audio-time';
    player.appendChild(btn);
    player.appendChild(track);
    player.appendChild(time);
    preview.appendChild(player);
    ['btn-replace', 'btn-copy', 'btn-share', 'diff-btn', 'dest-chip'].forEach(function (id) { show($(id), false); });
    show($('btn-retry'), true);
    show($('result-btns'), true);
    $('result-status').textContent = t('audio_result');
    playAudio();
    layout();
  }, function () {
    if (runId === pipeRunId) showFailure('error', { message: t('err_empty') });
  });
}

// ---------------------------------------------------------------- failures

var FAIL_PANELS = {
  unauthorized: function () { return { message: t('err_unauthorized') }; },
  agent_unavailable: function (f) {
    var agent = typeof f.agent === 'string' && f.agent ? f.agent : '?';
    return { title: t('fail_agent_title'), message: tf(f.supported === true ? 'fail_agent_missing' : 'fail_agent_unsupported', { agent: agent }) };
  },
  host_denied: function (f) {
    return { title: t('fail_host_denied_title'), message: tf('fail_host_denied_msg', { host: typeof f.host === 'string' && f.host ? f.host : '?' }) };
  },
  vendor_suspended: function () { return { title: t('fail_vendor_title'), message: t('fail_vendor_msg') }; },
  offline: function () { return { title: t('fail_offline_title'), message: t('fail_offline_msg'), retry: true }; },
};

function showFailure(kind, fields) {
  fields = isPlainObject(fields) ? fields : {};
  stopPreviewUpdates();
  if (kind === 'out_of_pixie' || kind === 'payment_required') {
    if (!ctx.apiToken) {
      pendingRun = lastRun ? lastRun.row : null;
      showSignIn('limit');
    } else showOutOfCredits(fields);
    return;
  }
  if (kind === 'secret_missing') {
    openSecretPrompt({ host: fields.host, name: fields.name, server: fields.server === true });
    return;
  }
  if (kind === 'incomplete') {
    showIncomplete(fields);
    return;
  }
  if (kind === 'action_gone') {
    refreshActions(openGen, true);
    showError(t('err_action_gone'));
    return;
  }
  var panel = FAIL_PANELS[kind];
  if (panel) {
    var p = panel(fields);
    showError(p.message, p.title, p.retry && !!lastRun);
    return;
  }
  showError(typeof fields.message === 'string' && fields.message ? fields.message : t('err_network'));
}

function showError(message, title, retryable) {
  stopPreviewUpdates();
  $('error-title').textContent = title || '⚠ ' + t('heads_up');
  $('error-msg').textContent = message;
  show($('error-retry'), !!retryable);
  showView('error', false);
}

function showIncomplete(fields) {
  var row = lastRun && lastRun.row;
  if (!row || pipeAcc === '') {
    showError(t('err_incomplete'));
    return;
  }
  lastResult = pipeAcc;
  renderPreviewFinal(pipeAcc, row.render);
  log('incomplete ' + pipeAcc.length + ' chars');
  resultReady = true;
  // Half a rewrite must never land on the selection or become a public link.
  show($('btn-replace'), false);
  show($('btn-share'), false);
  show($('dest-chip'), false);
  var copy = $('btn-copy');
  copy.querySelector('.lbl').textContent = t('result_copy_close');
  copy.classList.add('only');
  setLead(copy);
  show($('btn-retry'), true);
  show($('result-btns'), true);
  $('result-status').textContent = t(fields.code === 'out_of_pixie' ? 'hint_result_incomplete_credits' : 'hint_result_incomplete');
  copy.focus();
  layout();
}

// ---------------------------------------------------------------- sign-in chooser and out of credits

function showSignIn(reason) {
  var limit = reason === 'limit';
  $('signin-title').textContent = t(limit ? 'signin_title_limit' : 'signin_title');
  $('signin-msg').textContent = t(limit ? 'signin_msg_limit' : 'signin_msg');
  $('signin-hint').textContent = t('signin_hint');
  $('btn-google').disabled = false;
  $('btn-github').disabled = false;
  showView('signin', false);
}

function tolvaneSignIn() {
  pendingRun = null;
  showSignIn('manual');
}

function doSignIn(provider) {
  if (signingIn) return;
  signingIn = true;
  log('sign-in: ' + provider);
  $('btn-google').disabled = true;
  $('btn-github').disabled = true;
  $('signin-hint').textContent = t('signin_browser_wait');
  Bridge.invoke('sign_in', { provider: provider }).then(function (token) {
    signingIn = false;
    if (typeof token === 'string' && token !== '') {
      ctx.apiToken = token;
      creditBalance = null;
      renderAccount();
      fetchMe();
      refreshActions(openGen, true);
    }
    if (pendingRun) {
      var row = pendingRun;
      pendingRun = null;
      runAction(row, { noInstant: true, resumed: true });
    } else backToMenu();
  }, function (err) {
    signingIn = false;
    log('sign-in failed: ' + (err && err.message ? err.message : String(err)));
    $('btn-google').disabled = false;
    $('btn-github').disabled = false;
    $('signin-hint').textContent = t('signin_failed');
  });
}

function tolvaneSignOut() {
  fire('sign_out');
  ctx.apiToken = '';
  account = null;
  removeKey(K.account);
  // The cached listing may hold the signed-out account's own actions.
  removeKey(K.actions);
  removeKey(K.actionsAt);
  creditBalance = null;
  renderAccount();
  fire('set_tester_mode', { isTester: false });
  log('signed out');
}

function showOutOfCredits(f) {
  $('upgrade-title').textContent = t('credits_title');
  var msg = typeof f.needed === 'number' && isFinite(f.needed) && typeof f.available === 'number' && isFinite(f.available)
    ? tf('credits_msg', { needed: fmtNum(f.needed), available: fmtNum(f.available) })
    : typeof f.message === 'string' && f.message ? f.message : t('credits_title');
  $('upgrade-msg').textContent = msg;
  $('upgrade-btn').textContent = t('credits_btn');
  showView('upgrade', false);
}

// ---------------------------------------------------------------- the key prompt

function openSecretPrompt(need) {
  need = need || {};
  if (isBlank(need.host) || isBlank(need.name)) {
    showError(t('err_network'));
    return;
  }
  secretNeed = { host: need.host, name: need.name, server: need.server === true, then: typeof need.then === 'function' ? need.then : null, saving: false };
  var vals = { name: need.name, host: need.host };
  $('secret-title').textContent = t(secretNeed.then ? 'key_replace' : 'secret_title');
  $('secret-line').textContent = need.name + ' · ' + need.host;
  $('secret-msg').textContent = tf(secretNeed.server ? 'secret_msg_server' : 'secret_msg', vals);
  var field = $('secret-field');
  field.value = '';
  field.placeholder = t('secret_placeholder');
  $('secret-save').textContent = t('secret_save');
  $('secret-save').disabled = false;
  $('secret-hint').textContent = t(secretNeed.server ? 'secret_hint_server' : 'secret_hint');
  showView('secret', false);
  field.focus();
}

function saveSecretAndRerun() {
  var need = secretNeed;
  var field = $('secret-field');
  if (!need || need.saving || isBlank(field.value)) return;
  need.saving = true;
  $('secret-save').disabled = true;
  var value = field.value;
  var save = need.server
    ? fetch(ctx.backendUrl + '/v1/secrets', {
      method: 'POST',
      headers: Object.assign({ 'content-type': 'application/json' }, identityHeaders()),
      body: JSON.stringify({ host: need.host, name: need.name, value: value }),
    }).then(function (res) { if (!res.ok) throw new Error(String(res.status)); })
    : Bridge.invoke('secret_set', { host: need.host, name: need.name, value: value });
  Promise.resolve(save).then(function () {
    field.value = '';
    secretNeed = null;
    if (need.then) need.then();
    else if (lastRun) runAction(lastRun.row, { noInstant: true });
    else backToMenu();
  }, function (err) {
    need.saving = false;
    $('secret-save').disabled = false;
    $('secret-hint').textContent = tf('secret_err', { msg: err && err.message ? err.message : String(err) });
  });
}

function cancelSecretPrompt() {
  var need = secretNeed;
  $('secret-field').value = '';
  secretNeed = null;
  if (need && need.then) need.then();
  else backToMenu();
}

// ---------------------------------------------------------------- closing

function backToMenu() {
  pipeRunId = '';
  fire('pipeline_cancel');
  stopAudio();
  stopWaiting();
  stopPreviewUpdates();
  resultReady = false;
  showView('menu', false);
  applyFilter();
  nextTick(function () { if (view === 'menu') $('filter').focus(); });
}

function playOut(done) {
  var once = false;
  var finish = function () { if (!once) { once = true; done(); } };
  if (!document.body.classList.contains('shown') || reducedMotion()) {
    finish();
    return;
  }
  document.body.classList.add('closing');
  $('app').addEventListener('animationend', finish, { once: true });
  setTimeout(finish, CLOSE_ANIM_MS + 80);
}

function dismiss(restoreFocus) {
  if (completing) return;
  completing = true;
  pipeRunId = '';
  fire('pipeline_cancel');
  stopAudio();
  eachPanel('closing');
  playOut(function () { fire('dismiss', { restoreFocus: !!restoreFocus }); });
}

function onHidden() {
  document.body.classList.remove('shown', 'closing');
  var veil = document.querySelector('.veil');
  if (veil) veil.remove();
  share = null;
}

function onShowSettings() {
  if (document.body.classList.contains('shown')) openSettings();
  else pendingSettings = true;
}

// ---------------------------------------------------------------- window drag and blur

var INTERACTIVE_ROLES = ['button', 'link', 'menuitem', 'tab', 'checkbox', 'radio', 'switch', 'option'];

function isInteractive(e) {
  var tag = e.tagName;
  if (['A', 'BUTTON', 'INPUT', 'SELECT', 'TEXTAREA', 'LABEL', 'SUMMARY'].indexOf(tag) >= 0) return true;
  if (e.isContentEditable) return true;
  if (e.hasAttribute('tabindex') && e.getAttribute('tabindex') !== '-1') return true;
  return INTERACTIVE_ROLES.indexOf(e.getAttribute('role')) >= 0;
}

// Whether a press on this element starts a window drag: walk outwards to the first drag region,
// stopping at anything the user can interact with.
function startsDrag(target) {
  for (var e = target; e && e.nodeType === 1; e = e.parentElement) {
    var region = e.getAttribute('data-drag-region');
    if (region === null) {
      if (isInteractive(e)) return false;
      continue;
    }
    if (region === 'false') return false;
    if (region === 'deep') return true;
    return e === target;
  }
  return false;
}

function onMouseDown(ev) {
  if (!contextMenuOpen() || !$('ctx-menu').contains(ev.target)) closeContextMenu();
  if (ev.button !== 0) return;
  if (inResizeBorder(ev.clientX, ev.clientY) || !startsDrag(ev.target)) return;
  dragUntil = Date.now() + DRAG_WINDOW_MS;
  markMovedByUser();
  Bridge.win.startDragging().catch(function () {});
}

function onBlur() {
  if (completing || signingIn) return;
  if (Date.now() < dragUntil) return;
  if (Date.now() - openedAt < BLUR_GRACE_MS) return;
  if (!document.body.classList.contains('shown')) return;
  dismiss(false);
}

// ---------------------------------------------------------------- keys

function onKeyDown(ev) {
  var key = ev.key;
  var mod = ev.ctrlKey || ev.metaKey;
  if (key === 'Tab' && !ev.altKey && !mod) {
    ev.preventDefault();
    moveRing(ev.shiftKey ? -1 : 1);
    return;
  }
  if (key === 'Escape') {
    ev.preventDefault();
    onEscape();
    return;
  }
  var stops = ringStops();
  var stop = kfocus > 0 ? stops[kfocus] : null;
  if (key === 'Enter' && stop && !isTextField(stop)) {
    ev.preventDefault();
    stop.click();
    return;
  }
  if (view === 'secret') {
    if (key === 'Enter') {
      ev.preventDefault();
      saveSecretAndRerun();
    }
    return;
  }
  var own = panelHook('key');
  if (own) return own(ev);
  if (view === 'result') return resultKey(ev);
  if (view === 'menu') return menuKey(ev);
}

function onEscape() {
  if (contextMenuOpen()) {
    closeContextMenu();
    return;
  }
  if (signingIn) return;
  var own = panelHook('escape');
  if (own) return own();
  if (view === 'secret') return cancelSecretPrompt();
  if (view === 'menu') return dismiss(true);
  backToMenu();
}

function menuKey(ev) {
  var key = ev.key;
  var filterEmpty = $('filter').value === '';
  if (/^[1-9]$/.test(key) && (ev.ctrlKey || ev.altKey || filterEmpty)) {
    var row = filtered[Number(key) - 1];
    ev.preventDefault();
    if (row) runAction(row, {});
    return;
  }
  if (kfocus !== 0) return;
  if (key === 'ArrowDown' || key === 'ArrowUp') {
    ev.preventDefault();
    if (filtered.length === 0) return;
    var next = (sel + (key === 'ArrowDown' ? 1 : -1) + filtered.length) % filtered.length;
    highlight(next, true);
  } else if (key === 'Enter') {
    ev.preventDefault();
    if (filtered[sel]) runAction(filtered[sel], {});
  }
}

function resultKey(ev) {
  var key = ev.key;
  var preview = $('preview');
  var audioResult = !!audio.buffer && resultReady && lastResult === '';
  if (key === ' ' && audioResult) {
    ev.preventDefault();
    toggleAudio();
    return;
  }
  var line = Math.max(40, Math.round(0.18 * preview.clientHeight));
  var page = Math.max(80, Math.round(0.9 * preview.clientHeight));
  var scroll = { ArrowDown: line, ArrowUp: -line, PageDown: page, PageUp: -page }[key];
  if (scroll) {
    ev.preventDefault();
    preview.scrollTop += scroll;
    return;
  }
  if (key === 'Home' || key === 'End') {
    ev.preventDefault();
    preview.scrollTop = key === 'Home' ? 0 : preview.scrollHeight;
    return;
  }
  if (!resultReady || ev.ctrlKey || ev.metaKey || ev.altKey) return;
  var k = key.toLowerCase();
  if (k === 'r') { ev.preventDefault(); retry(); return; }
  if (audioResult) return;
  if (key === 'Enter' && kfocus === 0) {
    ev.preventDefault();
    if (isShown($('btn-replace'))) doReplace();
    else doCopy();
  } else if (k === 'c') { ev.preventDefault(); doCopy(); }
  else if (k === 'v') { ev.preventDefault(); doReplace(); }
  else if (k === 's') { ev.preventDefault(); doShare(); }
  else if (k === 'd') { ev.preventDefault(); toggleDiff(); }
}

// ---------------------------------------------------------------- wiring

function wire() {
  $('filter').addEventListener('input', function () {
    sel = 0;
    kfocus = 0;
    paintRing();
    applyFilter();
  });
  var list = $('list');
  list.addEventListener('mousemove', function (ev) {
    var r = ev.target.closest && ev.target.closest('.row[data-i]');
    if (hoverArmed && r) highlight(Number(r.dataset.i), false);
  });
  list.addEventListener('click', function (ev) {
    var r = ev.target.closest && ev.target.closest('.row[data-i]');
    if (r && filtered[Number(r.dataset.i)]) runAction(filtered[Number(r.dataset.i)], {});
  });
  list.addEventListener('contextmenu', function (ev) {
    var r = ev.target.closest && ev.target.closest('.row[data-i]');
    ev.preventDefault();
    if (r && filtered[Number(r.dataset.i)]) openContextMenu(filtered[Number(r.dataset.i)], ev.clientX, ev.clientY);
  });
  document.addEventListener('mousemove', function (ev) {
    if (ev.movementX !== 0 || ev.movementY !== 0) hoverArmed = true;
  });
  document.addEventListener('mousedown', onMouseDown, true);
  document.addEventListener('mouseup', function () { dragUntil = 0; });
  document.addEventListener('keydown', onKeyDown);
  window.addEventListener('blur', onBlur);
  window.addEventListener('focus', function () { dragUntil = 0; });

  $('update-btn').addEventListener('click', startUpdate);
  $('gear-btn').addEventListener('click', openSettings);
  $('account-row').addEventListener('click', function () {
    if (walletReady) openWalletPanel();
  });
  $('back-btn').addEventListener('click', backToMenu);
  $('diff-btn').addEventListener('click', function () { toggleDiff(); });
  $('dest-chip').addEventListener('click', toggleDest);
  $('btn-retry').addEventListener('click', retry);
  $('btn-copy').addEventListener('click', doCopy);
  $('btn-replace').addEventListener('click', doReplace);
  $('btn-share').addEventListener('click', doShare);
  $('error-retry').addEventListener('click', retry);
  $('secret-save').addEventListener('click', saveSecretAndRerun);
  $('btn-google').addEventListener('click', function () { doSignIn('google'); });
  $('btn-github').addEventListener('click', function () { doSignIn('github'); });
  $('upgrade-btn').addEventListener('click', function () { fire('open_dashboard', {}); });

  Bridge.listen('tolvane-open', onOpen);
  Bridge.listen('tolvane-hidden', onHidden);
  Bridge.listen('tolvane-show-settings', onShowSettings);
  Bridge.listen('tolvane-pipeline', onPipelineEvent);
  Bridge.listen('tolvane-burst-done', function () { eachPanel('burstDone'); });
}

// Loaded hidden at start: filter, draw the account row and show the list without revealing it.
wire();
translateFixed();
applyFilter();
renderAccount();
showView('menu', false);
