"""End-to-end tests of text to speech on the bus: Kavel as a process, kavel-say and busprobe as
processes, real loopback sockets, real files; the real libmbrola.so and a PulseAudio null sink
where the sound itself is checked. Bus ports 26100-26199 (127.255.255.255 only)."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from kavel_harness import (BIN, BusPeer, Kavel, PulseNullSink, pho2wav_phonemes,  # noqa: E402
                           tone_library_dir, wait_for)

VISEMES = "^Ombra Visemes=(.*)"
ERRORS = "^Kavel Error (.*)"
EVENTS = "^(Kavel (?:Timeline|Begin|Phoneme|End|Cancelled|Status|Error) .*)"
PORT_BASE = 26100
GREETING = "Bonjour, je m'appelle Kavel."
GREETING_SYMBOLS = "b o~ Z u R _ Z @ m a p E l k a v E l"


def bus(port):
    return f"127.255.255.255:{port}"


class SayTest(unittest.TestCase):
    port_offset = 0

    def start(self, args=(), lib_dir=None, regexps=(VISEMES, ERRORS), **kwargs):
        self.port = PORT_BASE + self.port_offset
        self.peer = BusPeer(self.port)
        self.addCleanup(self.peer.close)
        self.kavel = Kavel(self.port, args, lib_dir or tone_library_dir(), **kwargs)
        self.addCleanup(self.kavel.cleanup)
        self.peer.join(regexps)
        return self.kavel

    def kavel_say(self, *args, port=None):
        port = port or PORT_BASE + self.port_offset
        return subprocess.run([os.path.join(BIN, "kavel-say"), "-b", bus(port),
                               *args], capture_output=True, text=True, timeout=60)


class SayMessages(SayTest):
    port_offset = 1

    def test_kavel_say_is_spoken_with_the_text_prosody_and_its_phonemes_come_back(self):
        kavel = self.start()
        done = self.kavel_say(GREETING)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(self.peer.read_message(), (0, [GREETING_SYMBOLS]))
        # The same lines as pho2wav --text writes, durations and pitch points of the text's own.
        pho = kavel.read("tts.pho")
        self.assertEqual(pho, pho2wav_phonemes(GREETING))
        lines = pho.decode().splitlines()
        self.assertEqual([l.split()[0] for l in lines[1:-1]], GREETING_SYMBOLS.split())
        durations = [int(l.split()[1]) for l in lines]
        self.assertGreater(len(set(durations)), 8)  # not one duration for every phoneme
        self.assertTrue(any(len(l.split()) >= 4 for l in lines))  # pitch points
        self.assertEqual(kavel.stop(), 0)

    def test_the_language_comes_from_the_message_then_l_then_the_voice(self):
        # "nom" and "name" through the French table (fr3) and the US table (us1): each language
        # is spoken by its own voice, whatever -base is; -voice:LANG names another.
        cases = [
            ([], "Kavel Say=nom", "n o~"),
            ([], "Kavel Say:en=name", "n EI m"),
            (["-l", "en"], "Kavel Say=name", "n EI m"),
            (["-l", "en"], "Kavel Say:fr=nom", "n o~"),
            (["-base", "us1", "-l", "de"], "Kavel Say=name", "n EI m"),
            (["-base", "us1"], "Kavel Say=nom", "n o~"),  # -l is fr by default
            (["-base", "us1"], "Kavel Say:fr=nom", "n o~"),
            (["-voice:en", "fr3"], "Kavel Say:en=name", "n E j m"),
            (["-base", "us2", "-voice:fr", "us1"], "Kavel Say:fr=nom", "n O n"),
        ]
        for args, message, symbols in cases:
            with self.subTest(args=args, message=message):
                kavel = self.start(args)
                self.assertEqual(self.peer.send_text(message), 1)
                self.assertEqual(self.peer.read_message(), (0, [symbols]))
                self.assertEqual(kavel.stop(), 0)
                self.peer.close()
                kavel.cleanup()

    def test_bad_text_is_refused_whole_with_an_error_reply(self):
        kavel = self.start()
        cases = [
            ("Kavel Say=", "Say refused: the text is empty"),
            ("Kavel Say=" + "a" * 601, "Say refused: the text has 601 bytes; at most 600 are spoken"),
            ("Kavel Say=un\x01deux", "Say refused: the text holds the control character U+0001 "
                                     "(byte 3)"),
            ("Kavel Say=caf\xe9", "Say refused: the text is not valid UTF-8 (byte 4)"),
            ("Kavel Say:de=Hallo", "Say refused: unknown language 'de' (Say:fr= or Say:en=)"),
        ]
        for message, reply in cases:
            with self.subTest(message=message[:30]):
                self.assertEqual(self.peer.send_text(message), 1)
                self.assertEqual(self.peer.read_message(), (1, [reply]))
                self.assertFalse(os.path.exists(kavel.path("tts.pho")))
        # A good text after them is spoken as usual: the refused ones left nothing behind.
        self.assertEqual(self.peer.send_text("Kavel Say=oui"), 1)
        self.assertEqual(self.peer.read_message(), (0, ["w i"]))
        self.assertIn("Kavel: Say refused: the text is empty", kavel.stderr())
        self.assertEqual(kavel.stop(), 0)


class KavelSayCommandLine(SayTest):
    port_offset = 2

    def test_exit_codes(self):
        # No Kavel on this bus: 1, after the time given.
        done = self.kavel_say("--timeout", "0.3", "bonjour", port=PORT_BASE + 99)
        self.assertEqual(done.returncode, 1)
        self.assertIn("no Kavel on the bus", done.stderr)
        cases = [
            (["--version"], 0, "kavel-say (Kavel) 1.2\n", ""),
            ([], 2, "", "kavel-say: no text to say\n"),
            ([""], 2, "", "kavel-say: refused: the text is empty\n"),
            (["-l", "de", "x"], 2, "", "kavel-say: -l takes fr or en, not 'de'\n"),
            (["a\tb"], 2, "", "kavel-say: refused: the text holds the control character U+0009 "
                              "(byte 2)\n"),
        ]
        for args, code, out, err in cases:
            with self.subTest(args=args):
                done = self.kavel_say(*args)
                self.assertEqual(done.returncode, code)
                self.assertEqual(done.stdout, out)
                self.assertEqual(done.stderr.split("usage:")[0], err)

    def test_words_are_joined_and_the_language_is_sent_with_the_text(self):
        kavel = self.start()
        done = self.kavel_say("-l", "en", "my", "name")
        self.assertEqual(done.returncode, 0)
        self.assertEqual(self.peer.read_message(), (0, ["m AI n EI m"]))
        self.assertEqual(kavel.stop(), 0)


class SayHeard(SayTest):
    """The greeting through the real library and voice, played into a PulseAudio null sink."""
    port_offset = 3

    def test_the_greeting_is_heard(self):
        pulse = PulseNullSink()
        self.addCleanup(pulse.close)
        kavel = self.start(lib_dir=BIN, audio="default",
                           env={"PULSE_SERVER": pulse.env["PULSE_SERVER"]})
        pulse.record()
        self.assertEqual(self.kavel_say(GREETING).returncode, 0)
        self.assertEqual(self.peer.read_message(), (0, [GREETING_SYMBOLS]))
        # The speech is about 1.8 s long, pauses included: wait until half a second of loud
        # samples has been heard.
        loud = lambda raw: sum(1 for i in range(0, len(raw) - 1, 64)
                               if abs(int.from_bytes(raw[i:i + 2], "little", signed=True)) > 300)
        self.assertTrue(wait_for(lambda: loud(open(pulse.recording, "rb").read()) * 32 > 8000,
                                 60, 0.2))
        pulse.stop_recording()
        self.assertEqual(kavel.stop(), 0)


class SayStopped(SayTest):
    """A Stop while the letters-to-sounds program runs: a fake espeak-ng that starts a process of
    its own and sleeps far longer than the test waits for anything."""
    port_offset = 5

    def test_a_stop_during_letters_to_sounds_sends_only_cancelled_and_leaves_no_process(self):
        folder = tempfile.mkdtemp(prefix="kavel-fake-espeak-")
        self.addCleanup(shutil.rmtree, folder, True)
        pids, fake = os.path.join(folder, "pids"), os.path.join(folder, "espeak-ng")
        with open(fake, "w") as f:
            f.write(f"#!/bin/sh\nsleep 60 & echo $! $$ > {pids}.new; mv {pids}.new {pids}\n"
                    "exec sleep 60\n")
        os.chmod(fake, 0o755)
        self.start(env={"KAVEL_ESPEAK": fake}, regexps=(VISEMES, EVENTS))
        self.assertEqual(self.peer.send_text("Kavel Say=bonjour"), 1)
        self.assertTrue(wait_for(lambda: os.path.exists(pids)))
        self.assertEqual(self.peer.send_text("Kavel Status?"), 1)
        self.assertEqual(self.peer.read_message(), (1, ["Kavel Status speaking 1 queued=0 voice=fr3"]))
        self.assertEqual(self.peer.send_text("Kavel Stop"), 1)
        # Nothing of message 1 but its Cancelled, long before the fake would have ended; the
        # next message's viseme comes next, so nothing of 1 followed the Cancelled either.
        self.assertEqual(self.peer.read_message(), (1, ["Kavel Cancelled 1"]))
        self.assertEqual(self.peer.send_text("Tevra Phonemes=a"), 1)
        self.assertEqual(self.peer.read_message(), (0, ["a"]))
        self.assertEqual(self.peer.read_message(), (1, ["Kavel Timeline 2 a 0 90"]))
        with open(pids) as f:
            started = [int(p) for p in f.read().split()]
        self.assertEqual(len(started), 2)
        for pid in started:
            self.assertTrue(wait_for(lambda: not process_runs(pid)), f"process {pid} still runs")
        self.assertEqual(self.kavel.stop(), 0)


def process_runs(pid):
    """True while `pid` runs (a zombie waiting to be reaped runs no more)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class ProbeCommands(SayTest):
    """busprobe's dot commands against Kavel."""
    port_offset = 4

    def test_who_ping_bind_and_die(self):
        kavel = self.start()
        probe = subprocess.Popen([os.path.join(BIN, "busprobe"), "-b", bus(self.port), "-n",
                                  "Typist", "--timeout", "60"], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(lambda: probe.poll() is None and probe.kill())
        lines = []

        def until(predicate):
            while True:
                line = probe.stdout.readline()
                self.assertNotEqual(line, "", "busprobe ended early: " + "".join(lines))
                lines.append(line)
                if predicate(line):
                    return line

        def type_line(text):
            probe.stdin.write(text + "\n")
            probe.stdin.flush()

        until(lambda l: l.startswith("Kavel connected"))
        type_line(".who")
        until(lambda l: l.startswith("Kavel: "))
        self.assertEqual(lines[-1], "Kavel: 3 subscription(s)\n")
        self.assertEqual([until(lambda l: True) for _ in range(3)],
                         ["  '^Tevra Phonemes=(.*)'\n",
                          "  '^Kavel (Stop|Status\\?|Volume=.*|Rate=.*|Voice[=:].*)$'\n",
                          "  '^Kavel Say(:[^=]*)?=(.*)'\n"])
        type_line(".ping Kavel")
        self.assertRegex(until(lambda l: l.startswith("ping")), r"^ping Kavel: \d+ us\n$")
        type_line(".bind ^Ombra Visemes")
        self.assertEqual(until(lambda l: l.startswith("bound")), "bound 0: '^Ombra Visemes'\n")
        type_line("Kavel Say=oui")
        # Without a group the whole message is printed.
        self.assertEqual(until(lambda l: l.startswith("Kavel sent")),
                         "Kavel sent '^Ombra Visemes': [Ombra Visemes=w i]\n")
        type_line(".die Kavel")
        until(lambda l: l.startswith("asked"))
        self.assertEqual(kavel.wait(), 0)
        type_line(".quit")
        self.assertEqual(probe.wait(30), 0)


if __name__ == "__main__":
    unittest.main()
