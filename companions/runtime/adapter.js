'use strict';
// Reference runtime. Talks to the agent in one JSON object per line on
// stdin/stdout. Its account is a local "outbox" unless the configuration
// names the web account (web_account.js).

const fs = require('fs');
const path = require('path');
const util = require('util');
const { isAscii } = require('buffer');
const { performance } = require('perf_hooks');
const { documentPlace, deliveryKey, rowKey } = require('./delivery_key');

const BROWSER_HISTORY = '/accounting/incoming-invoices/print-operations';
const OUTBOX_NAME = 'belvane-outbox';
// The outbox's own words in the status line ("account · target"), in the
// languages the window has catalogues for.
const OUTBOX_WORDS = {
  de: {
    account: 'Ablage auf diesem Computer',
    folder: 'Ordner',
    history: 'Druckverlauf: die Liste unten, die Dokumente im Ordner',
  },
  en: {
    account: 'Outbox on this computer',
    folder: 'folder',
    history: 'Print history: the list below, the documents in the folder',
  },
};
// The part of a title that goes into a file name, in bytes: with the UUID
// and ".pdf" well below the usual 255.
const MAX_TITLE_BYTES = 150;
// Keeps every "state" line far below the agent's 12 MiB output limit and the
// stored object below the state file's 8 MiB limit.
const MAX_ROWS = 50;
const MAX_NAME_UNITS = 250;
// Long enough for the outbox to write and sync a 20 MiB document.
const PENDING_SHOWN_AFTER_MS = 250;
const HANDOFF_ID = /^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$/;
// The scheduler's job UUID as the agent confirmed it: canonical lower case.
const JOB_UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const OUTCOMES = new Set(['delivered', 'failed', 'pending', 'uncertain']);

// Splits a byte stream into lines. Each chunk is searched once, only from where
// the last line ended, and the pieces of a line are joined once, when it ends:
// a 28 MB job line in 64 KiB chunks stays linear.
class LineReader {
  constructor(onLine) {
    this.onLine = onLine;
    this.pieces = [];
    this.held = 0;
  }

  push(chunk) {
    let start = 0;
    for (;;) {
      const nl = chunk.indexOf(10, start);
      if (nl < 0) break;
      const tail = chunk.subarray(start, nl);
      let line;
      if (this.pieces.length === 0) {
        line = tail;
      } else {
        this.pieces.push(tail);
        line = Buffer.concat(this.pieces, this.held + tail.length);
        this.pieces = [];
        this.held = 0;
      }
      this.onLine(line);
      start = nl + 1;
    }
    if (start < chunk.length) {
      const rest = start === 0 ? chunk : chunk.subarray(start);
      this.pieces.push(rest);
      this.held += rest.length;
    }
  }
}

// JSON with Base64 is ASCII, and latin1 decoding of it is much cheaper than utf8.
function parseLine(bytes) {
  return parseJobLine(bytes) || parseText(bytes);
}

function parseText(bytes) {
  const text = bytes.toString(isAscii(bytes) ? 'latin1' : 'utf8');
  try {
    const value = JSON.parse(text);
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

// Where a job line carries its document, decoded, in place of the text.
const PDF_BYTES = Symbol('pdf bytes');
const QUOTE = 0x22;
const PDF_KEY = Buffer.from('"pdf":"', 'latin1');

// The agent writes the document last: ,"pdf":"<Base64>"}. Its text is taken
// from the bytes and only the rest goes through JSON.parse, with an empty
// string in its place; that is sound because the text, once it has passed the
// Base64 checks, holds no quote, backslash or anything else JSON would read
// differently, so both lines parse alike but for that one value. The last
// "pdf" wins with JSON.parse too. Any other line: none, and the caller parses
// the whole of it.
function parseJobLine(bytes) {
  const end = bytes.length;
  if (end < PDF_KEY.length + 4 || bytes[end - 1] !== 0x7d || bytes[end - 2] !== QUOTE) return null;
  const open = bytes.lastIndexOf(QUOTE, end - 3);
  const key = open - PDF_KEY.length + 1;
  if (key < 1 || !bytes.subarray(key, open + 1).equals(PDF_KEY)) return null;
  if (bytes[key - 1] !== 0x2c && bytes[key - 1] !== 0x7b) return null;  // "," or "{": not inside a key
  const pdf = decodeBase64(bytes.toString('latin1', open + 1, end - 2));
  if (!pdf) return null;
  const head = Buffer.concat([bytes.subarray(0, open + 1), Buffer.from('"}', 'latin1')]);
  const message = parseText(head);
  if (!message || message.pdf !== '') return null;
  message[PDF_BYTES] = pdf;
  return message;
}

// A job line's document decoded as its chunks arrive, so that the decoding
// overlaps the transfer instead of following it. It is given the bytes after
// the document's opening quote, the line's closing `"}` included, decodes the
// whole groups of four as they come and checks each as decodeBase64 checks
// the whole text. A text whose length is a multiple of four leaves just `"}`
// over; anything else (a quote, an escape, a foreign character, a part group)
// makes it give up, and the line is then parsed whole, as before.
class DocumentDecoder {
  // sinkFor(): where the decoded pieces go instead of a list (push, release),
  // or null; asked once the document is past WRITE_IN_PLACE, so that a page
  // is written once, at the line's end, as before.
  constructor(sinkFor = () => null) {
    this.sinkFor = sinkFor;
    this.sink = null;
    this.pieces = [];   // the decoded bytes, in order
    this.length = 0;
    this.carry = EMPTY;  // a part group, at most three bytes
    this.ok = true;
    this.padded = false; // the group with "=" ends the text
  }

  push(bytes) {
    if (!this.ok || bytes.length === 0) return;
    // The carried part group is completed from the chunk's first bytes: the
    // chunk itself is never copied.
    const at = Math.min(bytes.length, (4 - this.carry.length) & 3);
    if (this.carry.length > 0) {
      const group = Buffer.concat([this.carry, bytes.subarray(0, at)]);
      if (group.length < 4) {
        this.carry = group;
        return;
      }
      this.decode(group);
    }
    const whole = (bytes.length - at) & ~3;
    this.decode(bytes.subarray(at, at + whole));
    this.carry = Buffer.from(bytes.subarray(at + whole));
  }

  decode(text) {
    if (!this.ok || text.length === 0) return;
    if (this.padded || text.indexOf(0x2d) >= 0 || text.indexOf(0x5f) >= 0) {
      this.ok = false;  // data after the padding, or the URL-safe alphabet
      return;
    }
    const pad = text[text.length - 1] !== 0x3d ? 0 : text[text.length - 2] === 0x3d ? 2 : 1;
    const out = Buffer.from(text.toString('latin1'), 'base64');
    if (out.length !== (text.length / 4) * 3 - pad) {
      this.ok = false;
      return;
    }
    if (pad > 0) this.padded = true;
    this.length += out.length;
    if (!this.sink && this.sinkFor && this.length > WRITE_IN_PLACE) {
      this.sink = this.sinkFor();
      this.sinkFor = null;
      if (this.sink) {
        for (const piece of this.pieces) this.sink.push(piece);
        this.pieces = [];
      }
    }
    if (this.sink) this.sink.push(out);
    else this.pieces.push(out);
  }

  // The decoded document once the line has ended, or null: not the agent's form.
  end() {
    const c = this.carry;
    const whole = this.ok && c.length === 2 && c[0] === QUOTE && c[1] === 0x7d;
    if (this.sink && !whole) this.sink.release();
    return whole ? this.sink || this.pieces : null;
  }
}

const EMPTY = Buffer.alloc(0);
// The longest start of a job line before its document that is looked for.
const HEAD_LIMIT = 65536;

// The reader of the agent's lines: each line parsed as parseLine parses it,
// but a job line's document decoded while the line is still arriving. The
// line's bytes are kept until it ends, for a line that turns out not to be in
// the agent's form. A job message decoded so carries its document as a list of
// pieces (or the sink that took them), one parsed whole as a buffer.
class MessageReader {
  // spoolFor(head): a sink for the document of the job `head` begins, or null.
  constructor(onMessage, spoolFor = () => null) {
    this.onMessage = onMessage;
    this.spoolFor = spoolFor;
    this.pieces = [];
    this.held = 0;
    this.decoder = undefined;  // undefined: not known yet; null: none for this line
    this.head = null;
  }

  push(chunk) {
    let start = 0;
    for (;;) {
      const nl = chunk.indexOf(10, start);
      this.take(nl < 0 ? (start === 0 ? chunk : chunk.subarray(start)) : chunk.subarray(start, nl));
      if (nl < 0) return;
      this.endLine();
      start = nl + 1;
    }
  }

  take(bytes) {
    if (bytes.length === 0 && this.pieces.length > 0) return;
    this.pieces.push(bytes);
    this.held += bytes.length;
    if (this.decoder) {
      this.decoder.push(bytes);
    } else if (this.decoder === undefined) {
      this.findDocument();
    }
  }

  // The first place after which the rest of the line can be the document:
  // the start before it must read as a job message whose "pdf" is the empty
  // string (see parseJobLine for why that is sound).
  findDocument() {
    const start = this.pieces.length === 1 ? this.pieces[0] : Buffer.concat(this.pieces, this.held);
    for (let at = start.indexOf(PDF_KEY); at >= 0; at = start.indexOf(PDF_KEY, at + 1)) {
      if (at < 1 || (start[at - 1] !== 0x2c && start[at - 1] !== 0x7b)) continue;
      const open = at + PDF_KEY.length - 1;
      const message = parseText(Buffer.concat([start.subarray(0, open + 1), Buffer.from('"}', 'latin1')]));
      if (!message || message.pdf !== '' || message.type !== 'job') continue;
      this.head = message;
      this.decoder = new DocumentDecoder(() => this.spoolFor(message));
      this.decoder.push(start.subarray(open + 1));
      return;
    }
    if (this.held > HEAD_LIMIT) this.decoder = null;
  }

  endLine() {
    const pieces = this.decoder ? this.decoder.end() : null;
    const line = pieces ? null : this.pieces.length === 1 ? this.pieces[0] : Buffer.concat(this.pieces, this.held);
    const head = this.head;
    this.pieces = [];
    this.held = 0;
    this.decoder = undefined;
    this.head = null;
    let message = null;
    if (pieces) {
      message = head;
      message[PDF_BYTES] = pieces;
    } else {
      message = parseLine(line);
    }
    if (message) this.onMessage(message);
  }
}

// Node's decoder skips foreign characters and accepts the URL-safe alphabet;
// the job carries standard Base64, so anything else is a damaged document.
function decodeBase64(text) {
  if (typeof text !== 'string' || text.length % 4 !== 0) return null;
  if (text.indexOf('-') >= 0 || text.indexOf('_') >= 0) return null;
  const pad = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
  const bytes = Buffer.from(text, 'base64');
  return bytes.length === (text.length / 4) * 3 - pad ? bytes : null;
}

// Whether decoded pieces begin as a PDF does.
function isPdf(pieces) {
  if (pieces instanceof Spool) return pieces.start.toString('latin1') === '%PDF-';
  let start = EMPTY;
  for (const piece of pieces) {
    if (start.length >= 5) break;
    start = Buffer.concat([start, piece.subarray(0, 5)]);
  }
  return start.length >= 5 && start.toString('latin1', 0, 5) === '%PDF-';
}

function truncateName(title) {
  if (typeof title !== 'string') return '';
  if (title.length <= MAX_NAME_UNITS) return title;
  let end = MAX_NAME_UNITS;
  const last = title.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;  // never split a surrogate pair
  return title.slice(0, end);
}

function validRow(row) {
  return row !== null && typeof row === 'object' && !Array.isArray(row) &&
    typeof row.operationId === 'string' && typeof row.name === 'string' &&
    typeof row.receivedAt === 'number' && Number.isFinite(row.receivedAt) &&
    typeof row.outcome === 'string' && OUTCOMES.has(row.outcome);
}

// The agent's configuration, beside the resources: "appOrigin", and the
// runtime's own keys "account", "caFile" and "clientId", which the agent ignores.
function readConfig(script) {
  let config = null;
  try {
    const file = path.join(path.dirname(script), '..', '..', 'config.json');
    config = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    config = null;
  }
  if (config === null || typeof config !== 'object' || Array.isArray(config)) config = {};
  const origin = typeof config.appOrigin === 'string' ? config.appOrigin : '';
  const text = (key) => (typeof config[key] === 'string' && config[key] ? config[key] : null);
  return {
    // Joined as text: URL normalisation would drop a stated default port, and
    // the agent compares ports as stated.
    origin: origin.replace(/\/+$/, '') || null,
    account: config.account === 'web' ? 'web' : 'outbox',
    caFile: text('caFile'),
    clientId: text('clientId'),
  };
}

// The first of the user's languages (most preferred first, as "de-DE" or
// "de_DE.UTF-8") that we have words for; English otherwise.
function chooseLanguage(languages) {
  if (Array.isArray(languages)) {
    for (const tag of languages) {
      if (typeof tag !== 'string') continue;
      const code = tag.split(/[-_.@]/)[0].toLowerCase();
      if (Object.hasOwn(OUTBOX_WORDS, code)) return code;
    }
  }
  return 'en';
}

// A file name a person can find the document by: its title, then the job's
// UUID, which stays the key (the date is the file's own). Nothing of the
// title can leave the folder or hide the file: no slash, no control
// character, no leading dot; cut on a character boundary.
function outboxFileName(uuid, title) {
  let text = typeof title === 'string' ? title : '';
  text = text.replace(/[\u0000-\u001f\u007f/\\]/g, ' ').replace(/\.pdf$/i, '');
  text = text.replace(/\s+/g, ' ').trim().replace(/^[.\s]+/, '');
  let bytes = Buffer.from(text, 'utf8');
  if (bytes.length > MAX_TITLE_BYTES) {
    let end = MAX_TITLE_BYTES;
    while (end > 0 && (bytes[end] & 0xc0) === 0x80) end -= 1;
    bytes = bytes.subarray(0, end);
    text = bytes.toString('utf8').trim();
  }
  return text ? `${text} ${uuid}.pdf` : `${uuid}.pdf`;
}

// A marker the agent could take: a regular file of root's that only root can
// change (the agent checks the rest).
function markerPresent() {
  try {
    const st = fs.lstatSync(path.join(MARKER_DIR, String(process.getuid())));
    return st.isFile() && st.uid === 0 && (st.mode & 0o022) === 0;
  } catch {
    return false;
  }
}

function outboxDir() {
  const home = process.env.HOME;
  if (!home || !path.isAbsolute(home)) return null;
  return path.join(home, '.local', 'share', OUTBOX_NAME);
}

// Metadata calls run in place: each one through the thread pool costs a
// job about 0.15 ms on its way to the verdict, and they take microseconds.
// The data and the fsyncs stay off the event loop.
const fsyncAsync = util.promisify(fs.fsync);
const writevAsync = util.promisify(fs.writev);
const fdatasyncAsync = util.promisify(fs.fdatasync);

async function syncDir(dir) {
  const fd = fs.openSync(dir, fs.constants.O_RDONLY | fs.constants.O_DIRECTORY);
  try {
    await fsyncAsync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

// Whether it made the folder (its parent to be synced then).
function makeOutbox(dir) {
  const ours = (st) => st.isDirectory() && st.uid === process.getuid();
  // Every job asks: one lstat when it is there, no exception thrown and caught.
  const there = fs.lstatSync(dir, { throwIfNoEntry: false });
  if (there && ours(there)) return false;
  const parent = path.dirname(dir);
  fs.mkdirSync(parent, { recursive: true, mode: 0o700 });
  let created = false;
  try {
    fs.mkdirSync(dir, { mode: 0o700 });
    created = true;
  } catch (err) {
    if (err.code !== 'EEXIST') throw err;
  }
  if (!ours(fs.lstatSync(dir))) throw new Error('outbox is not our directory');
  return created;
}

async function ensureOutbox(dir) {
  if (makeOutbox(dir)) await syncDir(path.dirname(dir));
}

const TEMP_FLAGS = fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL | fs.constants.O_NOFOLLOW;

// Unique is enough: the folder is the user's own and a name is created with
// O_EXCL. (Not loading the crypto module keeps about 0.6 MiB off the idle runtime.)
function tempSuffix() {
  return `${Math.floor(Math.random() * 2 ** 48).toString(16).padStart(12, '0')}.tmp`;
}

// A document written to a temporary name in the outbox while its line is
// still arriving, so that at the line's end only the sync is left. The name
// is a plain temporary one (a run that ends meanwhile leaves it, and the next
// start removes it); a delivery settles it, and whatever does not is released.
class Spool {
  constructor(dir) {
    this.dir = dir;
    this.suffix = tempSuffix();
    this.temp = path.join(dir, `.${this.suffix}`);
    this.fd = null;
    this.error = null;
    this.parentSynced = null;
    this.waiting = [];  // decoded pieces not written yet
    this.busy = null;   // the write under way
    this.start = EMPTY; // the document's first bytes, for the PDF check
    this.length = 0;
    this.done = false;  // settled or released: nothing more is written
    try {
      if (makeOutbox(dir)) this.parentSynced = syncDir(path.dirname(dir));
      this.fd = fs.openSync(this.temp, TEMP_FLAGS, 0o600);
    } catch (err) {
      this.error = err;
    }
  }

  push(piece) {
    if (this.done || this.error) return;
    if (this.start.length < 5) this.start = Buffer.concat([this.start, piece.subarray(0, 5 - this.start.length)]);
    this.length += piece.length;
    this.waiting.push(piece);
    if (!this.busy) this.flush();
  }

  // What is waiting, at once, on the thread pool while the next chunks are
  // decoded (bench/run.js: 60 against 73-79 ms at 20 MiB written in place);
  // in place only while the document is small.
  flush() {
    while (this.waiting.length > 0 && !this.busy && !this.error) {
      const batch = this.waiting.splice(0, IOV_MAX);
      if (this.length <= WRITE_IN_PLACE) {
        try {
          this.wrote(batch, fs.writevSync(this.fd, batch));
        } catch (err) {
          this.error = err;
        }
        continue;
      }
      this.busy = writevAsync(this.fd, batch).then(({ bytesWritten }) => this.wrote(batch, bytesWritten),
        (err) => { this.error = err; }).then(() => {
        this.busy = null;
        if (!this.done) this.flush();
      });
    }
  }

  // Puts back what a short write left.
  wrote(batch, written) {
    let i = 0;
    while (i < batch.length && written >= batch[i].length) written -= batch[i++].length;
    if (i === batch.length) return;
    batch[i] = batch[i].subarray(written);
    this.waiting.unshift(...batch.slice(i));
  }

  // Written, synced and closed, under the note's name when there is a tag:
  // resolves to its path; nothing of it is released after that.
  async settle(tag) {
    for (;;) {
      if (this.error) throw this.error;
      if (this.busy) await this.busy;
      else if (this.waiting.length > 0) this.flush();
      else break;
    }
    if (this.parentSynced) await this.parentSynced;
    await fdatasyncAsync(this.fd);
    fs.closeSync(this.fd);
    this.fd = null;
    this.done = true;
    if (tag) {
      const note = path.join(this.dir, `.${tag}.${this.suffix}`);
      try {
        fs.renameSync(this.temp, note);
      } catch (err) {
        unlinkQuietly(this.temp);
        throw err;
      }
      this.temp = note;
    }
    return this.temp;
  }

  // Not delivered from here: the temporary file goes.
  release() {
    if (this.done) return;
    this.done = true;
    this.waiting = [];
    // Gone before the answer, unless a write still holds the descriptor.
    const drop = () => {
      if (this.fd !== null) fs.closeSync(this.fd);
      this.fd = null;
      unlinkQuietly(this.temp);
    };
    if (this.busy) this.busy.then(drop);
    else drop();
  }
}

function isFile(file) {
  try {
    const st = fs.lstatSync(file, { throwIfNoEntry: false });
    return st !== undefined && st.isFile();
  } catch {
    return false;
  }
}

// Up to this much is written in place: a trip through the thread pool costs
// more than copying it into the page cache.
const WRITE_IN_PLACE = 256 * 1024;
const IOV_MAX = 1024;

// The pieces in order, however short each write comes back.
async function writeAll(fd, pieces) {
  if (Buffer.isBuffer(pieces)) pieces = [pieces];
  let total = 0;
  for (const piece of pieces) total += piece.length;
  const list = pieces.filter((piece) => piece.length > 0);
  for (let i = 0; i < list.length;) {
    const batch = list.slice(i, i + IOV_MAX);
    let written = total <= WRITE_IN_PLACE ? fs.writevSync(fd, batch) : (await writevAsync(fd, batch)).bytesWritten;
    while (i < list.length && written >= list[i].length) written -= list[i++].length;
    if (written > 0) list[i] = list[i].subarray(written);
  }
}

// The file appears under its final name only once its bytes are on disk, and
// never replaces one already there: a CUPS job comes again after a scheduler
// restart or a Restart-Job, and its first copy is the one that counts.
// With a tag, the temporary name (which carries it) stays as a second name of
// the document, and is returned; without, it goes.
// A spool (already written as the line came) is settled into the same place.
async function writeOnce(dir, fileName, bytes, tag = null) {
  let temp = null;
  if (bytes instanceof Spool) {
    temp = await bytes.settle(tag);
  } else {
    await ensureOutbox(dir);
    const suffix = tempSuffix();
    temp = path.join(dir, tag ? `.${tag}.${suffix}` : `.${suffix}`);
  }
  const fd = bytes instanceof Spool ? null : fs.openSync(temp, TEMP_FLAGS, 0o600);
  let kept = false;
  try {
    if (fd !== null) {
      try {
        await writeAll(fd, bytes);
        // Its data and the size to read it by; the name is the folder's, synced below.
        await fdatasyncAsync(fd);
      } finally {
        fs.closeSync(fd);
      }
    }
    const file = path.join(dir, fileName);
    try {
      fs.linkSync(temp, file);
      kept = tag !== null;
    } catch (err) {
      // A file system without hard links: the check just made has to do.
      if (err.code !== 'EEXIST') {
        if (!['EPERM', 'ENOTSUP', 'EOPNOTSUPP'].includes(err.code) || isFile(file)) throw err;
        fs.renameSync(temp, file);
      }
    }
  } finally {
    if (!kept) {
      try {
        fs.unlinkSync(temp);
      } catch {
        // gone already: renamed into place
      }
    }
  }
  await syncDir(dir);
  return kept ? temp : null;
}

// What a row needs, kept in the name of a second link to the document until
// the state file holds the row: a run that ended before the save lists the
// document again from it. It costs the job nothing: the name is the one the
// bytes were written under, and it only stays. Job UUID and hand-off id (hex
// without dashes, for room), the document's place and the time received (base
// 36), the title (UTF-8 in Base64url, its first 112 bytes): 255 bytes at most.
const NOTE = /^\.([0-9a-f]{32})\.([0-9a-z]{1,6})\.([0-9A-Fa-f]{32})\.([0-9a-z]{1,12})\.([A-Za-z0-9_-]{0,150})\.[0-9a-f]{12}\.tmp$/;
// Any temporary name of ours: a write that a crash cut short leaves one.
const TEMPORARY = /^\.(?:[0-9a-f-]{32,36}\..*\.)?[0-9a-f]{12}\.tmp$/;
const NOTE_TITLE_BYTES = 112;
// A document's key at the end of its name: "<title> <key>.pdf" or "<key>.pdf".
const FILE_KEY = /(?:^| )([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\.pdf$/;

function dashed(hex) {
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

function noteTag(row) {
  let title = Buffer.from(String(row.name), 'utf8');
  if (title.length > NOTE_TITLE_BYTES) {
    let end = NOTE_TITLE_BYTES;
    while (end > 0 && (title[end] & 0xc0) === 0x80) end--;  // not inside a character
    title = title.subarray(0, end);
  }
  const at = Math.max(0, Math.floor(row.receivedAt)).toString(36);
  const place = (row.document || 1).toString(36);
  const hex = (id) => id.replace(/-/g, '');
  return `${hex(row.nativeJobUuid)}.${place}.${hex(row.operationId)}.${at}.${title.toString('base64url')}`;
}

function unlinkQuietly(file) {
  try {
    fs.unlinkSync(file);
  } catch {
    // gone already
  }
}

// The local account: each document becomes "<title> <delivery key>.pdf" in
// the outbox (the job's UUID for its first document). It needs no service and
// no browser.
class OutboxAccount {
  constructor(host, dir) {
    this.host = host;
    this.dir = dir;
    this.ready = Promise.resolve();
    this.noted = new Map();  // delivery key -> its note, while its row is not saved
    this.historyAsked = false;
  }

  // A document comes as the pieces its line was decoded in.
  get writesPieces() {
    return true;
  }

  // Where a job's document is written while its line arrives.
  spool() {
    return this.dir ? new Spool(this.dir) : null;
  }

  get words() {
    return OUTBOX_WORDS[this.host.language] || OUTBOX_WORDS.en;
  }

  get accountName() {
    return this.words.account;
  }

  // Where the documents go, as the user finds it: under ~ when it is there.
  get target() {
    if (!this.dir) return undefined;
    const home = process.env.HOME;
    const shown = home && this.dir.startsWith(`${home}/`) ? `~/${this.dir.slice(home.length + 1)}` : this.dir;
    return `${this.historyAsked ? this.words.history : this.words.folder} ${shown}`;
  }

  // No page to open: the status line says where the history is instead.
  get historyUrl() {
    return null;
  }

  askedForHistory() {
    this.historyAsked = true;
  }

  get usable() {
    return this.dir !== null;
  }

  restore() {}

  persist() {
    return {};
  }

  start() {}

  session() {}

  // Connecting is making sure the folder is there and ours.
  async connect() {
    const ready = this.dir !== null && await ensureOutbox(this.dir).then(() => true, () => false);
    this.host.report(ready ? { connected: true, code: null } : { connected: false, code: 'OUTBOX_UNAVAILABLE' });
  }

  // The file the row's document is (or would be) in. Rows of earlier
  // versions named it by the job UUID alone, or by the hand-off id.
  file(row) {
    return path.join(this.dir, outboxFileName(rowKey(row) || row.operationId, row.name));
  }

  exists(row) {
    const key = rowKey(row) || row.operationId;
    return isFile(this.file(row)) || isFile(path.join(this.dir, `${key}.pdf`));
  }

  // Already there: an earlier run wrote it and its answer was lost.
  async deliver(row, bytes) {
    if (this.exists(row)) return { outcome: 'delivered', code: null };
    const key = rowKey(row);
    const tag = HANDOFF_ID.test(row.operationId) ? noteTag(row) : null;
    const note = await writeOnce(this.dir, outboxFileName(key, row.name), bytes, tag).catch(() => false);
    if (note) this.noted.set(key, note);
    return { outcome: note === false ? 'failed' : 'delivered', code: null };
  }

  // At start: the documents that arrived in a run that ended before their rows
  // were saved come back as rows; a temporary name without its document was a
  // write that never finished, and goes.
  recover(rows) {
    if (!this.dir) return [];
    let names;
    try {
      names = fs.readdirSync(this.dir);
    } catch {
      return [];
    }
    // The documents by their key, under any title (or none, as older versions wrote them).
    const documents = new Map();
    for (const name of names) {
      const m = FILE_KEY.exec(name);
      if (!m || name.startsWith('.')) continue;
      if (!documents.has(m[1])) documents.set(m[1], []);
      documents.get(m[1]).push(name);
    }
    const known = new Map(rows.map((r) => [rowKey(r), r.outcome]));
    const found = [];
    for (const name of names) {
      if (!TEMPORARY.test(name)) continue;
      const temp = path.join(this.dir, name);
      const m = NOTE.exec(name);
      const uuid = m ? dashed(m[1]) : null;
      const place = m ? documentPlace(parseInt(m[2], 36)) : null;
      const key = place ? deliveryKey(uuid, place) : null;
      let same = false;
      if (key) {
        try {
          const a = fs.lstatSync(temp);
          same = a.isFile() && (documents.get(key) || []).some((doc) => {
            const b = fs.lstatSync(path.join(this.dir, doc));
            return b.isFile() && a.ino === b.ino && a.dev === b.dev;
          });
        } catch {
          same = false;
        }
      }
      if (!same || known.get(key) === 'delivered') {
        unlinkQuietly(temp);
        continue;
      }
      this.noted.set(key, temp);
      if (known.has(key)) continue;  // unclear: asked after, and saved, once the account is ready
      const row = {
        operationId: dashed(m[3]).toUpperCase(),
        name: truncateName(Buffer.from(m[5], 'base64url').toString('utf8')),
        receivedAt: parseInt(m[4], 36),
        outcome: 'delivered',
        nativeJobUuid: uuid,
      };
      if (place > 1) row.document = place;
      found.push(row);
    }
    return found.sort((x, y) => y.receivedAt - x.receivedAt);
  }

  // The state file holds these rows now: their notes have done their work.
  // (Measured: the unlink of a second name costs the next job nothing.)
  recorded(rows) {
    if (this.noted.size === 0) return;
    for (const row of rows) {
      const key = rowKey(row);
      const note = this.noted.get(key);
      if (!note || row.outcome !== 'delivered') continue;
      this.noted.delete(key);
      unlinkQuietly(note);
    }
  }

  async lookup(row) {
    if (!this.dir || !HANDOFF_ID.test(row.operationId)) return { outcome: null, code: null };
    return { outcome: this.exists(row) ? 'delivered' : 'failed', code: null };
  }

  async remove() {}

  end() {}
}

// Codes a job leaves behind that the next delivered job takes back.
const DELIVERY_CODES = new Set(['SERVICE_UNREACHABLE', 'SERVICE_FAILED', 'CERTIFICATE_UNTRUSTED',
  'DOCUMENT_REFUSED', 'KEY_REUSED', 'DOCUMENT_TOO_LARGE', 'ACCOUNT_FULL']);
// Of those, the ones that say the service is away: they go as soon as it
// answers again, which the runtime asks after these pauses (the last repeats).
const SERVICE_DOWN_CODES = new Set(['SERVICE_UNREACHABLE', 'SERVICE_FAILED']);
const PROBE_MS = [5000, 15000, 60000, 300000];
// How long a job's save and state wait for the next job's end to share them:
// a queue's next job starts some milliseconds after the last one ended (each
// whole-history line costs the agent's main thread about 10 ms at 10,000
// rows), and the window lags a stream of jobs by a second at most.
const SHARED_MS = 100;
const MAX_SHARED_MS = 1000;
// Where the setup leaves a set-up user's generation marker.
const MARKER_DIR = '/opt/belvane/users';

function makeAccount(host, config, outbox) {
  if (config.account !== 'web') return new OutboxAccount(host, outbox);
  // Loaded only when chosen: the outbox needs no network code.
  const { WebAccount } = require('./web_account');
  return new WebAccount(host, config);
}

class Runtime {
  constructor(output, config, outbox) {
    this.output = output;
    this.origin = config.origin;
    this.started = false;
    this.loaded = false;
    this.waiting = [];        // messages that arrived before the stored state was restored
    this.locked = true;       // until "start" says otherwise
    this.queue = false;
    this.connected = false;
    this.busy = false;
    this.failure = null;      // code of the last failed user command
    this.unsaved = false;     // the agent's answer to the latest stateSave was a failure
    this.jobs = [];           // newest first
    this.replies = new Map(); // request id → callback
    this.deliveries = new Map(); // delivery key → the delivery under way for it
    this.nextRequest = 1;
    this.language = 'en';     // of the outbox's own words, from "start"
    this.probe = null;        // {timer, round}: asking whether the service is back
    this.saveDue = false;     // a save and a state that a job's end left for later()
    this.stateDue = false;
    this.dueSince = null;     // when the first of them was left
    this.dueTimer = null;
    this.ended = false;       // the input has ended
    this.account = makeAccount(this, config, outbox);
  }

  send(message) {
    this.output.send(message);
  }

  // A job's document goes to the account's spool as it is decoded, once the
  // stored state (and with it the outbox's leftovers) has been dealt with.
  spool() {
    return this.loaded && this.account.spool && this.account.usable !== false ? this.account.spool() : null;
  }

  request(action, value, onReply) {
    const id = `r${this.nextRequest++}`;
    this.replies.set(id, onReply || (() => {}));
    const message = { type: 'request', id, action };
    if (value !== undefined) message.value = value;
    this.send(message);
  }

  ask(action, value) {
    return new Promise((resolve) => this.request(action, value, resolve));
  }

  // What the account tells the agent: any of connected, code and busy.
  report(change) {
    const was = this.connected;
    if ('connected' in change) this.connected = change.connected === true;
    if ('code' in change) this.failure = change.code || null;
    if ('busy' in change) this.busy = change.busy === true;
    if (this.connected !== was || change.connected === true) this.save();
    this.sendState();
  }

  sendState() {
    this.stateDue = false;
    const state = {
      type: 'state',
      connected: this.connected,
      busy: this.busy,
      account: this.account.accountName,
      queue: this.queue,
      jobs: this.jobs,
    };
    const target = this.account.target;
    if (target) state.target = target;
    const code = this.failure || (this.unsaved ? 'SAVE_FAILED' : null) ||
      (this.jobs.some((r) => r.outcome === 'uncertain') ? 'RECONCILE_REQUIRED' : null);
    if (code) state.code = code;
    this.send(state);
  }

  // Every save carries the whole state, so the next one mends a failed one; till
  // then the user is told. The agent answers requests in the order it got them,
  // so the latest answer speaks for the latest save.
  // Resolves whether the agent stored it.
  save() {
    this.saveDue = false;
    const jobs = this.jobs.map((row) => ({ ...row }));
    return new Promise((resolve) => {
      this.request('stateSave', { connected: this.connected, jobs, ...this.account.persist() }, (reply) => {
        const failed = reply.ok !== true;
        if (!failed && this.account.recorded) this.account.recorded(jobs);
        resolve(!failed);
        if (failed === this.unsaved) return;
        this.unsaved = failed;
        this.sendState();
      });
    });
  }

  handle(message) {
    switch (message.type) {
      case 'start':
        this.start(message);
        return;
      case 'reply':
        this.reply(message);
        return;
      case 'control':
        if (message.action === 'session') {
          this.locked = message.locked === true;
          if (this.loaded) this.account.session(this.locked);
          return;
        }
        break;
      case 'job':
        break;
      default:
        return;
    }
    if (this.loaded) this.dispatch(message);
    else this.waiting.push(message);
  }

  start(message) {
    if (this.started) return;
    this.started = true;
    this.locked = message.locked === true;
    this.queue = typeof message.generation === 'string';
    this.language = chooseLanguage(message.languages);
    this.request('stateLoad', undefined, (reply) => {
      this.restore(reply.ok === true ? reply.value : null);
      this.loaded = true;
      const found = this.account.recover ? this.account.recover(this.jobs) : [];
      for (const row of found.reverse()) this.addRow(row);
      if (found.length > 0) this.save();
      this.sendState();
      Promise.resolve(this.account.start()).catch(() => {}).then(() => this.settleUnclear());
      const waiting = this.waiting;
      this.waiting = [];
      for (const m of waiting) this.dispatch(m);
    });
  }

  // Rows a run left unclear (the upload or write under way when it ended) are
  // asked after once the account is ready; what cannot be asked stays unclear
  // for Reconcile. A hand-off of the same job asks for itself.
  async settleUnclear() {
    for (const row of this.jobs.filter((r) => r.outcome === 'uncertain' && r.nativeJobUuid)) {
      if (this.deliveries.has(rowKey(row))) continue;
      let found = { outcome: null };
      try {
        found = await this.account.lookup(row);
      } catch {
        found = { outcome: null };
      }
      if (found.outcome && row.outcome === 'uncertain') {
        row.outcome = found.outcome;
        this.save();
        this.sendState();
      }
    }
  }

  restore(stored) {
    if (stored === null || typeof stored !== 'object' || Array.isArray(stored)) return;
    this.connected = stored.connected === true;
    this.account.restore(stored);
    if (!Array.isArray(stored.jobs)) return;
    this.jobs = stored.jobs.filter(validRow).slice(0, MAX_ROWS).map((row) => {
      const restored = {
        operationId: row.operationId,
        name: truncateName(row.name),
        receivedAt: row.receivedAt,
        // A job still in progress when the last run ended may or may not have arrived.
        outcome: row.outcome === 'pending' ? 'uncertain' : row.outcome,
      };
      if (typeof row.nativeJobUuid === 'string' && JOB_UUID.test(row.nativeJobUuid)) {
        restored.nativeJobUuid = row.nativeJobUuid;
        if (documentPlace(row.document) > 1) restored.document = row.document;
      }
      return restored;
    });
  }

  reply(message) {
    if (typeof message.id !== 'string') return;
    const callback = this.replies.get(message.id);
    if (!callback) return;
    this.replies.delete(message.id);
    callback(message);
  }

  dispatch(message) {
    if (message.type === 'job') {
      this.job(message);
      return;
    }
    switch (message.action) {
      case 'connect': return this.connect();
      case 'history': return this.history();
      case 'reconcile': return this.reconcile(message.operationId);
      case 'remove': return this.remove();
      default: return undefined;
    }
  }

  // The desktop is off limits while locked; the window disables its buttons
  // then, so a command seen now was pressed just before the lock.
  connect() {
    if (this.locked || this.busy) return this.sendState();
    this.failure = null;
    // An administrator may have set the user up since the start: no second
    // password prompt then.
    if (!this.queue) this.queue = markerPresent();
    if (!this.queue) return this.configure();
    return this.signIn();
  }

  // Without a queue of the user's own no print can reach the account, so a
  // user who is not set up gets the setup first, behind one administrator
  // prompt; the agent also starts taking jobs once it has run.
  configure() {
    this.busy = true;
    this.sendState();
    this.request('configure', null, (reply) => {
      this.busy = false;
      this.queue = typeof reply.value === 'string';
      if (reply.ok === true && this.queue) return this.signIn();
      this.failure = 'SETUP_FAILED';
      return this.sendState();
    });
    return undefined;
  }

  signIn() {
    Promise.resolve(this.account.connect()).catch(() => this.report({ busy: false, code: 'SIGN_IN_FAILED' }));
    return undefined;
  }

  history() {
    if (this.locked || this.busy) return this.sendState();
    this.failure = null;
    // An account with nothing to show in the browser (the outbox) opens
    // nothing, and says where its history is.
    if (this.account.historyUrl === null) {
      this.account.askedForHistory();
      return this.sendState();
    }
    if (!this.origin) {
      this.failure = 'BROWSER_UNAVAILABLE';
      return this.sendState();
    }
    this.request('browser', `${this.origin}${BROWSER_HISTORY}`, (reply) => {
      if (reply.ok === true) return;
      this.failure = 'BROWSER_UNAVAILABLE';
      this.sendState();
    });
    return this.sendState();
  }

  reconcile(operationId) {
    const row = this.jobs.find((r) => r.operationId === operationId);
    if (!row || row.outcome !== 'uncertain') return this.sendState();
    this.failure = null;
    this.account.lookup(row).then((found) => this.settle(row, found), () => this.settle(row, { outcome: null }));
    return undefined;
  }

  settle(row, found) {
    if (found.disconnected) this.connected = false;
    if (found.outcome && row.outcome === 'uncertain') row.outcome = found.outcome;
    this.failure = found.code || null;
    this.save();
    this.sendState();
  }

  // Not while a print is being delivered: the user is told to wait and press
  // again. Jobs that come while the removal runs are delivered (or fail, or
  // end unclear) before "removed" ends the agent.
  remove() {
    if (this.locked || this.busy) return this.sendState();
    if (this.deliveries.size > 0) {
      this.failure = 'JOBS_IN_PROGRESS';
      return this.sendState();
    }
    this.failure = null;
    this.busy = true;
    this.sendState();
    // The account lets go of its sign-in first; the removal runs whatever that gave.
    this.drained()
      .then(() => Promise.resolve(this.account.remove()).catch(() => {}))
      .then(() => {
        // What the jobs before left for later goes before the removal, as it would have.
        this.flush();
        this.request('remove', null, (reply) => {
          if (reply.ok === true) {
            this.drained().then(() => {
              this.flush();
              this.send({ type: 'removed' });
            });
            return;
          }
          this.busy = false;
          this.failure = 'SETUP_FAILED';
          this.sendState();
        });
      });
    return undefined;
  }

  // Resolves once no delivery is under way, including ones that began meanwhile.
  async drained() {
    while (this.deliveries.size > 0) await Promise.allSettled([...this.deliveries.values()]);
  }

  // After a delivery found the service away: asked again until it answers,
  // and its code goes then.
  watchService() {
    if (this.probe || typeof this.account.probe !== 'function') return;
    const round = (n) => {
      this.probe = { timer: setTimeout(async () => {
        const answered = await Promise.resolve(this.account.probe()).catch(() => false);
        if (!SERVICE_DOWN_CODES.has(this.failure)) {
          this.probe = null;
          return;
        }
        if (!answered) {
          round(n + 1);
          return;
        }
        this.probe = null;
        this.failure = null;
        this.sendState();
      }, PROBE_MS[Math.min(n, PROBE_MS.length - 1)]) };
      // Nothing to wait for at the end of the input.
      this.probe.timer.unref();
    };
    round(0);
  }

  // Delivery is keyed on the CUPS job and the document's place in it: the
  // scheduler runs the filter once per document, and again for the same job
  // after a restart, and each run brings a fresh hand-off id.
  job(message) {
    const spool = message[PDF_BYTES] instanceof Spool ? message[PDF_BYTES] : null;
    const id = message.id;
    const uuid = message.nativeJobUuid;
    const place = documentPlace(message.document);
    if (typeof id !== 'string' || !HANDOFF_ID.test(id) || typeof uuid !== 'string' || !JOB_UUID.test(uuid) ||
        place === null) {
      if (spool) spool.release();
      // Without an id the agent could not match an answer.
      if (typeof id === 'string') this.send({ type: 'jobResult', id, ok: false });
      return;
    }
    const title = truncateName(message.title);
    // The agent's wait for the answer runs from about now; a monotonic clock,
    // so that a clock set back or forward changes no deadline.
    const received = performance.now();
    let decoded = this.account.usable !== false ? message[PDF_BYTES] || decodeBase64(message.pdf) : null;
    message[PDF_BYTES] = null;
    message.pdf = null;  // let the text go before the write
    if (Buffer.isBuffer(decoded)) decoded = [decoded];
    let bytes = decoded && isPdf(decoded) ? decoded : null;
    if (spool && !bytes) spool.release();
    // The outbox writes the pieces as they are; an upload takes one buffer.
    if (bytes && !spool && !this.account.writesPieces) bytes = bytes.length === 1 ? bytes[0] : Buffer.concat(bytes);
    const key = deliveryKey(uuid, place);
    // One delivery per document at a time: a second hand-off waits for the first to settle.
    const run = (this.deliveries.get(key) || Promise.resolve())
      .then(() => this.account.ready)
      .then(() => this.deliver(id, { uuid, place, key, spool }, title, this.connected ? bytes : null, received))
      .catch(() => this.send({ type: 'jobResult', id, ok: false }));
    this.deliveries.set(key, run);
    run.finally(() => {
      // A delivery that found it in the account already, or failed, wrote nothing of it.
      if (spool) spool.release();
      if (this.deliveries.get(key) === run) this.deliveries.delete(key);
      // The removal that was refused for them can be pressed again.
      if (this.deliveries.size === 0 && this.failure === 'JOBS_IN_PROGRESS') {
        this.failure = null;
        this.sendState();
      }
    });
  }

  async deliver(id, doc, title, bytes, received) {
    // A document written as its line came and not delivered from there goes before the answer.
    const finish = (...args) => {
      if (doc.spool) doc.spool.release();
      this.finish(...args);
    };
    let row = this.jobs.find((r) => rowKey(r) === doc.key);
    if (!bytes) {
      // What an earlier hand-off of this job achieved stays as it was.
      if (!row) this.addRow(this.newRow(id, doc, title, 'failed'));
      finish(null, id, 'failed');
      return;
    }
    if (row && row.outcome === 'delivered') {
      finish(row, id, 'delivered');
      return;
    }
    // An upload that may have arrived is asked after first, not sent again.
    if (row && row.outcome === 'uncertain') {
      const found = await this.account.lookup(row);
      if (found.outcome === 'delivered') {
        finish(row, id, 'delivered');
        return;
      }
    }
    // Not stored before the delivery: the account's own record (the outbox
    // file, the service's copy under the job's key) is the record of delivery,
    // and a hand-off that finds it there is answered from it, row or no row.
    if (row) row.outcome = 'pending';
    else row = this.addRow(this.newRow(id, doc, title, 'pending'));
    // An upload may arrive and its answer be lost with this run: its row is
    // in the state file first, so that the next run asks for it. (The outbox
    // keeps what its row needs beside the document instead, off its path.)
    // Without that record a crash could leave a document in the account and
    // no row: the job fails instead, and the window says why.
    if (this.account.recordsFirst && !await this.save()) {
      finish(row, id, 'failed');
      return;
    }
    // Only a slow delivery is shown while it runs: the agent reads the whole
    // list from every state line on the thread that passes on the verdict,
    // so a line in front of a quick one would hold its answer for as long.
    const shown = setTimeout(() => this.sendState(), PENDING_SHOWN_AFTER_MS);
    // A fault of our own after the upload began may have come after it arrived.
    const result = await this.account.deliver(row, bytes, received)
      .catch(() => ({ outcome: 'uncertain', code: null }));
    clearTimeout(shown);
    if (result.disconnected) this.connected = false;
    if (result.outcome === 'delivered') {
      if (DELIVERY_CODES.has(this.failure)) this.failure = null;
    } else if (result.code && result.code !== 'RECONCILE_REQUIRED') {
      this.failure = result.code;
      if (SERVICE_DOWN_CODES.has(result.code)) this.watchService();
    }
    finish(row, id, result.outcome);
  }

  // After an error nobody caught: no action is left waiting, and the window
  // shows the failure text over the state as it is.
  recover() {
    this.busy = false;
    this.sendState();
    this.send({ type: 'fatal' });
  }

  newRow(id, doc, title, outcome) {
    const row = { operationId: id, name: title, receivedAt: Date.now(), outcome, nativeJobUuid: doc.uuid };
    if (doc.place > 1) row.document = doc.place;
    return row;
  }

  // Over the limit the oldest settled rows go first: a row still pending or
  // uncertain may stand for a document in the account, and stays while it can.
  addRow(row) {
    this.jobs.unshift(row);
    const open = (r) => r.outcome === 'pending' || r.outcome === 'uncertain';
    for (let i = this.jobs.length - 1; i > 0 && this.jobs.length > MAX_ROWS; i--) {
      if (!open(this.jobs[i])) this.jobs.splice(i, 1);
    }
    for (let i = this.jobs.length - 1; i > 0 && this.jobs.length > MAX_ROWS; i--) {
      if (this.jobs[i].outcome !== 'pending') this.jobs.splice(i, 1);
    }
    if (this.jobs.length > MAX_ROWS) this.jobs.length = MAX_ROWS;
    return row;
  }

  // The answer goes before the save: the agent handles our lines in order, and
  // a save in front would hold the verdict for its fsync. The save and the
  // state wait a moment (later()): each carries the whole history, and a job
  // that came meanwhile shares them. Neither is needed for the truth of the
  // answer: the outbox's document keeps its row in its note's name until a
  // save is answered, and the web account's row was saved pending before the
  // upload, so a run that ends first lists the one and asks after the other.
  finish(row, id, outcome) {
    // A row that newer jobs pushed out of the list stays out.
    if (row) row.outcome = outcome;
    this.send({ type: 'jobResult', id, ok: outcome === 'delivered' });
    this.later();
  }

  // One save and one state for the jobs that end within SHARED_MS of each
  // other, at most MAX_SHARED_MS after the first of them; at once at the end
  // of the input. A save or state sent for another reason meanwhile carries
  // the same rows, and this one is then not sent again.
  later() {
    this.saveDue = true;
    this.stateDue = true;
    if (this.ended) {
      this.flush();
      return;
    }
    const now = performance.now();
    if (this.dueSince === null) this.dueSince = now;
    clearTimeout(this.dueTimer);
    const wait = Math.max(0, Math.min(SHARED_MS, this.dueSince + MAX_SHARED_MS - now));
    this.dueTimer = setTimeout(() => this.flush(), wait);
  }

  flush() {
    clearTimeout(this.dueTimer);
    this.dueTimer = null;
    this.dueSince = null;
    if (this.saveDue) this.save();
    if (this.stateDue) this.sendState();
  }

  // At the end of the input: what waits goes now, and nothing waits after.
  end() {
    this.ended = true;
    this.flush();
    this.account.end();
  }
}

// Writes whole lines in order and holds further lines while the pipe is full.
class Output {
  constructor(stream) {
    this.stream = stream;
    this.held = [];
    this.blocked = false;
    this.broken = false;
    stream.on('error', () => {
      this.broken = true;  // the agent is gone; nothing left to tell it
      this.held = [];
    });
    stream.on('drain', () => this.flush());
  }

  send(message) {
    if (this.broken) return;
    this.held.push(`${JSON.stringify(message)}\n`);
    if (!this.blocked) this.flush();
  }

  flush() {
    this.blocked = false;
    while (this.held.length > 0 && !this.broken) {
      if (!this.stream.write(this.held.shift())) {
        this.blocked = true;
        return;
      }
    }
  }
}

function main() {
  const output = new Output(process.stdout);
  const runtime = new Runtime(output, readConfig(process.argv[1]), outboxDir());
  const reader = new MessageReader((message) => {
    try {
      runtime.handle(message);
    } catch {
      if (message[PDF_BYTES] instanceof Spool) message[PDF_BYTES].release();
      output.send({ type: 'fatal' });
    }
  }, (head) => runtime.spool(head));
  // Node ends the process on an error nobody caught; the agent never starts
  // the runtime again, so whatever slipped through is told and the runtime
  // goes on serving. Every delivery answers through its own chain.
  // Standard error is the null device under the agent; a soak's wrapper keeps it.
  const recover = (err) => {
    try {
      process.stderr.write(`uncaught: ${err && err.stack ? err.stack : String(err)}\n`);
    } catch {
      // nowhere to tell it
    }
    try {
      runtime.recover();
    } catch {
      output.send({ type: 'fatal' });
    }
  };
  process.on('uncaughtException', recover);
  process.on('unhandledRejection', recover);
  process.stdin.on('data', (chunk) => reader.push(chunk));
  // At end of input only pending file writes and unflushed output keep the
  // process alive; it exits with status 0 once they are done. A web upload
  // ends at once (its row stays pending for the next run to ask after), and a
  // sign-in still waiting for the browser is dropped.
  process.stdin.on('end', () => runtime.end());
  process.stdin.on('error', () => {});
}

if (require.main === module) main();

module.exports = { LineReader, MessageReader, parseLine, decodeBase64, truncateName, outboxFileName, chooseLanguage, PDF_BYTES };
