import test from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, pageTestOptions, openPage, payload, calls, emit } from './popover_harness.mjs';

const opts = pageTestOptions;
const FIX = { id: 'fix', name: 'Fix', plan: [{ artifact: 'srv:fix', venue: 'server' }] };

const env = browserSuite();

const testerModes = async (page) => (await calls(page, 'set_tester_mode')).map((c) => c.args.isTester);

test('the account refresh: a provider-only account, the tester flag, and a stale token', opts, async () => {
  env.server.actions = { actions: [FIX] };
  env.server.routes = { 'GET /v1/me': (req) => (req.headers.authorization === 'Bearer good'
    ? { body: { provider: 'github', is_tester: true } } : { status: 401, body: {} }) };
  const page = await openPage(env.browser, env.server);
  await page.evaluate(() => localStorage.clear());
  await emit(page, 'tolvane-open', payload(env.server, { apiToken: 'good' }));
  await page.waitForFunction(() => document.getElementById('account-row').textContent === '●github account');
  assert.ok(await page.$('#account-row.signed-in'));
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'set_tester_mode'));
  assert.deepEqual(await testerModes(page), [true]);
  assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('tolvane_account_v1'))).provider, 'github');

  // A 401 on the refresh signs the page out everywhere.
  await emit(page, 'tolvane-open', payload(env.server, { apiToken: 'stale' }));
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'sign_out'));
  await page.waitForFunction(() => document.getElementById('account-row').textContent === 'Sign in for credits');
  assert.equal(await page.evaluate(() => localStorage.getItem('tolvane_account_v1')), null);
  assert.deepEqual(await testerModes(page), [true, false]);
  await page.close();
});

test('the balance row turns amber at 20 credits and not at 21', opts, async () => {
  env.server.actions = { actions: [FIX] };
  env.server.routes = {};
  const page = await openPage(env.browser, env.server);
  for (const [balance, warn] of [[20, true], [21, false]]) {
    env.server.quote = { balance, actions: [] };
    await emit(page, 'tolvane-open', payload(env.server));
    await page.waitForFunction((b) => document.getElementById('account-row').textContent === b + ' credits', balance);
    assert.equal(await page.evaluate(() => document.getElementById('account-row').classList.contains('warn')), warn);
  }
  env.server.quote = null;
  await page.close();
});

test('a signed-out run refused for credits resumes after sign-in', opts, async () => {
  env.server.actions = { actions: [FIX] };
  env.server.routes = { 'GET /v1/me': { body: { name: 'Ada', email: 'ada@example.com' } } };
  const page = await openPage(env.browser, env.server);
  await emit(page, 'tolvane-open', payload(env.server));
  await page.waitForSelector('body.shown');
  await page.keyboard.press('1');
  const first = (await calls(page, 'run_pipeline')).at(-1).args;
  await emit(page, 'tolvane-pipeline', { ev: 'fail', runId: first.runId, kind: 'out_of_pixie' });
  await page.waitForSelector('#view-signin:not(.hidden)');
  assert.equal(await page.textContent('#signin-title'), 'Free credits used up');

  // The first attempt is cancelled; the second returns a token and the run starts again.
  await page.evaluate(() => { window.__answers.sign_in = { reject: 'cancelled' }; });
  await page.click('#btn-google');
  await page.waitForFunction(() => document.getElementById('signin-hint').textContent.startsWith("Sign-in didn't complete"));
  assert.equal(await page.isDisabled('#btn-github'), false);
  await page.evaluate(() => { window.__answers.sign_in = { value: 'tok-1' }; });
  await page.click('#btn-github');
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'run_pipeline').length === 2);
  const again = (await calls(page, 'run_pipeline')).at(-1).args;
  assert.equal(again.actionId, 'fix');
  assert.equal(await page.textContent('#result-status'), 'signed in — finishing what you started');
  assert.deepEqual((await calls(page, 'sign_in')).map((c) => c.args.provider), ['google', 'github']);
  await page.waitForFunction(() => document.getElementById('account-row').textContent.includes('Ada'));
  const actionsReq = env.server.requests.filter((r) => r.path === '/v1/actions').at(-1);
  assert.equal(actionsReq.headers.authorization, 'Bearer tok-1');
  await page.close();
});

test('a browser that cannot be opened ends the wait at once, with its reason, and Escape works again', opts, async () => {
  env.server.actions = { actions: [FIX] };
  env.server.routes = {};
  const page = await openPage(env.browser, env.server);
  await emit(page, 'tolvane-open', payload(env.server));
  await page.waitForSelector('body.shown');
  await page.evaluate(() => {
    window.__answers.sign_in = { reject: 'the browser could not be opened: xdg-open exited with status 3' };
    tolvaneSignIn();
  });
  await page.waitForSelector('#view-signin:not(.hidden)');
  await page.click('#btn-github');
  await page.waitForFunction(() => document.getElementById('signin-hint').textContent.startsWith("Sign-in didn't complete"));
  assert.equal(await page.textContent('#signin-msg'), 'the browser could not be opened: xdg-open exited with status 3');
  assert.equal(await page.isDisabled('#btn-google'), false);
  assert.equal(await page.evaluate(() => accountUi.signingIn), false);
  await page.keyboard.press('Escape');
  await page.waitForSelector('#view-menu:not(.hidden)');
  await page.close();
});

test('a new sign-in clears the refusal of the one before while it waits in the browser', opts, async () => {
  env.server.actions = { actions: [FIX] };
  env.server.routes = {};
  const refusal = 'the browser could not be opened: xdg-open exited with status 3';
  const page = await openPage(env.browser, env.server);
  const openings = [
    ['tolvaneSignIn()', 'Sign in for your own credit balance — choose a provider:'],
    ['signInThenRun(actionList.filtered[0])', 'Your free monthly credits are used up — top up with USDC, or sign in for card billing.'],
  ];
  for (const [open, message] of openings) {
    // Each opening starts afresh: the sign-in left waiting by the one before holds nothing.
    await emit(page, 'tolvane-open', payload(env.server));
    await page.waitForSelector('body.shown');
    await page.evaluate((r) => { window.__answers.sign_in = { reject: r }; }, refusal);
    await page.evaluate(open);
    await page.waitForSelector('#view-signin:not(.hidden)');
    await page.click('#btn-github');
    await page.waitForFunction(() => document.getElementById('signin-hint').textContent.startsWith("Sign-in didn't complete"));
    assert.equal(await page.textContent('#signin-msg'), refusal, open);

    await page.evaluate(() => { window.__answers.sign_in = { pending: true }; });
    await page.click('#btn-github');
    await page.waitForFunction(() => document.getElementById('signin-hint').textContent.startsWith('Finish signing in'));
    assert.equal(await page.textContent('#signin-msg'), message, open);
  }
  await page.close();
});

test('receipts: totals per unit, labels with their fallbacks, and the way back', opts, async () => {
  env.server.actions = { actions: [] };
  const now = Math.floor(Date.now() / 1000);
  const entries = [
    {
      label: 'Fix grammar', ts: now, settlement: 'measured', venue: 'client', total_pixie: 1500,
      lines: [{ kind: 'compute', pixie: 1200 }, { kind: 'developer_priced', detail: 'per call', pixie: 300, meta: { key_source: 'user' } }],
      server_receipts: [],
    },
    {
      action_id: 'gist', ts: 86400 * 3, venue: 'server', lines: [],
      server_receipts: [{ total_credits: 3, lines: [{ kind: 'llm', credits: 3, meta: { key_source: 'mystery' } }] }, { credits: 4, lines: [] }],
    },
    { ts: -1, server_receipts: 'nonsense', lines: [{ kind: '<b>x</b>' }] },
  ];
  const page = await openPage(env.browser, env.server);
  await page.evaluate((e) => {
    window.__answers.receipts_list = { value: e };
    window.__answers.get_settings = { value: {} };
  }, entries);
  await emit(page, 'tolvane-open', payload(env.server));
  await page.waitForSelector('body.shown');
  await page.click('#gear-btn');
  await page.waitForSelector('#view-settings:not(.hidden)');
  await page.click('#settings-list >> text=Receipts');
  await page.waitForSelector('#view-receipts:not(.hidden)');
  const rows = await page.$$eval('#receipts-list .rrow', (els) => els.map((e) => [e.querySelector('.label').textContent, e.querySelector('.value')?.textContent]));
  assert.equal(rows.length, 3);
  assert.match(rows[0][1], /^\d\d:\d\d · Free · this device$/);
  assert.deepEqual(rows[1], ['gist', 'Jan 4 · 7 credits']);
  assert.deepEqual(rows[2], ['?', 'Billed on the server']);

  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  assert.equal(await page.textContent('#receipts-title'), 'gist');
  assert.deepEqual(await page.$$eval('#receipts-list .rrow', (els) => els.map((e) => e.textContent)),
    ['·llm · mystery3 credits', 'Total7 credits']);
  assert.equal(await page.textContent('#receipts-list .srow-note'), 'A server segment ran; its signed receipt is the record of what was billed.');
  await page.keyboard.press('Escape');
  await page.click('#receipts-list .rrow >> nth=0');
  assert.deepEqual(await page.$$eval('#receipts-list .rrow', (els) => els.map((e) => e.textContent)),
    ['·compute1,200 pixie', "·the author's price per call · your key300 pixie", 'Total1,500 pixie']);
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#view-settings:not(.hidden)');

  // A failed ledger read shows the empty ledger.
  await page.evaluate(() => { window.__answers.receipts_list = { reject: 'broken' }; });
  await page.click('#settings-list >> text=Receipts');
  await page.waitForFunction(() => document.getElementById('receipts-list').textContent === 'No runs recorded yet.');
  await page.close();
});
