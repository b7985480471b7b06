#!/usr/bin/env python3
"""What a voice switch costs before the first sample. Kavel holds one voice at a time, so a
message whose voice is not the one held begins by loading it (close_MBR, init_MBR). The figure
is the time from sending a message to the arrival of its Kavel Begin N (the device has played its
first sample), for a phoneme message (spoken with fr3, -base) and an English text (us1): each
right after a message of the same voice (no switch) and right after one of the other voice (a
switch). The four kinds are interleaved in a shuffled order, so that drift in the machine's load
falls on all of them alike; each run reports medians, and the added time of a switch as the
difference of the medians. Two runs with different orders: the first warms the caches and is
where one looks while working on the code; the second, held out, is the one quoted.

    bench/bus/voice_switch.py [--bin build/bin] [--trials 40] [--port 24797]

Run it inside a network namespace of its own (`unshare -n`, loopback up)."""

import argparse
import os
import random
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "bus"))
import kavel_harness  # noqa: E402
from kavel_harness import BusPeer, Kavel  # noqa: E402

EVENTS = "^(Kavel (?:Begin|End|Error) .*)"
PHONEMES = "Tevra Phonemes=b o~ Z u R"
ENGLISH = "Kavel Say:en=Hello."
VOICE = {PHONEMES: "fr3", ENGLISH: "us1"}


class Speaker:
    def __init__(self, peer):
        self.peer = peer
        self.number = 0

    def until(self, text):
        while True:
            got = self.peer.read_message(30)[1][0]
            if got.startswith("Kavel Error"):
                raise RuntimeError(got)
            if got == text:
                return time.monotonic()

    def speak(self, message):
        """Sends `message` and waits for its End; the ms from sending to its Begin."""
        self.number += 1
        sent = time.monotonic()
        self.peer.send_text(message)
        begun = self.until(f"Kavel Begin {self.number}")
        self.until(f"Kavel End {self.number}")
        return (begun - sent) * 1000


def run(speaker, trials, rng):
    """Per kind (message, switched), the ms from sending to the first sample."""
    kinds = [(m, s) for m in (PHONEMES, ENGLISH) for s in (False, True)] * trials
    rng.shuffle(kinds)
    times = {kind: [] for kind in set(kinds)}
    for message, switched in kinds:
        other = ENGLISH if message == PHONEMES else PHONEMES
        # The message before it leaves the library holding the voice wanted, or the other one.
        speaker.speak(other if switched else message)
        times[(message, switched)].append(speaker.speak(message))
    return times


def report(name, times):
    print(f"{name} (send -> Kavel Begin, medians of {len(times[(PHONEMES, False)])}):")
    for message in (PHONEMES, ENGLISH):
        same = statistics.median(times[(message, False)])
        switched = statistics.median(times[(message, True)])
        other = VOICE[ENGLISH if message == PHONEMES else PHONEMES]
        print(f"  {message:28} {VOICE[message]}: no switch {same:7.2f} ms, "
              f"after {other} {switched:7.2f} ms, a switch adds {switched - same:6.2f} ms")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default="build/bin")
    parser.add_argument("--trials", type=int, default=40)
    parser.add_argument("--port", type=int, default=24797)
    args = parser.parse_args()
    kavel_harness.BIN = os.path.abspath(args.bin)
    kavel_harness.SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
    kavel = Kavel(args.port, lib_dir=kavel_harness.BIN, audio="null")
    try:
        peer = BusPeer(args.port)
        peer.join(("^Ombra Visemes=(.*)", EVENTS))
        speaker = Speaker(peer)
        report("first run (warm-up)", run(speaker, args.trials, random.Random(1)))
        report("held-out run", run(speaker, args.trials, random.Random(2)))
    finally:
        kavel.stop()
        kavel.cleanup()


if __name__ == "__main__":
    main()
