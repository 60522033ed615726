// Voice audio that follows the connection state, and the mute and deafen
// toggles of the Voice view.
import { byId, errorText, setStatus } from './dom.js';
import { invoke } from './host.js';
import { connection, isConnected, subscribe, update } from './store.js';
import { setOwnSending } from './talking.js';
import { transmitMode } from './transmit.js';

let audioStarted = false;

// Voice commands run one at a time, in the order asked, and each start or
// stop takes a new generation; a start that a later request has overtaken
// sends nothing more. So audio ends as the last request wanted, whatever
// order the native side answers in.
let audioGeneration = 0;
const audioQueue = [];
let audioBusy = false;

function queueAudio(step) {
  audioQueue.push(step);
  if (!audioBusy) runAudioQueue();
}

async function runAudioQueue() {
  audioBusy = true;
  while (audioQueue.length > 0) {
    await audioQueue.shift()();
  }
  audioBusy = false;
}

export function startAudio() {
  if (audioStarted) return;
  audioStarted = true;
  const generation = ++audioGeneration;
  queueAudio(async () => {
    if (generation !== audioGeneration) return;
    let captureStarted = false;
    try {
      await invoke('kivo_voice_start_capture', {});
      captureStarted = true;
      if (generation !== audioGeneration) return;
      // continuous mode sends from the first frame on: marked at once, as the
      // desktop's transmit_state will tell
      if (transmitMode() === 'continuous') setOwnSending(true);
      await invoke('kivo_voice_start_playback', {});
    } catch (err) {
      if (generation !== audioGeneration) return;
      audioStarted = false;
      setOwnSending(false);
      setStatus(`Could not start voice audio: ${errorText(err)}`);
      // With audioStarted false no later stop would reach a microphone that
      // the failed start left open: this start closes what it opened, before
      // any queued request runs.
      if (captureStarted) await invoke('kivo_voice_stop_capture', {}).catch(() => {});
    }
  });
}

export function stopAudio() {
  if (!audioStarted) return;
  audioStarted = false;
  setOwnSending(false);
  ++audioGeneration;
  queueAudio(async () => {
    try {
      await invoke('kivo_voice_stop_capture', {});
      await invoke('kivo_voice_stop_playback', {});
    } catch {
      // a failed stop is passed over
    }
  });
}

// The mute and deafen buttons show the own user's flags in the store: what
// the server's users table says, or what the page last asked and was
// answered. Deafened counts as muted, as it does on the server.
function showToggles() {
  const own = connection();
  const deafened = own.selfDeaf || own.deaf;
  const muted = own.selfMute || own.mute || deafened;
  showToggle(byId('mute-btn'), muted, 'Unmute microphone', 'Mute microphone');
  showToggle(byId('deafen-btn'), deafened, 'Undeafen', 'Deafen');
}

function showToggle(toggle, pressed, on, off) {
  const value = pressed ? 'true' : 'false';
  if (toggle.getAttribute('aria-pressed') !== value) toggle.setAttribute('aria-pressed', value);
  const caption = pressed ? on : off;
  if (toggle.textContent !== caption) toggle.textContent = caption;
}

// What the desktop's microphone gate was last told by the page (each
// request closes or opens it before it reaches the sidecar), and how many
// requests are under way.
const gate = { mute: false, deaf: false };
let requests = 0;
// The own mute when a deafen was asked for: the sidecar gives it back on
// undeafen.
let muteBeforeDeaf = false;

async function request(command, key, value) {
  requests += 1;
  try {
    await invoke(command, { [key]: value });
    gate[key] = value;
  } finally {
    requests -= 1;
  }
}

const MUTE = { command: 'kivo_self_mute', key: 'mute', failure: 'Could not change mute state: ' };
const DEAF = { command: 'kivo_self_deaf', key: 'deaf', failure: 'Could not change deafen state: ' };

async function askMute(value) {
  try {
    // unmuting while deafened undeafens first: the server keeps a deafened user muted
    if (!value && connection().selfDeaf) {
      await request(DEAF.command, DEAF.key, false);
      update({ selfDeaf: false });
    }
    await request(MUTE.command, MUTE.key, value);
    update({ selfMute: value });
  } catch (err) {
    setStatus(`${MUTE.failure}${errorText(err)}`);
  }
}

async function askDeaf(value) {
  const before = connection().selfMute;
  try {
    await request(DEAF.command, DEAF.key, value);
    if (value) muteBeforeDeaf = before;
    update(value ? { selfDeaf: true } : { selfDeaf: false, selfMute: muteBeforeDeaf });
  } catch (err) {
    setStatus(`${DEAF.failure}${errorText(err)}`);
  }
}

// A gate the page closed opens when the server has the user neither
// self-muted nor self-deafened, as after a new connect: the microphone then
// sends what the server will pass on. (A gate is never closed here: only
// the user's own request closes it.)
function openGateToServer() {
  const own = connection();
  if (!isConnected() || requests > 0) return;
  if (gate.deaf && !own.selfDeaf) request(DEAF.command, DEAF.key, false).catch(() => {});
  if (gate.mute && !own.selfMute && !own.selfDeaf) request(MUTE.command, MUTE.key, false).catch(() => {});
}

export function startVoiceControls() {
  byId('mute-btn').addEventListener('click', () => askMute(byId('mute-btn').getAttribute('aria-pressed') !== 'true'));
  byId('deafen-btn').addEventListener('click', () =>
    askDeaf(byId('deafen-btn').getAttribute('aria-pressed') !== 'true'),
  );
  subscribe((now, before) => {
    if (['selfMute', 'selfDeaf', 'mute', 'deaf'].some((key) => now[key] !== before[key])) {
      showToggles();
      openGateToServer();
    }
  });
  showToggles();
}
