#!/usr/bin/env python3
"""Watches a run's shared image: each cycle's sequence and axis 0, and at the end how many cycles
were missed.

    velmorant run --image-shm cell &
    PYTHONPATH=python python3 python/examples/image_watch.py cell
"""

import sys

import velmorant_host as vh


def main(name):
    with vh.Image(name) as image:
        seen, last, missed = image.cycle, 0, 0
        while not image.ended:
            seen = image.wait(seen, 1.0)
            try:
                out = image.read_outputs()
            except vh.NoOutputs:
                continue
            if last and out.cycle > last + 1:
                missed += out.cycle - last - 1
            last = out.cycle
            print(out.cycle, out.current_sequence, out.positions[0])
        print("cycles to %d, %d missed" % (last, missed), file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "velmorant")
