// mumble:// links as the page meets them: the host says one waits, the page
// takes it and fills in the connect dialog, and only the user's Connect
// connects.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { servers, useRig } from './harness.js';

const onPage = useRig();

const HOME = { name: 'Home', host: 'home.test', port: 64738 };
const link = (fields) => ({
  value: { host: 'home.test', port: 64738, username: '', channel: [], version: '', ...fields },
});

async function dialog(p) {
  await p.settleDown();
  return p.page.evaluate(() => ({
    open: document.getElementById('connect-dialog').open,
    target: document.getElementById('connect-dialog-target').textContent,
    username: document.getElementById('conn-username').value,
    save:
      document.getElementById('conn-save-field').offsetParent !== null && document.getElementById('conn-save').checked,
    saveText: document.getElementById('conn-save-label').textContent,
    password: document.getElementById('conn-password-field').offsetParent !== null,
  }));
}

const names = async (p) => (await p.calls()).map((c) => c.name);
const connectCalls = async (p) => (await p.calls()).filter((c) => c.name === 'kivo_connect').map((c) => c.args);

async function openLink(p, answer) {
  await p.answer('kivo_take_link', answer);
  await p.deliver({ event: 'link_waiting' });
}

describe('a link to a server not saved yet', () => {
  it(
    'fills in the dialog, offers to save it under its host name, and connects only on Connect',
    onPage(async (p) => {
      await openLink(p, link({ host: '127.0.0.1', port: 64739, username: 'alice', channel: ['Lobby'] }));
      assert.deepEqual(await dialog(p), {
        open: true,
        target: '127.0.0.1 (127.0.0.1:64739)',
        username: 'alice',
        save: true,
        saveText: 'Save this server as "127.0.0.1"',
        password: false,
      });
      assert.deepEqual(await names(p), ['kivo_take_link']);
      assert.equal(await p.storage('kivo.savedServers'), null);

      await p.page.click('#connect-form button[type=submit]');
      assert.deepEqual(await connectCalls(p), [{ host: '127.0.0.1', port: 64739, username: 'alice', password: '' }]);
      assert.deepEqual(await p.storedServers(), [{ name: '127.0.0.1', host: '127.0.0.1', port: 64739 }]);
      assert.deepEqual(await p.texts('#server-list li span'), ['127.0.0.1 (127.0.0.1:64739)']);
    }),
  );

  it(
    'saves nothing when the offer is unticked, and nothing at all on Cancel',
    onPage(async (p) => {
      await openLink(p, link({ username: 'bob' }));
      await p.page.click('#connect-cancel-btn');
      assert.deepEqual(await names(p), ['kivo_take_link']);
      await openLink(p, link({ username: 'bob' }));
      await p.page.uncheck('#conn-save');
      await p.page.click('#connect-form button[type=submit]');
      assert.deepEqual(await connectCalls(p), [{ host: 'home.test', port: 64738, username: 'bob', password: '' }]);
      assert.equal(await p.storage('kivo.savedServers'), null);
    }),
  );
});

describe('a link to a saved server', () => {
  it(
    'opens its dialog with the remembered name, never connects at once, and offers no second entry',
    onPage({ storage: servers({ ...HOME, username: 'al' }) }, async (p) => {
      await openLink(p, link({}));
      assert.deepEqual(await dialog(p), {
        open: true,
        target: 'Home (home.test:64738)',
        username: 'al',
        save: false,
        saveText: 'Save this server as "Home"',
        password: false,
      });
      assert.deepEqual(await names(p), ['kivo_take_link']);
      await p.page.fill('#conn-username', 'carol');
      await p.page.keyboard.press('Enter');
      assert.deepEqual(await connectCalls(p), [{ host: 'home.test', port: 64738, username: 'carol', password: '' }]);
      assert.deepEqual(await p.storedServers(), [{ ...HOME, username: 'al' }]);
    }),
  );

  it(
    'takes the user name from the link over the remembered one; another port is another server',
    onPage({ storage: servers({ ...HOME, username: 'al' }) }, async (p) => {
      await openLink(p, link({ username: 'dave' }));
      assert.equal((await dialog(p)).username, 'dave');
      await p.page.keyboard.press('Escape');
      await openLink(p, link({ port: 64739 }));
      const other = await dialog(p);
      assert.deepEqual([other.target, other.username, other.save], ['home.test (home.test:64739)', '', true]);
    }),
  );
});

describe('a link while a connection runs', () => {
  it(
    'asks to disconnect first and opens nothing until the connection is over',
    onPage({ storage: servers(HOME) }, async (p) => {
      for (const state of [1, 3]) {
        await p.state(state);
        await openLink(p, link({ host: 'other.test', username: 'eve' }));
        assert.equal(await p.status(), 'Disconnect first to open the link to other.test:64738.');
        assert.equal((await dialog(p)).open, false);
      }
      await p.state(0);
      await openLink(p, link({ host: 'other.test', username: 'eve' }));
      assert.equal((await dialog(p)).username, 'eve');
      assert.deepEqual(await p.storedServers(), [HOME]);
    }),
  );
});

describe('a link that cannot be opened', () => {
  const cases = [
    {
      answer: { value: { error: 'the port is not a number from 1 to 65535' } },
      status: 'Could not open the link: the port is not a number from 1 to 65535.',
    },
    {
      answer: { value: { error: 'it is not a mumble:// link' } },
      status: 'Could not open the link: it is not a mumble:// link.',
    },
    {
      answer: { value: { host: 'h', port: 0, username: '' } },
      status: 'Could not open the link: it is not a mumble:// link.',
    },
    { answer: { value: 'mumble://h/' }, status: 'Could not open the link: it is not a mumble:// link.' },
    { answer: { error: 'boom' }, status: 'Could not open the link: boom' },
    { answer: { value: null }, status: 'Disconnected.' }, // taken already
  ];
  it(
    'says so on the status line and changes nothing',
    onPage({ storage: servers(HOME) }, async (p) => {
      for (const [i, { answer, status }] of cases.entries()) {
        await p.page.evaluate(() => (document.getElementById('status-line').textContent = 'Disconnected.'));
        await openLink(p, answer);
        const shown = JSON.stringify(answer);
        assert.equal(await p.status(), status, shown);
        assert.equal((await dialog(p)).open, false, shown);
        assert.deepEqual(await names(p), Array(i + 1).fill('kivo_take_link'), shown);
        assert.deepEqual(await p.storedServers(), [HOME], shown);
      }
    }),
  );
});

// The channel a link names, joined once the connect its dialog started is
// connected. Names repeat under other parents, listed first, so that only a
// walk from the root down finds the right one.
const OWN = 7;
const record = (ID, ParentID, Name) => ({
  ID,
  ParentID,
  Name,
  Description: '',
  Position: 0,
  MaxUsers: 0,
  Temporary: false,
  Links: null,
});
const CHANNELS = [
  record(0, 0, 'Root'),
  record(6, 2, 'Lobby'),
  record(4, 2, 'Sub'),
  record(1, 0, 'Lobby'),
  record(2, 0, 'Music'),
  record(3, 1, 'Sub'),
];
const me = (ChannelID) => ({
  Session: OWN,
  UserID: 0,
  Name: 'alice',
  ChannelID,
  Mute: false,
  Deaf: false,
  SelfMute: false,
  SelfDeaf: false,
});
const listUpdate = (event, list) => ({ type: 'event', event, data: JSON.stringify(list) });
const joins = async (p) => (await p.calls()).filter((c) => c.name === 'kivo_join_channel').map((c) => c.args);

// Through Authenticating (the server's channels arrive then) to Connected,
// where the page fetches both lists; the own user starts in channel own.
async function reachConnected(p, { own = 0, channels = CHANNELS } = {}) {
  await p.answer('kivo_get_channels', { value: channels });
  await p.answer('kivo_get_users', { value: [me(own)] });
  await p.state(1);
  await p.state(2);
  await p.deliver(listUpdate('channels_update', channels));
  await p.deliver({ type: 'event', event: 'state_change', state: 3, session: OWN });
  await p.settleDown();
}

async function connectFromLink(p, channel) {
  await openLink(p, link({ username: 'alice', channel }));
  await p.page.click('#connect-form button[type=submit]');
}

describe("a link's channel", () => {
  it(
    'is found from the root down by exact names and joined once, only after Connected',
    onPage(async (p) => {
      const cases = [
        { path: ['Lobby'], id: 1 },
        { path: ['Lobby', 'Sub'], id: 3 },
        { path: ['Music', 'Lobby'], id: 6 },
        { path: ['Music', 'Sub'], id: 4 },
      ];
      let sent = [];
      for (const { path, id } of cases) {
        await connectFromLink(p, path);
        await p.state(1);
        await p.state(2);
        await p.deliver(listUpdate('channels_update', CHANNELS));
        assert.deepEqual(await joins(p), sent, `${path}: nothing before Connected`);
        await reachConnected(p);
        sent = [...sent, { channelId: id }];
        assert.deepEqual(await joins(p), sent, `${path}`);
        // the server moves the user; later lists join nothing more
        await p.deliver(listUpdate('channels_update', CHANNELS), listUpdate('users_update', [me(id)]));
        await p.deliver(listUpdate('users_update', [me(0)]), listUpdate('channels_update', CHANNELS));
        assert.deepEqual(await joins(p), sent, `${path}: joined once`);
        await p.state(0);
      }

      await connectFromLink(p, ['Lobby']);
      await reachConnected(p);
      await p.deliver({
        type: 'event',
        event: 'permission_denied',
        message: 'You have no permission to enter that channel.',
      });
      assert.equal(
        await p.status(),
        'You have no permission to enter that channel.',
        'a refusal shows as for any join',
      );
      assert.deepEqual(await p.texts('#channel-list [aria-current="true"]'), ['Root']);
    }),
  );

  it(
    'waits for a channels_update when the list could not be fetched at Connected',
    onPage(async (p) => {
      await connectFromLink(p, ['Lobby', 'Sub']);
      await p.answer('kivo_get_channels', { error: 'bridge: not running' });
      await p.answer('kivo_get_users', { value: [me(0)] });
      await p.deliver({ type: 'event', event: 'state_change', state: 3, session: OWN });
      assert.deepEqual(await joins(p), []);
      await p.deliver(listUpdate('channels_update', CHANNELS), listUpdate('channels_update', CHANNELS));
      assert.deepEqual(await joins(p), [{ channelId: 3 }]);
    }),
  );

  it(
    'not in the list at Connected: says so and stays, even when it appears later',
    onPage(async (p) => {
      for (const path of [['Sub'], ['lobby'], ['Lobby', 'Sub', 'Deeper'], ['Nope', 'Sub']]) {
        await connectFromLink(p, path);
        await reachConnected(p);
        assert.equal(await p.status(), `The link's channel ${path.join('/')} was not found.`);
        await p.deliver(listUpdate('channels_update', [...CHANNELS, record(8, 3, 'Deeper')]));
        assert.deepEqual(await joins(p), [], `${path}`);
        await p.state(0);
      }
    }),
  );

  it(
    'sends nothing where the user already is, or for a link without one',
    onPage(async (p) => {
      for (const [path, own] of [
        [['Lobby'], 1],
        [['Lobby', 'Sub'], 3],
        [[], 0],
      ]) {
        await connectFromLink(p, path);
        await reachConnected(p, { own });
        assert.equal(await p.status(), 'Connected', `${path}`);
        await p.state(0);
      }
      assert.deepEqual(await joins(p), []);
    }),
  );

  it(
    'goes only with the connect its dialog started: cancel, a failed connect and a disconnect drop it',
    onPage(
      {
        storage: servers(
          { ...HOME, username: 'al' },
          { name: 'Other', host: 'other.test', port: 64738, username: 'al' },
        ),
      },
      async (p) => {
        const cases = [
          {
            name: 'the dialog cancelled',
            then: 'Home',
            run: async () => {
              await openLink(p, link({ channel: ['Lobby'] }));
              await p.page.click('#connect-cancel-btn');
            },
          },
          {
            name: 'the connect failed',
            then: 'Home',
            run: async () => {
              await connectFromLink(p, ['Lobby']);
              await p.state(1);
              await p.deliver(
                { type: 'event', event: 'error', message: 'dial tcp: connection refused' },
                { type: 'event', event: 'state_change', state: 4 },
              );
            },
          },
          {
            name: 'the connect failed, then another server',
            then: 'Other',
            run: async () => {
              await connectFromLink(p, ['Lobby']);
              await p.state(1);
              await p.state(4);
            },
          },
          {
            name: 'disconnected before the lists came',
            then: 'Home',
            run: async () => {
              await p.answer('kivo_get_channels', { hold: true });
              await connectFromLink(p, ['Lobby']);
              await p.deliver({ type: 'event', event: 'state_change', state: 3, session: OWN });
              await p.state(0);
              await p.settle('kivo_get_channels', { value: CHANNELS });
            },
          },
        ];
        for (const { name, then, run } of cases) {
          await run();
          await p.page.click(`text=Connect to ${then}`);
          await reachConnected(p);
          assert.deepEqual(await joins(p), [], name);
          assert.equal(await p.status(), 'Connected', name);
          await p.state(0);
        }
      },
    ),
  );

  it(
    "survives the page's own retry of that connect: the password asked for, the certificate trusted",
    onPage(async (p) => {
      await connectFromLink(p, ['Lobby', 'Sub']);
      await p.state(1);
      await p.deliver(
        { type: 'event', event: 'error', message: 'WRONG_SERVER_PASSWORD' },
        { type: 'event', event: 'state_change', state: 4 },
      );
      await p.page.fill('#conn-password', 'secret');
      await p.page.keyboard.press('Enter');
      await reachConnected(p);
      assert.deepEqual(await joins(p), [{ channelId: 3 }]);
      await p.state(0);

      await p.answer('kivo_connect', { hold: true });
      await connectFromLink(p, ['Music']);
      await p.state(1);
      await p.deliver({
        type: 'event',
        event: 'error',
        message: 'tls: certificate verify failed: self-signed certificate',
      });
      await p.state(4);
      await p.deliver({
        type: 'event',
        event: 'untrusted_certificate',
        sha256: 'ab'.repeat(32),
        message: 'self-signed certificate',
        data: '{}',
      });
      await p.settle('kivo_connect', { error: 'tls: certificate verify failed: self-signed certificate' });
      await p.page.click('text=Trust and connect');
      await reachConnected(p);
      assert.deepEqual(await joins(p), [{ channelId: 3 }, { channelId: 2 }]);
      const connects = (await p.calls()).filter((c) => c.name === 'kivo_connect').map((c) => c.args);
      assert.equal(connects.length, 4);
      assert.deepEqual(connects[3], {
        host: 'home.test',
        port: 64738,
        username: 'alice',
        password: '',
        trustSha256: 'ab'.repeat(32),
      });
    }),
  );
});
