// Each user's volume and "Mute for me" in the user lists: heard by this
// listener alone, nothing goes to the server. A slider from silent (-40 dB)
// to +12 dB in 1 dB steps, 0 dB by default, and a checkbox; both work by
// keyboard (arrows, Page Up/Down, Home/End; Space). What is chosen is kept
// per server and user name and applied again whenever that name is in the
// list, whatever its session number.
//
// The captions ("0 dB", "Mute for me") are drawn by the style sheet from
// data attributes, and the controls carry their names as aria-labels, so
// that a list item's text stays the user's label alone.
import { errorText, isPlainObject, readJson, setStatus } from './dom.js';
import { invoke } from './host.js';
import { connection } from './store.js';

const STORE_KEY = 'kivo.userVolumes';
export const MIN_DB = -40; // silent
export const MAX_DB = 12;
// The oldest entries go beyond this many, so the stored list stays bounded.
const MAX_STORED = 1000;

// Sessions whose last value sent was not the default: when such a user
// leaves the list the desktop is told to forget it, so that a session
// number the server hands out again starts at the default.
const sentSessions = new Set();
let pending = null; // sessions listed by the render under way, until its microtask
// The stored values by server and name, read once for the render under way.
let storedNow = null;

function serverKey() {
  const server = connection().attempt?.server;
  return server ? `${server.host}:${server.port}` : null;
}

const isDb = (v) => Number.isInteger(v) && v >= MIN_DB && v <= MAX_DB;

// The stored entries that can be read; anything else is left out.
function loadEntries() {
  const value = readJson(STORE_KEY);
  if (!Array.isArray(value)) return [];
  return value.filter(
    (e) =>
      isPlainObject(e) &&
      typeof e.server === 'string' &&
      typeof e.name === 'string' &&
      isDb(e.gainDb) &&
      typeof e.muted === 'boolean',
  );
}

function storedVolume(server, name) {
  if (storedNow === null) {
    storedNow = new Map();
    for (const e of loadEntries()) storedNow.set(JSON.stringify([e.server, e.name]), e);
  }
  const entry = storedNow.get(JSON.stringify([server, name]));
  return entry ? { gainDb: entry.gainDb, muted: entry.muted } : { gainDb: 0, muted: false };
}

// Writes the whole list with this user's value; the default removes it.
function storeVolume(server, name, volume) {
  storedNow = null;
  const entries = loadEntries().filter((e) => !(e.server === server && e.name === name));
  if (volume.gainDb !== 0 || volume.muted) entries.push({ server, name, gainDb: volume.gainDb, muted: volume.muted });
  localStorage.setItem(STORE_KEY, JSON.stringify(entries.slice(-MAX_STORED)));
}

function send(session, volume) {
  if (volume.gainDb !== 0 || volume.muted) sentSessions.add(session);
  else sentSessions.delete(session);
  return invoke('kivo_set_user_volume', { session, gainDb: volume.gainDb, muted: volume.muted }).catch((err) =>
    setStatus(`Could not change the volume: ${errorText(err)}`),
  );
}

const dbText = (db) => (db <= MIN_DB ? 'Silent' : `${db > 0 ? '+' : ''}${db} dB`);

function showDb(slider, readout) {
  const text = dbText(Number(slider.value));
  slider.setAttribute('aria-valuetext', text);
  readout.dataset.db = text;
}

// After a render: users no longer listed whose value the desktop holds go
// back to the default there.
function forgetDeparted() {
  const listed = pending;
  pending = null;
  storedNow = null;
  for (const session of [...sentSessions]) {
    if (!listed.has(session)) send(session, { gainDb: 0, muted: false });
  }
}

// The controls as built for every user, cloned: much cheaper than building
// each element anew.
let skeleton = null;

function controlsSkeleton() {
  const box = document.createElement('span');
  box.className = 'user-volume';
  const slider = document.createElement('input');
  slider.type = 'range';
  slider.min = String(MIN_DB);
  slider.max = String(MAX_DB);
  slider.step = '1';
  slider.className = 'uv-slider';
  const readout = document.createElement('span');
  readout.className = 'uv-db';
  readout.setAttribute('aria-hidden', 'true');
  const mute = document.createElement('input');
  mute.type = 'checkbox';
  mute.className = 'uv-mute';
  const muteLabel = document.createElement('label');
  muteLabel.className = 'uv-mute-label';
  muteLabel.dataset.caption = 'Mute for me';
  muteLabel.append(mute);
  box.append(slider, readout, muteLabel);
  return box;
}

// The bookkeeping of one user in a drawing of the user list, for an item
// built anew and for one kept alike: the session is listed, and a desktop
// that lost the user's value (a new connection) gets it again. The value to
// show, or null for a user who gets no controls (the own user).
export function noteUserListed(user) {
  const session = user?.Session;
  const name = user?.Name;
  if (pending === null) {
    pending = new Set();
    queueMicrotask(forgetDeparted);
  }
  if (!Number.isInteger(session) || session <= 0 || session > 0xffffffff) return null;
  pending.add(session);
  if (typeof name !== 'string' || name === '' || session === connection().session) return null;
  const server = serverKey();
  const volume = server ? storedVolume(server, name) : { gainDb: 0, muted: false };
  if (volume.gainDb !== 0 || volume.muted || sentSessions.has(session)) send(session, volume);
  return volume;
}

// Items whose controls are still to be built, with their users.
const waiting = new Map();
let waitingAsked = false;
// Controls built in one turn of the background work.
const CHUNK = 100;

// Adds the controls to the list item of `user` (called for each item the
// user list builds) and applies the stored value. The own user gets none.
// `later`: the controls are built after the list is shown (see
// buildWaitingControls); what is sent and kept is done at once all the same.
export function addUserVolume(item, user, later = false) {
  const volume = noteUserListed(user);
  if (volume === null) return;
  if (later) {
    waiting.set(item, user);
    askBackground();
    return;
  }
  buildControls(item, user, volume);
}

// The controls deferred wait for the next frame to be drawn, then come a
// chunk at a time.
function askBackground() {
  if (waitingAsked) return;
  waitingAsked = true;
  requestAnimationFrame(() => setTimeout(buildChunk, 0));
}

function buildChunk() {
  waitingAsked = false;
  buildWaiting(CHUNK);
  if (waiting.size > 0) askBackground();
}

function buildWaiting(limit) {
  let built = 0;
  for (const [item, user] of waiting) {
    if (built >= limit) break;
    waiting.delete(item);
    // an item no longer listed is passed over
    if (!item.isConnected) continue;
    const server = serverKey();
    buildControls(item, user, server ? storedVolume(server, user.Name) : { gainDb: 0, muted: false });
    built += 1;
  }
  storedNow = null;
}

// Builds at once every control still waiting: called when the keyboard, the
// pointer or scrolling reaches the list, so that Tab goes from each user's
// controls to the next user's and no row is seen without them.
export function buildWaitingControls() {
  if (waiting.size > 0) buildWaiting(Infinity);
}

function buildControls(item, user, volume) {
  const session = user.Session;
  const name = user.Name;
  const server = serverKey();

  skeleton ??= controlsSkeleton();
  const box = skeleton.cloneNode(true);
  const [slider, readout, muteLabel] = box.children;
  const mute = muteLabel.firstElementChild;
  slider.value = String(volume.gainDb);
  slider.dataset.session = String(session);
  slider.setAttribute('aria-label', `Volume of ${name}`);
  showDb(slider, readout);
  mute.checked = volume.muted;
  mute.dataset.session = String(session);
  mute.setAttribute('aria-label', `Mute ${name} for me`);

  const changed = () => {
    const chosen = { gainDb: Number(slider.value), muted: mute.checked };
    showDb(slider, readout);
    if (server) storeVolume(server, name, chosen);
    send(session, chosen);
  };
  slider.addEventListener('input', changed);
  mute.addEventListener('change', changed);

  // keyboard users keep their place on the control they were on
  const focused = document.activeElement;
  if (focused?.dataset?.session === String(session) && focused.closest('.user-volume')) {
    const again = focused.classList.contains('uv-mute') ? mute : slider;
    queueMicrotask(() => again.focus());
  }
  item.append(box);
}
