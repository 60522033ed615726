// The one connection store as the page's modules show it: every part agrees
// on the state, the mute and deafen buttons and the "Sending voice" line
// follow the own entry of the server's users table, and the lists are drawn
// once per frame however many table events arrive.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { useRig } from './harness.js';

const onPage = useRig();

const OWN = 7;
const me = (flags = {}) => ({
  Session: OWN,
  UserID: 0,
  Name: 'me',
  ChannelID: 0,
  Mute: false,
  Deaf: false,
  SelfMute: false,
  SelfDeaf: false,
  ...flags,
});
const bob = {
  Session: 9,
  UserID: 0,
  Name: 'bob',
  ChannelID: 0,
  Mute: false,
  Deaf: false,
  SelfMute: false,
  SelfDeaf: false,
};
const usersUpdate = (users) => ({ type: 'event', event: 'users_update', data: JSON.stringify(users) });
const connected = { type: 'event', event: 'state_change', state: 3, session: OWN };

// What each module shows of the connection.
async function shown(p) {
  await p.settleDown();
  return p.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      servers: $('servers-connected').hidden ? 'disconnected' : 'connected',
      voice: $('voice-controls').hidden ? 'disconnected' : 'connected',
      chat: $('chat').hidden ? 'hidden' : 'shown',
      mute: [$('mute-btn').getAttribute('aria-pressed'), $('mute-btn').textContent],
      deafen: [$('deafen-btn').getAttribute('aria-pressed'), $('deafen-btn').textContent],
      sending: $('transmit-state').textContent,
      talking: [...document.querySelectorAll('#user-list > li.talking')].map((li) => li.textContent),
    };
  });
}

const selfCalls = async (p) =>
  (await p.calls())
    .filter((c) => c.name === 'kivo_self_mute' || c.name === 'kivo_self_deaf')
    .map((c) => [c.name, c.args]);

describe('one connection state for every module', () => {
  it(
    'shows Connected and its loss alike in the lists, the Voice view, the chat and the talking marks',
    onPage(async (p) => {
      await p.answer('kivo_get_users', { value: [me(), bob] });
      await p.deliver(connected);
      const on = await shown(p);
      assert.deepEqual(
        [on.servers, on.voice, on.chat, on.sending, on.talking],
        ['connected', 'connected', 'shown', 'Sending voice', ['me']],
      );
      for (const end of [{ type: 'event', event: 'state_change', state: 4 }, { event: 'bridge_terminated' }]) {
        await p.deliver(connected, { event: 'transmit_state', sending: true });
        await p.deliver(end);
        const off = await shown(p);
        assert.deepEqual(
          [off.servers, off.voice, off.chat, off.sending, off.talking],
          ['disconnected', 'disconnected', 'hidden', 'Not sending', []],
          end.event,
        );
        await p.page.evaluate(() => {
          document.getElementById('chat').hidden = false;
        });
        await p.page.fill('#chat-input', 'hello');
        await p.page.click('#chat-form button[type=submit]');
        assert.equal(await p.status(), 'Could not send: not connected.', 'the chat knows it too');
      }
    }),
  );

  it(
    'passes over events it does not read, whatever their name, and events that are no object',
    onPage(async (p) => {
      await p.deliver(connected);
      const before = await p.calls();
      for (const event of [
        '__proto__',
        'constructor',
        'toString',
        'max_bandwidth',
        'bridge_stderr',
        'hasOwnProperty',
      ]) {
        await p.deliver({ type: 'event', event, message: 'x', data: '[]' });
      }
      await p.page.evaluate(() => window.__kivoTest.deliver(null, 'state_change', 42, []));
      assert.equal(await p.status(), 'Connected');
      assert.deepEqual(await p.calls(), before);
    }),
  );
});

describe('mute and deafen as the server has them', () => {
  // The own entry's flags, and what the two buttons then say.
  for (const [flags, mute, deafen] of [
    [{}, ['false', 'Mute microphone'], ['false', 'Deafen']],
    [{ SelfMute: true }, ['true', 'Unmute microphone'], ['false', 'Deafen']],
    [{ Mute: true }, ['true', 'Unmute microphone'], ['false', 'Deafen']],
    [{ SelfMute: true, SelfDeaf: true }, ['true', 'Unmute microphone'], ['true', 'Undeafen']],
    [{ SelfDeaf: true }, ['true', 'Unmute microphone'], ['true', 'Undeafen']],
    [{ Deaf: true }, ['true', 'Unmute microphone'], ['true', 'Undeafen']],
  ]) {
    it(
      `shows ${JSON.stringify(flags)} of the own entry, and nothing of another user's`,
      onPage(async (p) => {
        await p.answer('kivo_get_users', { value: [me(flags), { ...bob, SelfMute: true, SelfDeaf: true }] });
        await p.deliver(connected, { event: 'transmit_state', sending: true });
        const now = await shown(p);
        assert.deepEqual([now.mute, now.deafen], [mute, deafen]);
        const silenced = mute[0] === 'true';
        assert.equal(now.sending, silenced ? 'Not sending' : 'Sending voice');
        assert.deepEqual(now.talking, silenced ? [] : ['me']);
        assert.deepEqual(await selfCalls(p), [], "the server's own state needs no request");
      }),
    );
  }

  it(
    'after a call that ended muted, a new connect shows what the server says and opens the microphone again',
    onPage(async (p) => {
      await p.answer('kivo_get_users', { value: [me()] }, { value: [me()] });
      await p.deliver(connected);
      await p.page.click('[data-view=voice]');
      await p.page.click('#mute-btn');
      await p.deliver(usersUpdate([me({ SelfMute: true })]));
      assert.deepEqual((await shown(p)).mute, ['true', 'Unmute microphone']);
      await p.state(0);
      assert.deepEqual((await shown(p)).mute, ['true', 'Unmute microphone'], 'kept while not connected');
      await p.deliver(connected, { event: 'transmit_state', sending: true });
      const again = await shown(p);
      assert.deepEqual([again.mute, again.sending], [['false', 'Mute microphone'], 'Sending voice']);
      assert.deepEqual(
        await selfCalls(p),
        [
          ['kivo_self_mute', { mute: true }],
          ['kivo_self_mute', { mute: false }],
        ],
        "the desktop's gate opened as the server has it",
      );
    }),
  );

  it(
    'undeafen shows the mute the server gives back, and a list that repeats the old flags leaves an answered request alone',
    onPage(async (p) => {
      await p.answer('kivo_get_users', { value: [me(), bob] });
      await p.deliver(connected);
      await p.page.click('[data-view=voice]');
      await p.page.click('#deafen-btn');
      const deafened = await shown(p);
      assert.deepEqual(
        [deafened.mute, deafened.deafen],
        [
          ['true', 'Unmute microphone'],
          ['true', 'Undeafen'],
        ],
        'answered: shown at once',
      );
      // bob moves before the server echoes the deafen: the own flags repeat
      await p.deliver(usersUpdate([me(), { ...bob, ChannelID: 1 }]));
      assert.deepEqual((await shown(p)).deafen, ['true', 'Undeafen']);
      await p.deliver(usersUpdate([me({ SelfMute: true, SelfDeaf: true }), bob]));
      await p.page.click('#deafen-btn');
      await p.deliver(usersUpdate([me(), bob]));
      const after = await shown(p);
      assert.deepEqual(
        [after.mute, after.deafen],
        [
          ['false', 'Mute microphone'],
          ['false', 'Deafen'],
        ],
      );
      // the server keeps the user muted after all: so does the window
      await p.deliver(usersUpdate([me({ SelfMute: true }), bob]));
      assert.deepEqual((await shown(p)).mute, ['true', 'Unmute microphone']);
      assert.deepEqual(await selfCalls(p), [
        ['kivo_self_deaf', { deaf: true }],
        ['kivo_self_deaf', { deaf: false }],
      ]);
    }),
  );

  it(
    'unmuting while deafened undeafens first, then unmutes',
    onPage(async (p) => {
      await p.answer('kivo_get_users', { value: [me({ SelfMute: true, SelfDeaf: true })] });
      await p.deliver(connected);
      await p.page.click('[data-view=voice]');
      await p.page.click('#mute-btn');
      const now = await shown(p);
      assert.deepEqual(
        [now.mute, now.deafen],
        [
          ['false', 'Mute microphone'],
          ['false', 'Deafen'],
        ],
      );
      assert.deepEqual(await selfCalls(p), [
        ['kivo_self_deaf', { deaf: false }],
        ['kivo_self_mute', { mute: false }],
      ]);
    }),
  );
});

describe('lists drawn once per frame', () => {
  it(
    'draws a burst of table events once, showing the last of each list',
    onPage(async (p) => {
      await p.deliver(connected);
      await p.settleDown();
      await p.page.evaluate(() => {
        window.__draws = { 'channel-list': 0, 'user-list': 0 };
        for (const id of Object.keys(window.__draws)) {
          new MutationObserver((records) => (window.__draws[id] += records.length)).observe(
            document.getElementById(id),
            { childList: true },
          );
        }
      });
      const channels = (n) =>
        Array.from({ length: n }, (_, i) => ({ ID: i, ParentID: 0, Name: `c${i}`, Description: '' }));
      const users = (n) => Array.from({ length: n }, (_, i) => ({ ...bob, Session: 100 + i, Name: `u${i}` }));
      const events = [];
      for (let n = 1; n <= 200; n += 1) {
        events.push({ type: 'event', event: 'channels_update', data: JSON.stringify(channels(n * 10)) });
        events.push(usersUpdate(users(n * 5)));
      }
      await p.deliver(...events);
      await p.settleDown();
      assert.deepEqual(await p.page.evaluate(() => window.__draws), { 'channel-list': 1, 'user-list': 1 });
      assert.equal(await p.page.locator('#channel-list > li').count(), 2000);
      assert.equal(await p.page.locator('#user-list > li').count(), 1000);
      assert.deepEqual((await p.texts('#user-list > li')).slice(-1), ['u999']);
    }),
  );
});

describe('the end of a connection in plain words', () => {
  const ended = (fields) => ({ type: 'event', event: 'connection_ended', ...fields });
  for (const [fields, state, text] of [
    [{ reason: 'closed' }, 0, 'Connection lost: the server closed the connection.'],
    [{ reason: 'kicked', senderName: 'admin', message: 'too loud' }, 0, 'Kicked by admin: too loud.'],
    [{ reason: 'kicked', message: 'Go away!' }, 0, 'Kicked by the server: Go away!'],
    [{ reason: 'banned', senderName: 'mod', message: 'spam' }, 0, 'Banned by mod: spam.'],
    [{ reason: 'banned', senderName: 'mod' }, 0, 'Banned by mod.'],
    [
      { reason: 'rejected', message: 'Server is full', rejectType: 8 },
      4,
      'The server refused the connection: Server is full.',
    ],
    [
      { reason: 'network', message: 'read: connection reset by peer' },
      4,
      'Connection lost: read: connection reset by peer.',
    ],
    [{ reason: 'timeout' }, 4, 'Connection lost: the server stopped answering.'],
    [{ reason: 'user' }, 0, 'Disconnected'],
    [{ reason: 42, message: '<b>x</b>' }, 0, 'Disconnected'],
  ]) {
    it(
      `says "${text}" for ${JSON.stringify(fields)}`,
      onPage(async (p) => {
        await p.deliver(connected, ended(fields), {
          type: 'event',
          event: 'state_change',
          ...(state ? { state } : {}),
        });
        assert.equal(await p.status(), text);
        // the words belong to that one end: the next state says its own label
        await p.state(1);
        await p.state(0);
        assert.equal(await p.status(), 'Disconnected');
      }),
    );
  }
});
