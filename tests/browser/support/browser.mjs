// Debian's Chromium driven by playwright-core: a fresh profile per run, no
// network beyond this machine, no browser of playwright's own.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.ZORVIN_CHROMIUM || '/usr/bin/chromium';
// The status window's size.
export const WINDOW = { width: 720, height: 820 };
export const POLL_MS = 1200;
// Where screenshots are kept as the run's artefacts.
export const screenshotDir = process.env.ZORVIN_SCREENSHOT_DIR || path.join(os.tmpdir(), 'zorvin-desk-screenshots');

const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// A browser with one context on a fresh profile; the clock of its pages is
// installed and paused, so polls run only when a test lets time pass.
export async function startBrowser() {
  if (!fs.existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing: tools/install-deps installs Debian's chromium`);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvin-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: WINDOW,
    locale: 'ar',
    timezoneId: 'Asia/Riyadh',
  });
  await context.clock.install({ time: new Date('2026-11-30T09:00:00Z') });
  await context.clock.pauseAt(new Date('2026-11-30T09:00:01Z'));
  // Every request the pages make, as the browser sent it.
  const requests = [];
  context.on('request', (r) => requests.push({ method: r.method(), path: new URL(r.url()).pathname }));
  return {
    context,
    requests,
    seen(method, pathname) {
      return requests.filter((r) => r.method === method && r.path === pathname);
    },
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens the desk in a new tab and waits for its first poll to be painted.
export async function openDesk(browser, hub) {
  for (const old of browser.context.pages()) await old.close();
  await browser.context.clearCookies();
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err));
  page.pageErrors = errors;
  const polled = page.waitForResponse((r) => r.url().endsWith('/desk/status'));
  await page.goto(hub.url + '/desk');
  await polled;
  return page;
}

// Lets the page's clock run, e.g. one poll interval.
export async function tick(page, ms = POLL_MS) {
  await page.clock.runFor(ms);
}

// Retries an assertion until it holds or the time is up; then fails with the
// last difference.
export async function eventually(check, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await check();
    } catch (err) {
      if (Date.now() > end) throw err;
      await new Promise((r) => setTimeout(r, 25));
    }
  }
}

// What a person sees of the status display.
export function statusView(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const visible = (id) => $(id).checkVisibility();
    return {
      phaseClasses: [...document.documentElement.classList].sort().join(' '),
      eyebrow: $('eyebrow').textContent,
      title: $('title').textContent,
      lead: $('lead').textContent,
      advice: visible('advice') ? $('advice').textContent : '',
      support: visible('support') ? $('support').textContent : '',
      label: $('progress-label').textContent,
      percent: $('percent').textContent,
      marks: [...document.querySelectorAll('#steps li')].filter((li) => !li.hidden).map((li) => li.className).join(','),
      progress: visible('progress'),
      panel: visible('account'),
      retry: visible('retry') ? ($('retry').disabled ? 'disabled' : 'enabled') : 'hidden',
      openClinic: visible('open-clinic'),
      update: visible('update') ? $('update-text').textContent : '',
      updateButton: visible('update-now') ? ($('update-now').disabled ? 'disabled' : 'enabled') : 'hidden',
      version: visible('version') ? $('version').textContent : '',
    };
  });
}

// Lets time pass, a poll at a time, until the page shows what is expected:
// for what the page fetches after a poll, which it skips while its previous
// fetches are still under way.
export async function tickUntil(page, view, expected, ms = POLL_MS) {
  await eventually(async () => {
    await tick(page, ms);
    await expectView(page, view, expected, 500);
  });
}

export async function expectView(page, view, expected, timeoutMs) {
  await eventually(async () => {
    const seen = await view(page);
    const picked = Object.fromEntries(Object.keys(expected).map((k) => [k, seen[k]]));
    assert.deepEqual(picked, expected);
  }, timeoutMs);
}

export async function screenshot(page, name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  const file = path.join(screenshotDir, name + '.png');
  await page.screenshot({ path: file });
  return file;
}
