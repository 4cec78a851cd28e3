// Opening the popover and what follows: the open sequence, what a hidden window drops, and telling
// a window drag from the user leaving (which closes the popover).
'use strict';

// The open on screen: when it began, whether the pointer has moved since, a window drag under
// way, and a settings request that came while the page was hidden.
var openUi = {
  openedAt: 0,
  hoverArmed: false, // false until the pointer really moves after an open
  dragUntil: 0, // until then a blur is taken for a window drag
  pendingSettings: false, // the menu asked for settings while the page was hidden
};

// ---------------------------------------------------------------- opening

function onOpen(payload) {
  var gen = ++popover.openGen;
  document.body.classList.remove('shown');

  popover.completing = false;
  eachPanel('reset');

  fire('receipts_flush');

  dropQuotes();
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
      clearFilter();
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

function startUpdate() {
  popover.completing = true;
  var btn = $('update-btn');
  btn.disabled = true;
  btn.textContent = t('update_running');
  fire('start_update_from_popover');
}

// ---------------------------------------------------------------- hiding

function onHidden() {
  document.body.classList.remove('shown', 'closing');
  var veil = document.querySelector('.veil');
  if (veil) veil.remove();
  eachPanel('hidden');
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

// A press on the window's edge went to the window manager, which resizes the window and holds
// the focus meanwhile: like a drag, it is not the user leaving, and the page no longer moves the
// window the user is shaping.
function onResizeStarted() {
  openUi.dragUntil = Date.now() + DRAG_WINDOW_MS;
  markMovedByUser();
}

// The pointer moved after an open: from now on hovering a row selects it.
function notePointerMoved(ev) {
  if (ev.movementX !== 0 || ev.movementY !== 0) openUi.hoverArmed = true;
}

function endDrag() {
  openUi.dragUntil = 0;
}

function onBlur() {
  if (popover.completing || accountUi.signingIn) return;
  if (Date.now() < openUi.dragUntil) return;
  if (Date.now() - openUi.openedAt < BLUR_GRACE_MS) return;
  if (!document.body.classList.contains('shown')) return;
  dismiss(false, 'the window lost the focus');
}
