"""vane-emu running the board image on a pty, for tests and notebooks.

The board's command port is its Bluetooth line (UART1) with the module
connected, as the image ships; the wired port is left unconnected. The
program and the image are found where this package was built or installed
(see _paths), unless given.

vane-emu ends with the Python that started it: at its exit (atexit) and,
through the parent-death signal, when it is killed outright. That signal
goes with the thread that started vane-emu, so from any thread but the main
one only the exit ends it."""
import atexit
import os
import subprocess
import tempfile
import threading
import time

from . import _paths, _vane
from ._errors import BadArgument, Error, Timeout

# The emulators not stopped yet, stopped at the interpreter's exit: held
# here, so that one whose object is dropped (vane.Board(vane.Emulator().path))
# still serves its board until then.
_running = set()


@atexit.register
def _stop_all():
    for emulator in list(_running):
        emulator.stop()


class Emulator:
    """vane-emu booting `image` (default: the board image beside this
    package) with its flash in `flash` (default: a fresh, erased one).

    `seed` seeds the default sensors' noise and `sensors` maps channel names
    to vane-emu's sources ({"magx": "const:0.5"}); `motion`, `board_seed`,
    `board_errors` and `sensor_profile` are passed on as --motion,
    --board-seed, --board-errors and --sensor-profile, and `fast` runs it
    unpaced (--fast). Use it in a with statement;
    `path` is the pty to open a Board on."""

    def __init__(self, image=None, *, flash=None, seed=None, sensors=None, motion=None,
                 board_seed=None, board_errors=None, sensor_profile=None, program=None,
                 start_timeout=20.0, fast=False):
        self.program = os.fsdecode(program or _paths.emulator())
        self.image = os.fsdecode(image or _paths.image())
        for what, path in (("vane-emu", self.program), ("board image", self.image)):
            if not os.path.exists(path):
                raise BadArgument(f"no {what} at {path}")
        self._folder = tempfile.TemporaryDirectory(prefix="vane-emu-")
        self.path = os.path.join(self._folder.name, "uart1")
        self.flash = os.fsdecode(flash or os.path.join(self._folder.name, "flash.bin"))
        args = [self.program, self.image, "--uart0", "none", "--uart1", "pty:" + self.path,
                "--bt", "on", "--flash", self.flash]
        if seed is not None:
            args += ["--seed", str(int(seed))]
        for name, source in (sensors or {}).items():
            args += ["--sensor", f"{name}={source}"]
        if motion is not None:
            args += ["--motion", str(motion)]
        if board_seed is not None:
            args += ["--board-seed", str(int(board_seed))]
        if board_errors is not None:
            args += ["--board-errors", os.fsdecode(board_errors)]
        if sensor_profile is not None:
            args += ["--sensor-profile", os.fsdecode(sensor_profile)]
        if fast:
            args += ["--fast"]  # unpaced: a long still recording in a short while
        self.args = args
        self._log = open(os.path.join(self._folder.name, "emu.log"), "w+")
        end_with_us = None
        if threading.current_thread() is threading.main_thread():
            parent = os.getpid()
            end_with_us = lambda: _vane.end_with_parent(parent)  # noqa: E731
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=self._log,
                                        preexec_fn=end_with_us)
        _running.add(self)
        deadline = time.monotonic() + start_timeout
        while not os.path.exists(self.path):
            if self.process.poll() is not None:
                message = self.log().strip()
                self.stop()
                raise Error(f"vane-emu ended at once: {message}")
            if time.monotonic() > deadline:
                self.stop()
                raise Timeout(f"vane-emu made no pty in {start_timeout} s")
            time.sleep(0.02)

    def log(self) -> str:
        """What vane-emu wrote to its standard error so far."""
        self._log.flush()
        self._log.seek(0)
        return self._log.read()

    def stop(self):
        """Ends vane-emu (the line then closes) and removes its folder."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        _running.discard(self)
        if not self._log.closed:
            self._log.close()
        self._folder.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False
