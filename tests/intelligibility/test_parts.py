#!/usr/bin/env python3
"""The intelligibility benchmark's parts on three words (till, still, letter): the mapping from the
recogniser's dictionary to us1 symbols, the duration and pitch rules, the grammar and dictionary
texts, and one recogniser run on one reference file. Not the score: that is the benchmark's."""

import os
import sys
import tempfile
import unittest
import wave

SOURCE_DIR = os.environ.get("KAVEL_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(SOURCE_DIR, "bench", "intelligibility"))

import intelligibility  # noqa: E402
import lexicon  # noqa: E402
import prosody  # noqa: E402
import recognizer  # noqa: E402
import speakers  # noqa: E402

WORDS = ["till", "still", "letter"]
CARRIER = intelligibility.CARRIER_BEFORE + intelligibility.CARRIER_AFTER


class DictionaryMapping(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dictionary = lexicon.read_dictionary(words=WORDS + CARRIER + ["bat", "bad"])
        cls.table = lexicon.read_us1_table()

    def symbols(self, word):
        return [p.symbol for p in lexicon.to_us1(self.dictionary[word][0])]

    def test_words_map_to_us1_allophones(self):
        cases = [
            ("till", ["t_h", "I", "l"]),      # aspirated at the start of a word
            ("still", ["s", "t", "I", "l"]),  # unaspirated after /s/
            ("letter", ["l", "E", "4", "r="]),  # flap before an unstressed vowel
            ("please", ["p_h", "l", "i", "z"]),  # aspirated through the /l/ of the onset
            ("again", ["@", "g", "E", "n"]),  # unstressed first AH is schwa, stress on the second
        ]
        for word, expected in cases:
            with self.subTest(word=word):
                self.assertEqual(self.symbols(word), expected)
                self.assertTrue(set(expected) <= set(self.table))

    def test_sentence_marks_the_test_word_as_focus(self):
        words = intelligibility.sentence_words("letter")
        phones = lexicon.sentence_phones(words, self.dictionary, 2)
        self.assertEqual(" ".join(p.symbol for p in phones),
                         "p_h l i z s EI l E 4 r= @ g E n")
        self.assertEqual([p.symbol for p in phones if p.focus], ["l", "E", "4", "r="])

    def test_word_missing_from_the_dictionary_is_named(self):
        with self.assertRaises(lexicon.LexiconError) as caught:
            lexicon.read_dictionary(words=["till", "qqqzzx"])
        self.assertIn("not in the dictionary", str(caught.exception))
        self.assertIn("qqqzzx", str(caught.exception))

    def test_duration_rules(self):
        def vowel_length(word):
            words = intelligibility.sentence_words(word)
            phones = lexicon.sentence_phones(words, self.dictionary, 2)
            lengths = prosody.durations(phones, self.table)
            return phones, lengths, [n for p, n in zip(phones, lengths) if p.focus and p.vowel][0]

        phones, lengths, bat = vowel_length("bat")
        _, _, bad = vowel_length("bad")
        self.assertGreater(bad, bat)  # longer before a voiced stop
        for p, n in zip(phones, lengths):
            row = self.table[p.symbol]
            self.assertGreaterEqual(n, row["dur_min_ms"], p.symbol)
        # "again": the unstressed schwa is shortened, the phrase-final vowel lengthened.
        schwa, final = lengths[-4], lengths[-2]
        self.assertLess(schwa, self.table["@"]["dur_ms"])
        self.assertGreater(final, self.table["E"]["dur_ms"] * 0.9)

    def test_phoneme_file_has_silences_and_falls_at_the_end(self):
        words = intelligibility.sentence_words("till")
        text = prosody.pho_text(lexicon.sentence_phones(words, self.dictionary, 2), True,
                                self.table)
        lines = text.splitlines()
        self.assertEqual(lines[0], "_ 200")
        self.assertEqual(lines[-1], "_ 300")
        self.assertEqual([line.split()[0] for line in lines[1:-1]],
                         "p_h l i z s EI t_h I l @ g E n".split())
        self.assertTrue(lines[-3].startswith("E "))
        self.assertEqual(lines[-3].split()[-2:], ["90", "85"])
        without_pitch = prosody.pho_text(lexicon.sentence_phones(words, self.dictionary, 2),
                                         False, self.table)
        self.assertTrue(all(len(line.split()) == 2 for line in without_pitch.splitlines()))


class GrammarAndRecognizer(unittest.TestCase):
    def test_grammar_text(self):
        self.assertEqual(
            recognizer.grammar_text("s-ill", ["please", "say"], WORDS, ["again"]),
            "#JSGF V1.0;\n"
            "grammar set_s_ill;\n"
            "public <sentence> = please say ( till | still | letter ) again;\n")

    def test_dictionary_keeps_every_pronunciation(self):
        dictionary = lexicon.read_dictionary(words=WORDS + CARRIER)
        self.assertEqual(recognizer.dictionary_text(WORDS + CARRIER, dictionary),
                         "again AH G EH N\n"
                         "again(2) AH G EY N\n"
                         "letter L EH T ER\n"
                         "please P L IY Z\n"
                         "say S EY\n"
                         "still S T IH L\n"
                         "till T IH L\n")

    def test_heard_word(self):
        cases = [
            ("please say till again", "till"),
            ("please say letter(2) again", "letter"),
            ("", ""),
            ("please say till", ""),
            ("please say till again please say till again", ""),
        ]
        for hypothesis, expected in cases:
            with self.subTest(hypothesis=hypothesis):
                self.assertEqual(recognizer.heard_word(hypothesis, ["please", "say"], ["again"]),
                                 expected)

    def test_wrong_sample_rate_is_refused(self):
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "fast.wav")
            with wave.open(path, "wb") as w:
                w.setnchannels(1)
                w.setsampwidth(2)
                w.setframerate(22050)
                w.writeframes(b"\0\0" * 100)
            with self.assertRaises(recognizer.RecognizerError) as caught:
                recognizer.wav_to_raw(path, os.path.join(work, "fast.raw"))
            self.assertEqual(str(caught.exception),
                             f"{path}: 22050 Hz, 1 channel(s), 16 bit; the recogniser needs "
                             "16000 Hz mono 16 bit")

    def test_one_reference_file_is_recognised_within_the_grammar(self):
        dictionary = lexicon.read_dictionary(words=WORDS + CARRIER)
        with tempfile.TemporaryDirectory() as work:
            grammar = os.path.join(work, "set.gram")
            words_file = os.path.join(work, "set.dict")
            with open(grammar, "w") as f:
                f.write(recognizer.grammar_text("three", ["please", "say"], WORDS, ["again"]))
            with open(words_file, "w") as f:
                f.write(recognizer.dictionary_text(WORDS + CARRIER, dictionary))
            wav_path = os.path.join(work, "till.wav")
            speakers.ReferenceSpeaker().speak("please say till again.", "", wav_path)
            with wave.open(wav_path) as w:
                self.assertEqual((w.getframerate(), w.getnchannels(), w.getsampwidth()),
                                 (16000, 1, 2))
                self.assertGreater(w.getnframes(), 16000 // 2)
            hypothesis = recognizer.recognize(wav_path, grammar, words_file,
                                              os.path.join(work, "decoder"))
            self.assertIn(recognizer.heard_word(hypothesis, ["please", "say"], ["again"]), WORDS,
                          hypothesis)


class WordList(unittest.TestCase):
    def test_word_list_is_fair_and_covers_us1(self):
        sets = intelligibility.read_word_sets()
        words = intelligibility.words_of(sets)
        self.assertGreaterEqual(len(words), 100)
        dictionary = lexicon.read_dictionary(words=words)
        intelligibility.check_word_sets(sets, dictionary)
        self.assertEqual(
            intelligibility.uncovered_symbols(sets, dictionary, lexicon.read_us1_table()), [])
        self.assertEqual({s.kind for s in sets}, {"initial", "final", "medial", "vowel"})

    def test_homophones_in_one_set_are_refused(self):
        sets = [intelligibility.WordSet("b", "final", ["beat", "beet"])]
        with self.assertRaises(lexicon.LexiconError) as caught:
            intelligibility.check_word_sets(sets, lexicon.read_dictionary(words=["beat", "beet"]))
        self.assertEqual(str(caught.exception), "set b: beat and beet both sound B IY T")


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
