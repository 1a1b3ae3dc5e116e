// Lighthouse's accessibility score of the desk page in every phase, on the
// desktop and on a phone: the real front door (frontdoor_harness) with a
// scripted desk, the scripted clinic backend behind it for the signed-in
// phases, Debian's Chromium (CHROME_PATH). Not part of `make test`, which runs
// axe-core itself on every phase; run it by hand after a change of the page:
//
//   node tests/browser/lighthouse.mjs [build folder]
//
// Prints one line per phase and form factor and ends with status 1 when a
// score is below 100.
import path from 'node:path';
import lighthouseDesktop from 'lighthouse/core/config/desktop-config.js';
import { startFlow } from 'lighthouse';
import puppeteer from 'puppeteer-core';
import { addAccount, repoRoot, startHub } from './support/hub.mjs';

const buildDir = path.resolve(process.argv[2] || path.join(repoRoot, 'build'));
// The harness of that build: set before the harness module reads it.
process.env.ZORVIN_FRONTDOOR_HARNESS = path.join(buildDir, 'frontdoor_harness');
const { startHarness } = await import('./support/harness.mjs');
const CHROME = process.env.CHROME_PATH || '/usr/bin/chromium';
const DOCTOR = { email: 'doctor@zorvin.test', password: 'demo-doctor', token: 'tok-doctor' };
const DOCTOR_BOOT = {
  clinic: { name: 'عيادة الشفاء' },
  access_status: 'approved',
  staff_me: { is_managing_doctor: true, full_name: 'د. سارة أحمد', role: 'doctor', clinic_id: 'c-1' },
  user: { email: DOCTOR.email },
};

// Each phase: how the desk is set, and whether the doctor signs in first.
const PHASES = [
  ['starting', [{ op: 'step', step: 'database', detail: 'نشغّل قاعدة البيانات داخل Zorvin' }]],
  ['error', [{ op: 'step', step: 'database', detail: '' }, { op: 'fail', step: 'database', detail: 'تعذّر تشغيل قاعدة البيانات. اضغط إعادة المحاولة.', advice: 'قرص هذا الكمبيوتر ممتلئ. احذف ملفات لا تحتاجها أو انقلها إلى قرص آخر، ثم اضغط إعادة المحاولة.', reference: 'DISK-FULL', sent: false }]],
  ['running', [{ op: 'set', phase: 'running', detail: '' }, { op: 'offer', version: '2026.12.1.1', url: 'http://127.0.0.1:9/z.zip', signature: 'c2ln' }]],
  ['running, a service down', [{ op: 'trouble', step: 'database', detail: 'نعيد تشغيل قاعدة البيانات…' }]],
  ['running, signed in', [{ op: 'trouble', step: '', detail: '' }], true],
  ['running, signed in, a service down', [{ op: 'trouble', step: 'service', detail: 'نعيد تشغيل خدمة العيادة…' }], true],
  // Opened while the hub ran; then the hub goes away.
  ['stopped', [], false, 'stop'],
];

const FORM_FACTORS = {
  desktop: { config: lighthouseDesktop },
  mobile: { config: { extends: 'lighthouse:default' } },
};

async function signIn(page) {
  await page.type('#email', DOCTOR.email);
  await page.type('#password', DOCTOR.password);
  await page.click('#signin-button');
  await page.waitForFunction(() => !document.getElementById('signed-in').hidden);
}

const POLLS_MS = 2600;
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function score(browser, url, signedIn, afterLoad, formFactor) {
  const page = await browser.newPage();
  await page.goto(url + '/desk');
  // Two polls: the state of the hub is painted.
  await pause(POLLS_MS);
  if (signedIn) await signIn(page);
  if (afterLoad) {
    await afterLoad();
    await pause(POLLS_MS);
  }
  await page.evaluate(() => document.fonts.ready);
  const { config } = FORM_FACTORS[formFactor];
  const flow = await startFlow(page, { config: { ...config, settings: { ...config.settings, onlyCategories: ['accessibility'] } } });
  await flow.snapshot();
  const { steps } = await flow.createFlowResult();
  const lhr = steps[0].lhr;
  await page.close();
  const failing = Object.values(lhr.audits).filter((a) => a.score !== null && a.score < 1 && a.scoreDisplayMode !== 'informative');
  return { score: Math.round(lhr.categories.accessibility.score * 100), failing: failing.map((a) => a.id) };
}

const backend = await startHub();
addAccount(backend.backend, { ...DOCTOR, boot: DOCTOR_BOOT });
let harness = await startHarness(0, backend.url);
const browser = await puppeteer.launch({ executablePath: CHROME, headless: true, args: ['--no-sandbox', '--disable-gpu'] });
let worst = 100;
try {
  for (const [name, commands, signedIn, then] of PHASES) {
    for (const command of commands) await harness.command(command);
    for (const formFactor of Object.keys(FORM_FACTORS)) {
      if (harness.stopped) harness = await startHarness(harness.port, backend.url);
      const afterLoad = then === 'stop' ? async () => { await harness.stop(); harness.stopped = true; } : null;
      const { score: got, failing } = await score(browser, harness.url, signedIn, afterLoad, formFactor);
      worst = Math.min(worst, got);
      console.log(`${name.padEnd(36)} ${formFactor.padEnd(8)} accessibility ${got}${failing.length ? '  failing: ' + failing.join(', ') : ''}`);
    }
  }
} finally {
  await browser.close();
  await harness.stop();
  await backend.stop();
}
process.exitCode = worst === 100 ? 0 : 1;
