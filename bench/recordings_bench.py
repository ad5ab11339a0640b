"""Recordings (`make bench-recordings`), on logs made here of a still board's
kind (counts of white noise and a slow random walk about mid-scale, the
side file's settings beside them):

- MCAP against CSV: `vane log --replay` of a 9-channel log at 523 frames/s
  (the line's limit) written as CSV and as MCAP, SECONDS each, in turns
  which goes first, three rounds; the CPU time (user + system) of vane,
  and the ratio MCAP / CSV per round.
- `vane log --replay --fast` of a 1-hour 9-channel log at 100 Hz, to CSV,
  from the CSV and from its MCAP export.
- `vane noise --from` that log (read, Allan deviation of the nine channels,
  fits, files), from the CSV and the MCAP, beside the same of a 16-frame
  log (the fixed cost), and
  vane.allan over the nine channels of the log in Python (numpy).
- The emulated board (board seed 1, noise seed 1, unpaced) still for an
  hour at 100 Hz, with its errors as drawn and again without their slow
  sine of drift: `vane noise --profile-out`'s white noise per sample (read
  through the converter's steps from the counts; beside it the curve's
  with a step squared over 12 taken out) and its bias instability against
  the profile's, per channel. The sine hides the floor the bias
  instability is read from; a level that stays still keeps the rate
  channels' noise, a third of a step, from showing the converter's share
  as a step squared over 12.

Usage: recordings_bench.py --vane VANE --python BUILD/python --emu VANE_EMU
       --image IMAGE [--seconds 20]"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import numpy

CHANNELS = ["magx", "magy", "magz", "accx", "accy", "accz", "pitch", "roll", "yaw"]


def write_log(path, rate, frames, seed):
    rng = numpy.random.default_rng(seed)
    counts = 512 + rng.normal(0, 1.2, (frames, 9)) + numpy.cumsum(
        rng.normal(0, 0.002, (frames, 9)), axis=0)
    counts = numpy.clip(numpy.rint(counts), 0, 1023).astype(int)
    start = 1_800_000_000.0
    with open(path, "w") as f:
        f.write("counter,host_time," + ",".join(CHANNELS) + ",frame_time\n")
        for i in range(frames):
            t = "%.6f" % (start + i / rate)
            f.write(f"{i % 32768},{t}," + ",".join(map(str, counts[i])) + f",{t}\n")
    settings = {"channels": {c: True for c in CHANNELS}, "output": "binary",
                "auto_run": False, "range": "1.5g", "rate": rate, "port": "serial"}
    with open(path + ".json", "w") as f:
        json.dump({"device": "bench", "frames": "binary", "settings": settings}, f)


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def run(cmd):
    cpu0, t0 = children_cpu(), time.monotonic()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return children_cpu() - cpu0, time.monotonic() - t0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vane", required=True)
    parser.add_argument("--python", required=True)
    parser.add_argument("--emu", required=True)
    parser.add_argument("--image", required=True)
    parser.add_argument("--seconds", type=float, default=20)
    a = parser.parse_args()
    sys.path.insert(0, a.python)
    import vane

    with tempfile.TemporaryDirectory(prefix="vane-recordings-bench-") as d:
        fast = os.path.join(d, "f523.csv")
        hour = os.path.join(d, "hour.csv")
        tiny = os.path.join(d, "tiny.csv")
        write_log(fast, 523, int(523 * a.seconds), 1)
        write_log(hour, 100, 360_000, 2)
        write_log(tiny, 100, 16, 3)

        print(f"MCAP against CSV: vane log --replay of 9 channels at 523 frames/s, "
              f"{a.seconds:g} s each, CPU seconds")
        ratios = []
        for r in range(3):
            cases = [("csv", [], "x.csv"), ("mcap", ["--format", "mcap"], "x.mcap")]
            if r % 2:
                cases.reverse()
            cpu = {}
            for name, extra, out in cases:
                cpu[name], _ = run([a.vane, "log", "--replay", fast, *extra,
                                    "-o", os.path.join(d, out)])
            ratios.append(cpu["mcap"] / cpu["csv"])
            print(f"  round {r + 1}: CSV {cpu['csv']:.3f}, MCAP {cpu['mcap']:.3f}, "
                  f"ratio {ratios[-1]:.2f}")
        print(f"  MCAP / CSV median {statistics.median(ratios):.2f} "
              f"(range {min(ratios):.2f}-{max(ratios):.2f}); sizes CSV "
              f"{os.path.getsize(os.path.join(d, 'x.csv'))} B, MCAP "
              f"{os.path.getsize(os.path.join(d, 'x.mcap'))} B")

        walls = [run([a.vane, "log", "--replay", hour, "--fast", "-o",
                      os.path.join(d, "again.csv")])[1] for _ in range(3)]
        print(f"replay --fast of a 1-hour log (360000 frames): median {statistics.median(walls):.2f} s "
              f"(range {min(walls):.2f}-{max(walls):.2f})")

        hour_mcap = os.path.join(d, "hour.mcap")
        subprocess.run([a.vane, "export", hour, hour_mcap], check=True,
                       stderr=subprocess.DEVNULL)
        walls = [run([a.vane, "log", "--replay", hour_mcap, "--fast", "-o",
                      os.path.join(d, "again.csv")])[1] for _ in range(3)]
        print(f"replay --fast of its MCAP export: median {statistics.median(walls):.2f} s "
              f"(range {min(walls):.2f}-{max(walls):.2f})")

        noise = [run([a.vane, "noise", "--from", hour, "-o", os.path.join(d, "n")])[1]
                 for _ in range(3)]
        from_mcap = [run([a.vane, "noise", "--from", hour_mcap, "-o", os.path.join(d, "m")])[1]
                     for _ in range(3)]
        fixed = [run([a.vane, "noise", "--from", tiny, "-o", os.path.join(d, "t")])[1]
                 for _ in range(3)]
        print(f"vane noise --from the 1-hour log: median {statistics.median(noise):.2f} s, "
              f"from its MCAP {statistics.median(from_mcap):.2f} s; of a 16-frame log "
              f"{statistics.median(fixed):.2f} s")

        data = vane.read_csv(hour)
        t0 = time.perf_counter()
        vane.allan(data, rate=100, channels=CHANNELS)
        print(f"vane.allan (numpy), 9 channels of 1 hour at 100 Hz: "
              f"{time.perf_counter() - t0:.2f} s")

        emulated_board(a, d, vane)


# The profile's figures: white noise (and its scale to the unit vane noise
# works in), bias instability (in the unit vane noise prints it in).
SENSORS = {"accelerometer": ("noise_mg_rms", 1e-3, "bias_instability_ug"),
           "gyroscope": ("noise_dps_rms", 1, "bias_instability_deg_per_h"),
           "magnetometer": ("noise_ut_rms", 1, "bias_instability_ut")}
AXES = {"accelerometer": ["accx", "accy", "accz"], "gyroscope": ["pitch", "roll", "yaw"],
        "magnetometer": ["magx", "magy", "magz"]}


def emulated_board(a, d, vane):
    profile = json.load(open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                          "data", "sensor_profile.json")))
    errors = json.loads(subprocess.run([a.emu, "--board-seed", "1", "--show-board-errors"],
                                       capture_output=True, text=True, check=True).stdout)
    drawn = os.path.join(d, "drawn.json")
    with open(drawn, "w") as f:
        json.dump(errors, f)
    for sensor in SENSORS:
        errors[sensor]["drift_mv"] = [0, 0, 0]
    no_sine = os.path.join(d, "no-sine.json")
    with open(no_sine, "w") as f:
        json.dump(errors, f)
    for what, board in (("its errors as drawn", drawn), ("without the sine of drift", no_sine)):
        log = os.path.join(d, "emulated.csv")
        t0 = time.monotonic()
        with vane.Emulator(a.image, program=a.emu, seed=1, board_errors=board, fast=True) as emu:
            for args in (["set", "--channels", "all", "--rate", "100"],
                         ["log", "-n", "360000", "-o", log]):
                subprocess.run([a.vane, "-d", emu.path, "--timeout", "30", *args], check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        made = time.monotonic() - t0
        subprocess.run([a.vane, "noise", "--from", log, "-o", os.path.join(d, "e"),
                        "--profile-out", os.path.join(d, "board-figures.json")], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        figures = json.load(open(os.path.join(d, "e.json")))["channels"]
        print(f"the emulated board, {what}, still for 1 h at 100 Hz (made in {made:.0f} s), "
              f"vane noise:")
        print_figures(profile, figures)


def print_figures(profile, figures):
    print(f"  {'channel':8} {'white/sample':>13} {'profile':>9} {'ratio':>6} {'q2/12 out':>9}"
          f"   {'bias inst.':>11} {'profile':>9} {'ratio':>6}  unit    tau of the floor")
    for sensor, (key, scale, bias_key) in SENSORS.items():
        want = profile[sensor][key] * scale
        want_bias = profile[sensor][bias_key]
        for name in AXES[sensor]:
            f = figures[name]
            white = f["white_noise"]["per_sample_rms"]
            step = f["converter_step"]
            sheppard = (white ** 2 - step ** 2 / 12) ** 0.5 if white > step / 12 ** 0.5 else 0
            board = f["white_noise"]["board_rms"]
            bias = f["bias_instability"]
            if bias["value"] is None:
                b_text, ratio, unit = "-", "-", ""
                tau = f"needs {bias.get('record_needed_s', 0):.0f} s"
            else:
                b_text = f"{bias['value']:.3g}"
                ratio = f"{bias['value'] / want_bias:.2f}"
                unit = bias["unit"]
                tau = f"{bias['tau_from']:g}-{bias['tau_to']:g} s"
            print(f"  {name:8} {board:13.4g} {want:9.4g} {board / want:6.2f} "
                  f"{sheppard / want:9.2f}   "
                  f"{b_text:>11} {want_bias:9.4g} {ratio:>6}  {unit:7} {tau}")


if __name__ == "__main__":
    main()
