"""The talkers of the benchmark: peer synthesizers from Debian speaking the sentence as text, and
built-in voices speaking the sentence's phoneme file through pho2wav. Every talker's sound ends as a
16 kHz mono 16-bit WAV file made by sox without dither, so that the listener gets one format from
all of them and a run is repeatable.

A peer whose program or voice is not installed raises PeerMissing from check(): the benchmark
reports it in one line and goes on without it. A built-in voice that cannot be loaded is an error:
it is what the benchmark is run for."""

import glob
import os
import re
import shutil
import subprocess
import tempfile
import wave


class SpeakerError(Exception):
    """A talker could not make its sound file; the message says why and what to do."""


class PeerMissing(SpeakerError):
    """A peer synthesizer or one of its voices is not installed; the message names it."""


def run(command, what, accepted=(0,)):
    """Runs a tool (an argument vector, never a shell); returns its result. An exit status outside
    `accepted` is an error."""
    try:
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, timeout=120)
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


def require_program(program, package, what):
    if shutil.which(program) is None:
        raise PeerMissing(f"{what}: {program} is not installed (install the Debian package "
                          f"{package}: scripts/install-deps)")


class Peer:
    """A synthesizer that speaks text. Subclasses set name, title and speak_native()."""
    ours = False

    def check(self):
        raise NotImplementedError

    def speak_native(self, text, native_path):
        raise NotImplementedError

    def speak(self, text, pho, wav_path):
        native = wav_path + ".native.wav"
        try:
            self.speak_native(text, native)
            if not os.path.exists(native) or os.path.getsize(native) <= 44:
                raise SpeakerError(f"{self.title}, {text!r}: wrote no sound")
            to_16k(native, wav_path, f"{self.title}, {text!r}")
        finally:
            if os.path.exists(native):
                os.remove(native)


class EspeakPeer(Peer):
    """espeak-ng with one of its own voices."""

    def __init__(self, voice="en-us", program="espeak-ng"):
        self.voice, self.program = voice, program
        self.name = "espeak-ng" if voice == "en-us" else f"espeak-ng-{voice}"
        self.title = f"espeak-ng -v {voice}"

    def check(self):
        require_program(self.program, "espeak-ng", self.title)
        require_program("sox", "sox", self.title)

    def speak_native(self, text, native_path):
        run([self.program, "-v", self.voice, "-w", native_path, text], f"{self.title}, {text!r}")


class FlitePeer(Peer):
    """flite with one of its built-in voices. flite falls back to another voice, silently, when
    the one asked for does not exist, so check() looks the voice up in `flite -lv` first."""

    def __init__(self, voice, program="flite"):
        self.voice, self.program = voice, program
        self.name = f"flite-{voice}"
        self.title = f"flite -voice {voice}"

    def check(self):
        require_program(self.program, "flite", self.title)
        require_program("sox", "sox", self.title)
        listed = run([self.program, "-lv"], self.title).stdout.decode("utf-8", "replace")
        voices = listed.split(":", 1)[-1].split()
        if self.voice not in voices:
            raise PeerMissing(f"{self.title}: flite has no voice {self.voice} (flite -lv lists "
                              f"{' '.join(voices) or 'none'})")

    def speak_native(self, text, native_path):
        run([self.program, "-voice", self.voice, "-t", text, "-o", native_path],
            f"{self.title}, {text!r}")


class FestivalPeer(Peer):
    """festival's text2wave with one voice, selected by its Scheme function. The text goes in a
    file; the voice function is the only expression passed to festival. text2wave exits with 0
    and writes nothing when the voice is not installed, so check() makes one probe sentence."""

    def __init__(self, voice_function, short_name, package, program="text2wave"):
        self.voice_function, self.program, self.package = voice_function, program, package
        self.name = f"festival-{short_name}"
        self.title = f"festival {voice_function}"

    def check(self):
        require_program(self.program, "festival", self.title)
        require_program("sox", "sox", self.title)
        with tempfile.TemporaryDirectory() as work:
            wav_path = os.path.join(work, "probe.wav")
            try:
                self.speak_native("test.", wav_path)
            except SpeakerError as e:
                raise PeerMissing(f"{e} (install the Debian package {self.package}: "
                                  "scripts/install-deps)") from e

    def speak_native(self, text, native_path):
        text_path = native_path + ".txt"
        with open(text_path, "w", encoding="utf-8") as f:
            f.write(text + "\n")
        try:
            result = run([self.program, "-eval", f"({self.voice_function})", text_path,
                          "-o", native_path], f"{self.title}, {text!r}")
        finally:
            os.remove(text_path)
        message = result.stderr.decode("utf-8", "replace").strip()
        if "SIOD ERROR" in message or not os.path.exists(native_path):
            raise SpeakerError(f"{self.title}: festival could not speak with {self.voice_function}"
                               f" ({message.splitlines()[-1] if message else 'no sound written'})")


def all_peers():
    """Every peer the benchmark knows, strongest candidates included, in report order."""
    return [
        EspeakPeer("en-us"),
        FlitePeer("kal16"), FlitePeer("slt"), FlitePeer("rms"), FlitePeer("awb"),
        FestivalPeer("voice_kal_diphone", "kal", "festvox-kallpc16k"),
        FestivalPeer("voice_cmu_us_slt_arctic_hts", "slt-hts", "festvox-us-slt-hts"),
    ]


def usable(talkers):
    """Checks every peer; returns (the installed ones, one line per missing one). A built-in voice
    that fails its check raises: that is not a peer to skip."""
    kept, skipped = [], []
    for talker in talkers:
        try:
            talker.check()
        except PeerMissing as e:
            if talker.ours:
                raise
            skipped.append(f"skipped {talker.name}: {e}")
            continue
        kept.append(talker)
    return kept, skipped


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
                       "pass --pho2wav PATH, or run with --peers-only")


# The benchmark's contour starts its declination line at this pitch; a voice whose own line
# (its f0_start) starts elsewhere hears the contour scaled to it.
CONTOUR_START_HZ = 125.0


def voice_file(voice, pho2wav):
    """The .voice file that pho2wav -base VOICE loads, or None when it cannot be told."""
    if os.path.isfile(voice):
        return voice
    if os.path.isdir(voice):
        name = os.path.basename(voice.rstrip("/"))
        return os.path.join(voice, name + ".voice")
    return os.path.join(os.path.dirname(pho2wav), "voices", voice, voice + ".voice")


def voice_register(voice, pho2wav):
    """The voice's f0_start over the contour's start: 1.0 when the file or key is not there."""
    path = voice_file(voice, pho2wav)
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                key, _, value = line.partition("#")[0].partition("=")
                if key.strip() == "f0_start":
                    return float(value) / CONTOUR_START_HZ
    except (OSError, ValueError):
        pass
    return 1.0


class BuiltInSpeaker:
    """A voice of the built-in engine, speaking the sentence's phoneme file through pho2wav."""
    ours = True

    # pho2wav exits with 1 when the engine reported some lines but still wrote the sound.
    REPORTED_LINES = 1

    def __init__(self, voice, pho2wav):
        self.voice = voice
        self.pho2wav = pho2wav
        # A voice may be given as a path to its folder or file; its files are kept under its name.
        self.name = os.path.splitext(os.path.basename(voice.rstrip("/")))[0] or voice
        self.title = f"pho2wav --voice {self.name}"
        self.reports = []  # what the engine reported, one entry per sentence that had any
        self.register = voice_register(voice, pho2wav)


    def command(self, pho_path, wav_path):
        return [self.pho2wav, "-base", self.voice, pho_path, wav_path]

    def check(self):
        """Fails early, before any scoring, when the voice cannot be loaded."""
        if shutil.which("sox") is None:
            raise SpeakerError("sox is not installed (scripts/install-deps)")
        with tempfile.TemporaryDirectory() as work:
            pho_path, wav_path = os.path.join(work, "probe.pho"), os.path.join(work, "probe.wav")
            with open(pho_path, "w", encoding="utf-8") as f:
                f.write("_ 50\n")
            run(self.command(pho_path, wav_path), f"voice {self.name}")

    def speak(self, text, pho, wav_path):
        pho_path = os.path.splitext(wav_path)[0] + ".pho"
        with open(pho_path, "w", encoding="utf-8") as f:
            f.write(pho)
        native = wav_path + ".native.wav"
        try:
            result = run(self.command(pho_path, native), f"voice {self.name}, {text!r}",
                         (0, self.REPORTED_LINES))
            if result.returncode == self.REPORTED_LINES:
                message = result.stderr.decode("utf-8", "replace").strip()
                self.reports.append(f"{text!r}: {message}")
            to_16k(native, wav_path, f"voice {self.voice}, {text!r}")
        finally:
            if os.path.exists(native):
                os.remove(native)


def zero_runs(wav_path, min_ms=10.0):
    """Runs of exact digital zeros longer than `min_ms` in a 16-bit WAV file, as (first frame,
    length in frames, whether the run touches the start or the end of the file). The listener
    mishears such runs, so the benchmark counts them for every talker."""
    with wave.open(wav_path, "rb") as w:
        rate, width, channels = w.getframerate(), w.getsampwidth(), w.getnchannels()
        data = w.readframes(w.getnframes())
    if width != 2:
        raise SpeakerError(f"{wav_path}: {8 * width}-bit samples; expected 16-bit")
    frame = width * channels
    longest = int(rate * min_ms / 1000)  # frames
    runs = []
    # A run of zero bytes holds the zero frames that lie wholly inside it.
    for match in re.finditer(rb"\0{%d,}" % ((longest + 1) * frame), data):
        first = -(-match.start() // frame)
        end = match.end() // frame
        if end - first > longest:
            runs.append((first, end - first, first == 0 or end * frame == len(data)))
    return runs


class TextSpeaker(BuiltInSpeaker):
    """A voice of the built-in engine speaking the text through its own front end (`pho2wav
    --text -l en`: espeak-ng's letters to sounds, Kavel's prosody), as `Kavel Say:en=` does.
    The phoneme lines it speaks are kept beside the sound."""

    def __init__(self, voice, pho2wav):
        super().__init__(voice, pho2wav)
        self.title = f"pho2wav --text -base {self.name}"

    def speak(self, text, pho, wav_path):
        native = wav_path + ".native.wav"
        what = f"voice {self.name}, {text!r}"
        base = [self.pho2wav, "--text", text, "-l", "en", "-base", self.voice]
        try:
            lines = run(base + ["--phonemes"], what).stdout
            with open(os.path.splitext(wav_path)[0] + ".pho", "wb") as f:
                f.write(lines)
            result = run(base + [native], what, (0, self.REPORTED_LINES))
            if result.returncode == self.REPORTED_LINES:
                message = result.stderr.decode("utf-8", "replace").strip()
                self.reports.append(f"{text!r}: {message}")
            to_16k(native, wav_path, what)
        finally:
            if os.path.exists(native):
                os.remove(native)
