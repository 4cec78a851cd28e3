// Failure panels of a run and the prompt for a missing key.
'use strict';

// The key the prompt asks for, while it is open.
var secretUi = { secretNeed: null };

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
    if (!ctx.apiToken) signInThenRun(runUi.lastRun ? runUi.lastRun.row : null);
    else showOutOfCredits(fields);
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
    refreshActions(popover.openGen, true);
    showError(t('err_action_gone'));
    return;
  }
  var panel = FAIL_PANELS[kind];
  if (panel) {
    var p = panel(fields);
    showError(p.message, p.title, p.retry && !!runUi.lastRun);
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

// ---------------------------------------------------------------- the key prompt

function openSecretPrompt(need) {
  need = need || {};
  if (isBlank(need.host) || isBlank(need.name)) {
    showError(t('err_network'));
    return;
  }
  secretUi.secretNeed = { host: need.host, name: need.name, server: need.server === true, then: typeof need.then === 'function' ? need.then : null, saving: false };
  var vals = { name: need.name, host: need.host };
  $('secret-title').textContent = t(secretUi.secretNeed.then ? 'key_replace' : 'secret_title');
  $('secret-line').textContent = need.name + ' · ' + need.host;
  $('secret-msg').textContent = tf(secretUi.secretNeed.server ? 'secret_msg_server' : 'secret_msg', vals);
  var field = $('secret-field');
  field.value = '';
  field.placeholder = t('secret_placeholder');
  $('secret-save').textContent = t('secret_save');
  $('secret-save').disabled = false;
  $('secret-hint').textContent = t(secretUi.secretNeed.server ? 'secret_hint_server' : 'secret_hint');
  showView('secret', false);
  field.focus();
}

function saveSecretAndRerun() {
  var need = secretUi.secretNeed;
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
    secretUi.secretNeed = null;
    if (need.then) need.then();
    else if (runUi.lastRun) runAction(runUi.lastRun.row, { noInstant: true });
    else backToMenu();
  }, function (err) {
    need.saving = false;
    $('secret-save').disabled = false;
    $('secret-hint').textContent = tf('secret_err', { msg: errorText(err) });
  });
}

function cancelSecretPrompt() {
  var need = secretUi.secretNeed;
  $('secret-field').value = '';
  secretUi.secretNeed = null;
  if (need && need.then) need.then();
  else backToMenu();
}

registerPanel('error', { fail: showFailure });
registerPanel('secret', {
  key: function (ev) {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      saveSecretAndRerun();
    }
  },
  escape: cancelSecretPrompt,
  // A key typed into the prompt and never saved does not stay in the page.
  hidden: function () {
    $('secret-field').value = '';
    secretUi.secretNeed = null;
  },
});
