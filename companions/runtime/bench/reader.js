'use strict';
// The reader's own cost, without a pipe: one maximal job line pushed in
// 64 KiB chunks through LineReader, then parsed and decoded as adapter.js does.
// Usage: node bench/reader.js [runs] [adapter.js...]   (several scripts: interleaved)

const crypto = require('node:crypto');
const path = require('node:path');

const RUNS = Number(process.argv[2] || 9);
const scripts = process.argv.length > 3 ? process.argv.slice(3) : [path.join(__dirname, '..', 'adapter.js')];
const bytes = crypto.randomBytes(20971520);
bytes.write('%PDF-', 0, 'latin1');
const line = Buffer.from(`${JSON.stringify({ type: 'job', id: crypto.randomUUID(), title: 't', pdf: bytes.toString('base64') })}\n`);
const chunks = [];
for (let at = 0; at < line.length; at += 65536) chunks.push(Buffer.from(line.subarray(at, at + 65536)));

const runs = scripts.map((script) => ({
  script,
  adapter: require(path.resolve(script)),
  phases: { split: [], parse: [], decode: [], total: [] },
}));
for (let i = 0; i < RUNS; i++) {
  for (const { adapter, phases } of runs) {
    const { LineReader, parseLine, decodeBase64, PDF_BYTES } = adapter;
    let got = null;
    const reader = new LineReader((b) => { got = b.subarray(0, b.length); });
    const t0 = process.hrtime.bigint();
    for (const c of chunks) reader.push(c);
    const t1 = process.hrtime.bigint();
    const message = parseLine(got.subarray(0, got.length - (got.at(-1) === 10 ? 1 : 0)));
    const t2 = process.hrtime.bigint();
    // What the job handler does: the document as the parse left it, or decoded now.
    const pdf = (PDF_BYTES && message[PDF_BYTES]) || decodeBase64(message.pdf);
    const t3 = process.hrtime.bigint();
    if (!pdf.equals(bytes)) throw new Error('decoded bytes differ');
    phases.split.push(Number(t1 - t0) / 1e6);
    phases.parse.push(Number(t2 - t1) / 1e6);
    phases.decode.push(Number(t3 - t2) / 1e6);
    phases.total.push(Number(t3 - t0) / 1e6);
  }
}
for (const { script, phases } of runs) {
  console.log(script);
  for (const [name, times] of Object.entries(phases)) {
    const s = [...times].sort((x, y) => x - y);
    console.log(`  ${name.padEnd(7)} median ${s[Math.floor(s.length / 2)].toFixed(1).padStart(6)} ms  min ${s[0].toFixed(1)}  max ${s.at(-1).toFixed(1)}`);
  }
}
