import test from 'node:test';
import assert from 'node:assert/strict';
import { loadWindowPage } from './page_jsdom.mjs';

const settle = () => new Promise((r) => setTimeout(r, 0));
const waitFor = async (fn, ms = 5000) => {
  const until = Date.now() + ms;
  while (!fn()) {
    if (Date.now() > until) throw new Error('timed out waiting for ' + fn);
    await new Promise((r) => setTimeout(r, 10));
  }
};

function type(window, id, value) {
  const el = window.document.getElementById(id);
  el.value = value;
  el.dispatchEvent(new window.Event('input'));
}

test('feedback: only the message is required; a failed send keeps everything typed', async () => {
  let reply = () => { throw 'send_feedback is not available in this build yet'; };
  const w = loadWindowPage('feedback.html', (cmd, args) => (cmd === 'send_feedback' ? reply(args) : cmd === 'get_settings' ? { theme: 'light' } : null));
  const $ = (id) => w.document.getElementById(id);
  await settle();
  assert.equal(w.document.activeElement, $('fb-name'));
  assert.equal(w.document.documentElement.classList.contains('theme-light'), true);
  assert.equal($('fb-send').disabled, true);
  type(w, 'fb-body', '   \n ');
  assert.equal($('fb-send').disabled, true, 'spaces only');
  type(w, 'fb-name', '  Ada ');
  type(w, 'fb-body', '  The popover flickers.\n');
  assert.equal($('fb-send').disabled, false);

  w.document.dispatchEvent(new w.KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true }));
  await waitFor(() => $('fb-note').classList.contains('err'));
  assert.equal($('fb-note').textContent, 'Could not send (send_feedback is not available in this build yet). Your message is still here — try again.');
  assert.deepEqual(w.__calls.filter((c) => c.cmd === 'send_feedback').map((c) => c.args),
    [{ kind: 'feedback', name: 'Ada', email: null, body: 'The popover flickers.', includeDiagnostics: false }]);
  assert.equal($('fb-body').value, '  The popover flickers.\n');
  assert.equal($('fb-name').value, '  Ada ');
  assert.equal($('fb-send').disabled, false);
  assert.equal(w.__closed, 0);

  reply = () => null;
  $('fb-send').click();
  await waitFor(() => $('fb-note').classList.contains('ok'));
  assert.equal($('fb-note').textContent, 'Thank you — sent.');
  await waitFor(() => w.__closed === 1, 3000);
});

test('feedback: Escape and Close close the window', async () => {
  const w = loadWindowPage('feedback.html', () => null);
  w.document.dispatchEvent(new w.KeyboardEvent('keydown', { key: 'Escape' }));
  w.document.getElementById('fb-close').click();
  await settle();
  assert.equal(w.__closed, 2);
});

const RECORD = {
  version: '1.4.0', build: '<i>abc</i>', buildEpoch: 1700000000, staleProcess: true, os: 'linux', backendUrl: 'http://b.example',
  deviceId: 'dev-9', hotkeyOk: false, inputMonitoringOk: null, popoverOpen: true, logs: ['10:00:01 one', '10:00:02 <b>two</b>'],
};

test('diagnostics: status lines as text, no input-monitoring line without the permission', async () => {
  let record = RECORD;
  let sent = [];
  let fail = false;
  const w = loadWindowPage('diag.html', (cmd, args) => {
    if (cmd === 'get_diagnostics') return record;
    if (cmd === 'send_feedback') {
      sent.push(args);
      if (fail) throw 'offline';
    }
    return null;
  });
  const $ = (id) => w.document.getElementById(id);
  await waitFor(() => $('diag-status').textContent !== 'loading…');
  const lines = [...$('diag-status').children].map((l) => l.textContent);
  assert.deepEqual(lines, [
    `Tolvane 1.4.0 · build <i>abc</i> · built ${w.Diag.buildTime(1700000000)} · linux`,
    'a newer build is installed — quit Tolvane and reopen to test it',
    'backend: http://b.example',
    'device:  dev-9',
    'hotkey listener: NOT active — needs an X11 display with XInput2',
    'popover open: true',
  ]);
  assert.match(w.Diag.buildTime(1700000000), /^\d\d [A-Z][a-z]{2} \d\d:\d\d$/);
  assert.equal(w.Diag.buildTime(undefined), '?');
  assert.equal($('diag-status').querySelectorAll('i').length, 0);
  assert.equal($('diag-logs').textContent, '10:00:01 one\n10:00:02 <b>two</b>');

  // The permission row is read live: it appears once the record carries a boolean.
  record = { ...RECORD, staleProcess: false, hotkeyOk: true, inputMonitoringOk: true };
  await waitFor(() => $('diag-status').textContent.includes('X11 input listening: granted'), 4000);
  assert.ok($('diag-status').textContent.includes('hotkey listener: active'));

  // A failed poll keeps what is shown.
  record = undefined;
  const before = $('diag-status').textContent;
  await w.Diag.refresh();
  assert.equal($('diag-status').textContent, before);

  $('diag-send').click();
  await waitFor(() => $('diag-send-note').textContent === 'Sent — thank you.');
  assert.deepEqual(sent.at(-1), { kind: 'diagnostics', name: null, email: null, body: '(no note — diagnostics only)', includeDiagnostics: true });
  fail = true;
  $('diag-note').value = '  it froze  ';
  $('diag-send').click();
  await waitFor(() => $('diag-send-note').classList.contains('err'));
  assert.equal($('diag-send-note').textContent, 'Could not send (offline). Use Copy and send it manually.');
  assert.equal(sent.at(-1).body, 'it froze');
  assert.equal($('diag-note').value, '  it froze  ');
  assert.equal($('diag-send').disabled, false);

  $('diag-open').click();
  $('diag-copy').click();
  await settle();
  assert.deepEqual(w.__calls.filter((c) => c.cmd === 'trigger_test' || c.cmd === 'copy_diagnostics').map((c) => c.cmd), ['trigger_test', 'copy_diagnostics']);
  w.close();
});
