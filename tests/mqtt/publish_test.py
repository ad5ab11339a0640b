"""vane publish and vane log --mqtt between emulated boards and a real
Mosquitto broker (test_broker: a free loopback port, a password file and an
ACL where each board's account, named after it, publishes its own topics,
"operator" reads and may also write vane/+/set and "viewer" reads and may
ask for batches again on vane/+/resend). Every wait is bounded; none judges speed."""
import csv
import json
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from waiting import wait_until  # noqa: E402

VANE = os.environ["VANE_TOOL"]
EMU = os.environ["VANE_EMU"]
IMAGE = os.environ["VANE_IMAGE"]


def read(path):
    with open(path) as f:
        return f.read()


class Broker:
    def __init__(self, more_config=""):
        self.process = subprocess.Popen([os.environ["TEST_BROKER"], more_config],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.files = {}
        for line in iter(self.process.stdout.readline, ""):
            key, _, value = line.strip().partition(" ")
            if key == "ready":
                break
            self.files[key] = value
        self.url = self.files.pop("url")

    def command(self, what):
        self.process.stdin.write(what + "\n")
        self.process.stdin.flush()
        assert self.process.stdout.readline().strip() == "ok"

    def credentials(self, user):
        return self.files[user]

    def client(self, tool, user, *args):
        """mosquitto_pub or mosquitto_sub as `user` (the tests' own tools may
        take the password on their command line; vane never does)."""
        name, password = read(self.files[user]).split("\n")[:2]
        port = self.url.rsplit(":", 1)[1]
        return [tool, "-h", "127.0.0.1", "-p", port, "-u", name, "-P", password, "-q", "1",
                *args]

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


class Process:
    """A vane program with its stderr in a file."""

    def __init__(self, folder, name, args, env=None):
        self.err_path = os.path.join(folder, name + ".err")
        with open(self.err_path, "w") as err:
            self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=err, env=env)

    def err(self):
        return read(self.err_path)

    def wait_for(self, text, timeout=120.0):
        wait_until(lambda: text in self.err() or self.process.poll() is not None, repr(text),
                   timeout)
        assert text in self.err(), self.err()

    def interrupt(self):
        self.process.send_signal(signal.SIGINT)
        status = self.process.wait(timeout=60)
        assert status == 0, self.err()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=30)


@pytest.fixture
def folder():
    with tempfile.TemporaryDirectory(prefix="vane-mqtt-test-") as f:
        yield f


@pytest.fixture
def broker():
    b = Broker()
    yield b
    b.close()


@pytest.fixture
def boards(folder):
    """Emulated boards on ptys, started on demand: boards(3) gives three links."""
    started = []

    def start(count):
        links = []
        for i in range(len(started), len(started) + count):
            link = os.path.join(folder, f"board{i}")
            started.append(subprocess.Popen(
                [EMU, IMAGE, "--uart0", "none", "--uart1", "pty:" + link, "--bt", "on",
                 "--flash", os.path.join(folder, f"flash{i}.bin"), "--seed", str(i + 1)],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            links.append(link)
        for link in links:
            wait_until(lambda: os.path.exists(link), "vane-emu's pty", 30)
        return links

    yield start
    for p in started:
        p.terminate()
        p.wait(timeout=30)


def vane(*args, **kwargs):
    return [VANE, "--timeout", "30", *args]


def publisher(folder, broker, link, name, *extra):
    return Process(folder, "publish-" + name,
                   vane("-d", link, "publish", "--mqtt", broker.url, "--name", name,
                        "--mqtt-credentials", broker.credentials(name), *extra))


def subscriber(folder, broker, name, *extra):
    out = os.path.join(folder, name + ".csv")
    p = Process(folder, "log-" + name,
                vane("log", "--mqtt", broker.url, "--board", name, "--mqtt-credentials",
                     broker.credentials("viewer"), "-o", out, *extra))
    p.csv = out
    p.wait_for("waiting for")
    return p


def rows(path):
    with open(path) as f:
        return list(csv.reader(f))


def check_counters(table, first, count):
    counters = [int(r[0]) for r in table[1:]]
    assert counters == [(first + i) % 32768 for i in range(count)]
    times = [float(r[-1]) for r in table[1:]]
    assert all(b > a for a, b in zip(times, times[1:]))


def test_every_frame_of_every_board_arrives_once_and_in_order(folder, broker, boards):
    links = boards(3)
    names = ["arm-1", "arm-2", "leg-1"]
    logs = [subscriber(folder, broker, n, "-n", "400") for n in names]
    pubs = [publisher(folder, broker, link, n, *(["--json"] if i == 2 else []))
            for i, (link, n) in enumerate(zip(links, names))]
    try:
        for log in logs:
            assert log.process.wait(timeout=180) == 0, log.err()
            assert re.search(r"400 frames of \S+, 0 counter jumps \(0 frames lost\), 0 batches "
                             r"lost on the broker, 0 repeated", log.err()), log.err()
            table = rows(log.csv)
            # The same CSV as a direct log of the board.
            assert table[0] == ["counter", "host_time", "magx", "magy", "magz", "accx", "accy",
                                "accz", "pitch", "roll", "yaw", "frame_time"]
            check_counters(table, 0, 400)
    finally:
        for p in pubs:
            p.interrupt()
    for p in pubs:
        assert re.search(r"published \d+ batches \(\d+ frames\), 0 sent again on request, 0 lost",
                         p.err()), p.err()


def page_messages(topic):
    """The messages docs/mqtt.md shows on vane/arm-1/TOPIC, as JSON (its
    `{...}` for the settings read as null)."""
    lines = re.findall(r"^    vane/arm-1/" + topic + r" +(\{.*\})$", read(os.environ["VANE_MQTT_PAGE"]),
                       re.M)
    return [json.loads(line.replace("{...}", "null")) for line in lines]


def test_the_acl_decides_who_changes_settings_and_the_answer_comes_on_reply(folder, broker,
                                                                            boards):
    """The requests docs/mqtt.md shows get the replies it shows."""
    sets, replies_shown = page_messages("set"), page_messages("reply")
    assert len(sets) == len(replies_shown) >= 2, (sets, replies_shown)
    (link,) = boards(1)
    pub = publisher(folder, broker, link, "arm-1")
    try:
        pub.wait_for("publishing")
        replies = subprocess.Popen(broker.client("mosquitto_sub", "operator", "-t",
                                                 "vane/arm-1/reply", "-C", str(len(sets)), "-W",
                                                 "120"),
                                   stdout=subprocess.PIPE, text=True)
        time.sleep(1)  # the subscription is made
        ask = [("viewer", {"id": "v", "rate": 50})] + [("operator", body) for body in sets]
        for user, body in ask:
            subprocess.run(broker.client("mosquitto_pub", user, "-t", "vane/arm-1/set", "-m",
                                         json.dumps(body)), check=True, timeout=30)
            time.sleep(0.3)  # one at a time: each its own change
        out, _ = replies.communicate(timeout=150)
        answers = [json.loads(line) for line in out.splitlines()]
        # The viewer's request never reached the publisher.
        assert [a["id"] for a in answers] == [s["id"] for s in sets]
        for answer, shown in zip(answers, replies_shown):
            assert {k: answer.get(k) for k in shown if k != "settings"} == \
                {k: v for k, v in shown.items() if k != "settings"}, answer
        applied = [s for s, a in zip(sets, answers) if a["ok"]][-1]
        settings = subprocess.run(broker.client("mosquitto_sub", "viewer", "-t",
                                                "vane/arm-1/settings", "-C", "1", "-W", "30"),
                                  capture_output=True, text=True, timeout=60).stdout
        got = json.loads(settings)
        assert got["rate"] == applied["rate"]
        assert sorted(c for c, on in got["channels"].items() if on) == \
            sorted(applied["channels"].split(","))
    finally:
        pub.interrupt()


def forged(run, sequence, frames, counter=30000):
    """A binary batch of `frames` frames of all nine channels, each value 1."""
    out = struct.pack("<2sBBHHIQd", b"VB", 2, 0, 0x1FF, frames, run, sequence, 1.0)
    return out + b"".join(struct.pack("<HIi9H", (counter + i) % 32768, i * 10000, 0, *[1] * 9)
                          for i in range(frames))


def test_a_forged_batch_cannot_make_the_log_drop_real_ones(folder, broker, boards):
    """Another board's account cannot write here at all; a batch sent with
    the board's own (a stolen account) is taken for a stray, and the real
    batches after it all arrive."""
    (link,) = boards(1)
    pub = publisher(folder, broker, link, "arm-1")
    try:
        pub.wait_for("publishing")
        log = subscriber(folder, broker, "arm-1", "-n", "1000")
        got = subprocess.run(broker.client("mosquitto_sub", "viewer", "-t", "vane/arm-1/frames",
                                           "-C", "1", "-W", "30", "-F", "%x"),
                             capture_output=True, text=True, timeout=60, check=True)
        _, _, _, _, _, run, sequence, _ = struct.unpack_from(
            "<2sBBHHIQd", bytes.fromhex(got.stdout.strip()))
        # Junk by the thousand, and a retained status of megabytes.
        subprocess.run(broker.client("mosquitto_pub", "arm-1", "-t", "vane/arm-1/frames", "-l"),
                       input="junk\n" * 5000, text=True, check=True, timeout=60)
        subprocess.run(broker.client("mosquitto_pub", "arm-1", "-t", "vane/arm-1/status", "-r",
                                     "-s"), input=b"x" * 2_000_000, check=True, timeout=60)
        # A copy of a batch the log has, unlike it, goes first.
        for account, payload in (("arm-1", forged(run, sequence, 10)),
                                 ("arm-2", forged(run, sequence + 2, 10)),
                                 ("arm-1", forged(run, sequence + 600, 10)),
                                 ("arm-1", forged(run, 2**64 - 1, 10)),
                                 ("arm-1", forged(run + 1, 0, 65535))):
            subprocess.run(broker.client("mosquitto_pub", account, "-t", "vane/arm-1/frames",
                                         "-s"), input=payload, check=True, timeout=30)
            time.sleep(0.3)
        assert log.process.wait(timeout=120) == 0, log.err()
    finally:
        pub.interrupt()
    table = rows(log.csv)
    fake = [r for r in table[1:] if int(r[0]) >= 30000]
    real = [r for r in table[1:] if int(r[0]) < 30000]
    # One stray of 10 frames got through; the 65,535 frames and the sequence
    # no publisher reaches did not, and arm-2's nothing.
    assert len(fake) == 10, len(fake)
    assert "18446744073709551615" not in log.err()
    assert re.search(r", 0 batches lost on the broker, 0 repeated batches dropped", log.err()), \
        log.err()
    assert "2 refused as beyond what the board could have sent, 1 copies unlike the batch " \
        "taken dropped" in log.err(), log.err()
    # (The broker may drop some of the junk: it queues a thousand or so for a
    # subscriber.) Summed up in a few lines.
    junk = re.search(r"(\d+) batches dropped in all as unreadable", log.err())
    assert junk and int(junk.group(1)) > 500, log.err()
    assert len(log.err().splitlines()) < 30, log.err()
    assert "arm-1 is of an unknown status (2000000 bytes)" in log.err(), log.err()
    counters = [int(r[0]) for r in real]
    assert counters == list(range(counters[0], counters[0] + len(real)))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def test_a_flood_of_requests_leaves_the_stream_running_and_memory_flat(folder, broker, boards):
    """100,000 bad requests on set while a log reads the board: the frames
    keep their pace, the publisher's memory stays put, and valid requests
    sent together after it are answered in order and made as one change."""
    (link,) = boards(1)
    # The sanitizer's quarantine would hold every freed request; keep it small
    # so that the figure is the program's.
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") +
               ":quarantine_size_mb=4")
    pub = Process(folder, "publish-arm-1",
                  vane("-d", link, "publish", "--mqtt", broker.url, "--name", "arm-1",
                       "--mqtt-credentials", broker.credentials("arm-1")), env=env)
    try:
        pub.wait_for("publishing")
        log = subscriber(folder, broker, "arm-1", "-n", "1200")
        time.sleep(2)
        before = rss_kib(pub.process.pid)
        flood = "\n".join(["not json", '{"rate": 5}', '{"gain": 1}', "{}"] * 25000) + "\n"
        subprocess.run(broker.client("mosquitto_pub", "operator", "-t", "vane/arm-1/set", "-l"),
                       input=flood, text=True, check=True, timeout=120)
        time.sleep(1)
        after = rss_kib(pub.process.pid)
        assert after < 2 * before, (before, after)
        assert log.process.wait(timeout=120) == 0, log.err()
        assert "1200 frames of arm-1, 0 counter jumps" in log.err(), log.err()
        table = rows(log.csv)
        check_counters(table, int(table[1][0]), 1200)
        # Read as they came, not held and let go in a burst.
        arrivals = [float(r[1]) for r in table[1:]]
        assert max(b - a for a, b in zip(arrivals, arrivals[1:])) < 1.0
        assert "unanswered so far" in pub.err(), pub.err()

        replies = subprocess.Popen(broker.client("mosquitto_sub", "operator", "-t",
                                                 "vane/arm-1/reply", "-C", "6", "-W", "120"),
                                   stdout=subprocess.PIPE, text=True)
        time.sleep(1)
        asked = "".join(json.dumps({"id": i, "rate": 50 + i}) + "\n" for i in range(6))
        subprocess.run(broker.client("mosquitto_pub", "operator", "-t", "vane/arm-1/set", "-l"),
                       input=asked, text=True, check=True, timeout=60)
        out, _ = replies.communicate(timeout=150)
        answers = [json.loads(line) for line in out.splitlines()]
        assert [a["id"] for a in answers] == list(range(6)), answers
        assert all(a["ok"] and a["settings"]["rate"] == 55 for a in answers[-1:]), answers
        changes = re.findall(r"settings asked on \S+ \((\d+) request", pub.err())
        assert sum(map(int, changes)) == 6 and len(changes) < 6, pub.err()
    finally:
        pub.interrupt()


def retained_status(broker, name):
    done = subprocess.run(broker.client("mosquitto_sub", "viewer", "-t", f"vane/{name}/status",
                                        "-C", "1", "-W", "10"),
                          capture_output=True, text=True, timeout=60)
    return done.stdout.strip()


@pytest.mark.parametrize("how", ["stop", "kill"])
def test_a_broker_restart_or_crash_loses_nothing_the_window_keeps(folder, broker, boards, how):
    """The broker stopped, or killed with -9 (which saves nothing: the log's
    session and what it had queued are gone), while two boards publish: the
    log asks for its gap again. The board with a window of 5 batches cannot
    give most of it, and both sides count the same loss."""
    links = boards(2)
    logs = [subscriber(folder, broker, n) for n in ("small", "large")]
    small = publisher(folder, broker, links[0], "small", "--buffer", "5")
    large = publisher(folder, broker, links[1], "large")
    for p in (small, large):
        p.wait_for("publishing")
    time.sleep(2)
    broker.command(how)
    for p in (small, large):
        p.wait_for("the broker went away")
    time.sleep(4)  # some 40 batches of each board while the broker is away
    # What the logs had before the broker went is written by now: more is
    # what came through the restarted broker.
    written = [os.path.getsize(log.csv) for log in logs]
    broker.command("start")
    for p in (small, large):
        p.wait_for("back on the broker")
    time.sleep(4)
    # Each log reconnects on its own time, up to 4 s apart, later still on a
    # loaded machine: a publisher ended before its log is back leaves no
    # later batch to show the log its gap (after -9 nothing was kept for it).
    for log, size in zip(logs, written):
        wait_until(lambda: os.path.getsize(log.csv) > size, "frames after the restart", 60)
    # The status is the truth again, for a late reader and for the log.
    for name, log in (("small", logs[0]), ("large", logs[1])):
        assert retained_status(broker, name) == "online"
        # (The log reconnects on its own time, up to 4 s apart.)
        wait_until(lambda: re.findall(rf"vane: {name} is (\w+)", log.err())[-1:] == ["online"],
                   "the log's word that " + name + " is online", 30)
    for p in (small, large):
        p.interrupt()
    time.sleep(2)
    for log in logs:
        log.interrupt()
    for p, log in ((small, logs[0]), (large, logs[1])):
        sent = re.search(r"published (\d+) batches \((\d+) frames\), (\d+) sent again on "
                         r"request, (\d+) lost", p.err())
        assert sent, p.err()
        batches, frames, resent, lost = map(int, sent.groups())
        got = re.search(r"(\d+) frames of \S+, \d+ counter jumps \((\d+) frames lost\), (\d+) "
                        r"batches lost on the broker", log.err())
        assert got, log.err()
        received, lost_frames, batches_lost = map(int, got.groups())
        # What the window no longer held is lost, by the same count on both
        # sides; everything else arrived, once and in order.
        assert batches_lost == lost, (p.err(), log.err())
        assert received + lost_frames == frames, (p.err(), log.err())
        # Said, the user names may be; the passwords never.
        assert "secret" not in p.err() + log.err()
        if p is small:
            assert lost > 0 and "the link's buffer was full" in p.err(), p.err()
        else:
            assert lost == 0 and received == frames, (p.err(), log.err())
            check_counters(rows(log.csv), 0, received)


def durable_config():
    """The configuration lines docs/mqtt.md gives for durable sessions."""
    text = read(os.environ["VANE_MQTT_PAGE"])
    section = text[text.index("### A broker for durable sessions"):]
    block = re.search(r"\n\n((?:    .*\n)+)", section).group(1)
    return [line.strip() for line in block.splitlines()
            if line.strip() and not line.strip().startswith("#")]


def test_the_pages_durable_broker_keeps_what_it_had_across_a_crash(folder, boards):
    """The broker set up as docs/mqtt.md says (its store in the test's
    folder) is killed with -9 while a board publishes to a log, the
    publisher killed too so that nobody says anything again: what the
    broker had is back when it is, the board's retained settings among it,
    which a broker saving every 1800 s loses."""
    lines = durable_config()
    assert "persistence true" in lines and "autosave_on_changes true" in lines, lines
    # The tests' broker has persistence on already, its store in its folder.
    broker = Broker("".join(line + "\n" for line in lines if not line.startswith("persistence")))
    try:
        (link,) = boards(1)
        log = subscriber(folder, broker, "arm-1")
        pub = publisher(folder, broker, link, "arm-1")
        pub.wait_for("publishing")
        # Some 150 batches queued for the log's session: past the page's
        # count of changes between two saves.
        wait_until(lambda: os.path.exists(log.csv) and len(rows(log.csv)) > 1500,
                   "the log's frames", 60)
        broker.command("kill")
        pub.kill()
        broker.command("start")
        settings = subprocess.run(broker.client("mosquitto_sub", "viewer", "-t",
                                                "vane/arm-1/settings", "-C", "1", "-W", "10"),
                                  capture_output=True, text=True, timeout=60).stdout
        assert settings and json.loads(settings)["rate"] == 100, settings
        log.interrupt()
    finally:
        broker.close()


def test_a_late_log_from_the_window_starts_with_what_the_publisher_keeps(folder, broker, boards):
    """vane log --mqtt --from-window, started seconds after the publisher:
    its first frames are the board's first, asked for again, none lost."""
    (link,) = boards(1)
    pub = publisher(folder, broker, link, "arm-1")
    try:
        pub.wait_for("publishing")
        time.sleep(4)
        log = subscriber(folder, broker, "arm-1", "--from-window", "-n", "600")
        assert log.process.wait(timeout=120) == 0, log.err()
    finally:
        pub.interrupt()
    check_counters(rows(log.csv), 0, 600)
    asked = re.search(r", 0 batches lost on the broker, .* (\d+) batches asked for again and given",
                      log.err())
    assert asked and int(asked.group(1)) >= 30, log.err()


def test_a_log_back_after_its_publisher_ended_counts_what_it_missed(folder, broker, boards):
    """The log's machine pauses while the broker is killed (its session and
    queue gone) and comes back only after the publisher has ended: no later
    batch shows it the gap, the publisher's retained window does, and what
    nobody can send again any more is counted lost, not passed over."""
    (link,) = boards(1)
    log = subscriber(folder, broker, "arm-1")
    pub = publisher(folder, broker, link, "arm-1")
    try:
        pub.wait_for("publishing")
        wait_until(lambda: os.path.exists(log.csv) and len(rows(log.csv)) > 100,
                   "the log's frames", 60)
        log.process.send_signal(signal.SIGSTOP)
        broker.command("kill")
        broker.command("start")
        pub.wait_for("back on the broker")
        time.sleep(3)  # some 30 batches the log never gets
    finally:
        pub.interrupt()
        log.process.send_signal(signal.SIGCONT)
    # It asks; nobody answers; after 20 s the batches are lost.
    log.wait_for("batches lost so far", 60)
    log.interrupt()
    published = int(re.search(r"published (\d+) batches", pub.err()).group(1))
    lost = int(re.search(r"(\d+) batches lost on the broker", log.err()).group(1))
    assert 25 <= lost < published, (pub.err(), log.err())


def test_a_publisher_the_broker_refuses_says_so(folder, broker, boards):
    """On the viewer's account every message is refused: the publisher says
    so at once and at the end, rather than reporting batches published."""
    (link,) = boards(1)
    pub = Process(folder, "publish-refused",
                  vane("-d", link, "publish", "--mqtt", broker.url, "--name", "arm-1",
                       "--mqtt-credentials", broker.credentials("viewer")))
    pub.wait_for("the broker refused")
    time.sleep(1)
    pub.interrupt()
    said = re.search(r"published (\d+) batches .*; but the broker refused (\d+) messages",
                     pub.err())
    assert said, pub.err()
    batches, refused = map(int, said.groups())
    assert refused >= batches > 0, pub.err()


def test_a_subscriber_sees_the_retained_settings_and_the_last_will(folder, broker, boards):
    (link,) = boards(1)
    pub = publisher(folder, broker, link, "arm-1")
    pub.wait_for("publishing")

    def late_look():
        done = subprocess.run(broker.client("mosquitto_sub", "viewer", "-v", "-t",
                                            "vane/arm-1/settings", "-t", "vane/arm-1/status",
                                            "-C", "2", "-W", "30"),
                              capture_output=True, text=True, timeout=60)
        return dict(line.split(" ", 1) for line in done.stdout.splitlines())

    seen = late_look()
    assert seen["vane/arm-1/status"] == "online"
    assert json.loads(seen["vane/arm-1/settings"])["rate"] == 100
    pub.kill()  # no goodbye: the broker gives its last will
    seen = wait_until(lambda: (lambda s: s if s.get("vane/arm-1/status") == "offline" else None)(
        late_look()), "the last will", 60)
    assert json.loads(seen["vane/arm-1/settings"])["rate"] == 100


def test_the_pages_two_machine_recipe_runs_on_loopback(folder, broker, boards):
    """docs/mqtt.md's recipe, its vane commands as written, with the broker's
    address, the board's device and the credentials files put in."""
    text = read(os.environ["VANE_MQTT_PAGE"])
    recipe = text[text.index("<!-- mqtt recipe -->"):text.index("<!-- end of the mqtt recipe -->")]
    commands = [line.strip() for line in recipe.splitlines() if line.strip().startswith("vane ")]
    assert len(commands) == 2, commands
    (link,) = boards(1)
    put = {"mqtt://broker.lan:1883": broker.url, "/dev/ttyUSB0": link,
           "~/.config/vane/arm-1.mqtt": broker.credentials("arm-1"),
           "~/.config/vane/viewer.mqtt": broker.credentials("viewer"),
           "arm-1.csv": os.path.join(folder, "arm-1.csv")}

    def args(command):
        for key, value in put.items():
            command = command.replace(key, value)
        words = command.split()
        return [VANE, "--timeout", "30", *words[1:]]

    publish, log = commands
    assert " publish " in publish and " log " in log
    sub = Process(folder, "recipe-log", args(log))
    sub.wait_for("waiting for")
    pub = Process(folder, "recipe-publish", args(publish))
    try:
        assert sub.process.wait(timeout=180) == 0, sub.err()
    finally:
        pub.interrupt()
    table = rows(os.path.join(folder, "arm-1.csv"))
    check_counters(table, 0, len(table) - 1)
    assert len(table) - 1 == int(re.search(r"-n (\d+)", log).group(1))
    # Each line the log says starts with the program's name, once.
    said = [line for line in sub.err().splitlines() if line.strip()]
    assert said and all(line.startswith("vane: ") and not line.startswith("vane: vane:")
                        for line in said), said


def test_several_boards_log_into_one_file_in_the_order_of_their_frames_times(folder, boards):
    links = boards(2)
    subprocess.run(vane("-d", links[1], "set", "--channels", "magx,yaw"), check=True,
                   capture_output=True, timeout=120)
    out = os.path.join(folder, "both.csv")
    done = subprocess.run(vane("-d", links[0], "-d", links[1], "log", "-n", "200", "-o", out),
                          capture_output=True, text=True, timeout=180)
    assert done.returncode == 0, done.stderr
    table = rows(out)
    assert table[0] == ["board", "counter", "host_time", "magx", "magy", "magz", "accx", "accy",
                        "accz", "pitch", "roll", "yaw", "frame_time"]
    for link in links:
        mine = [r for r in table[1:] if r[0] == link]
        assert [int(r[1]) for r in mine] == list(range(200))
        assert f"{link}: 200 frames, 0 gaps (0 frames lost)" in done.stderr
    # The second board sends magx and yaw only: the other cells stay empty.
    assert all(r[4] == "" and r[3] != "" and r[11] != "" for r in table[1:] if r[0] == links[1])
    times = [float(r[-1]) for r in table[1:]]
    assert times == sorted(times)


def page_through_the_broker(url):
    """The page in headless Chromium: every control off, saying why; the
    attitude drawn; the plots' axes labelled."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "browser"))
    from harness import Browser  # noqa: E402
    browser = Browser()
    try:
        browser.open(url)
        wait_until(lambda: browser.js("vane.status && vane.status.state === 'streaming' && "
                                      "window.vaneAttitude.shown !== null"),
                   "the page streaming with an attitude", 60)
        for button in ["start", "stop", "apply", "read", "record-start", "record-stop"]:
            assert browser.js(f"document.getElementById('{button}').disabled"), button
            assert "vane/arm-1/set" in browser.js(f"document.getElementById('{button}').title")
        assert "vane/arm-1/set" in browser.text("read-only")
        assert browser.js("[...document.querySelectorAll('#settings input, #settings select')]"
                          ".every((field) => field.disabled)")
        assert browser.text("attitude-note") == ""
        assert browser.text("yaw") not in ("", "–")
        for plot in ["mag", "acc", "att"]:
            labels = browser.js(f"vane.plots.{plot}.axes.map((a) => a.label)")
            assert labels == ["seconds into the run", "counts (0–1023)"], labels
    finally:
        browser.close()


def dashboard(broker):
    """`vane dashboard --mqtt` of arm-1 as the viewer: the process, a function
    that asks its API (method, path, body: status and text), its port and
    its token."""
    import http.client
    dash = subprocess.Popen(vane("dashboard", "--mqtt", broker.url, "--board", "arm-1",
                                 "--mqtt-credentials", broker.credentials("viewer"), "--listen",
                                 "127.0.0.1:0"),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    found = re.search(r"http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)", dash.stdout.readline())
    assert found, dash.stderr.read()
    port, token = int(found.group(1)), found.group(2)

    def ask(method, path, body=None):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        c.request(method, f"{path}?token={token}", body,
                  {"Content-Type": "application/json"} if body else {})
        r = c.getresponse()
        text = r.read().decode()
        c.close()
        return r.status, text

    return dash, ask, port, token


def test_the_dashboard_watches_a_board_through_the_broker_and_refuses_commands(folder, broker,
                                                                              boards):
    """And says so: its controls are off with the reason, the attitude comes
    from the frames (the calibration looked for by the board's name on the
    broker), and the browser's request for an icon is not refused."""
    import http.client
    (link,) = boards(1)
    pub = publisher(folder, broker, link, "arm-1")
    pub.wait_for("publishing")
    dash, ask, port, token = dashboard(broker)
    try:
        def streaming():
            status = json.loads(ask("GET", "/api/status")[1])
            return status if (status["status"]["state"] == "streaming" and
                              status["counts"]["frames"] >= 200) else None

        status = wait_until(streaming, "frames through the broker", 60)
        assert status["status"]["settings"]["rate"] == 100
        assert len(status["status"]["run"]["channels"]) == 9
        assert status["counts"]["lost"] == 0
        assert "vane/arm-1/set" in status["status"]["read_only"]
        assert status["status"]["run"]["attitude"] == ""
        assert 'no calibration for board "arm-1"' in status["status"]["run"]["units"]
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        c.request("GET", "/favicon.ico")  # as a browser asks: no token
        assert c.getresponse().status == 204
        c.close()
        # A retained status of megabytes goes into no answer of the page's.
        subprocess.run(broker.client("mosquitto_pub", "arm-1", "-t", "vane/arm-1/status", "-r",
                                     "-s"), input=b"x" * 2_000_000, check=True, timeout=60)
        wait_until(lambda: "unknown status" in ask("GET", "/api/status")[1], "the status", 30)
        assert len(ask("GET", "/api/status")[1]) < 100_000
        subprocess.run(broker.client("mosquitto_pub", "arm-1", "-t", "vane/arm-1/status", "-r",
                                     "-m", "online"), check=True, timeout=60)
        code, text = ask("POST", "/api/settings", json.dumps({"rate": 50}))
        assert code == 409 and "vane/arm-1/set" in text, text
        # Watching is enough to calibrate: the frames' counts go into the
        # session; a board that never left one pose is refused with why.
        code, text = ask("POST", "/api/calibration/start", json.dumps({"poses": 6}))
        assert code == 200, text
        wait_until(lambda: json.loads(ask("GET", "/api/calibration")[1])["seconds"] >= 2,
                   "the calibration's frames through the broker", 60)
        code, text = ask("POST", "/api/calibration/save", "{}")
        assert code == 409 and "no calibration made: " in text, text
        assert ask("POST", "/api/calibration/cancel", "{}")[0] == 200
        # The page's stream carries the frames, their counters one after another.
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        c.request("GET", f"/api/events?token={token}")
        r = c.getresponse()
        data = ""
        while "\ndata: " not in data or not data.endswith("\n\n"):
            data += r.read1(65536).decode()
        c.close()
        tick = json.loads(data.split("\ndata: ", 1)[1].split("\n", 1)[0])
        counters = tick["frames"][0]["counter"]
        assert counters and counters == list(range(counters[0], counters[0] + len(counters)))
        # The quaternion, the three angles and the filter's flags.
        assert len(tick["frames"][0]["attitude"]) == 8
        assert len(tick["frames"][0]["units"]) == 9
        page_through_the_broker(f"http://127.0.0.1:{port}/?token={token}")
    finally:
        dash.send_signal(signal.SIGINT)
        dash.wait(timeout=60)
        pub.interrupt()


def test_the_dashboard_follows_the_board_s_status_across_a_broker_restart(folder, broker,
                                                                           boards):
    """The broker stops (saying the publisher's last will) and comes back:
    the page streams again with the board online, and says so when the
    publisher then ends."""
    (link,) = boards(1)
    pub = publisher(folder, broker, link, "arm-1")
    pub.wait_for("publishing")
    dash, ask, _, _ = dashboard(broker)

    def status():
        return json.loads(ask("GET", "/api/status")[1])

    try:
        before = wait_until(lambda: (lambda s: s if s["status"]["state"] == "streaming" and
                                     s["counts"]["frames"] >= 100 else None)(status()),
                            "frames through the broker", 60)["counts"]["frames"]
        broker.command("stop")
        broker.command("start")
        back = wait_until(lambda: (lambda s: s if s["status"]["state"] == "streaming" and
                                   s["counts"]["frames"] >= before + 200 else None)(status()),
                          "frames through the restarted broker", 60)
        assert back["status"]["message"] == "", back["status"]
        assert retained_status(broker, "arm-1") == "online"
    finally:
        pub.interrupt()
    try:
        gone = wait_until(lambda: (lambda s: s if s["status"]["state"] != "streaming" else None)(
            status()), "the page's word that arm-1 is offline", 30)
        assert gone["status"]["message"] == "arm-1 is offline", gone["status"]
    finally:
        dash.send_signal(signal.SIGINT)
        dash.wait(timeout=60)


def test_a_replay_is_published_as_the_board_was(folder, broker, boards):
    (link,) = boards(1)
    subprocess.run(vane("-d", link, "set", "--channels", "all", "--rate", "100"), check=True,
                   capture_output=True, timeout=120)
    recorded = os.path.join(folder, "run.csv")
    subprocess.run(vane("-d", link, "log", "-n", "300", "-o", recorded), check=True,
                   capture_output=True, timeout=120)
    # The replay publishes under a board's name, with that board's account.
    log = subscriber(folder, broker, "b2", "-n", "300")
    pub = Process(folder, "publish-replayed",
                  vane("publish", "--replay", recorded, "--speed", "5", "--mqtt", broker.url,
                       "--name", "b2", "--mqtt-credentials", broker.credentials("b2")))
    try:
        assert log.process.wait(timeout=120) == 0, log.err()
        # The publisher ends with the recording, as a board's run would not.
        assert pub.process.wait(timeout=60) == 0, pub.err()
    finally:
        pub.kill()
    assert "has ended" in pub.err(), pub.err()
    assert re.search(r"published \d+ batches \(300 frames\), 0 sent again on request, 0 lost",
                     pub.err()), pub.err()
    got, want = rows(log.csv), rows(recorded)
    assert got[0] == want[0]
    assert [r[:1] + r[2:-1] for r in got[1:]] == [r[:1] + r[2:-1] for r in want[1:]]
