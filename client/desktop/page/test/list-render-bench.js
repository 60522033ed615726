// Prints the time the page takes to show a large server's lists, from the
// delivery of the table events to the first frame after them: once as one
// channels_update and one users_update (the tables whole), and once as an
// event per change, each with the table so far (as a sidecar that reports
// every ChannelState and UserState with its whole table does).
// Run after `vite build`: node test/list-render-bench.js [CHANNELS] [USERS] [RUNS]
import { startRig } from './harness.js';

const channels = Number(process.argv[2] ?? 2000);
const users = Number(process.argv[3] ?? 1000);
const runs = Number(process.argv[4] ?? 3);
const rig = await startRig();
try {
  for (const shape of ['whole', 'per change']) {
    for (let run = 0; run < runs; run += 1) {
      const p = await rig.open();
      await p.deliver({ type: 'event', event: 'state_change', state: 3, session: 7 });
      await p.settleDown();
      const ms = await p.page.evaluate(
        ([nc, nu, perChange]) => {
          const channel = (i) => ({
            ID: i,
            ParentID: 0,
            Name: `c${i}`,
            Description: '',
            Position: 0,
            MaxUsers: 0,
            Temporary: false,
            Links: [],
          });
          const user = (i) => ({
            Session: i === 0 ? 7 : 100 + i,
            UserID: 0,
            Name: `u${i}`,
            ChannelID: i % nc,
            Mute: false,
            Deaf: false,
            SelfMute: false,
            SelfDeaf: false,
          });
          const allChannels = Array.from({ length: nc }, (_, i) => channel(i));
          const allUsers = Array.from({ length: nu }, (_, i) => user(i));
          const event = (name, list) => ({ type: 'event', event: name, data: JSON.stringify(list) });
          const events = perChange
            ? [
                ...allChannels.map((_, i) => event('channels_update', allChannels.slice(0, i + 1))),
                ...allUsers.map((_, i) => event('users_update', allUsers.slice(0, i + 1))),
              ]
            : [event('channels_update', allChannels), event('users_update', allUsers)];
          const started = performance.now();
          window.__kivoTest.deliver(...events);
          const handled = performance.now() - started;
          return new Promise((resolve) =>
            requestAnimationFrame(() => setTimeout(() => resolve([handled, performance.now() - started]), 0)),
          );
        },
        [channels, users, shape === 'per change'],
      );
      const shown = await p.page.locator('#channel-list > li').count();
      console.log(
        `${channels} channels, ${users} users, ${shape}: events handled in ${ms[0].toFixed(1)} ms, painted by ${ms[1].toFixed(1)} ms (${shown} channels listed)`,
      );
      await p.close();
    }
  }
} finally {
  await rig.close();
}
