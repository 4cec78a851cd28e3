// Wiring of the popover page: its controls, the events of the core, and the first draw while the
// window is still hidden.
'use strict';

// ---------------------------------------------------------------- wiring

function wire() {
  $('filter').addEventListener('input', function () {
    actionList.sel = 0;
    keysUi.kfocus = 0;
    paintRing();
    applyFilter();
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
  document.addEventListener('mousemove', function (ev) {
    if (ev.movementX !== 0 || ev.movementY !== 0) openUi.hoverArmed = true;
  });
  document.addEventListener('mousedown', onMouseDown, true);
  document.addEventListener('mouseup', function () { openUi.dragUntil = 0; });
  document.addEventListener('keydown', onKeyDown);
  window.addEventListener('blur', onBlur);
  window.addEventListener('focus', function () { openUi.dragUntil = 0; });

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
  $('upgrade-btn').addEventListener('click', function () { fire('open_dashboard', {}); });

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
