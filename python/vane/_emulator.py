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

from . import _paths, _vane
from ._errors import BadArgument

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
    `path` is the pty to open a Board on, `pid` vane-emu's process id."""

    def __init__(self, image=None, *, flash=None, seed=None, sensors=None, motion=None,
                 board_seed=None, board_errors=None, sensor_profile=None, program=None,
                 start_timeout=20.0, fast=False):
        self.program = os.fsdecode(program or _paths.emulator())
        self.image = os.fsdecode(image or _paths.image())
        for what, path in (("vane-emu", self.program), ("board image", self.image)):
            if not os.path.exists(path):
                raise BadArgument(f"no {what} at {path}")
        text = lambda value: "" if value is None else os.fsdecode(value)  # noqa: E731
        # libvane's vane::Emulator: it ends vane-emu with this process, through
        # the parent-death signal when started from the main thread.
        self._emulator = _vane.Emulator(
            self.program, self.image, text(flash),
            None if seed is None else int(seed),
            [(name, str(source)) for name, source in (sensors or {}).items()],
            "" if motion is None else str(motion),
            None if board_seed is None else int(board_seed),
            text(board_errors), text(sensor_profile), bool(fast), float(start_timeout))
        self.path = self._emulator.path
        self.flash = self._emulator.flash
        self.args = self._emulator.command
        self.pid = self._emulator.pid
        _running.add(self)

    def log(self) -> str:
        """What vane-emu wrote to its standard error so far."""
        return self._emulator.log()

    def stop(self):
        """Ends vane-emu (the line then closes) and removes its folder."""
        self._emulator.stop()
        _running.discard(self)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False
