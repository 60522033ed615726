// The saved servers' list with its Connect and Remove buttons, and the form
// that adds one (the record itself is savedservers.js).
import { byId, button, setStatus } from './dom.js';
import { connectTo } from './connection.js';
import { openConnectDialog } from './dialogs.js';
import { loadServers, onServersSaved, pinOf, saveServers, serverLabel } from './savedservers.js';

const DEFAULT_PORT = '64738';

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
  byId('add-server-form').reset();
  byId('srv-port').value = DEFAULT_PORT;
  setStatus(`Added server "${name}".`);
}

export function startServers() {
  byId('add-server-form').addEventListener('submit', addServer);
  onServersSaved(renderServers);
  renderServers();
}
