// The desk's backups card in Chromium against the whole clinic (the real hub
// on the demo tree with PostgreSQL 15): a backup taken from the desk verifies,
// and a restore clicked and confirmed in Arabic brings the clinic back as it
// was: an account added after the backup is gone, one added before signs in.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { eventually, openDesk, screenshot, startBrowser, tick } from './support/browser.mjs';
import { startClinic } from './support/clinic.mjs';

const BACKUP_LIMIT_MS = 120000;
const RESTORE_LIMIT_MS = 240000;
// Accounts added before and after the backup, one of each kind the seeding
// script makes; the managing doctor of a clinic of its own signs in.
function accounts(tag) {
  return {
    korel: [`${tag}@demo.zorvin.test`, `${tag}-password-1`, `عيادة ${tag}`],
    pending: [`${tag}-pending@demo.zorvin.test`, `${tag}-password-2`],
    long: [`${tag}.${'a'.repeat(40)}@demo.zorvin.test`, `${tag}-password-3`],
  };
}
const EARLY = accounts('early');
const LATE = accounts('late');
const RESTORED = 'تمت استعادة النسخة الاحتياطية.';
// The card's own poll interval; the page's clock runs only when told.
const BACKUP_POLL_MS = 3000;

let browser;
let clinic;
before(async () => {
  clinic = await startClinic();
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
  assert.equal(await clinic?.stop(), 0, clinic?.output());
});

async function signInStatus(email, password) {
  const res = await fetch(clinic.url + '/auth/v1/token?grant_type=password', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email, password }),
  });
  return res.status;
}

// The check holds once the card has polled again, within the limit.
async function cardUntil(page, check, limitMs) {
  await eventually(async () => {
    await tick(page, BACKUP_POLL_MS);
    await check(await backupCard(page));
  }, limitMs);
}

function backupCard(page) {
  return page.evaluate(() => ({
    newest: document.getElementById('backup-newest').textContent,
    items: [...document.querySelectorAll('#backup-list li')].map((li) => li.textContent),
    result: document.getElementById('backup-restore-result').textContent,
    confirm: document.getElementById('backup-confirm').hidden ? '' : document.getElementById('backup-confirm-text').textContent,
  }));
}

describe('backups on the desk', () => {
  it('takes a verified backup and restores it after an Arabic confirmation', async () => {
    await clinic.addAccounts(EARLY);
    const page = await openDesk(browser, clinic);
    await cardUntil(page, (card) => assert.equal(card.newest, 'لا توجد نسخة احتياطية موثوقة بعد.'));
    await page.click('#backup-now');
    await cardUntil(page, (card) => {
      assert.match(card.newest, /^آخر نسخة احتياطية موثوقة: \d{4}-\d\d-\d\d \d\d:\d\d في \//);
      assert.equal(card.items.length, 1);
      assert.match(card.items[0], /موثوقة/);
    }, BACKUP_LIMIT_MS);

    await clinic.addAccounts(LATE);
    assert.equal(await signInStatus(...LATE.korel.slice(0, 2)), 200);

    await page.click('#backup-list li .backup-restore');
    const asked = (await backupCard(page)).confirm;
    assert.match(asked, /^ستعود بيانات العيادة وملفاتها كما كانت في .* هل تريد المتابعة؟$/);
    await screenshot(page, 'backup-restore-confirmation');
    await page.click('#backup-confirm-yes');
    await cardUntil(page, (card) => assert.equal(card.result, RESTORED), RESTORE_LIMIT_MS);
    await eventually(async () => assert.equal(await signInStatus(...EARLY.korel.slice(0, 2)), 200), RESTORE_LIMIT_MS);
    assert.notEqual(await signInStatus(...LATE.korel.slice(0, 2)), 200);
    // The state before the restore was backed up first.
    await cardUntil(page, (card) => assert.equal(card.items.length, 2));
    await screenshot(page, 'backup-restored');
    assert.deepEqual(page.pageErrors, []);
  });
});
