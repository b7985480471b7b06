#!/usr/bin/env python3
"""Intelligibility benchmark: a closed-set rhyme test scored by a speech recogniser.

Each test word is spoken in the carrier sentence "please say WORD again" by the reference
synthesizer (espeak-ng) and by a built-in voice (pho2wav -base VOICE); pocketsphinx, held by a
grammar to the words of the word's rhyme set, picks the word it heard. Each sound is heard in a
few trials, shifted against the recogniser's frames; the score is the share of trials picked right.
Prints both scores, their ratio and every word missed; keeps the sound files of the last run for
listening.

  bench/intelligibility/intelligibility.py [--voice us1] [--reference-only] [--out DIR]
                                           [--pho2wav PATH] [--trials N] [--no-pitch]
"""

import argparse
import concurrent.futures
import os
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, HERE)

import lexicon  # noqa: E402
import prosody  # noqa: E402
import recognizer  # noqa: E402
import speakers  # noqa: E402

SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
WORD_SETS = os.path.join(HERE, "words.tsv")
CARRIER_BEFORE = ["please", "say"]
CARRIER_AFTER = ["again"]
RUN_MARKER = ".intelligibility-run"


class WordSet:
    def __init__(self, name, kind, words):
        self.name, self.kind, self.words = name, kind, words


def read_word_sets(path=WORD_SETS):
    sets = []
    header_seen = False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if line.startswith("#") or not line.strip():
                continue
            fields = line.rstrip("\n").split("\t")
            if not header_seen:
                header_seen = True
                continue
            if len(fields) != 3 or len(fields[2].split()) < 2:
                raise lexicon.LexiconError(f"{path}:{number}: expected 'set<TAB>kind<TAB>words' "
                                           "with at least two words")
            sets.append(WordSet(fields[0], fields[1], fields[2].split()))
    return sets


def check_word_sets(sets, dictionary):
    """Refuses a word list the test cannot score fairly: a word in two sets, or two words of a
    set that share a pronunciation (the listener could not tell them apart)."""
    seen = {}
    for word_set in sets:
        for word in word_set.words:
            if word in seen:
                raise lexicon.LexiconError(f"{word} is in the sets {seen[word]} and "
                                           f"{word_set.name}")
            seen[word] = word_set.name
        sounds = {}
        for word in word_set.words:
            for arpabet in dictionary[word]:
                key = " ".join(arpabet)
                if key in sounds and sounds[key] != word:
                    raise lexicon.LexiconError(f"set {word_set.name}: {sounds[key]} and {word} "
                                               f"both sound {key}")
                sounds[key] = word


def words_of(sets):
    return [word for word_set in sets for word in word_set.words]


def uncovered_symbols(sets, dictionary, table):
    """us1 symbols that no test word uses."""
    used = set()
    for word in words_of(sets):
        used.update(p.symbol for p in lexicon.to_us1(dictionary[word][0]))
    return sorted(set(table) - used)


def sentence_words(word):
    return CARRIER_BEFORE + [word] + CARRIER_AFTER


def sentence_pho(word, dictionary, with_pitch, table):
    words = sentence_words(word)
    phones = lexicon.sentence_phones(words, dictionary, len(CARRIER_BEFORE))
    return prosody.pho_text(phones, with_pitch, table)


def prepare_output(out_dir):
    """Empties the output folder of the previous run (only a folder this benchmark made)."""
    if os.path.isdir(out_dir) and os.listdir(out_dir):
        if not os.path.exists(os.path.join(out_dir, RUN_MARKER)):
            raise SystemExit(f"error: {out_dir} holds files that this benchmark did not write; "
                             "choose another --out")
        shutil.rmtree(out_dir)
    os.makedirs(out_dir)
    open(os.path.join(out_dir, RUN_MARKER), "w").close()


def write_grammars(sets, dictionary, out_dir):
    grammar_dir = os.path.join(out_dir, "grammars")
    os.makedirs(grammar_dir)
    paths = {}
    for word_set in sets:
        grammar = os.path.join(grammar_dir, word_set.name + ".gram")
        dictionary_path = os.path.join(grammar_dir, word_set.name + ".dict")
        with open(grammar, "w", encoding="utf-8") as f:
            f.write(recognizer.grammar_text(word_set.name, CARRIER_BEFORE, word_set.words,
                                            CARRIER_AFTER))
        with open(dictionary_path, "w", encoding="utf-8") as f:
            f.write(recognizer.dictionary_text(
                CARRIER_BEFORE + word_set.words + CARRIER_AFTER, dictionary))
        paths[word_set.name] = (grammar, dictionary_path)
    return paths


def trial_offsets(trials):
    """Lead-in silences (in samples) of the trials: spread over one 10 ms decoder frame."""
    frame = recognizer.SAMPLE_RATE // 100
    return [n * frame // trials for n in range(trials)]


def score_talker(talker, sets, dictionary, grammars, out_dir, jobs, with_pitch, table, trials):
    """Speaks every sentence, then lets the listener choose within each set, once per trial
    offset. Returns (results, timings): results as (set, word, lead samples, heard, hypothesis),
    heard "" for no answer."""
    talker_dir = os.path.join(out_dir, talker.name)
    os.makedirs(talker_dir)
    words = words_of(sets)
    wav = {w: os.path.join(talker_dir, w.replace("'", "") + ".wav") for w in words}
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        futures = [pool.submit(talker.speak, " ".join(sentence_words(w)) + ".",
                               sentence_pho(w, dictionary, with_pitch, table), wav[w])
                   for w in words]
        for future in futures:
            future.result()
    spoken = time.monotonic()
    decoder_dir = os.path.join(out_dir, "decoder", talker.name)
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        futures = [(s, w, lead, pool.submit(recognizer.recognize, wav[w], *grammars[s.name],
                                            decoder_dir, lead))
                   for s in sets for w in s.words for lead in trial_offsets(trials)]
        results = [(s, w, lead, recognizer.heard_word(f.result(), CARRIER_BEFORE, CARRIER_AFTER),
                    f.result()) for s, w, lead, f in futures]
    heard = time.monotonic()
    return results, (spoken - started, heard - spoken)


def write_results(path, talker_results):
    with open(path, "w", encoding="utf-8") as f:
        f.write("talker\tset\tkind\tword\tlead_samples\theard\tright\thypothesis\n")
        for name, results in talker_results:
            for word_set, word, lead, heard, hypothesis in results:
                f.write(f"{name}\t{word_set.name}\t{word_set.kind}\t{word}\t{lead}\t"
                        f"{heard or '-'}\t{int(heard == word)}\t{hypothesis}\n")


def share(results):
    """(right, trials) of a list of results."""
    right = sum(1 for _, word, _, heard, _ in results if heard == word)
    return right, len(results)


def missed(results):
    """The words lost in any trial, as word->heard, with the count when not lost in all."""
    by_word = {}
    for _, word, _, heard, _ in results:
        by_word.setdefault(word, []).append(heard)
    lost = []
    for word, heard in by_word.items():
        wrong = [h or "(none)" for h in heard if h != word]
        if wrong:
            common = max(sorted(set(wrong)), key=wrong.count)
            count = "" if len(wrong) == len(heard) else f"({len(wrong)}/{len(heard)})"
            lost.append(f"{word}->{common}{count}")
    return lost


def print_report(sets, talker_results, titles, timings, out_dir, trials):
    words = words_of(sets)
    chance = len(sets) / len(words)
    print(f"Closed-set rhyme test: {len(words)} words in {len(sets)} sets, carrier "
          f"\"{' '.join(CARRIER_BEFORE)} WORD {' '.join(CARRIER_AFTER)}\", listener "
          f"{recognizer.DECODER} (en-us model, one JSGF grammar per set), {trials} trial(s) a "
          f"word at offsets of 0-10 ms; chance {chance:.1%}")
    kinds = sorted({s.kind for s in sets})
    scores = {}
    for name, results in talker_results:
        right, total = share(results)
        scores[name] = right / total
        by_kind = []
        for kind in kinds:
            r, t = share([x for x in results if x[0].kind == kind])
            by_kind.append(f"{kind} {r / t:.0%}")
        speak_s, hear_s = timings[name]
        print(f"  {titles[name]:<24} {right:4d}/{total} = {right / total:6.1%}   "
              f"({', '.join(by_kind)}; speaking {speak_s:.1f} s, recognising {hear_s:.1f} s)")
    names = [name for name, _ in talker_results]
    if len(names) > 1 and scores["reference"] > 0:
        for name in names[1:]:
            print(f"  ratio {name}/reference: {scores[name] / scores['reference']:.3f}")
    for name, results in talker_results:
        lost = missed(results)
        print(f"  missed by {titles[name]} ({len(lost)} words): {' '.join(lost) or '-'}")
    print(f"  sound files, phoneme files, grammars and results.tsv: {out_dir}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--voice", action="append",
                        help="built-in voice to score beside the reference (repeatable; "
                             "default us1)")
    parser.add_argument("--reference-only", action="store_true",
                        help="score the reference synthesizer alone")
    parser.add_argument("--pho2wav", help="the pho2wav program (default: found under build/)")
    parser.add_argument("--out", default=os.path.join(SOURCE_DIR, "build", "intelligibility"),
                        help="folder for the last run's files (default: build/intelligibility)")
    parser.add_argument("--no-pitch", action="store_true",
                        help="write no pitch points: leave the intonation to the engine")
    parser.add_argument("--sets", help="only the sets whose names are listed (comma-separated)")
    parser.add_argument("--trials", type=int, default=4,
                        help="recognitions of each sound, each shifted by a fraction of the "
                             "decoder's frame; the score is their mean (default 4)")
    parser.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1),
                        help="parallel synthesis and recognition jobs (default 4)")
    args = parser.parse_args(argv)
    try:
        sets = read_word_sets()
        if args.sets:
            wanted = set(args.sets.split(","))
            unknown = wanted - {s.name for s in sets}
            if unknown:
                raise lexicon.LexiconError(f"unknown set(s): {' '.join(sorted(unknown))}")
            sets = [s for s in sets if s.name in wanted]
        table = lexicon.read_us1_table()
        dictionary = lexicon.read_dictionary(
            words=words_of(sets) + CARRIER_BEFORE + CARRIER_AFTER)
        check_word_sets(sets, dictionary)
        missing = uncovered_symbols(sets, dictionary, table)
        if missing and not args.sets:
            print(f"warning: no test word uses the us1 symbol(s) {' '.join(missing)}",
                  file=sys.stderr)
        talkers = [speakers.ReferenceSpeaker()]
        if not args.reference_only:
            pho2wav = speakers.find_pho2wav(SOURCE_DIR, args.pho2wav)
            talkers += [speakers.BuiltInSpeaker(v, pho2wav) for v in (args.voice or ["us1"])]
        names = [t.name for t in talkers]
        if len(set(names)) != len(names):
            raise speakers.SpeakerError(f"two talkers with one name among {' '.join(names)}: "
                                        "each voice is scored under its own name")
        for talker in talkers:
            talker.check()
        recognizer.check_installed()
        out_dir = os.path.abspath(args.out)
        prepare_output(out_dir)
        grammars = write_grammars(sets, dictionary, out_dir)
        talker_results, timings = [], {}
        for talker in talkers:
            results, timings[talker.name] = score_talker(
                talker, sets, dictionary, grammars, out_dir, max(1, args.jobs),
                not args.no_pitch, table, max(1, args.trials))
            talker_results.append((talker.name, results))
        for talker in talkers:
            for report in getattr(talker, "reports", [])[:5]:
                print(f"warning: {talker.title} reported {report}", file=sys.stderr)
            if len(getattr(talker, "reports", [])) > 5:
                print(f"warning: {talker.title} reported problems in "
                      f"{len(talker.reports)} sentences in all", file=sys.stderr)
        write_results(os.path.join(out_dir, "results.tsv"), talker_results)
        print_report(sets, talker_results, {t.name: t.title for t in talkers}, timings, out_dir,
                     max(1, args.trials))
    except (lexicon.LexiconError, recognizer.RecognizerError, speakers.SpeakerError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
