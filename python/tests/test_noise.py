"""`vane noise` on a seeded emulated board, whose white noise the sensor
profile gives: the figures it fits, the figures it writes (which make
vane-emu emulate the board measured), the same figures from the recording's
MCAP, Python's curves, and a record too short for a figure."""
import json
import os
import signal
import subprocess
import time

import numpy
import pytest

import vane
from conftest import run_vane

from vane import _paths

# The source tree's profile, which the build's vane-emu is built with.
PROFILE = json.load(open(os.path.join(os.path.dirname(os.environ["VANE_README"]), "data",
                                      "sensor_profile.json")))


def noise(*args):
    done = subprocess.run([os.environ["VANE_TOOL"], "noise", *args], capture_output=True,
                          text=True, timeout=120)
    return done


@pytest.fixture(scope="module")
def still_log(tmp_path_factory):
    folder = tmp_path_factory.mktemp("still")
    with vane.Emulator(seed=7, board_seed=3, fast=True) as emu:
        run_vane(emu, "set", "--channels", "all", "--rate", "100")
        run_vane(emu, "log", "-n", "20000", "-o", str(folder / "still.csv"))
    return folder / "still.csv"


def test_the_white_noise_fitted_is_the_profiles(still_log, tmp_path):
    done = noise("--from", str(still_log), "--profile-out", str(tmp_path / "p.json"), "-o",
                 str(tmp_path / "n"))
    assert done.returncode == 0, done.stderr
    assert "20000 frames, 200 s at 100 Hz" in done.stdout
    for name in vane.channel_names():
        assert any(line.startswith(name + " ") for line in done.stdout.splitlines())
    made = json.load(open(tmp_path / "p.json"))
    for sensor, key in [("accelerometer", "noise_mg_rms"), ("gyroscope", "noise_dps_rms"),
                        ("magnetometer", "noise_ut_rms")]:
        assert made[sensor][key] == pytest.approx(PROFILE[sensor][key], rel=0.10), sensor
    figures = json.load(open(tmp_path / "n.json"))["channels"]
    # Rate channels in deg/sqrt(h): the per-sample noise at 100 Hz times 60 / 10.
    arw = figures["yaw"]["white_noise"]
    assert arw["unit"] == "deg/sqrt(h)" and arw["tau_from"] == 0.01 and arw["tau_to"] >= 0.64
    per_sample = arw["per_sample_rms"]
    assert arw["value"] == pytest.approx(per_sample * 60 / 10)
    assert figures["accz"]["white_noise"]["unit"] == "m/s/sqrt(h)"

    # vane-emu takes the profile written.
    emu = subprocess.run([_paths.emulator(), _paths.image(), "--sensor-profile",
                          str(tmp_path / "p.json"), "--fast", "--for", "0.5", "--uart0", "none",
                          "--uart1", "none"], capture_output=True, text=True, timeout=60)
    assert emu.returncode == 0, emu.stderr

    # Python's curves are the CSV's.
    csv = numpy.genfromtxt(tmp_path / "n.csv", delimiter=",", names=True)
    curves = vane.allan(vane.read_csv(still_log), rate=100, channels=["accx", "yaw"])
    tau, dev = curves["yaw"]
    assert numpy.allclose(tau, csv["tau_s"])
    # The CSV is in units: the counts' curve times the step.
    step = figures["yaw"]["converter_step"]
    assert numpy.allclose(dev * step, csv["yaw_dps"], rtol=1e-4)


NOISE_KEYS = {"accelerometer": "noise_mg_rms", "gyroscope": "noise_dps_rms",
              "magnetometer": "noise_ut_rms"}


def board_noise(folder, name, seed, profile):
    """A still board of `profile`'s noise for 200 s, and the figures vane noise
    writes of it (--profile-out)."""
    log = folder / (name + ".csv")
    with vane.Emulator(seed=seed, board_seed=3, sensor_profile=profile, fast=True) as emu:
        run_vane(emu, "set", "--channels", "all", "--rate", "100")
        run_vane(emu, "log", "-n", "20000", "-o", str(log))
    done = noise("--from", str(log), "--profile-out", str(folder / (name + ".json")), "-o",
                 str(folder / (name + ".allan")))
    assert done.returncode == 0, done.stderr
    return json.load(open(folder / (name + ".json")))


def test_the_figures_written_make_vane_emu_emulate_the_board(tmp_path):
    # A board twice as noisy as the profile's: the figures measured must be
    # its own, and a board emulated from them must measure the same.
    louder = {s: {key: 2 * PROFILE[s][key]} for s, key in NOISE_KEYS.items()}
    (tmp_path / "louder.json").write_text(json.dumps(louder))
    first = board_noise(tmp_path, "first", 7, tmp_path / "louder.json")
    for sensor, figures in first.items():
        if sensor != "about":
            assert set(figures) <= {NOISE_KEYS[sensor], "bias_instability_ug",
                                    "bias_instability_deg_per_h", "bias_instability_ut"}
    for sensor, key in NOISE_KEYS.items():
        assert first[sensor][key] == pytest.approx(louder[sensor][key], rel=0.10), sensor
    again = board_noise(tmp_path, "again", 8, tmp_path / "first.json")
    for sensor, key in NOISE_KEYS.items():
        assert again[sensor][key] == pytest.approx(first[sensor][key], rel=0.10), sensor
    # 200 s show the dip between the white noise and the board's slow drift,
    # not a flat floor: no bias instability is written from them.
    assert not any(k.startswith("bias_instability") for f in first.values() if
                   isinstance(f, dict) for k in f)
    # A figure the built-in profile does not have is refused by name.
    (tmp_path / "typo.json").write_text(json.dumps({"gyroscope": {"noise_dps": 0.6}}))
    refused = subprocess.run([_paths.emulator(), _paths.image(), "--sensor-profile",
                              str(tmp_path / "typo.json"), "--uart0", "none", "--uart1", "none"],
                             capture_output=True, text=True, timeout=60)
    assert refused.returncode != 0
    assert "gyroscope.noise_dps: not a figure of the sensor profile" in refused.stderr


def test_an_mcap_of_the_recording_gives_the_same_figures(still_log, tmp_path):
    mcap = tmp_path / "still.mcap"
    subprocess.run([os.environ["VANE_TOOL"], "export", str(still_log), str(mcap)], check=True,
                   timeout=60)
    from_csv = noise("--from", str(still_log), "-o", str(tmp_path / "a"))
    from_mcap = noise("--from", str(mcap), "-o", str(tmp_path / "b"))
    assert from_csv.returncode == from_mcap.returncode == 0, from_mcap.stderr
    assert from_mcap.stdout == from_csv.stdout
    assert (tmp_path / "a.csv").read_text() == (tmp_path / "b.csv").read_text()


def test_a_short_record_says_how_long_it_must_be(still_log, tmp_path):
    lines = still_log.read_text().splitlines(keepends=True)
    side = (str(still_log) + ".json")
    short = tmp_path / "short.csv"
    short.write_text("".join(lines[:6]))  # five frames
    os.symlink(side, str(short) + ".json")
    done = noise("--from", str(short), "-o", str(tmp_path / "s"))
    assert done.returncode == 0, done.stderr
    assert "needs a record of at least 0.08 s" in done.stdout
    # Ten seconds: white noise, and a floor or the length one needs.
    medium = tmp_path / "medium.csv"
    medium.write_text("".join(lines[:1001]))
    os.symlink(side, str(medium) + ".json")
    done = noise("--from", str(medium), "-o", str(tmp_path / "m"))
    figures = json.load(open(tmp_path / "m.json"))["channels"]
    for c in figures.values():
        assert c["white_noise"]["value"] is not None
        bias = c["bias_instability"]
        assert bias["value"] is not None or bias["record_needed_s"] >= 20


def test_a_plot_of_the_curves(still_log, tmp_path):
    import matplotlib
    matplotlib.use("Agg")
    ax = vane.plot_allan(vane.allan(vane.read_csv(still_log), channels=["yaw"]), title="still")
    assert ax.get_xscale() == ax.get_yscale() == "log"
    assert len(ax.get_lines()) == 1 and len(ax.get_lines()[0].get_xdata()) >= 10
    ax.figure.savefig(tmp_path / "allan.png")
    assert (tmp_path / "allan.png").stat().st_size > 1000


def test_live_noise_records_the_board_for_the_time_given(emulator, tmp_path):
    run_vane(emulator, "set", "--channels", "all", "--rate", "100")
    done = subprocess.run([os.environ["VANE_TOOL"], "-d", emulator.path, "noise", "--seconds", "3",
                           "-o", str(tmp_path / "still")], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    frames = json.load(open(tmp_path / "still.json"))["frames"]
    assert 250 <= frames <= 320 and f"{frames} frames" in done.stdout
    assert done.stdout.count(" ARW ") == 3 and done.stdout.count(" VRW ") == 3


def test_ctrl_c_keeps_what_was_recorded(emulator, tmp_path):
    run_vane(emulator, "set", "--channels", "all", "--rate", "100")
    p = subprocess.Popen([os.environ["VANE_TOOL"], "-d", emulator.path, "noise", "--seconds",
                          "600", "-o", str(tmp_path / "cut")], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    time.sleep(4)
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0, err
    frames = json.load(open(tmp_path / "cut.json"))["frames"]
    assert 150 <= frames <= 600 and " ARW " in out
