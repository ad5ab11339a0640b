"""The dashboard's calibration driven through in headless Chromium, as a user
does it: the emulated board tumbles face to face (as `vane calibrate` is
tested live), the page is asked for seven poses, and its steps, face ticks,
pose count and field coverage must follow the board until there are
enough; Save must write the board's own calibration file with the errors
the emulator drew for the board, show the residuals, and turn the page's
units over to it. Refusals (no run, a bad pose count) say why.

Usage: calibration_test.py --emu VANE_EMU --image VANE_ELF --vane VANE [--screenshot PNG]"""
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Board, Browser, Dashboard, test_arguments, wait_until  # noqa: E402

args = None
SEED = 7
POSES = 7  # one more than the faces: the pose step has something to do


def board_errors(seed):
    done = subprocess.run([args.emu, "--board-seed", str(seed), "--show-board-errors"],
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


class CalibrationInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="vane-calibration-test-")
        # The board's own calibration file goes under here, not the user's.
        cls.config = os.path.join(cls.folder, "config")
        os.environ["XDG_CONFIG_HOME"] = cls.config
        cls.board = Board(args.emu, args.image, args.vane, cls.folder, {},
                          ["--motion", "tumble:5", "--board-seed", str(SEED)])
        cls.board.vane("set", "--channels", "all", "--rate", "100")
        cls.dashboard = Dashboard(cls.board, cls.folder)
        cls.browser = Browser()
        cls.browser.open(cls.dashboard.url)
        wait_until(lambda: cls.browser.js("window.vaneCalibration.polls") > 0,
                   "the calibration panel's first status")

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.dashboard.close()
        cls.board.close()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def status(self):
        return self.browser.js("window.vaneCalibration.status")

    def step_states(self):
        return {step: self.browser.js(f"document.getElementById('cal-step-{step}').dataset.state")
                for step in ["still", "faces", "poses", "field", "save"]}

    def start_calibration(self, poses):
        field = self.browser.driver.find_element("id", "cal-poses")
        field.clear()
        field.send_keys(str(poses))
        self.browser.click("cal-start")

    def test_1_refused_without_a_run_or_with_a_bad_pose_count(self):
        self.browser.click("stop")
        wait_until(lambda: self.browser.js("window.vane.status.state") == "idle", "the run to end")
        wait_until(lambda: "start a run first" in self.browser.text("cal-available"),
                   "the panel to say why it cannot calibrate")
        self.browser.click("cal-start")
        wait_until(lambda: "start a run first" in self.browser.text("cal-message"),
                   "the refusal on the page")
        self.assertEqual(self.status()["state"], "none")
        self.browser.click("start")
        wait_until(lambda: self.browser.js("window.vane.status.state") == "streaming",
                   "the run to start again")
        self.start_calibration(3)
        wait_until(lambda: "6 to 100" in self.browser.text("cal-message"), "the pose count refused")
        self.assertEqual(self.status()["state"], "none")

    def test_2_calibrates_to_a_saved_file(self):
        self.start_calibration(POSES)
        wait_until(lambda: (self.status() or {}).get("state") == "gathering", "the calibration")
        self.assertTrue(self.browser.text("cal-advice").startswith("Now: "))
        wait_until(lambda: self.status()["state"] == "enough", "enough poses", 240)
        history = self.browser.js("window.vaneCalibration.history")
        # Coverage starts at nothing and the ticks and poses only grow.
        self.assertEqual(history[0]["cover"], 0)
        self.assertEqual(history[0]["faces"], 0)
        for before, after in zip(history, history[1:]):
            self.assertLessEqual(before["faces"], after["faces"])
            self.assertLessEqual(before["poses"], after["poses"])
        # Between the sixth face and the seventh pose the page asked for more.
        self.assertTrue(any(h["faces"] == 6 and h["poses"] < POSES and h["state"] == "gathering"
                            for h in history), history)

        self.assertEqual(self.step_states(), {"still": "done", "faces": "done", "poses": "done",
                                              "field": "done", "save": "now"})
        for face in ["+x", "-x", "+y", "-y", "+z", "-z"]:
            self.assertEqual(self.browser.text(f"cal-face-{face}"), f"{face} up ✓")
        poses = self.status()["poses"]
        self.assertGreaterEqual(poses, POSES)
        self.assertEqual(self.browser.text("cal-pose-count"),
                         f"{poses} of {POSES} ({poses - 6} besides the faces)")
        cover = self.status()["field_cover"]
        self.assertGreater(cover, 0.3)
        self.assertEqual(self.browser.text("cal-cover"), f"{int(cover * 100)} %")
        self.assertFalse(self.browser.driver.find_element("id", "cal-residuals").is_displayed())

        self.browser.click("cal-save")
        wait_until(lambda: self.status()["state"] == "saved", "the calibration saved")
        saved = self.status()["saved"]
        path = os.path.join(self.config, "vane", "uart1.calibration.json")
        self.assertEqual(saved["file"], path)
        self.assertIn("written to " + path, self.browser.text("cal-message"))
        self.assertEqual(self.step_states()["save"], "done")
        self.assertTrue(self.browser.driver.find_element("id", "cal-residuals").is_displayed())
        self.browser.driver.execute_script(
            "document.getElementById('calibration').scrollIntoView()")
        self.browser.driver.save_screenshot(args.screenshot)
        row = self.browser.text("cal-residual-accelerometer")
        self.assertIn(f"{saved['accelerometer']['poses']} poses", row)
        self.assertIn(f"{saved['accelerometer']['rms_mg']:.1f} mg", row)
        self.assertIn(f"{saved['field']['rms_ut']:.2f} µT", self.browser.text("cal-residual-field"))
        # A seventh pose beyond the six faces leaves the fit something to miss.
        self.assertGreater(saved["accelerometer"]["rms_mg"], 0)
        self.assertLess(saved["accelerometer"]["rms_mg"], 5)

        # The file is the one `vane calibrate` writes, with this board's errors.
        with open(path) as f:
            c = json.load(f)
        truth = board_errors(SEED)["accelerometer"]
        self.assertEqual(c["board"], "uart1")
        self.assertEqual(c["range"], "1.5g")
        self.assertGreaterEqual(c["accelerometer"]["poses"], POSES)
        for k in range(3):
            # At power-up, its slow drift included.
            offset_mv = truth["offset_mv"][k] + truth["drift_mv"][k] * math.sin(
                math.radians(truth["drift_phase_deg"][k]))
            self.assertAlmostEqual(c["accelerometer"]["offset"][k], offset_mv / 800, delta=0.005)
            self.assertAlmostEqual(c["accelerometer"]["matrix"][k][k] * truth["axes"][k][k], 1.0,
                                   delta=0.01)

        # The units are the calibration's from now on: the note says so and
        # the plots, in units, have their axes named and gravity's 1 g.
        wait_until(lambda: "calibrated by " + path in self.browser.text("units-note"),
                   "the units to use the calibration")
        self.assertEqual(self.browser.js("window.vane.plots.acc.vaneAxis"), "counts (0–1023)")
        self.browser.click("units-on")
        plots = self.browser.js(
            "Object.fromEntries(Object.entries(window.vane.plots).map("
            "([k, p]) => [k, [p.vaneAxis, p.vaneUnits]]))")
        self.assertEqual(plots, {"mag": ["µT", True], "acc": ["g", True], "att": ["°/s", True]})
        wait_until(lambda: len(self.browser.js("window.vane.plotted('accz')")[1]) > 50,
                   "the accelerometer's plot")
        times, accz = self.browser.js("window.vane.plotted('accz')")
        _, accx = self.browser.js("window.vane.plotted('accx')")
        _, accy = self.browser.js("window.vane.plotted('accy')")
        g = (accx[-1] ** 2 + accy[-1] ** 2 + accz[-1] ** 2) ** 0.5
        self.assertAlmostEqual(g, 1.0, delta=0.1)  # the last frame may be mid-turn
        self.assertNotEqual(self.browser.text("flags"), "–")
        # Counts again when units are off.
        self.browser.click("units-on")
        self.assertEqual(self.browser.js("window.vane.plots.acc.vaneAxis"), "counts (0–1023)")
        wait_until(lambda: len(self.browser.js("window.vane.plotted('accz')")[1]) > 0,
                   "the plot in counts")
        self.assertTrue(all(0 <= v <= 1023 and v == int(v)
                            for v in self.browser.js("window.vane.plotted('accz')")[1]))


def main():
    global args
    args, rest = test_arguments(os.path.join(tempfile.gettempdir(), "vane-calibration.png"))
    unittest.main(argv=[sys.argv[0], "-v"] + rest)


if __name__ == "__main__":
    main()
