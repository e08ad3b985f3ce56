"""kesp_ipc.py against a real veska-host running the recording script of the
end-to-end tests, which prints one line per handler call."""

import os
import resource
import select
import shutil
import signal
import subprocess
import tempfile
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

    def test_a_host_out_of_descriptors_refuses_with_a_reason(self):
        host = self.start_host(nofile=64)
        channels, refusal = [], None
        try:
            for _ in range(200):
                try:
                    channels.append(kesp_ipc.connect())
                except kesp_ipc.ChannelError as e:
                    refusal = str(e)
                    break
            self.assertIsNotNone(refusal, "64 descriptors cannot hold 200 peers")
            self.assertIn("refused the connection: the server has no file descriptor left", refusal)
            channels[0].send_notification("Record", "still served")
            host.expect_line('call "Record" "still served"')
        finally:
            for channel in channels:
                channel.close()


if __name__ == "__main__":
    unittest.main()
