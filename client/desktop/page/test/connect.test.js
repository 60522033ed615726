// The connect flow as a user meets it: the user-name form, the remembered
// name, the refused password, and the texts on the way.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { servers, useRig } from './harness.js';

const onPage = useRig();

const HOME = { name: 'Home', host: 'home.test', port: 64738 };

async function dialogState(p) {
  await p.settleDown();
  return p.page.evaluate(() => ({
    open: document.getElementById('connect-dialog').open,
    modal: document.getElementById('connect-dialog').matches(':modal'),
    target: document.getElementById('connect-dialog-target').textContent,
    shown: ['conn-username-field', 'conn-password-note', 'conn-password-field'].filter(
      (id) => document.getElementById(id).offsetParent !== null,
    ),
    username: document.getElementById('conn-username').value,
    usernameRequired: document.getElementById('conn-username').required,
    password: document.getElementById('conn-password').value,
    focus: document.activeElement.id,
  }));
}

const connectCalls = async (p) => (await p.calls()).filter((c) => c.name === 'kivo_connect').map((c) => c.args);

describe('first connect to a saved server', () => {
  it(
    'asks for a user name, connects, remembers it, then connects at once with the empty password',
    onPage({ storage: servers(HOME) }, async (p) => {
      await p.page.click('text=Connect to Home');
      assert.deepEqual(await dialogState(p), {
        open: true,
        modal: true,
        target: 'Home (home.test:64738)',
        shown: ['conn-username-field'],
        username: '',
        usernameRequired: true,
        password: '',
        focus: 'conn-username',
      });
      assert.deepEqual(await p.calls(), []);

      await p.page.keyboard.type('  alice ');
      await p.page.keyboard.press('Enter');
      assert.equal((await dialogState(p)).open, false);
      assert.equal(await p.status(), 'Connecting to Home...');
      assert.deepEqual(await connectCalls(p), [{ host: 'home.test', port: 64738, username: 'alice', password: '' }]);

      await p.state(1);
      await p.state(2);
      assert.equal(await p.storage('kivo.savedServers'), JSON.stringify([HOME]), 'nothing remembered before Connected');
      await p.state(3);
      assert.equal(await p.status(), 'Connected');
      assert.deepEqual(await p.storedServers(), [{ ...HOME, username: 'alice' }]);

      await p.state(0);
      await p.page.click('text=Connect to Home');
      assert.equal((await dialogState(p)).open, false);
      assert.deepEqual((await connectCalls(p))[1], { host: 'home.test', port: 64738, username: 'alice', password: '' });
    }),
  );

  it(
    'stops an empty user name in the browser and sends a name of blanks as the empty text',
    onPage({ storage: servers(HOME) }, async (p) => {
      await p.page.click('text=Connect to Home');
      await p.page.click('#connect-form button[type=submit]');
      assert.equal((await dialogState(p)).open, true);
      assert.deepEqual(await p.calls(), []);
      await p.page.fill('#conn-username', '   ');
      await p.page.click('#connect-form button[type=submit]');
      assert.deepEqual(await connectCalls(p), [{ host: 'home.test', port: 64738, username: '', password: '' }]);
      await p.state(3);
      assert.deepEqual(await p.storedServers(), [{ ...HOME, username: '' }]);
      // an empty remembered name asks again
      await p.state(0);
      await p.page.click('text=Connect to Home');
      assert.equal((await dialogState(p)).open, true);
    }),
  );

  for (const how of ['Cancel', 'Escape']) {
    it(
      `closes the dialog on ${how} and sends nothing`,
      onPage({ storage: servers(HOME) }, async (p) => {
        await p.page.click('text=Connect to Home');
        await p.page.fill('#conn-username', 'bob');
        if (how === 'Cancel') await p.page.click('#connect-cancel-btn');
        else await p.page.keyboard.press('Escape');
        assert.equal((await dialogState(p)).open, false);
        assert.deepEqual(await p.calls(), []);
        assert.equal(await p.status(), 'Disconnected.');
      }),
    );
  }

  it(
    'shows why kivo_connect failed',
    onPage({ storage: servers({ ...HOME, username: 'al' }) }, async (p) => {
      await p.answer('kivo_connect', { error: 'could not spawn sidecar: not found' });
      await p.page.click('text=Connect to Home');
      assert.equal(await p.status(), 'Could not start connecting: could not spawn sidecar: not found');
    }),
  );
});

// The sidecar refuses a server whose certificate does not chain to a trusted
// root or does not name the host: state 1, the error event, state 4, then
// the failed connect, in that order. Its text is the only hint the user gets.
describe('a server whose certificate is refused', () => {
  for (const refusal of [
    'tls: certificate verify failed: self-signed certificate',
    'tls: certificate verify failed: hostname mismatch',
  ]) {
    it(
      `shows "${refusal}" whole on the status line`,
      onPage({ storage: servers({ ...HOME, username: 'al' }) }, async (p) => {
        await p.answer('kivo_connect', { hold: true });
        await p.page.click('text=Connect to Home');
        await p.state(1);
        await p.deliver({ type: 'event', event: 'error', message: refusal });
        assert.equal(await p.status(), `Error: ${refusal}`);
        await p.state(4);
        await p.settle('kivo_connect', { error: refusal });
        const shown = `Could not start connecting: ${refusal}`;
        assert.equal(await p.status(), shown);
        // drawn in full: not clipped, on the page as it opens
        const line = await p.page.locator('#status-line').evaluate((e) => ({
          text: e.innerText,
          clipped: e.scrollWidth > e.clientWidth,
          inView: e.getBoundingClientRect().right <= window.innerWidth,
        }));
        assert.deepEqual(line, { text: shown, clipped: false, inView: true });
        assert.equal(await p.visible('#status-line'), true);
        assert.equal((await dialogState(p)).open, false);
      }),
    );
  }
});

describe('a dialog for another server during a connect', () => {
  const ALICE = { name: 'A', host: 'a.test', port: 64738, username: 'alice' };
  const B = { name: 'B', host: 'b.test', port: 64739 };

  for (const how of ['Cancel', 'Escape']) {
    it(
      `closed with ${how}, leaves the remembered name with the server that connected`,
      onPage({ storage: servers(ALICE, B) }, async (p) => {
        await p.page.click('text=Connect to A');
        await p.state(1);
        await p.page.click('text=Connect to B');
        await p.page.fill('#conn-username', 'bob');
        if (how === 'Cancel') await p.page.click('#connect-cancel-btn');
        else await p.page.keyboard.press('Escape');
        assert.equal((await dialogState(p)).open, false);
        await p.state(2);
        await p.state(3);
        assert.deepEqual(await p.storedServers(), [ALICE, B]);
        assert.deepEqual(await connectCalls(p), [{ host: 'a.test', port: 64738, username: 'alice', password: '' }]);

        // B still asks for a user name, and the one typed there is remembered for B
        await p.state(0);
        await p.page.click('text=Connect to B');
        assert.equal((await dialogState(p)).open, true);
        await p.page.fill('#conn-username', 'bob');
        await p.page.keyboard.press('Enter');
        await p.state(3);
        assert.deepEqual(await p.storedServers(), [ALICE, { ...B, username: 'bob' }]);
        assert.deepEqual((await connectCalls(p)).at(-1), {
          host: 'b.test',
          port: 64739,
          username: 'bob',
          password: '',
        });
      }),
    );
  }

  it(
    'submitted, makes that server the one that gets the name',
    onPage({ storage: servers(ALICE, B) }, async (p) => {
      await p.page.click('text=Connect to A');
      await p.page.click('text=Connect to B');
      await p.page.fill('#conn-username', 'bob');
      await p.page.keyboard.press('Enter');
      await p.state(3);
      assert.deepEqual(await p.storedServers(), [ALICE, { ...B, username: 'bob' }]);
    }),
  );
});

describe('a server that wants a password', () => {
  it(
    'opens the password form on the refusal and keeps it open, and what was typed, through the events after it',
    onPage({ storage: servers(HOME) }, async (p) => {
      await p.page.click('text=Connect to Home');
      await p.page.fill('#conn-username', 'carol');
      await p.page.click('#connect-form button[type=submit]');
      await p.state(1);

      await p.deliver(
        { type: 'event', event: 'error', message: 'WRONG_SERVER_PASSWORD' },
        { type: 'event', event: 'state_change', state: 4 },
      );
      assert.deepEqual(await dialogState(p), {
        open: true,
        modal: true,
        target: 'Home (home.test:64738)',
        shown: ['conn-password-note', 'conn-password-field'],
        username: 'carol',
        usernameRequired: false,
        password: '',
        focus: 'conn-password',
      });
      assert.equal(await p.status(), 'Connection error');

      await p.page.keyboard.type(' pass word ');
      await p.deliver(
        { type: 'event', event: 'error', message: 'connection closed' },
        { type: 'event', event: 'state_change' },
        { type: 'event', event: 'error', message: 'WRONG_SERVER_PASSWORD' },
      );
      const later = await dialogState(p);
      assert.equal(later.open, true);
      assert.equal(later.password, ' pass word ');
      assert.deepEqual(later.shown, ['conn-password-note', 'conn-password-field']);
      assert.equal(await p.status(), 'Disconnected');

      await p.page.keyboard.press('Enter');
      assert.equal((await dialogState(p)).open, false);
      assert.deepEqual(await connectCalls(p), [
        { host: 'home.test', port: 64738, username: 'carol', password: '' },
        { host: 'home.test', port: 64738, username: 'carol', password: ' pass word ' },
      ]);
      await p.state(3);
      assert.deepEqual(await p.storedServers(), [{ ...HOME, username: 'carol' }], 'the password is never stored');
      assert.equal((await p.storage('kivo.savedServers')).includes('pass word'), false);
    }),
  );

  it(
    'asks again, with an empty password field, after a second refusal',
    onPage({ storage: servers({ ...HOME, username: 'dan' }) }, async (p) => {
      await p.page.click('text=Connect to Home');
      await p.deliver({ type: 'event', event: 'error', message: 'WRONG_SERVER_PASSWORD' });
      await p.page.fill('#conn-password', 'wrong');
      await p.page.click('#connect-form button[type=submit]');
      await p.deliver({ type: 'event', event: 'error', message: 'WRONG_SERVER_PASSWORD' });
      const again = await dialogState(p);
      assert.equal(again.open, true);
      assert.equal(again.password, '');
      assert.equal(again.username, 'dan');
      assert.deepEqual(
        (await connectCalls(p)).map((c) => c.password),
        ['', 'wrong'],
      );
    }),
  );
});

describe('error events', () => {
  for (const [what, payload, text] of [
    ['with a message', { type: 'event', event: 'error', message: 'server full' }, 'Error: server full'],
    ['without a message', { type: 'event', event: 'error' }, 'Error: unknown'],
    ['with a null message', { type: 'event', event: 'error', message: null }, 'Error: unknown'],
    [
      'of a refused password before any connect',
      { type: 'event', event: 'error', message: 'WRONG_SERVER_PASSWORD' },
      'Error: WRONG_SERVER_PASSWORD',
    ],
    [
      'with a message in other case',
      { type: 'event', event: 'error', message: 'wrong_server_password' },
      'Error: wrong_server_password',
    ],
  ]) {
    it(
      `shows an error ${what}`,
      onPage(async (p) => {
        await p.deliver(payload);
        assert.equal(await p.status(), text);
        assert.equal((await dialogState(p)).open, false);
      }),
    );
  }
});
