'use strict';

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { describe, it, before, after } = require('node:test');
const { Service, addAccount, connect, upload, pdf, formOf, cookieHeader, setCookies } = require('./helpers');

const PAGE = '/accounting/incoming-invoices/print-operations';

function rows(html) {
  const table = /<table id="operations">([\s\S]*?)<\/table>/.exec(html);
  assert.ok(table, 'the page has the operations table');
  return [...table[1].matchAll(/<tr data-operation-id="([^"]+)" data-key="([^"]+)">([\s\S]*?)<\/tr>/g)].map((m) => ({
    id: m[1], key: m[2], cells: m[3],
    title: /<td class="title">([\s\S]*?)<\/td>/.exec(m[3])[1],
    bytes: Number(/data-bytes="(\d+)"/.exec(m[3])[1]),
    ms: Number(/data-ms="(\d+)"/.exec(m[3])[1]),
    href: /<a href="([^"]+)">/.exec(m[3])[1],
  }));
}

describe('the print-operations page', () => {
  let service;
  let alice;
  let bob;
  const docs = [];
  before(async () => {
    service = new Service();
    addAccount(service.data, 'alice', 'alice-pw');
    addAccount(service.data, 'bob', 'bob-pw');
    await service.start();
    alice = await connect(service, 'alice', 'alice-pw');
    bob = await connect(service, 'bob', 'bob-pw');
    const titles = ['Invoice 4711', '<script>alert("x")</script> & \'quoted\'', ''];
    for (const title of titles) {
      const body = pdf(`doc ${title} ${crypto.randomUUID()}`);
      const res = await upload(service, alice.access_token, crypto.randomUUID(), body, { title });
      assert.equal(res.status, 201);
      docs.push({ ...res.json, body });
    }
    const other = await upload(service, bob.access_token, crypto.randomUUID(), pdf('bob'), { title: 'Bob only' });
    docs.bob = other.json;
  });
  after(async () => {
    await service.stop();
    service.remove();
  });

  const get = (target, session) => service.request('GET', target, { headers: session ? { Cookie: `bv_session=${session}` } : {} });

  it("lists the user's documents, newest first, with title, time, size and link", async () => {
    const res = await get(PAGE, alice.session);
    assert.equal(res.status, 200);
    assert.match(res.headers['content-type'], /^text\/html; charset=utf-8/);
    const list = rows(res.body.toString());
    assert.deepEqual(list.map((r) => r.id), [...docs].sort((a, b) => b.receivedAt - a.receivedAt || (a.id < b.id ? -1 : 1)).map((d) => d.id));
    for (const d of docs) {
      const row = list.find((r) => r.id === d.id);
      assert.equal(row.key, d.key);
      assert.equal(row.bytes, d.size);
      assert.equal(row.ms, d.receivedAt);
      assert.equal(row.href, `${PAGE}/${d.id}.pdf`);
    }
    assert.equal(list.some((r) => r.id === docs.bob.id), false, "another user's document is not listed");
  });

  it('escapes titles', async () => {
    const html = (await get(PAGE, alice.session)).body.toString();
    assert.equal(html.includes('<script>alert'), false);
    const row = rows(html).find((r) => r.id === docs[1].id);
    assert.equal(row.title, '&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; &#39;quoted&#39;');
    assert.match(rows(html).find((r) => r.id === docs[2].id).title, /untitled/);
  });

  it('serves the exact bytes behind each link', async () => {
    const list = rows((await get(PAGE, alice.session)).body.toString());
    for (const d of docs) {
      const res = await get(list.find((r) => r.id === d.id).href, alice.session);
      assert.equal(res.status, 200);
      assert.equal(res.headers['content-type'], 'application/pdf');
      assert.ok(res.body.equals(d.body));
    }
  });

  it("does not serve another user's document", async () => {
    const res = await get(`${PAGE}/${docs.bob.id}.pdf`, alice.session);
    assert.equal(res.status, 404);
    assert.equal(res.body.includes('%PDF'), false);
  });

  const noSession = [
    ['no cookie', undefined],
    ['a made-up cookie', 'A'.repeat(43)],
    ['a malformed cookie', 'x'],
  ];
  for (const [name, session] of noSession) {
    it(`shows the sign-in page for ${name}, for the list and for a document`, async () => {
      for (const target of [PAGE, `${PAGE}/${docs[0].id}.pdf`]) {
        const res = await get(target, session);
        assert.equal(res.status, 200);
        const html = res.body.toString();
        assert.match(html, /id="sign-in"/);
        assert.equal(html.includes('<table id="operations">'), false);
        assert.equal(res.body.includes('%PDF'), false);
      }
    });
  }

  it('signs in from the page and goes back to it', async () => {
    const page = await get(`${PAGE}/${docs[0].id}.pdf`);
    const form = formOf(page);
    const res = await service.form('/oauth/authorize',
      { form_token: form.token, username: 'alice', password: 'alice-pw', action: 'sign-in' }, { Cookie: cookieHeader(form.jar) });
    assert.equal(res.status, 302);
    assert.equal(new URL(res.headers.location).pathname, `${PAGE}/${docs[0].id}.pdf`);
    const session = setCookies(res).bv_session.value;
    const file = await get(`${PAGE}/${docs[0].id}.pdf`, session);
    assert.ok(file.body.equals(docs[0].body));
  });

  it('a wrong password on the page stays on the page; cancel shows a clear page', async () => {
    const form = formOf(await get(PAGE));
    const wrong = await service.form('/oauth/authorize',
      { form_token: form.token, username: 'alice', password: 'nope', action: 'sign-in' }, { Cookie: cookieHeader(form.jar) });
    assert.equal(wrong.status, 200);
    assert.match(wrong.body.toString(), /id="message"/);
    const again = formOf(wrong, form.jar);
    const cancel = await service.form('/oauth/authorize',
      { form_token: again.token, action: 'cancel' }, { Cookie: cookieHeader(again.jar) });
    assert.equal(cancel.status, 200);
    assert.equal(cancel.headers.location, undefined);
    assert.match(cancel.body.toString(), /Sign-in cancelled/);
    assert.equal(setCookies(cancel).bv_session, undefined);
  });

  // The browser's language picks the words; the buttons are named as the
  // printer's window names them.
  const languages = [
    ['German', 'de-DE,de;q=0.9,en;q=0.8', 'de', ['Anmelden', 'Abbrechen', 'Benutzername'], 'Druckverlauf'],
    ['German by weight', 'fr;q=1, en;q=0.5, de;q=0.7', 'de', ['Anmelden'], 'Druckverlauf'],
    ['English', 'en-GB,en;q=0.9', 'en', ['Sign in', 'Cancel', 'User name'], 'Print history'],
    ['none we have', 'fr-FR', 'en', ['Sign in'], 'Print history'],
    ['no header', undefined, 'en', ['Sign in'], 'Print history'],
  ];
  for (const [name, header, lang, signIn, title] of languages) {
    it(`speaks the browser's language: ${name}`, async () => {
      const headers = header ? { 'Accept-Language': header } : {};
      const page = await service.request('GET', PAGE, { headers });
      const html = page.body.toString();
      assert.match(html, new RegExp(`<html lang="${lang}">`));
      assert.equal(page.headers['content-language'], lang);
      for (const word of signIn) assert.equal(html.includes(word), true, word);
      const list = await service.request('GET', PAGE, { headers: { ...headers, Cookie: `bv_session=${alice.session}` } });
      assert.match(list.body.toString(), new RegExp(`<h1 id="title">${title}</h1>`));
    });
  }

  it('writes the received times in the viewer\'s zone, with a script the page allows', async () => {
    const res = await get(PAGE, alice.session);
    const html = res.body.toString();
    const script = /<script>([\s\S]*?)<\/script>/.exec(html);
    assert.ok(script, 'the page has its script');
    assert.match(script[1], /toLocaleString/);
    const hash = crypto.createHash('sha256').update(script[1]).digest('base64');
    assert.match(res.headers['content-security-policy'], new RegExp(`script-src 'sha256-${hash.replace(/[+/]/g, '\\$&')}'`));
    // Without the script the UTC text stays, and the instant is there to format.
    for (const r of rows(html)) assert.match(r.cells, /<time datetime="[^"]+Z" data-ms="\d+">[^<]+ UTC<\/time>/);
  });

  it('shows an empty list to a user without documents', async () => {
    addAccount(service.data, 'dave', 'dave-pw');
    const dave = await connect(service, 'dave', 'dave-pw');
    const html = (await get(PAGE, dave.session)).body.toString();
    assert.deepEqual(rows(html), []);
    assert.match(html, /No documents have been received yet/);
  });
});
