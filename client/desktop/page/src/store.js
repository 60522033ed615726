// The connection as the page knows it, in one place: the state the sidecar
// last reported, the connect attempt it belongs to, the own session and
// channel, and the own user's mute and deafen as the server has them. Every
// module reads it here and hears of each change by subscribing; none keeps a
// copy of its own.

// The sidecar's connection states.
export const STATE = Object.freeze({
  DISCONNECTED: 0,
  CONNECTING: 1,
  AUTHENTICATING: 2,
  CONNECTED: 3,
  ERROR: 4,
});

const current = {
  // the last state received (any value the sidecar sent; only 3 is Connected)
  state: STATE.DISCONNECTED,
  // the own session on the server while connected, else null
  session: null,
  // the channel the own user is in by the last user list, else null
  channel: null,
  // the own user's flags: as the server reports them, or as the page last
  // asked for them and was answered
  selfMute: false,
  selfDeaf: false,
  mute: false,
  deaf: false,
  suppress: false,
  // the connect attempt in progress or last made: {id, server, username,
  // sent}, sent false until kivo_connect has answered; null before the first
  attempt: null,
};

const listeners = [];

// The current values; read only (change them through update).
export function connection() {
  return current;
}

export function isConnected() {
  return current.state === STATE.CONNECTED;
}

// Connecting or authenticating, or a connect not yet answered: a new connect
// now cancels this one.
export function connecting() {
  return (
    current.state === STATE.CONNECTING ||
    current.state === STATE.AUTHENTICATING ||
    (current.attempt !== null && current.attempt.sent === false)
  );
}

// The own user is muted by anything the server has: the own mute or
// deafen, the server's, or suppression (in `values`, the current ones or a
// listener's previous).
export function ownSilenced(values = current) {
  return values.selfMute || values.selfDeaf || values.mute || values.deaf || values.suppress;
}

// listener(current, previous) after every change, in the order subscribed;
// previous holds the values before it.
export function subscribe(listener) {
  listeners.push(listener);
}

// Sets the given members; listeners hear of it only when one of them changed.
export function update(changes) {
  const previous = { ...current };
  let changed = false;
  for (const [key, value] of Object.entries(changes)) {
    if (!(key in current) || current[key] === value) continue;
    current[key] = value;
    changed = true;
  }
  if (!changed) return;
  for (const listener of listeners) listener(current, previous);
}
