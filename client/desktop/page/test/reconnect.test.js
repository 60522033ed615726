// The rules of connecting again by itself, run in Node alone with a clock
// the test moves: which endings retry, the waits between tries, the
// countdown, and what ends it.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { RETRY_WAITS_S, createReconnector, endingOutcome, endingText } from '../src/reconnect.js';
import { servers, useRig } from './harness.js';

const SERVER = { name: 'Local', host: '127.0.0.1', port: 64738 };
const flush = () => new Promise((resolve) => setImmediate(resolve));

// A reconnector on a fake clock; connects, restores, password questions and
// status lines are recorded.
function rig({ connectFails = false } = {}) {
  const r = { time: 0, timers: new Map(), nextTimer: 1, connects: [], restores: [], asked: [], shown: [] };
  r.machine = createReconnector({
    connect: (call) => {
      r.connects.push({ ...call });
      if (connectFails) throw new Error('no sidecar');
    },
    restore: (where) => r.restores.push(where),
    askPassword: (call) => r.asked.push(call),
    show: (line) => r.shown.push(line),
    every: (ms, fn) => {
      const id = r.nextTimer++;
      r.timers.set(id, { ms, fn, next: r.time + ms });
      return id;
    },
    cancel: (id) => r.timers.delete(id),
    now: () => r.time,
  });
  r.advance = async (ms) => {
    const end = r.time + ms;
    for (;;) {
      let soonest = null;
      for (const t of r.timers.values()) if (t.next <= end && (!soonest || t.next < soonest.next)) soonest = t;
      if (!soonest) break;
      r.time = soonest.next;
      soonest.next += soonest.ms;
      soonest.fn();
      await flush();
    }
    r.time = end;
    await flush();
  };
  r.lastText = () => r.shown.at(-1)?.text;
  // A call that reached Connected, then ended as ending says.
  r.callThenLose = async (ending, password = 'hunter2') => {
    r.machine.noteConnect(SERVER, 'alice', password);
    r.machine.noteState(1);
    r.machine.noteState(3);
    r.machine.noteWhereabouts({ channelId: 2, path: ['Lobby'], selfMute: true, selfDeaf: false });
    // the lost connection ends as Connection error, then Disconnected
    r.machine.noteEnding(ending);
    r.machine.noteState(4);
    r.machine.noteState(0);
    await flush();
  };
  // The try under way fails the way a server that is still down fails it.
  // As the sidecar writes it: Connecting, the ending, Connection error, and
  // Disconnected after the connect's reply.
  r.tryFails = async () => {
    r.machine.noteState(1);
    r.machine.noteEnding({ reason: 'network', message: 'connection refused' });
    r.machine.noteState(4);
    r.machine.noteState(0);
    await flush();
  };
  return r;
}

describe('what an ending says and what follows it', () => {
  for (const [ending, text, outcome] of [
    [{ reason: 'user' }, null, 'stop'],
    [{ reason: 'closed' }, 'Connection lost: the server closed the connection.', 'retry'],
    [{ reason: 'timeout' }, 'Connection lost: the server stopped answering.', 'retry'],
    [{ reason: 'network', message: 'connection reset by peer' }, 'Connection lost: connection reset by peer.', 'retry'],
    [{ reason: 'bridge' }, 'Connection bridge stopped unexpectedly.', 'retry'],
    [{ reason: 'kicked', senderName: 'admin', message: 'spam' }, 'Kicked by admin: spam.', 'stop'],
    [{ reason: 'kicked' }, 'Kicked by the server.', 'stop'],
    [{ reason: 'kicked', senderName: 'admin', message: 'Enough!' }, 'Kicked by admin: Enough!', 'stop'],
    [{ reason: 'something new' }, null, 'retry'],
    [{ reason: 'banned', senderName: 'admin', message: 'enough' }, 'Banned by admin: enough.', 'stop'],
    [
      { reason: 'rejected', rejectType: 6, message: 'Server is full' },
      'The server refused the connection: Server is full.',
      'stop',
    ],
    [
      { reason: 'rejected', rejectType: 4, message: 'Wrong password' },
      'The server refused the connection: Wrong password.',
      'password',
    ],
    [{ reason: 'rejected', rejectType: 3 }, 'The server refused the connection.', 'password'],
    [{ reason: 'kicked', senderName: { evil: 1 }, message: 7 }, 'Kicked by the server.', 'stop'],
  ]) {
    it(`${JSON.stringify(ending)}`, () => {
      assert.equal(endingText(ending), text);
      assert.equal(endingOutcome(ending), outcome);
    });
  }
});

describe('reconnecting', () => {
  it('tries at once, then waits longer after each failed try, with a countdown', async () => {
    const r = rig();
    await r.callThenLose({ reason: 'closed' });
    assert.equal(r.connects.length, 1, 'the first try goes at once');
    assert.deepEqual(r.connects[0], { server: SERVER, username: 'alice', password: 'hunter2' });
    assert.equal(r.lastText(), 'Connection lost: the server closed the connection. Reconnecting to Local (attempt 1).');

    const waits = [];
    for (let attempt = 2; attempt <= RETRY_WAITS_S.length + 2; attempt++) {
      await r.tryFails();
      const before = r.connects.length;
      let waited = 0;
      while (r.connects.length === before && waited < 60_000) {
        await r.advance(250);
        waited += 250;
      }
      waits.push(waited / 1000);
    }
    assert.deepEqual(waits, [1, 2, 4, 8, 15, 30, 30, 30]);
    assert.ok(
      r.connects.every((c) => c.password === 'hunter2'),
      'every try carries the password typed',
    );
  });

  it('counts down in whole seconds', async () => {
    const r = rig();
    await r.callThenLose({ reason: 'timeout' });
    await r.tryFails(); // attempt 2: 1 s
    await r.advance(1000);
    await r.tryFails(); // attempt 3: 2 s
    assert.equal(
      r.lastText(),
      'Connection lost: the server stopped answering. Reconnecting to Local in 2 s (attempt 3).',
    );
    await r.advance(1000);
    assert.equal(
      r.lastText(),
      'Connection lost: the server stopped answering. Reconnecting to Local in 1 s (attempt 3).',
    );
    assert.ok(r.shown.every((line) => line.retrying));
  });

  it('puts the call back once connected, and then stops trying', async () => {
    const r = rig();
    await r.callThenLose({ reason: 'closed' });
    r.machine.noteConnect(SERVER, 'alice', 'hunter2'); // the try itself
    r.machine.noteState(1);
    r.machine.noteState(3);
    assert.deepEqual(r.restores, [{ channelId: 2, path: ['Lobby'], selfMute: true, selfDeaf: false }]);
    assert.deepEqual(r.shown.at(-1), { text: 'Reconnected.', retrying: false });
    assert.equal(r.machine.retrying(), false);
    await r.advance(120_000);
    assert.equal(r.connects.length, 1);
  });

  it('a connect that cannot be started fails the try and the next one waits', async () => {
    const r = rig({ connectFails: true });
    await r.callThenLose({ reason: 'bridge' });
    assert.equal(r.connects.length, 1);
    assert.match(r.lastText(), /in 1 s \(attempt 2\)/);
    await r.advance(1000);
    assert.equal(r.connects.length, 2);
  });

  for (const [what, act] of [
    ['Stop', (m) => m.stop()],
    ['a disconnect', (m) => m.cancel()],
    ['a connect to another server', (m) => m.noteConnect({ ...SERVER, name: 'Other' }, 'bob', '')],
  ]) {
    it(`${what} ends it`, async () => {
      const r = rig();
      await r.callThenLose({ reason: 'closed' });
      await r.tryFails();
      act(r.machine);
      await r.advance(120_000);
      assert.equal(r.connects.length, 1);
      assert.equal(r.machine.retrying(), false);
    });
  }

  it('Stop says so; Reconnect now tries at once', async () => {
    const r = rig();
    await r.callThenLose({ reason: 'closed' });
    await r.tryFails();
    await r.advance(1000);
    await r.tryFails(); // waiting 2 s
    r.machine.reconnectNow();
    await flush();
    assert.equal(r.connects.length, 3);
    r.machine.stop();
    assert.deepEqual(r.shown.at(-1), { text: 'Stopped reconnecting to Local.', retrying: false });
  });

  for (const ending of [
    { reason: 'user' },
    { reason: 'kicked', senderName: 'admin', message: 'spam' },
    { reason: 'banned', senderName: 'admin', message: 'enough' },
    { reason: 'rejected', rejectType: 5, message: 'Username already in use' },
  ]) {
    it(`never after ${ending.reason}`, async () => {
      const r = rig();
      await r.callThenLose(ending);
      await r.advance(120_000);
      assert.equal(r.connects.length, 0);
      if (ending.reason !== 'user') assert.deepEqual(r.shown.at(-1), { text: endingText(ending), retrying: false });
    });
  }

  it('a certificate not trusted at a reconnect stops it, leaving the question to its dialog', async () => {
    const r = rig();
    await r.callThenLose({ reason: 'closed' });
    await r.tryFails();
    r.machine.noteCertificate();
    await r.advance(120_000);
    assert.equal(r.connects.length, 1);
    assert.deepEqual(r.shown.at(-1), { text: null, retrying: false });
  });

  it('a wrong password at a reconnect stops it and asks', async () => {
    const r = rig();
    await r.callThenLose({ reason: 'closed' }, 'old');
    r.machine.noteState(1);
    r.machine.noteEnding({ reason: 'rejected', rejectType: 4, message: 'Wrong password' });
    r.machine.noteState(4);
    await r.advance(120_000);
    assert.equal(r.connects.length, 1);
    assert.equal(r.asked.length, 1);
    assert.equal(r.asked[0].server, SERVER);
  });

  it('an end with no reason told tries nothing, nor one after the user disconnected', async () => {
    const untold = rig();
    await untold.callThenLose(undefined);
    await untold.advance(120_000);
    assert.equal(untold.connects.length, 0);

    const left = rig();
    left.machine.noteConnect(SERVER, 'alice', 'pw');
    left.machine.noteState(3);
    left.machine.cancel(); // Disconnect pressed
    left.machine.noteState(0);
    await left.advance(120_000);
    assert.equal(left.connects.length, 0);
  });

  it('a first connect that fails is not retried', async () => {
    const r = rig();
    r.machine.noteConnect(SERVER, 'alice', '');
    r.machine.noteState(1);
    r.machine.noteEnding({ reason: 'network', message: 'connection refused' });
    r.machine.noteState(4);
    await r.advance(120_000);
    assert.equal(r.connects.length, 0);
    assert.equal(r.shown.length, 0);
  });
});

// The same rules on the page, through the sidecar's events as they come.
describe('the page reconnecting a lost call', () => {
  const onPage = useRig();
  const HOME = { name: 'Home', host: 'home.test', port: 64738, username: 'alice' };
  const CHANNELS = [
    { ID: 0, ParentID: 0, Name: 'Root' },
    { ID: 7, ParentID: 0, Name: 'Lobby' },
  ];
  const connects = async (p) => (await p.calls()).filter((c) => c.name === 'kivo_connect').map((c) => c.args);

  // Connected to Home with the password typed when asked, muted in Lobby.
  async function inLobby(p) {
    await p.page.click('text=Connect to Home');
    await p.deliver(
      { type: 'event', event: 'error', message: 'WRONG_SERVER_PASSWORD' },
      { type: 'event', event: 'state_change', state: 4 },
    );
    await p.page.fill('#conn-password', 'hunter2');
    await p.page.keyboard.press('Enter');
    await p.answer('kivo_get_channels', { value: CHANNELS }, { value: CHANNELS }, { value: CHANNELS });
    await p.answer('kivo_get_users', { value: [{ Session: 5, Name: 'alice', ChannelID: 7, SelfMute: true }] });
    await p.deliver({ type: 'event', event: 'state_change', state: 3, session: 5 });
    await p.settleDown();
  }

  const lose = (p, ending) =>
    p.deliver(
      { type: 'event', event: 'connection_ended', ...ending },
      { type: 'event', event: 'state_change', state: 4 },
      { type: 'event', event: 'state_change' },
    );
  const tryFails = (p) =>
    p.deliver(
      { type: 'event', event: 'state_change', state: 1 },
      { type: 'event', event: 'connection_ended', reason: 'network', message: 'connection refused' },
      { type: 'event', event: 'state_change', state: 4 },
      { type: 'event', event: 'state_change' },
    );

  it(
    'tries again at once with the password typed, counts down, and is back muted in its channel',
    onPage({ storage: servers(HOME) }, async (p) => {
      await inLobby(p);
      await lose(p, { reason: 'closed' });
      assert.equal((await connects(p)).length, 3);
      assert.deepEqual((await connects(p))[2], {
        host: 'home.test',
        port: 64738,
        username: 'alice',
        password: 'hunter2',
      });
      assert.equal(
        await p.status(),
        'Connection lost: the server closed the connection. Reconnecting to Home (attempt 1).',
      );
      assert.equal(await p.visible('#reconnect-now-btn'), true);

      await tryFails(p);
      assert.match(await p.status(), /Reconnecting to Home in 1 s \(attempt 2\)\.$/);
      await p.page.waitForFunction(
        () => window.__kivoTest.calls().filter((c) => c.name === 'kivo_connect').length === 4,
      );

      await p.answer('kivo_get_users', { value: [{ Session: 9, Name: 'alice', ChannelID: 0 }] });
      await p.deliver({ type: 'event', event: 'state_change', state: 3, session: 9 });
      await p.page.waitForFunction(() => window.__kivoTest.calls().some((c) => c.name === 'kivo_join_channel'));
      const names = (await p.calls()).map((c) => [c.name, c.args]);
      assert.deepEqual(
        names.filter(([n]) => n === 'kivo_self_mute'),
        [['kivo_self_mute', { mute: true }]],
      );
      assert.deepEqual(
        names.filter(([n]) => n === 'kivo_join_channel'),
        [['kivo_join_channel', { channelId: 7 }]],
      );
      assert.equal(await p.visible('#reconnect-controls'), false);
      const stored = await p.page.evaluate(() => JSON.stringify({ ...localStorage, ...sessionStorage }));
      assert.equal(stored.includes('hunter2'), false, stored);
    }),
  );

  it(
    'Escape on its buttons stops it',
    onPage({ storage: servers(HOME) }, async (p) => {
      await inLobby(p);
      await lose(p, { reason: 'timeout' });
      await tryFails(p);
      await p.page.focus('#reconnect-stop-btn');
      await p.page.keyboard.press('Escape');
      assert.equal(await p.status(), 'Stopped reconnecting to Home.');
      assert.equal(await p.visible('#reconnect-controls'), false);
      await p.page.waitForTimeout(1500);
      assert.equal((await connects(p)).length, 3);
    }),
  );

  it(
    'a kick is told with who and why, and nothing is tried',
    onPage({ storage: servers(HOME) }, async (p) => {
      await inLobby(p);
      await lose(p, { reason: 'kicked', senderName: 'admin', message: 'spam' });
      assert.equal(await p.status(), 'Kicked by admin: spam.');
      assert.equal((await connects(p)).length, 2);
      assert.equal(await p.visible('#reconnect-controls'), false);
    }),
  );
});
