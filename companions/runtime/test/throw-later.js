'use strict';
// Loaded before the runtime (node --require) by the guard tests: an error
// nobody catches, BV_THROW_AFTER_MS after start, of the kind BV_THROW names.
if (require.main !== module) {
  const kind = process.env.BV_THROW;
  setTimeout(() => {
    if (kind === 'exception') throw new Error('thrown in a timer');
    if (kind === 'rejection') Promise.reject(new Error('rejected, no handler'));
  }, Number(process.env.BV_THROW_AFTER_MS || 300));
}
