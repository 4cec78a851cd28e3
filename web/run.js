// Running an action and the result view: the run request, waiting and streaming, the finished
// result with its buttons, the changes view, rendering and audio results.
'use strict';

// The run on screen: which run the page owns, its text so far and its result, the result view's
// switches, and the timers, frames and audio that still change the preview.
var runUi = {
  runGen: 0,
  pipeRunId: '', // the run whose events the page owns
  lastRun: null,
  pipeAcc: '',
  pipeOpts: {},
  lastResult: '',
  resultReady: false,
  destClipboard: false,
  diffOn: false,
  diffAvailable: false,
  waitTimer: null,
  streamResizeTimer: null,
  readingMode: false,
  audio: { ctx: null, buffer: null, source: null, offset: 0, startedAt: 0, playing: false, timer: null },
  streamFrame: null,
  streamTail: null, // the block that holds the unfinished end of the streamed text
  streamText: null, // its text node
  streamShown: 0, // how much of pipeAcc is on screen
  renderSlices: null, // cancels the slices of a final render still to come
};

// A failed run is shown by the error panel (failures.js), which draws its panels from the run's
// own parts; the run reaches it only through the panel's hook.
function runFailed(kind, fields) {
  callPanel('error', 'fail', kind, fields);
}

// ---------------------------------------------------------------- running an action

function runAction(row, opts) {
  opts = opts || {};
  setRunRoom(row);
  var input = shareSourceText();
  if (isBlank(input)) {
    runFailed('error', { message: t('err_nothing_selection') });
    return;
  }
  var saved = ctx.actionConfig[row.id];
  var config = isPlainObject(saved) ? Object.assign({}, saved) : {};
  if (row.variant) config[row.variant.key] = row.variant.value;
  if (!Array.isArray(row.plan) || row.plan.length === 0) {
    if (row.primaryAction === 'link') {
      log('run ' + row.id + ': no steps, ends in a link — publishing verbatim');
      openSharePanel(input, row.artifactFilename || 'note.md');
      return;
    }
    log('run ' + row.id + ': no plan — refreshing the list');
    runUi.lastRun = { row: row, input: input };
    runFailed('action_gone', {});
    return;
  }
  log('run ' + row.id + (row.variant ? ' →' + row.variant.value : '') + ' input_len=' + input.length + ' signedIn=' + !!ctx.apiToken);
  runPipeline(row, input, config, opts);
}

function runPipeline(row, input, config, opts) {
  beginResultView(row, input, opts);
  if (row.render === 'markdown') nextTick(warmRenderer); // while the run waits for its first words
  runUi.runGen++;
  var runId = 'p' + runUi.runGen;
  runUi.pipeRunId = runId;
  runUi.pipeAcc = '';
  runUi.pipeOpts = { noInstant: !!opts.noInstant };
  log('pipeline ' + runId + ': ' + row.plan.length + ' steps, input_len=' + input.length);
  Bridge.invoke('run_pipeline', {
    runId: runId, actionId: row.id, label: row.label, defHash: row.defHash, steps: row.plan, input: input, config: config,
  }).catch(function (err) {
    if (runUi.pipeRunId !== runId) return;
    var msg = errorText(err);
    log('pipeline failed to start: ' + msg);
    runFailed('error', { message: msg });
  });
}

function beginResultView(row, input, opts) {
  fire('pipeline_cancel');
  runUi.lastRun = { row: row, input: input };
  runUi.resultReady = false;
  runUi.diffOn = false;
  runUi.diffAvailable = false;
  runUi.destClipboard = false;
  stopAudio();
  show($('diff-btn'), false);
  show($('dest-chip'), false);
  show($('btn-retry'), false);
  $('result-title').textContent = row.label;
  $('result-ctx').textContent = contextLine(false);
  var preview = $('preview');
  preview.dir = 'ltr';
  $('result-status').textContent = opts.resumed ? t('hint_resumed') : '';
  showWaiting('server');
  show($('result-btns'), false);
  var lines = input.split('\n').length;
  runUi.readingMode = !ctx.replaceable || input.length > READING_INPUT_CHARS || lines > READING_INPUT_LINES;
  if (popover.view === 'result') holdGrowthFloor();
  showView('result', runUi.readingMode);
}

function stopWaiting() {
  if (runUi.waitTimer) clearTimeout(runUi.waitTimer);
  runUi.waitTimer = null;
}

function showWaiting(venue) {
  stopWaiting();
  stopPreviewUpdates();
  var model = !!(runUi.lastRun && runUi.lastRun.row.needsModel);
  var key = model ? 'step_model' : venue === 'client' ? 'step_client' : 'step_server';
  var preview = $('preview');
  preview.classList.remove('md', 'streaming');
  preview.textContent = '';
  var line = el('div', 'waiting');
  line.appendChild(el('span', 'spinner'));
  var label = el('span', 'waiting-text', t(key));
  line.appendChild(label);
  preview.appendChild(line);
  runUi.waitTimer = setTimeout(function () {
    label.textContent = t(model ? 'step_model_slow' : 'step_slow');
  }, WAIT_SLOW_MS);
}

// Streamed text is drawn at most once per frame, and only what arrived since the last frame is
// added: redrawing the whole text and reading its height for every token costs quadratic time,
// which froze the page on a result of 100 KB. The text grows in a tail block; once the tail is
// long, its finished lines move into a block of their own, so a frame lays out only the tail
// (a line break at the end of a block draws no empty line, so the split does not show).
var STREAM_PART_CHARS = 2048;

// A long markdown result goes in slice by slice, a slice a frame: the first one fills more than
// the preview shows and each later one is laid out below it, so the finished result is on
// screen at once instead of after a layout of all of it.
var RENDER_SLICE_CHARS = 10000;

function onFrame(fn) {
  if (typeof requestAnimationFrame === 'function') {
    var id = requestAnimationFrame(fn);
    return function () { cancelAnimationFrame(id); };
  }
  var timer = setTimeout(fn, 16);
  return function () { clearTimeout(timer); };
}

// Stops what would still change the preview: the next stream frame, the pending stream resize
// and the slices of a final render still to come.
function stopPreviewUpdates() {
  if (runUi.streamResizeTimer) clearTimeout(runUi.streamResizeTimer);
  runUi.streamResizeTimer = null;
  if (runUi.streamFrame) runUi.streamFrame();
  runUi.streamFrame = null;
  runUi.streamTail = null;
  runUi.streamText = null;
  if (runUi.renderSlices) runUi.renderSlices();
  runUi.renderSlices = null;
}

function scheduleStreamResize() {
  if (runUi.streamResizeTimer) return;
  runUi.streamResizeTimer = setTimeout(function () {
    runUi.streamResizeTimer = null;
    layout({ grow: true });
  }, STREAM_RESIZE_MS);
}

function scheduleStreamFrame() {
  if (!runUi.streamFrame) runUi.streamFrame = onFrame(drawStream);
}

// Plain text as blocks of about STREAM_PART_CHARS that end after a line break: a long text in
// one block costs more to lay out than the same text in parts.
function appendTextParts(box, text) {
  var from = 0;
  var cut;
  while (text.length - from > STREAM_PART_CHARS && (cut = text.indexOf('\n', from + STREAM_PART_CHARS)) >= 0) {
    box.appendChild(el('div', 'text-part', text.slice(from, cut + 1)));
    from = cut + 1;
  }
  box.appendChild(el('div', 'text-part', text.slice(from)));
}

function drawStream() {
  runUi.streamFrame = null;
  if (runUi.pipeRunId === '' || runUi.resultReady || popover.view !== 'result') return;
  var preview = $('preview');
  var fresh = !runUi.streamTail || runUi.streamTail.parentNode !== preview;
  if (!fresh && runUi.streamShown === runUi.pipeAcc.length) return;
  var follow = preview.scrollHeight - preview.scrollTop - preview.clientHeight <= 24;
  if (fresh) {
    preview.classList.remove('md');
    preview.classList.add('streaming');
    preview.textContent = '';
    runUi.streamTail = el('div', 'text-part');
    runUi.streamText = document.createTextNode(runUi.pipeAcc);
    runUi.streamTail.appendChild(runUi.streamText);
    runUi.streamTail.appendChild(el('span', 'caret'));
    preview.appendChild(runUi.streamTail);
  } else {
    runUi.streamText.appendData(runUi.pipeAcc.slice(runUi.streamShown));
  }
  runUi.streamShown = runUi.pipeAcc.length;
  var text = runUi.streamText.data;
  var cut = text.length > STREAM_PART_CHARS ? text.lastIndexOf('\n') : -1;
  if (cut >= 0) {
    preview.insertBefore(el('div', 'text-part', text.slice(0, cut + 1)), runUi.streamTail);
    runUi.streamText.data = text.slice(cut + 1);
  }
  if (follow) preview.scrollTop = preview.scrollHeight;
}

function onPipelineEvent(ev) {
  if (!isPlainObject(ev) || ev.runId !== runUi.pipeRunId || runUi.pipeRunId === '' || popover.view === 'menu') return;
  if (ev.ev === 'token' && typeof ev.t === 'string') {
    if (runUi.pipeAcc === '' ) {
      stopWaiting();
      $('result-status').textContent = '';
    }
    runUi.pipeAcc += ev.t;
    scheduleStreamFrame();
    scheduleStreamResize();
  } else if (ev.ev === 'status') {
    if (!runUi.resultReady) showWaiting(ev.venue === 'client' ? 'client' : 'server');
  } else if (ev.ev === 'fail') {
    stopWaiting();
    runFailed(typeof ev.kind === 'string' ? ev.kind : 'error', ev);
  } else if (ev.ev === 'done') {
    stopWaiting();
    if (!runUi.lastRun) return;
    if (isPlainObject(ev.audio) && typeof ev.audio.b64 === 'string') {
      completeAudioRun(ev.audio.b64);
      return;
    }
    var out = typeof ev.text === 'string' ? ev.text : runUi.pipeAcc;
    if (isBlank(out)) runFailed('error', { message: t('err_empty') });
    else completeRun(runUi.lastRun.row, runUi.lastRun.input, out);
  }
}

// When the whole trimmed result is one fenced block and nothing else, Copy and Replace put only
// the block's body.
function payload(textOut) {
  var s = textOut.trim();
  var m = /^(`{3,}|~{3,})[A-Za-z0-9_+-]*\n([\s\S]*?)\n?\1$/.exec(s);
  if (!m) return textOut;
  var inner = m[1][0] === '`' ? /^ *`{3,}/m : /^ *~{3,}/m;
  return inner.test(m[2]) ? textOut : m[2];
}

function completeRun(row, input, out) {
  runUi.lastResult = out;
  stopPreviewUpdates();
  renderPreviewFinal(out, row.render);
  log('done ' + out.length + ' chars');
  recordUse(row.key);
  if (row.artifactFilename) {
    runUi.resultReady = true;
    openSharePanel(out, row.artifactFilename);
    return;
  }
  if (ctx.replaceable && !runUi.pipeOpts.noInstant && readFlags(K.instant)[row.key] === true) {
    $('result-status').textContent = t('instant_applied');
    log('instant apply');
    popover.completing = true;
    fire('apply', { text: payload(out) });
    return;
  }
  runUi.resultReady = true;
  runUi.destClipboard = false;
  setupResultButtons(row);
  show($('btn-retry'), true);
  show($('result-btns'), true);
  var words = (input + ' ' + out).trim().split(/\s+/).filter(Boolean).length;
  runUi.diffAvailable = !isBlank(input) && words <= DIFF_MAX_WORDS;
  show($('diff-btn'), runUi.diffAvailable);
  if (runUi.diffAvailable && readFlags(K.diff)[row.key] === true) toggleDiff(true);
  show($('dest-chip'), ctx.replaceable);
  $('dest-chip').textContent = t('dest_replace');
  $('result-status').textContent = '';
  layout();
}

// A run that stopped early keeps the text that arrived as a result that can only be copied.
function showIncomplete(fields) {
  var row = runUi.lastRun && runUi.lastRun.row;
  if (!row || runUi.pipeAcc === '') {
    runFailed('error', { message: t('err_incomplete') });
    return;
  }
  runUi.lastResult = runUi.pipeAcc;
  renderPreviewFinal(runUi.pipeAcc, row.render);
  log('incomplete ' + runUi.pipeAcc.length + ' chars');
  runUi.resultReady = true;
  // Half a rewrite must never land on the selection or become a public link.
  show($('btn-replace'), false);
  show($('btn-share'), false);
  show($('dest-chip'), false);
  var copy = $('btn-copy');
  copy.querySelector('.lbl').textContent = t('result_copy_close');
  copy.classList.add('only');
  setLead(copy);
  show($('btn-retry'), true);
  show($('result-btns'), true);
  $('result-status').textContent = t(fields.code === 'out_of_pixie' ? 'hint_result_incomplete_credits' : 'hint_result_incomplete');
  copy.focus();
  layout();
}


// Labels, the filled button and the ↵ chip follow the destination and the row's primary action.
function setupResultButtons(row) {
  var replaceShown = ctx.replaceable && !runUi.destClipboard;
  var copy = $('btn-copy');
  var replace = $('btn-replace');
  var shareBtn = $('btn-share');
  show(replace, replaceShown);
  show(shareBtn, true);
  copy.querySelector('.lbl').textContent = t(replaceShown ? 'result_copy' : 'result_copy_close');
  replace.querySelector('.lbl').textContent = t('result_replace');
  shareBtn.querySelector('.lbl').textContent = t('share_action_label');
  var primary = row.primaryAction;
  copy.classList.toggle('only', !replaceShown && primary !== 'link');
  setLead(primary === 'link' ? shareBtn : primary === 'copy' ? copy : replaceShown ? replace : copy);
}

// The leading button is drawn filled and its key chip shows ↵; the others show their letters.
function setLead(lead) {
  [['btn-retry', 'R'], ['btn-copy', 'C'], ['btn-replace', 'V'], ['btn-share', 'S']].forEach(function (p) {
    var b = $(p[0]);
    b.classList.toggle('is-primary', b === lead);
    b.querySelector('kbd').textContent = b === lead ? '↵' : p[1];
  });
}

function toggleDiff(force) {
  if (!runUi.resultReady || !runUi.diffAvailable || !runUi.lastRun) return;
  runUi.diffOn = typeof force === 'boolean' ? force : !runUi.diffOn;
  var flags = readFlags(K.diff);
  if (runUi.diffOn) flags[runUi.lastRun.row.key] = true;
  else delete flags[runUi.lastRun.row.key];
  writeJSON(K.diff, flags);
  $('diff-btn').classList.toggle('on', runUi.diffOn);
  if (runUi.diffOn) renderDiff(runUi.lastRun.input, runUi.lastResult);
  else renderPreviewFinal(runUi.lastResult, runUi.lastRun.row.render);
  layout();
}

function wordDiff(a, b) {
  var x = a.split(/\s+/).filter(Boolean);
  var y = b.split(/\s+/).filter(Boolean);
  var n = x.length;
  var m = y.length;
  // lcs[i][j]: the longest common subsequence of x[i..] and y[j..].
  var lcs = [];
  for (var i = 0; i <= n; i++) lcs.push(new Uint16Array(m + 1));
  for (i = n - 1; i >= 0; i--) {
    for (var j = m - 1; j >= 0; j--) {
      lcs[i][j] = x[i] === y[j] ? lcs[i + 1][j + 1] + 1 : Math.max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  var out = [];
  i = 0;
  j = 0;
  while (i < n && j < m) {
    if (x[i] === y[j]) { out.push({ op: 'eq', w: x[i] }); i++; j++; }
    else if (lcs[i + 1][j] >= lcs[i][j + 1]) out.push({ op: 'del', w: x[i++] });
    else out.push({ op: 'ins', w: y[j++] });
  }
  while (i < n) out.push({ op: 'del', w: x[i++] });
  while (j < m) out.push({ op: 'ins', w: y[j++] });
  return out;
}

function renderDiff(input, out) {
  stopPreviewUpdates();
  var preview = $('preview');
  preview.classList.remove('md', 'streaming');
  preview.textContent = '';
  preview.dir = textDirection(out);
  var box = el('div', 'diff');
  wordDiff(input, out).forEach(function (part, k) {
    if (k > 0) box.appendChild(document.createTextNode(' '));
    if (part.op === 'eq') box.appendChild(document.createTextNode(part.w));
    else box.appendChild(el(part.op === 'del' ? 'del' : 'ins', null, part.w));
  });
  preview.appendChild(box);
}

function toggleDest() {
  if (!runUi.resultReady || !ctx.replaceable || !runUi.lastRun) return;
  runUi.destClipboard = !runUi.destClipboard;
  setupResultButtons(runUi.lastRun.row);
  $('btn-copy').classList.toggle('only', runUi.destClipboard);
  var lead = runUi.destClipboard ? $('btn-copy') : $('btn-replace');
  setLead(lead);
  $('dest-chip').textContent = t(runUi.destClipboard ? 'dest_clipboard' : 'dest_replace');
  lead.focus();
  layout();
}

function retry() {
  if (runUi.lastRun) runAction(runUi.lastRun.row, { noInstant: true });
}

function doCopy() {
  if (!runUi.resultReady || popover.completing) return;
  popover.completing = true;
  fire('set_clipboard_result', { text: payload(runUi.lastResult) });
}

function doReplace() {
  if (!runUi.resultReady || popover.completing || !isShown($('btn-replace'))) return;
  popover.completing = true;
  fire('apply', { text: payload(runUi.lastResult) });
}

function doShare() {
  if (!runUi.resultReady || !runUi.lastRun || !isShown($('btn-share'))) return;
  openSharePanel(runUi.lastResult, runUi.lastRun.row.artifactFilename || 'note.md');
}

// ---------------------------------------------------------------- keys of the result view

function resultKey(ev) {
  var key = ev.key;
  var preview = $('preview');
  var audioResult = !!runUi.audio.buffer && runUi.resultReady && runUi.lastResult === '';
  if (key === ' ' && audioResult) {
    ev.preventDefault();
    toggleAudio();
    return;
  }
  var line = Math.max(40, Math.round(0.18 * preview.clientHeight));
  var page = Math.max(80, Math.round(0.9 * preview.clientHeight));
  var scroll = { ArrowDown: line, ArrowUp: -line, PageDown: page, PageUp: -page }[key];
  if (scroll) {
    ev.preventDefault();
    preview.scrollTop += scroll;
    return;
  }
  if (key === 'Home' || key === 'End') {
    ev.preventDefault();
    preview.scrollTop = key === 'Home' ? 0 : preview.scrollHeight;
    return;
  }
  if (!runUi.resultReady || ev.ctrlKey || ev.metaKey || ev.altKey) return;
  var k = key.toLowerCase();
  if (k === 'r') { ev.preventDefault(); retry(); return; }
  if (audioResult) return;
  if (key === 'Enter' && keysUi.kfocus === 0) {
    ev.preventDefault();
    if (isShown($('btn-replace'))) doReplace();
    else doCopy();
  } else if (k === 'c') { ev.preventDefault(); doCopy(); }
  else if (k === 'v') { ev.preventDefault(); doReplace(); }
  else if (k === 's') { ev.preventDefault(); doShare(); }
  else if (k === 'd') { ev.preventDefault(); toggleDiff(); }
}

// ---------------------------------------------------------------- ending a run

// Stops the run: its events are no longer the page's, and its audio stops.
function dropRun() {
  runUi.pipeRunId = '';
  fire('pipeline_cancel');
  stopAudio();
}

registerPanel('result', {
  key: resultKey,
  // Every open starts without a run: the last one is cancelled and forgotten.
  reset: function () {
    fire('pipeline_cancel');
    runUi.runGen++;
    runUi.pipeRunId = '';
    stopWaiting();
    stopPreviewUpdates();
    stopAudio();
    runUi.lastRun = null;
    runUi.resultReady = false;
    runUi.destClipboard = false;
    runUi.diffOn = false;
    runUi.diffAvailable = false;
  },
  back: function () {
    dropRun();
    stopWaiting();
    stopPreviewUpdates();
    runUi.resultReady = false;
  },
  closing: dropRun,
  // What the window's size follows: the reading layout, and a result still to come.
  sizing: function () {
    return { reading: runUi.readingMode, pending: !runUi.resultReady };
  },
  // While text streams in, a grown panel is sized by the stream's own pace.
  panelResized: function () {
    if (runUi.resultReady || runUi.pipeRunId === '') return false;
    scheduleStreamResize();
    return true;
  },
});

// ---------------------------------------------------------------- result rendering

function textDirection(s) {
  return Hooks.isRtl(s) ? 'rtl' : 'ltr';
}

function renderPreviewFinal(out, mode) {
  stopPreviewUpdates();
  var preview = $('preview');
  var md = mode === 'markdown' && typeof Markdown === 'object' && Markdown;
  preview.scrollTop = 0; // before the new content: scrolling lays the box out at once
  preview.classList.remove('streaming');
  preview.classList.toggle('md', !!md);
  if (md) insertSlices(preview, Markdown.blocks(out)); // the renderer escapes every input character
  else {
    preview.textContent = '';
    appendTextParts(preview, out);
  }
  preview.dir = textDirection(out);
}

function insertSlices(preview, blocks) {
  preview.textContent = '';
  var i = 0;
  (function next() {
    runUi.renderSlices = null;
    var html = '';
    while (i < blocks.length && (html === '' || html.length + blocks[i].length <= RENDER_SLICE_CHARS)) html += blocks[i++];
    preview.insertAdjacentHTML('beforeend', html);
    if (i < blocks.length) runUi.renderSlices = onFrame(next);
    else drawDiagrams(preview);
  })();
}

function drawDiagrams(preview) {
  if (typeof Mermaid !== 'object' || !Mermaid) return;
  Mermaid.hydrate(preview).then(function (n) {
    if (n > 0) {
      log('mermaid: drew ' + n);
      layout();
    }
  });
}

// The renderer's first calls run its code cold (compiled, then optimised only as it runs),
// which made the first long result take twice as long as the next ones. Renders of a sample
// that takes every path, while the popover is idle, take that cost before a result waits for
// it: several small ones after the page loads, each in a task of its own (the engine optimises
// code by how often it ran, across calls; "after the current tick" runs in a hidden window too,
// where timers wait about a second each), and one while a markdown run waits for its words.
var RENDERER_SAMPLE = (function () {
  var part = '# Title\n## Part *one* and `code`\nA line with **bold**, ***both***, *em*, __strong__, ~~gone~~,\n' +
    'a [link](https://example.org/x "t") and <tags> & "quotes".\n\n- item\n  - child\n* star\n1. first\n2) second\n\n' +
    '> quoted **text**\n> more\n\n| a | b | c |\n|:--|:-:|--:|\n| 1 | `2` | **3** |\n| short |\n\n' +
    '```js\nlet x = 1 < 2;\n```\n~~~mermaid\ngraph TD; A-->B\n~~~\n---\n\n';
  var text = '';
  for (var i = 0; i < 40; i++) text += part;
  return text;
})();
var RENDERER_WARM_RENDERS = 10;

function warmRenderer() {
  if (typeof Markdown !== 'object' || !Markdown) return;
  try {
    Markdown.render(RENDERER_SAMPLE);
  } catch (e) {}
}

function warmRendererWhileIdle(left) {
  warmRenderer();
  if (left > 1) nextTick(function () { warmRendererWhileIdle(left - 1); });
}

// ---------------------------------------------------------------- audio results

function stopAudio() {
  if (runUi.audio.source) {
    try { runUi.audio.source.onended = null; runUi.audio.source.stop(); } catch (e) {}
  }
  runUi.audio.source = null;
  runUi.audio.playing = false;
  if (runUi.audio.timer) clearInterval(runUi.audio.timer);
  runUi.audio.timer = null;
}

function mmss(sec) {
  sec = Math.max(0, Math.floor(sec));
  var s = sec % 60;
  return Math.floor(sec / 60) + ':' + (s < 10 ? '0' : '') + s;
}

function audioPosition() {
  if (!runUi.audio.buffer) return 0;
  if (!runUi.audio.playing) return runUi.audio.offset;
  return Math.min(runUi.audio.buffer.duration, runUi.audio.offset + runUi.audio.ctx.currentTime - runUi.audio.startedAt);
}

function paintPlayer() {
  var btn = $('audio-btn');
  if (!btn || !runUi.audio.buffer) return;
  setGlyph(btn, runUi.audio.playing ? '⏸' : '▶');
  btn.setAttribute('aria-label', t(runUi.audio.playing ? 'audio_pause' : 'audio_play'));
  var pos = audioPosition();
  $('audio-bar').style.width = (runUi.audio.buffer.duration > 0 ? (100 * pos) / runUi.audio.buffer.duration : 0) + '%';
  $('audio-time').textContent = mmss(pos) + ' / ' + mmss(runUi.audio.buffer.duration);
}

function playAudio() {
  if (!runUi.audio.buffer) return;
  if (runUi.audio.offset >= runUi.audio.buffer.duration - 0.05) runUi.audio.offset = 0;
  var src = runUi.audio.ctx.createBufferSource();
  src.buffer = runUi.audio.buffer;
  src.connect(runUi.audio.ctx.destination);
  src.onended = function () {
    if (runUi.audio.source !== src) return;
    runUi.audio.playing = false;
    runUi.audio.offset = runUi.audio.buffer.duration;
    runUi.audio.source = null;
    paintPlayer();
  };
  runUi.audio.source = src;
  runUi.audio.startedAt = runUi.audio.ctx.currentTime;
  runUi.audio.playing = true;
  src.start(0, runUi.audio.offset);
  if (!runUi.audio.timer) runUi.audio.timer = setInterval(paintPlayer, 250);
  paintPlayer();
}

function toggleAudio() {
  if (!runUi.audio.buffer) return;
  if (runUi.audio.playing) {
    runUi.audio.offset = audioPosition();
    var src = runUi.audio.source;
    runUi.audio.source = null;
    runUi.audio.playing = false;
    try { src.stop(); } catch (e) {}
    paintPlayer();
  } else playAudio();
}

function completeAudioRun(b64) {
  var bytes;
  try {
    var bin = atob(b64);
    bytes = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    var AC = window.AudioContext || window.webkitAudioContext;
    if (!runUi.audio.ctx) runUi.audio.ctx = new AC();
  } catch (e) {
    runFailed('error', { message: t('err_empty') });
    return;
  }
  var row = runUi.lastRun.row;
  var runId = runUi.pipeRunId;
  runUi.audio.ctx.decodeAudioData(bytes.buffer).then(function (buffer) {
    if (runId !== runUi.pipeRunId) return;
    runUi.audio.buffer = buffer;
    runUi.audio.offset = 0;
    runUi.lastResult = '';
    runUi.resultReady = true;
    recordUse(row.key);
    var preview = $('preview');
    preview.classList.remove('md', 'streaming');
    preview.textContent = '';
    var player = el('div', 'player');
    var btn = el('button', 'audio-btn', '▶');
    btn.id = 'audio-btn';
    btn.addEventListener('click', toggleAudio);
    var track = el('div', 'audio-track');
    var bar = el('div', 'audio-bar');
    bar.id = 'audio-bar';
    track.appendChild(bar);
    var time = el('span', 'audio-time');
    time.id = 'audio-time';
    player.appendChild(btn);
    player.appendChild(track);
    player.appendChild(time);
    preview.appendChild(player);
    ['btn-replace', 'btn-copy', 'btn-share', 'diff-btn', 'dest-chip'].forEach(function (id) { show($(id), false); });
    show($('btn-retry'), true);
    show($('result-btns'), true);
    $('result-status').textContent = t('audio_result');
    playAudio();
    layout();
  }, function () {
    if (runId === runUi.pipeRunId) runFailed('error', { message: t('err_empty') });
  });
}
