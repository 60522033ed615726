// mumble:// links as the page meets them: the host says one waits, the page
// takes it and fills in the connect dialog, and only the user's Connect
// connects.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { servers, useRig } from './harness.js';

const onPage = useRig();

const HOME = { name: 'Home', host: 'home.test', port: 64738 };
const link = (fields) => ({ value: { host: 'home.test', port: 64738, username: '', channel: [], version: '', ...fields } });

async function dialog(p) {
  await p.settleDown();
  return p.page.evaluate(() => ({
    open: document.getElementById('connect-dialog').open,
    target: document.getElementById('connect-dialog-target').textContent,
    username: document.getElementById('conn-username').value,
    save: document.getElementById('conn-save-field').offsetParent !== null && document.getElementById('conn-save').checked,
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
    { answer: { value: { error: 'the port is not a number from 1 to 65535' } }, status: 'Could not open the link: the port is not a number from 1 to 65535.' },
    { answer: { value: { error: 'it is not a mumble:// link' } }, status: 'Could not open the link: it is not a mumble:// link.' },
    { answer: { value: { host: 'h', port: 0, username: '' } }, status: 'Could not open the link: it is not a mumble:// link.' },
    { answer: { value: 'mumble://h/' }, status: 'Could not open the link: it is not a mumble:// link.' },
    { answer: { error: 'boom' }, status: 'Could not open the link: boom' },
    { answer: { value: null }, status: 'Disconnected.' },  // taken already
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
