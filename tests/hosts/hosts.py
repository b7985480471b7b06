"""A small lab for Kavel's multi-host tests: hosts that are network namespaces joined by a bridge
on a test subnet of their own, 10.47.17.0/24 (bus address 10.47.17.255). The bridge lives in the
network namespace the test runs in, which ctest makes private (`unshare -n`), so no packet can
leave it. Each host is a namespace held by a sleeping process; programs run in it with nsenter.
Everything started here is stopped by PID."""

import json
import os
import queue
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

BIN = os.environ.get("KAVEL_BIN_DIR", "")
SOURCE = os.environ.get("KAVEL_SOURCE_DIR", "")
SUBNET = "10.47.17"
BROADCAST = SUBNET + ".255"
# How long a test waits for something that must happen; generous, sanitizer builds are slow.
PATIENCE = 60.0


def run(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class Host:
    def __init__(self, lab, index):
        self.lab = lab
        self.index = index
        self.ip = f"{SUBNET}.{index}"
        self.port_name = f"kh{index}"  # the bridge's side of the host's cable
        self.holder = subprocess.Popen(["unshare", "-n", "sleep", "3600"])
        # unshare has made the namespace once /proc shows it differs from ours.
        mine = os.readlink("/proc/self/ns/net")
        for _ in range(500):
            try:
                if os.readlink(f"/proc/{self.holder.pid}/ns/net") != mine:
                    break
            except FileNotFoundError:
                pass
            time.sleep(0.01)
        run("ip", "link", "add", self.port_name, "type", "veth", "peer", "name", "eth0",
            "netns", str(self.holder.pid))
        run("ip", "link", "set", self.port_name, "master", lab.bridge, "up")
        self.ip_cmd("link", "set", "lo", "up")
        self.ip_cmd("addr", "add", f"{self.ip}/24", "broadcast", BROADCAST, "dev", "eth0")
        self.ip_cmd("link", "set", "eth0", "up")

    def command(self, argv):
        return ["nsenter", "-t", str(self.holder.pid), "-n", "--"] + list(argv)

    def ip_cmd(self, *args):
        run(*self.command(["ip"] + list(args)))

    def drop(self, percent):
        """Drops this percentage of the packets to and from this host in the network, at the
        bridge (100: a partition; 0 heals it). The host itself sees nothing but silence."""
        self.lab.set_drop(self.port_name, percent)

    def link(self, up):
        """The cable itself, unplugged at the bridge: the host hears nothing and says nothing."""
        run("ip", "link", "set", self.port_name, "up" if up else "down")

    def connections(self):
        """The established TCP connections of this host, as (local, remote) address pairs."""
        out = subprocess.run(self.command(["ss", "-Htn", "state", "established"]),
                             check=True, capture_output=True, text=True).stdout
        pairs = []
        for line in out.splitlines():
            fields = line.split()
            pairs.append((fields[-2], fields[-1]))
        return pairs

    def listeners(self):
        out = subprocess.run(self.command(["ss", "-Htlnp"]), check=True, capture_output=True,
                             text=True).stdout
        return out.splitlines()

    def close(self):
        self.holder.kill()
        self.holder.wait()


class Agent:
    """A program on a host whose standard output is read line by line into a queue, each line
    with the time it arrived."""

    def __init__(self, host, argv, cwd=None, stdin=False, env=None):
        self.host = host
        env = dict(os.environ, **(env or {}))
        env.pop("DISPLAY", None)
        self.process = subprocess.Popen(
            host.command(argv), cwd=cwd, env=env, text=True, bufsize=1,
            stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.stderr = []
        threading.Thread(target=self._read, args=(self.process.stdout, self.lines.put),
                         daemon=True).start()
        threading.Thread(target=self._read, args=(self.process.stderr, self.stderr.append),
                         daemon=True).start()

    @staticmethod
    def _read(stream, put):
        for line in stream:
            put((time.monotonic(), line.rstrip("\n")))

    def write(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def signal(self, number):
        self.process.send_signal(number)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGCONT)
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode


class Probe(Agent):
    """busprobe on a host, printing JSON events; it sends each line written to it."""

    def __init__(self, host, name, bus, regexps=()):
        super().__init__(host, [os.path.join(BIN, "busprobe"), "-b", bus, "-n", name, "--json"]
                         + list(regexps), stdin=True)
        self.name = name
        self.events = []  # (time, event) in arrival order, all that were taken from the queue

    def next_event(self, timeout):
        arrived, line = self.lines.get(timeout=timeout)
        event = (arrived, json.loads(line))
        self.events.append(event)
        return event

    def wait_for(self, predicate, timeout=PATIENCE, what="an event"):
        """Returns the first (time, event) that satisfies predicate, keeping all events seen.
        `what` names it in the failure: a string, or a function called then, for what it says
        about the events seen by that time."""
        for arrived, event in self.events:
            if predicate(event):
                return arrived, event
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                what = what() if callable(what) else what
                raise AssertionError(f"{self.name}: no {what} within {timeout} s; "
                                     f"stderr: {''.join(l for _, l in self.stderr[-5:])}")
            try:
                arrived, event = self.next_event(left)
            except queue.Empty:
                continue
            if predicate(event):
                return arrived, event

    def wait_connected(self, name):
        return self.wait_for(lambda e: e["event"] == "connected" and e["name"] == name,
                             what=f"connection of {name}")

    def wait_disconnected(self, name, after=0.0, timeout=PATIENCE):
        for arrived, event in self.events:
            if arrived >= after and event["event"] == "disconnected" and event["name"] == name:
                return arrived, event
        return self.wait_for(lambda e: e["event"] == "disconnected" and e["name"] == name,
                             timeout=timeout, what=f"loss of {name}")

    def messages(self):
        return [e["args"][0] for _, e in self.events if e["event"] == "message"]

    def drain(self, seconds):
        """Takes in what arrives for this long."""
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            try:
                self.next_event(left)
            except queue.Empty:
                pass

    def wait_messages(self, count, timeout=PATIENCE):
        self.wait_for(lambda e: len(self.messages()) >= count, timeout=timeout,
                      what=lambda: f"{count} messages ({self.seen()})")

    def seen(self):
        """What arrived so far, for a failure's message: the messages and the peer events."""
        texts = self.messages()
        peers = [(e["event"], e["name"]) for _, e in self.events
                 if e["event"] in ("connected", "disconnected")]
        return f"have {len(texts)}: {texts[:3]}...{texts[-3:]}; peer events {peers}"


class Lab:
    """A bridge and N hosts; Kavel can run on any of them with its work folder and sound file."""

    def __init__(self, count, port):
        self.bus = f"{BROADCAST}:{port}"
        self.bridge = "kbr0"
        self.tmp = tempfile.mkdtemp(prefix="kavel-hosts.")
        run("ip", "link", "set", "lo", "up")
        run("ip", "link", "add", self.bridge, "type", "bridge")
        run("ip", "link", "set", self.bridge, "up")
        self.hosts = [None]  # hosts[1] is 10.47.17.1
        self.drops = {}
        self.agents = []
        try:
            for i in range(1, count + 1):
                self.hosts.append(Host(self, i))
        except Exception:
            self.close()
            raise

    def set_drop(self, port, percent):
        self.drops[port] = percent
        subprocess.run(["nft", "delete", "table", "bridge", "fault"], stderr=subprocess.DEVNULL)
        rules = []
        for name, p in self.drops.items():
            if p > 0:
                verdict = "counter drop" if p >= 100 else f"numgen random mod 100 < {p} counter drop"
                rules += [f'iifname "{name}" {verdict}', f'oifname "{name}" {verdict}']
        if rules:
            script = ("table bridge fault {\n chain cable {\n"
                      "  type filter hook forward priority 0;\n"
                      + "".join(f"  {rule}\n" for rule in rules) + " }\n}\n")
            subprocess.run(["nft", "-f", "-"], input=script.encode(), check=True)

    def dropped(self):
        """How many packets the faults have dropped so far."""
        out = subprocess.run(["nft", "list", "table", "bridge", "fault"], capture_output=True,
                             text=True).stdout
        return sum(int(n) for n in re.findall(r"packets (\d+)", out))

    def probe(self, host, name, regexps=()):
        agent = Probe(self.hosts[host], name, self.bus, regexps)
        self.agents.append(agent)
        return agent

    def kavel(self, host):
        """Kavel on a host, in a work folder of its own, playing into the ALSA device "tap",
        which writes each sound into a file of its own in sound_dir."""
        work = os.path.join(self.tmp, f"kavel{host}-{len(self.agents)}")
        self.sound_dir = os.path.join(work, "sound")
        os.makedirs(os.path.join(work, "Pho"))
        os.makedirs(self.sound_dir)
        shutil.copy(os.path.join(SOURCE, "resources", "Pho", "silence.pho"),
                    os.path.join(work, "Pho"))
        with open(os.path.join(work, ".asoundrc"), "w") as config:
            config.write(f'pcm.tap {{ type file; slave.pcm "null"; format "raw"; '
                         f'file "{self.sound_dir}/sound.raw"; truncate false }}\n')
        agent = Agent(self.hosts[host], [os.path.join(BIN, "kavel"), "-b", self.bus, "-audio",
                                         "tap"], cwd=work, env={"HOME": work})
        self.agents.append(agent)
        return agent

    def sound_bytes(self):
        return sum(e.stat().st_size for e in os.scandir(self.sound_dir))

    def close(self):
        for agent in self.agents:
            agent.stop()
        for host in self.hosts[1:]:
            host.close()
        subprocess.run(["ip", "link", "del", self.bridge], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.tmp, ignore_errors=True)


# Sequence numbers travel as phonemes, one French vowel per digit, so that Kavel speaks them.
DIGITS = ["a", "e", "i", "o", "u", "y", "E", "O", "2", "9"]


def phonemes(number):
    return " ".join(DIGITS[int(d)] for d in str(number))


def number(text):
    return int("".join(str(DIGITS.index(p)) for p in text.split()))
