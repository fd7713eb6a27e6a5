'use strict';
// The key a document is delivered under: its outbox file's name and the
// service's idempotency key. The documents of one CUPS job share its UUID, so
// the key is the job UUID and the document's place in the job. The first
// document keeps the bare UUID (what every earlier version used, so a job
// delivered before an upgrade is still found); a later one gets a UUID made
// from both (name-based, RFC 9562 version 5), which any store of job UUIDs
// takes as it is, and which stays the same when the job runs again.

const JOB_UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

// The place a job message gives, 1 when it gives none, or null when it is no place.
function documentPlace(value) {
  if (value === undefined) return 1;
  return Number.isInteger(value) && value >= 1 && value <= 2147483647 ? value : null;
}

function deliveryKey(uuid, place) {
  if (typeof uuid !== 'string' || !JOB_UUID.test(uuid)) return null;
  if (place === undefined || place === 1) return uuid;
  // Loaded here: most jobs have one document, and the idle runtime stays smaller.
  const hash = require('crypto').createHash('sha1')
    .update(Buffer.from(uuid.replace(/-/g, ''), 'hex'))
    .update(`document ${place}`)
    .digest();
  hash[6] = (hash[6] & 0x0f) | 0x50;
  hash[8] = (hash[8] & 0x3f) | 0x80;
  const hex = hash.subarray(0, 16).toString('hex');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

// A history row keeps the place only for a document after the first.
function rowKey(row) {
  return deliveryKey(row.nativeJobUuid, row.document);
}

module.exports = { documentPlace, deliveryKey, rowKey };
