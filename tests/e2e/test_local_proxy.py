"""The local proxy of the real service: SOCKS5, SOCKS4 and SOCKS4a clients on
127.0.0.1:1086 reach loopback servers in the service's network namespace
through DIRECT routes, byte for byte, and the run's listeners come and go
with the engine."""
import json
import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures"))
import pipe_codec as pc  # noqa: E402
import servicemgr  # noqa: E402

SERVICE = os.environ.get("ZELMIO_SERVICE_BIN", "")
CTL = os.environ.get("ZELMIO_CTL_BIN", "")
NETNS = servicemgr.netns_available()
FIXTURES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "fixtures"))
WEB_PORT, BANNER_PORT, ECHO_PORT = 8080, 2121, 7007
SS_LINE = "ss://aes-256-gcm:line-password@127.0.0.1:8388"


# A SOCKS5 client that holds one relay to the echo server open. It prints
# "open" once connected; for each "ping" on its input it sends a line and
# prints "echo" when the line came back; for "wait" it waits up to 5 s for
# the relay to close and prints "closed" (or "still open") and ends.
HELD_RELAY = r"""
import socket, struct, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10)
s.sendall(bytes.fromhex("050100") + b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", int(sys.argv[3])))
assert s.recv(2) == b"\x05\x00"
reply = b""
while len(reply) < 10:
    reply += s.recv(10 - len(reply))
assert reply[1] == 0, reply
print("open", flush=True)
for command in sys.stdin:
    if command.strip() == "ping":
        s.sendall(b"ping\n")
        got = b""
        while len(got) < 5:
            chunk = s.recv(5 - len(got))
            if not chunk:
                break
            got += chunk
        print("echo" if got == b"ping\n" else "no echo", flush=True)
    else:
        s.settimeout(5)
        try:
            closed = s.recv(1) == b""
        except ConnectionResetError:
            closed = True
        except socket.timeout:
            closed = False
        print("closed" if closed else "still open", flush=True)
        break
"""


def outbound(link, tag="hk_1", oid=7):
    return json.dumps({"id": oid, "tag": tag, "settings": link, "type": "normal", "name": "n", "contry": "c"})


def port_hex(p):
    return "%04x" % p


def read_events(reader, count, timeout=10):
    """The next count events other than the traffic tick's Flow and Sync."""
    out = []
    reader.sock.settimeout(timeout)
    while len(out) < count:
        kind, text = reader.read()
        if kind == pc.EVENT and not text.startswith(("Flow ", "Sync ")):
            out.append(text)
    return out


def expect_no_event(testcase, reader, within=2.0):
    """No event but the traffic tick's arrives within the given seconds."""
    deadline = time.time() + within
    while time.time() < deadline:
        reader.sock.settimeout(max(0.05, deadline - time.time()))
        try:
            kind, text = reader.read()
        except socket.timeout:
            return
        testcase.assertTrue(text.startswith(("Flow ", "Sync ")), text)


def settled_fds(svc, timeout=5):
    """The service's descriptor count once it stays the same for half a second."""
    return svc.settled_fds(timeout)


@unittest.skipUnless(SERVICE and CTL and NETNS, "needs the binaries and user network namespaces")
class LocalProxy(unittest.TestCase):
    """One service started in a DIRECT mode, with a line started through zelmio-ctl."""

    @classmethod
    def setUpClass(cls):
        cls.web = servicemgr.temp_dir("zelmio-web-")
        cls.page = os.urandom(3 * 1024 * 1024 + 17)
        with open(os.path.join(cls.web, "page.bin"), "wb") as f:
            f.write(cls.page)
        cls.svc = servicemgr.Service(SERVICE)
        cls.svc.start([cls.svc.encrypted_env(), servicemgr.sample_config(proxy_mode=2)], stderr_to_file=True, env_extra={"UBSAN_OPTIONS": "print_stacktrace=1"})
        assert cls.svc.wait_message("READY=1"), cls.svc.messages
        cls.svc.start_name_server()  # the engine resolves names through it
        cls.svc.wait_pipe().close()
        cls.svc.netns_popen([sys.executable, "-m", "http.server", str(WEB_PORT), "--bind", "127.0.0.1",
                             "--directory", cls.web])
        cls.svc.netns_popen([sys.executable, os.path.join(FIXTURES, "line_servers.py"), "banner", str(BANNER_PORT)])
        cls.svc.netns_popen([sys.executable, os.path.join(FIXTURES, "line_servers.py"), "echo", str(ECHO_PORT)])
        for port in (WEB_PORT, BANNER_PORT, ECHO_PORT):
            assert cls.svc.wait_tcp(port), port
        time.sleep(1.2)  # the probe session above ends with the pipe's pause
        r = subprocess.run([CTL, "--pipe", cls.svc.pipe, "start-proxy", outbound(SS_LINE), "--until", "Started|",
                            "--wait", "10"], capture_output=True, text=True, timeout=30)
        assert r.returncode == 0 and "Started|" in r.stdout.splitlines(), (r.returncode, r.stdout, r.stderr,
                                                                          cls.svc.proc.poll(), cls.svc.stderr_text())
        assert cls.svc.wait_tcp(1086)
        time.sleep(1.2)  # the ended ctl session is closed after the pipe's pause

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop_expecting_it_running()

    def curl(self, *args):
        return self.svc.netns_run(["curl", "-sS", "--max-time", "20", *args], timeout=40)

    def probe(self, steps, port=1086):
        """The results of the steps that read (sends and shutdowns only report success)."""
        with open(os.path.join(FIXTURES, "wire_probe.py")) as f:
            code = f.read()
        out = self.svc.netns_python(code, "127.0.0.1", str(port),
                                    json.dumps(steps))
        return [r for step, r in zip(steps, json.loads(out)) if step[0] in ("recv", "recv_all", "closed", "port")]

    def test_curl_fetches_the_page_byte_for_byte_in_every_socks_form(self):
        for flag, host in (("--socks5-hostname", "localhost"), ("--socks5", "127.0.0.1"), ("--socks4", "127.0.0.1"),
                           ("--socks4a", "localhost"), ("--socks5", "localhost")):
            r = self.curl(flag, "127.0.0.1:1086", "http://%s:%d/page.bin" % (host, WEB_PORT))
            self.assertEqual(r.returncode, 0, (flag, r.stderr))
            self.assertEqual(len(r.stdout), len(self.page), flag)
            self.assertTrue(r.stdout == self.page, flag)

    def test_byte_level_replies(self):
        # An unsupported method: 05 FF and the connection closes.
        self.assertEqual(self.probe([["send", "050101"], ["recv", 2], ["closed", 3]]), ["05ff", True])
        # Method 0 wherever the client lists it.
        self.assertEqual(self.probe([["send", "05020200"], ["recv", 2]]), ["0500"])
        # A refused destination: the connection-refused reply code.
        closed = 1
        self.assertEqual(self.probe([["send", "050100" "05010001" "7f000001" + port_hex(closed)], ["recv", 2],
                                     ["recv", 10], ["closed", 3]]),
                         ["0500", "05050001000000000000", True])
        # An unknown first byte closes without any reply.
        self.assertEqual(self.probe([["send", "16030100"], ["closed", 3]]), [True])
        # Data sent right behind the request is delivered first.
        got = self.probe([["send", "050100" "05010001" "7f000001" + port_hex(ECHO_PORT) + "6561726c79"],
                          ["recv", 2], ["recv", 10], ["recv", 5]])
        self.assertEqual(got[0], "0500")
        self.assertTrue(got[1].startswith("050000017f000001"), got[1])
        self.assertEqual(bytes.fromhex(got[2]), b"early")
        got = self.probe([["send", "0401" + port_hex(ECHO_PORT) + "7f000001" "00" + b"early4".hex()],
                          ["recv", 8], ["recv", 6]])
        self.assertEqual(got, ["005a000000000000", b"early4".hex()])

    def test_server_that_speaks_first_and_half_close(self):
        got = self.probe([["send", "050100" "05010001" "7f000001" + port_hex(BANNER_PORT)], ["recv", 2], ["recv", 10],
                          ["recv", 24], ["send", b"QUIT".hex()], ["shutdown"], ["recv_all"]])
        self.assertEqual(bytes.fromhex(got[2]), b"220 zelmio test banner\r\n")
        # After our sending side is shut the rest of the server's answer still arrives.
        self.assertEqual(bytes.fromhex(got[3]), b"bye:QUIT")

    def test_bad_input_never_leaks(self):
        before = settled_fds(self.svc)
        bad = [
            "05", "0502", "050100", "050100050100", "0501000503", "050100" "050100" "0300" "0050",
            "050100" "050100" "03ff" + "61" * 255 + "0050", "050100" "050100" "0302fffe0050", "050100" "050900",
            "04", "0401005000000001", "0401005000000001" "7500", "0401005000000001" "00" "fffe00", "0409", "ff",
            "050102" "0101610162", "050102" "0201610162", "05ff" + "00" * 255,
        ]
        for b in bad:
            self.probe([["send", b], ["shutdown"], ["recv_all"]])
            self.probe([["send", b], ["reset"]])
        self.probe([["send", "04010050" "7f000001" + "75" * 9000]])
        # Everything a bad client caused has been released again.
        self.assertEqual(settled_fds(self.svc), before)
        # And the inbound still serves.
        r = self.curl("--socks5-hostname", "127.0.0.1:1086", "http://localhost:%d/page.bin" % WEB_PORT)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_http_listener_is_bound(self):
        self.assertTrue(self.svc.wait_tcp(1088, timeout=2))


@unittest.skipUnless(SERVICE and NETNS, "needs the service binary and user network namespaces")
class Runs(unittest.TestCase):
    """Runs that end and restart, through the pipe."""

    def setUp(self):
        self.svc = servicemgr.Service(SERVICE)
        self.svc.start([self.svc.encrypted_env(), servicemgr.sample_config(proxy_mode=2)], stderr_to_file=True, env_extra={"UBSAN_OPTIONS": "print_stacktrace=1"})
        self.assertTrue(self.svc.wait_message("READY=1"), self.svc.messages)
        self.svc.start_name_server()  # the engine resolves names through it
        self.sock = self.svc.wait_pipe()
        self.reader = pc.FrameReader(self.sock)

    def tearDown(self):
        self.sock.close()
        died = self.svc.proc.poll()
        self.svc.stop()
        self.assertIsNone(died, "the service ended by itself: " + self.svc.stderr_text()[-4000:])

    def udp_free(self, port):
        code = ("import socket,sys\n"
                "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                "try:\n    s.bind(('127.0.0.1',int(sys.argv[1]))); print('free')\n"
                "except OSError: print('taken')\n")
        return self.svc.netns_python(code, str(port)).strip() == "free"

    def tcp_refused(self, port):
        code = ("import socket,sys\n"
                "try:\n    socket.create_connection(('127.0.0.1',int(sys.argv[1])),2); print('open')\n"
                "except ConnectionRefusedError: print('refused')\n")
        return self.svc.netns_python(code, str(port)).strip() == "refused"

    def test_port_in_use_ends_the_run_with_terminal_and_leaves_nothing_open(self):
        self.svc.netns_popen([sys.executable, os.path.join(FIXTURES, "line_servers.py"), "echo", "1088"])
        self.assertTrue(self.svc.wait_tcp(1088))
        self.sock.sendall(pc.frame(pc.START_PROXY, outbound(SS_LINE)))
        self.assertEqual(read_events(self.reader, 1), ["Terminal|"])
        # No late Started after the run has ended.
        expect_no_event(self, self.reader)
        self.assertTrue(self.tcp_refused(1086))
        self.assertTrue(self.udp_free(1086))
        self.assertTrue(self.udp_free(1053))

    def test_stop_then_start_at_once_comes_up_on_the_same_ports(self):
        self.sock.sendall(pc.frame(pc.START_PROXY, outbound(SS_LINE)))
        self.assertEqual(read_events(self.reader, 1), ["Started|"])
        self.assertTrue(self.svc.wait_tcp(1086))
        for _ in range(3):
            self.sock.sendall(pc.frame(pc.STOP_ENGINE) + pc.frame(pc.START_PROXY, outbound(SS_LINE)))
            self.assertEqual(read_events(self.reader, 2), ["Terminal|", "Started|"])
            self.assertTrue(self.svc.wait_tcp(1086, timeout=2))
            self.assertTrue(self.svc.wait_tcp(1088, timeout=2))
            self.assertFalse(self.udp_free(1053))

    def relay_once(self):
        """One SOCKS5 CONNECT to the echo server inside the namespace, bytes there and back."""
        with open(os.path.join(FIXTURES, "wire_probe.py")) as f:
            code = f.read()
        steps = [["send", "050100" "05010001" "7f000001" + port_hex(ECHO_PORT) + b"hello".hex()], ["recv", 2],
                 ["recv", 10], ["recv", 5], ["shutdown"], ["recv_all"]]
        out = json.loads(self.svc.netns_python(code, "127.0.0.1", "1086", json.dumps(steps)))
        return bytes.fromhex(out[3])

    def test_stop_closes_the_listeners_and_every_descriptor_of_the_run(self):
        self.svc.netns_popen([sys.executable, os.path.join(FIXTURES, "line_servers.py"), "echo", str(ECHO_PORT)])
        self.assertTrue(self.svc.wait_tcp(ECHO_PORT))
        # A first run and stop, so that what the engine keeps for its whole
        # life (the runtime and its reactor) is in the count before.
        self.sock.sendall(pc.frame(pc.START_PROXY, outbound(SS_LINE)))
        self.assertEqual(read_events(self.reader, 1), ["Started|"])
        self.sock.sendall(pc.frame(pc.STOP_ENGINE))
        self.assertEqual(read_events(self.reader, 1), ["Terminal|"])
        before = settled_fds(self.svc)

        self.sock.sendall(pc.frame(pc.START_PROXY, outbound(SS_LINE)))
        self.assertEqual(read_events(self.reader, 1), ["Started|"])
        self.assertTrue(self.svc.wait_tcp(1086))
        self.assertEqual(self.relay_once(), b"hello")
        self.assertGreater(self.svc.open_fds(), before)
        self.sock.sendall(pc.frame(pc.STOP_ENGINE))
        self.assertEqual(read_events(self.reader, 1), ["Terminal|"])
        self.assertTrue(self.tcp_refused(1086))
        self.assertTrue(self.tcp_refused(1088))
        self.assertTrue(self.udp_free(1086))
        self.assertTrue(self.udp_free(1053))
        self.assertEqual(settled_fds(self.svc), before)

    def test_stop_ends_the_open_relays_of_the_run(self):
        # A stop ends the whole run: its listeners and the relays they
        # accepted, so no traffic goes on through a line the user has left.
        self.svc.netns_popen([sys.executable, os.path.join(FIXTURES, "line_servers.py"), "echo", str(ECHO_PORT)])
        self.assertTrue(self.svc.wait_tcp(ECHO_PORT))
        self.sock.sendall(pc.frame(pc.START_PROXY, outbound(SS_LINE)))
        self.assertEqual(read_events(self.reader, 1), ["Started|"])
        self.assertTrue(self.svc.wait_tcp(1086))
        holder = self.svc.netns_popen([sys.executable, "-c", HELD_RELAY, "127.0.0.1", "1086", str(ECHO_PORT)],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.assertEqual(holder.stdout.readline().strip(), "open")
        # The relay carries data while the run is up...
        holder.stdin.write("ping\n")
        holder.stdin.flush()
        self.assertEqual(holder.stdout.readline().strip(), "echo")
        self.sock.sendall(pc.frame(pc.STOP_ENGINE))
        self.assertEqual(read_events(self.reader, 1), ["Terminal|"])
        # ...and is closed by the stop, without the client doing anything.
        holder.stdin.write("wait\n")
        holder.stdin.flush()
        self.assertEqual(holder.stdout.readline().strip(), "closed")
        self.assertEqual(holder.wait(timeout=10), 0)

    def test_malformed_line_gives_the_link_error_without_secrets(self):
        log = os.path.join(self.svc.temp, "zelmio.log")
        bad = "ss://aes-256-gcm:hunter2secret@host-without-port:notaport"
        self.sock.sendall(pc.frame(pc.START_TUN, outbound(bad)))
        self.sock.sendall(pc.frame(pc.STOP_ENGINE))
        self.assertEqual(read_events(self.reader, 1), ["Terminal|"])
        with open(log) as f:
            line = f.read()
        self.assertIn("create zelmio tun mode faile,err:parse outbound setting err:", line)
        self.assertNotIn("hunter2secret", line)
        # A proxy start with the same line starts nothing: no Started follows.
        self.sock.sendall(pc.frame(pc.START_PROXY, outbound(bad)))
        expect_no_event(self, self.reader)


if __name__ == "__main__":
    unittest.main()
