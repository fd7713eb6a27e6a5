'use strict';
// The database on a full file system: a small tmpfs in a mount namespace of its
// own, held open by a sleeping process that the service and the filler enter.
// Needs root; runs in bv-sandbox (CTest account_full_disk), skipped elsewhere.

const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');
const { Service, connect, upload, tempDir, SERVER } = require('./helpers');

const inSandbox = process.getuid() === 0 && Boolean(process.env.BV_SANDBOX);
const PAGE = '/accounting/incoming-invoices/print-operations';

function doc(size, tag) {
  const bytes = crypto.randomBytes(size);
  bytes.write(`%PDF-1.4\n% ${tag}\n`, 'latin1');
  return bytes;
}

describe('a full disk', { skip: inSandbox ? false : 'needs root inside bv-sandbox (a mount namespace of its own)' }, () => {
  let holder;
  let mnt;
  let service;
  const enter = (cmd, args, options) => spawnSync('nsenter', [`--mount=/proc/${holder.pid}/ns/mnt`, '--', cmd, ...args], options);

  before(async () => {
    mnt = tempDir('bv-account-full-');
    holder = spawn('unshare', ['-m', '--propagation', 'private', 'sh', '-c',
      'mount -t tmpfs -o size=16m,mode=0700 bv-account-full "$0" && mkdir "$0/data" && echo mounted && exec sleep infinity', mnt],
    { stdio: ['ignore', 'pipe', 'inherit'] });
    await new Promise((resolve, reject) => {
      holder.stdout.once('data', resolve);
      holder.once('exit', (code) => reject(new Error(`could not mount a tmpfs (${code})`)));
    });
    const data = path.join(mnt, 'data');
    const add = enter(process.execPath, [SERVER, 'add-account', '--data', data, '--user', 'alice'], { input: 'alice-pw\n' });
    assert.equal(add.status, 0, String(add.stderr));
    service = new Service({ data, wrap: (exe, argv) => ['nsenter', `--mount=/proc/${holder.pid}/ns/mnt`, '--', exe, ...argv] });
    await service.start();
  });

  after(async () => {
    if (service) await service.stop();
    if (holder) holder.kill('SIGKILL');
    fs.rmSync(mnt, { recursive: true, force: true });
  });

  it('answers 507, loses nothing stored, and takes the document once there is room again', async () => {
    const t = await connect(service, 'alice', 'alice-pw');
    const kept = [];
    for (let i = 0; i < 2; i++) {
      const body = doc(1024 * 1024, `kept ${i}`);
      const res = await upload(service, t.access_token, crypto.randomUUID(), body, { title: `kept ${i}` });
      assert.equal(res.status, 201);
      kept.push({ ...res.json, body });
    }

    // dd stops when the file system is full; that is the point.
    const fill = enter('dd', ['if=/dev/zero', `of=${path.join(mnt, 'filler')}`, 'bs=64k'], { stdio: 'ignore' });
    assert.notEqual(fill.status, null);
    const key = crypto.randomUUID();
    const late = doc(1024 * 1024, 'late');
    const full = await upload(service, t.access_token, key, late, { title: 'late' });
    assert.equal(full.status, 507);
    assert.deepEqual(full.json, { error: 'insufficient_storage' });

    // Reads still work, and the refused document left nothing behind.
    const byKey = (k) => service.json('GET', `/api/print-operations/by-key/${k}`, { headers: { Authorization: `Bearer ${t.access_token}` } });
    assert.equal((await byKey(key)).status, 404);
    for (const k of kept) {
      assert.deepEqual((await byKey(k.key)).json, Object.fromEntries(Object.entries(k).filter(([n]) => n !== 'body')));
      const file = await service.request('GET', `${PAGE}/${k.id}.pdf`, { headers: { Cookie: `bv_session=${t.session}` } });
      assert.ok(file.body.equals(k.body));
    }

    assert.equal(enter('rm', [path.join(mnt, 'filler')]).status, 0);
    const retried = await upload(service, t.access_token, key, late, { title: 'late' });
    assert.equal(retried.status, 201);

    assert.equal((await service.stop()).code, 0);
    await service.start();
    const r = await service.json('POST', '/oauth/token', {
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ grant_type: 'refresh_token', refresh_token: t.refresh_token, client_id: 'belvane-printer' }).toString(),
    });
    assert.equal(r.status, 200);
    for (const k of [...kept.map((x) => x.key), key]) {
      const found = await service.json('GET', `/api/print-operations/by-key/${k}`, { headers: { Authorization: `Bearer ${r.json.access_token}` } });
      assert.equal(found.status, 200);
    }
  });
});
