// Dialogs tied to the connect attempt that raised them: a certificate is
// asked about and pinned only for the server it came from, a second connect
// says it cancelled the first, and a mumble:// link or another attempt's
// question never takes over a dialog being typed into.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { servers, useRig } from './harness.js';

const onPage = useRig();

const SLOW = { name: 'Slow', host: 'slow.test', port: 64738, username: 'al' };
const GOOD = { name: 'Good', host: 'good.test', port: 64739, username: 'al' };
const FP = '77ee239c78ce95ef7e0d62903d6d8dde7b6ba47c92cff77035524c1aef107469';
// named: the event says which server it is for; without, the page takes it
// for the attempt the sidecar works on (it runs one request at a time).
const certificate = (server, named = true) => ({
  type: 'event',
  event: 'untrusted_certificate',
  sha256: FP,
  message: 'self-signed certificate',
  ...(named ? { host: server.host, port: server.port } : {}),
});
const connectCalls = async (p) => (await p.calls()).filter((c) => c.name === 'kivo_connect').map((c) => c.args);

async function dialogs(p) {
  await p.settleDown();
  return p.page.evaluate(() => ({
    cert: document.getElementById('cert-dialog').open
      ? document.getElementById('cert-dialog-target').textContent
      : null,
    connect: document.getElementById('connect-dialog').open
      ? document.getElementById('connect-dialog-target').textContent
      : null,
  }));
}

describe('a certificate and its attempt', () => {
  for (const [named, slowEnds] of [
    [true, 'tls: certificate verify failed'],
    [false, 'tls: certificate verify failed'],
    // the desktop gave up waiting: the sidecar is still on Slow's connect
    [false, 'no response from sidecar within 10s'],
  ]) {
    it(
      `drops the certificate of a connect that a second one cancelled (${named ? 'named' : 'unnamed'}, ${slowEnds}), and pins the second one's on its own server`,
      onPage({ storage: servers(SLOW, GOOD) }, async (p) => {
        await p.answer('kivo_connect', { hold: true }, { hold: true }, { hold: true });
        await p.page.click('text=Connect to Slow');
        await p.state(1);
        await p.page.click('text=Connect to Good');
        assert.equal(await p.status(), 'Connecting to Good... (the connect to Slow was cancelled)');
        // the slow server's certificate comes in late, naming its own server
        if (slowEnds.startsWith('no response')) await p.settle('kivo_connect', { error: slowEnds });
        await p.deliver(certificate(SLOW, named), { type: 'event', event: 'state_change', state: 4 });
        if (!slowEnds.startsWith('no response')) await p.settle('kivo_connect', { error: slowEnds });
        assert.deepEqual(await dialogs(p), { cert: null, connect: null });
        assert.equal(await p.status(), 'Connection error', "the cancelled connect's failure is not the current one's");
        assert.deepEqual(
          (await p.storedServers()).map((s) => s.trustSha256),
          [undefined, undefined],
        );

        // Good's own certificate is asked about under Good and pinned there
        await p.deliver(certificate(GOOD, named));
        assert.deepEqual(await dialogs(p), { cert: 'Good (good.test:64739)', connect: null });
        await p.page.click('text=Trust and connect');
        assert.deepEqual(
          (await p.storedServers()).map((s) => s.trustSha256),
          [undefined, FP],
        );
        assert.deepEqual(
          (await connectCalls(p)).map((c) => [c.host, c.trustSha256]),
          [
            ['slow.test', undefined],
            ['good.test', undefined],
            ['good.test', FP],
          ],
        );
      }),
    );
  }

  it(
    'asks about a certificate that comes while the connect dialog is open only once it is closed, and only for a live attempt',
    onPage({ storage: servers(SLOW, { ...GOOD, username: undefined }) }, async (p) => {
      for (const [close, asked] of [
        ['#connect-cancel-btn', 'Slow (slow.test:64738)'],
        ['Enter', null],
      ]) {
        await p.answer('kivo_connect', { hold: true });
        await p.page.click('text=Connect to Slow');
        await p.page.click('text=Connect to Good');
        await p.page.keyboard.type('bo');
        await p.deliver(certificate(SLOW));
        await p.page.keyboard.type('b');
        assert.deepEqual(await dialogs(p), { cert: null, connect: 'Good (good.test:64739)' }, close);
        assert.equal(await p.page.inputValue('#conn-username'), 'bob');
        if (close === 'Enter') await p.page.keyboard.press('Enter');
        else await p.page.click(close);
        // cancelled: Slow's attempt is still the current one; connected to Good: it is not
        assert.deepEqual(await dialogs(p), { cert: asked, connect: null }, close);
        if (asked) await p.page.keyboard.press('Escape');
      }
      assert.deepEqual((await connectCalls(p)).at(-1), {
        host: 'good.test',
        port: 64739,
        username: 'bob',
        password: '',
      });
    }),
  );
});

describe('a link while a dialog is being typed into', () => {
  const OTHER = { host: '127.0.0.1', port: 50000, username: 'eve', channel: [], version: '' };

  for (const [finish, link] of [
    ['Enter', 'refused'],
    ['#connect-cancel-btn', 'opened'],
  ]) {
    it(
      `keeps the password dialog and its typing, and after ${finish} the link is ${link}`,
      onPage({ storage: servers(SLOW) }, async (p) => {
        await p.page.click('text=Connect to Slow');
        await p.deliver(
          { type: 'event', event: 'error', message: 'WRONG_SERVER_PASSWORD' },
          { type: 'event', event: 'state_change', state: 4 },
        );
        await p.page.keyboard.type('sec');
        await p.answer('kivo_take_link', { value: OTHER });
        await p.deliver({ event: 'link_waiting' });
        await p.page.keyboard.type('ret');
        const now = await p.page.evaluate(() => ({
          password: document.getElementById('conn-password').value,
          username: document.getElementById('conn-username').value,
          focus: document.activeElement.id,
        }));
        assert.deepEqual(now, { password: 'secret', username: 'al', focus: 'conn-password' });
        assert.deepEqual(await dialogs(p), { cert: null, connect: 'Slow (slow.test:64738)' });
        assert.equal((await p.names()).includes('kivo_take_link'), false, 'not taken while the dialog is open');
        assert.equal(await p.status(), 'A mumble:// link waits until this dialog is closed.');

        await p.answer('kivo_connect', { hold: true });
        if (finish === 'Enter') await p.page.keyboard.press('Enter');
        else await p.page.click(finish);
        await p.settleDown();
        if (link === 'refused') {
          assert.deepEqual(await connectCalls(p), [
            { host: 'slow.test', port: 64738, username: 'al', password: '' },
            { host: 'slow.test', port: 64738, username: 'al', password: 'secret' },
          ]);
          assert.deepEqual(await dialogs(p), { cert: null, connect: null });
          assert.equal(await p.status(), 'Disconnect first to open the link to 127.0.0.1:50000.');
        } else {
          assert.deepEqual(await dialogs(p), { cert: null, connect: '127.0.0.1 (127.0.0.1:50000)' });
          const fresh = await p.page.evaluate(() => ({
            password: document.getElementById('conn-password').value,
            username: document.getElementById('conn-username').value,
            focus: document.activeElement.id,
          }));
          assert.deepEqual(fresh, { password: '', username: 'eve', focus: 'conn-username' });
          assert.equal((await connectCalls(p)).length, 1);
        }
      }),
    );
  }

  it(
    "keeps a link's dialog from a password question of an earlier attempt",
    onPage({ storage: servers(SLOW) }, async (p) => {
      await p.page.click('text=Connect to Slow');
      await p.state(4);
      await p.answer('kivo_take_link', { value: OTHER });
      await p.deliver({ event: 'link_waiting' });
      await p.page.keyboard.type('ve');
      await p.deliver({ type: 'event', event: 'error', message: 'WRONG_SERVER_PASSWORD' });
      await p.page.keyboard.type('!');
      assert.deepEqual(await dialogs(p), { cert: null, connect: '127.0.0.1 (127.0.0.1:50000)' });
      assert.equal(await p.page.inputValue('#conn-username'), 'eveve!');
      assert.equal(await p.page.locator('#conn-password-field').isVisible(), false);
      assert.equal(await p.status(), 'Slow needs a password: it is asked for once this dialog is closed.');
      // Connect on the link's server: Slow's question is over
      await p.page.keyboard.press('Enter');
      assert.deepEqual(await dialogs(p), { cert: null, connect: null });
      assert.deepEqual((await connectCalls(p)).at(-1), {
        host: '127.0.0.1',
        port: 50000,
        username: 'eveve!',
        password: '',
      });
    }),
  );
});
