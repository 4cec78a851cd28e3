// The diagnostics window: the program's status and recent log lines, polled every second while
// the window is open, with a way to open the popover, copy everything, or send it to support.
// Every value from the record is shown as text, never as markup.
var Diag = (function () {
  'use strict';

  var POLL_MS = 1000;
  var SENT_NOTE_MS = 4000;
  var STICK_PX = 24;
  var SEND_NOTE = 'Sends the status and logs above, with your note.';
  var MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

  function $(id) {
    return document.getElementById(id);
  }

  function two(n) {
    return (n < 10 ? '0' : '') + n;
  }

  // Local time: two-digit day, short month, two-digit hours and minutes.
  function buildTime(epoch) {
    if (typeof epoch !== 'number' || !isFinite(epoch) || epoch <= 0) return '?';
    var d = new Date(epoch * 1000);
    return two(d.getDate()) + ' ' + MONTHS[d.getMonth()] + ' ' + two(d.getHours()) + ':' + two(d.getMinutes());
  }

  function text(v) {
    return v === null || v === undefined ? '' : String(v);
  }

  function span(cls, value) {
    var s = document.createElement(cls === 'b' ? 'b' : 'span');
    if (cls !== 'b') s.className = cls;
    s.textContent = value;
    return s;
  }

  // One line per item; each part is [class, text] or plain text.
  function line(parts) {
    var div = document.createElement('div');
    parts.forEach(function (p) {
      div.appendChild(typeof p === 'string' ? document.createTextNode(p) : span(p[0], p[1]));
    });
    return div;
  }

  function statusLines(d) {
    var lines = [];
    lines.push(line(['Tolvane ', ['b', text(d.version)], ' · build ' + (text(d.build) || '?') + ' · built ' + buildTime(d.buildEpoch) + ' · ' + text(d.os)]));
    if (d.staleProcess === true) lines.push(line([['err', 'a newer build is installed — quit Tolvane and reopen to test it']]));
    lines.push(line(['backend: ' + text(d.backendUrl)]));
    lines.push(line(['device:  ' + text(d.deviceId)]));
    lines.push(line(['hotkey listener: ', d.hotkeyOk === true ? ['ok', 'active'] : ['err', 'NOT active — needs an X11 display with XInput2']]));
    if (typeof d.inputMonitoringOk === 'boolean') {
      lines.push(line(['X11 input listening: ', d.inputMonitoringOk
        ? ['ok', 'granted'] : ['err', 'NOT granted — the X server has no XInput2 extension']]));
    }
    lines.push(line(['popover open: ' + (d.popoverOpen === true)]));
    return lines;
  }

  function render(d) {
    if (!d || typeof d !== 'object') return;
    var box = $('diag-status');
    box.textContent = '';
    statusLines(d).forEach(function (l) { box.appendChild(l); });
    var logs = $('diag-logs');
    var atBottom = logs.scrollHeight - logs.scrollTop - logs.clientHeight <= STICK_PX;
    var next = (Array.isArray(d.logs) ? d.logs : []).map(text).join('\n');
    if (logs.textContent !== next) logs.textContent = next;
    if (atBottom) logs.scrollTop = logs.scrollHeight;
  }

  function refresh() {
    return Bridge.invoke('get_diagnostics', {}).then(render, function () {});
  }

  function errorText(err) {
    if (typeof err === 'string') return err;
    return err && err.message ? String(err.message) : String(err);
  }

  function say(value, tone) {
    var note = $('diag-send-note');
    note.textContent = value;
    note.className = 'page-note' + (tone ? ' ' + tone : '');
  }

  var noteTimer = null;

  function send() {
    var btn = $('diag-send');
    if (btn.disabled) return;
    btn.disabled = true;
    if (noteTimer) clearTimeout(noteTimer);
    say('Sending…');
    var note = $('diag-note').value.trim();
    Bridge.invoke('send_feedback', {
      kind: 'diagnostics', name: null, email: null, body: note || '(no note — diagnostics only)', includeDiagnostics: true,
    }).then(function () {
      say('Sent — thank you.', 'ok');
      $('diag-note').value = '';
      noteTimer = setTimeout(function () { say(SEND_NOTE); }, SENT_NOTE_MS);
    }, function (err) {
      say('Could not send (' + errorText(err) + '). Use Copy and send it manually.', 'err');
    }).then(function () { btn.disabled = false; });
  }

  function start() {
    $('diag-open').addEventListener('click', function () { Bridge.invoke('trigger_test', {}).catch(function () {}); });
    $('diag-copy').addEventListener('click', function () { Bridge.invoke('copy_diagnostics', {}).catch(function () {}); });
    $('diag-send').addEventListener('click', send);
    Bridge.invoke('get_settings', {}).then(function (s) {
      if (s && typeof s.theme === 'string') tolvaneTheme.apply(s.theme);
    }).catch(function () {});
    refresh();
    setInterval(refresh, POLL_MS);
  }

  start();
  return { buildTime: buildTime, render: render, refresh: refresh };
})();
