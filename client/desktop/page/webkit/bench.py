#!/usr/bin/python3
"""Benchmark (not a test): the time WebKitGTK takes to show each freeze
shape of test/chat-cases.js at 20 000, 200 000 and 1 MiB characters, until
the message is laid out. A shape that takes longer than the cap is printed
as "over CAP s", and its web process is ended and the page loaded afresh.

    webkit/bench.py [DIST] [CAP_SECONDS]

DIST is a built page folder (default: the program's dist), so a saved build
can be measured beside the current one.
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig as rigmod  # noqa: E402


def main(argv):
    dist = argv[0] if argv else rigmod.DIST
    cap = float(argv[1]) if len(argv) > 1 else 60.0
    rig = rigmod.Rig(dist=dist)
    try:
        rig.open()
        sizes = rig.call('return (await import("/test/chat-cases.js")).FREEZE_SIZES;')
        shapes = rig.call('return window.__suite.shapes();')
        print('%-32s %s' % ('shape', ''.join('%14d' % n for n in sizes)))
        for shape in shapes:
            cells = []
            for size in sizes:
                try:
                    result = rig.call('return await window.__suite.freeze(%s, %d);' % (json.dumps(shape), size), cap)
                    cells.append('%11.0f ms' % result['ms'])
                except rigmod.PageStopped:
                    cells.append('%14s' % ('over %g s' % cap))
                    rig.stop_web_process()
                    rig.open()
            print('%-32s %s' % (shape, ''.join(cells)), flush=True)
    finally:
        rig.close()
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
