"""Ctrl-C in a Python program that streams: KeyboardInterrupt reaches the
program within a batch, and the run has been stopped by then."""
import signal

from conftest import run_python

PROGRAM = """
import sys, vane
with vane.Board(sys.argv[1]) as board:
    try:
        for batch in board.stream():
            print("streaming", flush=True)
    except KeyboardInterrupt:
        print("interrupted, streaming:", board.streaming, flush=True)
    print("rate", board.settings.rate, flush=True)
"""


def test_sigint_mid_stream_stops_the_run_cleanly(emulator):
    child = run_python(PROGRAM, emulator.path)
    try:
        assert child.stdout.readline() == "streaming\n", child.stderr.read()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
    assert child.returncode == 0, err
    lines = out.splitlines()
    assert "interrupted, streaming: False" in lines, out
    # The board answered its menu afterwards: it had stopped streaming.
    assert lines[-1] == "rate 100", out
