"""UDP through the real service: a SOCKS5 UDP client
(tests/fixtures/socks5_udp_client.py) associates on 127.0.0.1:1086 and sends
DNS queries to a loopback dnsmasq and datagrams to a loopback UDP echo
server, DIRECT and through the Shadowsocks UDP of tests/fixtures/ss_server.py
for one method of each family and every AEAD-2022 method; replies name
their source; the traffic tick counts the payload; the association table
evicts its least recently used client past 512 and ends idle associations;
bad datagrams are dropped while the relay goes on."""
import json
import os
import re
import select
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures"))
import pipe_codec as pc  # noqa: E402
import servicemgr  # noqa: E402
import test_ss_lines  # noqa: E402
from test_ss_lines import FIXTURES, Events, outbound, password_for, ss_link  # noqa: E402

SERVICE = os.environ.get("ZELMIO_SERVICE_BIN", "")
NETNS = servicemgr.netns_available()
DNS_PORT = 5353


class SsServer(test_ss_lines.SsServer):
    """ss_server.py in the service's namespace, with its event lines."""

    def __init__(self, svc, method, password, extra=()):
        super().__init__(svc, method, password, extra=extra)
        self.pending = b""

    def lines(self, prefix, count, timeout=10):
        """The next count lines that start with prefix (fewer when time runs out)."""
        out, deadline = [], time.time() + timeout
        fd = self.proc.stdout.fileno()
        while len(out) < count:
            while b"\n" in self.pending and len(out) < count:
                line, self.pending = self.pending.split(b"\n", 1)
                if line.decode().startswith(prefix):
                    out.append(line.decode().split())
            if len(out) >= count:
                break
            ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.time()))
            if not ready:
                break
            more = os.read(fd, 65536)
            if not more:
                break
            self.pending += more
        return out

    def skip_pending(self):
        """Forgets the lines written so far."""
        while self.lines("", 1000, timeout=0.2):
            pass


class UdpClient:
    """socks5_udp_client.py in the service's namespace."""

    def __init__(self, svc):
        self.proc = svc.netns_popen([sys.executable, os.path.join(FIXTURES, "socks5_udp_client.py"),
                                     "--lifetime", "250"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def do(self, *words):
        self.proc.stdin.write((" ".join(str(w) for w in words) + "\n").encode())
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline().decode())
        assert "error" not in answer, answer
        return answer

    def exchange(self, client, host, port, payload, wait=5):
        self.do("send", client, host, port, payload.hex())
        got = self.do("recv", client, wait)
        return None if got["data"] is None else (bytes.fromhex(got["data"]), tuple(got["source"]))

    def close(self):
        self.proc.stdin.close()
        self.proc.stdout.close()
        self.proc.wait(timeout=10)


def dns_query(name, qid=0x1234):
    q = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\0" + struct.pack(">HH", 1, 1)


class Base(unittest.TestCase):
    time_scale = 0.1

    @classmethod
    def setUpClass(cls):
        cls.svc = servicemgr.Service(SERVICE, extra_settings={"test_time_scale": cls.time_scale})
        cls.svc.start([cls.svc.encrypted_env(flow=1 << 30), servicemgr.sample_config(proxy_mode=2)],
                      stderr_to_file=True, env_extra={"UBSAN_OPTIONS": "print_stacktrace=1"})
        assert cls.svc.wait_message("READY=1"), (cls.svc.messages, cls.svc.stderr_text()[-4000:])
        cls.svc.start_name_server()  # the engine resolves names through it
        cls.sock = cls.svc.wait_pipe()
        cls.events = Events(cls.sock)
        cls.running = False

    @classmethod
    def tearDownClass(cls):
        cls.sock.close()
        cls.svc.stop_expecting_it_running()

    def start_run(self, link, mode):
        if self.running:
            self.sock.sendall(pc.frame(pc.STOP_ENGINE))
            self.events.until(lambda t: t == "Terminal|")
        # With scaled timers a new run waits only briefly for the last one's
        # listeners; a start that ends at once is tried again.
        seen = []
        for attempt in range(5):
            self.sock.sendall(pc.frame(pc.START_PROXY, outbound(link)))
            seen += self.events.until(lambda t: t in ("Started|", "Terminal|"))
            if seen[-1] == "Started|":
                break
            time.sleep(0.5)
        else:
            sockets = self.svc.netns_run(["ss", "-uantp"]).stdout.decode()
            self.fail("no run started: %r\n%s" % (seen, sockets))
        type(self).running = True
        self.sock.sendall(pc.frame(pc.SET_PROXY_MODE, mode))
        self.assertTrue(self.svc.wait_tcp(1086))

    def client(self, clients=1, udp_port=0):
        c = UdpClient(self.svc)
        self.addCleanup(c.close)
        c.do("clients", clients)
        relay = c.do("associate", "127.0.0.1", 1086, udp_port)["relay"]
        self.assertEqual(relay, ["127.0.0.1", 1086])
        return c

    def server(self, method="aes-128-gcm", extra=()):
        s = SsServer(self.svc, method, password_for(method), extra=extra)
        self.addCleanup(s.stop)
        return s


@unittest.skipUnless(SERVICE and NETNS, "needs the service binary and user network namespaces")
class UdpRoutes(Base):
    def test_direct_dns_and_echo(self):
        self.svc.netns_popen(["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                              "--listen-address=127.0.0.1", "--bind-interfaces", "--port=%d" % DNS_PORT, "--user=", "--group=",
                              "--pid-file=", "--address=/udp.test/10.1.2.3"])
        server = self.server()
        self.start_run(ss_link("aes-128-gcm", password_for("aes-128-gcm"), server.port), mode=2)
        c = self.client()
        answer = None
        for _ in range(50):  # dnsmasq may still be starting
            answer = c.exchange(0, "127.0.0.1", DNS_PORT, dns_query("udp.test"), wait=0.2)
            if answer:
                break
        self.assertIsNotNone(answer)
        data, source = answer
        self.assertEqual(source, ("127.0.0.1", DNS_PORT))
        self.assertEqual(data[:2], b"\x12\x34")
        self.assertIn(bytes([10, 1, 2, 3]), data)
        payload = os.urandom(1200)
        self.assertEqual(c.exchange(0, "127.0.0.1", server.udp_echo, payload), (payload, ("127.0.0.1", server.udp_echo)))
        # A domain target: resolved by the engine, the reply names the address.
        self.assertEqual(c.exchange(0, "localhost", server.udp_echo, b"by name"),
                         (b"by name", ("127.0.0.1", server.udp_echo)))
        # Nothing went through the line.
        self.assertEqual(server.lines("UDP ", 1, timeout=0.5), [])

    def test_every_family_through_the_line_and_flow_counts_the_payload(self):
        methods = ["none", "rc4-md5", "aes-256-cfb", "aes-128-gcm", "chacha20-ietf-poly1305",
                   "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
                   "2022-blake3-chacha8-poly1305"]
        flow = re.compile(r"Flow id:7,rx:(\d+),tx:(\d+)\|")
        for method in methods:
            with self.subTest(method=method):
                server = self.server(method)
                self.start_run(ss_link(method, password_for(method), server.port), mode=0)
                rx0, tx0 = map(int, flow.fullmatch(self.events.until(flow.fullmatch, timeout=5)[-1]).groups())
                c = self.client()
                payloads = [os.urandom(1200), b"", os.urandom(77)]
                for p in payloads:
                    self.assertEqual(c.exchange(0, "127.0.0.1", server.udp_echo, p),
                                     (p, ("127.0.0.1", server.udp_echo)))
                seen = server.lines("UDP ", 3)
                self.assertEqual([l[2] for l in seen], ["127.0.0.1:%d" % server.udp_echo] * 3)
                total = sum(len(p) for p in payloads)
                want = "Flow id:7,rx:%d,tx:%d|" % (rx0 + total, tx0 + total)
                self.events.until(lambda t: t == want, timeout=10)


@unittest.skipUnless(SERVICE and NETNS, "needs the service binary and user network namespaces")
class UdpTable(Base):
    time_scale = 0.02  # association lifetime 6 s, keep-alive tick 20 ms

    def line_port(self, server, c, client):
        """The service's port towards the line for client's association."""
        server.skip_pending()
        self.assertIsNotNone(c.exchange(client, "127.0.0.1", server.udp_echo, b"x"))
        return server.lines("UDP ", 1)[0][1]

    def test_the_513th_client_evicts_the_least_recently_used(self):
        server = self.server()
        self.start_run(ss_link("aes-128-gcm", password_for("aes-128-gcm"), server.port), mode=0)
        c = self.client(clients=514)
        first = self.line_port(server, c, 0)
        second = self.line_port(server, c, 1)
        # 511 more clients, one after the other: 513 in all, so client 0
        # (the oldest) goes.
        for i in range(2, 513):
            for _ in range(3):  # a datagram lost on loopback is sent again
                if c.exchange(i, "127.0.0.1", server.udp_echo, b"\0", wait=2):
                    break
            else:
                self.fail("client %d got no reply" % i)
        server.lines("UDP ", 511, timeout=2)
        self.assertNotEqual(self.line_port(server, c, 0), first)
        # Client 0's new association evicted client 1 in turn.
        self.assertNotEqual(self.line_port(server, c, 1), second)

    def test_an_idle_association_ends_and_closes_its_socket(self):
        server = self.server()
        self.start_run(ss_link("aes-128-gcm", password_for("aes-128-gcm"), server.port), mode=0)
        c = self.client(clients=1)
        baseline = self.svc.open_fds()
        first = self.line_port(server, c, 0)
        self.assertGreater(self.svc.open_fds(), baseline)
        # Two lifetimes and a little: the clean-up has run at least once.
        deadline = time.time() + 15
        while time.time() < deadline and self.svc.open_fds() > baseline:
            time.sleep(0.2)
        self.assertEqual(self.svc.open_fds(), baseline)
        self.assertNotEqual(self.line_port(server, c, 0), first)

    def test_a_client_that_keeps_receiving_keeps_its_association(self):
        server = self.server()
        self.start_run(ss_link("aes-128-gcm", password_for("aes-128-gcm"), server.port), mode=0)
        c = self.client(clients=1)
        first = self.line_port(server, c, 0)
        # Within every lifetime a reply comes back: the association stays.
        for _ in range(3):
            time.sleep(4)
            self.assertEqual(self.line_port(server, c, 0), first)

    def settled_fds(self, within=5):
        """The service's open descriptors once a stop has finished closing them."""
        deadline, seen = time.time() + within, []
        while time.time() < deadline:
            seen.append(self.svc.open_fds())
            if len(seen) >= 5 and len(set(seen[-5:])) == 1:
                break
            time.sleep(0.1)
        return seen[-1]

    def test_a_stop_ends_open_associations_and_their_sockets(self):
        server = self.server()
        if self.running:
            self.sock.sendall(pc.frame(pc.STOP_ENGINE))
            self.events.until(lambda t: t == "Terminal|")
            type(self).running = False
        idle = self.settled_fds()
        self.start_run(ss_link("aes-128-gcm", password_for("aes-128-gcm"), server.port), mode=0)
        c = self.client(clients=1)
        self.line_port(server, c, 0)
        # The client keeps its control connection open; the stop alone ends
        # the association, its line socket and the relay.
        self.sock.sendall(pc.frame(pc.STOP_ENGINE))
        self.events.until(lambda t: t == "Terminal|")
        type(self).running = False
        self.assertEqual(self.settled_fds(), idle)
        # A new run serves UDP again on the same port.
        self.start_run(ss_link("aes-128-gcm", password_for("aes-128-gcm"), server.port), mode=0)
        self.assertIsNotNone(self.client(clients=1).exchange(0, "127.0.0.1", server.udp_echo, b"again"))


@unittest.skipUnless(SERVICE and NETNS, "needs the service binary and user network namespaces")
class UdpBadInput(Base):
    def test_bad_datagrams_are_dropped_and_the_relay_goes_on(self):
        server = self.server()
        self.start_run(ss_link("aes-128-gcm", password_for("aes-128-gcm"), server.port), mode=2)
        c = self.client(clients=1)
        echo = "%04x" % server.udp_echo
        bad = [
            "000000017f00",                        # ends inside the address
            "000001017f000001" + echo + "aa",     # FRAG 1
            "00000002" + "7f000001" + echo + "aa",  # address type 2
            "0000",                                # shorter than any header
        ]
        for raw in bad:
            c.do("raw", 0, raw)
            self.assertIsNone(c.do("recv", 0, 0.3)["data"], raw)
        self.assertEqual(c.exchange(0, "127.0.0.1", server.udp_echo, b"still here"),
                         (b"still here", ("127.0.0.1", server.udp_echo)))
        # A header and nothing else: an empty datagram goes and comes back.
        self.assertEqual(c.exchange(0, "127.0.0.1", server.udp_echo, b""), (b"", ("127.0.0.1", server.udp_echo)))

    def test_only_associated_clients_are_served(self):
        server = self.server()
        self.start_run(ss_link("aes-128-gcm", password_for("aes-128-gcm"), server.port), mode=2)
        c = UdpClient(self.svc)
        self.addCleanup(c.close)
        ports = c.do("clients", 2)["ports"]
        # A grant whose control connection has closed serves nothing.
        c.do("associate", "127.0.0.1", 1086, ports[0])
        c.do("close_control", 0)
        time.sleep(0.2)
        self.assertIsNone(c.exchange(0, "127.0.0.1", server.udp_echo, b"no grant", wait=0.5))
        # An association for client 0's port serves client 0 only.
        c.do("associate", "127.0.0.1", 1086, ports[0])
        self.assertEqual(c.exchange(0, "127.0.0.1", server.udp_echo, b"mine"), (b"mine", ("127.0.0.1", server.udp_echo)))
        self.assertIsNone(c.exchange(1, "127.0.0.1", server.udp_echo, b"not mine", wait=0.5))
        # Closing the control connection ends the association at once.
        c.do("close_control", 1)
        time.sleep(0.3)
        self.assertIsNone(c.exchange(0, "127.0.0.1", server.udp_echo, b"gone", wait=0.5))

    def test_a_full_association_channel_drops_and_the_service_goes_on(self):
        server = self.server()
        self.start_run(ss_link("aes-128-gcm", password_for("aes-128-gcm"), server.port), mode=2)
        c = self.client(clients=1)
        for i in range(600):
            c.do("send", 0, "127.0.0.1", server.udp_echo, "%04x" % i)
        got = c.do("drain", 0, 2)["count"]
        self.assertGreater(got, 0)
        self.assertLessEqual(got, 600)
        self.assertEqual(c.exchange(0, "127.0.0.1", server.udp_echo, b"after"), (b"after", ("127.0.0.1", server.udp_echo)))


if __name__ == "__main__":
    unittest.main()
