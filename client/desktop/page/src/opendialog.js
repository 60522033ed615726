// The question before a chat link leaves the program: the full address, its
// host set apart, "Open in browser" or "Cancel". Only an answer of "Open in
// browser" hands the address to the system's browser; focus starts on
// Cancel, and Escape cancels.
import { invoke } from './host.js';
import { errorText, setStatus } from './dom.js';
import { hostOf, safeUrl, wordChunks } from './richtext.js';

let parts = null;
// The address the open question is about; dropped whenever it closes.
let asked = null;

function element(tag, props = {}, ...children) {
  const made = Object.assign(document.createElement(tag), props);
  made.append(...children);
  return made;
}

// Made on first use, so the document stays as it is until a link is clicked.
function dialog() {
  if (parts) return parts;
  const address = element('p', { id: 'open-link-address', className: 'open-link-address' });
  const host = element('strong', { id: 'open-link-host', className: 'open-link-host' });
  const cancel = element('button', { id: 'open-link-cancel', type: 'button', textContent: 'Cancel' });
  const open = element('button', { id: 'open-link-confirm', type: 'button', textContent: 'Open in browser' });
  const root = element(
    'dialog',
    { id: 'open-link-dialog', className: 'open-link-dialog' },
    element('h2', { id: 'open-link-dialog-h', textContent: 'Open this link in your browser?' }),
    element('p', { className: 'open-link-host-line' }, 'Host: ', host),
    address,
    element('div', { className: 'open-link-buttons' }, cancel, open),
  );
  root.setAttribute('aria-labelledby', 'open-link-dialog-h');
  root.setAttribute('aria-describedby', 'open-link-address');
  cancel.addEventListener('click', () => root.close());
  open.addEventListener('click', () => {
    const url = asked;
    root.close();
    if (url) openUrl(url);
  });
  // Escape goes through the dialog's own cancel, which closes it
  root.addEventListener('close', () => {
    asked = null;
  });
  document.body.append(root);
  parts = { root, address, host, cancel };
  return parts;
}

function openUrl(url) {
  // checked again at the moment of opening; the host checks it once more
  const safe = safeUrl(url);
  if (!safe) return;
  invoke('host:opener|open_url', { url: safe }).catch((err) => setStatus(`Could not open the link: ${errorText(err)}`));
}

// Asks whether to open `url` (http or https; anything else is never asked
// about). A question already open is replaced by the newer one.
export function askToOpen(url) {
  const safe = safeUrl(url);
  if (!safe) return;
  const { root, address, host, cancel } = dialog();
  asked = safe;
  // a long address breaks at the page's own points, cheap to lay out
  address.replaceChildren();
  for (const chunk of wordChunks(safe)) {
    if (address.firstChild) address.append(document.createElement('wbr'));
    address.append(chunk);
  }
  host.textContent = hostOf(safe);
  if (!root.open) root.showModal();
  cancel.focus();
}
