import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './page_jsdom.mjs';

// The header line counts characters as the pipeline does (code points), not UTF-16 units.
test('the header line counts characters, an emoji once', () => {
  const w = loadPage();
  const line = (payload, forMenu) => {
    w.setContext(payload);
    return w.contextLine(forMenu);
  };
  const cases = [
    [{ selectedText: 'hi 👋🏽', hasSelection: true, replaceable: true }, true, '5 characters selected · → replaces selection'],
    [{ selectedText: '😀'.repeat(1500) + 'x'.repeat(4940), hasSelection: true }, false, '6,440 characters selected'],
    [{ clipboardText: 'é🎉', hasSelection: false }, true, '2 characters from clipboard'],
    // A lone surrogate is one character (the pipeline reads it as one replacement character).
    [{ selectedText: '\ud83da\ude00', hasSelection: true }, false, '3 characters selected'],
  ];
  for (const [payload, forMenu, want] of cases) assert.equal(line(payload, forMenu), want, JSON.stringify(payload));
});
