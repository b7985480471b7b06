"""The listener: pocketsphinx with its US English model, held by a JSGF grammar to the carrier
sentence with one open word: any word of the list (the whole-list score) or any word of the test
word's rhyme set (the per-set score).

The carrier words are fixed in the grammar and only the test word is open, so the recogniser makes
a closed-set choice, as a rhyme-test listener does. Every talker is heard with the same settings:
the model's defaults, plus dither (half a bit of noise, so that runs of digital silence do not
give the front end the log of zero) drawn from a fixed seed, so that a run is repeatable. No
parameter of the decoder was tuned for this benchmark.
"""

import os
import re
import shutil
import subprocess
import wave

ACOUSTIC_MODEL = "/usr/share/pocketsphinx/model/en-us/en-us"
# The general trigram language model and full dictionary of the model's package (sentences).
LANGUAGE_MODEL = "/usr/share/pocketsphinx/model/en-us/en-us.lm.bin"
FULL_DICTIONARY = "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict"
DECODER = "pocketsphinx_continuous"
SAMPLE_RATE = 16000
# The same for every talker and every run: dither on, its noise from a fixed seed.
LISTENER_SETTINGS = ["-dither", "yes", "-seed", "1"]


def listener_settings(seed=1):
    """LISTENER_SETTINGS with the dither's noise drawn from another fixed seed."""
    return ["-dither", "yes", "-seed", str(seed)]


class RecognizerError(Exception):
    """The recogniser could not be run or gave no answer; the message says why."""


def grammar_text(set_name, carrier_before, words, carrier_after):
    """JSGF grammar for one sentence: the carrier words around a choice among `words`."""
    rule_name = re.sub(r"[^A-Za-z0-9_]", "_", set_name)
    sentence = " ".join(carrier_before + ["( " + " | ".join(words) + " )"] + carrier_after)
    return (f"#JSGF V1.0;\n"
            f"grammar set_{rule_name};\n"
            f"public <sentence> = {sentence};\n")


def dictionary_text(words, dictionary):
    """The recogniser's dictionary restricted to `words`, every pronunciation kept, so the
    recogniser hears each word as its own model knows it (alternates included)."""
    lines = []
    for word in sorted(set(words)):
        for n, arpabet in enumerate(dictionary[word]):
            name = word if n == 0 else f"{word}({n + 1})"
            lines.append(f"{name} {' '.join(arpabet)}")
    return "\n".join(lines) + "\n"


def wav_to_raw(wav_path, raw_path, lead_samples=0):
    """Writes the samples of a 16 kHz mono 16-bit WAV file as raw data, the decoder's input,
    after `lead_samples` of silence."""
    try:
        with wave.open(wav_path, "rb") as w:
            form = (w.getframerate(), w.getnchannels(), w.getsampwidth())
            if form != (SAMPLE_RATE, 1, 2):
                raise RecognizerError(f"{wav_path}: {form[0]} Hz, {form[1]} channel(s), "
                                      f"{8 * form[2]} bit; the recogniser needs 16000 Hz mono 16 bit")
            data = w.readframes(w.getnframes())
    except (wave.Error, EOFError, OSError) as e:
        raise RecognizerError(f"{wav_path}: not a readable WAV file ({e})") from e
    if not data:
        raise RecognizerError(f"{wav_path}: holds no samples")
    with open(raw_path, "wb") as f:
        f.write(b"\0\0" * lead_samples + data)


def check_installed():
    if shutil.which(DECODER) is None or not os.path.isdir(ACOUSTIC_MODEL):
        raise RecognizerError(f"{DECODER} or its model {ACOUSTIC_MODEL} is missing; install "
                              "pocketsphinx and pocketsphinx-en-us (scripts/install-deps)")


def decoder_command(raw_path, grammar_path, dictionary_path, log_path):
    return [DECODER, "-hmm", ACOUSTIC_MODEL, "-dict", dictionary_path, "-jsgf", grammar_path,
            "-samprate", str(SAMPLE_RATE), *LISTENER_SETTINGS, "-infile", raw_path,
            "-logfn", log_path]


def run_decoder(command, wav_path, log):
    try:
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                timeout=120)
    except subprocess.TimeoutExpired as e:
        raise RecognizerError(f"{DECODER} took more than 120 s on {wav_path}; see {log}") from e
    if result.returncode != 0:
        raise RecognizerError(f"{DECODER} failed on {wav_path} (exit {result.returncode}); "
                              f"see {log}")
    return " ".join(result.stdout.decode("utf-8", "replace").split())


def transcribe(wav_path, work_dir, seed=1, lead_samples=0):
    """Decodes one WAV file with the general language model and the full dictionary (no
    grammar: any sentence of English is open); returns the words heard, alternate-pronunciation
    marks such as "(2)" removed. The decoder's settings are the grammar runs' but for the seed;
    `lead_samples` of silence shift the sound against the decoder's frames, as in recognize()."""
    check_installed()
    if not os.path.isfile(LANGUAGE_MODEL) or not os.path.isfile(FULL_DICTIONARY):
        raise RecognizerError(f"{LANGUAGE_MODEL} or {FULL_DICTIONARY} is missing; install "
                              "pocketsphinx-en-us (scripts/install-deps)")
    stem = os.path.splitext(os.path.basename(wav_path))[0] + f".seed{seed}.{lead_samples}"
    text = decode(wav_path, work_dir, stem, lead_samples, lambda raw_path, log: [
        DECODER, "-hmm", ACOUSTIC_MODEL, "-lm", LANGUAGE_MODEL, "-dict", FULL_DICTIONARY,
        "-samprate", str(SAMPLE_RATE), *listener_settings(seed), "-infile", raw_path,
        "-logfn", log])
    return [re.sub(r"\(\d+\)$", "", w) for w in text.split()]


def recognize(wav_path, grammar_path, dictionary_path, work_dir, lead_samples=0):
    """Decodes one WAV file under the grammar; returns the hypothesis text, "" when the decoder
    found no path through the grammar. Should the decoder cut the file into several utterances
    at pauses, their hypotheses are joined. `lead_samples` of silence before the sound shift it
    against the decoder's 10 ms frames: the same sound at another offset is another trial."""
    check_installed()
    stem = os.path.splitext(os.path.basename(wav_path))[0] + f".{lead_samples}"
    return decode(wav_path, work_dir, stem, lead_samples, lambda raw_path, log: decoder_command(
        raw_path, grammar_path, dictionary_path, log))


def decode(wav_path, work_dir, stem, lead_samples, command_for):
    """Converts the WAV file to the decoder's raw input (shifted by `lead_samples`), runs the
    command that `command_for(raw_path, log_path)` gives and returns its text; the raw file is
    removed, the log kept in `work_dir`."""
    os.makedirs(work_dir, exist_ok=True)
    raw_path = os.path.join(work_dir, stem + ".raw")
    log = os.path.join(work_dir, stem + ".log")
    wav_to_raw(wav_path, raw_path, lead_samples)
    text = run_decoder(command_for(raw_path, log), wav_path, log)
    os.remove(raw_path)
    return text


def heard_word(hypothesis, carrier_before, carrier_after):
    """The word the listener chose: the hypothesis without the carrier, or "" when the decoder
    found no path through the grammar."""
    tokens = hypothesis.split()
    before, after = len(carrier_before), len(carrier_after)
    if len(tokens) != before + 1 + after or tokens[:before] != carrier_before or (
            after and tokens[-after:] != carrier_after):
        return ""
    return re.sub(r"\(\d+\)$", "", tokens[before])


def trial_offsets(trials):
    """Lead-in silences (in samples) of the trials: spread over one 10 ms decoder frame."""
    frame = SAMPLE_RATE // 100
    return [n * frame // trials for n in range(trials)]


def prepare_output(out_dir, marker):
    """Empties the output folder of a benchmark's previous run; only a folder that holds the
    benchmark's `marker` file (so one it made itself) is ever emptied."""
    if os.path.isdir(out_dir) and os.listdir(out_dir):
        if not os.path.exists(os.path.join(out_dir, marker)):
            raise SystemExit(f"error: {out_dir} holds files that this benchmark did not write; "
                             "choose another --out")
        shutil.rmtree(out_dir)
    os.makedirs(out_dir)
    open(os.path.join(out_dir, marker), "w").close()
