"""vane.Emulator ends with the Python that started it, however that ends."""
import ctypes
import os
import signal
import time

import pytest

from conftest import run_python

PR_SET_CHILD_SUBREAPER = 36

# Starts an emulator, says its pid, and leaves it running as the script ends.
PROGRAM = """
import sys, time, vane
emulator = vane.Emulator()
print(emulator.pid, flush=True)
if sys.argv[1] == "wait":
    time.sleep(600)
"""


def ended_within(pid, seconds):
    """Whether process `pid` ends within `seconds`: ours to reap once its
    parent has gone, as this test adopts orphans (a subreaper)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if os.waitpid(pid, os.WNOHANG)[0] == pid:
                return True
        except ChildProcessError:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return True
        time.sleep(0.05)
    return False


@pytest.fixture
def adopting_orphans():
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.prctl(PR_SET_CHILD_SUBREAPER, 1) == 0
    yield
    libc.prctl(PR_SET_CHILD_SUBREAPER, 0)


@pytest.mark.parametrize("end", ["exits", "is killed with SIGKILL", "is ended by SIGTERM"])
def test_the_emulator_ends_with_the_script_that_started_it(adopting_orphans, end):
    script = run_python(PROGRAM, "exit" if end == "exits" else "wait")
    try:
        pid = int(script.stdout.readline() or 0)
        assert pid, script.stderr.read()
        if end != "exits":
            script.send_signal(signal.SIGKILL if "KILL" in end else signal.SIGTERM)
        script.wait(timeout=60)
    finally:
        if script.poll() is None:
            script.kill()
            script.wait()
    ended = ended_within(pid, 10)
    if not ended:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    assert ended, f"vane-emu outlived a script that {end}"
