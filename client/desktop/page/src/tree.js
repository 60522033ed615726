// The server as a tree: every channel under its parent, each channel's users
// inside it, drawn from the same channel and user arrays the lists show.
// Channels whose parent is unknown, and every channel of a parent cycle, hang
// under the root, so nothing is lost and no walk goes round for ever.
// Siblings go by Position, then name; users by name. The tree follows the
// ARIA tree pattern (one tab stop; arrows move, Left and Right fold and
// unfold, Enter or Space joins), and an update touches only the items whose
// content changed: elements are kept by channel ID and user session, so
// the focus and the folds stay where they were.
import { placeChildren, textOf } from './dom.js';
import { joinChannel, userLabel } from './channels.js';
import { connection } from './store.js';
import { markItem } from './talking.js';

const ROOT_ID = 0;
const collator = new Intl.Collator('en', { sensitivity: 'base', numeric: true });
const isChannelId = (id) => Number.isInteger(id) && id >= 0 && id <= 0xffffffff;

let treeElement = null;
// key -> {li, kind, ...the content last written}
const entries = new Map();
// server -> the IDs of its folded channels; kept for the program's session
const foldsByServer = new Map();
let serverKey = '';
// The key of the item that holds the tab stop, and whether the user put it there.
let stopKey = null;
let stopChosen = false;
let stopLi = null;

function folds() {
  let set = foldsByServer.get(serverKey);
  if (!set) foldsByServer.set(serverKey, (set = new Set()));
  return set;
}

// Sets the server the folds belong to (its host and port).
export function setTreeServer(key) {
  if (key === serverKey) return;
  serverKey = key;
  stopKey = null;
  stopChosen = false;
}

function compareNames(a, b) {
  return collator.compare(a, b) || (a < b ? -1 : a > b ? 1 : 0);
}

// The tree as plain records: top-level nodes, each {key, id, channel,
// children, users, total}. Linear in the channels and users, plus the sorts.
function buildModel(channels, users) {
  const byId = new Map();
  const loose = [];
  channels.forEach((channel, index) => {
    const id = channel?.ID;
    const node = { key: '', id, channel, parent: null, children: [], users: [], total: 0 };
    if (!isChannelId(id)) {
      node.key = `x${index}`;
      loose.push(node);
    } else if (!byId.has(id)) {
      node.key = `c${id}`;
      byId.set(id, node);
    }
  });
  const root = byId.get(ROOT_ID) ?? null;
  for (const node of byId.values()) {
    if (node === root) continue;
    const parentId = node.channel?.ParentID;
    node.parent = isChannelId(parentId) && parentId !== node.id && byId.has(parentId) ? byId.get(parentId) : root;
  }
  // every channel of a parent cycle goes under the root
  const state = new Map();
  for (const start of byId.values()) {
    const path = [];
    let node = start;
    while (node && node !== root && !state.has(node)) {
      state.set(node, 1);
      path.push(node);
      node = node.parent;
    }
    if (node && node !== root && state.get(node) === 1) {
      for (let i = path.indexOf(node); i < path.length; i += 1) path[i].parent = root;
    }
    for (const visited of path) state.set(visited, 2);
  }
  const top = { children: [], users: [] };
  for (const node of byId.values()) {
    if (node !== root) (node.parent ?? top).children.push(node);
  }
  if (root) top.children.push(root);
  for (const node of loose) (root ?? top).children.push(node);
  const seen = new Set();
  users.forEach((user, index) => {
    const session = user?.Session;
    const key = Number.isInteger(session) ? `u${session}` : `v${index}`;
    if (seen.has(key)) return;
    seen.add(key);
    const home = byId.get(user?.ChannelID) ?? root ?? top;
    home.users.push({ key, user });
  });
  const position = (node) => (Number.isInteger(node.channel?.Position) ? node.channel.Position : 0);
  const byOrder = (a, b) =>
    position(a) - position(b) ||
    compareNames(textOf(a.channel?.Name), textOf(b.channel?.Name)) ||
    (a.id ?? 0) - (b.id ?? 0);
  const byName = (a, b) =>
    compareNames(textOf(a.user?.Name), textOf(b.user?.Name)) || (a.user?.Session ?? 0) - (b.user?.Session ?? 0);
  // children before parents in `order`, so the totals add up in one pass back
  const order = [];
  const stack = [top];
  while (stack.length > 0) {
    const node = stack.pop();
    node.children.sort(byOrder);
    node.users.sort(byName);
    order.push(node);
    for (const child of node.children) stack.push(child);
  }
  for (let i = order.length - 1; i >= 0; i -= 1) {
    const node = order[i];
    node.total = node.users.length + node.children.reduce((sum, child) => sum + child.total, 0);
  }
  return top;
}

// Item skeletons, cloned: much cheaper than building each element anew.
let channelSkeleton = null;
let userSkeleton = null;

function skeletons() {
  const channel = document.createElement('li');
  channel.setAttribute('role', 'treeitem');
  channel.className = 'tree-channel';
  channel.tabIndex = -1;
  const row = document.createElement('div');
  row.className = 'tree-row';
  const fold = document.createElement('span');
  fold.className = 'tree-fold';
  fold.setAttribute('aria-hidden', 'true');
  const name = document.createElement('span');
  name.className = 'tree-name';
  // the count as a screen reader says it, right after the name's text
  const said = document.createElement('span');
  said.className = 'tree-said';
  name.append(document.createTextNode(''), said);
  const count = document.createElement('span');
  count.className = 'tree-count';
  count.setAttribute('aria-hidden', 'true');
  row.append(fold, name, count);
  const group = document.createElement('ul');
  group.setAttribute('role', 'group');
  group.hidden = true;
  channel.append(row, group);
  channelSkeleton = channel;
  const user = document.createElement('li');
  user.setAttribute('role', 'treeitem');
  user.className = 'tree-user';
  user.tabIndex = -1;
  const userName = document.createElement('span');
  userName.className = 'tree-name';
  const you = document.createElement('span');
  you.className = 'tree-you';
  you.hidden = true;
  user.append(userName, you);
  userSkeleton = user;
}

function channelEntry(key) {
  let entry = entries.get(key);
  if (entry) return entry;
  if (!channelSkeleton) skeletons();
  const li = channelSkeleton.cloneNode(true);
  li.dataset.key = key;
  const row = li.firstElementChild;
  const [, name, count] = row.children;
  entry = {
    li,
    kind: 'channel',
    name: name.firstChild,
    count,
    said: name.lastChild,
    group: li.lastElementChild,
    parentKey: null,
  };
  entries.set(key, entry);
  return entry;
}

function userEntry(key) {
  let entry = entries.get(key);
  if (entry) return entry;
  if (!userSkeleton) skeletons();
  const li = userSkeleton.cloneNode(true);
  li.dataset.key = key;
  entry = { li, kind: 'user', name: li.firstElementChild, you: li.lastElementChild, parentKey: null };
  entries.set(key, entry);
  return entry;
}

// Writes a value only when it differs from the one last written.
function put(entry, field, value, write) {
  if (entry[field] === value) return;
  entry[field] = value;
  write(value);
}

function updateChannel(entry, node, parentKey, folded) {
  entry.parentKey = parentKey;
  const channel = node.channel;
  const name = textOf(channel?.Name);
  const description = textOf(channel?.Description);
  const text = description === '' ? name : `${name} -- ${description}`;
  const canEnter = channel?.CanEnter !== false && isChannelId(node.id);
  const hasChildren = node.users.length + node.children.length > 0;
  const expanded = hasChildren ? (folded ? 'false' : 'true') : null;
  const current = isChannelId(node.id) && node.id === connection().channel;
  const users = node.total === 1 ? '1 user' : `${node.total} users`;
  const li = entry.li;
  put(entry, 'text', text, (v) => (entry.name.data = v));
  put(entry, 'total', node.total, (v) => (entry.count.textContent = String(v)));
  put(entry, 'saidText', `(${users})`, (v) => (entry.said.textContent = v));
  put(entry, 'channelId', isChannelId(node.id) ? String(node.id) : null, (v) =>
    v === null ? delete li.dataset.channelId : (li.dataset.channelId = v),
  );
  put(entry, 'canEnter', canEnter, (v) => (v ? delete li.dataset.canEnter : (li.dataset.canEnter = 'false')));
  put(entry, 'expanded', expanded, (v) =>
    v === null ? li.removeAttribute('aria-expanded') : li.setAttribute('aria-expanded', v),
  );
  put(entry, 'groupHidden', expanded !== 'true', (v) => (entry.group.hidden = v));
  put(entry, 'current', current, (v) =>
    v ? li.setAttribute('aria-current', 'true') : li.removeAttribute('aria-current'),
  );
}

function updateUser(entry, item, parentKey) {
  entry.parentKey = parentKey;
  const user = item.user;
  const session = Number.isInteger(user?.Session) ? String(user.Session) : null;
  const silent = user?.SelfMute === true || user?.Mute === true || user?.Suppress === true;
  const own = session !== null && user.Session === connection().session;
  const li = entry.li;
  put(entry, 'text', userLabel(user), (v) => (entry.name.textContent = v));
  put(entry, 'own', own, (v) => {
    entry.you.hidden = !v;
    entry.you.textContent = v ? '(you)' : '';
    li.classList.toggle('tree-own', v);
  });
  let remark = false;
  put(entry, 'session', session, (v) => {
    if (v === null) delete li.dataset.session;
    else li.dataset.session = v;
    remark = true;
  });
  put(entry, 'silent', silent, (v) => {
    if (v) li.dataset.silent = 'true';
    else delete li.dataset.silent;
    remark = true;
  });
  if (remark && session !== null) markItem(li);
}

// Draws the tree from the lists' channel and user arrays.
export function renderTree(channels, users) {
  if (!treeElement) return;
  const tree = treeElement;
  const active = document.activeElement;
  const hadFocus = tree.contains(active) && active !== tree;
  const top = buildModel(Array.isArray(channels) ? channels : [], Array.isArray(users) ? users : []);
  const folded = folds();
  const live = new Set();
  const queue = [[top, tree, null]];
  for (let q = 0; q < queue.length; q += 1) {
    const [node, container, parentKey] = queue[q];
    const wanted = [];
    for (const item of node.users) {
      const entry = userEntry(item.key);
      updateUser(entry, item, parentKey);
      live.add(item.key);
      wanted.push(entry.li);
    }
    for (const child of node.children) {
      const entry = channelEntry(child.key);
      updateChannel(entry, child, parentKey, folded.has(child.id));
      live.add(child.key);
      wanted.push(entry.li);
      queue.push([child, entry.group, child.key]);
    }
    placeChildren(container, wanted);
  }
  const removed = new Map();
  for (const [key, entry] of entries) {
    if (!live.has(key)) removed.set(key, entry);
  }
  for (const [key, entry] of removed) {
    entry.li.remove();
    entries.delete(key);
  }
  if (removed.has(stopKey)) {
    // the item went: its nearest channel still there takes the stop
    let key = removed.get(stopKey).parentKey;
    while (key !== null && removed.has(key)) key = removed.get(key).parentKey;
    stopKey = key;
  }
  placeStop(hadFocus);
}

function visible(li) {
  for (let group = li.parentElement; group && group !== treeElement; group = group.parentElement?.parentElement) {
    if (group.hidden) return false;
  }
  return true;
}

function parentItem(li) {
  const group = li.parentElement;
  return group && group !== treeElement ? group.parentElement : null;
}

// The tab stop: the item the user last moved to, else the own channel, else
// the first item; an item inside a folded channel passes it to that channel.
function placeStop(refocus) {
  let li = stopChosen && stopKey !== null ? entries.get(stopKey)?.li : undefined;
  if (!li) {
    const own = connection().channel;
    li = (own !== null ? entries.get(`c${own}`)?.li : undefined) ?? treeElement.firstElementChild ?? undefined;
  }
  while (li && !visible(li)) li = parentItem(li);
  if (stopLi && stopLi !== li) stopLi.tabIndex = -1;
  stopLi = li ?? null;
  if (!li) return;
  stopKey = li.dataset.key;
  if (li.tabIndex !== 0) li.tabIndex = 0;
  if (refocus && document.activeElement !== li) li.focus();
}

function moveTo(li) {
  if (!li) return;
  stopKey = li.dataset.key;
  stopChosen = true;
  placeStop(false);
  li.focus();
}

const isOpen = (li) => li.getAttribute('aria-expanded') === 'true';
const groupOf = (li) => entries.get(li.dataset.key)?.group;

function lastVisibleIn(li) {
  while (isOpen(li) && groupOf(li)?.lastElementChild) li = groupOf(li).lastElementChild;
  return li;
}

function nextItem(li) {
  if (isOpen(li) && groupOf(li)?.firstElementChild) return groupOf(li).firstElementChild;
  for (let at = li; at; at = parentItem(at)) {
    if (at.nextElementSibling) return at.nextElementSibling;
  }
  return null;
}

function previousItem(li) {
  const before = li.previousElementSibling;
  return before ? lastVisibleIn(before) : parentItem(li);
}

function setFolded(li, folded) {
  const entry = entries.get(li.dataset.key);
  if (!entry || entry.kind !== 'channel' || entry.expanded === null) return;
  // a channel without a usable ID is folded for this drawing only
  const id = Number(li.dataset.channelId);
  if (isChannelId(id) && folded) folds().add(id);
  else folds().delete(id);
  put(entry, 'expanded', folded ? 'false' : 'true', (v) => li.setAttribute('aria-expanded', v));
  put(entry, 'groupHidden', folded, (v) => (entry.group.hidden = v));
}

function activate(li) {
  const entry = entries.get(li.dataset.key);
  if (entry?.kind !== 'channel' || entry.canEnter !== true) return;
  joinChannel(Number(li.dataset.channelId));
}

function onKey(event) {
  if (event.altKey || event.ctrlKey || event.metaKey) return;
  const li = event.target.closest('li[role="treeitem"]');
  if (!li || !treeElement.contains(li)) return;
  switch (event.key) {
    case 'ArrowDown':
      moveTo(nextItem(li));
      break;
    case 'ArrowUp':
      moveTo(previousItem(li));
      break;
    case 'Home':
      moveTo(treeElement.firstElementChild);
      break;
    case 'End':
      moveTo(treeElement.lastElementChild && lastVisibleIn(treeElement.lastElementChild));
      break;
    case 'ArrowRight':
      if (li.getAttribute('aria-expanded') === 'false') setFolded(li, false);
      else if (isOpen(li)) moveTo(groupOf(li).firstElementChild);
      break;
    case 'ArrowLeft':
      if (isOpen(li)) setFolded(li, true);
      else moveTo(parentItem(li));
      break;
    case 'Enter':
    case ' ':
      activate(li);
      break;
    default:
      return;
  }
  event.preventDefault();
}

function onClick(event) {
  const li = event.target.closest('li[role="treeitem"]');
  if (!li || !treeElement.contains(li)) return;
  moveTo(li);
  if (event.target.closest('.tree-fold')) setFolded(li, isOpen(li));
  else if (event.target.closest('.tree-row')) activate(li);
}

export function startTree(element) {
  treeElement = element;
  element.addEventListener('keydown', onKey);
  element.addEventListener('click', onClick);
  element.addEventListener('focusin', (event) => {
    const li = event.target.closest?.('li[role="treeitem"]');
    if (li && li.dataset.key !== stopKey) {
      stopKey = li.dataset.key;
      stopChosen = true;
      placeStop(false);
    }
  });
}
