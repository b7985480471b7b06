"""pho2wav.exe under wine: the WAV file it writes holds what mbrola.dll gives for the phoneme file,
standard output stays binary, IN and OUT that are one file are refused, the voices beside the
library are listed."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from wine_harness import BIN, SOURCE, WINE  # noqa: E402

BONJOUR = os.path.join(SOURCE, "voice", "voices", "fr3", "bonjour.pho")
RENDER = os.environ.get("KAVEL_RENDER_PHONEMES", "")


def pho2wav(*args, cwd=None):
    return subprocess.run([WINE, os.path.join(BIN, "pho2wav.exe"), *args], cwd=cwd,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=60)


def wav_parts(data):
    """(rate, channels, bits, declared data size, samples' bytes) of a canonical WAV."""
    if data[:4] != b"RIFF" or data[8:16] != b"WAVEfmt " or data[36:40] != b"data":
        raise AssertionError("not a canonical WAV: %r" % data[:44])
    channels, rate = struct.unpack("<HI", data[22:28])
    bits = struct.unpack("<H", data[34:36])[0]
    return rate, channels, bits, struct.unpack("<I", data[40:44])[0], data[44:]


class Pho2wav(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="kavel-pho2wav-")

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.work])

    def path(self, name):
        return os.path.join(self.work, name)

    def test_writes_what_the_library_gives_as_a_file_and_on_standard_output(self):
        done = pho2wav("-base", "fr3", BONJOUR, self.path("out.wav"))
        self.assertEqual(done.returncode, 0, done.stderr)
        subprocess.run([WINE, RENDER, os.path.join(BIN, "mbrola.dll"), "fr3", BONJOUR,
                        self.path("expected.raw")], check=True, timeout=60)
        with open(self.path("expected.raw"), "rb") as f:
            expected = f.read()
        with open(self.path("out.wav"), "rb") as f:
            rate, channels, bits, size, samples = wav_parts(f.read())
        self.assertEqual((rate, channels, bits), (16000, 1, 16))
        self.assertEqual(size, len(samples))
        self.assertGreater(len(samples), 16000)
        self.assertEqual(samples, expected)
        # Standard output is binary: not one byte changed (no CR before an LF byte), the sizes
        # unknown in the header.
        streamed = pho2wav("-base", "fr3", BONJOUR, "-")
        self.assertEqual(streamed.returncode, 0, streamed.stderr)
        rate, _, _, size, samples = wav_parts(streamed.stdout)
        self.assertEqual((rate, size), (16000, 0xFFFFFFFF))
        self.assertEqual(samples, expected)

    def test_refusals_leave_the_files_as_they_were(self):
        with open(BONJOUR, "rb") as f:
            text = f.read()
        with open(self.path("same.pho"), "wb") as f:
            f.write(text)
        cases = [  # (arguments, what stderr says)
            (["same.pho", "same.pho"], b"IN and OUT are the same file"),
            (["same.pho", r".\same.pho"], b"IN and OUT are the same file"),
            (["missing.pho", "out.wav"], b"cannot open missing.pho"),
        ]
        for args, says in cases:
            with self.subTest(args=args):
                done = pho2wav(*args, cwd=self.work)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(says, done.stderr)
                with open(self.path("same.pho"), "rb") as f:
                    self.assertEqual(f.read(), text)
        self.assertFalse(os.path.exists(self.path("out.wav")))

    def test_lists_the_voices_beside_the_library(self):
        done = pho2wav("--list-voices")
        self.assertEqual(done.returncode, 0, done.stderr)
        names = {line.split()[0] for line in done.stdout.decode().splitlines()[1:]}
        self.assertLessEqual({"fr3", "us1", "us1-formant", "us2"}, names)


if __name__ == "__main__":
    unittest.main()
