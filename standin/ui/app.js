// The demo wallet page. It talks to the engine with fetch (same origin) and to the host
// app through the "biometric" script bridge, whose answers come back by a call of
// window.__tarselBiometric(id, reply). Without the app (a plain browser) there is no
// bridge, and the fingerprint buttons say so.
'use strict';

(() => {
  const POLL_MS = 2000;
  // How long to wait for the app's answer: a status query needs no prompt, a prompt waits
  // for a person. "reply_timeout_ms" in the page's query sets both (tests use it).
  const chosenTimeout = Number(new URLSearchParams(location.search).get('reply_timeout_ms')) || 0;
  const STATUS_TIMEOUT_MS = chosenTimeout || 20000;
  const PROMPT_TIMEOUT_MS = chosenTimeout || 120000;

  const $ = (id) => document.getElementById(id);

  // ---- engine -------------------------------------------------------------------------

  async function call(method, path, body) {
    const init = { method, headers: {} };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    let response;
    try {
      response = await fetch(path, init);
    } catch (error) {
      return { ok: false, error: 'The engine cannot be reached.' };
    }
    try {
      const data = await response.json();
      if (!response.ok && data.ok === undefined) data.ok = false;
      return data;
    } catch (error) {
      return { ok: false, error: `The engine answered ${response.status} without JSON.` };
    }
  }

  // ---- host bridge --------------------------------------------------------------------

  const pending = new Map();
  let nextId = 1;

  function bridge() {
    const handlers = window.webkit && window.webkit.messageHandlers;
    return handlers && handlers.biometric ? handlers.biometric : null;
  }

  // The host answers each request once, possibly much later (a fingerprint prompt).
  window.__tarselBiometric = function (id, reply) {
    const waiting = pending.get(id);
    if (!waiting) return;
    pending.delete(id);
    clearTimeout(waiting.timer);
    if (reply === null || typeof reply !== 'object') {
      waiting.resolve({ ok: false, code: 'bad_reply', message: 'The app sent an answer that could not be read.' });
    } else {
      waiting.resolve(reply);
    }
  };

  function askHost(op, extra = {}) {
    const handler = bridge();
    if (!handler) {
      return Promise.resolve({
        ok: false, code: 'no_bridge',
        message: 'Fingerprint unlock works only in the Tarsel Wallet app.',
      });
    }
    return new Promise((resolve) => {
      const id = nextId++;
      const timer = setTimeout(() => {
        pending.delete(id);
        resolve({ ok: false, code: 'timeout', message: 'The app did not answer in time.' });
      }, op === 'status' ? STATUS_TIMEOUT_MS : PROMPT_TIMEOUT_MS);
      pending.set(id, { resolve, timer });
      try {
        const posted = handler.postMessage({ id, op, ...extra });
        // The answer comes through __tarselBiometric; a refused post just never answers.
        if (posted && typeof posted.catch === 'function') posted.catch(() => {});
      } catch (error) {
        pending.delete(id);
        clearTimeout(timer);
        resolve({ ok: false, code: 'no_bridge', message: 'The app did not take the request.' });
      }
    });
  }

  // ---- view ---------------------------------------------------------------------------

  let current = null;   // last state object
  let hostStatus = null; // last status reply of the host

  function say(element, text, tone) {
    element.textContent = text || '';
    if (tone) element.dataset.tone = tone; else delete element.dataset.tone;
  }

  function replyText(reply, success) {
    if (reply.ok) return success || reply.message || 'Done.';
    return reply.message || reply.error || 'It did not work.';
  }

  function setPill(text, tone) {
    const pill = $('pill-text');
    // The host writes "stopping" when the app quits; that word has the last say.
    if (pill.textContent === 'stopping') return;
    pill.textContent = text;
    $('pill').dataset.tone = tone;
  }

  function nodeLine(node, network) {
    node = node || {};
    const block = typeof node.block === 'number' ? node.block.toLocaleString() : '0';
    const state = node.state === 'ok' ? 'synced' : (node.state || '');
    const name = network && network.name ? ` (${network.name})` : '';
    return `Node: ${node.source || ''} ${state}, block ${block}${name}`;
  }

  function render(state) {
    current = state;
    const unlocked = state.unlocked === true;
    $('view-lock').hidden = unlocked;
    $('view-home').hidden = !unlocked;
    $('lock').hidden = !unlocked;
    $('node').textContent = nodeLine(state.node, state.network);

    const syncing = state.node && state.node.state !== 'ok';
    if (!unlocked) setPill('locked', 'warn');
    else if (syncing) setPill('syncing', 'warn');
    else setPill('ready', 'good');

    if (unlocked) {
      $('balance').textContent = state.balance_tsl || '0';
      $('address').textContent = state.address || '';
      renderTransactions(state.transactions || []);
    }
    renderFingerprint();
  }

  function renderTransactions(list) {
    const items = list.map((tx) => {
      const li = document.createElement('li');
      const left = document.createElement('span');
      left.className = 'mono';
      left.textContent = `${tx.amount_tsl} TSL → ${tx.to.slice(0, 10)}…${tx.to.slice(-6)}`;
      const right = document.createElement('span');
      right.className = `state-${tx.state}`;
      right.title = tx.txid || tx.error || '';
      right.textContent = tx.state === 'sent' ? `sent ${tx.txid.slice(0, 10)}…` : tx.state;
      li.append(left, right);
      return li;
    });
    $('transactions').replaceChildren(...items);
  }

  function enrolled() {
    const engineSays = current && current.biometric && current.biometric.enrolled === true;
    const hostSays = hostStatus && hostStatus.ok && hostStatus.enrolled === true;
    return engineSays || hostSays;
  }

  function renderFingerprint() {
    const on = enrolled();
    $('fingerprint-on').textContent = on ? 'Turn on again' : 'Turn on';
    $('fingerprint-off').hidden = !on;
    let text;
    if (!bridge()) text = 'Available in the Tarsel Wallet app.';
    else if (!hostStatus) text = 'Checking…';
    else if (!hostStatus.ok) text = replyText(hostStatus);
    else if (!hostStatus.available) text = hostStatus.message || 'Not available on this computer.';
    else text = on ? 'On: the fingerprint reader opens the wallet.' : 'Off.';
    $('fingerprint-state').textContent = text;
  }

  async function refresh() {
    const state = await call('GET', 'api/state');
    if (state && typeof state === 'object' && state.ok !== false) {
      render(state);
    } else {
      setPill('offline', 'bad');
    }
  }

  async function refreshHostStatus() {
    if (!bridge()) return;
    hostStatus = await askHost('status');
    renderFingerprint();
  }

  // ---- actions ------------------------------------------------------------------------

  // Disables the button while the work runs, so one click is one request.
  function busy(button, work) {
    return async (event) => {
      event.preventDefault();
      if (button.disabled) return;
      button.disabled = true;
      try { await work(); } finally { button.disabled = false; }
    };
  }

  $('unlock-form').addEventListener('submit', busy($('unlock'), async () => {
    const message = $('lock-message');
    const reply = await call('POST', 'api/page/unlock', { password: $('password').value });
    $('password').value = '';
    if (reply.ok) {
      say(message, '');
      await refresh();
    } else {
      say(message, replyText(reply), 'bad');
      $('password').focus();
    }
  }));

  $('unlock-fingerprint').addEventListener('click', busy($('unlock-fingerprint'), async () => {
    const message = $('lock-message');
    say(message, 'Touch the fingerprint reader…', 'wait');
    const reply = await askHost('unlock');
    say(message, replyText(reply, 'Unlocked.'), reply.ok ? 'good' : 'bad');
    await refresh();
  }));

  $('lock').addEventListener('click', busy($('lock'), async () => {
    await call('POST', 'api/lock', {});
    await refresh();
  }));

  $('fingerprint-on').addEventListener('click', busy($('fingerprint-on'), async () => {
    const message = $('settings-message');
    const begun = await call('POST', 'api/page/enrol/begin', {});
    if (!begun.ok) {
      say(message, replyText(begun), 'bad');
      return;
    }
    say(message, 'Touch the fingerprint reader…', 'wait');
    const reply = await askHost('enrol', { token: begun.token });
    say(message, replyText(reply, 'Fingerprint unlock is on.'), reply.ok ? 'good' : 'bad');
    await refreshHostStatus();
    await refresh();
  }));

  $('fingerprint-off').addEventListener('click', busy($('fingerprint-off'), async () => {
    const reply = await call('POST', 'api/page/enrol/forget', {});
    say($('settings-message'), replyText(reply, 'Fingerprint unlock is off for this wallet.'), reply.ok ? 'good' : 'bad');
    hostStatus = hostStatus && { ...hostStatus, enrolled: false };
    await refresh();
  }));

  async function waitForTransaction(nonce) {
    for (let i = 0; i < 20; i++) {
      const status = await call('GET', `api/page/challenge?nonce=${encodeURIComponent(nonce)}`);
      const tx = status.transaction;
      if (tx && tx.state !== 'signing') return tx;
      await new Promise((r) => setTimeout(r, 250));
    }
    return null;
  }

  $('send-form').addEventListener('submit', busy($('send'), async () => {
    const message = $('send-message');
    const made = await call('POST', 'api/page/send', { to: $('send-to').value.trim(), amount: $('send-amount').value.trim() });
    if (!made.ok) {
      say(message, replyText(made), 'bad');
      return;
    }
    say(message, `${made.reason}: touch the fingerprint reader…`, 'wait');
    const reply = await askHost('confirm', { nonce: made.nonce });
    if (!reply.ok) {
      say(message, replyText(reply), 'bad');
      return;
    }
    await refresh();
    const tx = await waitForTransaction(made.nonce);
    if (tx && tx.state === 'sent') {
      say(message, `Sent. Transaction ${tx.txid.slice(0, 16)}…`, 'good');
      $('send-form').reset();
    } else {
      say(message, tx ? `The send failed: ${tx.error}` : 'Confirmed; the signer has not finished yet.', tx ? 'bad' : 'wait');
    }
    await refresh();
  }));

  // ---- start --------------------------------------------------------------------------

  refresh();
  refreshHostStatus();
  setInterval(refresh, POLL_MS);
})();
