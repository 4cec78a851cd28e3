// The receipts panel: the local ledger of runs, newest first, and the lines of one run. Pixie
// (metered on this device) and credits (billed by the server) are two units and are never added
// together.
'use strict';

var receiptsUi = { entries: [], sel: 0, entry: null };

function finiteNumber(v) {
  return typeof v === 'number' && isFinite(v);
}

function receiptName(e) {
  if (typeof e.label === 'string' && e.label) return e.label;
  if (typeof e.action_id === 'string' && e.action_id) return e.action_id;
  return '?';
}

function two(n) {
  return (n < 10 ? '0' : '') + n;
}

function receiptTime(ts, now) {
  if (!finiteNumber(ts) || ts <= 0) return '';
  var d = new Date(ts * 1000);
  var today = now || new Date();
  if (d.toDateString() === today.toDateString()) return two(d.getHours()) + ':' + two(d.getMinutes());
  try {
    return d.toLocaleDateString(currentLang, { month: 'short', day: 'numeric' });
  } catch (e) {
    return d.toDateString().slice(4, 10);
  }
}

function serverReceipts(e) {
  return Array.isArray(e.server_receipts) ? e.server_receipts.filter(isPlainObject) : [];
}

function serverCredits(r) {
  return finiteNumber(r.total_credits) ? r.total_credits : finiteNumber(r.credits) ? r.credits : null;
}

// The credits the server billed, or null when no server receipt carries a number.
function serverCreditSum(e) {
  var sum = null;
  serverReceipts(e).forEach(function (r) {
    var c = serverCredits(r);
    if (c !== null) sum = (sum || 0) + c;
  });
  return sum;
}

function receiptTotal(e) {
  if (e.settlement === 'measured') return t('receipt_free');
  var sum = serverCreditSum(e);
  return sum === null ? t('receipt_settled') : fmtNum(sum) + ' ' + t('credits_word');
}

function linesOf(v) {
  return Array.isArray(v) ? v.filter(isPlainObject) : [];
}

function lineLabel(line) {
  var kind = typeof line.kind === 'string' ? line.kind : '?';
  var label = t('line_' + kind);
  if (label === 'line_' + kind) label = kind; // an unfamiliar kind prints as it is
  if (typeof line.detail === 'string' && line.detail) label += ' ' + line.detail;
  var meta = line.meta;
  if (isPlainObject(meta) && typeof meta.key_source === 'string' && meta.key_source) {
    var src = t('key_source_' + meta.key_source);
    label += ' · ' + (src === 'key_source_' + meta.key_source ? meta.key_source : src);
  }
  return label;
}

function lineValue(line) {
  if (finiteNumber(line.credits)) return fmtNum(line.credits) + ' ' + t('credits_word');
  return fmtNum(finiteNumber(line.pixie) ? line.pixie : 0) + ' ' + t('pixie_word');
}

function openReceiptsPanel() {
  return Bridge.invoke('receipts_list', {}).then(function (list) {
    return Array.isArray(list) ? list.filter(isPlainObject) : [];
  }, function () { return []; }).then(function (entries) {
    receiptsUi = { entries: entries, sel: 0, entry: null };
    $('receipts-back').title = t('back');
    showView('receipts', false);
    renderReceipts();
  });
}

function receiptRow(icon, name, value, cls) {
  var r = el('div', 'row rrow' + (cls ? ' ' + cls : ''));
  r.appendChild(setGlyph(el('span', 'icon'), icon));
  r.appendChild(el('span', 'label', name));
  if (value) r.appendChild(el('span', 'value', value));
  return r;
}

function renderReceipts() {
  var list = $('receipts-list');
  list.textContent = '';
  var e = receiptsUi.entry;
  if (!e) {
    $('receipts-title').textContent = t('receipts_title');
    $('receipts-sub').textContent = '';
    show($('receipts-sub'), false);
    $('receipts-hint').textContent = t('receipts_hint');
    if (receiptsUi.entries.length === 0) list.appendChild(el('div', 'row empty-row', t('receipts_empty')));
    receiptsUi.entries.forEach(function (entry, i) {
      var value = [receiptTime(entry.ts), receiptTotal(entry)].filter(Boolean).join(' · ');
      var r = receiptRow('▤', receiptName(entry), value, i === receiptsUi.sel ? 'selected' : '');
      r.appendChild(el('span', 'chev', '›'));
      r.dataset.i = String(i);
      list.appendChild(r);
    });
  } else {
    $('receipts-title').textContent = receiptName(e);
    var sub = [receiptTime(e.ts), typeof e.venue === 'string' ? e.venue : '', receiptTotal(e)].filter(Boolean).join(' · ');
    $('receipts-sub').textContent = sub;
    show($('receipts-sub'), true);
    $('receipts-hint').textContent = t('receipts_detail_hint');
    var local = linesOf(e.lines);
    local.forEach(function (line) { list.appendChild(receiptRow('·', lineLabel(line), lineValue(line), 'static')); });
    if (local.length > 0) {
      var pixie = finiteNumber(e.total_pixie) ? e.total_pixie : 0;
      list.appendChild(receiptRow('', t('receipt_total'), fmtNum(pixie) + ' ' + t('pixie_word'), 'static total'));
    }
    var servers = serverReceipts(e);
    servers.forEach(function (r) {
      linesOf(r.lines).forEach(function (line) { list.appendChild(receiptRow('·', lineLabel(line), lineValue(line), 'static')); });
    });
    var credits = serverCreditSum(e);
    if (credits !== null) list.appendChild(receiptRow('', t('receipt_total'), fmtNum(credits) + ' ' + t('credits_word'), 'static total'));
    if (servers.length > 0) list.appendChild(el('div', 'srow-note', t('receipt_server_note')));
  }
  layout();
}

function openReceiptEntry(i) {
  var e = receiptsUi.entries[i];
  if (!e) return;
  receiptsUi.sel = i;
  receiptsUi.entry = e;
  renderReceipts();
  $('receipts-list').scrollTop = 0;
}

function receiptsBack() {
  if (receiptsUi.entry) {
    receiptsUi.entry = null;
    renderReceipts();
    return;
  }
  returnToSettings();
}

function receiptsKey(ev) {
  if (receiptsUi.entry || keysUi.kfocus !== 0) return;
  var n = receiptsUi.entries.length;
  if ((ev.key === 'ArrowDown' || ev.key === 'ArrowUp') && n > 0) {
    ev.preventDefault();
    receiptsUi.sel = (receiptsUi.sel + (ev.key === 'ArrowDown' ? 1 : -1) + n) % n;
    var rows = $('receipts-list').querySelectorAll('.rrow');
    for (var k = 0; k < rows.length; k++) rows[k].classList.toggle('selected', k === receiptsUi.sel);
    if (rows[receiptsUi.sel] && rows[receiptsUi.sel].scrollIntoView) rows[receiptsUi.sel].scrollIntoView({ block: 'nearest' });
  } else if (ev.key === 'Enter') {
    ev.preventDefault();
    openReceiptEntry(receiptsUi.sel);
  }
}

function receiptsRing() {
  return [null, $('receipts-back')];
}

registerPanel('receipts', { ring: receiptsRing, key: receiptsKey, escape: receiptsBack, open: openReceiptsPanel });

$('receipts-back').addEventListener('click', receiptsBack);
$('receipts-list').addEventListener('click', function (ev) {
  var r = ev.target.closest && ev.target.closest('.rrow[data-i]');
  if (r && !receiptsUi.entry) openReceiptEntry(Number(r.dataset.i));
});
