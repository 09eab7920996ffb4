"""Shadowsocks lines through the real service: curl's SOCKS5 requests reach
a web server in the service's network namespace through the loopback
Shadowsocks server of tests/fixtures/ss_server.py, for one method of each
family and every AEAD-2022 method, with and without HTTP obfuscation; the
traffic tick reports the payload relayed; the latency test goes through the
line."""
import base64
import json
import os
import re
import socket
import subprocess
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures"))
import pipe_codec as pc  # noqa: E402
import servicemgr  # noqa: E402

SERVICE = os.environ.get("ZELMIO_SERVICE_BIN", "")
NETNS = servicemgr.netns_available()
FIXTURES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "fixtures"))
FIXTURE_PYTHON = "/usr/bin/python3"  # Debian's, which has python3-cryptography
WEB_PORT = 8080
TIME_SCALE = 0.1  # the traffic tick every second
OBFS_PLUGIN = "obfs;obfs=http;obfs-host=cdn.loopback.test;obfs-url=/ws/chat"


def outbound(link, tag="hk_1", oid=7, kind="normal"):
    return json.dumps({"id": oid, "tag": tag, "settings": link, "type": kind, "name": "n", "contry": "c"})


def password_for(method):
    if method.startswith("2022-"):
        return base64.b64encode(bytes(range(16 if method == "2022-blake3-aes-128-gcm" else 32))).decode()
    return "line password"


def ss_link(method, password, port, plugin=None):
    user = base64.urlsafe_b64encode(("%s:%s" % (method, password)).encode()).decode().rstrip("=")
    link = "ss://%s@127.0.0.1:%d" % (user, port)
    if plugin:
        link += "?plugin=" + urllib.parse.quote(plugin, safe="")
    return link


class Events:
    """The pipe's events in order, read with bounded waits."""

    def __init__(self, sock):
        self.reader = pc.FrameReader(sock)
        self.sock = sock

    def next(self, timeout=10):
        self.sock.settimeout(timeout)
        while True:
            kind, text = self.reader.read()
            if kind == pc.EVENT:
                return text

    def until(self, pred, timeout=10):
        """Events up to and including the first that pred accepts."""
        deadline = time.time() + timeout
        seen = []
        while time.time() < deadline:
            try:
                text = self.next(max(0.05, deadline - time.time()))
            except socket.timeout:
                break
            seen.append(text)
            if pred(text):
                return seen
        raise AssertionError("no wanted event within %ss; saw %r" % (timeout, seen))


class SsServer:
    """ss_server.py inside the service's namespace; stops when we let go of its input."""

    def __init__(self, svc, method, password, obfs=False, extra=()):
        args = [FIXTURE_PYTHON, os.path.join(FIXTURES, "ss_server.py"), "--method", method, "--password", password,
                "--lifetime", "280", *extra]
        if obfs:
            args.append("--obfs")
        self.proc = svc.netns_popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        first = self.proc.stdout.readline().decode()
        m = re.match(r"PORT (\d+) ECHO (\d+)", first)
        assert m, first
        self.port, self.echo_port = int(m.group(1)), int(m.group(2))
        udp = re.search(r"UDPECHO (\d+)", first)
        self.udp_echo = int(udp.group(1)) if udp else None

    def stop(self):
        self.proc.stdin.close()
        self.proc.stdout.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Base(unittest.TestCase):
    flow = 1048576

    @classmethod
    def setUpClass(cls):
        cls.web = servicemgr.temp_dir("zelmio-web-")
        cls.page = os.urandom(1024 * 1024)
        with open(os.path.join(cls.web, "page.bin"), "wb") as f:
            f.write(cls.page)
        with open(os.path.join(cls.web, "success.txt"), "w") as f:
            f.write("Microsoft Connect Test")
        cls.svc = servicemgr.Service(SERVICE, extra_settings={
            "test_time_scale": TIME_SCALE, "ping_check_host": "localhost", "ping_check_port": WEB_PORT,
            **getattr(cls, "extra_settings", {})})
        # Mode 0: every destination without a rule goes through the line.
        cls.svc.start([cls.svc.encrypted_env(flow=cls.flow), servicemgr.sample_config(proxy_mode=0)],
                      stderr_to_file=True, env_extra={"UBSAN_OPTIONS": "print_stacktrace=1"})
        assert cls.svc.wait_message("READY=1"), cls.svc.messages
        cls.svc.netns_popen([sys.executable, "-m", "http.server", str(WEB_PORT), "--bind", "127.0.0.1",
                             "--directory", cls.web])
        assert cls.svc.wait_tcp(WEB_PORT)
        cls.sock = cls.svc.wait_pipe()
        cls.events = Events(cls.sock)
        cls.running = False

    @classmethod
    def tearDownClass(cls):
        cls.sock.close()
        cls.svc.stop_expecting_it_running()

    def start_run(self, link, kind="normal"):
        if self.running:
            self.sock.sendall(pc.frame(pc.STOP_ENGINE))
            self.events.until(lambda t: t == "Terminal|")
        self.sock.sendall(pc.frame(pc.START_PROXY, outbound(link, kind=kind)))
        self.events.until(lambda t: t == "Started|")
        type(self).running = True
        self.assertTrue(self.svc.wait_tcp(1086))

    def curl(self, url, timeout=30):
        return self.svc.netns_run(["curl", "-sS", "--max-time", str(timeout), "--socks5-hostname", "127.0.0.1:1086",
                                   url], timeout=timeout + 10)

    def echo_through(self, echo_port, payload):
        """A SOCKS5 CONNECT to the fixture's echo server, the payload there and back."""
        with open(os.path.join(FIXTURES, "wire_probe.py")) as f:
            code = f.read()
        steps = [["send", "050100" "05010001" "7f000001" + "%04x" % echo_port + payload.hex()], ["recv", 2],
                 ["recv", 10], ["recv", len(payload)], ["shutdown"], ["recv_all"]]
        out = json.loads(self.svc.netns_python(code, "127.0.0.1", "1086", json.dumps(steps)))
        return bytes.fromhex(out[3] or "")


@unittest.skipUnless(SERVICE and NETNS, "needs the service binary and user network namespaces")
class SsLines(Base):
    def test_curl_fetches_the_page_through_every_family(self):
        methods = ["none", "aes-256-cfb", "rc4-md5", "aes-128-gcm", "chacha20-ietf-poly1305", "2022-blake3-aes-128-gcm",
                   "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305", "2022-blake3-chacha8-poly1305"]
        for method in methods:
            for obfs in (False, True):
                with self.subTest(method=method, obfs=obfs):
                    server = SsServer(self.svc, method, password_for(method), obfs)
                    try:
                        self.start_run(ss_link(method, password_for(method), server.port,
                                               OBFS_PLUGIN if obfs else None))
                        r = self.curl("http://localhost:%d/page.bin" % WEB_PORT)
                        self.assertEqual(r.returncode, 0, r.stderr)
                        self.assertEqual(len(r.stdout), len(self.page))
                        self.assertTrue(r.stdout == self.page)
                    finally:
                        server.stop()

    def test_flow_counts_the_payload_and_ping_goes_through_the_line(self):
        method = "2022-blake3-aes-256-gcm"
        server = SsServer(self.svc, method, password_for(method))
        try:
            self.start_run(ss_link(method, password_for(method), server.port), kind="share")
            # The counters are running totals of the engine context, which
            # outlives runs: take the last tick's figures as the base.
            flow = re.compile(r"Flow id:7,rx:(\d+),tx:(\d+)\|")
            rx0, tx0 = map(int, flow.fullmatch(self.events.until(flow.fullmatch, timeout=5)[-1]).groups())
            payload = os.urandom(30_000)  # it goes through the command line
            self.assertEqual(self.echo_through(server.echo_port, payload), payload)
            # The payload alone counts, both ways.
            want = "Flow id:7,rx:%d,tx:%d|" % (rx0 + len(payload), tx0 + len(payload))
            seen = self.events.until(lambda t: t == want, timeout=10)
            # Share lines also get the local balance every tick.
            self.assertTrue(any(t.startswith("Sync ") for t in seen) or
                            self.events.until(lambda t: t.startswith("Sync "), timeout=5))
            self.sock.sendall(pc.frame(pc.PING_LINES, outbound(ss_link(method, password_for(method), server.port))))
            ping = self.events.until(lambda t: t.startswith("Ping "), timeout=10)[-1]
            m = re.fullmatch(r"Ping tag:hk_1,delay:(-?\d+)\|", ping)
            self.assertTrue(m, ping)
            self.assertGreater(int(m.group(1)), 0, ping)
            # The test counted nothing: the next ticks still show the same totals.
            self.events.until(lambda t: t == want, timeout=5)
        finally:
            server.stop()

    def test_wrong_password_ends_that_connection_only(self):
        method = "aes-128-gcm"
        server = SsServer(self.svc, method, password_for(method))
        try:
            self.start_run(ss_link(method, "not the password", server.port))
            r = self.curl("http://localhost:%d/page.bin" % WEB_PORT, timeout=10)
            self.assertNotEqual(r.returncode, 0)
            # The run goes on: no Terminal, and a DIRECT route still serves.
            self.sock.sendall(pc.frame(pc.SET_PROXY_MODE, 2))
            time.sleep(0.3)
            r = self.curl("http://127.0.0.1:%d/page.bin" % WEB_PORT)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(r.stdout == self.page)
            self.sock.sendall(pc.frame(pc.SET_PROXY_MODE, 0))
        finally:
            server.stop()

    def test_bad_tag_from_the_server_ends_that_connection_only(self):
        method = "chacha20-ietf-poly1305"
        bad = SsServer(self.svc, method, password_for(method), extra=("--fault", "bad-tag"))
        try:
            self.start_run(ss_link(method, password_for(method), bad.port))
            r = self.curl("http://localhost:%d/page.bin" % WEB_PORT, timeout=10)
            self.assertNotEqual(r.returncode, 0)
            r = self.curl("http://localhost:%d/page.bin" % WEB_PORT, timeout=10)
            self.assertNotEqual(r.returncode, 0)
            self.assertTrue(self.svc.wait_tcp(1086, timeout=2))
        finally:
            bad.stop()


@unittest.skipUnless(SERVICE and NETNS, "needs the service binary and user network namespaces")
class NoBalance(Base):
    flow = 0

    def test_terminal_once_the_balance_is_used_up(self):
        method = "aes-128-gcm"
        server = SsServer(self.svc, method, password_for(method))
        try:
            self.sock.sendall(pc.frame(pc.START_PROXY, outbound(ss_link(method, password_for(method), server.port))))
            # The first tick comes at once: the balance, then the end of the
            # run, and no late Started after it.
            seen = self.events.until(lambda t: t == "Terminal|", timeout=10)
            self.assertEqual(seen, ["Sync id:42,flow:0,pflow:0|", "Terminal|"])
        finally:
            server.stop()


if __name__ == "__main__":
    unittest.main()
