// The channel's text chat: the log of what the server and its users write,
// and the field to write back. Messages are HTML from anyone on the server,
// so every node of an entry is made here from plain text (richtext.js); no
// markup of a message ever reaches the document.
import { invoke } from './host.js';
import { byId, errorText, setStatus, textOf } from './dom.js';
import { userName } from './channels.js';
import {
  MAX_SHOWN_TEXT,
  escapeHtml,
  findLinks,
  htmlToText,
  parseMessage,
  safeUrl,
  shownAddress,
  wordChunks,
} from './richtext.js';
import { askToOpen } from './opendialog.js';
import { STATE, connection, isConnected, subscribe } from './store.js';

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

// Text with a place to break inside every long word (see wordChunks): one
// text node, or text nodes with <wbr> between them.
function breakable(text) {
  const chunks = wordChunks(text);
  if (chunks.length === 1) return [document.createTextNode(text)];
  const nodes = [];
  for (const chunk of chunks) {
    if (nodes.length > 0) nodes.push(document.createElement('wbr'));
    nodes.push(document.createTextNode(chunk));
  }
  return nodes;
}

// A link shows `shown`; a click (handled once for the whole log) asks before
// `url` goes to the browser.
function link(shown, url) {
  const anchor = document.createElement('a');
  anchor.className = 'chat-link';
  anchor.href = url;
  anchor.append(...breakable(shown));
  return anchor;
}

// The source of each image placeholder's image, until it is shown.
const imageSources = new WeakMap();

function imagePlaceholder(src) {
  const toggle = document.createElement('button');
  toggle.type = 'button';
  toggle.className = 'chat-image-toggle';
  toggle.textContent = '[image]';
  imageSources.set(toggle, src);
  return toggle;
}

function showImage(toggle) {
  const src = imageSources.get(toggle);
  if (!src) return;
  const image = document.createElement('img');
  image.className = 'chat-image';
  image.alt = 'Image from the message';
  image.src = src;
  toggle.replaceWith(image);
}

function pieceNodes(piece) {
  if (piece.omitted) return [' ', span('chat-omitted', `[${piece.omitted} more characters not shown]`)];
  if (piece.image) return [imagePlaceholder(piece.image)];
  if (piece.imageAddress !== undefined) return [span('chat-image-address', `[image: ${piece.imageAddress}]`, true)];
  if (!piece.url) return breakable(piece.text);
  if (piece.host === undefined) return [link(piece.shown ?? piece.text, piece.url)];
  const nodes = [link(piece.text, piece.url)];
  if (piece.host) nodes.push(' ', span('chat-link-host', `(${piece.host})`));
  return nodes;
}

// Text nodes and links for plain text; line breaks stay in the text (the
// entry keeps them through its white-space style).
function textNodes(text) {
  return findLinks(text).flatMap(pieceNodes);
}

// The nodes of a message as another client wrote it: its text, the
// addresses in it, its own links and its images (richtext.js parseMessage).
function messageNodes(html) {
  return parseMessage(html).flatMap(pieceNodes);
}

function span(className, text, breaks = false) {
  const element = document.createElement('span');
  element.className = className;
  if (breaks) element.append(...breakable(text));
  else element.textContent = text;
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
    body: () => messageNodes(textOf(payload.message)),
  });
}

export function handlePhotoShared(payload) {
  const url = textOf(payload.url);
  const safe = safeUrl(url);
  addEntry({
    sender: senderName(payload.session, textOf(payload.senderName)),
    body: () => [
      'shared a photo: ',
      ...(safe ? [link(shownAddress(url, safe), safe)] : breakable(url.slice(0, MAX_SHOWN_TEXT))),
      ...(url.length > MAX_SHOWN_TEXT ? pieceNodes({ omitted: url.length - MAX_SHOWN_TEXT }) : []),
    ],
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

// The server's welcome text, on the state change to Connected, is the log's
// first entry.
export function showWelcome(payload) {
  const text = textOf(payload?.message);
  if (payload?.state !== STATE.CONNECTED || !isConnected() || text === '') return;
  addEntry({ sender: 'Server', body: () => messageNodes(text) });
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

// The target of the link under the pointer or with the keyboard focus,
// shown below the log as a browser shows it in its status bar.
function linkTargetLine() {
  let line = document.getElementById('chat-link-target');
  if (!line) {
    line = document.createElement('p');
    line.id = 'chat-link-target';
    line.className = 'chat-link-target';
    line.hidden = true;
    logElement().after(line);
  }
  return line;
}

function showLinkTarget(event) {
  const anchor = event.target.closest?.('a.chat-link');
  const line = linkTargetLine();
  if (!anchor) {
    line.hidden = true;
    return;
  }
  line.textContent = anchor.getAttribute('href');
  line.hidden = false;
}

function hideLinkTarget(event) {
  // moving within the same link keeps its target shown
  if (event.relatedTarget && event.target.closest?.('a.chat-link')?.contains(event.relatedTarget)) return;
  linkTargetLine().hidden = true;
}

export function startChat() {
  subscribe(chatConnection);
  const log = logElement();
  linkTargetLine();
  log.addEventListener('mouseover', showLinkTarget);
  log.addEventListener('focusin', showLinkTarget);
  log.addEventListener('mouseout', hideLinkTarget);
  log.addEventListener('focusout', hideLinkTarget);
  log.addEventListener('click', (event) => {
    const toggle = event.target.closest?.('button.chat-image-toggle');
    if (toggle) {
      showImage(toggle);
      return;
    }
    const anchor = event.target.closest?.('a.chat-link');
    if (!anchor) return;
    event.preventDefault();
    askToOpen(anchor.getAttribute('href'));
  });
  // a middle click would open the address inside the program's own window
  log.addEventListener('auxclick', (event) => {
    if (event.target.closest?.('a')) event.preventDefault();
  });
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
