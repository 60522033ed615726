// The server as a tree: its order, the channels a bad parent would lose,
// users moving, updates that keep folds and focus and touch only what
// changed, the keyboard pattern and axe, the remembered switch, and the call
// fitting the window.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { describe, it } from 'node:test';

import { useRig } from './harness.js';

const onPage = useRig();
const axePath = createRequire(import.meta.url).resolve('axe-core/axe.min.js');

const OWN = 7;
const TREE = { 'kivo.serverView': '"tree"' };
const channel = (ID, Name, ParentID = 0, extra = {}) => ({
  ID,
  ParentID,
  Name,
  Description: '',
  Position: 0,
  ...extra,
});
const user = (Session, Name, ChannelID, flags = {}) => ({
  Session,
  Name,
  ChannelID,
  Mute: false,
  Deaf: false,
  SelfMute: false,
  SelfDeaf: false,
  ...flags,
});
const channelsUpdate = (list) => ({ event: 'channels_update', data: JSON.stringify(list) });
const usersUpdate = (list) => ({ event: 'users_update', data: JSON.stringify(list) });

// Root, Lobby, Games with Squad A in it, Music.
const SERVER = [
  channel(0, 'Root'),
  channel(1, 'Lobby'),
  channel(2, 'Games'),
  channel(3, 'Squad A', 2),
  channel(4, 'Music'),
];

async function connect(p, channels = SERVER, users = [user(OWN, 'me', 0)]) {
  await p.answer('kivo_get_channels', { value: channels });
  await p.answer('kivo_get_users', { value: users });
  await p.deliver({ event: 'state_change', state: 3, session: OWN });
  await p.settleDown();
}

// The tree as shown, in lines: two blanks of indent per level, a channel as its name
// and user count, a user as the text of its item.
async function outline(p) {
  await p.settleDown();
  return p.page.$$eval('#server-tree [role="treeitem"]', (items) =>
    items
      .filter((li) => li.checkVisibility())
      .map((li) => {
        let depth = 0;
        for (
          let at = li.parentElement.closest('[role="treeitem"]');
          at;
          at = at.parentElement.closest('[role="treeitem"]')
        )
          depth += 1;
        const text = li.classList.contains('tree-channel')
          ? `${li.querySelector('.tree-name').firstChild.data} [${li.querySelector('.tree-count').textContent}]`
          : li.textContent;
        return '  '.repeat(depth) + text;
      }),
  );
}

// after the frame that draws what came before
const focused = async (p) => (
  await p.settleDown(),
  p.page.evaluate(() => {
    const e = document.activeElement;
    if (e?.getAttribute('role') !== 'treeitem') return e?.id || null;
    return e.classList.contains('tree-channel')
      ? e.querySelector('.tree-name').firstChild.data
      : e.firstChild.textContent;
  })
);
const joins = async (p) => (await p.calls()).filter((c) => c.name === 'kivo_join_channel').map((c) => c.args.channelId);

describe("the tree's order", () => {
  it(
    'puts every channel under its parent, siblings by position then name, users inside by name',
    onPage({ storage: TREE }, async (p) => {
      await connect(
        p,
        [
          channel(6, 'Room 10', 1),
          channel(2, 'games', 0),
          channel(0, 'Root'),
          channel(5, 'squad b', 2),
          channel(7, 'Room 9', 1),
          channel(4, 'Music', 0, { Position: -1 }),
          channel(1, 'Lobby', 0),
          channel(3, 'Squad A', 2),
          channel(8, 'Attic', 0, { Position: 5 }),
          channel(9, 'Games', 0),
        ],
        [user(OWN, 'me', 0), user(9, 'zed', 3), user(10, 'Amy', 3), user(11, 'bob', 0), user(12, 'amy', 3)],
      );
      assert.deepEqual(await outline(p), [
        'Root [5]',
        '  bob',
        '  me(you)',
        '  Music [0]', // position -1 before the zeros
        '  Games [0]', // names compare without case; equal ones by their own text
        '  games [3]',
        '    Squad A [3]',
        '      Amy',
        '      amy',
        '      zed',
        '    squad b [0]',
        '  Lobby [0]',
        '    Room 9 [0]', // numbers in names by value
        '    Room 10 [0]',
        '  Attic [0]', // position 5 last
      ]);
      assert.deepEqual(
        await p.page.$$eval('#server-tree [aria-current]', (all) => all.map((e) => e.dataset.channelId)),
        ['0'],
      );
    }),
  );

  for (const [what, channels, users, expected] of [
    [
      'an unknown parent and the own parent',
      [channel(0, 'Root'), channel(1, 'Orphan', 99), channel(2, 'Self', 2)],
      [],
      ['Root [1]', '  me(you)', '  Orphan [0]', '  Self [0]'],
    ],
    [
      'a cycle of two with a channel hanging from it',
      [channel(0, 'Root'), channel(3, 'C', 4), channel(4, 'D', 3), channel(5, 'E', 3)],
      [],
      ['Root [1]', '  me(you)', '  C [0]', '    E [0]', '  D [0]'],
    ],
    [
      'a cycle of three below a good channel',
      [channel(0, 'Root'), channel(1, 'A'), channel(2, 'X', 4), channel(3, 'Y', 2), channel(4, 'Z', 3)],
      [],
      ['Root [1]', '  me(you)', '  A [0]', '  X [0]', '  Y [0]', '  Z [0]'],
    ],
    [
      'no root channel at all, and a user in a channel nobody knows',
      [channel(1, 'P', 2), channel(2, 'Q', 1), channel(3, 'R', 1)],
      [user(9, 'lost', 42)],
      ['lost', 'me(you)', 'P [0]', '  R [0]', 'Q [0]'],
    ],
    [
      'a channel without a usable ID and an ID given twice',
      [channel(0, 'Root'), channel('x', 'Odd'), channel(1, 'First'), channel(1, 'Again')],
      [],
      ['Root [1]', '  me(you)', '  First [0]', '  Odd [0]'],
    ],
  ]) {
    it(
      `keeps every channel with ${what}`,
      onPage({ storage: TREE }, async (p) => {
        await connect(p, channels, [user(OWN, 'me', 0), ...users]);
        assert.deepEqual(await outline(p), expected);
      }),
    );
  }

  it(
    'draws a parent chain of thousands going round in one cycle without a hang',
    onPage({ storage: TREE }, async (p) => {
      const n = 3000;
      const ring = Array.from({ length: n }, (_, i) => channel(i + 1, `c${i + 1}`, i + 2 > n ? 1 : i + 2));
      await connect(p, [channel(0, 'Root'), ...ring]);
      const lines = await outline(p);
      assert.equal(lines.length, n + 2);
      assert.ok(
        lines.slice(2).every((line) => /^ {2}c\d+ \[0\]$/.test(line)),
        'every channel of the ring under the root',
      );
    }),
  );
});

describe('updates', () => {
  it(
    'moves users between channels with their flags, counts, talking marks and the own marks',
    onPage({ storage: TREE }, async (p) => {
      await connect(p, SERVER, [user(OWN, 'me', 0), user(9, 'bob', 0)]);
      await p.deliver(usersUpdate([user(OWN, 'me', 0), user(9, 'bob', 3, { SelfMute: true, Deaf: true })]));
      assert.deepEqual(await outline(p), [
        'Root [2]',
        '  me(you)',
        '  Games [1]',
        '    Squad A [1]',
        '      bob (muted, deafened)',
        '  Lobby [0]',
        '  Music [0]',
      ]);
      await p.deliver({ event: 'voice_packet', session: 9, sequence: 1, data: 'AQID' });
      // the own user is marked while capture runs, as in the list
      assert.deepEqual(await p.page.$$eval('#server-tree li.talking', (all) => all.map((e) => e.textContent)), [
        'me(you)',
        'bob (muted, deafened)',
      ]);
      await p.deliver(usersUpdate([user(OWN, 'me', 1), user(9, 'bob', 1)]));
      assert.deepEqual(await outline(p), [
        'Root [2]',
        '  Games [0]',
        '    Squad A [0]',
        '  Lobby [2]',
        '    bob',
        '    me(you)',
        '  Music [0]',
      ]);
      assert.deepEqual(
        await p.page.$$eval('#server-tree li.talking', (all) => all.map((e) => e.textContent)),
        ['bob', 'me(you)'],
        'the marks moved with the users',
      );
      assert.deepEqual(
        await p.page.$$eval('#server-tree [aria-current]', (all) => all.map((e) => e.dataset.channelId)),
        ['1'],
      );
      assert.equal(
        await p.page.locator('#server-tree [data-channel-id="1"]').ariaSnapshot(),
        '- treeitem "Lobby (2 users)" [expanded]:\n  - text: Lobby (2 users)\n  - group:\n    - treeitem "bob"\n    - treeitem "me (you)"',
      );
      await p.deliver(usersUpdate([user(OWN, 'me', 1)]), channelsUpdate(SERVER.filter((c) => c.ID !== 3)));
      assert.deepEqual(await outline(p), ['Root [1]', '  Games [0]', '  Lobby [1]', '    me(you)', '  Music [0]']);
      assert.equal(
        await p.page.getAttribute('#server-tree [data-channel-id="2"]', 'aria-expanded'),
        null,
        'nothing left to fold',
      );
    }),
  );

  it(
    'rewrites only what changed and keeps folds and focus across updates',
    onPage({ storage: TREE }, async (p) => {
      const users = [user(OWN, 'me', 0), user(9, 'bob', 3), user(10, 'cy', 1)];
      await connect(p, SERVER, users);
      await p.page.evaluate(() => {
        for (const li of document.querySelectorAll('#server-tree li')) li.kept = true;
      });
      await p.page.click('#server-tree [data-channel-id="2"] > .tree-row > .tree-fold');
      assert.deepEqual(await outline(p), [
        'Root [3]',
        '  me(you)',
        '  Games [1]',
        '  Lobby [1]',
        '    cy',
        '  Music [0]',
      ]);
      await p.page.focus('#server-tree [data-session="10"]');
      await p.page.evaluate(() => {
        window.changes = [];
        const keyOf = (node) =>
          (node.nodeType === Node.ELEMENT_NODE ? node : node.parentElement).closest('[role=treeitem]')?.dataset.key ??
          'top';
        new MutationObserver((records) => window.changes.push(...records.map((r) => keyOf(r.target)))).observe(
          document.getElementById('server-tree'),
          { subtree: true, childList: true, attributes: true, characterData: true },
        );
      });
      // the own user moves into Music: only Root (its group and its mark) and Music change
      await p.deliver(usersUpdate([user(OWN, 'me', 4), user(9, 'bob', 3), user(10, 'cy', 1)]));
      await p.settleDown();
      assert.deepEqual([...new Set(await p.page.evaluate(() => window.changes))].sort(), ['c0', 'c4']);
      assert.equal(
        await p.page.evaluate(() => [...document.querySelectorAll('#server-tree li')].every((li) => li.kept)),
        true,
        'no item was made anew',
      );
      assert.equal(await focused(p), 'cy', 'the focus stays');
      assert.equal(
        await p.page.getAttribute('#server-tree [data-channel-id="2"]', 'aria-expanded'),
        'false',
        'the fold stays',
      );
      // the focused user moves into the folded channel: the channel takes the focus
      await p.deliver(usersUpdate([user(OWN, 'me', 4), user(9, 'bob', 3), user(10, 'cy', 2)]));
      assert.equal(await focused(p), 'Games');
      await p.page.keyboard.press('ArrowRight');
      await p.page.keyboard.press('ArrowDown');
      assert.equal(await focused(p), 'cy');
      // and leaves the server: its channel takes it
      await p.deliver(usersUpdate([user(OWN, 'me', 4), user(9, 'bob', 3)]));
      assert.equal(await focused(p), 'Games');
    }),
  );

  it(
    'keeps the folds per server for the session',
    onPage(
      {
        storage: {
          ...TREE,
          'kivo.savedServers': JSON.stringify([
            { name: 'A', host: 'a.test', port: 1, username: 'me' },
            { name: 'B', host: 'b.test', port: 1, username: 'me' },
          ]),
        },
      },
      async (p) => {
        const games = '#server-tree [data-channel-id="2"]';
        const users = [user(OWN, 'me', 0), user(9, 'bob', 3)];
        await p.page.click('text=Connect to A');
        await connect(p, SERVER, users);
        await p.page.click(`${games} > .tree-row > .tree-fold`);
        assert.equal(await p.page.getAttribute(games, 'aria-expanded'), 'false');
        for (const [server, expanded] of [
          ['B', 'true'],
          ['A', 'false'],
        ]) {
          await p.state(0);
          await p.page.click(`text=Connect to ${server}`);
          await connect(p, SERVER, users);
          assert.equal(await p.page.getAttribute(games, 'aria-expanded'), expanded, server);
        }
      },
    ),
  );
});

describe('the keyboard', () => {
  it(
    'walks the tree by the ARIA tree pattern and joins with Enter or Space',
    onPage({ storage: TREE }, async (p) => {
      await connect(
        p,
        [...SERVER, channel(5, 'Closed', 0, { CanEnter: false })],
        [user(OWN, 'me', 0), user(9, 'bob', 3)],
      );
      await p.page.focus('#server-view-tree');
      await p.page.keyboard.press('Tab');
      await p.page.keyboard.press('Tab');
      assert.equal(await focused(p), 'Root', 'the one tab stop is the own channel');
      assert.equal(await p.page.locator('#server-tree [tabindex="0"]').count(), 1);
      const steps = [
        ['ArrowDown', 'me'],
        ['ArrowDown', 'Closed'],
        ['ArrowDown', 'Games'],
        ['ArrowRight', 'Squad A'],
        ['ArrowRight', 'bob'],
        ['ArrowRight', 'bob'],
        ['ArrowLeft', 'Squad A'],
        ['ArrowLeft', 'Squad A'],
        ['ArrowDown', 'Lobby'],
        ['ArrowUp', 'Squad A'],
        ['ArrowRight', 'Squad A'],
        ['ArrowUp', 'Games'],
        ['ArrowLeft', 'Games'],
        ['ArrowDown', 'Lobby'],
        ['ArrowUp', 'Games'],
        ['ArrowLeft', 'Root'],
        ['ArrowUp', 'Root'],
        ['End', 'Music'],
        ['ArrowDown', 'Music'],
        ['Home', 'Root'],
      ];
      const walked = [];
      for (const [key] of steps) {
        await p.page.keyboard.press(key);
        walked.push([key, await focused(p)]);
      }
      assert.deepEqual(walked, steps);
      assert.equal(
        await p.page.getAttribute('#server-tree [data-channel-id="2"]', 'aria-expanded'),
        'false',
        'Left folded Games',
      );
      assert.deepEqual(await joins(p), [], 'moving joins nothing');
      await p.page.keyboard.press('End');
      await p.page.keyboard.press('Enter');
      await p.page.keyboard.press('Home');
      await p.page.keyboard.press(' ');
      await p.page.keyboard.press('ArrowDown');
      await p.page.keyboard.press('Enter'); // a user: nothing
      await p.page.keyboard.press('ArrowDown');
      await p.page.keyboard.press('Enter'); // Closed: the server would refuse
      await p.page.click('#server-tree [data-channel-id="1"] > .tree-row');
      assert.deepEqual(await joins(p), [4, 0, 1]);
      assert.equal(await focused(p), 'Lobby', 'a click moves the focus too');
      assert.equal(await p.page.evaluate(() => window.scrollY), 0, 'no key scrolled the page');
    }),
  );

  const highContrast = { 'kivo.accessibilityPrefs': '{"textSize":16,"highContrast":true}' };
  for (const [look, options] of [
    ['light', { storage: TREE }],
    ['dark', { colorScheme: 'dark', storage: TREE }],
    ['high contrast under dark', { colorScheme: 'dark', storage: { ...TREE, ...highContrast } }],
  ]) {
    it(
      `finds nothing serious in the tree, open and folded (${look})`,
      onPage(options, async (p) => {
        await connect(p, SERVER, [user(OWN, 'me', 0, { SelfMute: true }), user(9, 'bob', 3)]);
        const axe = async () => {
          if (!(await p.page.evaluate(() => 'axe' in window))) await p.page.addScriptTag({ path: axePath });
          const found = await p.page.evaluate(async () => (await window.axe.run(document)).violations);
          return found
            .filter((v) => v.impact === 'serious' || v.impact === 'critical')
            .flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')}`));
        };
        const open = await axe();
        await p.page.click('#server-tree [data-channel-id="2"] > .tree-row > .tree-fold');
        await p.page.focus('#server-tree [data-channel-id="2"]');
        assert.deepEqual({ open, folded: await axe() }, { open: [], folded: [] });
      }),
    );
  }
});

describe('the switch', () => {
  it(
    'shows the lists first, the tree when chosen, and remembers the choice',
    onPage(async (p) => {
      assert.equal(await p.visible('#server-view-switch'), false, 'nothing to switch while disconnected');
      await connect(p);
      const shown = async () => ({
        lists: await p.visible('#channel-list'),
        users: await p.visible('#user-list'),
        tree: await p.visible('#server-tree'),
        pressed: await p.page.$$eval('#server-view-switch button', (all) =>
          all.map((b) => `${b.textContent}:${b.getAttribute('aria-pressed')}`),
        ),
      });
      assert.deepEqual(await shown(), { lists: true, users: true, tree: false, pressed: ['Lists:true', 'Tree:false'] });
      assert.equal(await p.storage('kivo.serverView'), null, 'nothing written before a choice');
      await p.page.click('#server-view-tree');
      assert.deepEqual(await shown(), {
        lists: false,
        users: false,
        tree: true,
        pressed: ['Lists:false', 'Tree:true'],
      });
      assert.equal(await p.storage('kivo.serverView'), '"tree"');
      assert.deepEqual(await outline(p), [
        'Root [1]',
        '  me(you)',
        '  Games [0]',
        '    Squad A [0]',
        '  Lobby [0]',
        '  Music [0]',
      ]);
      await p.state(0);
      assert.equal(await p.visible('#server-tree'), false);
      // a new page starts with the stored choice
      await p.page.reload();
      await connect(p);
      assert.deepEqual(await shown(), {
        lists: false,
        users: false,
        tree: true,
        pressed: ['Lists:false', 'Tree:true'],
      });
      await p.page.click('#server-view-lists');
      assert.equal(await p.storage('kivo.serverView'), '"lists"');
      assert.equal(await p.visible('#channel-list'), true);
    }),
  );

  it(
    'draws only the view shown, and the other from the latest tables when it is chosen, focus and folds kept',
    onPage({ storage: TREE }, async (p) => {
      await connect(p);
      const drawn = () =>
        p.page.evaluate(() => ({
          channels: document.querySelectorAll('#channel-list > li').length,
          users: document.querySelectorAll('#user-list > li').length,
          tree: document.querySelectorAll('#server-tree [role="treeitem"]').length,
        }));
      assert.deepEqual(await drawn(), { channels: 0, users: 0, tree: 6 }, 'the lists wait while the tree shows');
      await p.page.click('#server-tree [data-channel-id="2"] > .tree-row > .tree-fold');
      await p.deliver(
        channelsUpdate([...SERVER, channel(5, 'Radio')]),
        usersUpdate([user(OWN, 'me', 0), user(9, 'bob', 1)]),
      );
      await p.settleDown();
      assert.deepEqual(await drawn(), { channels: 0, users: 0, tree: 8 });
      await p.page.click('#server-view-lists');
      assert.deepEqual(await p.texts('#channel-list > li'), ['Root', 'Lobby', 'Games', 'Squad A', 'Music', 'Radio']);
      assert.deepEqual(await p.texts('#user-list > li'), ['me', 'bob']);
      await p.page.focus('#channel-list .channel-btn[data-channel-id="4"]');
      // the tree was not drawn meanwhile, and comes back as the tables are now
      await p.deliver(usersUpdate([user(OWN, 'me', 0), user(9, 'bob', 4)]));
      await p.settleDown();
      assert.deepEqual(await p.page.evaluate(() => document.activeElement.dataset.channelId), '4');
      await p.page.click('#server-view-tree');
      assert.deepEqual(await outline(p), [
        'Root [2]',
        '  me(you)',
        '  Games [0]',
        '  Lobby [0]',
        '  Music [1]',
        '    bob',
        '  Radio [0]',
      ]);
    }),
  );

  for (const stored of ['"sideways"', '{oops', '7']) {
    it(
      `reads a stored ${stored} as the lists`,
      onPage({ storage: { 'kivo.serverView': stored } }, async (p) => {
        await connect(p);
        assert.equal(await p.visible('#channel-list'), true);
        assert.equal(await p.visible('#server-tree'), false);
        assert.equal(await p.storage('kivo.serverView'), stored);
      }),
    );
  }
});

describe('the call in the window', () => {
  const scroll = async (p, selector) => (
    await p.settleDown(),
    p.page.evaluate((s) => {
      const e = document.querySelector(s);
      return {
        page: document.documentElement.scrollHeight - window.innerHeight,
        inner: e.scrollHeight > e.clientHeight,
      };
    }, selector)
  );
  const three = [channel(0, 'Root'), channel(1, 'Lobby'), channel(2, 'Games')];
  const threeUsers = [user(OWN, 'me', 0), user(9, 'bob', 1, { SelfMute: true }), user(10, 'cy', 2)];
  const many = [channel(0, 'Root'), ...Array.from({ length: 300 }, (_, i) => channel(i + 1, `Channel ${i + 1}`))];
  const chat = Array.from({ length: 40 }, (_, i) => ({ event: 'text_message', session: 9, message: `line ${i}` }));
  for (const [view, storage, selector] of [
    ['lists', {}, '#channel-list'],
    ['tree', TREE, '#server-tree'],
  ]) {
    it(
      `fits 3 channels and 3 users in 800 x 600 and scrolls a large server inside the ${view}`,
      onPage({ storage }, async (p) => {
        await connect(p, three, threeUsers);
        await p.deliver(...chat);
        assert.deepEqual(await scroll(p, selector), { page: 0, inner: false });
        await p.deliver(channelsUpdate(many));
        assert.deepEqual(await scroll(p, selector), { page: 0, inner: true });
        // the Voice view and a narrow window are laid out as before
        await p.page.click('[data-view=voice]');
        assert.equal(await p.page.evaluate(() => document.body.classList.contains('in-call')), false);
      }),
    );
  }
});
