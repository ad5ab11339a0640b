"""vane dashboard keeping up (`make bench-dashboard`): the emulated board
streams at the line's limits, 1 channel at 1,920 Hz and 9 channels at 523 Hz,
for SECONDS each, to the dashboard and on to a page in headless Chromium.
Prints, for each: frames the server decoded, frames that reached the page's
data, their ratio, counter jumps the page saw, the page's updates per second,
and the server's CPU time (user + system) per second of streaming.

Usage: dashboard_bench.py --emu VANE_EMU --image VANE_ELF --vane VANE [--seconds 60]"""
import argparse
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "browser"))
from harness import CHANNELS, Board, Browser, Dashboard, wait_until  # noqa: E402

CASES = [(["magx"], 1920), (CHANNELS, 523)]


def command(dashboard, path, body="{}"):
    code, text = dashboard.request("POST", dashboard.api(path), body)
    if code != 200:
        raise SystemExit(f"{path}: {code} {text}")


def run_case(dashboard, browser, channels, rate, seconds):
    # A change made while the board streams ends that run and starts the
    # next at once; made while it is idle, it leaves the board idle and the
    # start begins the run. So each case streams one run with its settings,
    # the one the server names once both have answered. The page's newest
    # run is no guide: for a tick or so it is still the one before (the
    # start-up's, or the previous case's).
    command(dashboard, "/api/settings", json.dumps({"channels": ",".join(channels), "rate": rate}))
    command(dashboard, "/api/start")
    status = dashboard.status()["status"]
    if status["state"] != "streaming" or status["run"]["channels"] != channels or \
            status["run"]["rate"] != rate:
        raise SystemExit(f"the case's run is not streaming: {status}")
    run = status["run"]["id"]
    wait_until(lambda: browser.js(f"vane.runs[{run}] !== undefined && vane.runs[{run}].frames > 0"),
               "the run's first frames on the page")
    ticks0, cpu0, t0 = browser.js("vane.ticks"), dashboard.cpu_seconds(), time.monotonic()
    time.sleep(seconds)
    ticks1, cpu1, t1 = browser.js("vane.ticks"), dashboard.cpu_seconds(), time.monotonic()
    command(dashboard, "/api/stop")
    status = dashboard.status()
    if status["status"]["run"]["id"] != run:
        raise SystemExit(f"run {run} was not the board's last: {status['status']['message']}")
    received = status["counts"]
    try:
        wait_until(lambda: browser.js(f"vane.runs[{run}].frames >= {received['frames']}"),
                   "the page to catch up", 30)
    except AssertionError:
        pass  # reported as a ratio below 1
    page = browser.js(f"vane.runs[{run}]")
    elapsed = t1 - t0
    return {
        "case": f"{'1 channel' if len(channels) == 1 else '9 channels'} x {rate} Hz",
        "received": received["frames"],
        "delivered": page["frames"],
        "ratio": page["frames"] / received["frames"] if received["frames"] else 0.0,
        "jumps": page["jumps"],
        "lost": received["lost"],
        "updates": (ticks1 - ticks0) / elapsed,
        "cpu_ms": 1000 * (cpu1 - cpu0) / elapsed,
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--emu", required=True)
    parser.add_argument("--image", required=True)
    parser.add_argument("--vane", required=True)
    parser.add_argument("--seconds", type=float, default=60)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="vane-dashboard-bench-")
    board = Board(args.emu, args.image, args.vane, folder, {"magx": "sine:300,500,1"})
    dashboard = Dashboard(board, folder)
    browser = Browser()
    try:
        browser.open(dashboard.url)
        browser.js("document.getElementById('window').value = '60'")
        browser.js("document.getElementById('window').dispatchEvent(new Event('change'))")
        print(f"vane dashboard, {args.seconds:.0f} s a case, the page showing a 60 s window")
        print(f"{'case':<22}{'received':>10}{'delivered':>11}{'ratio':>9}{'jumps':>7}"
              f"{'lost':>6}{'updates/s':>11}{'server CPU ms/s':>17}")
        for channels, rate in CASES:
            r = run_case(dashboard, browser, channels, rate, args.seconds)
            print(f"{r['case']:<22}{r['received']:>10}{r['delivered']:>11}{r['ratio']:>9.4f}"
                  f"{r['jumps']:>7}{r['lost']:>6}{r['updates']:>11.1f}{r['cpu_ms']:>17.1f}",
                  flush=True)
    finally:
        browser.close()
        dashboard.close()
        board.close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
