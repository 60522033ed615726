// The page's dialogs taken as one: whether any is open, and work that must
// not take over a dialog the user is answering (a mumble:// address that
// arrives, another attempt's question), run once none is open. What is
// typed into one dialog so never reaches another.
import { byId } from './dom.js';

const DIALOGS = ['connect-dialog', 'cert-dialog'];
const waiting = [];

export function dialogOpen() {
  return DIALOGS.some((id) => byId(id).open);
}

// Runs `work` now when no dialog is open, else once the last one closes
// (in the order asked); work run then may open a dialog itself, and the
// rest waits for that one.
export function whenNoDialog(work) {
  if (!dialogOpen()) {
    work();
    return;
  }
  waiting.push(work);
}

function dialogClosed() {
  while (waiting.length > 0 && !dialogOpen()) waiting.shift()();
}

// After the dialogs' own close handlers, so each has let go of its question.
export function startModal() {
  for (const id of DIALOGS) byId(id).addEventListener('close', dialogClosed);
}
