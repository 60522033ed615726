// Voice audio that follows the connection, mute and deafen, and Disconnect.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { useRig } from './harness.js';

const onPage = useRig();

const VOICE = [
  'kivo_voice_start_capture',
  'kivo_voice_start_playback',
  'kivo_voice_stop_capture',
  'kivo_voice_stop_playback',
];
const voiceNames = async (p) => (await p.names()).filter((n) => VOICE.includes(n));

async function holdVoice(p) {
  for (const name of VOICE) await p.answer(name, ...Array(8).fill({ hold: true }));
}

// Answers held voice commands one by one until none is left: the oldest or
// the newest first, each with the outcome the policy picks.
async function drainVoice(p, { newestFirst = false, outcome = () => ({ value: null }) } = {}) {
  for (let round = 0; round < 40; round += 1) {
    const calls = await p.calls();
    const held = calls.map((c, i) => [c, i]).filter(([c]) => VOICE.includes(c.name) && !c.settled);
    if (held.length === 0) return;
    const [call, index] = newestFirst ? held.at(-1) : held[0];
    await p.page.evaluate(([i, o]) => window.__kivoTest.settle(i, o), [index, outcome(call.name)]);
  }
  assert.fail('voice commands kept coming');
}

describe('voice audio', () => {
  it(
    'starts capture then playback on Connected and stops them in the same order on leaving it',
    onPage(async (p) => {
      await p.state(3);
      assert.deepEqual(await voiceNames(p), ['kivo_voice_start_capture', 'kivo_voice_start_playback']);
      assert.deepEqual(await p.audio(), { capture: true, playback: true });
      await p.state(0);
      assert.deepEqual((await voiceNames(p)).slice(2), ['kivo_voice_stop_capture', 'kivo_voice_stop_playback']);
      assert.deepEqual(await p.audio(), { capture: false, playback: false });
      await p.state(4);
      assert.equal((await voiceNames(p)).length, 4, 'nothing to stop twice');
    }),
  );

  it(
    'starts once when a second Connected arrives during the start',
    onPage(async (p) => {
      await holdVoice(p);
      await p.state(3);
      await p.state(3);
      await drainVoice(p);
      assert.deepEqual(await voiceNames(p), ['kivo_voice_start_capture', 'kivo_voice_start_playback']);
    }),
  );

  // A stop after a failed start finds audioStarted false and sends nothing,
  // so the failed start itself must close the microphone it opened.
  const SPEAKER_FAILURE = 'Could not start voice audio: could not open speaker stream: no device';
  for (const [what, stopOutcome, left] of [
    ['stops capture', { value: null }, { capture: false, playback: false }],
    ['passes over a failing capture stop', { error: 'stuck' }, { capture: true, playback: false }],
  ]) {
    it(
      `${what} when playback fails to start, keeps the failure text, and starts both again on the next Connected`,
      onPage(async (p) => {
        await p.answer('kivo_voice_start_playback', { error: 'could not open speaker stream: no device' });
        await p.answer('kivo_voice_stop_capture', stopOutcome);
        await p.state(3);
        assert.deepEqual(await voiceNames(p), [
          'kivo_voice_start_capture',
          'kivo_voice_start_playback',
          'kivo_voice_stop_capture',
        ]);
        assert.equal(await p.status(), SPEAKER_FAILURE);
        assert.deepEqual(await p.audio(), left);
        await p.state(0);
        await p.deliver({ event: 'bridge_terminated' });
        assert.equal((await voiceNames(p)).length, 3, 'nothing more to stop');
        await p.state(3);
        assert.deepEqual((await voiceNames(p)).slice(3), ['kivo_voice_start_capture', 'kivo_voice_start_playback']);
        assert.deepEqual(await p.audio(), { capture: true, playback: true });
      }),
    );
  }

  it(
    'closes the microphone of a failed start before the requests that came in meanwhile',
    onPage(async (p) => {
      await holdVoice(p);
      await p.state(3);
      await p.settle('kivo_voice_start_capture');
      await p.settle('kivo_voice_start_playback', { error: 'could not open speaker stream: no device' });
      // while that stop is under way: Disconnected (nothing to stop), then Connected again
      await p.state(0);
      await p.state(3);
      await drainVoice(p);
      assert.deepEqual(await voiceNames(p), [
        'kivo_voice_start_capture',
        'kivo_voice_start_playback',
        'kivo_voice_stop_capture',
        'kivo_voice_start_capture',
        'kivo_voice_start_playback',
      ]);
      assert.deepEqual(await p.audio(), { capture: true, playback: true });
    }),
  );

  it(
    'does not start playback when capture fails to start',
    onPage(async (p) => {
      await p.answer('kivo_voice_start_capture', { error: 'could not open microphone stream: busy' });
      await p.state(3);
      assert.equal(await p.status(), 'Could not start voice audio: could not open microphone stream: busy');
      assert.deepEqual(await voiceNames(p), ['kivo_voice_start_capture']);
    }),
  );

  it(
    'leaves the playback stop unsent when the capture stop fails, and says nothing',
    onPage(async (p) => {
      await p.answer('kivo_voice_stop_capture', { error: 'stuck' });
      await p.state(3);
      await p.state(0);
      assert.deepEqual((await voiceNames(p)).slice(2), ['kivo_voice_stop_capture']);
      assert.equal(await p.status(), 'Disconnected');
      await p.state(3);
      assert.deepEqual((await voiceNames(p)).slice(3), ['kivo_voice_start_capture', 'kivo_voice_start_playback']);
    }),
  );

  // Connected followed at once by other states, with every voice command
  // answered late, oldest or newest first, successfully or not.
  const states = (...list) => list.map((state) => ({ type: 'event', event: 'state_change', state }));
  const stopped = { capture: false, playback: false };
  for (const [what, events, policy, expected] of [
    ['Connected then Disconnected', states(3, 0), {}, stopped],
    ['Connected then Connection error', states(3, 4), { newestFirst: true }, stopped],
    ['Connected then an unknown state', states(3, 7), { newestFirst: true }, stopped],
    ['Connected, Connecting, Connected, Disconnected', states(3, 1, 3, 0), { newestFirst: true }, stopped],
    ['Connected, Disconnected, Connected', states(3, 0, 3), { newestFirst: true }, { capture: true, playback: true }],
    ['Connected then a state without a number', [...states(3), { type: 'event', event: 'state_change' }], {}, stopped],
    [
      'Connected then the end of the sidecar',
      [...states(3), { event: 'bridge_terminated' }],
      { newestFirst: true },
      stopped,
    ],
    [
      'Connected then Disconnected with failing stops',
      states(3, 0),
      { newestFirst: true, outcome: (name) => (name.includes('stop') ? { error: 'x' } : { value: null }) },
      // playback is never started once the stop was asked for
      { capture: true, playback: false },
    ],
  ]) {
    it(
      `ends as the last state wants after ${what}`,
      onPage(async (p) => {
        await holdVoice(p);
        await p.deliver(...events);
        await drainVoice(p, policy);
        assert.deepEqual(await p.audio(), expected);
      }),
    );
  }

  it(
    'ends stopped when a stop overtakes a start whose capture answer comes last',
    onPage(async (p) => {
      await holdVoice(p);
      await p.state(3);
      await p.state(0);
      await p.settle('kivo_voice_start_capture');
      await drainVoice(p);
      assert.deepEqual(await voiceNames(p), [
        'kivo_voice_start_capture',
        'kivo_voice_stop_capture',
        'kivo_voice_stop_playback',
      ]);
      assert.deepEqual(await p.audio(), stopped);
    }),
  );
});

describe('mute and deafen', () => {
  const look = (p, id) => p.page.locator(`#${id}`).evaluate((b) => [b.getAttribute('aria-pressed'), b.textContent]);

  for (const [id, command, key, on, off, failure] of [
    ['mute-btn', 'kivo_self_mute', 'mute', 'Unmute microphone', 'Mute microphone', 'Could not change mute state: '],
    ['deafen-btn', 'kivo_self_deaf', 'deaf', 'Undeafen', 'Deafen', 'Could not change deafen state: '],
  ]) {
    it(
      `${id} flips on each answer, stays as it was on a failure, and keeps its state across a reconnect`,
      onPage(async (p) => {
        await p.state(3);
        await p.page.click('[data-view=voice]');
        await p.page.click(`#${id}`);
        await p.settleDown();
        assert.deepEqual(await look(p, id), ['true', on]);
        await p.answer(command, { error: 'not connected' });
        await p.page.click(`#${id}`);
        assert.equal(await p.status(), `${failure}not connected`);
        assert.deepEqual(await look(p, id), ['true', on]);

        await p.state(0);
        await p.deliver({ event: 'bridge_terminated' });
        await p.state(3);
        assert.deepEqual(await look(p, id), ['true', on]);
        await p.page.click(`#${id}`);
        await p.settleDown();
        assert.deepEqual(await look(p, id), ['false', off]);
        const sent = (await p.calls()).filter((c) => c.name === command).map((c) => c.args);
        assert.deepEqual(sent, [{ [key]: true }, { [key]: false }, { [key]: false }]);
      }),
    );
  }

  it(
    'sends the same value for two quick clicks, and keeps the buttons independent',
    onPage(async (p) => {
      await p.state(3);
      await p.page.click('[data-view=voice]');
      await p.answer('kivo_self_mute', { hold: true }, { hold: true });
      await p.page.click('#mute-btn');
      await p.page.click('#mute-btn');
      assert.deepEqual(await look(p, 'mute-btn'), ['false', 'Mute microphone'], 'unchanged until answered');
      await p.settle('kivo_self_mute');
      await p.settle('kivo_self_mute');
      await p.settleDown();
      assert.deepEqual(await look(p, 'mute-btn'), ['true', 'Unmute microphone']);
      assert.deepEqual(await look(p, 'deafen-btn'), ['false', 'Deafen']);
      assert.deepEqual(
        (await p.calls()).filter((c) => c.name === 'kivo_self_mute').map((c) => c.args),
        [{ mute: true }, { mute: true }],
      );
    }),
  );
});

describe('disconnect', () => {
  it(
    'asks the host to disconnect and leaves the view to the state event',
    onPage(async (p) => {
      await p.state(3);
      await p.page.click('#disconnect-btn');
      assert.deepEqual((await p.calls()).at(-1), { name: 'kivo_disconnect', args: {}, settled: true });
      assert.equal(await p.visible('#servers-connected'), true);
      await p.answer('kivo_disconnect', { error: 'not connected' });
      await p.page.click('#disconnect-btn');
      assert.equal(await p.status(), 'Disconnect failed: not connected');
    }),
  );
});
