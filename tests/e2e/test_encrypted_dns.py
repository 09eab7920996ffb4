"""DNS over TLS and over HTTPS through the real service. Debian's unbound,
inside the service's network namespace, serves both on loopback with a
certificate made for this run, which the service trusts through its
`dns_extra_roots` setting. The local DNS server on 127.0.0.1:1053 runs the
"direct" strategy with the encrypted upstream as its resolver, and the
line's server has a name that only unbound knows, so the line works only
when the secure resolver asks unbound. dnsmasq, the plain resolver, logs
what it is asked: it must never see these names."""
import base64
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures"))
sys.path.insert(0, os.path.dirname(__file__))
import pipe_codec as pc  # noqa: E402
import servicemgr  # noqa: E402
from test_dns import DnsBase  # noqa: E402
from test_routing import ECHO_PORT, FIXTURES, LineServer, Pipe, outbound, socks  # noqa: E402

SERVICE = os.environ.get("ZELMIO_SERVICE_BIN", "")
NETNS = servicemgr.netns_available()
HAVE_UNBOUND = shutil.which("unbound") is not None or os.path.exists("/usr/sbin/unbound")
DOT_PORT, DOH_PORT = 853, 443
# The service's default mask of the stored DNS credentials.
MASK = 90


def stored(pem_text):
    """A PEM text as the service's settings keep it: each byte XOR the mask, then base64."""
    return base64.b64encode(bytes(b ^ MASK for b in pem_text.encode("ascii"))).decode("ascii")


def make_pki(folder):
    """A CA and a server leaf for 127.0.0.1 and localhost, with openssl."""
    cmd = (
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
        "-subj /CN=dns-e2e-ca -days 2 -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr "
        "-subj /CN=localhost && "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nextendedKeyUsage=serverAuth\\n' > leaf.ext && "
        "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile leaf.ext "
        "-out leaf.pem"
    )
    subprocess.run(cmd, shell=True, cwd=folder, check=True, capture_output=True)


def unbound_conf(folder):
    return (
        "server:\n"
        "  interface: 127.0.0.1@%d\n  interface: 127.0.0.1@%d\n  tls-port: %d\n  https-port: %d\n"
        "  tls-service-key: \"%s/leaf.key\"\n  tls-service-pem: \"%s/leaf.pem\"\n"
        "  username: \"\"\n  chroot: \"\"\n  directory: \"%s\"\n  pidfile: \"\"\n"
        "  do-daemonize: no\n  use-syslog: no\n  logfile: \"\"\n  verbosity: 1\n  do-ip6: no\n"
        "  module-config: \"iterator\"\n  access-control: 127.0.0.0/8 allow\n"
        "  local-zone: \"test.\" static\n"
        "  local-data: \"a.test. 60 IN A 10.1.2.3\"\n"
        "  local-data: \"line.test. 60 IN A 127.0.0.1\"\n"
    ) % (DOT_PORT, DOH_PORT, DOT_PORT, DOH_PORT, folder, folder, folder)


class EncryptedDnsBase(DnsBase):
    upstream = ""

    @classmethod
    def setUpClass(cls):
        if not cls.upstream:
            raise unittest.SkipTest("the shared part of Dot and Doh")
        cls.pki = servicemgr.temp_dir("zelmio-dnspki-")
        make_pki(cls.pki)
        with open(os.path.join(cls.pki, "ca.pem")) as f:
            ca = f.read()
        cls.svc = servicemgr.Service(SERVICE, extra_settings={"test_time_scale": 0.1, "dns_extra_roots": stored(ca)})
        cfg = json.loads(servicemgr.sample_config(proxy_mode=1))
        cfg["dns"]["setting"] = {"secure": cls.upstream, "bare": "127.0.0.1:53"}
        cfg["dns"]["local_dns"] = {"mode": 2, "strategy": "direct", "direct_dns": cls.upstream}
        cls.svc.start([cls.svc.encrypted_env(flow=1 << 30), json.dumps(cfg)], stderr_to_file=True,
                      env_extra={"UBSAN_OPTIONS": "print_stacktrace=1"})
        assert cls.svc.wait_message("READY=1"), (cls.svc.messages, cls.svc.stderr_text()[-2000:])
        conf = os.path.join(cls.pki, "unbound.conf")
        with open(conf, "w") as f:
            f.write(unbound_conf(cls.pki))
        cls.svc.netns_popen(["unbound", "-d", "-c", conf])
        assert cls.svc.wait_tcp(DOT_PORT) and cls.svc.wait_tcp(DOH_PORT), "unbound did not come up"
        cls.log = os.path.join(cls.svc.dir, "dnsmasq.log")
        cls.svc.start_name_server(log=cls.log)
        cls.svc.netns_popen([sys.executable, os.path.join(FIXTURES, "line_servers.py"), "echo", str(ECHO_PORT)])
        assert cls.svc.wait_tcp(ECHO_PORT)
        cls.line = LineServer(cls.svc)
        cls.pipe = Pipe(cls.svc)
        cls.pipe.send(pc.START_PROXY, outbound("ss://aes-256-gcm:line-password@line.test:%d" % cls.line.port))
        assert cls.pipe.wait_event("Started|"), cls.pipe.events
        assert cls.svc.wait_tcp(1086)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.pki, ignore_errors=True)

    def test_dig_through_the_local_server_is_answered_by_the_encrypted_upstream(self):
        self.assertEqual(self.short("a.test"), ["10.1.2.3"])
        # A second name rides the kept connection; unbound's static zone has no such name.
        code, out = self.dig("missing.test")
        self.assertEqual(code, 9, out)  # dig: no reply
        self.assertEqual(self.short("a.test"), ["10.1.2.3"], "the server goes on")
        self.assertEqual(self.upstream_asked("a.test"), [])

    def test_the_line_server_name_comes_from_the_secure_resolver(self):
        mark = self.line.mark()
        rep, echoed = socks(self.svc, "127.0.0.1", payload=b"over the line")
        self.assertEqual((rep, echoed), (0, b"over the line"), self.svc.stderr_text()[-2000:])
        self.assertTrue(self.line.asked_since(mark))
        self.assertEqual(self.upstream_asked("line.test"), [], "the plain resolver was not needed")


@unittest.skipUnless(SERVICE and NETNS and HAVE_UNBOUND, "needs the service binary, user namespaces and unbound")
class Dot(EncryptedDnsBase):
    upstream = "dot://127.0.0.1:%d#127.0.0.1" % DOT_PORT


@unittest.skipUnless(SERVICE and NETNS and HAVE_UNBOUND, "needs the service binary, user namespaces and unbound")
class Doh(EncryptedDnsBase):
    upstream = "doh://127.0.0.1:%d#localhost" % DOH_PORT


if __name__ == "__main__":
    unittest.main()
