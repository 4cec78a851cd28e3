// The action list: the listing and its cache, the rows it expands to, their order, the filter,
// prices and the pin and instant-apply menu of a row.
'use strict';

// The list's state: the listing as fetched, the rows it expands to and those the filter shows,
// the selected row, and what this open learned about the text (prices, the hooks' signals and
// verdicts).
var actionList = {
  rawActions: [],
  actions: [],
  filtered: [],
  sel: 0,
  actionsFresh: false,
  quotes: {},
  openSignals: null,
  verdicts: {},
};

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
  actionList.actionsFresh = false;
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
      actionList.actionsFresh = true;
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
    if (got === null || gen !== popover.openGen) return;
    if (JSON.stringify(got) === JSON.stringify(actionList.rawActions)) return;
    actionList.rawActions = got;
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
  if (!actionList.openSignals) return { show: true, boost: 0 };
  if (!Object.prototype.hasOwnProperty.call(actionList.verdicts, row.id)) actionList.verdicts[row.id] = Hooks.evaluate(row.hooks, actionList.openSignals);
  return actionList.verdicts[row.id];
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
      boost: row.autoOrder && actionList.openSignals ? verdictOf(row).boost : 0,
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

// Takes the listing of this open: the hooks judge every action against the text afresh.
function takeListing(listing) {
  actionList.rawActions = listing;
  actionList.openSignals = Hooks.signalsFor(shareSourceText(), ctx);
  actionList.verdicts = {};
  buildActionList();
}

// Prices answer one text; an open without a selection asks for none.
function dropQuotes() {
  actionList.quotes = {};
}

// The list as an open shows it first: no filter, the first row selected.
function clearFilter() {
  actionList.sel = 0;
  $('filter').value = '';
  applyFilter();
}

// The filter's text changed: the selection starts again at the first row that matches.
function filterChanged() {
  actionList.sel = 0;
  applyFilter();
}

function buildActionList() {
  if (shareSourceText() === '') {
    actionList.actions = [];
    return actionList.actions;
  }
  actionList.actions = sortStable(expandActions(Array.isArray(actionList.rawActions) ? actionList.rawActions : []));
  return actionList.actions;
}

function applyFilter() {
  var input = $('filter');
  var q = input.value.trim().toLowerCase();
  $('menu-hdr').classList.toggle('filter-empty', q === '');
  $('menu-hdr').classList.toggle('line-empty', q === '' && $('menu-ctx').textContent === '');
  if (q !== '') {
    actionList.filtered = actionList.actions.filter(function (r) {
      return r.label.toLowerCase().indexOf(q) >= 0 || r.id.toLowerCase().indexOf(q) >= 0 || r.pack.toLowerCase().indexOf(q) >= 0;
    });
  } else {
    actionList.filtered = actionList.actions.filter(function (r) { return verdictOf(r).show; });
  }
  actionList.sel = Math.max(0, Math.min(actionList.sel, actionList.filtered.length - 1));
  renderList();
}

function priceOf(row) {
  var q = actionList.quotes[row.id];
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
    if (typeof popover.creditBalance === 'number') parts.push(tf('cost_balance_after', { n: fmtNum(Math.max(0, popover.creditBalance - q.ceiling)) }));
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
  if (actionList.filtered.length === 0) {
    var msg = $('filter').value.trim() !== '' ? 'empty_no_match' : actionList.actionsFresh ? 'empty_no_actions' : 'err_load_actions';
    if (actionList.actions.length > 0) msg = 'empty_no_match';
    list.appendChild(el('div', 'row empty-row', t(msg)));
    return;
  }
  var pins = readPins();
  var instant = readFlags(K.instant);
  var filterEmpty = $('filter').value.trim() === '';
  var lastPinned = -1;
  actionList.filtered.forEach(function (row, i) { if (pins.indexOf(row.key) >= 0) lastPinned = i; });
  actionList.filtered.forEach(function (row, i) {
    var pinned = pins.indexOf(row.key) >= 0;
    var isInstant = instant[row.key] === true;
    var price = priceOf(row);
    var r = el('div', 'row' + (i === actionList.sel ? ' selected' : '') + (filterEmpty && i === lastPinned ? ' last-pin' : ''));
    r.setAttribute('role', 'option');
    r.dataset.i = String(i);
    r.appendChild(setGlyph(el('span', 'icon'), row.icon || '•'));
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
  if (i < 0 || i >= actionList.filtered.length) return;
  actionList.sel = i;
  var rows = $('list').querySelectorAll('.row');
  for (var k = 0; k < rows.length; k++) rows[k].classList.toggle('selected', k === i);
  if (scroll && rows[i] && rows[i].scrollIntoView) rows[i].scrollIntoView({ block: 'nearest' });
}

function refreshQuotes(gen) {
  actionList.quotes = {};
  var headers = venueHeaders(Object.assign({ 'content-type': 'application/json' }, identityHeaders()));
  return fetch(ctx.backendUrl + '/v1/credits/quote', {
    method: 'POST',
    headers: headers,
    body: JSON.stringify({ chars: countCodePoints(ctx.selectedText) }),
  }).then(function (res) {
    if (!res.ok) throw new Error(String(res.status));
    return res.json();
  }).then(function (body) {
    if (gen !== popover.openGen || !isPlainObject(body)) return;
    var next = {};
    (Array.isArray(body.actions) ? body.actions : []).forEach(function (q) {
      if (isPlainObject(q) && typeof q.id === 'string') next[q.id] = q;
    });
    actionList.quotes = next;
    if (typeof body.balance === 'number' && isFinite(body.balance)) popover.creditBalance = body.balance;
    eachPanel('balance');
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
