"""The HTTP proxy of the real service: curl through 127.0.0.1:1088 (and
through the SOCKS port 1086) reaches an origin fixture in the service's
network namespace that records each request head as it arrived, and
Debian's `python3 -m http.server`, which serves only origin-form targets,
over DIRECT routes and through a Shadowsocks fixture line; CONNECT tunnels,
forwarded requests, the pool of origin connections, the bare refusals and
bad input."""
import hashlib
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures"))
import pipe_codec as pc  # noqa: E402
import servicemgr  # noqa: E402
from test_local_proxy import settled_fds  # noqa: E402
from test_ss_lines import FIXTURE_PYTHON, Events, SsServer, outbound, password_for, ss_link  # noqa: E402

SERVICE = os.environ.get("ZELMIO_SERVICE_BIN", "")
NETNS = servicemgr.netns_available()
FIXTURES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "fixtures"))
ORIGIN, ECHO, STOCK_ORIGIN = 8080, 7007, 8081  # STOCK_ORIGIN: python3 -m http.server
TIME_SCALE = 0.1  # pool lifetime 2 s, head limit 1 s, traffic tick 1 s
POOL_LIFETIME = 20 * TIME_SCALE
RULES = "[Rule]\nDOMAIN-SUFFIX,blocked.test,REJECT\n"


class Base(unittest.TestCase):
    mode = 2

    @classmethod
    def setUpClass(cls):
        cls.web = servicemgr.temp_dir("zelmio-origin-")
        cls.page = os.urandom(2 * 1024 * 1024 + 13)
        with open(os.path.join(cls.web, "page.bin"), "wb") as f:
            f.write(cls.page)
        cls.svc = servicemgr.Service(SERVICE, extra_settings={"test_time_scale": TIME_SCALE})
        cls.svc.write_rules("acl_default.conf", RULES)
        cls.svc.start([cls.svc.encrypted_env(flow=1 << 40), servicemgr.sample_config(proxy_mode=cls.mode)],
                      stderr_to_file=True, env_extra={"UBSAN_OPTIONS": "print_stacktrace=1"})
        assert cls.svc.wait_message("READY=1"), cls.svc.messages
        cls.svc.start_name_server()  # the engine resolves names through it
        cls.svc.netns_popen([sys.executable, os.path.join(FIXTURES, "origin_server.py"), str(ORIGIN), cls.web])
        cls.svc.netns_popen([sys.executable, os.path.join(FIXTURES, "line_servers.py"), "echo", str(ECHO)])
        cls.svc.netns_popen([FIXTURE_PYTHON, "-m", "http.server", str(STOCK_ORIGIN), "--bind", "127.0.0.1",
                             "--directory", cls.web])
        assert cls.svc.wait_tcp(ORIGIN) and cls.svc.wait_tcp(ECHO) and cls.svc.wait_tcp(STOCK_ORIGIN)
        cls.sock = cls.svc.wait_pipe()
        cls.events = Events(cls.sock)

    @classmethod
    def tearDownClass(cls):
        cls.sock.close()
        cls.svc.stop_expecting_it_running()

    def start_run(self, link):
        self.sock.sendall(pc.frame(pc.START_PROXY, outbound(link)))
        self.events.until(lambda t: t == "Started|")
        self.assertTrue(self.svc.wait_tcp(1088))

    def curl(self, *args, timeout=30):
        return self.svc.netns_run(["curl", "-sS", "--max-time", str(timeout), *args], timeout=timeout + 10)

    def fetch(self, url, *args, proxy="http://127.0.0.1:1088"):
        r = self.curl("-x", proxy, *args, url)
        self.assertEqual(r.returncode, 0, (url, args, r.stderr))
        return r.stdout

    def probe(self, steps, port=1088):
        with open(os.path.join(FIXTURES, "wire_probe.py")) as f:
            code = f.read()
        out = self.svc.netns_python(code, "127.0.0.1", str(port), json.dumps(steps))
        return [r for step, r in zip(steps, json.loads(out)) if step[0] in ("recv", "recv_all", "closed", "port")]

    def exchange(self, raw, port=1088):
        """Sends raw bytes, shuts our side, returns all the service answered."""
        return bytes.fromhex(self.probe([["send", raw.hex()], ["shutdown"], ["recv_all"]], port)[0])


def status_line(answer):
    return answer.split(b"\r\n", 1)[0]


def bare(answer, status):
    """True for a bare refusal: the status, no headers but the library's, no body."""
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    names = sorted(line.split(b":", 1)[0].lower() for line in lines[1:])
    return lines[0] == status and body == b"" and set(names) <= {b"content-length", b"date", b"connection"}


@unittest.skipUnless(SERVICE and NETNS, "needs the service binary and user network namespaces")
class Direct(Base):
    """DIRECT routes (proxy mode 2) for everything but the REJECT rule."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.sock.sendall(pc.frame(pc.START_PROXY, outbound("ss://aes-256-gcm:pw@127.0.0.1:9")))
        cls.events.until(lambda t: t == "Started|")
        assert cls.svc.wait_tcp(1088)

    def test_curl_fetches_byte_for_byte_every_way(self):
        url = "http://%s:%d/files/page.bin"
        for proxy in ("http://127.0.0.1:1088", "http://127.0.0.1:1086"):
            for host in ("127.0.0.1", "localhost"):
                for extra in ((), ("-p",), ("-0",)):
                    with self.subTest(proxy=proxy, host=host, extra=extra):
                        got = self.fetch(url % (host, ORIGIN), *extra, proxy=proxy)
                        self.assertTrue(got == self.page, len(got))

    def test_a_stock_origin_serves_what_a_proxy_client_asks_for(self):
        # curl -x writes absolute targets; http.server answers those 404.
        url = "http://%s:%d/page.bin"
        for proxy in ("http://127.0.0.1:1088", "http://127.0.0.1:1086"):
            for host in ("127.0.0.1", "localhost"):
                with self.subTest(proxy=proxy, host=host):
                    got = self.fetch(url % (host, STOCK_ORIGIN), "--fail", proxy=proxy)
                    self.assertTrue(got == self.page, len(got))

    def test_bodies_are_framed_anew(self):
        base = "http://127.0.0.1:%d" % ORIGIN
        # Chunked and close-delimited origin bodies, to HTTP/1.1 and HTTP/1.0 clients.
        for path, n in (("/chunked/100003", 100003), ("/eof/70001", 70001), ("/close/5", 5)):
            for extra in ((), ("-0",)):
                with self.subTest(path=path, extra=extra):
                    got = self.fetch(base + path, *extra)
                    self.assertEqual(got, (b"0123456789" * (n // 10 + 1))[:n])
        # Request bodies with a length and chunked ones.
        blob = os.path.join(servicemgr.temp_dir("zelmio-blob-"), "blob")
        data = os.urandom(300_001)
        with open(blob, "wb") as f:
            f.write(data)
        want = b"%d %s" % (len(data), hashlib.sha256(data).hexdigest().encode())
        self.assertEqual(self.fetch(base + "/upload", "--data-binary", "@" + blob), want)
        self.assertEqual(self.fetch(base + "/upload", "--data-binary", "@" + blob, "-H", "Transfer-Encoding: chunked"),
                         want)
        # HEAD: the origin's length, no body.
        r = self.curl("-x", "http://127.0.0.1:1088", "-I", base + "/files/page.bin")
        self.assertIn(b"Content-Length: %d" % len(self.page), r.stdout)

    def test_headers_reach_the_origin_cleaned_and_in_their_case(self):
        req = ("GET http://127.0.0.1:%d/head HTTP/1.1\r\nHost: elsewhere.test\r\nX-MiXeD-CaSe: kept\r\n"
               "Connection: X-Hop, keep-alive\r\nX-Hop: gone\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n"
               "Proxy-Connection: keep-alive\r\nKeep-Alive: 300\r\nTE: trailers\r\nUpgrade: h2c\r\n"
               "user-agent: lower\r\n\r\n" % ORIGIN).encode()
        answer = self.exchange(req)
        head, _, body = answer.partition(b"\r\n\r\n")
        self.assertEqual(status_line(head), b"HTTP/1.1 200 OK")
        # What the origin received: the origin form with the target's authority
        # as Host, the client's case, no hop-by-hop header.
        self.assertTrue(body.startswith(b"GET /head HTTP/1.1\r\n"), body)
        self.assertIn(b"\r\nHost: 127.0.0.1:%d\r\n" % ORIGIN, body)
        self.assertNotIn(b"elsewhere", body)
        self.assertIn(b"\r\nX-MiXeD-CaSe: kept\r\n", body)
        self.assertIn(b"\r\nuser-agent: lower\r\n", body)
        for gone in (b"X-Hop", b"Proxy-Authorization", b"Proxy-Connection", b"Keep-Alive", b"TE:", b"Upgrade",
                     b"Connection"):
            self.assertNotIn(gone.lower(), body.lower(), gone)
        # What the client received: the origin's case, and a Date.
        self.assertIn(b"\r\nX-Origin-Case: Mixed\r\n", head)
        self.assertRegex(head, rb"\r\nDate: \w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT")
        # Targets in other shapes: user information never reaches Host, an
        # origin-form target keeps the client's Host, a bare query gets its "/".
        cases = [
            (b"GET http://user:pw@127.0.0.1:%d/head?a=1 HTTP/1.1\r\n\r\n" % ORIGIN,
             b"GET /head?a=1 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % ORIGIN),
            (b"GET /head HTTP/1.1\r\nhost: 127.0.0.1:%d\r\n\r\n" % ORIGIN,
             b"GET /head HTTP/1.1\r\nhost: 127.0.0.1:%d\r\n" % ORIGIN),
        ]
        for raw, want in cases:
            with self.subTest(raw=raw):
                head, _, body = self.exchange(raw).partition(b"\r\n\r\n")
                self.assertEqual(status_line(head), b"HTTP/1.1 200 OK")
                self.assertTrue(body.startswith(want), body)
                self.assertNotIn(b"user", body)
        # An HTTP/1.0 client: its keep-alive is passed on and answered in its version.
        req10 = ("GET http://127.0.0.1:%d/head HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n" % ORIGIN).encode()
        head, _, body = self.exchange(req10).partition(b"\r\n\r\n")
        self.assertEqual(status_line(head), b"HTTP/1.0 200 OK")
        self.assertIn(b"\r\nConnection: keep-alive\r\n", head)
        self.assertIn(b"\r\nConnection: keep-alive\r\n", body)
        self.assertNotIn(b"Proxy-Connection", body)

    def test_pool_reuses_idle_origin_connections(self):
        conn = "http://127.0.0.1:%d/conn" % ORIGIN
        # Earlier tests leave idle connections to this origin behind (two
        # concurrent requests leave two), and the oldest is taken first: with
        # more than one idle, two fetches in a row get different ones. They
        # are gone once the pool lifetime has passed.
        time.sleep(POOL_LIFETIME + 0.5)
        first = self.fetch(conn)
        self.assertEqual(self.fetch(conn), first)
        # Through the SOCKS port's own pool too.
        socks_first = self.fetch(conn, proxy="http://127.0.0.1:1086")
        self.assertNotEqual(socks_first, first)
        self.assertEqual(self.fetch(conn, proxy="http://127.0.0.1:1086"), socks_first)
        # An origin that says close is not reused.
        self.fetch("http://127.0.0.1:%d/close/3" % ORIGIN)
        after_close = self.fetch(conn)
        self.assertNotEqual(after_close, first)
        # An origin that closes its idle connection silently is not reused either.
        self.assertEqual(self.fetch("http://127.0.0.1:%d/drop" % ORIGIN), b"dropped")
        time.sleep(0.3)
        after_drop = self.fetch(conn)
        self.assertNotEqual(after_drop, after_close)
        # An idle connection older than the pool lifetime is not reused.
        self.assertEqual(self.fetch(conn), after_drop)
        time.sleep(POOL_LIFETIME + 0.5)
        self.assertNotEqual(self.fetch(conn), after_drop)

    def test_pipelined_requests_are_answered_in_order(self):
        # Three requests in one write, bodies among them: each head and body
        # is taken from what the first read brought in, none is lost or
        # served twice.
        o = ORIGIN
        raw = (b"POST http://127.0.0.1:%d/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc" % o +
               b"GET http://127.0.0.1:%d/chunked/25 HTTP/1.1\r\nHost: x\r\n\r\n" % o +
               b"POST http://127.0.0.1:%d/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\ndefgh" % o)
        answer = rest = self.exchange(raw)
        bodies = []
        while rest:
            head, _, rest = rest.partition(b"\r\n\r\n")
            self.assertEqual(status_line(head), b"HTTP/1.1 200 OK", answer)
            m = re.search(rb"\r\nContent-Length: (\d+)", head)
            if m:
                n = int(m.group(1))
                bodies.append(rest[:n])
                rest = rest[n:]
                continue
            self.assertIn(b"\r\nTransfer-Encoding: chunked", head)
            body = b""
            while True:
                size, _, rest = rest.partition(b"\r\n")
                n = int(size, 16)
                body, rest = body + rest[:n], rest[n + 2:]
                if n == 0:
                    break
            bodies.append(body)
        up = lambda data: b"%d %s" % (len(data), hashlib.sha256(data).hexdigest().encode())  # noqa: E731
        self.assertEqual(bodies, [up(b"abc"), (b"0123456789" * 3)[:25], up(b"defgh")])

    def test_concurrent_requests_to_one_origin_both_succeed(self):
        url = "http://127.0.0.1:%d/slow/20480" % ORIGIN
        results = []

        def one():
            results.append(self.curl("-x", "http://127.0.0.1:1088", url))

        threads = [threading.Thread(target=one) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        want = (b"0123456789" * 2049)[:20480]
        self.assertEqual([(r.returncode, r.stdout == want) for r in results], [(0, True), (0, True)])

    def test_refusals_are_bare(self):
        cases = [
            (b"GET /no-host HTTP/1.1\r\n\r\n", b"HTTP/1.1 400 Bad Request"),
            (b"GET /x HTTP/1.1\r\nHost: bad\x01host\r\n\r\n", b"HTTP/1.1 400 Bad Request"),
            (b"GET ftp://127.0.0.1/ HTTP/1.1\r\n\r\n", b"HTTP/1.1 400 Bad Request"),
            (b"CONNECT [zz::1]:443 HTTP/1.1\r\n\r\n", b"HTTP/1.1 400 Bad Request"),
            (b"GET ftp://127.0.0.1:21/ HTTP/1.1\r\n\r\n", b"HTTP/1.1 500 Internal Server Error"),
            (b"CONNECT 127.0.0.1:1 HTTP/1.1\r\n\r\n", b"HTTP/1.1 500 Internal Server Error"),
            (b"CONNECT blocked.test:443 HTTP/1.1\r\n\r\n", b"HTTP/1.1 500 Internal Server Error"),
            (b"GET http://www.blocked.test/ HTTP/1.1\r\n\r\n", b"HTTP/1.1 500 Internal Server Error"),
            (b"GET http://127.0.0.1:1/ HTTP/1.1\r\n\r\n", b"HTTP/1.1 500 Internal Server Error"),
            (b"GET https://127.0.0.1:1/ HTTP/1.1\r\n\r\n", b"HTTP/1.1 500 Internal Server Error"),
        ]
        for raw, status in cases:
            with self.subTest(raw=raw):
                answer = self.exchange(raw)
                self.assertTrue(bare(answer, status), answer)
        # An origin that fails after the connection was made: the client is closed without an answer.
        self.assertEqual(self.exchange(b"GET http://127.0.0.1:%d/hangup HTTP/1.1\r\n\r\n" % ORIGIN), b"")
        # A refusal leaves a keep-alive connection open for the next request.
        req = b"GET /no-host HTTP/1.1\r\n\r\nGET http://127.0.0.1:%d/conn HTTP/1.1\r\n\r\n" % ORIGIN
        answer = self.exchange(req)
        self.assertEqual(answer.count(b"HTTP/1.1 "), 2, answer)
        self.assertIn(b"HTTP/1.1 200 OK", answer)

    def test_connect_sends_early_bytes_first_and_relays_both_ways(self):
        req = b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\n\r\nearly bytes" % ECHO
        got = self.probe([["send", req.hex()], ["recv", 17]])
        self.assertEqual(bytes.fromhex(got[0]), b"HTTP/1.1 200 OK\r\n")
        answer = self.exchange(req)
        head, _, rest = answer.partition(b"\r\n\r\n")
        self.assertNotIn(b"content-length", head.lower())
        self.assertEqual(rest, b"early bytes")
        # CONNECT without a port: port 80.
        self.assertEqual(status_line(self.exchange(b"CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n")),
                         b"HTTP/1.1 500 Internal Server Error")

    def test_http2_preface_is_closed_without_an_answer(self):
        self.assertEqual(self.exchange(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"), b"")

    def test_bad_input_never_leaks(self):
        before = settled_fds(self.svc)
        o = ORIGIN
        bad = [
            b"GARBAGE\r\n\r\n",
            b"GET\r\n\r\n",
            b"GET / HTTP/9.9\r\n\r\n",
            b"POST http://127.0.0.1:%d/upload HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
            b"0\r\n\r\n" % o,
            b"POST http://127.0.0.1:%d/upload HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!" % o,
            b"GET http://127.0.0.1:99999/ HTTP/1.1\r\n\r\n",
            b"CONNECT %s:443 HTTP/1.1\r\n\r\n" % (b"a" * 300),
            b"POST http://127.0.0.1:%d/upload HTTP/1.1\r\nContent-Length: 100000\r\n\r\npartial" % o,
            b"POST http://127.0.0.1:%d/upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" % o,
        ]
        for raw in bad:
            with self.subTest(raw=raw[:60]):
                answer = self.exchange(raw)
                self.assertTrue(answer == b"" or status_line(answer) in (
                    b"HTTP/1.1 400 Bad Request", b"HTTP/1.1 500 Internal Server Error"), answer[:200])
                self.probe([["send", raw.hex()], ["reset"]])
        # A head beyond the head limit (built where the service lives: it is too big for a command line).
        code = ("import socket\n"
                "s=socket.create_connection(('127.0.0.1',1088),10)\n"
                "try:\n"
                "    s.sendall(b'GET http://127.0.0.1/ HTTP/1.1\\r\\nX: '+b'a'*70000+b'\\r\\n\\r\\n')\n"
                "    print(s.recv(12).decode() or 'closed')\n"
                "except OSError:\n"
                "    print('closed')\n")
        self.assertIn(self.svc.netns_python(code).strip(), ("HTTP/1.1 400", "closed"))
        # A client that never finishes its head is closed within the head limit.
        start = time.time()
        got = self.probe([["send", b"GET http://127.0.0.1/ HTTP/1.1\r\nHo".hex()], ["closed", 8]])
        self.assertEqual(got, [True])
        self.assertLess(time.time() - start, 6)
        # Everything a bad client caused has been released again.
        self.assertEqual(settled_fds(self.svc), before)
        self.assertEqual(self.fetch("http://127.0.0.1:%d/files/page.bin" % ORIGIN), self.page)


@unittest.skipUnless(SERVICE and NETNS, "needs the service binary and user network namespaces")
class ThroughLine(Base):
    """Every destination through a Shadowsocks fixture line (proxy mode 0)."""
    mode = 0

    def test_curl_through_the_line_and_the_flow_counts(self):
        method = "2022-blake3-aes-256-gcm"
        server = SsServer(self.svc, method, password_for(method))
        try:
            self.start_run(ss_link(method, password_for(method), server.port))
            url = "http://localhost:%d/files/page.bin" % ORIGIN
            for proxy in ("http://127.0.0.1:1088", "http://127.0.0.1:1086"):
                for extra in ((), ("-p",)):
                    with self.subTest(proxy=proxy, extra=extra):
                        self.assertTrue(self.fetch(url, *extra, proxy=proxy) == self.page)
                # A stock origin, which takes only the origin form.
                with self.subTest(proxy=proxy, origin="http.server"):
                    got = self.fetch("http://localhost:%d/page.bin" % STOCK_ORIGIN, "--fail", proxy=proxy)
                    self.assertTrue(got == self.page, len(got))
            flow = re.compile(r"Flow id:7,rx:(\d+),tx:(\d+)\|")
            # The counters are running totals: the base is what two ticks in a row agree on.
            last = [None]

            def settled(t):
                m = flow.fullmatch(t)
                same = m is not None and m.groups() == last[0]
                last[0] = m.groups() if m else last[0]
                return same

            # Generous: on a loaded machine the ticks that agree can be a while coming.
            self.events.until(settled, timeout=30)
            rx0, tx0 = map(int, last[0])
            # A tunnel counts its payload exactly, both ways.
            payload = os.urandom(20_000)
            req = b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % server.echo_port
            answer = self.exchange(req + payload)
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:100])
            self.assertTrue(answer.endswith(b"\r\n\r\n" + payload))
            want = "Flow id:7,rx:%d,tx:%d|" % (rx0 + len(payload), tx0 + len(payload))
            self.events.until(lambda t: t == want, timeout=10)
            # A forwarded request counts what passed through the line: the page and the heads.
            self.assertTrue(self.fetch(url) == self.page)
            last = self.events.until(lambda t: flow.fullmatch(t) and int(flow.fullmatch(t).group(1)) > rx0 +
                                     len(payload) + len(self.page), timeout=10)[-1]
            rx, tx = map(int, flow.fullmatch(last).groups())
            self.assertLess(rx - rx0 - len(payload) - len(self.page), 4096)
            self.assertGreater(tx, tx0 + len(payload))
        finally:
            server.stop()


if __name__ == "__main__":
    unittest.main()
