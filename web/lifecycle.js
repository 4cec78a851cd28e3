// Opening and closing the popover: the open sequence, switching panels, going back to the list,
// the ways the popover closes, and telling a window drag from the user leaving.
'use strict';

// ---------------------------------------------------------------- switching panels

// Exactly one panel is visible; the others carry the class "hidden".
function showView(name, reading) {
  if (name !== state.view || !!reading !== document.body.classList.contains('reading')) dropGrowthFloor();
  state.view = name;
  document.body.classList.toggle('reading', !!reading);
  var sections = document.querySelectorAll('.view');
  for (var i = 0; i < sections.length; i++) show(sections[i], sections[i].getAttribute('data-view') === name);
  resetRing();
  layout();
}

// ---------------------------------------------------------------- opening

function onOpen(payload) {
  var gen = ++state.openGen;
  document.body.classList.remove('shown');

  state.completing = false;
  state.signingIn = false;
  state.pendingRun = null;
  fire('pipeline_cancel');
  state.runGen++;
  state.pipeRunId = '';
  stopWaiting();
  stopPreviewUpdates();
  stopAudio();

  fire('receipts_flush');

  state.lastRun = null;
  state.resultReady = false;
  state.destClipboard = false;
  state.quotes = {}; // prices answer one text; an open without a selection asks for none
  state.diffOn = false;
  state.diffAvailable = false;
  closeContextMenu();
  resetPlacement();

  var anchor = anchorOf(payload);
  ctx = buildCtx(payload);
  setLang(ctx.appLang);
  translateFixed();
  tolvaneTheme.apply(ctx.theme);

  $('view-menu').classList.toggle('empty', !ctx.hasSelection && shareSourceText() === '');
  renderUpdateStrip();

  return resolveMonitor(anchor).then(function () {
    if (gen !== state.openGen) return null;
    showView('menu', false);
    loadCachedAccount();
    renderAccount();
    var cached = cachedActions();
    return (cached.length > 0 ? Promise.resolve(cached) : fetchActionsNet().then(function (got) {
      return got || cachedActions();
    })).then(function (listing) {
      if (gen !== state.openGen) return;
      state.rawActions = listing;
      state.openSignals = Hooks.signalsFor(shareSourceText(), ctx);
      state.verdicts = {};
      buildActionList();
      log('open: hasSelection=' + ctx.hasSelection + ' sel=' + ctx.selectedText.length + ' actions=' + state.actions.length);
      state.sel = 0;
      $('filter').value = '';
      applyFilter();
      return layout().then(function () {
        if (gen !== state.openGen) return;
        document.body.classList.add('shown');
        state.openedAt = Date.now();
        state.hoverArmed = false;
        if (ctx.hasSelection) refreshQuotes(gen);
        nextTick(function () { if (state.view === 'menu') $('filter').focus(); });
        if (state.pendingSettings) {
          state.pendingSettings = false;
          openSettings();
        }
        background(gen);
      });
    });
  });
}

// Work nobody waits for, after the popover is on screen.
function background(gen) {
  eachPanel('opened', gen);
  Bridge.invoke('agents_installed', {}).then(function (list) {
    if (Array.isArray(list)) state.installedAgents = list.filter(function (a) { return typeof a === 'string'; });
  }).catch(function () {});
  refreshActions(gen, false);
}

function openSettings() {
  openSettingsPage();
}

function renderUpdateStrip() {
  var strip = $('update-strip');
  if (ctx.updateVersion === null) {
    show(strip, false);
    return;
  }
  // The version comes from an unauthenticated update manifest: show only a plain version.
  var v = /^\d+\.\d+\.\d+$/.test(ctx.updateVersion) ? ctx.updateVersion : '?';
  $('update-text').textContent = tf('update_available', { version: v });
  var btn = $('update-btn');
  btn.disabled = false;
  btn.textContent = t('update_btn');
  show(strip, true);
}

function startUpdate() {
  state.completing = true;
  var btn = $('update-btn');
  btn.disabled = true;
  btn.textContent = t('update_running');
  fire('start_update_from_popover');
}

// ---------------------------------------------------------------- closing

function backToMenu() {
  state.pipeRunId = '';
  fire('pipeline_cancel');
  stopAudio();
  stopWaiting();
  stopPreviewUpdates();
  state.resultReady = false;
  showView('menu', false);
  applyFilter();
  nextTick(function () { if (state.view === 'menu') $('filter').focus(); });
}

function playOut(done) {
  var once = false;
  var finish = function () { if (!once) { once = true; done(); } };
  if (!document.body.classList.contains('shown') || reducedMotion()) {
    finish();
    return;
  }
  document.body.classList.add('closing');
  $('app').addEventListener('animationend', finish, { once: true });
  setTimeout(finish, CLOSE_ANIM_MS + 80);
}

function dismiss(restoreFocus) {
  if (state.completing) return;
  state.completing = true;
  state.pipeRunId = '';
  fire('pipeline_cancel');
  stopAudio();
  eachPanel('closing');
  playOut(function () { fire('dismiss', { restoreFocus: !!restoreFocus }); });
}

function onHidden() {
  document.body.classList.remove('shown', 'closing');
  var veil = document.querySelector('.veil');
  if (veil) veil.remove();
  state.share = null;
  // A key typed into the prompt and never saved does not stay in the page.
  $('secret-field').value = '';
  state.secretNeed = null;
}

function onShowSettings() {
  if (document.body.classList.contains('shown')) openSettings();
  else state.pendingSettings = true;
}

// ---------------------------------------------------------------- window drag and blur

var INTERACTIVE_ROLES = ['button', 'link', 'menuitem', 'tab', 'checkbox', 'radio', 'switch', 'option'];

function isInteractive(e) {
  var tag = e.tagName;
  if (['A', 'BUTTON', 'INPUT', 'SELECT', 'TEXTAREA', 'LABEL', 'SUMMARY'].indexOf(tag) >= 0) return true;
  if (e.isContentEditable) return true;
  if (e.hasAttribute('tabindex') && e.getAttribute('tabindex') !== '-1') return true;
  return INTERACTIVE_ROLES.indexOf(e.getAttribute('role')) >= 0;
}

// Whether a press on this element starts a window drag: walk outwards to the first drag region,
// stopping at anything the user can interact with.
function startsDrag(target) {
  for (var e = target; e && e.nodeType === 1; e = e.parentElement) {
    var region = e.getAttribute('data-drag-region');
    if (region === null) {
      if (isInteractive(e)) return false;
      continue;
    }
    if (region === 'false') return false;
    if (region === 'deep') return true;
    return e === target;
  }
  return false;
}

function onMouseDown(ev) {
  if (!contextMenuOpen() || !$('ctx-menu').contains(ev.target)) closeContextMenu();
  if (ev.button !== 0) return;
  if (inResizeBorder(ev.clientX, ev.clientY) || !startsDrag(ev.target)) return;
  state.dragUntil = Date.now() + DRAG_WINDOW_MS;
  markMovedByUser();
  Bridge.win.startDragging().catch(function () {});
}

function onBlur() {
  if (state.completing || state.signingIn) return;
  if (Date.now() < state.dragUntil) return;
  if (Date.now() - state.openedAt < BLUR_GRACE_MS) return;
  if (!document.body.classList.contains('shown')) return;
  dismiss(false);
}
