// Who is using the popover: the account row of the list's footer, the account behind the session
// token (refreshed from "/v1/me" after every open; a stale token signs the page out everywhere and
// every refresh tells the menu bar whether its tester entries belong there), signing in through
// the browser and out, the sign-in chooser and the out-of-credits panel.
'use strict';

// The account behind the session token, whether the wallet can open, a sign-in under way (a blur
// or Escape meanwhile does not close the popover), the row to run again once it succeeds and the
// text key of the chooser's message, which a new attempt puts back over the last one's refusal.
var accountUi = {
  account: null,
  walletReady: false,
  signingIn: false,
  pendingRun: null,
  chooserMsg: 'signin_msg',
};

// ---------------------------------------------------------------- the account row

function loadCachedAccount() {
  accountUi.account = ctx.apiToken ? readJSON(K.account, null, isPlainObject) : null;
}

function accountName() {
  if (!accountUi.account) return 'Signed in';
  if (typeof accountUi.account.name === 'string' && accountUi.account.name) return accountUi.account.name;
  if (typeof accountUi.account.email === 'string' && accountUi.account.email) return accountUi.account.email;
  if (typeof accountUi.account.provider === 'string' && accountUi.account.provider) return accountUi.account.provider + ' account';
  return 'Signed in';
}

function renderAccount() {
  var row = $('account-row');
  row.textContent = '';
  row.className = 'account-row';
  var balance = typeof popover.creditBalance === 'number' ? fmtNum(popover.creditBalance) + ' ' + t('credits_word') : null;
  if (ctx.apiToken) {
    row.classList.add('signed-in');
    row.appendChild(el('span', 'dot', '●'));
    row.appendChild(el('span', 'name', accountName()));
    if (balance) row.appendChild(el('span', 'bal', ' · ' + balance));
  } else {
    row.appendChild(el('span', 'bal', balance || t('sign_in_for_credits')));
    if (typeof popover.creditBalance === 'number' && popover.creditBalance <= 20) row.classList.add('warn');
  }
  if (accountUi.walletReady) {
    row.classList.add('door');
    row.title = t('wallet_open_title');
  } else row.removeAttribute('title');
}

// ---------------------------------------------------------------- sign-in chooser and out of credits

function showSignIn(reason) {
  var limit = reason === 'limit';
  accountUi.chooserMsg = limit ? 'signin_msg_limit' : 'signin_msg';
  $('signin-title').textContent = t(limit ? 'signin_title_limit' : 'signin_title');
  $('signin-msg').textContent = t(accountUi.chooserMsg);
  $('signin-hint').textContent = t('signin_hint');
  $('btn-google').disabled = false;
  $('btn-github').disabled = false;
  showView('signin', false);
}

// The sign-in chooser for a run that needs an account: the row runs again once it succeeds.
function signInThenRun(row) {
  accountUi.pendingRun = row;
  showSignIn('limit');
}

// Asked by the wallet after every open: whether the account row opens the wallet.
function setWalletReady(open) {
  accountUi.walletReady = open;
  renderAccount();
}

function tolvaneSignIn() {
  accountUi.pendingRun = null;
  showSignIn('manual');
}

function doSignIn(provider) {
  if (accountUi.signingIn) return;
  accountUi.signingIn = true;
  log('sign-in: ' + provider);
  $('btn-google').disabled = true;
  $('btn-github').disabled = true;
  // The last attempt's refusal (a browser that would not open) says nothing about this one.
  $('signin-msg').textContent = t(accountUi.chooserMsg);
  $('signin-hint').textContent = t('signin_browser_wait');
  Bridge.invoke('sign_in', { provider: provider }).then(function (token) {
    accountUi.signingIn = false;
    if (typeof token === 'string' && token !== '') {
      ctx.apiToken = token;
      popover.creditBalance = null;
      renderAccount();
      fetchMe();
      refreshActions(popover.openGen, true);
    }
    if (accountUi.pendingRun) {
      var row = accountUi.pendingRun;
      accountUi.pendingRun = null;
      runAction(row, { noInstant: true, resumed: true });
    } else backToMenu();
  }, function (err) {
    accountUi.signingIn = false;
    var why = errorText(err);
    log('sign-in failed: ' + why);
    $('btn-google').disabled = false;
    $('btn-github').disabled = false;
    // The reason stays in view: when the browser could not even be opened, trying again alone
    // will not help.
    if (why) $('signin-msg').textContent = why;
    $('signin-hint').textContent = t('signin_failed');
  });
}

function tolvaneSignOut() {
  fire('sign_out');
  ctx.apiToken = '';
  accountUi.account = null;
  removeKey(K.account);
  // The cached listing may hold the signed-out account's own actions.
  removeKey(K.actions);
  removeKey(K.actionsAt);
  popover.creditBalance = null;
  renderAccount();
  fire('set_tester_mode', { isTester: false });
  log('signed out');
}

function showOutOfCredits(f) {
  $('upgrade-title').textContent = t('credits_title');
  var msg = typeof f.needed === 'number' && isFinite(f.needed) && typeof f.available === 'number' && isFinite(f.available)
    ? tf('credits_msg', { needed: fmtNum(f.needed), available: fmtNum(f.available) })
    : typeof f.message === 'string' && f.message ? f.message : t('credits_title');
  $('upgrade-msg').textContent = msg;
  $('upgrade-btn').textContent = t('credits_btn');
  showUpgradeProblem('');
  showView('upgrade', false);
}

function showUpgradeProblem(problem) {
  setStrip($('upgrade-hint'), t('upgrade_hint'), problem);
  if (popover.view === 'upgrade') layout();
}

function openUpgradeDashboard() {
  return fireShown('open_dashboard', {}, showUpgradeProblem);
}

// ---------------------------------------------------------------- the account refresh

function setTesterMode(on) {
  fire('set_tester_mode', { isTester: on === true });
}

// Forgets the token and everything that came with it; the core's own session is signed out
// by the caller.
function dropSession() {
  ctx.apiToken = '';
  accountUi.account = null;
  removeKey(K.account);
}

function fetchMe(gen) {
  var token = ctx.apiToken;
  if (!token) {
    accountUi.account = null;
    setTesterMode(false);
    return Promise.resolve();
  }
  return fetch(ctx.backendUrl + '/v1/me', { headers: { authorization: 'Bearer ' + token } }).then(function (res) {
    if ((gen !== undefined && gen !== popover.openGen) || ctx.apiToken !== token) return null;
    if (res.status === 401) {
      fire('sign_out');
      dropSession();
      renderAccount();
      setTesterMode(false);
      log('account: the session token was refused; signed out');
      return null;
    }
    if (!res.ok) return null;
    return res.json().then(function (me) {
      if (!isPlainObject(me) || ctx.apiToken !== token) return;
      accountUi.account = me;
      writeJSON(K.account, me);
      renderAccount();
      setTesterMode(me.is_tester === true);
    });
  }).catch(function () {});
}

registerPanel('account', {
  // A sign-in of an earlier open neither holds this one open nor runs anything in it.
  reset: function () {
    accountUi.signingIn = false;
    accountUi.pendingRun = null;
  },
  opened: fetchMe,
  balance: renderAccount,
});
