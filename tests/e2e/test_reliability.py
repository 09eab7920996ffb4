"""The real service under stress from the same machine: a pipe client that
pipelines starts and stops without reading its events, a descriptor table
filled to the brim, clients and peers that stall, and a latency test of
hundreds of lines. The service must stay up, pause where it cannot go on,
and let go of what stalled peers hold."""
import json
import os
import re
import resource
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures"))
import pipe_codec as pc  # noqa: E402
import servicemgr  # noqa: E402

SERVICE = os.environ.get("ZELMIO_SERVICE_BIN", "")
NETNS = servicemgr.netns_available()
FIXTURES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "fixtures"))
# Lines that are started but never carry anything here (every route is DIRECT).
IDLE_LINE = "ss://aes-256-gcm:line-password@127.0.0.1:8388"


def outbound(link, tag="hk_1", oid=7):
    return json.dumps({"id": oid, "tag": tag, "settings": link, "type": "normal", "name": "n", "contry": "c"})


def port_hex(p):
    return "%04x" % p


def connect_request(port):
    """SOCKS5 greeting and CONNECT to 127.0.0.1:port."""
    return "050100" "05010001" "7f000001" + port_hex(port)


def events_until(sock, wanted, timeout=20):
    """Event texts up to and including the first equal to wanted."""
    reader = pc.FrameReader(sock)
    deadline = time.time() + timeout
    seen = []
    while time.time() < deadline:
        sock.settimeout(max(0.05, deadline - time.time()))
        try:
            kind, text = reader.read()
        except socket.timeout:
            break
        if kind == pc.EVENT:
            seen.append(text)
            if text == wanted:
                return seen
    raise AssertionError("no %r within %ss; saw %r" % (wanted, timeout, seen[-20:]))


class Peer:
    """A stall_servers.py peer in the service's namespace; ends when we let go of its input."""

    def __init__(self, svc, mode, *args):
        self.proc = svc.netns_popen([sys.executable, os.path.join(FIXTURES, "stall_servers.py"), mode, *map(str, args)],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        m = re.match(r"PORT (\d+)", line)
        assert m, line
        self.port = int(m.group(1))

    def line(self):
        return self.proc.stdout.readline().decode().strip()

    def finish(self):
        """Ends the peer; returns what it printed last."""
        self.proc.stdin.close()
        out = self.proc.stdout.read().decode()
        self.proc.wait(timeout=30)
        return out


class ServiceCase(unittest.TestCase):
    settings = {}

    def setUp(self):
        self.svc = servicemgr.Service(SERVICE, extra_settings=self.settings)
        self.svc.start([self.svc.encrypted_env(), servicemgr.sample_config(proxy_mode=2)], stderr_to_file=True,
                       env_extra={"UBSAN_OPTIONS": "print_stacktrace=1", "ASAN_OPTIONS": "detect_leaks=0"})
        self.assertTrue(self.svc.wait_message("READY=1"), self.svc.messages)
        self.sock = self.svc.wait_pipe()

    def tearDown(self):
        self.sock.close()
        self.svc.stop_expecting_it_running()

    def start_proxy(self):
        self.sock.sendall(pc.frame(pc.START_PROXY, outbound(IDLE_LINE)))
        events_until(self.sock, "Started|")
        self.assertTrue(self.svc.wait_tcp(1086))

    def probe(self, steps, timeout=60):
        with open(os.path.join(FIXTURES, "wire_probe.py")) as f:
            code = f.read()
        return json.loads(self.svc.netns_python(code, "127.0.0.1", "1086", json.dumps(steps), timeout=timeout))

    def new_session(self, timeout=30):
        """A fresh pipe session that answers StopEngine with Terminal."""
        self.sock.close()
        deadline = time.time() + timeout
        while True:
            try:
                s = self.svc.connect()
                s.sendall(pc.frame(pc.STOP_ENGINE))
                events_until(s, "Terminal|", timeout=max(1, deadline - time.time()))
                self.sock = s
                return s
            except (OSError, EOFError, AssertionError):
                if time.time() > deadline or self.svc.proc.poll() is not None:
                    raise
                time.sleep(0.1)


@unittest.skipUnless(SERVICE and NETNS, "needs the service binary and user network namespaces")
class Pipelining(ServiceCase):
    def test_pipelined_starts_and_stops_from_a_client_that_reads_nothing(self):
        # Each write carries five start/stop pairs; nothing is read back, so
        # the event queue fills and every raised event waits. Stopping a run
        # then cancels waiters from the middle of the queues.
        batch = b"".join(pc.frame(pc.START_PROXY, outbound(IDLE_LINE)) + pc.frame(pc.STOP_ENGINE) for _ in range(5))
        self.sock.settimeout(5)
        pairs = 0
        deadline = time.time() + 40
        while pairs < 1500 and time.time() < deadline and self.svc.proc.poll() is None:
            try:
                self.sock.sendall(batch)
            except socket.timeout:
                break  # the service reads no faster; what is queued is enough
            pairs += 5
        self.assertGreaterEqual(pairs, 200)
        self.assertIsNone(self.svc.ended_by_itself(), self.svc.stderr_text()[-4000:])
        # Whatever was still queued is worked off; then a new client is served.
        self.new_session(timeout=120)
        self.assertIsNone(self.svc.ended_by_itself(), self.svc.stderr_text()[-4000:])


@unittest.skipUnless(SERVICE and NETNS, "needs the service binary and user network namespaces")
class Exhaustion(ServiceCase):
    # The filling connections must outlive the fill: no handshake limit then.
    settings = {"handshake_limit_ms": 120000}
    LIMIT = 128

    HOLDER = (
        "import socket,sys,time\n"
        "conns=[]\n"
        "for i in range(int(sys.argv[1])):\n"
        "    c=socket.socket(); c.settimeout(5)\n"
        "    try: c.connect(('127.0.0.1',1086))\n"
        "    except OSError: break\n"
        "    conns.append(c)\n"
        "print('OPEN',len(conns),flush=True)\n"
        "sys.stdin.read()\n"
    )

    def test_a_full_descriptor_table_pauses_the_pipe_and_the_inbound(self):
        self.start_proxy()
        self.sock.close()
        time.sleep(1.5)  # the ended session is closed after the pipe's pause
        resource.prlimit(self.svc.proc.pid, resource.RLIMIT_NOFILE, (self.LIMIT, self.LIMIT))
        # More connections than the table has room for: the service takes
        # them until it runs out, the kernel queues the rest.
        holder = self.svc.netns_popen([sys.executable, "-c", self.HOLDER, str(self.LIMIT + 20)],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.assertTrue(holder.stdout.readline().startswith(b"OPEN"))
        deadline = time.time() + 20
        while self.svc.open_fds() < self.LIMIT and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.svc.open_fds(), self.LIMIT)
        # A pipe client now: there is no descriptor to accept it with.
        client = self.svc.connect()
        client.sendall(pc.frame(pc.STOP_ENGINE))
        time.sleep(2.5)  # several accept attempts fail meanwhile
        self.assertIsNone(self.svc.ended_by_itself(), self.svc.stderr_text()[-4000:])
        self.assertNotIn("STOPPING=1", self.svc.messages)
        # Descriptors come free: the waiting client is served.
        holder.stdin.close()
        holder.wait(timeout=30)
        self.sock = client
        self.assertIn("Terminal|", events_until(client, "Terminal|", timeout=30))
        self.start_proxy()
        echo = Peer(self.svc, "trickle", 0.01)
        try:
            out = self.probe([["send", connect_request(echo.port)], ["recv", 2], ["recv", 10], ["shutdown"],
                              ["recv_all"]])
            self.assertEqual(out[1], "0500")
            self.assertTrue(out[2].startswith("050000"), out)
            self.assertEqual(bytes.fromhex(out[4]), b"." * 8)
        finally:
            echo.finish()


@unittest.skipUnless(SERVICE and NETNS, "needs the service binary and user network namespaces")
class Limits(ServiceCase):
    HANDSHAKE, CONNECT, HALF_CLOSED = 0.4, 0.8, 0.6
    settings = {"handshake_limit_ms": int(HANDSHAKE * 1000), "connect_limit_ms": int(CONNECT * 1000),
                "half_closed_limit_ms": int(HALF_CLOSED * 1000)}

    def setUp(self):
        super().setUp()
        self.start_proxy()

    def test_a_stalled_handshake_is_closed(self):
        stalls = {
            "nothing sent": [],
            "socks5 greeting cut short": [["send", "0502"]],
            "socks5 request cut short": [["send", "050100"], ["recv", 2], ["send", "05010001"]],
            "socks4 user id without its end": [["send", "04010050" "7f000001" "7573"]],
        }
        for name, steps in stalls.items():
            with self.subTest(name):
                t = time.time()
                out = self.probe(steps + [["closed", 10]])
                self.assertTrue(out[-1], name)
                self.assertGreater(time.time() - t, self.HANDSHAKE * 0.8, name)

    def test_the_limit_ends_with_the_handshake(self):
        echo = Peer(self.svc, "trickle", 0.01)
        try:
            # A tunnel idle for several handshake limits still carries bytes.
            out = self.probe([["send", connect_request(echo.port)], ["recv", 2], ["recv", 10],
                              ["sleep", self.HANDSHAKE * 3], ["shutdown"], ["recv_all"]])
            self.assertTrue(out[2].startswith("050000"), out)
            self.assertEqual(bytes.fromhex(out[5]), b"." * 8)
        finally:
            echo.finish()

    def test_a_direct_connect_to_a_destination_that_drops_syns_ends(self):
        dropper = Peer(self.svc, "backlog")
        try:
            t = time.time()
            out = self.probe([["send", connect_request(dropper.port)], ["recv", 2], ["recv", 10], ["closed", 10]])
            took = time.time() - t
            self.assertEqual(out[1:], ["0500", "05030001000000000000", True])
            self.assertGreater(took, self.CONNECT * 0.8)
            self.assertLess(took, 10)
        finally:
            dropper.finish()

    def test_a_half_closed_tunnel_to_a_silent_peer_is_let_go(self):
        silent = Peer(self.svc, "silent")
        try:
            before = self.svc.open_fds()
            t = time.time()
            # We end our stream and keep reading; the peer never answers.
            out = self.probe([["send", connect_request(silent.port)], ["recv", 2], ["recv", 10], ["shutdown"],
                              ["closed", 15]])
            self.assertTrue(out[2].startswith("050000"), out)
            self.assertTrue(out[4], "the service kept the half-closed tunnel")
            self.assertGreater(time.time() - t, self.HALF_CLOSED * 0.8)
            self.assertEqual(silent.line(), "EOF 1")
            # Both of the tunnel's descriptors are gone again.
            self.assertLessEqual(self.svc.settled_fds(), before)
        finally:
            silent.finish()

    def test_a_half_closed_tunnel_that_keeps_moving_lives_on(self):
        # One byte every half limit: never a quiet spell of the whole limit.
        slow = Peer(self.svc, "trickle", self.HALF_CLOSED / 2)
        try:
            out = self.probe([["send", connect_request(slow.port)], ["recv", 2], ["recv", 10], ["shutdown"],
                              ["recv_all"]])
            self.assertEqual(bytes.fromhex(out[4]), b"." * 8)
        finally:
            slow.finish()


@unittest.skipUnless(SERVICE and NETNS, "needs the service binary and user network namespaces")
class PingBound(ServiceCase):
    LINES, BOUND = 200, 32

    def test_many_lines_are_tested_a_bounded_number_at_a_time(self):
        server = Peer(self.svc, "count", 0.1)
        self.start_proxy()
        # Every line is the counting server behind the plain method.
        link = "ss://%s@127.0.0.1:%d" % ("bm9uZTpwdw", server.port)  # "none:pw"
        lines = "|".join(outbound(link, tag="t_%d" % i, oid=i) for i in range(self.LINES))
        self.sock.sendall(pc.frame(pc.PING_LINES, lines))
        reader = pc.FrameReader(self.sock)
        delays = {}
        deadline = time.time() + 120
        while len(delays) < self.LINES and time.time() < deadline:
            self.sock.settimeout(max(0.05, deadline - time.time()))
            kind, text = reader.read()
            m = re.fullmatch(r"Ping tag:(t_\d+),delay:(-?\d+)\|", text)
            if m:
                delays[m.group(1)] = int(m.group(2))
        out = server.finish()
        self.assertEqual(sorted(delays), sorted("t_%d" % i for i in range(self.LINES)))
        # Every line answered (no failure, no deadline), and no faster than
        # the server's pause: each time runs from the test's own turn.
        self.assertTrue(all(d >= 90 for d in delays.values()), sorted(delays.values())[:5])
        m = re.search(r"MAX (\d+) TOTAL (\d+)", out)
        self.assertTrue(m, out)
        self.assertEqual(int(m.group(2)), self.LINES)
        self.assertLessEqual(int(m.group(1)), self.BOUND)
        self.assertGreater(int(m.group(1)), 1)


if __name__ == "__main__":
    unittest.main()
