#!/usr/bin/env python3
"""French intelligibility benchmark: minimal pairs heard across languages.

Each word of french-pairs.tsv is spoken alone by every talker: espeak-ng's French voice (the
strongest French peer Debian has) reads the French spelling, our voices (fr3 by default) speak
the word's phonemes through pho2wav. The listener is the en-us pocketsphinx of the rhyme test,
with the same fixed settings (dither from a fixed seed), held by a grammar of two words: the
word and the other word of its pair. The pairs use only sounds that English shares, and each
word's pronunciation for the listener is mapped from its French phonemes by one fixed table, so
both talkers are judged against the same models. Every sound is heard at several lead-ins of a
fraction of a decoder frame; the score is the share of right choices, per contrast class
(voicing, place, manner, vowel) and talker.

The pairs are split into a tuning half and a held-out half, fixed in the file. Settings may be
chosen on the tuning half only (the default); --half heldout measures the other half, once,
after tuning.

  bench/intelligibility/french.py [--half tuning|heldout] [--voice fr3 ...] [--trials N]
      [--pho2wav PATH] [--out DIR] [--no-peer] [--jobs N]
"""

import argparse
import collections
import concurrent.futures
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)

import recognizer  # noqa: E402
import speakers  # noqa: E402

SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
PAIRS = os.path.join(HERE, "french-pairs.tsv")
CLASSES = ("voicing", "place", "manner", "vowel")
RUN_MARKER = ".french-run"

# French phonemes (MBROLA SAMPA) to the en-us model's phones: only sounds English shares.
TO_ARPABET = {
    "p": "P", "t": "T", "k": "K", "b": "B", "d": "D", "g": "G", "f": "F", "s": "S", "S": "SH",
    "v": "V", "z": "Z", "Z": "ZH", "m": "M", "n": "N", "l": "L", "w": "W", "j": "Y",
    "i": "IY", "e": "EY", "E": "EH", "a": "AA", "o": "OW", "O": "AO", "u": "UW",
}
VOWELS = {"i", "e", "E", "a", "o", "O", "u"}
STOPS = {"p", "t", "k", "b", "d", "g"}
FRICATIVES = {"f", "s", "S", "v", "z", "Z"}
NASALS = {"m", "n"}

# Durations of the isolated word for our voices, in ms, fixed before any tuning: a word said
# alone is a whole phrase, so its last vowel is long (French phrase-final lengthening).
LEADING_SILENCE_MS = 200
TRAILING_SILENCE_MS = 300
VOWEL_FINAL_MS = 230
VOWEL_CHECKED_MS = 170  # a vowel followed by a consonant of the word
CONSONANT_MS = {"stop": 100, "fricative": 120, "nasal": 85, "other": 75}
CODA_FACTOR = 1.3  # a word-final consonant


class PairError(Exception):
    """The pair list cannot be used; the message says where and why."""


Word = collections.namedtuple("Word", "label text phones")
Pair = collections.namedtuple("Pair", "half kind first second")
Trial = collections.namedtuple("Trial", "talker pair word lead heard right")


def read_pairs(path=PAIRS):
    pairs, header_seen = [], False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if line.startswith("#") or not line.strip():
                continue
            if not header_seen:
                header_seen = True
                continue
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 8:
                raise PairError(f"{path}:{number}: expected 8 tab-separated fields")
            half, kind = fields[0], fields[1]
            if half not in ("tuning", "heldout") or kind not in CLASSES:
                raise PairError(f"{path}:{number}: unknown half {half!r} or class {kind!r}")
            words = []
            for label, text, phones in (fields[2:5], fields[5:8]):
                symbols = phones.split()
                unknown = [s for s in symbols if s not in TO_ARPABET]
                if unknown:
                    raise PairError(f"{path}:{number}: {' '.join(unknown)} has no English "
                                    "counterpart")
                words.append(Word(label, text, symbols))
            pairs.append(Pair(half, kind, *words))
    check_pairs(pairs)
    return pairs


def check_pairs(pairs):
    """A label names one pronunciation everywhere, the two words of a pair differ in one sound,
    and no pair is in both halves."""
    spoken, halves = {}, {}
    for p in pairs:
        for w in (p.first, p.second):
            if spoken.setdefault(w.label, w.phones) != w.phones:
                raise PairError(f"{w.label} is given two pronunciations")
        a, b = p.first.phones, p.second.phones
        if len(a) != len(b) or sum(x != y for x, y in zip(a, b)) != 1:
            raise PairError(f"{p.first.label}/{p.second.label} do not differ in one sound")
        key = frozenset((p.first.label, p.second.label))
        if halves.setdefault(key, p.half) != p.half:
            raise PairError(f"{p.first.label}/{p.second.label} is in both halves")


def consonant_ms(symbol):
    if symbol in STOPS:
        return CONSONANT_MS["stop"]
    if symbol in FRICATIVES:
        return CONSONANT_MS["fricative"]
    if symbol in NASALS:
        return CONSONANT_MS["nasal"]
    return CONSONANT_MS["other"]


def word_pho(word):
    """The phoneme file of a word said alone; no pitch points, so the voice's own intonation
    (a declarative fall) is heard."""
    lines = [f"_ {LEADING_SILENCE_MS}"]
    last_vowel = max(i for i, s in enumerate(word.phones) if s in VOWELS)
    for i, s in enumerate(word.phones):
        if s in VOWELS:
            ms = VOWEL_FINAL_MS if i == len(word.phones) - 1 else VOWEL_CHECKED_MS
        else:
            ms = consonant_ms(s) * (CODA_FACTOR if i > last_vowel else 1.0)
        lines.append(f"{s} {ms:g}")
    lines.append(f"_ {TRAILING_SILENCE_MS}")
    return "\n".join(lines) + "\n"




def write_grammar(directory, pair):
    name = f"{pair.first.label}-{pair.second.label}"
    grammar = os.path.join(directory, name + ".gram")
    dictionary = os.path.join(directory, name + ".dict")
    labels = [pair.first.label, pair.second.label]
    with open(grammar, "w", encoding="utf-8") as f:
        f.write(recognizer.grammar_text(name, [], labels, []))
    entries = {w.label: [[TO_ARPABET[s] for s in w.phones]] for w in (pair.first, pair.second)}
    with open(dictionary, "w", encoding="utf-8") as f:
        f.write(recognizer.dictionary_text(labels, entries))
    return grammar, dictionary




def run_benchmark(talkers, pairs, out_dir, jobs, trials):
    words = {}
    for p in pairs:
        for w in (p.first, p.second):
            words[w.label] = w
    for t in talkers:
        os.makedirs(os.path.join(out_dir, t.name))
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        futures = [pool.submit(t.speak, w.text, word_pho(w),
                               os.path.join(out_dir, t.name, label + ".wav"))
                   for t in talkers for label, w in words.items()]
        for future in futures:
            future.result()
    grammar_dir = os.path.join(out_dir, "grammars")
    os.makedirs(grammar_dir)
    grammars = {id(p): write_grammar(grammar_dir, p) for p in pairs}
    pending = []
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for t in talkers:
            work = os.path.join(out_dir, "decoder", t.name)
            for p in pairs:
                for w in (p.first, p.second):
                    wav = os.path.join(out_dir, t.name, w.label + ".wav")
                    for lead in recognizer.trial_offsets(trials):
                        future = pool.submit(recognizer.recognize, wav, *grammars[id(p)],
                                             os.path.join(work, f"{p.first.label}-"
                                                                f"{p.second.label}"), lead)
                        pending.append((t.name, p, w, lead, future))
        results = []
        for name, p, w, lead, future in pending:
            heard = recognizer.heard_word(future.result(), [], [])
            results.append(Trial(name, p, w, lead, heard, heard == w.label))
    return results


def print_report(half, pairs, talkers, results, trials, zeros, seconds, out_dir):
    print(f"French minimal pairs, {half} half: {len(pairs)} pairs, each word alone; listener "
          f"{recognizer.DECODER} en-us, {' '.join(recognizer.LISTENER_SETTINGS)}, a grammar of "
          f"the pair's two words (chance 50%), {trials} trial(s) a word")
    print()
    width = max(len(t.name) for t in talkers) + 2
    header = "".join(f"{k:>10}" for k in CLASSES)
    print(f"  {'talker':<{width}}{header}{'all':>10}{'zero runs':>11}")
    for t in talkers:
        row = ""
        for kind in CLASSES + ("all",):
            mine = [r for r in results if r.talker == t.name and (kind == "all" or
                                                                   r.pair.kind == kind)]
            right = sum(r.right for r in mine)
            row += f"{right / len(mine):>10.1%}" if mine else f"{'-':>10}"
        print(f"  {t.name:<{width}}{row}{zeros[t.name]:>11}")
    print(f"  (zero runs: runs of exact zeros longer than 10 ms in the talker's files)")
    print()
    for t in talkers:
        lost = collections.Counter()
        for r in results:
            if r.talker == t.name and not r.right:
                lost[f"{r.word.label}->{r.heard or '(none)'}"] += 1
        text = " ".join(f"{k}({n})" for k, n in sorted(lost.items())) or "-"
        print(f"  lost by {t.name}: {text}")
    print()
    print(f"  time {seconds:.1f} s; sound files and results.tsv in {out_dir}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--half", choices=("tuning", "heldout"), default="tuning",
                        help="the pairs to measure: tuning (default) or heldout (never tune "
                             "on it)")
    parser.add_argument("--voice", action="append",
                        help="built-in voice: a name or a path to a voice folder or file "
                             "(repeatable; default fr3)")
    parser.add_argument("--no-peer", action="store_true", help="leave espeak-ng -v fr out")
    parser.add_argument("--pho2wav", help="the pho2wav program (default: found under build/)")
    parser.add_argument("--out", default=os.path.join(SOURCE_DIR, "build", "french"),
                        help="folder for the last run's files (default: build/french)")
    parser.add_argument("--trials", type=int, default=8,
                        help="recognitions of each sound at lead-ins spread over one decoder "
                             "frame (default 8)")
    parser.add_argument("--jobs", type=int, default=min(6, os.cpu_count() or 1))
    args = parser.parse_args(argv)
    started = time.monotonic()
    try:
        pairs = [p for p in read_pairs() if p.half == args.half]
        talkers = [] if args.no_peer else [speakers.EspeakPeer("fr")]
        pho2wav = speakers.find_pho2wav(SOURCE_DIR, args.pho2wav)
        talkers += [speakers.BuiltInSpeaker(v, pho2wav) for v in (args.voice or ["fr3"])]
        names = [t.name for t in talkers]
        if len(set(names)) != len(names):
            raise speakers.SpeakerError(f"two talkers with one name among {' '.join(names)}")
        talkers, skipped = speakers.usable(talkers)
        for line in skipped:
            print(line)
        recognizer.check_installed()
        out_dir = os.path.abspath(args.out)
        recognizer.prepare_output(out_dir, RUN_MARKER)
        trials = max(1, args.trials)
        results = run_benchmark(talkers, pairs, out_dir, max(1, args.jobs), trials)
        zeros = {}
        for t in talkers:
            zeros[t.name] = sum(len(speakers.zero_runs(os.path.join(out_dir, t.name, f), 10.0))
                                for f in os.listdir(os.path.join(out_dir, t.name))
                                if f.endswith(".wav"))
        with open(os.path.join(out_dir, "results.tsv"), "w", encoding="utf-8") as f:
            f.write("talker\thalf\tclass\tpair\tword\tlead_samples\theard\tright\n")
            for r in results:
                f.write(f"{r.talker}\t{r.pair.half}\t{r.pair.kind}\t{r.pair.first.label}/"
                        f"{r.pair.second.label}\t{r.word.label}\t{r.lead}\t{r.heard or '-'}\t"
                        f"{int(r.right)}\n")
        print_report(args.half, pairs, talkers, results, trials, zeros,
                     time.monotonic() - started, out_dir)
    except (PairError, recognizer.RecognizerError, speakers.SpeakerError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
