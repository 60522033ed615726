// The connect dialog: the user name for a server's first connect, the
// password when the server refuses the attempt without one, and the server
// of a mumble:// address with the offer to save it.
import { byId, setStatus } from './dom.js';
import { connectTo, isCurrentAttempt } from './connection.js';
import { whenNoDialog } from './modal.js';
import { loadServers, sameAddress, saveServers, serverLabel } from './savedservers.js';
import { connection } from './store.js';

// The server the connect dialog is open for; dropped whenever it closes, so
// a dialog cancelled during another server's connect changes nothing.
let dialogServer = null;

function hideSaveOffer() {
  byId('conn-save-field').hidden = true;
  byId('conn-save').checked = false;
}

// A mumble:// address's server: the user name from the address (or the one
// remembered), and for a server not saved yet the offer to save it under
// its host name.
export function openUrlDialog(server, name, offerSave) {
  openConnectDialog(server);
  byId('conn-username').value = name;
  byId('conn-save-field').hidden = !offerSave;
  byId('conn-save').checked = offerSave;
  byId('conn-save-label').textContent = `Save this server as "${server.name}"`;
}

export function openConnectDialog(server) {
  dialogServer = server;
  byId('connect-dialog-target').textContent = serverLabel(server);
  const username = byId('conn-username');
  username.value = '';
  byId('conn-password').value = '';
  byId('conn-username-field').hidden = false;
  username.required = true;
  byId('conn-password-note').hidden = true;
  byId('conn-password-field').hidden = true;
  hideSaveOffer();
  showDialog();
  username.focus();
}

// The current attempt's server wants a password. A dialog open for anything
// else keeps the keyboard: the password form waits until it is closed, and
// opens then only if that attempt is still the current one.
export function askPassword() {
  const attempt = connection().attempt;
  if (!attempt) return;
  if (passwordFormOpenFor(attempt.server, attempt.username)) return;
  if (byId('connect-dialog').open || byId('cert-dialog').open) {
    setStatus(`${attempt.server.name} needs a password: it is asked for once this dialog is closed.`);
  }
  whenNoDialog(() => {
    if (isCurrentAttempt(attempt)) openPasswordDialog(attempt.server, attempt.username);
  });
}

function passwordFormOpenFor(server, name) {
  return (
    byId('connect-dialog').open &&
    !byId('conn-password-field').hidden &&
    dialogServer === server &&
    byId('conn-username').value === name
  );
}

export function openPasswordDialog(server, name) {
  const username = byId('conn-username');
  const password = byId('conn-password');
  // A repeated refusal for the same attempt must not wipe what is being typed.
  if (passwordFormOpenFor(server, name)) return;
  dialogServer = server;
  byId('connect-dialog-target').textContent = serverLabel(server);
  username.value = name;
  username.required = false;
  byId('conn-username-field').hidden = true;
  byId('conn-password-note').hidden = false;
  byId('conn-password-field').hidden = false;
  password.value = '';
  hideSaveOffer();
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
  const save = !byId('conn-save-field').hidden && byId('conn-save').checked;
  byId('connect-dialog').close();
  if (save) saveUrlServer(server);
  connectTo(server, username, password);
}

function saveUrlServer(server) {
  const servers = loadServers();
  if (servers.some((s) => sameAddress(s, server))) return;
  servers.push({ name: server.name, host: server.host, port: server.port });
  saveServers(servers);
}

// Cancel, Escape and a submit all end here, a moment after the dialog shut;
// a dialog opened again meanwhile keeps its server.
function dialogClosed() {
  if (!byId('connect-dialog').open) dialogServer = null;
}

export function startDialogs() {
  byId('connect-cancel-btn').addEventListener('click', () => byId('connect-dialog').close());
  byId('connect-form').addEventListener('submit', submitConnect);
  byId('connect-dialog').addEventListener('close', dialogClosed);
}
