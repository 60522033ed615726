"""The built page in a WebKitGTK view, the engine the desktop program runs.

A private Xvfb, a loopback HTTP server for the page folder (dist) with the
page's test folder under /test/, and a stand-in for the host
(window.__KIVO__ and window.__kivoTest, as the Chromium suites have) run
before the page's scripts. Each evaluation has a bound: a page that stops
answering is reported, never waited on for ever.
"""

import functools
import http.server
import os
import subprocess
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE = os.path.dirname(HERE)
DIST = os.environ.get('KIVO_PAGE_DIST', os.path.join(PAGE, '..', 'dist'))

STANDIN = """
(() => {
  const calls = [];
  const handlers = [];
  window.__kivoTest = {
    deliver(...payloads) {
      for (const payload of payloads) for (const handler of handlers) handler({ event: 'kivo://event', payload });
    },
    calls: () => calls.map(({ name, args }) => ({ name, args })),
  };
  window.__KIVO__ = {
    invoke(name, args) {
      calls.push({ name, args: JSON.parse(JSON.stringify(args ?? null)) });
      return Promise.resolve(null);
    },
    listen(eventName, handler) {
      if (eventName === 'kivo://event') handlers.push(handler);
      return Promise.resolve(() => {});
    },
  };
})();
"""


class PageStopped(Exception):
    """The page gave no answer within the bound."""


def start_xvfb():
    """Starts Xvfb on a free display; returns (process, display)."""
    read, write = os.pipe()
    process = subprocess.Popen(
        ['Xvfb', '-displayfd', str(write), '-screen', '0', '1024x768x24', '-nolisten', 'tcp'],
        pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    number = b''
    with os.fdopen(read, 'rb') as pipe:
        while not number.endswith(b'\n'):
            byte = pipe.read(1)
            if not byte:
                process.kill()
                raise RuntimeError('Xvfb did not start')
            number += byte
    return process, ':' + number.decode().strip()


class _Files(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, dist, requests, **kwargs):
        self._dist = dist
        self._requests = requests
        super().__init__(*args, directory=dist, **kwargs)

    def translate_path(self, path):
        self._requests.append(path)
        clean = path.split('?', 1)[0]
        if clean.startswith('/test/'):
            return os.path.join(PAGE, 'test', os.path.basename(clean))
        return super().translate_path(path)

    def end_headers(self):
        self.send_header('Cache-Control', 'no-store')
        super().end_headers()

    def log_message(self, *args):
        pass


_Files.extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map, '.js': 'text/javascript'}


class Rig:
    """One Xvfb, one server and one view; open() loads the page afresh."""

    def __init__(self, dist=DIST, width=800, height=600):
        self.xvfb, display = start_xvfb()
        try:
            self._start(display, dist, width, height)
        except BaseException:
            self.xvfb.terminate()
            self.xvfb.wait(10)
            raise

    def _start(self, display, dist, width, height):
        os.environ['DISPLAY'] = display
        os.environ.setdefault('WEBKIT_DISABLE_COMPOSITING_MODE', '1')
        import gi
        gi.require_version('Gtk', '3.0')
        gi.require_version('WebKit2', '4.1')
        from gi.repository import Gio, GLib, Gtk, WebKit2
        self.Gio, self.GLib, self.Gtk, self.WebKit2 = Gio, GLib, Gtk, WebKit2
        self.requests = []
        handler = functools.partial(_Files, dist=os.path.abspath(dist), requests=self.requests)
        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.base = 'http://127.0.0.1:%d' % self.server.server_address[1]
        self.size = (width, height)
        self.window = None
        self.view = None

    def _new_view(self):
        Gtk, WebKit2 = self.Gtk, self.WebKit2
        if self.window is not None:
            self.window.destroy()
        manager = WebKit2.UserContentManager()
        manager.add_script(WebKit2.UserScript(
            STANDIN, WebKit2.UserContentInjectedFrames.TOP_FRAME,
            WebKit2.UserScriptInjectionTime.START, None, None))
        context = WebKit2.WebContext.new_ephemeral()
        context.set_cache_model(WebKit2.CacheModel.DOCUMENT_VIEWER)
        self.view = WebKit2.WebView(user_content_manager=manager, web_context=context)
        self.window = Gtk.Window()
        self.window.set_default_size(*self.size)
        self.window.add(self.view)
        self.window.show_all()

    def _wait(self, done, seconds):
        """Runs the main loop until done() or the bound; False on the bound."""
        GLib = self.GLib
        context = GLib.MainContext.default()
        end = GLib.get_monotonic_time() + int(seconds * 1e6)
        while not done():
            if GLib.get_monotonic_time() > end:
                return False
            if not context.iteration(False):
                # nothing due: sleep in the loop until something comes, briefly
                timer = GLib.timeout_add(5, lambda: False)
                context.iteration(True)
                GLib.source_remove(timer) if context.find_source_by_id(timer) else None
        return True

    def open(self, seconds=60):
        """A fresh view (and web process) with the page loaded and started."""
        self._new_view()
        self.view.load_uri(self.base + '/index.html')
        self.call('''
            while (document.getElementById('status-line')?.textContent === '' || !window.__KIVO__)
              await new Promise((resolve) => setTimeout(resolve, 10));
            window.__suite = await import('/test/chat-suite.js');
            return 'ready';''', seconds, loading=True)

    def call(self, body, seconds=60, loading=False):
        """Runs the body of an async function in the page; its JSON-able
        result. PageStopped when no answer comes within the bound."""
        state = {}
        cancellable = self.Gio.Cancellable()

        def finished(view, result, _data=None):
            try:
                value = view.call_async_javascript_function_finish(result)
                state['value'] = value.to_json(0) if value is not None else 'null'
            except Exception as err:  # noqa: BLE001 - the page's error, reported whole
                state['error'] = str(err)

        end = self.GLib.get_monotonic_time() + int(seconds * 1e6)
        while True:
            state.clear()
            self.view.call_async_javascript_function(body, -1, None, None, None, cancellable, finished, None)
            if not self._wait(lambda: state, max(0.1, (end - self.GLib.get_monotonic_time()) / 1e6)):
                cancellable.cancel()
                raise PageStopped('the page gave no answer within %g s' % seconds)
            # while the page loads, an evaluation may meet the old document
            if 'error' in state and loading and self.GLib.get_monotonic_time() < end:
                self._wait(lambda: False, 0.05)
                continue
            break
        if 'error' in state:
            raise RuntimeError(state['error'])
        import json
        return json.loads(state['value']) if state['value'] not in (None, 'undefined') else None

    def key(self, keyval_name):
        """A real key press and release on the view, as the keyboard gives it."""
        from gi.repository import Gdk
        keyval = Gdk.keyval_from_name(keyval_name)
        seat = Gdk.Display.get_default().get_default_seat()
        keymap = Gdk.Keymap.get_for_display(Gdk.Display.get_default())
        ok, keys = keymap.get_entries_for_keyval(keyval)
        for kind in (Gdk.EventType.KEY_PRESS, Gdk.EventType.KEY_RELEASE):
            event = Gdk.Event.new(kind)
            event.key.window = self.view.get_window()
            event.key.keyval = keyval
            event.key.hardware_keycode = keys[0].keycode if ok and keys else 0
            event.key.time = Gdk.CURRENT_TIME
            event.set_device(seat.get_keyboard())
            self.view.event(event)

    def screenshot(self, path):
        """The screen as a PNG (ImageMagick's import), once the view has drawn."""
        self.call('await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))); return 1;')
        self._wait(lambda: False, 0.3)
        subprocess.run(['import', '-display', os.environ['DISPLAY'], '-window', 'root', '-crop', '%dx%d+0+0' % self.size, path], check=True, timeout=60)

    def stop_web_process(self):
        self.view.terminate_web_process()

    def close(self):
        self.server.shutdown()
        if self.window is not None:
            self.window.destroy()
        self.xvfb.terminate()
        self.xvfb.wait(10)
