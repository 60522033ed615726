// Editing a saved server: each field, the trusted certificate dropped with a
// new host or port (and said so), bad input refused with nothing lost, and
// the dialog under axe.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { describe, it } from 'node:test';

import { SHOTS, servers, useRig } from './harness.js';

const onPage = useRig();
const axePath = createRequire(import.meta.url).resolve('axe-core/axe.min.js');

const PIN = 'ab'.repeat(32);
const HOME = { name: 'Home', host: 'home.test', port: 64738, username: 'alice', trustSha256: PIN, password: 'old' };
const CLUB = { name: 'Club', host: 'club.test', port: 5000 };
const stored = servers(HOME, CLUB);

const open = async (p, name = 'Home') => {
  await p.page.click(`input[value="Edit ${name}"]`);
  assert.equal(await p.page.evaluate(() => document.getElementById('edit-server-dialog').open), true);
};
const fill = async (p, values) => {
  for (const [field, value] of Object.entries(values)) await p.page.fill(`#edit-${field}`, value);
};
const save = (p) => p.page.click('#edit-server-form button[type=submit]');
const dialogOpen = (p) => p.page.evaluate(() => document.getElementById('edit-server-dialog').open);

describe('editing a saved server', () => {
  it(
    'opens filled in with the entry, after its Connect and before its Remove',
    onPage({ storage: stored }, async (p) => {
      assert.deepEqual(
        await p.page.$$eval('#server-list li:first-child > *', (all) =>
          all.map((e) => (e.tagName === 'INPUT' ? e.value : e.textContent)),
        ),
        ['Home (home.test:64738)', 'Connect to Home', 'Edit Home', 'Remove Home', 'Forget certificate'],
      );
      await open(p);
      assert.deepEqual(await p.page.$$eval('#edit-server-form input', (all) => all.map((i) => i.value)), [
        'Home',
        'home.test',
        '64738',
        'alice',
      ]);
      assert.equal(await p.page.evaluate(() => document.activeElement.id), 'edit-name');
      assert.equal(
        await p.page.textContent('#edit-pin-note'),
        'This server has a trusted certificate. Changing its host or port forgets it.',
      );
      await p.page.fill('#edit-host', 'elsewhere.test');
      assert.equal(
        await p.page.textContent('#edit-pin-note'),
        'The host or port has changed: the trusted certificate will be forgotten when you save.',
      );
      fs.mkdirSync(SHOTS, { recursive: true });
      await p.page.screenshot({ path: path.join(SHOTS, 'edit-dialog-host-changed.png'), animations: 'disabled' });
      await p.page.keyboard.press('Escape');
      await open(p, 'Club');
      assert.equal(await p.visible('#edit-pin-note'), false, 'no certificate, nothing to say');
      assert.equal(await p.page.inputValue('#edit-username'), '');
    }),
  );

  for (const [what, values, entry, status] of [
    ['the name', { name: '  House ' }, { ...HOME, name: 'House' }, 'Saved server "House".'],
    ['the user name', { username: ' bob ' }, { ...HOME, username: 'bob' }, 'Saved server "Home".'],
    ['the user name emptied', { username: '  ' }, (({ username, ...rest }) => rest)(HOME), 'Saved server "Home".'],
    [
      'the host',
      { host: ' other.test ' },
      (({ trustSha256, ...rest }) => ({ ...rest, host: 'other.test' }))(HOME),
      'Saved server "Home"; its trusted certificate was forgotten.',
    ],
    [
      'the port',
      { port: '64739' },
      (({ trustSha256, ...rest }) => ({ ...rest, port: 64739 }))(HOME),
      'Saved server "Home"; its trusted certificate was forgotten.',
    ],
    ['the host spelt the same', { host: ' home.test', name: 'Home' }, HOME, 'Saved server "Home".'],
  ]) {
    it(
      `saves ${what} and keeps the rest of the entry and the other entries`,
      onPage({ storage: stored }, async (p) => {
        await open(p);
        await fill(p, values);
        await save(p);
        assert.equal(await dialogOpen(p), false);
        assert.deepEqual(await p.storedServers(), [entry, CLUB]);
        assert.equal(await p.status(), status);
        assert.equal(
          await p.page.evaluate(() => document.activeElement.id),
          'edit-server-0',
          'the focus is back on Edit',
        );
        assert.deepEqual(await p.calls(), [], 'nothing is sent');
      }),
    );
  }

  it(
    'refuses bad input in the dialog and loses nothing, then Cancel and Escape change nothing',
    onPage({ storage: stored }, async (p) => {
      const before = await p.storage('kivo.savedServers');
      await open(p);
      for (const values of [
        { name: '   ' },
        { name: '' },
        { host: '  ' },
        { port: '0' },
        { port: '65536' },
        { port: '1.5' },
        { port: '' },
      ]) {
        await fill(p, { name: 'Home', host: 'home.test', port: '64738', ...values });
        await save(p);
        assert.equal(await dialogOpen(p), true, `open after ${JSON.stringify(values)}`);
        const invalid = await p.page.$$eval('#edit-server-form input', (all) =>
          all.filter((i) => !i.validity.valid).map((i) => i.id),
        );
        assert.equal(invalid.length, 1, `one field refused for ${JSON.stringify(values)}`);
        assert.equal(await p.storage('kivo.savedServers'), before);
      }
      await fill(p, { name: 'Changed', host: 'changed.test', port: '1' });
      await p.page.click('#edit-cancel-btn');
      await open(p);
      assert.equal(await p.page.inputValue('#edit-name'), 'Home', 'a cancelled edit is not kept');
      await fill(p, { name: 'Changed' });
      await p.page.keyboard.press('Escape');
      assert.equal(await dialogOpen(p), false);
      assert.equal(await p.storage('kivo.savedServers'), before);
      assert.equal(await p.status(), 'Disconnected.');
    }),
  );

  it(
    'saves nothing when the entry changed behind the open dialog',
    onPage({ storage: stored }, async (p) => {
      await open(p);
      await p.page.evaluate((list) => localStorage.setItem('kivo.savedServers', list), JSON.stringify([CLUB]));
      await fill(p, { name: 'House' });
      await save(p);
      assert.deepEqual(await p.storedServers(), [CLUB]);
      assert.equal(await p.status(), 'Not saved: "Home" changed meanwhile.');
    }),
  );

  for (const [look, options] of [
    ['light', { storage: stored }],
    ['dark', { colorScheme: 'dark', storage: stored }],
    [
      'high contrast under dark',
      { colorScheme: 'dark', storage: { ...stored, 'kivo.accessibilityPrefs': '{"textSize":16,"highContrast":true}' } },
    ],
  ]) {
    it(
      `finds nothing serious in the list and the dialog (${look})`,
      onPage(options, async (p) => {
        await p.page.addScriptTag({ path: axePath });
        const axe = async () =>
          (await p.page.evaluate(async () => (await window.axe.run(document)).violations))
            .filter((v) => v.impact === 'serious' || v.impact === 'critical')
            .flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')}`));
        const list = await axe();
        await open(p);
        await p.page.fill('#edit-port', '1');
        assert.deepEqual({ list, dialog: await axe() }, { list: [], dialog: [] });
      }),
    );
  }
});
