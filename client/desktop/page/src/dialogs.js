// The connect dialog: the user name for a server's first connect, and the
// password when the server refuses the attempt without one.
import { byId } from './dom.js';
import { connectTo } from './connection.js';
import { serverLabel } from './servers.js';

// The server the connect dialog is open for; dropped whenever it closes, so
// a dialog cancelled during another server's connect changes nothing.
let dialogServer = null;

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

export function startDialogs() {
  byId('connect-cancel-btn').addEventListener('click', () => byId('connect-dialog').close());
  byId('connect-form').addEventListener('submit', submitConnect);
  byId('connect-dialog').addEventListener('close', dialogClosed);
}
