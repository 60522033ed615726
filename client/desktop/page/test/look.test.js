// The look: screenshots of every view in each look, and the computed styles
// of the rules that carry meaning; navigation and the preferences.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';
import { SHOTS, servers, useRig } from './harness.js';

const onPage = useRig();

const ACCENT = 'rgb(57, 108, 216)';
const PREFS = 'kivo.accessibilityPrefs';
const prefs = (value) => ({ [PREFS]: JSON.stringify(value) });

// Computed values, once running transitions (the border colour's) are over.
const style = async (p, selector, ...props) => {
  await p.page.evaluate(() => Promise.allSettled(document.getAnimations().map((a) => a.finished)));
  return p.page
    .locator(selector)
    .first()
    .evaluate((e, names) => {
      const s = getComputedStyle(e);
      return Object.fromEntries(names.map((n) => [n, s.getPropertyValue(n)]));
    }, props);
};

const sample = servers(
  { name: 'Home', host: 'home.test', port: 64738, username: 'alice' },
  { name: 'Club', host: 'club.test', port: 5000 },
);

// Fills the connected blocks as a real session would.
async function connect(p) {
  await p.answer('kivo_get_channels', {
    value: [
      { Name: 'Root', Description: '' },
      { Name: 'Lobby', Description: 'Say hi' },
    ],
  });
  await p.answer('kivo_get_users', {
    value: [{ Name: 'alice', SelfMute: true, Deaf: true }, { Name: 'Echo Test' }],
  });
  await p.state(3);
  await p.settleDown();
}

describe('screenshots', () => {
  const looks = [
    ['light', { colorScheme: 'light', storage: sample }],
    ['dark', { colorScheme: 'dark', storage: sample }],
    [
      'high-contrast-dark',
      { colorScheme: 'dark', storage: { ...sample, ...prefs({ textSize: 16, highContrast: true }) } },
    ],
    ['text-23px', { colorScheme: 'light', storage: { ...sample, ...prefs({ textSize: 23, highContrast: false }) } }],
  ];
  for (const [look, options] of looks) {
    it(
      `takes each view in the ${look} look`,
      onPage(options, async (p) => {
        fs.mkdirSync(SHOTS, { recursive: true });
        // the window's own size for the modal dialog, whose backdrop covers it
        const shot = async (view, fullPage = true) => {
          const file = path.join(SHOTS, `${look}-${view}.png`);
          await p.page.screenshot({ path: file, fullPage, animations: 'disabled' });
          assert.ok(fs.statSync(file).size > 1000);
        };
        await shot('servers');
        await p.page.click('text=Connect to Club');
        await shot('connect-dialog', false);
        await p.page.keyboard.press('Escape');
        await p.page.click('text=Connect to Home');
        await p.deliver({ type: 'event', event: 'error', message: 'WRONG_SERVER_PASSWORD' });
        await shot('password-dialog', false);
        await p.page.keyboard.press('Escape');
        await p.page.click('[data-view=voice]');
        await shot('voice');
        await connect(p);
        await p.page.click('#mute-btn');
        await shot('voice-connected');
        await p.page.click('[data-view=servers]');
        await shot('servers-connected');
        await p.page.click('[data-view=push]');
        await shot('push');
        await p.page.click('[data-view=accessibility]');
        await shot('accessibility');
      }),
    );
  }
});

describe('computed look', () => {
  it(
    'marks the current navigation button with the accent and shows only its view',
    onPage(async (p) => {
      const nav = async () =>
        p.page.$$eval('.nav-btn', (all) =>
          all.map((b) => [
            b.dataset.view,
            b.getAttribute('aria-current'),
            getComputedStyle(b).borderTopColor,
            getComputedStyle(b).fontWeight,
          ]),
        );
      assert.deepEqual(await nav(), [
        ['servers', 'true', ACCENT, '700'],
        ['voice', null, 'rgba(0, 0, 0, 0)', '500'],
        ['push', null, 'rgba(0, 0, 0, 0)', '500'],
        ['accessibility', null, 'rgba(0, 0, 0, 0)', '500'],
      ]);
      await p.page.mouse.move(0, 0);
      await p.page.click('[data-view=accessibility]');
      await p.page.mouse.move(0, 0);
      await p.page.evaluate(() => Promise.allSettled(document.getAnimations().map((a) => a.finished)));
      assert.deepEqual(await nav(), [
        ['servers', 'false', 'rgba(0, 0, 0, 0)', '500'],
        ['voice', 'false', 'rgba(0, 0, 0, 0)', '500'],
        ['push', 'false', 'rgba(0, 0, 0, 0)', '500'],
        ['accessibility', 'true', ACCENT, '700'],
      ]);
      const shown = await p.page.$$eval('main > *', (all) =>
        all.filter((e) => getComputedStyle(e).display !== 'none').map((e) => e.id),
      );
      assert.deepEqual(shown, ['view-accessibility']);
      // navigation touches neither the dialog nor the blocks inside a view
      await p.page.click('[data-view=servers]');
      const inner = await p.page.evaluate(() => [
        document.getElementById('connect-dialog').open,
        document.querySelector('#view-servers section').hidden,
        document.getElementById('servers-connected').hidden,
      ]);
      assert.deepEqual(inner, [false, false, true]);
    }),
  );

  it(
    'sets the root font from the text size and scales the layout with it, and stores the preferences whole',
    onPage(async (p) => {
      const sizes = () =>
        Promise.all([
          style(p, 'html', 'font-size'),
          style(p, 'body', 'padding-left', 'padding-bottom'),
          style(p, '.field', 'max-width'),
          style(p, '.app-header', 'column-gap'),
        ]);
      assert.deepEqual(await sizes(), [
        { 'font-size': '16px' },
        { 'padding-left': '24px', 'padding-bottom': '32px' },
        { 'max-width': '384px' },
        { 'column-gap': '24px' },
      ]);
      await p.page.click('[data-view=accessibility]');
      await p.page.selectOption('#a11y-text-size', '23');
      assert.deepEqual(await sizes(), [
        { 'font-size': '23px' },
        { 'padding-left': '34.5px', 'padding-bottom': '46px' },
        { 'max-width': '552px' },
        { 'column-gap': '34.5px' },
      ]);
      assert.equal(await p.storage(PREFS), '{"textSize":23,"highContrast":false}');
      await p.page.selectOption('#a11y-text-size', '19');
      assert.equal((await style(p, 'html', 'font-size'))['font-size'], '19px');
      await p.page.check('#a11y-high-contrast');
      assert.equal(await p.storage(PREFS), '{"textSize":19,"highContrast":true}');
      assert.equal(await p.page.evaluate(() => document.documentElement.className), 'high-contrast');
      await p.page.selectOption('#a11y-text-size', '16');
      await p.page.uncheck('#a11y-high-contrast');
      assert.equal(await p.storage(PREFS), '{"textSize":16,"highContrast":false}');
      assert.equal(await p.page.evaluate(() => document.documentElement.classList.contains('high-contrast')), false);
      assert.equal((await style(p, 'html', 'font-size'))['font-size'], '16px');
    }),
  );

  for (const [what, stored, size, contrast] of [
    ['stored preferences', '{"highContrast":true,"textSize":19}', '19', true],
    ['text that is not JSON', '{oops', '16', false],
    ['a JSON array', '[23,true]', '16', false],
    ['members of the wrong kind', '{"textSize":"23","highContrast":"yes"}', '16', false],
    ['a text size that is not an option', '{"textSize":20,"highContrast":true}', '16', true],
  ]) {
    it(
      `starts from ${what}, writing nothing until a control changes`,
      onPage({ storage: { [PREFS]: stored } }, async (p) => {
        const shown = await p.page.evaluate(() => ({
          size: document.getElementById('a11y-text-size').value,
          contrast: document.getElementById('a11y-high-contrast').checked,
          root: [document.documentElement.style.fontSize, document.documentElement.classList.contains('high-contrast')],
        }));
        assert.deepEqual(shown, { size, contrast, root: [`${size}px`, contrast] });
        assert.equal(await p.storage(PREFS), stored);
        await p.page.click('[data-view=accessibility]');
        await p.page.selectOption('#a11y-text-size', '23');
        assert.equal(await p.storage(PREFS), JSON.stringify({ textSize: 23, highContrast: contrast }));
      }),
    );
  }

  it(
    'does not display what carries the hidden attribute, the dialog fields included',
    onPage({ storage: sample }, async (p) => {
      const display = (id) => style(p, `#${id}`, 'display').then((s) => s.display);
      assert.equal(await display('servers-connected'), 'none');
      assert.equal(await display('voice-controls'), 'none');
      await p.page.click('text=Connect to Club');
      assert.deepEqual(
        await Promise.all(['conn-username-field', 'conn-password-note', 'conn-password-field'].map(display)),
        ['flex', 'none', 'none'],
      );
      assert.equal(
        (await style(p, '#connect-dialog', 'border-top-style', 'border-top-left-radius', 'padding-top'))[
          'border-top-left-radius'
        ],
        '8px',
      );
      assert.equal(
        await p.page.evaluate(
          () => getComputedStyle(document.getElementById('connect-dialog'), '::backdrop').backgroundColor,
        ),
        'rgba(0, 0, 0, 0.4)',
      );
      await p.page.keyboard.press('Escape');
      await p.page.click('text=Connect to Home');
      await p.deliver({ type: 'event', event: 'error', message: 'WRONG_SERVER_PASSWORD' });
      assert.deepEqual(
        await Promise.all(['conn-username-field', 'conn-password-note', 'conn-password-field'].map(display)),
        ['none', 'block', 'flex'],
      );
    }),
  );

  it(
    'draws the status line, lists and controls as the stylesheet says',
    onPage({ storage: sample }, async (p) => {
      assert.deepEqual(await style(p, '#status-line', 'font-style', 'min-height'), {
        'font-style': 'italic',
        'min-height': '24px',
      });
      assert.deepEqual(await style(p, '#server-list', 'list-style-type', 'padding-left', 'max-width'), {
        'list-style-type': 'none',
        'padding-left': '0px',
        'max-width': '512px',
      });
      assert.deepEqual(await style(p, '#server-list li', 'display', 'align-items', 'border-bottom'), {
        display: 'flex',
        'align-items': 'center',
        'border-bottom': '1px solid rgba(0, 0, 0, 0.1)',
      });
      assert.deepEqual(
        await style(p, '#srv-name', 'color', 'background-color', 'border-top-left-radius', 'font-weight', 'box-shadow'),
        {
          color: 'rgb(15, 15, 15)',
          'background-color': 'rgb(255, 255, 255)',
          'border-top-left-radius': '8px',
          'font-weight': '500',
          'box-shadow': 'rgba(0, 0, 0, 0.2) 0px 2px 2px 0px',
        },
      );
      assert.deepEqual(await style(p, 'html', 'color', 'background-color', 'line-height'), {
        color: 'rgb(15, 15, 15)',
        'background-color': 'rgb(246, 246, 246)',
        'line-height': '24px',
      });
      // keyboard focus shows the accent ring
      await p.page.keyboard.press('Tab');
      assert.deepEqual(await style(p, ':focus', 'outline-style', 'outline-width', 'outline-color', 'outline-offset'), {
        'outline-style': 'solid',
        'outline-width': '2px',
        'outline-color': ACCENT,
        'outline-offset': '2px',
      });
    }),
  );

  it(
    'follows a dark system preference',
    onPage({ colorScheme: 'dark', storage: sample }, async (p) => {
      assert.deepEqual(await style(p, 'html', 'color', 'background-color'), {
        color: 'rgb(246, 246, 246)',
        'background-color': 'rgb(47, 47, 47)',
      });
      assert.deepEqual(await style(p, '#srv-name', 'color', 'background-color'), {
        color: 'rgb(255, 255, 255)',
        'background-color': 'rgba(15, 15, 15, 0.596)',
      });
      await p.page.click('text=Connect to Club');
      assert.deepEqual(await style(p, '#connect-dialog', 'color', 'background-color'), {
        color: 'rgb(246, 246, 246)',
        'background-color': 'rgb(47, 47, 47)',
      });
    }),
  );

  it(
    'keeps high contrast black on white, and light, under a dark system preference',
    onPage(
      { colorScheme: 'dark', storage: { ...sample, ...prefs({ textSize: 16, highContrast: true }) } },
      async (p) => {
        assert.equal((await style(p, 'html', 'color-scheme'))['color-scheme'], 'light');
        assert.deepEqual(await style(p, 'body', 'color', 'background-color'), {
          color: 'rgb(0, 0, 0)',
          'background-color': 'rgb(255, 255, 255)',
        });
        for (const selector of ['#srv-name', '#a11y-text-size', '#server-list button']) {
          assert.deepEqual(await style(p, selector, 'color', 'background-color', 'border-top', 'box-shadow'), {
            color: 'rgb(0, 0, 0)',
            'background-color': 'rgb(255, 255, 255)',
            'border-top': '2px solid rgb(0, 0, 0)',
            'box-shadow': 'none',
          });
        }
        assert.deepEqual(await style(p, '.nav-btn[aria-current="true"]', 'color', 'background-color'), {
          color: 'rgb(255, 255, 255)',
          'background-color': 'rgb(0, 0, 0)',
        });
        await p.page.click('text=Connect to Club');
        assert.deepEqual(await style(p, '#connect-dialog', 'color', 'background-color'), {
          color: 'rgb(0, 0, 0)',
          'background-color': 'rgb(255, 255, 255)',
        });
      },
    ),
  );
});
