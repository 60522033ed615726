// The choice of microphone and speaker: the host's lists by their
// descriptions with "System default" first, a choice told at once and kept
// by the device's name, a stored choice told at start-up, and a chosen
// device that goes away and comes back said on the status line.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import fs from 'node:fs';
import path from 'node:path';
import { SHOTS, useRig } from './harness.js';

const onPage = useRig();
const KEY = 'kivo.audioDevices';

const MIC = { id: 'mic', name: 'Built-in microphone' };
const HEADSET_MIC = { id: 'usb-headset-mic', name: 'USB headset microphone' };
const SPEAKERS = { id: 'spk', name: 'Built-in speakers' };
const HEADSET = { id: 'usb-headset', name: 'USB headset' };
const listing = (inputs, outputs) => ({
  inputs,
  outputs,
  input: '',
  output: '',
  input_missing: false,
  output_missing: false,
});

const sent = async (p) => (await p.calls()).filter((c) => c.name === 'kivo_set_audio_device').map((c) => c.args);
const options = (p, id) =>
  p.page.evaluate((i) => {
    const select = document.getElementById(i);
    return { names: [...select.options].map((o) => o.textContent), value: select.value };
  }, id);
describe('audio devices', () => {
  for (const [what, stored, calls] of [
    ['nothing stored', null, []],
    [
      'a stored speaker',
      JSON.stringify({ input: null, output: HEADSET }),
      [{ direction: 'output', id: 'usb-headset' }],
    ],
    ['a malformed value', '{"input":{"id":""},"output":7}', []],
    ['no JSON at all', 'headset', []],
  ]) {
    it(
      `starts from ${what}, telling the host only a real choice`,
      onPage({ storage: stored === null ? {} : { [KEY]: stored } }, async (p) => {
        assert.deepEqual(await sent(p), calls);
        assert.ok(!(await p.names()).includes('kivo_list_audio_devices'), 'the lists wait for the Voice view');
        assert.equal(await p.storage(KEY), stored, 'nothing written until a list changes');
      }),
    );
  }

  it(
    'lists the devices by their descriptions, tells a choice at once and keeps it by name',
    onPage(async (p) => {
      await p.deliver({ event: 'audio_devices', ...listing([MIC, HEADSET_MIC, { id: 7 }], [SPEAKERS, HEADSET, 'x']) });
      await p.page.click('[data-view=voice]');
      assert.deepEqual(await options(p, 'input-device'), {
        names: ['System default', 'Built-in microphone', 'USB headset microphone'],
        value: '',
      });
      assert.deepEqual(await options(p, 'output-device'), {
        names: ['System default', 'Built-in speakers', 'USB headset'],
        value: '',
      });

      await p.page.selectOption('#output-device', 'usb-headset');
      await p.page.selectOption('#input-device', 'usb-headset-mic');
      assert.deepEqual(JSON.parse(await p.storage(KEY)), { input: HEADSET_MIC, output: HEADSET });
      await p.page.selectOption('#output-device', '');
      assert.deepEqual(await sent(p), [
        { direction: 'output', id: 'usb-headset' },
        { direction: 'input', id: 'usb-headset-mic' },
        { direction: 'output', id: '' },
      ]);
      assert.deepEqual(JSON.parse(await p.storage(KEY)), { input: HEADSET_MIC, output: null });
    }),
  );

  it(
    'says when a chosen device goes away and when it is used again, keeping it chosen meanwhile',
    onPage({ storage: { [KEY]: JSON.stringify({ input: null, output: HEADSET }) } }, async (p) => {
      await p.page.click('[data-view=voice]');
      await p.deliver({ event: 'audio_devices', ...listing([MIC], [SPEAKERS, HEADSET]) });
      assert.deepEqual(await options(p, 'output-device'), {
        names: ['System default', 'Built-in speakers', 'USB headset'],
        value: 'usb-headset',
      });
      const before = await p.status();

      await p.deliver({ event: 'audio_devices', ...listing([MIC], [SPEAKERS]) });
      assert.equal(await p.status(), 'The chosen speaker USB headset is not there; using the system default.');
      assert.deepEqual(await options(p, 'output-device'), {
        names: ['System default', 'Built-in speakers', 'USB headset (not connected)'],
        value: 'usb-headset',
      });
      // the photograph shows every entry of both lists, opened out
      fs.mkdirSync(SHOTS, { recursive: true });
      await p.page.evaluate(() => {
        for (const select of document.querySelectorAll('#device-controls select')) select.size = select.options.length;
      });
      await p.page.screenshot({ path: path.join(SHOTS, 'devices.png'), fullPage: true, animations: 'disabled' });
      await p.page.evaluate(() => {
        for (const select of document.querySelectorAll('#device-controls select')) select.size = 0;
      });

      await p.deliver({ event: 'audio_devices', ...listing([MIC, HEADSET_MIC], [SPEAKERS, HEADSET]) });
      assert.equal(await p.status(), 'Using the speaker USB headset again.');
      await p.deliver({ event: 'audio_devices', ...listing([MIC, HEADSET_MIC], [SPEAKERS, HEADSET]) });
      assert.equal(await p.status(), 'Using the speaker USB headset again.', 'said once');
      assert.notEqual(before, 'Using the speaker USB headset again.');
      assert.deepEqual(await sent(p), [{ direction: 'output', id: 'usb-headset' }], 'the host moves the call itself');
      assert.equal(JSON.parse(await p.storage(KEY)).output.id, 'usb-headset');
    }),
  );

  it(
    'asks for the lists each time the Voice view is shown',
    onPage(async (p) => {
      await p.answer(
        'kivo_list_audio_devices',
        { value: listing([MIC], [SPEAKERS, HEADSET]) },
        { error: 'could not list audio devices: gone' },
      );
      await p.page.click('[data-view=voice]');
      assert.deepEqual((await options(p, 'output-device')).names, [
        'System default',
        'Built-in speakers',
        'USB headset',
      ]);
      await p.page.click('[data-view=servers]');
      await p.page.click('[data-view=voice]');
      assert.equal((await p.names()).filter((n) => n === 'kivo_list_audio_devices').length, 2);
      assert.deepEqual(
        (await options(p, 'output-device')).names,
        ['System default', 'Built-in speakers', 'USB headset'],
        'a failed list keeps the last',
      );
    }),
  );

  it(
    'says why a choice failed',
    onPage(async (p) => {
      await p.deliver({ event: 'audio_devices', ...listing([MIC, HEADSET_MIC], [SPEAKERS]) });
      await p.answer('kivo_set_audio_device', { error: 'unknown audio direction: input' });
      await p.page.click('[data-view=voice]');
      await p.page.selectOption('#input-device', 'usb-headset-mic');
      assert.equal(await p.status(), 'Could not choose the microphone: unknown audio direction: input');
    }),
  );
});
