// The saved servers' local-storage record: reading it, writing it, and the
// user name and certificate pin kept with an entry. The list that shows it
// (servers.js) redraws on every write.
import { isPlainObject, readJson } from './dom.js';

const SERVERS_KEY = 'kivo.savedServers';

const savedListeners = [];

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
  for (const listener of savedListeners) listener();
}

// listener() after every write.
export function onServersSaved(listener) {
  savedListeners.push(listener);
}

export function serverLabel(server) {
  return `${server.name} (${server.host}:${server.port})`;
}

export function sameAddress(a, b) {
  return a.host === b.host && a.port === b.port;
}

export function rememberUsername(server, username) {
  const servers = loadServers();
  const entry = servers.find((s) => sameAddress(s, server));
  if (!entry) return;
  entry.username = username;
  delete entry.password;
  saveServers(servers);
}

// The fingerprint the user trusted for this server's certificate, kept
// beside its user name.
export function rememberCertificate(server, sha256) {
  const servers = loadServers();
  const entry = servers.find((s) => sameAddress(s, server));
  if (!entry) return;
  entry.trustSha256 = sha256;
  saveServers(servers);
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
