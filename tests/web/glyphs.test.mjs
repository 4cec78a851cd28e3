import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { webDir } from './load.mjs';
import { loadPage } from './page_jsdom.mjs';

// DejaVu Sans is on every Debian desktop (fonts-dejavu-core); a glyph it lacks shows as an empty
// box there unless the page draws it.
const DEJAVU = '/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf';

function fontCharset(file) {
  const ranges = execFileSync('fc-query', ['--format=%{charset}', file], { encoding: 'utf8' }).trim().split(/\s+/);
  return ranges.map((r) => r.split('-').map((h) => parseInt(h, 16))).map(([a, b = a]) => [a, b]);
}

function pageCharacters() {
  const used = new Map();
  for (const name of fs.readdirSync(webDir).filter((f) => /\.(js|html|css)$/.test(f))) {
    for (const ch of fs.readFileSync(path.join(webDir, name), 'utf8')) {
      if (ch.codePointAt(0) > 0x7f && !used.has(ch)) used.set(ch, name);
    }
  }
  return used;
}

const haveFont = fs.existsSync(DEJAVU);

test('every glyph the pages show is in the default fonts or drawn', { skip: !haveFont && 'DejaVu Sans is not installed' }, () => {
  const ranges = fontCharset(DEJAVU);
  const inFont = (ch) => ranges.some(([a, b]) => ch.codePointAt(0) >= a && ch.codePointAt(0) <= b);
  const w = loadPage();
  const drawn = Object.keys(w.DRAWN_GLYPHS);
  const missing = [...pageCharacters()].filter(([ch]) => !inFont(ch) && !drawn.includes(ch))
    .map(([ch, file]) => `U+${ch.codePointAt(0).toString(16).toUpperCase()} in ${file}`);
  assert.deepEqual(missing, []);

  // The drawn ones reach the document as SVG, never as the glyph itself.
  for (const ch of drawn) {
    const span = w.setGlyph(w.document.createElement('span'), ch);
    assert.equal(span.textContent, '');
    assert.equal(span.querySelector('svg.glyph')?.children.length > 0, true, ch);
  }
  assert.equal(w.setGlyph(w.document.createElement('span'), '✓').textContent, '✓');
});
