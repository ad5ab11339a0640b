"""Many boards through one broker (`make bench-mqtt`): BOARDS emulated boards
(100 Hz, nine channels), each published by `vane publish` to one Mosquitto
broker on loopback for SECONDS, read by one mosquitto_sub that stamps each
batch as it comes. Prints per board the frames received over those sent,
the end-to-end latency (a frame's arrival at its publisher to its batch's
arrival at the subscriber, so the 0.1 s batching is in it) as median and
99th percentile, the same from each batch's last frame (the broker's and
the clients' part alone), and the broker's and the publishers' CPU time per
second.

Usage: mqtt_bench.py --emu VANE_EMU --image VANE_ELF --vane VANE [--seconds 60] [--boards 20]"""
import argparse
import os
import re
import signal
import socket
import statistics
import struct
import subprocess
import tempfile
import time


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def batches(line):
    """(receipt time, topic, run, sequence, [frame arrivals]) of one mosquitto_sub line."""
    stamp, topic, payload = line.split(" ", 2)
    p = bytes.fromhex(payload.strip())
    _, _, _, mask, count, run, sequence, first = struct.unpack_from("<2sBBHHIQd", p)
    n = bin(mask).count("1")
    size = 10 + 2 * n
    arrivals = []
    for i in range(count):
        offset, late = struct.unpack_from("<Ii", p, 28 + i * size + 2)
        arrivals.append(first + offset * 1e-6 + late * 1e-6)
    return float(stamp), topic, run, sequence, arrivals


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--emu", required=True)
    parser.add_argument("--image", required=True)
    parser.add_argument("--vane", required=True)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--boards", type=int, default=20)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="vane-mqtt-bench-")
    port = free_port()
    with open(os.path.join(folder, "mosquitto.conf"), "w") as conf:
        conf.write(f"listener {port} 127.0.0.1\nallow_anonymous true\nmax_queued_messages 100000\n")
        if os.geteuid() == 0:
            conf.write("user root\n")
    broker = subprocess.Popen(["mosquitto", "-c", os.path.join(folder, "mosquitto.conf")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    emus, pubs = [], []
    try:
        time.sleep(0.5)
        sub_out = open(os.path.join(folder, "sub.txt"), "w")
        sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-q", "1",
                                "-t", "vane/+/frames", "-F", "%U %t %x"], stdout=sub_out)
        for i in range(args.boards):
            link = os.path.join(folder, f"board{i}")
            emus.append(subprocess.Popen(
                [args.emu, args.image, "--uart0", "none", "--uart1", "pty:" + link, "--bt", "on",
                 "--flash", os.path.join(folder, f"flash{i}")],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        for i in range(args.boards):
            link = os.path.join(folder, f"board{i}")
            while not os.path.exists(link):
                time.sleep(0.05)
            err = open(os.path.join(folder, f"pub{i}.err"), "w")
            pubs.append(subprocess.Popen(
                [args.vane, "-d", link, "--timeout", "30", "publish", "--mqtt",
                 f"mqtt://127.0.0.1:{port}", "--name", f"b{i}"],
                stdout=subprocess.DEVNULL, stderr=err, env=dict(os.environ, VANE_MQTT_USERNAME="")))
        time.sleep(3)
        cpu0 = [cpu_seconds(broker.pid)] + [cpu_seconds(p.pid) for p in pubs]
        t0 = time.monotonic()
        time.sleep(args.seconds)
        cpu1 = [cpu_seconds(broker.pid)] + [cpu_seconds(p.pid) for p in pubs]
        elapsed = time.monotonic() - t0
        for p in pubs:
            p.send_signal(signal.SIGINT)
        for p in pubs:
            p.wait(timeout=60)
        time.sleep(2)
        sub.terminate()
        sub.wait(timeout=30)
        sub_out.close()
    finally:
        for e in emus:
            e.terminate()
            e.wait(timeout=30)
        broker.terminate()
        broker.wait(timeout=30)

    seen, latency, received, batch_latency = set(), {}, {}, []
    with open(os.path.join(folder, "sub.txt")) as f:
        for line in f:
            stamp, topic, run, sequence, arrivals = batches(line)
            name = topic.split("/")[1]
            if (name, run, sequence) in seen:
                continue
            seen.add((name, run, sequence))
            received[name] = received.get(name, 0) + len(arrivals)
            latency.setdefault(name, []).extend(stamp - a for a in arrivals)
            if arrivals:
                batch_latency.append(stamp - arrivals[-1])
    print(f"{args.boards} boards x 100 Hz x 9 channels through one broker, {args.seconds:.0f} s")
    print(f"{'board':<7}{'sent':>8}{'received':>10}{'ratio':>9}{'median ms':>11}{'p99 ms':>9}")
    everything = []
    for i in range(args.boards):
        name = f"b{i}"
        text = open(os.path.join(folder, f"pub{i}.err")).read()
        sent = int(re.search(r"published \d+ batches \((\d+) frames\)", text).group(1))
        got = received.get(name, 0)
        lat = sorted(latency.get(name, [0]))
        everything += lat
        print(f"{name:<7}{sent:>8}{got:>10}{got / sent if sent else 0:>9.4f}"
              f"{1e3 * statistics.median(lat):>11.1f}{1e3 * lat[int(0.99 * (len(lat) - 1))]:>9.1f}")
    everything.sort()
    print(f"all    latency median {1e3 * statistics.median(everything):.1f} ms, p99 "
          f"{1e3 * everything[int(0.99 * (len(everything) - 1))]:.1f} ms")
    batch_latency.sort()
    print(f"from a batch's last frame: median {1e3 * statistics.median(batch_latency):.1f} ms, "
          f"p99 {1e3 * batch_latency[int(0.99 * (len(batch_latency) - 1))]:.1f} ms")
    broker_cpu = (cpu1[0] - cpu0[0]) / elapsed
    pub_cpu = [(b - a) / elapsed for a, b in zip(cpu0[1:], cpu1[1:])]
    print(f"CPU: broker {100 * broker_cpu:.1f} % of a core; publishers {100 * sum(pub_cpu):.1f} % "
          f"in all, {100 * statistics.mean(pub_cpu):.2f} % each on average")


if __name__ == "__main__":
    main()
