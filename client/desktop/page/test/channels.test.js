// Joining channels, the mark on the own channel, the server's refusals and
// the talking marks on the user list.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { useRig } from './harness.js';

const onPage = useRig();

const OWN = 7;
const channel = (ID, Name, extra = {}) => ({
  ID,
  ParentID: 0,
  Name,
  Description: '',
  Position: 0,
  MaxUsers: 0,
  Temporary: false,
  Links: null,
  ...extra,
});
const user = (Session, Name, ChannelID, flags = {}) => ({
  Session,
  UserID: 0,
  Name,
  ChannelID,
  Mute: false,
  Deaf: false,
  SelfMute: false,
  SelfDeaf: false,
  ...flags,
});
const usersUpdate = (users) => ({ type: 'event', event: 'users_update', data: JSON.stringify(users) });
const voice = (session) => ({ type: 'event', event: 'voice_packet', session, sequence: 1, data: 'AQID' });
const sending = (value) => ({ event: 'transmit_state', sending: value });
const CHANNELS = [channel(0, 'Root'), channel(1, 'Lobby'), channel(2, 'Closed', { CanEnter: false })];

// Connected as session OWN in Root, with bob (9) in Lobby.
async function connect(p, { users = [user(OWN, 'me', 0), user(9, 'bob', 1)] } = {}) {
  await p.answer('kivo_get_channels', { value: CHANNELS });
  await p.answer('kivo_get_users', { value: users });
  await p.deliver({ type: 'event', event: 'state_change', state: 3, session: OWN });
  await p.settleDown();
}

const joins = async (p) => (await p.calls()).filter((c) => c.name === 'kivo_join_channel').map((c) => c.args);
const current = (p) => p.page.locator('#channel-list [aria-current="true"]').allTextContents();
// The list is drawn at the next animation frame: read after it, except
// under Playwright's paused clock, where the test moves time itself.
const talking = async (p, { pausedClock = false } = {}) => {
  if (!pausedClock) await p.settleDown();
  return p.page.locator('#user-list > li.talking').allTextContents();
};

describe('joining a channel', () => {
  it(
    'joins by click, Enter and Space; a channel the server refuses is shown but not offered',
    onPage(async (p) => {
      await connect(p);
      assert.deepEqual(await p.texts('#channel-list > li'), ['Root', 'Lobby', 'Closed'], 'the texts stay');
      assert.deepEqual(await p.page.locator('#channel-list button').allTextContents(), ['Root', 'Lobby']);
      assert.equal(await p.page.locator('#channel-list li[data-can-enter="false"]').textContent(), 'Closed');
      await p.page.click('#channel-list button >> text=Lobby');
      await p.page.focus('#channel-list button >> text=Root');
      await p.page.keyboard.press('Enter');
      await p.page.keyboard.press('Tab');
      await p.page.keyboard.press('Space');
      assert.deepEqual(await joins(p), [{ channelId: 1 }, { channelId: 0 }, { channelId: 1 }]);
      assert.equal(await p.status(), 'Connected', 'nothing is said before the server moves the user');
    }),
  );

  it(
    "says why a join could not be sent, and shows the server's refusal with or without a reason",
    onPage(async (p) => {
      await connect(p);
      await p.answer('kivo_join_channel', { error: 'mumblelib: not connected' });
      await p.page.click('#channel-list button >> text=Lobby');
      assert.equal(await p.status(), 'Could not join channel: mumblelib: not connected');
      for (const [message, shown] of [
        ['You have no permission to enter that channel.', 'You have no permission to enter that channel.'],
        ['Lobby is <b>full</b>', 'Lobby is <b>full</b>'],
        [undefined, 'The server refused the request.'],
      ]) {
        await p.deliver({ type: 'event', event: 'permission_denied', message });
        assert.equal(await p.status(), shown);
      }
      assert.deepEqual(await current(p), ['Root'], 'a refusal leaves the mark where it was');
    }),
  );
});

describe('the own channel', () => {
  it(
    'marks the own channel and follows users updates, whoever moved the user',
    onPage(async (p) => {
      await connect(p);
      assert.deepEqual(await current(p), ['Root']);
      assert.equal(await p.status(), 'Connected', 'the first placement is not a join');
      await p.deliver(usersUpdate([user(OWN, 'me', 0), user(9, 'bob', 2)]));
      assert.deepEqual(await current(p), ['Root'], 'another user moving changes nothing');
      await p.deliver(usersUpdate([user(OWN, 'me', 1), user(9, 'bob', 2)]));
      assert.deepEqual(await current(p), ['Lobby']);
      assert.equal(await p.status(), 'Joined Lobby.');
      // moved by the server into a channel it refuses to us otherwise
      await p.deliver(usersUpdate([user(OWN, 'me', 2)]));
      assert.deepEqual(await current(p), ['Closed'], 'marked even where the user could not have gone alone');
      assert.equal(await p.status(), 'Joined Closed.');
      // a channel list redrawn keeps the mark
      await p.deliver(usersUpdate([user(OWN, 'me', 0)]));
      await p.deliver({ type: 'event', event: 'channels_update', data: JSON.stringify(CHANNELS) });
      assert.deepEqual(await current(p), ['Root']);
      // a new connection starts from no place: its first list is no join
      await p.state(0);
      await connect(p, { users: [user(OWN, 'me', 1)] });
      assert.deepEqual(await current(p), ['Lobby']);
      assert.equal(await p.status(), 'Connected');
    }),
  );

  it(
    'keeps keyboard focus on a channel across the redraw its join causes',
    onPage(async (p) => {
      await connect(p);
      await p.page.focus('#channel-list button >> text=Lobby');
      await p.page.keyboard.press('Enter');
      await p.deliver({ type: 'event', event: 'channels_update', data: JSON.stringify(CHANNELS) });
      assert.equal(await p.page.evaluate(() => document.activeElement.textContent), 'Lobby');
    }),
  );

  it(
    'draws the mark apart from the other channels in the normal and the high-contrast look',
    onPage(
      { storage: { 'kivo.accessibilityPrefs': JSON.stringify({ textSize: 16, highContrast: true }) } },
      async (p) => {
        await connect(p);
        const look = (text) =>
          p.page.locator(`#channel-list button >> text=${text}`).evaluate((e) => {
            const s = getComputedStyle(e);
            return [s.color, s.backgroundColor, s.fontWeight];
          });
        assert.deepEqual(await look('Root'), ['rgb(255, 255, 255)', 'rgb(0, 0, 0)', '700']);
        assert.deepEqual(await look('Lobby'), ['rgb(0, 0, 0)', 'rgb(255, 255, 255)', '500']);
      },
    ),
  );
});

describe('talking marks', () => {
  it(
    'marks a talker from the first packet and clears the mark within 300 ms of the last',
    onPage(async (p) => {
      await connect(p, { users: [user(OWN, 'me', 0, { SelfMute: true }), user(9, 'bob', 0), user(11, 'cy', 0)] });
      // page time moves only when the test moves it (so no settleDown below)
      await p.page.clock.install({ time: 0 });
      await p.page.clock.pauseAt(600_000);
      await p.deliver(voice(9));
      assert.deepEqual(await talking(p, { pausedClock: true }), ['bob']);
      assert.deepEqual(
        await p.page.locator('#user-list > li').allTextContents(),
        ['me (muted)', 'bob', 'cy'],
        'the texts stay',
      );
      // packets every 20 ms for a while: the mark holds
      for (let i = 0; i < 10; i += 1) {
        await p.page.clock.runFor(20);
        await p.deliver(voice(9));
      }
      await p.page.clock.runFor(100);
      assert.deepEqual(await talking(p, { pausedClock: true }), ['bob'], 'a short gap is no end');
      await p.deliver(
        voice(11),
        usersUpdate([user(OWN, 'me', 0, { SelfMute: true }), user(9, 'bob', 0), user(11, 'cy', 0)]),
      );
      assert.deepEqual(await talking(p, { pausedClock: true }), ['bob', 'cy'], 'a redrawn list keeps the marks');
      await p.page.clock.runFor(120);
      assert.deepEqual(await talking(p, { pausedClock: true }), ['cy'], 'cleared within 300 ms of its last packet');
      await p.page.clock.runFor(180);
      assert.deepEqual(await talking(p, { pausedClock: true }), []);
      // packets of unknown sessions or without one mark nothing and break nothing
      await p.deliver(voice(42), { type: 'event', event: 'voice_packet', data: 'AQID' }, voice('9'), voice(-1));
      assert.deepEqual(await talking(p, { pausedClock: true }), []);
      await p.deliver(voice(9));
      await p.deliver({ type: 'event', event: 'state_change', state: 0 });
      assert.deepEqual(await talking(p, { pausedClock: true }), [], 'leaving Connected clears every mark');
      await p.page.clock.resume();
    }),
  );

  it(
    "clears a talker's mark at the packet that ends the burst",
    onPage(async (p) => {
      await connect(p, { users: [user(OWN, 'me', 0, { SelfMute: true }), user(9, 'bob', 0), user(11, 'cy', 0)] });
      await p.page.clock.install({ time: 0 });
      await p.page.clock.pauseAt(600_000);
      await p.deliver(voice(9), voice(11));
      assert.deepEqual(await talking(p, { pausedClock: true }), ['bob', 'cy']);
      await p.deliver({ ...voice(9), last: true });
      assert.deepEqual(await talking(p, { pausedClock: true }), ['cy'], 'at once, before the quiet time has passed');
      await p.deliver({ ...voice(11), last: 'yes' }, { ...voice(42), last: true });
      assert.deepEqual(
        await talking(p, { pausedClock: true }),
        ['cy'],
        'only a true "last" ends; an unknown talker marks nothing',
      );
      await p.deliver(voice(9));
      assert.deepEqual(await talking(p, { pausedClock: true }), ['bob', 'cy'], 'the next burst marks again');
      await p.page.clock.resume();
    }),
  );

  it(
    'marks the own user while capture runs and the user is not muted',
    onPage(async (p) => {
      await p.answer('kivo_voice_start_capture', { hold: true });
      await connect(p);
      assert.deepEqual(await talking(p), [], 'not before capture runs');
      await p.settle('kivo_voice_start_capture');
      assert.deepEqual(await talking(p), ['me']);
      await p.deliver(usersUpdate([user(OWN, 'me', 0, { SelfMute: true }), user(9, 'bob', 1)]));
      assert.deepEqual(await talking(p), [], 'a muted user sends nothing the others hear');
      await p.deliver(usersUpdate([user(OWN, 'me', 0), user(9, 'bob', 1)]));
      assert.deepEqual(await talking(p), ['me']);
      await p.state(0);
      assert.deepEqual(await talking(p), []);
    }),
  );

  for (const mode of ['voice_activity', 'push_to_talk']) {
    it(
      `marks the own user in ${mode} only while the desktop says voice is sent, and changes nothing else`,
      onPage(
        { storage: { 'kivo.transmitPrefs': JSON.stringify({ mode, thresholdDb: -40, pttKey: null }) } },
        async (p) => {
          await connect(p);
          assert.ok((await p.audio()).capture, 'capture runs');
          assert.deepEqual(await talking(p), [], 'capture alone sends nothing');
          const calls = (await p.calls()).length;
          const status = await p.status();
          const texts = await p.texts('#user-list > li');
          await p.deliver(sending(true));
          assert.deepEqual(await talking(p), ['me'], 'the own item only');
          await p.deliver(sending(true));
          assert.deepEqual(await talking(p), ['me'], 'a repeat changes nothing');
          await p.deliver(sending(false));
          assert.deepEqual(await talking(p), []);
          for (const value of ['true', 1, null, undefined]) {
            await p.deliver(sending(true), { event: 'transmit_state', sending: value });
            assert.deepEqual(await talking(p), [], `sending ${value} is not sending`);
          }
          await p.deliver(
            sending(true),
            usersUpdate([user(OWN, 'me', 0, { SelfMute: true, SelfDeaf: true }), user(9, 'bob', 1)]),
          );
          assert.deepEqual(await talking(p), [], 'deafened (the server mutes too): not marked');
          await p.deliver(usersUpdate([user(OWN, 'me', 0), user(9, 'bob', 1)]));
          assert.deepEqual(await talking(p), ['me']);
          assert.equal((await p.calls()).length, calls, 'no command was called');
          assert.equal(await p.status(), status);
          assert.deepEqual(await p.texts('#user-list > li'), texts, 'the texts stay');
          await p.state(0);
          assert.deepEqual(await talking(p), [], 'leaving Connected clears the own mark');
        },
      ),
    );
  }
});

describe('redrawing the lists', () => {
  // Each item is tagged with its text once the list before the step is
  // drawn: after the step, an item that carries a tag was kept as it was,
  // one without was built anew.
  const tag = (p, list) =>
    p.page.evaluate((selector) => {
      for (const item of document.querySelectorAll(selector)) item.kivoTag = item.textContent;
    }, `${list} > li`);
  const kept = (p, list) =>
    p.page.evaluate(
      (selector) => [...document.querySelectorAll(selector)].map((item) => item.kivoTag ?? null),
      `${list} > li`,
    );
  const focusedLabel = (p) => p.page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? null);

  const ME = user(OWN, 'me', 0);
  const BOB = user(9, 'bob', 1);
  const CY = user(10, 'cy', 1);
  const DEE = user(11, 'dee', 0);

  it(
    'keeps the user items whose content is as before, builds the changed ones, and keeps the keyboard where it was',
    onPage(async (p) => {
      await connect(p, { users: [ME, BOB, CY, DEE] });
      await p.page.focus('#user-list > li[data-session="10"] .uv-mute');
      for (const [what, users, texts, keptTexts] of [
        ['the same table again', [ME, BOB, CY, DEE], ['me', 'bob', 'cy', 'dee'], ['me', 'bob', 'cy', 'dee']],
        [
          'one user muted',
          [ME, { ...BOB, SelfMute: true }, CY, DEE],
          ['me', 'bob (muted)', 'cy', 'dee'],
          ['me', null, 'cy', 'dee'],
        ],
        ['a new order', [CY, ME, DEE, BOB], ['cy', 'me', 'dee', 'bob'], ['cy', 'me', 'dee', 'bob']],
        ['one gone, one new', [ME, BOB, CY, user(12, 'eve', 0)], ['me', 'bob', 'cy', 'eve'], ['me', 'bob', 'cy', null]],
        [
          'a session that comes back under another name',
          [ME, { ...BOB, Name: 'rob' }, CY],
          ['me', 'rob', 'cy'],
          ['me', null, 'cy'],
        ],
        [
          'a user without a session, twice',
          [ME, { Name: 'x' }, { Name: 'x' }, CY],
          ['me', 'x', 'x', 'cy'],
          ['me', null, null, 'cy'],
        ],
      ]) {
        await p.deliver(usersUpdate([ME, BOB, CY, DEE]));
        await p.settleDown();
        await tag(p, '#user-list');
        await p.deliver(usersUpdate(users));
        assert.deepEqual(await p.texts('#user-list > li'), texts, `${what}: the texts`);
        assert.deepEqual(await kept(p, '#user-list'), keptTexts, `${what}: what was kept`);
        assert.equal(await focusedLabel(p), 'Mute cy for me', `${what}: the focus stays`);
      }
      // the Tab order is the list's: cy's mute, then the next user's slider
      await p.deliver(usersUpdate([CY, ME, DEE, BOB]));
      await p.settleDown();
      await p.page.keyboard.press('Tab');
      assert.equal(await focusedLabel(p), 'Volume of dee');
      await p.page.keyboard.press('Shift+Tab');
      assert.equal(await focusedLabel(p), 'Mute cy for me');
    }),
  );

  it(
    'keeps the channel items as they were unless their content changed, and the mark follows the own channel',
    onPage(async (p) => {
      await connect(p);
      const channelsUpdate = (channels) => ({
        type: 'event',
        event: 'channels_update',
        data: JSON.stringify(channels),
      });
      for (const [what, channels, texts, keptTexts] of [
        ['the same table again', CHANNELS, ['Root', 'Lobby', 'Closed'], ['Root', 'Lobby', 'Closed']],
        [
          'one renamed, one described',
          [channel(0, 'Root'), channel(1, 'Hall'), channel(2, 'Closed', { CanEnter: false, Description: 'quiet' })],
          ['Root', 'Hall', 'Closed -- quiet'],
          ['Root', null, null],
        ],
        [
          'one now open to this user',
          [channel(0, 'Root'), channel(1, 'Lobby'), channel(2, 'Closed')],
          ['Root', 'Lobby', 'Closed'],
          ['Root', 'Lobby', null],
        ],
        [
          'one removed, the order changed',
          [channel(1, 'Lobby'), channel(0, 'Root')],
          ['Lobby', 'Root'],
          ['Lobby', 'Root'],
        ],
      ]) {
        await p.deliver(channelsUpdate(CHANNELS));
        await p.settleDown();
        await tag(p, '#channel-list');
        await p.deliver(channelsUpdate(channels));
        assert.deepEqual(await p.texts('#channel-list > li'), texts, `${what}: the texts`);
        assert.deepEqual(await kept(p, '#channel-list'), keptTexts, `${what}: what was kept`);
        assert.deepEqual(await current(p), ['Root'], `${what}: the own channel is marked`);
      }
      await p.deliver(usersUpdate([user(OWN, 'me', 1), user(9, 'bob', 1)]));
      assert.deepEqual(await current(p), ['Lobby'], 'a move moves the mark on the kept items');
    }),
  );
});
