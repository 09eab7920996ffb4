"""The application's rule editor and the real service agree: rules added
through the editor's own code (tests/app_service/rule_edit_tool.cpp) land in
acl_manual.conf in the exact form the service reads, and the service then
routes SOCKS5 requests by them: PROXY to the line, REJECT refused, the rest
by the proxy mode (2: direct)."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures"))
import servicemgr  # noqa: E402
from test_routing import NETNS, SERVICE, LineServer, socks, start_proxy, start_service  # noqa: E402

EDIT = os.environ.get("ZELMIO_APP_RULE_EDIT", "")


def edit(root, *steps):
    return subprocess.run([EDIT, root, *steps], capture_output=True, text=True, timeout=60)


@unittest.skipUnless(SERVICE and EDIT and NETNS, "needs the service, the rule-edit tool and user network namespaces")
class AppRules(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.svc = servicemgr.Service(SERVICE)
        root = cls.svc.dir
        cls.manual = os.path.join(root, "acl", "acl_manual.conf")
        done = edit(root, "add", "x.example", "PROXY",
                    "add", "https://someone@blocked.example:8443/inbox", "REJECT",
                    "add", "127.0.0.5", "REJECT",
                    "add", "127.0.0.7", "DIRECT",
                    "delete", "127.0.0.7/32")
        assert done.returncode == 0, done.stderr
        with open(cls.manual, "rb") as f:
            cls.written = f.read()
        start_service(cls.svc, proxy_mode=2)
        cls.line = LineServer(cls.svc)
        cls.pipe = start_proxy(cls.svc, cls.line.link())

    @classmethod
    def tearDownClass(cls):
        cls.pipe.close()
        cls.line.close()
        cls.svc.stop_expecting_it_running()

    def test_the_file_holds_exactly_the_rules(self):
        self.assertEqual(self.written, b"[Rule]\nDOMAIN-SUFFIX,x.example,PROXY\n"
                                       b"DOMAIN-SUFFIX,blocked.example,REJECT\nIP-CIDR,127.0.0.5/32,REJECT")

    def test_the_service_routes_by_the_edited_rules(self):
        for host in ("x.example", "www.x.example"):
            with self.subTest(host=host):
                # The line is asked (it relays to loopback only, so it then refuses).
                mark = self.line.mark()
                socks(self.svc, host, payload=b"p")
                self.assertIsNotNone(self.line.wait_for(lambda ln: ln.startswith(("REQUEST ", "REJECT ")), start=mark),
                                     (host, self.line.since(mark)))
        for host in ("blocked.example", "www.blocked.example", "127.0.0.5"):
            with self.subTest(host=host):
                mark = self.line.mark()
                rep, echo = socks(self.svc, host, payload=b"r")
                self.assertNotIn(rep, (0, None))
                self.assertIsNone(echo)
                self.assertEqual(self.line.asked_since(mark), [])
        # The deleted rule is gone; the mode relays the rest directly.
        for host in ("127.0.0.6", "127.0.0.7"):
            with self.subTest(host=host):
                self.assertEqual(socks(self.svc, host, payload=b"d"), (0, b"d"))

    def test_refused_input_writes_nothing(self):
        before = self.written
        for text in ("localhost", "HTTP://Site.example", "1.2.3.256", "x" * 100000):
            with self.subTest(text=text[:20]):
                self.assertEqual(edit(self.svc.dir, "add", text, "PROXY").returncode, 2)
        with open(self.manual, "rb") as f:
            self.assertEqual(f.read(), before)


if __name__ == "__main__":
    unittest.main()
