#!/usr/bin/env python3
"""Speech events against what is really heard. Kavel plays through ALSA's pulse plugin to a
PulseAudio null sink of this run's own (real time); a recorder on the sink's monitor and a bus peer
stamp what they get on CLOCK_MONOTONIC. Non-silent means above 0.5 % of full scale.

Figures: the time between Kavel Begin / Kavel End arriving at the peer and the first / last
non-silent sample at the sink (positive: the event comes after the sound), each Kavel Phoneme
against its start in the recording (the first sample plus the timeline's START), the seed's only
cue (the viseme message) against the first sample, and the time from sending Kavel Stop to the
last non-silent sample. Nothing is tuned here: the position is read every 5 ms by design.

    bench/bus/speech_events.py [--bin build/bin] [--messages 100] [--stops 30] [--port 24795]
        [--library-dir DIR]

Run it inside a network namespace of its own (`unshare -n`, loopback up)."""

import argparse
import array
import os
import random
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "bus"))
import kavel_harness  # noqa: E402
from kavel_harness import BusPeer, Kavel, PulseNullSink  # noqa: E402

RATE = 16000
THRESHOLD = 32768 * 0.005
EVENTS = "^(Kavel (?:Timeline|Begin|Phoneme|End|Cancelled|Status) .*)"
VISEMES = "^Ombra Visemes=(.*)"
VOWELS = "a e i o u a~ o~".split()
SYMBOLS = VOWELS + "b d g l m n R s v z p t k f S Z".split()


class MonitorRecorder:
    """parec on the monitor, read as it comes; each chunk's arrival stamped. The sample clock is
    mapped to CLOCK_MONOTONIC by the earliest arrival each chunk allows (the lower envelope), so
    the recorder's own scheduling delays drop out."""

    def __init__(self, env):
        self.process = subprocess.Popen(
            ["parec", "-d", "kavel_null.monitor", "--rate=16000", "--channels=1",
             "--format=s16le", "--latency-msec=2", "--process-time-msec=2", "--raw"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
        self.samples = array.array("h")
        self.offset = None  # monotonic time of sample 0
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        pending = b""
        while True:
            chunk = os.read(self.process.stdout.fileno(), 640)
            now = time.monotonic()
            if not chunk:
                return
            pending += chunk
            whole = len(pending) // 2 * 2
            with self.lock:
                self.samples.frombytes(pending[:whole])
                start = now - len(self.samples) / RATE
                self.offset = start if self.offset is None else min(self.offset, start)
            pending = pending[whole:]

    def time_of(self, index):
        return self.offset + index / RATE

    def index_of(self, t):
        return max(0, int((t - self.offset) * RATE))

    def loud_between(self, t0, t1):
        """First and last non-silent sample times in [t0, t1), or None."""
        with self.lock:
            a, b = self.index_of(t0), min(self.index_of(t1), len(self.samples))
            loud = [i for i in range(a, b) if abs(self.samples[i]) > THRESHOLD]
        if not loud:
            return None
        return self.time_of(loud[0]), self.time_of(loud[-1] + 1)

    def close(self):
        self.process.terminate()
        self.process.wait(5)


class Peer:
    def __init__(self, port):
        self.bus = BusPeer(port)
        self.bus.join((VISEMES, EVENTS))

    def send(self, text):
        self.bus.send_text(text)
        return time.monotonic()

    def next(self, timeout=30):
        ident, groups = self.bus.read_message(timeout)
        return time.monotonic(), ("Ombra Visemes=" if ident == 0 else "") + groups[0]

    def until(self, predicate, timeout=30):
        seen = []
        while True:
            stamp, text = self.next(timeout)
            seen.append((stamp, text))
            if predicate(text):
                return seen


def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(q * (len(values) - 1))))]


def summary(name, values_ms):
    absolute = [abs(v) for v in values_ms]
    print(f"{name}: n={len(values_ms)} median {statistics.median(values_ms):+.1f} ms, "
          f"|skew| p50 {pct(absolute, 0.5):.1f} ms p99 {pct(absolute, 0.99):.1f} ms "
          f"(min {min(values_ms):+.1f}, max {max(values_ms):+.1f})")


def wait_idle(peer):
    while True:
        peer.send("Kavel Status?")
        seen = peer.until(lambda t: t.startswith("Kavel Status "))
        if seen[-1][1].startswith("Kavel Status idle"):
            return
        time.sleep(0.05)


def measure_messages(peer, recorder, count, rng, first_number=1):
    begin, end, phonemes, visemes = [], [], [], []
    for number in range(first_number, first_number + count):
        # A vowel first: a stop consonant's closure would be silent, and its burst heard later
        # than its first sample.
        text = " ".join([rng.choice(VOWELS)] +
                        [rng.choice(SYMBOLS) for _ in range(rng.randint(3, 11))])
        sent = peer.send("Tevra Phonemes=" + text)
        seen = peer.until(lambda t, n=number: t == f"Kavel End {n}")
        wait_idle(peer)
        time.sleep(0.15)
        loud = recorder.loud_between(sent, time.monotonic())
        if loud is None:
            print(f"message {number}: nothing heard", file=sys.stderr)
            continue
        first, last = loud
        times = {t.split(" ")[1] if t.startswith("Kavel ") else "Viseme": s for s, t in seen
                 if not t.startswith("Kavel Phoneme")}
        timeline = next(t for _, t in seen if t.startswith("Kavel Timeline")).split(" ")[3:]
        starts = [int(timeline[i + 1]) for i in range(0, len(timeline), 3)]
        begin.append((times["Begin"] - first) * 1000)
        end.append((times["End"] - last) * 1000)
        visemes.append((times["Viseme"] - first) * 1000)
        for stamp, t in seen:
            if t.startswith("Kavel Phoneme"):
                index = int(t.split(" ")[3])
                phonemes.append((stamp - (first + starts[index] / 1000)) * 1000)
    return begin, end, phonemes, visemes


def measure_stops(peer, recorder, count, first_number, rng):
    latencies = []
    number = first_number
    for _ in range(count):
        peer.send("Tevra Phonemes=" + " ".join(["a"] * 60))
        peer.until(lambda t, n=number: t == f"Kavel Begin {n}")
        time.sleep(rng.uniform(0.2, 1.5))
        stopped = peer.send("Kavel Stop")
        peer.until(lambda t, n=number: t == f"Kavel Cancelled {n}")
        wait_idle(peer)
        time.sleep(0.3)
        loud = recorder.loud_between(stopped - 0.5, time.monotonic())
        if loud is not None:
            latencies.append((loud[1] - stopped) * 1000)
        number += 1
    return latencies


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default="build/bin")
    parser.add_argument("--messages", type=int, default=100)
    parser.add_argument("--stops", type=int, default=30)
    parser.add_argument("--port", type=int, default=24795)
    parser.add_argument("--library-dir", default=None,
                        help="a folder holding another libmbrola.so (the tests' tone fixture, "
                             "whose sound starts at full loudness, separates the voice's onset "
                             "from the position's own error)")
    args = parser.parse_args()
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
    kavel_harness.BIN = os.path.abspath(args.bin)
    kavel_harness.SOURCE = root
    pulse = PulseNullSink()
    kavel = None
    recorder = None
    try:
        recorder = MonitorRecorder(pulse.env)
        time.sleep(0.5)
        library_dir = os.path.abspath(args.library_dir) if args.library_dir else None
        kavel = Kavel(args.port, audio="default", lib_dir=library_dir,
                      env={"PULSE_SERVER": pulse.env["PULSE_SERVER"]})
        peer = Peer(args.port)
        rng = random.Random(15)
        # One message first, not counted: the sound server's first stream.
        measure_messages(peer, recorder, 1, rng)
        begin, end, phonemes, visemes = measure_messages(peer, recorder, args.messages, rng, 2)
        summary("Kavel Begin - first non-silent sample", begin)
        summary("Kavel End - last non-silent sample", end)
        summary("Kavel Phoneme - its start in the recording", phonemes)
        summary("baseline: viseme message - first non-silent sample", visemes)
        stops = measure_stops(peer, recorder, args.stops, args.messages + 2, rng)
        print(f"Kavel Stop -> silence: n={len(stops)} p50 {pct(stops, 0.5):.1f} ms "
              f"p99 {pct(stops, 0.99):.1f} ms (max {max(stops):.1f})")
    finally:
        if kavel:
            kavel.stop()
            kavel.cleanup()
        if recorder:
            recorder.close()
        pulse.close()


if __name__ == "__main__":
    main()
