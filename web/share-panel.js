// The link panel: publishes a text as a public link through the backend's artifact endpoint,
// puts the link on the clipboard and closes with the confetti burst. A text that looks like a
// credential is held until the user says "Share" anyway, and no uploaded link survives without a
// press: Escape and every close revoke a link that was never confirmed.
'use strict';

// The link panel's state while it is open.
var shareUi = { current: null };

var SHARE_PREVIEW_CHARS = 20000;
var SHARE_INTRO_KEY = 'tolvane_share_intro_v1';
var BURST_TIMEOUT_MS = 2600;
var AUTOCLOSE_AFTER_BURST_MS = 1500;

// Checked on the device only; the text is never sent anywhere to find out.
var CREDENTIAL_FORMS = [
  /-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY-----/, // PEM private key of any key type
  /\bAKIA[0-9A-Z]{16}\b/, // AWS access key id
  /\bxox[baprs]-[A-Za-z0-9-]{10,}\b/, // Slack token
  /\beyJ[A-Za-z0-9_-]{10,}\.eyJ[A-Za-z0-9_-]{10,}\./, // JSON Web Token: two JSON-object segments
  /\bghp_[A-Za-z0-9]{20,}\b/, // GitHub personal access token
  /\bsk-[A-Za-z0-9_-]{20,}\b/, // secret API key of several model providers
];

function looksLikeCredential(text) {
  return CREDENTIAL_FORMS.some(function (re) { return re.test(text); });
}

function shareIntroSeen() {
  return readText(SHARE_INTRO_KEY) === '1';
}

// The link as shown: without its scheme, and a trailing 32-digit id shortened to its ends.
function shortLink(url) {
  var s = String(url).replace(/^https?:\/\//, '');
  var m = /\/([0-9a-f]{32})$/.exec(s);
  if (m) s = s.slice(0, s.length - 32) + m[1].slice(0, 4) + '…' + m[1].slice(-4);
  return s;
}

function artifactUrl(path) {
  return ctx.backendUrl + '/v1/artifacts' + path;
}

function openSharePanel(text, filename) {
  text = typeof text === 'string' ? text : '';
  var s = {
    phase: 'hold', text: text, filename: typeof filename === 'string' && filename ? filename : 'note.md',
    id: null, url: null, promise: null, confirmed: false, copied: false, copying: null,
    linkProblem: '',  // why the link did not open in the browser, until it does
  };
  shareUi.current = s;
  $('share-title').textContent = t('share_action_label');
  $('share-preview').textContent = text.slice(0, SHARE_PREVIEW_CHARS);
  var hold = looksLikeCredential(text);
  if (!hold) startShareUpload(s);
  showView('share', false);
  renderShare();
  log('share: open chars=' + text.length + ' hold=' + hold);
}

function startShareUpload(s) {
  s.phase = 'uploading';
  s.promise = fetch(artifactUrl('?filename=' + encodeURIComponent(s.filename)), {
    method: 'POST',
    headers: Object.assign({ 'content-type': 'text/plain; charset=utf-8' }, identityHeaders()),
    body: s.text,
  }).then(function (res) {
    if (!res.ok) {
      log('share: publish failed ' + res.status);
      throw new Error(String(res.status));
    }
    return res.json();
  }).then(function (body) {
    // Only a web link is ever put on the clipboard or opened.
    if (!isPlainObject(body) || typeof body.id !== 'string' || body.id === '' || typeof body.url !== 'string' ||
      !/^https?:\/\/[^\s]+$/.test(body.url)) {
      throw new Error('malformed answer');
    }
    if (shareUi.current !== s) return;
    s.id = body.id;
    s.url = body.url;
    s.phase = 'ready';
    renderShare();
    copyShareLink(s);
  }).catch(function (err) {
    if (shareUi.current === s) {
      s.phase = 'error';
      renderShare();
    }
    throw err;
  });
  s.promise.catch(function () {});
  return s.promise;
}

function renderShare() {
  var s = shareUi.current;
  if (!s) return;
  var link = $('share-link');
  show(link, s.phase === 'uploading' || s.phase === 'ready');
  link.textContent = '';
  link.classList.toggle('shimmer', s.phase === 'uploading');
  if (s.phase === 'uploading') {
    link.appendChild(el('span', 'spark', '✦'));
    link.appendChild(el('span', 'dots', ' ' + '·'.repeat(20)));
  } else if (s.phase === 'ready') {
    link.textContent = shortLink(s.url);
    link.title = s.url;
  }
  show($('share-warning'), s.phase === 'hold');
  $('share-warning').textContent = t('share_secret_warning');
  show($('share-error'), s.phase === 'error');
  $('share-error').textContent = t('share_err');
  var btn = $('share-btn');
  var label = s.phase === 'hold' ? 'share_hold_btn' : s.phase === 'error' ? 'share_retry' : s.copied ? 'share_copied' : 'share_copy_link';
  btn.textContent = t(label);
  btn.classList.toggle('copied', s.phase === 'ready' && s.copied);
  btn.classList.toggle('secondary', s.phase === 'hold' || s.phase === 'error');
  var n = fmtNum(countCodePoints(s.text));
  setStrip($('share-caption'), shareIntroSeen() ? tf('share_caption', { n: n }) : n + ' · ' + t('share_consent_first_run'), s.linkProblem);
  layout();
}

// As soon as the link exists it goes to the clipboard; a later share then closes by itself, the
// first one on this device waits for a press so that its consent caption is read. The core keeps
// what the clipboard held, for a link revoked before it was confirmed.
function copyShareLink(s) {
  s.copying = Bridge.invoke('copy_share_link', { url: s.url });
  return s.copying.then(function () {
    if (shareUi.current !== s) return;
    s.copied = true;
    log('share: link pre-copied');
    renderShare();
    if (shareIntroSeen()) {
      finishAndClose();
    } else {
      playBurst();
      log('share: first ever — holding for the consent line');
    }
  }, function () {
    if (shareUi.current === s) log('share: pre-copy refused; the button still works');
  });
}

function confirmShare() {
  var s = shareUi.current;
  var btn = $('share-btn');
  if (!s || btn.disabled) return;
  if (s.phase === 'hold' || s.phase === 'error') {
    startShareUpload(s);
    renderShare();
  }
  btn.disabled = true;
  s.promise.catch(function () {}).then(function () {
    btn.disabled = false;
    if (shareUi.current !== s) return;
    if (s.phase !== 'ready') {
      renderShare();
      return;
    }
    s.confirmed = true;
    writeText(SHARE_INTRO_KEY, '1');
    log('share: confirmed (pre-copied=' + s.copied + ')');
    popover.completing = true;
    fire('set_clipboard_result', { text: s.url });
  });
}

function finishAndClose(message) {
  if (popover.completing) return;
  if (shareUi.current && shareUi.current.id) {
    // Closing by itself after copying is the strongest confirmation: the close must not revoke.
    shareUi.current.confirmed = true;
    writeText(SHARE_INTRO_KEY, '1');
  }
  var panel = document.querySelector('.view:not(.hidden)');
  if (panel && !panel.querySelector('.veil')) panel.appendChild(el('div', 'veil', message || t('url_copied')));
  log('autoclose: ' + (message || 'copied'));
  playBurst().then(function () {
    setTimeout(function () { dismiss(true, 'the shared link was copied'); }, AUTOCLOSE_AFTER_BURST_MS);
  });
}

// The revocation is fire and forget: a link that cannot be revoked expires on its own.
function revokeUnconfirmedShare() {
  var s = shareUi.current;
  if (!s || !s.id || s.confirmed) return;
  s.confirmed = true;
  fetch(artifactUrl('/' + encodeURIComponent(s.id)), { method: 'DELETE', headers: identityHeaders() }).catch(function () {});
  // The dead link leaves the clipboard once its copy is done, however soon the user backed out.
  if (s.copying) s.copying.then(function () { fire('uncopy_share_link', { url: s.url }); }, function () {});
  log('share: revoked an unconfirmed link');
}

var burstWaiters = [];

function hexColour(v, fallback) {
  v = typeof v === 'string' ? v.trim() : '';
  return /^#[0-9a-fA-F]{3,8}$/.test(v) ? v : fallback;
}

// Resolves when the core reports the end of the burst, or after BURST_TIMEOUT_MS whatever happens.
function playBurst() {
  if (reducedMotion() || !Bridge.win.has('outerPosition') || !Bridge.win.has('innerSize')) return Promise.resolve();
  var done = new Promise(function (resolve) {
    var timer = setTimeout(finish, BURST_TIMEOUT_MS);
    function finish() {
      clearTimeout(timer);
      burstWaiters = burstWaiters.filter(function (w) { return w !== finish; });
      resolve();
    }
    burstWaiters.push(finish);
  });
  Promise.all([Bridge.win.outerPosition(), Bridge.win.innerSize()]).then(function (r) {
    var pos = r[0] || {};
    var size = r[1] || {};
    var style = getComputedStyle(document.documentElement);
    return Bridge.invoke('burst', {
      cx: Math.round((Number(pos.x) || 0) + (Number(size.width) || 0) / 2),
      cy: Math.round((Number(pos.y) || 0) + (Number(size.height) || 0) / 2),
      c1: hexColour(style.getPropertyValue('--accent'), '#7c5cff'),
      c2: hexColour(style.getPropertyValue('--muted'), '#9a9aa6'),
    });
  }).catch(function () {});
  return done;
}

function onBurstDone() {
  burstWaiters.slice().forEach(function (finish) { finish(); });
}

function shareKey(ev) {
  var s = shareUi.current;
  if (!s) return;
  var k = ev.key.toLowerCase();
  var copyKey = (ev.ctrlKey || ev.metaKey) && k === 'c';
  if (ev.key === 'Enter' || copyKey) {
    ev.preventDefault();
    confirmShare();
  } else if (k === 'o' && !ev.ctrlKey && !ev.metaKey && s.phase === 'ready') {
    ev.preventDefault();
    fireShown('open_external', { url: s.url }, function (problem) {
      s.linkProblem = problem;
      if (shareUi.current === s) renderShare();
    });
  } else if (k === 'r' && !ev.ctrlKey && !ev.metaKey && s.phase === 'error') {
    ev.preventDefault();
    confirmShare();
  }
}

registerPanel('share', {
  key: shareKey,
  escape: function () {
    revokeUnconfirmedShare();
    shareUi.current = null;
    backToMenu();
  },
  closing: revokeUnconfirmedShare,
  hidden: function () { shareUi.current = null; },
  burstDone: onBurstDone,
});

$('share-btn').addEventListener('click', confirmShare);
