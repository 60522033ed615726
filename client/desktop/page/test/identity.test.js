// The Identity view and registering: the user's own certificate shown,
// exported and imported through the desktop (which asks for the file), a
// damaged one told at start-up, and the own user offered "Register".
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';

import { SHOTS, useRig } from './harness.js';

const onPage = useRig();

const MINE = {
  state: 'ready',
  sha256: '77ee239c78ce95ef7e0d62903d6d8dde7b6ba47c92cff77035524c1aef107469',
  subject: 'CN=KIVO',
  notBefore: 'Dec 16 19:20:00 2026 GMT',
  notAfter: 'Dec 11 19:20:00 2046 GMT',
};
const MINE_SHOWN = '77:EE:23:9C:78:CE:95:EF:7E:0D:62:90:3D:6D:8D:DE:7B:6B:A4:7C:92:CF:F7:70:35:52:4C:1A:EF:10:74:69';
const THEIRS = {
  ...MINE,
  sha256: '33bb54e5e91c20ae4804d279cae8e64287cc53ef07d736a54a46f2d353027ab2',
  subject: 'CN=someone',
};
const THEIRS_SHOWN = '33:BB:54:E5:E9:1C:20:AE:48:04:D2:79:CA:E8:E6:42:87:CC:53:EF:07:D7:36:A5:4A:46:F2:D3:53:02:7A:B2';
const DAMAGED = {
  state: 'damaged',
  problem:
    'Your identity file /home/u/.local/share/io.kivo.voicechat.client/identity.pem is damaged: it holds no private key after the certificate.',
};
const WRONG = 'The passphrase does not open this file.';

const OWN = 7;
const user = (Session, Name, UserID = 0) => ({
  Session,
  UserID,
  Name,
  ChannelID: 0,
  Mute: false,
  Deaf: false,
  SelfMute: false,
  SelfDeaf: false,
});
const usersUpdate = (users) => ({ type: 'event', event: 'users_update', data: JSON.stringify(users) });

const calls = async (p, name) => (await p.calls()).filter((c) => c.name === name).map((c) => c.args);

async function openIdentity(p, identity) {
  await p.answer('kivo_identity', { value: identity });
  await p.page.click('.nav-btn[data-view="accessibility"]');
  await p.settleDown();
}

function view(p) {
  return p.page.evaluate(() => {
    const text = (id) => document.getElementById(id).textContent;
    return {
      details: !document.getElementById('identity-details').hidden,
      fingerprint: text('identity-fp'),
      dates: [text('identity-subject'), text('identity-not-before'), text('identity-not-after')],
      problem: document.getElementById('identity-problem').hidden ? null : text('identity-problem'),
    };
  });
}

async function shoot(p, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await p.page.screenshot({ path: path.join(SHOTS, name), fullPage: true });
}

describe('the Identity section', () => {
  it(
    'shows the fingerprint and dates of the identity, and never asks for more',
    onPage(async (p) => {
      await openIdentity(p, MINE);
      assert.deepEqual(await view(p), {
        details: true,
        fingerprint: MINE_SHOWN,
        dates: ['CN=KIVO', MINE.notBefore, MINE.notAfter],
        problem: null,
      });
      assert.equal(await p.status(), 'Disconnected.');
      assert.deepEqual(await p.page.evaluate(() => Object.keys(localStorage)), [], 'nothing of it is stored');
      await shoot(p, 'identity-view.png');
    }),
  );

  it(
    'tells a damaged identity on the status line as the desktop says it, and offers no export',
    onPage(async (p) => {
      assert.deepEqual(await p.names(), [], 'the page asks for nothing as it starts');
      await p.deliver({ event: 'identity_problem', message: DAMAGED.problem });
      assert.equal(await p.status(), DAMAGED.problem);
      await openIdentity(p, DAMAGED);
      const shown = await view(p);
      assert.equal(shown.details, false);
      assert.equal(shown.problem, DAMAGED.problem);
      await p.page.fill('#identity-export-pass', 'a');
      await p.page.fill('#identity-export-pass2', 'a');
      await p.page.click('#identity-export-btn');
      await p.settleDown();
      assert.equal(await p.status(), 'You have no identity to export.');
      assert.deepEqual(await calls(p, 'kivo_identity_export'), []);
      // nothing working is lost, so a new one is made without a question
      await p.answer('kivo_identity_new', { value: MINE });
      await p.page.click('#identity-new-btn');
      await p.settleDown();
      assert.equal(await p.page.evaluate(() => document.getElementById('identity-confirm-dialog').open), false);
      assert.deepEqual(await calls(p, 'kivo_identity_new'), [{}]);
      assert.equal((await view(p)).fingerprint, MINE_SHOWN);
      assert.equal(await p.status(), `A new identity was made (${MINE_SHOWN}).`);
    }),
  );

  it(
    'exports only with the passphrase typed the same twice, and clears both fields',
    onPage(async (p) => {
      await openIdentity(p, MINE);
      const cases = [
        { first: '', second: '', status: 'Choose a passphrase to protect the exported file.', sent: [] },
        {
          first: 'one',
          second: 'two',
          status: 'The two passphrases differ: type the same passphrase twice.',
          sent: [],
        },
        {
          first: 'same words',
          second: 'same words',
          answer: { value: { path: '/tmp/me.p12' } },
          status: 'Your identity was exported to /tmp/me.p12.',
          sent: [{ passphrase: 'same words' }],
        },
        {
          first: 'again',
          second: 'again',
          answer: { value: null },
          status: 'Export cancelled.',
          sent: [{ passphrase: 'again' }],
        },
        {
          first: 'x',
          second: 'x',
          answer: { error: 'The file /ro/me.p12 could not be written: Permission denied' },
          status: 'Could not export your identity: The file /ro/me.p12 could not be written: Permission denied',
          sent: [{ passphrase: 'x' }],
        },
      ];
      for (const c of cases) {
        const before = (await calls(p, 'kivo_identity_export')).length;
        if (c.answer) await p.answer('kivo_identity_export', c.answer);
        await p.page.fill('#identity-export-pass', c.first);
        await p.page.fill('#identity-export-pass2', c.second);
        await p.page.click('#identity-export-btn');
        await p.settleDown();
        assert.equal(await p.status(), c.status, JSON.stringify(c));
        assert.deepEqual((await calls(p, 'kivo_identity_export')).slice(before), c.sent, JSON.stringify(c));
        if (c.sent.length > 0) {
          assert.deepEqual(
            await p.page.evaluate(() => [
              document.getElementById('identity-export-pass').value,
              document.getElementById('identity-export-pass2').value,
            ]),
            ['', ''],
          );
        }
      }
    }),
  );

  it(
    'imports only after a confirmation that says what is lost, and keeps the identity on a refusal',
    onPage(async (p) => {
      await openIdentity(p, MINE);
      const confirmation = () =>
        p.page.evaluate(() => {
          const dialog = document.getElementById('identity-confirm-dialog');
          return {
            open: dialog.open,
            modal: dialog.matches(':modal'),
            text: document.getElementById('identity-confirm-text').textContent,
            focus: document.activeElement.id,
          };
        });
      await p.page.fill('#identity-import-pass', 'theirs');
      await p.page.click('#identity-import-btn');
      const asked = await confirmation();
      assert.equal(asked.open && asked.modal, true);
      assert.match(
        asked.text,
        new RegExp(
          `^Importing replaces your current identity \\(${
            MINE_SHOWN
          }\\)\\. Servers on which you registered with it will no longer know you`,
        ),
      );
      assert.equal(asked.focus, 'identity-confirm-cancel-btn', 'the safe answer has the focus');
      await shoot(p, 'identity-confirm.png');
      await p.page.click('#identity-confirm-cancel-btn');
      await p.settleDown();
      assert.deepEqual(await calls(p, 'kivo_identity_import'), [], 'cancelled: nothing asked of the desktop');

      // a wrong passphrase: told, and the shown identity stays
      await p.answer('kivo_identity_import', { error: WRONG });
      await p.page.fill('#identity-import-pass', 'wrong');
      await p.page.click('#identity-import-btn');
      await p.page.click('#identity-confirm-btn');
      await p.settleDown();
      assert.equal(await p.status(), `Could not import the identity: ${WRONG} Your identity is unchanged.`);
      assert.equal((await view(p)).fingerprint, MINE_SHOWN);

      await p.answer('kivo_identity_import', { value: THEIRS });
      await p.page.fill('#identity-import-pass', 'theirs');
      await p.page.click('#identity-import-btn');
      await p.page.click('#identity-confirm-btn');
      await p.settleDown();
      assert.deepEqual(await calls(p, 'kivo_identity_import'), [{ passphrase: 'wrong' }, { passphrase: 'theirs' }]);
      assert.equal((await view(p)).fingerprint, THEIRS_SHOWN);
      assert.equal((await view(p)).dates[0], 'CN=someone');
      assert.equal(await p.status(), `Your identity was imported (${THEIRS_SHOWN}).`);
      assert.equal(await p.page.inputValue('#identity-import-pass'), '');
    }),
  );
});

describe('registering', () => {
  const offer = (p) =>
    p.page.evaluate(() => {
      const line = document.getElementById('identity-register');
      return line.hidden ? null : line.textContent;
    });
  const registered = (p) =>
    p.page.evaluate(() =>
      [...document.querySelectorAll('#user-list > li')].map((li) => [
        li.textContent,
        getComputedStyle(li, '::after').content,
      ]),
    );

  it(
    'offers the own user Register until the server knows them, and marks registered users',
    onPage(async (p) => {
      await p.deliver(usersUpdate([user(OWN, 'me'), user(9, 'bob', 12)]));
      await p.answer('kivo_get_users', { value: [user(OWN, 'me'), user(9, 'bob', 12)] });
      await p.deliver({ type: 'event', event: 'state_change', state: 3, session: OWN });
      await p.settleDown();
      assert.equal(await offer(p), 'The server does not know you as me yet. Register');
      assert.deepEqual(
        await registered(p),
        [
          ['me', 'none'],
          ['bob', '" (registered)"'],
        ],
        "the texts stay the list's",
      );
      await shoot(p, 'identity-register-offer.png');

      await p.page.click('#identity-register-btn');
      await p.settleDown();
      assert.deepEqual(await calls(p, 'kivo_register'), [{}]);
      assert.equal(await p.status(), 'Asked the server to register you as me.');
      await p.deliver(usersUpdate([user(OWN, 'me', 5), user(9, 'bob', 12)]));
      await p.settleDown();
      assert.equal(await offer(p), null);
      assert.deepEqual(await registered(p), [
        ['me', '" (registered)"'],
        ['bob', '" (registered)"'],
      ]);
      await shoot(p, 'identity-registered.png');

      await p.deliver({ type: 'event', event: 'state_change' });
      await p.settleDown();
      assert.equal(await offer(p), null);
    }),
  );

  it(
    'shows a refusal on the status line',
    onPage(async (p) => {
      await p.deliver(usersUpdate([user(OWN, 'me')]));
      await p.answer('kivo_get_users', { value: [user(OWN, 'me')] });
      await p.deliver({ type: 'event', event: 'state_change', state: 3, session: OWN });
      await p.settleDown();
      await p.answer('kivo_register', { error: 'mumblelib: not connected' });
      await p.page.click('#identity-register-btn');
      await p.settleDown();
      assert.equal(await p.status(), 'Could not register: mumblelib: not connected');
      await p.deliver({ type: 'event', event: 'permission_denied', message: 'Permission denied' });
      await p.settleDown();
      assert.equal(await p.status(), 'Permission denied');
      assert.notEqual(await offer(p), null, 'still offered');
    }),
  );
});
