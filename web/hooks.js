// Content rules of actions: facts about the text the popover is about to act on, rules over those
// facts, and the English sentence of every rule. Rules are data from a pack author, never code:
// they can only name the signals computed here, so a stranger's pack influences the list no
// further than this module lets it. Nothing here touches the rest of the page.
var Hooks = (function () {
  'use strict';

  var SIGNALS = [
    'chars', 'words', 'lines', 'markdown', 'table', 'list', 'code', 'url_only', 'email_thread',
    'question', 'rtl', 'from_clipboard', 'replaceable', 'image', 'image_pixels', 'hash_shape',
    'numeric_identifier', 'hex_quantity', 'rpc_method_name', 'regex_shape',
  ];
  var NUMERIC = ['chars', 'words', 'lines', 'image_pixels'];
  var BOOST_CAP = 100;

  // Signals run between the trigger and the visible popover: line patterns scan only this much.
  var HEAD_CHARS = 4000;
  var TOKEN_MAX = 512;

  var FENCE_LINE = /^\s*(```|~~~)/;
  var HEADING_LINE = /^\s{0,3}#{1,6}\s+\S/;
  var BULLET_LINE = /^\s*[-*+]\s+\S/;
  var NUMBERED_LINE = /^\s*\d+[.)]\s+\S/;
  var TABLE_ROW_LINE = /^\s*\|.*\|\s*$/;
  var TABLE_DELIM_LINE = /^\s*\|?\s*:?-{2,}:?\s*(\|\s*:?-{2,}:?\s*)+\|?\s*$/;
  var QUOTED_LINE = /^\s*>\s?\S/;
  var REPLY_LINE = /^\s*On .{0,80}\bwrote:\s*$/;
  var MAIL_HEADER_LINE = /^\s*(From|To|Cc|Subject|Sent|Date):\s+\S/;

  var CODE_WORD = /\b(function|const|let|var|class|import|export|return|if|else|for|while|def|async|await|public|private|struct|impl|fn|SELECT|INSERT|UPDATE|WHERE)\b/;
  var CODE_PUNCT = /[{}();=<>[\]]/g;
  var ASCII_LETTER = /[A-Za-z]/g;

  // Token shapes: every quantifier bounded, and the token itself at most TOKEN_MAX long.
  var HASH_SHAPE = /^(0x)?[0-9a-fA-F]{64}$/;
  var NUMERIC_ID = /^[0-9]{1,20}$/;
  var HEX_QUANTITY = /^0x[0-9a-fA-F]{1,63}$/;
  var RPC_METHOD = /^[a-z][a-z0-9]{0,15}_[A-Za-z][A-Za-z0-9_]{0,63}$/;
  var REGEX_SHAPE = /^\/[^\n]{1,400}\/[dgimsuvy]{0,8}$/;
  var URL_ONLY = /^https?:\/\/\S+$/i;

  var RTL_LETTERS = /[\u0590-\u05FF\u0600-\u06FF\u0700-\u074F\u0750-\u077F\u08A0-\u08FF\uFB1D-\uFDFF\uFE70-\uFEFF]/g;
  var LATIN_LETTERS = /[A-Za-z\u00C0-\u024F]/g;

  function count(text, re) {
    var m = text.match(re);
    return m ? m.length : 0;
  }

  function anyLine(lines, re) {
    for (var i = 0; i < lines.length; i++) if (re.test(lines[i])) return true;
    return false;
  }

  // True when the text holds more right-to-left letters than Latin letters, and at least one.
  function isRtl(text) {
    var rtl = count(text, RTL_LETTERS);
    return rtl > 0 && rtl > count(text, LATIN_LETTERS);
  }

  function looksLikeCode(head, lines) {
    if (anyLine(lines, FENCE_LINE)) return true;
    if (!CODE_WORD.test(head)) return false;
    var letters = Math.max(1, count(head, ASCII_LETTER));
    return count(head, CODE_PUNCT) / letters > 0.05;
  }

  function signalsFor(text, ctx) {
    text = typeof text === 'string' ? text : '';
    ctx = ctx || {};
    var trimmed = text.trim();
    var head = text.slice(0, HEAD_CHARS);
    var lines = head.split('\n');
    var token = trimmed.length <= TOKEN_MAX ? trimmed : '';

    var table = anyLine(lines, TABLE_ROW_LINE) && anyLine(lines, TABLE_DELIM_LINE);
    var list = anyLine(lines, BULLET_LINE) || anyLine(lines, NUMBERED_LINE);
    var pixels = ctx.clipboardImagePixels;
    return {
      chars: text.length,
      words: trimmed === '' ? 0 : trimmed.split(/\s+/).length,
      lines: text.split('\n').length,
      markdown: table || anyLine(lines, FENCE_LINE) || anyLine(lines, HEADING_LINE) || list,
      table: table,
      list: list,
      code: looksLikeCode(head, lines),
      url_only: URL_ONLY.test(trimmed),
      email_thread: anyLine(lines, QUOTED_LINE) || anyLine(lines, REPLY_LINE) || anyLine(lines, MAIL_HEADER_LINE),
      question: trimmed.slice(-1) === '?',
      rtl: isRtl(head),
      from_clipboard: !ctx.hasSelection,
      replaceable: !!ctx.replaceable,
      image: !!ctx.clipboardImage,
      image_pixels: typeof pixels === 'number' && isFinite(pixels) ? pixels : 0,
      hash_shape: token !== '' && HASH_SHAPE.test(token),
      numeric_identifier: token !== '' && NUMERIC_ID.test(token),
      hex_quantity: token !== '' && HEX_QUANTITY.test(token),
      rpc_method_name: token !== '' && RPC_METHOD.test(token),
      regex_shape: token !== '' && REGEX_SHAPE.test(token),
    };
  }

  function has(obj, key) {
    return Object.prototype.hasOwnProperty.call(obj, key);
  }

  function isObject(v) {
    return v !== null && typeof v === 'object' && !Array.isArray(v);
  }

  function known(name) {
    return typeof name === 'string' && SIGNALS.indexOf(name) >= 0;
  }

  function holds(cond, signals) {
    if (!isObject(cond) || !known(cond.signal) || !isObject(signals) || !has(signals, cond.signal)) return false;
    var value = signals[cond.signal];
    if (has(cond, 'is')) return value === cond.is;
    if (has(cond, 'gte')) return typeof value === 'number' && typeof cond.gte === 'number' && value >= cond.gte;
    if (has(cond, 'lte')) return typeof value === 'number' && typeof cond.lte === 'number' && value <= cond.lte;
    return false;
  }

  function fires(rule, signals) {
    if (!isObject(rule) || !Array.isArray(rule.when) || rule.when.length === 0) return false;
    for (var i = 0; i < rule.when.length; i++) if (!holds(rule.when[i], signals)) return false;
    return true;
  }

  function finite(v) {
    return typeof v === 'number' && isFinite(v);
  }

  function evaluate(rules, signals) {
    var out = { show: true, boost: 0 };
    if (!Array.isArray(rules)) return out;
    for (var i = 0; i < rules.length; i++) {
      var rule = rules[i];
      if (!fires(rule, signals)) continue;
      if (rule.show === false) out.show = false;
      if (finite(rule.boost)) out.boost += rule.boost;
    }
    out.boost = Math.max(-BOOST_CAP, Math.min(BOOST_CAP, out.boost));
    return out;
  }

  var NOUNS = { chars: 'characters', words: 'words', lines: 'lines', image_pixels: 'pixels of image' };
  var SENTENCES = {
    markdown: ['the text looks like markdown', 'the text does not look like markdown'],
    table: ['the text is already a table', 'the text is not already a table'],
    list: ['the text is a list', 'the text is not a list'],
    code: ['the text looks like code', 'the text does not look like code'],
    url_only: ['the text is just a link', 'the text is not just a link'],
    email_thread: ['the text looks like an email thread', 'the text does not look like an email thread'],
    question: ['the text ends in a question', 'the text does not end in a question'],
    rtl: ['the text is right-to-left', 'the text is not right-to-left'],
    from_clipboard: ['the text came from the clipboard', 'the text did not come from the clipboard'],
    replaceable: ['the selection can be replaced', 'the selection cannot be replaced'],
    image: ['there is an image on the clipboard', 'there is no image on the clipboard'],
    hash_shape: ['the text is a 32-byte hex hash', 'the text is not a 32-byte hex hash'],
    numeric_identifier: ['the text is a plain number', 'the text is not a plain number'],
    hex_quantity: ['the text is a hex quantity', 'the text is not a hex quantity'],
    rpc_method_name: ['the text is a JSON-RPC method name', 'the text is not a JSON-RPC method name'],
    regex_shape: ['the text is a regular expression', 'the text is not a regular expression'],
  };

  // The condition's phrase, or null when it cannot be said in English.
  function describeCondition(cond) {
    if (!isObject(cond) || !known(cond.signal)) return null;
    var name = cond.signal;
    if (has(NOUNS, name)) {
      if (has(cond, 'gte') && finite(cond.gte)) return 'there are ' + cond.gte + ' ' + NOUNS[name] + ' or more';
      if (has(cond, 'lte') && finite(cond.lte)) return 'there are ' + cond.lte + ' ' + NOUNS[name] + ' or fewer';
      return null;
    }
    if (!has(SENTENCES, name) || !has(cond, 'is')) return null;
    if (cond.is === true) return SENTENCES[name][0];
    if (cond.is === false) return SENTENCES[name][1];
    return null;
  }

  function describe(rules) {
    var out = [];
    if (!Array.isArray(rules)) return out;
    for (var i = 0; i < rules.length; i++) {
      var rule = rules[i];
      if (!isObject(rule) || !Array.isArray(rule.when) || rule.when.length === 0) continue;
      var parts = [];
      for (var j = 0; j < rule.when.length; j++) {
        var phrase = describeCondition(rule.when[j]);
        if (phrase === null) { parts = null; break; }
        parts.push(phrase);
      }
      if (parts === null) continue;
      var condition = parts.join(' and ');
      if (rule.show === false) out.push('Hidden unless you search for it, when ' + condition + '.');
      else if (finite(rule.boost) && rule.boost > 0) out.push('Moves up when ' + condition + '.');
      else if (finite(rule.boost) && rule.boost < 0) out.push('Moves down when ' + condition + '.');
    }
    return out;
  }

  return {
    SIGNALS: SIGNALS, NUMERIC: NUMERIC, BOOST_CAP: BOOST_CAP,
    signalsFor: signalsFor, evaluate: evaluate, describe: describe, isRtl: isRtl,
  };
})();
