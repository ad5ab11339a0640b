"""The frame clock against the line's jitter (`make bench-clock`): the
emulated board (paced, 100 Hz, nine channels) logged by `vane log` for
SECONDS a case, with vane-emu --line-jitter adding 0, 2 and 10 ms. Prints,
per case, the spread (standard deviation, microseconds) of the raw arrival
times and of the frame clock's times about the board's time.

The board's time of frame n is n periods of its crystal in virtual time,
which the paced emulator holds to this machine's clock; it is mapped onto
the host's clock by the least-squares line of arrival against n over the
run (the offset and the rate are the only unknowns). The first 20 s of a
run, while the fit settles, are left out.

Usage: clock_bench.py --emu VANE_EMU --image VANE_ELF --vane VANE [--seconds 60]"""
import argparse
import csv
import os
import statistics
import subprocess
import tempfile
import time

CASES = [0, 2, 10]
SETTLE_S = 20


def run_case(args, folder, jitter):
    link = os.path.join(folder, f"board-{jitter}")
    emu = subprocess.Popen([args.emu, args.image, "--uart0", "none", "--uart1", "pty:" + link,
                            "--bt", "on", "--flash", os.path.join(folder, f"flash-{jitter}"),
                            "--line-jitter", f"{jitter},7"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while not os.path.exists(link):
            time.sleep(0.05)
        out = os.path.join(folder, f"log-{jitter}.csv")
        subprocess.run([args.vane, "-d", link, "--timeout", "30", "log", "--seconds",
                        str(args.seconds + SETTLE_S), "-o", out], check=True,
                       capture_output=True, timeout=args.seconds + SETTLE_S + 120)
    finally:
        emu.terminate()
        emu.wait(timeout=30)
    with open(out) as f:
        table = list(csv.DictReader(f))
    n, index, last = [], 0, None
    for row in table:
        c = int(row["counter"])
        index += 0 if last is None else (c - last) % 32768
        last = c
        n.append(index)
    arrival = [float(r["host_time"]) for r in table]
    fitted = [float(r["frame_time"]) for r in table]
    slope, intercept = statistics.linear_regression(n, arrival)
    start = arrival[0] + SETTLE_S
    keep = [i for i in range(len(n)) if arrival[i] >= start]

    def spread(times):
        return statistics.pstdev(times[i] - (intercept + slope * n[i]) for i in keep) * 1e6

    return len(keep), spread(arrival), spread(fitted), slope


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--emu", required=True)
    parser.add_argument("--image", required=True)
    parser.add_argument("--vane", required=True)
    parser.add_argument("--seconds", type=float, default=60)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="vane-clock-bench-") as folder:
        print(f"frame clock, 100 Hz x 9 channels, {args.seconds:.0f} s a case after "
              f"{SETTLE_S} s to settle; spread about the board's time")
        print(f"{'line jitter':<14}{'frames':>8}{'arrival sd us':>16}{'frame_time sd us':>19}"
              f"{'ratio':>8}{'period ms':>12}")
        for jitter in CASES:
            frames, raw, fitted, period = run_case(args, folder, jitter)
            print(f"{'0..' + str(jitter) + ' ms':<14}{frames:>8}{raw:>16.0f}{fitted:>19.0f}"
                  f"{raw / fitted:>8.1f}{period * 1e3:>12.5f}", flush=True)


if __name__ == "__main__":
    main()
