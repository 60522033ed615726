// The user's own identity: the client certificate servers know the user by.
// The Identity section (in the Accessibility view) shows its fingerprint and
// dates and moves it to and from a PKCS#12 file (the desktop asks for the
// file with the system's chooser); the user list marks registered users and
// offers "Register" while the server does not know the own user yet. The key
// itself never reaches the page.
import { byId, errorText, isPlainObject, setStatus, textOf } from './dom.js';
import { invoke } from './host.js';
import { connection } from './store.js';

// The last kivo_identity answer, or null before the first.
let current = null;
// The users of the last users_update, for the own user's item.
let users = [];
// What the confirmation dialog's "Replace" button does, while it is open.
let confirmed = null;

const HEX = /^[0-9a-f]{64}$/;

function formatFingerprint(sha256) {
  return HEX.test(sha256) ? sha256.toUpperCase().match(/../g).join(':') : '';
}

function isReady() {
  return current?.state === 'ready';
}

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

function problemText(identity) {
  if (identity?.state === 'none') return 'You have no identity yet.';
  return textOf(identity?.problem);
}

function showIdentity(identity) {
  current = isPlainObject(identity) ? identity : null;
  const ready = isReady();
  byId('identity-details').hidden = !ready;
  showFingerprint(byId('identity-fp'), ready ? textOf(current.sha256) : '');
  byId('identity-subject').textContent = ready ? textOf(current.subject) : '';
  byId('identity-not-before').textContent = ready ? textOf(current.notBefore) : '';
  byId('identity-not-after').textContent = ready ? textOf(current.notAfter) : '';
  const problem = byId('identity-problem');
  problem.textContent = ready ? '' : problemText(current);
  problem.hidden = ready;
}

async function refreshIdentity() {
  try {
    showIdentity(await invoke('kivo_identity', {}));
    return current;
  } catch (err) {
    setStatus(`Could not read your identity: ${errorText(err)}`);
    return null;
  }
}

// Asks before `action` replaces a working identity; one that is missing or
// damaged has nothing left to lose.
function confirmReplace(text, caption, action) {
  if (!isReady()) {
    action();
    return;
  }
  confirmed = action;
  byId('identity-confirm-text').textContent = text;
  byId('identity-confirm-btn').textContent = caption;
  byId('identity-confirm-dialog').showModal();
  byId('identity-confirm-cancel-btn').focus();
}

function lossText(doing) {
  return `${doing} replaces your current identity (${formatFingerprint(
    textOf(current?.sha256),
  )}). Servers on which you registered with it will no longer know you, and your name there stays taken by it, unless you exported it to a file first. This cannot be undone.`;
}

async function exportIdentity(event) {
  event.preventDefault();
  if (!isReady()) {
    setStatus(current === null ? 'Your identity has not been read yet.' : 'You have no identity to export.');
    return;
  }
  const first = byId('identity-export-pass');
  const second = byId('identity-export-pass2');
  if (first.value === '') {
    setStatus('Choose a passphrase to protect the exported file.');
    first.focus();
    return;
  }
  if (first.value !== second.value) {
    setStatus('The two passphrases differ: type the same passphrase twice.');
    second.focus();
    return;
  }
  const passphrase = first.value;
  first.value = '';
  second.value = '';
  try {
    const result = await invoke('kivo_identity_export', { passphrase });
    setStatus(isPlainObject(result) ? `Your identity was exported to ${textOf(result.path)}.` : 'Export cancelled.');
  } catch (err) {
    setStatus(`Could not export your identity: ${errorText(err)}`);
  }
}

async function importIdentity(passphrase) {
  try {
    const result = await invoke('kivo_identity_import', { passphrase });
    if (result === null) {
      setStatus('Import cancelled; your identity is unchanged.');
      return;
    }
    showIdentity(result);
    setStatus(`Your identity was imported (${formatFingerprint(textOf(current?.sha256))}).`);
  } catch (err) {
    setStatus(`Could not import the identity: ${errorText(err)} Your identity is unchanged.`);
  }
}

function startImport(event) {
  event.preventDefault();
  const field = byId('identity-import-pass');
  const passphrase = field.value;
  field.value = '';
  confirmReplace(lossText('Importing'), 'Import and replace', () => importIdentity(passphrase));
}

async function makeIdentity() {
  try {
    showIdentity(await invoke('kivo_identity_new', {}));
    setStatus(`A new identity was made (${formatFingerprint(textOf(current?.sha256))}).`);
  } catch (err) {
    setStatus(`Could not make a new identity: ${errorText(err)}`);
  }
}

function register(name) {
  invoke('kivo_register', {})
    .then(() => setStatus(`Asked the server to register you as ${name}.`))
    .catch((err) => setStatus(`Could not register: ${errorText(err)}`));
}

// Marks, after each drawing of the list, the items of registered users (the
// mark is the style's, so the items' texts stay as the list writes them),
// and offers the own user, while not registered, the Register button under
// the list.
function decorateUsers() {
  const bySession = new Map(users.filter((u) => Number.isInteger(u?.Session)).map((u) => [String(u.Session), u]));
  for (const item of document.querySelectorAll('#user-list > li[data-session]')) {
    const user = bySession.get(item.dataset.session);
    if (Number.isInteger(user?.UserID) && user.UserID > 0) {
      item.dataset.registered = 'true';
    } else {
      delete item.dataset.registered;
    }
  }
  const own = connection().session;
  const me = own === null ? undefined : bySession.get(String(own));
  const offer = byId('identity-register');
  const registered = Number.isInteger(me?.UserID) && me.UserID > 0;
  offer.hidden = me === undefined || registered;
  byId('identity-register-name').textContent = textOf(me?.Name);
}

export function identityUsersUpdated(list) {
  if (Array.isArray(list)) users = list;
  decorateUsers();
}

// Leaving Connected takes the offer away.
export function identityConnection(state) {
  if (state !== 3) byId('identity-register').hidden = true;
}

export function startIdentity() {
  byId('identity-export-form').addEventListener('submit', exportIdentity);
  byId('identity-import-form').addEventListener('submit', startImport);
  byId('identity-new-btn').addEventListener('click', () =>
    confirmReplace(lossText('Making a new identity'), 'Make a new identity', makeIdentity),
  );
  const dialog = byId('identity-confirm-dialog');
  byId('identity-confirm-btn').addEventListener('click', () => {
    const action = confirmed;
    confirmed = null;
    dialog.close();
    action?.();
  });
  byId('identity-confirm-cancel-btn').addEventListener('click', () => dialog.close());
  dialog.addEventListener('close', () => {
    confirmed = null;
  });
  // read when the view opens, so that the page asks for nothing as it
  // starts (and sees a file changed behind its back)
  document.querySelector('.nav-btn[data-view="accessibility"]')?.addEventListener('click', refreshIdentity);
  // the list is drawn anew by the channels module; the mark follows
  new MutationObserver(decorateUsers).observe(byId('user-list'), { childList: true });
  byId('identity-register-btn').addEventListener('click', () => register(byId('identity-register-name').textContent));
}

// The desktop's word, as the page subscribes, that the identity file is
// missing or damaged.
export function handleIdentityProblem(payload) {
  const message = textOf(payload?.message);
  if (message !== '') setStatus(message);
}
