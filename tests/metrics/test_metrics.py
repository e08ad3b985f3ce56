"""veska-host --metrics and kesp-relay --metrics with the real programs:
promtool checks both pages, a Prometheus server of the test's own scrapes
both and answers for a counter, /healthz says 200 or 503 and why, and a
bad or taken address is refused before anything runs."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

HOST = os.environ["VESKA_HOST"]
SEND = os.environ["KESP_SEND"]
SCRIPTS = os.environ["METRICS_SCRIPTS"]
PROMTOOL = os.environ["PROMTOOL"]
PROMETHEUS = os.environ["PROMETHEUS"]
VERSION = os.environ["VESKA_VERSION"]
RELAY = os.environ.get("KESP_RELAY")
MOSQUITTO = os.environ.get("MOSQUITTO")
MOSQUITTO_PUB = os.environ.get("MOSQUITTO_PUB")
OPERATIONS = os.environ["OPERATIONS_PAGE"]
# Generous: the programs may run under a sanitizer on a busy machine.
LIMIT = 60.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fetch(address, path):
    """(status, body) of GET http://address/path."""
    try:
        with urllib.request.urlopen("http://%s%s" % (address, path), timeout=LIMIT) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


def sample(page, name):
    """The value of the sample `name` (with its labels, as written) on a page."""
    for line in page.splitlines():
        if line.startswith(name + " "):
            return float(line.split()[-1])
    raise AssertionError("no sample %s in:\n%s" % (name, page))


def wait_for(condition, what):
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class Program:
    """A program with its standard error in a file, ended at the end of the test."""

    def __init__(self, test, arguments, env):
        self.log = tempfile.NamedTemporaryFile(prefix="veska-metrics-", suffix=".log", delete=False)
        self.process = subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=self.log, env=env, text=True)
        test.addCleanup(self.end)

    def stderr(self):
        with open(self.log.name) as f:
            return f.read()

    def metrics_address(self):
        def found():
            if self.process.poll() is not None:
                raise AssertionError("exited with %d: %s" % (self.process.returncode, self.stderr()))
            match = re.search(r"metrics on http://(\S+)/metrics", self.stderr())
            return match.group(1) if match else None
        return wait_for(found, "the metrics address")

    def read_line(self, expected):
        line = self.process.stdout.readline().strip()
        if line != expected:
            raise AssertionError("expected %r, got %r; stderr: %s" % (expected, line, self.stderr()))

    def end(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=LIMIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if not self.process.stdout.closed:
            self.process.stdout.close()
            log = self.stderr()
            os.unlink(self.log.name)
            # Under a sanitizer build a report in any program fails the test.
            for report in ("ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:"):
                if report in log:
                    raise AssertionError(report + " in %s:\n%s" % (self.process.args[0], log))


class MetricsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="veska-metrics-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        ipc = os.path.join(self.dir, "ipc")
        os.mkdir(ipc, 0o700)
        self.env = dict(os.environ, KESP_IPC_DIR=ipc)

    def start_host(self, script="metrics_host.lua", extra=()):
        host = Program(self, [HOST, "--metrics", "0", *extra, os.path.join(SCRIPTS, script)], self.env)
        address = host.metrics_address()
        if script == "metrics_host.lua":
            host.read_line("ready")
        return host, address

    def send(self, *arguments, ack=True):
        """kesp-send; with ack it returns once the host has dispatched the packet."""
        ran = subprocess.run([SEND, *(["--ack"] if ack else []), *arguments], env=self.env, timeout=LIMIT,
                             capture_output=True, text=True)
        # 0 handled; with --ack 5 raised and 6 dropped (kesp-send --help).
        self.assertIn(ran.returncode, (0, 5, 6), ran.stderr)

    def start_broker(self):
        if RELAY is None:
            self.skipTest("kesp-relay is not built (no libmosquitto)")
        port = free_port()
        conf = os.path.join(self.dir, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\n" % port)
        broker = Program(self, [MOSQUITTO, "-c", conf], self.env)

        def listening():
            if broker.process.poll() is not None:
                raise AssertionError("mosquitto exited: " + broker.stderr())
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", port)) == 0
        wait_for(listening, "mosquitto to listen")
        return port

    def start_relay(self, broker_port):
        relay = Program(self, [RELAY, "--broker", "127.0.0.1:%d" % broker_port, "--client-id",
                               "metrics-%d" % os.getpid(), "--metrics", "0"], self.env)
        return relay, relay.metrics_address()

    def publish(self, broker_port, topic, payload):
        subprocess.run([MOSQUITTO_PUB, "-h", "127.0.0.1", "-p", str(broker_port), "-q", "1", "-t", topic,
                        "-m", payload], check=True, timeout=LIMIT)

    def assert_promtool_clean(self, page):
        checked = subprocess.run([PROMTOOL, "check", "metrics"], input=page, capture_output=True, text=True,
                                 timeout=LIMIT)
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""), page)


class HostMetrics(MetricsTest):
    def test_the_page_counts_each_outcome_and_passes_promtool(self):
        host, address = self.start_host()
        self.send("--handler", "Greet", "--body", '"Ada"')
        self.send("--handler", "Greet", "--body", '"Bo"')
        self.send("--handler", "Fail")
        self.send("--handler", "Nope")
        self.send("not json")
        expected = {
            "veska_host_notifications_received_total": 5,
            "veska_host_notifications_handled_total": 2,
            "veska_host_notifications_raised_total": 1,
            'veska_host_notifications_dropped_total{cause="no_handler"}': 1,
            'veska_host_notifications_dropped_total{cause="not_json"}': 1,
            'veska_host_notifications_dropped_total{cause="too_deep"}': 0,
            "veska_host_disconnects_total": 5,
            "veska_host_acknowledgements_total": 5,
            "veska_host_handler_seconds_count": 3,
            'veska_host_handler_seconds_bucket{le="+Inf"}': 3,
            "veska_host_peers_connected": 0,
            "veska_host_queue_events": 0,
            "veska_host_queue_bytes": 0,
            "veska_host_serving": 1,
            'veska_build_info{program="veska-host",version="%s"}' % VERSION: 1,
        }
        # Each kesp-send waited for its acknowledgement; its disconnect may
        # come a little later.
        wait_for(lambda: sample(fetch(address, "/metrics")[1], "veska_host_disconnects_total") == 5,
                 "the disconnects counted")
        status, page = fetch(address, "/metrics")
        self.assertEqual(status, 200)
        for name, value in expected.items():
            with self.subTest(sample=name):
                self.assertEqual(sample(page, name), value)
        self.assert_promtool_clean(page)

    def test_healthz_says_200_while_serving_and_503_with_the_reason_after(self):
        host, address = self.start_host()
        self.assertEqual(fetch(address, "/healthz"), (200, "ok\n"))
        # Without --ack: the acknowledgement of a packet whose handler closes
        # the channel is only written when the host ends.
        self.send("--handler", "Close", ack=False)
        host.read_line("closed")
        wait_for(lambda: fetch(address, "/healthz")[0] == 503, "healthz to say 503")
        self.assertEqual(fetch(address, "/healthz"), (503, "not serving: closed\n"))
        self.assertEqual(sample(fetch(address, "/metrics")[1], "veska_host_serving"), 0)

    def test_healthz_is_503_when_the_script_never_loads_the_module(self):
        host, address = self.start_host("no_module.lua")
        wait_for(lambda: fetch(address, "/healthz")[0] == 503, "healthz to say 503")
        self.assertEqual(fetch(address, "/healthz"),
                         (503, "not serving: the script did not load VeskaService\n"))
        page = fetch(address, "/metrics")[1]
        self.assertEqual(sample(page, "veska_host_module_loaded"), 0)
        self.assert_promtool_clean(page)

    def test_a_connected_peer_is_shown_until_it_leaves(self):
        host, address = self.start_host()
        peer = socket.socket(socket.AF_UNIX)
        peer.connect(os.path.join(self.env["KESP_IPC_DIR"], "channel-33.sock"))
        wait_for(lambda: sample(fetch(address, "/metrics")[1], "veska_host_peers_connected") == 1, "one peer")
        peer.close()
        wait_for(lambda: sample(fetch(address, "/metrics")[1], "veska_host_peers_connected") == 0, "no peer")

    def test_a_reload_is_counted_by_its_result(self):
        host, address = self.start_host()
        host.process.send_signal(signal.SIGHUP)
        host.read_line("ready")
        wait_for(lambda: sample(fetch(address, "/metrics")[1], 'veska_host_reloads_total{result="succeeded"}') == 1,
                 "the reload counted")

    def test_other_paths_and_methods_are_refused(self):
        host, address = self.start_host()
        self.assertEqual(fetch(address, "/")[0], 404)
        request = urllib.request.Request("http://%s/metrics" % address, data=b"x", method="POST")
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(request, timeout=LIMIT)
        self.assertEqual(refused.exception.code, 405)


class RelayMetrics(MetricsTest):
    def test_the_page_counts_forwarded_and_refused_and_passes_promtool(self):
        broker = self.start_broker()
        host, _ = self.start_host()
        relay, address = self.start_relay(broker)
        wait_for(lambda: fetch(address, "/healthz")[0] == 200, "the relay to be healthy")
        self.publish(broker, "veska/notify/Greet", '"Ada"')
        self.publish(broker, "veska/notify/Nope", "1")
        self.publish(broker, "veska/notify/Greet", "not json")
        host.read_line("greet Ada")
        wait_for(lambda: sample(fetch(address, "/metrics")[1], "veska_relay_messages_dropped_total") == 1,
                 "the drop acknowledged")
        page = fetch(address, "/metrics")[1]
        expected = {
            "veska_relay_messages_forwarded_total": 2,
            "veska_relay_messages_handled_total": 1,
            "veska_relay_messages_dropped_total": 1,
            "veska_relay_messages_refused_total": 1,
            "veska_relay_messages_held": 0,
            "veska_relay_broker_connected": 1,
            "veska_relay_host_reachable": 1,
            'veska_relay_broker_sessions_total{session="new"}': 1,
            'veska_build_info{program="kesp-relay",version="%s"}' % VERSION: 1,
        }
        for name, value in expected.items():
            with self.subTest(sample=name):
                self.assertEqual(sample(page, name), value)
        self.assertLess(sample(page, "veska_relay_seconds_since_last_message"), LIMIT)
        self.assert_promtool_clean(page)

    def test_healthz_names_the_broker_or_the_host_that_is_missing(self):
        if RELAY is None:
            self.skipTest("kesp-relay is not built (no libmosquitto)")
        # No broker on this port, no host on the channel.
        relay, address = self.start_relay(free_port())
        self.assertEqual(fetch(address, "/healthz"), (503, "not connected to the broker nor to the host\n"))
        self.assert_promtool_clean(fetch(address, "/metrics")[1])
        relay.end()

        broker = self.start_broker()
        relay, address = self.start_relay(broker)
        wait_for(lambda: fetch(address, "/healthz")[1] == "the host on channel 33 is not reachable\n",
                 "healthz to name the host")
        self.assertEqual(fetch(address, "/healthz")[0], 503)
        # A host that comes is found while the relay is idle; one that goes is noticed.
        host, _ = self.start_host()
        wait_for(lambda: fetch(address, "/healthz")[0] == 200, "the relay to find the host")
        host.end()
        wait_for(lambda: fetch(address, "/healthz") == (503, "the host on channel 33 is not reachable\n"),
                 "the relay to notice the host gone")


class Prometheus(MetricsTest):
    def test_a_prometheus_server_scrapes_both_and_answers_for_a_counter(self):
        broker = self.start_broker()
        host, host_address = self.start_host()
        relay, relay_address = self.start_relay(broker)
        for name in ("Ada", "Bo", "Cy"):
            self.send("--handler", "Greet", "--body", json.dumps(name))
        self.publish(broker, "veska/notify/Greet", '"Di"')
        wait_for(lambda: sample(fetch(host_address, "/metrics")[1], "veska_host_notifications_handled_total") == 4,
                 "the host to count the four")

        port = free_port()
        config = os.path.join(self.dir, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n"
                    "  - job_name: veska-host\n    static_configs:\n      - targets: ['%s']\n"
                    "  - job_name: kesp-relay\n    static_configs:\n      - targets: ['%s']\n"
                    % (host_address, relay_address))
        Program(self, [PROMETHEUS, "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(self.dir, "tsdb"),
                       "--web.listen-address=127.0.0.1:%d" % port], self.env)

        def query(expression):
            url = "http://127.0.0.1:%d/api/v1/query?%s" % (port, urllib.parse.urlencode({"query": expression}))
            try:
                with urllib.request.urlopen(url, timeout=5) as answer:
                    results = json.load(answer)["data"]["result"]
            except (OSError, ValueError, KeyError):
                return None
            return {r["metric"].get("job"): float(r["value"][1]) for r in results}

        self.assertEqual(wait_for(lambda: query("veska_host_notifications_handled_total"), "a host sample"),
                         {"veska-host": 4.0})
        self.assertEqual(wait_for(lambda: query("veska_relay_messages_forwarded_total"), "a relay sample"),
                         {"kesp-relay": 1.0})
        self.assertEqual(wait_for(lambda: query('up{job=~"veska-host|kesp-relay"} == 1'), "both up"),
                         {"veska-host": 1.0, "kesp-relay": 1.0})


class Documentation(unittest.TestCase):
    def test_the_scrape_config_and_alert_rules_of_the_operations_page_pass_promtool(self):
        with open(OPERATIONS) as f:
            page = f.read()
        part = page[page.index("### Prometheus"):]
        blocks = re.findall(r"```yaml\n(.*?)```", part, re.S)
        self.assertEqual(len(blocks), 2, "the scrape config and the rules")
        work = tempfile.mkdtemp(prefix="veska-metrics-docs-")
        self.addCleanup(shutil.rmtree, work, True)
        for name, text in zip(("prometheus.yml", "veska-alerts.yml"), blocks):
            with open(os.path.join(work, name), "w") as f:
                f.write(text)
        for command in (["check", "config", "prometheus.yml"], ["check", "rules", "veska-alerts.yml"]):
            with self.subTest(command=command):
                checked = subprocess.run([PROMTOOL, *command], cwd=work, capture_output=True, text=True,
                                         timeout=LIMIT)
                self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertIn("veska_relay_messages_held", blocks[1])
        self.assertIn("veska_host_serving", blocks[1])


class Addresses(MetricsTest):
    def test_a_bad_or_taken_address_ends_the_program_before_it_starts(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        self.addCleanup(taken.close)
        busy = "127.0.0.1:%d" % taken.getsockname()[1]
        programs = {"veska-host": [HOST, os.path.join(SCRIPTS, "metrics_host.lua")]}
        if RELAY is not None:
            programs["kesp-relay"] = [RELAY, "--broker", "127.0.0.1:1"]
        cases = [
            ("70000", 2, "--metrics needs [ADDRESS:]PORT with PORT from 0 to 65535"),
            ("host:", 2, "--metrics needs [ADDRESS:]PORT"),
            ("::1:9100", 2, "an IPv6 address in brackets"),
            ("no-such-host.invalid:9100", 2, "cannot resolve 'no-such-host.invalid'"),
            (busy, 1, "--metrics %s: cannot listen: Address already in use" % busy),
        ]
        for name, command in programs.items():
            for address, code, message in cases:
                with self.subTest(program=name, address=address):
                    ran = subprocess.run(command[:1] + ["--metrics", address] + command[1:], capture_output=True,
                                         text=True, env=self.env, timeout=LIMIT)
                    self.assertEqual(ran.returncode, code, ran.stderr)
                    self.assertIn(name + ": ", ran.stderr)
                    self.assertIn(message, ran.stderr)
                    self.assertNotIn("ready", ran.stdout)

    def test_an_address_given_is_listened_on(self):
        port = free_port()
        host = Program(self, [HOST, "--metrics", "127.0.0.1:%d" % port, os.path.join(SCRIPTS, "metrics_host.lua")],
                       self.env)
        self.assertEqual(host.metrics_address(), "127.0.0.1:%d" % port)
        host.read_line("ready")
        self.assertEqual(fetch("127.0.0.1:%d" % port, "/healthz")[0], 200)


if __name__ == "__main__":
    unittest.main()
