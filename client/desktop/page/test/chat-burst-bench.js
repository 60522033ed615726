// Prints the time the page takes to show a burst of chat messages: from the
// delivery of the first to the entries built, and to the first frame after
// the last, with the log keeping its last 500. Run after `vite build`: node test/chat-burst-bench.js [COUNT] [RUNS]
import { startRig } from './harness.js';

const count = Number(process.argv[2] ?? 1000);
const runs = Number(process.argv[3] ?? 5);
const rig = await startRig();
try {
  for (let run = 0; run < runs; run += 1) {
    const p = await rig.open();
    await p.state(3);
    await p.settleDown();
    const ms = await p.page.evaluate((n) => {
      const burst = Array.from({ length: n }, (_, i) => ({
        type: 'event',
        event: 'text_message',
        session: 5,
        message: `<p>message <b>${i}</b> with a link https://example.org/${i} &amp; an entity</p>`,
      }));
      const started = performance.now();
      window.__kivoTest.deliver(...burst);
      // the entries are built once the batch's task is over
      return new Promise((resolve) => {
        queueMicrotask(() => {
          const built = performance.now() - started;
          requestAnimationFrame(() => setTimeout(() => resolve([built, performance.now() - started]), 0));
        });
      });
    }, count);
    const shown = await p.page.locator('#chat-log > li').count();
    console.log(
      `${count} messages: built in ${ms[0].toFixed(1)} ms, painted by ${ms[1].toFixed(1)} ms (${shown} entries in the log)`,
    );
    await p.close();
  }
} finally {
  await rig.close();
}
