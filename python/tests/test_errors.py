"""libvane's errors as Python exceptions, with the library's messages."""
import os
import signal

import pytest

import vane


@pytest.mark.parametrize("change, message", [
    ({"rate": 5}, "rate must be a whole number from 10 to 2047 Hz (not '5')"),
    ({"range": "3g"}, "range must be one of 1.5g, 2g, 4g, 6g (not '3g')"),
    ({"channels": ["magx", "nope"]}, "channels: unknown channel 'nope'"),
    ({}, "nothing to set"),
])
def test_a_bad_change_is_refused_before_the_board_is_touched(emulator, change, message):
    with vane.Board(emulator.path) as board:
        with pytest.raises(vane.BadArgument) as e:
            board.apply(**change)
        assert message in str(e.value)
        assert isinstance(e.value, ValueError)
        assert board.settings.rate == 100


def test_a_device_held_by_another_board_is_busy(emulator):
    with vane.Board(emulator.path) as board:
        with pytest.raises(vane.Busy, match="device is in use by another process"):
            vane.Board(emulator.path)
        stream = board.stream()
        next(stream)
        with pytest.raises(vane.Busy, match="the board is streaming"):
            board.settings
        stream.close()
        assert board.settings.rate == 100


def test_a_line_that_closes_mid_stream_raises_line_closed(emulator):
    with vane.Board(emulator.path) as board:
        with pytest.raises(vane.LineClosed) as e:
            for _ in board.stream():
                os.kill(emulator.pid, signal.SIGTERM)
        assert isinstance(e.value, ConnectionError)
        assert not board.streaming


def test_a_silent_line_times_out_and_a_missing_one_fails_to_open():
    leader, follower = os.openpty()
    try:
        with vane.Board(os.ttyname(follower), timeout=0.3) as board:
            with pytest.raises(vane.Timeout, match="no answer from the board"):
                board.settings
    finally:
        os.close(leader)
        os.close(follower)
    with pytest.raises(vane.Error, match="cannot open /nonexistent/tty"):
        vane.Board("/nonexistent/tty")
    with pytest.raises(vane.BadArgument):
        vane.Board("tcp:99999")
