// Opening and closing the popover: the open sequence, switching panels, going back to the list,
// the ways the popover closes, and telling a window drag from the user leaving.
'use strict';

// The open on screen: when it began, whether the pointer has moved since, a window drag under
// way, and a settings request that came while the page was hidden.
var openUi = {
  openedAt: 0,
  hoverArmed: false, // false until the pointer really moves after an open
  dragUntil: 0, // until then a blur is taken for a window drag
  pendingSettings: false, // the menu asked for settings while the page was hidden
};

// ---------------------------------------------------------------- switching panels

// Exactly one panel is visible; the others carry the class "hidden".
function showView(name, reading) {
  if (name !== popover.view || !!reading !== document.body.classList.contains('reading')) dropGrowthFloor();
  popover.view = name;
  document.body.classList.toggle('reading', !!reading);
  var sections = document.querySelectorAll('.view');
  for (var i = 0; i < sections.length; i++) show(sections[i], sections[i].getAttribute('data-view') === name);
  resetRing();
  layout();
}

// ---------------------------------------------------------------- opening

function onOpen(payload) {
  var gen = ++popover.openGen;
  document.body.classList.remove('shown');

  popover.completing = false;
  popover.signingIn = false;
  accountUi.pendingRun = null;
  fire('pipeline_cancel');
  runUi.runGen++;
  runUi.pipeRunId = '';
  stopWaiting();
  stopPreviewUpdates();
  stopAudio();

  fire('receipts_flush');

  runUi.lastRun = null;
  runUi.resultReady = false;
  runUi.destClipboard = false;
  actionList.quotes = {}; // prices answer one text; an open without a selection asks for none
  runUi.diffOn = false;
  runUi.diffAvailable = false;
  closeContextMenu();
  resetPlacement();

  var anchor = anchorOf(payload);
  setContext(payload);
  setLang(ctx.appLang);
  translateFixed();
  tolvaneTheme.apply(ctx.theme);

  $('view-menu').classList.toggle('empty', !ctx.hasSelection && shareSourceText() === '');
  renderUpdateStrip();

  return resolveMonitor(anchor).then(function () {
    if (gen !== popover.openGen) return null;
    showView('menu', false);
    loadCachedAccount();
    renderAccount();
    var cached = cachedActions();
    return (cached.length > 0 ? Promise.resolve(cached) : fetchActionsNet().then(function (got) {
      return got || cachedActions();
    })).then(function (listing) {
      if (gen !== popover.openGen) return;
      takeListing(listing);
      log('open: hasSelection=' + ctx.hasSelection + ' sel=' + ctx.selectedText.length + ' actions=' + actionList.actions.length);
      actionList.sel = 0;
      $('filter').value = '';
      applyFilter();
      return layout().then(function () {
        if (gen !== popover.openGen) return;
        document.body.classList.add('shown');
        openUi.openedAt = Date.now();
        openUi.hoverArmed = false;
        if (ctx.hasSelection) refreshQuotes(gen);
        nextTick(function () { if (popover.view === 'menu') $('filter').focus(); });
        if (openUi.pendingSettings) {
          openUi.pendingSettings = false;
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
    if (Array.isArray(list)) popover.installedAgents = list.filter(function (a) { return typeof a === 'string'; });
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
  popover.completing = true;
  var btn = $('update-btn');
  btn.disabled = true;
  btn.textContent = t('update_running');
  fire('start_update_from_popover');
}

// ---------------------------------------------------------------- closing

function backToMenu() {
  runUi.pipeRunId = '';
  fire('pipeline_cancel');
  stopAudio();
  stopWaiting();
  stopPreviewUpdates();
  runUi.resultReady = false;
  showView('menu', false);
  applyFilter();
  nextTick(function () { if (popover.view === 'menu') $('filter').focus(); });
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
  if (popover.completing) return;
  popover.completing = true;
  runUi.pipeRunId = '';
  fire('pipeline_cancel');
  stopAudio();
  eachPanel('closing');
  playOut(function () { fire('dismiss', { restoreFocus: !!restoreFocus }); });
}

function onHidden() {
  document.body.classList.remove('shown', 'closing');
  var veil = document.querySelector('.veil');
  if (veil) veil.remove();
  shareUi.current = null;
  // A key typed into the prompt and never saved does not stay in the page.
  $('secret-field').value = '';
  secretUi.secretNeed = null;
}

function onShowSettings() {
  if (document.body.classList.contains('shown')) openSettings();
  else openUi.pendingSettings = true;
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
  openUi.dragUntil = Date.now() + DRAG_WINDOW_MS;
  markMovedByUser();
  Bridge.win.startDragging().catch(function () {});
}

function onBlur() {
  if (popover.completing || popover.signingIn) return;
  if (Date.now() < openUi.dragUntil) return;
  if (Date.now() - openUi.openedAt < BLUR_GRACE_MS) return;
  if (!document.body.classList.contains('shown')) return;
  dismiss(false);
}
