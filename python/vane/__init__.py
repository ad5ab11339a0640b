"""vane: the Vane V4 inertial sensor board from Python.

    import vane
    with vane.Emulator() as emu, vane.Board(emu.path) as board:
        board.apply(rate=200, channels=["accx", "accy", "accz"])
        frames = board.read(frames=400)
        print(len(frames), frames["accz"].mean())

A Board reads and changes the board's settings through its menu and streams
its frames as NumPy structured arrays (fields counter, host_time, each
enabled channel in raw counts, and frame_time: host_time is when the frame's
bytes arrived, frame_time when the board took it, fitted from its counter and
free of the line's jitter, so several boards' frames line up on it). Emulator runs vane-emu on a pty, for tests and
notebooks; read_csv reads what `vane log` writes.
"""
import dataclasses
import io
import json
import math
import numbers
import os
import time
from typing import Iterator, Optional, Sequence, Union

import numpy

from ._emulator import Emulator
from ._errors import BadArgument, Busy, Error, LineClosed, Timeout
from . import _vane

__all__ = ["Board", "Settings", "Emulator", "Recording", "read_csv", "read_mcap", "allan",
           "plot_allan", "replay",
           "load_calibration",
           "channel_names",
           "range_names", "Error", "LineClosed", "Busy", "BadArgument", "Timeout"]

__version__ = _vane.__version__  # the version of vane and vane-emu built with it
CHANNELS = tuple(_vane.channel_names())
RANGES = tuple(_vane.range_names())
ORIENTATION = tuple(_vane.orientation_names)  # the fields orientation=True adds


def channel_names():
    """The nine channel names in frame order: magx ... yaw."""
    return CHANNELS


def range_names():
    """The accelerometer's ranges: 1.5g, 2g, 4g, 6g."""
    return RANGES


@dataclasses.dataclass(frozen=True)
class Settings:
    """The board's settings as its menu shows them."""

    channels: tuple  # enabled, in frame order
    ascii: bool  # auto run's frames are ASCII
    auto_run: bool  # streams at power-up and after the menu
    range: str  # "1.5g", "2g", "4g" or "6g"
    rate: int  # frames a second
    bluetooth: bool  # the board's port is Bluetooth, else the wired line


# A stream hands out what arrived in about this long as one array.
BATCH_SECONDS = 0.1


def _path(path, what="path"):
    """A path as the library takes it: str, bytes or os.PathLike, as bytes."""
    try:
        return os.fsencode(path)
    except TypeError:
        raise TypeError(f"{what} must be a path (str, bytes or os.PathLike), "
                        f"not {path!r}") from None


def _whole(name, value, optional=True):
    """`value` as an int of 1 or more: TypeError for what is no whole number,
    BadArgument for one below 1."""
    if value is None and optional:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or (
            not isinstance(value, numbers.Integral) and not float(value).is_integer()):
        raise TypeError(f"{name} must be a whole number of 1 or more (not {value!r})")
    if value < 1:
        raise BadArgument(f"{name} must be a whole number of 1 or more (not {value!r})")
    return int(value)


def _seconds(name, value):
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number of seconds (not {value!r})")
    if not 0 < value < math.inf:
        raise BadArgument(f"{name} must be more than 0 seconds (not {value!r})")
    return float(value)


def _flag(name, value):
    if value is not None and not isinstance(value, (bool, numpy.bool_)):
        raise TypeError(f"{name} must be True or False (not {value!r})")
    return None if value is None else bool(value)


# The library takes a rate as a C int; a larger number is refused here in
# its stead, with the same words.
_INT_RANGE = range(-2**31, 2**31)


class Board:
    """A board on a serial device (any path to it: str, bytes or
    os.PathLike) or tcp:HOST:PORT.

    Use it in a with statement: leaving it stops a run still going and
    releases the device. `timeout` is how long to wait for each answer, in
    seconds. A Board is for one thread at a time: a call from another thread
    while one runs raises Busy at once."""

    def __init__(self, path, timeout: float = 2.0):
        self._board = _vane.Board(_path(path, "the device"), _seconds("timeout", timeout))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        """Stops a run still going and releases the line, at once (even while
        a traceback still refers to this board)."""
        board = self._board
        if board is not None:
            try:
                board.stop()
            finally:
                board.close()  # Busy, and still open, while another thread uses it
                self._board = None

    @property
    def _open(self):
        if self._board is None:
            raise Error("the board is closed")
        return self._board

    @property
    def name(self) -> str:
        """The line's name (the device path or tcp:HOST:PORT)."""
        return os.fsdecode(self._open.name)

    @property
    def settings(self) -> Settings:
        """Read from the board's menu, which saves them as they are on leaving
        (with auto run on the board then streams by itself)."""
        return Settings(**self._open.settings())

    def apply(self, *, rate: Optional[int] = None, range: Optional[str] = None,
              channels: Union[None, str, Sequence[str]] = None, ascii: Optional[bool] = None,
              auto_run: Optional[bool] = None, bluetooth: Optional[bool] = None) -> Settings:
        """Changes the settings given, all or nothing, and saves them; returns
        the settings now in force. `channels` is exactly the set wanted: names
        ("magx", "accz"), a comma list, "all" or "none"."""
        if isinstance(channels, str):
            channels = [channels] if channels in ("all", "none") else channels.split(",")
        elif channels is not None:
            try:
                channels = list(channels)
            except TypeError:
                raise TypeError(f"channels must be names or a comma list (not {channels!r})") \
                    from None
            if not all(isinstance(c, str) for c in channels):
                raise TypeError(f"channels must be names (not {channels!r})")
        if range is not None and not isinstance(range, str):
            raise TypeError(f"range must be one of {', '.join(RANGES)} (not {range!r})")
        if rate is not None:
            if isinstance(rate, bool) or not isinstance(rate, numbers.Integral):
                raise TypeError(f"rate must be a whole number of frames a second (not {rate!r})")
            rate = int(rate)
            if rate not in _INT_RANGE:
                # Beyond what the library takes, so out of any range the board
                # has: its words for that come from a rate it refuses alike
                # (checked before the board is touched).
                try:
                    self._open.apply(None, None, 0, None, None, None)
                except BadArgument as e:
                    said = str(e)
                    raise BadArgument(said.replace("(not '0')", f"(not '{rate}')")
                                      if "(not '0')" in said else f"{said}; given {rate}") \
                        from None
        flags = [_flag(n, v) for n, v in (("ascii", ascii), ("auto_run", auto_run),
                                          ("bluetooth", bluetooth))]
        return Settings(**self._open.apply(channels, range, rate, *flags))

    @property
    def streaming(self) -> bool:
        """Whether a run is going (inside stream())."""
        return self._open.streaming

    def counts(self) -> dict:
        """The run's decoder counts, or the last run's once it is over:
        frames, gaps, lost, resyncs, bytes_skipped."""
        return self._open.counts()

    def stream(self, seconds: Optional[float] = None,
               frames: Optional[int] = None, *, units: bool = False,
               orientation: bool = False, calibration=None,
               no_calibration: bool = False, force: bool = False,
               board_name: Optional[str] = None) -> Iterator[numpy.ndarray]:
        """Starts a run and yields its frames as structured arrays, one about
        every 0.1 s, until `seconds` have passed or `frames` have come (neither:
        until the loop ends). The run stops however the loop ends, Ctrl-C
        included; the frames of a run are never dropped between batches.

        With `units`, each channel also comes in units (fields accx_g,
        roll_dps, magx_uT ...), calibrated by `calibration` (a file from
        `vane calibrate`) or else the board's own calibration file when there
        is one; `board_name` names the board (default: from the device).
        With `orientation` also qw, qx, qy, qz (board to x north, y west, z
        up), roll_deg, pitch_deg and yaw_deg (each about the board's axis its
        rate turns about, the same way). A calibration made for
        another board, range or sensor profile raises Error unless `force`."""
        seconds = _seconds("seconds", seconds)
        frames = _whole("frames", frames)
        calibration = b"" if calibration is None else _path(calibration, "calibration")
        if board_name is not None and not isinstance(board_name, str):
            raise TypeError(f"board_name must be a str (not {board_name!r})")
        return self._stream(seconds, frames, units, orientation, calibration, no_calibration,
                            force, board_name or "")

    def _stream(self, seconds, frames, units, orientation, calibration, no_calibration, force,
                board_name):
        board = self._open
        try:
            # Inside the try: Ctrl-C as the run starts still stops it.
            board.start()
            motion = None
            if units or orientation:
                motion = _vane.Motion(board, orientation, calibration, no_calibration, force,
                                      board_name, "")
            left = frames
            end = None if seconds is None else time.monotonic() + seconds
            while left is None or left > 0:
                wait = BATCH_SECONDS
                if end is not None:
                    wait = min(wait, end - time.monotonic())
                    if wait <= 0:
                        break
                # The library counts in 64 bits; no run comes near 2**62 frames.
                batch = board.read(wait, min(left, 2**62) if left is not None else 2**62, motion)
                if left is not None:
                    left -= len(batch)
                if len(batch):
                    yield batch
                if not board.streaming:
                    break  # a replay's run ends with its recording
        finally:
            if board.streaming:
                board.stop()

    def read(self, frames: int, **motion) -> numpy.ndarray:
        """Starts a run, returns its first `frames` frames as one array and
        stops it; `motion` as for stream() (units, orientation, ...). For a
        run without end, use stream()."""
        if frames is None:
            raise TypeError("read() takes a number of frames (not None); "
                            "stream() reads a run without end")
        batches = list(self.stream(frames=_whole("frames", frames, optional=False), **motion))
        if not batches:
            return numpy.empty(0, dtype=_vane.record_type(list(self._open.channels)))
        return numpy.concatenate(batches)


def load_calibration(path) -> dict:
    """A calibration file from `vane calibrate`, checked as vane checks it
    (Error with one line when it is not one), as a dict."""
    _vane.check_calibration(_path(path, "the calibration"))
    with open(path) as f:
        return json.load(f)


@dataclasses.dataclass(frozen=True)
class Recording:
    """A `vane log` file: its rows as a structured array, its channels (in
    counts or in units), and its metadata: the side file FILE.json that
    `vane log -o FILE` writes beside it (device, frames, columns, settings,
    settings word), and any `# key: value` lines before its header; from an
    MCAP file, its metadata record. `damage` names what ended the reading of
    a file cut short, whose rows up to it are in `data`."""

    data: numpy.ndarray
    channels: tuple
    metadata: dict
    damage: Optional[str] = None


def _column_type(name):
    """The type of a log's column, None for one that is no column of a log:
    counts as the board sends them, a board's name, all else a float."""
    if name in ("counter",) + CHANNELS:
        return numpy.uint16
    if name == "board":
        return str
    channel, _, unit = name.partition("_")
    if name in ("host_time", "frame_time") + ORIENTATION or (channel in CHANNELS and unit):
        return numpy.float64
    return None


def _cells(text, usecols, dtype):
    """Columns `usecols` of CSV rows as a 2-D array; empty cells, which only
    floats can hold, as NaN."""
    if not text.strip():
        return numpy.empty((0, len(usecols)), dtype=dtype)
    try:
        return numpy.loadtxt(io.StringIO(text), delimiter=",", ndmin=2, usecols=usecols,
                             dtype=dtype)
    except ValueError:
        if dtype is str:
            raise
        # Empty cells: the channels some of several boards lack.
        return numpy.genfromtxt(io.StringIO(text), delimiter=",", usecols=usecols, dtype=dtype,
                                invalid_raise=True).reshape(-1, len(usecols))


def read_csv(path) -> Recording:
    """Reads a CSV file that `vane log` wrote: of one board or several (a
    board column), in counts or in units (accz_g ...), with the orientation
    or without. The fields are the file's columns, in its order, typed as a
    stream's arrays are; in a log of several boards with different channels,
    a channel some boards lack is read as floats, NaN where it is missing."""
    metadata = {}
    side = os.fsdecode(path) + ".json"
    if os.path.exists(side):
        with open(side) as f:
            metadata.update(json.load(f))
    with open(path, newline="") as f:
        header = f.readline()
        while header.startswith("#"):
            key, _, value = header[1:].partition(":")
            metadata[key.strip()] = value.strip()
            header = f.readline()
        text = f.read()
    names = header.strip().split(",")
    types = [_column_type(n) for n in names]
    if "counter" not in names or "host_time" not in names or None in types or \
            len(set(names)) != len(names):
        raise BadArgument(f"{os.fsdecode(path)}: not a vane log (its header is "
                          f"{header.strip()!r})")
    channels = tuple(dict.fromkeys(n.partition("_")[0] for n in names
                                   if n.partition("_")[0] in CHANNELS))
    numeric = [i for i, t in enumerate(types) if t is not str]
    try:
        values = _cells(text, numeric, numpy.float64)
        boards = _cells(text, [names.index("board")], str)[:, 0] if "board" in names else None
    except ValueError as e:
        raise BadArgument(f"{os.fsdecode(path)}: rows that are not those of its header "
                          f"{header.strip()!r} ({e})") from None
    if text.count(",") != len(values) * (len(names) - 1):
        raise BadArgument(f"{os.fsdecode(path)}: rows that are not those of its header "
                          f"{header.strip()!r}")
    columns = {names[i]: values[:, k] for k, i in enumerate(numeric)}
    fields = []
    for name, kind in zip(names, types):
        if kind is str:
            fields.append((name, boards.dtype))
        elif kind is numpy.uint16 and numpy.isnan(columns[name]).any():
            fields.append((name, numpy.float64))
        else:
            fields.append((name, kind))
    timed = "frame_time" in names
    if not timed:
        fields.append(("frame_time", numpy.float64))
    data = numpy.empty(len(values), dtype=fields)
    for name, column in columns.items():
        data[name] = column
    if boards is not None:
        data["board"] = boards
    if not timed:
        # A log from before the frame clock: the arrival stands in for it.
        data["frame_time"] = data["host_time"]
    return Recording(data, channels, metadata)


def _ns_seconds(ns):
    # Through the decimal text, so a time reads as the CSV's text of it does.
    return float(f"{ns // 1_000_000_000}.{ns % 1_000_000_000:09d}")


def read_mcap(path) -> Recording:
    """Reads an MCAP file that `vane log --format mcap` or `vane export`
    wrote: the counts of /vane/frames, with the values of /vane/units and
    /vane/orientation beside them when the file has them. host_time is each
    message's publish time and frame_time its log time, in seconds; metadata
    is the file's "vane" record, its JSON entries parsed. A file cut short
    gives the rows before the damage, and says what it was in `damage`."""
    from . import _mcap

    try:
        topics, records, damage = _mcap.read(path)
    except ValueError as e:
        raise BadArgument(str(e)) from None
    if "/vane/frames" not in topics:
        if damage:
            raise BadArgument(f"{path}: damaged before its first frame: {damage}")
        raise BadArgument(f"{path}: no /vane/frames channel: not a vane recording")
    frames = topics["/vane/frames"]
    units = topics.get("/vane/units", [])
    orientation = topics.get("/vane/orientation", [])
    first = frames[0][2] if frames else {}
    channels = tuple(n for n in CHANNELS if n in first)
    unit_columns = [k for k in (units[0][2] if units else {}) if k != "counter"]
    # A row is whole when each topic's message of it came (a file cut short
    # may end between them).
    n = len(frames)
    n = min(n, len(units)) if "/vane/units" in topics else n
    n = min(n, len(orientation)) if "/vane/orientation" in topics else n
    if n < len(frames) and damage is None:
        damage = "the topics end at different rows"
    data = numpy.empty(n, dtype=_vane.record_type(list(channels), unit_columns,
                                                  "/vane/orientation" in topics))
    for i in range(n):
        log_time, publish_time, message = frames[i]
        row = data[i]
        row["counter"] = message["counter"]
        row["host_time"] = _ns_seconds(publish_time)
        row["frame_time"] = _ns_seconds(log_time)
        for c in channels:
            row[c] = message[c]
        extras = [topics[t][i][2] for t in ("/vane/units", "/vane/orientation") if t in topics]
        for extra in extras:
            for k, v in extra.items():
                if k != "counter":
                    row[k] = math.nan if v is None else v
    metadata = {}
    for key, value in records.get("vane", {}).items():
        try:
            metadata[key] = json.loads(value) if value[:1] in ("{", "[") else value
        except json.JSONDecodeError:
            metadata[key] = value
    return Recording(data, channels, metadata, damage)


def allan(data, rate=None, channels=None):
    """The overlapping Allan deviation at octave-spaced averaging times, as
    `vane noise` computes it. `data`: a 1-D series (give `rate`, samples a
    second), which gives (tau, deviation); or a Recording or a structured
    array of frames, which gives {column: (tau, deviation)} for each of
    `channels` (default: every channel, in units where the data has them,
    else in counts), the rate from the recording's settings or frame times."""
    from . import _allan

    if isinstance(data, Recording):
        rate = rate or _allan.recording_rate(data)
        data = data.data
    if getattr(data, "dtype", None) is None or data.dtype.names is None:
        if not rate:
            raise BadArgument("allan(series) needs rate=")
        return _allan.deviation(data, rate)
    names = data.dtype.names
    if rate is None:
        t = data["frame_time"]
        if len(t) < 2:
            raise BadArgument("allan: the rate is not known: give rate=")
        rate = (len(t) - 1) / (t[-1] - t[0])
    if channels is None:
        channels = [n for n in names if n.split("_")[0] in CHANNELS
                    and n not in ("roll_deg", "pitch_deg")]
        units = [n for n in channels if "_" in n]
        channels = units or channels
    return {c: _allan.deviation(data[c], rate) for c in channels}


def plot_allan(curves, ax=None, title=None):
    """Draws allan()'s curves log-log with matplotlib; returns the axes."""
    from . import _allan

    if isinstance(curves, tuple):
        curves = {"": curves}
    return _allan.plot(curves, ax, title)


def replay(path, speed=1.0, fast=False, start=0.0, stop=None, **motion):
    """A recording (CSV or MCAP) played as the board it was and streamed as
    Board.stream() streams a board: its frames through the same decoder and
    frame clock, in arrays of about BATCH_SECONDS each, at the recorded pace
    (by frame_time), `speed` times it, or at once with `fast`; `start` and
    `stop` are seconds from its first frame. The counts and counters are the
    recording's, the times those of the replay; `motion` as for stream()
    (units, orientation, ...), which need the recorded settings. A
    generator; it ends with the recording."""
    recording = read_mcap(path) if _is_mcap(path) else read_csv(path)
    data = recording.data
    channels = [c for c in CHANNELS if c in data.dtype.names]
    if "counter" not in data.dtype.names or not channels:
        raise Error(f"{path}: no channel's counts to replay (a log in units alone keeps none)")
    if len(data) == 0:
        return
    settings = recording.metadata.get("settings")
    board = Board.__new__(Board)
    board._board = _vane.replay_board(
        os.fspath(path), channels, data["counter"],
        numpy.stack([data[c] for c in channels], axis=1), data["frame_time"],
        json.dumps(settings) if isinstance(settings, dict) else None,
        float(speed), bool(fast), float(start), None if stop is None else float(stop))
    with board:
        yield from board.stream(**motion)


def _is_mcap(path):
    with open(path, "rb") as f:
        return f.read(8) == b"\x89MCAP0\r\n"
