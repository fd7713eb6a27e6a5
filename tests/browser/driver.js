#!/usr/bin/env node
// What a person does in the test browser, over DevTools (puppeteer-core on
// the running system chromium; it never starts or downloads a browser).
//
//   driver.js --profile DIR [--timeout MS] COMMAND ARGS...
//     wait PREFIX                 the first page whose URL starts with PREFIX
//     sign-in PREFIX USER PASS    fills #username, #password, presses #sign-in
//     cancel PREFIX               presses #cancel
//     shot PREFIX FILE.png        a screenshot of that page
//     text PREFIX [SELECTOR]      the text of SELECTOR (default: body)
//     links PREFIX SELECTOR       the href of each element matching SELECTOR
//     goto PREFIX URL             that page goes to URL (as a link would take it)
//     fetch PREFIX URL            fetches URL from that page, with its cookies:
//                                 the answer's status, type and SHA-256
//     close                       ends the browser, as its user would
//
// Each command waits for its page (opened by someone else: the desktop's
// https handler) and prints one JSON line: {"url": the page's URL
// afterwards, ...}. A password never appears in the output.
'use strict';
const fs = require('fs');
const path = require('path');
const puppeteer = require('puppeteer-core');

function usage() {
  console.error('usage: driver.js --profile DIR [--timeout MS] COMMAND ARGS...');
  process.exit(2);
}

const args = process.argv.slice(2);
let profile = null;
let timeout = 20000;
while (args.length && args[0].startsWith('--')) {
  const flag = args.shift();
  if (flag === '--profile') profile = args.shift();
  else if (flag === '--timeout') timeout = Number(args.shift());
  else usage();
}
if (!profile || !args.length) usage();
const [command, prefix, ...rest] = args;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function connect(until) {
  const file = path.join(profile, 'DevToolsActivePort');
  let lastError = null;
  while (Date.now() < until) {
    try {
      const port = fs.readFileSync(file, 'utf8').split('\n')[0].trim();
      if (port) {
        return await puppeteer.connect({
          browserURL: `http://127.0.0.1:${port}`,
          defaultViewport: null,
          protocolTimeout: timeout,
        });
      }
    } catch (error) {
      lastError = error;
    }
    await sleep(100);
  }
  throw new Error(`no browser at ${file}${lastError ? `: ${lastError.message}` : ''}`);
}

// The newest page on PREFIX: a URL opened twice is a person's second visit.
async function findPage(browser, until) {
  while (Date.now() < until) {
    const pages = (await browser.pages()).filter((p) => p.url().startsWith(prefix));
    if (pages.length) return pages[pages.length - 1];
    await sleep(100);
  }
  const seen = (await browser.pages()).map((p) => p.url());
  throw new Error(`no page on ${prefix}; open: ${JSON.stringify(seen)}`);
}

async function press(page, selector) {
  await page.waitForSelector(selector, { visible: true, timeout });
  // The press leaves the page, except for a form that answers with itself.
  const navigation = page.waitForNavigation({ timeout }).catch(() => null);
  await page.click(selector);
  await navigation;
}

async function main() {
  const until = Date.now() + timeout;
  if (command === 'close') {
    await (await connect(until)).close();
    console.log('{}');
    return;
  }
  if (!prefix) usage();
  const browser = await connect(until);
  try {
    const page = await findPage(browser, until);
    await page.waitForFunction(() => document.readyState === 'complete', { timeout });
    const out = {};
    switch (command) {
      case 'wait':
        break;
      case 'sign-in': {
        const [user, password] = rest;
        if (user === undefined || password === undefined) usage();
        await page.waitForSelector('#username', { visible: true, timeout });
        await page.type('#username', user);
        await page.type('#password', password);
        await press(page, '#sign-in');
        break;
      }
      case 'cancel':
        await press(page, '#cancel');
        break;
      case 'shot': {
        if (!rest[0]) usage();
        await page.screenshot({ path: rest[0], fullPage: true });
        out.file = rest[0];
        break;
      }
      case 'text': {
        const selector = rest[0] || 'body';
        await page.waitForSelector(selector, { timeout });
        out.text = await page.$eval(selector, (e) => e.innerText);
        break;
      }
      case 'links': {
        if (!rest[0]) usage();
        out.links = await page.$$eval(rest[0], (es) => es.map((e) => e.href));
        break;
      }
      case 'goto': {
        if (!rest[0]) usage();
        await page.goto(rest[0], { timeout }).catch((error) => { out.error = error.message; });
        break;
      }
      case 'fetch': {
        if (!rest[0]) usage();
        // The page's own policy forbids scripts to fetch; the test's fetch
        // is not the page's, so it is let through (the cookies stay the page's).
        await page.setBypassCSP(true);
        await page.reload({ timeout });
        Object.assign(out, await page.evaluate(async (url) => {
          const res = await fetch(url, { credentials: 'same-origin' });
          const bytes = await res.arrayBuffer();
          const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
          return { status: res.status, type: res.headers.get('content-type'),
            sha256: Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join(''), size: bytes.byteLength };
        }, rest[0]));
        break;
      }
      default:
        usage();
    }
    out.url = page.url();
    out.title = await page.title();
    console.log(JSON.stringify(out));
  } finally {
    await browser.disconnect();
  }
}

main().catch((error) => {
  console.error(`driver.js: ${error.message}`);
  process.exit(1);
});
