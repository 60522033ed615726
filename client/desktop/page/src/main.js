// The page's start-up and the one dispatcher of the sidecar's events; each
// feature lives in its own module (servers, dialogs, certificate, connection,
// channels, voice, prefs, chat, links, linkchannel, session, talking,
// identity).
import { invoke, listen } from './host.js';
import { byId, errorText, setStatus, textOf } from './dom.js';
import { renderChannels, renderUsers } from './channels.js';
import { chatConnection, clearChat, handlePhotoShared, handleTextMessage, startChat } from './chat.js';
import { handleBridgeTerminated, handleStateChange, pendingConnect, setConnectedView } from './connection.js';
import { handleUntrustedCertificate, startCertificates } from './certificate.js';
import { handleIdentityProblem, identityConnection, identityUsersUpdated, startIdentity } from './identity.js';
import { openPasswordDialog, startDialogs } from './dialogs.js';
import { linkChannelsUpdated } from './linkchannel.js';
import { takeLink } from './links.js';
import { startPrefs } from './prefs.js';
import { startServers } from './servers.js';
import { noteTransmitState, noteVoicePacket } from './talking.js';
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
    case 'voice_packet': noteVoicePacket(payload); return;
    case 'state_change':
      handleStateChange(payload);
      identityConnection(payload.state ?? 0);
      chatConnection(payload.state ?? 0, pendingConnect()?.username);
      return;
    case 'channels_update': {
      const channels = parseListData(payload.data);
      if (Array.isArray(channels)) {
        renderChannels(channels);
        linkChannelsUpdated(channels);
      }
      return;
    }
    case 'users_update': {
      const users = parseListData(payload.data);
      if (Array.isArray(users)) {
        identityUsersUpdated(users);
        renderUsers(users);
      }
      return;
    }
    case 'error': {
      const pending = pendingConnect();
      if (payload.message === WRONG_SERVER_PASSWORD && pending) {
        openPasswordDialog(pending.server, pending.username);
        return;
      }
      setStatus(`Error: ${payload.message == null ? 'unknown' : payload.message}`);
      return;
    }
    case 'permission_denied': {
      const message = textOf(payload.message);
      setStatus(message === '' ? 'The server refused the request.' : message);
      return;
    }
    case 'bridge_terminated':
      handleBridgeTerminated();
      clearChat();
      return;
    case 'text_message':
      handleTextMessage(payload);
      return;
    case 'photo_shared':
      handlePhotoShared(payload);
      return;
    case 'link_waiting':
      takeLink();
      return;
    case 'transmit_state':
      noteTransmitState(payload);
      showTransmitState(payload);
      return;
    case 'identity_problem': handleIdentityProblem(payload); return;
    case 'untrusted_certificate':
      handleUntrustedCertificate(payload);
      return;
    default:
      return;
  }
}

function start() {
  for (const navButton of document.querySelectorAll('.nav-btn')) {
    navButton.addEventListener('click', () => showView(navButton.dataset.view));
  }

  startServers();
  startDialogs();
  startCertificates();

  byId('disconnect-btn').addEventListener('click', () => {
    invoke('kivo_disconnect', {}).catch((err) => setStatus(`Disconnect failed: ${errorText(err)}`));
  });

  startVoiceControls();
  startTransmit();
  startPrefs();
  startChat();
  startIdentity();

  listen('kivo://event', handlePageEvent);

  setConnectedView(false);
  setStatus('Disconnected.');
}

document.addEventListener('DOMContentLoaded', start);
