// The connection as the page sees it: the connect request, the state the
// sidecar reports, and what each state shows and starts.
import { invoke } from './host.js';
import { byId, errorText, setStatus } from './dom.js';
import { forgetOwnChannel, joinChannel, refreshLists, resetTalkTarget } from './channels.js';
import { pinOf, rememberUsername } from './servers.js';
import { linkConnectionChanged, linkListsShown, resolveChannelPath } from './linkchannel.js';
import { setOwnSession } from './session.js';
import { clearTalking } from './talking.js';
import { startAudio, stopAudio } from './voice.js';
import { transmitConnectionChanged } from './transmit.js';
import { theReconnector } from './reconnect.js';

const STATE_LABELS = ['Disconnected', 'Connecting', 'Authenticating', 'Connected', 'Connection error'];
const STATE_CONNECTED = 3;

let currentState = 0;
// The server and user name of the last connect sent: the name is remembered
// for that server when the connect reaches Connected.
let pendingServer = null;
let pendingUsername = null;

export function pendingConnect() {
  return pendingServer && pendingUsername !== null ? { server: pendingServer, username: pendingUsername } : null;
}

// Connecting, authenticating or connected: a new connect would dial nothing.
export function connectionBusy() {
  return currentState >= 1 && currentState <= STATE_CONNECTED;
}

// Each connect sent is one attempt; a failed one whose certificate was
// refused leaves the status line to the certificate question.
let attempt = 0;
let certificateAttempt = -1;

export function markCertificateRefusal() {
  certificateAttempt = attempt;
}

// A saved server's pinned fingerprint goes with its connect.
// Resolves to false when the connect failed.
export function connectTo(server, username, password) {
  theReconnector()?.noteConnect(server, username, password);
  pendingServer = server;
  pendingUsername = username;
  const thisAttempt = ++attempt;
  setStatus(`Connecting to ${server.name}...`);
  const args = { host: server.host, port: server.port, username, password };
  const pin = pinOf(server);
  if (pin) args.trustSha256 = pin;
  return invoke('kivo_connect', args).then(
    () => true,
    (err) => {
      if (thisAttempt !== certificateAttempt) setStatus(`Could not start connecting: ${errorText(err)}`);
      return false;
    },
  );
}

export function setConnectedView(connected) {
  byId('servers-disconnected').hidden = connected;
  byId('servers-connected').hidden = !connected;
  byId('voice-controls').hidden = !connected;
  byId('voice-disconnected-note').hidden = connected;
  transmitConnectionChanged();
}

function stateLabel(state) {
  if (typeof state === 'number' && Number.isInteger(state) && state >= 0 && state < STATE_LABELS.length) {
    return STATE_LABELS[state];
  }
  return `Unknown state ${state}`;
}

export function handleStateChange(payload) {
  currentState = payload.state ?? 0;
  setStatus(stateLabel(currentState));
  const connected = currentState === STATE_CONNECTED;
  setOwnSession(connected ? payload.session : null);
  forgetOwnChannel();
  const link = linkConnectionChanged(connected, pendingServer);
  setConnectedView(connected);
  if (!connected) {
    clearTalking();
    stopAudio();
    theReconnector()?.noteState(currentState);
    return;
  }
  resetTalkTarget();
  if (pendingServer && pendingUsername !== null) rememberUsername(pendingServer, pendingUsername);
  refreshLists().then((channels) => linkListsShown(link, channels));
  startAudio();
  theReconnector()?.noteState(currentState);
}

export function handleBridgeTerminated() {
  setStatus('Connection bridge stopped unexpectedly.');
  currentState = 0;
  setOwnSession(null);
  linkConnectionChanged(false, null);
  clearTalking();
  setConnectedView(false);
  // the connection is gone: microphone and speaker stop as on any other way
  // out of Connected
  stopAudio();
  theReconnector()?.noteEnding({ reason: 'bridge' });
  theReconnector()?.noteState(0);
}

// A lost call connected again: the same mute and deafen, and the channel it
// was in (by its id while the server has a channel of that id and name,
// else by its path of names from the root).
export async function restoreCall(where) {
  if (!where) return;
  try {
    if (where.selfDeaf) await invoke('kivo_self_deaf', { deaf: true });
    else if (where.selfMute) await invoke('kivo_self_mute', { mute: true });
  } catch (err) {
    setStatus(`Reconnected; could not set mute again: ${errorText(err)}`);
  }
  if (where.channelId === 0) return;
  let channels = null;
  try {
    channels = await invoke('kivo_get_channels', {});
  } catch {
    // judged below as a channel not found
  }
  const list = Array.isArray(channels) ? channels : [];
  const same = list.find((c) => c?.ID === where.channelId && c?.Name === where.channelName);
  const id = same ? same.ID : resolveChannelPath(list, where.path);
  if (id === undefined) {
    setStatus(`Reconnected; the channel ${where.path.join('/')} was not found.`);
    return;
  }
  await joinChannel(id);
}
