"""What an operator meets: the man pages, veska-host's systemd user unit
and its readiness through sd_notify, against the build tree and an install
of it."""

import os
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

BUILD = os.environ["VESKA_BUILD_DIR"]
HOST = os.environ["VESKA_HOST"]
RECORDER = os.environ["VESKA_RECORDER"]
HAVE_SYSTEMD = os.environ.get("VESKA_HOST_SYSTEMD") == "notify"
LIMIT = 30.0


class Installed(unittest.TestCase):
    """One install of the build tree into a private prefix."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="veska-ops-")
        cls.prefix = os.path.join(cls.root, "prefix")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.prefix], check=True,
                       stdout=subprocess.DEVNULL, timeout=LIMIT * 4)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def page(self, program):
        return os.path.join(self.prefix, "share", "man", "man1", program + ".1")

    def test_the_man_pages_render_with_what_the_program_says(self):
        if not shutil.which("man"):
            self.skipTest("man (man-db) is not installed")
        programs = {
            "veska-host": ["veska-host - run a Lua 5.3 script", "SYNOPSIS", "-q, --quiet", "-v, --verbose",
                           "SIGHUP", "KESP_IPC_DIR", "kesp-send(1)", "--metrics [ADDRESS:]PORT"],
            "kesp-send": ["kesp-send - send packets", "--handler NAME", "-v, --verbose", "-q, --quiet"],
            "kesp-relay": ["kesp-relay - forward MQTT messages", "--help", "--metrics [ADDRESS:]PORT"],
        }
        # Every form of the command line, as the program's --help gives them.
        synopses = {
            "veska-host": ["veska-host [OPTIONS] [--] SCRIPT.lua [ARGS...]",
                           "veska-host [OPTIONS] [--] - [ARGS...]"],
            "kesp-send": ["kesp-send [OPTIONS] TEXT...", "kesp-send [OPTIONS] --file FILE",
                          "kesp-send [OPTIONS] --lines", "kesp-send [OPTIONS] --handler NAME [--body JSON|-|@FILE]"],
            "kesp-relay": ["kesp-relay [OPTIONS]"],
        }
        if not os.path.exists(os.path.join(BUILD, "bin", "kesp-relay")):
            del programs["kesp-relay"]
        for program, texts in programs.items():
            with self.subTest(program=program):
                self.assertTrue(os.path.exists(self.page(program)), "no man page installed for " + program)
                shown = subprocess.run(["man", "-l", self.page(program)], capture_output=True, text=True,
                                       timeout=LIMIT, env=dict(os.environ, MANWIDTH="100", MAN_KEEP_FORMATTING="",
                                                               PAGER="cat"))
                self.assertEqual((shown.returncode, shown.stderr), (0, ""))
                rendered = " ".join(shown.stdout.replace("\u2010", "-").split())
                for text in texts:
                    self.assertIn(text, rendered)
                synopsis = rendered.partition(" SYNOPSIS ")[2].partition(" DESCRIPTION ")[0]
                for form in synopses[program]:
                    self.assertIn(form, synopsis)

    def test_the_user_unit_verifies_and_names_the_installed_host(self):
        unit = os.path.join(self.prefix, "share", "systemd", "user", "veska-host.service")
        with open(unit) as f:
            text = f.read()
        self.assertIn("ExecStart=%s %%E/veska/handlers.lua" % os.path.join(self.prefix, "bin", "veska-host"), text)
        for line in ("ExecReload=/bin/kill -HUP $MAINPID", "RestartPreventExitStatus=2 3",
                     "Type=" + ("notify" if HAVE_SYSTEMD else "simple")):
            self.assertIn("\n" + line + "\n", text)
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed: the unit was not verified")
        runtime = os.path.join(self.root, "run")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime, MANPATH=os.path.join(self.prefix, "share", "man"))
        checked = subprocess.run(["systemd-analyze", "--user", "verify", unit], capture_output=True, text=True,
                                 timeout=LIMIT, env=env)
        if checked.returncode != 0 and "Failed to initialize manager" in checked.stderr:
            self.skipTest("systemd-analyze cannot run here: " + checked.stderr.strip())
        # Unknown keys and bad values are only warnings: any output is a finding.
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""))


@unittest.skipUnless(HAVE_SYSTEMD, "veska-host is built without libsystemd: no readiness to test")
class Readiness(unittest.TestCase):
    """veska-host tells the service manager it is ready, reloading, stopping."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="veska-notify-")
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.path = os.path.join(self.root, "notify")
        self.notify.bind(self.path)
        env = dict(os.environ, NOTIFY_SOCKET=self.path, KESP_IPC_DIR=os.path.join(self.root, "ipc"))
        self.env = env

    def tearDown(self):
        self.notify.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def message(self):
        ready, _, _ = select.select([self.notify], [], [], LIMIT)
        self.assertTrue(ready, "no message from veska-host within %s s" % LIMIT)
        return self.notify.recv(4096).decode()

    def test_ready_once_the_channel_is_open_reloading_and_stopping(self):
        host = subprocess.Popen([HOST, RECORDER], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self.assertEqual(host.stdout.readline(), b"ready\n")
            self.assertIn("READY=1", self.message().split("\n"))
            # Ready means the channel is open.
            self.assertTrue(os.path.exists(os.path.join(self.root, "ipc", "channel-33.sock")))
            host.send_signal(signal.SIGHUP)
            self.assertIn("RELOADING=1", self.message().split("\n"))
            self.assertIn("READY=1", self.message().split("\n"))
            host.send_signal(signal.SIGTERM)
            self.assertEqual(self.message(), "STOPPING=1")
            self.assertEqual(host.wait(LIMIT), 0)
        finally:
            if host.poll() is None:
                host.kill()
            host.wait()
            host.stdout.close()
            host.stderr.close()

    def test_a_host_that_cannot_serve_is_never_ready(self):
        holder = subprocess.Popen([HOST, RECORDER], env=dict(self.env, NOTIFY_SOCKET=""), stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
        try:
            self.assertEqual(holder.stdout.readline(), b"ready\n")
            second = subprocess.run([HOST, RECORDER], env=self.env, capture_output=True, timeout=LIMIT)
            self.assertEqual(second.returncode, 3, second.stderr)
            ready, _, _ = select.select([self.notify], [], [], 0)
            self.assertFalse(ready, "a host without its channel said it was ready")
        finally:
            holder.terminate()
            holder.wait(LIMIT)
            holder.stdout.close()


if __name__ == "__main__":
    unittest.main()
