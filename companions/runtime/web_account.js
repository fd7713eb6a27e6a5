'use strict';
// A web account: sign-in through the browser, documents uploaded over HTTPS
// under the job's idempotency key. The refresh token lives in the user's
// keyring (through the agent) and in memory; the access token only in memory.

const fs = require('fs');
const { performance } = require('perf_hooks');
const { Client, TransportError } = require('./https_client');
const oauth = require('./oauth');
const { rowKey } = require('./delivery_key');

const UPLOAD_PATH = '/api/print-operations';
const LOOKUP_PATH = '/api/print-operations/by-key/';
const DEFAULT_CLIENT_ID = 'belvane-printer';

// The agent gives up on a job after 320 s; the answer has to be there well
// before that, whatever the last attempt was doing. Read when an account is
// made, so a test that loads this module first can shorten it.
const TIMING = {
  jobBudgetMs: 270000,
  attemptMs: 120000,          // one upload, from connecting to the answer
  backoffMs: [1000, 2000, 4000, 8000, 16000, 30000],
  signInMs: 600000,           // the user walked away from the sign-in page
  signInBusyMs: 30000,        // then Connect is offered again, the page still served
  startRetryMs: [5000, 15000, 60000, 300000],
  refreshEarlyMs: 30000,      // an access token this close to expiry is renewed first
  lookupMs: 20000,            // the question by key that settles an upload without its answer
};

// Deadlines and token lifetimes: a clock that the user's clock setting cannot move.
function monotonic() {
  return performance.now();
}

function sleepReal(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// What an answer to an upload means for the job.
function uploadVerdict(status) {
  if (status === 200 || status === 201) return 'delivered';
  if (status === 401) return 'unauthorized';
  if (status === 400 || status === 409 || status === 413 || status === 507) return 'refused';
  return 'retry';
}

const REFUSAL_CODES = { 409: 'KEY_REUSED', 413: 'DOCUMENT_TOO_LARGE', 507: 'ACCOUNT_FULL' };
// Token endpoint errors that say the refresh token will never work again.
const DEAD_TOKEN = new Set(['invalid_grant', 'invalid_client', 'unauthorized_client']);
// What the window shows when no access token could be had.
const AUTH_CODES = { unreachable: 'SERVICE_UNREACHABLE', untrusted: 'CERTIFICATE_UNTRUSTED', failed: 'SERVICE_FAILED' };

class WebAccount {
  // host: the runtime, which offers ask(action, value) → Promise<reply>,
  // locked, and report({connected, code, busy}) to tell the agent.
  constructor(host, { origin, caFile, clientId }, options = {}) {
    this.host = host;
    this.origin = origin;
    this.clientId = typeof clientId === 'string' && clientId ? clientId : DEFAULT_CLIENT_ID;
    this.timing = { ...TIMING, ...options.timing };
    this.now = options.now || monotonic;
    this.sleep = options.sleep || sleepReal;
    this.host_ = origin ? safeHost(origin) : null;
    this.name = null;
    this.refreshToken = null;
    this.access = null;       // {token, expires}
    this.flow = null;         // the sign-in under way
    this.needsLoad = false;   // the keyring could not be read yet
    this.startTimer = null;
    this.refreshing = null;   // the refresh under way
    this.problem = null;      // why this account cannot work at all
    this.client = null;
    // The agent has gone (the end of the runtime's input): nobody hears a
    // verdict any more, and the next run, which may already be asking the
    // service after the same rows, must not see an upload arrive behind its
    // question. No attempt begins after it, and those under way end.
    this.ended = false;
    this.endWaits = new Set();
    try {
      if (!origin) throw new Error('no origin');
      const ca = caFile ? fs.readFileSync(caFile, 'utf8') : undefined;
      this.client = options.client || new Client(origin, ca);
    } catch {
      this.problem = 'ACCOUNT_SERVICE_UNCONFIGURED';
    }
    this.ready = Promise.resolve();
  }

  // The name of the account signed in, as the service gave it: whose
  // account the prints go to. The service's host is the target beside it.
  get accountName() {
    return this.name || undefined;
  }

  get target() {
    return this.host_ || undefined;
  }

  // A job's row goes into the state file before its upload begins.
  get recordsFirst() {
    return true;
  }

  restore(stored) {
    if (stored && typeof stored.account === 'string') this.name = stored.account;
  }

  persist() {
    return this.name ? { account: this.name } : {};
  }

  // Called once the stored state is back. Jobs that come meanwhile wait for it.
  start() {
    this.ready = this.load();
    return this.ready;
  }

  async load() {
    if (this.problem) return this.host.report({ connected: false, code: this.problem });
    // The agent refuses the keyring while the session is locked; it is read
    // when the session is unlocked.
    if (this.host.locked) {
      this.needsLoad = true;
      return undefined;
    }
    this.needsLoad = false;
    const reply = await this.host.ask('secretLoad');
    if (reply.ok !== true) {
      this.needsLoad = true;
      return this.host.report({ connected: false, code: 'SECRET_UNAVAILABLE' });
    }
    if (typeof reply.value !== 'string' || !reply.value) {
      return this.host.report({ connected: false, code: null });
    }
    this.refreshToken = reply.value;
    return this.renew(0);
  }

  // Refreshes at start. A service that cannot be reached says nothing about
  // the token, so the account stays connected and asks again later; a job
  // meanwhile tries for itself and fails (or ends uncertain) if it must.
  async renew(round) {
    const result = await this.refresh();
    if (result === 'ok') return this.host.report({ connected: true, code: null });
    if (result === 'dead') return this.host.report({ connected: false, code: 'LOGIN_REQUIRED' });
    this.host.report({ connected: true, code: AUTH_CODES[result] });
    const delays = this.timing.startRetryMs;
    clearTimeout(this.startTimer);
    this.startTimer = setTimeout(() => {
      this.startTimer = null;
      if (this.refreshToken && !this.access) this.renew(round + 1);
    }, delays[Math.min(round, delays.length - 1)]);
    this.startTimer.unref();  // never what keeps the runtime alive at the end of its input
    return undefined;
  }

  // 'ok' | 'dead' (the service refused the token: cleared) | 'unreachable' |
  // 'untrusted' | 'failed' (another error of the service) | 'none'.
  // Jobs side by side share one refresh.
  refresh() {
    if (!this.refreshing) {
      this.refreshing = this.refreshOnce().finally(() => { this.refreshing = null; });
    }
    return this.refreshing;
  }

  async refreshOnce() {
    const token = this.refreshToken;
    if (!token) return 'none';
    const r = await oauth.refreshAccess(this.client, { refreshToken: token, clientId: this.clientId });
    if (this.refreshToken !== token) return this.refreshToken ? 'ok' : 'dead';  // a sign-in or removal came between
    if (r.ok) {
      this.access = { token: r.accessToken, expires: this.now() + r.expiresIn * 1000 };
      if (r.account && r.account !== this.name) this.name = r.account;
      return 'ok';
    }
    if (r.error === 'unreachable' || r.error === 'untrusted') return r.error;
    if (!DEAD_TOKEN.has(r.error)) return 'failed';
    await this.forget();
    return 'dead';
  }

  async forget() {
    this.refreshToken = null;
    this.access = null;
    await this.host.ask('secretClear');
  }

  async accessToken() {
    if (this.access && this.access.expires - this.timing.refreshEarlyMs > this.now()) return 'ok';
    this.access = null;
    return this.refresh();
  }

  session(locked) {
    if (!locked && this.needsLoad) this.start();
  }

  // The sign-in: the browser shows the service's page, the service sends the
  // browser back to our loopback listener with the code.
  async connect() {
    if (this.problem) return this.host.report({ connected: false, code: this.problem });
    if (this.flow) this.flow.close();  // a second press starts afresh
    let redirect;
    try {
      redirect = await oauth.LoopbackRedirect.open({ timeoutMs: this.timing.signInMs });
    } catch {
      return this.host.report({ connected: false, code: 'SIGN_IN_FAILED' });
    }
    this.flow = redirect;
    // The sign-in goes on: a stale tab or a guess must not end it.
    redirect.onRefused = () => this.host.report({ code: 'SIGN_IN_REFUSED' });
    const state = oauth.newState();
    const { verifier, challenge } = oauth.pkce();
    const waiting = redirect.wait(state);
    const url = oauth.authorizeUrl(this.origin, {
      clientId: this.clientId, redirectUri: redirect.uri, state, challenge,
    });
    this.host.report({ code: null });
    const opened = await this.host.ask('browser', url);
    if (opened.ok !== true) {
      redirect.close();
      this.flow = null;
      return this.host.report({ code: 'BROWSER_UNAVAILABLE' });
    }
    // The window says to go on in the browser. A page the user closed sends
    // nothing, so after a while the window offers Connect again (a press
    // starts afresh); until then, or a new press, the page still signs in.
    this.host.report({ busy: true });
    const offerAgain = setTimeout(() => {
      if (this.flow === redirect) this.host.report({ busy: false });
    }, this.timing.signInBusyMs);
    const result = await waiting;
    clearTimeout(offerAgain);
    if (this.flow === redirect) this.flow = null;
    switch (result.kind) {
      case 'code':
        return this.finishSignIn(redirect, result.code, verifier);
      case 'failed':
        return this.host.report({ busy: false, code: 'SIGN_IN_FAILED' });
      default:  // cancelled, walked away, or replaced by a new press
        return this.host.report({ busy: false });
    }
  }

  async finishSignIn(redirect, code, verifier) {
    this.host.report({ busy: true });
    const r = await oauth.exchangeCode(this.client, {
      code, redirectUri: redirect.uri, clientId: this.clientId, verifier,
    });
    if (!r.ok || !r.refreshToken) {
      redirect.respond('failed');
      const reason = r.error === 'unreachable' ? 'SERVICE_UNREACHABLE' : r.error === 'untrusted' ? 'CERTIFICATE_UNTRUSTED' : 'SIGN_IN_FAILED';
      return this.host.report({ busy: false, code: reason });
    }
    const saved = await this.host.ask('secretSave', r.refreshToken);
    if (saved.ok !== true) {
      // A sign-in that cannot survive a restart is not kept at all.
      await oauth.revoke(this.client, { token: r.refreshToken, clientId: this.clientId });
      redirect.respond('unstored');
      return this.host.report({ busy: false, code: 'SECRET_UNAVAILABLE' });
    }
    const old = this.refreshToken;
    this.refreshToken = r.refreshToken;
    this.access = { token: r.accessToken, expires: this.now() + r.expiresIn * 1000 };
    // Another account may have signed in: no earlier name stays.
    this.name = r.account || null;
    this.needsLoad = false;
    clearTimeout(this.startTimer);
    redirect.respond('connected');
    this.host.report({ busy: false, connected: true, code: null });
    if (old && old !== r.refreshToken) await oauth.revoke(this.client, { token: old, clientId: this.clientId });
    return undefined;
  }

  // Uploads one document. Resolves {outcome, code}: "delivered" only when the
  // service has confirmed it; "failed" only when it cannot hold it (nothing
  // sent, a refusal, or a lookup by key that found nothing); "uncertain" when
  // an attempt may have arrived and nothing could settle it.
  // The budget counts from "received" (this account's clock), when the job
  // came: the start-up refresh and a lookup before the upload spend from it too.
  async deliver(row, bytes, received = this.now()) {
    const deadline = received + this.timing.jobBudgetMs;
    await this.ready;
    if (this.problem) return { outcome: 'failed', code: this.problem };
    let maybe = false;       // an attempt's whole body went out without a verdict back
    let lastCode = 'SERVICE_UNREACHABLE';
    let refused = 0;         // 401s in a row
    const end = (code, extra = {}) => this.unsettled(row, maybe, code, extra);
    for (let attempt = 0; ; attempt++) {
      const auth = await this.accessToken();
      if (this.ended) return end(lastCode);
      if (auth === 'dead' || auth === 'none') return end('CONNECT_AND_REPRINT', { disconnected: true });
      if (auth === 'untrusted') return end('CERTIFICATE_UNTRUSTED');
      if (auth === 'failed' || auth === 'unreachable') lastCode = AUTH_CODES[auth];
      if (auth === 'ok') {
        const remaining = deadline - this.now();
        const token = this.access.token;
        let res = null;
        try {
          res = await this.client.send({
            method: 'POST',
            path: UPLOAD_PATH,
            headers: {
              Authorization: `Bearer ${token}`,
              'Idempotency-Key': rowKey(row),
              'Content-Type': 'application/pdf',
              'X-Document-Title': titleHeader(row.name),
              Accept: 'application/json',
            },
            body: bytes,
            timeoutMs: Math.max(1, Math.min(this.timing.attemptMs, remaining)),
          });
        } catch (err) {
          if (!(err instanceof TransportError)) throw err;
          lastCode = 'SERVICE_UNREACHABLE';
          if (err.sent) maybe = true;
          if (err.untrusted) return end('CERTIFICATE_UNTRUSTED');
        }
        if (res) {
          const verdict = uploadVerdict(res.status);
          if (verdict === 'delivered') {
            const id = res.json && typeof res.json.id === 'string' ? res.json.id : null;
            return { outcome: 'delivered', code: null, serviceId: id };
          }
          if (verdict === 'refused') {
            return { outcome: 'failed', code: REFUSAL_CODES[res.status] || 'DOCUMENT_REFUSED' };
          }
          if (verdict === 'unauthorized') {
            // The token expired or the service dropped it: a fresh one, as
            // long as the refresh token works; the back-off and the budget
            // bound a service that refuses every fresh token too.
            if (this.access && this.access.token === token) this.access = null;
            lastCode = 'SERVICE_FAILED';
            refused += 1;
            if (refused === 1) continue;
          } else {
            // A 5xx (a gateway's 502 or 504 among them) may come after the
            // service stored the document.
            maybe = true;
            lastCode = 'SERVICE_FAILED';
            refused = 0;
          }
        } else {
          refused = 0;
        }
      }
      const delays = this.timing.backoffMs;
      const delay = delays[Math.min(attempt, delays.length - 1)];
      // No attempt is begun that could not get its answer before the deadline.
      if (this.ended || this.now() + delay + this.timing.attemptMs / 4 > deadline) return end(lastCode);
      await this.pause(delay);
    }
  }

  // The last attempt ended without a verdict. Nothing can have arrived: failed.
  // Something may have: the service is asked by the key, and only its answer
  // makes the row delivered or failed; without one it stays uncertain.
  // After the end of the input the row stays as the state file has it,
  // pending: the next run asks the service.
  async unsettled(row, maybe, code, extra) {
    if (!maybe) return { outcome: 'failed', code, ...extra };
    if (!extra.disconnected && !this.ended) {
      const found = await this.lookup(row, this.timing.lookupMs).catch(() => ({ outcome: null }));
      if (found.outcome === 'delivered') return { outcome: 'delivered', code: null };
      if (found.outcome === 'failed') return { outcome: 'failed', code, ...extra };
      if (found.disconnected) return { outcome: 'uncertain', code: 'CONNECT_AND_REPRINT', disconnected: true };
    }
    return { outcome: 'uncertain', code: extra.disconnected ? code : 'RECONCILE_REQUIRED', ...extra };
  }

  // Asks the service whether it holds the document of this row:
  // "delivered", "failed" (it does not), or null (no answer; still unclear).
  async lookup(row, timeoutMs = 30000) {
    await this.ready;
    if (this.problem || !rowKey(row)) return { outcome: null, code: this.problem };
    for (let round = 0; round < 2; round++) {
      const auth = await this.accessToken();
      if (auth === 'dead' || auth === 'none') return { outcome: null, code: 'LOGIN_REQUIRED', disconnected: true };
      if (auth !== 'ok') return { outcome: null, code: AUTH_CODES[auth] };
      let res;
      try {
        res = await this.client.send({
          method: 'GET',
          path: `${LOOKUP_PATH}${encodeURIComponent(rowKey(row))}`,
          headers: { Authorization: `Bearer ${this.access.token}`, Accept: 'application/json' },
          timeoutMs,
        });
      } catch (err) {
        if (!(err instanceof TransportError)) throw err;
        return { outcome: null, code: 'SERVICE_UNREACHABLE' };
      }
      if (res.status === 200) return { outcome: 'delivered', code: null };
      if (res.status === 404) return { outcome: 'failed', code: null };
      if (res.status !== 401) return { outcome: null, code: 'SERVICE_FAILED' };
      this.access = null;
    }
    return { outcome: null, code: 'LOGIN_REQUIRED' };
  }

  // Whether the service answers at all (after an upload found it away): a
  // lookup of a key no job has.
  async probe() {
    const found = await this.lookup({ nativeJobUuid: '00000000-0000-0000-0000-000000000000' });
    return found.outcome !== null;
  }

  // Before the removal: the service forgets the token, the keyring drops it.
  async remove() {
    if (this.flow) this.flow.close();
    const token = this.refreshToken;
    this.refreshToken = null;
    this.access = null;
    this.name = null;
    clearTimeout(this.startTimer);
    if (token && this.client) await oauth.revoke(this.client, { token, clientId: this.clientId });
    await this.host.ask('secretClear');
  }

  // A back-off that the end of the input cuts short.
  pause(ms) {
    if (this.ended) return Promise.resolve();
    return new Promise((resolve) => {
      let timer = null;
      const wake = () => {
        this.endWaits.delete(wake);
        clearTimeout(timer);
        resolve();
      };
      this.endWaits.add(wake);
      // Its own timer where the sleep is the real one, so that it goes too.
      if (this.sleep === sleepReal) timer = setTimeout(wake, ms);
      else this.sleep(ms).then(wake);
    });
  }

  // The agent is gone: nobody is left to finish a sign-in for, and no
  // upload may go on (see `ended`).
  end() {
    if (this.flow) this.flow.close();
    clearTimeout(this.startTimer);
    this.ended = true;
    if (this.client) this.client.close();
    for (const wake of this.endWaits) wake();
  }

  close() {
    if (this.flow) this.flow.close();
    clearTimeout(this.startTimer);
    if (this.client) this.client.close();
  }
}

// Percent-encoded UTF-8; a lone surrogate (JSON lets one through) becomes U+FFFD
// instead of making encodeURIComponent throw.
function titleHeader(name) {
  return encodeURIComponent(Buffer.from(String(name), 'utf8').toString('utf8'));
}

function safeHost(origin) {
  try {
    return new URL(origin).hostname || null;
  } catch {
    return null;
  }
}

module.exports = { WebAccount, TIMING, uploadVerdict };
