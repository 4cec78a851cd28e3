// Backs out the way a user does, in the real program: a sign-in whose browser cannot be opened
// (the test's xdg-open exits 3), a share whose link cannot be opened in it either, and whose
// link is then revoked with Escape before it was confirmed. Reports through "e2e_echo"; the test script checks the real clipboard at each step
// and leaves "ack-<step>" in the pages folder when it is done.
(() => {
  const { echo, errors, sleep } = e2e;
  const acked = (name) => fetch('ack-' + name + '?t=' + Date.now()).then((r) => r.ok, () => false);
  const waitAck = async (name) => {
    if (!(await e2e.until(() => acked(name), 360000))) throw new Error('no ack of ' + name);
  };
  const until = async (fn, what, ms = 120000) => {
    if (!(await e2e.until(fn, ms))) throw new Error('timed out: ' + what);
  };

  (async () => {
    try {
      // The sign-in: the command ends with the opener's failure and the panel leaves its wait.
      tolvaneSignIn();
      const started = Date.now();
      doSignIn('github');
      await until(() => !accountUi.signingIn, 'the end of the sign-in');
      await echo({
        step: 'signin',
        ms: Date.now() - started,
        msg: document.getElementById('signin-msg').textContent,
        hint: document.getElementById('signin-hint').textContent,
      });
      backToMenu();

      // The share: the backend's upload is played here (the build's backend is not reachable).
      const link = 'https://s.example/a/0123456789abcdef0123456789abcdef';
      const realFetch = window.fetch;
      const deletes = [];
      window.fetch = (url, opts = {}) => {
        if (String(url).includes('/v1/artifacts')) {
          if (opts.method === 'DELETE') deletes.push(String(url));
          return Promise.resolve(new Response(JSON.stringify({ id: 'a1', url: link, expires_at: 'later' }), { status: 200 }));
        }
        return realFetch(url, opts);
      };
      localStorage.removeItem('tolvane_share_intro_v1');
      openSharePanel('an ordinary note', 'note.md');
      await until(() => shareUi.current && shareUi.current.copied, 'the pre-copy');
      await echo({ step: 'copied', link });
      await waitAck('copied');
      // O opens the link: the browser cannot be opened, and the panel says so.
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'o', bubbles: true }));
      await until(() => document.querySelector('#share-caption .note.err'), 'the refusal in the strip');
      await echo({ step: 'opened', msg: document.querySelector('#share-caption .note.err').textContent });
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
      await until(() => deletes.length === 1, 'the revocation');
      await sleep(50);
      await echo({ step: 'revoked', deletes });
      await waitAck('revoked');
      await echo({ done: true, errors });
    } catch (err) {
      await echo({ done: true, errors: errors.concat(String(err && err.stack || err)) });
    }
  })();
})();
