// The chat's safety cases run inside the page, the same in every engine:
// Chromium (chatsafety.test.js) and WebKitGTK (webkit/runner.py) load this
// module into the built page beside their stand-in for the host
// (window.__kivoTest: deliver(...payloads), calls()) and run one group at a
// time. Each group returns the faults it found, as readable lines.
import { FREEZE_SHAPES, HOSTILE, LINKS_AND_IMAGES, SPOOFS, text } from './chat-cases.js';

const users = [
  { Session: 1, Name: 'alice', ChannelID: 0 },
  { Session: 5, Name: 'bob', ChannelID: 0 },
];

const host = () => window.__kivoTest;
const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));
const frames = () =>
  new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 20))));
const log = () => document.getElementById('chat-log');

// Waits, a task at a time, until `ready()` holds (or the bound passes).
async function until(ready, ms = 10_000) {
  const end = performance.now() + ms;
  while (!ready()) {
    if (performance.now() > end) return false;
    await nextTask();
  }
  return true;
}

function checker() {
  const failures = [];
  const check = (what, actual, expected) => {
    const a = JSON.stringify(actual);
    const e = JSON.stringify(expected);
    if (a !== e) failures.push(`${what}: got ${a.slice(0, 300)}, expected ${e.slice(0, 300)}`);
  };
  return { failures, check };
}

// Connected, bob in the user list, the log empty.
export async function connect(welcome) {
  host().deliver({ type: 'event', event: 'state_change', state: 0 });
  const connected = { type: 'event', event: 'state_change', state: 3, session: 1 };
  if (welcome !== undefined) connected.message = welcome;
  host().deliver({ type: 'event', event: 'users_update', data: JSON.stringify(users) }, connected);
  await frames();
}

function entryText(li) {
  return li.querySelector('.chat-text')?.textContent;
}

// The elements of the log that the page did not make itself, and links to
// anything but http and https.
function foreignElements() {
  const made = {
    LI: ['class'],
    TIME: ['class', 'datetime'],
    SPAN: ['class'],
    A: ['class', 'href'],
    WBR: [],
    BUTTON: ['type', 'class'],
    IMG: ['class', 'alt', 'src'],
  };
  const found = [];
  for (const element of document.querySelectorAll('#chat-log *')) {
    const allowed = made[element.tagName];
    const extra = allowed ? [...element.attributes].map((a) => a.name).filter((n) => !allowed.includes(n)) : [];
    if (!allowed || extra.length > 0) found.push(`${element.tagName} ${extra.join(' ')}`);
    if (element.tagName === 'A' && !/^https?:\/\//.test(element.getAttribute('href')))
      found.push(`A ${element.getAttribute('href')}`);
    if (element.tagName === 'IMG' && !/^data:image\/(png|jpeg|gif);base64,/.test(element.getAttribute('src')))
      found.push(`IMG ${element.getAttribute('src')}`);
  }
  return found;
}

// Whether the link's first character is laid out left of its second (on
// the same line): false when a direction override reversed it.
function readsLeftToRight(anchor) {
  const walker = document.createTreeWalker(anchor, NodeFilter.SHOW_TEXT);
  let node = walker.nextNode();
  while (node && node.length < 2) node = walker.nextNode();
  if (!node) return true;
  const box = (at) => {
    const range = document.createRange();
    range.setStart(node, at);
    range.setEnd(node, at + 1);
    return range.getBoundingClientRect();
  };
  const [a, b] = [box(0), box(1)];
  return Math.abs(a.top - b.top) > 2 || a.left < b.left;
}

// Each link of the entry as [shown, host beside or null, what a click asks
// to open], the question cancelled each time.
async function linksOf(li, check, what) {
  const found = [];
  for (const anchor of li.querySelectorAll('a.chat-link')) {
    const beside = anchor.nextSibling?.nextSibling;
    const hostText = beside?.classList?.contains('chat-link-host') ? beside.textContent.replace(/^\(|\)$/g, '') : null;
    if (!readsLeftToRight(anchor)) check(`${what}: the link reads left to right`, 'reversed', 'in order');
    anchor.click();
    const dialog = document.getElementById('open-link-dialog');
    const asked = dialog?.open ? document.getElementById('open-link-address').textContent : null;
    if (dialog?.open) {
      check(`${what}: the question's host`, document.getElementById('open-link-host').textContent, new URL(asked).host);
      check(`${what}: the focus starts on Cancel`, document.activeElement?.id, 'open-link-cancel');
      document.getElementById('open-link-cancel').click();
    }
    found.push([anchor.textContent, hostText, asked]);
  }
  return found;
}

const opened = () =>
  host()
    .calls()
    .filter((c) => c.name === 'host:opener|open_url')
    .map((c) => c.args.url);

export async function hostile() {
  const { failures, check } = checker();
  await connect();
  const before = host().calls().length;
  const outside = [...document.querySelectorAll('body *')]
    .filter((e) => !e.closest('#chat-log'))
    .map((e) => e.tagName)
    .join();
  host().deliver(...HOSTILE.map(([, message]) => text(message)));
  await frames();
  // a pointer over the entries and a click, as a curious user's would be
  for (const span of log().querySelectorAll('.chat-text')) {
    span.dispatchEvent(new MouseEvent('mouseover', { bubbles: true }));
    span.click();
  }
  await frames();
  check(
    'the entries',
    [...log().children].map(entryText),
    HOSTILE.map(([, , shown]) => shown),
  );
  check('no script ran', window.__pwned, undefined);
  check('no command was called', host().calls().slice(before), []);
  check('no foreign element', foreignElements(), []);
  check(
    'nothing appeared outside the log',
    [...document.querySelectorAll('body *')]
      .filter((e) => !e.closest('#chat-log'))
      .map((e) => e.tagName)
      .join(),
    outside,
  );
  check('no link to anything', log().querySelectorAll('a').length, 0);
  return failures;
}

async function linkCases(cases) {
  const { failures, check } = checker();
  for (const [what, message, shown, links, images] of cases) {
    await connect();
    host().deliver(text(message));
    await frames();
    const li = log().lastElementChild;
    check(`${what}: the entry`, li && entryText(li), shown);
    if (!li) continue;
    check(`${what}: the links`, await linksOf(li, check, what), links);
    const toggles = [...li.querySelectorAll('button.chat-image-toggle')];
    for (const toggle of toggles) toggle.click();
    const shownImages = [...li.querySelectorAll('img.chat-image')];
    check(
      `${what}: the images shown`,
      shownImages.map((i) => i.getAttribute('src')),
      images ?? [],
    );
    if (!(await until(() => shownImages.every((i) => i.complete))))
      check(`${what}: the images load`, 'waiting', 'loaded');
    for (const image of shownImages) {
      check(`${what}: an image decodes`, image.naturalWidth > 0, true);
      check(`${what}: an image fits the log`, image.getBoundingClientRect().width <= log().clientWidth, true);
    }
    check(`${what}: no foreign element`, foreignElements(), []);
  }
  const fetched = performance
    .getEntriesByType('resource')
    .map((r) => r.name)
    .filter((n) => !n.startsWith(location.origin));
  check('nothing was fetched from elsewhere', fetched, []);
  return failures;
}

export const spoofs = () => linkCases(SPOOFS);
export const linksAndImages = () => linkCases(LINKS_AND_IMAGES);

// Open in browser hands exactly the link's target to the host, once; the
// target shows below the log on hover and on keyboard focus.
export async function opening() {
  const { failures, check } = checker();
  await connect();
  host().deliver(text('<a href="https://evil.test/a">https://www.bank.com</a> and https://example.org/b'));
  await frames();
  const [spoof, plain] = log().querySelectorAll('a.chat-link');
  const line = document.getElementById('chat-link-target');
  spoof.dispatchEvent(new MouseEvent('mouseover', { bubbles: true }));
  check('the target on hover', [line.hidden, line.textContent], [false, 'https://evil.test/a']);
  spoof.dispatchEvent(new MouseEvent('mouseout', { bubbles: true }));
  check('the target after the pointer left', line.hidden, true);
  plain.focus();
  check('the target on focus', [line.hidden, line.textContent], [false, 'https://example.org/b']);
  plain.blur();
  check('the target after the focus left', line.hidden, true);
  const before = opened().length;
  spoof.click();
  const dialog = document.getElementById('open-link-dialog');
  check(
    'the question',
    [
      dialog.open,
      document.getElementById('open-link-address').textContent,
      document.getElementById('open-link-host').textContent,
    ],
    [true, 'https://evil.test/a', 'evil.test'],
  );
  check(
    'the buttons',
    [...dialog.querySelectorAll('button')].map((b) => b.textContent),
    ['Cancel', 'Open in browser'],
  );
  check('nothing opened while asking', opened().slice(before), []);
  document.getElementById('open-link-confirm').click();
  await nextTask();
  check(
    'Open in browser opens the target once',
    [dialog.open, opened().slice(before)],
    [false, ['https://evil.test/a']],
  );
  return failures;
}

// The server's welcome text is the first entry after Connected, by the
// chat's rules.
export async function welcome() {
  const { failures, check } = checker();
  await connect(
    '<b>Welcome</b> to <a href="https://home.test/">our server</a><script>window.__pwned=1</script><img src=x onerror="window.__pwned=1">',
  );
  host().deliver(text('first'));
  await frames();
  check(
    'the welcome, then the message',
    [...log().children].map((li) => [li.querySelector('.chat-sender').textContent, entryText(li)]),
    [
      ['Server', 'Welcome to our server (home.test)[image: x]'],
      ['bob', 'first'],
    ],
  );
  check('no script ran', window.__pwned, undefined);
  await connect('');
  check('an empty welcome adds nothing', log().children.length, 0);
  return failures;
}

// Shows one freeze shape of about `size` characters and returns the time
// it took until the message was laid out, and whether a message sent after
// it arrived too.
export async function freeze(shape, size) {
  await connect();
  const make = FREEZE_SHAPES.find(([name]) => name === shape)[1];
  const message = make(size);
  const started = performance.now();
  host().deliver(text(message), text('after it'));
  await nextTask();
  // reading the layout makes the engine lay the entry out now
  void log().scrollHeight;
  void log().lastElementChild?.getBoundingClientRect();
  const ms = performance.now() - started;
  await frames();
  const entries = [...log().children].map(entryText);
  return { ms, length: message.length, entries: entries.length, last: entries[entries.length - 1] };
}

export const shapes = () => FREEZE_SHAPES.map(([name]) => name);
