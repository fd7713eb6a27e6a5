'use strict';
// Times one maximal job line (20 MiB PDF, 27,962,028 Base64 characters) from
// its first byte written to the reader's answer, written in 64 KiB chunks.
// Usage: node bench/run.js [runs] [naive runs] [adapter.js...]   (several scripts: interleaved)

const crypto = require('node:crypto');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { FakeAgent, handoffId } = require('../test/fake-agent');

const RUNS = Number(process.argv[2] || 7);
const NAIVE_RUNS = Number(process.argv[3] ?? 3);
const SCRIPTS = process.argv.length > 4 ? process.argv.slice(4).map((s) => path.resolve(s)) : [undefined];
const CHUNK = 64 * 1024;
const DOCUMENT = 20971520;

function jobLine(id, signature) {
  const bytes = crypto.randomBytes(DOCUMENT);
  bytes.write(signature, 0, 'latin1');
  const pdf = bytes.toString('base64');
  if (pdf.length !== 27962028) throw new Error('unexpected Base64 length');
  return Buffer.from(`${JSON.stringify({ type: 'job', id, generation: 'g', nativeJobUuid: crypto.randomUUID(),
    title: 'bench', pdf })}\n`);
}

function firstLine(stream, match) {
  return new Promise((resolve) => {
    let text = '';
    const onData = (chunk) => {
      text += chunk;
      for (const line of text.split('\n').slice(0, -1)) {
        if (line.includes(match)) {
          stream.off('data', onData);
          resolve(process.hrtime.bigint());
          return;
        }
      }
      text = text.slice(text.lastIndexOf('\n') + 1);
    };
    stream.setEncoding('utf8');
    stream.on('data', onData);
  });
}

async function feed(stdin, stdout, line, match) {
  const answered = firstLine(stdout, match);
  const start = process.hrtime.bigint();
  // Queued at once: the pipe, not the event loop of this process, sets the pace.
  for (let at = 0; at < line.length; at += CHUNK) stdin.write(line.subarray(at, at + CHUNK));
  return Number((await answered) - start) / 1e6;
}

async function adapter(signature, source) {
  const a = new FakeAgent({ source }).start();
  await a.ready();
  await a.connect();
  const id = handoffId();
  const line = jobLine(id, signature);
  // The fake agent's own reader stays attached; the timer looks only for the answer.
  const ms = await feed(a.child.stdin, a.child.stdout, line, `"jobResult","id":"${id}"`);
  await a.end();
  a.remove();
  return ms;
}

async function plain(script) {
  const child = spawn(process.execPath, [path.join(__dirname, script)], { stdio: ['pipe', 'pipe', 'ignore'] });
  await firstLine(child.stdout, '"ready"');
  const id = handoffId();
  const ms = await feed(child.stdin, child.stdout, jobLine(id, '%PDF-'), id);
  child.stdin.end();
  await new Promise((resolve) => child.on('exit', resolve));
  return ms;
}

function summary(name, times) {
  if (times.length === 0) return;
  const sorted = [...times].sort((x, y) => x - y);
  const median = sorted[Math.floor(sorted.length / 2)];
  console.log(`${name.padEnd(44)} median ${median.toFixed(0).padStart(6)} ms   min ${sorted[0].toFixed(0)}   max ${
    sorted.at(-1).toFixed(0)}   (${times.length} runs)`);
}

(async () => {
  const results = { floor: [], naive: [] };
  const decode = SCRIPTS.map(() => []);
  const durable = SCRIPTS.map(() => []);
  for (let i = 0; i < RUNS; i++) {
    results.floor.push(await plain('floor.js'));
    for (let s = 0; s < SCRIPTS.length; s++) {
      decode[s].push(await adapter('%PDX-', SCRIPTS[s]));  // refused after decoding: no file written
      durable[s].push(await adapter('%PDF-', SCRIPTS[s]));
    }
  }
  for (let i = 0; i < NAIVE_RUNS; i++) results.naive.push(await plain('naive.js'));
  summary('floor (data += chunk, JSON.parse, Buffer.from)', results.floor);
  SCRIPTS.forEach((script, s) => {
    const name = script ? path.basename(path.dirname(script)) + '/' + path.basename(script) : 'adapter.js';
    summary(`${name}: receive, parse, decode`, decode[s]);
    summary(`${name}: ... and durable write (fsync)`, durable[s]);
  });
  summary('naive reader (concatenate, search from start)', results.naive);
})();
