// A page of another site opened in the browser of the hub's computer: a form
// it submits by itself to the desk's actions is refused and the hub keeps
// running, while the desk page's own calls keep working under each name of
// this computer.
import assert from 'node:assert/strict';
import http from 'node:http';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, it } from 'node:test';
import { startBrowser } from './support/browser.mjs';
import { startHarness } from './support/harness.mjs';

// Longer than the wait between an accepted stop and the end of the hub.
const STOP_GRACE_MS = 3500;

let browser;
let hub;
let foreign;

// A site of its own: each page is a form that posts itself to the hub.
function startForeignSite(hubURL) {
  const server = http.createServer((request, response) => {
    const action = new URL(request.url, 'http://x').searchParams.get('action');
    response.setHeader('Content-Type', 'text/html; charset=utf-8');
    response.end(`<!doctype html><body onload="document.forms[0].submit()">
      <form method="POST" action="${hubURL}/desk/${action}"><input name="x" value="1"></form></body>`);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

before(async () => {
  browser = await startBrowser();
  hub = await startHarness();
  foreign = await startForeignSite(hub.url);
});
after(async () => {
  await browser?.close();
  await hub?.stop();
  foreign?.close();
});

describe('a page of another site', () => {
  for (const action of ['stop', 'retry', 'update']) {
    it(`cannot make the browser post /desk/${action}`, async () => {
      await hub.show({ phase: 'running', step: 'ready', update: 'available' });
      const page = await browser.context.newPage();
      try {
        // "localhost" is another site than the hub's 127.0.0.1.
        const answered = page.waitForResponse((r) => r.url() === `${hub.url}/desk/${action}`);
        await page.goto(`http://localhost:${foreign.address().port}/?action=${action}`);
        const answer = await answered;
        assert.equal(answer.status(), 403);
        assert.equal(await answer.text(), 'cross-site request refused\n');
      } finally {
        await page.close();
      }
      await sleep(action === 'stop' ? STOP_GRACE_MS : 0);
      const status = await fetch(`${hub.url}/desk/status`);
      assert.equal(status.status, 200);
      assert.equal(hub.updatesStarted, 0);
    });
  }
});

describe('the desk page itself', () => {
  for (const name of ['127.0.0.1', 'localhost', '[::1]']) {
    it(`asks for a retry and an update when opened as ${name}`, async () => {
      await hub.show({ phase: 'running', step: 'ready', update: 'available' });
      const page = await browser.context.newPage();
      try {
        await page.goto(`http://${name}:${hub.port}/desk`);
        const statuses = await page.evaluate(async () => {
          const retry = await fetch('/desk/retry', { method: 'POST' });
          const update = await fetch('/desk/update', { method: 'POST' });
          return [retry.status, update.status];
        });
        assert.deepEqual(statuses, [202, 202]);
      } finally {
        await page.close();
      }
      await hub.command({ op: 'finish', detail: '' });
    });
  }
});
