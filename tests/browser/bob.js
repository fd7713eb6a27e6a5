#!/usr/bin/env node
// bob, another user of alice's machine, after her sign-in: he watches every
// process's command line for an authorize URL of the service (xdg-open and
// the browser get it as an argument), opens it himself, signs in to his own
// account and sends his code, with her state, to her loopback listener.
//
//   bob.js ORIGIN CA-FILE USER PASSWORD [wrong-state]
//
// With wrong-state he spoils the state instead: a request meant only to end
// her sign-in.
//
// Prints "watching" once the URLs already on show are noted (an old browser
// keeps its first URL in its arguments), then one JSON line:
// {state, status, result}: the state he took and the listener's answer.
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');

const [origin, caFile, user, password, mode] = process.argv.slice(2);
if (!password) {
  console.error('usage: bob.js ORIGIN CA-FILE USER PASSWORD');
  process.exit(2);
}
const ca = fs.readFileSync(caFile, 'utf8');
const prefix = `${origin}/oauth/authorize?`;

function onShow() {
  const found = new Set();
  for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    let args;
    try {
      args = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    } catch {
      continue;  // gone, or not ours to read
    }
    for (const a of args) if (a.startsWith(prefix)) found.add(a);
  }
  return found;
}

function request(url, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const u = new URL(url);
    const lib = u.protocol === 'https:' ? https : http;
    const req = lib.request(u, { method, headers, ca }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

async function main() {
  const old = onShow();
  console.log('watching');
  let url = null;
  while (!url) {
    url = [...onShow()].find((u) => !old.has(u)) || null;
    if (!url) await new Promise((resolve) => setTimeout(resolve, 2));
  }
  const state = new URL(url).searchParams.get('state');
  // Her authorize request, his sign-in.
  const page = await request(url);
  const cookie = [].concat(page.headers['set-cookie'] || []).map((c) => c.split(';')[0]).join('; ');
  const token = /name="form_token" value="([^"]+)"/.exec(page.body);
  if (!token) throw new Error(`no sign-in form (${page.status})`);
  const form = new URLSearchParams({ form_token: token[1], action: 'sign-in', username: user, password }).toString();
  const answer = await request(`${origin}/oauth/authorize`, {
    method: 'POST', body: form,
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', 'Content-Length': Buffer.byteLength(form), Cookie: cookie },
  });
  if (answer.status !== 302) throw new Error(`the service did not send him on (${answer.status})`);
  const location = new URL(answer.headers.location);
  if (mode === 'wrong-state') location.searchParams.set('state', `${state}x`);
  const shown = await request(location.href).catch((e) => ({ status: e.code, body: '' }));
  const result = (/data-result="([a-z]+)"/.exec(shown.body) || [])[1] || null;
  console.log(JSON.stringify({ state, status: shown.status, result }));
}

main().catch((error) => {
  console.error(`bob.js: ${error.message}`);
  process.exit(1);
});
