'use strict';
// Loaded into the reference runtime with --require. While the flag file beside
// it exists, the runtime's "jobResult" lines are held back, as if the agent or
// the relay had died between the delivery and its answer; once the flag is gone
// they go out in order. A flag that says "saves" holds its "stateSave"
// requests too: the runtime can then be killed between a delivery and its row.
// One that says "saves only" holds the saves and lets the answers go: killed
// then, the job is answered and its row not yet saved.
const fs = require('fs');
const path = require('path');

const FLAG = path.join(__dirname, 'hold-results.flag');
const write = process.stdout.write.bind(process.stdout);
const held = [];

function holding(line) {
  let flag;
  try {
    flag = fs.readFileSync(FLAG, 'utf8');
  } catch {
    return false;
  }
  const held = flag.trim();
  if (line.startsWith('{"type":"jobResult"')) return held !== 'saves only';
  return (held === 'saves' || held === 'saves only') && line.startsWith('{"type":"request"') &&
    line.includes('"action":"stateSave"');
}

process.stdout.write = (chunk, ...rest) => {
  if (holding(String(chunk))) {
    held.push(chunk);
    return true;
  }
  return write(chunk, ...rest);
};

setInterval(() => {
  if (held.length > 0 && !fs.existsSync(FLAG)) for (const chunk of held.splice(0)) write(chunk);
}, 20).unref();
