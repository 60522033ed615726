// The page's own session on the server: the number the sidecar puts on the
// Connected state change ("session"), or null while not connected.
let own = null;

export function setOwnSession(session) {
  own = Number.isInteger(session) && session > 0 ? session : null;
}

export function ownSession() {
  return own;
}
