// The chat: the log of "text_message" and "photo_shared" events, hostile
// messages among them, and the send flow with its errors.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';
import { SHOTS, servers, useRig } from './harness.js';
import { HOSTILE, RUN } from './chat-cases.js';
import { MAX_IMAGES } from '../src/richtext.js';

const rig = useRig();
// Every page has a saved server with alice's name, so a click connects.
const saved = servers({ name: 'Home', host: 'home.test', port: 64738, username: 'alice' });
const onPage = (body, extra = {}) => rig({ storage: { ...saved, ...extra } }, body);

const ME = 'alice';
const users = [
  { Session: 1, Name: ME, ChannelID: 0 },
  { Session: 5, Name: 'bob', ChannelID: 0 },
];
const text = (message, extra = {}) => ({ type: 'event', event: 'text_message', session: 5, message, ...extra });

// Connected as alice with bob in the list.
async function connect(p) {
  await p.page.click('text=Connect to Home');
  await p.answer('kivo_get_users', { value: users });
  await p.deliver({ type: 'event', event: 'users_update', data: JSON.stringify(users) });
  await p.state(3);
  await p.settleDown();
}

// Every entry as [sender, private mark, text].
async function entries(p) {
  await p.settleDown();
  return p.page.$$eval('#chat-log > li', (items) =>
    items.map((li) => [
      li.querySelector('.chat-sender')?.textContent,
      li.querySelector('.chat-private') ? 'private' : '',
      li.querySelector('.chat-text')?.textContent,
    ]),
  );
}

// The elements of the log that the page did not make itself, and links to
// anything but http and https.
async function foreignElements(p) {
  return p.page.evaluate(() => {
    const made = {
      LI: ['class'],
      TIME: ['class', 'datetime'],
      SPAN: ['class'],
      A: ['class', 'href'],
      WBR: [],
      BUTTON: ['type', 'class'],
    };
    const found = [];
    for (const element of document.querySelectorAll('#chat-log *')) {
      const allowed = made[element.tagName];
      const extra = allowed ? [...element.attributes].map((a) => a.name).filter((n) => !allowed.includes(n)) : [];
      if (!allowed || extra.length > 0) found.push(`${element.tagName} ${extra.join(' ')}`);
      if (element.tagName === 'A' && !/^https?:\/\//.test(element.getAttribute('href')))
        found.push(`A ${element.getAttribute('href')}`);
    }
    return found;
  });
}

// Waits two frames and a task, so that an image's error event, a style or a
// loaded frame would have had its turn.
const quiet = (p) =>
  p.page.evaluate(
    () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 50)))),
  );

// What the page must show when a message attacks it (shared with the WebKitGTK runner).
describe('hostile messages', () => {
  it(
    'run no script, call no command and put no element of theirs in the document',
    onPage(async (p) => {
      await connect(p);
      const before = (await p.calls()).length;
      const documentTags = () =>
        p.page.evaluate(() =>
          [...document.querySelectorAll('body *')]
            .filter((e) => !e.closest('#chat-log'))
            .map((e) => e.tagName)
            .join(),
        );
      const outside = await documentTags();
      for (const [, message] of HOSTILE) await p.deliver(text(message));
      // a pointer over the entries, as a curious user's would be
      await p.page.hover('#chat-log .chat-text >> nth=-2');
      await p.page.click('#chat-log .chat-text >> nth=2');
      await quiet(p);
      assert.deepEqual(
        (await entries(p)).map(([, , shown]) => shown),
        HOSTILE.map(([, , shown]) => shown),
      );
      assert.equal(await p.page.evaluate(() => window.__pwned), undefined, 'no script ran');
      assert.deepEqual((await p.calls()).slice(before), [], 'no command was called');
      assert.deepEqual(await foreignElements(p), []);
      assert.equal(await documentTags(), outside, 'nothing appeared outside the log');
      assert.equal(await p.page.locator('#chat-log a').count(), 0, 'no link to anything');
      assert.ok(await p.visible('#chat-log'));
    }),
  );

  it(
    'shows a message of a mebibyte as text, and 10 000 in one burst keep the last 500 and the page responsive',
    onPage(async (p) => {
      await connect(p);
      const before = (await p.calls()).length;
      const big = `<img src=x onerror="${RUN}"><b>x</b>&lt;`.repeat(24_000);
      assert.ok(big.length >= 1 << 20);
      await p.deliver(text(big));
      await quiet(p);
      const [[, , shown]] = await entries(p);
      // the first images are named, the rest left out
      assert.equal(shown, '[image: x]x<'.repeat(MAX_IMAGES) + 'x<'.repeat(24_000 - MAX_IMAGES));
      await p.page.evaluate((run) => {
        const burst = Array.from({ length: 10_000 }, (_, i) => ({
          type: 'event',
          event: 'text_message',
          session: i % 2 ? 5 : 1,
          message: `<img src=x onerror="${run}">m${i}`,
        }));
        window.__kivoTest.deliver(...burst);
      }, RUN);
      await quiet(p);
      const log = await entries(p);
      assert.equal(log.length, 500);
      assert.deepEqual(log[0], [ME, '', '[image: x]m9500']);
      assert.deepEqual(log[499], ['bob', '', '[image: x]m9999']);
      assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
      assert.deepEqual((await p.calls()).slice(before), []);
      assert.deepEqual(await foreignElements(p), []);
      // still answers input: a message typed now goes out
      await p.page.fill('#chat-input', 'still here');
      await p.page.press('#chat-input', 'Enter');
      assert.deepEqual((await p.calls()).slice(before), [
        { name: 'kivo_send_text', args: { message: 'still here' }, settled: true },
      ]);
      // and follows the newest entry
      await quiet(p);
      assert.ok(
        await p.page.$eval('#chat-log', (e) => e.scrollHeight - e.scrollTop - e.clientHeight < 8),
        JSON.stringify(await p.page.$eval('#chat-log', (e) => [e.scrollHeight, e.scrollTop, e.clientHeight])),
      );
    }),
  );
});

describe('the log', () => {
  it(
    'shows time, sender by session, a private mark and the text with its breaks, and is a polite live region',
    onPage(async (p) => {
      await connect(p);
      await p.deliver(
        text('<p>Hello <i>all</i></p><p>line two</p>'),
        text('psst', { isPrivate: true }),
        text('from nobody', { session: undefined }),
        text('from a stranger', { session: 99 }),
        text(42),
      );
      assert.deepEqual(await entries(p), [
        ['bob', '', 'Hello all\nline two'],
        ['bob', 'private', 'psst'],
        ['Server', '', 'from nobody'],
        ['Server', '', 'from a stranger'],
        ['bob', '', ''],
      ]);
      const time = await p.page.locator('#chat-log time').first().textContent();
      assert.match(time, /^\d\d:\d\d$/);
      assert.deepEqual(await p.page.$eval('#chat-log', (e) => [e.getAttribute('role'), e.getAttribute('aria-live')]), [
        'log',
        'polite',
      ]);
    }),
  );

  it(
    'opens http and https addresses on a click and a yes only, through the URL-opening facility, and never navigates',
    onPage(async (p) => {
      await connect(p);
      const requests = [];
      p.page.on('request', (r) => requests.push(r.url()));
      await p.deliver(
        text('see <a href="https://evil.test/">https://example.org/a?b=1&amp;c=2</a>. and javascript:alert(1)'),
        {
          type: 'event',
          event: 'photo_shared',
          photoId: 'p1',
          session: 5,
          senderName: 'Bob <b>',
          url: 'https://photos.test/p1.jpg',
        },
        {
          type: 'event',
          event: 'photo_shared',
          photoId: 'p2',
          session: 77,
          senderName: 'Carol <i>x</i>',
          url: 'javascript:alert(1)',
        },
      );
      // the message's own link keeps its target, and its real host shows beside it
      assert.deepEqual(await entries(p), [
        ['bob', '', 'see https://example.org/a?b=1&c=2 (evil.test). and javascript:alert(1)'],
        ['bob', '', 'shared a photo: https://photos.test/p1.jpg'],
        ['Carol <i>x</i>', '', 'shared a photo: javascript:alert(1)'],
      ]);
      assert.deepEqual(
        await p.page.$$eval('#chat-log a', (as) => as.map((a) => [a.textContent, a.getAttribute('href')])),
        [
          ['https://example.org/a?b=1&c=2', 'https://evil.test/'],
          ['https://photos.test/p1.jpg', 'https://photos.test/p1.jpg'],
        ],
      );
      const before = (await p.calls()).length;
      const page = p.page.url();
      const asked = () =>
        p.page.$eval('#open-link-dialog', (d) => [
          d.open,
          document.getElementById('open-link-address').textContent,
          document.activeElement.id,
        ]);
      await p.page.click('text=https://example.org/a?b=1&c=2');
      assert.deepEqual(await asked(), [true, 'https://evil.test/', 'open-link-cancel']);
      await p.page.click('#open-link-confirm');
      await p.page.click('text=https://photos.test/p1.jpg', { button: 'middle' });
      await p.page.click('text=https://photos.test/p1.jpg');
      assert.deepEqual(await asked(), [true, 'https://photos.test/p1.jpg', 'open-link-cancel']);
      // Escape and Cancel open nothing
      await p.page.keyboard.press('Escape');
      assert.deepEqual((await asked()).slice(0, 1), [false]);
      await p.page.click('text=https://photos.test/p1.jpg');
      await p.page.click('#open-link-cancel');
      await p.page.click('text=https://photos.test/p1.jpg');
      await p.page.keyboard.press('Enter');
      assert.deepEqual(
        (await p.calls()).slice(before).map((c) => [c.name, c.args]),
        [['host:opener|open_url', { url: 'https://evil.test/' }]],
        'Enter on the focused Cancel opens nothing either',
      );
      await p.page.click('text=https://photos.test/p1.jpg');
      await p.page.click('#open-link-confirm');
      assert.deepEqual(
        (await p.calls()).slice(before).map((c) => [c.name, c.args]),
        [
          ['host:opener|open_url', { url: 'https://evil.test/' }],
          ['host:opener|open_url', { url: 'https://photos.test/p1.jpg' }],
        ],
      );
      assert.equal(p.page.url(), page);
      assert.deepEqual(requests, [], 'nothing was fetched');
      assert.deepEqual(await foreignElements(p), []);
    }),
  );

  it(
    'follows the newest entry unless the user has scrolled up, and empties when the connection ends',
    onPage(async (p) => {
      await connect(p);
      const atEnd = () => p.page.$eval('#chat-log', (e) => e.scrollHeight - e.scrollTop - e.clientHeight < 8);
      const frame = () =>
        p.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      await p.deliver(...Array.from({ length: 60 }, (_, i) => text(`line ${i}`)));
      await frame();
      assert.ok(await atEnd());
      await p.page.$eval('#chat-log', (e) => {
        e.scrollTop = 0;
        e.dispatchEvent(new Event('scroll'));
      });
      await p.deliver(text('while reading back'));
      await frame();
      assert.equal(await p.page.$eval('#chat-log', (e) => e.scrollTop), 0);
      await p.page.$eval('#chat-log', (e) => {
        e.scrollTop = e.scrollHeight;
        e.dispatchEvent(new Event('scroll'));
      });
      await p.deliver(text('back at the end'));
      await frame();
      assert.ok(await atEnd());

      for (const end of [
        { type: 'event', event: 'state_change', state: 0 },
        { type: 'event', event: 'state_change', state: 4 },
        { event: 'bridge_terminated' },
      ]) {
        await p.state(3);
        await p.deliver(text('before the end'));
        assert.equal((await entries(p)).length > 0, true);
        await p.deliver(end);
        assert.deepEqual(await entries(p), [], JSON.stringify(end));
      }
    }),
  );
});

describe('sending', () => {
  it(
    'sends on Enter or Send as escaped HTML, breaks the line on Shift+Enter, and shows the message as typed',
    onPage(async (p) => {
      await connect(p);
      const before = (await p.calls()).length;
      await p.page.click('#chat-input');
      await p.page.keyboard.type('1 < 2 & "q" \'s\'');
      await p.page.keyboard.press('Shift+Enter');
      await p.page.keyboard.type('<b>not bold</b>');
      assert.equal(await p.page.inputValue('#chat-input'), '1 < 2 & "q" \'s\'\n<b>not bold</b>');
      assert.deepEqual((await p.calls()).slice(before), [], 'Shift+Enter sends nothing');
      await p.page.keyboard.press('Enter');
      await p.page.fill('#chat-input', 'by button');
      await p.page.click('#chat-form button[type=submit]');
      assert.deepEqual(
        (await p.calls()).slice(before).map((c) => [c.name, c.args]),
        [
          ['kivo_send_text', { message: '1 &lt; 2 &amp; &quot;q&quot; &#39;s&#39;<br>&lt;b&gt;not bold&lt;/b&gt;' }],
          ['kivo_send_text', { message: 'by button' }],
        ],
      );
      assert.equal(await p.page.inputValue('#chat-input'), '');
      assert.deepEqual(await entries(p), [
        [ME, '', '1 < 2 & "q" \'s\'\n<b>not bold</b>'],
        [ME, '', 'by button'],
      ]);
      assert.deepEqual(await foreignElements(p), []);
    }),
  );

  it(
    'refuses an empty message, one the server finds too long and one when not connected on the status line, and keeps the text',
    onPage(async (p) => {
      await connect(p);
      const sends = async () => (await p.names()).filter((n) => n === 'kivo_send_text').length;
      await p.page.fill('#chat-input', '  \n ');
      await p.page.press('#chat-input', 'Enter');
      assert.equal(await p.status(), 'Could not send: the message is empty.');
      assert.equal(await p.page.inputValue('#chat-input'), '  \n ');
      assert.equal(await sends(), 0);

      await p.answer('kivo_send_text', { error: 'message too long for this server' });
      await p.page.fill('#chat-input', 'x'.repeat(6000));
      await p.page.press('#chat-input', 'Enter');
      assert.equal(await p.status(), 'Could not send: message too long for this server');
      assert.equal(await p.page.inputValue('#chat-input'), 'x'.repeat(6000));
      assert.equal(await sends(), 1);

      await p.state(0);
      await p.page.evaluate(() => {
        // the field is in the hidden block now; a submit that still comes is refused
        document.getElementById('chat-form').requestSubmit();
      });
      assert.equal(await p.status(), 'Could not send: not connected.');
      assert.equal(await p.page.inputValue('#chat-input'), 'x'.repeat(6000), 'what was typed outlives the connection');
      assert.equal(await sends(), 1);
      assert.deepEqual(await entries(p), []);
    }),
  );

  it(
    'sends one message at a time and keeps what was typed while it was on its way',
    onPage(async (p) => {
      await connect(p);
      await p.answer('kivo_send_text', { hold: true });
      await p.page.fill('#chat-input', 'first');
      await p.page.press('#chat-input', 'Enter');
      await p.page.press('#chat-input', 'Enter');
      await p.page.fill('#chat-input', 'first and more');
      assert.deepEqual(
        (await p.names()).filter((n) => n === 'kivo_send_text'),
        ['kivo_send_text'],
      );
      await p.settle('kivo_send_text');
      assert.equal(await p.page.inputValue('#chat-input'), 'first and more');
      assert.deepEqual(await entries(p), [[ME, '', 'first']]);
    }),
  );
});

describe('screenshots', () => {
  for (const [look, extra] of [
    ['light', {}],
    ['high-contrast', { 'kivo.accessibilityPrefs': '{"textSize":16,"highContrast":true}' }],
  ]) {
    it(
      `takes the chat in the ${look} look`,
      onPage(async (p) => {
        await connect(p);
        await p.deliver(
          text('<p>Hello <b>everyone</b>, can you hear me?</p><p>The notes: https://example.org/notes</p>'),
          text('brb', { isPrivate: true }),
          {
            type: 'event',
            event: 'photo_shared',
            photoId: 'p1',
            session: 5,
            senderName: 'bob',
            url: 'https://photos.example/p1.jpg',
          },
          text('&lt;script&gt; shows as text<script>alert(1)</script>', { session: undefined }),
        );
        await p.page.fill('#chat-input', 'Loud and clear');
        await p.page.press('#chat-input', 'Enter');
        await p.page.fill('#chat-input', 'typing a reply');
        fs.mkdirSync(SHOTS, { recursive: true });
        const file = path.join(SHOTS, `chat-${look}.png`);
        await p.page.locator('#chat-log').scrollIntoViewIfNeeded();
        await p.page.screenshot({ path: file, fullPage: true, animations: 'disabled' });
        assert.ok(fs.statSync(file).size > 1000);
      }, extra),
    );
  }
});
