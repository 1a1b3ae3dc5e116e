// What the account panel shows and keeps, and how a person signs in.

// What a person sees of the panel.
export function panelView(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (id) => $(id).checkVisibility();
    const textIf = (id) => (shown(id) ? $(id).textContent : null);
    const items = (id) => [...$(id).children].map((li) => [...li.children].map((c) => c.textContent).join(' | '));
    return {
      form: shown('signin'),
      signedIn: shown('signed-in'),
      error: textIf('signin-error'),
      eyebrow: $('eyebrow').textContent,
      title: $('title').textContent,
      lead: $('lead').textContent,
      name: textIf('who-name'),
      email: textIf('who-email'),
      link: shown('signed-in') ? $('fact-link').textContent + ' ' + $('fact-link').className : null,
      lastSync: textIf('fact-sync'),
      mainCard: shown('main-card') ? [$('main-title').textContent, $('main-line').textContent] : null,
      devices: items('devices'),
      devicesNote: textIf('devices-note'),
      backups: items('backups'),
      backupsNote: textIf('backups-note'),
      manage: shown('manage'),
      openClinic: shown('open-clinic'),
      note: shown('panel-note') ? $('panel-note').textContent + ' ' + $('panel-note').className : null,
      logo: $('logo').src,
      branded: document.documentElement.classList.contains('branded'),
      mark: shown('panel-mark-in') ? $('panel-mark-in').src : null,
    };
  });
}

export async function signIn(page, email, password) {
  await page.fill('#email', email);
  await page.fill('#password', password);
  await page.click('#signin-button');
}

export function storage(page) {
  return page.evaluate(() => ({
    token: sessionStorage.getItem('zorvin-desk-token'),
    session: JSON.parse(sessionStorage.getItem('zorvin-desk-session')),
  }));
}
