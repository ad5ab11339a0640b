"""The board's settings and streams through vane.Board, against vane-emu."""
import os
import subprocess
import threading
import time

import numpy
import pytest

import vane
from conftest import CONSTANTS, run_vane


def test_settings_round_trip_through_the_menu(emulator):
    with vane.Board(emulator.path) as board:
        first = board.settings
        assert first == vane.Settings(channels=vane.channel_names(), ascii=False,
                                      auto_run=False, range="1.5g", rate=100, bluetooth=True)
        changed = board.apply(rate=250, range="4g", channels=["magx", "accz"], ascii=True)
        assert changed == vane.Settings(channels=("magx", "accz"), ascii=True, auto_run=False,
                                        range="4g", rate=250, bluetooth=True)
        assert board.settings == changed
        # Only what is given changes; a comma list names channels too.
        assert board.apply(channels="accx,yaw").rate == 250
        assert board.settings.channels == ("accx", "yaw")
    # Saved: another program reads them from the board.
    assert "rate      250 Hz" in run_vane(emulator, "settings")


def test_read_equals_what_vane_log_records(constant_emulator, tmp_path):
    with vane.Board(constant_emulator.path) as board:
        board.apply(rate=200, channels=["magy", "accz", "yaw"])
        frames = board.read(frames=300)
    run_vane(constant_emulator, "log", "-n", "300", "-o", str(tmp_path / "log.csv"))
    logged = vane.read_csv(tmp_path / "log.csv")
    assert logged.channels == ("magy", "accz", "yaw")
    assert frames.dtype == logged.data.dtype
    assert frames.dtype.names == ("counter", "host_time", "magy", "accz", "yaw", "frame_time")
    assert len(frames) == len(logged.data) == 300
    for name in ("counter", "magy", "accz", "yaw"):
        numpy.testing.assert_array_equal(frames[name], logged.data[name], err_msg=name)
    numpy.testing.assert_array_equal(frames["counter"], numpy.arange(300))
    assert frames["yaw"][0] == CONSTANTS["yaw"]


def test_stream_hands_out_every_frame_once_in_batches(emulator):
    with vane.Board(emulator.path) as board:
        board.apply(rate=500, channels=["magx"])
        before = time.time()
        batches = list(board.stream(frames=1234))
        assert not board.streaming
        assert len(batches) > 1
        frames = numpy.concatenate(batches)
        numpy.testing.assert_array_equal(frames["counter"], numpy.arange(1234))
        assert numpy.all(numpy.diff(frames["host_time"]) >= 0)
        assert before <= frames["host_time"][0] <= frames["host_time"][-1] <= time.time()
        # The board's times: one per frame, in step with the counter, never
        # later than the frame's arrival by more than the fit's settling.
        assert numpy.all(numpy.diff(frames["frame_time"]) > 0)
        assert numpy.all(frames["frame_time"] <= frames["host_time"] + 0.05)
        assert board.counts()["frames"] >= 1234  # the run's counts stay once it is over
        # A run ended by time; the next run starts afresh from counter 0.
        timed = numpy.concatenate(list(board.stream(seconds=0.5)))
        assert len(timed) > 0 and timed["counter"][0] == 0
        numpy.testing.assert_array_equal(timed["counter"], numpy.arange(len(timed)))


def test_leaving_a_stream_early_stops_the_run(emulator):
    with vane.Board(emulator.path) as board:
        for batch in board.stream():
            assert board.streaming
            break
        assert not board.streaming
        # The board answers its menu again: it is not streaming.
        assert board.settings.rate == 100


def test_read_csv_takes_metadata_lines_and_refuses_other_files(tmp_path):
    path = tmp_path / "log.csv"
    path.write_text("# board: emulated\ncounter,host_time,accz\n0,1.5,760\n1,1.6,761\n")
    got = vane.read_csv(path)
    assert got.metadata == {"board": "emulated"}
    assert got.data["accz"].tolist() == [760, 761]
    assert got.data["host_time"].tolist() == [1.5, 1.6]
    # A log from before the frame clock: the arrival stands in for it.
    assert got.data["frame_time"].tolist() == [1.5, 1.6]
    path.write_text("counter,host_time,accz,frame_time\n0,1.5,760,1.49\n")
    assert vane.read_csv(path).data["frame_time"].tolist() == [1.49]
    (tmp_path / "other.csv").write_text("a,b\n1,2\n")
    with pytest.raises(vane.BadArgument, match="not a vane log"):
        vane.read_csv(tmp_path / "other.csv")


def test_an_emulator_keeps_its_settings_in_the_flash_file_given(tmp_path):
    flash = tmp_path / "board.flash"
    with vane.Emulator(flash=flash) as emu, vane.Board(emu.path) as board:
        board.apply(rate=321, range="2g")
    with vane.Emulator(flash=flash) as emu, vane.Board(emu.path) as board:
        assert (board.settings.rate, board.settings.range) == (321, "2g")


def test_the_module_has_the_version_of_the_tools_it_was_built_with():
    line = subprocess.run([os.environ["VANE_TOOL"], "--version"], capture_output=True,
                          text=True, check=True).stdout
    assert line.split()[:2] == ["vane", vane.__version__]


def test_a_board_on_auto_run_streams_its_ascii_frames_and_still_answers(constant_emulator):
    with vane.Board(constant_emulator.path) as board:
        board.apply(auto_run=True, ascii=True, channels="magx,accz", rate=200)
        # Leaving the menu started the board's own run; reading goes through
        # the menu again and takes the run that follows.
        frames = board.read(frames=50)
        numpy.testing.assert_array_equal(frames["counter"], numpy.arange(50))
        assert frames["accz"].tolist() == [CONSTANTS["accz"]] * 50
        assert board.apply(auto_run=False).auto_run is False
        assert board.settings.auto_run is False


def test_other_threads_run_while_a_read_waits_on_the_line(emulator):
    with vane.Board(emulator.path) as board:
        board.apply(rate=100, channels="magx")
        # One native read of 1.5 s (a stream is many short ones).
        native = board._board
        native.start()
        got = {}
        reader = threading.Thread(target=lambda: got.update(frames=native.read(1.5, 10**9)))
        reader.start()
        time.sleep(0.3)
        woke = time.time()
        reader.join()
        native.stop()
    # Had the read held the GIL, this thread could have woken only after the
    # read had returned, and so after its last frame came.
    assert len(got["frames"]) > 0
    assert woke < got["frames"]["host_time"][-1]
