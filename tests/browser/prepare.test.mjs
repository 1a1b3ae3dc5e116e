// The preparation page in Chromium: its script against a scripted progress
// document, served the way the launcher's page server serves it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { expectAccessible } from './support/axe.mjs';
import { eventually, screenshot, startBrowser } from './support/browser.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const PAGE = fs.readFileSync(path.join(here, '..', '..', 'runner', 'launcher', 'prepare.html'));
const DESK_DIR = process.env.ZORVIN_DESK_DIR || '';
const POLL_MS = 350;
const UNPACKING = 'نفكّ ملفات التشغيل المدمجة داخل التطبيق — لا يحتاج إنترنت، وتحدث هذه الخطوة مرة واحدة فقط.';
const COPYING = 'ننسخ ملفات Zorvin إلى هذا الجهاز';

function progressDocument(fields) {
  return JSON.stringify({ done: 0, failed: '', label: UNPACKING, next: '', total: 0, version: '2026.11.30.1', ...fields }) + '\n';
}

// The page server: "/progress" from the script, "/assets/" from the desk
// folder when the build gathered it, the page for every other path.
function startPageServer() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/progress') {
      res.writeHead(200, { 'Content-Type': 'application/json; charset=utf-8', 'Cache-Control': 'no-store' });
      res.end(server.progress);
    } else if (url.pathname.startsWith('/assets/')) {
      const file = path.join(DESK_DIR, path.basename(url.pathname));
      if (!DESK_DIR || !fs.existsSync(file)) {
        res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
        res.end('404 page not found\n');
        return;
      }
      res.writeHead(200, { 'Content-Type': file.endsWith('.png') ? 'image/png' : 'font/woff2' });
      res.end(fs.readFileSync(file));
    } else if (url.pathname === '/desk') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end('<!doctype html><title>desk</title><p id="desk">desk</p>');
    } else {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      res.end(PAGE);
    }
  });
  server.progress = progressDocument({});
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    server.url = `http://127.0.0.1:${server.address().port}`;
    resolve(server);
  }));
}

function view(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      heading: $('heading').textContent,
      label: $('label').textContent,
      count: $('count').textContent,
      percent: $('percent').textContent,
      bar: $('bar').style.width,
      steps: [...document.querySelectorAll('ol li')].map((li) => li.className).join(','),
      error: $('error').hidden ? '' : $('error').textContent,
      progressShown: $('percent').checkVisibility() && $('bar').checkVisibility(),
      promise: document.querySelector('footer').checkVisibility(),
      version: $('version').hidden ? '' : $('version').textContent,
    };
  });
}

// Lets polls run until the page shows what is expected.
async function pollUntil(page, expected) {
  await eventually(async () => {
    await page.clock.runFor(POLL_MS);
    const seen = await view(page);
    assert.deepEqual(Object.fromEntries(Object.keys(expected).map((k) => [k, seen[k]])), expected);
  });
}

let browser;
let server;
before(async () => {
  server = await startPageServer();
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
  await new Promise((resolve) => server?.close(resolve));
});

async function openPage(progress) {
  server.progress = progressDocument(progress);
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err));
  page.pageErrors = errors;
  await page.goto(server.url + '/');
  return page;
}

describe('preparation page', () => {
  it('starts at 4 % with its own count line before any file is reported', async () => {
    const page = await openPage({ version: '' });
    await pollUntil(page, {
      heading: 'نجهّز Zorvin على هذا الجهاز.',
      label: UNPACKING,
      count: 'فكّ الملفات المحلية',
      percent: '4%',
      bar: '4%',
      steps: 'current,',
      error: '',
      version: '',
    });
    assert.deepEqual(page.pageErrors, []);
    await page.close();
  });

  it('shows the counts with US separators and the rounded percentage', async () => {
    const page = await openPage({ done: 1234, total: 20396 });
    await pollUntil(page, { count: '1,234 / 20,396 ملف', percent: '6%', bar: '6%', label: UNPACKING, version: 'v2026.11.30.1' });
    server.progress = progressDocument({ done: 10197, total: 20396, label: COPYING });
    await pollUntil(page, { count: '10,197 / 20,396 ملف', percent: '50%', label: COPYING, steps: 'current,' });
    await screenshot(page, 'prepare-copying');
    server.progress = progressDocument({ done: 20396, total: 20396, label: 'اكتملت الملفات. نبدأ تشغيل العيادة.' });
    await pollUntil(page, { percent: '100%', steps: 'done,current' });
    await page.close();
  });

  it('shows a failure and its advice as text and stays, without a spinner, a percentage or a promise', async () => {
    const advice = 'قرص هذا الكمبيوتر ممتلئ. احذف ملفات لا تحتاجها أو انقلها إلى قرص آخر، ثم اضغط إعادة المحاولة. <b>x</b>';
    const failure = 'تعذّر التشغيل. أغلق النافذة وحاول مرة أخرى.\n' + advice;
    // Failing while unpacking, or once unpacked while the hub starts.
    for (const [done, steps, name] of [[3, 'bad,', 'prepare-failed'], [10, 'done,bad', 'prepare-failed-whole']]) {
      const page = await openPage({ done, total: 10 });
      await pollUntil(page, { promise: true, progressShown: true });
      server.progress = progressDocument({ done, total: 10, label: failure, failed: failure, next: server.url + '/desk' });
      await pollUntil(page, { heading: 'تعذّر التشغيل', error: failure, steps, progressShown: false, promise: false });
      // The advice stands on a line of its own.
      const lines = await page.evaluate(() => {
        const box = document.getElementById('error');
        return Math.round(box.getBoundingClientRect().height / parseFloat(getComputedStyle(box).lineHeight));
      });
      assert.ok(lines >= 2, `${lines} lines`);
      await screenshot(page, name);
      await page.clock.runFor(POLL_MS * 3);
      assert.equal(new URL(page.url()).pathname, '/');
      assert.equal(await page.locator('b').count(), 0);
      await expectAccessible(page, 'the failed preparation page');
      await page.close();
    }
  });

  it('moves to the desk once the hub answers', async () => {
    const page = await openPage({ done: 60, total: 60 });
    await pollUntil(page, { percent: '100%' });
    server.progress = progressDocument({ done: 60, total: 60, label: 'العيادة جاهزة للفتح', next: server.url + '/desk' });
    await page.clock.runFor(POLL_MS);
    await eventually(() => assert.equal(new URL(page.url()).pathname, '/desk'));
    await page.waitForSelector('#desk');
    await page.close();
  });
});
