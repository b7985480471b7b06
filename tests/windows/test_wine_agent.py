"""End-to-end tests of the 32-bit kavel.exe under wine: it joins the loopback bus beside Linux
peers (the Linux busprobe, and a peer speaking the framing by hand), writes its phoneme file in its
current folder, and its speech reaches a PulseAudio null sink through wine's audio with the speech
events in order. Each test runs on a bus port of its own (127.255.255.255 only)."""

import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.environ.get("KAVEL_SOURCE_DIR", ""), "tests", "bus"))
from kavel_harness import BusPeer, PulseNullSink, wait_for  # noqa: E402
from wine_harness import BIN, WINE, WineKavel, audible_seconds, busprobe, unix_text  # noqa: E402

VISEMES = "^Ombra Visemes=(.*)"
EVENTS = "^(Kavel (?:Timeline|Begin|Phoneme|End|Cancelled|Status|Error) .*)"
PORT_BASE = 25310


def phoneme_file(text):
    """The phoneme file Kavel writes for a message's text: one line per symbol, then silence."""
    return "".join(f"{symbol} 90\n" for symbol in text.split()).encode() + b"_ 90\n"


class WineAgentTest(unittest.TestCase):
    def start(self, port, **kwargs):
        kavel = WineKavel(port, **kwargs)
        self.addCleanup(kavel.cleanup)
        return kavel

    def assertExits(self, kavel, code, timeout=30.0):
        self.assertEqual(kavel.wait(timeout), code, kavel.output())


class WithLinuxBusprobe(WineAgentTest):
    """The project's Linux bus library on the other side, through busprobe."""

    port = PORT_BASE

    def warm_up(self):
        # Kavel subscribes just after joining: wait until one message is forwarded.
        probe = busprobe(self.port, "-n", "Warm", "--timeout", "5", "--wait-for", "Kavel",
                         "--expect", "^Ombra Visemes=warm$", "--send", "Tevra Phonemes=warm",
                         timeout=30)
        return probe.returncode == 0

    def test_phonemes_in_visemes_out_in_order_and_a_die_ends_it_with_zero(self):
        kavel = self.start(self.port)
        self.assertTrue(wait_for(self.warm_up, timeout=60, step=0.1), kavel.output())
        texts = ["b o Z u R", "S a", "a", "50% %s%n"]
        probe = busprobe(self.port, "-n", "Probe", "--json", "--timeout", "60",
                         "--wait-for", "Kavel", "--expect", VISEMES, "--count", str(len(texts)),
                         *[a for t in texts for a in ("--send", "Tevra Phonemes=" + t)])
        self.assertEqual(probe.returncode, 0, probe.stdout + probe.stderr[:500] + kavel.output())
        events = [json.loads(line) for line in probe.stdout.splitlines()]
        self.assertEqual([e["args"] for e in events if e["event"] == "message"],
                         [[t] for t in texts])
        # The last message's file, in Kavel's current folder, once it has been handled.
        self.assertTrue(wait_for(lambda: unix_text(kavel.read("tts.pho")) ==
                                 phoneme_file(texts[-1])), kavel.output())
        die = busprobe(self.port, "-n", "Killer", "--timeout", "20", "--die", "Kavel")
        self.assertEqual(die.returncode, 0, die.stdout + die.stderr)
        self.assertExits(kavel, 0)


class WithLinuxPeer(WineAgentTest):
    """A peer speaking the framing by hand over Linux sockets, and the sound as it was played."""

    port = PORT_BASE + 1

    def next_text(self, peer):
        ident, groups = peer.read_message(30)
        return ("Ombra Visemes=" if ident == 0 else "") + groups[0]

    def test_speech_reaches_the_null_sink_with_its_events_in_order(self):
        pulse = PulseNullSink()
        self.addCleanup(pulse.close)
        peer = BusPeer(self.port)
        self.addCleanup(peer.close)
        # The default device: wine's audio driver reaches the null sink through PULSE_SERVER.
        kavel = self.start(self.port, audio=None,
                           env={"PULSE_SERVER": pulse.env["PULSE_SERVER"]})
        peer.join((VISEMES, EVENTS), timeout=60)
        pulse.record()
        text = "b o Z u R"
        self.assertEqual(peer.send_text("Tevra Phonemes=" + text), 1)
        symbols = text.split()
        timeline = " ".join(f"{s} {90 * i} 90" for i, s in enumerate(symbols))
        expected = ([f"Ombra Visemes={text}", f"Kavel Timeline 1 {timeline}", "Kavel Begin 1"] +
                    [f"Kavel Phoneme 1 {i} {s}" for i, s in enumerate(symbols)] +
                    ["Kavel End 1"])
        heard = []
        for _ in expected:
            heard.append((self.next_text(peer), time.monotonic()))
        self.assertEqual([text for text, _ in heard], expected)
        # The events follow the device's play position: the 450 ms of the phonemes pass between
        # the beginning and the end.
        begin, end = heard[2][1], heard[-1][1]
        self.assertGreater(end - begin, 0.4, f"{end - begin:.3f} s from Begin to End")
        self.assertEqual(unix_text(kavel.read("tts.pho")), phoneme_file(text))
        time.sleep(0.5)
        audible = audible_seconds(pulse.stop_recording())
        print(f"Begin to End {end - begin:.3f} s; {audible:.2f} s audible in the recording",
              file=sys.stderr)
        self.assertGreaterEqual(audible, 0.3)
        peer.send_raw("8 0\x02\n")  # Die
        self.assertExits(kavel, 0)


class WithKavelSay(WineAgentTest):
    """The text path on Windows: kavel-say.exe asks kavel.exe to say a text, which Kavel turns
    into phonemes through the espeak-ng.exe it finds on the PATH (a stand-in of the tests) and
    speaks; a Linux peer hears the visemes."""

    port = PORT_BASE + 2

    def test_a_text_sent_by_kavel_say_is_spoken_through_espeak_ng_on_the_path(self):
        standin = os.path.join(BIN, "standin")
        self.assertTrue(os.path.isfile(os.path.join(standin, "espeak-ng.exe")))
        peer = BusPeer(self.port)
        self.addCleanup(peer.close)
        kavel = self.start(self.port, env={"WINEPATH": standin})
        peer.join((VISEMES,), timeout=60)
        say = subprocess.run([WINE, os.path.join(BIN, "kavel-say.exe"), "-b",
                              f"127.255.255.255:{self.port}", "-l", "fr", "--timeout", "20",
                              "Bonjour"], capture_output=True, text=True, timeout=60)
        self.assertEqual(say.returncode, 0, say.stdout + say.stderr)
        ident, groups = peer.read_message(30)
        self.assertEqual(ident, 0)
        self.assertEqual(groups[0].split(), ["b", "o~", "Z", "u", "R"], kavel.output())
        # Its phoneme file holds the text's phonemes, with the text's own durations and pauses.
        symbols = [line.split()[0] for line in unix_text(kavel.read("tts.pho")).split(b"\n")
                   if line.strip()]
        self.assertEqual([s for s in symbols if s != b"_"], [b"b", b"o~", b"Z", b"u", b"R"])
        peer.send_raw("8 0\x02\n")  # Die
        self.assertExits(kavel, 0)


if __name__ == "__main__":
    unittest.main()
