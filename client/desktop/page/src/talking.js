// Who is talking, marked on the user list: a user from their first voice
// packet until the packet that ends the burst, or until QUIET_TICKS sweeps
// (SWEEP_MS apart) pass without one, which clears the mark 150 to 200 ms
// after the last packet, inside the 300 ms the mark may outlast the voice;
// and the own user while the desktop says its
// voice is being sent (its "transmit_state" event: in continuous mode while
// capture runs, in voice activity during a burst, in push to talk while
// held) and the server does not have the user muted, deafened or
// suppressed (the store's own flags). A mark is a class on the item; the
// item's text never changes.
import { STATE, connection, ownSilenced, subscribe } from './store.js';

const SWEEP_MS = 50;
const QUIET_TICKS = 4;
// More talkers than any server relays at once; packets of sessions beyond
// it are not marked, so the table stays bounded whatever arrives.
const MAX_TALKERS = 256;

// session -> the sweep count when its last packet came; the count, not the
// time, so that a packet costs no clock reading
const lastHeard = new Map();
let tick = 0;
let sweepTimer = null;
let ownSending = false;

// The user's item in the list and, when the tree is drawn, in the tree.
function itemsOf(session) {
  return document.querySelectorAll(
    `#user-list > li[data-session="${session}"], #server-tree li[data-session="${session}"]`,
  );
}

// Sets the mark of one list item from the state above.
export function markItem(item) {
  const session = Number(item.dataset.session);
  const own = ownSending && session === connection().session && !ownSilenced();
  item.classList.toggle('talking', own || lastHeard.has(session));
}

function remark(session) {
  for (const item of itemsOf(session)) markItem(item);
}

function sweep() {
  tick += 1;
  for (const [session, at] of lastHeard) {
    if (tick - at < QUIET_TICKS) continue;
    lastHeard.delete(session);
    remark(session);
  }
  if (lastHeard.size === 0) {
    clearInterval(sweepTimer);
    sweepTimer = null;
  }
}

// Called for every "voice_packet" event: keep it to a map write unless the
// talker is new. The packet that ends a burst ("last") clears the mark at
// once: nothing more is coming.
export function noteVoicePacket(payload) {
  const session = payload.session;
  if (payload.last === true) {
    if (lastHeard.delete(session)) remark(session);
    return;
  }
  const at = lastHeard.get(session);
  if (at !== undefined) {
    if (at !== tick) lastHeard.set(session, tick);
    return;
  }
  if (!Number.isInteger(session) || session <= 0 || lastHeard.size >= MAX_TALKERS) return;
  lastHeard.set(session, tick);
  remark(session);
  sweepTimer ??= setInterval(sweep, SWEEP_MS);
}

function remarkAll() {
  for (const item of document.querySelectorAll('#user-list > li, #server-tree li[data-session]')) markItem(item);
}

// Whether the own voice is being sent.
export function setOwnSending(sending) {
  ownSending = sending;
  remarkAll();
}

// Called for every "transmit_state" event; anything but a true "sending"
// means not sending.
export function noteTransmitState(payload) {
  const sending = payload.sending === true;
  if (sending !== ownSending) setOwnSending(sending);
}

// Off the server: nobody is heard any more.
function clearTalking() {
  lastHeard.clear();
  clearInterval(sweepTimer);
  sweepTimer = null;
  remarkAll();
}

export function startTalking() {
  subscribe((now, before) => {
    if (now.state !== before.state && now.state !== STATE.CONNECTED) {
      clearTalking();
      return;
    }
    if (ownSilenced(now) !== ownSilenced(before) || now.session !== before.session) remarkAll();
  });
}
