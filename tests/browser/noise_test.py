"""The dashboard's noise panel in headless Chromium: a still recording in the
record folder, its Allan deviation drawn log-log (uPlot's log scales) with
the curves and figures `vane noise --from` gives, and a name that is no
recording refused with the reason.

Usage: noise_test.py --emu VANE_EMU --image VANE_ELF --vane VANE [--screenshot PNG]"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Board, Browser, Dashboard, test_arguments, wait_until  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

args = None


class NoiseInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="vane-noise-test-")
        cls.board = Board(args.emu, args.image, args.vane, cls.folder, {})
        cls.board.vane("set", "--channels", "all", "--rate", "200")
        cls.board.vane("log", "-n", "2000", "-o", os.path.join(cls.folder, "still.csv"))
        cls.dashboard = Dashboard(cls.board, cls.folder)
        cls.browser = Browser()
        cls.browser.open(cls.dashboard.url)

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.dashboard.close()
        cls.board.close()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def ask(self, name):
        box = self.browser.driver.find_element(By.ID, "noise-file")
        box.clear()
        box.send_keys(name)
        self.browser.click("noise-show")

    def test_1_a_recordings_curves_log_log(self):
        self.ask("still.csv")
        wait_until(lambda: self.browser.js("window.vaneNoise.report") is not None,
                   "the noise report on the page")
        self.assertEqual(self.browser.js("window.vaneNoise.plot.scales.x.distr"), 3)
        self.assertEqual(self.browser.js("window.vaneNoise.plot.scales.y.distr"), 3)
        self.assertEqual(self.browser.js("window.vaneNoise.plot.series.length"), 10)
        self.assertIn("deg/sqrt(h)", self.browser.text("noise-yaw"))
        self.assertIn("m/s/sqrt(h)", self.browser.text("noise-accz"))
        # The page shows what vane noise computes from the same file.
        base = os.path.join(self.folder, "cli")
        subprocess.run([args.vane, "noise", "--from", os.path.join(self.folder, "still.csv"),
                        "-o", base], check=True, capture_output=True, timeout=120)
        cli = json.load(open(base + ".json"))["channels"]
        page = self.browser.js("window.vaneNoise.report.channels")
        for name in ("accx", "yaw", "magz"):
            self.assertEqual(page[name]["curve"], cli[name]["curve"])
        drawn = self.browser.js("window.vaneNoise.plot.data[9]")
        self.assertEqual(drawn, [p[1] for p in cli["yaw"]["curve"]])
        if args.screenshot:
            self.browser.driver.find_element(By.ID, "noise").screenshot(args.screenshot)

    def test_2_a_name_that_is_no_recording(self):
        self.ask("nothing.csv")
        wait_until(lambda: "no recording nothing.csv" in self.browser.text("noise-message"),
                   "the refusal on the page")


def main():
    global args
    args, rest = test_arguments()
    unittest.main(argv=[sys.argv[0], "-v"] + rest)


if __name__ == "__main__":
    main()
