// axe-core (from the lock file) in the page: every rule of WCAG 2.x A and AA
// that it can check, colour contrast among them, at the widths the clinic's
// screens have.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const AXE_SOURCE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const AXE_TIME_STEP_MS = 50;
const WCAG_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa', 'best-practice'];

// A desktop, a phone, and the narrowest phone still sold.
export const WIDTHS = [
  { name: 'desktop', width: 1280, height: 800 },
  { name: 'phone', width: 390, height: 844 },
  { name: 'narrow', width: 320, height: 640 },
];

function describe(violations) {
  return violations
    .map((v) => `${v.id} (${v.impact}): ${v.help}\n` + v.nodes.map((n) => `  ${n.target.join(' ')}: ${n.failureSummary}`).join('\n'))
    .join('\n');
}

// axe waits on the page's timers, which the tests' clock holds: time moves
// on in small steps until the run has answered.
async function withTimeMoving(page, running) {
  let done = false;
  const result = running.finally(() => { done = true; });
  while (!done) await page.clock.runFor(AXE_TIME_STEP_MS);
  return result;
}

// Fails with every violation axe finds in the page as it is now, at each
// width; the page is left at the last one.
export async function expectAccessible(page, what) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ content: AXE_SOURCE });
  for (const size of WIDTHS) {
    await page.setViewportSize({ width: size.width, height: size.height });
    const found = await withTimeMoving(page, page.evaluate(
      (tags) => window.axe.run(document, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'] }),
      WCAG_TAGS,
    ));
    assert.deepEqual(found.violations.map((v) => v.id), [], `${what} at ${size.name} ${size.width} px:\n${describe(found.violations)}`);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth > document.documentElement.clientWidth);
    assert.equal(overflow, false, `${what} at ${size.name} ${size.width} px scrolls sideways`);
  }
}
