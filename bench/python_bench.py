"""The Python package keeping up (`make bench-python`): the emulated board
streams at the line's limits, 9 channels at 523 Hz and 1 channel at
1,920 Hz, for SECONDS each to a Python loop over vane.Board.stream() and
then, on the same board and settings, to `vane log`. Prints for each: frames
received, frames the board sent (from the counter, first to last), their
ratio, and the reader's CPU time (user + system) as a share of one core.

With --against OTHER (another build folder, an earlier commit's), each case
reads the same emulated board with this build's reader and then OTHER's,
turn about, each as a process of its own, and prints the pairs' CPU ratio
(this build's over OTHER's): a cost grown or shrunk, free of the machine's
load that both met.

Usage: python_bench.py --python BUILD/python --vane VANE [--seconds 60]
                       [--against OTHER_BUILD]"""
import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time

CASES = [("all", 523), ("magx", 1920)]


def sent(counters):
    """Frames the board sent from the first received to the last: the
    counter's steps, unwrapped (it wraps 32767 -> 0)."""
    if len(counters) == 0:
        return 0
    steps = [(b - a) % 32768 for a, b in zip(counters, counters[1:])]
    return 1 + sum(steps)


def cpu_self():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def python_case(board, seconds):
    counters = []
    t0, cpu0 = time.monotonic(), cpu_self()
    for batch in board.stream(seconds=seconds):
        counters.extend(batch["counter"].tolist())
    elapsed, cpu = time.monotonic() - t0, cpu_self() - cpu0
    return len(counters), sent(counters), cpu / elapsed


def vane_log_case(program, emu, channels, seconds, folder):
    out = os.path.join(folder, "log.csv")
    t0 = time.monotonic()
    process = subprocess.Popen([program, "-d", emu.path, "log", "--channels", channels,
                                "--seconds", str(seconds), "-o", out],
                               stderr=subprocess.PIPE, text=True)
    _, err = process.communicate()
    elapsed = time.monotonic() - t0
    if process.returncode != 0:
        raise SystemExit(f"vane log failed: {err}")
    with open(out) as f:
        next(f)
        counters = [int(line.split(",", 1)[0]) for line in f]
    return len(counters), sent(counters), elapsed


# A Python reader in a process of its own: the board's frames for SECONDS,
# then the counters it received, one line.
READER = """
import sys
sys.path.insert(0, sys.argv[1])
import vane
counters = []
with vane.Board(sys.argv[2]) as board:
    for batch in board.stream(seconds=float(sys.argv[3])):
        counters.extend(batch["counter"].tolist())
print(" ".join(map(str, counters)))
"""


def child_cpu(run):
    """What run() returns, with the CPU time of the children it waited for."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    result = run()
    elapsed = time.monotonic() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return result, cpu / elapsed


def python_process(package, emu, seconds):
    done = subprocess.run([sys.executable, "-c", READER, package, emu.path, str(seconds)],
                          capture_output=True, text=True, check=True)
    counters = [int(c) for c in done.stdout.split()]
    return len(counters), sent(counters)


def paired(vane, args):
    """Each case's readers, this build's and OTHER's turn about."""
    other = os.path.abspath(args.against)
    readers = [("Python", lambda emu, build, folder, channels: python_process(
                   build[0], emu, args.seconds)),
               ("vane log", lambda emu, build, folder, channels: vane_log_case(
                   build[1], emu, channels, args.seconds, folder)[:2])]
    builds = [(args.python, args.vane), (os.path.join(other, "python"),
                                         os.path.join(other, "tools/vane/vane"))]
    print(f"this build against {other}, {args.seconds:.0f} s a reading, CPU as a share of one "
          "core")
    print(f"{'case':<22}{'reader':<12}{'this':>8}{'other':>8}{'ratio':>8}  received/sent")
    with tempfile.TemporaryDirectory(prefix="vane-python-bench-") as folder:
        for channels, rate in CASES:
            name = f"{'1 channel' if channels == 'magx' else '9 channels'} x {rate} Hz"
            with vane.Emulator() as emu:
                with vane.Board(emu.path) as board:
                    board.apply(rate=rate, channels=channels)
                for reader, read in readers:
                    shares, got = [], []
                    for build in builds:
                        (received, board_sent), share = child_cpu(
                            lambda: read(emu, build, folder, channels))
                        shares.append(share)
                        got.append(f"{received}/{board_sent}")
                    print(f"{name:<22}{reader:<12}{100 * shares[0]:>7.1f}%{100 * shares[1]:>7.1f}%"
                          f"{shares[0] / max(shares[1], 1e-9):>8.3f}  {' '.join(got)}",
                          flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--python", required=True, help="folder holding the vane package")
    parser.add_argument("--vane", required=True)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--against", help="another build folder to pair each reader with")
    args = parser.parse_args()
    sys.path.insert(0, args.python)
    import vane

    if args.against:
        return paired(vane, args)

    print(f"vane (Python) and vane log, {args.seconds:.0f} s a case, on the emulated board")
    print(f"{'case':<22}{'reader':<12}{'received':>10}{'sent':>10}{'ratio':>9}{'CPU':>8}")
    with tempfile.TemporaryDirectory(prefix="vane-python-bench-") as folder:
        for channels, rate in CASES:
            name = f"{'1 channel' if channels == 'magx' else '9 channels'} x {rate} Hz"
            with vane.Emulator() as emu:
                with vane.Board(emu.path) as board:
                    board.apply(rate=rate, channels=channels)
                    received, board_sent, share = python_case(board, args.seconds)
                print(f"{name:<22}{'Python':<12}{received:>10}{board_sent:>10}"
                      f"{received / max(board_sent, 1):>9.4f}{100 * share:>7.1f}%", flush=True)
                before = resource.getrusage(resource.RUSAGE_CHILDREN)
                received, board_sent, elapsed = vane_log_case(
                    args.vane, emu, channels, args.seconds, folder)
                after = resource.getrusage(resource.RUSAGE_CHILDREN)
                cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
                print(f"{'':<22}{'vane log':<12}{received:>10}{board_sent:>10}"
                      f"{received / max(board_sent, 1):>9.4f}{100 * cpu / elapsed:>7.1f}%",
                      flush=True)


if __name__ == "__main__":
    main()
