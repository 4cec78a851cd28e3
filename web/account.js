// Who is using the popover: the account behind the session token, refreshed from "/v1/me" after
// every open. A stale token (401) signs the page out everywhere, and every refresh tells the menu
// bar whether its tester entries belong there.
'use strict';

function setTesterMode(on) {
  fire('set_tester_mode', { isTester: on === true });
}

// Forgets the token and everything that came with it; the core's own session is signed out
// by the caller.
function dropSession() {
  ctx.apiToken = '';
  account = null;
  removeKey(K.account);
}

function fetchMe(gen) {
  var token = ctx.apiToken;
  if (!token) {
    account = null;
    setTesterMode(false);
    return Promise.resolve();
  }
  return fetch(ctx.backendUrl + '/v1/me', { headers: { authorization: 'Bearer ' + token } }).then(function (res) {
    if ((gen !== undefined && gen !== openGen) || ctx.apiToken !== token) return null;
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
      account = me;
      writeJSON(K.account, me);
      renderAccount();
      setTesterMode(me.is_tester === true);
    });
  }).catch(function () {});
}

registerPanel('account', { opened: fetchMe });
