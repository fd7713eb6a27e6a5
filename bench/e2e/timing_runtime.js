'use strict';
// A runtime for the benchmark: connected at once, and for each job it parses
// the line, decodes the document, records CLOCK_MONOTONIC (ns) in
// /var/tmp/bench-e2e/decoded and accepts. The same script is the floor's reader.
const fs = require('fs');
let pieces = [];
function line(bytes) {
  const message = JSON.parse(bytes.toString('latin1'));
  if (message.type === 'start') {
    process.stdout.write(JSON.stringify({ type: 'state', connected: true, jobs: [] }) + '\n');
  } else if (message.type === 'job') {
    const pdf = Buffer.from(message.pdf, 'base64');
    fs.writeFileSync('/var/tmp/bench-e2e/decoded', `${process.hrtime.bigint()} ${pdf.length}\n`);
    process.stdout.write(JSON.stringify({ type: 'jobResult', id: message.id, ok: true }) + '\n');
  }
}
process.stdin.on('data', (chunk) => {
  let start = 0;
  for (let nl = chunk.indexOf(10); nl >= 0; nl = chunk.indexOf(10, start)) {
    pieces.push(chunk.subarray(start, nl));
    line(pieces.length === 1 ? pieces[0] : Buffer.concat(pieces));
    pieces = [];
    start = nl + 1;
  }
  if (start < chunk.length) pieces.push(chunk.subarray(start));
});
