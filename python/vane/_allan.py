"""Allan deviation curves from Python: `vane noise`'s own estimator
(libvane's), the overlapping one at octave-spaced averaging times
tau = m / rate, m = 1, 2, 4, ... while m <= n / 4."""
import numpy

from . import _vane
from ._errors import BadArgument


def deviation(samples, rate):
    """(tau, deviation) arrays of a 1-D series taken `rate` times a second."""
    y = numpy.asarray(samples, dtype=numpy.float64)
    if y.ndim != 1:
        raise BadArgument("allan: a series has one dimension")
    return _vane.allan_deviation(y, 1.0 / rate)


def recording_rate(recording):
    settings = recording.metadata.get("settings")
    if isinstance(settings, dict) and settings.get("rate"):
        return float(settings["rate"])
    t = recording.data["frame_time"]
    if len(t) < 2:
        raise ValueError("the recording's rate is not known: give rate=")
    return (len(t) - 1) / (t[-1] - t[0])


def plot(curves, ax=None, title=None):
    """Draws curves ({name: (tau, deviation)}) log-log with matplotlib
    (Debian's python3-matplotlib); returns the axes."""
    import matplotlib.pyplot as plt

    if ax is None:
        _, ax = plt.subplots()
    for name, (tau, dev) in curves.items():
        ax.loglog(tau, dev, marker=".", label=name)
    ax.set_xlabel("averaging time tau (s)")
    ax.set_ylabel("Allan deviation (channel unit)")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    if title:
        ax.set_title(title)
    return ax
