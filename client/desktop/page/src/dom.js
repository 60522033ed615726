// Small DOM helpers every part of the page shares.

export function byId(id) {
  const element = document.getElementById(id);
  if (!element) throw new Error(`missing #${id}`);
  return element;
}

export function setStatus(text) {
  byId('status-line').textContent = text;
}

export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

export function textOf(value) {
  return typeof value === 'string' ? value : '';
}

export function button(caption, onClick) {
  const element = document.createElement('button');
  element.type = 'button';
  element.textContent = caption;
  element.addEventListener('click', onClick);
  return element;
}

// A stored value as JSON, or undefined when it is missing or unreadable.
export function readJson(key) {
  try {
    const raw = localStorage.getItem(key);
    return raw ? JSON.parse(raw) : undefined;
  } catch {
    return undefined;
  }
}

export function isPlainObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// Puts exactly `wanted` into `parent`, in order, moving only what is out of place.
export function placeChildren(parent, wanted) {
  const keep = new Set(wanted);
  for (let child = parent.firstElementChild; child;) {
    const next = child.nextElementSibling;
    if (!keep.has(child)) child.remove();
    child = next;
  }
  let at = parent.firstElementChild;
  for (const item of wanted) {
    if (item === at) at = at.nextElementSibling;
    else parent.insertBefore(item, at);
  }
}
