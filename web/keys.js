// The keyboard model shared by every panel: the ring of stops moved by Tab, Escape and Enter; the
// visible panel's own keys come through its `key` and `escape` hooks. Focus is virtual: real focus
// only where typing needs it.
'use strict';

// The keyboard ring's index into the visible panel's stops; 0 is the panel itself.
var keysUi = { kfocus: 0 };

// ---------------------------------------------------------------- the keyboard ring

var RINGS = {
  menu: ['filter', 'update-btn', 'gear-btn'],
  result: ['none', 'back-btn', 'diff-btn', 'dest-chip', 'btn-retry', 'btn-copy', 'btn-replace'],
  share: ['none', 'share-btn'],
  signin: ['none', 'btn-google', 'btn-github'],
  upgrade: ['none', 'upgrade-btn'],
  error: ['none', 'error-retry'],
  secret: ['secret-field', 'secret-save'],
};

// The stops of the visible panel that are on screen; null stands for the panel body.
function ringStops() {
  var ids = RINGS[popover.view];
  var provider = panelHook('ring');
  var stops = [];
  if (ids) {
    ids.forEach(function (id) {
      if (id === 'none') stops.push(null);
      else if (isShown($(id))) stops.push($(id));
    });
  } else if (provider) {
    (provider() || []).forEach(function (s) { if (s === null || s === 'none' || isShown(s)) stops.push(s === 'none' ? null : s); });
  }
  return stops;
}

function isTextField(e) {
  if (!e) return false;
  var tag = e.tagName;
  if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
  if (tag !== 'INPUT') return false;
  return ['button', 'checkbox', 'radio', 'submit'].indexOf(e.type) < 0;
}

function paintRing() {
  var old = document.querySelectorAll('.kfocus');
  for (var i = 0; i < old.length; i++) old[i].classList.remove('kfocus');
  var stops = ringStops();
  var stop = keysUi.kfocus > 0 ? stops[keysUi.kfocus] : null;
  document.body.classList.toggle('k-off-list', keysUi.kfocus > 0);
  if (stop) {
    stop.classList.add('kfocus');
    if (isTextField(stop)) { stop.focus(); return; }
    if (stop.scrollIntoView) stop.scrollIntoView({ block: 'nearest' });
  }
  // Real focus only where typing needs it; otherwise park the caret in the ring's first text
  // field so key events keep arriving, and let nothing else hold the focus.
  var first = stops[0];
  if (isTextField(first)) first.focus();
  else if (document.activeElement && document.activeElement !== document.body && !isTextField(document.activeElement)) {
    document.activeElement.blur();
  }
}

function resetRing() {
  keysUi.kfocus = 0;
  paintRing();
}

function moveRing(delta) {
  var stops = ringStops();
  if (stops.length < 2) return;
  keysUi.kfocus = (keysUi.kfocus + delta + stops.length) % stops.length;
  paintRing();
}

// ---------------------------------------------------------------- keys

function onKeyDown(ev) {
  var key = ev.key;
  var mod = ev.ctrlKey || ev.metaKey;
  if (key === 'Tab' && !ev.altKey && !mod) {
    ev.preventDefault();
    moveRing(ev.shiftKey ? -1 : 1);
    return;
  }
  if (key === 'Escape') {
    ev.preventDefault();
    onEscape();
    return;
  }
  var stops = ringStops();
  var stop = keysUi.kfocus > 0 ? stops[keysUi.kfocus] : null;
  if (key === 'Enter' && stop && !isTextField(stop)) {
    ev.preventDefault();
    stop.click();
    return;
  }
  var own = panelHook('key');
  if (own) return own(ev);
}

function onEscape() {
  if (contextMenuOpen()) {
    closeContextMenu();
    return;
  }
  if (accountUi.signingIn) return;
  var own = panelHook('escape');
  if (own) own();
}
