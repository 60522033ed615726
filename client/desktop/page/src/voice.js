// Voice audio that follows the connection state, and the mute and deafen
// toggles of the Voice view.
import {byId, errorText, setStatus} from './dom.js';
import {invoke} from './host.js';
import {setOwnSending} from './talking.js';
import {transmitMode} from './transmit.js';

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

function wirePressedToggle(id, command, key, captions, failure) {
  const toggle = byId(id);
  toggle.addEventListener('click', () => {
    const value = toggle.getAttribute('aria-pressed') !== 'true';
    invoke(command, { [key]: value }).then(
      () => {
        toggle.setAttribute('aria-pressed', value ? 'true' : 'false');
        toggle.textContent = value ? captions.on : captions.off;
      },
      (err) => setStatus(`${failure}${errorText(err)}`),
    );
  });
}

export function startVoiceControls() {
  wirePressedToggle('mute-btn', 'kivo_self_mute', 'mute', { on: 'Unmute microphone', off: 'Mute microphone' }, 'Could not change mute state: ');
  wirePressedToggle('deafen-btn', 'kivo_self_deaf', 'deaf', { on: 'Undeafen', off: 'Deafen' }, 'Could not change deafen state: ');
}
