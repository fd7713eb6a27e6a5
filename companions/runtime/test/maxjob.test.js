'use strict';

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { it } = require('node:test');
const { FakeAgent, handoffId, pdf } = require('./fake-agent');

const MAX_DOCUMENT = 20971520;
const CHUNK = 64 * 1024;

function write(stream, bytes) {
  return new Promise((resolve) => (stream.write(bytes) ? resolve() : stream.once('drain', resolve)));
}

it('takes a maximal job fed in 64 KiB chunks', async (t) => {
  const a = new FakeAgent().start();
  t.after(async () => {
    await a.close();
    a.remove();
  });
  await a.ready();
  // Its save request is answered as it comes, before the job line below begins.
  await a.connect();
  const id = handoffId();
  const bytes = pdf(MAX_DOCUMENT);
  const uuid = crypto.randomUUID();
  const line = Buffer.from(`${JSON.stringify({ type: 'job', id, generation: 'g', nativeJobUuid: uuid,
    title: 'maximal', pdf: bytes.toString('base64') })}\n`);
  assert.equal(line.length > 27962028, true);
  const started = process.hrtime.bigint();
  for (let at = 0; at < line.length; at += CHUNK) await write(a.child.stdin, line.subarray(at, at + CHUNK));
  const result = await a.next({ type: 'jobResult', id }, 60000);
  t.diagnostic(`line of ${line.length} bytes to jobResult (with the durable write): ${
    Number(process.hrtime.bigint() - started) / 1e6} ms`);
  assert.equal(result.ok, true);
  const file = path.join(a.outbox, `maximal ${uuid}.pdf`);
  assert.equal(crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex'),
    crypto.createHash('sha256').update(bytes).digest('hex'));
});
