'use strict';

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');
const { LineReader, MessageReader, parseLine, decodeBase64, truncateName, PDF_BYTES } = require('../adapter');

function read(chunks) {
  const lines = [];
  const reader = new LineReader((bytes) => lines.push(Buffer.from(bytes).toString('utf8')));
  for (const c of chunks) reader.push(Buffer.from(c));
  return lines;
}

describe('line reader', () => {
  const cases = [
    ['one line in one chunk', ['{"a":1}\n'], ['{"a":1}']],
    ['several lines in one chunk', ['a\nb\nc\n'], ['a', 'b', 'c']],
    ['a line across many chunks', ['ab', 'cd', 'ef\n'], ['abcdef']],
    ['a line feed that begins a chunk', ['abc', '\ndef\n'], ['abc', 'def']],
    ['a chunk that ends one line and starts the next', ['ab\ncd', 'ef\n'], ['ab', 'cdef']],
    ['an empty line', ['\n\n'], ['', '']],
    ['a partial line without end', ['done\npartial'], ['done']],
  ];
  for (const [name, chunks, expected] of cases) {
    it(name, () => assert.deepEqual(read(chunks), expected));
  }

  it('keeps a character whose bytes are split across chunks', () => {
    const bytes = Buffer.from('{"title":"März"}\n');
    const cut = bytes.indexOf(0xc3) + 1;  // between the two bytes of "ä"
    const lines = [];
    const reader = new LineReader((line) => lines.push(parseLine(line)));
    reader.push(bytes.subarray(0, cut));
    reader.push(bytes.subarray(cut));
    assert.deepEqual(lines, [{ title: 'März' }]);
  });
});

describe('message parsing', () => {
  const cases = [
    ['{"type":"start"}', { type: 'start' }],
    ['[1,2]', null],
    ['"start"', null],
    ['null', null],
    ['{"type":', null],
    ['', null],
  ];
  for (const [text, expected] of cases) {
    it(`reads ${JSON.stringify(text)}`, () => assert.deepEqual(parseLine(Buffer.from(text)), expected));
  }
});

describe('job lines', () => {
  // Each line must read as JSON.parse reads it, the document decoded; only the
  // agent's own form takes the short way.
  const doc = Buffer.from('%PDF-1.7 x').toString('base64');
  const cases = [
    ['as the agent writes it', true, `{"type":"job","id":"A","generation":"g","nativeJobUuid":"u","title":"t","pdf":"${doc}"}`],
    ['with a title that imitates the document', true, `{"type":"job","title":"\\",\\"pdf\\":\\"QUJD","pdf":"${doc}"}`],
    ['with the document twice', true, `{"pdf":"QUJD","type":"job","pdf":"${doc}"}`],
    ['with an empty document', true, '{"type":"job","pdf":""}'],
    ['with the document not last', false, `{"type":"job","pdf":"${doc}","title":"t"}`],
    ['with the document nested', false, `{"type":"job","x":{"pdf":"${doc}"}}`],
    ['with a key that ends in pdf', false, `{"type":"job","xpdf":"${doc}"}`],
    ['with an escaped quote before the key', false, `{"type":"job","a\\"pdf":"${doc}"}`],
    ['with spaces', false, `{"type":"job", "pdf" : "${doc}" }`],
    ['with an escape in the document', false, `{"type":"job","pdf":"${doc.slice(0, 4)}\\u0052${doc.slice(5)}"}`],
    ['with a tab in the document', false, `{"type":"job","pdf":"${doc.slice(0, 4)}\t${doc.slice(5)}"}`],
    ['broken before the document', false, `{"type":"job" "pdf":"${doc}"}`],
    ['with a key inside a string', false, `{"type":"job","title":"a,"pdf":"${doc}"}`],
  ];
  for (const [name, fast, text] of cases) {
    it(`reads a line ${name}`, () => {
      let expected = null;
      try {
        expected = JSON.parse(text);
      } catch {
        expected = null;
      }
      const message = parseLine(Buffer.from(text));
      assert.equal(message === null, expected === null);
      assert.equal(Boolean(message && message[PDF_BYTES]), fast);
      if (!message) return;
      const { pdf, [PDF_BYTES]: bytes, ...rest } = message;
      const { pdf: expectedPdf, ...expectedRest } = expected;
      assert.deepEqual(rest, expectedRest);
      assert.deepEqual(fast ? bytes : decodeBase64(pdf), decodeBase64(expectedPdf));
    });
  }
});

describe('job lines decoded as they arrive', () => {
  // Whatever the chunks, each line reads as parseLine reads it whole: the
  // document decoded while the line arrives only where that is the same.
  const doc = Buffer.from('%PDF-1.7 a document long enough for a few chunks of every size').toString('base64');
  const other = (n) => Buffer.from('%PDF-'.padEnd(n, 'x')).toString('base64');
  // Name, whether it is decoded as it arrives, the lines.
  const lines = [
    ['as the agent writes it', true, `{"type":"job","id":"A","nativeJobUuid":"u","title":"t","pdf":"${doc}"}`],
    ['with each padding length', true, ...[1, 2, 3].map((n) => `{"type":"job","pdf":"${other(60 + n)}"}`)],
    ['with a title that imitates the document', true, `{"type":"job","title":"\\",\\"pdf\\":\\"QUJD","pdf":"${doc}"}`],
    ['with the document twice', true, `{"pdf":"QUJD","type":"job","pdf":"${doc}"}`],
    ['with an empty document', true, '{"type":"job","pdf":""}'],
    ['with the document not last', false, `{"type":"job","pdf":"${doc}","title":"t"}`],
    ['with a quote late in the document', false, `{"type":"job","pdf":"${doc}","pdf":"${doc}"}`],
    ['with data after the padding', false, `{"type":"job","pdf":"${other(61)}${doc}"}`],
    ['with a length no multiple of four', false, `{"type":"job","pdf":"${doc}QQ"}`],
    ['with the URL-safe alphabet', false, `{"type":"job","pdf":"${doc.slice(0, 40)}-_${doc.slice(42)}"}`],
    ['with an escape in the document', false, `{"type":"job","pdf":"${doc.slice(0, 4)}\\u0052${doc.slice(5)}"}`],
    ['not a job', false, `{"type":"reply","pdf":"${doc}"}`],
    ['cut before its end', false, `{"type":"job","pdf":"${doc}`],
    ['broken before the document', false, `{"type":"job" "pdf":"${doc}"}`],
  ];
  const read = (text, size) => {
    const got = [];
    const reader = new MessageReader((m) => got.push(m));
    const bytes = Buffer.from(`${text}\n{"type":"start"}\n`);
    for (let at = 0; at < bytes.length; at += size) reader.push(bytes.subarray(at, at + size));
    return got;
  };
  for (const [name, streamed, ...texts] of lines) {
    it(`reads a line ${name} in chunks of any size`, () => {
      for (const text of texts) {
        const expected = parseLine(Buffer.from(text));
        for (const size of [1, 2, 3, 5, 63, 64, 65, 100, 1 << 20]) {
          const [message, next] = read(text, size);
          assert.deepEqual(next || message, { type: 'start' }, `the line after, chunks of ${size}`);
          if (!expected) {
            assert.equal(next, undefined, `chunks of ${size}`);
            continue;
          }
          const { [PDF_BYTES]: pieces, ...rest } = message;
          const { [PDF_BYTES]: bytes, ...expectedRest } = expected;
          assert.deepEqual(rest, expectedRest, `chunks of ${size}`);
          assert.equal(Array.isArray(pieces), streamed, `decoded as it arrived, chunks of ${size}`);
          assert.deepEqual(streamed ? Buffer.concat(pieces) : pieces || null, bytes || null, `chunks of ${size}`);
        }
      }
    });
  }
});

describe('Base64', () => {
  it('decodes standard Base64 of every padding length', () => {
    for (const n of [0, 1, 2, 3, 4, 5]) {
      const bytes = Buffer.from('%PDF-abcdef'.slice(0, n));
      assert.deepEqual(decodeBase64(bytes.toString('base64')), bytes);
    }
  });

  for (const text of ['QUJD\nRA==', 'QUJ', 'QU*D', 'Q-_D', 'QUJD====']) {
    it(`refuses ${JSON.stringify(text)}`, () => assert.equal(decodeBase64(text), null));
  }
});

describe('names', () => {
  it('shortens long titles without splitting a surrogate pair', () => {
    const title = `${'a'.repeat(249)}😀tail`;
    const name = truncateName(title);
    assert.equal(name, 'a'.repeat(249));
    assert.equal(truncateName('short'), 'short');
    assert.equal(truncateName(42), '');
  });
});
