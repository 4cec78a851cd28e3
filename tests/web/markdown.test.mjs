import test from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import { loadScripts } from './load.mjs';

const { Markdown } = loadScripts(['markdown.js']);
const { document } = new JSDOM('<!doctype html><body></body>').window;

const ALLOWED = new Set(['P', 'BR', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'UL', 'OL', 'LI', 'BLOCKQUOTE', 'HR', 'PRE',
  'CODE', 'DIV', 'TABLE', 'THEAD', 'TBODY', 'TR', 'TH', 'TD', 'STRONG', 'EM', 'DEL', 'SPAN']);
const ALLOWED_ATTRS = new Set(['class', 'data-lang', 'data-mermaid', 'style']);

function dom(src) {
  const el = document.createElement('div');
  el.innerHTML = Markdown.render(src);
  return el;
}

test('hostile input never becomes markup', () => {
  const inputs = [
    '<script>alert(1)</script>',
    '<img src=x onerror=alert(1)>',
    '[click](javascript:alert(1))',
    '[x](" onmouseover="alert(1))',
    '**<b onclick="x">**',
    '`<svg onload=alert(1)>`',
    '| <a href=x>h</a> | b |\n|:-:|--:|\n| <iframe> |',
    '```js" onclick="x\n<script>\n```',
    '```\n<script>never closed',
    '# <style>*{}</style> ##',
    '> <object data=x>',
    '- <embed>\n  - "quoted" & \'single\'',
    'a\u0000 0\u0000 b `c` \u00011\u0001',
  ];
  for (const src of inputs) {
    const el = dom(src);
    for (const node of el.querySelectorAll('*')) {
      assert.ok(ALLOWED.has(node.tagName), `${node.tagName} from ${src}`);
      for (const attr of node.attributes) assert.ok(ALLOWED_ATTRS.has(attr.name), `${attr.name} from ${src}`);
    }
  }
  assert.equal(dom('<script>alert(1)</script>').textContent, '<script>alert(1)</script>');
  const link = dom('[click](javascript:alert(1) "title")');
  assert.equal(link.querySelector('a'), null);
  assert.equal(link.querySelector('span.md-url').textContent, 'javascript:alert(1');
  assert.equal(Markdown.esc(`&<>"'`), '&amp;&lt;&gt;&quot;&#39;');
});

test('block structure', () => {
  const cases = [
    ['# Title ##', '<h1>Title</h1>'],
    ['###### six', '<h6>six</h6>'],
    ['#nohash', '<p>#nohash</p>'],
    ['a\nb\n\nc', '<p>a<br>b</p><p>c</p>'],
    ['- - -', '<hr>'],
    ['> one\n>two', '<blockquote>one two</blockquote>'],
    ['- a\n  - b\n  - c\n- d', '<ul><li>a<ul><li>b</li><li>c</li></ul></li><li>d</li></ul>'],
    ['1. x\n2) y\n- z', '<ol><li>x</li><li>y</li></ol><ul><li>z</li></ul>'],
    ['````py\n```\nafter', '<pre><code data-lang="py"></code></pre><p>after</p>'],
    ['~~~\nopen\n\nto the end', '<pre><code>open\n\nto the end</code></pre>'],
    ['```Mermaid\ngraph TD; A-->B\n```', '<pre class="mermaid-src" data-mermaid="1"><code>graph TD; A--&gt;B</code></pre>'],
    ['a\r\nb\rc', '<p>a<br>b<br>c</p>'],
    ['text\n- item', '<p>text</p><ul><li>item</li></ul>'],
  ];
  for (const [src, html] of cases) assert.equal(Markdown.render(src), html, JSON.stringify(src));
});

test('tables keep their columns', () => {
  const el = dom('| a | b | c |\n|:--|:-:|--:|\n| 1 | 2 |\n| 1 | 2 | 3 | 4 |\n\nafter');
  const rows = [...el.querySelectorAll('tr')].map((tr) => [...tr.children].map((c) => c.textContent));
  assert.deepEqual(rows, [['a', 'b', 'c'], ['1', '2', ''], ['1', '2', '3']]);
  const aligns = [...el.querySelectorAll('th')].map((th) => th.getAttribute('style'));
  assert.deepEqual(aligns, [null, 'text-align:center', 'text-align:right']);
  assert.ok(el.querySelector('div.md-table-wrap > table'));
  assert.equal(el.querySelector('p').textContent, 'after');
});

test('delimiter rows, heading closings and fences', () => {
  const table = (heads, rows = '') => `<div class="md-table-wrap"><table><thead><tr>${heads}</tr></thead><tbody>${rows}</tbody></table></div>`;
  const cases = [
    ['| a |\n|-|', table('<th>a</th>')],
    ['a | b\n:--: | --:', table('<th style="text-align:center">a</th><th style="text-align:right">b</th>')],
    ['| a |\n  |:-:|  \n| x |', table('<th style="text-align:center">a</th>', '<tr><td style="text-align:center">x</td></tr>')],
    ['| a |\n---|\nb', table('<th>a</th>') + '<p>b</p>'],
    ['| a |\n| - - |', '<p>| a |<br>| - - |</p>'],
    ['| a |\n|---||', '<p>| a |<br>|---||</p>'],
    ['| a |\n||---', '<p>| a |<br>||---</p>'],
    ['## a ## ', '<h2>a</h2>'],
    ['# a#', '<h1>a#</h1>'],
    ['## ##', '<h2></h2>'],
    ['#\tx # #', '<h1>x #</h1>'],
    ['    # four', '<p>    # four</p>'],
    ['####### seven', '<p>####### seven</p>'],
    [' ~~~ py \nx\n~~~', '<pre><code data-lang="py">x</code></pre>'],
    ['``` a b\nx', '<p>``` a b<br>x</p>'],
    ['\u3000\u00a0x\n\u3000\u3000', '<p>\u3000\u00a0x</p>'],
  ];
  for (const [src, html] of cases) assert.equal(Markdown.render(src), html, JSON.stringify(src));
});

test('inline marks', () => {
  const cases = [
    ['***both***', '<strong><em>both</em></strong>'],
    ['**bold *and* em**', '<strong>bold <em>and</em> em</strong>'],
    ['__strong__ _not_ ~~gone~~', '<strong>strong</strong> _not_ <del>gone</del>'],
    ['`**literal**`', '<code>**literal**</code>'],
    ['2 * 3 * 4', '2 * 3 * 4'],
    ['[docs](https://x.y/a__b__c more)', 'docs <span class="md-url">https://x.y/a__b__c</span>'],
    ['[](https://x.y)', '<span class="md-url">https://x.y</span>'],
  ];
  for (const [src, html] of cases) assert.equal(Markdown.render(src), `<p>${html}</p>`, src);
});

test('hostile lines render in linear time', () => {
  const hostile = ['**' + 'a*'.repeat(50000), '['.repeat(50000) + ']', '__'.repeat(30000), '[a]('.repeat(25000),
    '[a](x ]'.repeat(15000) + ')', '`'.repeat(50000), '|'.repeat(30000) + '\n|-'].join('\n\n');
  // Runs of spaces that two neighbouring space patterns of a line rule could share: a table
  // header over a would-be delimiter row, a heading, a fence, and a line of Unicode spaces.
  const spaces = ' '.repeat(100000);
  const shared = ['| a', spaces + '-x', '', '| b', ':-' + spaces + 'x', '', '# h' + spaces + '#x', '', '```' + spaces + 'x y', '',
    '\u3000'.repeat(100000) + 'y'].join('\n');
  const t0 = performance.now();
  Markdown.render(hostile);
  const html = Markdown.render(shared);
  // Not a speed target: a quadratic pattern would take minutes on these, linear work milliseconds.
  assert.ok(performance.now() - t0 < 3000);
  const expected = `<p>| a<br>${spaces}-x</p><p>| b<br>:-${spaces}x</p><h1>h${spaces}#x</h1><p>\`\`\`${spaces}x y</p>` +
    `<p>${'\u3000'.repeat(100000)}y</p>`;
  assert.ok(html === expected, 'the lines of spaces come out as they went in'); // no diff of a megabyte
});
