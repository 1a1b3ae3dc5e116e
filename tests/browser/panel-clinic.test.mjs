// The desk page's account panel in Chromium against the whole clinic: the
// real hub running the demo tree with PostgreSQL 15 and the sample backend
// and frontend, started once for the file.
import assert from 'node:assert/strict';
import os from 'node:os';
import { after, before, describe, it } from 'node:test';
import { eventually, expectView, openDesk, screenshot, startBrowser, tickUntil } from './support/browser.mjs';
import { DEMO, startClinic } from './support/clinic.mjs';
import { panelView, signIn, storage } from './support/panel.mjs';

const GENERIC_FAILURE = 'تعذّر تسجيل الدخول.';
const MARKUP = '<img src=x onerror="window.__injected=1">';
const PENDING = ['pending@demo.zorvin.test', 'pending-password-1'];
// Long enough that the session, as the clinic's cookie, needs two pieces.
const LONG = ['long.' + 'a'.repeat(900) + '@demo.zorvin.test', 'long-password-1'];
const KOREL = ['korel@demo.zorvin.test', 'korel-password-1', 'عيادة ' + MARKUP];

let browser;
let clinic;
before(async () => {
  clinic = await startClinic();
  await clinic.addAccounts({ pending: PENDING, long: LONG, korel: KOREL });
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
  assert.equal(await clinic?.stop(), 0, clinic?.output());
});

async function signedInDesk(email, password) {
  const page = await openDesk(browser, clinic);
  await signIn(page, email, password);
  await expectView(page, panelView, { signedIn: true });
  return page;
}

// Opens the clinic from the panel: the sample frontend's dashboard, with what
// it read from the session cookie (the account and its token) and what the
// backend then told it with that token.
async function openClinicTab(page) {
  const [tab] = await Promise.all([page.waitForEvent('popup'), page.click('#open-clinic')]);
  await tab.waitForLoadState();
  await eventually(async () => assert.notEqual(await tab.textContent('#clinic'), '…'));
  const seen = await tab.evaluate(() => ({
    path: location.pathname,
    user: document.getElementById('user').textContent,
    token: document.body.dataset.token,
    clinic: document.getElementById('clinic').textContent,
    job: document.getElementById('job').textContent,
  }));
  await tab.close();
  return seen;
}

async function authCookies() {
  const cookies = (await browser.context.cookies(clinic.url)).filter((c) => c.name.startsWith('zorvin-auth'));
  return cookies.sort((a, b) => (a.name < b.name ? -1 : 1));
}

describe('account panel against the sample backend', () => {
  it('signs in the demo doctor as the clinic\'s manager', async () => {
    const page = await openDesk(browser, clinic);
    await expectView(page, panelView, { form: true, signedIn: false, openClinic: false });
    await signIn(page, DEMO.doctor, clinic.passwords[DEMO.doctor]);
    await tickUntil(page, panelView, {
      form: false,
      signedIn: true,
      error: null,
      eyebrow: DEMO.clinic,
      title: 'إدارة الكمبيوتر الرئيسي',
      lead: 'يمكنك رؤية الكمبيوتر الرئيسي وتحديث Zorvin وإدارة العيادة.',
      name: 'د. سلمى حداد · الطبيب المسؤول',
      email: DEMO.doctor,
      manage: true,
      openClinic: true,
      mainCard: ['الكمبيوتر الرئيسي', `اسم الجهاز: ${os.hostname()} · العنوان: ${new URL((await statusNow()).address).host}`],
    });
    await page.evaluate(() => document.fonts.ready);
    await screenshot(page, 'running-doctor');

    const { token, session } = await storage(page);
    assert.equal(token, session.access_token);
    assert.deepEqual(await openClinicTab(page), { path: '/dashboard/' + (await homeClinic(token)) + '/my-clinic', user: DEMO.doctor, token, clinic: DEMO.clinic, job: 'الطبيب المسؤول' });
    assert.deepEqual(page.pageErrors, []);
  });

  it('signs in a staff member with the job label and without the managing parts', async () => {
    const page = await signedInDesk(DEMO.staff, clinic.passwords[DEMO.staff]);
    await expectView(page, panelView, {
      eyebrow: DEMO.clinic,
      title: 'حالة هذا الكمبيوتر',
      lead: 'يمكنك معرفة إن كان الكمبيوتر يعمل، وآخر مزامنة، وتحديث Zorvin أو المزامنة الآن.',
      name: 'ريم خوري · تمريض',
      manage: false,
      openClinic: true,
    });
  });

  it('refuses an account still pending approval and forgets its token', async () => {
    const page = await openDesk(browser, clinic);
    await signIn(page, ...PENDING);
    await expectView(page, panelView, { error: GENERIC_FAILURE, form: true, signedIn: false, eyebrow: 'كمبيوتر العيادة' });
    // The backend did sign the account in; the page dropped its token.
    const { token, session } = await storage(page);
    assert.equal(session.user.email, PENDING[0]);
    assert.equal(token, null);
  });

  it('shows a clinic name holding markup as text, brands the page, and signs out to the default logo', async () => {
    const page = await signedInDesk(KOREL[0], KOREL[1]);
    await expectView(page, panelView, {
      eyebrow: KOREL[2],
      logo: clinic.url + '/brands/korel-mark.jpg',
      branded: true,
      mark: clinic.url + '/brands/korel-mark.jpg',
    });
    const found = await page.evaluate(() => ({ injected: window.__injected, elements: document.querySelectorAll('#eyebrow *').length }));
    assert.deepEqual(found, { injected: undefined, elements: 0 });
    // The mark is the frontend's picture, served behind the hub.
    await eventually(async () => {
      const drawn = await page.evaluate(() => document.getElementById('logo').naturalWidth > 0);
      assert.equal(drawn, true);
    });

    await page.click('#signout');
    await expectView(page, panelView, { form: true, signedIn: false, logo: clinic.url + '/desk/assets/logo.png', branded: false, mark: null });
    assert.deepEqual(await storage(page), { token: null, session: null });
  });

  it('writes a long session as numbered cookies that the clinic\'s frontend reads back whole', async () => {
    const page = await signedInDesk(LONG[0], LONG[1]);
    // Left over from an earlier, longer session.
    await browser.context.addCookies(['zorvin-auth', 'zorvin-auth.5'].map((name) => ({ name, value: 'stale', url: clinic.url })));
    const { token, session } = await storage(page);
    const encoded = encodeURIComponent('base64-' + Buffer.from(JSON.stringify(session)).toString('base64url'));
    assert.ok(encoded.length > 3180, `the session is ${encoded.length} characters`);

    const seen = await openClinicTab(page);
    assert.deepEqual(seen, { path: '/dashboard/' + (await homeClinic(token)), user: LONG[0], token, clinic: DEMO.clinic, job: 'محاسبة' });
    const cookies = await authCookies();
    assert.deepEqual(cookies.map((c) => c.name), ['zorvin-auth.0', 'zorvin-auth.1']);
    assert.deepEqual(cookies.map((c) => encodeURIComponent(c.value).length), [3180, encoded.length - 3180]);
    assert.equal(cookies.map((c) => c.value).join(''), encoded);
  });
});

// The status document the hub answers now.
async function statusNow() {
  return (await fetch(clinic.url + '/desk/status')).json();
}

// The account's home clinic, as the backend tells it.
async function homeClinic(token) {
  const answer = await fetch(clinic.url + '/api/auth/bootstrap', { headers: { Authorization: 'Bearer ' + token } });
  return (await answer.json()).home_clinic_id;
}
