// The chat's safety cases (chat-cases.js) in Chromium, run inside the page by
// chat-suite.js as the WebKitGTK runner (webkit/runner.py) runs them there:
// hostile messages, spoofed links, links and images, the open question, the
// welcome text, and the shapes that once froze the window (time printed).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { useRig } from './harness.js';
import { FREEZE_SHAPES, FREEZE_SIZES } from './chat-cases.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const rig = useRig();

// The page with the suite module loaded from this folder.
const withSuite = (body) =>
  rig(async (p) => {
    await p.page.route('**/test/*.js', (route) =>
      route.fulfill({
        contentType: 'text/javascript',
        body: fs.readFileSync(path.join(here, path.basename(new URL(route.request().url()).pathname))),
      }),
    );
    await p.page.evaluate(async () => {
      window.__suite = await import('/test/chat-suite.js');
    });
    await body(p);
  });

const group = (name) => (p) => p.page.evaluate((n) => window.__suite[n](), name);

describe('the shared chat cases', () => {
  for (const [name, what] of [
    ['hostile', 'hostile messages run nothing and show as text'],
    ['spoofs', 'a link shows where it goes, and a click asks about exactly that'],
    ['linksAndImages', "a message's own links keep their target, images are placeholders shown on request"],
    ['opening', 'the target shows on hover and focus, and Open in browser opens it once'],
    ['welcome', "the server's welcome text is the log's first entry"],
  ]) {
    it(
      what,
      withSuite(async (p) => assert.deepEqual(await group(name)(p), [])),
    );
  }

  it(
    'shows every freeze shape and the message after it, with the time printed',
    withSuite(async (p) => {
      for (const [shape] of FREEZE_SHAPES) {
        const result = await p.page.evaluate(([s, n]) => window.__suite.freeze(s, n), [shape, FREEZE_SIZES[0]]);
        console.log(`chromium: ${shape}, ${result.length} characters: ${result.ms.toFixed(0)} ms`);
        assert.deepEqual([result.entries, result.last], [2, 'after it'], shape);
      }
    }),
  );
});
