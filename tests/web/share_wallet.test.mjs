import test from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, pageTestOptions, openPage, payload, calls, emit, logs } from './popover_harness.mjs';

const opts = pageTestOptions;
const LINK_ROW = { id: 'share_doc', name: 'Share', plan: [], primary_action: 'link' };
const HEX = '0123456789abcdef0123456789abcdef';

const env = browserSuite();

async function sharePage() {
  env.server.actions = { actions: [LINK_ROW] };
  env.server.requests.length = 0;
  let n = 0;
  env.server.routes = {
    'POST /v1/artifacts': () => ({ body: { id: 'a' + ++n, url: `https://s.example/a/${HEX}`, expires_at: 'later' } }),
    'DELETE /v1/artifacts/a1': { status: 204, body: '' },
    'DELETE /v1/artifacts/a2': { status: 204, body: '' },
  };
  const page = await openPage(env.browser, env.server);
  await page.evaluate(() => localStorage.clear());
  return page;
}

// The links the page had the core put on the clipboard, and those it had taken back.
const copied = async (page, cmd = 'copy_share_link') => (await calls(page, cmd)).map((c) => c.args.url);
const copiedOnce = (page) => page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'copy_share_link'));

const uploads = () => env.server.requests.filter((r) => r.path === '/v1/artifacts' && r.method === 'POST');

async function shareText(page, text) {
  await emit(page, 'tolvane-open', payload(env.server, { selectedText: text }));
  await page.waitForSelector('body.shown');
  await page.keyboard.press('1');
  await page.waitForSelector('#view-share:not(.hidden)');
}

test('the first share waits for a press, the second closes by itself after the burst', opts, async () => {
  const page = await sharePage();
  await shareText(page, 'Notes for the team');
  await copiedOnce(page);
  assert.deepEqual(await copied(page), [`https://s.example/a/${HEX}`]);
  const [up] = uploads();
  assert.equal(up.query.get('filename'), 'note.md');
  assert.equal(up.body, 'Notes for the team');
  assert.equal(up.headers['x-api-key'], 'k'.repeat(48));
  assert.equal(up.headers['x-device-id'], 'dev-1');
  assert.equal(await page.textContent('#share-link'), 's.example/a/0123…cdef');
  assert.equal(await page.textContent('#share-btn'), 'Copied');
  assert.equal(await page.textContent('#share-caption'), '18 · Anyone with the link can read this · expires in 90 days');
  const [burst] = await calls(page, 'burst');
  assert.deepEqual({ c1: burst.args.c1, c2: burst.args.c2 }, { c1: '#7c5cff', c2: '#9a9aa6' });
  assert.ok((await logs(page)).includes('share: first ever — holding for the consent line'));
  assert.equal((await calls(page, 'dismiss')).length, 0);

  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'set_clipboard_result'));
  assert.deepEqual((await calls(page, 'set_clipboard_result')).map((c) => c.args), [{ text: `https://s.example/a/${HEX}` }]);
  assert.equal(await page.evaluate(() => localStorage.getItem('tolvane_share_intro_v1')), '1');
  await emit(page, 'tolvane-hidden', null);

  // The second share: copied, veiled, burst, and closed with focus handed back.
  await shareText(page, 'More notes');
  await page.waitForSelector('#view-share .veil');
  assert.equal(await page.textContent('#view-share .veil'), 'URL copied');
  assert.equal(await page.textContent('#share-caption'), '10 chars · public · 90 days');
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'burst').length === 2);
  await emit(page, 'tolvane-burst-done', null);
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'dismiss'), null, { timeout: 10000 });
  assert.deepEqual((await calls(page, 'dismiss')).map((c) => c.args), [{ restoreFocus: true }]);
  assert.equal(env.server.requests.filter((r) => r.method === 'DELETE').length, 0);
  assert.deepEqual(await copied(page, 'uncopy_share_link'), []);  // confirmed links stay on the clipboard
  await page.close();
});

test('a link the browser cannot open says why in the strip of its view, and in the log', opts, async () => {
  const refusal = 'the browser could not be opened: xdg-open exited with status 3';
  const page = await sharePage();
  await page.evaluate((r) => {
    localStorage.setItem('tolvane_share_intro_v1', '1');
    window.__answers.open_external = { reject: r };
    window.__answers.open_dashboard = { reject: new Error(r) };
    window.__answers.copy_share_link = { reject: 'no clipboard' };  // the share then waits here for a press
  }, refusal);
  await shareText(page, 'Notes for the team');
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'copy_share_link'));
  await page.keyboard.press('o');
  await page.waitForSelector('#share-caption .note.err');
  assert.equal(await page.textContent('#share-caption .note.err'), refusal);
  assert.equal(await page.textContent('#share-caption'), '18 chars · public · 90 days' + refusal);
  assert.deepEqual((await calls(page, 'open_external')).map((c) => c.args), [{ url: `https://s.example/a/${HEX}` }]);
  await page.evaluate(() => { window.__answers.open_external = { value: null }; });
  await page.keyboard.press('o');
  await page.waitForFunction(() => !document.querySelector('#share-caption .note.err'));

  // The out-of-credits view's dashboard button.
  await page.evaluate(() => window.showOutOfCredits({ needed: 5, available: 1 }));
  await page.waitForSelector('#view-upgrade:not(.hidden)');
  assert.equal(await page.textContent('#upgrade-hint'), 'Opens your dashboard · Esc back');
  await page.click('#upgrade-btn');
  await page.waitForSelector('#upgrade-hint .note.err');
  assert.equal(await page.textContent('#upgrade-hint .note.err'), refusal);
  assert.deepEqual((await logs(page)).filter((l) => l.includes(' refused: ')),
    [`open_external refused: ${refusal}`, `open_dashboard refused: ${refusal}`]);
  await page.close();
});

test('a credential is held until Share is pressed; Escape revokes an unconfirmed link', opts, async () => {
  const page = await sharePage();
  const pem = 'config:\n-----BEGIN OPENSSH PRIVATE' + ' KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n';
  await shareText(page, pem);
  assert.ok(await page.isVisible('#share-warning'));
  assert.equal(await page.textContent('#share-warning'), 'Looks like a secret — share anyway?');
  assert.equal(await page.isVisible('#share-link'), false);
  assert.equal(await page.textContent('#share-btn'), 'Share');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#view-menu:not(.hidden)');
  assert.equal(uploads().length, 0);

  // Held, then shared anyway: uploaded on the press. Escape before the confirmation revokes it.
  for (const secret of ['AKIA' + 'ABCDEFGHIJKLMNOP', 'xoxb-' + '1234567890-abc', 'ghp_' + 'a'.repeat(24), 'sk-' + 'x'.repeat(24),
    'eyJ' + 'hbGciOiJIUzI1NiJ9' + '.eyJ' + 'zdWIiOiIxMjM0NTY3ODkwIn0.sig']) {
    assert.equal(await page.evaluate((s) => looksLikeCredential('see ' + s + ' here'), secret), true, secret);
  }
  assert.equal(await page.evaluate(() => looksLikeCredential('task-1234567890123456789012 AKIAshort')), false);
  // "Share" on a held text is the confirmation: uploaded on the press and handed to the core.
  await shareText(page, 'token ghp_' + 'Z'.repeat(30));
  await page.click('#share-btn');
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'set_clipboard_result'));
  assert.equal(uploads().length, 1);
  await emit(page, 'tolvane-hidden', null);

  // Uploaded and copied but not confirmed: Escape revokes the link, and the core is asked to take
  // the dead link off the clipboard.
  await page.evaluate(() => { localStorage.removeItem('tolvane_share_intro_v1'); window.__calls.length = 0; });
  await shareText(page, 'an ordinary note');
  await copiedOnce(page);
  await page.keyboard.press('Escape');
  await page.waitForSelector('#view-menu:not(.hidden)');
  const until = Date.now() + 5000;
  while (!env.server.requests.some((r) => r.method === 'DELETE') && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
  assert.deepEqual(env.server.requests.filter((r) => r.method === 'DELETE').map((r) => r.path), ['/v1/artifacts/a2']);
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'uncopy_share_link'));
  assert.deepEqual(await copied(page, 'uncopy_share_link'), [`https://s.example/a/${HEX}`]);
  assert.equal((await calls(page, 'set_clipboard_result')).length, 0);
  await page.close();
});

test('a failed or hostile upload offers Retry and keeps the text', opts, async () => {
  const page = await sharePage();
  env.server.routes['POST /v1/artifacts'] = { body: { id: 'x', url: 'javascript:alert(1)' } };
  await shareText(page, 'Plain text');
  await page.waitForSelector('#share-error:not(.hidden)');
  assert.equal(await page.textContent('#share-error'), "Couldn't publish");
  assert.equal(await page.textContent('#share-btn'), 'Retry');
  assert.deepEqual(await copied(page), []);
  env.server.routes['POST /v1/artifacts'] = { status: 503, body: {} };
  await page.keyboard.press('r');
  await page.waitForFunction(() => window.__calls.some((c) => c.args.message === 'share: publish failed 503'));
  assert.equal(await page.textContent('#share-preview'), 'Plain text');
  env.server.routes['POST /v1/artifacts'] = { body: { id: 'ok', url: 'https://s.example/ok' } };
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'set_clipboard_result'));
  assert.equal(uploads().length, 3);
  await page.close();
});

test('the wallet door, its panel with the QR code, and redeeming', opts, async () => {
  env.server.actions = { actions: [] };
  const address = '0x<img src=x onerror="window.__pwned=1">';
  let wallet = { address, usdc_balance: '5.00', redeemable: '0' };
  env.server.routes = {
    'GET /v1/wallet': () => ({ body: wallet }),
    'POST /v1/wallet/redeem': { body: { balance: 1234, credited: 300 } },
  };
  const page = await openPage(env.browser, env.server);
  const matrix = Array.from({ length: 25 }, (_, y) => Array.from({ length: 25 }, (_, x) => (x + y) % 3 === 0));
  await page.evaluate((m) => { window.__answers.qr_matrix = { value: m }; }, matrix);
  await emit(page, 'tolvane-open', payload(env.server));
  await page.waitForSelector('#account-row.door');
  assert.equal(await page.getAttribute('#account-row', 'title'), 'Open your wallet');
  await page.click('#account-row');
  await page.waitForSelector('#wallet-qr:not(.hidden)');
  assert.equal(await page.getAttribute('#wallet-qr', 'viewBox'), '0 0 25 25');
  assert.match(await page.getAttribute('#wallet-qr-path', 'd'), /^M0 0h1v1h-1zM3 0h1v1h-1z/);
  assert.deepEqual((await calls(page, 'qr_matrix')).map((c) => c.args), [{ text: address }]);
  assert.equal(await page.textContent('#wallet-address'), address);
  assert.equal(await page.textContent('#wallet-sub'), '5.00 USDC on the way — this updates when it lands.');
  assert.equal(await page.isDisabled('#wallet-redeem'), true);
  assert.equal(await page.textContent('#wallet-hint'), 'USDC only, on this address · Esc back');

  wallet = { address, usdc_balance: 3, redeemable: '3.5' };
  await page.keyboard.press('Escape');
  await page.waitForSelector('#view-menu:not(.hidden)');
  await page.click('#account-row');
  await page.waitForFunction(() => document.getElementById('wallet-sub').textContent === '3.5 USDC ready to redeem.');
  await page.click('#wallet-redeem');
  await page.waitForFunction(() => document.getElementById('wallet-hint').textContent === 'Added 300 credits');
  const redeem = env.server.requests.find((r) => r.path === '/v1/wallet/redeem');
  assert.equal(redeem.body, '{}');
  assert.equal(redeem.headers['content-type'], 'application/json');
  assert.equal(await page.textContent('#account-row'), '1,234 credits');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  // A server without wallets answers an error: the door stays closed.
  env.server.routes['GET /v1/wallet'] = { status: 404, body: {} };
  await emit(page, 'tolvane-open', payload(env.server));
  await page.waitForFunction(() => !document.getElementById('account-row').classList.contains('door'));
  await page.click('#account-row');
  assert.ok(await page.isVisible('#view-menu'));
  await page.close();
});
