"""The local DNS server of the real service on 127.0.0.1:1053, asked with
dig from inside the service's network namespace, under the strategies
"fake_dns", "direct" and "proxy". A loopback dnsmasq serves a fixed zone
and is the engine's plain upstream; it logs every question it is asked, so
a test sees which names the engine resolved itself. The line is the
Shadowsocks fixture (with UDP); connections to fake addresses go through
the SOCKS5 inbound and are routed by the name behind the address."""
import json
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures"))
sys.path.insert(0, os.path.dirname(__file__))
import pipe_codec as pc  # noqa: E402
import servicemgr  # noqa: E402
from test_routing import ECHO_PORT, FIXTURES, LineServer, Pipe, outbound, socks  # noqa: E402
from test_udp import UdpClient  # noqa: E402

SERVICE = os.environ.get("ZELMIO_SERVICE_BIN", "")
NETNS = servicemgr.netns_available()
ZONE = ["--address=/a.test/10.1.2.3", "--address=/a.test/fd00::3", "--address=/web.test/127.0.0.1",
        "--address=/blocked.test/127.0.0.1", "--address=/p.test/10.4.5.6", "--address=/far.test/10.9.9.9",
        "--address=/cut.test/10.8.0.1", "--mx-host=a.test,mail.a.test,10"]
RULES = ("[Rule]\nDOMAIN,web.test,DIRECT\nDOMAIN-SUFFIX,blocked.test,REJECT\nDOMAIN,p.test,PROXY\n"
         "IP-CIDR,10.1.0.0/16,DIRECT\nIP-CIDR,10.8.0.0/16,REJECT\n")

# One raw query to 127.0.0.1:1053. argv: HEX. Prints the reply's hex, or
# "none" when nothing came within 2 s.
RAW_QUERY = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
s.sendto(bytes.fromhex(sys.argv[1]), ("127.0.0.1", 1053))
try:
    print(s.recv(65536).hex())
except socket.timeout:
    print("none")
"""


def query(names, qtype=1, qid=0x5151, flags=0x0100):
    q = struct.pack(">HHHHHH", qid, flags, len(names), 0, 0, 0)
    for name in names:
        for label in name.split("."):
            q += bytes([len(label)]) + label.encode()
        q += b"\0" + struct.pack(">HH", qtype, 1)
    return q


class DnsBase(unittest.TestCase):
    local_dns = {}
    proxy_mode = 1

    @classmethod
    def setUpClass(cls):
        cls.svc = servicemgr.Service(SERVICE, extra_settings={"test_time_scale": 0.1})
        cls.svc.write_rules("acl_default.conf", RULES)
        cfg = json.loads(servicemgr.sample_config(proxy_mode=cls.proxy_mode))
        cfg["dns"]["local_dns"] = dict(cls.local_dns, mode=2)
        cls.svc.start([cls.svc.encrypted_env(flow=1 << 30), json.dumps(cfg)], stderr_to_file=True,
                      env_extra={"UBSAN_OPTIONS": "print_stacktrace=1"})
        assert cls.svc.wait_message("READY=1"), (cls.svc.messages, cls.svc.stderr_text()[-2000:])
        cls.log = os.path.join(cls.svc.dir, "dnsmasq.log")
        cls.svc.start_name_server(ZONE, log=cls.log)
        cls.svc.netns_popen([sys.executable, os.path.join(FIXTURES, "line_servers.py"), "echo", str(ECHO_PORT)])
        assert cls.svc.wait_tcp(ECHO_PORT)
        cls.line = LineServer(cls.svc)
        cls.pipe = Pipe(cls.svc)
        cls.pipe.send(pc.START_PROXY, outbound(cls.line.link()))
        assert cls.pipe.wait_event("Started|"), cls.pipe.events
        assert cls.svc.wait_tcp(1086)

    @classmethod
    def tearDownClass(cls):
        cls.pipe.close()
        cls.line.close()
        cls.svc.stop_expecting_it_running()

    def dig(self, *args):
        """(dig's exit status, its output)."""
        r = self.svc.netns_run(["dig", "@127.0.0.1", "-p", "1053", "+tries=1", "+time=2", *args], text=True)
        return r.returncode, r.stdout

    def short(self, *args):
        code, out = self.dig("+short", *args)
        self.assertEqual(code, 0, out)
        return out.split()

    def raw(self, data):
        out = self.svc.netns_python(RAW_QUERY, data.hex()).strip()
        return None if out == "none" else bytes.fromhex(out)

    def upstream_asked(self, name):
        with open(self.log) as f:
            return [ln for ln in f if "query[" in ln and " %s from " % name in ln]

    def through_line(self, mark):
        """The line's UDP lines since mark (the proxied DNS path shows there)."""
        return [ln for ln in self.line.since(mark) if ln.startswith("UDP ")]


@unittest.skipUnless(SERVICE and NETNS, "needs the service binary and user network namespaces")
class FakeDns(DnsBase):
    local_dns = {"strategy": "fake_dns"}

    def fake(self, name, qtype="A"):
        got = self.short(name, qtype)
        self.assertEqual(len(got), 1, got)
        self.assertTrue(got[0].startswith("198.18."), got)
        return got[0]

    def test_each_name_gets_the_next_address_and_keeps_it(self):
        first = self.fake("one.test")
        second = self.fake("two.test")
        n = lambda ip: int(ip.split(".")[2]) * 256 + int(ip.split(".")[3])  # noqa: E731
        self.assertEqual(n(second), n(first) + 1)
        self.assertEqual(self.fake("one.test"), first)
        self.assertEqual(self.fake("one.test."), first)
        # An AAAA question gets the IPv4 fake address as an A record.
        code, out = self.dig("one.test", "AAAA")
        self.assertEqual(code, 0)
        self.assertRegex(out, r"one\.test\.\s+20\s+IN\s+A\s+%s" % re.escape(first))
        self.assertRegex(out, r";one\.test\.\s+IN\s+AAAA")
        # Fake answers never ask the upstream.
        self.assertEqual(self.upstream_asked("one.test"), [])

    def test_requests_that_are_not_answered_by_address(self):
        code, out = self.dig("+norecurse", "three.test")
        self.assertEqual(code, 0)
        self.assertIn("status: NOTIMP", out)
        # Garbage, a truncated name and a compression loop get nothing; the
        # server goes on.
        for junk in (os.urandom(40), query(["x.test"])[:20], bytes.fromhex("123401000001000000000000" + "c00c00010001")):
            self.assertIsNone(self.raw(junk))
        self.fake("after.junk.test")
        # No question: an empty NoError reply; two: the first is answered.
        empty = self.raw(query([]))
        self.assertEqual(struct.unpack(">HHHHHH", empty[:12]), (0x5151, 0x8180, 0, 0, 0, 0))
        two = self.raw(query(["q1.test", "q2.test"]))
        self.assertEqual(struct.unpack(">HHHH", two[:8])[2:], (1, 1))
        self.assertIn(b"\x02q1\x04test", two)
        self.assertNotIn(b"\x02q2", two)

    def test_nothing_listens_on_tcp(self):
        code, out = self.dig("+tcp", "tcp.test")
        self.assertNotEqual(code, 0, out)

    def test_a_connection_to_a_fake_address_is_routed_by_its_name(self):
        web = self.fake("web.test")
        mark = self.line.mark()
        payload = os.urandom(16).hex().encode()
        # DOMAIN,web.test,DIRECT: reached straight, after the engine asked
        # its own resolver (dnsmasq) for the real address.
        self.assertEqual(socks(self.svc, web, kind="ip", payload=payload), (0, payload))
        self.assertEqual(self.line.asked_since(mark), [])
        self.assertTrue(self.upstream_asked("web.test"), "the engine did not ask its upstream")
        # The REJECT rule sees the name too.
        rep, echo = socks(self.svc, self.fake("www.blocked.test"), kind="ip")
        self.assertNotEqual(rep, 0)
        self.assertIsNone(echo)
        # No rule: mode 1 sends the name, not the fake address, to the line.
        other = self.fake("localhost")
        mark = self.line.mark()
        payload = os.urandom(16).hex().encode()
        self.assertEqual(socks(self.svc, other, kind="ip", payload=payload), (0, payload))
        got = self.line.wait_for(lambda ln: ln.startswith(("REQUEST ", "REJECT ")), start=mark)
        self.assertIsNotNone(got)
        self.assertTrue(got.startswith("REQUEST ") and got.endswith(" localhost:%d" % ECHO_PORT), got)

    def test_a_datagram_to_a_fake_address_is_routed_by_its_name(self):
        first = self.line.wait_for(lambda ln: ln.startswith("PORT "))
        udp_echo = int(re.search(r"UDPECHO (\d+)", first).group(1))
        c = UdpClient(self.svc)
        self.addCleanup(c.close)
        c.do("clients", 1)
        c.do("associate", "127.0.0.1", 1086)
        # DOMAIN,web.test,DIRECT: sent straight to the address the engine's
        # resolver found for the name, nothing through the line.
        web = self.fake("web.test")
        mark = self.line.mark()
        got = c.exchange(0, web, udp_echo, b"straight")
        self.assertIsNotNone(got)
        self.assertEqual(got[0], b"straight")
        self.assertEqual(self.through_line(mark), [])
        self.assertTrue(self.upstream_asked("web.test"), "the engine did not ask its upstream")
        # The REJECT rule sees the name: the datagram is dropped.
        self.assertIsNone(c.exchange(0, self.fake("udp.blocked.test"), udp_echo, b"dropped", wait=0.5))
        # No rule: mode 1 sends the name, not the fake address, to the line.
        other = self.fake("localhost")
        mark = self.line.mark()
        got = c.exchange(0, other, udp_echo, b"by line")
        self.assertIsNotNone(got)
        self.assertEqual(got[0], b"by line")
        sent = self.through_line(mark)
        self.assertEqual([ln.split()[2] for ln in sent], ["localhost:%d" % udp_echo])


@unittest.skipUnless(SERVICE and NETNS, "needs the service binary and user network namespaces")
class AutoDns(DnsBase):
    """"auto" by the domain rules."""
    local_dns = {"strategy": "auto", "direct_dns": "127.0.0.1:53", "proxy_dns": "127.0.0.1:53"}

    def test_each_rule_picks_its_path(self):
        # PROXY: the request goes through the line to proxy_dns, and the
        # upstream's own answer comes back.
        mark = self.line.mark()
        self.assertEqual(self.short("p.test"), ["10.4.5.6"])
        self.assertTrue(self.through_line(mark), "the proxied query did not use the line")
        self.assertTrue(self.upstream_asked("p.test"))
        # DIRECT and no rule: the direct resolver, straight; every address
        # of the name, whatever the question's type.
        mark = self.line.mark()
        self.assertEqual(self.short("web.test"), ["127.0.0.1"])
        self.assertEqual(sorted(self.short("a.test")), ["10.1.2.3", "fd00::3"])
        self.assertEqual(self.through_line(mark), [])
        # REJECT: refused, the upstream never asked.
        code, out = self.dig("www.blocked.test")
        self.assertEqual(code, 0, out)
        self.assertIn("status: NOTIMP", out)
        self.assertEqual(self.upstream_asked("www.blocked.test"), [])


@unittest.skipUnless(SERVICE and NETNS, "needs the service binary and user network namespaces")
class ChinaDns(DnsBase):
    """"china_dns": domain rules first, then the CIDR rules of the direct
    answer's addresses (no GeoIP database here)."""
    local_dns = {"strategy": "china_dns", "direct_dns": "127.0.0.1:53"}

    def fake(self, name):
        [got] = self.short(name)
        self.assertTrue(got.startswith("198.18."), (name, got))
        return got

    def test_each_rule_picks_its_answer(self):
        # PROXY by name: a fake address, the upstream never asked.
        self.fake("p.test")
        self.assertEqual(self.upstream_asked("p.test"), [])
        # DIRECT by name: the real address.
        self.assertEqual(self.short("web.test"), ["127.0.0.1"])
        # No domain rule, an address in a DIRECT network: the real addresses.
        self.assertEqual(sorted(self.short("a.test")), ["10.1.2.3", "fd00::3"])
        # No rule for the name nor its address: a fake address, kept.
        far = self.fake("far.test")
        self.assertTrue(self.upstream_asked("far.test"))
        self.assertEqual(self.fake("far.test"), far)
        # REJECT by name or by the address's network: refused.
        for name in ("www.blocked.test", "cut.test"):
            code, out = self.dig(name)
            self.assertEqual(code, 0, out)
            self.assertIn("status: NOTIMP", out, name)


@unittest.skipUnless(SERVICE and NETNS, "needs the service binary and user network namespaces")
class DirectDns(DnsBase):
    local_dns = {"strategy": "direct", "direct_dns": "127.0.0.1:53"}

    def test_real_addresses_from_the_direct_resolver(self):
        self.assertEqual(sorted(self.short("a.test")), ["10.1.2.3", "fd00::3"])
        self.assertTrue(self.upstream_asked("a.test"))
        # Any question type is answered with the name's addresses.
        code, out = self.dig("a.test", "MX")
        self.assertEqual(code, 0)
        self.assertRegex(out, r";a\.test\.\s+IN\s+MX")
        self.assertRegex(out, r"a\.test\.\s+\d+\s+IN\s+A\s+10\.1\.2\.3")

    def test_a_name_without_addresses_gets_no_reply(self):
        code, out = self.dig("missing.test")
        self.assertEqual(code, 9, out)  # dig: no reply
        self.assertEqual(sorted(self.short("a.test")), ["10.1.2.3", "fd00::3"], "the server goes on")


@unittest.skipUnless(SERVICE and NETNS, "needs the service binary and user network namespaces")
class ProxyDns(DnsBase):
    local_dns = {"strategy": "proxy", "proxy_dns": "127.0.0.1:53"}
    proxy_mode = 0

    def flow(self):
        pattern = re.compile(r"Flow id:7,rx:(\d+),tx:(\d+)\|")
        with self.pipe.cond:
            seen = [pattern.fullmatch(e) for e in self.pipe.events]
        seen = [m for m in seen if m]
        return (int(seen[-1].group(1)), int(seen[-1].group(2))) if seen else (0, 0)

    def test_queries_go_through_the_line_and_count_as_its_traffic(self):
        mark = self.line.mark()
        before = self.flow()
        q = query(["a.test"], qid=0x7777)
        reply = self.raw(q)
        self.assertIsNotNone(reply)
        self.assertEqual(reply[:2], b"\x77\x77", "the client's own ID comes back")
        self.assertIn(bytes([10, 1, 2, 3]), reply)
        got = self.line.wait_for(lambda ln: ln.startswith("UDP ") and "127.0.0.1:53" in ln, start=mark)
        self.assertIsNotNone(got, self.line.since(mark))
        self.assertTrue(self.upstream_asked("a.test"))
        # The tick reports at least the query and the reply as the line's traffic.
        deadline = time.time() + 10
        while time.time() < deadline:
            rx, tx = self.flow()
            if rx > before[0] and tx >= before[1] + len(q):
                break
            time.sleep(0.2)
        else:
            self.fail("Flow did not count the query: %r -> %r" % (before, self.flow()))
        # The upstream's own answer: the A question gets the A record only.
        self.assertEqual(self.short("a.test"), ["10.1.2.3"])
        self.assertEqual(self.short("a.test", "AAAA"), ["fd00::3"])



@unittest.skipUnless(SERVICE and NETNS, "needs the service binary and user network namespaces")
class ProxyDnsFaults(DnsBase):
    """The upstream behind the line is tests/fixtures/dns_faults.py, which
    answers with other IDs, garbage or not at all."""
    local_dns = {"strategy": "proxy", "proxy_dns": "127.0.0.1:5300"}
    proxy_mode = 0

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.faults = cls.svc.netns_popen([sys.executable, os.path.join(FIXTURES, "dns_faults.py"), "5300"],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert cls.faults.stdout.readline().strip() == "READY"
        cls.seen = []
        cls.cond = threading.Condition()
        threading.Thread(target=cls._read, daemon=True).start()

    @classmethod
    def _read(cls):
        for ln in cls.faults.stdout:
            with cls.cond:
                cls.seen.append(ln.split())
                cls.cond.notify_all()

    def asked(self, name, count=1, timeout=5):
        """The fixture's (id, source port) of the questions for name."""
        deadline = time.time() + timeout
        with self.cond:
            while True:
                got = [(int(q[1]), int(q[2])) for q in self.seen if q[3] == name]
                if len(got) >= count or time.time() > deadline:
                    return got
                self.cond.wait(0.1)

    def test_replies_with_another_id_are_skipped_and_the_client_gets_its_own(self):
        reply = self.raw(query(["wrongid.test"], qid=0x1111))
        self.assertIsNotNone(reply)
        self.assertEqual(reply[:2], b"\x11\x11")
        self.assertIn(bytes([10, 7, 7, 7]), reply)
        [(upstream_id, _)] = self.asked("wrongid.test")
        self.assertNotEqual(upstream_id, 0x1111, "the upstream sees a fresh ID")

    def test_a_silent_or_broken_upstream_fails_the_query_and_the_path_stays(self):
        self.assertIsNotNone(self.raw(query(["first.test"])))
        self.assertIsNone(self.raw(query(["silent.test"])))
        self.assertIsNone(self.raw(query(["garbage.test"])))
        self.assertIsNotNone(self.raw(query(["after.test"])))
        ports = {self.asked(n)[0][1] for n in ("first.test", "silent.test", "garbage.test", "after.test")}
        self.assertEqual(len(ports), 1, "one association for every query")

    def test_simultaneous_queries_are_answered_one_after_the_other(self):
        code = (
            "import socket,struct,sys,threading\n"
            "out=[]\n"
            "def ask(i):\n"
            "    s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.settimeout(5)\n"
            "    s.sendto(bytes.fromhex(sys.argv[1+i]),('127.0.0.1',1053))\n"
            "    try: out.append(s.recv(512)[:2].hex())\n"
            "    except OSError: out.append('none')\n"
            "t=[threading.Thread(target=ask,args=(i,)) for i in range(4)]\n"
            "[x.start() for x in t]; [x.join() for x in t]\n"
            "print(' '.join(sorted(out)))\n"
        )
        qs = [query(["slow%d.test" % i], qid=0x2000 + i).hex() for i in range(4)]
        self.assertEqual(self.svc.netns_python(code, *qs).split(), ["2000", "2001", "2002", "2003"])
        # Each query left only once the one before it had its answer.
        with self.cond:
            times = sorted(float(q[4]) for q in self.seen if q[3].startswith("slow"))
        self.assertEqual(len(times), 4)
        for before, after in zip(times, times[1:]):
            self.assertGreaterEqual(after - before, 0.25, times)


if __name__ == "__main__":
    unittest.main()
