"""mbrola.dll (under wine) speaks each voice as the Linux libmbrola.so does from the same voice
files: the same number of samples, each within one step of the Linux one (the Linux library may
take a fused multiply-add path on processors that have one; here the two were byte-identical).
  same_speech_test.py HOST_BIN WINDOWS_RENDER_EXE"""

import array
import os
import subprocess
import sys
import tempfile

host_bin, windows_render = sys.argv[1], sys.argv[2]
source = os.environ["KAVEL_SOURCE_DIR"]
windows_bin = os.environ["KAVEL_BIN_DIR"]
wine = os.environ.get("KAVEL_WINE", "wine")

HELLO_WORLD = "_ 100\nh 70\n@ 60 50 130\nl 70\n@U 200 50 120\nw 60\nr= 150 50 110\nl 70\nd 80\n_ 200\n"
CASES = [  # (voice, phoneme file or its text)
    ("fr3", os.path.join(source, "voice", "voices", "fr3", "bonjour.pho")),
    ("fr3", os.path.join(source, "voice", "voices", "fr3", "chat.pho")),
    ("us1-formant", HELLO_WORLD),
    ("us1", HELLO_WORLD),
    ("us2", HELLO_WORLD),
]


def samples(path):
    data = array.array("h")
    with open(path, "rb") as f:
        data.frombytes(f.read())
    return data


failed = 0
with tempfile.TemporaryDirectory() as work:
    for number, (voice, pho) in enumerate(CASES):
        voice_file = os.path.join(windows_bin, "voices", voice, voice + ".voice")
        if not os.path.exists(voice_file):
            print(f"FAIL: {voice_file} was not built")
            failed += 1
            continue
        if not os.path.exists(pho):
            path = os.path.join(work, f"case{number}.pho")
            with open(path, "w") as f:
                f.write(pho)
            pho = path
        linux, windows = (os.path.join(work, f"case{number}.{side}.raw") for side in ("linux", "win"))
        subprocess.run([os.path.join(host_bin, "render_phonemes"),
                        os.path.join(host_bin, "libmbrola.so"), voice_file, pho, linux],
                       check=True, timeout=60)
        # The Windows library finds the voice by its name, beside itself.
        subprocess.run([wine, windows_render, os.path.join(windows_bin, "mbrola.dll"), voice, pho,
                        windows], check=True, timeout=60)
        a, b = samples(linux), samples(windows)
        differing = sum(1 for x, y in zip(a, b) if x != y)
        worst = max((abs(x - y) for x, y in zip(a, b)), default=0)
        verdict = "identical" if a == b else f"{differing} samples differ, by at most {worst}"
        print(f"{voice} {os.path.basename(pho)}: {len(a)} samples on Linux, {len(b)} on Windows, "
              f"{verdict}")
        if len(a) != len(b) or worst > 1 or len(a) < 1600:
            print(f"FAIL: {voice} {os.path.basename(pho)} does not speak as on Linux")
            failed += 1
sys.exit(1 if failed else 0)
