"""The dashboard's attitude view in headless Chromium: the emulated board
spins about its z axis at 30 degrees a second, level, and the page's view
must follow: its yaw turns at the spin's rate and the same way (a positive
rate about z, anticlockwise seen from above, makes yaw rise), roll and pitch
stay near level, and the drawing changes as it turns.

Usage: attitude_test.py --emu VANE_EMU --image VANE_ELF --vane VANE"""
import json
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Board, Browser, Dashboard, test_arguments, wait_until  # noqa: E402

args = None
SPIN_DPS = 30
IDENTITY = [[1, 0, 0], [0, 1, 0], [0, 0, 1]]


class AttitudeInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="vane-attitude-test-")
        # A board without errors of its own, so that nominal units are true
        # but for noise and the converter's step: the view is what is tested.
        ideal = os.path.join(cls.folder, "ideal.json")
        sensor = {"offset_mv": [0, 0, 0], "axes": IDENTITY, "drift_mv": [0, 0, 0],
                  "drift_period_s": [1, 1, 1], "drift_phase_deg": [0, 0, 0]}
        with open(ideal, "w") as f:
            json.dump({"accelerometer": sensor, "gyroscope": sensor, "magnetometer": sensor,
                       "hard_iron_ut": [0, 0, 0], "soft_iron": IDENTITY,
                       "xy_polarity_at_power_up": 1}, f)
        cls.board = Board(args.emu, args.image, args.vane, cls.folder, {},
                          ["--motion", f"spin:z:{SPIN_DPS}:100000", "--board-errors", ideal])
        cls.board.vane("set", "--channels", "all", "--rate", "100")
        cls.dashboard = Dashboard(cls.board, cls.folder)
        cls.browser = Browser()
        cls.browser.open(cls.dashboard.url)

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.dashboard.close()
        cls.board.close()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def shown(self):
        return self.browser.js("window.vaneAttitude.shown")

    def picture(self):
        return self.browser.js("document.getElementById('attitude-view').toDataURL()")

    def test_the_view_follows_a_spin(self):
        # Past the filter's first second, which starts from the first frame's
        # gravity and field.
        wait_until(lambda: (self.shown() or {}).get("index", 0) > 150, "the attitude view")
        first, first_picture = self.shown(), self.picture()
        wait_until(lambda: self.shown()["index"] >= first["index"] + 200, "two more seconds")
        time.sleep(0.2)  # the page draws on its next tick
        last, last_picture = self.shown(), self.picture()
        seconds = (last["index"] - first["index"]) / 100
        turned = (last["yaw"] - first["yaw"] + 180) % 360 - 180
        self.assertAlmostEqual(turned / seconds, SPIN_DPS, delta=0.1 * SPIN_DPS)
        for state in (first, last):
            self.assertLess(abs(state["roll"]), 3)
            self.assertLess(abs(state["pitch"]), 3)
        self.assertNotEqual(first_picture, last_picture)
        self.assertTrue(self.browser.text("yaw").endswith("°"))
        # Turning at 30 deg/s is never still, and past its first second the
        # filter is no longer starting.
        self.assertNotIn("still", self.browser.text("flags"))
        self.assertNotIn("starting", self.browser.text("flags"))
        self.assertEqual(self.shown()["flags"] & 9, 0)
        self.assertIn("nominal units", self.browser.text("units-note"))
        self.assertTrue(self.browser.text("unit-accz").strip())
        accz = float(self.browser.text("unit-accz"))
        self.assertAlmostEqual(accz, 1.0, delta=0.1)


def main():
    global args
    args, rest = test_arguments()
    unittest.main(argv=[sys.argv[0], "-v"] + rest)


if __name__ == "__main__":
    main()
