"""Durations and pitch for the rhyme-test sentences, written as a phoneme file.

Durations follow the classic rule form D = Dmin + (Dinh - Dmin) * k, where k is the product of the
rules that apply (after Klatt's duration rules for English, in a small selection):

  vowels      unstressed 0.5; not in the phrase-final syllable 0.6; in a word of more than one
              syllable 0.8; the stressed vowel of the test word 1.4 (it carries the sentence's
              focus); phrase-final syllable 1.4; the consonant that follows in the same word:
              voiced fricative 1.6, voiced stop or affricate 1.2, nasal 0.85, voiceless stop or
              affricate 0.7 (fully in the phrase-final syllable, as 0.7 + 0.3 * factor elsewhere)
  consonants  not word-initial 0.85; next to another consonant of the same word 0.7

Pitch (optional): a declining line from 125 to 100 Hz with one point in the middle of each vowel,
an accent (rise and fall) on the test word's stressed vowel and a final fall to 85 Hz.
"""

from lexicon import read_us1_table

LEADING_SILENCE_MS = 200
TRAILING_SILENCE_MS = 300

UNSTRESSED = 0.5
NOT_PHRASE_FINAL = 0.6
POLYSYLLABIC = 0.8
FOCUS = 1.4
PHRASE_FINAL = 1.4
NOT_WORD_INITIAL = 0.85
IN_CLUSTER = 0.7

PITCH_START_HZ = 125.0
PITCH_END_HZ = 100.0
PITCH_FINAL_HZ = 85.0
ACCENT_RISE_HZ = 25.0


def context_factor(next_phone, table):
    """Effect of the consonant after a vowel on the vowel's length."""
    if next_phone is None or next_phone.vowel:
        return 1.0
    row = table[next_phone.symbol]
    kind, voiced = row["class"], row["voiced"]
    if kind == "fricative" and voiced:
        return 1.6
    if kind in ("stop", "affricate"):
        return 1.2 if voiced else 0.7
    if kind == "nasal":
        return 0.85
    return 1.0


def durations(phones, table=None):
    """One duration in ms per phone of a sentence that ends in a pause."""
    table = table or read_us1_table()
    vowel_positions = [i for i, p in enumerate(phones) if p.vowel]
    last_vowel = vowel_positions[-1] if vowel_positions else len(phones)
    vowels_per_word = {}
    for p in phones:
        if p.vowel:
            vowels_per_word[p.word] = vowels_per_word.get(p.word, 0) + 1
    result = []
    for i, p in enumerate(phones):
        row = table[p.symbol]
        same_word = lambda j: 0 <= j < len(phones) and phones[j].word == p.word
        k = 1.0
        if p.vowel:
            phrase_final = i == last_vowel
            if not p.stressed:
                k *= UNSTRESSED
            if not phrase_final:
                k *= NOT_PHRASE_FINAL
            if vowels_per_word[p.word] > 1:
                k *= POLYSYLLABIC
            if p.focus and p.stressed:
                k *= FOCUS
            factor = context_factor(phones[i + 1] if same_word(i + 1) else None, table)
            k *= factor if phrase_final else 0.7 + 0.3 * factor
            if phrase_final:
                k *= PHRASE_FINAL
        else:
            if same_word(i - 1):
                k *= NOT_WORD_INITIAL
            if (same_word(i - 1) and not phones[i - 1].vowel) or (
                    same_word(i + 1) and not phones[i + 1].vowel):
                k *= IN_CLUSTER
        result.append(row["dur_min_ms"] + (row["dur_ms"] - row["dur_min_ms"]) * k)
    return result


def pitch_points(phones, lengths, register=1.0):
    """{phone index: [(percent, Hz), ...]} for the vowels of the sentence. `register` scales
    every frequency, so that the contour lies where the voice's own pitch lies."""
    total = sum(lengths)
    points = {}
    start = 0.0
    vowels = [i for i, p in enumerate(phones) if p.vowel]
    for i, (p, length) in enumerate(zip(phones, lengths)):
        if p.vowel:
            def line(percent):
                t = (start + length * percent / 100.0) / total if total else 0.0
                return PITCH_START_HZ + (PITCH_END_HZ - PITCH_START_HZ) * t
            if i == vowels[-1]:
                points[i] = [(10, line(10)), (90, PITCH_FINAL_HZ)]
            elif p.focus and p.stressed:
                points[i] = [(20, line(20) + ACCENT_RISE_HZ), (90, line(90) + 5.0)]
            else:
                points[i] = [(50, line(50))]
            points[i] = [(percent, hz * register) for percent, hz in points[i]]
        start += length
    return points


def pho_text(phones, with_pitch=True, table=None, register=1.0):
    """The sentence as a phoneme file: silence, the phones, silence."""
    lengths = durations(phones, table)
    points = pitch_points(phones, lengths, register) if with_pitch else {}
    lines = [f"_ {LEADING_SILENCE_MS}"]
    for i, (p, length) in enumerate(zip(phones, lengths)):
        fields = [p.symbol, f"{length:.1f}"]
        for percent, hz in points.get(i, []):
            fields += [str(percent), f"{hz:.0f}"]
        lines.append(" ".join(fields))
    lines.append(f"_ {TRAILING_SILENCE_MS}")
    return "\n".join(lines) + "\n"
