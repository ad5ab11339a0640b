"""The emulated board, `vane dashboard` on it, and headless Chromium on the
page: shared by the browser tests and the dashboard's benchmark.

Every wait is bounded; none of them judges speed (the benchmark does)."""
import argparse
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import waiting  # noqa: E402

# The board's channels in frame order, as the dashboard names them.
CHANNELS = ["magx", "magy", "magz", "accx", "accy", "accz", "pitch", "roll", "yaw"]

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def test_arguments(screenshot=None):
    """The browser tests' command line (the emulator, the board's image, vane,
    and where a picture of the page goes): its arguments and the rest, for
    unittest."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--emu", required=True)
    parser.add_argument("--image", required=True)
    parser.add_argument("--vane", required=True)
    parser.add_argument("--screenshot", default=screenshot)
    return parser.parse_known_args()


def wait_until(predicate, what, timeout=180.0):
    """waiting.wait_until with a more generous bound: the emulated board is
    the sanitized build, and on a small, busy machine it runs well below real
    time."""
    return waiting.wait_until(predicate, what, timeout)


class Board:
    """vane-emu running the board image, UART1 on a pty, with the given
    sensor sources ({"magx": "sine:300,500,1", ...}) and any `extra`
    arguments (["--motion", "spin:z:30"])."""

    def __init__(self, emu, image, vane, folder, sensors, extra=()):
        self.vane_program = vane
        self.link = os.path.join(folder, "uart1")
        args = [emu, image, "--uart0", "none", "--uart1", "pty:" + self.link, "--bt", "on",
                "--flash", os.path.join(folder, "flash.bin")]
        for name, source in sensors.items():
            args += ["--sensor", f"{name}={source}"]
        args += list(extra)
        with open(os.path.join(folder, "emu.log"), "w") as log:
            self.process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=log)
        wait_until(lambda: os.path.exists(self.link), "vane-emu's pty", 20)

    def vane(self, *args):
        """Runs vane against the board; returns its standard output."""
        done = subprocess.run([self.vane_program, "-d", self.link, "--timeout", "30", *args],
                              capture_output=True, text=True, timeout=180)
        if done.returncode != 0:
            raise AssertionError(f"vane {' '.join(args)} failed: {done.stderr}")
        return done.stdout

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=20)


class Dashboard:
    """`vane dashboard` on the board's link, on a free loopback port."""

    def __init__(self, board, record_dir, extra=()):
        self.process = subprocess.Popen(
            [board.vane_program, "-d", board.link, "--timeout", "30", "dashboard",
             "--listen", "127.0.0.1:0", "--record-dir", record_dir, *extra],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        found = re.search(r"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))", line)
        if not found:
            self.process.kill()
            raise AssertionError(f"vane dashboard printed no URL: {line!r} "
                                 f"{self.process.stderr.read()!r}")
        self.url, self.port, self.token = found.group(1), int(found.group(2)), found.group(3)
        self.host = f"127.0.0.1:{self.port}"

    def request(self, method, path, body=None, headers=None):
        """Returns (status, body text). `headers` replaces the defaults
        (Host and the token's query) where it names them."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        sent = {"Host": self.host}
        sent.update(headers or {})
        if body is not None:
            sent.setdefault("Content-Type", "application/json")
            sent["Content-Length"] = str(len(body))
        for key, value in sent.items():
            connection.putheader(key, value)
        connection.endheaders(body.encode() if isinstance(body, str) else body)
        response = connection.getresponse()
        text = response.read().decode(errors="replace")
        connection.close()
        return response.status, text

    def api(self, path):
        return f"{path}?token={self.token}"

    def status(self):
        code, text = self.request("GET", self.api("/api/status"))
        assert code == 200, text
        return json.loads(text)

    def cpu_seconds(self):
        """User and system time the server has used so far."""
        with open(f"/proc/{self.process.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def close(self):
        """Ctrl-C, as a user ends it; returns the exit status."""
        self.process.send_signal(signal.SIGINT)
        try:
            return self.process.wait(timeout=60)
        finally:
            if self.process.poll() is None:
                self.process.kill()
            self.process.stdout.close()
            self.process.stderr.close()


class Browser:
    """Headless Chromium through chromium-driver, with a profile of its own."""

    def __init__(self, width=1500, height=1100):
        self.profile = tempfile.mkdtemp(prefix="vane-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--user-data-dir=" + self.profile,
                     f"--window-size={width},{height}"]:
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium's sandbox refuses root
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)

    def open(self, url):
        self.driver.get(url)

    def js(self, expression):
        return self.driver.execute_script("return " + expression)

    def click(self, element_id):
        element = self.driver.find_element(By.ID, element_id)
        wait_until(element.is_enabled, f"button {element_id} to be enabled")
        element.click()

    def text(self, element_id):
        # The page rebuilds some elements on each status: one found just
        # before that is gone by the time its text is asked for.
        for _ in range(20):
            try:
                return self.driver.find_element(By.ID, element_id).text
            except StaleElementReferenceException:
                pass
        return self.driver.find_element(By.ID, element_id).text

    def close(self):
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)
