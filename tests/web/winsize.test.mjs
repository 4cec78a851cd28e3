import test from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts } from './load.mjs';

const { WinSize } = loadScripts(['winsize.js']);

test('1440 x 900 logical at scale 2: a 400-wide list centred, its top fixed for a 380-high panel', () => {
  const waP = { x: 0, y: 0, width: 2880, height: 1800 };
  const scale = 2;
  const width = WinSize.width(false, 400, 1440);
  assert.equal(width, 400);
  const cap = WinSize.budget(false, 440, 900, 100);
  assert.equal(cap, 884);
  const listH = WinSize.height(212.4, 0, cap);
  const top = WinSize.topEdge(waP, listH, cap, false, scale);
  assert.equal(top, (1800 - 760) / 2);
  assert.deepEqual({ ...WinSize.position(waP, width, listH, top, scale) }, { x: (2880 - 800) / 2, y: 520 });
  // A result of up to 440 later in the same open keeps that top edge.
  const resultCap = WinSize.budget(true, 440, 900, 100);
  const pos = WinSize.position(waP, WinSize.width(true, 400, 1440), WinSize.height(600, 0, resultCap), top, scale);
  assert.equal(resultCap, 440);
  assert.equal(pos.y, 520);
});

test('widths, caps and the held height', () => {
  const cases = [
    // [what, actual, expected]
    ['a wide row on a 500-wide work area', WinSize.width(true, WinSize.runRoom({ resultWidth: 'wide' }).width, 500), 484],
    ['a wide row on a wide screen', WinSize.width(true, 560, 1920), 560],
    ['never below 240', WinSize.width(false, 400, 200), 240],
    ['no work area: unchanged', WinSize.width(false, 400, null), 400],
    ['a reading result on a 700-high work area: half of it', WinSize.budget(true, 440, 700, 80), 350],
    ['a tall row on a tall screen', WinSize.budget(true, WinSize.runRoom({ resultHeight: 'tall' }).maxH, 1400, 80), 620],
    ['the list may use the work area less the margins', WinSize.budget(false, 440, 700.6, 80), 684],
    ['fixed parts plus the scroll minimum win over a tiny screen', WinSize.budget(true, 440, 150, 120), 192],
    ['no work area: unlimited', WinSize.budget(false, 440, null, 80), Infinity],
    ['below a fixed top edge, only the room down to the margin', WinSize.budget(false, 440, 900, 80, WinSize.roomBelow({ x: 0, y: 0, width: 2880, height: 1800 }, 520, 2)), 632],
    ['a room smaller than the fixed parts gives way to them', WinSize.budget(false, 440, 900, 80, 100), 152],
    ['streaming compact holds 380', WinSize.held(true, false, false, 0, 884), 380],
    ['streaming reading holds 440, capped by the budget', WinSize.held(true, true, false, 0, 350), 350],
    ['a growth pass holds its floor', WinSize.held(true, false, true, 420, 440), 420],
    ['a plain pass ignores the floor', WinSize.held(true, false, false, 420, 440), 380],
    ['a finished result holds nothing', WinSize.held(false, true, true, 420, 440), 0],
    ['natural height raised to the held one', WinSize.height(120, 380, 440), 380],
    ['natural height capped', WinSize.height(900, 0, 440), 440],
    ['never below 60', WinSize.height(10, 0, 440), 60],
  ];
  for (const [what, actual, expected] of cases) assert.equal(actual, expected, what);
});

test('the position keeps the margin and the top-left wins when the window is too large', () => {
  const waP = { x: 100, y: 50, width: 300, height: 200 };
  assert.deepEqual({ ...WinSize.position(waP, 400, 400, 60, 1) }, { x: 108, y: 58 });
  // A top edge that would push the bottom off the work area is pulled back up.
  assert.deepEqual({ ...WinSize.position({ x: 0, y: 0, width: 1000, height: 800 }, 400, 300, 700, 1) }, { x: 300, y: 492 });
  // A second monitor to the left, at scale 1.5.
  assert.deepEqual({ ...WinSize.position({ x: -1920, y: 0, width: 1920, height: 1080 }, 400, 200, 100, 1.5) }, { x: -1260, y: 100 });
});

test('the tracker tells the echo of a request from the user resizing', () => {
  const tr = WinSize.tracker();
  assert.equal(tr.isOurs(400, 300, 0), false);
  tr.asked(400, 300, 1000);
  assert.equal(tr.isOurs(401, 298, 5000), true, 'within 2 pixels of a request');
  assert.equal(tr.isOurs(700, 650, 1399), true, 'within 400 ms of a request: the window manager may have clamped it');
  assert.equal(tr.isOurs(700, 650, 1400), false, 'far from every request and later: the user');
  for (let i = 0; i < 6; i++) tr.asked(500 + i, 300, 2000 + i);
  assert.equal(tr.length(), 6);
  assert.equal(tr.isOurs(400, 300, 9000), false, 'only the last six requests count');
  assert.equal(tr.isOurs(505, 300, 9000), true);
  tr.reset();
  assert.equal(tr.length(), 0);
});
