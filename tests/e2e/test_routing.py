"""Routing of the real service: SOCKS5 requests on 127.0.0.1:1086 are
refused, relayed directly or sent to the line as the rule files, the GeoIP
database and the proxy mode say, and SetProxyMode changes the answer for
destinations no rule matches without a restart. Broken rule input leaves the
service running with what it could load.

Every peer lives in the service's network namespace: one echo server that
listens on every address of both families (so 127.0.0.x, ::1 and the
adapter's 10.77.0.2 all reach it) and a Shadowsocks server as the line,
which prints each request it receives."""
import json
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures"))
import pipe_codec as pc  # noqa: E402
import servicemgr  # noqa: E402

SERVICE = os.environ.get("ZELMIO_SERVICE_BIN", "")
NETNS = servicemgr.netns_available()
FIXTURES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "fixtures"))
HAVE_WRITER = subprocess.run(["perl", "-MMaxMind::DB::Writer::Tree", "-e", "1"], capture_output=True).returncode == 0
ECHO_PORT = 7017
GEOIP = "geoip-cn-private.mmdb"  # the sample configuration's name

# The adapter's address is "abroad", loopback is "home".
GEOIP_SPEC = "127.0.0.0/8 CN -\n::1/128 CN -\n10.77.0.0/24 US 64512\n"

MAIN_RULES = (
    "[Rule]\n"
    "DOMAIN-SUFFIX,blocked.test,REJECT\n"
    "IP-CIDR,127.0.0.0/8,DIRECT\n"
    "GEOIP,US,REJECT\n"
    "GEOIP,CN,DIRECT\n"
    "FINAL,PROXY\n"
)

# A SOCKS5 CONNECT from inside the namespace. argv: HOST KIND(ip|name) PORT
# PAYLOAD_HEX. Prints {"rep": reply code or null, "echo": hex of what came
# back after the payload was sent and our side shut}.
SOCKS_CLIENT = r"""
import ipaddress, json, socket, struct, sys
host, kind, port, payload = sys.argv[1], sys.argv[2], int(sys.argv[3]), bytes.fromhex(sys.argv[4])
s = socket.create_connection(("127.0.0.1", 1086), 10)
s.settimeout(15)
def exact(n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            return None
        b += c
    return b
if kind == "ip":
    a = ipaddress.ip_address(host)
    dest = (b"\x01" if a.version == 4 else b"\x04") + a.packed
else:
    dest = b"\x03" + bytes([len(host)]) + host.encode()
s.sendall(b"\x05\x01\x00" + b"\x05\x01\x00" + dest + struct.pack(">H", port))
out = {"rep": None, "echo": None}
if exact(2) == b"\x05\x00":
    head = exact(4)
    if head:
        out["rep"] = head[1]
        size = {1: 4, 4: 16}.get(head[3])
        if size is None:
            n = exact(1)
            size = n[0] if n else 0
        exact(size + 2)
        if head[1] == 0:
            s.sendall(payload)
            s.shutdown(socket.SHUT_WR)
            data = b""
            while True:
                c = s.recv(65536)
                if not c:
                    break
                data += c
            out["echo"] = data.hex()
print(json.dumps(out))
"""


class LineServer:
    """The Shadowsocks fixture inside the namespace; collects what it prints."""

    def __init__(self, svc):
        self.proc = svc.netns_popen([sys.executable, os.path.join(FIXTURES, "ss_server.py"), "--method", "aes-256-gcm",
                                     "--password", "line-password", "--lifetime", "280"],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        first = self.wait_for(lambda ln: ln.startswith("PORT "), 20)
        assert first, "the line server did not start"
        self.port = int(first.split()[1])

    def _read(self):
        for ln in self.proc.stdout:
            with self.cond:
                self.lines.append(ln.strip())
                self.cond.notify_all()

    def mark(self):
        with self.cond:
            return len(self.lines)

    def since(self, mark):
        with self.cond:
            return list(self.lines[mark:])

    def asked_since(self, mark):
        """Connections the line has read a request on (or refused) since mark;
        a late CLOSED of an earlier connection is not one."""
        return [ln for ln in self.since(mark) if ln.startswith(("REQUEST ", "REJECT "))]

    def wait_for(self, pred, timeout=5, start=0):
        deadline = time.time() + timeout
        with self.cond:
            while True:
                for ln in self.lines[start:]:
                    if pred(ln):
                        return ln
                left = deadline - time.time()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def close(self):
        """Ends the server (it stops when its input ends)."""
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        finally:
            self.proc.stdout.close()

    def link(self):
        return "ss://aes-256-gcm:line-password@127.0.0.1:%d" % self.port


class Pipe:
    """One control-pipe session held open; events are collected on a thread."""

    def __init__(self, svc):
        self.sock = svc.wait_pipe()
        self.sock.settimeout(None)
        self.reader = pc.FrameReader(self.sock)
        self.events = []
        self.cond = threading.Condition()
        self.seq = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            while True:
                kind, text = self.reader.read()
                if kind == pc.EVENT:
                    with self.cond:
                        self.events.append(text)
                        self.cond.notify_all()
        except (EOFError, OSError, ValueError):
            pass

    def wait_event(self, wanted, timeout=10):
        deadline = time.time() + timeout
        with self.cond:
            while wanted not in self.events:
                left = deadline - time.time()
                if left <= 0:
                    return False
                self.cond.wait(left)
            return True

    def send(self, kind, payload=None):
        self.sock.sendall(pc.frame(kind, payload))

    def set_mode(self, mode):
        """SetProxyMode, then a ping answered by the same control loop, which
        shows the mode has been stored before the ping's answer arrives."""
        self.send(pc.SET_PROXY_MODE, mode)
        self.seq += 1
        tag = "barrier_%d" % self.seq
        self.send(pc.PING_LINES, outbound("vmess://x", tag))
        assert self.wait_event("Ping tag:%s,delay:-2|" % tag), self.events[-5:]

    def close(self):
        self.sock.close()


def outbound(link, tag="line_1", oid=7):
    return json.dumps({"id": oid, "tag": tag, "settings": link, "type": "normal", "name": "n", "contry": "c"})


def start_service(svc, proxy_mode, acl=None):
    svc.start([svc.encrypted_env(), servicemgr.sample_config(proxy_mode=proxy_mode, acl=acl)], stderr_to_file=True,
              env_extra={"UBSAN_OPTIONS": "print_stacktrace=1"})
    assert svc.wait_message("READY=1"), (svc.messages, svc.stderr_text()[-2000:])
    svc.start_name_server()  # the engine resolves names through it
    svc.wait_pipe().close()
    svc.netns_popen([sys.executable, os.path.join(FIXTURES, "line_servers.py"), "echo", str(ECHO_PORT), "::"])
    assert svc.wait_tcp(ECHO_PORT)
    time.sleep(1.2)  # the probe session above ends with the pipe's pause


def start_proxy(svc, link):
    pipe = Pipe(svc)
    pipe.send(pc.START_PROXY, outbound(link))
    assert pipe.wait_event("Started|"), pipe.events
    assert svc.wait_tcp(1086)
    return pipe


def socks(svc, host, port=ECHO_PORT, kind=None, payload=b"route me"):
    """(reply code, bytes echoed back or None) of one CONNECT through the inbound."""
    if kind is None:
        kind = "ip" if host.replace(".", "").isdigit() or ":" in host else "name"
    out = json.loads(svc.netns_python(SOCKS_CLIENT, host, kind, str(port), payload.hex(), timeout=40))
    return out["rep"], bytes.fromhex(out["echo"]) if out["echo"] is not None else None


def shown(host, port=ECHO_PORT):
    return ("[%s]:%d" if ":" in host else "%s:%d") % (host, port)


@unittest.skipUnless(SERVICE and NETNS and HAVE_WRITER,
                     "needs the service binary, user network namespaces and libmaxmind-db-writer-perl")
class Routing(unittest.TestCase):
    """One service with the rule file above, a GeoIP database made now, and
    a Shadowsocks line; each test sets the proxy mode it needs."""

    @classmethod
    def setUpClass(cls):
        cls.svc = servicemgr.Service(SERVICE)
        cls.svc.write_rules("acl_default.conf", MAIN_RULES)
        cls.svc.write_geoip(GEOIP, GEOIP_SPEC)
        start_service(cls.svc, proxy_mode=2)
        cls.line = LineServer(cls.svc)
        cls.pipe = start_proxy(cls.svc, cls.line.link())
        cls.pid = cls.svc.proc.pid

    @classmethod
    def tearDownClass(cls):
        cls.pipe.close()
        cls.line.close()
        cls.svc.stop_expecting_it_running()

    # What a request got, seen from the client and from the line.

    def assert_direct(self, host, kind=None):
        mark = self.line.mark()
        payload = os.urandom(16).hex().encode()
        self.assertEqual(socks(self.svc, host, kind=kind, payload=payload), (0, payload), host)
        self.assertEqual(self.line.asked_since(mark), [], "%s went to the line" % host)

    def assert_refused(self, host, kind=None):
        mark = self.line.mark()
        rep, echo = socks(self.svc, host, kind=kind)
        self.assertIsNotNone(rep, host)
        self.assertNotEqual(rep, 0, host)
        self.assertIsNone(echo)
        time.sleep(0.3)
        self.assertEqual(self.line.asked_since(mark), [], "%s went to the line" % host)

    def assert_proxied(self, host, kind=None):
        mark = self.line.mark()
        payload = os.urandom(16).hex().encode()
        self.assertEqual(socks(self.svc, host, kind=kind, payload=payload), (0, payload), host)
        got = self.line.wait_for(lambda ln: ln.startswith("REQUEST ") and ln.endswith(" " + shown(host)), start=mark)
        self.assertIsNotNone(got, ("REQUEST " + shown(host), self.line.since(mark)))

    def assert_sent_to_line(self, host, kind=None):
        """The line was asked for the destination, whatever it then did."""
        mark = self.line.mark()
        socks(self.svc, host, kind=kind)
        self.assertIsNotNone(self.line.wait_for(lambda ln: ln.startswith(("REQUEST ", "REJECT ")), start=mark),
                             host)

    # The tests.

    def test_each_rule_kind_decides_through_the_inbound(self):
        self.pipe.set_mode(1)
        # DOMAIN-SUFFIX REJECT: the name and names below it, not resolved.
        for host in ("blocked.test", "www.blocked.test"):
            self.assert_refused(host)
        # IP-CIDR DIRECT beats the mode's PROXY.
        for host in ("127.0.0.1", "127.0.0.9"):
            self.assert_direct(host)
        # GEOIP: the adapter's own address is "US" and refused although a
        # server listens there; ::1 is "CN" and relayed directly.
        self.assert_refused("10.77.0.2")
        self.assert_direct("::1")
        # No rule: the mode's PROXY, through the line.
        self.assert_proxied("localhost")
        # A name never matches network or country rules, even when it is an
        # address written as text.
        self.assert_proxied("127.0.0.1", kind="name")

    def test_set_proxy_mode_changes_unmatched_destinations_at_once(self):
        for mode, unmatched in ((2, self.assert_direct), (1, self.assert_proxied), (4, self.assert_direct),
                                (0, self.assert_proxied), (3, self.assert_direct), (7, self.assert_proxied)):
            with self.subTest(mode=mode):
                self.pipe.set_mode(mode)
                unmatched("localhost")
                self.assert_refused("www.blocked.test")
        self.assertIsNone(self.svc.proc.poll())
        self.assertEqual(self.svc.proc.pid, self.pid)

    def test_mode_zero_sends_direct_rules_to_the_line_but_keeps_rejects(self):
        # Decided once under mode 1, so the answer below comes from the cache
        # with the new mode applied to it.
        self.pipe.set_mode(1)
        self.assert_direct("127.0.0.1")
        self.pipe.set_mode(0)
        self.assert_proxied("127.0.0.1")
        self.assert_proxied("::1")
        self.assert_refused("10.77.0.2")
        self.assert_refused("www.blocked.test")
        self.pipe.set_mode(2)
        self.assert_direct("127.0.0.1")

    def test_mode_three_asks_the_resolver_for_unmatched_names(self):
        self.pipe.set_mode(3)
        # Every address of localhost is "CN": direct.
        self.assert_direct("localhost")
        # An address written as a name resolves to itself: "US" goes to the
        # line (which relays only to loopback and so refuses it itself).
        self.assert_sent_to_line("10.77.0.2", kind="name")
        self.assert_direct("127.0.0.1", kind="name")
        # Rules still come first.
        self.assert_refused("www.blocked.test")
        self.assert_refused("10.77.0.2")


@unittest.skipUnless(SERVICE and NETNS and HAVE_WRITER,
                     "needs the service binary, user network namespaces and libmaxmind-db-writer-perl")
class BadRules(unittest.TestCase):
    """Rule files and a database the service can only partly use: it starts,
    keeps running and applies what it could read. Mode 2 makes every
    destination no rule matches DIRECT, so a refused request shows a rule."""

    @classmethod
    def setUpClass(cls):
        cls.svc = servicemgr.Service(SERVICE)
        svc = cls.svc
        svc.write_rules("acl_default.conf", (
            b"\xef\xbb\xbf# made on Windows\r\n"
            b"[Rule]\r\n"
            b"IP-CIDR,127.0.0.2/32,REJECT\r\n"
            b"IP-CIDR,127.0.0.3/32,REJECT\xff\r\n"          # not UTF-8: skipped
            b"IP-CIDR,127.0.0.4/32,REJECT\r\n"              # read again after it
            b"IP-CIDR,127.0.0.5/32\r\n"                     # no policy
            b"USER-AGENT,127.0.0.6/32,REJECT\r\n"           # unknown kind
            b"IP-CIDR,127.0.0.7,REJECT\r\n"                 # no prefix length
            b"GEOIP,CN,REJECT\r\n"                          # the database below is cut short
            b"DOMAIN-SUFFIX,\xe4\xbe\x8b.test,REJECT\r\n"   # not ASCII
            b"DOMAIN-SUFFIX,localhost,REJECT\r\n"
            b"[Other]\r\n"
            b"IP-CIDR,127.0.0.8/32,REJECT\r\n"              # after the section
        ))
        # A readable rule file beside the acl folder, named by the manual file.
        with open(os.path.join(svc.dir, "outside.conf"), "w") as f:
            f.write("[Rule]\nIP-CIDR,127.0.0.9/32,REJECT\n")
        path = svc.write_geoip(GEOIP, "127.0.0.0/8 CN -\n")
        with open(path, "rb") as f:
            data = f.read()
        with open(path, "wb") as f:
            f.write(data[:len(data) // 2])
        start_service(svc, proxy_mode=2, acl={"manual_rule_name": "../outside.conf",
                                               "module": ["../../outside.conf", "absent.conf"]})
        cls.line = LineServer(svc)
        cls.pipe = start_proxy(svc, cls.line.link())

    @classmethod
    def tearDownClass(cls):
        cls.pipe.close()
        cls.line.close()
        cls.svc.stop_expecting_it_running()

    def test_what_could_be_read_applies_and_nothing_else(self):
        refused = {"127.0.0.2", "127.0.0.4", "localhost"}
        for host in ("127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8",
                     "127.0.0.9", "127.0.0.10", "localhost"):
            with self.subTest(host=host):
                rep, echo = socks(self.svc, host, payload=b"x")
                if host in refused:
                    self.assertNotIn(rep, (0, None))
                else:
                    self.assertEqual((rep, echo), (0, b"x"))
        self.assertIsNone(self.svc.proc.poll())


if __name__ == "__main__":
    unittest.main()
