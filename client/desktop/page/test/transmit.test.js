// How voice is sent: the mode, threshold and push-to-talk key kept in local
// storage and told to the host, push to talk by button and key, and the level
// meter polled only while the Voice view is shown.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import fs from 'node:fs';
import path from 'node:path';
import { SHOTS, useRig } from './harness.js';

const onPage = useRig();
const KEY = 'kivo.transmitPrefs';

const sent = async (p, name) => (await p.calls()).filter((c) => c.name === name).map((c) => c.args);
const shown = (p) =>
  p.page.evaluate(() => ({
    mode: document.getElementById('transmit-mode').value,
    threshold: !document.getElementById('vad-threshold-field').hidden,
    ptt: !document.getElementById('ptt-controls').hidden,
    key: document.getElementById('ptt-key-name').textContent,
  }));

describe('transmit mode', () => {
  for (const [what, stored, mode, calls] of [
    ['nothing stored', null, 'continuous', []],
    [
      'voice activity at -30 dB',
      '{"mode":"voice_activity","thresholdDb":-30,"pttKey":null}',
      'voice_activity',
      [{ mode: 'voice_activity', threshold: 30 }],
    ],
    ['an unknown mode and a threshold out of range', '{"mode":"shout","thresholdDb":-99,"pttKey":7}', 'continuous', []],
  ]) {
    it(
      `starts from ${what}, telling the host only what differs from its default`,
      onPage({ storage: stored === null ? {} : { [KEY]: stored } }, async (p) => {
        assert.equal((await shown(p)).mode, mode);
        assert.deepEqual(await sent(p, 'kivo_voice_set_transmit'), calls);
        assert.equal(await p.storage(KEY), stored, 'nothing written until a control changes');
      }),
    );
  }

  it(
    'tells each change at once and keeps it, showing the threshold or the push-to-talk controls',
    onPage(async (p) => {
      await p.page.click('[data-view=voice]');
      assert.deepEqual(await shown(p), { mode: 'continuous', threshold: false, ptt: false, key: 'None' });
      await p.page.selectOption('#transmit-mode', 'voice_activity');
      assert.deepEqual(await shown(p), { mode: 'voice_activity', threshold: true, ptt: false, key: 'None' });
      await p.page.fill('#vad-threshold', '-25');
      await p.page.selectOption('#transmit-mode', 'push_to_talk');
      assert.deepEqual(await shown(p), { mode: 'push_to_talk', threshold: false, ptt: true, key: 'None' });
      assert.deepEqual(await sent(p, 'kivo_voice_set_transmit'), [
        { mode: 'voice_activity', threshold: 40 },
        { mode: 'voice_activity', threshold: 25 },
        { mode: 'push_to_talk', threshold: 25 },
      ]);
      assert.deepEqual(JSON.parse(await p.storage(KEY)), { mode: 'push_to_talk', thresholdDb: -25, pttKey: null });
    }),
  );
});

describe('push to talk', () => {
  it(
    'picks a key by pressing it, and sends while it or the button is held',
    onPage({ storage: { [KEY]: '{"mode":"push_to_talk","thresholdDb":-40,"pttKey":null}' } }, async (p) => {
      await p.state(3);
      await p.page.click('[data-view=voice]');
      await p.page.click('#ptt-key-btn');
      assert.equal(await p.page.textContent('#ptt-key-btn'), 'Press a key…');
      await p.page.keyboard.press('v');
      assert.equal((await shown(p)).key, 'V');
      assert.deepEqual(await sent(p, 'kivo_voice_set_ptt_key'), [{ key: 'KeyV' }]);
      assert.deepEqual(JSON.parse(await p.storage(KEY)).pttKey, { code: 'KeyV', name: 'V' });

      await p.page.keyboard.down('v');
      await p.page.keyboard.down('v'); // the keyboard's repeat
      await p.page.keyboard.up('v');
      await p.page.keyboard.press('w');
      const button = await p.page.locator('#ptt-btn').boundingBox();
      await p.page.mouse.move(button.x + 5, button.y + 5);
      await p.page.mouse.down();
      assert.equal(await p.page.getAttribute('#ptt-btn', 'aria-pressed'), 'true');
      await p.page.mouse.up();
      assert.deepEqual(await sent(p, 'kivo_voice_push_to_talk'), [
        { held: true, source: 'key' },
        { held: false, source: 'key' },
        { held: true, source: 'button' },
        { held: false, source: 'button' },
      ]);
    }),
  );

  it(
    'tells a stored key at start-up and lets a held key go when the window loses the focus',
    onPage(
      { storage: { [KEY]: '{"mode":"push_to_talk","thresholdDb":-40,"pttKey":{"code":"F8","name":"F8"}}' } },
      async (p) => {
        assert.deepEqual(await sent(p, 'kivo_voice_set_ptt_key'), [{ key: 'F8' }]);
        await p.page.keyboard.down('F8');
        await p.page.evaluate(() => window.dispatchEvent(new Event('blur')));
        assert.deepEqual(await sent(p, 'kivo_voice_push_to_talk'), [
          { held: true, source: 'key' },
          { held: false, source: 'key' },
        ]);
      },
    ),
  );
});

describe('sending mark', () => {
  it(
    "follows the desktop's transmit_state, so that it is right when the Voice view opens before any poll",
    onPage({ storage: { [KEY]: '{"mode":"push_to_talk","thresholdDb":-40,"pttKey":null}' } }, async (p) => {
      const mark = () => p.page.evaluate(() => document.getElementById('transmit-state').textContent);
      await p.answer('kivo_voice_transmit_status', { hold: true });
      await p.state(3);
      await p.deliver({ event: 'transmit_state', sending: true });
      await p.page.click('[data-view=voice]');
      assert.equal(await mark(), 'Sending voice');
      await p.deliver({ event: 'transmit_state', sending: false });
      assert.equal(await mark(), 'Not sending');
      await p.deliver({ event: 'transmit_state', sending: 'yes' });
      assert.equal(await mark(), 'Not sending');
      assert.equal((await sent(p, 'kivo_voice_transmit_status')).length, 1, 'the one poll is still held');
      await p.state(0);
      await p.deliver({ event: 'transmit_state', sending: true });
      assert.equal(await mark(), 'Not sending', 'not while disconnected');
    }),
  );
});

describe('level meter', () => {
  it(
    'polls at most 20 times a second, only while the Voice view is shown and connected',
    onPage({ storage: { [KEY]: '{"mode":"voice_activity","thresholdDb":-30,"pttKey":null}' } }, async (p) => {
      const polls = async () => (await sent(p, 'kivo_voice_transmit_status')).length;
      const pollsReach = (n) =>
        p.page.waitForFunction(
          (m) => window.__kivoTest.calls().filter((c) => c.name === 'kivo_voice_transmit_status').length >= m,
          n,
        );
      await p.answer('kivo_voice_transmit_status', ...Array(400).fill({ value: { level_db: -20, sending: true } }));
      await p.page.click('[data-view=voice]');
      assert.equal(await polls(), 0, 'not while disconnected');
      await p.state(3);
      await p.page.waitForFunction(() => document.getElementById('transmit-state').textContent === 'Sending voice');
      const width = await p.page.evaluate(() => parseFloat(document.getElementById('level-bar').style.width));
      assert.ok(Math.abs(width - 66.7) < 0.1, `bar at ${width}%`);
      fs.mkdirSync(SHOTS, { recursive: true });
      await p.page.screenshot({
        path: path.join(SHOTS, 'voice-level-meter.png'),
        fullPage: true,
        animations: 'disabled',
      });
      // ten polls take at least nine pauses of 50 ms
      const before = await polls();
      const started = Date.now();
      await pollsReach(before + 10);
      assert.ok(Date.now() - started >= 9 * 50 - 5, `ten polls in ${Date.now() - started} ms`);
      await p.page.click('[data-view=servers]');
      // the loop ends after the poll under way, and nothing starts it again
      await p.page.waitForFunction(() => document.getElementById('level-bar').style.width === '0%');
      assert.equal(await p.page.getAttribute('.level-meter', 'aria-hidden'), 'true', 'the level is not read out');
    }),
  );
});
