#!/usr/bin/env python3
"""Sentence benchmark: whole sentences spoken by our voices from text and by the Debian
synthesizers, written down by a speech recogniser that may hear any English sentence.

Every talker speaks every sentence of the list as text: the peers of the word benchmark (espeak-ng;
flite with kal16, slt, rms, awb; festival with kal_diphone and cmu_us_slt_arctic_hts) and our
voices through their own front end (`pho2wav --text TEXT -l en -base VOICE`, as `Kavel Say:en=`
speaks). Every sound goes through the same sox conversion to 16 kHz as in the word benchmark and
is decoded by the same listener, pocketsphinx_continuous with the en-us acoustic model, here with
the model's general trigram language model and its full dictionary (no grammar), dither on, once
per dither seed (1, 2, 3 by default). The scores are the mean over the seeds.

  word error rate   (substitutions + deletions + insertions) / reference words, from the
                    minimum-edit alignment of what was heard with the sentence; a word heard as
                    one the dictionary pronounces identically (two/too/to) counts as right
  sentences right   sentences heard with no error at all

Two lists: heldout-sentences.txt (the default) and tuning-sentences.txt. No setting of a voice, of
the text prosody or of the benchmark may be chosen by looking at held-out scores: tune on --list
tuning and measure on the held-out list. The lists share no sentence; the benchmark checks that,
and that every word is in the recogniser's dictionary.

Prints a table per talker, the ratio of each of our voices' word error rate to the best peer's,
and the words each of our voices lost most often; keeps the sound and phoneme files and
results.tsv of the last run.

  bench/intelligibility/sentences.py [--list heldout|tuning] [--voice us1 ...] [--peers NAME,...]
      [--no-peers | --peers-only] [--seeds N] [--shifts N] [--jobs N] [--out DIR] [--pho2wav PATH]
"""

import argparse
import collections
import concurrent.futures
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, HERE)

import intelligibility  # noqa: E402
import lexicon  # noqa: E402
import recognizer  # noqa: E402
import speakers  # noqa: E402

SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
LISTS = {
    "heldout": os.path.join(HERE, "heldout-sentences.txt"),
    "tuning": os.path.join(HERE, "tuning-sentences.txt"),
}
DEFAULT_VOICES = ["us1", "us2", "us1-formant"]
RUN_MARKER = ".sentences-run"
# The machine is shared: at most this many synthesizers or decoders at once unless --jobs says.
DEFAULT_JOBS = 6

Score = collections.namedtuple("Score", "substitutions deletions insertions words")
Result = collections.namedtuple("Result", "talker seed lead number sentence heard score")


def words_of(sentence):
    """The reference words of a sentence: lower case, punctuation other than apostrophes gone."""
    return re.findall(r"[a-z']+", sentence.lower())


def read_sentences(path):
    sentences = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                sentences.append(line)
    if not sentences:
        raise lexicon.LexiconError(f"{path}: holds no sentence")
    return sentences


def check_lists(heldout, tuning, dictionary):
    """Refuses lists the benchmark cannot score fairly: a sentence in both lists (tuning would
    leak into the held-out score), a sentence twice in a list, a word the listener's dictionary
    lacks (it could never be heard right)."""
    key = lambda s: " ".join(words_of(s))
    shared = sorted({key(s) for s in heldout} & {key(s) for s in tuning})
    if shared:
        raise lexicon.LexiconError(f"the held-out list shares sentences with the tuning list: "
                                   f"{'; '.join(shared)}")
    for name, sentences in (("held-out", heldout), ("tuning", tuning)):
        keys = [key(s) for s in sentences]
        twice = sorted({k for k in keys if keys.count(k) > 1})
        if twice:
            raise lexicon.LexiconError(f"the {name} list holds a sentence twice: {'; '.join(twice)}")
        missing = sorted({w for s in sentences for w in words_of(s)} - dictionary.keys())
        if missing:
            raise lexicon.LexiconError(f"words of the {name} list not in the recogniser's "
                                       f"dictionary: {' '.join(missing)}")


def homophone_keys(dictionary):
    """{word: its pronunciations}: two words sharing one sound the same to the listener."""
    return {word: {" ".join(p) for p in pronunciations}
            for word, pronunciations in dictionary.items()}


def align(reference, heard, sounds=None):
    """Minimum-edit alignment of the words heard with the reference words. Returns a Score and
    the word pairs (reference or None, heard or None). With `sounds` ({word: pronunciations}), a
    word heard as a homophone of the reference word is a match."""
    def same(r, h):
        return r == h or bool(sounds and sounds.get(r, set()) & sounds.get(h, set()))

    n, m = len(reference), len(heard)
    cost = [[0] * (m + 1) for _ in range(n + 1)]
    for i in range(n + 1):
        cost[i][0] = i
    for j in range(m + 1):
        cost[0][j] = j
    for i in range(1, n + 1):
        for j in range(1, m + 1):
            cost[i][j] = min(cost[i - 1][j - 1] + (not same(reference[i - 1], heard[j - 1])),
                             cost[i - 1][j] + 1, cost[i][j - 1] + 1)
    pairs, counts = [], collections.Counter()
    i, j = n, m
    while i or j:
        if i and j and cost[i][j] == cost[i - 1][j - 1] + (not same(reference[i - 1],
                                                                     heard[j - 1])):
            if not same(reference[i - 1], heard[j - 1]):
                counts["s"] += 1
            pairs.append((reference[i - 1], heard[j - 1]))
            i, j = i - 1, j - 1
        elif i and cost[i][j] == cost[i - 1][j] + 1:
            counts["d"] += 1
            pairs.append((reference[i - 1], None))
            i -= 1
        else:
            counts["i"] += 1
            pairs.append((None, heard[j - 1]))
            j -= 1
    pairs.reverse()
    return Score(counts["s"], counts["d"], counts["i"], n), pairs


def errors(score):
    return score.substitutions + score.deletions + score.insertions


def wav_name(number):
    return f"s{number:02d}.wav"


def speak_all(talkers, sentences, out_dir, jobs):
    for talker in talkers:
        os.makedirs(os.path.join(out_dir, talker.name))
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        futures = [pool.submit(t.speak, s, None, os.path.join(out_dir, t.name, wav_name(n)))
                   for t in talkers for n, s in enumerate(sentences, 1)]
        for future in futures:
            future.result()


def hear_all(talkers, sentences, out_dir, jobs, seeds, sounds, shifts=1):
    """Every talker's every sentence decoded once per seed (and per shift against the decoder's
    frames), all in one pool."""
    submitted = []
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for talker in talkers:
            work = os.path.join(out_dir, "decoder", talker.name)
            for n, s in enumerate(sentences, 1):
                wav = os.path.join(out_dir, talker.name, wav_name(n))
                for seed in seeds:
                    for lead in recognizer.trial_offsets(shifts):
                        submitted.append((talker.name, seed, lead, n, s, pool.submit(
                            recognizer.transcribe, wav, work, seed, lead)))
        results = []
        for name, seed, lead, n, s, future in submitted:
            heard = future.result()
            score, _ = align(words_of(s), heard, sounds)
            results.append(Result(name, seed, lead, n, s, heard, score))
    return results


def summary(results):
    """(word error rate, sentences right per seed, substitutions, deletions, insertions per
    seed, the per-seed error rates) of one talker's results."""
    seeds = sorted({(r.seed, r.lead) for r in results})
    rates, right, subs, dels, ins = [], [], 0, 0, 0
    for seed in seeds:
        mine = [r for r in results if (r.seed, r.lead) == seed]
        words = sum(r.score.words for r in mine)
        rates.append(sum(errors(r.score) for r in mine) / words)
        right.append(sum(1 for r in mine if errors(r.score) == 0))
        subs += sum(r.score.substitutions for r in mine)
        dels += sum(r.score.deletions for r in mine)
        ins += sum(r.score.insertions for r in mine)
    k = len(seeds)
    return (sum(rates) / k, sum(right) / k, subs / k, dels / k, ins / k, rates)


def lost_words(results, sounds, most=12):
    """The reference words lost most often (substituted or deleted) over all seeds, with what was
    heard instead, and the words inserted most often."""
    lost, inserted = collections.Counter(), collections.Counter()
    instead = collections.defaultdict(collections.Counter)
    for r in results:
        _, pairs = align(words_of(r.sentence), r.heard, sounds)
        for ref, heard in pairs:
            if ref is None:
                inserted[heard] += 1
            elif heard is None or not (ref == heard or sounds.get(ref, set()) &
                                       sounds.get(heard, set())):
                lost[ref] += 1
                instead[ref][heard or "-"] += 1
    shown = [f"{w}({c})->{instead[w].most_common(1)[0][0]}" for w, c in lost.most_common(most)]
    added = [f"{w}({c})" for w, c in inserted.most_common(most // 2)]
    return shown, added


def write_results(path, results):
    with open(path, "w", encoding="utf-8") as f:
        f.write("talker\tseed\tlead_samples\tsentence\tsubstitutions\tdeletions\tinsertions\twords\treference"
                "\theard\n")
        for r in results:
            f.write(f"{r.talker}\t{r.seed}\t{r.lead}\t{r.number}\t{r.score.substitutions}\t"
                    f"{r.score.deletions}\t{r.score.insertions}\t{r.score.words}\t{r.sentence}\t"
                    f"{' '.join(r.heard)}\n")


def print_report(list_name, sentences, talkers, results, seeds, shifts, timings, out_dir,
                 sounds):
    words = sum(len(words_of(s)) for s in sentences)
    print(f"Sentence test, {list_name} list ({os.path.basename(LISTS[list_name])}): "
          f"{len(sentences)} sentences, {words} words")
    print(f"Listener: {recognizer.DECODER}, en-us model, general language model "
          f"{os.path.basename(recognizer.LANGUAGE_MODEL)} and dictionary "
          f"{os.path.basename(recognizer.FULL_DICTIONARY)}, -dither yes, seeds "
          f"{' '.join(map(str, seeds))}"
          + (f", each at {shifts} shifts against the decoder's frames" if shifts > 1 else "")
          + "; scores are the mean over the trials")
    print()
    table = {t.name: summary([r for r in results if r.talker == t.name]) for t in talkers}
    width = max(len(t.title) for t in talkers) + 2
    print(f"  {'talker':<{width}} {'WER':>6} {'right':>9} {'subst':>6} {'del':>5} {'ins':>5}  "
          f"per trial")
    for talker in sorted(talkers, key=lambda t: table[t.name][0]):
        wer, right, subs, dels, ins, rates = table[talker.name]
        title = ("* " if talker.ours else "  ") + talker.title
        print(f"  {title:<{width}} {wer:>6.1%} {right:>5.1f}/{len(sentences):<3} {subs:>6.1f} "
              f"{dels:>5.1f} {ins:>5.1f}  {' '.join(f'{x:.1%}' for x in rates)}")
    print("  (* our voices; right: sentences heard without an error; subst, del, ins: errors "
          "per trial)")
    peers = [t for t in talkers if not t.ours]
    if peers:
        best = min(peers, key=lambda t: table[t.name][0])
        for talker in talkers:
            if talker.ours:
                ratio = table[talker.name][0] / table[best.name][0] if table[best.name][0] else \
                    float("inf")
                print(f"  ratio of {talker.name}'s word error rate to the best peer's "
                      f"({best.name}, {table[best.name][0]:.1%}): {ratio:.2f}")
    print()
    for talker in talkers:
        if talker.ours:
            lost, added = lost_words([r for r in results if r.talker == talker.name], sounds)
            print(f"  lost by {talker.name} (over all seeds): {' '.join(lost) or '-'}")
            print(f"  inserted by {talker.name}: {' '.join(added) or '-'}")
    print()
    print(f"  time: checking {timings['check']:.1f} s, speaking {timings['speak']:.1f} s, "
          f"listening {timings['hear']:.1f} s, in all {timings['all']:.1f} s")
    print(f"  sound files, phoneme files and results.tsv: {out_dir}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--list", choices=sorted(LISTS), default="heldout",
                        help="sentence list: heldout (default; never tune on it) or tuning")
    parser.add_argument("--voice", action="append",
                        help="built-in voice to score, speaking from text: a name or a path to a "
                             "voice folder or file (repeatable; default us1, us2, us1-formant)")
    parser.add_argument("--peers", help="only these peers (comma-separated names); default all")
    alone = parser.add_mutually_exclusive_group()
    alone.add_argument("--no-peers", action="store_true",
                       help="our voices alone (for quick tuning runs; no ratio is printed)")
    alone.add_argument("--peers-only", action="store_true", help="the peers alone")
    parser.add_argument("--pho2wav", help="the pho2wav program (default: found under build/)")
    parser.add_argument("--out", default=os.path.join(SOURCE_DIR, "build", "sentences"),
                        help="folder for the last run's files (default: build/sentences)")
    parser.add_argument("--seeds", type=int, default=3,
                        help="dither seeds 1..N; the scores are the mean over them (default 3)")
    parser.add_argument("--shifts", type=int, default=1,
                        help="decode each sound also shifted by 1/N of the decoder's 10 ms frame, "
                             "N trials per seed (default 1: unshifted); for tuning runs, whose "
                             "small differences need more trials")
    parser.add_argument("--jobs", type=int, default=min(DEFAULT_JOBS, os.cpu_count() or 1),
                        help=f"parallel synthesis and recognition jobs (default "
                             f"{DEFAULT_JOBS}, or fewer CPUs)")
    args = parser.parse_args(argv)
    started = time.monotonic()
    try:
        heldout, tuning = read_sentences(LISTS["heldout"]), read_sentences(LISTS["tuning"])
        dictionary = lexicon.read_dictionary()
        check_lists(heldout, tuning, dictionary)
        sentences = heldout if args.list == "heldout" else tuning
        sounds = homophone_keys(dictionary)
        talkers = [] if args.no_peers else intelligibility.choose_peers(args.peers)
        if not args.peers_only:
            pho2wav = speakers.find_pho2wav(SOURCE_DIR, args.pho2wav)
            talkers += [speakers.TextSpeaker(v, pho2wav) for v in (args.voice or DEFAULT_VOICES)]
        names = [t.name for t in talkers]
        if len(set(names)) != len(names):
            raise speakers.SpeakerError(f"two talkers with one name among {' '.join(names)}")
        talkers, skipped = speakers.usable(talkers)
        for line in skipped:
            print(line)
        if not talkers:
            raise speakers.SpeakerError("no talker left to score; install the peers "
                                        "(scripts/install-deps) or build pho2wav")
        recognizer.check_installed()
        out_dir = os.path.abspath(args.out)
        recognizer.prepare_output(out_dir, RUN_MARKER)
        jobs, seeds = max(1, args.jobs), list(range(1, max(1, args.seeds) + 1))
        checked = time.monotonic()
        speak_all(talkers, sentences, out_dir, jobs)
        spoken = time.monotonic()
        shifts = max(1, args.shifts)
        results = hear_all(talkers, sentences, out_dir, jobs, seeds, sounds, shifts)
        heard = time.monotonic()
        for talker in talkers:
            for report in getattr(talker, "reports", [])[:5]:
                print(f"warning: {talker.title} reported {report}", file=sys.stderr)
        write_results(os.path.join(out_dir, "results.tsv"), results)
        timings = {"check": checked - started, "speak": spoken - checked, "hear": heard - spoken,
                   "all": time.monotonic() - started}
        print_report(args.list, sentences, talkers, results, seeds, shifts, timings, out_dir,
                     sounds)
    except (lexicon.LexiconError, recognizer.RecognizerError, speakers.SpeakerError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
