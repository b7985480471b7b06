"""Helpers for the end-to-end tests of the Windows programs under wine: kavel.exe as a process of
the test run's wine prefix and display (tests/windows/wine_prefix.sh), in a working folder of its
own, against Linux peers on the loopback bus (tests/bus/kavel_harness.py)."""

import os
import shutil
import signal
import subprocess
import tempfile

BIN = os.environ.get("KAVEL_BIN_DIR", "")          # the Windows build's programs
SOURCE = os.environ.get("KAVEL_SOURCE_DIR", "")
HOST_BIN = os.environ.get("KAVEL_HOST_BIN_DIR", "")  # the Linux busprobe
WINE = os.environ.get("KAVEL_WINE", "wine")
BUS_HOST = "127.255.255.255"


def wine_display():
    """The display of the test run (":N"), as the fixture wrote it."""
    with open(os.environ["KAVEL_WINE_DISPLAY_FILE"]) as f:
        return ":" + f.readline().strip()


def unix_text(data):
    """A text file's bytes with Windows line ends made Unix ones."""
    return data.replace(b"\r\n", b"\n")


def running(process):
    return process.poll() is None


class WineProgram:
    """A Windows program started through wine in a working folder of its own (by default one
    holding Pho\\silence.pho, as Kavel needs); its output goes to files there."""

    def __init__(self, program, args=(), env=None, work=None, with_silence=True, name="program"):
        self.owns_work = work is None
        self.work = work or tempfile.mkdtemp(prefix="kavel-wine-")
        if with_silence and self.owns_work:
            os.makedirs(os.path.join(self.work, "Pho"))
            shutil.copy(os.path.join(SOURCE, "resources", "Pho", "silence.pho"),
                        os.path.join(self.work, "Pho", "silence.pho"))
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.stdout_path = os.path.join(self.work, f"{name}.out")
        self.stderr_path = os.path.join(self.work, f"{name}.err")
        self.stdout_file = open(self.stdout_path, "w")
        self.stderr_file = open(self.stderr_path, "w")
        self.process = subprocess.Popen([WINE, program, *args], cwd=self.work, env=full_env,
                                        stdin=subprocess.DEVNULL, stdout=self.stdout_file,
                                        stderr=self.stderr_file)

    def path(self, name):
        return os.path.join(self.work, name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def output(self):
        """What the program wrote on stdout and stderr so far, and what its log file holds."""
        text = ""
        for path in (self.stdout_path, self.stderr_path, self.path("kavel.log")):
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    text += f"--- {os.path.basename(path)}\n" + f.read()
        return text

    def wait(self, timeout=30.0):
        """The program's exit code as Windows gives it (a negative code is taken modulo 256)."""
        try:
            return self.process.wait(timeout)
        finally:
            self.stdout_file.close()
            self.stderr_file.close()

    def cleanup(self):
        # Only this program: the run's other programs share the wine server.
        if running(self.process):
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()
        self.stdout_file.close()
        self.stderr_file.close()
        if self.owns_work:
            shutil.rmtree(self.work, ignore_errors=True)


class WineKavel(WineProgram):
    """kavel.exe on the loopback bus at `port`."""

    def __init__(self, port, args=(), audio="null", **kwargs):
        argv = ["-b", f"{BUS_HOST}:{port}"]
        if audio is not None:
            argv += ["-audio", audio]
        super().__init__(os.path.join(BIN, "kavel.exe"), argv + list(args), name="kavel",
                         **kwargs)


def busprobe(port, *args, timeout=90):
    """Runs the Linux busprobe on the bus at `port` and returns the finished process."""
    return subprocess.run([os.path.join(HOST_BIN, "busprobe"), "-b", f"{BUS_HOST}:{port}", *args],
                          capture_output=True, text=True, timeout=timeout)


def audible_seconds(raw):
    """How long a recording (16 kHz s16le) is audible: its 10 ms frames that peak above 1000."""
    import array
    samples = array.array("h")
    samples.frombytes(raw[: len(raw) // 2 * 2])
    loud = sum(1 for start in range(0, len(samples) - 160, 160)
               if max(abs(s) for s in samples[start:start + 160]) > 1000)
    return loud * 0.01
