import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './page_jsdom.mjs';

const plan = [{ artifact: 'a', venue: 'server' }];

function page({ actions, usage = {}, pins = [], config = {}, text = 'some text' }) {
  const w = loadPage();
  w.localStorage.setItem('tolvane_usage_v1', JSON.stringify(usage));
  w.localStorage.setItem('tolvane_pins_v1', JSON.stringify(pins));
  w.setContext({ selectedText: text, hasSelection: true, replaceable: true, actionConfig: config });
  w.takeListing(actions);
  w.applyFilter();
  return w;
}
const keys = (w) => Array.from(w.actionList.actions, (r) => r.key);
const shown = (w) => Array.from(w.actionList.filtered, (r) => r.key);

test('fan-out fields expand into rows', () => {
  const field = { key: 'lang', type: 'fanout', default: ['Dutch'] };
  const actions = [{ id: 'tr', name: 'Translate it', plan, config_schema: [{ key: 'tone', type: 'select' }, field] }];
  let w = page({ actions, config: { tr: { lang: ['Spanish', 'German', 'French', 'Italian'] } } });
  assert.deepEqual(keys(w), ['tr#Spanish', 'tr#German', 'tr#French']);
  assert.equal(w.actionList.actions[0].label, 'Translate it → Spanish');
  w = page({ actions, config: { tr: { lang: [] } } });
  assert.deepEqual(keys(w), ['tr#Dutch']);
  w.runAction(w.actionList.actions[0], {});
  const run = w.__calls.find((c) => c.cmd === 'run_pipeline');
  assert.deepEqual(JSON.parse(JSON.stringify(run.args.config)), { lang: 'Dutch' });
});

test('stable ordering: pins, arrangement, boost, usage buckets, listing order', () => {
  const a = (id, extra = {}) => ({ id, name: id.toUpperCase(), plan, ...extra });
  const cases = [
    [{ usage: { x: { count: 1 }, y: { count: 2 } } }, [a('x'), a('y')], ['x', 'y']],
    [{ usage: { x: { count: 2 }, y: { count: 3 } } }, [a('x'), a('y')], ['y', 'x']],
    [{ usage: { x: { count: 3 }, y: { count: 6 } } }, [a('x'), a('y')], ['x', 'y']],
    [{ usage: { x: { count: 1000 } } }, [a('x'), a('y', { sort_order: 1 })], ['y', 'x']],
    [{ usage: { x: { count: 1000 } }, pins: ['z'] }, [a('x'), a('y', { sort_order: 1 }), a('z')], ['z', 'y', 'x']],
    [{}, [a('x', { sort_order: 2 }), a('y', { sort_order: 1 }), a('z')], ['y', 'x', 'z']],
    [{}, [a('x'), a('y', { auto_order: true, hooks: [{ when: [{ signal: 'words', gte: 1 }], boost: 5 }] })], ['y', 'x']],
    [{}, [a('x'), a('y', { hooks: [{ when: [{ signal: 'words', gte: 1 }], boost: 5 }] })], ['x', 'y']],
  ];
  for (const [opts, actions, want] of cases) assert.deepEqual(keys(page({ ...opts, actions })), want, JSON.stringify(actions));
});

test('filtering: rules hide at rest only, typing matches label, id and pack', () => {
  const actions = [
    { id: 'fix', name: 'Fix grammar', plan },
    { id: 'tbl', name: 'As table', plan, pack_name: 'Office', hooks: [{ when: [{ signal: 'table', is: false }], show: false }] },
  ];
  const w = page({ actions });
  assert.deepEqual(shown(w), ['fix']);
  for (const [q, want] of [['TABLE', ['tbl']], ['offi', ['tbl']], ['GRAM', ['fix']], ['zzz', []]]) {
    w.document.getElementById('filter').value = q;
    w.applyFilter();
    assert.deepEqual(shown(w), want, q);
  }
  assert.equal(w.document.querySelector('#list .row').textContent, 'no matching actions');
});

test('prices, marks and the pin menu', () => {
  const actions = ['a', 'b', 'c', 'd'].map((id) => ({ id, name: id, plan }));
  const w = page({ actions, pins: ['a', 'b', 'c'] });
  w.actionList.quotes = { a: { p50: 3, ceiling: 12, p95: 7 }, b: { p50: 0, ceiling: 0 }, c: { credits: 5 } };
  w.popover.creditBalance = 10;
  w.renderList();
  const cells = [...w.document.querySelectorAll('#list .row')].map((r) => r.querySelector('.price')?.textContent ?? null);
  assert.deepEqual(cells, ['3–12', 'Free', '5', null]);
  const first = w.document.querySelector('#list .row');
  assert.match(first.title, /Typically 3 credits · 7 in the slow case · never above 12, the rest refunds · Worst case, your balance would be 0/);
  assert.equal(first.querySelector('.marks').textContent, '▪');
  assert.ok(w.document.querySelectorAll('#list .row')[2].classList.contains('last-pin'));
  w.openContextMenu(w.actionList.actions[3], 10, 10);
  const pin = w.document.querySelector('#ctx-menu .ctx-item');
  assert.equal(pin.textContent, '3 pinned already — unpin one first');
  assert.ok(pin.disabled);
});

test('paste text of a result, word difference and the update strip', () => {
  const w = page({ actions: [] });
  const cases = [
    ['```js\nconst a = 1;\n```', 'const a = 1;'],
    ['  ~~~\nbody\n~~~\n', 'body'],
    ['```\none\n```\n\n```\ntwo\n```', '```\none\n```\n\n```\ntwo\n```'],
    ['````\n```inner\n````', '````\n```inner\n````'],
    ['plain text', 'plain text'],
  ];
  for (const [text, want] of cases) assert.equal(w.payload(text), want, text);
  const diff = Array.from(w.wordDiff('the quick brown fox', 'the slow brown dog'), (p) => p.op + ':' + p.w);
  assert.deepEqual(diff, ['eq:the', 'del:quick', 'ins:slow', 'eq:brown', 'del:fox', 'ins:dog']);
  for (const [version, shownAs] of [['1.2.3', '1.2.3'], ['1.2.3-beta', '?'], ['<b>9</b>', '?']]) {
    w.ctx.updateVersion = version;
    w.renderUpdateStrip();
    assert.equal(w.document.getElementById('update-text').textContent, `Version ${shownAs} is available`);
  }
});
