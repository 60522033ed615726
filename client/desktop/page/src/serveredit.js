// Editing a saved server: its name, host, port and user name, with the
// checks of the add form. A new host or port is another server, so the
// certificate trusted for the old one is dropped (the dialog says so);
// every other member of the entry stays as it was.
import { byId, isPlainObject, setStatus } from './dom.js';
import { isFingerprint, loadServers, saveServers } from './savedservers.js';
import { renderServers } from './servers.js';

// The entry the dialog is open for: its place in the list and what it held then.
let editing = null;

const fields = () => ({
  name: byId('edit-name'),
  host: byId('edit-host'),
  port: byId('edit-port'),
  username: byId('edit-username'),
});

function moved() {
  const f = fields();
  return editing !== null && (f.host.value.trim() !== editing.host || Number(f.port.value) !== editing.port);
}

function showPinNote() {
  const note = byId('edit-pin-note');
  note.hidden = !editing?.pinned;
  note.textContent = moved()
    ? 'The host or port has changed: the trusted certificate will be forgotten when you save.'
    : 'This server has a trusted certificate. Changing its host or port forgets it.';
}

function openEdit(index) {
  const server = loadServers()[index];
  if (!server) return;
  editing = {
    index,
    name: server.name,
    host: server.host,
    port: server.port,
    pinned: isFingerprint(server.trustSha256),
  };
  const f = fields();
  f.name.value = server.name;
  f.host.value = server.host;
  f.port.value = String(server.port);
  f.username.value = typeof server.username === 'string' ? server.username : '';
  for (const input of Object.values(f)) input.setCustomValidity('');
  showPinNote();
  byId('edit-server-dialog').showModal();
  f.name.focus();
}

// A trimmed field that must not be empty; refused in place, with the
// browser's own message bubble, like the form's other constraints.
function required(input, message) {
  const value = input.value.trim();
  input.setCustomValidity(value === '' ? message : '');
  return value === '' ? null : value;
}

function save(event) {
  event.preventDefault();
  if (editing === null) return;
  const f = fields();
  const name = required(f.name, 'Enter a name.');
  const host = required(f.host, 'Enter a host.');
  const port = Number(f.port.value);
  if (name === null || host === null || !Number.isInteger(port) || port < 1 || port > 65535) {
    byId('edit-server-form').reportValidity();
    return;
  }
  const username = f.username.value.trim();
  const servers = loadServers();
  const entry = servers[editing.index];
  // the list may have changed behind the dialog: only the same entry is edited
  if (
    !isPlainObject(entry) ||
    entry.name !== editing.name ||
    entry.host !== editing.host ||
    entry.port !== editing.port
  ) {
    byId('edit-server-dialog').close();
    setStatus(`Not saved: "${editing.name}" changed meanwhile.`);
    return;
  }
  const forgetPin = (host !== entry.host || port !== entry.port) && 'trustSha256' in entry;
  entry.name = name;
  entry.host = host;
  entry.port = port;
  if (username === '') delete entry.username;
  else entry.username = username;
  if (forgetPin) delete entry.trustSha256;
  saveServers(servers);
  const index = editing.index;
  byId('edit-server-dialog').close();
  renderServers();
  document.getElementById(`edit-server-${index}`)?.focus();
  setStatus(forgetPin ? `Saved server "${name}"; its trusted certificate was forgotten.` : `Saved server "${name}".`);
}

export function startServerEdit() {
  byId('server-list').addEventListener('click', (event) => {
    const edit = event.target.closest?.('input.server-edit');
    if (edit) openEdit(Number(edit.dataset.index));
  });
  const f = fields();
  for (const input of Object.values(f)) {
    input.addEventListener('input', () => {
      input.setCustomValidity('');
      showPinNote();
    });
  }
  byId('edit-server-form').addEventListener('submit', save);
  byId('edit-cancel-btn').addEventListener('click', () => byId('edit-server-dialog').close());
  byId('edit-server-dialog').addEventListener('close', () => {
    editing = null;
  });
}
