// Page events: connection states, the channel and user lists, the echo test
// toggle, and events or list data of the wrong shape.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { useRig } from './harness.js';

const onPage = useRig();

const user = (Name, flags = {}) => ({
  Session: 1,
  UserID: 0,
  Name,
  ChannelID: 0,
  Mute: false,
  Deaf: false,
  SelfMute: false,
  SelfDeaf: false,
  ...flags,
});
const channel = (Name, Description = '') => ({
  ID: 0,
  ParentID: 0,
  Name,
  Description,
  Position: 0,
  MaxUsers: 0,
  Temporary: false,
  Links: [],
});
const usersUpdate = (users) => ({ type: 'event', event: 'users_update', data: JSON.stringify(users) });
const channelsUpdate = (channels) => ({ type: 'event', event: 'channels_update', data: JSON.stringify(channels) });

async function blocks(p) {
  await p.settleDown();
  return p.page.evaluate(() =>
    ['servers-disconnected', 'servers-connected', 'voice-disconnected-note', 'voice-controls'].filter(
      (id) => !document.getElementById(id).hidden,
    ),
  );
}
const DISCONNECTED = ['servers-disconnected', 'voice-disconnected-note'];
const CONNECTED = ['servers-connected', 'voice-controls'];

describe('state changes', () => {
  for (const [state, text, shown] of [
    [0, 'Disconnected', DISCONNECTED],
    [1, 'Connecting', DISCONNECTED],
    [2, 'Authenticating', DISCONNECTED],
    [3, 'Connected', CONNECTED],
    [4, 'Connection error', DISCONNECTED],
    [undefined, 'Disconnected', DISCONNECTED],
    [7, 'Unknown state 7', DISCONNECTED],
    [-1, 'Unknown state -1', DISCONNECTED],
    ['3', 'Unknown state 3', DISCONNECTED],
  ]) {
    it(
      `shows "${text}" for state ${JSON.stringify(state)} after Connected, and stops audio unless it is 3`,
      onPage(async (p) => {
        await p.state(3);
        const before = (await p.calls()).length;
        await p.deliver(
          state === undefined
            ? { type: 'event', event: 'state_change' }
            : { type: 'event', event: 'state_change', state },
        );
        assert.equal(await p.status(), text);
        assert.deepEqual(await blocks(p), shown);
        const after = (await p.calls()).slice(before).map((c) => c.name);
        if (state === 3)
          assert.deepEqual(
            after,
            ['kivo_get_channels', 'kivo_get_users'],
            'a second Connected does not start audio twice',
          );
        else assert.deepEqual(after, ['kivo_voice_stop_capture', 'kivo_voice_stop_playback']);
      }),
    );
  }

  it(
    'shows the disconnected blocks before any event and goes back to them on "bridge_terminated", stopping audio as on leaving Connected',
    onPage(async (p) => {
      assert.deepEqual(await blocks(p), DISCONNECTED);
      await p.state(3);
      assert.deepEqual(await blocks(p), CONNECTED);
      const before = (await p.calls()).length;
      await p.deliver({ event: 'bridge_terminated' });
      assert.equal(await p.status(), 'Connection bridge stopped unexpectedly.');
      assert.deepEqual(await blocks(p), DISCONNECTED);
      assert.deepEqual(
        (await p.calls()).slice(before).map((c) => c.name),
        ['kivo_voice_stop_capture', 'kivo_voice_stop_playback'],
      );
      assert.deepEqual(await p.audio(), { capture: false, playback: false });
      await p.deliver({ event: 'bridge_terminated' });
      await p.state(0);
      assert.equal((await p.calls()).length, before + 2, 'nothing to stop twice');
      await p.state(3);
      assert.deepEqual(
        (await p.calls()).slice(before + 2).map((c) => c.name),
        ['kivo_get_channels', 'kivo_voice_start_capture', 'kivo_get_users', 'kivo_voice_start_playback'],
      );
      assert.deepEqual(await p.audio(), { capture: true, playback: true });
    }),
  );

  it(
    'on Connected asks for channels and starts capture first, then users and playback as the answers come',
    onPage(async (p) => {
      for (const name of [
        'kivo_get_channels',
        'kivo_get_users',
        'kivo_voice_start_capture',
        'kivo_voice_start_playback',
      ]) {
        await p.answer(name, { hold: true });
      }
      await p.state(3);
      assert.deepEqual(await p.names(), ['kivo_get_channels', 'kivo_voice_start_capture']);
      await p.settle('kivo_voice_start_capture');
      assert.deepEqual(await p.names(), ['kivo_get_channels', 'kivo_voice_start_capture', 'kivo_voice_start_playback']);
      await p.settle('kivo_get_channels', { error: 'not connected' });
      assert.deepEqual(
        (await p.names()).at(-1),
        'kivo_get_users',
        'a failed channel fetch does not keep users from being fetched',
      );
      assert.equal(await p.status(), 'Connected');
      assert.deepEqual(
        (await p.calls()).map((c) => c.args),
        [{}, {}, {}, {}],
      );
    }),
  );
});

describe('lists', () => {
  it(
    'draws channels flat in the order received, with a description only when there is one',
    onPage(async (p) => {
      await p.answer('kivo_get_channels', {
        value: [channel('Root'), channel('Lobby', 'Say hi'), { ...channel('Sub', ''), ParentID: 1 }],
      });
      await p.state(3);
      assert.deepEqual(await p.texts('#channel-list > li'), ['Root', 'Lobby -- Say hi', 'Sub']);
      assert.equal(await p.page.locator('#channel-list li li').count(), 0);
      await p.deliver(channelsUpdate([channel('Only', 'one')]));
      assert.deepEqual(await p.texts('#channel-list > li'), ['Only -- one']);
    }),
  );

  it(
    'labels users with their flags, muted first and deafened second',
    onPage(async (p) => {
      await p.deliver(
        usersUpdate([
          user('ann'),
          user('bob', { SelfMute: true, Deaf: true }),
          user('cy', { Mute: true }),
          user('di', { SelfDeaf: true }),
          user('ed', { Mute: true, SelfMute: true, Deaf: true, SelfDeaf: true }),
          user('fay', { Mute: 'yes', Deaf: 1 }),
        ]),
      );
      assert.deepEqual(await p.texts('#user-list > li'), [
        'ann',
        'bob (muted, deafened)',
        'cy (muted)',
        'di (deafened)',
        'ed (muted, deafened)',
        'fay',
      ]);
    }),
  );

  it(
    'keeps each list as it was when the data cannot be drawn',
    onPage(async (p) => {
      await p.deliver(channelsUpdate([channel('Root')]), usersUpdate([user('ann')]));
      for (const data of [undefined, '', 'not json', '[{', '{}', 'null', '5', 7, ['x']]) {
        const payloads = ['channels_update', 'users_update'].map((event) =>
          data === undefined ? { type: 'event', event } : { type: 'event', event, data },
        );
        await p.deliver(...payloads);
      }
      await p.answer('kivo_get_channels', { value: { Name: 'x' } });
      await p.answer('kivo_get_users', { value: null });
      await p.state(3);
      assert.deepEqual(await p.texts('#channel-list > li'), ['Root']);
      assert.deepEqual(await p.texts('#user-list > li'), ['ann']);
      assert.equal(await p.status(), 'Connected');

      // records of the wrong shape still draw, with what can be read
      await p.deliver(
        channelsUpdate([null, { Name: 5, Description: 'd' }, channel('Ok')]),
        usersUpdate([7, { Name: 'x', SelfMute: true }]),
      );
      assert.deepEqual(await p.texts('#channel-list > li'), ['', ' -- d', 'Ok']);
      assert.deepEqual(await p.texts('#user-list > li'), ['', 'x (muted)']);
    }),
  );
});

describe('echo test toggle', () => {
  const echoButton = (p) => p.page.locator('#user-list button');
  async function echo(p) {
    await p.settleDown();
    return echoButton(p).evaluate((b) => [b.type, b.textContent, b.getAttribute('aria-pressed')]);
  }

  it(
    'selects the echo test and back, and shows it unselected after the next Connected',
    onPage(async (p) => {
      await p.answer('kivo_get_users', { value: [user('ann'), user('Echo Test', { SelfMute: true })] });
      await p.state(3);
      assert.deepEqual(await echo(p), ['button', 'Echo Test (muted) (click to select)', 'false']);
      assert.deepEqual(await p.texts('#user-list > li'), ['ann', 'Echo Test (muted) (click to select)']);

      await echoButton(p).click();
      assert.deepEqual(await echo(p), ['button', 'Echo Test (muted) (selected -- talk to test yourself)', 'true']);
      await echoButton(p).click();
      assert.deepEqual(await echo(p), ['button', 'Echo Test (muted) (click to select)', 'false']);
      await echoButton(p).click();
      const targets = (await p.calls()).filter((c) => c.name === 'kivo_set_talk_target').map((c) => c.args);
      assert.deepEqual(targets, [{ target: 30 }, { target: 0 }, { target: 30 }]);

      await p.answer('kivo_get_users', { value: [user('Echo Test')] });
      await p.state(0);
      await p.state(3);
      assert.deepEqual(await echo(p), ['button', 'Echo Test (click to select)', 'false']);
    }),
  );

  it(
    'keeps the new target when the command fails, and says so',
    onPage(async (p) => {
      await p.state(3);
      await p.deliver(usersUpdate([user('Echo Test')]));
      await p.answer('kivo_set_talk_target', { error: 'not connected' });
      await echoButton(p).click();
      assert.equal(await p.status(), 'Could not change talk target: not connected');
      assert.deepEqual(await echo(p), ['button', 'Echo Test (selected -- talk to test yourself)', 'true']);
      await echoButton(p).click();
      assert.deepEqual((await p.calls()).at(-1).args, { target: 0 });
    }),
  );

  it(
    'draws, once the command is answered, the user list that arrived meanwhile',
    onPage(async (p) => {
      await p.state(3);
      await p.deliver(usersUpdate([user('Echo Test')]));
      await p.answer('kivo_set_talk_target', { hold: true });
      await echoButton(p).click();
      assert.deepEqual(
        await echo(p),
        ['button', 'Echo Test (click to select)', 'false'],
        'not redrawn before the answer',
      );
      await p.deliver(usersUpdate([user('gus'), user('Echo Test', { Deaf: true })]));
      await p.settle('kivo_set_talk_target');
      assert.deepEqual(await p.texts('#user-list > li'), [
        'gus',
        'Echo Test (deafened) (selected -- talk to test yourself)',
      ]);
    }),
  );

  it(
    'treats only the exact name "Echo Test" as the echo test',
    onPage(async (p) => {
      await p.deliver(usersUpdate([user('echo test'), user('Echo Test '), user('Echo')]));
      await p.settleDown();
      assert.equal(await p.page.locator('#user-list button').count(), 0);
    }),
  );

  it(
    'keeps keyboard focus on the toggle across its redraw',
    onPage(async (p) => {
      await p.state(3);
      await p.deliver(usersUpdate([user('Echo Test')]));
      await echoButton(p).focus();
      await p.page.keyboard.press('Enter');
      assert.deepEqual(await echo(p), ['button', 'Echo Test (selected -- talk to test yourself)', 'true']);
      await p.page.keyboard.press(' ');
      assert.deepEqual(await echo(p), ['button', 'Echo Test (click to select)', 'false']);
    }),
  );
});

describe('a batch of events', () => {
  it(
    'handles every event of one turn in order, however many voice packets come between',
    onPage(async (p) => {
      const voice = (from, count) =>
        Array.from({ length: count }, (_, i) => ({
          data: 'A'.repeat(160),
          event: 'voice_packet',
          sequence: from + i,
          session: 2,
          type: 'event',
        }));
      const batch = [
        usersUpdate([user('ann')]),
        ...voice(1, 2000),
        channelsUpdate([channel('Root')]),
        ...voice(2001, 2000),
        { type: 'event', event: 'error', message: 'first' },
        { type: 'event', event: 'state_change', state: 3 },
        ...voice(4001, 1000),
        usersUpdate([user('bob'), user('cy')]),
        { type: 'event', event: 'state_change', state: 0 },
        ...voice(5001, 500),
        { type: 'event', event: 'error', message: 'last' },
      ];
      await p.page.evaluate((payloads) => window.__kivoTest.deliver(...payloads), batch);
      assert.equal(await p.page.evaluate(() => window.__kivoTest.handled), batch.length, 'every delivery returned');
      assert.equal(await p.status(), 'Error: last');
      assert.deepEqual(await p.texts('#user-list > li'), ['bob', 'cy']);
      assert.deepEqual(await p.texts('#channel-list > li'), ['Root']);
      assert.deepEqual(await blocks(p), DISCONNECTED);
      const names = await p.names();
      assert.deepEqual(names.slice(0, 1), ['kivo_get_channels'], 'Connected came and went in the batch');
      assert.ok(names.includes('kivo_voice_stop_capture'), names.join());
      assert.deepEqual(await p.audio(), { capture: false, playback: false });
      assert.deepEqual(p.errors, []);
    }),
  );
});

describe('events of the wrong shape', () => {
  it(
    'passes over payloads it cannot use and stays usable',
    onPage(async (p) => {
      await p.page.fill('#srv-name', 'typed');
      await p.page.evaluate(() => {
        const t = window.__kivoTest;
        for (const payload of [
          null,
          undefined,
          'state_change',
          42,
          [],
          {},
          { event: 5 },
          { event: 'STATE_CHANGE', state: 3 },
        ])
          t.deliver(payload);
      });
      for (const event of [
        'text_message',
        'photo_shared',
        'bridge_stderr',
        'bridge_error',
        'voice_packet',
        'max_bandwidth',
      ]) {
        await p.deliver({ type: 'event', event, message: 'x', data: 'AAAA', state: 3 });
      }
      assert.equal(await p.status(), 'Disconnected.');
      assert.deepEqual(await p.calls(), []);
      assert.deepEqual(await blocks(p), DISCONNECTED);
      assert.equal(await p.page.inputValue('#srv-name'), 'typed');
      await p.state(3);
      assert.equal(await p.status(), 'Connected');
    }),
  );

  it(
    'drops a burst of 5000 voice packets without a command or a change to the page',
    onPage(async (p) => {
      await p.state(3);
      const before = { calls: (await p.calls()).length, html: await p.page.evaluate(() => document.body.innerHTML) };
      const elapsed = await p.page.evaluate(() =>
        window.__kivoTest.burst(
          { data: 'A'.repeat(160), event: 'voice_packet', sequence: 1, session: 2, type: 'event' },
          5000,
        ),
      );
      assert.ok(Number.isFinite(elapsed));
      assert.equal((await p.calls()).length, before.calls);
      assert.equal(await p.page.evaluate(() => document.body.innerHTML), before.html);
      assert.equal(await p.status(), 'Connected');
    }),
  );
});
