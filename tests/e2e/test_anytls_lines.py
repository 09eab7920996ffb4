"""AnyTLS lines through the real service: curl's requests through the SOCKS
and HTTP inbounds reach a web server in the service's namespace through the
loopback AnyTLS server of tests/fixtures/anytls_server.py, which checks the
authentication, the frames and every padded record against the scheme the
client announced. Its switches play the server's commands (Fin, Alert,
UpdatePaddingScheme, HeartRequest, SynAck, unknown frames) and the tests see
what each does to that connection and to the run."""
import hashlib
import json
import os
import re
import select
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures"))
import pipe_codec as pc  # noqa: E402
import servicemgr  # noqa: E402
from test_ss_lines import Events, SsServer, outbound  # noqa: E402

SERVICE = os.environ.get("ZELMIO_SERVICE_BIN", "")
NETNS = servicemgr.netns_available()
FIXTURES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "fixtures"))
WEB_PORT = 8080
PASSWORD = "line-password.7"  # links carry the password verbatim, not percent-decoded
BUILTIN_MD5 = "7df74b934eefa19f64e3b331b1172562"
NEW_SCHEME = "stop=4\n0=5-9\n1=70-90\n2=300-310\n3=c"


def make_pki(folder):
    """A CA and a leaf for localhost and 127.0.0.1, by the openssl command."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        f.write("[leaf]\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n"
                "subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
        "-out", "ca.pem", "-days", "30", "-subj", "/CN=Zelmio Test Line CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "leaf.key",
        "-out", "leaf.csr", "-subj", "/CN=localhost")
    run("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "30",
        "-extfile", "ext.cnf", "-extensions", "leaf", "-out", "leaf.pem")


def atls_link(port, password=PASSWORD, sni="localhost", client="e2e-client", alpn=None):
    link = "atls://%s:%s@127.0.0.1:%d?sni=%s" % (client, password, port, sni)
    return link + ("&alpn=" + alpn if alpn else "")


class AnyTlsServer(SsServer):
    """anytls_server.py in the service's namespace; stops (as SsServer) when we let go of its input."""

    def __init__(self, svc, pki, fault="none"):
        args = ["/usr/bin/python3", os.path.join(FIXTURES, "anytls_server.py"), "--cert",
                os.path.join(pki, "leaf.pem"), "--key", os.path.join(pki, "leaf.key"), "--password", PASSWORD,
                "--fault", fault, "--new-scheme", NEW_SCHEME.replace("\n", "\\n"), "--lifetime", "280"]
        self.proc = svc.netns_popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        m = re.match(r"PORT (\d+) ECHO (\d+)", self.proc.stdout.readline().decode())
        assert m
        self.port, self.echo_port = int(m.group(1)), int(m.group(2))

    def reports(self, count, timeout=10):
        """The next `count` connection reports."""
        out, deadline = [], time.time() + timeout
        while len(out) < count:
            left = deadline - time.time()
            ready, _, _ = select.select([self.proc.stdout], [], [], max(0, left))
            if not ready:
                raise AssertionError("%d of %d connection reports: %r" % (len(out), count, out))
            out.append(json.loads(self.proc.stdout.readline()))
        return out


class Base(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pki = servicemgr.temp_dir("zelmio-atls-pki-")
        make_pki(cls.pki)
        cls.web = servicemgr.temp_dir("zelmio-web-")
        cls.page = os.urandom(1024 * 1024)
        with open(os.path.join(cls.web, "page.bin"), "wb") as f:
            f.write(cls.page)
        cls.svc = servicemgr.Service(SERVICE, extra_settings={
            "test_time_scale": 0.1, "line_extra_roots_file": os.path.join(cls.pki, "ca.pem")})
        cls.svc.start([cls.svc.encrypted_env(), servicemgr.sample_config(proxy_mode=0)], stderr_to_file=True,
                      env_extra={"UBSAN_OPTIONS": "print_stacktrace=1"})
        assert cls.svc.wait_message("READY=1"), cls.svc.messages
        cls.svc.netns_popen([sys.executable, os.path.join(FIXTURES, "origin_server.py"), str(WEB_PORT), cls.web])
        assert cls.svc.wait_tcp(WEB_PORT)
        cls.sock = cls.svc.wait_pipe()
        cls.events = Events(cls.sock)
        cls.running = False

    @classmethod
    def tearDownClass(cls):
        cls.sock.close()
        cls.svc.stop_expecting_it_running()
        shutil.rmtree(cls.pki, ignore_errors=True)
        shutil.rmtree(cls.web, ignore_errors=True)

    def start_run(self, link):
        if self.running:
            self.sock.sendall(pc.frame(pc.STOP_ENGINE))
            self.events.until(lambda t: t == "Terminal|")
        self.sock.sendall(pc.frame(pc.START_PROXY, outbound(link)))
        self.events.until(lambda t: t == "Started|")
        type(self).running = True
        self.assertTrue(self.svc.wait_tcp(1086))

    def with_server(self, fault="none", password=PASSWORD, alpn=None):
        server = AnyTlsServer(self.svc, self.pki, fault)
        self.addCleanup(server.stop)
        self.start_run(atls_link(server.port, password, alpn=alpn))
        return server

    def curl(self, *args, timeout=30):
        return self.svc.netns_run(["curl", "-sS", "--max-time", str(timeout), *args], timeout=timeout + 10)

    def fetch_page(self, proxy_args=("--socks5-hostname", "127.0.0.1:1086")):
        return self.curl(*proxy_args, "http://localhost:%d/files/page.bin" % WEB_PORT)

    def assert_page(self, r):
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stdout), len(self.page))
        self.assertTrue(r.stdout == self.page)

    def assert_clean(self, report, md5=BUILTIN_MD5):
        self.assertTrue(report["auth"], report)
        self.assertEqual(report["md5"], md5, report)
        self.assertEqual(report["violations"], [], report)

    def echo_steps(self, echo_port, chunks, pause=0.05):
        """Through the SOCKS inbound to the fixture's echo target: each chunk there and back."""
        with open(os.path.join(FIXTURES, "wire_probe.py")) as f:
            code = f.read()
        steps = [["send", "050100" "05010001" "7f000001" + "%04x" % echo_port], ["recv", 2], ["recv", 10]]
        for chunk in chunks:
            steps += [["send", chunk.hex()], ["recv", len(chunk)], ["sleep", pause]]
        steps += [["shutdown"], ["recv_all"]]
        out = json.loads(self.svc.netns_python(code, "127.0.0.1", "1086", json.dumps(steps)))
        return b"".join(bytes.fromhex(out[4 + 3 * i] or "") for i in range(len(chunks)))


@unittest.skipUnless(SERVICE and NETNS, "needs the service binary and user network namespaces")
class AnyTlsLines(Base):
    def test_both_inbounds_fetch_the_page_with_padding_by_the_scheme(self):
        server = self.with_server()
        self.assert_page(self.fetch_page())
        reports = server.reports(1)
        self.assert_page(self.fetch_page(("-x", "http://127.0.0.1:1088")))
        # The HTTP inbound keeps its idle upstream until the run ends.
        self.sock.sendall(pc.frame(pc.STOP_ENGINE))
        self.events.until(lambda t: t == "Terminal|")
        type(self).running = False
        for report in reports + server.reports(1):
            self.assert_clean(report)
            self.assertEqual(report["client"], "e2e-client")
            self.assertEqual(report["target"], ["localhost", WEB_PORT])
            self.assertEqual(report["alpn"], "h2")  # offered by default

    def test_alpn_from_the_link_replaces_the_default(self):
        server = self.with_server(alpn="http/1.1")
        self.assert_page(self.fetch_page())
        report = server.reports(1)[0]
        self.assert_clean(report)
        self.assertEqual(report["alpn"], "http/1.1")

    def test_flow_counts_payload_and_heartbeat_is_answered_once_unpadded(self):
        server = self.with_server("heart")
        flow = re.compile(r"Flow id:7,rx:(\d+),tx:(\d+)\|")
        rx0, tx0 = map(int, flow.fullmatch(self.events.until(flow.fullmatch, timeout=5)[-1]).groups())
        chunks = [os.urandom(n) for n in (1, 700, 30, 5000, 2, 80, 900, 3, 40, 1200, 6, 77)]
        self.assertEqual(self.echo_steps(server.echo_port, chunks), b"".join(chunks))
        report = server.reports(1)[0]
        self.assert_clean(report)
        # Packets 2..9 are padded and hold the answer back; packet 10 carries it.
        self.assertEqual(report["heart_response_packet"], 10, report)
        total = sum(map(len, chunks))
        want = "Flow id:7,rx:%d,tx:%d|" % (rx0 + total, tx0 + total)
        self.events.until(lambda t: t == want, timeout=10)

    def test_server_frames_the_client_ignores(self):
        for fault in ("synack", "unknown", "bad-scheme"):
            with self.subTest(fault=fault):
                server = self.with_server(fault)
                self.assert_page(self.fetch_page())
                self.assert_clean(server.reports(1)[0])
                # A scheme that does not parse changes nothing: the next
                # connection still announces the built-in one.
                self.assert_page(self.fetch_page())
                self.assert_clean(server.reports(1)[0])

    def test_wrong_password_fin_and_alert_end_only_that_connection(self):
        for fault, password in (("none", "not the password"), ("fin", PASSWORD), ("alert", PASSWORD)):
            with self.subTest(fault=fault):
                server = self.with_server(fault, password)
                r = self.fetch_page()
                self.assertNotEqual(r.returncode, 0)
                report = server.reports(1)[0]
                self.assertEqual(report["auth"], password == PASSWORD, report)
                self.assertEqual(report["violations"], [], report)
                # The run goes on: the inbound still serves the next client.
                self.assertTrue(self.svc.wait_tcp(1086, timeout=2))
        good = self.with_server()
        self.assert_page(self.fetch_page())
        self.assert_clean(good.reports(1)[0])


@unittest.skipUnless(SERVICE and NETNS, "needs the service binary and user network namespaces")
class SchemeUpdate(Base):
    def test_next_connection_announces_and_follows_the_new_scheme(self):
        server = self.with_server("update-scheme")
        self.assert_page(self.fetch_page())
        first = server.reports(1)[0]
        self.assert_clean(first)  # this connection kept its own scheme
        for _ in range(2):
            self.assert_page(self.fetch_page())
            self.assert_clean(server.reports(1)[0], hashlib.md5(NEW_SCHEME.encode()).hexdigest())


if __name__ == "__main__":
    unittest.main()
