// The saved servers: their local-storage record, the list with its Connect
// and Remove buttons, and the form that adds one.
import { byId, button, isPlainObject, readJson, setStatus } from './dom.js';
import { connectTo } from './connection.js';
import { openConnectDialog } from './dialogs.js';

const SERVERS_KEY = 'kivo.savedServers';
const DEFAULT_PORT = '64738';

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

export function loadServers() {
  const value = readJson(SERVERS_KEY);
  if (!Array.isArray(value)) return [];
  return value.filter(isSavedServer);
}

export function saveServers(servers) {
  localStorage.setItem(SERVERS_KEY, JSON.stringify(servers));
}

export function serverLabel(server) {
  return `${server.name} (${server.host}:${server.port})`;
}

export function rememberUsername(server, username) {
  const servers = loadServers();
  const entry = servers.find((s) => s.host === server.host && s.port === server.port);
  if (!entry) return;
  entry.username = username;
  delete entry.password;
  saveServers(servers);
  renderServers();
}

// The fingerprint the user trusted for this server's certificate, kept
// beside its user name.
export function rememberCertificate(server, sha256) {
  const servers = loadServers();
  const entry = servers.find((s) => s.host === server.host && s.port === server.port);
  if (!entry) return;
  entry.trustSha256 = sha256;
  saveServers(servers);
  renderServers();
}

// A certificate fingerprint as the sidecar gives and takes it.
export function isFingerprint(value) {
  return typeof value === 'string' && /^[0-9a-f]{64}$/.test(value);
}

// The server's pinned fingerprint, or null: one that is not a fingerprint
// is no pin at all.
export function pinOf(server) {
  return isFingerprint(server.trustSha256) ? server.trustSha256 : null;
}

export function renderServers() {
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
    // an input rather than a button element: the item's buttons stay the two
    // (or three) they have always been; serveredit.js opens its dialog
    const edit = document.createElement('input');
    edit.type = 'button';
    edit.className = 'server-edit';
    edit.id = `edit-server-${index}`;
    edit.value = `Edit ${server.name}`;
    edit.dataset.index = String(index);
    item.append(label, connect, edit, remove);
    if (pinOf(server)) {
      const forget = button('Forget certificate', () => {
        const current = loadServers();
        const entry = current[index];
        if (entry) delete entry.trustSha256;
        saveServers(current);
        renderServers();
        setStatus(`Forgot the trusted certificate of "${server.name}".`);
      });
      forget.setAttribute('aria-label', `Forget certificate of ${server.name}`);
      item.append(forget);
    }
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

export function startServers() {
  byId('add-server-form').addEventListener('submit', addServer);
  renderServers();
}
