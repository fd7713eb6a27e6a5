'use strict';
// Loaded before the reference runtime in the browser tests (node --require):
// the web account's clock in seconds instead of minutes, so that a job that
// cannot be delivered ends inside a test's patience. Nothing else changes.
const path = require('path');

const account = path.join(__dirname, 'platforms', 'linux', 'web_account.js');
const { TIMING } = require(account);
Object.assign(TIMING, {
  jobBudgetMs: 12000,
  attemptMs: 4000,
  backoffMs: [200, 400, 800],
  startRetryMs: [1000],
});
