'use strict';
// Loaded into the reference runtime with --require. While the flag file beside
// it exists, the runtime's "jobResult" lines are held back, as if the agent or
// the relay had died between the delivery and its answer; once the flag is gone
// they go out in order.
const fs = require('fs');
const path = require('path');

const FLAG = path.join(__dirname, 'hold-results.flag');
const write = process.stdout.write.bind(process.stdout);
const held = [];

process.stdout.write = (chunk, ...rest) => {
  if (fs.existsSync(FLAG) && String(chunk).startsWith('{"type":"jobResult"')) {
    held.push(chunk);
    return true;
  }
  return write(chunk, ...rest);
};

setInterval(() => {
  if (held.length > 0 && !fs.existsSync(FLAG)) for (const chunk of held.splice(0)) write(chunk);
}, 20).unref();
