// How the microphone transmits: the mode (continuous, voice activity, push
// to talk), the voice-activity threshold and the push-to-talk key, kept in
// local storage; the push-to-talk button and key; and the live level meter
// with the sending mark, polled only while the Voice view is shown (the mark
// also follows the desktop's "transmit_state" event).
import { invoke } from './host.js';
import { byId, errorText, isPlainObject, readJson, setStatus } from './dom.js';
import { isConnected, ownSilenced, subscribe } from './store.js';

const TRANSMIT_KEY = 'kivo.transmitPrefs';
const MODES = ['continuous', 'voice_activity', 'push_to_talk'];
const DEFAULT_PREFS = { mode: 'continuous', thresholdDb: -40, pttKey: null };
const LEAST_DB = -60;
// At most 20 level updates a second.
const POLL_MS = 50;

let prefs = { ...DEFAULT_PREFS };
let voiceViewShown = false;
let polling = false;
let choosingKey = false;
let keyHeld = false;
let buttonHeld = false;

function validKey(value) {
  return isPlainObject(value) && typeof value.code === 'string' && value.code !== '' && typeof value.name === 'string'
    ? { code: value.code, name: value.name }
    : null;
}

function loadPrefs() {
  const value = readJson(TRANSMIT_KEY);
  if (!isPlainObject(value)) return { ...DEFAULT_PREFS };
  const threshold = value.thresholdDb;
  return {
    mode: MODES.includes(value.mode) ? value.mode : DEFAULT_PREFS.mode,
    thresholdDb:
      Number.isInteger(threshold) && threshold >= LEAST_DB && threshold <= 0 ? threshold : DEFAULT_PREFS.thresholdDb,
    pttKey: validKey(value.pttKey),
  };
}

function savePrefs() {
  localStorage.setItem(TRANSMIT_KEY, JSON.stringify(prefs));
}

function sendTransmit() {
  invoke('kivo_voice_set_transmit', { mode: prefs.mode, threshold: -prefs.thresholdDb }).catch((err) =>
    setStatus(`Could not change how voice is sent: ${errorText(err)}`),
  );
}

function sendKey() {
  invoke('kivo_voice_set_ptt_key', { key: prefs.pttKey ? prefs.pttKey.code : '' }).catch(() => {
    // without a global key the key still works while the window has focus
  });
}

function pushToTalk(source, held) {
  if (prefs.mode !== 'push_to_talk') return;
  invoke('kivo_voice_push_to_talk', { held, source }).catch(() => {});
}

// A key's name as the user knows it: the character it types, or its code.
function keyName(event) {
  if (event.key.length === 1 && event.key !== ' ') return event.key.toUpperCase();
  if (event.code === 'Space') return 'Space';
  return event.code.replace(/^Key|^Digit/, '') || event.key;
}

function showMode() {
  const mode = prefs.mode;
  byId('transmit-mode').value = mode;
  byId('vad-threshold-field').hidden = mode !== 'voice_activity';
  byId('ptt-controls').hidden = mode !== 'push_to_talk';
  byId('vad-threshold').value = String(prefs.thresholdDb);
  byId('vad-threshold-value').textContent = `${prefs.thresholdDb} dB`;
  byId('level-threshold').hidden = mode !== 'voice_activity';
  byId('level-threshold').style.left = `${levelPercent(prefs.thresholdDb)}%`;
  byId('ptt-key-name').textContent = prefs.pttKey ? prefs.pttKey.name : 'None';
}

function levelPercent(db) {
  return Math.max(0, Math.min(100, ((db - LEAST_DB) / -LEAST_DB) * 100));
}

// What the desktop last said (its event or the poll); shown as sending only
// while connected and not muted, deafened or suppressed on the server.
let desktopSending = false;

function showSending(sending) {
  desktopSending = sending;
  const shown = sending && isConnected() && !ownSilenced();
  const mark = byId('transmit-state');
  const text = shown ? 'Sending voice' : 'Not sending';
  if (mark.textContent !== text) mark.textContent = text;
  mark.classList.toggle('sending', shown);
}

// Called for every "transmit_state" event, so that the mark is right the
// moment the Voice view opens, before its first poll.
export function showTransmitState(payload) {
  showSending(payload.sending === true);
}

async function poll() {
  while (voiceViewShown && isConnected()) {
    try {
      const status = await invoke('kivo_voice_transmit_status', {});
      if (isPlainObject(status) && typeof status.level_db === 'number') {
        byId('level-bar').style.width = `${levelPercent(status.level_db)}%`;
        showSending(status.sending === true);
      }
    } catch {
      // the next round tries again
    }
    await new Promise((resolve) => setTimeout(resolve, POLL_MS));
  }
  polling = false;
  byId('level-bar').style.width = '0%';
}

// The transmit mode in effect: "continuous", "voice_activity" or "push_to_talk".
export function transmitMode() {
  return prefs.mode;
}

// Called as views change: the meter runs only while the Voice view is shown.
export function setVoiceViewShown(shown) {
  voiceViewShown = shown;
  if (shown && isConnected() && !polling) {
    polling = true;
    poll();
  }
}

// The connection or the own flags changed.
function connectionChanged(now, before) {
  if (now.state !== before.state) {
    setVoiceViewShown(voiceViewShown);
    if (!isConnected()) desktopSending = false;
  }
  showSending(desktopSending);
}

function releaseKey() {
  if (!keyHeld) return;
  keyHeld = false;
  pushToTalk('key', false);
}

function releaseButton() {
  if (!buttonHeld) return;
  buttonHeld = false;
  byId('ptt-btn').setAttribute('aria-pressed', 'false');
  pushToTalk('button', false);
}

function holdButton() {
  if (buttonHeld) return;
  buttonHeld = true;
  byId('ptt-btn').setAttribute('aria-pressed', 'true');
  pushToTalk('button', true);
}

function editable(target) {
  return (
    target instanceof HTMLElement &&
    (target.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName))
  );
}

function wireKeys() {
  document.addEventListener(
    'keydown',
    (event) => {
      if (choosingKey) {
        event.preventDefault();
        event.stopPropagation();
        choosingKey = false;
        byId('ptt-key-btn').textContent = 'Choose key';
        if (event.code !== 'Escape' && event.code !== '') {
          prefs = { ...loadPrefs(), pttKey: { code: event.code, name: keyName(event) } };
          savePrefs();
          sendKey();
        }
        showMode();
        return;
      }
      if (!prefs.pttKey || event.code !== prefs.pttKey.code || editable(event.target)) return;
      event.preventDefault();
      if (event.repeat || keyHeld) return;
      keyHeld = true;
      pushToTalk('key', true);
    },
    true,
  );
  document.addEventListener('keyup', (event) => {
    if (prefs.pttKey && event.code === prefs.pttKey.code) releaseKey();
  });
  // a key let go in another window never reaches this one
  window.addEventListener('blur', () => {
    releaseKey();
    releaseButton();
  });
}

function wireButton() {
  const ptt = byId('ptt-btn');
  ptt.addEventListener('pointerdown', (event) => {
    ptt.setPointerCapture?.(event.pointerId);
    holdButton();
  });
  for (const name of ['pointerup', 'pointercancel', 'lostpointercapture']) ptt.addEventListener(name, releaseButton);
  ptt.addEventListener('keydown', (event) => {
    if (event.key !== ' ' && event.key !== 'Enter') return;
    event.preventDefault();
    holdButton();
  });
  ptt.addEventListener('keyup', (event) => {
    if (event.key === ' ' || event.key === 'Enter') releaseButton();
  });
  ptt.addEventListener('blur', releaseButton);
}

export function startTransmit() {
  prefs = loadPrefs();
  showMode();
  showSending(false);
  subscribe(connectionChanged);
  // the native side starts continuous, with no key: only a stored choice
  // needs telling
  if (prefs.mode !== DEFAULT_PREFS.mode || prefs.thresholdDb !== DEFAULT_PREFS.thresholdDb) sendTransmit();
  if (prefs.pttKey) sendKey();

  byId('transmit-mode').addEventListener('change', () => {
    releaseKey();
    releaseButton();
    prefs = { ...loadPrefs(), mode: byId('transmit-mode').value };
    savePrefs();
    showMode();
    sendTransmit();
  });
  byId('vad-threshold').addEventListener('input', () => {
    prefs = { ...loadPrefs(), thresholdDb: Number(byId('vad-threshold').value) };
    showMode();
  });
  byId('vad-threshold').addEventListener('change', () => {
    prefs = { ...loadPrefs(), thresholdDb: Number(byId('vad-threshold').value) };
    savePrefs();
    showMode();
    sendTransmit();
  });
  byId('ptt-key-btn').addEventListener('click', () => {
    choosingKey = true;
    byId('ptt-key-btn').textContent = 'Press a key…';
  });
  wireKeys();
  wireButton();
}
