'use strict';
// The floor: the least node can do to receive one job line, parse it and decode it.
let data = '';
process.stdin.setEncoding('latin1');
process.stdin.on('data', (chunk) => {
  data += chunk;
  if (chunk.charCodeAt(chunk.length - 1) !== 10) return;
  const job = JSON.parse(data);
  const bytes = Buffer.from(job.pdf, 'base64');
  data = '';
  process.stdout.write(`${JSON.stringify({ type: 'jobResult', id: job.id, ok: bytes.length > 0 })}\n`);
});
process.stdout.write('{"type":"ready"}\n');
