import test from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, pageTestOptions, openPage, openClockedPage, payload, emit, calls, logs } from './popover_harness.mjs';

const opts = pageTestOptions;
const env = browserSuite();

// A 1920 x 1080 screen with a 40-pixel bar at the bottom, and to its right a 1440 x 900 screen at
// scale 2 (2880 x 1800 physical).
const LEFT = { x: 0, y: 0, width: 1920, height: 1080, scale: 1, wa: { x: 0, y: 0, width: 1920, height: 1040 }, current: true };
const RIGHT = { x: 1920, y: 0, width: 2880, height: 1800, scale: 2, wa: { x: 1920, y: 0, width: 2880, height: 1800 } };

async function placedPage({ clocked = false } = {}) {
  env.server.actions = { actions: [{ id: 'fix', name: 'Fix', plan: [{ venue: 'server' }] }] };
  const page = clocked ? await openClockedPage(env.server) : await openPage(env.browser, env.server);
  await page.evaluate(([a, b]) => { window.__monitors = [a, b]; }, [LEFT, RIGHT]);
  return page;
}

async function openAt(page, over) {
  await page.evaluate(() => { window.__win.positions.length = 0; window.__win.sizes.length = 0; });
  await emit(page, 'tolvane-open', payload(env.server, over));
  await page.waitForSelector('body.shown');
  await page.evaluate(() => layout());
  return page.evaluate(() => ({ sizes: window.__win.sizes, positions: window.__win.positions }));
}

test('the popover opens on the screen of the selection; a stale rectangle falls back', opts, async () => {
  const page = await placedPage();
  // The selection on the right screen: 400 wide, centred, its top fixed for a 380-high panel.
  let got = await openAt(page, { selX: 3000, selY: 500, selW: 80, selH: 20, monX: 0, monY: 0, monW: 1920, monH: 1080 });
  assert.equal(got.sizes.at(-1).width, 400);
  assert.deepEqual(got.positions.at(-1), { x: 1920 + (2880 - 800) / 2, y: (1800 - 760) / 2 });

  // A selection rectangle no screen holds: the payload's monitor, else the window's own.
  got = await openAt(page, { selX: 9000, selY: 9000, selW: 10, selH: 10, monX: 1920, monY: 0, monW: 2880, monH: 1800 });
  assert.equal(got.positions.at(-1).x, 2960);
  got = await openAt(page, { selX: 9000, selY: 9000, selW: 10, selH: 10, monW: 0, monH: 0 });
  assert.equal(got.positions.at(-1).x, (1920 - 400) / 2);
  assert.ok(got.positions.at(-1).y >= 8 && got.positions.at(-1).y <= (1040 - 380) / 2);
  await page.close();
});

test('three requests in one tick make one pass; the top edge holds when the panel changes', opts, async () => {
  const page = await placedPage();
  const first = await openAt(page, { curX: 100, curY: 100 });
  const top = first.positions.at(-1).y;
  const passes = await page.evaluate(async () => {
    const before = placement.passes;
    await Promise.all([layout(), layout({ grow: true }), layout()]);
    return placement.passes - before;
  });
  assert.equal(passes, 1);
  await page.click('#gear-btn');
  await page.waitForSelector('#view-settings:not(.hidden)');
  await page.evaluate(() => layout());
  const after = await page.evaluate(() => window.__win.positions.at(-1));
  assert.equal(after.y, top);

  // A panel taller than the room below the top edge scrolls inside that room.
  const receipts = Array.from({ length: 80 }, (_, i) => ({ label: 'Run ' + i, ts: 1700000000 + i, settlement: 'measured' }));
  await page.evaluate((list) => { window.__answers.receipts_list = { value: list }; return openReceiptsPanel(); }, receipts);
  await page.evaluate(() => layout());
  const tall = await page.evaluate(() => ({ pos: window.__win.positions.at(-1), size: window.__win.sizes.at(-1) }));
  assert.equal(tall.pos.y, top);
  assert.equal(tall.size.height, 1040 - 8 - top);
  await page.close();
});

test('the window holds the whole result once its text is laid out', opts, async () => {
  const page = await placedPage();
  const line = 'Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor.\n';
  // Text parts are laid out only once on screen, so the pass at completion measures placeholders.
  for (const text of ['Line one of the answer.\nLine two.', line.repeat(130)]) {
    await openAt(page, { curX: 100, curY: 100, selectedText: 'x'.repeat(400) });
    await page.keyboard.press('1');
    const run = (await calls(page, 'run_pipeline')).at(-1).args;
    await emit(page, 'tolvane-pipeline', { ev: 'token', runId: run.runId, t: text.slice(0, 20) });
    await emit(page, 'tolvane-pipeline', { ev: 'done', runId: run.runId, text });
    await page.waitForSelector('#result-btns:not(.hidden)');
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.waitForFunction(() => {
      const h = Math.ceil(parseFloat(getComputedStyle(document.getElementById('app')).height));
      return Math.abs(window.__win.sizes.at(-1).height - h) <= 1;
    }, null, { timeout: 20000 });
  }
  await page.close();
});

test('resize ownership: an echo or a clamp leaves the page in charge, a user resize takes over', opts, async () => {
  // The page's time stands still but for the test's steps, however slowly the machine runs.
  const page = await placedPage({ clocked: true });
  await page.clock.pauseAt(Date.now() + 60000);
  const got = await openAt(page, { curX: 100, curY: 100 });
  const last = got.sizes.at(-1);
  const resized = (w, h) => page.evaluate(([w, h]) => window.__win.resized.forEach((cb) => cb({ width: w, height: h })), [w, h]);
  const owner = () => page.evaluate(() => placement.sizeOwner);
  await page.clock.runFor(399);
  await resized(700, 650); // within the grace after a request: the window manager's clamp
  assert.equal(await owner(), 'layout');
  await page.clock.runFor(51);
  await resized(last.width + 1, last.height - 1); // one pixel off a request
  assert.equal(await owner(), 'layout');
  await page.evaluate(() => { window.__win.inner = { width: 640, height: 500 }; });
  await resized(640, 500);
  assert.equal(await owner(), 'user');
  assert.ok((await logs(page)).includes('resize: the user owns the size now (640x500)'));
  const before = await page.evaluate(() => window.__win.sizes.length);
  await page.click('#gear-btn');
  await page.waitForSelector('#view-settings:not(.hidden)');
  await page.evaluate(() => layout());
  assert.equal(await page.evaluate(() => window.__win.sizes.length), before, 'the page no longer sizes the window');
  const laidOut = () => page.evaluate(() => {
    const app = document.getElementById('app').getBoundingClientRect();
    return { width: app.width, height: Math.round(app.height) };
  });
  assert.deepEqual(await laidOut(), { width: 640, height: 500 });

  // The rest of the drag: every size the window takes lays the page out again, and only the page.
  for (const [w, h] of [[660, 515], [700, 545], [560, 420]]) {
    await page.evaluate(([w, h]) => { window.__win.inner = { width: w, height: h }; }, [w, h]);
    await resized(w, h);
    await page.evaluate(() => placement.running);
    assert.deepEqual(await laidOut(), { width: w, height: h });
  }
  assert.equal(await page.evaluate(() => window.__win.sizes.length), before, 'the page no longer sizes the window');
  assert.equal((await logs(page)).filter((l) => l.includes('the user owns the size')).length, 1);

  // The next open forgets it.
  await openAt(page, { curX: 100, curY: 100 });
  assert.equal(await owner(), 'layout');
  await page.context().close();
});

test('a drag by the header stops the placement; a press on the edge is not a drag', opts, async () => {
  const page = await placedPage();
  await openAt(page, { curX: 100, curY: 100 });
  const box = await page.$eval('#menu-ctx', (e) => { const r = e.getBoundingClientRect(); return { x: r.x + 40, y: r.y + r.height / 2 }; });
  await page.mouse.move(3, box.y);
  await page.mouse.down();
  await page.mouse.up();
  assert.equal(await page.evaluate(() => placement.movedByUser), false);
  await page.mouse.move(box.x, box.y);
  await page.mouse.down();
  await page.mouse.up();
  assert.equal(await page.evaluate(() => placement.movedByUser), true);
  const count = await page.evaluate(() => window.__win.positions.length);
  await page.click('#gear-btn');
  await page.evaluate(() => layout());
  assert.equal(await page.evaluate(() => window.__win.positions.length), count);
  await page.close();
});
