#!/usr/bin/env python3
"""The intelligibility benchmark's parts on a few words (till, still, letter): the mapping from the
recogniser's dictionary to us1 symbols, the duration and pitch rules, the grammar and dictionary
texts (per set and for the whole list), the listener's fixed settings and one recogniser run on one
espeak-ng file; the two word lists (the held-out one shares no word with the tuning one); peers
that are not installed being reported and skipped; the count of runs of digital zeros; the French
pair list and the phoneme files of its words. Not the score: that is the benchmark's."""

import os
import sys
import tempfile
import unittest
import wave

SOURCE_DIR = os.environ.get("KAVEL_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(SOURCE_DIR, "bench", "intelligibility"))

import french  # noqa: E402
import intelligibility  # noqa: E402
import lexicon  # noqa: E402
import prosody  # noqa: E402
import recognizer  # noqa: E402
import sentences  # noqa: E402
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
            speakers.EspeakPeer().speak("please say till again.", "", wav_path)
            with wave.open(wav_path) as w:
                self.assertEqual((w.getframerate(), w.getnchannels(), w.getsampwidth()),
                                 (16000, 1, 2))
                self.assertGreater(w.getnframes(), 16000 // 2)
            hypothesis = recognizer.recognize(wav_path, grammar, words_file,
                                              os.path.join(work, "decoder"))
            self.assertIn(recognizer.heard_word(hypothesis, ["please", "say"], ["again"]), WORDS,
                          hypothesis)


class WholeListGrammar(unittest.TestCase):
    def test_one_grammar_leaves_every_word_of_the_list_open(self):
        sets = [intelligibility.WordSet("s-ill", "initial", ["till", "still"]),
                intelligibility.WordSet("ba-", "final", ["bat", "bad"])]
        dictionary = lexicon.read_dictionary(words=["till", "still", "bat", "bad"] + CARRIER)
        with tempfile.TemporaryDirectory() as work:
            grammars = intelligibility.write_grammars(sets, dictionary, work)
            self.assertEqual(sorted(grammars, key=str), [("list", None), ("set", "ba-"),
                                                         ("set", "s-ill")])

            def text(key, which):
                with open(grammars[key][which]) as f:
                    return f.read()

            self.assertEqual(text(("list", None), 0),
                             "#JSGF V1.0;\n"
                             "grammar set_whole_list;\n"
                             "public <sentence> = please say ( till | still | bat | bad ) again;\n")
            self.assertEqual(text(("list", None), 1).split("\n")[:4],
                             ["again AH G EH N", "again(2) AH G EY N", "bad B AE D", "bat B AE T"])
            self.assertIn("( bat | bad )", text(("set", "ba-"), 0))
            self.assertNotIn("bat", text(("set", "s-ill"), 1))

    def test_words_that_sound_alike_are_refused_in_a_set_and_taken_for_each_other_across(self):
        # sail/sale share a dictionary pronunciation; latter/ladder differ there but both map to
        # the us1 phones "l { 4 r=" (the flap), so our voices could not tell them apart.
        words = ["sail", "sale", "latter", "ladder", "bat"]
        dictionary = lexicon.read_dictionary(words=words)
        alike = intelligibility.sound_alike(words, dictionary)
        self.assertEqual(alike["sail"], {"sail", "sale"})
        self.assertEqual(alike["ladder"], {"latter", "ladder"})
        self.assertEqual(alike["bat"], {"bat"})
        cases = [(["sail", "sale"], "set x: sail and sale both sound S EY L"),
                 (["latter", "ladder"], "set x: latter and ladder both map to the us1 phones "
                                        "l { 4 r=")]
        for pair, message in cases:
            with self.subTest(pair=pair):
                with self.assertRaises(lexicon.LexiconError) as caught:
                    intelligibility.check_word_sets(
                        [intelligibility.WordSet("x", "final", pair)], dictionary)
                self.assertEqual(str(caught.exception), message)

    def test_every_talker_is_heard_with_dither_from_a_fixed_seed(self):
        command = recognizer.decoder_command("in.raw", "g.gram", "g.dict", "log")
        self.assertEqual(command[command.index("-dither"):command.index("-dither") + 4],
                         ["-dither", "yes", "-seed", "1"])


class WordList(unittest.TestCase):
    def test_word_lists_are_fair_and_cover_us1(self):
        for name in ("heldout", "tuning"):
            with self.subTest(word_list=name):
                sets = intelligibility.read_word_sets(intelligibility.WORD_LISTS[name])
                words = intelligibility.words_of(sets)
                self.assertGreaterEqual(len(words), 100)
                dictionary = lexicon.read_dictionary(words=words)
                intelligibility.check_word_sets(sets, dictionary)
                self.assertEqual(
                    intelligibility.uncovered_symbols(sets, dictionary, lexicon.read_us1_table()),
                    [])
                self.assertEqual({s.kind for s in sets}, {"initial", "final", "medial", "vowel"})

    def test_held_out_list_is_new_words_each_heard_as_itself(self):
        heldout = intelligibility.read_word_sets(intelligibility.WORD_LISTS["heldout"])
        tuning = intelligibility.read_word_sets(intelligibility.WORD_LISTS["tuning"])
        words = intelligibility.words_of(heldout)
        self.assertLessEqual(len(words), 150)
        self.assertEqual(set(words) & set(intelligibility.words_of(tuning)), set())
        intelligibility.check_lists_disjoint(heldout, tuning)
        # No two held-out words sound alike, so the whole-list score needs no exception.
        alike = intelligibility.sound_alike(words, lexicon.read_dictionary(words=words))
        self.assertEqual([w for w in words if alike[w] != {w}], [])

    def test_a_held_out_word_in_the_tuning_list_is_refused(self):
        heldout = [intelligibility.WordSet("a", "final", ["cab", "cap", "pill"])]
        tuning = [intelligibility.WordSet("b", "initial", ["pill", "till", "cab"])]
        with self.assertRaises(lexicon.LexiconError) as caught:
            intelligibility.check_lists_disjoint(heldout, tuning)
        self.assertEqual(str(caught.exception), "the held-out list shares words with the tuning "
                         "list: cab pill; replace them in heldout-words.tsv")

    def test_homophones_in_one_set_are_refused(self):
        sets = [intelligibility.WordSet("b", "final", ["beat", "beet"])]
        with self.assertRaises(lexicon.LexiconError) as caught:
            intelligibility.check_word_sets(sets, lexicon.read_dictionary(words=["beat", "beet"]))
        self.assertEqual(str(caught.exception), "set b: beat and beet both sound B IY T")


class SentenceBenchmark(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dictionary = lexicon.read_dictionary()
        cls.sounds = sentences.homophone_keys(cls.dictionary)

    def test_word_errors_are_counted_from_the_minimum_alignment(self):
        cases = [
            # reference, heard, (substitutions, deletions, insertions)
            ("the old man", "the old man", (0, 0, 0)),
            ("the old man", "their old man", (1, 0, 0)),
            ("the old man", "old man", (0, 1, 0)),
            ("put the box", "put up the box", (0, 0, 1)),
            ("the man with the hat", "them and with a", (3, 1, 0)),
            ("", "the", (0, 0, 1)),
            ("two weeks too late", "to weeks two late", (0, 0, 0)),  # homophones are right
        ]
        for reference, heard, expected in cases:
            with self.subTest(reference=reference, heard=heard):
                score, pairs = sentences.align(reference.split(), heard.split(), self.sounds)
                self.assertEqual((score.substitutions, score.deletions, score.insertions),
                                 expected)
                self.assertEqual(score.words, len(reference.split()))
                self.assertEqual([r for r, _ in pairs if r], reference.split())
                self.assertEqual([h for _, h in pairs if h], heard.split())
        # Without the dictionary's sounds a homophone is a substitution.
        score, _ = sentences.align(["two"], ["too"])
        self.assertEqual(score.substitutions, 1)

    def test_reference_words_and_the_mean_over_trials(self):
        self.assertEqual(sentences.words_of("Don't stop, Ann!"), ["don't", "stop", "ann"])
        score = sentences.Score
        results = [sentences.Result("v", 1, 0, 1, "a b", ["a", "b"], score(0, 0, 0, 2)),
                   sentences.Result("v", 1, 0, 2, "c d", ["c"], score(0, 1, 0, 2)),
                   sentences.Result("v", 2, 0, 1, "a b", ["x", "b", "y"], score(1, 0, 1, 2)),
                   sentences.Result("v", 2, 0, 2, "c d", ["c", "d"], score(0, 0, 0, 2))]
        wer, right, subs, dels, ins, rates = sentences.summary(results)
        self.assertEqual(rates, [0.25, 0.5])
        self.assertAlmostEqual(wer, 0.375)
        self.assertEqual((right, subs, dels, ins), (1.0, 0.5, 0.5, 0.5))

    def test_sentence_lists_are_long_enough_apart_and_in_the_dictionary(self):
        heldout = sentences.read_sentences(sentences.LISTS["heldout"])
        tuning = sentences.read_sentences(sentences.LISTS["tuning"])
        sentences.check_lists(heldout, tuning, self.dictionary)
        for name, sentence_list in (("heldout", heldout), ("tuning", tuning)):
            with self.subTest(sentence_list=name):
                self.assertGreaterEqual(len(sentence_list), 40)
                self.assertGreaterEqual(sum(len(sentences.words_of(s)) for s in sentence_list),
                                        300)

    def test_lists_the_benchmark_cannot_score_fairly_are_refused(self):
        cases = [
            (["The cat sat."], ["the cat sat"],
             "the held-out list shares sentences with the tuning list: the cat sat"),
            (["A dog ran.", "a dog ran"], ["The cat sat."],
             "the held-out list holds a sentence twice: a dog ran"),
            (["The cat sat."], ["The qzxv sat."],
             "words of the tuning list not in the recogniser's dictionary: qzxv"),
        ]
        for heldout, tuning, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(lexicon.LexiconError) as caught:
                    sentences.check_lists(heldout, tuning, self.dictionary)
                self.assertEqual(str(caught.exception), message)

    def test_the_general_language_model_decodes_with_the_seed_given(self):
        with tempfile.TemporaryDirectory() as work:
            wav = os.path.join(work, "s.wav")
            with wave.open(wav, "wb") as w:
                w.setnchannels(1)
                w.setsampwidth(2)
                w.setframerate(recognizer.SAMPLE_RATE)
                w.writeframes(b"\0\0" * (recognizer.SAMPLE_RATE // 2))
            heard = recognizer.transcribe(wav, work, seed=3, lead_samples=40)
            self.assertIsInstance(heard, list)
            log = open(os.path.join(work, "s.seed3.40.log"), encoding="utf-8",
                       errors="replace").read()
            self.assertIn("en-us.lm.bin", log)
            self.assertIn("Using 3 as the seed", log)


class Peers(unittest.TestCase):
    def test_a_missing_peer_is_reported_in_one_line_and_skipped(self):
        cases = [
            (speakers.FlitePeer("kal16", program="no-such-flite"),
             "skipped flite-kal16: flite -voice kal16: no-such-flite is not installed (install "
             "the Debian package flite: scripts/install-deps)"),
            (speakers.FlitePeer("no_such_voice"),
             "skipped flite-no_such_voice: flite -voice no_such_voice: flite has no voice "
             "no_such_voice (flite -lv lists "),
            (speakers.FestivalPeer("voice_no_such_voice", "none", "festvox-none"),
             "skipped festival-none: festival voice_no_such_voice: festival could not speak with "
             "voice_no_such_voice ("),
        ]
        present = speakers.EspeakPeer()
        for missing, line in cases:
            with self.subTest(peer=missing.name):
                kept, skipped = speakers.usable([missing, present])
                self.assertEqual(kept, [present])
                self.assertEqual(len(skipped), 1)
                self.assertTrue(skipped[0].startswith(line), skipped[0])
                self.assertNotIn("\n", skipped[0])

    def test_our_voice_that_cannot_run_is_an_error_not_a_skip(self):
        ours = speakers.BuiltInSpeaker("us1", "/nonexistent/pho2wav")
        with self.assertRaises(speakers.SpeakerError) as caught:
            speakers.usable([speakers.EspeakPeer(), ours])
        self.assertNotIsInstance(caught.exception, speakers.PeerMissing)
        self.assertIn("/nonexistent/pho2wav is not installed", str(caught.exception))


class ZeroRuns(unittest.TestCase):
    def test_runs_of_exact_zeros_longer_than_10_ms_are_found(self):
        # 16 kHz: 10 ms = 160 samples. Runs of 80 (at the start, too short), 161 (inside) and 200
        # (at the end) zeros; 256 is a sample whose low byte is zero, which must not lengthen a run.
        samples = [0] * 80 + [5] * 50 + [256] + [0] * 161 + [256] + [-3] * 50 + [0] * 200
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "z.wav")
            with wave.open(path, "wb") as w:
                w.setnchannels(1)
                w.setsampwidth(2)
                w.setframerate(16000)
                w.writeframes(b"".join(v.to_bytes(2, "little", signed=True) for v in samples))
            self.assertEqual(speakers.zero_runs(path, 10.0), [(131, 161, False), (343, 200, True)])
            self.assertEqual(speakers.zero_runs(path, 12.0), [(343, 200, True)])



class FrenchPairs(unittest.TestCase):
    def test_the_pair_list_has_both_halves_of_every_class(self):
        pairs = french.read_pairs()
        for half in ("tuning", "heldout"):
            for kind in french.CLASSES:
                with self.subTest(half=half, kind=kind):
                    self.assertEqual(sum(1 for p in pairs if (p.half, p.kind) == (half, kind)), 8)

    def test_pairs_the_test_could_not_score_fairly_are_refused(self):
        word = french.Word
        cases = [
            ("two sounds apart", [french.Pair("tuning", "place", word("pa", "pas", ["p", "a"]),
                                              word("ti", "tie", ["t", "i"]))]),
            ("one label, two sounds", [
                french.Pair("tuning", "place", word("ma", "ma", ["m", "a"]),
                            word("na", "na", ["n", "a"])),
                french.Pair("tuning", "vowel", word("ma", "mot", ["m", "o"]),
                            word("mi", "mis", ["m", "i"]))]),
            ("in both halves", [
                french.Pair("tuning", "place", word("ma", "ma", ["m", "a"]),
                            word("na", "na", ["n", "a"])),
                french.Pair("heldout", "place", word("na", "na", ["n", "a"]),
                            word("ma", "ma", ["m", "a"]))]),
        ]
        for what, pairs in cases:
            with self.subTest(what):
                with self.assertRaises(french.PairError):
                    french.check_pairs(pairs)

    def test_a_word_alone_is_a_phrase_with_a_long_last_vowel(self):
        self.assertEqual(french.word_pho(french.Word("pas", "pas", ["p", "a"])),
                         "_ 200\np 100\na 230\n_ 300\n")
        self.assertEqual(french.word_pho(french.Word("sel", "sel", ["s", "E", "l"])),
                         "_ 200\ns 120\nE 170\nl 97.5\n_ 300\n")


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
