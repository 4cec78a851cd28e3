// The wallet: the identity's deposit address with its QR code, what has arrived, and turning
// arrived deposits into credits. The account row only becomes a door to it when the backend
// answers a wallet with an address; a server without wallets answers an error and the door stays
// closed.
'use strict';

var wallet = { data: null, busy: false, hint: '' };

function walletRequest(path, init) {
  init = init || {};
  init.headers = Object.assign({}, init.headers || {}, identityHeaders());
  return fetch(ctx.backendUrl + path, init).then(function (res) {
    if (!res.ok) throw new Error(String(res.status));
    return res.json();
  });
}

function walletAddress(data) {
  return isPlainObject(data) && typeof data.address === 'string' && data.address.trim() !== '' ? data.address.trim() : '';
}

// Amounts come as numbers or decimal texts and are shown as they come.
function amountText(v) {
  if (typeof v === 'number' && isFinite(v)) return String(v);
  if (typeof v === 'string' && v.trim() !== '') return v.trim();
  return '0';
}

function amountIsZero(v) {
  return Number(amountText(v)) === 0;
}

// Asked after every open: the door opens only on a success that carries an address.
function probeWallet(gen) {
  return walletRequest('/v1/wallet').then(function (data) { return walletAddress(data) !== ''; }, function () { return false; })
    .then(function (open) {
      if (gen !== undefined && gen !== popover.openGen) return;
      setWalletReady(open);
    });
}

function openWalletPanel() {
  wallet = { data: null, busy: false, hint: t('wallet_hint') };
  show($('wallet-qr'), false);
  $('wallet-title').textContent = t('wallet_title');
  showView('wallet', false);
  renderWallet();
  return loadWallet();
}

function loadWallet() {
  var w = wallet;
  return walletRequest('/v1/wallet').then(function (data) { return isPlainObject(data) ? data : null; }, function () { return null; })
    .then(function (data) {
      if (w !== wallet) return;
      w.data = data;
      renderWallet();
      var address = walletAddress(data);
      if (address) return drawWalletQr(address);
      return null;
    });
}

// The code is one path of unit squares; nothing from the answer is inserted as markup.
function qrPathData(matrix) {
  var d = '';
  for (var y = 0; y < matrix.length; y++) {
    var row = Array.isArray(matrix[y]) ? matrix[y] : [];
    for (var x = 0; x < row.length; x++) if (row[x] === true) d += 'M' + x + ' ' + y + 'h1v1h-1z';
  }
  return d;
}

function drawWalletQr(address) {
  var w = wallet;
  return Bridge.invoke('qr_matrix', { text: address }).then(function (matrix) {
    if (w !== wallet || !Array.isArray(matrix) || matrix.length === 0) return;
    var n = matrix.length;
    var svg = $('wallet-qr');
    svg.setAttribute('viewBox', '0 0 ' + n + ' ' + n);
    $('wallet-qr-path').setAttribute('d', qrPathData(matrix));
    show(svg, true);
    layout();
  }).catch(function () {});
}

function walletSubLine(data) {
  var d = isPlainObject(data) ? data : {};
  if (!amountIsZero(d.redeemable)) return tf('wallet_ready', { usdc: amountText(d.redeemable) });
  if (!amountIsZero(d.usdc_balance)) return tf('wallet_pending', { usdc: amountText(d.usdc_balance) });
  return t('wallet_empty');
}

function renderWallet() {
  var w = wallet;
  var address = walletAddress(w.data);
  $('wallet-back').title = t('back');
  $('wallet-sub').textContent = walletSubLine(w.data);
  $('wallet-address').textContent = address;
  var copy = $('wallet-copy');
  copy.textContent = t('wallet_copy');
  copy.disabled = !address || w.busy;
  var redeem = $('wallet-redeem');
  redeem.textContent = t('wallet_redeem');
  redeem.disabled = w.busy || !isPlainObject(w.data) || amountIsZero(w.data.redeemable);
  $('wallet-hint').textContent = w.hint;
  layout();
}

function redeemWallet() {
  var w = wallet;
  if (w.busy || $('wallet-redeem').disabled) return;
  w.busy = true;
  w.hint = t('wallet_redeeming');
  renderWallet();
  walletRequest('/v1/wallet/redeem', { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{}' })
    .then(function (body) {
      if (!isPlainObject(body)) throw new Error('malformed answer');
      return body;
    })
    .then(function (body) {
      if (w !== wallet) return null;
      if (typeof body.balance === 'number' && isFinite(body.balance)) {
        popover.creditBalance = body.balance;
        renderAccount();
      }
      w.busy = false;
      return loadWallet().then(function () {
        if (w !== wallet) return;
        w.hint = tf('wallet_redeemed', { credits: amountText(body.credited) });
        renderWallet();
      });
    }, function () {
      if (w !== wallet) return;
      w.busy = false;
      w.hint = t('wallet_redeem_failed');
      renderWallet();
    });
}

function copyWalletAddress() {
  var w = wallet;
  var address = walletAddress(w.data);
  if (!address || w.busy) return;
  var write = navigator.clipboard && typeof navigator.clipboard.writeText === 'function'
    ? Promise.resolve().then(function () { return navigator.clipboard.writeText(address); })
    : Promise.reject(new Error('no clipboard'));
  write.then(function () { w.hint = t('wallet_copied'); }, function () { w.hint = t('wallet_copy_failed'); })
    .then(function () { if (w === wallet) renderWallet(); });
}

function walletRing() {
  return [null, $('wallet-back'), $('wallet-copy'), $('wallet-redeem')];
}

registerPanel('wallet', {
  ring: walletRing,
  escape: backToMenu,
  opened: probeWallet,
});

$('wallet-back').addEventListener('click', backToMenu);
$('wallet-copy').addEventListener('click', copyWalletAddress);
$('wallet-redeem').addEventListener('click', redeemWallet);
