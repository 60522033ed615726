// Prints the time the page spends on a burst of 5000 "voice_packet" events,
// measured inside the page with performance.now() around the dispatch
// (the fake host calls the page's handler once per event).
// Run with `npm run bench` after the page is built; it asserts nothing.
import { startRig } from './harness.js';

const BURST = 5000;
const ROUNDS = 31;

const rig = await startRig();
try {
  const page = await rig.open();
  await page.state(3);
  const payload = { data: 'A'.repeat(160), event: 'voice_packet', sequence: 1, session: 2, type: 'event' };
  const times = [];
  for (let round = 0; round < ROUNDS; round += 1) {
    times.push(await page.page.evaluate(([p, n]) => window.__kivoTest.burst(p, n), [payload, BURST]));
  }
  times.sort((a, b) => a - b);
  const ms = (t) => `${t.toFixed(3)} ms`;
  console.log(
    `voice_packet burst of ${BURST}: median ${ms(times[ROUNDS >> 1])}, min ${ms(times[0])}, max ${ms(times.at(-1))} over ${ROUNDS} rounds`,
  );
  // The page's clock ticks in 0.1 ms steps; 100 bursts in a row give the
  // mean of one burst below that step.
  const hundred = await page.page.evaluate(([p, n]) => window.__kivoTest.burst(p, n), [payload, BURST * 100]);
  console.log(`voice_packet burst of ${BURST}: mean ${ms(hundred / 100)} over 100 bursts in a row`);
  await page.close();
} finally {
  await rig.close();
}
