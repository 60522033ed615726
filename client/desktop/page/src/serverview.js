// How the connected server is shown: the lists (the default) or the tree,
// chosen by the "Lists" / "Tree" toggle pair above them and remembered in
// local storage. Only the view shown is drawn; the other is drawn from the
// latest tables when it is chosen. The switch and the tree show whenever the lists' block
// does; while it shows in the Servers view the page lays the call out to fit
// the window (the lists or the tree scroll inside, never the page).
import { byId, readJson } from './dom.js';
import { onListsDrawn, setListsShown } from './channels.js';
import { connection } from './store.js';
import { renderTree, setTreeServer, startTree } from './tree.js';

const VIEW_KEY = 'kivo.serverView';
const VIEWS = ['lists', 'tree'];

let view = 'lists';
// The data the lists last drew, for a tree drawn later.
let lastChannels = [];
let lastUsers = [];
let treeStale = true;
let drawQueued = false;

function storedView() {
  const value = readJson(VIEW_KEY);
  return VIEWS.includes(value) ? value : 'lists';
}

function drawTree() {
  const pending = connection().attempt;
  setTreeServer(pending ? `${pending.server.host}:${pending.server.port}` : '');
  renderTree(lastChannels, lastUsers);
  treeStale = false;
}

// The channels and the users of one batch of events make one drawing.
function listsDrawn(channels, users) {
  lastChannels = channels;
  lastUsers = users;
  treeStale = true;
  if (view !== 'tree' || drawQueued) return;
  drawQueued = true;
  queueMicrotask(() => {
    drawQueued = false;
    if (view === 'tree' && treeStale) drawTree();
  });
}

// Shows what the block of the lists and the chosen view call for.
function layout() {
  const connected = !byId('servers-connected').hidden;
  const tree = view === 'tree';
  byId('server-view-switch').hidden = !connected;
  byId('server-tree-block').hidden = !connected || !tree;
  for (const element of byId('servers-connected').querySelectorAll(':scope > h3, :scope > ul')) {
    element.hidden = tree;
  }
  byId('server-view-lists').setAttribute('aria-pressed', String(!tree));
  byId('server-view-tree').setAttribute('aria-pressed', String(tree));
  document.body.classList.toggle('in-call', connected && !byId('view-servers').hidden);
  document.body.classList.toggle('tree-view', tree);
}

function choose(next) {
  if (next === view) return;
  view = next;
  localStorage.setItem(VIEW_KEY, JSON.stringify(next));
  if (view === 'tree' && treeStale) drawTree();
  setListsShown(view !== 'tree');
  layout();
}

export function startServerView() {
  view = storedView();
  setListsShown(view !== 'tree');
  startTree(byId('server-tree'));
  onListsDrawn(listsDrawn);
  byId('server-view-lists').addEventListener('click', () => choose('lists'));
  byId('server-view-tree').addEventListener('click', () => choose('tree'));
  const watch = new MutationObserver(layout);
  for (const id of ['servers-connected', 'view-servers']) {
    watch.observe(byId(id), { attributes: true, attributeFilter: ['hidden'] });
  }
  layout();
}
