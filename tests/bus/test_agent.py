"""End-to-end tests of Kavel's bus agent: Kavel as a process, real loopback sockets, real files.
Each test runs on a bus port of its own (127.255.255.255 only)."""

import fcntl
import json
import os
import resource
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from kavel_harness import (BIN, BusPeer, FIXTURES, Kavel, PulseNullSink,  # noqa: E402
                           pho2wav_phonemes, tone_frames, tone_library_dir, wait_for,
                           wave_samples)

VISEMES = "^Ombra Visemes=(.*)"
PORT_BASE = 24600


def assert_low_then_high(test, pitches):
    """The fixture's tone for "0 0 0 0 0" (about 800 Hz), then the one for "z z z z z" (about
    1725 Hz): 450 ms of each in 20 ms frames, allowing for the frames at the edges."""
    low = [i for i, p in enumerate(pitches) if 700 < p < 900]
    high = [i for i, p in enumerate(pitches) if 1600 < p < 1850]
    test.assertGreaterEqual(len(low), 20)
    test.assertGreaterEqual(len(high), 20)
    test.assertLess(max(low), min(high))


class AgentTest(unittest.TestCase):
    port_offset = 0

    def start(self, args=(), lib_dir=None, regexps=(VISEMES,), subscriptions=3, **kwargs):
        port = PORT_BASE + self.port_offset
        self.peer = BusPeer(port)
        self.addCleanup(self.peer.close)
        self.kavel = Kavel(port, args, lib_dir or tone_library_dir(), **kwargs)
        self.addCleanup(self.kavel.cleanup)
        self.handshake = self.peer.join(regexps, subscriptions=subscriptions)
        return self.kavel

    def say(self, text):
        self.assertEqual(self.peer.send_text("Tevra Phonemes=" + text), 1)

    def expect_viseme(self, text, timeout=20.0):
        ident, groups = self.peer.read_message(timeout)
        self.assertEqual((ident, groups), (0, [text]))


class PhonemeMessages(AgentTest):
    port_offset = 1

    def test_each_message_gives_its_phoneme_file_and_viseme(self):
        kavel = self.start()
        cases = [
            ("b o Z u R", b"b 90\no 90\nZ 90\nu 90\nR 90\n_ 90\n"),
            ("", b"_ 90\n"),
            ("  a   b\tc ", b"a 90\nb%c 90\n_ 90\n"),
            ("a 100% %s%n", b"a 90\n100% 90\n%s%n 90\n_ 90\n"),
            # A token that holds a character with a meaning in a phoneme file stays one symbol.
            ("a,60000,50", b"a%60000%50 90\n_ 90\n"),
            ("b o (12,300) ;x #", b"b 90\no 90\n%12%300% 90\n%x 90\n% 90\n_ 90\n"),
            ("a\tb\rc\vd\fe", b"a%b%c%d%e 90\n_ 90\n"),
            ("o~ _ 100%", b"o~ 90\n_ 90\n100% 90\n_ 90\n"),
        ]
        for text, pho in cases:
            with self.subTest(text=text):
                self.say(text)
                self.expect_viseme(text)  # the lips get the text exactly as received
                self.assertEqual(kavel.read("tts.pho"), pho)
        self.assertEqual(kavel.stderr().count("token(s) of this message held"), 4)
        self.assertEqual(kavel.stop(), 0)

    def test_text_that_would_not_fit_the_viseme_message_is_refused_whole(self):
        kavel = self.start()
        longest = "a" * 2033
        self.say(longest + "a")
        self.say(longest)
        self.expect_viseme(longest)
        self.assertIn("phoneme text of 2034 characters refused", kavel.stderr())
        self.assertEqual(kavel.stop(), 0)


class WireAnnouncements(AgentTest):
    port_offset = 2

    def test_announces_its_name_and_three_subscriptions_then_ready(self):
        self.start(regexps=(VISEMES, "^Kavel Ready$"))
        # Its name first; its subscriptions (phonemes, control, then text) come with the
        # handshake or right after it.
        self.assertEqual((self.handshake[0][0], self.handshake[0][2]), (6, "Kavel"))
        self.assertEqual(sorted(f for f in self.handshake[1:]),
                         [(1, 0, "^Tevra Phonemes=(.*)"),
                          (1, 1, "^Kavel (Stop|Status\\?|Volume=.*|Rate=.*|Voice[=:].*)$"),
                          (1, 2, "^Kavel Say(:[^=]*)?=(.*)"), (5, 0, "")])
        ident, groups = self.peer.read_message()
        self.assertEqual((ident, groups), (1, []))

    def test_message_for_an_unbound_id_is_ignored(self):
        kavel = self.start()
        self.peer.send_raw("2 7\x02x y\x03\n")
        self.say("a")
        self.expect_viseme("a")
        self.assertEqual(kavel.read("tts.pho"), b"a 90\n_ 90\n")
        self.assertEqual(kavel.stop(), 0)


class StartupOrder(AgentTest):
    port_offset = 3

    def test_voice_is_initialised_once_before_the_hello(self):
        log = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"kavel-init-{os.getpid()}.log")
        self.addCleanup(lambda: os.path.exists(log) and os.remove(log))
        port = PORT_BASE + self.port_offset
        self.peer = BusPeer(port)
        self.addCleanup(self.peer.close)
        self.kavel = Kavel(port, ["-base", "us1"], tone_library_dir(),
                           env={"KAVEL_FIXTURE_LOG": log})
        self.addCleanup(self.kavel.cleanup)
        hello = self.peer.wait_hello()
        with open(log) as f:
            self.assertEqual(f.read(), "init_MBR us1\n")
        self.assertEqual(hello[0], "3")
        self.assertEqual(hello[-1], "Kavel")
        self.assertEqual(self.kavel.stop(), 0)
        with open(log) as f:
            self.assertEqual(f.read(), "init_MBR us1\n")


class WhileSpeaking(AgentTest):
    """A fixture library whose write_MBR blocks until the test releases it: what the agent does
    while it speaks can then be seen without any timing."""

    port_offset = 4

    def setUp(self):
        self.release = os.path.join(os.environ.get("TMPDIR", "/tmp"),
                                    f"kavel-release-{os.getpid()}-{self.id()}")
        self.started = self.release + ".started"
        for path in (self.release, self.started):
            if os.path.exists(path):
                os.remove(path)
        self.addCleanup(self.unblock)

    def unblock(self):
        with open(self.release, "w"):
            pass

    def start_blocked(self, **kwargs):
        return self.start(env={"KAVEL_FIXTURE_BLOCK": self.release,
                               "KAVEL_FIXTURE_STARTED": self.started}, **kwargs)

    def test_viseme_leaves_before_synthesis_and_bus_is_served_meanwhile(self):
        kavel = self.start_blocked(regexps=(VISEMES,))
        self.say("b o Z u R")
        self.expect_viseme("b o Z u R")
        self.assertTrue(wait_for(lambda: os.path.exists(self.started)))
        # Synthesis is blocked now: pings are still answered ...
        self.peer.send_raw("9 42\x02\n")
        self.assertEqual(self.peer.read_frame(), (10, 42, ""))
        # ... a peer that joins gets the ready message ...
        newcomer = BusPeer(PORT_BASE + self.port_offset, "Late")
        self.addCleanup(newcomer.close)
        newcomer.udp.close()
        newcomer.connect(self.peer.agent_port, ["^Kavel Ready$"])
        ident, groups = newcomer.read_message()
        self.assertEqual((ident, groups), (0, []))
        # ... and the next message waits for the first to end.
        self.say("a")
        self.unblock()
        self.expect_viseme("a")
        self.assertTrue(wait_for(lambda: kavel.read("tts.pho") == b"a 90\n_ 90\n"))
        self.assertEqual(kavel.stop(), 0)

    def test_stop_during_synthesis_plays_nothing_of_that_message(self):
        kavel = self.start_blocked(args=["-record", "all.wav"],
                                   regexps=(VISEMES, "^(Kavel (?:Begin|End|Cancelled) .*)"))
        self.say("a a a")
        self.expect_viseme("a a a")
        self.assertTrue(wait_for(lambda: os.path.exists(self.started)))
        self.assertEqual(self.peer.send_text("Kavel Stop"), 1)
        # Handled while synthesis is still blocked; otherwise the release could overtake it.
        self.peer.handled()
        self.unblock()
        self.assertEqual(self.peer.read_message(), (1, ["Kavel Cancelled 1"]))
        self.say("b")
        self.expect_viseme("b")
        self.assertEqual(self.peer.read_message(), (1, ["Kavel Begin 2"]))
        self.assertEqual(self.peer.read_message(), (1, ["Kavel End 2"]))
        # Only "b" and the silences were played: 90 ms of tone, none of the 270 ms of "a". The
        # recording is whole up to what was heard by the time End leaves, so it is read at once.
        tone = [s for s in wave_samples(kavel.path("all.wav")) if abs(s) > 1000]
        self.assertGreater(len(tone), 16000 * 0.05)
        self.assertLess(len(tone), 16000 * 0.1)
        self.assertEqual(kavel.stop(), 0)

    def test_die_ends_kavel_with_zero_while_it_speaks(self):
        kavel = self.start_blocked()
        self.say("a a a")
        self.expect_viseme("a a a")
        self.assertTrue(wait_for(lambda: os.path.exists(self.started)))
        self.peer.send_raw("8 0\x02\n")
        self.assertEqual(kavel.wait(20), 0)


class ConsoleReports(AgentTest):
    port_offset = 5

    def test_missing_silence_file_is_reported_and_visemes_still_flow(self):
        kavel = self.start(with_silence=False)
        self.assertTrue(wait_for(lambda: "Pho/silence.pho" in kavel.stderr()))
        self.assertIn(kavel.work, kavel.stderr())
        self.say("a")
        self.expect_viseme("a")
        self.assertEqual(kavel.stop(), 0)

    def test_phoneme_file_that_cannot_be_written_is_reported_and_not_spoken(self):
        kavel = self.start()
        os.mkdir(kavel.path("tts.pho"))
        self.say("b o")
        self.expect_viseme("b o")
        self.assertTrue(wait_for(lambda: "tts.pho is not a regular file" in kavel.stderr()))
        self.assertIn("this message is not spoken", kavel.stderr())
        # Speaking it anyway would raise the box for a file that cannot be read.
        self.assertNotIn("Can't open I/O file", kavel.stderr())
        self.assertEqual(kavel.stop(), 0)

    def test_unusable_synthesis_library_is_reported_and_visemes_still_flow(self):
        kavel = self.start(lib_dir=os.path.join(FIXTURES, "invalid"))
        self.assertTrue(wait_for(lambda: "Not a valid DLL" in kavel.stderr()))
        self.say("b o")
        self.expect_viseme("b o")
        self.assertEqual(kavel.stop(), 0)


class Flood(AgentTest):
    port_offset = 6

    def test_thousand_messages_all_forwarded_in_order(self):
        kavel = self.start()
        count = 1000
        for i in range(count):
            self.say(f"a {i}")
        for i in range(count):
            self.expect_viseme(f"a {i}", timeout=120)
        self.assertEqual(kavel.read("tts.pho"), f"a 90\n{count - 1} 90\n_ 90\n".encode())
        self.assertEqual(kavel.stop(60), 0)


class ManyPeers(AgentTest):
    port_offset = 20

    def test_idle_peers_leave_descriptors_for_speech(self):
        # Started with 200 descriptors out of a hard limit of 256: Kavel raises its own limit
        # and keeps a reserve of 64 out of the connection table, so that however many idle
        # peers connect, the phoneme file and the sound device can still be opened.
        kavel = self.start(descriptors=(200, 256))
        with open(f"/proc/{kavel.process.pid}/limits") as f:
            self.assertRegex(f.read(), r"Max open files\s+256\s+256")
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
        idle = []
        for i in range(250):
            try:
                s = socket.create_connection(("127.0.0.1", self.peer.agent_port), timeout=2)
            except OSError:
                break
            s.sendall(f"6 {30000 + i}\x02Idle{i}\n5 0\x02\n".encode())
            idle.append(s)
        self.addCleanup(lambda: [s.close() for s in idle])
        self.assertEqual(len(idle), 250)
        self.say("b o Z u R")
        self.expect_viseme("b o Z u R")
        self.assertEqual(kavel.read("tts.pho"), b"b 90\no 90\nZ 90\nu 90\nR 90\n_ 90\n")
        wait_for(lambda: os.path.getsize(kavel.audio) > 0)
        self.assertNotIn("Too many open files", kavel.stderr())
        self.assertEqual(kavel.stop(), 0)


class WithBusprobe(unittest.TestCase):
    """The project's own bus library as the sender, through busprobe: the sender matches each
    text against Kavel's subscription, so this shows what Kavel's expression accepts."""

    port = PORT_BASE + 8

    def test_only_texts_that_begin_with_the_exact_prefix_are_handled(self):
        kavel = Kavel(self.port, lib_dir=tone_library_dir())
        self.addCleanup(kavel.cleanup)
        # Kavel subscribes just after joining: a peer that connects at once may find no
        # subscription yet. Once one viseme has come back, every newcomer sees it.
        self.assertTrue(wait_for(self.warm_up, timeout=60, step=0.1))
        probe = subprocess.run(
            [os.path.join(BIN, "busprobe"), "-b", f"127.255.255.255:{self.port}", "-n", "Probe",
             "--json", "--timeout", "60", "--expect", "^Ombra Visemes=(.*)", "--count", "2",
             "--wait-for", "Kavel",
             "--send", "tevra Phonemes=x", "--send", "x Tevra Phonemes=y",
             "--send", "Tevra Phonemes=b o Z u R", "--send", "Tevra Phonemes=50% %s%n"],
            capture_output=True, text=True, timeout=90)
        self.assertEqual(probe.returncode, 0, probe.stdout + probe.stderr[:300])
        events = [json.loads(line) for line in probe.stdout.splitlines()]
        sent = [e["count"] for e in events if e["event"] == "sent"]
        visemes = [e["args"] for e in events if e["event"] == "message"]
        self.assertEqual(sent, [0, 0, 1, 1])
        self.assertEqual(visemes, [["b o Z u R"], ["50% %s%n"]])
        self.assertTrue(wait_for(lambda: kavel.read("tts.pho") == b"50% 90\n%s%n 90\n_ 90\n"))
        self.assertEqual(kavel.stop(), 0)

    def warm_up(self):
        probe = subprocess.run(
            [os.path.join(BIN, "busprobe"), "-b", f"127.255.255.255:{self.port}", "-n", "Warm",
             "--timeout", "5", "--expect", "^Ombra Visemes=warm$", "--wait-for", "Kavel",
             "--send", "Tevra Phonemes=warm"], capture_output=True, timeout=30)
        return probe.returncode == 0


class RealTimePlayback(AgentTest):
    port_offset = 7

    def test_two_quick_messages_are_heard_one_after_the_other(self):
        pulse = PulseNullSink()
        self.addCleanup(pulse.close)
        kavel = self.start(audio="default", env={"PULSE_SERVER": pulse.env["PULSE_SERVER"]})
        pulse.record()
        # The fixture's tone follows the symbol: "0" about 800 Hz, "z" about 1725 Hz.
        self.say("0 0 0 0 0")
        self.say("z z z z z")
        self.expect_viseme("0 0 0 0 0")
        self.expect_viseme("z z z z z")
        self.assertTrue(wait_for(lambda: kavel.read("tts.pho").startswith(b"z")))
        time.sleep(1.5)
        assert_low_then_high(self, tone_frames(pulse.stop_recording()))
        self.assertEqual(kavel.stop(), 0)


def tone_pitches(samples):
    """Each 20 ms frame's pitch (see tone_frames) of a recording's samples."""
    return tone_frames(samples.tobytes())


class Recording(AgentTest):
    port_offset = 50

    def test_every_sound_of_the_run_is_recorded_in_order(self):
        kavel = self.start(["-record", "all.wav"], audio="null")
        # The fixture's tone follows the symbol: "0" about 800 Hz, "z" about 1725 Hz.
        for text in ("0 0 0 0 0", "z z z z z", "_"):
            self.say(text)
            self.expect_viseme(text)
        # "_" (silent) is handled once the second message and its silence have been played.
        assert_low_then_high(self, tone_pitches(wave_samples(kavel.path("all.wav"))))
        self.assertEqual(kavel.stop(), 0)


class WorkFiles(AgentTest):
    port_offset = 51

    def test_a_work_file_that_is_a_link_or_not_a_file_is_not_written(self):
        kavel = self.start()
        outside = kavel.path("outside.txt")
        kinds = {
            "a link to a file": lambda name: os.symlink(outside, kavel.path(name)),
            "a dangling link": lambda name: os.symlink(kavel.path("created"), kavel.path(name)),
            "a folder": lambda name: os.mkdir(kavel.path(name)),
        }
        for name in ("tts.pho", "~temp", "~temp.wav"):
            for kind, make in kinds.items():
                with self.subTest(name=name, kind=kind):
                    with open(outside, "w") as f:
                        f.write("kept")
                    make(name)
                    reports = kavel.stderr().count("this message is not spoken")
                    self.say("b o")
                    self.expect_viseme("b o")
                    self.assertTrue(wait_for(
                        lambda: kavel.stderr().count("this message is not spoken") > reports))
                    self.assertIn(f"the work file {name} ", kavel.stderr())
                    with open(outside) as f:
                        self.assertEqual(f.read(), "kept")
                    self.assertFalse(os.path.lexists(kavel.path("created")))
                    path = kavel.path(name)
                    os.rmdir(path) if os.path.isdir(path) and not os.path.islink(path) \
                        else os.remove(path)
        self.say("a")
        self.expect_viseme("a")
        self.assertTrue(wait_for(lambda: kavel.read("tts.pho") == b"a 90\n_ 90\n"))
        self.assertEqual(kavel.stop(), 0)


class TwoInOneFolder(unittest.TestCase):
    """Two Kavels started in one folder take turns: the first is held inside its synthesis by the
    fixture library while the second gets its message."""

    def setUp(self):
        tmp = os.environ.get("TMPDIR", "/tmp")
        self.release = os.path.join(tmp, f"kavel-turns-{os.getpid()}")
        self.addCleanup(lambda: os.path.exists(self.release) and os.remove(self.release))

    def start(self, index, work=None):
        port = PORT_BASE + 52 + index
        peer = BusPeer(port)
        self.addCleanup(peer.close)
        started = self.release + f".started{index}"
        self.addCleanup(lambda: os.path.exists(started) and os.remove(started))
        kavel = Kavel(port, ["-record", f"rec{index}.wav"], tone_library_dir(), audio="null",
                      work=work, env={"KAVEL_FIXTURE_BLOCK": self.release,
                                      "KAVEL_FIXTURE_STARTED": started})
        self.addCleanup(kavel.cleanup)
        peer.join((VISEMES,))
        return kavel, peer, started

    def test_both_answer_and_each_message_is_spoken_whole(self):
        first, first_peer, first_started = self.start(0)
        second, second_peer, second_started = self.start(1, work=first.work)
        self.addCleanup(lambda: open(self.release, "w").close())
        first_peer.send_text("Tevra Phonemes=0 0 0 0 0")
        self.assertEqual(first_peer.read_message(), (0, ["0 0 0 0 0"]))
        self.assertTrue(wait_for(lambda: os.path.exists(first_started)))
        second_peer.send_text("Tevra Phonemes=z z z z z")
        time.sleep(1.0)  # room for the second to cut in, were it not waiting for its turn
        open(self.release, "w").close()
        self.assertEqual(second_peer.read_message(), (0, ["z z z z z"]))
        for peer in (first_peer, second_peer):
            peer.send_text("Tevra Phonemes=_")
            self.assertEqual(peer.read_message(), (0, ["_"]))
        for kavel, tone in ((first, (700, 900)), (second, (1600, 1850))):
            pitches = [p for p in tone_pitches(wave_samples(kavel.path(
                f"rec{0 if kavel is first else 1}.wav"))) if p > 0]
            heard = [p for p in pitches if tone[0] < p < tone[1]]
            self.assertGreaterEqual(len(heard), 20)
            self.assertEqual(len(heard), len(pitches), "another message's tone was heard")
        self.assertEqual(second.stop(), 0)
        self.assertEqual(first.stop(), 0)


if __name__ == "__main__":
    unittest.main()


EVENTS = "^(Kavel (?:Timeline|Begin|Phoneme|End|Cancelled|Status|Error) .*)"


class SpeechEvents(AgentTest):
    """The speech events and control messages, against the fixture library; a PulseAudio null
    sink plays at real speed, so a Stop finds the sound playing."""

    port_offset = 60

    def start_events(self, real_time=True):
        env = {}
        if real_time:
            self.pulse = PulseNullSink()
            self.addCleanup(self.pulse.close)
            env = {"PULSE_SERVER": self.pulse.env["PULSE_SERVER"]}
        return self.start(audio="default" if real_time else None, env=env,
                          regexps=(VISEMES, EVENTS))

    def next_text(self):
        ident, groups = self.peer.read_message()
        return ("Ombra Visemes=" if ident == 0 else "") + groups[0]

    def expect_texts(self, texts):
        self.assertEqual([self.next_text() for _ in texts], texts)

    def control(self, text):
        self.assertEqual(self.peer.send_text(text), 1)

    def test_events_follow_the_device_in_order_and_rate_changes_durations(self):
        kavel = self.start_events()
        # A Say message's lines, as pho2wav --text makes them, at rate 2: each duration halved.
        say_lines = [line.split() for line in pho2wav_phonemes("nom").decode().splitlines()]
        for line in say_lines:
            line[1] = str(int(line[1]) // 2 + int(line[1]) % 2)  # rounded half up, as Kavel
        say_marks, start = [], 0
        for line in say_lines:
            say_marks += [line[0], str(start), line[1]]
            start += int(line[1])
        rows = [
            # (rate set before, message, viseme text, timeline, phoneme file)
            (None, "Tevra Phonemes=a b c", "a b c", "a 0 90 b 90 90 c 180 90",
             b"a 90\nb 90\nc 90\n_ 90\n"),
            ("2", "Tevra Phonemes=d e", "d e", "d 0 45 e 45 45", b"d 45\ne 45\n_ 45\n"),
            # Numbered in the same sequence; one mark per line of its file, pauses included.
            (None, "Kavel Say=nom", "n o~", " ".join(say_marks),
             "".join(" ".join(line) + "\n" for line in say_lines).encode()),
        ]
        for number, (rate, message, viseme, timeline, pho) in enumerate(rows, 1):
            with self.subTest(message=message):
                if rate:
                    self.control("Kavel Rate=" + rate)
                self.assertEqual(self.peer.send_text(message), 1)
                symbols = timeline.split()[::3]
                self.expect_texts([f"Ombra Visemes={viseme}", f"Kavel Timeline {number} {timeline}",
                                   f"Kavel Begin {number}"] +
                                  [f"Kavel Phoneme {number} {i} {symbol}"
                                   for i, symbol in enumerate(symbols)] +
                                  [f"Kavel End {number}"])
                self.assertEqual(kavel.read("tts.pho"), pho)
        self.assertEqual(kavel.stop(), 0)

    def test_stop_cuts_the_long_message_and_drops_the_queued_ones(self):
        kavel = self.start_events()
        self.pulse.record()
        # The fixture's tone follows the symbol: "0" about 800 Hz, "z" about 1725 Hz, "A" about
        # 1010 Hz. The first message lasts 18 s.
        self.say(" ".join(["0"] * 200))
        self.assertTrue(self.next_text().startswith("Ombra Visemes=0 0"))
        self.assertTrue(self.next_text().startswith("Kavel Timeline 1 0 0 90 0 90 90"))
        self.assertEqual(self.next_text(), "Kavel Begin 1")
        self.say("z z z")
        # A queued Say message is dropped the same way, in the same sequence of numbers.
        self.control("Kavel Say=zoo")
        self.control("Kavel Status?")
        texts = []
        while not texts or not texts[-1].startswith("Kavel Status"):
            texts.append(self.next_text())
        self.assertRegex(texts[-1], r"^Kavel Status speaking 1 queued=2 voice=\S+$")
        self.control("Kavel Stop")
        cancelled = []
        while len(cancelled) < 3:
            text = self.next_text()
            if text.startswith("Kavel Phoneme 1 "):
                continue
            self.assertTrue(text.startswith("Kavel Cancelled "), text)
            cancelled.append(text)
        self.assertEqual(sorted(cancelled),
                         ["Kavel Cancelled 1", "Kavel Cancelled 2", "Kavel Cancelled 3"])
        self.say("A A A A A")
        texts = [self.next_text()]
        while texts[-1] != "Kavel End 4":
            texts.append(self.next_text())
        self.assertEqual(texts[:3], ["Ombra Visemes=A A A A A",
                                     "Kavel Timeline 4 A 0 90 A 90 90 A 180 90 A 270 90 A 360 90",
                                     "Kavel Begin 4"])
        self.assertNotIn("Kavel End 1", texts)
        self.assertTrue(wait_for(lambda: self.status() == "idle"))
        pitches = tone_frames(self.pulse.stop_recording())
        low = [p for p in pitches if 700 < p < 900]
        self.assertFalse([p for p in pitches if 1600 < p < 1850])  # nothing queued was heard
        self.assertGreaterEqual(len([p for p in pitches if 950 < p < 1080]), 15)
        self.assertLess(len(low), 17 * 50)  # well before the 18 s of the first message
        self.assertEqual(kavel.stop(), 0)

    def status(self):
        self.control("Kavel Status?")
        text = self.next_text()
        while not text.startswith("Kavel Status "):
            text = self.next_text()
        return text.split(" ")[2]

    def test_volume_and_rate_out_of_range_or_not_numbers_are_refused(self):
        kavel = self.start_events(real_time=False)
        for command, reply in [
                ("Volume=3", "Volume takes a number from 0 to 2"),
                ("Volume=-0.1", "Volume takes a number from 0 to 2"),
                ("Volume=abc", "Volume takes a number from 0 to 2"),
                ("Volume=", "Volume takes a number from 0 to 2"),
                ("Volume=nan", "Volume takes a number from 0 to 2"),
                ("Rate=0.4", "Rate takes a number from 0.5 to 2"),
                ("Rate=2.5", "Rate takes a number from 0.5 to 2"),
                ("Rate=1x", "Rate takes a number from 0.5 to 2")]:
            with self.subTest(command=command):
                self.control("Kavel " + command)
                self.assertEqual(self.next_text(), f"Kavel Error {command} refused: {reply}")
        # Accepted values give no reply: the status answer comes next.
        for command in ("Volume=0", "Volume=2", "Rate=0.5", "Rate=2"):
            self.control("Kavel " + command)
        self.assertEqual(self.status(), "idle")
        self.say("a")
        self.expect_texts(["Ombra Visemes=a", "Kavel Timeline 1 a 0 45", "Kavel Begin 1",
                           "Kavel Phoneme 1 0 a", "Kavel End 1"])
        self.assertEqual(kavel.stop(), 0)


class FolderTurns(AgentTest):
    """The folder's lock held by another process (this test, standing for a Kavel frozen
    mid-speech or any program of the same user), removed under Kavel, or another user's."""

    port_offset = 70

    def start_turns(self):
        kavel = self.start(regexps=(VISEMES, EVENTS))
        self.lock = kavel.path("~kavel.lock")
        return kavel

    def hold_lock(self):
        """Locks the file now named ~kavel.lock (made if absent) as another Kavel would."""
        fd = os.open(self.lock, os.O_WRONLY | os.O_CREAT, 0o600)
        self.addCleanup(os.close, fd)
        fcntl.flock(fd, fcntl.LOCK_EX)
        return fd

    def next_text(self):
        ident, groups = self.peer.read_message()
        return ("Ombra Visemes=" if ident == 0 else "") + groups[0]

    def status(self):
        self.assertEqual(self.peer.send_text("Kavel Status?"), 1)
        text = self.next_text()
        while not text.startswith("Kavel Status "):
            text = self.next_text()
        return text

    def until(self, last):
        texts = [self.next_text()]
        while texts[-1] != last:
            texts.append(self.next_text())
        return texts

    def test_a_held_lock_is_waited_for_told_after_5_s_and_a_stop_cancels_the_wait(self):
        kavel = self.start_turns()
        fd = self.hold_lock()
        self.say("a")
        self.assertTrue(wait_for(
            lambda: self.status() == "Kavel Status waiting 1 queued=0 voice=fr3"))
        self.assertEqual(self.peer.send_text("Kavel Stop"), 1)
        self.assertEqual(self.next_text(), "Kavel Cancelled 1")
        # A message that waits on is told once, on the bus and on stderr, 5 s into its wait.
        self.say("b o")
        self.assertEqual(self.next_text(), "Kavel Status waiting 2 queued=0 voice=fr3")
        # The holder is named: this test's own process.
        self.assertTrue(wait_for(lambda: f"Kavel: message 2 has waited 5 s for its turn: process "
                                 f"{os.getpid()} (" in kavel.stderr()))
        fcntl.flock(fd, fcntl.LOCK_UN)
        texts = self.until("Kavel End 2")
        self.assertEqual(texts[:3], [
            "Ombra Visemes=b o", "Kavel Timeline 2 b 0 90 o 90 90", "Kavel Begin 2"])
        self.assertFalse([t for t in texts if t.endswith(" 1") or t == "Ombra Visemes=a"])
        self.assertEqual(kavel.stderr().count("has waited"), 1)
        self.assertEqual(os.stat(self.lock).st_mode & 0o777, 0o600)
        self.assertEqual(kavel.stop(), 0)

    def test_a_lock_file_removed_under_kavel_gives_way_to_the_new_one(self):
        kavel = self.start_turns()
        self.say("a")
        self.until("Kavel End 1")
        # Removed while Kavel keeps it open, then made and held again, as a second Kavel started
        # in the folder would: Kavel waits for the new file.
        os.remove(self.lock)
        fd = self.hold_lock()
        self.say("b")
        self.assertTrue(wait_for(lambda: self.status().startswith("Kavel Status waiting 2 ")))
        fcntl.flock(fd, fcntl.LOCK_UN)
        self.assertEqual(self.until("Kavel End 2")[0], "Ombra Visemes=b")
        self.assertEqual(kavel.stop(), 0)

    def test_a_lock_file_of_another_user_is_refused(self):
        if os.geteuid() != 0:
            self.skipTest("giving a file to another user needs root")
        kavel = self.start_turns()
        open(self.lock, "w").close()
        os.chown(self.lock, 65534, 65534)
        self.say("a")
        self.assertEqual(self.next_text(), "Ombra Visemes=a")
        self.assertEqual(self.next_text(), "Kavel End 1")
        self.assertIn("Kavel: the work file ~kavel.lock belongs to another user (uid 65534)",
                      kavel.stderr())
        self.assertFalse(os.path.exists(kavel.path("tts.pho")))
        self.assertEqual(kavel.stop(), 0)
