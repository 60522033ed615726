// Accessibility: axe-core over every view and the open dialog in each look,
// and every control reached and worked by keyboard alone.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { describe, it } from 'node:test';
import { servers, useRig } from './harness.js';

const onPage = useRig();
const axePath = createRequire(import.meta.url).resolve('axe-core/axe.min.js');

const sample = servers(
  { name: 'Home', host: 'home.test', port: 64738, username: 'alice' },
  { name: 'Club', host: 'club.test', port: 5000 },
);
const highContrast = { 'kivo.accessibilityPrefs': '{"textSize":16,"highContrast":true}' };

// Serious and critical findings only, as "rule: target" lines.
async function axe(p) {
  await p.page.evaluate(() => Promise.allSettled(document.getAnimations().map((a) => a.finished)));
  if (!(await p.page.evaluate(() => 'axe' in window))) await p.page.addScriptTag({ path: axePath });
  const violations = await p.page.evaluate(async () => (await window.axe.run(document)).violations);
  return violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')}`));
}

async function connect(p) {
  await p.answer('kivo_get_channels', { value: [{ Name: 'Root', Description: 'the top' }] });
  await p.answer('kivo_get_users', { value: [{ Name: 'alice', SelfMute: true }, { Name: 'Echo Test' }] });
  await p.state(3);
  await p.settleDown();
}

describe('axe-core', () => {
  for (const [look, options] of [
    ['light', { storage: sample }],
    ['dark', { colorScheme: 'dark', storage: sample }],
    ['high contrast under dark', { colorScheme: 'dark', storage: { ...sample, ...highContrast } }],
  ]) {
    it(
      `finds nothing serious in any view or the dialog (${look})`,
      onPage(options, async (p) => {
        const found = {};
        const check = async (what) => {
          found[what] = await axe(p);
        };
        await check('servers');
        await p.page.click('text=Connect to Club');
        await check('user-name dialog');
        await p.page.keyboard.press('Escape');
        await p.page.click('text=Connect to Home');
        await p.deliver({ type: 'event', event: 'error', message: 'WRONG_SERVER_PASSWORD' });
        await check('password dialog');
        await p.page.keyboard.press('Escape');
        for (const view of ['voice', 'push', 'accessibility']) {
          await p.page.click(`[data-view=${view}]`);
          await check(view);
        }
        await connect(p);
        await check('accessibility, connected');
        await p.page.click('[data-view=voice]');
        await check('voice, connected');
        await p.page.click('[data-view=servers]');
        await check('servers, connected');
        const expected = Object.fromEntries(Object.keys(found).map((k) => [k, []]));
        assert.deepEqual(found, expected);
      }),
    );
  }
});

describe('axe-core on the certificate question', () => {
  const sha256 = 'ab'.repeat(32);
  for (const [look, options] of [
    ['light', { storage: sample }],
    ['dark', { colorScheme: 'dark', storage: sample }],
    ['high contrast under dark', { colorScheme: 'dark', storage: { ...sample, ...highContrast } }],
  ]) {
    it(
      `finds nothing serious in the first and the changed question (${look})`,
      onPage(options, async (p) => {
        const found = {};
        for (const pinned of [false, true]) {
          await p.page.click('text=Connect to Home');
          await p.deliver({
            type: 'event',
            event: 'untrusted_certificate',
            sha256,
            pinned,
            message: 'self-signed certificate',
            data: '{"subject":"CN=x"}',
          });
          found[pinned ? 'changed' : 'first'] = await axe(p);
          await p.page.keyboard.press('Escape');
        }
        assert.deepEqual(found, { first: [], changed: [] });
      }),
    );
  }
});

describe('keyboard', () => {
  // Tabs round the page once, past its end and back to where it started,
  // and returns the ids (or captions) of the controls met.
  async function tabRound(p) {
    const met = [];
    for (let i = 0; i < 60; i += 1) {
      await p.page.keyboard.press('Tab');
      const here = await p.page.evaluate(() => {
        const e = document.activeElement;
        return e && e !== document.body ? e.id || e.textContent : null;
      });
      if (here === null) continue;
      if (met.includes(here)) break;
      met.push(here);
    }
    return met;
  }

  // Every control the user can see in the current view.
  const visibleControls = (p) =>
    p.page.$$eval('button, input, select, textarea, [tabindex="0"]', (all) =>
      all.filter((e) => e.checkVisibility()).map((e) => e.id || e.textContent),
    );

  it(
    'reaches every visible control of every view by Tab',
    onPage({ storage: sample }, async (p) => {
      for (const [view, connected] of [
        ['servers', false],
        ['voice', false],
        ['push', false],
        ['accessibility', false],
        ['servers', true],
        ['voice', true],
      ]) {
        if (connected) await connect(p);
        await p.page.click(`[data-view=${view}]`);
        const met = await tabRound(p);
        assert.deepEqual(met.sort(), (await visibleControls(p)).sort(), `${view}${connected ? ', connected' : ''}`);
      }
    }),
  );

  it(
    'works the page with Enter, Space and Escape alone',
    onPage(async (p) => {
      const focused = () => p.page.evaluate(() => document.activeElement.id || document.activeElement.textContent);
      const tabTo = async (target) => {
        for (let i = 0; i < 30 && (await focused()) !== target; i += 1) await p.page.keyboard.press('Tab');
        assert.equal(await focused(), target);
      };

      // add a server: type and submit with Enter
      await tabTo('srv-name');
      await p.page.keyboard.type('Home');
      await p.page.keyboard.press('Tab');
      await p.page.keyboard.type('home.test');
      await p.page.keyboard.press('Enter');
      assert.equal(await p.status(), 'Added server "Home".');

      // open the dialog with Space, leave it with Escape, open it with Enter and connect
      await tabTo('Connect to Home');
      await p.page.keyboard.press(' ');
      assert.equal(await focused(), 'conn-username');
      await p.page.keyboard.press('Escape');
      assert.equal(await p.page.evaluate(() => document.getElementById('connect-dialog').open), false);
      assert.equal(await focused(), 'Connect to Home', 'focus returns to the button that opened the dialog');
      await p.page.keyboard.press('Enter');
      await p.page.keyboard.type('kim');
      await p.page.keyboard.press('Tab');
      assert.equal(await focused(), 'Connect');
      await p.page.keyboard.press('Tab');
      assert.equal(await focused(), 'connect-cancel-btn');
      await p.page.keyboard.press('Shift+Tab');
      await p.page.keyboard.press('Enter');
      assert.deepEqual((await p.calls()).at(-1).args, {
        host: 'home.test',
        port: 64738,
        username: 'kim',
        password: '',
      });

      // navigation and the voice buttons
      await p.state(3);
      await tabTo('Voice');
      await p.page.keyboard.press('Enter');
      assert.equal(await p.visible('#view-voice'), true);
      await tabTo('mute-btn');
      await p.page.keyboard.press(' ');
      await tabTo('deafen-btn');
      await p.page.keyboard.press('Enter');
      await p.settleDown();
      assert.deepEqual(
        await p.page.$$eval('#voice-controls button', (all) => all.map((b) => b.getAttribute('aria-pressed'))),
        ['true', 'true'],
      );

      // the accessibility controls
      await tabTo('Accessibility');
      await p.page.keyboard.press(' ');
      await tabTo('a11y-high-contrast');
      await p.page.keyboard.press(' ');
      assert.equal(await p.storage('kivo.accessibilityPrefs'), '{"textSize":16,"highContrast":true}');
      await tabTo('a11y-text-size');
      await p.page.keyboard.press('ArrowDown');
      assert.equal(await p.storage('kivo.accessibilityPrefs'), '{"textSize":19,"highContrast":true}');
    }),
  );
});
