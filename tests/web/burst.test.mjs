import test from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts } from './load.mjs';

const { Burst } = loadScripts(['burst.js']);

test('inputs keep valid colours and a finite origin, else defaults and the centre', () => {
  assert.deepEqual({ ...Burst.inputs({ x: 10, y: 20, c1: '#abc', c2: '#11223344' }, 800, 600) },
    { x: 10, y: 20, c1: '#abc', c2: '#11223344' });
  assert.deepEqual({ ...Burst.inputs({ x: NaN, y: 20, c1: 'red', c2: '#12' }, 800, 600) },
    { x: 400, y: 300, c1: '#7c5cff', c2: '#9a9aa6' });
  assert.deepEqual({ ...Burst.inputs(undefined, 100, 50) }, { x: 50, y: 25, c1: '#7c5cff', c2: '#9a9aa6' });
});

test('pieces alternate colours and move in closed form until they fade out', () => {
  const input = Burst.inputs({ x: 100, y: 100, c1: '#111', c2: '#222' }, 0, 0);
  const list = Burst.pieces(input, () => 0.5);  // straight up, no delay, no spin
  assert.equal(list.length, 64);
  assert.equal(list[0].color, '#111');
  assert.equal(list[1].color, '#222');
  assert.equal(list[0].delay, 0.045);

  const t = 0.5;
  const lt = t - 0.045;
  const k = Math.pow(0.86, lt);
  const at = Burst.frame(input, list, t);
  assert.ok(at.visible);
  assert.equal(at.draw.length, 64);
  assert.ok(Math.abs(at.draw[0].x - 100) < 1e-9);
  assert.ok(Math.abs(at.draw[0].y - (100 - 520 * lt * k + 450 * lt * lt)) < 1e-9);
  assert.equal(at.draw[0].alpha, 1);

  const late = Burst.frame(input, list, 0.045 + 1.15);
  assert.equal(late.visible, false);
  assert.equal(late.draw.length, 0);
  const early = Burst.frame(input, list, 0.01);  // not started yet: visible, not drawn
  assert.ok(early.visible);
  assert.equal(early.draw.length, 0);
});
