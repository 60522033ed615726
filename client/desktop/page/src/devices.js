// The choice of microphone and speaker in the Voice view: the audio
// server's devices by their descriptions, "System default" first, asked for
// each time the view is shown (which also starts the host's watcher); a choice
// told to the host at once (it moves a running call) and kept in local
// storage by the device's name; the lists redrawn at each "audio_devices"
// event, and a chosen device that goes away or comes back said on the
// status line.
import { invoke } from './host.js';
import { byId, errorText, isPlainObject, readJson, setStatus } from './dom.js';

const DEVICES_KEY = 'kivo.audioDevices';
const SIDES = {
  input: { select: 'input-device', list: 'inputs', noun: 'microphone' },
  output: { select: 'output-device', list: 'outputs', noun: 'speaker' },
};

// Per direction, the chosen device {id, name} or null for the default.
let prefs = { input: null, output: null };
let lists = { inputs: [], outputs: [] };
let missing = { input: false, output: false };

function validDevice(value) {
  return isPlainObject(value) && typeof value.id === 'string' && value.id !== '' && typeof value.name === 'string'
    ? { id: value.id, name: value.name }
    : null;
}

function loadPrefs() {
  const value = readJson(DEVICES_KEY);
  if (!isPlainObject(value)) return { input: null, output: null };
  return { input: validDevice(value.input), output: validDevice(value.output) };
}

function savePrefs() {
  localStorage.setItem(DEVICES_KEY, JSON.stringify(prefs));
}

function validList(value) {
  return Array.isArray(value) ? value.map(validDevice).filter((d) => d !== null) : [];
}

function render() {
  for (const [direction, side] of Object.entries(SIDES)) {
    const chosen = prefs[direction];
    const devices = lists[side.list];
    const options = [{ id: '', name: 'System default' }, ...devices];
    // a chosen device that is away stays chosen, marked, until it comes back
    if (chosen && !devices.some((d) => d.id === chosen.id))
      options.push({ id: chosen.id, name: `${chosen.name} (not connected)` });
    const select = byId(side.select);
    select.replaceChildren(
      ...options.map((d) => {
        const option = document.createElement('option');
        option.value = d.id;
        option.textContent = d.name;
        return option;
      }),
    );
    select.value = chosen ? chosen.id : '';
  }
}

function tell(direction) {
  invoke('kivo_set_audio_device', { direction, id: prefs[direction]?.id ?? '' }).catch((err) =>
    setStatus(`Could not choose the ${SIDES[direction].noun}: ${errorText(err)}`),
  );
}

// The lists and what is away, from the host's listing or its event.
function apply(payload) {
  if (!isPlainObject(payload)) return;
  lists = { inputs: validList(payload.inputs), outputs: validList(payload.outputs) };
  for (const [direction, side] of Object.entries(SIDES)) {
    const chosen = prefs[direction];
    const away = chosen !== null && !lists[side.list].some((d) => d.id === chosen.id);
    if (chosen !== null && away !== missing[direction]) {
      setStatus(
        away
          ? `The chosen ${side.noun} ${chosen.name} is not there; using the system default.`
          : `Using the ${side.noun} ${chosen.name} again.`,
      );
    }
    missing[direction] = away;
  }
  render();
}

// Called as views change.
export function setDevicesViewShown(shown) {
  if (!shown) return;
  invoke('kivo_list_audio_devices', {}).then(apply, () => {
    // without a list only "System default" (and a stored choice) is offered
  });
}

// Called for every "audio_devices" event.
export function handleAudioDevices(payload) {
  apply(payload);
}

export function startDevices() {
  prefs = loadPrefs();
  render();
  // the native side starts on the system defaults: only a stored choice
  // needs telling
  for (const direction of Object.keys(SIDES)) if (prefs[direction]) tell(direction);

  for (const [direction, side] of Object.entries(SIDES)) {
    byId(side.select).addEventListener('change', () => {
      const id = byId(side.select).value;
      const listed = lists[side.list].find((d) => d.id === id);
      const before = loadPrefs()[direction];
      const chosen = id === '' ? null : { id, name: listed ? listed.name : (before?.name ?? id) };
      prefs = { ...loadPrefs(), [direction]: chosen };
      savePrefs();
      missing[direction] = chosen !== null && !listed;
      render();
      tell(direction);
    });
  }
}
