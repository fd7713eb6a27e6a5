'use strict';
// Loaded before the runtime (node --require) by the clock tests: the web
// account's retry clock in seconds, and a wall clock that the test can move.
const path = require('path');

// node --test runs every file here: as a test of its own it does nothing.
if (require.main !== module) {
  const { TIMING } = require(path.join(path.dirname(process.argv[1]), 'web_account.js'));
  Object.assign(TIMING, { jobBudgetMs: 4000, attemptMs: 1600, backoffMs: [200, 400], lookupMs: 1000 });

  // SIGUSR2 sets the wall clock BV_CLOCK_JUMP_MS away, as a user or NTP does.
  const jump = Number(process.env.BV_CLOCK_JUMP_MS || 0);
  const realNow = Date.now;
  let offset = 0;
  Date.now = () => realNow() + offset;
  process.on('SIGUSR2', () => { offset = jump; });
}
