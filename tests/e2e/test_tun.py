"""TUN mode through the real service, in network namespaces the test makes:
the service's namespace (with the Shadowsocks fixture and a dnsmasq for the
engine's own look-ups) holds the TUN device; a second namespace behind the
veth pair (tests/fixtures/tun_far_side.py) holds an HTTP server and a UDP
echo. Applications in the service's namespace resolve through the TUN's DNS
address (a resolv.conf bound over the system's in a mount namespace) and
reach the far side through routes into the device: fake DNS, the packet
stack, name-based routing, the line or DIRECT out of the physical side.
Packet watchers (tests/fixtures/packet_watch.py) check every checksum the
engine writes into the device and that no DNS query and no IPv6 packet
leaves the physical side. Bad packets are written into the device with a
packet socket; the stack drops them and goes on."""
import json
import os
import select
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures"))
import pipe_codec as pc  # noqa: E402
import servicemgr  # noqa: E402
import test_ss_lines  # noqa: E402
from test_ss_lines import FIXTURES, Events, outbound, password_for, ss_link  # noqa: E402
from tun_far_side import blob_bytes  # noqa: E402

SERVICE = os.environ.get("ZELMIO_SERVICE_BIN", "")
NETNS = servicemgr.netns_available() and os.path.exists("/dev/net/tun")
METHOD = "aes-128-gcm"
BLOB_SIZE = 1 << 20
RULES = "[Rule]\nDOMAIN,web.test,PROXY\nDOMAIN,direct.test,DIRECT\n"


class Base(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = servicemgr.Service(SERVICE, extra_settings={"test_time_scale": 0.1})
        cls.svc.write_rules("acl_default.conf", RULES)
        cls.svc.start([cls.svc.encrypted_env(flow=1 << 30), servicemgr.sample_config(proxy_mode=2)],
                      stderr_to_file=True)
        assert cls.svc.wait_message("READY=1"), cls.svc.messages
        cls.svc.start_name_server(records=["--address=/direct.test/10.77.0.1"])
        cls.far = cls.svc.netns_popen(["unshare", "-n", sys.executable, os.path.join(FIXTURES, "tun_far_side.py"),
                                       "--size", str(BLOB_SIZE)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      bufsize=0)
        assert cls.far.stdout.readline().decode().strip() == "WAITING"
        moved = cls.svc.netns_run(["ip", "link", "set", "zeth1", "netns", str(cls.far.pid)])
        assert moved.returncode == 0, moved.stderr
        ready = cls.far.stdout.readline().decode().strip()
        assert ready == "READY", ready
        cls.ss = test_ss_lines.SsServer(cls.svc, METHOD, password_for(METHOD),
                                        extra=("--target-map", "web.test=10.77.0.1"))
        cls.resolv = tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False)
        cls.resolv.write("nameserver 10.10.0.2\noptions timeout:2 attempts:2\n")
        cls.resolv.close()
        cls.sock = cls.svc.wait_pipe()
        cls.events = Events(cls.sock)
        cls.start_tun()

    @classmethod
    def tearDownClass(cls):
        cls.sock.close()
        cls.far.stdin.close()
        cls.far.stdout.close()
        cls.ss.stop()
        os.unlink(cls.resolv.name)
        cls.svc.stop_expecting_it_running()

    @classmethod
    def start_tun(cls):
        link = ss_link(METHOD, password_for(METHOD), cls.ss.port)
        seen = []
        for _ in range(5):
            cls.sock.sendall(pc.frame(pc.START_TUN, outbound(link)))
            seen += cls.events.until(lambda t: t in ("Started|", "Terminal|"), timeout=15)
            if seen[-1] == "Started|":
                break
            time.sleep(0.5)
        else:
            raise AssertionError("no TUN run started: %r\n%s" % (seen, cls.svc.stderr_text()[-3000:]))
        for route in (["ip", "route", "add", "198.18.0.0/15", "dev", "zelmio"],
                      ["ip", "route", "add", "172.20.0.0/16", "dev", "zelmio"],
                      ["ip", "-6", "route", "add", "2001:db8::/32", "dev", "zelmio"]):
            r = cls.svc.netns_run(route)
            assert r.returncode == 0, (route, r.stderr)

    @classmethod
    def stop_tun(cls):
        cls.sock.sendall(pc.frame(pc.STOP_ENGINE))
        cls.events.until(lambda t: t == "Terminal|")

    def app(self, cmd, timeout=30):
        """cmd as an application of the service's namespace whose resolver is the TUN's DNS address."""
        script = 'mount --bind "$0" /etc/resolv.conf && exec "$@"'
        return self.svc.netns_run(["unshare", "-m", "sh", "-c", script, self.resolv.name, *cmd], timeout=timeout)

    def curl(self, url):
        out = os.path.join(self.svc.dir, "curl.out")
        r = self.app(["curl", "-sS", "--max-time", "20", "-o", out, url])
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        with open(out, "rb") as f:
            return f.read()

    def watch(self, iface):
        w = self.svc.netns_popen([sys.executable, os.path.join(FIXTURES, "packet_watch.py"), iface],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.assertEqual(w.stdout.readline().decode().strip(), "WATCHING")
        return w

    @staticmethod
    def summary(w):
        w.stdin.close()
        line = w.stdout.readline().decode()
        w.stdout.close()
        w.wait(timeout=10)
        return json.loads(line)

    far_pending = b""

    def far_lines(self, count, timeout=5):
        """The far side's next count lines (fewer when time runs out)."""
        out, deadline = [], time.time() + timeout
        fd = self.far.stdout.fileno()
        while len(out) < count:
            while b"\n" in Base.far_pending and len(out) < count:
                line, Base.far_pending = Base.far_pending.split(b"\n", 1)
                out.append(line.decode().split())
            if len(out) >= count:
                break
            ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.time()))
            if not ready:
                break
            more = os.read(fd, 65536)
            if not more:
                break
            Base.far_pending += more
        return out

    def udp_echo(self, payload, host="172.20.0.2", port=7007):
        code = (
            "import socket,sys\n"
            "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.settimeout(3)\n"
            "s.sendto(bytes.fromhex(sys.argv[1]),(sys.argv[2],int(sys.argv[3])))\n"
            "d,a=s.recvfrom(65535); print(d.hex(),a[0],a[1])\n"
        )
        return self.svc.netns_python(code, payload.hex(), host, str(port)).split()


@unittest.skipUnless(SERVICE and NETNS, "needs the service binary, user network namespaces and /dev/net/tun")
class TunMode(Base):
    def test_1_web_through_the_line_direct_and_udp_with_valid_checksums(self):
        tun = self.watch("zelmio")
        phys = self.watch("zeth0")
        # Through fake DNS, the stack, the name rule PROXY and the line.
        self.assertEqual(self.curl("http://web.test:8080/blob"), blob_bytes("blob", BLOB_SIZE))
        line = self.ss.proc.stdout.readline().decode().split()
        self.assertEqual(line[0], "REQUEST")
        self.assertEqual(line[2], "web.test:8080")
        self.assertEqual(self.far_lines(1), [["HTTP", "10.77.0.2"]])
        # DIRECT by name: resolved by the engine, out of the physical side.
        self.assertEqual(self.curl("http://direct.test:8080/blob"), blob_bytes("blob", BLOB_SIZE))
        self.assertEqual(self.far_lines(1), [["HTTP", "10.77.0.2"]])
        # UDP both ways, DIRECT by address.
        payload = os.urandom(1200)
        self.assertEqual(self.udp_echo(payload), [payload.hex(), "172.20.0.2", "7007"])
        self.assertEqual(self.far_lines(1), [["UDP", "10.77.0.2"]])
        # IPv6 into the device goes nowhere: the stack has no IPv6 flows.
        r = self.app(["curl", "-sS", "--max-time", "3", "-o", "/dev/null", "http://[2001:db8::7]:8080/"])
        self.assertNotEqual(r.returncode, 0)

        t, p = self.summary(tun), self.summary(phys)
        self.assertGreater(t["written"], 100, t)
        self.assertEqual(t["bad_checksums"], [], t)
        self.assertEqual(p["dns"], 0, p)
        self.assertEqual(p["ipv6"], 0, p)
        self.assertGreater(p["packets"], 100, p)

    def test_2_stop_removes_the_device_and_a_new_start_works(self):
        self.stop_tun()
        gone = False
        for _ in range(50):
            if self.svc.netns_run(["ip", "link", "show", "zelmio"]).returncode != 0:
                gone = True
                break
            time.sleep(0.1)
        self.assertTrue(gone, "the device outlived the run")
        self.start_tun()
        self.assertEqual(self.curl("http://direct.test:8080/blob"), blob_bytes("blob", BLOB_SIZE))
        self.far_lines(1)


def ipv4(src, dst, proto, seg, frag=0x4000, version=4):
    h = struct.pack("!BBHHHBBH4s4s", (version << 4) | 5, 0, 20 + len(seg), 1, frag, 64, proto, 0,
                    socket.inet_aton(src), socket.inet_aton(dst))
    s = sum(struct.unpack("!10H", h))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return h[:10] + struct.pack("!H", ~s & 0xFFFF) + h[12:] + seg


def tcp_syn(sport, dport):
    return struct.pack("!HHIIBBHHH", sport, dport, 1, 0, 5 << 4, 0x02, 1024, 0, 0)


@unittest.skipUnless(SERVICE and NETNS, "needs the service binary, user network namespaces and /dev/net/tun")
class TunBadInput(Base):
    def test_bad_packets_and_floods_leave_the_stack_running(self):
        udp = struct.pack("!HHHH", 4000, 7007, 12, 0xBEEF) + b"abcd"  # wrong checksum
        v6_ext = (struct.pack("!IHBB16s16s", 0x60000000, 16, 0, 64, socket.inet_pton(socket.AF_INET6, "2001:db8::1"),
                              socket.inet_pton(socket.AF_INET6, "2001:db8::2")) + bytes([6, 0]) + bytes(6)
                  + bytes(8))
        bad = [
            ipv4("10.10.0.10", "172.20.0.2", 6, tcp_syn(1, 80), version=5),
            ipv4("10.10.0.10", "172.20.0.2", 6, tcp_syn(1, 80))[:30],
            ipv4("10.10.0.10", "172.20.0.2", 17, udp, frag=0x2000),
            ipv4("10.10.0.10", "172.20.0.2", 1, b"\x08\x00\xf7\xff\x00\x00\x00\x00"),
            ipv4("10.10.0.10", "172.20.0.2", 17, udp),
            v6_ext,
            b"",
        ]
        code = (
            "import socket,sys,random,struct\n"
            "s=socket.socket(socket.AF_PACKET,socket.SOCK_DGRAM)\n"
            "pkts=[bytes.fromhex(h) for h in sys.argv[1:]]\n"
            "for p in pkts:\n"
            "    if p: s.sendto(p,('zelmio',0x0800))\n"
            "print('sent')\n"
        )
        self.svc.netns_python(code, *[p.hex() for p in bad if p])
        # A SYN flood through the device: every SYN takes a session and reaches the listener.
        flood = (
            "import socket,struct,random\n"
            "def cs(b):\n"
            "    s=sum(struct.unpack('!%dH'%(len(b)//2),b))\n"
            "    while s>>16: s=(s&0xffff)+(s>>16)\n"
            "    return ~s&0xffff\n"
            "s=socket.socket(socket.AF_PACKET,socket.SOCK_DGRAM)\n"
            "src,dst=socket.inet_aton('10.10.0.10'),socket.inet_aton('172.20.0.9')\n"
            "for i in range(3000):\n"
            "    t=struct.pack('!HHIIBBHHH',1024+i,80,i,0,5<<4,2,1024,0,0)\n"
            "    t=t[:16]+struct.pack('!H',cs(src+dst+struct.pack('!xBH',6,20)+t))+t[18:]\n"
            "    h=struct.pack('!BBHHHBBH4s4s',0x45,0,40,i,0x4000,64,6,0,src,dst)\n"
            "    h=h[:10]+struct.pack('!H',cs(h))+h[10+2:]\n"
            "    s.sendto(h+t,('zelmio',0x0800))\n"
            "print('flooded')\n"
        )
        self.assertEqual(self.svc.netns_python(flood).strip(), "flooded")
        # Strangers on the inner listener are closed at once.
        listeners = self.svc.netns_run(["ss", "-Hltn", "src", "10.10.0.10"]).stdout.decode().split()
        port = int([w for w in listeners if w.startswith("10.10.0.10:")][0].split(":")[1])
        stranger = (
            "import socket,sys\n"
            "for i in range(200):\n"
            "    c=socket.create_connection(('10.10.0.10',int(sys.argv[1])),2); c.settimeout(2)\n"
            "    assert c.recv(1)==b''; c.close()\n"
            "print('closed')\n"
        )
        self.assertEqual(self.svc.netns_python(stranger, str(port)).strip(), "closed")
        # The stack still carries a flow, and the service is alive.
        self.assertEqual(self.curl("http://direct.test:8080/blob"), blob_bytes("blob", BLOB_SIZE))
        self.assertIsNone(self.svc.ended_by_itself())


if __name__ == "__main__":
    unittest.main()
