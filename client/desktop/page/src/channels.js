// The connected view's lists: channels and users as the sidecar gives them,
// and the echo-test user as a toggle for the talk target.
import { invoke } from './host.js';
import { button, byId, errorText, setStatus, textOf } from './dom.js';

export const TARGET_NORMAL = 0;
const TARGET_ECHO_TEST = 30;
const ECHO_TEST_NAME = 'Echo Test';

let selectedTalkTarget = TARGET_NORMAL;
let shownUsers = [];

// Throws, before touching the list, when the value is not a list.
export function renderChannels(channels) {
  if (!Array.isArray(channels)) throw new Error('channel data is not a list');
  const items = channels.map((channel) => {
    const name = textOf(channel?.Name);
    const description = textOf(channel?.Description);
    const item = document.createElement('li');
    item.textContent = description === '' ? name : `${name} -- ${description}`;
    return item;
  });
  byId('channel-list').replaceChildren(...items);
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
    return item;
  });
  list.replaceChildren(...items);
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

export async function refreshLists() {
  try {
    renderChannels(await invoke('kivo_get_channels', {}));
  } catch {
    // the list stays as it was
  }
  try {
    renderUsers(await invoke('kivo_get_users', {}));
  } catch {
    // the list stays as it was
  }
}
