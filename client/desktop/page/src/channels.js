// The connected view's lists: channels and users as the sidecar gives them,
// the echo-test user as a toggle for the talk target, and joining a channel
// with the mark on the one the own user is in.
import {button, byId, errorText, setStatus, textOf} from './dom.js';
import {invoke} from './host.js';
import {ownSession} from './session.js';
import {markItem} from './talking.js';
import {addUserVolume} from './uservolume.js';

export const TARGET_NORMAL = 0;
const TARGET_ECHO_TEST = 30;
const ECHO_TEST_NAME = 'Echo Test';

let selectedTalkTarget = TARGET_NORMAL;
let shownUsers = [];
let shownChannels = [];
// The channel the own user is in by the last user list, or null.
let ownChannel = null;

const isChannelId = (id) => Number.isInteger(id) && id >= 0 && id <= 0xffffffff;

export function ownChannelId() {
  return ownChannel;
}

// Asks the server to move the own user into the channel; the mark moves when
// the users update says it has.
export function joinChannel(channelId) {
  return invoke('kivo_join_channel', {channelId})
      .catch((err) => setStatus(`Could not join channel: ${errorText(err)}`));
}

function markCurrentChannel() {
  for (const control of byId('channel-list').querySelectorAll('[data-channel-id]')) {
    const current = ownChannel !== null && Number(control.dataset.channelId) === ownChannel;
    if (current)
      control.setAttribute('aria-current', 'true');
    else
      control.removeAttribute('aria-current');
  }
}

// Throws, before touching the list, when the value is not a list.
export function renderChannels(channels) {
  if (!Array.isArray(channels)) throw new Error('channel data is not a list');
  const list = byId('channel-list');
  const focused = list.contains(document.activeElement) ? document.activeElement.dataset.channelId : undefined;
  shownChannels = channels;
  let refocus = null;
  const items = channels.map((channel) => {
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
      if (focused === String(id)) refocus = control;
    }
    return item;
  });
  list.replaceChildren(...items);
  markCurrentChannel();
  // keyboard users keep their place on the channel they were on
  refocus?.focus();
}

function channelName(id) {
  const channel = shownChannels.find((c) => c?.ID === id);
  return channel ? textOf(channel.Name) : String(id);
}

// Follows the own user through a new user list; a move after the first
// placement, by whoever, is said on the status line.
function followOwnChannel(users) {
  const own = ownSession();
  const me = own === null ? undefined : users.find((u) => u?.Session === own);
  const channel = isChannelId(me?.ChannelID) ? me.ChannelID : null;
  if (channel === ownChannel) return;
  const moved = ownChannel !== null && channel !== null;
  ownChannel = channel;
  markCurrentChannel();
  if (moved) setStatus(`Joined ${channelName(channel)}.`);
}

// A new connection starts with no known place.
export function forgetOwnChannel() {
  ownChannel = null;
}

function userLabel(user) {
  const flags = [];
  if (user?.SelfMute === true || user?.Mute === true) flags.push('muted');
  if (user?.SelfDeaf === true || user?.Deaf === true) flags.push('deafened');
  const name = textOf(user?.Name);
  return flags.length === 0 ? name : `${name} (${flags.join(', ')})`;
}

// Throws, before touching the list, when the value is not a list.
export function renderUsers(users) {
  if (!Array.isArray(users)) throw new Error('user data is not a list');
  const list = byId('user-list');
  const hadEchoFocus = document.activeElement?.dataset?.echoTest === 'true' && list.contains(document.activeElement);
  shownUsers = users;
  let echoButton = null;
  const items = users.map((user) => {
    const item = document.createElement('li');
    if (Number.isInteger(user?.Session)) item.dataset.session = String(user.Session);
    if (user?.SelfMute === true || user?.Mute === true || user?.Suppress === true) item.dataset.silent = 'true';
    const label = userLabel(user);
    if (user?.Name === ECHO_TEST_NAME) {
      const selected = selectedTalkTarget === TARGET_ECHO_TEST;
      echoButton = button(label + (selected ? ' (selected -- talk to test yourself)' : ' (click to select)'), () => {
        setTalkTarget(selected ? TARGET_NORMAL : TARGET_ECHO_TEST).finally(() => renderUsers(shownUsers));
      });
      echoButton.dataset.echoTest = 'true';
      echoButton.setAttribute('aria-pressed', selected ? 'true' : 'false');
      item.append(echoButton);
    } else {
      item.textContent = label;
    }
    addUserVolume(item, user);
    markItem(item);
    return item;
  });
  list.replaceChildren(...items);
  followOwnChannel(users);
  // keyboard users keep their place on the toggle they just pressed
  if (hadEchoFocus && echoButton) echoButton.focus();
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
