'use strict';
// A runtime for the keyring step: run by a copy of the installed agent in its
// place, it asks the agent to save, load and clear the account secret in the
// session's real keyring, locks the keyring over the session bus half-way, and
// writes every reply with its time to $HOME/keyring-results.json.
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');

const SECRET = 'Grüße-🔑-' + 'x'.repeat(100);
let next = 1;
const waiting = new Map();
let pending = '';
const out = (m) => process.stdout.write(`${JSON.stringify(m)}\n`);
function request(action, value) {
  const id = `k${next++}`;
  const sent = Date.now();
  const m = { type: 'request', id, action };
  if (value !== undefined) m.value = value;
  return new Promise((resolve) => {
    waiting.set(id, (reply) => resolve({ action, ok: reply.ok, value: reply.value, code: reply.code, ms: Date.now() - sent }));
    out(m);
  });
}

async function run() {
  out({ type: 'state', connected: false, busy: false, jobs: [] });
  const results = [];
  const step = async (name, action, value) => results.push({ name, ...(await request(action, value)) });
  await step('clear-first', 'secretClear');
  await step('load-none', 'secretLoad');
  await step('save', 'secretSave', SECRET);
  await step('load-saved', 'secretLoad');
  await step('save-again', 'secretSave', SECRET);
  let lock;
  try {
    // The agent hands its runtime no session environment: her bus by its path.
    const bus = `--address=unix:path=/run/user/${process.getuid()}/bus`;
    lock = execFileSync('busctl', [bus, 'call', 'org.freedesktop.secrets', '/org/freedesktop/secrets',
      'org.freedesktop.Secret.Service', 'Lock', 'ao', '1', '/org/freedesktop/secrets/collection/login'],
    { encoding: 'utf8' }).trim();
  } catch (e) {
    lock = `failed: ${e.message}`;
  }
  await step('load-locked', 'secretLoad');
  await step('save-locked', 'secretSave', 'other');
  fs.writeFileSync(path.join(process.env.HOME, 'keyring-results.json'),
    JSON.stringify({ secret: SECRET, lock, results }, null, 1));
}

process.stdin.on('data', (chunk) => {
  pending += chunk;
  let nl;
  while ((nl = pending.indexOf('\n')) >= 0) {
    const line = pending.slice(0, nl);
    pending = pending.slice(nl + 1);
    let m;
    try { m = JSON.parse(line); } catch { continue; }
    if (m.type === 'start') run();
    if (m.type === 'reply' && waiting.has(m.id)) {
      const cb = waiting.get(m.id);
      waiting.delete(m.id);
      cb(m);
    }
  }
});
