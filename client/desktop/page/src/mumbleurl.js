// mumble:// addresses handed to the program (its command line, or a later
// start in the same session): each fills in the connect dialog for its
// server and waits for the user's Connect. An address never connects by
// itself and never carries a password here; one that arrives while a dialog
// is open waits until that dialog is closed.
import { invoke } from './host.js';
import { connectionBusy } from './connection.js';
import { errorText, isPlainObject, setStatus } from './dom.js';
import { openUrlDialog } from './dialogs.js';
import { dialogOpen, whenNoDialog } from './modal.js';
import { withUrlChannel } from './urlchannel.js';
import { loadServers, sameAddress } from './savedservers.js';

function isMumbleUrl(value) {
  return (
    isPlainObject(value) &&
    typeof value.host === 'string' &&
    value.host !== '' &&
    Number.isInteger(value.port) &&
    value.port >= 1 &&
    value.port <= 65535 &&
    typeof value.username === 'string'
  );
}

// The link's channel path from the root; anything but a list of names joins nothing.
function channelPath(value) {
  return Array.isArray(value) && value.every((name) => typeof name === 'string') ? value : [];
}

function showUrl(link) {
  if (link === null || link === undefined) return;
  if (isPlainObject(link) && typeof link.error === 'string') {
    setStatus(`Could not open the link: ${link.error}.`);
    return;
  }
  if (!isMumbleUrl(link)) {
    setStatus('Could not open the link: it is not a mumble:// link.');
    return;
  }
  if (connectionBusy()) {
    setStatus(`Disconnect first to open the link to ${link.host}:${link.port}.`);
    return;
  }
  const saved = loadServers().find((s) => sameAddress(s, link));
  const record = saved ?? { name: link.host, host: link.host, port: link.port };
  // the channel goes with the connect this dialog starts, and with no other
  const server = withUrlChannel(record, channelPath(link.channel));
  const remembered = typeof saved?.username === 'string' ? saved.username : '';
  openUrlDialog(server, link.username !== '' ? link.username : remembered, !saved);
}

// The host has an address for the page ("link_waiting"): take it (a second
// take finds none), once no dialog is open; several that come meanwhile
// are taken once, and the host hands over the last.
let takeWaiting = false;

export function takeMumbleUrl() {
  if (takeWaiting) return;
  if (dialogOpen()) setStatus('A mumble:// link waits until this dialog is closed.');
  takeWaiting = true;
  whenNoDialog(() => {
    takeWaiting = false;
    invoke('kivo_take_link', {}).then(
      (link) => whenNoDialog(() => showUrl(link)),
      (err) => setStatus(`Could not open the link: ${errorText(err)}`),
    );
  });
}
