"""vane dashboard in a real browser: headless Chromium on the page, the
dashboard on the emulated board with known sensor sources. One board, one
dashboard and one page for the whole scenario; the tests run in their order
(plots, start and stop, recording, settings, keeping up) and each leaves the
board streaming.

Usage: dashboard_test.py --emu VANE_EMU --image VANE_ELF --vane VANE [--screenshot PNG]"""
import csv
import http.client
import json
import math
import os
import shutil
import socket
import sys
import tempfile
import threading
import time
import types
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (  # noqa: E402
    CHANNELS as ALL, Board, Browser, Dashboard, test_arguments, wait_until)
from selenium.webdriver.common.by import By  # noqa: E402

# Each channel a source of its own, so that a channel wired to the wrong plot shows.
SINES = {"magx": (300, 500, 1.0), "accx": (200, 400, 2.0), "pitch": (100, 600, 0.5)}
CONSTANTS = {"magy": 101, "magz": 202, "accy": 404, "accz": 505, "roll": 707, "yaw": 808}

args = None


def fit_sine(times, values, hz):
    """Least squares of values = c + a sin(2 pi hz t) + b cos(2 pi hz t):
    returns (amplitude, offset, largest residual)."""
    rows = [(1.0, math.sin(2 * math.pi * hz * t), math.cos(2 * math.pi * hz * t)) for t in times]
    m = [[sum(r[i] * r[j] for r in rows) for j in range(3)] for i in range(3)]
    v = [sum(r[i] * y for r, y in zip(rows, values)) for i in range(3)]
    for i in range(3):  # Gauss-Jordan on the 3x3 normal equations
        for k in range(3):
            if k != i:
                f = m[k][i] / m[i][i]
                m[k] = [a - f * b for a, b in zip(m[k], m[i])]
                v[k] -= f * v[i]
    c, a, b = (v[i] / m[i][i] for i in range(3))
    residual = max(abs(c + a * r[1] + b * r[2] - y) for r, y in zip(rows, values))
    return math.hypot(a, b), c, residual


class DashboardInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="vane-dashboard-test-")
        sensors = {n: f"sine:{a},{o},{hz}" for n, (a, o, hz) in SINES.items()}
        sensors.update({n: f"const:{v}" for n, v in CONSTANTS.items()})
        cls.board = Board(args.emu, args.image, args.vane, cls.folder, sensors)
        cls.records = os.path.join(cls.folder, "records")
        os.mkdir(cls.records)
        cls.dashboard = Dashboard(cls.board, cls.records)
        cls.browser = Browser()
        cls.browser.open(cls.dashboard.url)

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        if cls.dashboard.process.poll() is None:
            cls.dashboard.close()
        cls.board.close()
        shutil.rmtree(cls.folder, ignore_errors=True)

    # Helpers

    def page_state(self):
        return self.browser.js("vane.status && vane.status.state")

    def wait_streaming(self, frames=1, after_run=0):
        """Until the page streams a run newer than `after_run` with `frames` frames."""
        return wait_until(
            lambda: self.browser.js(
                f"vane.status && vane.status.state === 'streaming' && vane.store && "
                f"vane.store.run > {after_run} && vane.store.frames >= {frames} && vane.store.run"),
            f"the page to stream {frames} frames")

    def stop_and_settle(self):
        """Stops the run from the page; returns (page's run, server's counts)
        once the page has every frame the server decoded."""
        self.browser.click("stop")
        wait_until(lambda: self.page_state() in ("idle", "menu"), "the run to stop")
        counts = self.dashboard.status()["counts"]
        run = wait_until(
            lambda: self.browser.js(
                f"vane.store && vane.store.frames === {counts['frames']} && "
                f"vane.runs[vane.store.run]"),
            f"the page to hold all {counts['frames']} frames")
        return run, counts

    def apply_settings(self, channels, rate):
        form = "document.getElementById('settings').elements"
        for name in ALL:
            self.browser.js(f"{form}['ch-{name}'].checked = {str(name in channels).lower()}")
        self.browser.js(f"{form}.rate.value = {rate}")
        run = self.browser.js("vane.store ? vane.store.run : 0")
        self.browser.click("apply")
        return self.wait_streaming(after_run=run)

    # The scenario

    def test_1_plots_hold_the_sources(self):
        self.wait_streaming(frames=600)  # 6 s at the default 100 Hz: three periods of 0.5 Hz
        self.browser.driver.save_screenshot(args.screenshot)
        for name in ALL:
            times, values = self.browser.js(f"vane.plotted('{name}')")
            self.assertGreaterEqual(len(values), 400, name)
            if name in CONSTANTS:
                self.assertEqual(set(values), {CONSTANTS[name]}, name)
            else:
                amplitude, offset, residual = fit_sine(times, values, SINES[name][2])
                self.assertAlmostEqual(amplitude, SINES[name][0], delta=3, msg=name)
                self.assertAlmostEqual(offset, SINES[name][1], delta=3, msg=name)
                self.assertLess(residual, 4, name)
        self.assertEqual(self.browser.text("state"), "streaming")
        self.assertEqual(self.browser.text("device"), self.board.link)

    def test_2_stop_and_start(self):
        run, counts = self.stop_and_settle()
        self.assertEqual(run["jumps"], 0)
        self.assertEqual(run["firstCounter"], 0)
        self.assertEqual(counts["lost"], 0)
        self.assertEqual(self.page_state(), "idle")
        self.assertEqual(self.browser.text("fps"), "–", "no frame rate once the run has ended")
        old = self.browser.js("vane.store.run")
        self.browser.click("start")
        self.wait_streaming(frames=50, after_run=old)
        wait_until(lambda: self.browser.text("fps") not in ("–", "0"), "a frame rate again")

    def test_3_recording(self):
        self.browser.click("record-start")
        wait_until(lambda: self.browser.js("vane.counts.recorded >= 300"), "300 rows recorded")
        self.browser.click("record-stop")
        wait_until(lambda: not self.browser.js("vane.status.recording.active"), "the recording's end")
        rows_shown = self.browser.js("vane.counts.recorded")
        path = self.browser.text("record-file")
        self.assertEqual(os.path.dirname(path), self.records)
        self.assertIn(f"{rows_shown} rows", self.browser.text("record-rows"))
        with open(path) as f:
            rows = list(csv.reader(f))
        self.assertEqual(rows[0], ["counter", "host_time"] + ALL + ["frame_time"])
        with open(path + ".json") as f:
            info = json.load(f)
        self.assertEqual(info["columns"], rows[0])
        self.assertEqual(info["device"], self.board.link)
        self.assertEqual((info["frames"], info["settings"]["rate"]), ("binary", 100))
        self.assertEqual(info["settings_word"], "0x018640FF")  # the board's default
        self.assertEqual(len(rows) - 1, rows_shown)
        first = int(rows[1][0])
        for i, row in enumerate(rows[1:]):
            self.assertEqual(int(row[0]), (first + i) % 32768)
            for name, value in zip(ALL, row[2:]):
                if name in CONSTANTS:
                    self.assertEqual(int(value), CONSTANTS[name], name)
                else:
                    a, o, _ = SINES[name]
                    self.assertLessEqual(abs(int(value) - o), a + 2, name)

    def test_4_settings_change_reads_back(self):
        channels = ["magx", "accz", "yaw"]
        self.apply_settings(channels, 150)
        status = self.browser.js("vane.status")
        self.assertEqual(status["run"]["channels"], channels)
        self.assertEqual(status["run"]["rate"], 150)
        # Read them from the board again, into a form that shows something else.
        self.browser.js("document.getElementById('settings').elements.rate.value = 99")
        self.browser.click("read")
        wait_until(lambda: self.browser.js(
            "document.getElementById('settings').elements.rate.value === '150'"),
            "the form to show the board's rate")
        form = "document.getElementById('settings').elements"
        shown = [n for n in ALL if self.browser.js(f"{form}['ch-{n}'].checked")]
        self.assertEqual(shown, channels)
        self.wait_streaming(frames=20)
        times, values = self.browser.js("vane.plotted('yaw')")
        self.assertEqual(set(values), {CONSTANTS["yaw"]})
        self.assertIsNone(self.browser.js("vane.plotted('magy')"))

    def test_5_refusals_are_shown(self):
        self.browser.js("document.getElementById('settings').elements.rate.value = 3000")
        self.browser.js("document.getElementById('settings').noValidate = true")
        self.browser.click("apply")
        wait_until(lambda: "2047" in self.browser.text("settings-message"), "the refusal")
        self.assertIn("from 10 to 2047 Hz (not '3000')", self.browser.text("settings-message"))
        self.assertEqual(self.page_state(), "streaming")

    def test_6_every_frame_reaches_the_page(self):
        # The line's limits: a 6-byte frame 1,920 times a second, a 22-byte one 523 times.
        for channels, rate in [(["magx"], 1920), (ALL, 523)]:
            with self.subTest(channels=len(channels), rate=rate):
                self.apply_settings(channels, rate)
                self.wait_streaming(frames=3 * rate)
                run, counts = self.stop_and_settle()
                self.assertGreaterEqual(counts["frames"], 3 * rate)
                self.assertEqual(run["frames"], counts["frames"])
                self.assertEqual(run["jumps"], 0)
                self.assertEqual((counts["lost"], counts["resyncs"]), (0, 0))
                self.assertEqual(self.browser.js("vane.missed"), 0)
                old = self.browser.js("vane.store.run")
                self.browser.click("start")
                self.wait_streaming(after_run=old)

    def test_7_requests_from_elsewhere_are_refused(self):
        d = self.dashboard
        token = d.api("/api/status")
        cases = [
            # method, path, body, headers, status, text
            ("GET", "/?token=" + "0" * len(d.token), None, {}, 403, "wrong or missing token"),
            ("GET", "/api/status", None, {}, 403, "wrong or missing token"),
            ("GET", "/api/events?token=", None, {}, 403, "wrong or missing token"),
            ("POST", "/api/stop?token=x", "{}", {}, 403, "wrong or missing token"),
            ("GET", token, None, {"Host": "attacker.example:80"}, 403, "Host header"),
            ("GET", token, None, {"Host": f"attacker.example:{d.port}"}, 403, "Host header"),
            ("POST", d.api("/api/stop"), "{}", {"Origin": "http://attacker.example"}, 403,
             "other web pages"),
            ("POST", d.api("/api/settings"), "{\"rate\": ", {}, 400, "not a JSON object"),
            ("POST", d.api("/api/settings"), "{\"gain\": 3}", {}, 400, "no setting 'gain'"),
            ("POST", d.api("/api/settings"), "{\"rate\": \"fast\"}", {}, 400, "wrong type"),
            ("POST", d.api("/api/settings"), "{\"rate\": 1}", {}, 400, "from 10 to 2047"),
            # An int would wrap this to 100 Hz.
            ("POST", d.api("/api/settings"), "{\"rate\": 4294967396}", {}, 400,
             "from 10 to 2047 Hz (not '4294967396')"),
            ("POST", d.api("/api/settings"), "x" * 100000, {}, 413, "too large"),
            ("GET", "/" + "a" * 10000, None, {}, 414, ""),
            ("GET", d.api("/nothing"), None, {}, 404, "no such page"),
            ("GET", "/static/nothing.js", None, {}, 404, "no such file"),
        ]
        for method, path, body, headers, status, text in cases:
            with self.subTest(method=method, path=path[:40], headers=headers):
                code, answer = d.request(method, path, body, headers)
                self.assertEqual(code, status, answer)
                self.assertIn(text, answer)
        # Same-origin requests and the page's files pass.
        self.assertEqual(d.request("GET", token, None, {"Origin": f"http://{d.host}"})[0], 200)
        self.assertEqual(d.request("GET", "/static/uPlot.iife.min.js")[0], 200)
        # The browser, given a wrong token, gets the refusal and no page.
        self.browser.open(d.url[:-4] + "0000")
        self.assertIn("wrong or missing token", self.browser.driver.page_source)
        self.assertFalse(self.browser.js("typeof vane !== 'undefined'"))
        # Still serving, still streaming.
        self.browser.open(d.url)
        self.wait_streaming(frames=10)

    def test_7a_idle_connections_do_not_stall_the_page(self):
        # Connections that send nothing (no token needed to open one) wait at
        # the server's gate, not in its workers.
        idle = [socket.create_connection(("127.0.0.1", self.dashboard.port), timeout=10)
                for _ in range(200)]
        try:
            for _ in range(3):
                connection = http.client.HTTPConnection("127.0.0.1", self.dashboard.port,
                                                        timeout=2)
                connection.request("GET", self.dashboard.api("/api/status"),
                                   headers={"Host": self.dashboard.host})
                response = connection.getresponse()
                self.assertEqual(response.status, 200)
                self.assertEqual(json.loads(response.read())["status"]["state"], "streaming")
                connection.close()
            ticks = self.browser.js("vane.ticks")
            wait_until(lambda: self.browser.js(f"vane.ticks > {ticks + 10}"),
                       "the page's stream to go on", 20)
        finally:
            for s in idle:
                s.close()

    def test_7b_a_page_refused_a_stream_says_so_and_tries_again(self):
        d = self.dashboard
        streams = []  # with the page's own, all four the dashboard serves
        for _ in range(3):
            s = socket.create_connection(("127.0.0.1", d.port), timeout=10)
            s.sendall(f"GET {d.api('/api/events')} HTTP/1.1\r\nHost: {d.host}\r\n\r\n".encode())
            self.assertIn(b"200 OK", s.recv(4096))
            streams.append(s)
        driver = self.browser.driver
        first = driver.current_window_handle
        try:
            driver.switch_to.new_window("tab")
            driver.get(d.url)
            wait_until(lambda: self.browser.text("state") == "too many pages open",
                       "the refusal", 30)
            self.assertIn("too many pages are open on this dashboard (4)",
                          self.browser.text("message"))
            streams.pop().close()
            self.wait_streaming(frames=10)
            self.assertEqual(self.browser.text("message"), "")
        finally:
            for s in streams:
                s.close()
            if driver.current_window_handle != first:
                driver.close()
            driver.switch_to.window(first)
        self.wait_streaming(frames=10)

    def test_8_ctrl_c_leaves_the_board_idle(self):
        self.assertEqual(self.dashboard.close(), 0)
        settings = json.loads(self.board.vane("settings", "--json"))
        self.assertEqual(settings["rate"], 523)  # what the page set last
        self.assertEqual(settings["channels"], {name: True for name in ALL})


class DashboardBeforeTheBoardAnswers(unittest.TestCase):
    """A dashboard on a line where nothing answers yet: the page shows the
    settings as unknown, not as channels off and the first of each choice."""

    def test_settings_are_unknown_until_the_board_answers(self):
        folder = tempfile.mkdtemp(prefix="vane-dashboard-silent-")
        master, slave = os.openpty()
        line = types.SimpleNamespace(vane_program=args.vane, link=os.ttyname(slave))
        dashboard = Dashboard(line, folder)
        browser = Browser()
        try:
            browser.open(dashboard.url)
            wait_until(lambda: browser.js("vane.status !== null"), "the page's first status", 30)
            form = "document.getElementById('settings').elements"
            for name in ALL:
                self.assertTrue(browser.js(f"{form}['ch-{name}'].indeterminate"), name)
                self.assertFalse(browser.js(f"{form}['ch-{name}'].checked"), name)
            for name in ["output", "auto_run", "range", "port", "rate"]:
                self.assertEqual(browser.js(f"{form}.{name}.value"), "", name)
            self.assertEqual(browser.js(f"{form}.port.selectedOptions[0].text"), "unknown")
            self.assertTrue(browser.driver.find_element(By.ID, "settings-unknown").is_displayed())
            self.assertFalse(browser.driver.find_element(By.ID, "apply").is_enabled())
            self.assertEqual(browser.text("fps"), "–")
        finally:
            browser.close()
            dashboard.process.kill()  # its dialogue waits out its long timeout otherwise
            dashboard.process.wait(timeout=20)
            dashboard.process.stdout.close()
            dashboard.process.stderr.close()
            os.close(master)
            os.close(slave)
            shutil.rmtree(folder, ignore_errors=True)


class DashboardOpen(unittest.TestCase):
    """--open where no browser opens the page: the launcher's own lines (xdg-
    open tries one browser after another) go nowhere, and one line says so."""

    def test_a_launcher_that_fails_is_one_line(self):
        folder = tempfile.mkdtemp(prefix="vane-dashboard-open-")
        launcher = os.path.join(folder, "no-browser")
        with open(launcher, "w") as f:
            f.write("#!/bin/sh\nfor i in 1 2 3 4 5 6 7; do echo \"no-browser: try $i\" >&2; done\n"
                    "echo no-browser: out\nexit 3\n")
        os.chmod(launcher, 0o755)
        master, slave = os.openpty()
        line = types.SimpleNamespace(vane_program=args.vane, link=os.ttyname(slave))
        os.environ["BROWSER"] = launcher
        try:
            dashboard = Dashboard(line, folder, ["--open"])
        finally:
            del os.environ["BROWSER"]
        said = []
        threading.Thread(target=lambda: said.extend(dashboard.process.stderr), daemon=True).start()
        try:
            wait_until(lambda: "opened no browser" in "".join(said), "the line about the browser",
                       30)
        finally:
            dashboard.process.kill()
            dashboard.process.wait(timeout=20)
            os.close(master)
            os.close(slave)
            shutil.rmtree(folder, ignore_errors=True)
        time.sleep(0.5)  # what the reader still had
        text = "".join(said)
        self.assertNotIn("no-browser:", text)
        self.assertEqual(text.count("opened no browser"), 1, text)
        self.assertIn(f"vane: {launcher} opened no browser; open the URL by hand", text)


def main():
    global args
    args, rest = test_arguments(os.path.join(tempfile.gettempdir(), "vane-dashboard.png"))
    unittest.main(argv=[sys.argv[0], "-v"] + rest)


if __name__ == "__main__":
    main()
