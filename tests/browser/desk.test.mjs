// The desk page's status display in Chromium, served by the real front door
// (frontdoor_harness) with its desk scripted by the tests. What the front
// door never answers itself (a broken status answer, a refused or failed
// retry) is played by the browser's request routing.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, it } from 'node:test';
import { eventually, expectView, openDesk, screenshot, startBrowser, statusView, tick, WINDOW } from './support/browser.mjs';
import { expectAccessible } from './support/axe.mjs';
import { startHarness } from './support/harness.mjs';
import { startHub, statusDocument } from './support/hub.mjs';

const RUNNING = { eyebrow: 'كمبيوتر العيادة', title: 'هذا الجهاز يعمل.', detail: 'هذه النافذة تعرض دور هذا الكمبيوتر. سجّل الدخول لتفتح العيادة من هنا.', label: 'جاهز' };
const STARTING = { eyebrow: 'كمبيوتر العيادة', title: 'نجهّز هذا الكمبيوتر.', detail: 'لحظات، ويصبح دور هذا الجهاز واضحاً.', label: 'تجهيز التشغيل المحلي' };
const ERROR = { eyebrow: 'تعذّر التشغيل', title: 'تعذّر تشغيل هذا الكمبيوتر.', detail: 'أعد المحاولة الآن، وإذا تكرر الخطأ تم إرسال تقرير تلقائي لفريق Zorvin.', label: 'توقف التشغيل' };
const STOPPED = { eyebrow: 'كمبيوتر العيادة', title: 'Zorvin متوقف.', detail: 'افتح Zorvin مرة أخرى ليعود هذا الكمبيوتر إلى العمل.', label: 'متوقف' };

function texts(phase, lead = phase.detail) {
  return { eyebrow: phase.eyebrow, title: phase.title, lead, label: phase.label };
}

let browser;
let hub;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});
// A fresh front door for every test: its desk starts as the hub's does.
beforeEach(async () => {
  hub = await startHarness();
});
afterEach(async () => {
  await browser.context.unrouteAll();
  await hub?.stop();
});

async function showStatus(page, fields) {
  await hub.show(fields);
  await tick(page);
}

// The status document the front door answers now.
async function statusNow() {
  return (await fetch(hub.url + '/desk/status')).json();
}

// Answers for "/desk/status" that only something between the page and the
// hub gives.
const BROKEN_STATUS = {
  reset: (route) => route.abort('connectionreset'),
  500: (route) => route.fulfill({ status: 500, body: 'failure\n' }),
  'not-json': (route) => route.fulfill({ status: 200, contentType: 'text/html', body: '<html>proxy error</html>' }),
};

describe('status display', () => {
  it('shows the starting state of its markup until the first poll answers', async () => {
    const held = [];
    await browser.context.route('**/desk/status', (route) => held.push(route));
    try {
      await hub.show({ phase: 'error', step: 'data', detail: 'x' });
      const page = await browser.context.newPage();
      await page.goto(hub.url + '/desk');
      await eventually(() => assert.equal(held.length, 1));
      assert.deepEqual(await statusView(page), {
        ...texts(STARTING),
        advice: '',
        support: '',
        phaseClasses: 'not-ready starting',
        percent: '17%',
        marks: 'done,now,,,,',
        progress: true,
        panel: false,
        retry: 'hidden',
        openClinic: false,
        update: '',
        updateButton: 'hidden',
        version: '',
      });
      await held[0].continue();
      await expectView(page, statusView, { ...texts(ERROR, 'x'), marks: 'done,done,done,bad,,' });
      await page.close();
    } finally {
      await browser.context.unrouteAll();
    }
  });

  it('paints each phase with its texts, marks and actions', async () => {
    const page = await openDesk(browser, hub);
    const cases = [
      {
        status: { phase: 'running', step: 'ready' },
        view: { ...texts(RUNNING), phaseClasses: 'running', percent: '100%', marks: 'done,done,done,done,done,done', progress: false, panel: true, retry: 'hidden', openClinic: false },
      },
      {
        status: { phase: 'starting', step: 'database', detail: 'نشغّل قاعدة البيانات.' },
        view: { ...texts(STARTING, 'نشغّل قاعدة البيانات.'), phaseClasses: 'not-ready starting', percent: '42%', marks: 'done,done,now,,,', progress: true, panel: false, retry: 'hidden' },
      },
      {
        status: { phase: 'starting', step: 'data', detail: '' },
        view: { ...texts(STARTING), percent: '58%', marks: 'done,done,done,now,,' },
      },
      {
        status: { phase: 'paused', step: '', detail: '' },
        view: { ...texts(STARTING), phaseClasses: 'not-ready starting', percent: '25%', marks: 'done,now,,,,' },
      },
      {
        status: { phase: 'error', step: 'service', detail: 'تعذّر تشغيل خدمة العيادة.' },
        view: { ...texts(ERROR, 'تعذّر تشغيل خدمة العيادة.'), phaseClasses: 'error not-ready', percent: '75%', marks: 'done,done,done,done,bad,', progress: true, retry: 'enabled' },
      },
      {
        status: { phase: 'error', step: 'unheard-of', detail: '' },
        view: { ...texts(ERROR), percent: '17%', marks: 'bad,,,,,', retry: 'enabled' },
      },
    ];
    for (const { status, view } of cases) {
      await showStatus(page, status);
      await expectView(page, statusView, view);
    }
    assert.deepEqual(page.pageErrors, []);
  });

  it('gives each step key its percentage and marks', async () => {
    const page = await openDesk(browser, hub);
    const cases = [
      ['files', '8%', 'now,,,,,'],
      ['device', '25%', 'done,now,,,,'],
      // The upgrade's own line shows only while it is the step.
      ['upgrade', '33%', 'done,done,now,,,,'],
      ['database', '42%', 'done,done,now,,,'],
      ['data', '58%', 'done,done,done,now,,'],
      ['service', '75%', 'done,done,done,done,now,'],
      ['clinic', '92%', 'done,done,done,done,done,now'],
      ['ready', '17%', ',,,,,'],
    ];
    for (const [step, percent, marks] of cases) {
      await showStatus(page, { phase: 'starting', step });
      await expectView(page, statusView, { percent, marks });
    }
    const width = await page.evaluate(() => document.getElementById('bar').style.width);
    assert.equal(width, '17%');
  });

  it('shows "stopped" within one poll of the hub going away, and recovers at the next answer', async () => {
    const failures = ['gone', 'reset', 500, 'not-json'];
    const page = await openDesk(browser, hub);
    for (const failure of failures) {
      await showStatus(page, { phase: 'running', step: 'ready', update: 'available' });
      await expectView(page, statusView, { ...texts(RUNNING), update: 'يتوفر إصدار أحدث من Zorvin.' });

      const port = hub.port;
      if (failure === 'gone') await hub.stop();
      else await browser.context.route('**/desk/status', BROKEN_STATUS[failure]);
      await tick(page);
      await expectView(page, statusView, {
        ...texts(STOPPED),
        phaseClasses: 'not-ready stopped',
        percent: '17%',
        marks: 'bad,,,,,',
        progress: true,
        panel: false,
        retry: 'hidden',
        update: '',
      });

      if (failure === 'gone') hub = await startHarness(port);
      else await browser.context.unrouteAll();
      await showStatus(page, { phase: 'starting', step: 'data' });
      await expectView(page, statusView, { ...texts(STARTING), phaseClasses: 'not-ready starting', marks: 'done,done,done,now,,' });
    }
  });

  it('offers the update only when one is available, and asks for it once', async () => {
    const page = await openDesk(browser, hub);
    await showStatus(page, { phase: 'running', step: 'ready', update: '' });
    await expectView(page, statusView, { update: '', updateButton: 'hidden' });

    await showStatus(page, { phase: 'running', step: 'ready', update: 'available', remote: '2026.12.1.1' });
    await expectView(page, statusView, { update: 'يتوفر إصدار أحدث من Zorvin.', updateButton: 'enabled' });
    assert.equal(await page.evaluate(() => document.body.textContent.includes('2026.12.1.1')), false);

    await page.click('#update-now');
    await expectView(page, statusView, { updateButton: 'disabled' });
    await eventually(() => assert.equal(hub.updatesStarted, 1));
    assert.equal(browser.seen('POST', '/desk/update').length, 1);

    // The front door marked the installation as under way.
    await tick(page);
    await expectView(page, statusView, {
      update: 'نحدّث Zorvin. سيُعاد تشغيله بعد لحظات.',
      updateButton: 'hidden',
      lead: 'جاري تنزيل التحديث. بيانات العيادة تبقى، وسيُعاد تشغيل Zorvin بعد لحظات.',
    });

    await hub.command({ op: 'finish', detail: '' });
    await tick(page);
    await expectView(page, statusView, { update: 'يتوفر إصدار أحدث من Zorvin.', updateButton: 'enabled' });
  });

  it('tries again: posts the retry, polls 300 ms later, and stays disabled when refused', async () => {
    const page = await openDesk(browser, hub);
    const retriesBefore = browser.seen('POST', '/desk/retry').length;
    await showStatus(page, { phase: 'error', step: 'database' });
    await expectView(page, statusView, { retry: 'enabled' });

    // Accepted: the page asks again after 300 ms, well before the next poll.
    await hub.show({ phase: 'starting', step: 'device', detail: 'نعيد المحاولة.' });
    let answered = page.waitForResponse((r) => r.url().endsWith('/desk/retry'));
    await page.click('#retry');
    await answered;
    await page.waitForTimeout(100);
    await expectView(page, statusView, { retry: 'disabled', title: ERROR.title });
    // Time moves in steps of 100 ms from the last poll; the next regular poll
    // is 1200 ms away.
    const polls = () => browser.seen('GET', '/desk/status').length;
    const pollsBefore = polls();
    let waited = 0;
    while (polls() === pollsBefore && waited < 1100) {
      await tick(page, 100);
      waited += 100;
      await page.waitForTimeout(30);
    }
    assert.ok(waited >= 300 && waited < 1200, `asked again after ${waited} ms`);
    await expectView(page, statusView, { ...texts(STARTING, 'نعيد المحاولة.'), retry: 'hidden' });
    assert.equal(await page.evaluate(() => document.getElementById('retry').disabled), false);

    // Refused (another computer): disabled for as long as the phase stays
    // "error". The front door refuses callers that are not on loopback, and
    // the browser here is; its refusal is played by the routing.
    await browser.context.route('**/desk/retry', (route) =>
      route.fulfill({ status: 403, contentType: 'text/plain; charset=utf-8', body: 'only this computer can retry\n' }),
    );
    await showStatus(page, { phase: 'error', step: 'database' });
    answered = page.waitForResponse((r) => r.url().endsWith('/desk/retry'));
    await page.click('#retry');
    await answered;
    await tick(page, 300);
    await tick(page);
    await expectView(page, statusView, { retry: 'disabled', title: ERROR.title });
    await showStatus(page, { phase: 'starting', step: 'database' });
    await expectView(page, statusView, { retry: 'hidden', title: STARTING.title });
    await showStatus(page, { phase: 'error', step: 'database' });
    await expectView(page, statusView, { retry: 'enabled' });

    assert.equal(browser.seen('POST', '/desk/retry').length - retriesBefore, 2);
    await browser.context.unrouteAll();

    // The request itself failing (Chromium may send it more than once before
    // it gives up) gives the button back.
    await browser.context.route('**/desk/retry', (route) => route.abort('connectionreset'));
    await page.click('#retry');
    await expectView(page, statusView, { retry: 'enabled' });
    assert.ok(browser.seen('POST', '/desk/retry').length - retriesBefore > 2);
  });

  it('gives Retry back at every new failure, also one that follows it within a second', async () => {
    const page = await openDesk(browser, hub);
    const detail = 'تعذّر تشغيل قاعدة البيانات. اضغط إعادة المحاولة.';
    await hub.command({ op: 'fail', step: 'database', detail, sent: false });
    await hub.command({ op: 'failOnRetry', step: 'database', detail });
    const retriesBefore = browser.seen('POST', '/desk/retry').length;
    await tick(page);
    await expectView(page, statusView, { retry: 'enabled', title: ERROR.title });
    for (let press = 1; press <= 3; press++) {
      // The attempt fails again before the page polls: it never sees "starting".
      const retried = hub.waitFor('retried');
      await page.click('#retry');
      await retried;
      await expectView(page, statusView, { retry: 'disabled' });
      await tick(page);
      await expectView(page, statusView, { retry: 'enabled', title: ERROR.title, marks: 'done,done,bad,,,' });
      assert.equal((await statusNow()).failures, press + 1);
    }
    assert.equal(browser.seen('POST', '/desk/retry').length - retriesBefore, 3);
  });

  it('shows what to do, the support reference and whether the report went, at the failed step', async () => {
    const page = await openDesk(browser, hub);
    const cases = [
      {
        fail: { step: 'database', detail: 'تعذّر تشغيل قاعدة البيانات. اضغط إعادة المحاولة.', advice: 'قرص هذا الكمبيوتر ممتلئ.', reference: 'DISK-FULL', sent: true },
        view: { lead: 'تعذّر تشغيل قاعدة البيانات. اضغط إعادة المحاولة.', advice: 'قرص هذا الكمبيوتر ممتلئ.', support: 'رمز للدعم: DISK-FULL · أُرسل تقرير تلقائي لفريق Zorvin.', marks: 'done,done,bad,,,' },
        shot: 'error-advice',
      },
      {
        // A service given up on while the hub ran marks its own step.
        running: true,
        fail: { step: 'clinic', detail: 'تعذّر فتح شاشة العيادة. اضغط إعادة المحاولة.' },
        view: { lead: 'تعذّر فتح شاشة العيادة. اضغط إعادة المحاولة.', advice: '', support: '', marks: 'done,done,done,done,done,bad', percent: '92%' },
        shot: 'error-given-up',
      },
      {
        fail: { step: 'device', detail: 'تعذّر تجهيز هذا الجهاز. اضغط إعادة المحاولة.', sent: false },
        view: { advice: '', support: 'سيُرسل تقرير تلقائي لفريق Zorvin عندما يتصل هذا الجهاز بالإنترنت.', marks: 'done,bad,,,,' },
      },
      {
        // The default sentence claims a sent report only when it was sent.
        fail: { step: 'device', detail: '', sent: false },
        view: { lead: 'أعد المحاولة الآن. سيُرسل تقرير تلقائي لفريق Zorvin عندما يتصل هذا الجهاز بالإنترنت.', support: '' },
        clear: true,
      },
      {
        fail: { step: 'device', detail: '', sent: true },
        view: { lead: ERROR.detail, support: '' },
        clear: true,
      },
    ];
    for (const c of cases) {
      if (c.running) await hub.show({ phase: 'running' });
      if (c.clear) await hub.command({ op: 'step', step: 'device', detail: '' });
      await hub.command({ op: 'fail', ...c.fail });
      await tick(page);
      await expectView(page, statusView, { ...c.view, title: ERROR.title, retry: 'enabled' });
      if (c.shot) await screenshot(page, c.shot);
    }
  });

  it('says so while a service is down, and goes back when it is up again', async () => {
    const page = await openDesk(browser, hub);
    await showStatus(page, { phase: 'running' });
    await expectView(page, statusView, { ...texts(RUNNING), phaseClasses: 'running' });
    await hub.command({ op: 'trouble', step: 'database', detail: 'نعيد تشغيل قاعدة البيانات…' });
    await tick(page);
    await expectView(page, statusView, {
      eyebrow: 'انقطاع مؤقت',
      title: 'نعيد تشغيل جزء من Zorvin.',
      lead: 'نعيد تشغيل قاعدة البيانات…',
      phaseClasses: 'running trouble',
      panel: true,
    });
    const colour = await page.evaluate(() => getComputedStyle(document.getElementById('eyebrow')).color);
    assert.equal(colour, 'rgb(154, 52, 18)');
    await screenshot(page, 'running-trouble');
    await hub.command({ op: 'trouble', step: '', detail: '' });
    await tick(page);
    await expectView(page, statusView, { ...texts(RUNNING), phaseClasses: 'running' });
  });

  it('has no accessibility violation in any phase at desktop, phone and narrow widths', async () => {
    const page = await openDesk(browser, hub);
    const phases = [
      ['starting', { phase: 'starting', step: 'database', detail: 'نشغّل قاعدة البيانات داخل Zorvin' }],
      ['error', { fail: { step: 'service', detail: 'تعذّر تشغيل الخدمة. اضغط إعادة المحاولة.', advice: 'برنامج آخر على هذا الكمبيوتر يستخدم المنفذ 8210 (nginx). أغلق ذلك البرنامج، ثم اضغط إعادة المحاولة.', reference: 'PORT-IN-USE', sent: false } }],
      ['running', { phase: 'running', update: 'available' }],
      ['running with a service down', { trouble: { step: 'service', detail: 'نعيد تشغيل خدمة العيادة…' } }],
      ['updating', { update: 'working' }],
    ];
    for (const [name, state] of phases) {
      if (state.fail) await hub.command({ op: 'fail', ...state.fail });
      else if (state.trouble) await hub.command({ op: 'trouble', ...state.trouble });
      else if (state.update === 'working') await page.click('#update-now');
      else await hub.show(state);
      await tick(page);
      await page.evaluate(() => document.fonts.ready);
      await expectAccessible(page, name);
      // Left at the narrowest width.
      await screenshot(page, 'narrow-' + name.replaceAll(' ', '-'));
      await page.setViewportSize(WINDOW);
    }
    await hub.stop();
    await tick(page);
    await expectView(page, statusView, { title: STOPPED.title });
    await expectAccessible(page, 'stopped');
    await page.setViewportSize({ width: 320, height: 640 });
    await screenshot(page, 'stopped-320');
    await page.setViewportSize(WINDOW);
  });

  it('inserts the hub\'s texts as text, never as markup', async () => {
    const detail = '<img src=x onerror="window.__injected=1"><b>bold</b>';
    let page = await openDesk(browser, hub);
    await showStatus(page, { phase: 'error', step: 'data', detail });
    await expectView(page, statusView, { lead: detail });
    assert.deepEqual(
      await page.evaluate(() => [window.__injected, document.querySelectorAll('#lead *').length]),
      [undefined, 0],
    );

    // The hub's own version and address hold no markup, so a page served
    // by the stand-in carries it there.
    const standIn = await startHub();
    try {
      standIn.status = statusDocument({ phase: 'error', step: 'data', detail, version: '<i>1</i>', address: 'http://<svg onload=alert(1)>:8080' });
      page = await openDesk(browser, standIn);
      await expectView(page, statusView, { lead: detail, version: 'v<i>1</i>' });
    } finally {
      await standIn.stop();
    }
    const found = await page.evaluate(() => ({
      injected: window.__injected,
      elements: document.querySelectorAll('#lead *, #version *, #address *').length,
      address: document.getElementById('address').textContent,
    }));
    assert.deepEqual(found, { injected: undefined, elements: 0, address: '<svg onload=alert(1)>:8080' });
  });

  it('renders right to left in Tajawal without overflow at the window size', async () => {
    const page = await openDesk(browser, hub);
    await showStatus(page, { phase: 'starting', step: 'database', update: 'available' });
    await expectView(page, statusView, { percent: '42%', version: 'v' + (await statusNow()).version });
    await page.evaluate(() => document.fonts.ready);
    const layout = await page.evaluate(() => {
      const box = (sel) => document.querySelector(sel).getBoundingClientRect();
      const step = document.querySelector('#steps li');
      const title = getComputedStyle(document.getElementById('title'));
      return {
        dir: getComputedStyle(document.body).direction,
        logoRightOfVersion: box('#logo').left > box('#version').right,
        markRightOfText: step.children[0].getBoundingClientRect().left > step.children[1].getBoundingClientRect().right,
        versionDir: getComputedStyle(document.getElementById('version')).direction,
        titleSize: title.fontSize,
        titleWeight: title.fontWeight,
        columnWidth: Math.round(box('.shell').width),
        overflow: document.documentElement.scrollWidth > document.documentElement.clientWidth,
        fonts: ['500', '700', '900'].map((w) => document.fonts.check(`${w} 16px Tajawal`, 'تجهيز Zorvin')),
        title: document.title,
      };
    });
    assert.deepEqual(layout, {
      dir: 'rtl',
      logoRightOfVersion: true,
      markRightOfText: true,
      versionDir: 'ltr',
      titleSize: '38px',
      titleWeight: '900',
      columnWidth: 560,
      overflow: false,
      fonts: [true, true, true],
      title: 'Zorvin',
    });
    const fontRequests = browser.requests.filter((r) => r.path.endsWith('.woff2')).map((r) => r.path);
    assert.ok(fontRequests.includes('/desk/assets/tajawal-900-ar.woff2'), fontRequests.join(' '));

    await page.setViewportSize({ width: 480, height: 700 });
    const small = await page.evaluate(() => ({
      titleSize: getComputedStyle(document.getElementById('title')).fontSize,
      columnWidth: Math.round(document.querySelector('.shell').getBoundingClientRect().width),
      overflow: document.documentElement.scrollWidth > document.documentElement.clientWidth,
    }));
    assert.deepEqual(small, { titleSize: '32px', columnWidth: 432, overflow: false });
    await page.setViewportSize(WINDOW);
  });

  it('keeps the spinner still when the user prefers reduced motion', async () => {
    const page = await openDesk(browser, hub);
    await showStatus(page, { phase: 'starting', step: 'data' });
    await expectView(page, statusView, { marks: 'done,done,done,now,,' });
    const animation = () => page.evaluate(() => getComputedStyle(document.querySelector('#steps li.now .mark')).animationName);
    assert.equal(await animation(), 'spin');
    await page.emulateMedia({ reducedMotion: 'reduce' });
    assert.equal(await animation(), 'none');
    await page.emulateMedia({ reducedMotion: 'no-preference' });
  });

  it('looks finished in the starting and error states', async () => {
    const page = await openDesk(browser, hub);
    await showStatus(page, { phase: 'starting', step: 'database', detail: 'نشغّل قاعدة البيانات المحلية.' });
    await expectView(page, statusView, { lead: 'نشغّل قاعدة البيانات المحلية.' });
    await page.evaluate(() => document.fonts.ready);
    await screenshot(page, 'starting');
    await showStatus(page, { phase: 'error', step: 'service', detail: 'تعذّر تشغيل خدمة العيادة. أعد المحاولة.' });
    await expectView(page, statusView, { retry: 'enabled' });
    await screenshot(page, 'error');
  });
});
