// mumble:// links the program was started with: each fills in the connect
// dialog for its server and waits for the user's Connect. A link never
// connects by itself and never carries a password here.
import { invoke } from './host.js';
import { connectionBusy } from './connection.js';
import { errorText, isPlainObject, setStatus } from './dom.js';
import { openLinkDialog } from './dialogs.js';
import { withLinkChannel } from './linkchannel.js';
import { loadServers } from './servers.js';

function isLink(value) {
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

function showLink(link) {
  if (link === null || link === undefined) return;
  if (isPlainObject(link) && typeof link.error === 'string') {
    setStatus(`Could not open the link: ${link.error}.`);
    return;
  }
  if (!isLink(link)) {
    setStatus('Could not open the link: it is not a mumble:// link.');
    return;
  }
  if (connectionBusy()) {
    setStatus(`Disconnect first to open the link to ${link.host}:${link.port}.`);
    return;
  }
  const saved = loadServers().find((s) => s.host === link.host && s.port === link.port);
  const record = saved ?? { name: link.host, host: link.host, port: link.port };
  // the channel goes with the connect this dialog starts, and with no other
  const server = withLinkChannel(record, channelPath(link.channel));
  const remembered = typeof saved?.username === 'string' ? saved.username : '';
  openLinkDialog(server, link.username !== '' ? link.username : remembered, !saved);
}

// The host has a link for the page: take it (a second take finds none).
export function takeLink() {
  invoke('kivo_take_link', {}).then(showLink, (err) => setStatus(`Could not open the link: ${errorText(err)}`));
}
