// The document, start-up, saved servers and their storage.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { servers, useRig } from './harness.js';

const onPage = useRig();

const EMPTY_ITEM = 'No saved servers yet -- add one above.';

describe('start-up', () => {
  it(
    'shows the servers view disconnected, subscribes once and sends nothing',
    onPage(async (p) => {
      assert.equal(await p.status(), 'Disconnected.');
      assert.deepEqual(await p.calls(), []);
      assert.equal(await p.page.evaluate(() => window.__kivoTest.listenCount()), 1);
      assert.deepEqual(await p.texts('#server-list li'), [EMPTY_ITEM]);
      assert.equal(await p.visible('#servers-disconnected'), true);
      assert.equal(await p.visible('#servers-connected'), false);
      assert.equal(await p.storage('kivo.savedServers'), null);
      assert.equal(await p.storage('kivo.accessibilityPrefs'), null);
    }),
  );

  it(
    'loads one hashed script module and one hashed stylesheet from /assets/',
    onPage(async (p) => {
      const head = await p.page.evaluate(() => ({
        lang: document.documentElement.lang,
        charset: document.characterSet,
        viewport: document.querySelector('meta[name=viewport]').content,
        title: document.title,
        scripts: [...document.querySelectorAll('script')].map((s) => [
          s.type,
          s.getAttribute('src'),
          s.parentElement.tagName,
        ]),
        styles: [...document.querySelectorAll('link[rel=stylesheet]')].map((l) => [
          l.getAttribute('href'),
          l.parentElement.tagName,
        ]),
      }));
      assert.equal(head.lang, 'en');
      assert.equal(head.charset, 'UTF-8');
      assert.equal(head.viewport, 'width=device-width, initial-scale=1.0');
      assert.equal(head.title, 'KIVO');
      assert.equal(head.scripts.length, 1);
      assert.equal(head.scripts[0][0], 'module');
      assert.match(head.scripts[0][1], /^\/assets\/[\w-]+-[\w-]{8}\.js$/);
      assert.equal(head.scripts[0][2], 'HEAD');
      assert.equal(head.styles.length, 1);
      assert.match(head.styles[0][0], /^\/assets\/[\w-]+-[\w-]{8}\.css$/);
      assert.equal(head.styles[0][1], 'HEAD');
    }),
  );

  it(
    'has the document the script relies on',
    onPage(async (p) => {
      const doc = await p.page.evaluate(() => {
        const ids = [...document.querySelectorAll('[id]')].map((e) => e.id);
        return {
          duplicates: ids.filter((id, i) => ids.indexOf(id) !== i),
          header: document.querySelector('.app-header h1').textContent,
          navLabel: document.querySelector('.app-header nav').getAttribute('aria-label'),
          nav: [...document.querySelectorAll('nav .nav-btn')].map((b) => [
            b.type,
            b.textContent,
            b.dataset.view,
            b.getAttribute('aria-current'),
          ]),
          status: ['role', 'aria-live', 'class'].map((a) => document.getElementById('status-line').getAttribute(a)),
          mainChildren: [...document.querySelector('main').children].map((e) => [
            e.tagName,
            e.id,
            e.hidden,
            e.getAttribute('aria-labelledby'),
          ]),
          headings: [
            'view-servers-h',
            'view-voice-h',
            'view-push-h',
            'view-accessibility-h',
            'add-server-h',
            'server-list-h',
            'connect-dialog-h',
          ].map((id) => [document.getElementById(id).tagName, document.getElementById(id).textContent]),
          fields: ['srv-name', 'srv-host', 'srv-port', 'conn-username', 'conn-password'].map((id) => {
            const input = document.getElementById(id);
            return [
              id,
              input.type,
              input.required,
              input.autocomplete,
              document.querySelector(`label[for="${id}"]`).textContent,
              input.closest('.field') !== null,
            ];
          }),
          port: ['value', 'min', 'max'].map((a) => document.getElementById('srv-port').getAttribute(a)),
          hostPlaceholder: document.getElementById('srv-host').placeholder !== '',
          submit: document.querySelector('#add-server-form button[type=submit]').textContent,
          connectForm: document.getElementById('connect-form').getAttribute('method'),
          dialog: [
            document.getElementById('connect-dialog').open,
            document.getElementById('connect-dialog').getAttribute('aria-labelledby'),
          ],
          dialogOrder: [...document.getElementById('connect-form').children].map(
            (e) => e.id || e.className || e.tagName,
          ),
          dialogButtons: [...document.querySelectorAll('#connect-form .row button')].map((b) => [
            b.type,
            b.id,
            b.textContent,
          ]),
          note: [
            document.getElementById('conn-password-note').textContent,
            document.getElementById('conn-password-note').hidden,
          ],
          passwordFieldHidden: document.getElementById('conn-password-field').hidden,
          connected: [...document.getElementById('servers-connected').children].map((e) => [
            e.tagName,
            e.id,
            e.className,
            e.textContent,
          ]),
          voiceNote: document.getElementById('voice-disconnected-note').textContent,
          voiceButtons: ['mute-btn', 'deafen-btn'].map((id) => {
            const b = document.getElementById(id);
            return [b.type, b.textContent, b.getAttribute('aria-pressed'), b.parentElement.id];
          }),
          push: document.querySelector('#view-push p').textContent,
          pushCode: document.querySelector('#view-push p code').textContent,
          sizes: [...document.querySelectorAll('#a11y-text-size option')].map((o) => [o.value, o.textContent]),
          sizeLabel: document.querySelector('label[for="a11y-text-size"]').textContent,
          contrast: [
            document.getElementById('a11y-high-contrast').type,
            document.getElementById('a11y-high-contrast').parentElement.className,
            document.querySelector('label[for="a11y-high-contrast"]').textContent,
            document.getElementById('a11y-high-contrast').nextElementSibling.tagName,
          ],
          nonAscii: /[\u0080-\uffff]/.test(document.body.textContent),
        };
      });
      assert.deepEqual(doc.duplicates, []);
      assert.equal(doc.header, 'KIVO');
      assert.equal(doc.navLabel, 'Main');
      assert.deepEqual(doc.nav, [
        ['button', 'Servers', 'servers', 'true'],
        ['button', 'Voice', 'voice', null],
        ['button', 'Push', 'push', null],
        ['button', 'Accessibility', 'accessibility', null],
      ]);
      assert.deepEqual(doc.status, ['status', 'polite', 'status-line']);
      assert.deepEqual(doc.mainChildren, [
        ['SECTION', 'view-servers', false, 'view-servers-h'],
        ['DIALOG', 'connect-dialog', false, 'connect-dialog-h'],
        ['SECTION', 'view-voice', true, 'view-voice-h'],
        ['SECTION', 'view-push', true, 'view-push-h'],
        ['SECTION', 'view-accessibility', true, 'view-accessibility-h'],
      ]);
      assert.deepEqual(doc.headings, [
        ['H2', 'Servers'],
        ['H2', 'Voice'],
        ['H2', 'Push'],
        ['H2', 'Accessibility'],
        ['H3', 'Add a server'],
        ['H3', 'Saved servers'],
        ['H2', 'Connect'],
      ]);
      assert.deepEqual(doc.fields, [
        ['srv-name', 'text', true, 'off', 'Name', true],
        ['srv-host', 'text', true, 'off', 'Host', true],
        ['srv-port', 'number', true, '', 'Port', true],
        ['conn-username', 'text', true, 'username', 'Username', true],
        ['conn-password', 'password', false, 'current-password', 'Password', true],
      ]);
      assert.deepEqual(doc.port, ['64738', '1', '65535']);
      assert.equal(doc.hostPlaceholder, true);
      assert.equal(doc.submit, 'Add server');
      assert.equal(doc.connectForm, 'dialog');
      assert.deepEqual(doc.dialog, [false, 'connect-dialog-h']);
      assert.deepEqual(doc.dialogOrder, [
        'connect-dialog-h',
        'connect-dialog-target',
        'conn-username-field',
        'conn-password-note',
        'conn-password-field',
        'row',
      ]);
      assert.deepEqual(doc.dialogButtons, [
        ['submit', '', 'Connect'],
        ['button', 'connect-cancel-btn', 'Cancel'],
      ]);
      assert.deepEqual(doc.note, ['This server needs a password.', true]);
      assert.equal(doc.passwordFieldHidden, true);
      assert.deepEqual(doc.connected, [
        ['BUTTON', 'disconnect-btn', '', 'Disconnect'],
        ['H3', '', '', 'Channels'],
        ['UL', 'channel-list', 'data-list', ''],
        ['H3', '', '', 'Users'],
        ['UL', 'user-list', 'data-list', ''],
      ]);
      assert.equal(doc.voiceNote, "Connect to a server first -- these controls only do something once you're on one.");
      assert.deepEqual(doc.voiceButtons, [
        ['button', 'Mute microphone', 'false', 'voice-controls'],
        ['button', 'Deafen', 'false', 'voice-controls'],
      ]);
      assert.equal(
        doc.push,
        'Not built yet. The plan is UnifiedPush with a self-hosted ntfy distributor, so mentions and whispers can reach you while KIVO ' +
          "isn't open -- no Google/Firebase dependency. Nothing to configure here until that lands.",
      );
      assert.equal(doc.pushCode, 'ntfy');
      assert.deepEqual(doc.sizes, [
        ['16', 'Normal'],
        ['19', 'Large'],
        ['23', 'Extra large'],
      ]);
      assert.equal(doc.sizeLabel, 'Text size');
      assert.deepEqual(doc.contrast, ['checkbox', 'field checkbox-field', 'High contrast', 'LABEL']);
      assert.equal(doc.nonAscii, false);
    }),
  );
});

describe('adding a server', () => {
  it(
    'stores the trimmed entry, redraws the list, resets the form and says so',
    onPage(async (p) => {
      await p.addServer('  Home  ', '  voice.home.test ', '12345');
      assert.equal(await p.storage('kivo.savedServers'), '[{"name":"Home","host":"voice.home.test","port":12345}]');
      assert.equal(await p.status(), 'Added server "Home".');
      assert.deepEqual(await p.texts('#server-list li > span'), ['Home (voice.home.test:12345)']);
      const buttons = await p.page.$$eval('#server-list li button', (all) => all.map((b) => [b.type, b.textContent]));
      assert.deepEqual(buttons, [
        ['button', 'Connect to Home'],
        ['button', 'Remove Home'],
      ]);
      assert.deepEqual(await p.page.$$eval('#add-server-form input', (all) => all.map((i) => i.value)), [
        '',
        '',
        '64738',
      ]);

      await p.addServer('Work', 'work.test', '64738');
      assert.deepEqual(
        (await p.storedServers()).map((s) => s.name),
        ['Home', 'Work'],
      );
      assert.deepEqual(await p.texts('#server-list li > span'), [
        'Home (voice.home.test:12345)',
        'Work (work.test:64738)',
      ]);
    }),
  );

  for (const [what, name, host] of [
    ['a name of blanks only', '   ', 'h.test'],
    ['a host of blanks only', 'Home', '   '],
  ]) {
    it(
      `adds nothing and writes no status for ${what}, keeping what was typed`,
      onPage(async (p) => {
        await p.addServer(name, host, '1');
        assert.equal(await p.storage('kivo.savedServers'), null);
        assert.equal(await p.status(), 'Disconnected.');
        assert.deepEqual(await p.page.$$eval('#add-server-form input', (all) => all.map((i) => i.value)), [
          name,
          host,
          '1',
        ]);
      }),
    );
  }

  it(
    'lets the browser refuse an empty field or a port of 0, 65536 or 1.5 before the page sees the submission',
    onPage(async (p) => {
      await p.page.evaluate(() => {
        window.submits = 0;
        document.getElementById('add-server-form').addEventListener('submit', () => (window.submits += 1), true);
      });
      for (const [name, host, port] of [
        ['A', 'h.test', '0'],
        ['A', 'h.test', '65536'],
        ['A', 'h.test', '1.5'],
        ['A', 'h.test', ''],
        ['', 'h.test', '64738'],
        ['A', '', '64738'],
      ]) {
        await p.addServer(name, host, port);
        const invalid = await p.page.evaluate(() =>
          [...document.querySelectorAll('#add-server-form input')].filter((i) => !i.validity.valid).map((i) => i.id),
        );
        assert.equal(invalid.length, 1, `one field refused for ${JSON.stringify([name, host, port])}`);
      }
      assert.equal(await p.page.evaluate(() => window.submits), 0);
      assert.equal(await p.storage('kivo.savedServers'), null);
      assert.equal(await p.status(), 'Disconnected.');

      await p.addServer('Edge', 'edge.test', '65535');
      assert.equal(await p.page.evaluate(() => window.submits), 1);
      assert.equal((await p.storedServers())[0].port, 65535);
    }),
  );
});

describe('stored servers', () => {
  for (const [what, value] of [
    ['text that is not JSON', '{not json'],
    ['an empty value', ''],
    ['an object', '{"name":"A"}'],
    ['a JSON string', '"servers"'],
    ['null', 'null'],
    [
      'an array of broken entries',
      '[1, null, "x", {"name":"A"}, {"name":"B","host":"b","port":"64738"}, {"name":"C","host":"c","port":0}]',
    ],
  ]) {
    it(
      `shows the empty list for ${what}, and the next add replaces it`,
      onPage({ storage: { 'kivo.savedServers': value } }, async (p) => {
        assert.deepEqual(await p.texts('#server-list li'), [EMPTY_ITEM]);
        assert.equal(await p.status(), 'Disconnected.');
        assert.equal(await p.storage('kivo.savedServers'), value, 'nothing written at start-up');
        await p.addServer('Fresh', 'fresh.test');
        assert.equal(await p.storage('kivo.savedServers'), '[{"name":"Fresh","host":"fresh.test","port":64738}]');
      }),
    );
  }

  it(
    'keeps good entries beside broken ones',
    onPage(
      {
        storage: {
          'kivo.savedServers':
            '[{"name":"A","host":"a.test","port":1}, 7, {"name":"B","host":"b.test","port":65535,"username":"bo"}]',
        },
      },
      async (p) => {
        assert.deepEqual(await p.texts('#server-list li > span'), ['A (a.test:1)', 'B (b.test:65535)']);
      },
    ),
  );

  it(
    'takes an entry out at once on Remove, in place, down to the empty list',
    onPage(
      {
        storage: servers(
          { name: 'A', host: 'a', port: 1 },
          { name: 'B', host: 'b', port: 2 },
          { name: 'C', host: 'c', port: 3 },
        ),
      },
      async (p) => {
        await p.page.click('text=Remove B');
        assert.deepEqual(
          (await p.storedServers()).map((s) => s.name),
          ['A', 'C'],
        );
        assert.deepEqual(await p.texts('#server-list li > span'), ['A (a:1)', 'C (c:3)']);
        await p.page.click('text=Remove C');
        await p.page.click('text=Remove A');
        assert.equal(await p.storage('kivo.savedServers'), '[]');
        assert.deepEqual(await p.texts('#server-list li'), [EMPTY_ITEM]);
        assert.deepEqual(await p.calls(), []);
      },
    ),
  );

  it(
    'passes a stored password on and drops it when the entry is next rewritten',
    onPage(
      { storage: servers({ name: 'Club', host: 'club.test', port: 64738, username: 'ann', password: 'pw1' }) },
      async (p) => {
        await p.page.click('text=Connect to Club');
        assert.deepEqual((await p.calls())[0], {
          name: 'kivo_connect',
          args: { host: 'club.test', port: 64738, username: 'ann', password: 'pw1' },
          settled: true,
        });
        assert.equal(await p.page.evaluate(() => document.getElementById('connect-dialog').open), false);
        await p.state(3);
        assert.equal(
          await p.storage('kivo.savedServers'),
          '[{"name":"Club","host":"club.test","port":64738,"username":"ann"}]',
        );
      },
    ),
  );

  it(
    'remembers the user name in the first of two entries with the same host and port only',
    onPage(async (p) => {
      await p.addServer('First', 'same.test', '5000');
      await p.addServer('Second', 'same.test', '5000');
      await p.page.click('text=Connect to Second');
      await p.page.fill('#conn-username', 'zoe');
      await p.page.click('#connect-form button[type=submit]');
      await p.state(3);
      assert.deepEqual(await p.storedServers(), [
        { name: 'First', host: 'same.test', port: 5000, username: 'zoe' },
        { name: 'Second', host: 'same.test', port: 5000 },
      ]);
    }),
  );

  it(
    'writes nothing when the connected server is no longer in the list',
    onPage({ storage: servers({ name: 'Gone', host: 'gone.test', port: 1, username: 'u' }) }, async (p) => {
      await p.page.click('text=Connect to Gone');
      await p.page.evaluate(() =>
        localStorage.setItem('kivo.savedServers', '[{"name":"Other","host":"other.test","port":1}]'),
      );
      await p.state(3);
      assert.equal(await p.storage('kivo.savedServers'), '[{"name":"Other","host":"other.test","port":1}]');
    }),
  );
});
