"""The installer kavel-setup.exe under wine: a silent install into Program Files, Kavel started as
its Start-menu entry starts it (in the user's own working folder) and heard on a PulseAudio null
sink, then a silent uninstall that leaves only the user's folder."""

import glob
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.environ.get("KAVEL_SOURCE_DIR", ""), "tests", "bus"))
from kavel_harness import BusPeer, PulseNullSink, wait_for  # noqa: E402
from wine_harness import BIN, WINE, audible_seconds, unix_text  # noqa: E402

PORT = 25330
PREFIX = os.environ.get("WINEPREFIX", "")
DRIVE_C = os.path.join(PREFIX, "drive_c")
INSTALLED = os.path.join(DRIVE_C, "Program Files", "Kavel")
ENTRY = os.path.join(DRIVE_C, "ProgramData", "Microsoft", "Windows", "Start Menu", "Programs",
                     "Kavel", "Kavel.lnk")
ENTRY_WINDOWS = r"C:\ProgramData\Microsoft\Windows\Start Menu\Programs\Kavel\Kavel.lnk"
# The programs the build made, as the installer must hold them (CMake passes the list).
PROGRAMS = os.environ.get("KAVEL_INSTALLED_PROGRAMS", "kavel-start.exe").split(";")


def wine(*args, env=None, timeout=120):
    return subprocess.run([WINE, *args], env=dict(os.environ, **(env or {})),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout)


class Installer(unittest.TestCase):
    def test_installs_silently_starts_from_its_entry_and_uninstalls(self):
        self.assertFalse(os.path.exists(INSTALLED), "installed before the test")
        setup = wine(os.path.join(BIN, "kavel-setup.exe"), "/S")
        self.assertEqual(setup.returncode, 0, setup.stdout + setup.stderr)

        expected = PROGRAMS + [
            "mbrola.dll", "libsoxr.dll", "README.md", "LICENSE.txt", "Uninstall.exe",
            "Pho/silence.pho", "licences/PCRE2.txt", "licences/libsoxr.txt",
            "licences/mingw-w64-runtime.txt", "voices/fr3/fr3.voice", "voices/us1-formant/us1-formant.voice"]
        # Each converted diphone voice comes with the copyright file of the data it derives from.
        for database in glob.glob(os.path.join(BIN, "voices", "*", "*.dph")):
            voice = os.path.relpath(os.path.dirname(database), BIN)
            expected += [os.path.relpath(database, BIN), f"{voice}/copyright", f"{voice}/CONVERTED"]
        missing = [f for f in expected if not os.path.isfile(os.path.join(INSTALLED, f))]
        self.assertEqual(missing, [])
        self.assertFalse(glob.glob(os.path.join(INSTALLED, "voices", "*", "diphones.txt")))
        self.assertTrue(os.path.isfile(ENTRY))

        if "kavel.exe" in PROGRAMS:
            self.start_from_the_entry_and_hear_kavel()

        # The uninstaller returns before it has finished (it runs from a copy of itself).
        remove = wine(os.path.join(INSTALLED, "Uninstall.exe"), "/S")
        self.assertEqual(remove.returncode, 0, remove.stdout + remove.stderr)
        if not wait_for(lambda: not os.path.exists(INSTALLED), timeout=60, step=0.1):
            self.fail("the uninstaller left " + " ".join(os.listdir(INSTALLED)))
        self.assertFalse(os.path.exists(ENTRY))
        if "kavel.exe" in PROGRAMS:
            self.assertTrue(os.path.isfile(os.path.join(self.work, "tts.pho")),
                            "the uninstaller removed the user's working folder")

    def start_entry(self, env=None):
        """The entry itself, opened by the shell as a click would (its target, its folder), with
        the test's bus port."""
        started = subprocess.Popen(
            [WINE, "start", "/wait", ENTRY_WINDOWS, "-b", f"127.255.255.255:{PORT}"],
            env=dict(os.environ, **(env or {})), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: started.poll() is None and (started.kill(), started.wait()))
        peer = BusPeer(PORT)
        self.addCleanup(peer.close)
        peer.join(("^Ombra Visemes=(.*)",), timeout=60)
        return started, peer

    def end(self, started, peer):
        peer.send_raw("8 0\x02\n")  # Die
        output, _ = started.communicate(timeout=30)
        self.assertEqual(started.returncode, 0, output)
        peer.close()

    def start_from_the_entry_and_hear_kavel(self):
        pulse = PulseNullSink()
        self.addCleanup(pulse.close)
        started, peer = self.start_entry({"PULSE_SERVER": pulse.env["PULSE_SERVER"]})
        pulse.record()
        self.assertEqual(peer.send_text("Tevra Phonemes=b o Z u R"), 1)
        self.assertEqual(peer.read_message(30), (0, ["b o Z u R"]))
        # Its working folder is the user's own, with the work file and the silence file.
        folders = glob.glob(os.path.join(DRIVE_C, "users", "*", "AppData", "Local", "Kavel"))
        self.assertEqual(len(folders), 1, folders)
        self.work = folders[0]
        silence = os.path.join(self.work, "Pho", "silence.pho")
        with open(silence, "rb") as f, open(os.path.join(INSTALLED, "Pho", "silence.pho"),
                                                "rb") as g:
            self.assertEqual(f.read(), g.read())
        self.assertTrue(wait_for(lambda: unix_text(open(
            os.path.join(self.work, "tts.pho"), "rb").read()) ==
            b"b 90\no 90\nZ 90\nu 90\nR 90\n_ 90\n"))
        time.sleep(1.5)
        self.assertGreaterEqual(audible_seconds(pulse.stop_recording()), 0.3)
        self.end(started, peer)

        # Started again, it keeps the user's own silence file.
        with open(silence, "wb") as f:
            f.write(b"_ 120\n")
        started, peer = self.start_entry()
        self.assertEqual(peer.send_text("Tevra Phonemes=a"), 1)
        self.assertEqual(peer.read_message(30), (0, ["a"]))
        self.end(started, peer)
        with open(silence, "rb") as f:
            self.assertEqual(f.read(), b"_ 120\n")

if __name__ == "__main__":
    unittest.main()
