// The accessibility preferences: text size and high contrast, kept in local
// storage and applied to the whole document.
import { byId, isPlainObject, readJson } from './dom.js';

const PREFS_KEY = 'kivo.accessibilityPrefs';
const TEXT_SIZES = [16, 19, 23];
const DEFAULT_PREFS = { textSize: 16, highContrast: false };

function loadPrefs() {
  const value = readJson(PREFS_KEY);
  if (!isPlainObject(value)) return { ...DEFAULT_PREFS };
  return {
    textSize: TEXT_SIZES.includes(value.textSize) ? value.textSize : DEFAULT_PREFS.textSize,
    highContrast: typeof value.highContrast === 'boolean' ? value.highContrast : DEFAULT_PREFS.highContrast,
  };
}

function applyPrefs(prefs) {
  const root = document.documentElement;
  root.style.fontSize = `${prefs.textSize}px`;
  root.classList.toggle('high-contrast', prefs.highContrast === true);
}

function savePrefs(prefs) {
  localStorage.setItem(PREFS_KEY, JSON.stringify(prefs));
}

export function startPrefs() {
  const prefs = loadPrefs();
  applyPrefs(prefs);
  const textSize = byId('a11y-text-size');
  const highContrast = byId('a11y-high-contrast');
  textSize.value = String(prefs.textSize);
  highContrast.checked = prefs.highContrast === true;
  textSize.addEventListener('change', () => {
    const next = loadPrefs();
    next.textSize = Number(textSize.value);
    applyPrefs(next);
    savePrefs(next);
  });
  highContrast.addEventListener('change', () => {
    const next = loadPrefs();
    next.highContrast = highContrast.checked;
    applyPrefs(next);
    savePrefs(next);
  });
}
