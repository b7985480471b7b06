"""End-to-end tests of Kavel's voices: a voice per language of text and one for phoneme messages,
each loaded as its message begins, and the Voice commands. Kavel as a process on real loopback
sockets, with the stand-in library that logs init_MBR and close_MBR (and can lack voices), and
once with the built-in library and voices. Bus ports 26200-26299 (127.255.255.255 only)."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from kavel_harness import BIN, BusPeer, Kavel, tone_library_dir, wait_for  # noqa: E402

VISEMES = "^Ombra Visemes=(.*)"
REPLIES = "^(Kavel (?:Error|Status|End) .*)"
PORT_BASE = 26200
HELLO = "Kavel Say:en=Hello, how are you?"
HELLO_US = "h @ l @U _ h aU A r j u"     # through us1's table
HELLO_FRENCH = "@ l o _ a w a R j u"     # through fr3's table: English said with French sounds


class VoiceTest(unittest.TestCase):
    port_offset = 0

    def start(self, args=(), missing="", lib_dir=None, env=None):
        """Kavel with the stand-in library, which logs its init_MBR and close_MBR calls in Kavel's
        folder and lacks the voices named in `missing`; or with the library of `lib_dir`."""
        self.port = PORT_BASE + self.port_offset
        self.peer = BusPeer(self.port)
        self.addCleanup(self.peer.close)
        full_env = dict(env or {})
        if lib_dir is None:
            full_env.update(KAVEL_FIXTURE_LOG="fixture.log", KAVEL_FIXTURE_MISSING=missing)
        self.kavel = Kavel(self.port, args, lib_dir or tone_library_dir(), env=full_env)
        self.addCleanup(self.kavel.cleanup)
        self.peer.join((VISEMES, REPLIES))
        return self.kavel

    def library_calls(self):
        return self.kavel.read("fixture.log").decode().splitlines()

    def texts(self, until):
        """Every message received up to the one equal to `until` (included), as texts."""
        seen = []
        while not seen or seen[-1] != until:
            seen.append(self.peer.read_message()[1][0])
        return seen

    def status(self):
        """The voice named by Kavel Status once the last message has ended (its short silence
        may still be played)."""
        self.send("Kavel Status?")
        while not (text := self.peer.read_message()[1][0]).startswith("Kavel Status "):
            pass
        return text.rsplit(" ", 1)[1]

    def send(self, text):
        self.assertEqual(self.peer.send_text(text), 1, text)


class VoicePerLanguage(VoiceTest):
    port_offset = 1

    def test_english_text_is_spoken_by_us1_and_phoneme_messages_by_the_base_voice_again(self):
        kavel = self.start()
        self.send(HELLO)
        self.assertEqual(self.texts("Kavel End 1"), [HELLO_US, "Kavel End 1"])
        symbols = [line.split()[0] for line in kavel.read("tts.pho").decode().splitlines()]
        self.assertEqual(" ".join(symbols[1:-1]), HELLO_US)
        self.send("Tevra Phonemes=b o Z u R")
        self.assertEqual(self.texts("Kavel End 2"), ["b o Z u R", "Kavel End 2"])
        # French text after the phoneme message: fr3 is loaded already, nothing is switched.
        self.send("Kavel Say=oui")
        self.assertEqual(self.texts("Kavel End 3"), ["w i", "Kavel End 3"])
        # An English text refused whole loads no voice.
        self.send("Kavel Say:en=")
        self.assertEqual(self.texts("Kavel End 4"),
                         ["Kavel Error Say refused: the text is empty", "Kavel End 4"])
        self.assertEqual(self.library_calls(), ["init_MBR fr3", "close_MBR", "init_MBR us1",
                                                "close_MBR", "init_MBR fr3"])
        self.assertEqual(kavel.stop(), 0)

    def test_status_names_the_voice_of_the_message_being_spoken(self):
        held = "release"
        kavel = self.start(env={"KAVEL_FIXTURE_BLOCK": held, "KAVEL_FIXTURE_STARTED": "started"})
        self.send("Kavel Status?")
        self.assertEqual(self.texts("Kavel Status idle voice=fr3"), ["Kavel Status idle voice=fr3"])
        self.send(HELLO)
        self.assertTrue(wait_for(lambda: os.path.exists(kavel.path("started"))))
        self.send("Kavel Status?")
        self.assertEqual(self.texts("Kavel Status speaking 1 queued=0 voice=us1"),
                         [HELLO_US, "Kavel Status speaking 1 queued=0 voice=us1"])
        open(kavel.path(held), "w").close()
        self.assertEqual(self.texts("Kavel End 1"), ["Kavel End 1"])
        self.assertEqual(kavel.stop(), 0)

    def test_the_command_line_names_each_language_voice_and_base_keeps_its_meaning(self):
        # -base us2 speaks phoneme messages and, being English, English text; French keeps fr3
        # unless -voice:fr names another.
        cases = [
            (["-base", "us2"], ["init_MBR us2", "close_MBR", "init_MBR fr3", "close_MBR",
                                "init_MBR us2"]),
            (["-base", "us2", "-voice:fr", "fr4", "-voice:en", "us1"],
             ["init_MBR us2", "close_MBR", "init_MBR fr4", "close_MBR", "init_MBR us1",
              "close_MBR", "init_MBR us2"]),
        ]
        for args, calls in cases:
            with self.subTest(args=args):
                kavel = self.start(args)
                self.send("Kavel Say:fr=oui")
                self.send(HELLO)
                self.send("Tevra Phonemes=a")
                self.assertEqual(self.texts("Kavel End 3")[-1], "Kavel End 3")
                self.assertEqual(self.library_calls(), calls)
                self.assertEqual(kavel.stop(), 0)
                self.peer.close()
                kavel.cleanup()


class VoiceCommands(VoiceTest):
    port_offset = 2

    def test_voice_commands_set_the_voice_of_the_messages_that_begin_after_them(self):
        kavel = self.start()
        for command in ("Kavel Voice=us1", "Kavel Voice:en=us2", "Kavel Voice:fr=fr4",
                        "Kavel Status?"):
            self.send(command)
        self.assertEqual(self.texts("Kavel Status idle voice=us1"), ["Kavel Status idle voice=us1"])
        self.send("Tevra Phonemes=a")
        self.send(HELLO)
        self.send("Kavel Say:fr=oui")
        self.assertEqual(self.texts("Kavel End 3"),
                         ["a", "Kavel End 1", HELLO_US, "Kavel End 2", "w i", "Kavel End 3"])
        self.assertEqual(self.library_calls(), ["init_MBR fr3", "close_MBR", "init_MBR us1",
                                                "close_MBR", "init_MBR us2", "close_MBR",
                                                "init_MBR fr4"])
        self.assertEqual(kavel.stop(), 0)

    def test_names_that_are_no_voice_name_are_refused_at_once_and_the_voice_is_kept(self):
        kavel = self.start()
        not_a_name = ("' is not a voice name: name an installed voice (letters, digits, '-', '_' "
                      "and '.', not first), never a path")
        cases = [
            ("Kavel Voice=../fr3", "'../fr3" + not_a_name),
            ("Kavel Voice:en=/usr/share/mbrola/us1/us1", "'/usr/share/mbrola/us1/us1" + not_a_name),
            ("Kavel Voice:fr=..", "'.." + not_a_name),
            ("Kavel Voice=.hidden", "'.hidden" + not_a_name),
            ("Kavel Voice=voices\\us1", "'voices\\us1" + not_a_name),
            ("Kavel Voice=C:us1", "'C:us1" + not_a_name),
            ("Kavel Voice=fr 3", "'fr 3" + not_a_name),
            ("Kavel Voice=", "no voice named (Voice=NAME, Voice:fr=NAME or Voice:en=NAME)"),
            ("Kavel Voice:en", "no voice named (Voice=NAME, Voice:fr=NAME or Voice:en=NAME)"),
            ("Kavel Voice:de=de6", "unknown language 'de' (Voice:fr= or Voice:en=)"),
            ("Kavel Voice=" + "v" * 256, "the voice name has 256 bytes; at most 255"),
        ]
        for command, reason in cases:
            with self.subTest(command=command[:40]):
                self.send(command)
                self.assertEqual(self.texts("Kavel Error Voice refused: " + reason)[-1],
                                 "Kavel Error Voice refused: " + reason)
        self.send("Kavel Status?")
        self.assertEqual(self.texts("Kavel Status idle voice=fr3"), ["Kavel Status idle voice=fr3"])
        self.send("Tevra Phonemes=a")
        self.send(HELLO)
        self.assertEqual(self.texts("Kavel End 2"), ["a", "Kavel End 1", HELLO_US, "Kavel End 2"])
        self.assertEqual(self.library_calls(), ["init_MBR fr3", "close_MBR", "init_MBR us1"])
        self.assertEqual(kavel.stop(), 0)

    def test_a_voice_that_does_not_load_is_refused_at_first_use_and_the_voice_in_use_kept(self):
        # A library without us1, as a real one may be: English text is said as before there was
        # a voice per language, with the phoneme messages' voice, told once and never dropped.
        kavel = self.start(missing="us1 nosuch")
        refused = ("Kavel Error Voice refused: the voice '{}' could not be loaded: voice '{}' not "
                   "found (init_MBR returned -40); {} spoken with {}")
        self.send(HELLO)
        self.assertEqual(self.texts("Kavel End 1"),
                         [refused.format("us1", "us1", "English is", "fr3"), HELLO_FRENCH,
                          "Kavel End 1"])
        self.send(HELLO)
        self.assertEqual(self.texts("Kavel End 2"), [HELLO_FRENCH, "Kavel End 2"])
        self.assertIn("Kavel: Voice refused: the voice 'us1' could not be loaded", kavel.stderr())
        # A voice that loads, then one that does not: the one in use (us2) is kept.
        # Each command waits for the message before it to end: it is for the ones after it.
        self.send("Kavel Voice:en=us2")
        self.send(HELLO)
        self.assertEqual(self.texts("Kavel End 3"), [HELLO_US, "Kavel End 3"])
        self.send("Kavel Voice:en=nosuch")
        self.send(HELLO)
        self.assertEqual(self.texts("Kavel End 4"),
                         [refused.format("nosuch", "nosuch", "English is", "us2"), HELLO_US,
                          "Kavel End 4"])
        self.send("Kavel Voice=nosuch")
        self.send("Tevra Phonemes=a")
        self.assertEqual(self.texts("Kavel End 5"),
                         [refused.format("nosuch", "nosuch", "phoneme messages are", "fr3"), "a",
                          "Kavel End 5"])
        self.assertEqual(self.status(), "voice=fr3")
        # A failed init_MBR is never followed by close_MBR, which a real library does not survive.
        self.assertEqual(self.library_calls(),
                         ["init_MBR fr3", "close_MBR", "init_MBR us1", "init_MBR fr3",
                          "close_MBR", "init_MBR us2", "close_MBR", "init_MBR nosuch",
                          "init_MBR us2", "close_MBR", "init_MBR nosuch", "init_MBR fr3"])
        self.assertEqual(kavel.stop(), 0)

    def test_without_a_base_voice_phoneme_messages_go_unspoken_but_text_finds_its_voice(self):
        kavel = self.start(["-base", "nosuch"], missing="nosuch")
        self.send("Tevra Phonemes=a")
        self.send(HELLO)
        self.send("Tevra Phonemes=b")
        self.assertEqual(self.texts("Kavel End 3"),
                         ["Kavel Error Voice refused: the voice 'nosuch' could not be loaded: "
                          "voice 'nosuch' not found (init_MBR returned -40); phoneme messages are "
                          "not spoken until a voice that loads is set (Kavel Voice=NAME)",
                          "a", "Kavel End 1", HELLO_US, "Kavel End 2", "b", "Kavel End 3"])
        self.assertEqual(self.library_calls(), ["init_MBR nosuch", "init_MBR nosuch",
                                                "init_MBR us1"])
        self.assertEqual(kavel.stop(), 0)


class BuiltInVoices(VoiceTest):
    """The built-in library and its voices: us1 really loads beside fr3, and the engine's own
    reason comes back for a voice it does not have."""
    port_offset = 3

    def test_english_text_is_synthesized_with_us1_and_a_missing_voice_is_refused(self):
        kavel = self.start(["-record", "all.wav"], lib_dir=BIN)
        self.send(HELLO)
        self.assertEqual(self.texts("Kavel End 1"), [HELLO_US, "Kavel End 1"])
        played = os.path.getsize(kavel.path("all.wav"))
        self.assertGreater(played, 16000)  # more than half a second of sound
        self.send("Kavel Voice:en=nosuch")
        self.send(HELLO)
        texts = self.texts("Kavel End 2")
        self.assertRegex(texts[0], r"^Kavel Error Voice refused: the voice 'nosuch' could not be "
                                   r"loaded: voice 'nosuch' not found .*; English is spoken with "
                                   r"us1$")
        self.assertEqual(texts[1:], [HELLO_US, "Kavel End 2"])
        self.assertGreater(os.path.getsize(kavel.path("all.wav")), played + 16000)
        self.assertEqual(kavel.stop(), 0)


if __name__ == "__main__":
    unittest.main()
