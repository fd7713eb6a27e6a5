'use strict';
// The documents the account service holds under one idempotency key, read
// from its SQLite database: one JSON line [{"sha256","size"}...].
//   service-db.js DATA-DIR KEY
const path = require('node:path');

const [dir, key] = process.argv.slice(2);
if (!key) {
  console.error('usage: service-db.js DATA-DIR KEY');
  process.exit(2);
}
process.env.BV_SANDBOX = process.env.BV_SANDBOX || path.dirname(dir);
const { Service } = require('./world');
const service = new Service();
service.dir = dir;
console.log(JSON.stringify(service.stored(key)));
