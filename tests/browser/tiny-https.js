#!/usr/bin/env node
// A sign-in page over HTTPS for the browser infrastructure's own test: the
// form the account service shows (#username, #password, #sign-in, #cancel),
// answered with a redirect to a loopback listener of its own, which records
// what reached it. Proves the CA, the name, the handler and the driver
// without the account service.
//
//   tiny-https.js CERT.pem KEY.pem
// prints "listening <https port> <loopback port>", then one line per
// redirect that reached the loopback listener: "redirect <query>".
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');

const [cert, key] = process.argv.slice(2);
if (!cert || !key) {
  console.error('usage: tiny-https.js CERT.pem KEY.pem');
  process.exit(2);
}

const loopback = http.createServer((req, res) => {
  const query = new URL(req.url, 'http://127.0.0.1').searchParams.toString();
  console.log(`redirect ${query}`);
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end('<!doctype html><title>Done</title><p id="done">You can close this page.</p>');
});

const page = (message) => `<!doctype html><html><head><title>Sign in</title></head><body>
<h1>Sign in</h1><p id="message">${message}</p>
<form method="post" action="/oauth/authorize">
<label>User <input id="username" name="username"></label>
<label>Password <input id="password" name="password" type="password"></label>
<button id="sign-in" name="action" value="sign-in">Sign in</button>
<button id="cancel" name="action" value="cancel">Cancel</button>
</form></body></html>`;

const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) },
  (req, res) => {
    const url = new URL(req.url, 'https://localhost');
    if (url.pathname !== '/oauth/authorize') {
      res.writeHead(404).end();
      return;
    }
    if (req.method === 'GET') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(page('Sign in to continue.'));
      return;
    }
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      const form = new URLSearchParams(body);
      const to = new URL(`http://127.0.0.1:${loopback.address().port}/callback`);
      if (form.get('action') === 'cancel') {
        to.searchParams.set('error', 'access_denied');
      } else if (form.get('username') === 'alice' && form.get('password') === 'rechnung') {
        to.searchParams.set('code', 'c0de');
      } else {
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        res.end(page('Wrong user name or password.'));
        return;
      }
      res.writeHead(302, { Location: to.toString() }).end();
    });
  });

loopback.listen(0, '127.0.0.1', () => {
  server.listen(0, '127.0.0.1', () => {
    console.log(`listening ${server.address().port} ${loopback.address().port}`);
  });
});
process.on('SIGTERM', () => process.exit(0));
