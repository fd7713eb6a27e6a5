'use strict';
// The sign-in of a native app (authorization code with PKCE, a loopback
// redirect) and the token endpoint's three forms.

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const os = require('os');
const { TransportError } = require('./https_client');

const AUTHORIZE_PATH = '/oauth/authorize';
const TOKEN_PATH = '/oauth/token';
const REVOKE_PATH = '/oauth/revoke';
const CALLBACK_PATH = '/callback';
const TOKEN_TIMEOUT_MS = 30000;

function base64url(bytes) {
  return Buffer.from(bytes).toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

// 32 random bytes give a 43-character verifier, the shortest the PKCE rules allow.
function challengeOf(verifier) {
  return base64url(crypto.createHash('sha256').update(verifier, 'ascii').digest());
}

function pkce() {
  const verifier = base64url(crypto.randomBytes(32));
  return { verifier, challenge: challengeOf(verifier), method: 'S256' };
}

function newState() {
  return base64url(crypto.randomBytes(32));
}

function sameText(a, b) {
  if (typeof a !== 'string' || typeof b !== 'string') return false;
  const x = Buffer.from(a);
  const y = Buffer.from(b);
  return x.length === y.length && crypto.timingSafeEqual(x, y);
}

function authorizeUrl(origin, { clientId, redirectUri, state, challenge }) {
  const query = new URLSearchParams({
    response_type: 'code',
    client_id: clientId,
    redirect_uri: redirectUri,
    state,
    code_challenge: challenge,
    code_challenge_method: 'S256',
  });
  return `${origin}${AUTHORIZE_PATH}?${query}`;
}

// The pages the browser shows after the sign-in, in the browser's language
// (German or English), naming the buttons as the window does.
const PAGES = {
  en: {
    connected: ['Belvane Drucker is connected', 'You can close this window and print.'],
    cancelled: ['Sign-in cancelled', 'Belvane Drucker is not connected. Press “Connect account” to try again.'],
    refused: ['Sign-in refused', 'This answer did not belong to the sign-in that Belvane Drucker started. Nothing was stored.'],
    failed: ['Sign-in failed', 'Belvane Drucker is not connected. Press “Connect account” to try again.'],
    unstored: ['Sign-in not kept', 'The account could not be stored in your keyring: unlock it and connect again.'],
  },
  de: {
    connected: ['Belvane Drucker ist verbunden', 'Sie können dieses Fenster schließen und drucken.'],
    cancelled: ['Anmeldung abgebrochen', 'Belvane Drucker ist nicht verbunden. Zum erneuten Versuch „Konto verbinden“ drücken.'],
    refused: ['Anmeldung abgelehnt', 'Diese Antwort gehörte nicht zu der Anmeldung, die Belvane Drucker begonnen hat. Es wurde nichts gespeichert.'],
    failed: ['Anmeldung fehlgeschlagen', 'Belvane Drucker ist nicht verbunden. Zum erneuten Versuch „Konto verbinden“ drücken.'],
    unstored: ['Anmeldung nicht gespeichert', 'Das Konto konnte nicht im Schlüsselbund gespeichert werden: Schlüsselbund entsperren und erneut verbinden.'],
  },
};

// The first language of an Accept-Language header (by its weights) that
// there are pages for; English when none is.
function pageLanguage(header) {
  let best = 'en';
  let bestWeight = 0;
  for (const part of String(header || '').split(',')) {
    const [tag, ...params] = part.trim().toLowerCase().split(';');
    const q = params.map((x) => /^\s*q=([0-9.]+)\s*$/.exec(x)).find(Boolean);
    const weight = q ? Number(q[1]) : 1;
    const lang = tag.trim().split('-')[0];
    if (Object.hasOwn(PAGES, lang) && weight > bestWeight) {
      best = lang;
      bestWeight = weight;
    }
  }
  return best;
}

function page(kind, lang = 'en') {
  const texts = PAGES[lang] || PAGES.en;
  const [title, text] = texts[kind] || texts.failed;
  return `<!DOCTYPE html>\n<html lang="${lang}"><head><meta charset="utf-8"><title>${title}</title></head>` +
    `<body><h1 id="result" data-result="${kind}">${title}</h1><p>${text}</p></body></html>\n`;
}

function answer(res, status, kind) {
  const body = Buffer.from(page(kind, pageLanguage(res.req && res.req.headers['accept-language'])));
  res.writeHead(status, {
    'Content-Type': 'text/html; charset=utf-8',
    'Content-Length': body.length,
    'Cache-Control': 'no-store',
    'Referrer-Policy': 'no-referrer',
    Connection: 'close',
  });
  res.end(body);
}

// ---- who is at the other end of a loopback connection -----------------------
//
// The redirect carries a code that connects this printer to whichever account
// signed in, so it is taken only from the user's own processes. For a loopback
// TCP connection the kernel lists both ends in /proc/net/tcp and tcp6 with the
// uid that made each socket; the peer's socket is the one whose local end is
// our remote end and whose remote end is ours.

const TCP_TABLES = ['/proc/net/tcp', '/proc/net/tcp6'];

// An address of those tables ("0100007F", or 32 digits for IPv6: each group of
// eight is a 32-bit word printed in the host's byte order) as dotted IPv4, or
// null where it is an IPv6 address that no IPv4 socket can be talking to.
function tableAddress(hex, littleEndian = os.endianness() === 'LE') {
  if (!/^[0-9A-Fa-f]+$/.test(hex) || (hex.length !== 8 && hex.length !== 32)) return null;
  const bytes = Buffer.alloc(hex.length / 2);
  for (let i = 0; i < hex.length / 8; i++) {
    const word = parseInt(hex.slice(i * 8, i * 8 + 8), 16);
    if (littleEndian) bytes.writeUInt32LE(word, i * 4);
    else bytes.writeUInt32BE(word, i * 4);
  }
  let v4 = bytes;
  if (bytes.length === 16) {
    const mapped = bytes.subarray(0, 10).every((b) => b === 0) && bytes[10] === 0xff && bytes[11] === 0xff;
    if (!mapped) return null;
    v4 = bytes.subarray(12);
  }
  return Array.from(v4).join('.');
}

function tableEnd(field, littleEndian) {
  const colon = field.lastIndexOf(':');
  if (colon < 0 || !/^[0-9A-Fa-f]{4}$/.test(field.slice(colon + 1))) return null;
  const address = tableAddress(field.slice(0, colon), littleEndian);
  return address && `${address}:${parseInt(field.slice(colon + 1), 16)}`;
}

function plainV4(address) {
  return typeof address === 'string' && address.startsWith('::ffff:') ? address.slice(7) : address;
}

// The uid of the peer's socket in these tables' texts, or null when it is not
// listed (gone already) or listed more than once with different owners.
function peerUidIn(tables, { localAddress, localPort, remoteAddress, remotePort }, littleEndian) {
  const theirs = `${plainV4(remoteAddress)}:${remotePort}`;
  const ours = `${plainV4(localAddress)}:${localPort}`;
  const owners = new Set();
  for (const text of tables) {
    for (const line of text.split('\n').slice(1)) {
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
      const f = line.trim().split(/\s+/);
      if (f.length < 10) continue;
      // Inode 0: a connection in TIME_WAIT, which belongs to nobody.
      if (f[9] === '0' || !/^\d+$/.test(f[7])) continue;
      if (tableEnd(f[1], littleEndian) === theirs && tableEnd(f[2], littleEndian) === ours) owners.add(Number(f[7]));
    }
  }
  return owners.size === 1 ? [...owners][0] : null;
}

// The uid that owns the other end of an accepted loopback connection, or null
// when the kernel does not say.
async function peerUid(socket) {
  const ends = {
    localAddress: socket.localAddress, localPort: socket.localPort,
    remoteAddress: socket.remoteAddress, remotePort: socket.remotePort,
  };
  if (!ends.remoteAddress || !ends.remotePort) return null;
  const tables = await Promise.all(TCP_TABLES.map((f) => fs.promises.readFile(f, 'latin1').catch(() => '')));
  return peerUidIn(tables, ends);
}

// Listens on 127.0.0.1 for the one redirect that ends a sign-in. Only the
// user's own processes are heard: a request from another uid, or one the
// kernel cannot place, gets 403 and changes nothing. A wrong state from the
// user's side (a stale tab, a web page guessing ports) is shown as refused
// and the wait goes on, so nobody can end a sign-in by sending one; the first
// answer with the right state ends it and closes the listener. Other paths (a
// favicon) get 404.
class LoopbackRedirect {
  // peerUid and uid: who the connection's peer is and who may be it; tests
  // stand in for the kernel's table.
  static open({ timeoutMs, peerUid: whose = peerUid, uid = process.getuid() }) {
    return new Promise((resolve, reject) => {
      const redirect = new LoopbackRedirect(timeoutMs, whose, uid);
      redirect.server.once('error', reject);
      redirect.server.listen(0, '127.0.0.1', () => {
        redirect.server.off('error', reject);
        redirect.uri = `http://127.0.0.1:${redirect.server.address().port}${CALLBACK_PATH}`;
        resolve(redirect);
      });
    });
  }

  constructor(timeoutMs, whose, uid) {
    this.expected = null;
    this.held = null;     // the browser's request, answered once the code has been exchanged
    this.closed = false;
    this.peerUid = whose;
    this.uid = uid;
    this.onRefused = () => {};  // a wrong state came from the user's side; the wait goes on
    this.result = new Promise((resolve) => { this.settle = resolve; });
    this.server = http.createServer((req, res) => {
      this.incoming(req, res).catch(() => {
        if (!res.headersSent) answer(res, 403, 'refused');
      });
    });
    this.timer = setTimeout(() => this.end({ kind: 'timeout' }), timeoutMs);
  }

  // Resolves once: {kind: "code", code} | "cancelled" | "failed" | "timeout" | "closed".
  wait(state) {
    this.expected = state;
    return this.result;
  }

  async incoming(req, res) {
    let url;
    try {
      url = new URL(req.url, 'http://127.0.0.1');
    } catch {
      url = null;
    }
    if (this.closed || req.method !== 'GET' || !url || url.pathname !== CALLBACK_PATH) {
      notFound(res);
      return;
    }
    const owner = await this.peerUid(req.socket);
    if (owner === null || owner !== this.uid) {
      answer(res, 403, 'refused');
      return;
    }
    if (this.closed) {
      notFound(res);
      return;
    }
    const q = url.searchParams;
    if (!this.expected || !sameText(q.get('state'), this.expected)) {
      answer(res, 400, 'refused');
      this.onRefused();
    } else if (q.has('error')) {
      const cancelled = q.get('error') === 'access_denied';
      answer(res, 200, cancelled ? 'cancelled' : 'failed');
      this.end({ kind: cancelled ? 'cancelled' : 'failed' });
    } else if (!q.get('code')) {
      answer(res, 400, 'failed');
      this.end({ kind: 'failed' });
    } else {
      this.held = res;
      this.end({ kind: 'code', code: q.get('code') });
    }
  }

  // Tells the browser how the sign-in ended: the page for "kind".
  respond(kind) {
    if (!this.held) return;
    answer(this.held, kind === 'connected' ? 200 : 400, kind);
    this.held = null;
  }

  end(result) {
    if (this.closed) return;
    this.closed = true;
    clearTimeout(this.timer);
    this.server.close();
    // Keep-alive sockets of the browser would hold the port open.
    if (this.server.closeIdleConnections) this.server.closeIdleConnections();
    this.settle(result);
  }

  close() {
    this.end({ kind: 'closed' });
    if (this.held) this.respond('failed');
  }
}

function notFound(res) {
  res.writeHead(404, { 'Content-Length': 0, Connection: 'close' });
  res.end();
}

// The token endpoint's answer: {ok: true, ...tokens} or {ok: false, error},
// where error is the service's OAuth error code, or "unreachable" when no
// answer came (or one that is not the token endpoint's).
async function tokenCall(client, fields) {
  let res;
  try {
    res = await client.postForm(TOKEN_PATH, fields, TOKEN_TIMEOUT_MS);
  } catch (err) {
    if (!(err instanceof TransportError)) throw err;
    return { ok: false, error: err.untrusted ? 'untrusted' : 'unreachable' };
  }
  const json = res.json && typeof res.json === 'object' ? res.json : {};
  if (res.status === 200 && typeof json.access_token === 'string' && json.access_token) {
    const expiresIn = Number.isFinite(json.expires_in) && json.expires_in > 0 ? json.expires_in : 300;
    return {
      ok: true,
      accessToken: json.access_token,
      expiresIn,
      refreshToken: typeof json.refresh_token === 'string' && json.refresh_token ? json.refresh_token : null,
      account: typeof json.account === 'string' && json.account ? json.account : null,
    };
  }
  if (res.status === 400 || res.status === 401) {
    return { ok: false, error: typeof json.error === 'string' ? json.error : 'invalid_request' };
  }
  return { ok: false, error: 'unreachable' };
}

function exchangeCode(client, { code, redirectUri, clientId, verifier }) {
  return tokenCall(client, {
    grant_type: 'authorization_code', code, redirect_uri: redirectUri, client_id: clientId, code_verifier: verifier,
  });
}

function refreshAccess(client, { refreshToken, clientId }) {
  return tokenCall(client, { grant_type: 'refresh_token', refresh_token: refreshToken, client_id: clientId });
}

// true once the service has answered 200; a token it does not know counts as revoked.
async function revoke(client, { token, clientId }) {
  try {
    const res = await client.postForm(REVOKE_PATH, { token, client_id: clientId }, 10000);
    return res.status === 200;
  } catch (err) {
    if (!(err instanceof TransportError)) throw err;
    return false;
  }
}

module.exports = {
  AUTHORIZE_PATH, CALLBACK_PATH, base64url, challengeOf, pkce, newState, authorizeUrl, page, pageLanguage,
  LoopbackRedirect, peerUid, peerUidIn, tableAddress, exchangeCode, refreshAccess, revoke,
};
