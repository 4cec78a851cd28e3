import test from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts } from './load.mjs';

const { Hooks } = loadScripts(['hooks.js']);
const sig = (text, ctx = { hasSelection: true }) => Hooks.signalsFor(text, ctx);

test('signals of typical texts', () => {
  const cases = [
    ['one two  three\nfour', { chars: 19, words: 4, lines: 2, markdown: false }],
    ['   ', { words: 0, lines: 1 }],
    ['| a | b |\n|---|:--:|\n| 1 | 2 |', { table: true, markdown: true }],
    ['intro\n  - first\n  - second', { list: true, markdown: true, table: false }],
    ['2) step two', { list: true }],
    ['## Title', { markdown: true }],
    ['```\nx\n```', { code: true, markdown: true }],
    ['const x = foo(a, b);\nif (x) { return [1]; }', { code: true }],
    ['I will return to the class if it rains, for sure.', { code: false }],
    ['https://example.com/a?b=c', { url_only: true }],
    ['see https://example.com', { url_only: false }],
    ['> quoted reply', { email_thread: true }],
    ['On Tue, 3 May 2024, Ann wrote:', { email_thread: true }],
    ['Subject: lunch', { email_thread: true }],
    ['Are you there?  ', { question: true }],
    ['مرحبا بالعالم hello', { rtl: true }],
    ['hello مرحبا world', { rtl: false }],
  ];
  for (const [text, want] of cases) {
    const got = sig(text);
    for (const [k, v] of Object.entries(want)) assert.equal(got[k], v, `${k} of ${JSON.stringify(text)}`);
  }
});

test('token shapes', () => {
  const hex64 = 'ab'.repeat(32);
  const cases = [
    [hex64, 'hash_shape'],
    ['0x' + hex64, 'hash_shape'],
    ['0x1f', 'hex_quantity'],
    ['12345', 'numeric_identifier'],
    ['eth_getBalance', 'rpc_method_name'],
    ['/ab+c/gi', 'regex_shape'],
    ['/usr/bin/env', null],
    ['1'.repeat(513), null],
    ['0x' + 'f'.repeat(511), null],
  ];
  const shapes = ['hash_shape', 'numeric_identifier', 'hex_quantity', 'rpc_method_name', 'regex_shape'];
  for (const [text, shape] of cases) {
    const got = sig(text);
    for (const s of shapes) assert.equal(got[s], s === shape, `${s} of ${text.slice(0, 20)}`);
  }
});

test('signals from the open context', () => {
  const got = Hooks.signalsFor('x', { hasSelection: false, replaceable: true, clipboardImage: true, clipboardImagePixels: 640 * 480 });
  assert.equal(got.from_clipboard, true);
  assert.equal(got.replaceable, true);
  assert.equal(got.image, true);
  assert.equal(got.image_pixels, 307200);
  assert.deepEqual(Object.keys(got), [...Hooks.SIGNALS]);
  assert.equal(Hooks.signalsFor('x', {}).image_pixels, 0);
});

test('evaluate: firing, hiding, boost cap and bad rules', () => {
  const s = sig('a b c d e');
  const cases = [
    [undefined, true, 0],
    ['not a list', true, 0],
    [[{ when: [{ signal: 'words', gte: 5 }], boost: 80 }, { when: [{ signal: 'chars', lte: 9 }], boost: 70 }], true, 100],
    [[{ when: [{ signal: 'words', gte: 5 }], boost: -80 }, { when: [{ signal: 'words', gte: 1 }], boost: -70 }], true, -100],
    [[{ when: [{ signal: 'words', gte: 5 }], boost: 40 }, { when: [{ signal: 'list', is: false }], show: false }], false, 40],
    [[{ when: [{ signal: 'words', gte: 6 }], show: false }], true, 0],
    [[{ when: [{ signal: 'nonsense', is: true }], boost: 5 }], true, 0],
    [[{ when: [{ signal: 'words', above: 1 }], boost: 5 }], true, 0],
    [[{ when: [{ signal: 'constructor', is: undefined }], boost: 5 }], true, 0],
    [[{ when: [{ signal: 'list', is: 'false' }], boost: 5 }], true, 0],
    [[{ when: [], show: false }, null, 7, { when: ['x'] }, { when: [{ signal: 'words', gte: '1' }], boost: 1 }], true, 0],
    [[{ when: [{ signal: 'words', gte: 1 }], boost: Infinity }], true, 0],
  ];
  for (const [rules, show, boost] of cases) {
    assert.deepEqual({ ...Hooks.evaluate(rules, s) }, { show, boost }, JSON.stringify(rules));
  }
});

test('describe prints rules as English sentences', () => {
  const rules = [
    { when: [{ signal: 'words', gte: 200 }], boost: 10 },
    { when: [{ signal: 'table', is: true }, { signal: 'lines', lte: 3 }], show: false },
    { when: [{ signal: 'url_only', is: false }], boost: -2 },
    { when: [{ signal: 'words', gte: 1 }] },
    { when: [{ signal: 'code', is: 1 }], boost: 3 },
    { when: [{ signal: 'words', is: 3 }], boost: 3 },
    { when: [{ signal: 'code', is: true }, { signal: 'mystery', is: true }], boost: 3 },
    { boost: 3 },
  ];
  assert.deepEqual([...Hooks.describe(rules)], [
    'Moves up when there are 200 words or more.',
    'Hidden unless you search for it, when the text is already a table and there are 3 lines or fewer.',
    'Moves down when the text is not just a link.',
  ]);
});
