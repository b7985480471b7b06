"""The two talkers of the benchmark: the reference synthesizer speaking the sentence text, and a
built-in voice speaking the sentence's phoneme file through pho2wav. Both end as 16 kHz mono 16-bit
WAV files made by sox, so that the listener gets the same format from both."""

import glob
import os
import shutil
import subprocess
import tempfile

REFERENCE_VOICE = "en-us"


class SpeakerError(Exception):
    """A talker could not make its sound file; the message says why and what to do."""


def run(command, what, accepted=(0,)):
    """Runs a tool; returns its result. An exit status outside `accepted` is an error."""
    try:
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                timeout=120)
    except FileNotFoundError as e:
        raise SpeakerError(f"{what}: {command[0]} is not installed (scripts/install-deps)") from e
    except subprocess.TimeoutExpired as e:
        raise SpeakerError(f"{what}: {command[0]} took more than 120 s") from e
    if result.returncode not in accepted:
        message = (result.stderr or result.stdout).decode("utf-8", "replace").strip()
        raise SpeakerError(f"{what}: {command[0]} failed (exit {result.returncode}): {message}")
    return result


def to_16k(source, target, what):
    # No dither (-D): the same sentence must give the same samples in every run.
    run(["sox", "-q", "-D", source, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer",
         target], what)


class ReferenceSpeaker:
    """espeak-ng's own US English voice, speaking the sentence as text."""
    name = "reference"
    title = f"espeak-ng -v {REFERENCE_VOICE}"

    def check(self):
        for tool in ("espeak-ng", "sox"):
            if shutil.which(tool) is None:
                raise SpeakerError(f"{tool} is not installed (scripts/install-deps)")

    def speak(self, text, pho, wav_path):
        native = wav_path + ".native.wav"
        try:
            run(["espeak-ng", "-v", REFERENCE_VOICE, "-w", native, text], f"reference, {text!r}")
            to_16k(native, wav_path, f"reference, {text!r}")
        finally:
            if os.path.exists(native):
                os.remove(native)


def find_pho2wav(source_dir, given=None):
    """The pho2wav to use: the one given, else the build tree's (build/bin first, then the most
    recently built build/*/bin)."""
    if given:
        if not os.access(given, os.X_OK):
            raise SpeakerError(f"--pho2wav {given}: not an executable file")
        return given
    candidates = [os.path.join(source_dir, "build", "bin", "pho2wav")]
    candidates += sorted(glob.glob(os.path.join(source_dir, "build", "*", "bin", "pho2wav")),
                         key=os.path.getmtime, reverse=True)
    for candidate in candidates:
        if os.access(candidate, os.X_OK):
            return candidate
    raise SpeakerError("pho2wav not found under build/: build it first (e.g. cmake -S . -B build "
                       "-DCMAKE_BUILD_TYPE=Release && cmake --build build -j8 --target pho2wav), "
                       "pass --pho2wav PATH, or run with --reference-only")


class BuiltInSpeaker:
    """A voice of the built-in engine, speaking the sentence's phoneme file through pho2wav."""

    # pho2wav exits with 1 when the engine reported some lines but still wrote the sound.
    REPORTED_LINES = 1

    def __init__(self, voice, pho2wav):
        self.voice = voice
        self.pho2wav = pho2wav
        # A voice may be given as a path to its folder or file; its files are kept under its name.
        self.name = os.path.splitext(os.path.basename(voice.rstrip("/")))[0] or voice
        self.title = f"pho2wav -base {self.name}"
        self.reports = []  # what the engine reported, one entry per sentence that had any

    def check(self):
        """Fails early, before any scoring, when the voice cannot be loaded."""
        if shutil.which("sox") is None:
            raise SpeakerError("sox is not installed (scripts/install-deps)")
        with tempfile.TemporaryDirectory() as work:
            pho_path, wav_path = os.path.join(work, "probe.pho"), os.path.join(work, "probe.wav")
            with open(pho_path, "w", encoding="utf-8") as f:
                f.write("_ 50\n")
            run([self.pho2wav, "-base", self.voice, pho_path, wav_path], f"voice {self.name}")

    def speak(self, text, pho, wav_path):
        pho_path = os.path.splitext(wav_path)[0] + ".pho"
        with open(pho_path, "w", encoding="utf-8") as f:
            f.write(pho)
        native = wav_path + ".native.wav"
        try:
            result = run([self.pho2wav, "-base", self.voice, pho_path, native],
                         f"voice {self.name}, {text!r}", (0, self.REPORTED_LINES))
            if result.returncode == self.REPORTED_LINES:
                message = result.stderr.decode("utf-8", "replace").strip()
                self.reports.append(f"{text!r}: {message}")
            to_16k(native, wav_path, f"voice {self.voice}, {text!r}")
        finally:
            if os.path.exists(native):
                os.remove(native)
