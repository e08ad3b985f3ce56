"""kesp_ipc.py against a real veska-host running the recording script of the
end-to-end tests, which prints one line per handler call."""

import os
import resource
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import kesp_ipc

HOST = os.environ["VESKA_HOST"]
RECORDER = os.environ["VESKA_RECORDER"]
LIMIT = 60.0  # seconds any single wait may take


class Host:
    """veska-host with recorder.lua in a private channel directory."""

    def __init__(self, nofile=None):
        limits = None
        if nofile:
            limits = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        self.proc = subprocess.Popen([HOST, RECORDER], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=limits)
        self.buffer = b""
        self.expect_line("ready")

    def line(self):
        deadline = time.monotonic() + LIMIT
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.proc.stdout], [], [], max(left, 0))
            if not ready:
                raise AssertionError("no line from veska-host within %s s; so far %r" % (LIMIT, self.buffer))
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                raise AssertionError("veska-host ended: %r %r" % (self.buffer, self.proc.stderr.read()))
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()

    def expect_line(self, want):
        got = self.line()
        if got != want:
            raise AssertionError("veska-host printed %r, expected %r" % (got, want))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(LIMIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


class PeerTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="kesp-py-")
        self.ipc = os.path.join(self.root, "ipc")
        self.saved = os.environ.get("KESP_IPC_DIR")
        os.environ["KESP_IPC_DIR"] = self.ipc
        self.hosts = []

    def tearDown(self):
        for host in self.hosts:
            host.stop()
        if self.saved is None:
            del os.environ["KESP_IPC_DIR"]
        else:
            os.environ["KESP_IPC_DIR"] = self.saved
        shutil.rmtree(self.root, ignore_errors=True)

    def start_host(self, **options):
        host = Host(**options)
        self.hosts.append(host)
        return host


class Delivery(PeerTest):
    def test_notifications_reach_their_handler_in_order(self):
        host = self.start_host()
        cases = [
            ({"n": 1, "s": "x"}, '{"n"=i:1,"s"="x"}'),
            ([1, 2.5, True, None, "ü"], '{1=i:1,2=f:2.5,3=true,5="\\xc3\\xbc"}'),
            ("text", '"text"'),
            (-7, "i:-7"),
            ({"deep": {"list": [{"k": "v"}]}}, '{"deep"={"list"={1={"k"="v"}}}}'),
        ]
        with kesp_ipc.connect() as channel:
            for body, _ in cases:
                channel.send_notification("Record", body)
            for body, want in cases:
                with self.subTest(body=body):
                    host.expect_line('call "Record" ' + want)
            channel.send_text('{"head":"zindle://notify/Record","body":{"raw":true}}')
            host.expect_line('call "Record" {"raw"=true}')
            channel.send_text(b'{"head":"zindle://notify/Record","body":"bytes"}')
            host.expect_line('call "Record" "bytes"')
        host.expect_line('call "OnDisconnect" nil')

    def test_a_large_notification_arrives_whole(self):
        host = self.start_host()
        body = "y" * (4 * 1024 * 1024)
        with kesp_ipc.connect(kesp_ipc.NOTIFY_CHANNEL) as channel:
            channel.send_notification("Record", body)
        host.expect_line('call "Record" "%s"' % body)
        host.expect_line('call "OnDisconnect" nil')


class Failures(PeerTest):
    def test_nothing_listening_is_explained(self):
        path = os.path.join(self.ipc, "channel-33.sock")
        with self.assertRaises(kesp_ipc.ChannelError) as caught:
            kesp_ipc.connect()
        self.assertEqual(str(caught.exception), "nothing is listening on channel 33 at " + path)

    def test_a_host_that_is_down_is_a_connection_error(self):
        def nothing_listening():
            kesp_ipc.connect()

        def host_stopped(acks):
            def run():
                host = self.start_host()
                with kesp_ipc.connect(acks=acks, timeout=LIMIT) as channel:
                    channel.send_notification("Record", 1)
                    host.expect_line('call "Record" i:1')
                    host.stop()
                    for _ in range(1000):  # the first sends may still fit in the socket's buffer
                        channel.send_notification("Record", 2)
                        if acks:
                            channel.wait_acks()
            return run

        cases = [
            ("nothing listening", nothing_listening, kesp_ipc.NothingListening, ConnectionRefusedError),
            ("sends after the host stopped", host_stopped(False), kesp_ipc.ChannelClosed, ConnectionError),
            ("acknowledgements after the host stopped", host_stopped(True), kesp_ipc.ChannelClosed,
             ConnectionError),
        ]
        for what, run, kind, builtin in cases:
            with self.subTest(what):
                try:
                    run()
                except ConnectionError as e:
                    self.assertIsInstance(e, kind)
                    self.assertIsInstance(e, builtin)
                    self.assertIsInstance(e, kesp_ipc.ChannelError)
                    self.assertIsNone(e.errno)
                else:
                    self.fail("no ConnectionError")

    def test_an_unsafe_directory_is_refused(self):
        os.mkdir(self.ipc, 0o700)
        os.chmod(self.ipc, 0o755)
        with self.assertRaises(kesp_ipc.ChannelError) as caught:
            kesp_ipc.connect()
        self.assertIn("has mode 0755", str(caught.exception))

    def test_bad_arguments_are_refused_before_sending(self):
        host = self.start_host()
        with kesp_ipc.connect() as channel:
            with self.assertRaises(ValueError):
                channel.send(b"x" * (kesp_ipc.MAX_PACKET_SIZE + 1))
            with self.assertRaises(ValueError):
                channel.send_notification("", 1)
            with self.assertRaises(ValueError):
                channel.send_notification("Record", float("nan"))
            channel.send_notification("Record", "after")
            host.expect_line('call "Record" "after"')

    def test_sends_after_the_host_stopped_fail_clearly(self):
        host = self.start_host()
        channel = kesp_ipc.connect()
        channel.send_notification("Record", 1)
        host.expect_line('call "Record" i:1')
        host.stop()
        with self.assertRaises(kesp_ipc.ChannelError) as caught:
            for _ in range(1000):  # the first sends may still fit in the socket's buffer
                channel.send_notification("Record", 2)
        self.assertIn("the server closed the connection (channel 33)", str(caught.exception))
        channel.close()

    # A sanitizer runtime opens descriptors of its own to check memory; at
    # the descriptor limit it reports errors that are not there.
    @unittest.skipIf(os.environ.get("VESKA_SANITIZED") == "1", "the sanitizer runtime needs descriptors of its own")
    def test_a_host_out_of_descriptors_refuses_with_a_reason(self):
        host = self.start_host(nofile=64)
        channels, refusal = [], None
        try:
            for _ in range(200):
                try:
                    channels.append(kesp_ipc.connect())
                except kesp_ipc.ChannelError as e:
                    refusal, refused = str(e), e
                    break
            self.assertIsNotNone(refusal, "64 descriptors cannot hold 200 peers")
            self.assertIn("refused the connection: the server has no file descriptor left", refusal)
            self.assertIsInstance(refused, ConnectionRefusedError)
            channels[0].send_notification("Record", "still served")
            host.expect_line('call "Record" "still served"')
        finally:
            for channel in channels:
                channel.close()


class CutSend(PeerTest):
    """A send that stops part way must not leave the server reading the next
    frames as the rest of the cut one."""

    class Alarm(Exception):
        pass

    def _ring(self, signum, frame):
        raise CutSend.Alarm()

    def test_a_cut_send_closes_the_connection(self):
        host = self.start_host()
        cases = [
            ("a signal whose handler raises", None, CutSend.Alarm),
            ("a send timeout", 0.3, kesp_ipc.ChannelTimeout),
        ]
        for what, timeout, raised in cases:
            with self.subTest(what):
                channel = kesp_ipc.connect()
                host.proc.send_signal(signal.SIGSTOP)  # the frame cannot leave the socket's buffer
                previous = signal.signal(signal.SIGALRM, self._ring)
                try:
                    if timeout is None:
                        signal.setitimer(signal.ITIMER_REAL, 0.3)
                    with self.assertRaises(raised):
                        channel.send_notification("Record", "z" * (4 * 1024 * 1024), timeout=timeout)
                finally:
                    signal.setitimer(signal.ITIMER_REAL, 0)
                    signal.signal(signal.SIGALRM, previous)
                    host.proc.send_signal(signal.SIGCONT)
                with self.assertRaises(kesp_ipc.ChannelError) as caught:
                    channel.send_notification("Record", "lost in the cut frame")
                self.assertIn("was closed after a send", str(caught.exception))
                host.expect_line('call "OnDisconnect" nil')
                with kesp_ipc.connect() as again:
                    again.send_notification("Record", "after")
                host.expect_line('call "Record" "after"')
                host.expect_line('call "OnDisconnect" nil')


class Greeting(PeerTest):
    def test_a_greeting_with_another_magic_counts_as_a_gone_server(self):
        os.mkdir(self.ipc, 0o700)
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(os.path.join(self.ipc, "channel-33.sock"))
        server.listen(4)
        accepted = []

        def answer(greeting):
            connection, _ = server.accept()
            accepted.append(connection)
            connection.sendall(greeting)

        try:
            for greeting in (b"HTTP/1.1", b"KESQ\0\0\0\0"):
                with self.subTest(greeting=greeting):
                    answering = threading.Thread(target=answer, args=(greeting,))
                    answering.start()
                    try:
                        with self.assertRaises(kesp_ipc.ChannelError) as caught:
                            kesp_ipc.connect(timeout=LIMIT)
                    finally:
                        answering.join(LIMIT)
                    self.assertIn("is gone: its greeting is not a kespIPC greeting", str(caught.exception))
        finally:
            for connection in accepted:
                connection.close()
            server.close()


class Acknowledgements(PeerTest):
    def test_each_packet_is_acknowledged_with_what_the_host_did(self):
        host = self.start_host()
        cases = [
            (lambda c: c.send_notification("Record", 1), kesp_ipc.ACK_HANDLED, 'call "Record" i:1'),
            (lambda c: c.send_notification("Record", 2), kesp_ipc.ACK_HANDLED, 'call "Record" i:2'),
            (lambda c: c.send_notification("Fail", 0), kesp_ipc.ACK_RAISED, None),
            (lambda c: c.send_text("not json"), kesp_ipc.ACK_NOT_JSON, None),
            (lambda c: c.send(b'{"head":"zindle://notify/Record"}'), kesp_ipc.ACK_NOT_TEXT, None),
            (lambda c: c.send_notification("Missing", 0), kesp_ipc.ACK_NO_HANDLER, None),
            (lambda c: c.send_notification("Record", 3), kesp_ipc.ACK_HANDLED, 'call "Record" i:3'),
        ]
        with kesp_ipc.connect(acks=True, timeout=LIMIT) as channel:
            numbers = [send(channel) for send, _, _ in cases]
            self.assertEqual(numbers, list(range(1, len(cases) + 1)))
            first = channel.wait_acks(1)  # part of a run; the rest comes with the next call
            runs = first + channel.wait_acks()
        self.assertEqual(first, [kesp_ipc.Ack(1, 1, kesp_ipc.ACK_HANDLED)])
        outcomes = [run.outcome for run in runs for _ in range(run.first, run.last + 1)]
        self.assertEqual(outcomes, [outcome for _, outcome, _ in cases])
        self.assertEqual([(r.first, r.last) for r in runs[1:3]], [(2, 2), (3, 3)])
        self.assertEqual(runs[2].text, "the handler raised an error")
        for _, _, line in cases:
            if line:
                host.expect_line(line)
        host.expect_line('call "OnDisconnect" nil')

    def test_waiting_is_bounded_and_a_stopped_host_is_told(self):
        host = self.start_host()
        channel = kesp_ipc.connect(acks=True, timeout=LIMIT)
        host.proc.send_signal(signal.SIGSTOP)
        try:
            channel.send_notification("Record", 1)
            with self.assertRaises(TimeoutError) as caught:
                channel.wait_acks(timeout=0.3)
            self.assertIsInstance(caught.exception, kesp_ipc.ChannelTimeout)
            self.assertEqual(str(caught.exception), "packet 1 not confirmed within 0.3 s; it may still run")
        finally:
            host.proc.send_signal(signal.SIGCONT)
        self.assertEqual(channel.wait_acks(), [kesp_ipc.Ack(1, 1, kesp_ipc.ACK_HANDLED)])
        host.expect_line('call "Record" i:1')
        host.stop()
        channel.close()

    def test_a_server_without_acknowledgements_says_so(self):
        # A server of version 1 greets, reads the hello of version 2 and closes.
        os.mkdir(self.ipc, 0o700)
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(os.path.join(self.ipc, "channel-33.sock"))
        server.listen(1)

        def old_server():
            connection, _ = server.accept()
            connection.sendall(b"KESP\0\0\0\0")
            connection.recv(8)
            connection.close()

        serving = threading.Thread(target=old_server)
        serving.start()
        try:
            with self.assertRaises(kesp_ipc.NoAcks) as caught:
                kesp_ipc.connect(acks=True, timeout=LIMIT)
            self.assertIn("sends no acknowledgements", str(caught.exception))
        finally:
            serving.join(LIMIT)
            server.close()
        with self.assertRaises(kesp_ipc.NoAcks):
            self.start_host()
            with kesp_ipc.connect() as plain:
                plain.wait_acks()


class CommandLine(PeerTest):
    def run_cli(self, *arguments, python=sys.executable, command=("-m", "kesp_ipc"), stdin=""):
        return subprocess.run([python, *command, *arguments], capture_output=True, text=True, timeout=LIMIT,
                              input=stdin)

    def test_send_from_the_command_line(self):
        prog = "python3 -m kesp_ipc"
        path = os.path.join(self.ipc, "channel-33.sock")
        done = self.run_cli("send", "--handler", "Record", "--body", "{}")
        self.assertEqual((done.returncode, done.stderr), (1, "%s: nothing is listening on channel 33 at %s\n"
                                                          % (prog, path)))
        host = self.start_host()
        body_file = os.path.join(self.root, "body.json")
        with open(body_file, "w") as f:
            f.write('{"from": "file"}\n')
        deep = "[" * 30 + "1" + "]" * 30  # with the notification around it, as deep as the host reads
        cases = [
            (("send", "--handler", "Record", "--body", '{"a":[1,"x"]}'), 0, "", 'call "Record" {"a"={1=i:1,2="x"}}'),
            (("send", "--handler", "Record", "--body", "@" + body_file), 0, "", 'call "Record" {"from"="file"}'),
            (("send", "--handler", "Record", "--body", "-"), 0, "", 'call "Record" "stdin"'),
            (("send", "--handler", "Record", "--body", deep), 0, "", 'call "Record" ' + "{1=" * 30 + "i:1" + "}" * 30),
            (("send", "--handler", "Record", "--body", "[" + deep + "]"), 3, "may be nested at most 31 levels",
             None),
            (("send", "--handler", "Record", "--body", "NaN"), 3, "--body is not JSON", None),
            (("send", "--handler", "Record", "--body", "@" + body_file + ".missing"), 1, "cannot read --body",
             None),
            (("send", "--ack", "--timeout", "0", "--handler", "Record", "--body", "2"), 0, "", 'call "Record" i:2'),
            (("send", "--handler", "Record"), 0, "", 'call "Record" nil'),
            (("send", "--handler", "Record", "--body", "{oops"), 3, "--body is not JSON", None),
            (("send", "--handler", "Record", "--timeout", "soon"), 2, "needs a number of seconds", None),
            (("send",), 2, "the following arguments are required: --handler", None),
            (("send", "--ack", "--handler", "Record", "--body", "1"), 0, "", 'call "Record" i:1'),
            (("send", "--ack", "--handler", "Fail"), 5, "the notification: the handler raised an error", ""),
            (("send", "--ack", "--handler", "Missing"), 6, "python3 -m kesp_ipc: the notification: dropped by the "
                                                         "host: no handler VeskaService.Missing in its script\n", ""),
        ]
        for arguments, code, message, line in cases:
            with self.subTest(arguments=arguments):
                done = self.run_cli(*arguments, stdin='"stdin"' if "-" in arguments else "")
                self.assertEqual(done.returncode, code, done.stderr)
                self.assertIn(message, done.stderr)
                if code == 2:
                    self.assertTrue(done.stderr.endswith("for more information.\n"), done.stderr)
                    self.assertIn("Try '%s" % prog, done.stderr)
                if line is not None:
                    if line:
                        host.expect_line(line)
                    host.expect_line('call "OnDisconnect" nil')

    def test_wait_for_the_host_to_open_the_channel(self):
        path = os.path.join(self.ipc, "channel-33.sock")
        done = self.run_cli("send", "--wait", "0.2", "--handler", "Record")
        self.assertEqual((done.returncode, done.stderr),
                         (1, "python3 -m kesp_ipc: nothing is listening on channel 33 at %s (after waiting 0.2 s)\n"
                          % path))
        waiting = subprocess.Popen([sys.executable, "-m", "kesp_ipc", "send", "--wait", str(LIMIT), "--handler",
                                    "Record", "--body", '"waited"'], stderr=subprocess.PIPE, text=True)
        try:
            host = self.start_host()
            host.expect_line('call "Record" "waited"')
            self.assertEqual(waiting.wait(LIMIT), 0, waiting.stderr.read())
        finally:
            if waiting.poll() is None:
                waiting.kill()
                waiting.wait()
            waiting.stderr.close()

    def test_a_refusal_by_the_server_exits_as_a_failed_send(self):
        os.mkdir(self.ipc, 0o700)
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(os.path.join(self.ipc, "channel-33.sock"))
        server.listen(1)

        def refuse():
            connection, _ = server.accept()
            connection.sendall(struct.pack("=II", 0x5053454B, 1))  # the greeting with refusal 1
            connection.close()

        refusing = threading.Thread(target=refuse)
        refusing.start()
        try:
            done = self.run_cli("send", "--handler", "Record")
        finally:
            refusing.join(LIMIT)
            server.close()
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("refused the connection: the server has no file descriptor left", done.stderr)

    def test_an_unconfirmed_notification_times_out_by_default(self):
        host = self.start_host()
        # The handler runs until a Record comes (20 s at most): longer than the default timeout of 10 s.
        done = self.run_cli("send", "--ack", "--handler", "PumpUntilRecorded")
        self.assertEqual((done.returncode, done.stderr),
                         (4, "python3 -m kesp_ipc: packet 1 not confirmed within 10 s; it may still run\n"))
        host.expect_line("pumping")
        with kesp_ipc.connect() as channel:
            channel.send_notification("Record", "release")
        lines = [host.line() for _ in range(4)]  # with both disconnects, in some order
        self.assertIn('call "Record" "release"', lines)
        self.assertIn("pumped", lines)

    def test_the_version_is_the_programs_version(self):
        shown = subprocess.run([HOST, "--version"], capture_output=True, text=True, timeout=LIMIT)
        program, version = shown.stdout.split()
        self.assertEqual((program, kesp_ipc.__version__), ("veska-host", version))
        done = self.run_cli("--version")
        self.assertEqual((done.returncode, done.stdout), (0, "kesp-ipc %s\n" % version))

    def test_pip_installs_the_package_into_a_venv_without_network(self):
        venv = os.path.join(self.root, "venv")
        made = subprocess.run([sys.executable, "-m", "venv", venv], capture_output=True, text=True, timeout=LIMIT)
        if made.returncode != 0:
            self.skipTest("cannot make a venv with pip here: " + made.stderr.strip())
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "clients", "python")
        copy = os.path.join(self.root, "source")  # pip may write into the source tree
        shutil.copytree(source, copy, ignore=shutil.ignore_patterns("__pycache__", "*.egg-info", "build"))
        offline = dict(os.environ, PIP_NO_INDEX="1", PIP_FIND_LINKS="", PIP_DISABLE_PIP_VERSION_CHECK="1")
        offline.pop("PYTHONPATH", None)
        installed = subprocess.run([os.path.join(venv, "bin", "pip"), "install", copy], capture_output=True,
                                   text=True, timeout=LIMIT, env=offline)
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        host = self.start_host()
        done = subprocess.run([os.path.join(venv, "bin", "kesp-ipc"), "send", "--handler", "Record", "--body", "7"],
                              capture_output=True, text=True, timeout=LIMIT, env=offline, cwd=self.root)
        self.assertEqual(done.returncode, 0, done.stderr)
        host.expect_line('call "Record" i:7')
        installed = subprocess.run([os.path.join(venv, "bin", "python"), "-c",
                                    "import importlib.metadata as m; print(m.version('kesp-ipc'))"],
                                   capture_output=True, text=True, timeout=LIMIT, env=offline, cwd=self.root)
        self.assertEqual(installed.stdout.strip(), kesp_ipc.__version__, installed.stderr)


if __name__ == "__main__":
    unittest.main()
