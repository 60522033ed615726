// Test rig for the built page: a loopback HTTP server for the dist folder,
// Debian's chromium driven by playwright-core, and a fake host injected
// before the page's scripts run.
import { chromium } from 'playwright-core';
import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export const DIST = process.env.KIVO_PAGE_DIST ?? path.resolve(here, '../../dist');
export const SHOTS = process.env.KIVO_PAGE_SHOTS ?? path.join(os.tmpdir(), 'kivo-page-shots');

// Playwright adds --headless and a fresh --user-data-dir of its own (and
// refuses the latter among these), and removes that folder on close.
const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

// Serves DIST on 127.0.0.1, plus an empty page at /blank used to seed local
// storage for the page's origin before the page itself loads.
function serve() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/blank') {
      res.writeHead(200, { 'content-type': 'text/html' }).end('<!doctype html><title>blank</title>');
      return;
    }
    const name = url.pathname === '/' ? '/index.html' : url.pathname;
    const file = path.join(DIST, path.normalize(name));
    if (!file.startsWith(DIST + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// The fake host, run in the page before its scripts. It records every invoke
// with its arguments and answers from a script the test sets: per command a
// queue of answers ({value}, {error}, {delay, value|error}, {hold: true}),
// else null. Held calls wait for settle(). The voice commands move a model of
// the native audio threads when they succeed, in the order they are answered;
// the model tells "transmit_state" as the native side does in continuous
// mode (sending while capture runs; mute is not modelled), and nothing in
// the other modes, whose tests deliver it themselves.
function installFakeHost() {
  const answers = {};
  const calls = [];
  const handlers = [];
  const audio = { capture: false, playback: false };
  const transmit = { continuous: true, sending: false };
  function toHandlers(payload) {
    for (const entry of handlers) {
      if (entry.eventName === 'kivo://event' && entry.live) entry.handler({ event: 'kivo://event', payload });
    }
  }
  function tellSending() {
    const sending = audio.capture && transmit.continuous;
    if (sending === transmit.sending) return;
    transmit.sending = sending;
    // after the answer's own turn, as an event from the native side comes
    queueMicrotask(() => toHandlers({ event: 'transmit_state', sending }));
  }
  const effects = {
    kivo_voice_start_capture: () => {
      audio.capture = true;
      tellSending();
    },
    kivo_voice_stop_capture: () => {
      audio.capture = false;
      tellSending();
    },
    kivo_voice_start_playback: () => (audio.playback = true),
    kivo_voice_stop_playback: () => (audio.playback = false),
    kivo_voice_set_transmit: (args) => {
      transmit.continuous = args?.mode === 'continuous';
      tellSending();
    },
  };

  function finish(call, outcome) {
    if (call.settled) return;
    call.settled = true;
    if ('error' in outcome) {
      call.reject(outcome.error);
      return;
    }
    effects[call.name]?.(call.args);
    call.resolve('value' in outcome ? outcome.value : null);
  }

  window.__kivoTest = {
    audio,
    answer(name, ...queued) {
      (answers[name] ??= []).push(...queued);
    },
    calls: () => calls.map(({ name, args, settled }) => ({ name, args, settled })),
    settle(index, outcome) {
      finish(calls[index], outcome);
    },
    heldIndex(name) {
      return calls.findIndex((call) => call.name === name && !call.settled);
    },
    // Hands every payload to the page's handlers in this one turn, in order,
    // as the host delivers a batch; counts the calls that returned.
    deliver(...payloads) {
      for (const payload of payloads) {
        for (const entry of handlers) {
          if (entry.eventName === 'kivo://event' && entry.live) {
            entry.handler({ event: 'kivo://event', payload });
            window.__kivoTest.handled += 1;
          }
        }
      }
    },
    handled: 0,
    listenCount: () => handlers.length,
    // Delivers count copies of payload, each its own object with its own
    // sequence number as the host would make them, straight through the
    // handler; returns the time the page spent, in milliseconds.
    burst(payload, count) {
      const entry = handlers.find((h) => h.eventName === 'kivo://event' && h.live);
      const deliveries = Array.from({ length: count }, (_, i) => ({
        event: 'kivo://event',
        payload: { ...payload, sequence: i },
      }));
      const started = performance.now();
      for (const delivery of deliveries) entry.handler(delivery);
      return performance.now() - started;
    },
  };

  window.__KIVO__ = {
    invoke(name, args) {
      return new Promise((resolve, reject) => {
        const call = { name, args: JSON.parse(JSON.stringify(args ?? null)), settled: false, resolve, reject };
        calls.push(call);
        const outcome = answers[name]?.shift() ?? { value: null };
        if (outcome.hold) return;
        if (outcome.delay) setTimeout(() => finish(call, outcome), outcome.delay);
        else finish(call, outcome);
      });
    },
    listen(eventName, handler) {
      const entry = { eventName, handler, live: true };
      handlers.push(entry);
      return Promise.resolve(() => {
        entry.live = false;
      });
    },
  };
}

// One browser and one server per test file. Each test gets the page fresh
// through open(): local and session storage emptied and seeded, the colour
// scheme and window size its own, the document loaded anew. A new browser
// context per test would start a renderer process each time, which cost
// more than most tests themselves, so the page of a test that passed is
// kept for the next one. A test that failed, or that installed Playwright's
// fake clock (which survives navigation), leaves its page to be closed.
export async function startRig() {
  const server = await serve();
  const baseUrl = `http://127.0.0.1:${server.address().port}`;
  let browser;
  try {
    browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: CHROMIUM_FLAGS,
      timeout: 30_000,
    });
  } catch (err) {
    server.close();
    throw err;
  }
  const contexts = new Set();
  let spare = null; // { context, page } left by a test that passed

  async function freshPage() {
    const context = await browser.newContext();
    contexts.add(context);
    context.setDefaultTimeout(10_000);
    const page = await context.newPage();
    await page.addInitScript(installFakeHost);
    return { context, page };
  }

  async function discard({ context }) {
    contexts.delete(context);
    await context.close().catch(() => {});
  }

  // A kept page is reused only when it carries nothing of its last test.
  async function takeSpare() {
    const kept = spare;
    spare = null;
    if (!kept) return null;
    const clean = await kept.page.evaluate(() => !('__pwClock' in window)).catch(() => false);
    if (clean) return kept;
    await discard(kept);
    return null;
  }

  return {
    baseUrl,
    // Opens the page. storage: local-storage items to seed; colorScheme:
    // 'light' or 'dark'; viewport: {width, height}.
    async open({ storage = {}, colorScheme = 'light', viewport = { width: 800, height: 600 } } = {}) {
      const held = (await takeSpare()) ?? (await freshPage());
      const { context, page } = held;
      // the last test's listeners go, and so does its document before errors count
      page.removeAllListeners();
      await page.emulateMedia({ colorScheme });
      await page.setViewportSize(viewport);
      await page.goto(`${baseUrl}/blank`);
      const errors = [];
      page.on('pageerror', (err) => errors.push(err.message));
      for (const key of ['Shift', 'Control', 'Alt', 'Meta']) await page.keyboard.up(key);
      await page.mouse.move(0, 0);
      await page.evaluate((items) => {
        localStorage.clear();
        sessionStorage.clear();
        for (const [key, value] of Object.entries(items)) localStorage.setItem(key, value);
      }, storage);
      await page.goto(`${baseUrl}/index.html`);
      await page.waitForFunction(() => document.getElementById('status-line').textContent !== '');
      return new PageDriver(page, context, errors, async (passed) => {
        if (passed && !spare) spare = held;
        else await discard(held);
      });
    },
    async close() {
      for (const context of contexts) await context.close().catch(() => {});
      await browser.close().catch(() => {});
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

// What a test does with one open page: the fake host's script and record,
// and a few readings of the document.
class PageDriver {
  constructor(page, context, errors, release) {
    this.page = page;
    this.context = context;
    this.errors = errors;
    this.release = release;
  }

  // passed: the test ended well, so its page may serve the next one.
  close({ passed = false } = {}) {
    return this.release(passed);
  }

  answer(name, ...outcomes) {
    return this.page.evaluate(([n, o]) => window.__kivoTest.answer(n, ...o), [name, outcomes]);
  }

  deliver(...payloads) {
    return this.page.evaluate((p) => window.__kivoTest.deliver(...p), payloads);
  }

  // Reads below first let every answer and promise step already due run.
  async calls() {
    await this.settleDown();
    return this.page.evaluate(() => window.__kivoTest.calls());
  }

  async names() {
    return (await this.calls()).map((call) => call.name);
  }

  // Settles the oldest unsettled call of that command.
  async settle(name, outcome = { value: null }) {
    const index = await this.page.evaluate((n) => window.__kivoTest.heldIndex(n), name);
    assert.notEqual(index, -1, `a held ${name} call`);
    await this.page.evaluate(([i, o]) => window.__kivoTest.settle(i, o), [index, outcome]);
  }

  async audio() {
    await this.settleDown();
    return this.page.evaluate(() => ({ ...window.__kivoTest.audio }));
  }

  async status() {
    await this.settleDown();
    return this.page.locator('#status-line').textContent();
  }

  async texts(selector) {
    await this.settleDown();
    return this.page.locator(selector).allTextContents();
  }

  async storage(key) {
    await this.settleDown();
    return this.page.evaluate((k) => localStorage.getItem(k), key);
  }

  async storedServers() {
    return JSON.parse(await this.storage('kivo.savedServers'));
  }

  async visible(selector) {
    await this.settleDown();
    return this.page.locator(selector).isVisible();
  }

  // Lets every answer and promise step already due run, and the lists drawn
  // at the next animation frame be drawn.
  settleDown() {
    return this.page.evaluate(
      () => new Promise((resolve) => setTimeout(() => requestAnimationFrame(() => setTimeout(resolve, 0)), 0)),
    );
  }

  async addServer(name, host, port = '64738') {
    await this.page.fill('#srv-name', name);
    await this.page.fill('#srv-host', host);
    await this.page.fill('#srv-port', String(port));
    await this.page.click('#add-server-form button[type="submit"]');
  }

  state(state) {
    return this.deliver({ type: 'event', event: 'state_change', state });
  }
}

// Starts the rig for the calling test file and returns onPage([options,]
// body): a test body that opens the page afresh, runs, checks that the page
// raised no script error, and closes it.
export function useRig() {
  let rig;
  before(async () => {
    rig = await startRig();
  });
  after(async () => {
    await rig?.close();
  });
  return (options, body) => {
    if (typeof options === 'function') [options, body] = [{}, options];
    return () =>
      withinLimit(async () => {
        const driver = await rig.open(options);
        let passed = false;
        try {
          await body(driver);
          assert.deepEqual(driver.errors, [], 'the page raised no script error');
          passed = true;
        } finally {
          await driver.close({ passed });
        }
      });
  };
}

// Every test body ends within this, so a page that never answers fails its
// test instead of holding the suite (Node 18's runner has no --test-timeout
// flag).
const TEST_LIMIT_MS = 120_000;

async function withinLimit(run) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`the test took longer than ${TEST_LIMIT_MS / 1000} s`)), TEST_LIMIT_MS);
  });
  try {
    return await Promise.race([run(), limit]);
  } finally {
    clearTimeout(timer);
  }
}

export const servers = (...list) => ({ 'kivo.savedServers': JSON.stringify(list) });
