// The channel's text chat: the log of what the server and its users write,
// and the field to write back. Messages are HTML from anyone on the server,
// so every node of an entry is made here from plain text (richtext.js); no
// markup of a message ever reaches the document.
import { invoke } from './host.js';
import { byId, errorText, setStatus, textOf } from './dom.js';
import { userName } from './channels.js';
import { connection, isConnected, subscribe } from './store.js';
import { escapeHtml, findLinks, htmlToText, safeUrl } from './richtext.js';

export const MAX_ENTRIES = 500;
// How close to the end, in pixels, still counts as reading the newest.
const BOTTOM_SLACK = 8;

let ownName = '';
let sending = false;
// Whether the log follows the newest entry: true until the user scrolls up.
let following = true;
let scrollPending = false;

function logElement() {
  return byId('chat-log');
}

function clock(date) {
  const two = (n) => String(n).padStart(2, '0');
  const time = document.createElement('time');
  time.className = 'chat-time';
  time.dateTime = date.toISOString();
  time.textContent = `${two(date.getHours())}:${two(date.getMinutes())}`;
  return time;
}

function openLink(url) {
  // checked again at the moment of opening; the host checks it once more
  const safe = safeUrl(url);
  if (!safe) return;
  invoke('host:opener|open_url', { url: safe }).catch((err) => setStatus(`Could not open the link: ${errorText(err)}`));
}

function link(text, url) {
  const anchor = document.createElement('a');
  anchor.className = 'chat-link';
  anchor.href = url;
  anchor.textContent = text;
  anchor.addEventListener('click', (event) => {
    event.preventDefault();
    openLink(url);
  });
  // a middle click would open the address inside the program's own window
  anchor.addEventListener('auxclick', (event) => event.preventDefault());
  return anchor;
}

// Text nodes and links for plain text; line breaks stay in the text (the
// entry keeps them through its white-space style).
function textNodes(text) {
  return findLinks(text).map((piece) => (piece.url ? link(piece.text, piece.url) : document.createTextNode(piece.text)));
}

function span(className, text) {
  const element = document.createElement('span');
  element.className = className;
  element.textContent = text;
  return element;
}

function scheduleScroll() {
  if (!following || scrollPending) return;
  scrollPending = true;
  requestAnimationFrame(() => {
    scrollPending = false;
    if (!following) return;
    const log = logElement();
    log.scrollTop = log.scrollHeight;
  });
}

// Entries wait here for the end of the batch of events they came in: a burst
// builds only the entries the log will keep.
let pending = [];

function flush() {
  const batch = pending.slice(-MAX_ENTRIES);
  pending = [];
  const items = batch.map(({ at, sender, isPrivate, body }) => {
    const item = document.createElement('li');
    item.className = 'chat-entry';
    item.append(clock(at), ' ', span('chat-sender', sender));
    if (isPrivate) item.append(' ', span('chat-private', '(private)'));
    const text = document.createElement('span');
    text.className = 'chat-text';
    text.append(...body());
    item.append(': ', text);
    return item;
  });
  const log = logElement();
  log.append(...items);
  let extra = log.childElementCount - MAX_ENTRIES;
  while (extra-- > 0) log.firstElementChild.remove();
  scheduleScroll();
}

// `body` makes the entry's nodes when it is built.
function addEntry(entry) {
  if (pending.length === 0) queueMicrotask(flush);
  pending.push({ at: new Date(), ...entry });
  // a flood never holds more than the log would keep
  if (pending.length > 2 * MAX_ENTRIES) pending = pending.slice(-MAX_ENTRIES);
}

function senderName(session, fallback = '') {
  const name = typeof session === 'number' ? userName(session) : undefined;
  if (name) return name;
  return fallback || 'Server';
}

export function handleTextMessage(payload) {
  addEntry({
    sender: senderName(payload.session),
    isPrivate: payload.isPrivate === true,
    body: () => textNodes(htmlToText(textOf(payload.message))),
  });
}

export function handlePhotoShared(payload) {
  const url = textOf(payload.url);
  const safe = safeUrl(url);
  addEntry({
    sender: senderName(payload.session, textOf(payload.senderName)),
    body: () => ['shared a photo: ', safe ? link(url, safe) : document.createTextNode(url)],
  });
}

// Follows the connection (the store): entering Connected remembers the own
// name, any other state (and the end of the bridge) ends the conversation.
function chatConnection(now, before) {
  if (now.state === before.state) return;
  if (isConnected()) ownName = textOf(connection().attempt?.username);
  else clearChat();
  byId('chat').hidden = !isConnected();
}

function clearChat() {
  byId('chat').hidden = true;
  pending = [];
  logElement().replaceChildren();
  following = true;
}

async function send() {
  if (sending) return;
  const field = byId('chat-input');
  const typed = field.value;
  if (typed.trim() === '') {
    setStatus('Could not send: the message is empty.');
    return;
  }
  if (!isConnected()) {
    setStatus('Could not send: not connected.');
    return;
  }
  const message = escapeHtml(typed);
  sending = true;
  try {
    await invoke('kivo_send_text', { message });
  } catch (err) {
    // the text stays in the field
    setStatus(`Could not send: ${errorText(err)}`);
    return;
  } finally {
    sending = false;
  }
  // only what was sent leaves the field, not what was typed meanwhile
  if (field.value === typed) field.value = '';
  addEntry({ sender: ownName || 'You', body: () => textNodes(htmlToText(message)) });
}

export function startChat() {
  subscribe(chatConnection);
  const log = logElement();
  log.addEventListener('scroll', () => {
    // entries added or dropped since the last scroll to the end move the
    // view too; only a scroll with none pending tells where the user reads
    if (scrollPending) return;
    following = log.scrollHeight - log.scrollTop - log.clientHeight <= BOTTOM_SLACK;
  });
  byId('chat-form').addEventListener('submit', (event) => {
    event.preventDefault();
    send();
  });
  byId('chat-input').addEventListener('keydown', (event) => {
    // Enter sends, Shift+Enter breaks the line; a composing input method keeps its Enter
    if (event.key !== 'Enter' || event.shiftKey || event.isComposing) return;
    event.preventDefault();
    send();
  });
}
