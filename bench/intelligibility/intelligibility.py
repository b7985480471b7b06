#!/usr/bin/env python3
"""Intelligibility benchmark: a rhyme test scored by a speech recogniser, our voices beside the
Debian synthesizers.

Each test word is spoken in the carrier sentence "please say WORD again" by every talker: the peers
(espeak-ng; flite with kal16, slt, rms, awb; festival with kal_diphone and cmu_us_slt_arctic_hts)
speak the text, our voices speak a phoneme file through pho2wav. Every sound goes through the same
sox conversion to 16 kHz and the same listener, pocketsphinx with fixed settings, in the same
trials (lead-ins of a fraction of a decoder frame). The listener hears each sound twice over:

  whole list  the grammar leaves any word of the list open (the headline score; chance 1/words)
  per set     the grammar leaves only the words of the test word's rhyme set open (chance ~1/5)

Two word lists: heldout-words.tsv (the default) and tuning-words.tsv. No setting of a voice, of
the phoneme rules or of this benchmark may be chosen by looking at held-out scores: tune on
--list tuning and measure on the held-out list. The two lists share no word; the benchmark checks.

Prints a table per talker, the ratio of each of our voices to the best peer, the words lost, and
the runs of exact digital zeros longer than 10 ms in each talker's sound (the listener mishears
those); keeps the sound files and results.tsv of the last run.

  bench/intelligibility/intelligibility.py [--list heldout|tuning] [--voice us1 ...]
      [--peers-only] [--peers NAME,...] [--trials N] [--out DIR] [--pho2wav PATH] [--no-pitch]
"""

import argparse
import collections
import concurrent.futures
import os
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
WORD_LISTS = {
    "heldout": os.path.join(HERE, "heldout-words.tsv"),
    "tuning": os.path.join(HERE, "tuning-words.tsv"),
}
CARRIER_BEFORE = ["please", "say"]
CARRIER_AFTER = ["again"]
RUN_MARKER = ".intelligibility-run"
WHOLE_LIST = "list"  # grammar name of the whole-list score
PER_SET = "set"      # grammar name of the per-set score
ZERO_RUN_MS = 10.0

Trial = collections.namedtuple("Trial", "talker grammar set word lead heard right hypothesis")


class WordSet:
    def __init__(self, name, kind, words):
        self.name, self.kind, self.words = name, kind, words


def read_word_sets(path=WORD_LISTS["heldout"]):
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


def words_of(sets):
    return [word for word_set in sets for word in word_set.words]


def us1_key(word, dictionary):
    return " ".join(p.symbol for p in lexicon.to_us1(dictionary[word][0]))


def sound_keys(word, dictionary):
    """What a word sounds like to the listener (each dictionary pronunciation) and to our voices
    (the us1 phones of the main one): two words sharing a key cannot be told apart by all."""
    return {"cmu " + " ".join(p) for p in dictionary[word]} | {"us1 " + us1_key(word, dictionary)}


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
        spoken = {}
        for word in word_set.words:
            key = us1_key(word, dictionary)
            if key in spoken:
                raise lexicon.LexiconError(f"set {word_set.name}: {spoken[key]} and {word} both "
                                           f"map to the us1 phones {key}")
            spoken[key] = word


def sound_alike(words, dictionary):
    """{word: the words of the list that sound like it, itself included}. The whole-list grammar
    holds words of other sets too, and a word heard as its homophone is heard right."""
    by_key = collections.defaultdict(set)
    for word in words:
        for key in sound_keys(word, dictionary):
            by_key[key].add(word)
    alike = {word: {word} for word in words}
    for group in by_key.values():
        for word in group:
            alike[word] |= group
    return alike


def check_lists_disjoint(heldout_sets, tuning_sets):
    """A held-out word that is also a tuning word would let tuning leak into the held-out score."""
    shared = sorted(set(words_of(heldout_sets)) & set(words_of(tuning_sets)))
    if shared:
        raise lexicon.LexiconError(f"the held-out list shares words with the tuning list: "
                                   f"{' '.join(shared)}; replace them in heldout-words.tsv")


def uncovered_symbols(sets, dictionary, table):
    """us1 symbols that no test word uses."""
    used = set()
    for word in words_of(sets):
        used.update(p.symbol for p in lexicon.to_us1(dictionary[word][0]))
    return sorted(set(table) - used)


def sentence_words(word):
    return CARRIER_BEFORE + [word] + CARRIER_AFTER


def sentence_pho(word, dictionary, with_pitch, table, register=1.0):
    words = sentence_words(word)
    phones = lexicon.sentence_phones(words, dictionary, len(CARRIER_BEFORE))
    return prosody.pho_text(phones, with_pitch, table, register)




def write_grammar(grammar_dir, name, words, dictionary):
    grammar = os.path.join(grammar_dir, name + ".gram")
    dictionary_path = os.path.join(grammar_dir, name + ".dict")
    with open(grammar, "w", encoding="utf-8") as f:
        f.write(recognizer.grammar_text(name, CARRIER_BEFORE, words, CARRIER_AFTER))
    with open(dictionary_path, "w", encoding="utf-8") as f:
        f.write(recognizer.dictionary_text(CARRIER_BEFORE + words + CARRIER_AFTER, dictionary))
    return grammar, dictionary_path


def write_grammars(sets, dictionary, out_dir):
    """{(PER_SET, set name): (grammar, dictionary)} for each set and {(WHOLE_LIST, None): ...}
    for the one grammar that leaves every word of the list open."""
    grammar_dir = os.path.join(out_dir, "grammars")
    os.makedirs(os.path.join(grammar_dir, "sets"))
    paths = {(WHOLE_LIST, None): write_grammar(grammar_dir, "whole-list", words_of(sets),
                                               dictionary)}
    for word_set in sets:
        paths[(PER_SET, word_set.name)] = write_grammar(
            os.path.join(grammar_dir, "sets"), word_set.name, word_set.words, dictionary)
    return paths




def wav_name(word):
    return word.replace("'", "") + ".wav"


def speak_all(talkers, sets, dictionary, out_dir, jobs, with_pitch, table):
    """Every talker speaks every sentence, all in one pool: the peers the text, our voices the
    same sentence's phoneme file."""
    words = words_of(sets)
    # Each voice hears the contour in its own register (peers ignore the phoneme file).
    registers = {getattr(t, "register", 1.0) for t in talkers}
    pho = {(r, w): sentence_pho(w, dictionary, with_pitch, table, r)
           for r in registers for w in words}
    for talker in talkers:
        os.makedirs(os.path.join(out_dir, talker.name))
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        futures = [pool.submit(t.speak, " ".join(sentence_words(w)) + ".",
                               pho[(getattr(t, "register", 1.0), w)],
                               os.path.join(out_dir, t.name, wav_name(w)))
                   for t in talkers for w in words]
        for future in futures:
            future.result()


def hear_all(talkers, sets, dictionary, grammars, out_dir, jobs, trials):
    """The listener hears every talker's every sentence at every trial offset, under the
    whole-list grammar and under the set's grammar, all in one pool. Returns the Trials."""
    alike = sound_alike(words_of(sets), dictionary)
    jobs_list = []
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for talker in talkers:
            for grammar in (WHOLE_LIST, PER_SET):
                decoder_dir = os.path.join(out_dir, "decoder", talker.name, grammar)
                for s in sets:
                    paths = grammars[(grammar, s.name if grammar == PER_SET else None)]
                    for w in s.words:
                        wav = os.path.join(out_dir, talker.name, wav_name(w))
                        for lead in recognizer.trial_offsets(trials):
                            future = pool.submit(recognizer.recognize, wav, *paths, decoder_dir,
                                                 lead)
                            jobs_list.append((talker.name, grammar, s, w, lead, future))
        results = []
        for name, grammar, s, w, lead, future in jobs_list:
            hypothesis = future.result()
            heard = recognizer.heard_word(hypothesis, CARRIER_BEFORE, CARRIER_AFTER)
            right = heard == w or (grammar == WHOLE_LIST and heard in alike[w])
            results.append(Trial(name, grammar, s, w, lead, heard, right, hypothesis))
    return results


def count_zero_runs(talkers, sets, out_dir):
    """{talker name: (files with a run, runs, runs inside the sound, longest run in ms)} of the
    exact-zero runs longer than ZERO_RUN_MS in the files the listener hears."""
    counts = {}
    for talker in talkers:
        files = runs = inside = longest = 0
        for word in words_of(sets):
            found = speakers.zero_runs(os.path.join(out_dir, talker.name, wav_name(word)),
                                       ZERO_RUN_MS)
            files += bool(found)
            runs += len(found)
            inside += sum(1 for _, _, at_edge in found if not at_edge)
            longest = max([longest] + [length for _, length, _ in found])
        counts[talker.name] = (files, runs, inside, 1000.0 * longest / recognizer.SAMPLE_RATE)
    return counts


def write_results(path, results):
    with open(path, "w", encoding="utf-8") as f:
        f.write("talker\tgrammar\tset\tkind\tword\tlead_samples\theard\tright\thypothesis\n")
        for t in results:
            f.write(f"{t.talker}\t{t.grammar}\t{t.set.name}\t{t.set.kind}\t{t.word}\t{t.lead}\t"
                    f"{t.heard or '-'}\t{int(t.right)}\t{t.hypothesis}\n")


def share(results):
    """(right, trials) of a list of results."""
    return sum(1 for t in results if t.right), len(results)


def missed(results):
    """The words lost in any trial, as word->heard, with the count when not lost in all."""
    by_word = {}
    for t in results:
        by_word.setdefault(t.word, []).append(t)
    lost = []
    for word, trials in by_word.items():
        wrong = [t.heard or "(none)" for t in trials if not t.right]
        if wrong:
            common = max(sorted(set(wrong)), key=wrong.count)
            count = "" if len(wrong) == len(trials) else f"({len(wrong)}/{len(trials)})"
            lost.append(f"{word}->{common}{count}")
    return lost


def scores_of(talkers, results):
    """{talker name: {grammar: (right, trials)}}."""
    table = {t.name: {} for t in talkers}
    for name in table:
        for grammar in (WHOLE_LIST, PER_SET):
            table[name][grammar] = share([r for r in results
                                          if r.talker == name and r.grammar == grammar])
    return table


def best_peer(talkers, scores, grammar):
    peers = [t for t in talkers if not t.ours]
    if not peers:
        return None
    return max(peers, key=lambda t: scores[t.name][grammar][0] / scores[t.name][grammar][1])


def print_report(list_name, sets, talkers, results, zeros, timings, out_dir, trials, dictionary):
    words = words_of(sets)
    alike_pairs = sorted({" / ".join(sorted(g)) for g in sound_alike(words, dictionary).values()
                          if len(g) > 1})
    print(f"Rhyme test, {list_name} list ({os.path.basename(WORD_LISTS[list_name])}): "
          f"{len(words)} words in {len(sets)} sets, carrier \"{' '.join(CARRIER_BEFORE)} WORD "
          f"{' '.join(CARRIER_AFTER)}\"")
    leads = ", ".join(f"{1000 * x / recognizer.SAMPLE_RATE:g}"
                      for x in recognizer.trial_offsets(trials))
    print(f"Listener: {recognizer.DECODER}, en-us model, {' '.join(recognizer.LISTENER_SETTINGS)};"
          f" {trials} trial(s) a word at lead-ins of {leads} ms. Chance: whole list "
          f"{1 / len(words):.1%}, per set {len(sets) / len(words):.1%}")
    if alike_pairs:
        print(f"Sound alike across sets, taken for each other on the whole list: "
              f"{'; '.join(alike_pairs)}")
    scores = scores_of(talkers, results)
    print()
    width = max(len(t.title) for t in talkers) + 2
    print(f"  {'talker':<{width}} {'whole list':>10} {'per set':>8} {'lost':>5} "
          f"{'zero runs':>10} {'in files':>8} {'inside':>6}")
    for talker in talkers:
        whole, per_set = scores[talker.name][WHOLE_LIST], scores[talker.name][PER_SET]
        lost = len(missed([r for r in results
                           if r.talker == talker.name and r.grammar == WHOLE_LIST]))
        files, runs, inside, _ = zeros[talker.name]
        title = ("* " if talker.ours else "  ") + talker.title
        print(f"  {title:<{width}} {whole[0] / whole[1]:>10.1%} {per_set[0] / per_set[1]:>8.1%} "
              f"{lost:>5} {runs:>10} {files:>8} {inside:>6}")
    print("  (* our voices; lost: words missed in a whole-list trial)")
    print(f"  (zero runs: runs of exact zeros longer than {ZERO_RUN_MS:g} ms; in files: how many "
          f"files hold one; inside: runs not at a file's start or end)")
    best = best_peer(talkers, scores, WHOLE_LIST)
    best_set = best_peer(talkers, scores, PER_SET)
    for talker in talkers:
        if not talker.ours or best is None:
            continue
        whole, peer = scores[talker.name][WHOLE_LIST], scores[best.name][WHOLE_LIST]
        per_set, peer_set = scores[talker.name][PER_SET], scores[best_set.name][PER_SET]
        ratio = (whole[0] / whole[1]) / (peer[0] / peer[1]) if peer[0] else float("nan")
        ratio_set = ((per_set[0] / per_set[1]) / (peer_set[0] / peer_set[1])
                     if peer_set[0] else float("nan"))
        print(f"  ratio {talker.name} / best peer on the whole list ({best.name}): {ratio:.3f}"
              f"   (per set, to {best_set.name}: {ratio_set:.3f})")
    for talker in talkers:
        if talker.ours:
            files, runs, inside, longest = zeros[talker.name]
            verdict = (f"yes: {runs} run(s) in {files} of {len(words)} files, {inside} inside "
                       f"the sound, the longest {longest:.0f} ms" if runs else "no")
            print(f"  exact zeros longer than {ZERO_RUN_MS:g} ms in {talker.name}'s sound: "
                  f"{verdict}")
    print()
    for talker in talkers:
        lost = missed([r for r in results if r.talker == talker.name and r.grammar == WHOLE_LIST])
        print(f"  lost by {talker.name} on the whole list ({len(lost)} words): "
              f"{' '.join(lost) or '-'}")
    print()
    print(f"  time: checking {timings['check']:.1f} s, speaking {timings['speak']:.1f} s, "
          f"listening {timings['hear']:.1f} s, in all {timings['all']:.1f} s")
    print(f"  sound files, phoneme files, grammars and results.tsv: {out_dir}")


def choose_peers(wanted):
    peers = speakers.all_peers()
    if wanted:
        names = wanted.split(",")
        known = {p.name for p in peers}
        unknown = [n for n in names if n not in known]
        if unknown:
            raise speakers.SpeakerError(f"--peers: unknown peer(s) {' '.join(unknown)}; known: "
                                        f"{' '.join(p.name for p in peers)}")
        peers = [p for p in peers if p.name in names]
    return peers


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--list", choices=sorted(WORD_LISTS), default="heldout",
                        help="word list: heldout (default; never tune on it) or tuning")
    parser.add_argument("--voice", action="append",
                        help="built-in voice to score beside the peers: a name or a path to a "
                             "voice folder or file (repeatable; default us1)")
    parser.add_argument("--peers-only", "--reference-only", action="store_true",
                        dest="peers_only", help="score the peer synthesizers alone")
    parser.add_argument("--peers", help="only these peers (comma-separated names, e.g. "
                                        "espeak-ng,festival-slt-hts); default all")
    parser.add_argument("--pho2wav", help="the pho2wav program (default: found under build/)")
    parser.add_argument("--out", default=os.path.join(SOURCE_DIR, "build", "intelligibility"),
                        help="folder for the last run's files (default: build/intelligibility)")
    parser.add_argument("--no-pitch", action="store_true",
                        help="write no pitch points: leave the intonation to the engine")
    parser.add_argument("--sets", help="only the sets whose names are listed (comma-separated)")
    parser.add_argument("--trials", type=int, default=4,
                        help="recognitions of each sound, each shifted by a fraction of the "
                             "decoder's frame; the score is their mean (default 4)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1,
                        help="parallel synthesis and recognition jobs (default: one per CPU)")
    args = parser.parse_args(argv)
    started = time.monotonic()
    try:
        sets = read_word_sets(WORD_LISTS[args.list])
        other = read_word_sets(WORD_LISTS["tuning" if args.list == "heldout" else "heldout"])
        check_lists_disjoint(*((sets, other) if args.list == "heldout" else (other, sets)))
        if args.sets:
            wanted = set(args.sets.split(","))
            unknown = wanted - {s.name for s in sets}
            if unknown:
                raise lexicon.LexiconError(f"unknown set(s) in the {args.list} list: "
                                           f"{' '.join(sorted(unknown))}")
            sets = [s for s in sets if s.name in wanted]
        table = lexicon.read_us1_table()
        dictionary = lexicon.read_dictionary(
            words=words_of(sets) + CARRIER_BEFORE + CARRIER_AFTER)
        check_word_sets(sets, dictionary)
        missing = uncovered_symbols(sets, dictionary, table)
        if missing and not args.sets:
            print(f"warning: no test word uses the us1 symbol(s) {' '.join(missing)}",
                  file=sys.stderr)
        talkers = choose_peers(args.peers)
        if not args.peers_only:
            pho2wav = speakers.find_pho2wav(SOURCE_DIR, args.pho2wav)
            talkers += [speakers.BuiltInSpeaker(v, pho2wav) for v in (args.voice or ["us1"])]
        names = [t.name for t in talkers]
        if len(set(names)) != len(names):
            raise speakers.SpeakerError(f"two talkers with one name among {' '.join(names)}: "
                                        "each voice is scored under its own name")
        talkers, skipped = speakers.usable(talkers)
        for line in skipped:
            print(line)
        if not talkers:
            raise speakers.SpeakerError("no talker left to score; install the peers "
                                        "(scripts/install-deps) or build pho2wav")
        recognizer.check_installed()
        out_dir = os.path.abspath(args.out)
        recognizer.prepare_output(out_dir, RUN_MARKER)
        grammars = write_grammars(sets, dictionary, out_dir)
        jobs, trials = max(1, args.jobs), max(1, args.trials)
        checked = time.monotonic()
        speak_all(talkers, sets, dictionary, out_dir, jobs, not args.no_pitch, table)
        spoken = time.monotonic()
        results = hear_all(talkers, sets, dictionary, grammars, out_dir, jobs, trials)
        heard = time.monotonic()
        zeros = count_zero_runs(talkers, sets, out_dir)
        for talker in talkers:
            for report in getattr(talker, "reports", [])[:5]:
                print(f"warning: {talker.title} reported {report}", file=sys.stderr)
            if len(getattr(talker, "reports", [])) > 5:
                print(f"warning: {talker.title} reported problems in "
                      f"{len(talker.reports)} sentences in all", file=sys.stderr)
        write_results(os.path.join(out_dir, "results.tsv"), results)
        timings = {"check": checked - started, "speak": spoken - checked, "hear": heard - spoken,
                   "all": time.monotonic() - started}
        print_report(args.list, sets, talkers, results, zeros, timings, out_dir, trials,
                     dictionary)
    except (lexicon.LexiconError, recognizer.RecognizerError, speakers.SpeakerError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
