// The connect dialog: the user name for a server's first connect, the
// password when the server refuses the attempt without one, and a link's
// server with the offer to save it.
import { byId } from './dom.js';
import { connectTo } from './connection.js';
import { loadServers, renderServers, saveServers, serverLabel } from './servers.js';

// The server the connect dialog is open for; dropped whenever it closes, so
// a dialog cancelled during another server's connect changes nothing.
let dialogServer = null;

function hideSaveOffer() {
  byId('conn-save-field').hidden = true;
  byId('conn-save').checked = false;
}

// A link's server: the user name from the link (or the one remembered),
// and for a server not saved yet the offer to save it under its host name.
export function openLinkDialog(server, name, offerSave) {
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

export function openPasswordDialog(server, name) {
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
  if (save) saveLinkServer(server);
  connectTo(server, username, password);
}

function saveLinkServer(server) {
  const servers = loadServers();
  if (servers.some((s) => s.host === server.host && s.port === server.port)) return;
  servers.push({ name: server.name, host: server.host, port: server.port });
  saveServers(servers);
  renderServers();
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
