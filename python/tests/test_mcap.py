"""MCAP recordings: `vane log --format mcap` and `vane export`, read back by
the format's own library (@mcap/core under node, which checks the summary's
CRC, finds every message through the indexes, and reads every record with
each chunk's CRC checked) and by read_mcap; files cut short are read up to
the damage."""
import csv
import json
import os
import subprocess
import time

import numpy
import pytest

import vane
from conftest import run_vane


def read_with_mcap_core(path):
    done = subprocess.run(["node", os.environ["VANE_MCAP_READER"], str(path)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_a_live_mcap_log_has_every_frame_on_its_three_topics(emulator, tmp_path):
    run_vane(emulator, "set", "--channels", "all", "--rate", "200")
    out = tmp_path / "run.mcap"
    run_vane(emulator, "log", "--format", "mcap", "--units", "--orientation", "-n", "1500",
             "-o", str(out))
    got = read_with_mcap_core(out)

    topics = ["/vane/frames", "/vane/units", "/vane/orientation"]
    assert sorted(got["channels"]) == sorted(topics)
    for t in topics:
        assert got["channels"][t]["message_encoding"] == "json"
        assert got["channels"][t]["schema_encoding"] == "jsonschema"
    assert got["statistics"]["channel_message_counts"] == {t: 1500 for t in topics}
    assert got["statistics"]["message_count"] == got["streamed_messages"] == 4500
    # Several chunks, each indexed.
    assert got["statistics"]["chunk_count"] == got["chunk_indexes"] > 1

    by_topic = {t: [m for m in got["messages"] if m[0] == t] for t in topics}
    for t in topics:
        assert [m[3]["counter"] for m in by_topic[t]] == [i % 65536 for i in range(1500)]
    schema = got["channels"]["/vane/frames"]["schema"]
    for m in by_topic["/vane/frames"]:
        assert set(m[3]) == set(schema["required"]) == {"counter", *vane.channel_names()}
    assert set(by_topic["/vane/orientation"][0][3]) == {
        "counter", *vane.ORIENTATION}

    meta = got["metadata"]["vane"]
    assert json.loads(meta["settings"])["rate"] == 200
    assert meta["board"] and meta["device"]
    assert "accelerometer" in json.loads(meta["sensor_profile"])

    # read_mcap gives the same numbers and times as the format's library.
    rec = vane.read_mcap(out)
    assert rec.damage is None and len(rec.data) == 1500
    frames = by_topic["/vane/frames"]
    for name in vane.channel_names():
        assert list(rec.data[name]) == [m[3][name] for m in frames]
    assert list(rec.data["accz_g"]) == [m[3]["accz_g"] for m in by_topic["/vane/units"]]
    assert [round(t * 1e6) for t in rec.data["frame_time"]] == [int(m[1]) // 1000
                                                                 for m in frames]
    assert rec.metadata["settings"]["rate"] == 200


def test_export_puts_each_csv_row_in_the_mcap_file(constant_emulator, tmp_path):
    log = tmp_path / "run.csv"
    run_vane(constant_emulator, "log", "-n", "300", "-o", str(log))
    out = tmp_path / "run.mcap"
    subprocess.run([os.environ["VANE_TOOL"], "export", str(log), str(out)], check=True,
                   timeout=60)
    rows = list(csv.DictReader(open(log, newline="")))
    got = read_with_mcap_core(out)
    assert [m[0] for m in got["messages"]] == ["/vane/frames"] * 300
    for row, (_, log_time, publish_time, message) in zip(rows, got["messages"]):
        assert {k: str(v) for k, v in message.items()} == {
            k: v for k, v in row.items() if k not in ("host_time", "frame_time")}
        # The times to the nanosecond from their text.
        assert int(log_time) == int(row["frame_time"].replace(".", "")) * 1000
        assert int(publish_time) == int(row["host_time"].replace(".", "")) * 1000
    assert json.loads(got["metadata"]["vane"]["settings"]) == json.load(
        open(str(log) + ".json"))["settings"]
    assert numpy.array_equal(vane.read_mcap(out).data, vane.read_csv(log).data)


def test_a_file_cut_short_is_read_up_to_the_damage(emulator, tmp_path):
    run_vane(emulator, "set", "--channels", "all", "--rate", "200")
    whole = tmp_path / "whole.mcap"
    run_vane(emulator, "log", "--format", "mcap", "-n", "2000", "-o", str(whole))
    data = whole.read_bytes()
    full = vane.read_mcap(whole).data
    cut = tmp_path / "cut.mcap"
    cut.write_bytes(data[:300])
    with pytest.raises(vane.BadArgument, match="damaged before its first frame: .*cut short"):
        vane.read_mcap(cut)
    # Inside the data, after it, and in the summary.
    for size, rows_at_least, says in [(len(data) // 2, 1, "cut short"),
                                      (len(data) - 200, 2000, None),
                                      (len(data) - 40, 2000, None)]:
        cut.write_bytes(data[:size])
        got = vane.read_mcap(cut)
        assert len(got.data) >= rows_at_least
        assert numpy.array_equal(got.data, full[:len(got.data)])
        if says:
            assert len(got.data) < 2000 and says in got.damage, got.damage
        else:
            assert got.damage is None  # the data section was whole

    # A CSV whose last line was cut: the rows before it are exported, and
    # the damage is named.
    log = tmp_path / "run.csv"
    run_vane(emulator, "log", "-n", "100", "-o", str(log))
    text = log.read_text()
    log.write_text(text[:text.rindex("\n", 0, len(text) - 1) + 12])
    done = subprocess.run([os.environ["VANE_TOOL"], "export", str(log), str(tmp_path / "c.mcap")],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    assert "its last line is cut short" in done.stderr and "the 99 rows before it" in done.stderr
    assert len(read_with_mcap_core(tmp_path / "c.mcap")["messages"]) == 99


def test_a_replay_computes_what_the_live_run_did(emulator, tmp_path):
    """The same frames give the same units and orientation, live or replayed:
    equal numbers from texts printed to the same digits are equal texts."""
    run_vane(emulator, "set", "--channels", "all", "--rate", "100")
    live = tmp_path / "live.mcap"
    run_vane(emulator, "log", "--format", "mcap", "--units", "--orientation", "--no-calibration",
             "-n", "400", "-o", str(live))
    replayed = tmp_path / "replayed.mcap"
    for pace in (["--fast"], ["--speed", "20"]):
        subprocess.run([os.environ["VANE_TOOL"], "log", "--replay", str(live), *pace, "--format",
                        "mcap", "--units", "--orientation", "--no-calibration", "-o",
                        str(replayed)], check=True, timeout=60)
        a, b = vane.read_mcap(live).data, vane.read_mcap(replayed).data
        assert len(b) == 400
        for name in a.dtype.names:
            if name not in ("host_time", "frame_time"):
                assert numpy.array_equal(a[name], b[name]), name
    # --from and --to take a stretch; the frames are those of the stretch.
    part = tmp_path / "part.csv"
    subprocess.run([os.environ["VANE_TOOL"], "log", "--replay", str(live), "--fast", "--from",
                    "1", "--to", "2", "-o", str(part)], check=True, timeout=60)
    got = vane.read_csv(part).data
    assert 99 <= len(got) <= 101
    whole = vane.read_mcap(live).data
    start = int(numpy.searchsorted(whole["frame_time"] - whole["frame_time"][0], 1.0))
    assert numpy.array_equal(got["accz"], whole["accz"][start:start + len(got)])



def test_python_replays_a_recording_at_its_pace(constant_emulator, tmp_path):
    log = tmp_path / "run.csv"
    run_vane(constant_emulator, "set", "--channels", "all", "--rate", "100")
    run_vane(constant_emulator, "log", "-n", "100", "-o", str(log))
    whole = vane.read_csv(log).data
    t0 = time.monotonic()
    batches = list(vane.replay(log, speed=2))
    took = time.monotonic() - t0
    # The recording's counts through a board's decoder; the times the replay's.
    got = numpy.concatenate(batches)
    assert got.dtype == whole.dtype
    for name in ("counter", *vane.channel_names()):
        assert numpy.array_equal(got[name], whole[name]), name
    assert got["host_time"][0] > whole["host_time"][-1]
    assert len(batches) >= 4  # batches of about 0.1 s, not one
    span = whole["frame_time"][-1] - whole["frame_time"][0]
    assert span / 2 * 0.8 <= took <= span / 2 + 2
    part = numpy.concatenate(list(vane.replay(log, fast=True, start=0.25, stop=0.5)))
    offsets = whole["frame_time"] - whole["frame_time"][0]
    inside = whole[(offsets >= 0.25) & (offsets <= 0.5)]
    assert len(part) == len(inside) >= 20
    assert numpy.array_equal(part["accz"], inside["accz"])
    # Units as a live stream gives them, from the recorded settings.
    units = numpy.concatenate(list(vane.replay(log, fast=True, units=True, no_calibration=True)))
    assert len(units) == len(whole) and "accz_g" in units.dtype.names
