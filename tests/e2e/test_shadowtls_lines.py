"""Shadowsocks lines over ShadowTLS through the real service: curl's SOCKS5
requests reach a web server in the service's namespace through the
loopback ShadowTLS relay of tests/fixtures/shadowtls_server.py (v3 and v2),
which relays the handshake to Debian's openssl s_server and hands the data
to the Shadowsocks server of tests/fixtures/ss_server.py. The relay's
switches show the failures: a plain TLS server, tampered tags, a cut data
record, a close during the handshake."""
import os
import re
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures"))
import servicemgr  # noqa: E402
from test_ss_lines import FIXTURE_PYTHON, FIXTURES, NETNS, SERVICE, WEB_PORT, Base, SsServer, ss_link  # noqa: E402

METHOD = "aes-128-gcm"
SS_PASSWORD = "ss password"
STLS_PASSWORD = "stls secret"
SNI = "camo.test"


def stls_plugin(version, password=STLS_PASSWORD, sni=SNI):
    return "stls;stls-password=%s;stls-sni=%s;stls-mode=v%d" % (password, sni, version)


class StlsServer:
    """shadowtls_server.py inside the service's namespace, its lines read by a thread."""

    def __init__(self, svc, pki, ss_port, version=3, fault="none", tickets=2):
        args = [FIXTURE_PYTHON, os.path.join(FIXTURES, "shadowtls_server.py"), "--version", str(version),
                "--password", STLS_PASSWORD, "--pki-dir", pki, "--name", SNI, "--ss-port", str(ss_port),
                "--fault", fault, "--tickets", str(tickets), "--lifetime", "250"]
        self.proc = svc.netns_popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        first = self.proc.stdout.readline().decode()
        m = re.match(r"PORT (\d+)", first)
        assert m, first
        self.port = int(m.group(1))
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for raw in self.proc.stdout:
            with self.cond:
                self.lines.append(raw.decode().strip())
                self.cond.notify_all()

    def wait_for(self, pred, timeout=10):
        with self.cond:
            self.cond.wait_for(lambda: any(pred(x) for x in self.lines), timeout)
            return [x for x in self.lines if pred(x)]

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@unittest.skipUnless(SERVICE and NETNS, "needs the service binary and user network namespaces")
class StlsBase(Base):
    @classmethod
    def setUpClass(cls):
        cls.pki = servicemgr.temp_dir("zelmio-stls-pki-")
        cls.extra_settings = {"line_extra_roots_file": os.path.join(cls.pki, "ca.pem")}
        super().setUpClass()

    def setUp(self):
        self.ss = SsServer(self.svc, METHOD, SS_PASSWORD)
        self.addCleanup(self.ss.stop)

    def relay(self, **kw):
        server = StlsServer(self.svc, self.pki, self.ss.port, **kw)
        self.addCleanup(server.stop)
        return server

    def start_line(self, server, version, **kw):
        self.start_run(ss_link(METHOD, SS_PASSWORD, server.port, stls_plugin(version, **kw)))

    def fetch(self, timeout=30):
        return self.curl("http://localhost:%d/page.bin" % WEB_PORT, timeout=timeout)

    def assert_page(self, r):
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stdout), len(self.page))
        self.assertTrue(r.stdout == self.page)



class StlsLines(StlsBase):
    def hellos(self, server):
        return server.wait_for(lambda x: x.startswith("HELLO"))

    def test_v3_and_v2_carry_the_page_byte_for_byte(self):
        for version, tickets in ((3, 2), (3, 0), (2, 2), (2, 0)):
            with self.subTest(version=version, tickets=tickets):
                server = self.relay(version=version, tickets=tickets)
                self.start_line(server, version)
                self.assert_page(self.fetch())
                # A second connection in a row works just the same.
                self.assert_page(self.fetch())
                self.assertEqual(server.wait_for(lambda x: x.startswith("DATA")), ["DATA 1", "DATA 2"])
                self.assertEqual(self.hellos(server), ["HELLO 1 ok", "HELLO 2 ok"])
                # The camouflage server finished an ordinary TLS 1.3 handshake
                # each time. Its only complaint is the relay leaving without
                # an HTTP request once the data phase starts (decode_error at
                # the end of its input), never one about the handshake.
                finished = server.wait_for(lambda x: x.startswith("CAMOUFLAGE finished"))
                self.assertEqual(finished, ["CAMOUFLAGE finished TLSv1.3"] * 2)
                alerts = server.wait_for(lambda x: x.startswith("CAMOUFLAGE alert"), timeout=0)
                self.assertEqual(set(alerts) - {"CAMOUFLAGE alert fatal_decode_error"}, set())
                server.stop()

    def test_refused_servers_get_no_data(self):
        # A plain TLS server (the relay neither tags nor takes data), and a
        # line whose password the relay does not share: the handshake
        # completes, and then the client sends nothing.
        for fault, password in (("plain", STLS_PASSWORD), ("none", "not the secret")):
            with self.subTest(fault=fault, password=password):
                server = self.relay(version=3, fault=fault)
                self.start_line(server, 3, password=password)
                r = self.fetch(timeout=10)
                self.assertNotEqual(r.returncode, 0)
                self.assertEqual(server.wait_for(lambda x: x.startswith("CAMOUFLAGE finished")),
                                 ["CAMOUFLAGE finished TLSv1.3"])
                self.assertEqual(self.hellos(server), ["HELLO 1 ok" if fault == "plain" else "HELLO 1 bad"])
                self.assertFalse(server.wait_for(lambda x: x.startswith("DATA"), timeout=0.5))
                server.stop()

    def test_faults_of_the_relay_end_that_connection_only(self):
        cases = [("tamper-data", 3), ("tamper-handshake", 3), ("truncate-data", 3), ("truncate-data", 2),
                 ("close-mid-handshake", 3), ("close-mid-handshake", 2)]
        for fault, version in cases:
            with self.subTest(fault=fault, version=version):
                server = self.relay(version=version, fault=fault)
                self.start_line(server, version)
                baseline = self.svc.open_fds()
                for _ in range(3):
                    r = self.fetch(timeout=10)
                    self.assertFalse(r.returncode == 0 and r.stdout == self.page)
                # Nothing is left open by the failed connections.
                deadline = time.time() + 5
                while time.time() < deadline and self.svc.open_fds() > baseline:
                    time.sleep(0.1)
                self.assertLessEqual(self.svc.open_fds(), baseline)
                # The service and its inbound live on, and a good line works at once.
                good = self.relay(version=version)
                self.start_line(good, version)
                self.assert_page(self.fetch())
                server.stop()
                good.stop()

    def test_invalid_sni_fails_before_the_handshake(self):
        server = self.relay(version=3)
        self.start_line(server, 3, sni="bad name")
        r = self.fetch(timeout=10)
        self.assertNotEqual(r.returncode, 0)
        self.assertFalse(server.wait_for(lambda x: x.startswith("HELLO"), timeout=0.5))


if __name__ == "__main__":
    unittest.main()
