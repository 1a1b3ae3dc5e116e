// The desk page's account panel in Chromium, served by the real front door
// (frontdoor_harness, its desk "running") with a stand-in clinic backend and
// frontend behind it: the answers the sample backend never gives (each
// failure, any floor, link state or branding the tests need) and the korel
// brand spelt in upper case. panel-clinic.test.mjs runs the panel against the
// whole clinic.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, it } from 'node:test';
import { expectAccessible } from './support/axe.mjs';
import { eventually, expectView, openDesk, screenshot, startBrowser, tick, tickUntil, WINDOW } from './support/browser.mjs';
import { startHarness } from './support/harness.mjs';
import { addAccount, demoBackend, startHub } from './support/hub.mjs';
import { panelView, signIn, storage } from './support/panel.mjs';

const DOCTOR = { email: 'doctor@zorvin.test', password: 'demo-doctor', token: 'tok-doctor' };
const NURSE = { email: 'nurse@zorvin.test', password: 'demo-nurse', token: 'tok-nurse' };
const CLINIC = { id: 'c-1', name: 'عيادة النور' };
const GENERIC_FAILURE = 'تعذّر تسجيل الدخول.';
const FLOOR_EVERY_MS = 5000;

function doctorBoot(extra = {}) {
  return {
    clinic: CLINIC,
    access_status: 'approved',
    staff_me: { is_managing_doctor: true, full_name: 'د. سارة أحمد', role: 'doctor', clinic_id: 'c-1' },
    home_clinic_id: 'c-1',
    user: { email: DOCTOR.email },
    branding: null,
    ...extra,
  };
}

function nurseBoot() {
  return doctorBoot({
    staff_me: { is_managing_doctor: false, full_name: 'منى علي', role: 'nurse', clinic_id: 'c-1' },
    user: { email: NURSE.email },
  });
}

let browser;
// The stand-in backend and frontend, and the front door before them.
let hub;
let door;
// The desk's address as the main computer's card shows it.
let address;
before(async () => {
  hub = await startHub();
  door = await startHarness(0, hub.url);
  await door.show({ phase: 'running' });
  address = new URL((await (await fetch(door.url + '/desk/status')).json()).address).host;
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
  await door?.stop();
  await hub?.stop();
});
beforeEach(() => {
  hub.backend = demoBackend();
  addAccount(hub.backend, { ...DOCTOR, boot: doctorBoot() });
  addAccount(hub.backend, { ...NURSE, boot: nurseBoot() });
});

async function signedInDesk(account) {
  const page = await openDesk(browser, door);
  await signIn(page, account.email, account.password);
  await expectView(page, panelView, { signedIn: true });
  return page;
}

// The clinic frontend's reading of the session cookie: one "zorvin-auth", or
// the numbered pieces in order, "base64-" and URL-safe Base64 of the JSON.
function sessionFromCookieHeader(header) {
  const jar = new Map(
    (header || '').split(/;\s*/).filter(Boolean).map((pair) => {
      const at = pair.indexOf('=');
      return [pair.slice(0, at), decodeURIComponent(pair.slice(at + 1))];
    }),
  );
  let value = jar.get('zorvin-auth');
  if (value === undefined) {
    value = '';
    for (let i = 0; jar.has('zorvin-auth.' + i); i++) value += jar.get('zorvin-auth.' + i);
  }
  assert.ok(value.startsWith('base64-'), 'cookie value: ' + value.slice(0, 40));
  return JSON.parse(Buffer.from(value.slice('base64-'.length), 'base64url').toString('utf8'));
}

function authCookieNames(header) {
  return (header || '').split(/;\s*/).map((p) => p.split('=')[0]).filter((n) => n.startsWith('zorvin-auth')).sort();
}

async function openFromButton(page, button) {
  const [tab] = await Promise.all([page.waitForEvent('popup'), page.click(button)]);
  await tab.waitForLoadState();
  const url = new URL(tab.url());
  const request = hub.requests.filter((r) => r.path === url.pathname).at(-1);
  await tab.close();
  return { path: url.pathname, cookie: request.headers.cookie };
}

describe('account panel', () => {
  it('signs in the managing doctor and shows the main computer', async () => {
    const page = await openDesk(browser, door);
    await expectView(page, panelView, { form: true, signedIn: false, openClinic: false });
    await signIn(page, '  doctor@zorvin.test ', DOCTOR.password);
    await expectView(page, panelView, {
      form: false,
      signedIn: true,
      error: null,
      eyebrow: 'عيادة النور',
      title: 'إدارة الكمبيوتر الرئيسي',
      lead: 'يمكنك رؤية الكمبيوتر الرئيسي وتحديث Zorvin وإدارة العيادة.',
      name: 'د. سارة أحمد · الطبيب المسؤول',
      email: DOCTOR.email,
      manage: true,
      openClinic: true,
    });

    const [tokenCall] = hub.seen('POST', '/auth/v1/token');
    assert.equal(tokenCall.query, '?grant_type=password');
    assert.deepEqual(JSON.parse(tokenCall.body), { email: DOCTOR.email, password: DOCTOR.password });
    assert.equal(tokenCall.headers.apikey, 'anon-key-for-tests');
    assert.equal(tokenCall.headers.authorization, 'Bearer anon-key-for-tests');
    assert.equal(tokenCall.headers['content-type'], 'application/json');
    assert.equal(hub.seen('GET', '/auth/bootstrap')[0].headers.authorization, 'Bearer tok-doctor');
    assert.deepEqual(await storage(page), { token: DOCTOR.token, session: hub.backend.accounts.get(DOCTOR.email).session });

    await tickUntil(page, panelView, {
      link: 'يعمل fact-value ok',
      mainCard: ['الكمبيوتر الرئيسي للعيادة', `اسم الجهاز: Reception-Mac · العنوان: ${address}`],
      devices: [
        'د. سارة | طبيب · sara@clinic.test · هذا الكمبيوتر · يعمل الآن',
        'desk@clinic.test | سكرتير · desk@clinic.test · 192.168.1.31 · يعمل الآن',
      ],
      backups: ['Office-Mac | سارة أحمد · يمكن جعله الكمبيوتر الرئيسي | اجعله الرئيسي'],
      backupsNote: null,
    });
    assert.equal(hub.seen('GET', '/hub/floor').at(-1).headers.authorization, 'Bearer tok-doctor');
    // 08:05 UTC is 11:05 in the clinic's time zone, minutes on two digits.
    assert.match((await panelView(page)).lastSync, /(11|١١):(05|٠٥)/);

    const session = hub.backend.accounts.get(DOCTOR.email).session;
    for (const [button, path] of [['#open-clinic', '/dashboard/c-1/my-clinic'], ['#manage', '/dashboard/c-1/settings']]) {
      const opened = await openFromButton(page, button);
      assert.equal(opened.path, path);
      assert.deepEqual(authCookieNames(opened.cookie), ['zorvin-auth']);
      assert.deepEqual(sessionFromCookieHeader(opened.cookie), session);
    }
    assert.deepEqual(page.pageErrors, []);
  });

  it('signs in a staff member without the managing parts', async () => {
    const page = await signedInDesk(NURSE);
    await tickUntil(page, panelView, {
      eyebrow: 'عيادة النور',
      title: 'حالة هذا الكمبيوتر',
      lead: 'يمكنك معرفة إن كان الكمبيوتر يعمل، وآخر مزامنة، وتحديث Zorvin أو المزامنة الآن.',
      name: 'منى علي · تمريض',
      manage: false,
      openClinic: true,
      mainCard: null,
      backups: ['Office-Mac | سارة أحمد · يمكن جعله الكمبيوتر الرئيسي'],
    });
    assert.equal((await openFromButton(page, '#open-clinic')).path, '/dashboard/c-1');
  });

  it('builds the account from what the bootstrap gives', async () => {
    const cases = [
      {
        boot: { clinic: { name: 'عيادة الشفاء' }, user: {} },
        view: { name: 'عيادة الشفاء · الطبيب المسؤول', email: null, manage: false, eyebrow: 'عيادة الشفاء', title: 'إدارة الكمبيوتر الرئيسي' },
        home: '/dashboard',
      },
      {
        boot: { clinic: {}, staff_me: { is_managing_doctor: false, role: 'janitor' }, home_clinic_id: 'h/../9?x' },
        view: { name: 'الحساب', manage: false, eyebrow: 'كمبيوتر العيادة', title: 'حالة هذا الكمبيوتر' },
        home: '/dashboard/h%2F..%2F9%3Fx',
      },
      ...[['doctor', 'طبيب'], ['secretary', 'سكرتير'], ['accountant', 'محاسبة'], ['technician', 'فني'], ['constructor', '']].map(([role, job]) => ({
        boot: { clinic: CLINIC, staff_me: { is_managing_doctor: false, full_name: 'س', role } },
        view: { name: job ? 'س · ' + job : 'س' },
        home: '/dashboard',
      })),
    ];
    const page = await openDesk(browser, door);
    for (const { boot, view, home } of cases) {
      hub.backend.accounts.get(DOCTOR.email).boot = boot;
      await signIn(page, DOCTOR.email, DOCTOR.password);
      await expectView(page, panelView, { signedIn: true, ...view });
      assert.equal((await openFromButton(page, '#open-clinic')).path, home);
      await page.click('#signout');
    }
  });

  it('refuses a sign-in in Arabic, with an unknown refusal\'s own words beside the generic sentence', async () => {
    const cases = [
      { name: 'wrong password', password: 'nope', error: 'البريد الإلكتروني أو كلمة المرور غير صحيحة.' },
      { name: 'empty form', email: '', password: '', error: 'اكتب البريد الإلكتروني وكلمة المرور.' },
      { name: 'no anon key', password: DOCTOR.password, fail: '/auth/v1/hub-config', error: 'تعذّر الوصول إلى خدمة الدخول في Zorvin. أعد تشغيل Zorvin ثم حاول مرة أخرى.' },
      { name: 'unknown refusal', password: DOCTOR.password, fail: '/auth/v1/token', answer: { status: 429, body: { msg: 'Request rate limit reached' } }, error: 'تعذّر تسجيل الدخول. · Request rate limit reached' },
      { name: 'pending', password: DOCTOR.password, boot: doctorBoot({ access_status: 'pending' }), error: GENERIC_FAILURE },
      { name: 'rejected', password: DOCTOR.password, boot: doctorBoot({ access_status: 'rejected' }), error: GENERIC_FAILURE },
      { name: 'no clinic', password: DOCTOR.password, boot: doctorBoot({ clinic: null }), error: GENERIC_FAILURE },
      { name: 'bootstrap fails', password: DOCTOR.password, fail: '/auth/bootstrap', error: GENERIC_FAILURE },
      { name: 'token endpoint down', password: DOCTOR.password, fail: '/auth/v1/token', error: GENERIC_FAILURE },
    ];
    const page = await openDesk(browser, door);
    for (const c of cases) {
      hub.backend = demoBackend();
      addAccount(hub.backend, { ...DOCTOR, boot: c.boot || doctorBoot() });
      if (c.fail) hub.backend.failures.set(c.fail, c.answer || 500);
      await page.evaluate(() => { document.getElementById('signin-error').textContent = ''; });
      await signIn(page, c.email ?? DOCTOR.email, c.password);
      await expectView(page, panelView, { error: c.error, form: true, signedIn: false, title: 'هذا الجهاز يعمل.' });
      assert.equal(await page.isDisabled('#signin-button'), false, c.name);
      assert.equal((await storage(page)).token, null, c.name);
    }
  });

  it('says so in the title and the status fact while a service is down, and goes back after', async () => {
    const page = await signedInDesk(DOCTOR);
    const normal = { title: 'إدارة الكمبيوتر الرئيسي', link: 'يعمل fact-value ok', eyebrow: 'عيادة النور' };
    await tickUntil(page, panelView, normal);
    await door.command({ op: 'trouble', step: 'database', detail: 'نعيد تشغيل قاعدة البيانات…' });
    await tickUntil(page, panelView, { title: 'نعيد تشغيل جزء من Zorvin.', lead: 'نعيد تشغيل قاعدة البيانات…', link: 'يُعاد تشغيله fact-value bad' });
    await page.evaluate(() => document.fonts.ready);
    await screenshot(page, 'running-doctor-trouble');
    await expectAccessible(page, 'signed in with a service down');
    await page.setViewportSize(WINDOW);
    await door.command({ op: 'trouble', step: '', detail: '' });
    await tickUntil(page, panelView, { ...normal, lead: 'يمكنك رؤية الكمبيوتر الرئيسي وتحديث Zorvin وإدارة العيادة.' });
    await expectAccessible(page, 'signed in');
    await page.setViewportSize(WINDOW);
    // The keyboard goes on from the panel, not from the page's start.
    assert.equal(await page.evaluate(() => document.activeElement.id), 'open-clinic');
  });

  it('restores the account after a reload, and forgets a token the backend refuses', async () => {
    const page = await signedInDesk(DOCTOR);
    const tokenCalls = hub.seen('POST', '/auth/v1/token').length;
    await page.reload();
    await expectView(page, panelView, { signedIn: true, name: 'د. سارة أحمد · الطبيب المسؤول' });
    assert.equal(hub.seen('POST', '/auth/v1/token').length, tokenCalls);
    // The session for the clinic's cookie now comes from session storage.
    const opened = await openFromButton(page, '#open-clinic');
    assert.deepEqual(sessionFromCookieHeader(opened.cookie), hub.backend.accounts.get(DOCTOR.email).session);

    hub.backend.accounts.delete(DOCTOR.email);
    await page.reload();
    await expectView(page, panelView, { form: true, signedIn: false, eyebrow: 'كمبيوتر العيادة' });
    await eventually(async () => assert.equal((await storage(page)).token, null));
  });

  it('brands the page, recognises the korel brand in any case, and signs out to the default logo', async () => {
    const cases = [
      {
        branding: { primary_color: '#7C3AED', secondary_color: '#111111', sidebar_color: '#1e1b4b', logo_url: '/brands/clinic-logo.png' },
        mark: '/brands/clinic-logo.png',
      },
      {
        branding: { primary_color: '#2E5E96', secondary_color: '#CDB992', sidebar_color: '#0A2B4C', logo_url: '/brands/other.png' },
        mark: '/brands/korel-mark.jpg',
      },
      { branding: { primary_color: '#2e5e96', logo_url: 'javascript:alert(1)' }, mark: null },
    ];
    for (const { branding, mark } of cases) {
      hub.backend.accounts.get(DOCTOR.email).boot = doctorBoot({ branding });
      const page = await signedInDesk(DOCTOR);
      const logo = new URL(mark || '/desk/assets/logo.png', door.url).href;
      await expectView(page, panelView, { logo, branded: Boolean(mark), mark: mark ? logo : null });
      const teal = () => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--teal').trim());
      assert.equal(await teal(), branding.primary_color);

      await page.click('#signout');
      await expectView(page, panelView, { form: true, signedIn: false, logo: door.url + '/desk/assets/logo.png', branded: false, mark: null });
      assert.equal(await teal(), branding.primary_color);
      assert.deepEqual(await storage(page), { token: null, session: null });
    }
  });

  it('writes a large session as numbered cookies that the clinic reads back whole', async () => {
    const session = {
      access_token: 'tok-big',
      token_type: 'bearer',
      user: { email: DOCTOR.email, user_metadata: { note: 'ملاحظة طويلة عن العيادة '.repeat(160) } },
    };
    hub.backend.accounts.get(DOCTOR.email).session = session;
    hub.backend.accounts.get(DOCTOR.email).token = 'tok-big';
    const page = await signedInDesk(DOCTOR);
    // Left over from an earlier, longer session.
    await browser.context.addCookies(
      ['zorvin-auth', 'zorvin-auth.0', 'zorvin-auth.5', 'zorvin-auth.9'].map((name) => ({ name, value: 'stale', url: door.url })),
    );

    const opened = await openFromButton(page, '#open-clinic');
    const names = authCookieNames(opened.cookie);
    assert.deepEqual(names, ['zorvin-auth.0', 'zorvin-auth.1', 'zorvin-auth.2', 'zorvin-auth.3']);
    assert.deepEqual(sessionFromCookieHeader(opened.cookie), session);

    const cookies = (await browser.context.cookies(door.url)).filter((c) => c.name.startsWith('zorvin-auth'));
    const inFourHundredDays = Date.now() / 1000 + 400 * 86400;
    for (const cookie of cookies) {
      assert.equal(cookie.path, '/');
      assert.equal(cookie.sameSite, 'Lax');
      assert.ok(Math.abs(cookie.expires - inFourHundredDays) < 120, `${cookie.name} expires ${cookie.expires}`);
    }
    const lengths = cookies.sort((a, b) => (a.name < b.name ? -1 : 1)).map((c) => encodeURIComponent(c.value).length);
    assert.deepEqual(lengths.slice(0, -1), [3180, 3180, 3180]);
    assert.ok(lengths.at(-1) <= 3180);

    // A short session afterwards leaves no piece of the long one behind.
    Object.assign(hub.backend.accounts.get(DOCTOR.email), { token: 'tok-short', session: { access_token: 'tok-short' } });
    await page.click('#signout');
    await signIn(page, DOCTOR.email, DOCTOR.password);
    await expectView(page, panelView, { signedIn: true });
    const again = await openFromButton(page, '#open-clinic');
    assert.deepEqual(authCookieNames(again.cookie), ['zorvin-auth']);
    assert.deepEqual(sessionFromCookieHeader(again.cookie), { access_token: 'tok-short' });
  });

  it('shows the link state and the time of the last sync', async () => {
    const cases = [
      { link: { sync_error: 'timeout', sync_status: 'ok', pending: 0, last_pulled_at: '2026-11-30T08:05:00Z' }, state: 'غير متصل fact-value bad' },
      { link: { sync_error: null, sync_status: 'error', pending: 2 }, state: 'غير متصل fact-value bad', lastSync: 'لم تتم بعد · 2 بانتظار الإرسال' },
      { link: { sync_status: 'ok', last_pulled_at: 'not a date', pending: '5' }, state: 'يعمل fact-value ok', lastSync: 'لم تتم بعد' },
      { link: { sync_status: 'ok', last_pulled_at: '2026-11-30T08:05:00Z', pending: 3 }, state: 'يعمل fact-value ok', lastSync: /^.+ · 3 بانتظار الإرسال$/ },
    ];
    const page = await signedInDesk(DOCTOR);
    for (const { link, state, lastSync } of cases) {
      hub.backend.link = link;
      await eventually(async () => {
        await tick(page);
        const view = await panelView(page);
        assert.equal(view.link, state);
        if (typeof lastSync === 'string') assert.equal(view.lastSync, lastSync);
        if (lastSync instanceof RegExp) assert.match(view.lastSync, lastSync);
      });
    }
    // A failing answer keeps the last one.
    hub.backend.failures.set('/hub/status', 503);
    const asked = hub.seen('GET', '/hub/status').length;
    await eventually(async () => {
      await tick(page);
      await eventually(() => assert.ok(hub.seen('GET', '/hub/status').length > asked), 1000);
    });
    await page.waitForTimeout(200);
    await expectView(page, panelView, { link: 'يعمل fact-value ok' });
  });

  it('fetches the floor at most every 5 s and rebuilds the lists only when it changed', async () => {
    const page = await signedInDesk(DOCTOR);
    await tickUntil(page, panelView, { backupsNote: null });
    const floorCalls = () => hub.seen('GET', '/hub/floor').length;
    const calls = floorCalls();
    await page.evaluate(() => { document.querySelector('#devices li').dataset.painted = 'first'; });
    const stillFirst = () => page.evaluate(() => document.querySelector('#devices li')?.dataset.painted === 'first');

    await tick(page);
    await tick(page);
    assert.equal(floorCalls(), calls);
    await eventually(async () => {
      await tick(page, FLOOR_EVERY_MS);
      await eventually(() => assert.equal(floorCalls(), calls + 1), 1000);
    });
    await page.waitForTimeout(200);
    assert.equal(await stillFirst(), true);

    const cases = [
      { floor: { main: false, devices: [], backups: [{ id: 'x', computer_name: 'Y' }] }, devices: [], devicesNote: 'لا يعمل أحد على هذا الكمبيوتر الآن.', backups: [], note: 'نقل العيادة يتم من الكمبيوتر الرئيسي.' },
      { floor: { main: true, backups_offline: true, devices: [{}], backups: [] }, devices: ['حساب | جهاز آخر · يعمل الآن'], devicesNote: null, backups: [], note: 'تعذّر التحقق من الأجهزة الاحتياطية. تحقق من الإنترنت.' },
      { floor: { main: true, backups: [{ id: 1 }] }, devices: [], devicesNote: 'لا يعمل أحد على هذا الكمبيوتر الآن.', backups: ['جهاز | حساب بانتظار النقل · يمكن جعله الكمبيوتر الرئيسي | اجعله الرئيسي'], note: null },
      { floor: { main: true, devices: [], backups: [] }, devices: [], devicesNote: 'لا يعمل أحد على هذا الكمبيوتر الآن.', backups: [], note: 'لا يوجد كمبيوتر احتياطي بانتظار نقل العيادة.' },
    ];
    for (const { floor, devices, devicesNote, backups, note } of cases) {
      hub.backend.floor = floor;
      await tickUntil(page, panelView, { devices, devicesNote, backups, backupsNote: note }, FLOOR_EVERY_MS + 1);
    }
    assert.equal(await stillFirst(), false);
  });

  it('syncs now and reports the outcome', async () => {
    const page = await signedInDesk(DOCTOR);
    await page.click('#sync');
    await expectView(page, panelView, { note: 'تمت المزامنة. panel-note ok' });
    assert.equal(hub.seen('POST', '/hub/sync')[0].headers.authorization, undefined);

    hub.backend.failures.set('/hub/sync', 502);
    await page.click('#sync');
    await expectView(page, panelView, { note: 'تعذّرت المزامنة. حاول مرة أخرى. panel-note bad' });
    assert.deepEqual(await page.evaluate(() => [document.getElementById('sync').textContent, document.getElementById('sync').disabled]), ['مزامنة الآن', false]);
  });

  it('hands the clinic over to a backup computer after confirmation', async () => {
    const page = await signedInDesk(DOCTOR);
    await tickUntil(page, panelView, { backups: ['Office-Mac | سارة أحمد · يمكن جعله الكمبيوتر الرئيسي | اجعله الرئيسي'] });
    const question = 'نقل العيادة إلى Office-Mac بحساب سارة أحمد؟ يتوقف هذا الجهاز عن كونه الرئيسي، ويصبح ذلك الجهاز الرئيسي عندما يُسجَّل الدخول عليه بنفس الحساب.';
    const asked = [];
    let accept = false;
    page.on('dialog', (dialog) => {
      asked.push([dialog.type(), dialog.message()]);
      return accept ? dialog.accept() : dialog.dismiss();
    });

    await page.click('#backups button');
    await eventually(() => assert.deepEqual(asked, [['confirm', question]]));
    assert.equal(hub.seen('POST', '/hub/computer/move').length, 0);

    hub.backend.failures.set('/hub/computer/move', 500);
    accept = true;
    await page.click('#backups button');
    await expectView(page, panelView, { note: 'تعذّر نقل العيادة. حاول مرة أخرى. panel-note bad' });
    assert.equal(await page.isDisabled('#backups button'), false);

    hub.backend.failures.delete('/hub/computer/move');
    hub.backend.floor = { main: false, devices: [], backups: [] };
    const floorCalls = hub.seen('GET', '/hub/floor').length;
    await page.click('#backups button');
    await expectView(page, panelView, {
      note: 'نُقلت العيادة. سجّل الدخول على Office-Mac ليصبح الكمبيوتر الرئيسي. panel-note ok',
      backupsNote: 'نقل العيادة يتم من الكمبيوتر الرئيسي.',
    });
    const move = hub.seen('POST', '/hub/computer/move').at(-1);
    assert.deepEqual(JSON.parse(move.body), { offer_id: 'offer-7' });
    assert.equal(move.headers.authorization, 'Bearer tok-doctor');
    assert.equal(move.headers['content-type'], 'application/json');
    assert.equal(hub.seen('GET', '/hub/floor').length, floorCalls + 1);
  });

  it('tells when the browser blocks the clinic\'s tab', async () => {
    const page = await signedInDesk(DOCTOR);
    await page.evaluate(() => { window.open = () => null; });
    await page.click('#open-clinic');
    await expectView(page, panelView, { note: 'المتصفح منع فتح التبويب. اسمح بالنوافذ ثم أعد المحاولة. panel-note bad' });
  });

  it('inserts the backend\'s texts as text, never as markup', async () => {
    const markup = '<img src=x onerror="window.__injected=1">';
    hub.backend.accounts.get(DOCTOR.email).boot = doctorBoot({ clinic: { id: 'c-1', name: 'عيادة ' + markup } });
    hub.backend.role = { title: markup, computer_name: '<b>m</b>' };
    hub.backend.floor = { main: true, devices: [{ name: markup, email: '<i>e</i>' }], backups: [{ id: 1, computer_name: markup }] };
    const page = await signedInDesk(DOCTOR);
    await tickUntil(page, panelView, { eyebrow: 'عيادة ' + markup, mainCard: [markup, `اسم الجهاز: <b>m</b> · العنوان: ${address}`] });
    const found = await page.evaluate(() => ({
      injected: window.__injected,
      elements: document.querySelectorAll('#eyebrow *, #main-card img, #main-card b, #devices img, #devices i, #backups img').length,
    }));
    assert.deepEqual(found, { injected: undefined, elements: 0 });

    await page.click('#signout');
    hub.backend.failures.set('/auth/v1/token', { status: 400, body: { msg: markup, error_description: 'ignored' } });
    await signIn(page, DOCTOR.email, DOCTOR.password);
    await expectView(page, panelView, { error: 'تعذّر تسجيل الدخول. · ' + markup });
    assert.equal(await page.evaluate(() => document.querySelectorAll('#signin-error img').length + (window.__injected || 0)), 0);
  });
});
