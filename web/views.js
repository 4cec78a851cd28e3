// The popover's panels on screen: switching them (exactly one is visible), the way back to the
// list, and closing the popover. The concerns behind the panels show, leave and close theirs
// through here, so none of them needs the open sequence of lifecycle.js.
'use strict';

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

// The way back to the list: what the panels still run for the view they leave stops first.
function backToMenu() {
  eachPanel('back');
  showView('menu', false);
  applyFilter();
  nextTick(function () { if (popover.view === 'menu') $('filter').focus(); });
}

// The closing animation, skipped while the window is not shown or motion is reduced.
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

// The popover closes: what the panels run stops, then the window plays out its animation. The log
// keeps why, since the core's hide that follows says nothing of it.
function dismiss(restoreFocus, why) {
  if (popover.completing) return;
  popover.completing = true;
  log('close: ' + why);
  eachPanel('closing');
  playOut(function () { fire('dismiss', { restoreFocus: !!restoreFocus }); });
}

// Escape on the list closes the popover; on the page's other own views it goes back to the list.
registerPanel('menu', { escape: function () { dismiss(true, 'Escape on the list'); } });
['result', 'error', 'signin', 'upgrade'].forEach(function (name) {
  registerPanel(name, { escape: backToMenu });
});
