"""Absolute-form https requests through the HTTP proxy of the real service
(127.0.0.1:1088, DIRECT routes): forwarded over our TLS client to
`openssl s_server -WWW` (HTTP/1.1), to Debian's nghttpd and to the h2 origin
fixture (HTTP/2 by ALPN), with the test CA trusted through SSL_CERT_FILE;
an origin whose CA is not trusted, and origins that misbehave mid-response."""
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures"))
import pipe_codec as pc  # noqa: E402
import servicemgr  # noqa: E402
from test_http_proxy import status_line  # noqa: E402
from test_ss_lines import Events, outbound  # noqa: E402

SERVICE = os.environ.get("ZELMIO_SERVICE_BIN", "")
NETNS = servicemgr.netns_available()
FIXTURES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "fixtures"))
H2_ORIGIN, S_SERVER, NGHTTPD, STRANGER = 8443, 8444, 8445, 8446
TIME_SCALE = 0.1


def dechunk(body):
    out = b""
    while True:
        size, _, body = body.partition(b"\r\n")
        n = int(size, 16)
        if n == 0:
            return out
        out, body = out + body[:n], body[n + 2:]


def have(program):
    return any(os.access(os.path.join(d, program), os.X_OK) for d in ("/usr/bin", "/usr/sbin"))


@unittest.skipUnless(SERVICE and NETNS and have("nghttpd"), "needs the service binary, user namespaces and nghttpd")
class HttpsOrigins(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = servicemgr.temp_dir("zelmio-https-")
        cls.stranger_dir = servicemgr.temp_dir("zelmio-https-stranger-")
        cls.web = os.path.join(cls.dir, "www")
        os.mkdir(cls.web)
        cls.page = os.urandom(300_001)
        with open(os.path.join(cls.web, "page.bin"), "wb") as f:
            f.write(cls.page)
        cls.svc = servicemgr.Service(SERVICE, extra_settings={"test_time_scale": TIME_SCALE})
        cls.svc.write_rules("acl_default.conf", "[Rule]\n")
        # The trust anchors are read at the first https request, when the
        # fixture below has written its CA.
        cls.svc.start([cls.svc.encrypted_env(flow=1 << 40), servicemgr.sample_config(proxy_mode=2)],
                      stderr_to_file=True, env_extra={"SSL_CERT_FILE": os.path.join(cls.dir, "ca.pem")})
        assert cls.svc.wait_message("READY=1"), cls.svc.messages
        origin = os.path.join(FIXTURES, "h2_origin.py")
        cls.keep = []
        for folder, port in ((cls.dir, H2_ORIGIN), (cls.stranger_dir, STRANGER)):
            cls.keep.append(cls.svc.netns_popen(["/usr/bin/python3", origin, folder, "--port", str(port)],
                                                stdin=subprocess.PIPE))
        assert cls.svc.wait_tcp(H2_ORIGIN, timeout=30) and cls.svc.wait_tcp(STRANGER, timeout=30)
        key, cert = os.path.join(cls.dir, "leaf.key"), os.path.join(cls.dir, "leaf.pem")
        cls.keep.append(cls.svc.netns_popen(["openssl", "s_server", "-quiet", "-accept", "127.0.0.1:%d" % S_SERVER,
                                             "-cert", cert, "-key", key, "-WWW"], cwd=cls.web, stdin=subprocess.PIPE))
        cls.svc.netns_popen(["nghttpd", "-a", "127.0.0.1", "-d", cls.web, str(NGHTTPD), key, cert])
        assert cls.svc.wait_tcp(S_SERVER) and cls.svc.wait_tcp(NGHTTPD)
        cls.sock = cls.svc.wait_pipe()
        cls.events = Events(cls.sock)
        cls.sock.sendall(pc.frame(pc.START_PROXY, outbound("ss://aes-256-gcm:pw@127.0.0.1:9")))
        cls.events.until(lambda t: t == "Started|")
        assert cls.svc.wait_tcp(1088)

    @classmethod
    def tearDownClass(cls):
        cls.sock.close()
        cls.svc.stop_expecting_it_running()
        shutil.rmtree(cls.dir, ignore_errors=True)
        shutil.rmtree(cls.stranger_dir, ignore_errors=True)

    def probe(self, steps):
        with open(os.path.join(FIXTURES, "wire_probe.py")) as f:
            code = f.read()
        out = self.svc.netns_python(code, "127.0.0.1", "1088", json.dumps(steps), timeout=60)
        return [r for step, r in zip(steps, json.loads(out)) if step[0] in ("recv", "recv_all", "closed", "port")]

    def ask(self, *requests):
        """Sends the requests on one client connection, then everything the service answered."""
        raw = b"".join(requests)
        return bytes.fromhex(self.probe([["send", raw.hex()], ["shutdown"], ["recv_all"]])[0])

    @staticmethod
    def get(port, path, close=False):
        return ("GET https://127.0.0.1:%d%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s\r\n"
                % (port, path, port, "Connection: close\r\n" if close else "")).encode()

    def test_http11_origin_over_tls(self):
        # s_server -WWW takes only the origin form, which origins are sent.
        answer = self.ask(self.get(S_SERVER, "/page.bin", close=True))
        head, _, body = answer.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        # The origin's body ends with its connection: the client gets chunks.
        self.assertIn(b"transfer-encoding: chunked", head.lower())
        self.assertTrue(dechunk(body) == self.page)

    def test_http2_origins_answer_as_http11(self):
        answer = self.ask(self.get(NGHTTPD, "/page.bin", close=True))
        head, _, body = answer.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        self.assertIn(b"content-length: %d" % len(self.page), head.lower())
        self.assertTrue(body == self.page, len(body))
        # The fixture sends no length: the client gets chunks.
        answer = self.ask(self.get(H2_ORIGIN, "/echo", close=True))
        head, _, body = answer.partition(b"\r\n\r\n")
        self.assertIn(b"transfer-encoding: chunked", head.lower())
        echo = json.loads(dechunk(body))
        self.assertEqual((echo["method"], echo["scheme"], echo["authority"], echo["path"]),
                         ("GET", "https", "127.0.0.1:%d" % H2_ORIGIN, "/echo"))
        self.assertTrue(body.endswith(b"\r\n0\r\n\r\n"))
        # The authority is the target's, without user information, whatever Host the client sent.
        raw = (b"GET https://user:pw@127.0.0.1:%d/echo HTTP/1.1\r\nHost: elsewhere.test\r\nConnection: close\r\n\r\n"
               % H2_ORIGIN)
        echo = json.loads(dechunk(self.ask(raw).partition(b"\r\n\r\n")[2]))
        self.assertEqual((echo["authority"], echo["path"]), ("127.0.0.1:%d" % H2_ORIGIN, "/echo"))
        self.assertNotIn("host", [name.lower() for name, _ in echo["headers"]])

    def test_idle_tls_origin_connection_is_reused(self):
        before = self.ask(self.get(H2_ORIGIN, "/conns", close=True))
        answer = self.ask(self.get(H2_ORIGIN, "/echo"), self.get(H2_ORIGIN, "/echo"),
                          self.get(H2_ORIGIN, "/conns", close=True))
        self.assertEqual(answer.count(b"HTTP/1.1 200"), 3, answer)
        def count(a):
            body = a[a.rfind(b"HTTP/1.1 "):].partition(b"\r\n\r\n")[2]
            return int(body.split(b"\r\n")[1])  # one chunk
        # Three requests later, still the connection the first count came on.
        self.assertEqual(count(answer), count(before))

    def test_untrusted_origin_answers_500(self):
        answer = self.ask(self.get(STRANGER, "/echo", close=True))
        self.assertEqual(status_line(answer), b"HTTP/1.1 500 Internal Server Error")

    def test_origin_failing_before_or_during_the_response_closes_the_client(self):
        for path in ("/big-head", "/rst-head"):
            with self.subTest(path=path):
                self.assertEqual(self.ask(self.get(H2_ORIGIN, path)), b"")
        for path in ("/rst-body", "/goaway-body"):
            with self.subTest(path=path):
                answer = self.ask(self.get(H2_ORIGIN, path))
                head, _, body = answer.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 200"), answer)
                # A chunk of the five bytes, never the final chunk.
                self.assertFalse(body.endswith(b"0\r\n\r\n"), body)
        # The service still serves.
        self.assertTrue(self.ask(self.get(H2_ORIGIN, "/echo", close=True)).startswith(b"HTTP/1.1 200"))


if __name__ == "__main__":
    unittest.main()
