#!/usr/bin/env python3
"""Acoustics of the voice us1, measured from what pho2wav writes: every symbol of the inventory
is accepted, steady vowels have the formants of the US vowel table, diphthongs glide, the flap is
short and voiced, initial voiceless stops are aspirated and those after /s/ are not.

Runs $KAVEL_BIN_DIR/pho2wav -base us1; PHO2WAV and US1_VOICE override the program and the voice."""

import cmath
import math
import os
import subprocess
import sys
import tempfile
import unittest
import wave

SOURCE_DIR = os.environ.get("KAVEL_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN_DIR = os.environ.get("KAVEL_BIN_DIR", os.path.join(SOURCE_DIR, "build", "bin"))
PHO2WAV = os.environ.get("PHO2WAV", os.path.join(BIN_DIR, "pho2wav"))
VOICE = os.environ.get("US1_VOICE", "us1-formant")
US1_SYMBOLS_TABLE = os.path.join(SOURCE_DIR, "bench", "intelligibility", "us1-durations.tsv")
FS = 16000

# F1, F2 of the US vowel table (Hillenbrand et al. 1995 men; /{/ Peterson & Barney 1952).
MONOPHTHONGS = {"i": (342, 2322), "I": (427, 2034), "E": (580, 1799), "{": (660, 1720),
                "A": (768, 1333), "O": (652, 997), "V": (623, 1200), "U": (469, 1122),
                "u": (378, 997), "@": (550, 1260), "r=": (474, 1379)}


def speak(pho_text):
    """Samples (floats, full scale 1.0) of pho2wav's output for a phoneme file."""
    with tempfile.TemporaryDirectory() as work:
        pho, out = os.path.join(work, "in.pho"), os.path.join(work, "out.wav")
        with open(pho, "w") as f:
            f.write(pho_text)
        result = subprocess.run([PHO2WAV, "-base", VOICE, pho, out], capture_output=True,
                                timeout=60)
        if result.returncode != 0:
            raise AssertionError(f"pho2wav failed (exit {result.returncode}): "
                                 f"{result.stderr.decode(errors='replace').strip()}")
        with wave.open(out) as w:
            assert (w.getframerate(), w.getnchannels(), w.getsampwidth()) == (FS, 1, 2)
            data = w.readframes(w.getnframes())
    count = len(data) // 2
    values = memoryview(data).cast("h")
    return [values[i] / 32768.0 for i in range(count)]


def part(samples, from_ms, length_ms):
    a = int(from_ms * FS / 1000)
    return samples[a:a + int(length_ms * FS / 1000)]


def rms(x):
    return math.sqrt(sum(v * v for v in x) / len(x)) if x else 0.0


def lpc_peaks(x, order=18):
    """Formant candidates: the peaks of an LPC envelope (autocorrelation method), in Hz."""
    x = [x[0]] + [x[i] - 0.97 * x[i - 1] for i in range(1, len(x))]
    n = len(x)
    x = [v * (0.54 - 0.46 * math.cos(2 * math.pi * i / (n - 1))) for i, v in enumerate(x)]
    r = [sum(x[i] * x[i - k] for i in range(k, n)) for k in range(order + 1)]
    r[0] *= 1 + 1e-9
    a = [1.0] + [0.0] * order
    error = r[0]
    for i in range(1, order + 1):
        k = -(r[i] + sum(a[j] * r[i - j] for j in range(1, i))) / error
        previous = a[:]
        for j in range(1, i):
            a[j] = previous[j] + k * previous[i - j]
        a[i] = k
        error *= 1 - k * k
    envelope = []
    for step in range(0, 1001):
        f = step * 5.0
        z = sum(a[k] * cmath.exp(-2j * math.pi * f * k / FS) for k in range(order + 1))
        envelope.append(-math.log(abs(z)))
    return [i * 5.0 for i in range(1, 1000)
            if envelope[i] > envelope[i - 1] and envelope[i] >= envelope[i + 1] and i * 5 >= 150]


def periodicity(x, lowest_hz=60):
    """Highest normalised autocorrelation over the lags of `lowest_hz` to 400 Hz."""
    best = 0.0
    for lag in range(FS // 400, FS // lowest_hz + 1):
        if lag >= len(x) // 2:
            break
        a, b = x[:-lag], x[lag:]
        xy = sum(p * q for p, q in zip(a, b))
        xx = sum(p * p for p in a)
        yy = sum(q * q for q in b)
        if xx > 0 and yy > 0:
            best = max(best, xy / math.sqrt(xx * yy))
    return best


def centroid_hz(x):
    """Spectral centroid of a short stretch (one DFT over all of it, Hann window)."""
    n = len(x)
    window = [v * (0.5 - 0.5 * math.cos(2 * math.pi * i / (n - 1))) for i, v in enumerate(x)]
    num = den = 0.0
    for k in range(1, n // 2):
        z = sum(v * cmath.exp(-2j * math.pi * k * i / n) for i, v in enumerate(window))
        power = abs(z) ** 2
        num += k * FS / n * power
        den += power
    return num / den if den else 0.0


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


class Us1Acoustics(unittest.TestCase):
    def test_every_symbol_of_the_inventory_is_spoken(self):
        symbols = []
        with open(US1_SYMBOLS_TABLE) as f:
            for line in f:
                fields = line.split("\t")
                if not line.startswith("#") and fields[0] != "symbol":
                    symbols.append(fields[0])
        self.assertEqual(len(symbols), 44)
        text = "_ 50\n" + "".join(f"{s} 80\n" for s in symbols + ["aI"]) + "_ 50\n"
        samples = speak(text)  # fails on any refused symbol
        self.assertEqual(len(samples), round((100 + 80 * 45) * FS / 1000))

    def test_alias_aI_is_AI(self):
        self.assertEqual(speak("_ 50\nh 80\naI 250\n_ 50\n"), speak("_ 50\nh 80\nAI 250\n_ 50\n"))

    def test_steady_vowels_have_the_formants_of_the_table(self):
        for symbol, (f1, f2) in MONOPHTHONGS.items():
            with self.subTest(vowel=symbol):
                s = speak(f"_ 50\n{symbol} 400 0 110 100 110\n_ 50\n")
                peaks = [lpc_peaks(part(s, at, 32)) for at in (170, 250, 330)]
                self.assertTrue(all(len(p) >= 2 for p in peaks), peaks)
                self.assertAlmostEqual(median(p[0] for p in peaks), f1, delta=0.12 * f1)
                self.assertAlmostEqual(median(p[1] for p in peaks), f2, delta=0.12 * f2)

    def test_syllabic_r_has_a_low_third_formant(self):
        s = speak("_ 50\nr= 400 0 110 100 110\n_ 50\n")
        peaks = lpc_peaks(part(s, 250, 32))
        self.assertGreaterEqual(len(peaks), 3, peaks)
        self.assertLess(peaks[2], 2000, peaks)

    def test_diphthongs_glide_toward_their_offset(self):
        # (symbol, F2 change from onset to offset in the table, in Hz)
        for symbol, change in (("AI", 680), ("OI", 860), ("aU", -290), ("EI", -69)):
            with self.subTest(diphthong=symbol):
                s = speak(f"_ 50\n{symbol} 400 0 110 100 110\n_ 50\n")
                early = lpc_peaks(part(s, 90, 32))[1]
                late = lpc_peaks(part(s, 360, 32))[1]
                if abs(change) > 200:
                    self.assertGreater((late - early) * math.copysign(1, change),
                                       0.5 * abs(change), (early, late))
                else:
                    self.assertLess(abs(late - early), 250, (early, late))

    def test_flap_is_short_and_voiced(self):
        # { from 50 to 250 ms, the flap to 279 ms, then @.
        s = speak("_ 50\n{ 200 0 110 100 110\n4 29\n@ 150 0 110 100 105\n_ 50\n")
        vowel = rms(part(s, 120, 60))
        starts = [at / 2 for at in range(460, 600, 5)]  # 230-300 ms, 2.5 ms frames
        frames = [rms(part(s, at, 2.5)) for at in starts]
        dip = [at for at, v in zip(starts, frames) if v < 0.5 * vowel]
        self.assertTrue(dip, "no amplitude dip at the flap")
        self.assertLessEqual(len(dip) * 2.5, 30, f"the dip lasts longer than a flap: {dip}")
        # Voiced all through: never silent, and the dip holds the low murmur of the voice.
        self.assertGreater(min(frames), vowel / 30, "the flap goes silent like a stop closure")
        self.assertLess(centroid_hz(part(s, dip[0], 2.5 * len(dip))), 1000)
        # A d in the same place closes for longer.
        d = speak("_ 50\n{ 200 0 110 100 110\nd 75\n@ 150 0 110 100 105\n_ 50\n")
        d_frames = [rms(part(d, at / 2, 2.5)) for at in range(460, 660, 5)]
        self.assertGreater(sum(1 for v in d_frames if v < 0.5 * vowel), len(dip))

    def voice_onset_ms(self, pho_text, closure_from_ms):
        """Time from the release burst that ends the silent closure (at or after
        `closure_from_ms`) to the onset of periodic voicing."""
        s = speak(pho_text)
        vowel = rms(part(s, len(s) * 1000 / FS - 120, 40))
        step = 1.25
        frames = [rms(part(s, closure_from_ms + step * i, step)) for i in range(200)]
        silent, release = 0, None
        for i, v in enumerate(frames):
            if v < vowel / 100:
                silent += 1
            elif v > vowel / 30:
                if silent * step >= 20:
                    release = closure_from_ms + step * i
                    break
                silent = 0
        self.assertIsNotNone(release, "no silent closure followed by a release")
        at = release
        while at < release + 150:
            window = part(s, at, 25)
            if periodicity(window, 80) > 0.6 and rms(window) > vowel / 8:
                return at - release
            at += 2.5
        self.fail("no voicing within 150 ms of the release")

    def test_initial_voiceless_stops_are_aspirated_and_not_after_s(self):
        for stop in ("p", "t", "k"):
            with self.subTest(stop=stop):
                aspirated = self.voice_onset_ms(
                    f"_ 100\n{stop}_h 90\ni 250 0 120 100 110\n_ 50\n", 80)
                plain = self.voice_onset_ms(
                    f"_ 100\ns 100\n{stop} 80\ni 250 0 120 100 110\n_ 50\n", 200)
                self.assertGreater(aspirated, 40, f"{stop}_h: voicing {aspirated} ms after "
                                   "the release")
                self.assertLess(plain, 30, f"{stop} after s: voicing {plain} ms after the release")
                self.assertGreater(aspirated, plain + 25)


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
