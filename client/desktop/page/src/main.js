// The page's start-up and the one table from each sidecar event to the
// handlers that act on it. Each feature lives in its own module (store,
// servers, savedservers, dialogs, modal, certificate, connection, channels,
// voice, transmit, talking, prefs, chat, mumbleurl, urlchannel, reconnect,
// serverview with tree, serveredit, uservolume, devices, identity); what
// follows the connection subscribes to the store instead of being called
// from here.
import { invoke, listen } from './host.js';
import { byId, errorText, setStatus, textOf } from './dom.js';
import { renderChannels, renderUsers, startChannels } from './channels.js';
import { handlePhotoShared, handleTextMessage, showWelcome, startChat } from './chat.js';
import {
  connectTo,
  handleBridgeTerminated,
  handleConnectionEnded,
  handleStateChange,
  restoreCall,
  startConnection,
} from './connection.js';
import { handleUntrustedCertificate, startCertificates } from './certificate.js';
import { handleIdentityProblem, identityConnection, identityUsersUpdated, startIdentity } from './identity.js';
import { askPassword, startDialogs } from './dialogs.js';
import { startModal } from './modal.js';
import { takeMumbleUrl } from './mumbleurl.js';
import { startPrefs } from './prefs.js';
import { startReconnect, theReconnector } from './reconnect.js';
import { startServers } from './servers.js';
import { startServerEdit } from './serveredit.js';
import { startServerView } from './serverview.js';
import { connection } from './store.js';
import { noteTransmitState, noteVoicePacket, startTalking } from './talking.js';
import { urlChannelsUpdated } from './urlchannel.js';
import { handleAudioDevices, setDevicesViewShown, startDevices } from './devices.js';
import { startVoiceControls } from './voice.js';
import { setVoiceViewShown, showTransmitState, startTransmit } from './transmit.js';

const WRONG_SERVER_PASSWORD = 'WRONG_SERVER_PASSWORD';

function showView(view) {
  for (const button of document.querySelectorAll('.nav-btn')) {
    button.setAttribute('aria-current', button.dataset.view === view ? 'true' : 'false');
  }
  for (const section of document.querySelectorAll('main > section')) {
    section.hidden = section.id !== `view-${view}`;
  }
  setVoiceViewShown(view === 'voice');
  setDevicesViewShown(view === 'voice');
}

// A table's data as a list, or undefined: anything else leaves the list as
// it was.
function parseListData(data) {
  if (typeof data !== 'string' || data === '') return undefined;
  try {
    const value = JSON.parse(data);
    return Array.isArray(value) ? value : undefined;
  } catch {
    return undefined;
  }
}

function channelsUpdate(payload) {
  const channels = parseListData(payload.data);
  if (!channels) return;
  renderChannels(channels);
  urlChannelsUpdated(channels);
}

function usersUpdate(payload) {
  const users = parseListData(payload.data);
  if (!users) return;
  identityUsersUpdated(users);
  renderUsers(users);
}

function serverError(payload) {
  if (payload.message === WRONG_SERVER_PASSWORD && connection().attempt) {
    // a reconnect refused for its password stops and asks, as a first
    // connect does
    theReconnector()?.cancel();
    askPassword();
    return;
  }
  setStatus(`Error: ${payload.message == null ? 'unknown' : payload.message}`);
}

function permissionDenied(payload) {
  const message = textOf(payload.message);
  setStatus(message === '' ? 'The server refused the request.' : message);
}

// Every event the page reads, and who acts on it, in this order; any other
// ("bridge_stderr", "bridge_error", "max_bandwidth", ...) is passed over.
const EVENT_HANDLERS = new Map([
  ['voice_packet', [noteVoicePacket]],
  ['state_change', [handleStateChange, (payload) => identityConnection(payload.state ?? 0), showWelcome]],
  ['connection_ended', [handleConnectionEnded]],
  ['channels_update', [channelsUpdate]],
  ['users_update', [usersUpdate]],
  ['error', [serverError]],
  ['permission_denied', [permissionDenied]],
  ['bridge_terminated', [handleBridgeTerminated]],
  ['text_message', [handleTextMessage]],
  ['photo_shared', [handlePhotoShared]],
  ['link_waiting', [takeMumbleUrl]],
  ['transmit_state', [noteTransmitState, showTransmitState]],
  ['untrusted_certificate', [() => theReconnector()?.noteCertificate(), handleUntrustedCertificate]],
  ['audio_devices', [handleAudioDevices]],
  ['identity_problem', [handleIdentityProblem]],
]);

function handlePageEvent(delivery) {
  const payload = delivery?.payload;
  if (payload === null || typeof payload !== 'object') return;
  const handlers = EVENT_HANDLERS.get(payload.event);
  if (!handlers) return;
  for (const handler of handlers) handler(payload);
}

function start() {
  for (const navButton of document.querySelectorAll('.nav-btn')) {
    navButton.addEventListener('click', () => showView(navButton.dataset.view));
  }

  startConnection();
  startTalking();
  startChannels();
  startServers();
  startServerEdit();
  startServerView();
  startDialogs();
  startCertificates();
  startModal();

  startReconnect({
    connect: async (call) => {
      if (!(await connectTo(call.server, call.username, call.password))) throw new Error('connect failed');
    },
    restore: restoreCall,
    askPassword: () => askPassword(),
  });

  byId('disconnect-btn').addEventListener('click', () => {
    theReconnector()?.cancel();
    invoke('kivo_disconnect', {}).catch((err) => setStatus(`Disconnect failed: ${errorText(err)}`));
  });

  startVoiceControls();
  startDevices();
  startTransmit();
  startPrefs();
  startChat();
  startIdentity();

  listen('kivo://event', handlePageEvent);

  setStatus('Disconnected.');
}

document.addEventListener('DOMContentLoaded', start);
