#!/usr/bin/python3
"""Records a run of a Vane V4 board to a NumPy file and says what came.

    record.py [--device DEV] [--seconds S] [--rate HZ] [--channels a,b] OUT.npy

Without --device it boots the emulated board (vane-emu) for the run. The
file holds one structured array (counter, host_time, each channel);
numpy.load(OUT.npy) gives it back."""
import argparse
import contextlib

import numpy

import vane


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output")
    parser.add_argument("--device", help="serial device or tcp:HOST:PORT (default: emulated)")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--rate", type=int, default=200)
    parser.add_argument("--channels", default="accx,accy,accz")
    args = parser.parse_args()
    with contextlib.ExitStack() as stack:
        device = args.device or stack.enter_context(vane.Emulator()).path
        board = stack.enter_context(vane.Board(device))
        settings = board.apply(rate=args.rate, channels=args.channels)
        batches = []
        try:
            for batch in board.stream(seconds=args.seconds):
                batches.append(batch)
                print(f"\r{sum(map(len, batches))} frames", end="", flush=True)
        except KeyboardInterrupt:
            pass  # the run has stopped; keep what came
        print()
    if not batches:
        raise SystemExit("record.py: no frames came")
    frames = numpy.concatenate(batches)
    numpy.save(args.output, frames)
    # The counter wraps 32767 -> 0; any other step is frames lost.
    steps = numpy.diff(frames["counter"].astype(int)) % 32768
    jumps = int(numpy.count_nonzero(steps != 1))
    print(f"{len(frames)} frames of {', '.join(settings.channels)} at {settings.rate} Hz, "
          f"{jumps} counter jumps, to {args.output}")


if __name__ == "__main__":
    main()
