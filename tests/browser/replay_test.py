"""`vane dashboard --replay` in headless Chromium: a recording of a board
whose magnetometer follows a sine, played as the board, paused, moved and
sped up from the page's replay panel, the page showing the recorded frames
of the place moved to.

Usage: replay_test.py --emu VANE_EMU --image VANE_ELF --vane VANE"""
import csv
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Board, Browser, Dashboard, test_arguments, wait_until  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402

args = None


class ReplayInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="vane-replay-test-")
        board = Board(args.emu, args.image, args.vane, cls.folder, {"magx": "sine:300,500,1"})
        try:
            board.vane("set", "--channels", "magx,accz", "--rate", "100")
            cls.recording = os.path.join(cls.folder, "run.csv")
            board.vane("log", "-n", "600", "-o", cls.recording)
        finally:
            board.close()
        with open(cls.recording) as f:
            cls.rows = [r for r in csv.DictReader(f)]
        t0 = float(cls.rows[0]["frame_time"])
        cls.times = [float(r["frame_time"]) - t0 for r in cls.rows]
        cls.dashboard = Dashboard(board, cls.folder,
                                  ["--replay", cls.recording, "--speed", "0.5"])
        cls.browser = Browser()
        cls.browser.open(cls.dashboard.url)

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.dashboard.close()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def shown_at(self):
        return float(self.browser.text("replay-at"))

    def state(self):
        return self.browser.js("vane.status && vane.status.state")

    def test_1_the_panel_shows_the_recording_and_its_settings_cannot_change(self):
        wait_until(lambda: self.state() == "streaming", "the replay playing")
        self.assertTrue(self.browser.driver.find_element(By.ID, "replay").is_displayed())
        self.assertAlmostEqual(float(self.browser.text("replay-length")), self.times[-1],
                               delta=0.01)
        self.assertEqual(Select(self.browser.driver.find_element(By.ID, "replay-speed"))
                         .first_selected_option.text, "0.5")
        apply = self.browser.driver.find_element(By.ID, "apply")
        self.assertFalse(apply.is_enabled())
        self.assertEqual(apply.get_attribute("title"), "a replay's settings are the recording's")
        self.assertIn("replay:", self.browser.text("device"))

    def test_2_pause_holds_the_place_and_the_frames(self):
        wait_until(lambda: self.state() == "streaming" and self.shown_at() > 0.2,
                   "the replay under way")
        self.browser.click("replay-play")
        wait_until(lambda: self.state() == "idle" and self.browser.text("replay-play") == "Play",
                   "the replay paused")
        at, frames = self.shown_at(), self.browser.js("vane.counts.frames")
        self.assertGreater(at, 0)
        time.sleep(1.5)  # paused, nothing moves however long it stays so
        self.assertEqual(self.shown_at(), at)
        self.assertEqual(self.browser.js("vane.counts.frames"), frames)

    def test_3_seek_shows_the_frames_recorded_there(self):
        wait_until(lambda: self.state() == "idle", "the replay paused")
        target = 3.0
        self.browser.js(f"(() => {{ const s = document.getElementById('replay-seek');"
                        f" s.value = {target}; s.dispatchEvent(new Event('input'));"
                        f" s.dispatchEvent(new Event('change')); return true; }})()")
        first = next(i for i, t in enumerate(self.times) if t >= target - 1e-9)
        wait_until(lambda: abs(self.shown_at() - self.times[first]) < 0.006,
                   "the place moved to")
        run = self.browser.js("vane.store ? vane.store.run : 0")
        self.browser.click("replay-play")
        wait_until(lambda: self.browser.js(
            f"vane.store && vane.store.run > {run} && vane.store.frames >= 5"),
            "frames from the new place")
        _, values = self.browser.js("vane.plotted('magx')")
        want = [int(r["magx"]) for r in self.rows[first:first + 5]]
        self.assertEqual(values[:5], want)

    def test_4_speed_changes_the_pace_as_it_plays(self):
        wait_until(lambda: self.state() == "streaming", "the replay playing")
        Select(self.browser.driver.find_element(By.ID, "replay-speed")).select_by_visible_text("4")
        wait_until(lambda: self.browser.js("vane.status.replay.speed") == 4, "the new speed")
        self.assertEqual(self.state(), "streaming")
        at = self.shown_at()
        wait_until(lambda: self.shown_at() > at + 0.5, "the replay going on")
        # To the end, where it stops and says so.
        wait_until(lambda: self.state() == "idle", "the recording's end")
        self.assertEqual(self.browser.text("message"), "the recording has ended")
        self.assertAlmostEqual(self.shown_at(), self.times[-1], delta=0.01)
        self.assertFalse(self.browser.driver.find_element(By.ID, "replay-play").is_enabled())


def main():
    global args
    args, rest = test_arguments()
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()
