// The connection as the page sees it: the connect request, the state the
// sidecar reports, and what each state shows and starts.
import { invoke } from './host.js';
import { byId, errorText, setStatus } from './dom.js';
import { forgetOwnChannel, refreshLists, resetTalkTarget } from './channels.js';
import { pinOf, rememberUsername } from './servers.js';
import { linkConnectionChanged, linkListsShown } from './linkchannel.js';
import { setOwnSession } from './session.js';
import { clearTalking } from './talking.js';
import { startAudio, stopAudio } from './voice.js';
import { transmitConnectionChanged } from './transmit.js';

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
export function connectTo(server, username, password) {
  pendingServer = server;
  pendingUsername = username;
  const thisAttempt = ++attempt;
  setStatus(`Connecting to ${server.name}...`);
  const args = { host: server.host, port: server.port, username, password };
  const pin = pinOf(server);
  if (pin) args.trustSha256 = pin;
  invoke('kivo_connect', args).catch((err) => {
    if (thisAttempt === certificateAttempt) return;
    setStatus(`Could not start connecting: ${errorText(err)}`);
  });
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
    return;
  }
  resetTalkTarget();
  if (pendingServer && pendingUsername !== null) rememberUsername(pendingServer, pendingUsername);
  refreshLists().then((channels) => linkListsShown(link, channels));
  startAudio();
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
}
