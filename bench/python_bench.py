"""The Python package keeping up (`make bench-python`): the emulated board
streams at the line's limits, 9 channels at 523 Hz and 1 channel at
1,920 Hz, for SECONDS each to a Python loop over vane.Board.stream() and
then, on the same board and settings, to `vane log`. Prints for each: frames
received, frames the board sent (from the counter, first to last), their
ratio, and the reader's CPU time (user + system) as a share of one core.

Usage: python_bench.py --python BUILD/python --vane VANE [--seconds 60]"""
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--python", required=True, help="folder holding the vane package")
    parser.add_argument("--vane", required=True)
    parser.add_argument("--seconds", type=float, default=60)
    args = parser.parse_args()
    sys.path.insert(0, args.python)
    import vane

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
