"""What the README and docs/ show runs as shown: the README's five-line
example, and the example script."""
import os
import re
import subprocess
import sys

import numpy

README = os.environ["VANE_README"]
EXAMPLE = os.path.join(os.path.dirname(README), "docs", "examples", "record.py")


def test_the_readme_example_runs_as_shown():
    with open(README) as f:
        blocks = re.findall(r"```python\n(.*?)```", f.read(), re.S)
    assert len(blocks) == 1
    assert len(blocks[0].splitlines()) == 5
    done = subprocess.run([sys.executable, "-c", blocks[0]], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    count, mean = done.stdout.split()
    # accz at rest reads 1 g above the converter's middle.
    assert count == "400" and 700 < float(mean) < 800, done.stdout


def test_the_example_script_records_a_run(tmp_path):
    out = tmp_path / "run.npy"
    done = subprocess.run([sys.executable, EXAMPLE, "--seconds", "1", "--rate", "300",
                           "--channels", "magx,yaw", str(out)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    frames = numpy.load(out)
    assert frames.dtype.names == ("counter", "host_time", "magx", "yaw", "frame_time")
    assert f"{len(frames)} frames of magx, yaw at 300 Hz, 0 counter jumps" in done.stdout
    numpy.testing.assert_array_equal(frames["counter"], numpy.arange(len(frames)))
