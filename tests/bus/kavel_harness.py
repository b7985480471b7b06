"""Helpers for Kavel's end-to-end tests: Kavel as a real process, and a bus peer that speaks the
Ivy framing by hand over real loopback sockets, so the agent is not only tested against the
project's own bus library."""

import os
import resource
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time

BIN = os.environ.get("KAVEL_BIN_DIR", "")
FIXTURES = os.environ.get("KAVEL_FIXTURE_DIR", "")
SOURCE = os.environ.get("KAVEL_SOURCE_DIR", "")
BUS_HOST = "127.255.255.255"


class BusPeer:
    """One Ivy peer: hears hellos on the bus port, connects to the agent that sent one, and
    exchanges frames `<type> <id>\\x02<body>\\n`."""

    def __init__(self, port, name="Probe"):
        self.port = port
        self.name = name
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        self.udp.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        self.udp.bind((BUS_HOST, port))
        self.tcp = None
        self.buffer = b""
        self.peer_regexps = {}
        self.early = []

    def close(self):
        self.udp.close()
        if getattr(self, "listener", None):
            self.listener.close()
        if self.tcp:
            self.tcp.close()

    def wait_hello(self, timeout=20.0):
        """Returns the fields of the first hello heard: (version, port, agent_id, name)."""
        self.udp.settimeout(timeout)
        data, _ = self.udp.recvfrom(4096)
        fields = data.decode("latin-1").rstrip("\n").split(" ", 3)
        return fields

    def connect(self, tcp_port, regexps=()):
        self.tcp = socket.create_connection(("127.0.0.1", tcp_port), timeout=10)
        self.tcp.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # A listening port of our own, so that the agent tells its peers apart.
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        frames = [f"6 {self.listener.getsockname()[1]}\x02{self.name}\n"]
        frames += [f"1 {i}\x02{r}\n" for i, r in enumerate(regexps)]
        frames.append("5 0\x02\n")
        self.send_raw("".join(frames))

    def join(self, regexps=(), timeout=20.0, subscriptions=3):
        """Waits for the agent's hello, connects and handshakes; returns the agent's handshake
        frames. An agent may subscribe just after its hello, so this also waits until it has
        announced `subscriptions` expressions; other frames read meanwhile stay queued."""
        hello = self.wait_hello(timeout)
        self.agent_port = int(hello[1])
        self.connect(self.agent_port, regexps)
        frames = []
        others = []  # kept aside, not in self.early, which read_frame would hand back at once
        ended = False
        while not ended or len(self.peer_regexps) < subscriptions:
            frame = self.read_frame(timeout)
            if frame[0] in (1, 4, 5, 6):
                frames.append(frame)
            else:
                others.append(frame)
            ended = ended or frame[0] == 5
        self.early.extend(others)
        return frames

    def handled(self, ident=77):
        """Returns once the agent has handled every frame sent before: it answers a Ping only
        after them. Frames read meanwhile stay queued."""
        self.send_raw(f"9 {ident}\x02\n")
        seen = []
        while (frame := self.read_frame()) != (10, ident, ""):
            seen.append(frame)
        self.early = seen + self.early

    def send_raw(self, text):
        self.tcp.sendall(text.encode("latin-1") if isinstance(text, str) else text)

    def send_text(self, text):
        """Routes `text` as a sender does: one Msg per matching expression of the agent. Returns
        how many were sent."""
        sent = 0
        raw = text.encode("latin-1")
        for rid, rx in sorted(self.peer_regexps.items()):
            m = rx.search(raw)
            if m is None:
                continue
            body = b"".join((g or b"") + b"\x03" for g in m.groups())
            self.send_raw(b"2 %d\x02" % rid + body + b"\n")
            sent += 1
        return sent

    def read_frame(self, timeout=20.0):
        """Returns (type, id, body) of the next frame; raises TimeoutError. Subscriptions are
        recorded as they pass."""
        if self.early:
            return self.early.pop(0)
        frame = self._read_frame(timeout)
        if frame[0] == 1:
            self.peer_regexps[frame[1]] = re.compile(frame[2].encode("latin-1"), re.DOTALL)
        elif frame[0] == 4:
            self.peer_regexps.pop(frame[1], None)
        return frame

    def _read_frame(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no frame from the agent")
            ready, _, _ = select.select([self.tcp], [], [], left)
            if not ready:
                continue
            chunk = self.tcp.recv(65536)
            if not chunk:
                raise EOFError("the agent closed the connection")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        head, body = line.split(b"\x02", 1)
        kind, ident = head.split(b" ")
        return int(kind), int(ident), body.decode("latin-1")

    def read_message(self, timeout=20.0):
        """The next Msg frame as (id, [groups]), skipping other frames."""
        while True:
            kind, ident, body = self.read_frame(timeout)
            if kind == 2:
                fields = body.split("\x03")
                if fields and fields[-1] == "":
                    fields.pop()
                return ident, fields


def tone_library_dir():
    return os.path.join(FIXTURES, "tone")


class Kavel:
    """Kavel started as a process in a working folder of its own, in console mode."""

    def __init__(self, port, args=(), lib_dir=None, with_silence=True, env=None, audio=None,
                 work=None, descriptors=None):
        """`work`: the folder of another Kavel, shared with it (it then removes the folder)."""
        self.owns_work = work is None
        self.work = work or tempfile.mkdtemp(prefix="kavel-e2e-")
        if with_silence and self.owns_work:
            os.makedirs(os.path.join(self.work, "Pho"))
            shutil.copy(os.path.join(SOURCE, "resources", "Pho", "silence.pho"),
                        os.path.join(self.work, "Pho", "silence.pho"))
        self.stderr_path = os.path.join(self.work, f"stderr-{port}.txt")
        full_env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        if lib_dir:
            full_env["LD_LIBRARY_PATH"] = lib_dir
        full_env.update(env or {})
        self.audio = os.path.join(self.work, "played.raw")
        device = audio or f"file:FILE={self.audio},FORMAT=raw"
        argv = [os.path.join(BIN, "kavel"), "-b", f"{BUS_HOST}:{port}",
                "-audio", device] + list(args)
        self.stderr_file = open(self.stderr_path, "w")
        # `descriptors`: (soft, hard) limits on open files for Kavel alone.
        limit = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, descriptors)) \
            if descriptors else None
        self.process = subprocess.Popen(argv, cwd=self.work, env=full_env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=self.stderr_file, preexec_fn=limit)

    def path(self, name):
        return os.path.join(self.work, name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def stderr(self):
        self.stderr_file.flush()
        with open(self.stderr_path, errors="replace") as f:
            return f.read()

    def stop(self, timeout=20.0):
        """Ends Kavel with SIGTERM and returns its exit code."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        return self.wait(timeout)

    def wait(self, timeout=20.0):
        try:
            return self.process.wait(timeout)
        finally:
            self.stderr_file.close()

    def cleanup(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.owns_work:
            shutil.rmtree(self.work, ignore_errors=True)


def wave_samples(path):
    """The 16-bit samples of a mono WAV file, as many as its header declares."""
    import array
    import struct
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[36:40] != b"data":
        raise ValueError(f"{path} is not a canonical WAV file")
    size = struct.unpack("<I", data[40:44])[0]
    samples = array.array("h")
    samples.frombytes(data[44:44 + size])
    return samples


def pho2wav_phonemes(text, *args):
    """The phoneme lines pho2wav --text gives for `text`."""
    return subprocess.run([os.path.join(BIN, "pho2wav"), "--text", text, *args, "--phonemes"],
                          check=True, capture_output=True).stdout


def wait_for(predicate, timeout=20.0, step=0.01):
    """Polls `predicate` until it holds; a file it reads that is not there yet counts as not yet."""
    def holds():
        try:
            return predicate()
        except OSError:
            return False

    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if holds():
            return True
        time.sleep(step)
    return holds()


class PulseNullSink:
    """A PulseAudio daemon of the test's own with a real-time null sink as default, and a
    recorder on its monitor: what was really played, paced as a listener hears it."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kavel-pulse-")
        for sub in ("runtime", "state"):
            os.makedirs(os.path.join(self.dir, sub), mode=0o700)
        self.env = dict(os.environ,
                        PULSE_RUNTIME_PATH=os.path.join(self.dir, "runtime"),
                        PULSE_STATE_PATH=os.path.join(self.dir, "state"),
                        PULSE_SERVER="unix:" + os.path.join(self.dir, "native"))
        self.daemon = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "--log-target=file:" + os.path.join(self.dir, "pulse.log"),
             "-L", "module-native-protocol-unix socket=%s auth-anonymous=1"
             % os.path.join(self.dir, "native"),
             "-L", "module-null-sink sink_name=kavel_null rate=16000 channels=1 norewinds=1"],
            env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        ok = wait_for(lambda: subprocess.call(["pactl", "info"], env=self.env,
                                              stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL) == 0, 10, 0.05)
        if not ok:
            raise RuntimeError("pulseaudio did not start")
        self.recording = os.path.join(self.dir, "rec.raw")
        self.recorder = None

    def record(self):
        self.recorder = subprocess.Popen(
            ["parecord", "-d", "kavel_null.monitor", "--rate=16000", "--channels=1",
             "--format=s16le", "--latency-msec=20", "--file-format=raw", self.recording],
            env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        time.sleep(0.3)

    def stop_recording(self):
        self.recorder.send_signal(signal.SIGINT)
        self.recorder.wait(10)
        with open(self.recording, "rb") as f:
            return f.read()

    def close(self):
        for p in (self.recorder, self.daemon):
            if p and p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


def tone_frames(raw, frame=320):
    """The pitch of each 20 ms frame of 16 kHz s16le audio, from zero crossings (0 for silence)."""
    import array
    samples = array.array("h")
    samples.frombytes(raw[: len(raw) // 2 * 2])
    pitches = []
    for start in range(0, len(samples) - frame + 1, frame):
        chunk = samples[start:start + frame]
        quarters = [chunk[q:q + frame // 4] for q in range(0, frame, frame // 4)]
        # A frame that is partly silent would read as a lower pitch: count only full frames.
        if min(max(abs(s) for s in q) for q in quarters) < 1000:
            pitches.append(0)
            continue
        crossings = sum(1 for a, b in zip(chunk, chunk[1:]) if (a < 0) != (b < 0))
        pitches.append(crossings * 16000 / (2 * frame))
    return pitches
