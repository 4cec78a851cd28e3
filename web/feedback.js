// The feedback form in its own window. Only the message is required; a failed send keeps
// everything the user typed and lets them try again.
(function () {
  'use strict';

  var CLOSE_AFTER_SENT_MS = 900;
  var NOTE = 'Leave an email if you would like a reply.';

  function $(id) {
    return document.getElementById(id);
  }

  function optional(v) {
    var s = v.trim();
    return s === '' ? null : s;
  }

  function errorText(err) {
    if (typeof err === 'string') return err;
    return err && err.message ? String(err.message) : String(err);
  }

  function canSend() {
    return $('fb-body').value.trim() !== '';
  }

  function refresh() {
    $('fb-send').disabled = !canSend();
  }

  function say(text, tone) {
    var note = $('fb-note');
    note.textContent = text;
    note.className = 'page-note' + (tone ? ' ' + tone : '');
  }

  function close() {
    Bridge.win.close().catch(function () {});
  }

  function send() {
    if (!canSend() || $('fb-send').disabled) return;
    $('fb-send').disabled = true;
    say('Sending…');
    Bridge.invoke('send_feedback', {
      kind: 'feedback',
      name: optional($('fb-name').value),
      email: optional($('fb-email').value),
      body: $('fb-body').value.trim(),
      includeDiagnostics: false,
    }).then(function () {
      say('Thank you — sent.', 'ok');
      setTimeout(close, CLOSE_AFTER_SENT_MS);
    }, function (err) {
      say('Could not send (' + errorText(err) + '). Your message is still here — try again.', 'err');
      refresh();
    });
  }

  $('fb-body').addEventListener('input', refresh);
  $('fb-send').addEventListener('click', send);
  $('fb-close').addEventListener('click', close);
  document.addEventListener('keydown', function (ev) {
    if (ev.key === 'Escape') {
      ev.preventDefault();
      close();
    } else if (ev.key === 'Enter' && (ev.ctrlKey || ev.metaKey)) {
      ev.preventDefault();
      send();
    }
  });
  Bridge.invoke('get_settings', {}).then(function (s) {
    if (s && typeof s.theme === 'string') tolvaneTheme.apply(s.theme);
  }).catch(function () {});
  say(NOTE);
  refresh();
  $('fb-name').focus();
})();
