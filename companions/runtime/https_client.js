'use strict';
// HTTPS to the account service. The agent fixes the runtime's environment, so
// an extra CA cannot come through NODE_EXTRA_CA_CERTS: it is added to the
// system's roots here, for this origin only.

const https = require('https');
const tls = require('tls');

// Answers are small JSON objects; anything bigger is not the service.
const MAX_ANSWER = 64 * 1024;
const IDLE_MS = 30000;

// Certificate failures that no retry mends.
const UNTRUSTED = new Set([
  'UNABLE_TO_VERIFY_LEAF_SIGNATURE', 'UNABLE_TO_GET_ISSUER_CERT', 'UNABLE_TO_GET_ISSUER_CERT_LOCALLY',
  'DEPTH_ZERO_SELF_SIGNED_CERT', 'SELF_SIGNED_CERT_IN_CHAIN', 'CERT_UNTRUSTED', 'CERT_REJECTED',
  'CERT_HAS_EXPIRED', 'CERT_NOT_YET_VALID', 'CERT_REVOKED', 'CERT_SIGNATURE_FAILURE',
  'CERT_CHAIN_TOO_LONG', 'INVALID_CA', 'ERR_TLS_CERT_ALTNAME_INVALID', 'HOSTNAME_MISMATCH',
]);

// A request that got no answer. "sent" is true once the whole request had
// been handed to the kernel: from then on the service may have acted on it.
class TransportError extends Error {
  constructor(message, { sent, code }) {
    super(message);
    this.sent = sent;
    this.code = code;
    this.untrusted = UNTRUSTED.has(code);
  }
}

class Client {
  // origin: "https://host[:port]"; ca: PEM text trusted besides the system's roots.
  constructor(origin, ca) {
    this.url = new URL(origin);
    if (this.url.protocol !== 'https:') throw new Error('the account service needs https');
    this.agent = new https.Agent({ keepAlive: false, ca: ca ? [...tls.rootCertificates, ca] : undefined });
    this.live = new Set();  // how to end each request still without its verdict
    this.closed = false;
  }

  // Resolves {status, json} for every answer the service gives, whatever its
  // status; rejects with a TransportError when there is none.
  send({ method, path, headers = {}, body = null, timeoutMs = 60000 }) {
    return new Promise((resolve, reject) => {
      if (this.closed) {
        reject(new TransportError('closed', { sent: false, code: 'ECONNABORTED' }));
        return;
      }
      let settled = false;
      let sent = false;
      const req = https.request({
        hostname: this.url.hostname.replace(/^\[|\]$/g, ''),
        port: this.url.port || 443,
        path,
        method,
        headers: body ? { ...headers, 'Content-Length': body.length } : headers,
        agent: this.agent,
      });
      const fail = (err) => {
        if (settled) return;
        settled = true;
        this.live.delete(abort);
        clearTimeout(timer);
        req.destroy();
        reject(err instanceof TransportError ? err : new TransportError(err.message, { sent, code: err.code }));
      };
      const abort = () => fail(new TransportError('closed', { sent, code: 'ECONNABORTED' }));
      this.live.add(abort);
      const timer = setTimeout(() => fail(new TransportError('timed out', { sent, code: 'ETIMEDOUT' })), timeoutMs);
      req.setTimeout(Math.min(IDLE_MS, timeoutMs), () => fail(new TransportError('no progress', { sent, code: 'ETIMEDOUT' })));
      req.on('finish', () => { sent = true; });
      req.on('error', fail);
      req.on('response', (res) => {
        const pieces = [];
        let size = 0;
        const done = (complete) => {
          if (settled) return;
          settled = true;
          this.live.delete(abort);
          clearTimeout(timer);
          let json = null;
          if (complete) {
            try {
              json = JSON.parse(Buffer.concat(pieces, size).toString('utf8'));
            } catch {
              json = null;
            }
          }
          // The status is the service's word even when the rest was cut off.
          resolve({ status: res.statusCode, json });
          req.destroy();
        };
        res.on('data', (chunk) => {
          size += chunk.length;
          if (size > MAX_ANSWER) return done(false);
          pieces.push(chunk);
          return undefined;
        });
        res.on('end', () => done(true));
        res.on('aborted', () => done(false));
        res.on('error', () => done(false));
      });
      req.end(body || undefined);
    });
  }

  // application/x-www-form-urlencoded, as the OAuth endpoints take it.
  postForm(path, fields, timeoutMs) {
    const body = Buffer.from(new URLSearchParams(fields).toString());
    return this.send({
      method: 'POST', path, body, timeoutMs,
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', Accept: 'application/json' },
    });
  }

  // Every request under way ends at once, as a transport error; none begins after.
  close() {
    this.closed = true;
    for (const abort of [...this.live]) abort();
    this.agent.destroy();
  }
}

module.exports = { Client, TransportError };
