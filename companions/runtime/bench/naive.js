'use strict';
// For contrast: a reader that appends each chunk to a string and searches it
// from the start every time.
let data = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  data += chunk;
  let nl;
  while ((nl = data.indexOf('\n')) >= 0) {
    const job = JSON.parse(data.slice(0, nl));
    data = data.slice(nl + 1);
    const bytes = Buffer.from(job.pdf, 'base64');
    process.stdout.write(`${JSON.stringify({ type: 'jobResult', id: job.id, ok: bytes.length > 0 })}\n`);
  }
});
process.stdout.write('{"type":"ready"}\n');
