// Wiring of the popover page: its controls, the list's keys, the events of the core, and the first
// draw while the window is still hidden.
'use strict';

// ---------------------------------------------------------------- wiring

// The list's keys: a digit runs its row, the arrows move the selection, Enter runs it.
function menuKey(ev) {
  var key = ev.key;
  var filterEmpty = $('filter').value === '';
  if (/^[1-9]$/.test(key) && (ev.ctrlKey || ev.altKey || filterEmpty)) {
    var row = actionList.filtered[Number(key) - 1];
    ev.preventDefault();
    if (row) runAction(row, {});
    return;
  }
  if (keysUi.kfocus !== 0) return;
  if (key === 'ArrowDown' || key === 'ArrowUp') {
    ev.preventDefault();
    if (actionList.filtered.length === 0) return;
    var next = (actionList.sel + (key === 'ArrowDown' ? 1 : -1) + actionList.filtered.length) % actionList.filtered.length;
    highlight(next, true);
  } else if (key === 'Enter') {
    ev.preventDefault();
    if (actionList.filtered[actionList.sel]) runAction(actionList.filtered[actionList.sel], {});
  }
}

registerPanel('menu', { key: menuKey });

function wire() {
  $('filter').addEventListener('input', function () {
    resetRing();
    filterChanged();
  });
  var list = $('list');
  list.addEventListener('mousemove', function (ev) {
    var r = ev.target.closest && ev.target.closest('.row[data-i]');
    if (openUi.hoverArmed && r) highlight(Number(r.dataset.i), false);
  });
  list.addEventListener('click', function (ev) {
    var r = ev.target.closest && ev.target.closest('.row[data-i]');
    if (r && actionList.filtered[Number(r.dataset.i)]) runAction(actionList.filtered[Number(r.dataset.i)], {});
  });
  list.addEventListener('contextmenu', function (ev) {
    var r = ev.target.closest && ev.target.closest('.row[data-i]');
    ev.preventDefault();
    if (r && actionList.filtered[Number(r.dataset.i)]) openContextMenu(actionList.filtered[Number(r.dataset.i)], ev.clientX, ev.clientY);
  });
  document.addEventListener('mousemove', notePointerMoved);
  document.addEventListener('mousedown', onMouseDown, true);
  document.addEventListener('mouseup', endDrag);
  document.addEventListener('keydown', onKeyDown);
  window.addEventListener('blur', onBlur);
  window.addEventListener('focus', endDrag);
  Bridge.win.onResizeStarted(onResizeStarted).catch(function () {});

  $('update-btn').addEventListener('click', startUpdate);
  $('gear-btn').addEventListener('click', openSettings);
  $('account-row').addEventListener('click', function () {
    if (accountUi.walletReady) openWalletPanel();
  });
  $('back-btn').addEventListener('click', backToMenu);
  $('diff-btn').addEventListener('click', function () { toggleDiff(); });
  $('dest-chip').addEventListener('click', toggleDest);
  $('btn-retry').addEventListener('click', retry);
  $('btn-copy').addEventListener('click', doCopy);
  $('btn-replace').addEventListener('click', doReplace);
  $('btn-share').addEventListener('click', doShare);
  $('error-retry').addEventListener('click', retry);
  $('secret-save').addEventListener('click', saveSecretAndRerun);
  $('btn-google').addEventListener('click', function () { doSignIn('google'); });
  $('btn-github').addEventListener('click', function () { doSignIn('github'); });
  $('upgrade-btn').addEventListener('click', openUpgradeDashboard);

  Bridge.listen('tolvane-open', onOpen);
  Bridge.listen('tolvane-hidden', onHidden);
  Bridge.listen('tolvane-show-settings', onShowSettings);
  Bridge.listen('tolvane-pipeline', onPipelineEvent);
  Bridge.listen('tolvane-burst-done', function () { eachPanel('burstDone'); });
}

// Loaded hidden at start: filter, draw the account row and show the list without revealing it.
wire();
translateFixed();
applyFilter();
renderAccount();
showView('menu', false);
nextTick(function () { warmRendererWhileIdle(RENDERER_WARM_RENDERS); });
