// The certificate question: a server whose certificate the system does not
// trust is trusted only when the user accepts its SHA-256 fingerprint, which
// is then kept with that saved server; a later, different certificate is
// asked about again, and nothing is ever trusted silently.
import { byId, isPlainObject, setStatus, textOf } from './dom.js';
import { claimSidecarAttempt, connectTo, isCurrentAttempt, markCertificateRefusal } from './connection.js';
import { dialogOpen, whenNoDialog } from './modal.js';
import { isFingerprint, loadServers, pinOf, rememberCertificate, sameAddress, serverLabel } from './savedservers.js';
import { connection } from './store.js';

// "AB:CD:..." as people compare fingerprints (and as openssl prints them).
function formatFingerprint(sha256) {
  return sha256.toUpperCase().match(/../g).join(':');
}

// The connect the dialog is open for: its server, user name and the new
// fingerprint; dropped whenever the dialog closes.
let question = null;

function showFingerprint(element, sha256) {
  const pairs = formatFingerprint(sha256).split(':');
  element.replaceChildren(
    ...pairs.map((pair, i) => {
      const span = document.createElement('span');
      span.textContent = i < pairs.length - 1 ? `${pair}:` : pair;
      return span;
    }),
  );
}

function parseDetails(data) {
  if (typeof data !== 'string') return {};
  try {
    const value = JSON.parse(data);
    return isPlainObject(value) ? value : {};
  } catch {
    return {};
  }
}

// The certificate belongs to the connect to its host and port: asked about,
// and pinned, only for that attempt's server. An event for an attempt no
// longer current is dropped; one that comes while another dialog is open
// waits for it to close (and is dropped if its attempt is over by then).
// An event without host and port is for the attempt the sidecar is working
// on.
export function handleUntrustedCertificate(payload) {
  const attempt = connection().attempt;
  if (!attempt || !isFingerprint(payload.sha256)) return;
  const named = payload.host !== undefined || payload.port !== undefined;
  if (named ? !sameAddress(payload, attempt.server) : claimSidecarAttempt()?.id !== attempt.id) return;
  markCertificateRefusal();
  // the question open for this same attempt is brought up to date
  if (question?.attempt.id === attempt.id && byId('cert-dialog').open) {
    ask(attempt, payload);
    return;
  }
  if (dialogOpen())
    setStatus(`Not connected: the certificate of ${attempt.server.name} is asked about once this dialog is closed.`);
  whenNoDialog(() => {
    if (isCurrentAttempt(attempt)) ask(attempt, payload);
  });
}

function ask(attempt, payload) {
  const { server, username } = attempt;
  const reason = textOf(payload.message) || 'not trusted';
  const previous = pinOf(server);
  const changed = payload.pinned === true;
  const details = parseDetails(payload.data);
  question = { attempt, server, username, sha256: payload.sha256, changed };

  byId('cert-dialog-h').textContent = changed
    ? "This server's certificate has changed"
    : "Check this server's certificate";
  byId('cert-dialog-target').textContent = serverLabel(server);
  byId('cert-reason').textContent = reason;
  byId('cert-first-note').hidden = changed;
  byId('cert-changed-note').hidden = !changed;
  byId('cert-old-field').hidden = !(changed && previous);
  if (changed && previous) showFingerprint(byId('cert-old-fp'), previous);
  else byId('cert-old-fp').replaceChildren();
  byId('cert-new-label').textContent = changed ? 'New fingerprint (SHA-256)' : 'Fingerprint (SHA-256)';
  showFingerprint(byId('cert-new-fp'), payload.sha256);
  byId('cert-subject').textContent = textOf(details.subject) || 'unknown';
  byId('cert-issuer').textContent = textOf(details.issuer) || 'unknown';
  byId('cert-not-before').textContent = textOf(details.notBefore) || 'unknown';
  byId('cert-not-after').textContent = textOf(details.notAfter) || 'unknown';

  setStatus(
    changed
      ? `Not connected: the certificate of ${server.name} is not the one you trusted before.`
      : `Not connected: the certificate of ${server.name} is not trusted (${reason}). Check its fingerprint.`,
  );
  const dialog = byId('cert-dialog');
  if (!dialog.open) dialog.showModal();
  // the safe choice holds the focus; trusting takes a deliberate move
  byId('cert-cancel-btn').focus();
}

function trustAndConnect() {
  const asked = question;
  if (!asked) return;
  question = null;
  byId('cert-dialog').close();
  rememberCertificate(asked.server, asked.sha256);
  const server = { ...asked.server, trustSha256: asked.sha256 };
  // the saved password, if any, as the list's Connect sends it; none is kept here
  const saved = loadServers().find((s) => sameAddress(s, server));
  const password = typeof saved?.password === 'string' ? saved.password : '';
  connectTo(server, asked.username, password);
}

// Cancel and Escape end here, before the dialog shuts, so the status line
// says so at once; the pin held before, if any, stays.
function dismiss() {
  const asked = question;
  question = null;
  if (!asked) return;
  setStatus(
    asked.changed
      ? `Not connected: the new certificate of ${asked.server.name} was not trusted; the one trusted before is kept.`
      : `Not connected: the certificate of ${asked.server.name} was not trusted.`,
  );
}

export function startCertificates() {
  const dialog = byId('cert-dialog');
  byId('cert-trust-btn').addEventListener('click', trustAndConnect);
  byId('cert-cancel-btn').addEventListener('click', () => {
    dismiss();
    dialog.close();
  });
  dialog.addEventListener('cancel', dismiss);
  // any other way out is a cancel too; a dialog opened again meanwhile keeps its question
  dialog.addEventListener('close', () => {
    if (!dialog.open) dismiss();
  });
}
