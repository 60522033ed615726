// The page's behaviour: saved servers and preferences in local storage, the
// connect flow, the connection's status and lists, mute, deafen, the echo
// test, and voice audio that follows the connection state.
import { invoke, listen } from './host.js';

const SERVERS_KEY = 'kivo.savedServers';
const PREFS_KEY = 'kivo.accessibilityPrefs';
const DEFAULT_PORT = '64738';
const TEXT_SIZES = [16, 19, 23];
const DEFAULT_PREFS = { textSize: 16, highContrast: false };

const STATE_LABELS = ['Disconnected', 'Connecting', 'Authenticating', 'Connected', 'Connection error'];
const STATE_CONNECTED = 3;
const TARGET_NORMAL = 0;
const TARGET_ECHO_TEST = 30;
const ECHO_TEST_NAME = 'Echo Test';
const WRONG_SERVER_PASSWORD = 'WRONG_SERVER_PASSWORD';

let currentState = 0;
// The server and user name of the last connect sent: the name is remembered
// for that server when the connect reaches Connected.
let pendingServer = null;
let pendingUsername = null;
// The server the connect dialog is open for; dropped whenever it closes, so
// a dialog cancelled during another server's connect changes nothing.
let dialogServer = null;
let selectedTalkTarget = TARGET_NORMAL;
let audioStarted = false;
let shownUsers = [];

// Voice commands run one at a time, in the order asked, and each start or
// stop takes a new generation; a start that a later request has overtaken
// sends nothing more. So audio ends as the last request wanted, whatever
// order the native side answers in.
let audioGeneration = 0;
const audioQueue = [];
let audioBusy = false;

function byId(id) {
  const element = document.getElementById(id);
  if (!element) throw new Error(`missing #${id}`);
  return element;
}

function setStatus(text) {
  byId('status-line').textContent = text;
}

function errorText(err) {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

// ---- storage ----

function readJson(key) {
  try {
    const raw = localStorage.getItem(key);
    return raw ? JSON.parse(raw) : undefined;
  } catch {
    return undefined;
  }
}

function isPlainObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// An entry the page could not draw or connect to is left out; the next write
// then drops it.
function isSavedServer(entry) {
  return (
    isPlainObject(entry) &&
    typeof entry.name === 'string' &&
    typeof entry.host === 'string' &&
    Number.isInteger(entry.port) &&
    entry.port >= 1 &&
    entry.port <= 65535
  );
}

function loadServers() {
  const value = readJson(SERVERS_KEY);
  if (!Array.isArray(value)) return [];
  return value.filter(isSavedServer);
}

function saveServers(servers) {
  localStorage.setItem(SERVERS_KEY, JSON.stringify(servers));
}

function rememberUsername(server, username) {
  const servers = loadServers();
  const entry = servers.find((s) => s.host === server.host && s.port === server.port);
  if (!entry) return;
  entry.username = username;
  delete entry.password;
  saveServers(servers);
  renderServers();
}

function loadPrefs() {
  const value = readJson(PREFS_KEY);
  if (!isPlainObject(value)) return { ...DEFAULT_PREFS };
  return {
    textSize: TEXT_SIZES.includes(value.textSize) ? value.textSize : DEFAULT_PREFS.textSize,
    highContrast: typeof value.highContrast === 'boolean' ? value.highContrast : DEFAULT_PREFS.highContrast,
  };
}

function applyPrefs(prefs) {
  const root = document.documentElement;
  root.style.fontSize = `${prefs.textSize}px`;
  root.classList.toggle('high-contrast', prefs.highContrast === true);
}

function savePrefs(prefs) {
  localStorage.setItem(PREFS_KEY, JSON.stringify(prefs));
}

// ---- views ----

function showView(view) {
  for (const button of document.querySelectorAll('.nav-btn')) {
    button.setAttribute('aria-current', button.dataset.view === view ? 'true' : 'false');
  }
  for (const section of document.querySelectorAll('main > section')) {
    section.hidden = section.id !== `view-${view}`;
  }
}

function serverLabel(server) {
  return `${server.name} (${server.host}:${server.port})`;
}

function button(caption, onClick) {
  const element = document.createElement('button');
  element.type = 'button';
  element.textContent = caption;
  element.addEventListener('click', onClick);
  return element;
}

function renderServers() {
  const list = byId('server-list');
  list.replaceChildren();
  const servers = loadServers();
  if (servers.length === 0) {
    const item = document.createElement('li');
    item.textContent = 'No saved servers yet -- add one above.';
    list.append(item);
    return;
  }
  servers.forEach((server, index) => {
    const item = document.createElement('li');
    const label = document.createElement('span');
    label.textContent = serverLabel(server);
    const connect = button(`Connect to ${server.name}`, () => {
      if (typeof server.username === 'string' && server.username !== '') {
        connectTo(server, server.username, typeof server.password === 'string' ? server.password : '');
      } else {
        openConnectDialog(server);
      }
    });
    const remove = button(`Remove ${server.name}`, () => {
      const current = loadServers();
      current.splice(index, 1);
      saveServers(current);
      renderServers();
    });
    item.append(label, connect, remove);
    list.append(item);
  });
}

function addServer(event) {
  event.preventDefault();
  const name = byId('srv-name').value.trim();
  const host = byId('srv-host').value.trim();
  const port = Number(byId('srv-port').value);
  if (name === '' || host === '') return;
  // the port must fit a saved entry: a whole number from 1 to 65535
  if (!Number.isInteger(port) || port < 1 || port > 65535) return;
  const servers = loadServers();
  servers.push({ name, host, port });
  saveServers(servers);
  renderServers();
  byId('add-server-form').reset();
  byId('srv-port').value = DEFAULT_PORT;
  setStatus(`Added server "${name}".`);
}

// ---- connect dialog ----

function openConnectDialog(server) {
  dialogServer = server;
  byId('connect-dialog-target').textContent = serverLabel(server);
  const username = byId('conn-username');
  username.value = '';
  byId('conn-password').value = '';
  byId('conn-username-field').hidden = false;
  username.required = true;
  byId('conn-password-note').hidden = true;
  byId('conn-password-field').hidden = true;
  showDialog();
  username.focus();
}

function openPasswordDialog(server, name) {
  const dialog = byId('connect-dialog');
  const username = byId('conn-username');
  const password = byId('conn-password');
  // A repeated refusal for the same attempt must not wipe what is being typed.
  if (dialog.open && !byId('conn-password-field').hidden && dialogServer === server && username.value === name) {
    return;
  }
  dialogServer = server;
  byId('connect-dialog-target').textContent = serverLabel(server);
  username.value = name;
  username.required = false;
  byId('conn-username-field').hidden = true;
  byId('conn-password-note').hidden = false;
  byId('conn-password-field').hidden = false;
  password.value = '';
  showDialog();
  password.focus();
}

function showDialog() {
  const dialog = byId('connect-dialog');
  if (!dialog.open) dialog.showModal();
}

function submitConnect(event) {
  event.preventDefault();
  const server = dialogServer;
  if (!server) return;
  const username = byId('conn-username').value.trim();
  const password = byId('conn-password').value;
  byId('connect-dialog').close();
  connectTo(server, username, password);
}

// Cancel, Escape and a submit all end here, a moment after the dialog shut;
// a dialog opened again meanwhile keeps its server.
function dialogClosed() {
  if (!byId('connect-dialog').open) dialogServer = null;
}

function connectTo(server, username, password) {
  pendingServer = server;
  pendingUsername = username;
  setStatus(`Connecting to ${server.name}...`);
  invoke('kivo_connect', { host: server.host, port: server.port, username, password }).catch((err) =>
    setStatus(`Could not start connecting: ${errorText(err)}`),
  );
}

function setConnectedView(connected) {
  byId('servers-disconnected').hidden = connected;
  byId('servers-connected').hidden = !connected;
  byId('voice-controls').hidden = !connected;
  byId('voice-disconnected-note').hidden = connected;
}

// ---- lists ----

function textOf(value) {
  return typeof value === 'string' ? value : '';
}

// Throws, before touching the list, when the value is not a list.
function renderChannels(channels) {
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
function renderUsers(users) {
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

function setTalkTarget(target) {
  selectedTalkTarget = target;
  return invoke('kivo_set_talk_target', { target }).catch((err) =>
    setStatus(`Could not change talk target: ${errorText(err)}`),
  );
}

async function refreshLists() {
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

// ---- voice audio ----

function queueAudio(step) {
  audioQueue.push(step);
  if (!audioBusy) runAudioQueue();
}

async function runAudioQueue() {
  audioBusy = true;
  while (audioQueue.length > 0) {
    await audioQueue.shift()();
  }
  audioBusy = false;
}

function startAudio() {
  if (audioStarted) return;
  audioStarted = true;
  const generation = ++audioGeneration;
  queueAudio(async () => {
    if (generation !== audioGeneration) return;
    let captureStarted = false;
    try {
      await invoke('kivo_voice_start_capture', {});
      captureStarted = true;
      if (generation !== audioGeneration) return;
      await invoke('kivo_voice_start_playback', {});
    } catch (err) {
      if (generation !== audioGeneration) return;
      audioStarted = false;
      setStatus(`Could not start voice audio: ${errorText(err)}`);
      // With audioStarted false no later stop would reach a microphone that
      // the failed start left open: this start closes what it opened, before
      // any queued request runs.
      if (captureStarted) await invoke('kivo_voice_stop_capture', {}).catch(() => {});
    }
  });
}

function stopAudio() {
  if (!audioStarted) return;
  audioStarted = false;
  ++audioGeneration;
  queueAudio(async () => {
    try {
      await invoke('kivo_voice_stop_capture', {});
      await invoke('kivo_voice_stop_playback', {});
    } catch {
      // a failed stop is passed over
    }
  });
}

// ---- events ----

function stateLabel(state) {
  if (typeof state === 'number' && Number.isInteger(state) && state >= 0 && state < STATE_LABELS.length) {
    return STATE_LABELS[state];
  }
  return `Unknown state ${state}`;
}

function handleStateChange(payload) {
  currentState = payload.state ?? 0;
  setStatus(stateLabel(currentState));
  const connected = currentState === STATE_CONNECTED;
  setConnectedView(connected);
  if (!connected) {
    stopAudio();
    return;
  }
  selectedTalkTarget = TARGET_NORMAL;
  if (pendingServer && pendingUsername !== null) rememberUsername(pendingServer, pendingUsername);
  refreshLists();
  startAudio();
}

function parseListData(data) {
  if (typeof data !== 'string' || data === '') return undefined;
  try {
    return JSON.parse(data);
  } catch {
    return undefined;
  }
}

function handlePageEvent(delivery) {
  const payload = delivery?.payload;
  if (payload === null || typeof payload !== 'object') return;
  switch (payload.event) {
    case 'voice_packet':
      return;
    case 'state_change':
      handleStateChange(payload);
      return;
    case 'channels_update': {
      const channels = parseListData(payload.data);
      if (Array.isArray(channels)) renderChannels(channels);
      return;
    }
    case 'users_update': {
      const users = parseListData(payload.data);
      if (Array.isArray(users)) renderUsers(users);
      return;
    }
    case 'error':
      if (payload.message === WRONG_SERVER_PASSWORD && pendingServer && pendingUsername !== null) {
        openPasswordDialog(pendingServer, pendingUsername);
        return;
      }
      setStatus(`Error: ${payload.message == null ? 'unknown' : payload.message}`);
      return;
    case 'bridge_terminated':
      setStatus('Connection bridge stopped unexpectedly.');
      currentState = 0;
      setConnectedView(false);
      // the connection is gone: microphone and speaker stop as on any
      // other way out of Connected
      stopAudio();
      return;
    default:
      return;
  }
}

// ---- start-up ----

function wirePressedToggle(id, command, key, captions, failure) {
  const toggle = byId(id);
  toggle.addEventListener('click', () => {
    const value = toggle.getAttribute('aria-pressed') !== 'true';
    invoke(command, { [key]: value }).then(
      () => {
        toggle.setAttribute('aria-pressed', value ? 'true' : 'false');
        toggle.textContent = value ? captions.on : captions.off;
      },
      (err) => setStatus(`${failure}${errorText(err)}`),
    );
  });
}

function start() {
  for (const navButton of document.querySelectorAll('.nav-btn')) {
    navButton.addEventListener('click', () => showView(navButton.dataset.view));
  }

  byId('add-server-form').addEventListener('submit', addServer);

  byId('connect-cancel-btn').addEventListener('click', () => byId('connect-dialog').close());
  byId('connect-form').addEventListener('submit', submitConnect);
  byId('connect-dialog').addEventListener('close', dialogClosed);

  byId('disconnect-btn').addEventListener('click', () => {
    invoke('kivo_disconnect', {}).catch((err) => setStatus(`Disconnect failed: ${errorText(err)}`));
  });

  wirePressedToggle('mute-btn', 'kivo_self_mute', 'mute', { on: 'Unmute microphone', off: 'Mute microphone' }, 'Could not change mute state: ');
  wirePressedToggle('deafen-btn', 'kivo_self_deaf', 'deaf', { on: 'Undeafen', off: 'Deafen' }, 'Could not change deafen state: ');

  const prefs = loadPrefs();
  applyPrefs(prefs);
  const textSize = byId('a11y-text-size');
  const highContrast = byId('a11y-high-contrast');
  textSize.value = String(prefs.textSize);
  highContrast.checked = prefs.highContrast === true;
  textSize.addEventListener('change', () => {
    const next = loadPrefs();
    next.textSize = Number(textSize.value);
    applyPrefs(next);
    savePrefs(next);
  });
  highContrast.addEventListener('change', () => {
    const next = loadPrefs();
    next.highContrast = highContrast.checked;
    applyPrefs(next);
    savePrefs(next);
  });

  listen('kivo://event', handlePageEvent);

  renderServers();
  setConnectedView(false);
  setStatus('Disconnected.');
}

document.addEventListener('DOMContentLoaded', start);
