"""The errors libvane raises, as Python exceptions. Each carries the
library's one-line message; each also derives from the built-in exception it
resembles, so `except TimeoutError` or `except ValueError` works too."""


class Error(Exception):
    """Anything the board or its line failed at."""


class LineClosed(Error, ConnectionError):
    """The line closed under us: the emulator ended, an adapter was pulled."""


class Busy(Error):
    """The device is held by another process, or the board is streaming for
    a request that needs its menu."""


class BadArgument(Error, ValueError):
    """A channel, range, rate or count the board does not have."""


class Timeout(Error, TimeoutError):
    """The board did not answer, or stopped sending, in time."""
