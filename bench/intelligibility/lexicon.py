"""Pronunciations for the rhyme test: the recogniser's own CMU dictionary, mapped to us1 symbols.

The dictionary shipped with the recogniser's model carries no stress marks, so stress comes from a
rule (below). Allophones follow a small rule set: aspiration of voiceless stops at the start of a
word or of a stressed syllable (not after /s/), the flap for /t d/ between a vowel and an unstressed
vowel inside a word, and the stressed/unstressed split of AH into V and @.
"""

import os
import re
from dataclasses import dataclass

CMU_DICTIONARY = "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict"
HERE = os.path.dirname(os.path.abspath(__file__))
US1_TABLE = os.path.join(HERE, "us1-durations.tsv")

# ARPAbet vowels of the dictionary and their us1 symbols (stressed form, unstressed form).
VOWELS = {
    "IY": ("i", "i"), "IH": ("I", "I"), "EY": ("EI", "EI"), "EH": ("E", "E"), "AE": ("{", "{"),
    "AA": ("A", "A"), "AO": ("O", "O"), "AH": ("V", "@"), "ER": ("r=", "r="), "OW": ("@U", "@U"),
    "UW": ("u", "u"), "UH": ("U", "U"), "AY": ("AI", "AI"), "AW": ("aU", "aU"), "OY": ("OI", "OI"),
}
CONSONANTS = {
    "B": "b", "CH": "tS", "D": "d", "DH": "D", "F": "f", "G": "g", "HH": "h", "JH": "dZ", "K": "k",
    "L": "l", "M": "m", "N": "n", "NG": "N", "P": "p", "R": "r", "S": "s", "SH": "S", "T": "t",
    "TH": "T", "V": "v", "W": "w", "Y": "j", "Z": "z", "ZH": "Z",
}
VOICELESS_STOPS = {"P": "p_h", "T": "t_h", "K": "k_h"}
# Consonants that may stand between an aspirated stop and its vowel (please, cry, twin, cute).
ONSET_SONORANTS = {"L", "R", "W", "Y"}


class LexiconError(Exception):
    """A word or symbol the benchmark cannot handle; the message says which and why."""


@dataclass
class Phone:
    symbol: str          # us1 symbol
    word: int            # index of the word in its sentence
    vowel: bool
    stressed: bool = False
    focus: bool = False  # part of the test word (the word the listener must identify)


def read_dictionary(path=CMU_DICTIONARY, words=None):
    """Returns {word: [pronunciation, ...]}, each pronunciation a list of ARPAbet symbols, in the
    dictionary's order (the first is the main one). With `words`, keeps only those words."""
    wanted = set(words) if words is not None else None
    entries = {}
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                fields = line.split()
                if len(fields) < 2:
                    continue
                word = re.sub(r"\(\d+\)$", "", fields[0])
                if wanted is not None and word not in wanted:
                    continue
                entries.setdefault(word, []).append(fields[1:])
    except OSError as e:
        raise LexiconError(f"cannot read the recogniser's dictionary {path}: {e.strerror}; "
                           "install pocketsphinx-en-us (scripts/install-deps)") from e
    if wanted is not None:
        missing = sorted(wanted - entries.keys())
        if missing:
            raise LexiconError(f"not in the dictionary {path}: {' '.join(missing)}")
    return entries


def read_us1_table(path=US1_TABLE):
    """Returns {symbol: row} with the columns class, voiced, dur_ms, dur_min_ms."""
    table = {}
    with open(path, encoding="utf-8") as f:
        header = None
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            fields = line.rstrip("\n").split("\t")
            if header is None:
                header = fields
                continue
            row = dict(zip(header, fields))
            table[row["symbol"]] = {
                "class": row["class"], "voiced": row["voiced"] == "1",
                "dur_ms": float(row["dur_ms"]), "dur_min_ms": float(row["dur_min_ms"]),
            }
    return table


def stress_pattern(arpabet):
    """One flag per vowel of the pronunciation: True for the stressed one. The dictionary has no
    stress marks, so: stress the first vowel, unless the word opens with AH and has another vowel
    (again, about), where the second one is stressed."""
    vowels = [i for i, p in enumerate(arpabet) if p in VOWELS]
    if not vowels:
        return []
    stressed = 1 if len(vowels) > 1 and vowels[0] == 0 and arpabet[0] == "AH" else 0
    return [i == stressed for i in range(len(vowels))]


def to_us1(arpabet, word_index=0, focus=False):
    """Maps one pronunciation to us1 phones with the allophone rules."""
    stress = stress_pattern(arpabet)
    vowel_stress = {}
    for position, flag in zip([i for i, p in enumerate(arpabet) if p in VOWELS], stress):
        vowel_stress[position] = flag
    phones = []
    for i, p in enumerate(arpabet):
        if p in VOWELS:
            stressed = vowel_stress[i]
            symbol = VOWELS[p][0 if stressed else 1]
            phones.append(Phone(symbol, word_index, True, stressed, focus))
        elif p in CONSONANTS:
            phones.append(Phone(consonant_allophone(arpabet, i, vowel_stress), word_index, False,
                                False, focus))
        else:
            raise LexiconError(f"unknown ARPAbet symbol {p!r} in {' '.join(arpabet)}")
    return phones


def consonant_allophone(arpabet, i, vowel_stress):
    p = arpabet[i]
    previous = arpabet[i - 1] if i > 0 else None
    if p in VOICELESS_STOPS and previous != "S":
        j = i + 1
        if j < len(arpabet) and arpabet[j] in ONSET_SONORANTS:
            j += 1
        if j < len(arpabet) and arpabet[j] in VOWELS:
            onset_only = all(q not in VOWELS for q in arpabet[:i])
            if onset_only or vowel_stress[j]:
                return VOICELESS_STOPS[p]
    if p in ("T", "D") and previous is not None and (previous in VOWELS or previous == "R"):
        following = arpabet[i + 1] if i + 1 < len(arpabet) else None
        if following in VOWELS and not vowel_stress[i + 1]:
            return "4"
    return CONSONANTS[p]


def sentence_phones(words, dictionary, focus_word):
    """us1 phones of a sentence (without the silences around it), from each word's main
    pronunciation; the phones of `focus_word` (an index) are marked as the focus."""
    phones = []
    for index, word in enumerate(words):
        if word not in dictionary:
            raise LexiconError(f"not in the dictionary: {word}")
        phones.extend(to_us1(dictionary[word][0], index, index == focus_word))
    return phones
