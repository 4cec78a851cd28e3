// The program's own markdown renderer for finished results. Its input is model output, so it is
// treated as hostile: every character of the input is escaped before it is placed in markup, the
// only tags emitted are the ones built here, no anchor is ever produced and raw HTML in the input
// comes out as visible text.
var Markdown = (function () {
  'use strict';

  var ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

  var SPECIAL = /[&<>"']/;

  function esc(text) {
    var s = String(text);
    return SPECIAL.test(s) ? s.replace(/[&<>"']/g, function (c) { return ESCAPES[c]; }) : s;
  }

  var FENCE_OPEN = /^[ \t]*(`{3,}|~{3,})[ \t]*([A-Za-z0-9_+-]*)[ \t]*$/;
  var DELIM_ROW = /^[ \t]*\|?[ \t]*:?-+:?[ \t]*(\|[ \t]*:?-+:?[ \t]*)*\|?[ \t]*$/;
  var HEADING = /^ {0,3}(#{1,6})[ \t]+(.*)$/;
  var RULE = /^ {0,3}([-*_])([ \t]*\1){2,}[ \t]*$/;
  var BULLET = /^([ \t]*)[-*+][ \t]+(.*)$/;
  var NUMBERED = /^([ \t]*)[0-9]+[.)][ \t]+(.*)$/;
  var QUOTE = /^>/;

  function isBlank(line) {
    return /^\s*$/.test(line);
  }

  function isClosingFence(line, ch) {
    var t = line.trim();
    if (t.length < 3) return false;
    for (var i = 0; i < t.length; i++) if (t[i] !== ch) return false;
    return /^[ \t]*\S+[ \t]*$/.test(line);
  }

  function listKind(line) {
    if (BULLET.test(line)) return 'ul';
    if (NUMBERED.test(line)) return 'ol';
    return null;
  }

  function startsBlock(line) {
    return listKind(line) !== null || HEADING.test(line) || QUOTE.test(line) || FENCE_OPEN.test(line);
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
  var LINK = /\[([^[\]]*)\]\(([^)\]]*)\)/g;
  var CODE_SPAN = /`([^`]+)`/g;

  function inline(text) {
    // NUL and SOH mark the placeholders of code spans and link targets, which later steps must
    // not touch; the input must not be able to forge one. Each pass runs only when its marker
    // character occurs, which keeps long results cheap.
    var s = String(text);
    if (/[\u0000\u0001]/.test(s)) s = s.replace(/[\u0000\u0001]/g, '');
    s = esc(s);
    var spans = [];
    var urls = [];
    if (s.indexOf('`') >= 0) {
      s = s.replace(CODE_SPAN, function (_, body) {
        spans.push(body);
        return '\u0000' + (spans.length - 1) + '\u0000';
      });
    }
    if (s.indexOf('](') >= 0) {
      s = s.replace(LINK, function (_, label, inside) {
        var target = inside.trim().split(/\s+/)[0] || '';
        label = label.trim();
        if (target === '') return label;
        urls.push('<span class="md-url">' + target + '</span>');
        var url = '\u0001' + (urls.length - 1) + '\u0001';
        return label === '' ? url : label + ' ' + url;
      });
    }
    if (s.indexOf('*') >= 0) {
      s = s.replace(STRONG_EM, '<strong><em>$1</em></strong>');
      s = s.replace(STRONG, '<strong>$1</strong>');
      s = s.replace(EM, '$1<em>$2</em>');
    }
    if (s.indexOf('__') >= 0) s = s.replace(STRONG_UNDERSCORE, '$1<strong>$2</strong>');
    if (s.indexOf('~~') >= 0) s = s.replace(DEL, '<del>$1</del>');
    if (urls.length > 0) s = s.replace(/\u0001(\d+)\u0001/g, function (_, i) { return urls[Number(i)] || ''; });
    if (spans.length > 0) {
      s = s.replace(/\u0000(\d+)\u0000/g, function (_, i) {
        return '<code>' + (spans[Number(i)] || '') + '</code>';
      });
    }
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
    var tag = listKind(lines[i]);
    var re = tag === 'ul' ? BULLET : NUMBERED;
    var base = indentWidth(re.exec(lines[i])[1]);
    var items = []; // { text, children: [text] }
    while (i < lines.length && listKind(lines[i]) === tag) {
      var m = re.exec(lines[i]);
      if (items.length > 0 && indentWidth(m[1]) > base) items[items.length - 1].children.push(m[2]);
      else items.push({ text: m[2], children: [] });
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

  function render(source) {
    var lines = String(source == null ? '' : source).replace(/\r\n?/g, '\n').split('\n');
    var out = [];
    var i = 0;
    while (i < lines.length) {
      var line = lines[i];
      var m;
      if ((m = FENCE_OPEN.exec(line))) {
        var ch = m[1][0];
        var info = m[2];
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
      if (line.indexOf('|') >= 0 && i + 1 < lines.length && DELIM_ROW.test(lines[i + 1])) {
        i = renderTable(lines, i, out);
        continue;
      }
      if ((m = HEADING.exec(line))) {
        var level = m[1].length;
        var text = m[2].replace(/[ \t]+#+[ \t]*$/, '').replace(/^#+[ \t]*$/, '').trim();
        out.push('<h' + level + '>' + inline(text) + '</h' + level + '>');
        i++;
        continue;
      }
      if (RULE.test(line)) {
        out.push('<hr>');
        i++;
        continue;
      }
      if (listKind(line) !== null) {
        i = renderList(lines, i, out);
        continue;
      }
      if (QUOTE.test(line)) {
        var quoted = [];
        while (i < lines.length && QUOTE.test(lines[i])) quoted.push(lines[i++].replace(/^> ?/, ''));
        out.push('<blockquote>' + inline(quoted.join(' ')) + '</blockquote>');
        continue;
      }
      if (isBlank(line)) {
        i++;
        continue;
      }
      var para = [];
      while (i < lines.length && !isBlank(lines[i]) && (para.length === 0 || !startsBlock(lines[i]))) {
        para.push(inline(lines[i++]));
      }
      out.push('<p>' + para.join('<br>') + '</p>');
    }
    return out.join('');
  }

  return { render: render, esc: esc };
})();
