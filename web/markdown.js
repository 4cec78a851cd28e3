// The program's own markdown renderer for finished results. Its input is model output, so it is
// treated as hostile: every character of the input is escaped before it is placed in markup, the
// only tags emitted are the ones built here, no anchor is ever produced and raw HTML in the input
// comes out as visible text.
var Markdown = (function () {
  'use strict';

  var ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

  var SPECIAL = /[&<>"']/g;

  // Slices between the special characters: a replacement callback per character is the slow
  // part of rendering a long result in some engines.
  function esc(text) {
    var s = String(text);
    SPECIAL.lastIndex = 0;
    var m = SPECIAL.exec(s);
    if (!m) return s;
    var out = '';
    var from = 0;
    while (m) {
      out += s.slice(from, m.index) + ESCAPES[m[0]];
      from = m.index + 1;
      m = SPECIAL.exec(s);
    }
    return out + s.slice(from);
  }

  var RULE = /^ {0,3}([-*_])([ \t]*\1){2,}[ \t]*$/;

  // The line rules below are scanned by hand: as regular expressions, a run of spaces that two
  // neighbouring space patterns can share makes a backtracking engine take quadratic time, and a
  // result of 100 KB froze the page for seconds.

  // The first character that is not white space, or '' for a blank line. Block rules are tried
  // only on lines whose first character can start them.
  function lead(line) {
    for (var i = 0; i < line.length; i++) {
      var c = line[i];
      if (c !== ' ' && c !== '\t' && c.trim() !== '') return c;
    }
    return '';
  }

  // The position of the first character at or after i that is not a space or a tab.
  function skipSpaces(line, i) {
    while (i < line.length && isSpace(line[i])) i++;
    return i;
  }

  // An opening fence: optional spaces and tabs, three or more backticks or tildes, and an
  // optional info word of letters, digits, "_", "+" and "-", with nothing else on the line.
  function fenceOpen(line) {
    var i = skipSpaces(line, 0);
    var ch = line[i];
    if (ch !== '`' && ch !== '~') return null;
    var start = i;
    while (line[i] === ch) i++;
    if (i - start < 3) return null;
    i = skipSpaces(line, i);
    var infoStart = i;
    while (i < line.length && /[A-Za-z0-9_+-]/.test(line[i])) i++;
    var info = line.slice(infoStart, i);
    return skipSpaces(line, i) === line.length ? { ch: ch, info: info } : null;
  }

  // A table's delimiter row: cells of dashes with optional colons at either end, separated by
  // "|", with optional pipes at both ends and spaces and tabs around every part.
  function isDelimiterRow(line) {
    var i = skipSpaces(line, 0);
    if (line[i] === '|') i++;
    var cells = 0;
    for (;;) {
      var j = skipSpaces(line, i);
      if (line[j] === ':') j++;
      var k = j;
      while (line[k] === '-') k++;
      if (k === j) return cells > 0 && skipSpaces(line, i) === line.length; // a closing pipe
      if (line[k] === ':') k++;
      i = skipSpaces(line, k);
      cells++;
      if (i === line.length) return true;
      if (line[i] !== '|') return false;
      i++;
    }
  }

  // An ATX heading: up to three spaces, one to six "#", at least one space or tab, the text.
  function heading(line) {
    var i = 0;
    while (i < 3 && line[i] === ' ') i++;
    var start = i;
    while (line[i] === '#') i++;
    var level = i - start;
    if (level < 1 || level > 6 || !isSpace(line[i])) return null;
    var text = line.slice(skipSpaces(line, i));
    if (text.indexOf('\u2028') >= 0 || text.indexOf('\u2029') >= 0) return null; // not one line
    return { level: level, text: text };
  }

  // The heading's text without its closing sequence: spaces or tabs, "#"s, trailing spaces or
  // tabs; a text of nothing but "#"s is empty.
  function headingText(text) {
    var end = trailingHashes(text);
    if (end.hashes < end.end && end.hashes > 0 && isSpace(text[end.hashes - 1])) {
      var cut = end.hashes;
      while (cut > 0 && isSpace(text[cut - 1])) cut--;
      text = text.slice(0, cut);
      end = trailingHashes(text);
    }
    if (end.hashes === 0 && end.end > 0) return '';
    return text.trim();
  }

  // Where the trailing spaces and tabs start (end) and where the run of "#" before them starts.
  function trailingHashes(text) {
    var end = text.length;
    while (end > 0 && isSpace(text[end - 1])) end--;
    var hashes = end;
    while (hashes > 0 && text[hashes - 1] === '#') hashes--;
    return { end: end, hashes: hashes };
  }

  function isBlank(line) {
    return lead(line) === '';
  }

  function isClosingFence(line, ch) {
    var t = line.trim();
    if (t.length < 3) return false;
    for (var i = 0; i < t.length; i++) if (t[i] !== ch) return false;
    return true;
  }

  function isDigit(c) {
    return c >= '0' && c <= '9';
  }

  function isSpace(c) {
    return c === ' ' || c === '\t';
  }

  // A list item: optional indentation, "-", "*" or "+" (bullet) or digits and "." or ")"
  // (numbered), at least one space, then the text.
  function listItem(line) {
    var i = 0;
    while (isSpace(line[i])) i++;
    var indent = line.slice(0, i);
    var tag;
    var c = line[i];
    if (c === '-' || c === '*' || c === '+') {
      tag = 'ul';
      i++;
    } else if (isDigit(c)) {
      while (isDigit(line[i])) i++;
      if (line[i] !== '.' && line[i] !== ')') return null;
      tag = 'ol';
      i++;
    } else return null;
    if (!isSpace(line[i])) return null;
    while (isSpace(line[i])) i++;
    return { tag: tag, indent: indent, text: line.slice(i) };
  }

  function listKind(line) {
    var item = listItem(line);
    return item ? item.tag : null;
  }

  function startsBlock(line) {
    var c = lead(line);
    if (c === '#') return heading(line) !== null;
    if (c === '`' || c === '~') return fenceOpen(line) !== null;
    if (line[0] === '>') return true;
    return listKind(line) !== null;
  }

  function indentWidth(ws) {
    var w = 0;
    for (var i = 0; i < ws.length; i++) w += ws[i] === '\t' ? 4 : 1;
    return w;
  }

  // ---- inline pass ----

  // Emphasis inner parts never cross their own delimiter run, which keeps each scan linear.
  var STRONG_EM = /\*\*\*([^*]+?)\*\*\*/g;
  var STRONG = /\*\*((?:[^*]|\*(?!\*))+?)\*\*/g;
  var EM = /(^|[^*])\*(?!\s)([^*]+?)\*/g;
  var STRONG_UNDERSCORE = /(^|[^_])__((?:[^_]|_(?!_))+?)__/g;
  var DEL = /~~((?:[^~]|~(?!~))+?)~~/g;

  // Code spans: text between single backticks with no backtick inside, leftmost first.
  function takeCodeSpans(s, spans) {
    var out = '';
    var from = 0;
    var i = s.indexOf('`');
    while (i >= 0) {
      var j = s.indexOf('`', i + 1);
      if (j < 0) break;
      if (j === i + 1) {
        i = j;
        continue;
      }
      spans.push(s.slice(i + 1, j));
      out += s.slice(from, i) + '\u0000' + (spans.length - 1) + '\u0000';
      from = j + 1;
      i = s.indexOf('`', from);
    }
    return out + s.slice(from);
  }

  // The next position of a character at or after `from`, remembering earlier answers so that
  // a hostile line (thousands of unclosed brackets) is still scanned in linear time.
  function finder(s) {
    var found = {};
    var asked = {};
    return function (ch, from) {
      if (asked[ch] !== undefined && asked[ch] <= from && (found[ch] < 0 || found[ch] >= from)) return found[ch];
      asked[ch] = from;
      found[ch] = s.indexOf(ch, from);
      return found[ch];
    };
  }

  // [label](target more): the trimmed label, a space and the target's first word in a muted
  // span. Never an anchor, so no target can be followed.
  function takeLinks(s, urls) {
    var next = finder(s);
    var out = '';
    var from = 0;
    var i = next('[', 0);
    while (i >= 0) {
      var close = next(']', i + 1);
      if (close < 0) break;
      var reopen = next('[', i + 1);
      if (reopen >= 0 && reopen < close) {
        i = reopen;
        continue;
      }
      if (s[close + 1] !== '(') {
        i = reopen;
        continue;
      }
      var end = next(')', close + 2);
      if (end < 0) break;
      var bracket = next(']', close + 2);
      if (bracket >= 0 && bracket < end) {
        i = reopen;
        continue;
      }
      var label = s.slice(i + 1, close).trim();
      var target = s.slice(close + 2, end).trim().split(/\s+/)[0] || '';
      var piece = label;
      if (target !== '') {
        urls.push('<span class="md-url">' + target + '</span>');
        var mark = '\u0001' + (urls.length - 1) + '\u0001';
        piece = label === '' ? mark : label + ' ' + mark;
      }
      out += s.slice(from, i) + piece;
      from = end + 1;
      i = next('[', from);
    }
    return out + s.slice(from);
  }

  function putBack(s, marker, items, before, after) {
    var out = '';
    var from = 0;
    var i = s.indexOf(marker);
    while (i >= 0) {
      var j = s.indexOf(marker, i + 1);
      if (j < 0) break;
      out += s.slice(from, i) + before + (items[Number(s.slice(i + 1, j))] || '') + after;
      from = j + 1;
      i = s.indexOf(marker, from);
    }
    return out + s.slice(from);
  }

  var MARKED = /[\u0000\u0001&<>"'`\]*_~]/;

  function inline(text) {
    // NUL and SOH mark the placeholders of code spans and link targets, which later steps must
    // not touch; the input must not be able to forge one. Each pass runs only when its marker
    // characters occur: regular expressions are the costly part in some engines.
    var s = String(text);
    if (!MARKED.test(s)) return s; // nothing to escape or mark: most table cells and many lines
    if (s.indexOf('\u0000') >= 0 || s.indexOf('\u0001') >= 0) s = s.replace(/[\u0000\u0001]/g, '');
    s = esc(s);
    var spans = [];
    var urls = [];
    if (s.indexOf('`') >= 0) s = takeCodeSpans(s, spans);
    if (s.indexOf('](') >= 0) s = takeLinks(s, urls);
    if (s.indexOf('*') >= 0) {
      if (s.indexOf('***') >= 0) s = s.replace(STRONG_EM, '<strong><em>$1</em></strong>');
      if (s.indexOf('**') >= 0) s = s.replace(STRONG, '<strong>$1</strong>');
      if (s.indexOf('*') >= 0) s = s.replace(EM, '$1<em>$2</em>');
    }
    if (s.indexOf('__') >= 0) s = s.replace(STRONG_UNDERSCORE, '$1<strong>$2</strong>');
    if (s.indexOf('~~') >= 0) s = s.replace(DEL, '<del>$1</del>');
    if (urls.length > 0) s = putBack(s, '\u0001', urls, '', '');
    if (spans.length > 0) s = putBack(s, '\u0000', spans, '<code>', '</code>');
    return s;
  }

  // ---- block pass ----

  function splitCells(line) {
    var t = line.trim();
    if (t[0] === '|') t = t.slice(1);
    if (t[t.length - 1] === '|') t = t.slice(0, -1);
    return t.split('|').map(function (c) { return c.trim(); });
  }

  function alignOf(cell) {
    var starts = cell[0] === ':';
    var ends = cell[cell.length - 1] === ':';
    if (starts && ends) return 'center';
    if (ends) return 'right';
    return '';
  }

  function cellTag(tag, text, align) {
    var style = align ? ' style="text-align:' + align + '"' : '';
    return '<' + tag + style + '>' + inline(text) + '</' + tag + '>';
  }

  function renderTable(lines, i, out) {
    var header = splitCells(lines[i]);
    var aligns = splitCells(lines[i + 1]).map(alignOf);
    var n = header.length;
    var html = '<div class="md-table-wrap"><table><thead><tr>';
    for (var c = 0; c < n; c++) html += cellTag('th', header[c], aligns[c]);
    html += '</tr></thead><tbody>';
    i += 2;
    while (i < lines.length && !isBlank(lines[i]) && lines[i].indexOf('|') >= 0) {
      var cells = splitCells(lines[i]);
      html += '<tr>';
      for (c = 0; c < n; c++) html += cellTag('td', c < cells.length ? cells[c] : '', aligns[c]);
      html += '</tr>';
      i++;
    }
    out.push(html + '</tbody></table></div>');
    return i;
  }

  function renderList(lines, i, out) {
    var first = listItem(lines[i]);
    var tag = first.tag;
    var base = indentWidth(first.indent);
    var items = []; // { text, children: [text] }
    var m;
    while (i < lines.length && (m = listItem(lines[i])) && m.tag === tag) {
      if (items.length > 0 && indentWidth(m.indent) > base) items[items.length - 1].children.push(m.text);
      else items.push({ text: m.text, children: [] });
      i++;
    }
    var html = '<' + tag + '>';
    items.forEach(function (item) {
      html += '<li>' + inline(item.text);
      if (item.children.length > 0) {
        html += '<' + tag + '>';
        item.children.forEach(function (child) { html += '<li>' + inline(child) + '</li>'; });
        html += '</' + tag + '>';
      }
      html += '</li>';
    });
    out.push(html + '</' + tag + '>');
    return i;
  }

  // The rendered top-level blocks, in order; render() joins them.
  function blocks(source) {
    var src = String(source == null ? '' : source);
    if (src.indexOf('\r') >= 0) src = src.replace(/\r\n?/g, '\n');
    var lines = src.split('\n');
    var out = [];
    var i = 0;
    while (i < lines.length) {
      var line = lines[i];
      var first = lead(line);
      var m;
      if (first === '') {
        i++;
        continue;
      }
      if ((first === '`' || first === '~') && (m = fenceOpen(line))) {
        var ch = m.ch;
        var info = m.info;
        var body = [];
        i++;
        while (i < lines.length && !isClosingFence(lines[i], ch)) body.push(lines[i++]);
        i++; // the closing line, or past the end
        var code = esc(body.join('\n'));
        if (info.toLowerCase() === 'mermaid') {
          out.push('<pre class="mermaid-src" data-mermaid="1"><code>' + code + '</code></pre>');
        } else {
          var lang = info ? ' data-lang="' + esc(info) + '"' : '';
          out.push('<pre><code' + lang + '>' + code + '</code></pre>');
        }
        continue;
      }
      if (line.indexOf('|') >= 0 && i + 1 < lines.length && lines[i + 1].indexOf('-') >= 0 && isDelimiterRow(lines[i + 1])) {
        i = renderTable(lines, i, out);
        continue;
      }
      if (first === '#' && (m = heading(line))) {
        out.push('<h' + m.level + '>' + inline(headingText(m.text)) + '</h' + m.level + '>');
        i++;
        continue;
      }
      if ((first === '-' || first === '*' || first === '_') && RULE.test(line)) {
        out.push('<hr>');
        i++;
        continue;
      }
      if (listKind(line) !== null) {
        i = renderList(lines, i, out);
        continue;
      }
      if (line[0] === '>') {
        var quoted = [];
        while (i < lines.length && lines[i][0] === '>') quoted.push(lines[i++].slice(lines[i - 1][1] === ' ' ? 2 : 1));
        out.push('<blockquote>' + inline(quoted.join(' ')) + '</blockquote>');
        continue;
      }
      var para = [];
      while (i < lines.length && !isBlank(lines[i]) && (para.length === 0 || !startsBlock(lines[i]))) {
        para.push(inline(lines[i++]));
      }
      out.push('<p>' + para.join('<br>') + '</p>');
    }
    return out;
  }

  function render(source) {
    return blocks(source).join('');
  }

  return { render: render, blocks: blocks, esc: esc };
})();
