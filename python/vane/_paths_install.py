"""Where vane-emu and the board image are, for the installed package: under
the prefix it was installed into (PREFIX/lib/python3*/dist-packages/vane)."""
import os

_prefix = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.dirname(os.path.abspath(__file__))))))


def emulator():
    return os.path.join(_prefix, "bin", "vane-emu")


def image():
    return os.path.join(_prefix, "share", "vane", "vane.elf")
