#!/usr/bin/env python3
"""How soon a Kavel Stop is answered at the steps before any sound: while a Say message's text is
turned into sounds (a stand-in espeak-ng that sleeps) and while a message waits for the folder's
turn (this script holds ~kavel.lock). The figure is the time from sending Kavel Stop to the
arrival of Kavel Cancelled N at the peer; the baseline is a Kavel Status? round trip to the same
Kavel, the bus's own delay. Kavel polls these waits every 5 ms by design, so nothing is tuned.

    bench/bus/stop_delay.py [--bin build/bin] [--trials 50] [--port 24796]

Run it inside a network namespace of its own (`unshare -n`, loopback up)."""

import argparse
import fcntl
import os
import random
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "bus"))
import kavel_harness  # noqa: E402
from kavel_harness import BusPeer, Kavel, wait_for  # noqa: E402

EVENTS = "^(Kavel (?:Cancelled|Status|End) .*)"


def next_text(peer):
    return peer.read_message(30)[1][0]


def until(peer, text):
    while next_text(peer) != text:
        pass
    return time.monotonic()


def stop_delays(peer, trials, rng, first, start_message, started):
    """Sends a message, waits until it is at the step measured, then a Stop; the delays in ms."""
    delays = []
    for number in range(first, first + trials):
        start_message()
        if not wait_for(lambda n=number: started(n), 10, 0.001):
            raise RuntimeError(f"message {number} never reached the step measured")
        time.sleep(rng.uniform(0.0, 0.02))
        sent = time.monotonic()
        peer.send_text("Kavel Stop")
        delays.append((until(peer, f"Kavel Cancelled {number}") - sent) * 1000)
    return delays


def status_round_trips(peer, trials):
    delays = []
    for _ in range(trials):
        sent = time.monotonic()
        peer.send_text("Kavel Status?")
        while not next_text(peer).startswith("Kavel Status "):
            pass
        delays.append((time.monotonic() - sent) * 1000)
    return delays


def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(q * (len(values) - 1))))]


def summary(name, values):
    print(f"{name}: n={len(values)} p50 {statistics.median(values):.2f} ms, "
          f"p99 {pct(values, 0.99):.2f} ms (max {max(values):.2f})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default="build/bin")
    parser.add_argument("--trials", type=int, default=50)
    parser.add_argument("--port", type=int, default=24796)
    args = parser.parse_args()
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
    kavel_harness.BIN = os.path.abspath(args.bin)
    kavel_harness.SOURCE = root
    folder = tempfile.mkdtemp(prefix="kavel-stop-bench-")
    marks = os.path.join(folder, "started")
    fake = os.path.join(folder, "espeak-ng")
    with open(fake, "w") as f:
        f.write(f"#!/bin/sh\necho >> {marks}\nexec sleep 60\n")
    os.chmod(fake, 0o755)
    kavel = Kavel(args.port, audio="null", env={"KAVEL_ESPEAK": fake})
    try:
        peer = BusPeer(args.port)
        peer.join(("^Ombra Visemes=(.*)", EVENTS))
        rng = random.Random(7)
        summary("baseline: Kavel Status? round trip", status_round_trips(peer, args.trials))

        def say():
            peer.send_text("Kavel Say=bonjour")

        def espeak_started(number):
            with open(marks) as f:
                return len(f.readlines()) >= number

        summary("Kavel Stop -> Cancelled, letters to sounds running",
                stop_delays(peer, args.trials, rng, 1, say, espeak_started))
        lock = os.open(kavel.path("~kavel.lock"), os.O_WRONLY | os.O_CREAT, 0o600)
        fcntl.flock(lock, fcntl.LOCK_EX)

        def phonemes():
            peer.send_text("Tevra Phonemes=a")

        def waiting(number):
            peer.send_text("Kavel Status?")
            text = next_text(peer)
            while not text.startswith("Kavel Status "):
                text = next_text(peer)
            return text.startswith(f"Kavel Status waiting {number} ")

        summary("Kavel Stop -> Cancelled, waiting for the folder's turn",
                stop_delays(peer, args.trials, rng, args.trials + 1, phonemes, waiting))
        os.close(lock)
    finally:
        kavel.stop()
        kavel.cleanup()
        for name in ("started", "espeak-ng"):
            if os.path.exists(os.path.join(folder, name)):
                os.remove(os.path.join(folder, name))
        os.rmdir(folder)


if __name__ == "__main__":
    main()
