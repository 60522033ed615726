// The connection as the page drives it: the connect request, the state the
// sidecar reports (kept in the store), and what each state shows and starts.
import { invoke } from './host.js';
import { byId, errorText, setStatus } from './dom.js';
import { joinChannel, refreshLists, resetTalkTarget } from './channels.js';
import { pinOf, rememberUsername } from './savedservers.js';
import { STATE, connecting, connection, isConnected, subscribe, update } from './store.js';
import { resolveChannelPath, urlConnectionChanged, urlListsShown } from './urlchannel.js';
import { startAudio, stopAudio } from './voice.js';
import { endingText, theReconnector } from './reconnect.js';

const STATE_LABELS = ['Disconnected', 'Connecting', 'Authenticating', 'Connected', 'Connection error'];

// Connecting, authenticating or connected: a new connect would dial nothing.
export function connectionBusy() {
  return connecting() || isConnected();
}

// A failed connect whose certificate was refused leaves the status line to
// the certificate question.
let certificateAttempt = -1;
let lastAttemptId = 0;

export function markCertificateRefusal() {
  certificateAttempt = connection().attempt?.id ?? -1;
}

// Whether `attempt` (one the store held) is still the one in progress or
// last made.
export function isCurrentAttempt(attempt) {
  return attempt !== null && connection().attempt?.id === attempt.id;
}

// The attempts the sidecar has not finished with, oldest first. It runs
// requests one at a time, so a reply to one means it is done with every
// attempt before it too; one the desktop gave up waiting for is still its
// own until then. An event that names no attempt belongs to the oldest.
const TIMEOUT_ERROR = /^no response from sidecar/;
let unfinished = [];

function finished(attempt) {
  const at = unfinished.findIndex((a) => a.id === attempt.id);
  if (at !== -1) unfinished = unfinished.slice(at + 1);
}

// The attempt a certificate event that names no server is for: the oldest
// the sidecar is still working on (each connect raises one at most, so that
// attempt is then done with), else the current one; null before the first.
export function claimSidecarAttempt() {
  return unfinished.shift() ?? connection().attempt;
}

// A saved server's pinned fingerprint goes with its connect. A connect made
// while another is in progress takes its place: the earlier one's events
// are no longer its own (the status line says so). Resolves to false when
// the connect failed.
export function connectTo(server, username, password) {
  theReconnector()?.noteConnect(server, username, password);
  const previous = connecting() ? connection().attempt : null;
  const attempt = { id: ++lastAttemptId, server, username, sent: false };
  update({ attempt });
  unfinished.push(attempt);
  setStatus(
    previous
      ? `Connecting to ${server.name}... (the connect to ${previous.server.name} was cancelled)`
      : `Connecting to ${server.name}...`,
  );
  const args = { host: server.host, port: server.port, username, password };
  const pin = pinOf(server);
  if (pin) args.trustSha256 = pin;
  return invoke('kivo_connect', args).then(
    () => {
      finished(attempt);
      if (isCurrentAttempt(attempt)) update({ attempt: { ...attempt, sent: true } });
      return true;
    },
    (err) => {
      if (!TIMEOUT_ERROR.test(errorText(err))) finished(attempt);
      if (!isCurrentAttempt(attempt)) return false;
      update({ attempt: { ...attempt, sent: true } });
      if (attempt.id !== certificateAttempt) setStatus(`Could not start connecting: ${errorText(err)}`);
      return false;
    },
  );
}

export function setConnectedView(connected) {
  byId('servers-disconnected').hidden = connected;
  byId('servers-connected').hidden = !connected;
  byId('voice-controls').hidden = !connected;
  byId('voice-disconnected-note').hidden = connected;
}

function stateLabel(state) {
  if (typeof state === 'number' && Number.isInteger(state) && state >= 0 && state < STATE_LABELS.length) {
    return STATE_LABELS[state];
  }
  return `Unknown state ${state}`;
}

// The words for the state change to come, or null.
let ending = null;

export function handleConnectionEnded(payload) {
  ending = endingText(payload);
  theReconnector()?.noteEnding(payload);
}

export function handleStateChange(payload) {
  const state = payload.state ?? STATE.DISCONNECTED;
  const connected = state === STATE.CONNECTED;
  const session = Number.isInteger(payload.session) && payload.session > 0 ? payload.session : null;
  const ended = state === STATE.DISCONNECTED || state === STATE.ERROR ? ending : null;
  ending = null;
  setStatus(ended ?? stateLabel(state));
  // a new connection starts with no known place
  update({ state, session: connected ? session : null, channel: null });
  const attempt = connection().attempt;
  const server = attempt?.server ?? null;
  const url = urlConnectionChanged(connected, server);
  if (!connected) {
    stopAudio();
    theReconnector()?.noteState(state);
    return;
  }
  resetTalkTarget();
  if (attempt) rememberUsername(attempt.server, attempt.username);
  refreshLists().then((channels) => urlListsShown(url, channels));
  startAudio();
  theReconnector()?.noteState(state);
}

export function handleBridgeTerminated() {
  setStatus('Connection bridge stopped unexpectedly.');
  // a new sidecar starts with nothing to do
  unfinished = [];
  ending = null;
  update({ state: STATE.DISCONNECTED, session: null, channel: null });
  urlConnectionChanged(false, null);
  // the connection is gone: microphone and speaker stop as on any other way
  // out of Connected
  stopAudio();
  theReconnector()?.noteEnding({ reason: 'bridge' });
  theReconnector()?.noteState(STATE.DISCONNECTED);
}

export function startConnection() {
  // the blocks follow the store, whoever changed it
  subscribe((now, before) => {
    if (now.state !== before.state) setConnectedView(now.state === STATE.CONNECTED);
  });
  setConnectedView(false);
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
