// Prints the time the tree takes to show a large server: from the delivery
// of its lists (COUNT channels, in a few levels, and COUNT / 2 users) to the
// lists and the tree built and to the first frame after, then the time one user's move
// takes, and how many tree items that move rewrote. Run after `vite build`:
// VIEW=lists|tree node test/tree-bench.js [COUNT] [RUNS] (tree by default)
import { startRig } from './harness.js';

const count = Number(process.argv[2] ?? 2000);
const runs = Number(process.argv[3] ?? 5);
const rig = await startRig();
try {
  for (let run = 0; run < runs; run += 1) {
    const p = await rig.open({ storage: { 'kivo.serverView': JSON.stringify(process.env.VIEW ?? 'tree') } });
    await p.state(3);
    await p.settleDown();
    const [built, painted, moved, touched, items] = await p.page.evaluate(async (n) => {
      // every channel under one of the first hundred, so the tree has depth
      const channels = Array.from({ length: n }, (_, i) => ({
        ID: i,
        ParentID: i === 0 ? 0 : Math.floor((i - 1) / 20),
        Name: `Channel ${i}`,
        Description: '',
        Position: i % 3,
      }));
      const users = Array.from({ length: n / 2 }, (_, i) => ({
        Session: i + 1,
        Name: `user ${i}`,
        ChannelID: (i * 7) % n,
      }));
      const data = (list) => JSON.stringify(list);
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      const started = performance.now();
      window.__kivoTest.deliver(
        { event: 'channels_update', data: data(channels) },
        { event: 'users_update', data: data(users) },
      );
      // the tree is drawn once the batch's own turn is over
      await null;
      const built = performance.now() - started;
      await frame();
      const painted = performance.now() - started;
      let touched = 0;
      const watch = new MutationObserver((records) => (touched += records.length));
      watch.observe(document.getElementById('server-tree'), {
        subtree: true,
        childList: true,
        attributes: true,
        characterData: true,
      });
      users[0] = { ...users[0], ChannelID: n - 1 };
      const moveStart = performance.now();
      window.__kivoTest.deliver({ event: 'users_update', data: data(users) });
      await null;
      const moved = performance.now() - moveStart;
      await frame();
      watch.disconnect();
      return [built, painted, moved, touched, document.querySelectorAll('#server-tree [role=treeitem]').length];
    }, count);
    console.log(
      `${count} channels, ${count / 2} users: lists and tree built in ${built.toFixed(1)} ms, painted by ${painted.toFixed(1)} ms (${items} items); ` +
        `one user moved in ${moved.toFixed(1)} ms, ${touched} DOM changes`,
    );
    await p.close();
  }
} finally {
  await rig.close();
}
