// The channel a mumble:// address names, joined once the connect its dialog
// started is connected: the path goes with that connect's server record, so
// the page's own retries of it (the password asked for, the certificate
// trusted; both connect to a copy of that record) keep it, and any other
// connect, made from a record of its own, has none.
import { joinChannel } from './channels.js';
import { setStatus, textOf } from './dom.js';
import { connection } from './store.js';

// A symbol: never written to storage (JSON leaves it out) nor sent with the
// connect, and copied by the object spreads that copy a server record.
const URL_CHANNEL = Symbol('mumble:// channel path');

const ROOT_ID = 0;
const isChannelId = (id) => Number.isInteger(id) && id >= 0 && id <= 0xffffffff;

// The path still to be joined on this connection, or null. listed: the
// lists at Connected have been fetched (whether they came or not).
let waiting = null;

export function withUrlChannel(server, path) {
  return { ...server, [URL_CHANNEL]: path };
}

// Every state change: Connected takes the path of its connect's record (an
// empty one joins nothing); any other state drops it. Returns what waits,
// for urlListsShown.
export function urlConnectionChanged(connected, server) {
  const path = connected ? server?.[URL_CHANNEL] : undefined;
  waiting = Array.isArray(path) && path.length > 0 ? { path, listed: false } : null;
  return waiting;
}

// The id of the channel at path from the root in channels, or undefined.
// A child matches by its exact name; the root's entry, whose parent is
// itself, is no child of its own.
export function resolveChannelPath(channels, path) {
  let current = channels.find((c) => c?.ID === ROOT_ID);
  for (const name of path) {
    if (current === undefined) return undefined;
    const parent = current.ID;
    current = channels.find(
      (c) => isChannelId(c?.ID) && c.ParentID === parent && c.ID !== parent && textOf(c.Name) === name,
    );
  }
  return current?.ID;
}

function tryJoin(channels) {
  if (!Array.isArray(channels)) return;
  const id = resolveChannelPath(channels, waiting.path);
  if (id === undefined) {
    // the server sends every channel before it says the user is in, so the
    // list at Connected is the whole list: a name not in it will not come
    setStatus(`The link's channel ${waiting.path.join('/')} was not found.`);
    waiting = null;
    return;
  }
  waiting = null;
  if (id !== connection().channel) joinChannel(id);
}

// The lists fetched at Connected are shown (channels: the list, or null
// when it could not be had, and then a channels_update decides); url: what
// urlConnectionChanged returned then, so a late fetch of an earlier
// connection decides nothing.
export function urlListsShown(url, channels) {
  if (!waiting || waiting !== url || waiting.listed) return;
  waiting.listed = true;
  tryJoin(channels);
}

// A channels_update after the lists at Connected were shown.
export function urlChannelsUpdated(channels) {
  if (!waiting || !waiting.listed) return;
  tryJoin(channels);
}
