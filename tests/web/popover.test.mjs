import test from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, pageTestOptions, openPage, openClockedPage, payload, calls, emit, logs } from './popover_harness.mjs';

const ACTIONS = [
  { id: 'fix', name: 'Fix', icon: '✓', plan: [{ artifact: 'srv:fix', venue: 'server' }], def_hash: 'h1' },
  { id: 'gist', name: 'Gist', plan: [{ artifact: 'srv:gist', venue: 'server' }], render: 'markdown', needs_model: true },
  { id: 'pending', name: 'Later', status: 'pending', plan: [{}] },
];

const env = browserSuite();

const opts = pageTestOptions;

async function openWith(page, over = {}) {
  await emit(page, 'tolvane-open', payload(env.server, over));
  await page.waitForSelector('body.shown');
}

test('an open lists the actions, a digit runs one, tokens stream and V replaces', opts, async () => {
  env.server.actions = { actions: ACTIONS };
  const page = await openPage(env.browser, env.server);
  await page.evaluate(() => localStorage.clear());
  await openWith(page);
  const labels = await page.$$eval('#list .row .label', (els) => els.map((e) => e.textContent));
  assert.deepEqual(labels, ['Fix grammar', 'Give me the gist']);
  assert.ok((await logs(page)).includes('open: hasSelection=true sel=11 actions=2'));
  const listReq = env.server.requests.find((r) => r.path === '/v1/actions');
  assert.equal(listReq.headers['x-api-key'], 'k'.repeat(48));
  assert.equal(listReq.headers['x-tolvane-local'], '0');

  await page.keyboard.press('1');
  const [run] = await calls(page, 'run_pipeline');
  assert.deepEqual(run.args, {
    runId: 'p2', actionId: 'fix', label: 'Fix grammar', defHash: 'h1', steps: ACTIONS[0].plan, input: 'Hello wrold', config: {},
  });
  await page.waitForSelector('#view-result:not(.hidden) .waiting');

  // Events of another run are ignored; the current run's tokens stream into the preview.
  await emit(page, 'tolvane-pipeline', { ev: 'token', runId: 'p1', t: 'stale' });
  await emit(page, 'tolvane-pipeline', { ev: 'token', runId: run.args.runId, t: 'Hello ' });
  await emit(page, 'tolvane-pipeline', { ev: 'token', runId: run.args.runId, t: 'world' });
  await page.waitForFunction(() => document.getElementById('preview').textContent === 'Hello world');
  await emit(page, 'tolvane-pipeline', { ev: 'done', runId: run.args.runId, text: 'Hello world', receiptId: 'r' });
  await page.waitForSelector('#result-btns:not(.hidden)');
  assert.ok(await page.$eval('#btn-replace', (b) => b.classList.contains('is-primary')));
  await page.keyboard.press('v');
  assert.deepEqual((await calls(page, 'apply')).map((c) => c.args), [{ text: 'Hello world' }]);
  await page.close();
});

test('a 100 KB result streams in whole and is rendered once finished', opts, async () => {
  env.server.actions = { actions: ACTIONS };
  const page = await openPage(env.browser, env.server);
  await page.evaluate(() => localStorage.clear());
  await openWith(page);
  await page.keyboard.press('2');
  const [run] = await calls(page, 'run_pipeline');
  const chunk = '## Part\nSome **bold** text, `code` and a table:\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n';
  const big = chunk.repeat(Math.ceil(102400 / chunk.length));
  // Four characters a token, each in a task of its own as the shell delivers them; half way
  // through, the preview shows the text so far.
  const midway = await page.evaluate(([runId, text]) => new Promise((resolve) => {
    const channel = new MessageChannel();
    let at = 0;
    let seen = null;
    channel.port1.onmessage = () => {
      window.__emit('tolvane-pipeline', { ev: 'token', runId, t: text.slice(at, at + 4) });
      at += 4;
      if (seen === null && at > text.length / 2) {
        seen = '';
        requestAnimationFrame(() => { seen = document.getElementById('preview').textContent; });
      }
      if (at < text.length) channel.port2.postMessage(0);
      else resolve(seen);
    };
    channel.port2.postMessage(0);
  }), [run.args.runId, big]);
  assert.ok(midway.length > 0 && big.startsWith(midway), 'the preview follows the stream');

  await emit(page, 'tolvane-pipeline', { ev: 'done', runId: run.args.runId });
  await page.waitForSelector('#result-btns:not(.hidden)');
  const parts = Math.ceil(102400 / chunk.length);
  // A long result goes in a slice a frame.
  await page.waitForFunction((n) => document.querySelectorAll('#preview h2').length === n, parts);
  const shown = await page.$eval('#preview', (p) => ({
    md: p.classList.contains('md'), streaming: p.classList.contains('streaming'), parts: p.querySelectorAll('h2').length,
    tables: p.querySelectorAll('table').length, caret: p.querySelectorAll('.caret').length,
  }));
  assert.deepEqual(shown, { md: true, streaming: false, parts, tables: parts, caret: 0 });
  assert.ok((await logs(page)).includes(`done ${big.length} chars`));
  await page.keyboard.press('c');
  assert.deepEqual((await calls(page, 'set_clipboard_result')).map((c) => c.args.text), [big]);

  await page.close();
});

test('the changes view asked for while a long rendering still goes in stays alone', opts, async () => {
  env.server.actions = { actions: ACTIONS };
  const page = await openPage(env.browser, env.server);
  await page.evaluate(() => localStorage.clear());
  await openWith(page);
  await page.keyboard.press('2');
  const [run] = await calls(page, 'run_pipeline');
  const children = await page.evaluate(async ([runId, text]) => {
    window.__emit('tolvane-pipeline', { ev: 'done', runId, text });
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'd', bubbles: true }));
    for (let i = 0; i < 5; i++) await new Promise((r) => requestAnimationFrame(r));
    return [...document.getElementById('preview').children].map((c) => c.className);
  }, [run.args.runId, '## h\n\n**word** x\n\n'.repeat(300)]);
  assert.deepEqual(children, ['diff']);
  await page.close();
});

test('failure panels, retry, going back and closing', opts, async () => {
  env.server.actions = { actions: ACTIONS };
  const page = await openPage(env.browser, env.server);
  await openWith(page);
  await page.keyboard.press('Enter');
  let runId = (await calls(page, 'run_pipeline')).at(-1).args.runId;

  await emit(page, 'tolvane-pipeline', { ev: 'fail', runId, kind: 'offline', message: 'down' });
  await page.waitForSelector('#view-error:not(.hidden)');
  assert.equal(await page.textContent('#error-title'), 'No connection');
  assert.ok(await page.isVisible('#error-retry'));
  await page.click('#error-retry');
  runId = (await calls(page, 'run_pipeline')).at(-1).args.runId;
  assert.equal(runId, 'p3');

  await emit(page, 'tolvane-pipeline', { ev: 'fail', runId, kind: 'host_denied', host: '<b>evil.example</b>' });
  await page.waitForSelector('#view-error:not(.hidden)');
  assert.equal(await page.textContent('#error-title'), 'Destination refused');
  assert.match(await page.textContent('#error-msg'), /asked for <b>evil\.example<\/b>, which/);
  assert.equal(await page.isVisible('#error-retry'), false);

  const cancels = (await calls(page, 'pipeline_cancel')).length;
  await page.keyboard.press('Escape');
  await page.waitForSelector('#view-menu:not(.hidden)');
  assert.ok((await calls(page, 'pipeline_cancel')).length > cancels);
  // A late event of the abandoned run changes nothing.
  await emit(page, 'tolvane-pipeline', { ev: 'done', runId, text: 'late' });
  assert.ok(await page.isVisible('#view-menu'));

  await page.keyboard.press('Escape');
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'dismiss'));
  assert.deepEqual((await calls(page, 'dismiss')).map((c) => c.args), [{ restoreFocus: true }]);
  assert.deepEqual((await logs(page)).filter((l) => l.startsWith('close:')), ['close: Escape on the list']);
  await page.close();
});

test('a hostile listing renders as text and stays bounded', opts, async () => {
  const hostile = [
    { id: 'x1', name: '<img src=x onerror="window.__pwned=1">', icon: '<script>window.__pwned=2</script>', plan: [{}], pack_name: '"><svg onload=alert(1)>' },
    'not an object', null, { name: 'no id' }, { id: 7 },
    { id: 'x2', name: 'ok', plan: 'nonsense', config_schema: 'nope', hooks: { when: 'x' }, sort_order: 'first', extra: { deep: [1] } },
  ];
  for (let i = 0; i < 2000; i++) hostile.push({ id: 'bulk' + i, name: 'Bulk ' + i, plan: [{}] });
  env.server.actions = { actions: hostile };
  const page = await openPage(env.browser, env.server);
  await page.evaluate(() => localStorage.clear());
  await openWith(page);
  const rows = await page.$$eval('#list .row', (els) => els.length);
  assert.ok(rows > 2 && rows <= 500, `rows: ${rows}`);
  assert.equal(await page.textContent('#list .row:first-child .label'), '<img src=x onerror="window.__pwned=1">');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.$$eval('#list img, #list script, #list svg', (els) => els.length), 0);

  // Unparsable local storage falls back to the defaults; a bad answer keeps the cached list.
  await page.evaluate(() => {
    localStorage.setItem('tolvane_pins_v1', '{oops');
    localStorage.setItem('tolvane_usage_v1', '[1,2]');
    localStorage.setItem('tolvane_actions_at_v1', 'never');
  });
  env.server.actions = 'not json';
  await openWith(page);
  assert.ok((await page.$$eval('#list .row', (els) => els.length)) > 2);
  assert.deepEqual(page.__pageErrors || [], []);
  await page.close();
});

test('a markdown result draws its diagram with the vendored library under the page policy', opts, async () => {
  env.server.actions = { actions: ACTIONS };
  const page = await openPage(env.browser, env.server);
  await openWith(page);
  await page.keyboard.press('2');
  const runId = (await calls(page, 'run_pipeline')).at(-1).args.runId;
  const text = '# Plan\n\n```mermaid\ngraph TD; A-->B\n```\n\n```mermaid\nthis is not a diagram ((\n```\n\n<script>window.__pwned=3</script>';
  await emit(page, 'tolvane-pipeline', { ev: 'done', runId, text });
  await page.waitForSelector('#preview .mermaid-box svg', { timeout: 20000 });
  await page.waitForSelector('#preview .mermaid-note.diagram-error');
  assert.equal(await page.$$eval('#preview pre[data-mermaid]', (els) => els.length), 1);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.ok((await logs(page)).includes('mermaid: drew 1'));
  assert.equal(await page.$$eval('[id^="dmmd"], body > [id^="mmd"]', (els) => els.length), 0);
  // Kept for a look at the drawn diagram where the test command asks for it (in the build's
  // test-artifacts), never in the temporary folder, where it would outlive the run.
  if (process.env.TOLVANE_SHOT) await page.screenshot({ path: process.env.TOLVANE_SHOT });
  await page.close();
});

test('primary action, instant apply on an incomplete stream, and the key prompt', opts, async () => {
  const rows = [
    { id: 'mail', name: 'Mail', plan: [{ venue: 'server' }], primary_action: 'copy' },
    { id: 'inst', name: 'Inst', plan: [{ venue: 'server' }] },
  ];
  env.server.actions = { actions: rows };
  const page = await openPage(env.browser, env.server);
  await page.evaluate(() => { localStorage.clear(); localStorage.setItem('tolvane_instant_v1', '{"inst":true}'); });
  await openWith(page);
  const lastRun = async () => (await calls(page, 'run_pipeline')).at(-1).args;

  await page.keyboard.press('1');
  let run = await lastRun();
  await emit(page, 'tolvane-pipeline', { ev: 'done', runId: run.runId, text: 'Dear team,' });
  await page.waitForSelector('#result-btns:not(.hidden)');
  const state = await page.evaluate(() => ['btn-copy', 'btn-replace'].map((id) => {
    const b = document.getElementById(id);
    return [b.classList.contains('is-primary'), b.querySelector('kbd').textContent, b.classList.contains('hidden')];
  }));
  assert.deepEqual(state, [[true, '↵', false], [false, 'V', false]]);
  await page.keyboard.press('Enter');
  assert.deepEqual((await calls(page, 'apply')).map((c) => c.args.text), ['Dear team,']);

  // A fresh open; the instant row's stream stops part-way: nothing is pasted, Copy is offered.
  await openWith(page);
  await page.keyboard.press('2');
  run = await lastRun();
  await emit(page, 'tolvane-pipeline', { ev: 'token', runId: run.runId, t: 'Half a rewr' });
  await emit(page, 'tolvane-pipeline', { ev: 'fail', runId: run.runId, kind: 'incomplete', code: 'out_of_pixie' });
  await page.waitForSelector('#result-btns:not(.hidden)');
  assert.equal((await calls(page, 'apply')).length, 1);
  assert.equal(await page.isVisible('#btn-replace'), false);
  assert.equal(await page.isVisible('#btn-share'), false);
  assert.equal(await page.textContent('#btn-copy .lbl'), 'Copy & close');
  assert.match(await page.textContent('#result-status'), /^Out of credits part-way/);

  // A missing key opens the prompt; saving stores it on the device and runs the row again.
  await page.keyboard.press('r');
  run = await lastRun();
  await emit(page, 'tolvane-pipeline', { ev: 'fail', runId: run.runId, kind: 'secret_missing', host: 'api.example.com', name: 'EXAMPLE_KEY' });
  await page.waitForSelector('#view-secret:not(.hidden)');
  assert.equal(await page.textContent('#secret-line'), 'EXAMPLE_KEY · api.example.com');
  // The device could not store it: the prompt stays open with the reason, and the next try saves.
  const unstored = 'the key store could not be written (secrets.enc: File too large)';
  await page.evaluate((reason) => { window.__answers.secret_set = { reject: reason }; }, unstored);
  await page.keyboard.type('s3cret');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('secret-hint').textContent.includes('File too large'));
  assert.equal(await page.textContent('#secret-hint'), `Could not store the key — ${unstored}`);
  assert.equal(await page.isVisible('#view-secret'), true);
  await page.evaluate(() => { delete window.__answers.secret_set; });
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'run_pipeline').length === 4);
  const key = { host: 'api.example.com', name: 'EXAMPLE_KEY', value: 's3cret' };
  assert.deepEqual((await calls(page, 'secret_set')).map((c) => c.args), [key, key]);
  assert.equal(await page.inputValue('#secret-field'), '');
  await page.close();
});

test('the system theme follows the desktop while the popover is open', opts, async () => {
  const page = await openPage(env.browser, env.server);
  await page.emulateMedia({ colorScheme: 'dark' });
  await openWith(page, { theme: 'system' });
  const light = () => page.evaluate(() => document.documentElement.classList.contains('theme-light'));
  assert.equal(await light(), false);
  await page.emulateMedia({ colorScheme: 'light' });
  await page.waitForFunction(() => document.documentElement.classList.contains('theme-light'));
  await openWith(page, { theme: 'nonsense' });
  assert.equal(await light(), false);
  assert.equal(await page.evaluate(() => localStorage.getItem('tolvane.theme')), 'dark');
  await page.close();
});

test('the window learns the theme\'s ground, and a window that cannot be see-through is filled with it', opts, async () => {
  const page = await openPage(env.browser, env.server);
  const grounds = () => page.evaluate(() => window.__win.grounds.slice(-1)[0]);
  const opaque = () => page.evaluate(() => document.documentElement.classList.contains('opaque-window'));
  const radius = () => page.$eval('#view-menu', (e) => getComputedStyle(e).borderTopLeftRadius);
  await openWith(page, { theme: 'light' });
  assert.equal(await grounds(), 'rgba(249, 249, 252, 0.99)');
  assert.equal(await opaque(), false);
  assert.equal(await radius(), '10px');
  // No compositing manager: the shell answers that it drew the window opaque.
  await page.evaluate(() => { window.__win.opaque = true; });
  await openWith(page, { theme: 'dark' });
  assert.equal(await grounds(), 'rgba(26, 26, 32, 0.99)');
  await page.waitForFunction(() => document.documentElement.classList.contains('opaque-window'));
  assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor), 'rgba(26, 26, 32, 0.99)');
  assert.equal(await radius(), '0px');
  await page.evaluate(() => { window.__win.opaque = false; });
  await openWith(page, { theme: 'dark' });
  await page.waitForFunction(() => !document.documentElement.classList.contains('opaque-window'));
  await page.close();
});

test('overlapping opens, and a blur closes only after the reveal grace and outside a resize', opts, async () => {
  env.server.actions = { actions: ACTIONS };
  const page = await openClockedPage(env.server);
  await page.clock.pauseAt(Date.now() + 60000); // the grace counts the page's time, not the machine's
  await page.evaluate(([a, b]) => { window.__emit('tolvane-open', a); window.__emit('tolvane-open', b); },
    [payload(env.server, { selectedText: 'first' }), payload(env.server, { selectedText: 'second one' })]);
  await page.waitForSelector('body.shown');
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'agents_installed'));
  assert.deepEqual((await logs(page)).filter((l) => l.startsWith('open:')), ['open: hasSelection=true sel=10 actions=2']);

  await page.clock.runFor(349);
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  assert.equal((await calls(page, 'dismiss')).length, 0);
  await page.clock.runFor(1);
  // The window manager takes the focus for a resize by the window's edge: not the user leaving.
  await page.evaluate(() => { window.__win.resizeStarted.forEach((cb) => cb()); window.dispatchEvent(new Event('blur')); });
  await page.clock.runFor(300);
  assert.equal((await calls(page, 'dismiss')).length, 0);
  await page.evaluate(() => window.dispatchEvent(new Event('focus'))); // the resize has ended
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  await page.clock.runFor(300); // the closing animation
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'dismiss'));
  assert.deepEqual((await calls(page, 'dismiss')).map((c) => c.args), [{ restoreFocus: false }]);
  // The core's hide says nothing of why: the page's line is what the log has of it.
  assert.deepEqual((await logs(page)).filter((l) => l.startsWith('close:')), ['close: the window lost the focus']);
  await page.context().close();
});
