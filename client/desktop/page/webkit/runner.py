#!/usr/bin/python3
"""The chat's safety cases in WebKitGTK, the desktop program's own engine.

Loads the built page in a WebKitGTK view under a private Xvfb with a
stand-in for the host, and runs test/chat-suite.js there: the hostile
messages, the spoofed links, links and images, the open question (Escape
as a real key), the welcome text, and every freeze shape at 20 000
characters with its time printed. Fails on a fault a group reports, and on
a page that stops answering; never on a time.

    webkit/runner.py [--shots DIR]

--shots DIR also writes DIR/spoof-message.png and DIR/open-dialog.png.
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig as rigmod  # noqa: E402

# A page that takes longer than this over one group has stopped answering.
BOUND_S = 120
GROUPS = ['hostile', 'spoofs', 'linksAndImages', 'opening', 'welcome']

SPOOF_SCENE = r'''
  await window.__suite.connect('Welcome to <b>Home</b>');
  window.__kivoTest.deliver(
    { type: 'event', event: 'text_message', session: 5, message: 'Log in here: \u202ehttp://evil.test/?moc.knab.www//:sptth' },
    { type: 'event', event: 'text_message', session: 5, message: 'Your bank: https://\u0430pple.com/login and http://evil.test\\@bank.test/' },
    { type: 'event', event: 'text_message', session: 5, message: 'Invoice: https://bank.test/\u202efdp.exe' },
    { type: 'event', event: 'text_message', session: 5, message: '<a href="https://evil.test/x">https://www.bank.com</a> <img src="data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=="> <img src="https://img.test/a.png">' },
  );
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  document.getElementById('chat-log').lastElementChild.querySelector('a').dispatchEvent(new MouseEvent('mouseover', { bubbles: true }));
  document.getElementById('chat').scrollIntoView();
  document.getElementById('chat-log').scrollTop = 0;
  return 'shown';'''


def main(argv):
    shots = argv[argv.index('--shots') + 1] if '--shots' in argv else None
    failures = []
    rig = rigmod.Rig()
    try:
        rig.open(BOUND_S)
        for group in GROUPS:
            found = rig.call('return await window.__suite.%s();' % group, BOUND_S)
            print('webkit: %s: %s' % (group, 'ok' if not found else '%d faults' % len(found)))
            failures += ['%s: %s' % (group, f) for f in found]

        # Escape, a real key, cancels the open question and opens nothing
        rig.call('''
            await window.__suite.connect();
            window.__kivoTest.deliver({ type: 'event', event: 'text_message', session: 5, message: 'https://example.org/esc' });
            await new Promise((resolve) => setTimeout(resolve, 50));
            document.querySelector('#chat-log a.chat-link').click();
            return document.getElementById('open-link-dialog').open;''', BOUND_S)
        rig.key('Escape')
        closed = rig.call('''
            for (let i = 0; i < 200 && document.getElementById('open-link-dialog').open; i += 1)
              await new Promise((resolve) => setTimeout(resolve, 10));
            return [document.getElementById('open-link-dialog').open,
                    window.__kivoTest.calls().filter((c) => c.name === 'host:opener|open_url').length];''', BOUND_S)
        print('webkit: Escape on the open question: %s' % ('ok' if closed == [False, 1] else closed))
        # one open_url came from the opening group's Open in browser
        if closed != [False, 1]:
            failures.append('Escape: got %s, expected the question closed and no further open' % json.dumps(closed))

        sizes = rig.call('return (await import("/test/chat-cases.js")).FREEZE_SIZES;', BOUND_S)
        for shape in rig.call('return window.__suite.shapes();', BOUND_S):
            result = rig.call('return await window.__suite.freeze(%s, %d);' % (json.dumps(shape), sizes[0]), BOUND_S)
            print('webkit: %s, %d characters: %.0f ms' % (shape, result['length'], result['ms']))
            if [result['entries'], result['last']] != [2, 'after it']:
                failures.append('%s: the message after it did not follow (%s)' % (shape, json.dumps(result)))

        if shots:
            os.makedirs(shots, exist_ok=True)
            rig.call(SPOOF_SCENE, BOUND_S)
            rig.screenshot(os.path.join(shots, 'spoof-message.png'))
            rig.call("const log = document.getElementById('chat-log'); log.scrollTop = log.scrollHeight; return 1;", BOUND_S)
            rig.screenshot(os.path.join(shots, 'spoof-links.png'))
            rig.call('''
                document.querySelector('#chat-log li:nth-child(2) a.chat-link').click();
                return document.getElementById('open-link-dialog').open;''', BOUND_S)
            rig.screenshot(os.path.join(shots, 'open-dialog.png'))
            print('webkit: screenshots in %s' % shots)
    except rigmod.PageStopped as err:
        failures.append(str(err))
    finally:
        rig.close()
    for failure in failures:
        print('FAULT: ' + failure)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
