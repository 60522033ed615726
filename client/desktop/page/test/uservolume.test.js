// Each user's own volume and "Mute for me" in the user list: the controls,
// the command they send and what is kept per server and user name.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';

import { SHOTS, servers, useRig } from './harness.js';

const rig = useRig();

const HOME = { name: 'Home', host: 'home.test', port: 64738, username: 'alice' };
const KEY = 'kivo.userVolumes';
const onPage = (body, stored = undefined, extra = {}) =>
  rig({ storage: { ...servers(HOME), ...(stored === undefined ? {} : { [KEY]: stored }), ...extra } }, body);

const user = (Session, Name) => ({ Session, Name, ChannelID: 0 });
const ME = user(1, 'alice');
const usersUpdate = (users) => ({ type: 'event', event: 'users_update', data: JSON.stringify(users) });

async function connect(p, users = [ME, user(5, 'bob'), user(6, 'cy')]) {
  await p.page.click('text=Connect to Home');
  await p.answer('kivo_get_users', { value: users });
  await p.deliver({ type: 'event', event: 'state_change', state: 3, session: 1 });
  await p.settleDown();
}

const volumeCalls = async (p) => (await p.calls()).filter((c) => c.name === 'kivo_set_user_volume').map((c) => c.args);
const slider = (session) => `#user-list > li[data-session="${session}"] .uv-slider`;
const mute = (session) => `#user-list > li[data-session="${session}"] .uv-mute`;
async function shown(p, session) {
  await p.settleDown();
  return p.page.evaluate(
    ([s, m]) => {
      const range = document.querySelector(s);
      const box = document.querySelector(m);
      return [range.value, range.getAttribute('aria-valuetext'), range.nextElementSibling.dataset.db, box.checked];
    },
    [slider(session), mute(session)],
  );
}
const stored = async (p) => JSON.parse(await p.storage(KEY));

describe('the per-user volume controls', () => {
  it(
    'offer every other user a volume and a mute by keyboard, send each change and keep it',
    onPage(async (p) => {
      await connect(p);
      assert.deepEqual(await p.texts('#user-list > li'), ['alice', 'bob', 'cy'], 'the texts stay');
      assert.equal(await p.page.locator('#user-list > li[data-session="1"] .user-volume').count(), 0, 'not the own');
      assert.equal(await p.page.getAttribute(slider(5), 'aria-label'), 'Volume of bob');
      assert.equal(await p.page.getAttribute(mute(5), 'aria-label'), 'Mute bob for me');
      assert.deepEqual(await shown(p, 5), ['0', '0 dB', '0 dB', false]);
      assert.deepEqual(await volumeCalls(p), [], 'the defaults send nothing');

      await p.page.focus(slider(5));
      for (let i = 0; i < 6; i += 1) await p.page.keyboard.press('ArrowLeft');
      assert.deepEqual(await shown(p, 5), ['-6', '-6 dB', '-6 dB', false]);
      assert.deepEqual((await volumeCalls(p)).at(-1), { session: 5, gainDb: -6, muted: false });
      await p.page.keyboard.press('Home');
      assert.deepEqual(await shown(p, 5), ['-40', 'Silent', 'Silent', false]);
      await p.page.keyboard.press('End');
      assert.deepEqual(await shown(p, 5), ['12', '+12 dB', '+12 dB', false]);
      await p.page.keyboard.press('Tab');
      await p.page.keyboard.press('Space');
      assert.deepEqual(await shown(p, 5), ['12', '+12 dB', '+12 dB', true]);
      assert.deepEqual((await volumeCalls(p)).at(-1), { session: 5, gainDb: 12, muted: true });
      assert.deepEqual(await stored(p), [{ server: 'home.test:64738', name: 'bob', gainDb: 12, muted: true }]);

      await p.page.click(mute(6));
      await p.page.click(mute(6));
      assert.deepEqual((await volumeCalls(p)).slice(-2), [
        { session: 6, gainDb: 0, muted: true },
        { session: 6, gainDb: 0, muted: false },
      ]);
      assert.deepEqual(
        await stored(p),
        [{ server: 'home.test:64738', name: 'bob', gainDb: 12, muted: true }],
        'the default is not kept',
      );
    }),
  );

  it(
    'apply what is kept for the name again under a new session, and reset a session that leaves',
    onPage(
      async (p) => {
        await connect(p);
        assert.deepEqual(
          await volumeCalls(p),
          [{ session: 5, gainDb: -6, muted: false }],
          'bob only, and this server only',
        );
        assert.deepEqual(await shown(p, 5), ['-6', '-6 dB', '-6 dB', false]);
        assert.deepEqual(await shown(p, 6), ['0', '0 dB', '0 dB', false]);

        await p.deliver(usersUpdate([ME, user(6, 'cy')]));
        assert.deepEqual((await volumeCalls(p)).slice(1), [{ session: 5, gainDb: 0, muted: false }], 'bob left');
        await p.deliver(usersUpdate([ME, user(6, 'cy'), user(9, 'bob')]));
        assert.deepEqual((await volumeCalls(p)).slice(2), [{ session: 9, gainDb: -6, muted: false }], 'bob is back');
        assert.deepEqual(await shown(p, 9), ['-6', '-6 dB', '-6 dB', false]);
      },
      JSON.stringify([
        { server: 'home.test:64738', name: 'bob', gainDb: -6, muted: false },
        { server: 'other.test:64738', name: 'cy', gainDb: 3, muted: true },
      ]),
    ),
  );

  it(
    'are applied and reset while the tree shows and the lists are not drawn, and shown when the lists are chosen',
    onPage(
      async (p) => {
        await connect(p);
        await p.deliver(usersUpdate([ME, user(6, 'cy')]));
        await p.settleDown();
        await p.deliver(usersUpdate([ME, user(6, 'cy'), user(9, 'bob')]));
        await p.settleDown();
        assert.deepEqual((await volumeCalls(p)).slice(0, 3), [
          { session: 5, gainDb: -6, muted: false },
          { session: 5, gainDb: 0, muted: false },
          { session: 9, gainDb: -6, muted: false },
        ]);
        assert.equal(await p.page.locator('#user-list > li').count(), 0, 'the hidden lists are not drawn');
        await p.page.click('#server-view-lists');
        assert.deepEqual(await p.texts('#user-list > li'), ['alice', 'cy', 'bob']);
        assert.deepEqual(await shown(p, 9), ['-6', '-6 dB', '-6 dB', false]);
      },
      JSON.stringify([{ server: 'home.test:64738', name: 'bob', gainDb: -6, muted: false }]),
      { 'kivo.serverView': '"tree"' },
    ),
  );

  for (const [what, value] of [
    ['not a list', '{"home.test:64738": {"bob": -6}}'],
    ['not JSON', 'nope'],
    [
      'entries of the wrong shape',
      JSON.stringify([
        null,
        { server: 'home.test:64738', name: 'bob', gainDb: 13, muted: false },
        { server: 'home.test:64738', name: 'bob', gainDb: -6.5, muted: false },
        { server: 'home.test:64738', name: 'bob', gainDb: -6, muted: 'yes' },
        { server: 'home.test:64738', name: 5, gainDb: -6, muted: false },
      ]),
    ],
  ]) {
    it(
      `read a stored value that is ${what} as the default`,
      onPage(async (p) => {
        await connect(p);
        assert.deepEqual(await volumeCalls(p), []);
        assert.deepEqual(await shown(p, 5), ['0', '0 dB', '0 dB', false]);
        await p.page.click(mute(5));
        assert.deepEqual(await stored(p), [{ server: 'home.test:64738', name: 'bob', gainDb: 0, muted: true }]);
      }, value),
    );
  }

  it(
    'keep the keyboard on the control across a redraw of the list, and say when the change failed',
    onPage(async (p) => {
      await connect(p);
      await p.page.focus(mute(6));
      await p.deliver(usersUpdate([ME, user(5, 'bob'), { ...user(6, 'cy'), SelfMute: true }]));
      await p.settleDown();
      assert.equal(await p.page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Mute cy for me');
      await p.answer('kivo_set_user_volume', { error: 'too many user volumes' });
      await p.page.keyboard.press('Space');
      assert.equal(await p.status(), 'Could not change the volume: too many user volumes');
      assert.deepEqual(await shown(p, 6), ['0', '0 dB', '0 dB', true], 'the choice stays, and is kept');
    }),
  );
});

describe('a long user list', () => {
  const many = Array.from({ length: 200 }, (_, i) => user(1000 + i, `u${i}`));
  const controls = (p) => p.page.evaluate(() => document.querySelectorAll('#user-list .uv-slider').length);
  const focusedLabel = (p) => p.page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? null);
  // Delivers the list and, in the frame that draws it, counts the sliders,
  // reaches the list as `how` says and counts them again.
  const drawAndReach = (p, how) =>
    p.page.evaluate(
      ([users, reach]) =>
        new Promise((resolve) => {
          window.__kivoTest.deliver({ type: 'event', event: 'users_update', data: JSON.stringify(users) });
          requestAnimationFrame(() => {
            const count = () => document.querySelectorAll('#user-list .uv-slider').length;
            const drawn = count();
            const list = document.getElementById('user-list');
            if (reach === 'keyboard') list.querySelector(':scope > li:last-child .uv-mute').focus();
            if (reach === 'pointer')
              list.children[120].dispatchEvent(new PointerEvent('pointerover', { bubbles: true }));
            if (reach === 'scroll') list.dispatchEvent(new Event('scroll'));
            resolve([drawn, count()]);
          });
        }),
      [[ME, ...many], how],
    );

  for (const how of ['keyboard', 'pointer', 'scroll']) {
    it(
      `shows the first and last users' controls at once and every user's as soon as the ${how} reaches the list`,
      onPage(async (p) => {
        await connect(p);
        const [drawn, reached] = await drawAndReach(p, how);
        assert.ok(drawn > 0 && drawn < many.length, `some controls at first (${drawn})`);
        assert.equal(reached, many.length, 'all of them once reached');
        assert.deepEqual((await p.texts('#user-list > li')).slice(0, 3), ['alice', 'u0', 'u1'], 'the texts stay');
        if (how === 'keyboard') {
          assert.equal(await focusedLabel(p), 'Mute u199 for me', 'the focus stays');
          await p.page.keyboard.press('Shift+Tab');
          assert.equal(await focusedLabel(p), 'Volume of u199');
          await p.page.keyboard.press('Shift+Tab');
          assert.equal(await focusedLabel(p), 'Mute u198 for me', 'back through every user in order');
        }
      }),
    );
  }

  it(
    "builds the remaining users' controls by itself, each working and with its kept value",
    onPage(
      async (p) => {
        await connect(p);
        await drawAndReach(p, 'nothing');
        await p.page.waitForFunction((n) => document.querySelectorAll('#user-list .uv-slider').length === n, 200, {
          timeout: 60_000,
        });
        assert.equal(await controls(p), many.length);
        assert.deepEqual(await volumeCalls(p), [{ session: 1120, gainDb: -6, muted: false }], 'sent at once');
        assert.deepEqual(await shown(p, 1120), ['-6', '-6 dB', '-6 dB', false]);
        await p.page.click(mute(1150));
        assert.deepEqual((await volumeCalls(p)).at(-1), { session: 1150, gainDb: 0, muted: true });
      },
      JSON.stringify([{ server: 'home.test:64738', name: 'u120', gainDb: -6, muted: false }]),
    ),
  );
});

describe('screenshots', () => {
  for (const [look, extra] of [
    ['light', {}],
    ['high-contrast', { 'kivo.accessibilityPrefs': '{"textSize":16,"highContrast":true}' }],
  ]) {
    it(
      `takes the user list in the ${look} look`,
      onPage(
        async (p) => {
          await p.page.setViewportSize({ width: 900, height: 700 });
          await connect(p, [ME, user(5, 'bob'), user(6, 'cy'), user(7, 'dee')]);
          await p.page.focus(slider(6));
          fs.mkdirSync(SHOTS, { recursive: true });
          const file = path.join(SHOTS, `uservolume-${look}.png`);
          await p.page.locator('#user-list').scrollIntoViewIfNeeded();
          await p.page.screenshot({ path: file, fullPage: true, animations: 'disabled' });
          assert.ok(fs.statSync(file).size > 1000);
        },
        JSON.stringify([
          { server: 'home.test:64738', name: 'bob', gainDb: -6, muted: false },
          { server: 'home.test:64738', name: 'dee', gainDb: 4, muted: true },
        ]),
        extra,
      ),
    );
  }
});
