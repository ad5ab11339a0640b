"""Fixtures of the Python package's tests: a fresh emulated board per test
(vane-emu from this build, on a pty in a scratch folder), and `vane`, the
command-line tool, for comparing what the two record."""
import os
import subprocess
import sys

import pytest

import vane

# Each channel a different constant, so that a channel in the wrong field
# or a value off by a frame shows.
CONSTANTS = {name: 100 * (i + 1) + i for i, name in enumerate(vane.channel_names())}


@pytest.fixture
def emulator():
    with vane.Emulator() as emu:
        yield emu


@pytest.fixture
def constant_emulator():
    with vane.Emulator(sensors={n: f"const:{v}" for n, v in CONSTANTS.items()}) as emu:
        yield emu


def run_vane(emu, *args):
    """Runs the command-line tool against the board; returns its stdout."""
    done = subprocess.run([os.environ["VANE_TOOL"], "-d", emu.path, "--timeout", "30", *args],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


def run_python(code, *args, **popen):
    """Starts Debian's python3 on `code` with this package importable."""
    return subprocess.Popen([sys.executable, "-c", code, *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, **popen)
