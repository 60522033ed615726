// The connected view's lists: channels and users as the sidecar gives them,
// the echo-test user as a toggle for the talk target, and joining a channel
// with the mark on the one the own user is in.
//
// renderChannels and renderUsers take a new list at once (what the page
// knows, the own channel and flags in the store, follow it in the same
// turn), and draw it at the next animation frame: however many table events
// arrive meanwhile, each list is drawn once per frame, with no layout read.
// Items are kept by channel ID and user session: an item whose content is as
// before stays as it is (a table that comes again, as the one fetched after
// the ServerSync does, changes nothing), a changed one is built anew, and
// only what is out of place moves.
import { button, byId, errorText, placeChildren, setStatus, textOf } from './dom.js';
import { invoke } from './host.js';
import { connection, subscribe, update } from './store.js';
import { markItem } from './talking.js';
import { theReconnector } from './reconnect.js';
import { addUserVolume, buildWaitingControls, noteUserListed } from './uservolume.js';

export const TARGET_NORMAL = 0;
const TARGET_ECHO_TEST = 30;
const ECHO_TEST_NAME = 'Echo Test';

let selectedTalkTarget = TARGET_NORMAL;
let shownUsers = [];
let shownChannels = [];
// What the next frame draws: the lists that came since the last one.
const due = { channels: false, users: false };
let frameAsked = false;
// Told after each drawing of either list, with both lists' data.
let drawnListener = null;
// Whether the lists are shown: hidden (the tree shows instead), a list that
// came is kept undrawn, and drawn at once when the lists show again, so a
// large server costs one view's drawing, not two.
let listsShown = true;
const undrawn = { channels: false, users: false };

export function onListsDrawn(listener) {
  drawnListener = listener;
}

const isChannelId = (id) => Number.isInteger(id) && id >= 0 && id <= 0xffffffff;

// Asks the server to move the own user into the channel; the mark moves when
// the users update says it has.
export function joinChannel(channelId) {
  return invoke('kivo_join_channel', { channelId }).catch((err) =>
    setStatus(`Could not join channel: ${errorText(err)}`),
  );
}

function askFrame() {
  if (frameAsked) return;
  frameAsked = true;
  requestAnimationFrame(drawDue);
}

function drawDue() {
  frameAsked = false;
  if (listsShown) {
    if (due.channels) drawChannels();
    if (due.users) drawUsers();
  } else {
    undrawn.channels ||= due.channels;
    undrawn.users ||= due.users;
    // what a drawing sends and keeps for each user is done all the same
    if (due.users) for (const user of shownUsers) noteUserListed(user);
  }
  if (due.channels || due.users) drawnListener?.(shownChannels, shownUsers);
  due.channels = false;
  due.users = false;
}

// Shows or hides the lists for the drawing: lists that came while they were
// hidden are drawn at once when they show, each in one batch.
export function setListsShown(shown) {
  listsShown = shown;
  if (!shown) return;
  if (undrawn.channels) drawChannels();
  if (undrawn.users) drawUsers();
  undrawn.channels = false;
  undrawn.users = false;
}

// The mark on the own channel's item; ids are compared as the dataset holds them.
function markCurrentChannel() {
  const own = connection().channel;
  const ownText = own === null ? null : String(own);
  for (const control of byId('channel-list').querySelectorAll('[data-channel-id]')) {
    const current = control.dataset.channelId === ownText;
    if (current === control.hasAttribute('aria-current')) continue;
    if (current) control.setAttribute('aria-current', 'true');
    else control.removeAttribute('aria-current');
  }
}

// One channel's item: a button that joins it, or its text alone when the
// server says this user may not enter or its id is unusable.
function channelItem(channel) {
  const name = textOf(channel?.Name);
  const description = textOf(channel?.Description);
  const label = description === '' ? name : `${name} -- ${description}`;
  const item = document.createElement('li');
  const id = channel?.ID;
  if (!isChannelId(id)) {
    item.textContent = label;
  } else if (channel.CanEnter === false) {
    // the server says this user may not enter: shown, not offered
    item.textContent = label;
    item.dataset.channelId = String(id);
    item.dataset.canEnter = 'false';
  } else {
    const control = button(label, () => joinChannel(id));
    control.className = 'channel-btn';
    control.dataset.channelId = String(id);
    item.append(control);
  }
  return item;
}

// The items drawn, by key: {item, content} with the content they were built
// from; a key that comes twice in one list gets a fresh item each time.
const drawnChannels = new Map();
const drawnUsers = new Map();

// The list's items for `entries`, in order: an item built from the same
// content is kept (and handed to `kept`), any other is built.
function keptItems(drawn, entries, keyOf, contentOf, build, kept = () => {}) {
  const next = new Map();
  const items = entries.map((entry, index) => {
    const key = keyOf(entry, index);
    const content = contentOf(entry);
    const old = next.has(key) ? undefined : drawn.get(key);
    let item;
    if (old !== undefined && old.content === content) {
      item = old.item;
      kept(entry, item);
    } else {
      item = build(entry, index);
    }
    if (!next.has(key)) next.set(key, { item, content });
    return item;
  });
  drawn.clear();
  for (const [key, value] of next) drawn.set(key, value);
  return items;
}

// Beyond this many insertions and removals a list is drawn as one batch.
const FEW_CHANGES = 64;

// Puts exactly `items` into `list`, in order: a few changes as moves of what
// is out of place alone, more as one batch; the focus stays on an element
// that stays in the list.
function placeItems(list, items) {
  const focused = list.contains(document.activeElement) ? document.activeElement : null;
  const keep = new Set(items);
  const staying = [];
  let changes = 0;
  for (const child of list.children) {
    if (keep.has(child)) staying.push(child);
    else changes += 1;
  }
  // the moves the walk below makes: an item moved leaves its old place
  const moved = new Set();
  for (let i = 0, at = 0; i < items.length && changes <= FEW_CHANGES; i += 1) {
    while (at < staying.length && moved.has(staying[at])) at += 1;
    if (staying[at] === items[i]) at += 1;
    else {
      moved.add(items[i]);
      changes += 1;
    }
  }
  if (changes > FEW_CHANGES) {
    list.replaceChildren(...items);
  } else if (changes > 0) {
    placeChildren(list, items);
  }
  if (focused?.isConnected && document.activeElement !== focused) focused.focus();
}

const channelKey = (channel, index) => (isChannelId(channel?.ID) ? `c${channel.ID}` : `x${index}`);
const channelContent = (channel) =>
  `${textOf(channel?.Name)}\n${textOf(channel?.Description)}\n${channel?.CanEnter === false}`;

function drawChannels() {
  const list = byId('channel-list');
  const focused = list.contains(document.activeElement) ? document.activeElement.dataset.channelId : undefined;
  const items = keptItems(drawnChannels, shownChannels, channelKey, channelContent, channelItem);
  placeItems(list, items);
  markCurrentChannel();
  // keyboard users keep their place on the channel they were on
  if (focused !== undefined && !list.contains(document.activeElement)) {
    list.querySelector(`.channel-btn[data-channel-id="${focused}"]`)?.focus();
  }
}

// Where the own user is by the lists last taken, for putting a lost call
// back: the channel's id and name, its path of names from the root, and the
// own mute and deafen; null while the own user is not placed.
export function ownWhereabouts() {
  const { channel, selfMute, selfDeaf } = connection();
  if (channel === null) return null;
  const byId = new Map(shownChannels.filter((c) => isChannelId(c?.ID)).map((c) => [c.ID, c]));
  const path = [];
  // bounded by the table's size, so a cycle of parents ends
  for (let id = channel; id !== 0 && byId.has(id) && path.length <= byId.size; id = byId.get(id).ParentID) {
    path.unshift(textOf(byId.get(id).Name));
  }
  return { channelId: channel, channelName: textOf(byId.get(channel)?.Name), path, selfMute, selfDeaf };
}

// Throws, before taking it, when the value is not a list.
export function renderChannels(channels) {
  if (!Array.isArray(channels)) throw new Error('channel data is not a list');
  shownChannels = channels;
  theReconnector()?.noteWhereabouts(ownWhereabouts());
  due.channels = true;
  askFrame();
}

function channelName(id) {
  const channel = shownChannels.find((c) => c?.ID === id);
  return channel ? textOf(channel.Name) : String(id);
}

// The own user's flags in the store follow the server only where the own
// entry changed since the list before: a list that repeats them leaves a
// request the page made, and the server has yet to echo, as it was.
let ownEntry = null;
const OWN_FLAGS = [
  ['selfMute', 'SelfMute'],
  ['selfDeaf', 'SelfDeaf'],
  ['mute', 'Mute'],
  ['deaf', 'Deaf'],
  ['suppress', 'Suppress'],
];

function ownFlags(me) {
  return Object.fromEntries(OWN_FLAGS.map(([key, member]) => [key, me?.[member] === true]));
}

// Follows the own user through a new user list: the channel (a move after
// the first placement, by whoever, is said on the status line) and the flags.
function followOwnUser(users) {
  const own = connection().session;
  const me = own === null ? undefined : users.find((u) => u?.Session === own);
  const flags = me === undefined ? null : ownFlags(me);
  const changes = {};
  if (flags !== null && (ownEntry === null || OWN_FLAGS.some(([key]) => flags[key] !== ownEntry[key]))) {
    Object.assign(changes, flags);
  }
  ownEntry = flags;
  const channel = isChannelId(me?.ChannelID) ? me.ChannelID : null;
  const previous = connection().channel;
  changes.channel = channel;
  update(changes);
  if (channel !== previous && previous !== null && channel !== null) setStatus(`Joined ${channelName(channel)}.`);
}

export function userLabel(user) {
  const flags = [];
  if (user?.SelfMute === true || user?.Mute === true) flags.push('muted');
  if (user?.SelfDeaf === true || user?.Deaf === true) flags.push('deafened');
  const name = textOf(user?.Name);
  return flags.length === 0 ? name : `${name} (${flags.join(', ')})`;
}

// A long user list shows its first and last users' controls at once and
// builds the others' just after it is shown (and at once when the keyboard,
// the pointer or scrolling reaches the list): a large server is listed
// sooner, and Tab still goes through every user's controls in order, the
// last user's first when coming back from below.
const CONTROLS_FIRST = 50;
const CONTROLS_LAST = 3;

// One user's item; the echo test's is the talk-target toggle. `later`: its
// controls come after the list is shown.
function userItem(user, later = false) {
  const item = document.createElement('li');
  if (Number.isInteger(user?.Session)) item.dataset.session = String(user.Session);
  if (user?.SelfMute === true || user?.Mute === true || user?.Suppress === true) item.dataset.silent = 'true';
  const label = userLabel(user);
  if (user?.Name === ECHO_TEST_NAME) {
    const selected = selectedTalkTarget === TARGET_ECHO_TEST;
    const echoButton = button(
      label + (selected ? ' (selected -- talk to test yourself)' : ' (click to select)'),
      () => {
        setTalkTarget(selected ? TARGET_NORMAL : TARGET_ECHO_TEST).finally(() => renderUsers(shownUsers));
      },
    );
    echoButton.dataset.echoTest = 'true';
    echoButton.setAttribute('aria-pressed', selected ? 'true' : 'false');
    item.append(echoButton);
  } else {
    item.textContent = label;
  }
  addUserVolume(item, user, later);
  markItem(item);
  return item;
}

const userKey = (user, index) => (Number.isInteger(user?.Session) ? `u${user.Session}` : `v${index}`);

// What a user's item is built from: the entry, the echo test's selection
// and whose and which server's controls it carries.
function userContent(user) {
  const server = connection().attempt?.server;
  return JSON.stringify([
    userLabel(user),
    user?.Name,
    user?.Session,
    user?.SelfMute === true || user?.Mute === true || user?.Suppress === true,
    user?.Name === ECHO_TEST_NAME && selectedTalkTarget === TARGET_ECHO_TEST,
    connection().session,
    server ? `${server.host}:${server.port}` : null,
  ]);
}

// A kept item: the controls' bookkeeping as for a new one, and the mark.
function keptUserItem(user, item) {
  noteUserListed(user);
  markItem(item);
}

function drawUsers() {
  const list = byId('user-list');
  const hadEchoFocus = document.activeElement?.dataset?.echoTest === 'true' && list.contains(document.activeElement);
  const soon = (index) => index < CONTROLS_FIRST || index >= shownUsers.length - CONTROLS_LAST;
  const build = (user, index) => userItem(user, !soon(index));
  const items = keptItems(drawnUsers, shownUsers, userKey, userContent, build, keptUserItem);
  placeItems(list, items);
  // keyboard users keep their place on the toggle they just pressed
  if (hadEchoFocus && !list.contains(document.activeElement)) list.querySelector('[data-echo-test="true"]')?.focus();
}

// Throws, before taking it, when the value is not a list.
export function renderUsers(users) {
  if (!Array.isArray(users)) throw new Error('user data is not a list');
  shownUsers = users;
  followOwnUser(users);
  theReconnector()?.noteWhereabouts(ownWhereabouts());
  due.users = true;
  askFrame();
}

// The name of the user with that session in the list last shown, if any.
export function userName(session) {
  const user = shownUsers.find((entry) => entry?.Session === session);
  return typeof user?.Name === 'string' && user.Name !== '' ? user.Name : undefined;
}

// A new connection talks to everyone again; the server has no other target.
export function resetTalkTarget() {
  selectedTalkTarget = TARGET_NORMAL;
}

function setTalkTarget(target) {
  selectedTalkTarget = target;
  return invoke('kivo_set_talk_target', { target }).catch((err) =>
    setStatus(`Could not change talk target: ${errorText(err)}`),
  );
}

// Resolves to the channel list shown, or null when none could be had.
export async function refreshLists() {
  let channels = null;
  try {
    const fetched = await invoke('kivo_get_channels', {});
    renderChannels(fetched);
    channels = fetched;
  } catch {
    // the list stays as it was
  }
  try {
    renderUsers(await invoke('kivo_get_users', {}));
  } catch {
    // the list stays as it was
  }
  return channels;
}

export function startChannels() {
  const users = byId('user-list');
  for (const reached of ['focusin', 'pointerover', 'scroll', 'wheel']) {
    users.addEventListener(reached, buildWaitingControls, { passive: true });
  }
  // the page scrolls, not the list, in a narrow window
  window.addEventListener('scroll', buildWaitingControls, { passive: true });
  subscribe((now, before) => {
    // a new connection: its first own entry is taken whole
    if (now.session !== before.session) ownEntry = null;
    if (now.channel !== before.channel) markCurrentChannel();
  });
}
