// The settings panel: the same header, rows and status strip as the action list. Every change
// applies at once and is pushed to the core 400 ms after the last one (there is no Save), and the
// panel is also the door to the dashboard, the device keys, the receipts and signing in or out.
// Nothing in it closes the popover, and no stored key's value ever reaches the page.
'use strict';

var SETTINGS_SAVE_DELAY_MS = 400;
var SETTINGS_SEARCH_MAX = 12;
var LANG_NAMES = { en: 'English', fr: 'Français', it: 'Italiano', es: 'Español', de: 'Deutsch', nl: 'Nederlands' };
var MODEL_MODES = ['default', 'provider', 'local'];

// The fields the panel edits, in the core's order: the key the core answers, the page's key
// (also set_settings' argument), and what the page keeps of the core's value: the value, or the
// default when it is missing or unexpected.
var SETTINGS_FIELDS = [
  { core: 'theme', page: 'theme', read: function (v) { return typeof v === 'string' && v !== '' ? v : 'dark'; } },
  { core: 'app_lang', page: 'appLang', read: function (v) { return Object.prototype.hasOwnProperty.call(LANG_NAMES, v) ? v : 'en'; } },
  { core: 'action_config', page: 'actionConfig', read: function (v) { return isPlainObject(v) ? v : {}; } },
  { core: 'autostart', page: 'autostart', read: function (v) { return v !== false; } },
  { core: 'model_mode', page: 'modelMode', read: function (v) { return MODEL_MODES.indexOf(v) >= 0 ? v : 'default'; } },
  { core: 'provider_base_url', page: 'providerBaseUrl', read: function (v) { return typeof v === 'string' ? v : ''; } },
  { core: 'local_agent', page: 'localAgent', read: function (v) { return typeof v === 'string' ? v : ''; } },
  { core: 'prefer_local', page: 'preferLocal', read: function (v) { return v === true; } },
];

var settingsUi = {
  S: settingsDefaults(),
  loaded: false,
  page: 'root',
  sel: 0,
  rows: [],
  defs: [],
  installedAgents: [],
  keys: [],
  saveTimer: null,
  saves: 0,
  // What the core refused last (a save that did not reach the disk, a key it could not remove),
  // shown in the status strip until a save or removal goes through.
  problem: '',
  // Why the dashboard did not open, until it does or the panel opens again.
  linkProblem: '',
  // Why the stored keys could not be listed, until a listing goes through: with no keys on screen,
  // the strip must say they are unknown rather than let the panel read as if none were stored.
  keysProblem: '',
  // Why the last removal of a key failed, until one goes through or the panel opens again, when
  // the keys are listed afresh from the store: kept apart from a save's refusal, which the panel's
  // kept copy of the settings still carries at the next opening.
  removeProblem: '',
};

function settingsDefaults() {
  return settingsFromCore({});
}

// The record as the core answers it (snake-case keys); anything unexpected takes its default.
function settingsFromCore(r) {
  r = isPlainObject(r) ? r : {};
  var S = {};
  SETTINGS_FIELDS.forEach(function (f) { S[f.page] = f.read(r[f.core]); });
  return S;
}

// The arguments of set_settings: every field the panel edits.
function settingsForCore(S) {
  var args = {};
  SETTINGS_FIELDS.forEach(function (f) { args[f.page] = S[f.page]; });
  return args;
}

function textList(v) {
  return Array.isArray(v) ? v.filter(function (x) { return typeof x === 'string'; }) : [];
}

function openSettingsPage() {
  settingsUi.linkProblem = '';
  settingsUi.removeProblem = '';
  var first = settingsUi.loaded
    ? Promise.resolve()
    : Bridge.invoke('get_settings', {}).then(function (r) {
      if (!isPlainObject(r)) return;
      settingsUi.S = settingsFromCore(r);
      settingsUi.loaded = true;
    }, function () {});
  settingsUi.defs = (Array.isArray(actionList.rawActions) ? actionList.rawActions : []).slice(0, MAX_LISTED_ACTIONS).map(normaliseAction)
    .filter(function (a) { return a && a.config_schema.length > 0; });
  return Promise.all([
    first,
    Bridge.invoke('agents_installed', {}).then(textList, function () { return []; }),
    readStoredKeys(),
  ]).then(function (got) {
    settingsUi.installedAgents = got[1];
    $('settings-search').value = '';
    $('settings-search').placeholder = t('settings_search');
    $('settings-back').title = t('back');
    showView('settings', false);
    goSettingsPage('root');
  });
}

// Takes the stored keys' names and hosts (the core never answers a stored value), or why the
// store could not be read.
function readStoredKeys() {
  return Bridge.invoke('secret_list', {}).then(function (list) {
    settingsUi.keysProblem = '';
    settingsUi.keys = (Array.isArray(list) ? list : []).filter(function (k) {
      return isPlainObject(k) && typeof k.host === 'string' && typeof k.name === 'string';
    }).map(function (k) { return { host: k.host, name: k.name }; });
  }, function (err) {
    settingsUi.keysProblem = tf('keys_unreadable', { msg: errorText(err) });
    settingsUi.keys = [];
  });
}

// ------------------------------------------------------------------------------------ saving

function commitSettings() {
  var S = settingsUi.S;
  ctx.actionConfig = S.actionConfig;
  buildActionList();
  applyFilter();
  if (settingsUi.saveTimer) clearTimeout(settingsUi.saveTimer);
  settingsUi.saveTimer = setTimeout(function () {
    settingsUi.saveTimer = null;
    saveSettings(settingsForCore(settingsUi.S));
  }, SETTINGS_SAVE_DELAY_MS);
}

// Only the latest save's outcome counts: an earlier one that answers late says nothing about
// what is on disk now.
function saveSettings(args) {
  var save = ++settingsUi.saves;
  return Bridge.invoke('set_settings', args).then(function () { return ''; }, function (err) {
    return tf('settings_not_saved', { msg: errorText(err) });
  }).then(function (problem) {
    if (save === settingsUi.saves) showSettingsProblem(problem);
  });
}

// Sets one of the strip's problems (`field` of settingsUi) and shows the strip again.
function showSettingsNote(field, problem) {
  if (problem === settingsUi[field]) return;
  settingsUi[field] = problem;
  renderSettingsHint();
  if (popover.view === 'settings') layout();
}

function showSettingsProblem(problem) { showSettingsNote('problem', problem); }

function showSettingsLinkProblem(problem) { showSettingsNote('linkProblem', problem); }

function savedField(actionId, key) {
  var cfg = settingsUi.S.actionConfig[actionId];
  return isPlainObject(cfg) && Object.prototype.hasOwnProperty.call(cfg, key) ? cfg[key] : undefined;
}

function setField(actionId, key, value) {
  var S = settingsUi.S;
  var all = Object.assign({}, S.actionConfig);
  all[actionId] = Object.assign({}, isPlainObject(all[actionId]) ? all[actionId] : {});
  all[actionId][key] = value;
  S.actionConfig = all;
  commitSettings();
}

function fieldValue(actionId, field) {
  var v = savedField(actionId, field.key);
  return v === undefined ? field['default'] : v;
}

function isSet(v) {
  if (Array.isArray(v)) return v.length > 0;
  return v !== '' && v !== null && v !== undefined;
}

function configuredCount() {
  return settingsUi.defs.filter(function (a) {
    var cfg = settingsUi.S.actionConfig[a.id];
    return isPlainObject(cfg) && Object.keys(cfg).some(function (k) { return isSet(cfg[k]); });
  }).length;
}

// ------------------------------------------------------------------------------------ rows

function navRow(icon, name, value, to) {
  return { kind: 'nav', icon: icon, name: name, value: value, to: to };
}

function choiceRow(name, value, current, pick) {
  return { kind: 'choice', icon: current ? '✓' : '', name: name, value: value || '', current: current, act: pick };
}

function actionRow(icon, name, value, act) {
  return { kind: 'action', icon: icon, name: name, value: value, act: act };
}

function toggleRow(icon, name, on, flip) {
  return { kind: 'toggle', icon: icon, name: name, value: t(on ? 'on' : 'off'), act: flip };
}

function infoRow(icon, name, value) {
  return { kind: 'info', icon: icon, name: name, value: value };
}

function noteRow(text) {
  return { kind: 'info', note: true, name: text };
}

function fieldRow(name, control) {
  return { kind: 'field', name: name, control: control };
}

function themeName(theme) {
  return { dark: t('theme_dark'), light: t('theme_light'), system: t('theme_system') }[theme] || theme;
}

function modelName(mode) {
  return t(mode === 'provider' ? 'model_provider' : mode === 'local' ? 'model_local' : 'model_default');
}

function signedIn() {
  return !!ctx.apiToken;
}

function rootRows() {
  var S = settingsUi.S;
  var rows = [
    navRow('◐', t('appearance'), themeName(S.theme), 'theme'),
    navRow('⌘', t('app_language'), LANG_NAMES[S.appLang] || S.appLang, 'lang'),
    navRow('◆', t('model'), modelName(S.modelMode), 'model'),
    toggleRow('⏻', t('autostart_label'), S.autostart, function () {
      S.autostart = !S.autostart;
      commitSettings();
      renderSettings();
    }),
  ];
  if (settingsUi.defs.length > 0) rows.push(navRow('◇', t('action_settings'), tf('n_configured', { n: configuredCount() }), 'actions'));
  if (signedIn()) {
    rows.push(actionRow('◇', t('manage_actions'), t('manage_actions_where'), function () {
      return fireShown('open_dashboard', { section: 'installed' }, showSettingsLinkProblem);
    }));
    if (accountUi.account) {
      var value = typeof popover.creditBalance === 'number' ? fmtNum(popover.creditBalance) + ' ' + t('credits_word') : accountName();
      rows.push(infoRow('◉', t('account'), value));
    }
  }
  if (settingsUi.keys.length > 0) rows.push(navRow('⚿', t('keys_title'), tf('n_keys', { n: settingsUi.keys.length }), 'keys'));
  rows.push(actionRow('▤', t('receipts_title'), t('receipts_row_sub'), function () { return callPanel('receipts', 'open'); }));
  if (signedIn()) {
    rows.push(actionRow('◌', t('sign_out'), '', function () {
      tolvaneSignOut();
      renderSettings();
    }));
  } else {
    rows.push(actionRow('◉', t('sign_in'), t('sign_in_for_credits'), tolvaneSignIn));
  }
  return rows;
}

function themeRows() {
  return ['dark', 'light', 'system'].map(function (v) {
    return choiceRow(themeName(v), '', settingsUi.S.theme === v, function () {
      settingsUi.S.theme = v;
      ctx.theme = v;
      tolvaneTheme.apply(v);
      commitSettings();
      goSettingsPage('root');
    });
  });
}

function langRows() {
  return Object.keys(LANG_NAMES).map(function (code) {
    return choiceRow(LANG_NAMES[code], '', settingsUi.S.appLang === code, function () {
      settingsUi.S.appLang = code;
      ctx.appLang = code;
      setLang(code);
      translateFixed();
      renderAccount();
      renderUpdateStrip();
      $('settings-search').placeholder = t('settings_search');
      $('settings-back').title = t('back');
      commitSettings();
      goSettingsPage('root');
    });
  });
}

function providerHost() {
  try {
    return new URL(settingsUi.S.providerBaseUrl.trim()).hostname;
  } catch (e) {
    return '';
  }
}

function modelRows() {
  var S = settingsUi.S;
  var agents = settingsUi.installedAgents;
  var setMode = function (mode) {
    return function () {
      S.modelMode = mode;
      commitSettings();
      goSettingsPage('model');
    };
  };
  var rows = [
    choiceRow(t('model_default'), t('model_default_sub'), S.modelMode === 'default', setMode('default')),
    choiceRow(t('model_provider'), t('model_provider_sub'), S.modelMode === 'provider', setMode('provider')),
  ];
  if (agents.length > 0) rows.push(choiceRow(t('model_local'), agents.join(', '), S.modelMode === 'local', setMode('local')));
  else rows.push(infoRow('', t('model_local'), t('model_local_none')));
  if (S.modelMode === 'provider') {
    rows.push(fieldRow(t('model_base_url'), textControl(S.providerBaseUrl, 'https://api.example.com/v1', 200, function (v) {
      S.providerBaseUrl = v;
      commitSettings();
    })));
    rows.push(actionRow('⚿', t('model_provider_key'), t('model_provider_key_sub'), function () {
      var host = providerHost();
      if (!host) return;
      // Provider keys go to the backend's write-only store, never into the settings.
      openSecretPrompt({ host: host, name: 'PROVIDER_API_KEY', server: true, then: function () { returnToSettings('model'); } });
    }));
  }
  if (S.modelMode === 'local' && agents.length > 1) {
    var current = S.localAgent || agents[0];
    agents.forEach(function (a) {
      rows.push(choiceRow(a, '', current === a, function () {
        S.localAgent = a;
        commitSettings();
        goSettingsPage('model');
      }));
    });
  }
  rows.push(toggleRow('⌂', t('prefer_local'), S.preferLocal, function () {
    S.preferLocal = !S.preferLocal;
    ctx.preferLocal = S.preferLocal; // the next request's venue header carries the new choice
    commitSettings();
    renderSettings();
  }));
  rows.push(noteRow(t('model_desc')));
  return rows;
}

function actionsRows() {
  var rows = settingsUi.defs.map(function (a) { return navRow(a.icon || '◇', a.name, '', 'action:' + a.id); });
  rows.push(noteRow(t('action_settings_desc')));
  return rows;
}

function defById(id) {
  for (var i = 0; i < settingsUi.defs.length; i++) if (settingsUi.defs[i].id === id) return settingsUi.defs[i];
  return null;
}

function fieldLabel(field) {
  return typeof field.label === 'string' && field.label ? field.label : String(field.key);
}

function optionsOf(field) {
  return (Array.isArray(field.options) ? field.options : []).map(function (o) {
    if (isPlainObject(o)) return { value: o.value, label: typeof o.label === 'string' && o.label ? o.label : String(o.value) };
    return { value: o, label: String(o) };
  });
}

// A fan-out field is saved as one list: the slots' trimmed texts in order, without empty
// texts and repeats.
function fanoutList(inputs) {
  var out = [];
  inputs.forEach(function (i) {
    var v = i.value.trim();
    if (v !== '' && out.indexOf(v) < 0) out.push(v);
  });
  return out;
}

function fieldRows(action) {
  var rows = [];
  action.config_schema.forEach(function (field) {
    if (typeof field.key !== 'string' || field.key === '') return;
    var label = fieldLabel(field);
    var value = fieldValue(action.id, field);
    if (field.type === 'fanout') {
      var max = typeof field.max_items === 'number' && field.max_items > 0 ? Math.min(20, Math.floor(field.max_items)) : 3;
      var list = Array.isArray(value) ? value.map(String) : [];
      var slots = [];
      for (var i = 0; i < max; i++) {
        var input = textControl(list[i] || '', field.placeholder, 40, function () {
          setField(action.id, field.key, fanoutList(slots));
        });
        slots.push(input);
        rows.push(fieldRow(label + ' ' + (i + 1), input));
      }
    } else if (field.type === 'select') {
      var chosen = optionsOf(field).filter(function (o) { return o.value === value; })[0];
      rows.push(navRow('', label, chosen ? chosen.label : '', 'field:' + action.id + ':' + field.key));
    } else if (field.type === 'range') {
      rows.push(fieldRow(label, rangeControl(field, value, function (n) { setField(action.id, field.key, n); })));
    } else if (field.type === 'textarea') {
      rows.push(fieldRow(label, textAreaControl(typeof value === 'string' ? value : '', field.placeholder, function (v) {
        setField(action.id, field.key, v);
      })));
    } else {
      rows.push(fieldRow(label, textControl(value == null ? '' : String(value), field.placeholder, 200, function (v) {
        setField(action.id, field.key, v);
      })));
    }
  });
  return rows;
}

function optionRows(action, key) {
  var field = action.config_schema.filter(function (f) { return f.key === key; })[0];
  if (!field) return [];
  var value = fieldValue(action.id, field);
  return optionsOf(field).map(function (o) {
    return choiceRow(o.label, '', o.value === value, function () {
      setField(action.id, key, o.value);
      goSettingsPage('action:' + action.id);
    });
  });
}

function keysRows() {
  var rows = settingsUi.keys.map(function (k, i) { return navRow('⚿', k.name, k.host, 'key:' + i); });
  rows.push(noteRow(t('keys_desc')));
  return rows;
}

function keyRows(index) {
  var k = settingsUi.keys[index];
  if (!k) return [];
  return [
    actionRow('✎', t('key_replace'), '', function () {
      openSecretPrompt({ host: k.host, name: k.name, server: false, then: function () { returnToKeys(); } });
    }),
    actionRow('␡', t('key_remove'), '', function () {
      Bridge.invoke('secret_delete', { host: k.host, name: k.name }).then(function () {
        showSettingsNote('removeProblem', '');
      }, function (err) {
        showSettingsNote('removeProblem', tf('key_remove_err', { msg: errorText(err) }));
      }).then(returnToKeys);
    }),
  ];
}

function returnToKeys() {
  return readStoredKeys().then(function () {
    returnToSettings(settingsUi.keys.length > 0 ? 'keys' : 'root');
  });
}

// Back from another panel (a key prompt, the receipts) onto a page of this one.
function returnToSettings(page) {
  $('settings-search').value = '';
  showView('settings', false);
  goSettingsPage(page || settingsUi.page);
}

function pageParts(page) {
  var i = page.indexOf(':');
  return i < 0 ? [page] : [page.slice(0, i)].concat(page.slice(i + 1).split(':'));
}

function rowsOfPage(page) {
  var p = pageParts(page);
  if (p[0] === 'root') return rootRows();
  if (p[0] === 'theme') return themeRows();
  if (p[0] === 'lang') return langRows();
  if (p[0] === 'model') return modelRows();
  if (p[0] === 'actions') return actionsRows();
  if (p[0] === 'keys') return keysRows();
  if (p[0] === 'key') return keyRows(Number(p[1]));
  var action = defById(p[1]);
  if (!action) return [];
  if (p[0] === 'action') return fieldRows(action);
  if (p[0] === 'field') return optionRows(action, p.slice(2).join(':'));
  return [];
}

function crumbOf(page) {
  var p = pageParts(page);
  var names = { root: t('settings'), theme: t('appearance'), lang: t('app_language'), model: t('model'), actions: t('action_settings'), keys: t('keys_title') };
  if (names[p[0]]) return names[p[0]];
  if (p[0] === 'key') {
    var k = settingsUi.keys[Number(p[1])];
    return t('keys_title') + ' › ' + (k ? k.name : '');
  }
  var action = defById(p[1]);
  var name = action ? action.name : '';
  if (p[0] === 'action') return t('action_settings') + ' › ' + name;
  var field = action ? action.config_schema.filter(function (f) { return f.key === p.slice(2).join(':'); })[0] : null;
  return name + ' › ' + (field ? fieldLabel(field) : '');
}

// Searching looks through every page at once; fields and prose are not search results.
function searchRows(q) {
  var sources = [['root', ''], ['theme', t('appearance')], ['lang', t('app_language')], ['model', t('model')]];
  if (settingsUi.defs.length > 0) sources.push(['actions', t('action_settings')]);
  if (settingsUi.keys.length > 0) sources.push(['keys', t('keys_title')]);
  var out = [];
  sources.forEach(function (src) {
    rowsOfPage(src[0]).forEach(function (row) {
      if (row.kind === 'field' || row.kind === 'info') return;
      if (row.name.toLowerCase().indexOf(q) < 0) return;
      out.push(Object.assign({}, row, { name: src[1] ? src[1] + ' › ' + row.name : row.name }));
    });
  });
  return out.slice(0, SETTINGS_SEARCH_MAX);
}

// ------------------------------------------------------------------------------------ controls

function textControl(value, placeholder, maxLength, onChange) {
  var input = el('input', 'field srow-input');
  input.type = 'text';
  input.maxLength = maxLength;
  input.value = value;
  input.spellcheck = false;
  input.autocomplete = 'off';
  if (typeof placeholder === 'string') input.placeholder = placeholder;
  input.addEventListener('input', function () { onChange(input.value); });
  return input;
}

function textAreaControl(value, placeholder, onChange) {
  var area = el('textarea', 'field srow-input');
  area.rows = 3;
  area.value = value;
  area.spellcheck = false;
  if (typeof placeholder === 'string') area.placeholder = placeholder;
  area.addEventListener('input', function () { onChange(area.value); });
  return area;
}

function finiteOr(v, fallback) {
  return typeof v === 'number' && isFinite(v) ? v : fallback;
}

function rangeControl(field, value, onChange) {
  var min = finiteOr(field.min, 1);
  var max = finiteOr(field.max, 5);
  var box = el('span', 'srow-range');
  var slider = el('input', 'srow-input');
  slider.type = 'range';
  slider.min = String(min);
  slider.max = String(max);
  slider.step = String(finiteOr(field.step, 1));
  slider.value = String(finiteOr(value, min));
  var shown = el('span', 'srow-range-value', slider.value);
  slider.addEventListener('input', function () {
    shown.textContent = slider.value;
    onChange(Number(slider.value));
  });
  box.appendChild(slider);
  box.appendChild(shown);
  return box;
}

// ------------------------------------------------------------------------------------ drawing

function goSettingsPage(page) {
  settingsUi.page = page;
  $('settings-search').value = '';
  settingsUi.sel = -1;
  renderSettings();
  resetRing();
}

function selectable(row) {
  return row && row.kind !== 'info';
}

function firstSelectable(rows, from, step) {
  for (var n = 0; n < rows.length; n++) {
    var i = (from + step * n + rows.length * (n + 1)) % rows.length;
    if (selectable(rows[i])) return i;
  }
  return -1;
}

function renderSettings() {
  var q = $('settings-search').value.trim().toLowerCase();
  var rows = q !== '' ? searchRows(q) : rowsOfPage(settingsUi.page);
  settingsUi.rows = rows;
  if (!selectable(rows[settingsUi.sel])) {
    // A page of choices lands on the current one.
    var current = rows.findIndex(function (r) { return r.kind === 'choice' && r.current; });
    settingsUi.sel = current >= 0 && q === '' ? current : firstSelectable(rows, 0, 1);
  }
  $('settings-crumb').textContent = q !== '' ? t('settings') : crumbOf(settingsUi.page);
  var list = $('settings-list');
  list.textContent = '';
  if (rows.length === 0) list.appendChild(el('div', 'row empty-row', t(q !== '' ? 'settings_no_match' : 'settings_none')));
  rows.forEach(function (row, i) {
    if (row.note) {
      list.appendChild(el('div', 'srow-note', row.name));
      return;
    }
    var r = el('div', 'row srow kind-' + row.kind + (i === settingsUi.sel ? ' selected' : ''));
    r.dataset.i = String(i);
    r.appendChild(setGlyph(el('span', 'icon'), row.icon || ''));
    r.appendChild(el('span', 'label', row.name));
    if (row.kind === 'field') r.appendChild(row.control);
    else if (row.value) r.appendChild(el('span', 'value', row.value));
    if (row.kind === 'nav') r.appendChild(el('span', 'chev', '›'));
    list.appendChild(r);
  });
  renderSettingsHint();
  layout();
}

function renderSettingsHint() {
  var hint = $('settings-hint');
  setStrip(hint, t('settings_hint_sub'), settingsUi.problem);
  if (!settingsUi.problem) hint.appendChild(el('span', 'note', t('settings_autosave')));
  ['removeProblem', 'keysProblem', 'linkProblem'].forEach(function (field) {
    if (settingsUi[field]) hint.appendChild(el('span', 'note err', settingsUi[field]));
  });
}

function actOnSettingsRow(i) {
  var row = settingsUi.rows[i];
  if (!row) return;
  if (row.kind === 'nav') goSettingsPage(row.to);
  else if (row.kind === 'field') {
    var c = row.control.matches('input, textarea') ? row.control : row.control.querySelector('input, textarea');
    if (c) c.focus();
  } else if (row.act) row.act();
}

function highlightSettingsRow(i) {
  settingsUi.sel = i;
  var rows = $('settings-list').querySelectorAll('.srow');
  for (var k = 0; k < rows.length; k++) {
    var on = Number(rows[k].dataset.i) === i;
    rows[k].classList.toggle('selected', on);
    if (on && rows[k].scrollIntoView) rows[k].scrollIntoView({ block: 'nearest' });
  }
}

function settingsBack() {
  var search = $('settings-search');
  if (search.value !== '') {
    search.value = '';
    renderSettings();
    return;
  }
  var p = pageParts(settingsUi.page);
  if (p[0] === 'key') goSettingsPage('keys');
  else if (p[0] === 'field') goSettingsPage('action:' + p[1]);
  else if (p[0] === 'action') goSettingsPage('actions');
  else if (p[0] !== 'root') goSettingsPage('root');
  else backToMenu();
}

function settingsKey(ev) {
  var active = document.activeElement;
  if (keysUi.kfocus !== 0 || (active && active.classList && active.classList.contains('srow-input'))) return;
  var rows = settingsUi.rows;
  if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
    ev.preventDefault();
    var step = ev.key === 'ArrowDown' ? 1 : -1;
    var next = firstSelectable(rows, settingsUi.sel + step, step);
    if (next >= 0) highlightSettingsRow(next);
  } else if (ev.key === 'Enter') {
    ev.preventDefault();
    actOnSettingsRow(settingsUi.sel);
  }
}

function settingsRing() {
  var stops = [$('settings-search'), $('settings-back')];
  var controls = $('settings-list').querySelectorAll('.srow-input');
  for (var i = 0; i < controls.length; i++) stops.push(controls[i]);
  return stops;
}

registerPanel('settings', { ring: settingsRing, key: settingsKey, escape: settingsBack });

$('settings-back').addEventListener('click', settingsBack);
$('settings-search').addEventListener('input', function () {
  settingsUi.sel = -1;
  resetRing();
  renderSettings();
});
$('settings-list').addEventListener('click', function (ev) {
  var r = ev.target.closest && ev.target.closest('.srow');
  if (!r || (ev.target.closest('.srow-input') && r.classList.contains('kind-field'))) return;
  var i = Number(r.dataset.i);
  if (!selectable(settingsUi.rows[i])) return;
  highlightSettingsRow(i);
  actOnSettingsRow(i);
});
