"""The real zelmio_service under the service-manager stand-in, driven through
its control pipe by an independent codec and by zelmio-ctl."""
import os
import socket
import stat
import struct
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
CONFIG = servicemgr.sample_config()


def outbound(tag, link, typ="normal", oid=1):
    import json
    return json.dumps({"id": oid, "tag": tag, "settings": link, "type": typ, "name": "n", "contry": "c"})


def read_event(reader):
    kind, text = reader.read()
    assert kind == pc.EVENT, kind
    return text


def expect_closed(sock, within):
    """True when the service closes the session within the given seconds."""
    sock.settimeout(within)
    try:
        while sock.recv(4096):
            pass
        return True
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True


class WireFormat(unittest.TestCase):
    """The frame examples, both ways, with the independent codec alone."""

    def test_examples(self):
        self.assertEqual(pc.frame(pc.STOP_ENGINE), bytes.fromhex("0000000104"))
        self.assertEqual(pc.frame(pc.SET_PROXY_MODE, 2), bytes.fromhex("000000020302"))
        self.assertEqual(pc.frame(pc.EVENT, "Started|"), bytes.fromhex("0000000a0608") + b"Started|")
        self.assertEqual(pc.body(pc.START_TUN, "x" * 300)[:4], bytes.fromhex("00fb2c01"))
        self.assertEqual(pc.decode_body(bytes.fromhex("040000")), (pc.STOP_ENGINE, None))
        self.assertEqual(pc.decode_body(bytes.fromhex("fb0400")), (pc.STOP_ENGINE, None))
        for bad in ("", "07", "fd04", "fe", "ff", "03", "00c8" + "00" * 10):
            with self.assertRaises(ValueError, msg=bad):
                pc.decode_body(bytes.fromhex(bad))


@unittest.skipUnless(SERVICE and NETNS, "needs the service binary and user network namespaces")
class StartUp(unittest.TestCase):
    def setUp(self):
        self.svc = servicemgr.Service(SERVICE)

    def tearDown(self):
        self.svc.stop()

    def test_started_by_hand_fails_with_one_error_line(self):
        self.svc.netns = False
        self.svc.start([], with_manager=False)
        self.assertEqual(self.svc.wait_exit(), 1)
        err = self.svc.proc.stderr.read().decode()
        self.assertTrue(err.startswith("Error: "), err)
        self.assertEqual(err.count("\n"), 1, err)
        self.assertFalse(os.path.exists(self.svc.pipe))

    def test_only_the_service_name_stops_without_running(self):
        self.svc.start([])
        self.assertTrue(self.svc.wait_message("STOPPING=1"))
        self.assertEqual(self.svc.wait_exit(), 0)
        self.assertNotIn("READY=1", self.svc.messages)

    def test_undecryptable_environment_runs_then_stops(self):
        for arg1 in ("bm90IGEgY2lwaGVydGV4dA==", servicemgr.aes_cbc_payload(os.urandom(32), "{}")):
            svc = servicemgr.Service(SERVICE)
            try:
                svc.start([arg1, CONFIG])
                self.assertTrue(svc.wait_message("STOPPING=1"))
                self.assertEqual(svc.messages[0], "READY=1")
                self.assertEqual(svc.wait_exit(), 0)
                self.assertFalse(os.path.exists(svc.pipe))
            finally:
                svc.stop()

    def test_bad_configuration_stops(self):
        for cfg in ("{", '{"log":{"level":"d","output":"o"}}', CONFIG + " {}"):
            svc = servicemgr.Service(SERVICE)
            try:
                svc.start([svc.encrypted_env(), cfg])
                self.assertTrue(svc.wait_message("STOPPING=1"), cfg)
                self.assertEqual(svc.wait_exit(), 0)
                self.assertFalse(os.path.exists(svc.pipe))
            finally:
                svc.stop()

    def test_main_rule_file_missing_or_outside_the_acl_folder_stops(self):
        outside = servicemgr.sample_config().replace('"acl_default.conf"', '"../acl_default.conf"')
        for cfg, remove_main in ((CONFIG, True), (outside, False)):
            svc = servicemgr.Service(SERVICE)
            try:
                main_rules = os.path.join(svc.dir, "acl", "acl_default.conf")
                if remove_main:
                    os.remove(main_rules)
                else:
                    # A readable file one level up must not be taken for the main file.
                    with open(os.path.join(svc.dir, "acl_default.conf"), "w") as f:
                        f.write("[Rule]\n")
                svc.start([svc.encrypted_env(), cfg])
                self.assertTrue(svc.wait_message("STOPPING=1"), cfg)
                self.assertEqual(svc.wait_exit(), 0)
                self.assertFalse(os.path.exists(svc.pipe))
            finally:
                svc.stop()

    def test_invalid_utf8_argument_stops_without_running(self):
        self.svc.start([b"\xff\xfe", CONFIG])
        self.assertTrue(self.svc.wait_message("STOPPING=1"))
        self.assertNotIn("READY=1", self.svc.messages)

    def test_missing_payload_key_stops(self):
        svc = servicemgr.Service(SERVICE, extra_settings={"payload_key": "c2hvcnQ="})
        try:
            svc.start([svc.encrypted_env(), CONFIG])
            self.assertTrue(svc.wait_message("STOPPING=1"))
            self.assertEqual(svc.wait_exit(), 0)
            self.assertNotIn("c2hvcnQ", svc.proc.stderr.read().decode())
        finally:
            svc.stop()

    def test_valid_start_serves_the_pipe_until_stop_service(self):
        self.svc.start([self.svc.encrypted_env(), CONFIG, "ignored extra argument"])
        self.assertTrue(self.svc.wait_message("READY=1"))
        s = self.svc.wait_pipe()
        mode = stat.S_IMODE(os.stat(self.svc.pipe).st_mode)
        self.assertEqual(mode, 0o600)
        # The manager's stop is acknowledged and changes nothing.
        os.kill(self.svc.proc.pid, 15)
        time.sleep(0.3)
        self.assertIsNone(self.svc.proc.poll())
        s.sendall(pc.frame(pc.STOP_SERVICE))
        self.assertTrue(self.svc.wait_message("STOPPING=1"))
        self.assertEqual(self.svc.wait_exit(), 0)
        s.close()


@unittest.skipUnless(SERVICE and NETNS, "needs the service binary and user network namespaces")
class Pipe(unittest.TestCase):
    def setUp(self):
        self.svc = servicemgr.Service(SERVICE)
        self.svc.start([self.svc.encrypted_env(), CONFIG])
        self.assertTrue(self.svc.wait_message("READY=1"), self.svc.messages)
        self.sock = self.svc.wait_pipe()
        self.reader = pc.FrameReader(self.sock)

    def tearDown(self):
        self.sock.close()
        self.svc.stop()

    def reconnect(self, timeout=10):
        """A new session: a client refused while the last one winds down is closed at once."""
        deadline = time.time() + timeout
        while True:
            try:
                s = self.svc.connect()
                s.sendall(pc.frame(pc.STOP_ENGINE))
                if read_event(pc.FrameReader(s)) == "Terminal|":
                    return s
            except (OSError, EOFError):
                if time.time() > deadline:
                    raise
                time.sleep(0.05)

    def test_stop_engine_frame_answers_terminal_byte_for_byte(self):
        self.sock.sendall(bytes.fromhex("0000000104"))
        self.sock.settimeout(10)
        data = b""
        while len(data) < 15:
            data += self.sock.recv(64)
        self.assertEqual(data[:15], bytes.fromhex("0000000b0609") + b"Terminal|")

    def test_ping_with_unknown_scheme_reports_minus_two(self):
        lines = "|".join([outbound("a_1", "vmess://x"), "not json", outbound("b_2", "trojan://y"), ""])
        self.sock.sendall(pc.frame(pc.PING_LINES, lines))
        got = {read_event(self.reader), read_event(self.reader)}
        self.assertEqual(got, {"Ping tag:a_1,delay:-2|", "Ping tag:b_2,delay:-2|"})

    def test_request_split_across_writes_with_events_between(self):
        frame = pc.frame(pc.PING_LINES, outbound("z_9", "vmess://x"))
        self.sock.sendall(pc.frame(pc.STOP_ENGINE) + frame[:3])
        self.assertEqual(read_event(self.reader), "Terminal|")
        time.sleep(0.2)
        self.sock.sendall(frame[3:])
        self.assertEqual(read_event(self.reader), "Ping tag:z_9,delay:-2|")

    def test_client_event_frames_are_ignored(self):
        self.sock.sendall(pc.frame(pc.EVENT, "Started|") + pc.frame(pc.STOP_ENGINE))
        self.assertEqual(read_event(self.reader), "Terminal|")

    def test_second_client_refused_then_served(self):
        # A round trip first, so the session is surely running.
        self.sock.sendall(pc.frame(pc.STOP_ENGINE))
        self.assertEqual(read_event(self.reader), "Terminal|")
        # The second client is closed at once, without a single frame.
        extra = self.svc.connect()
        try:
            extra.sendall(pc.frame(pc.STOP_ENGINE))
        except (BrokenPipeError, ConnectionResetError):
            pass  # closed even before the request went out
        self.assertTrue(expect_closed(extra, 5))
        extra.close()
        # The first session is unaffected, and the next client is served.
        self.sock.sendall(pc.frame(pc.STOP_ENGINE))
        self.assertEqual(read_event(self.reader), "Terminal|")
        self.sock.close()
        s2 = self.reconnect()
        s2.close()

    def test_bad_frames_end_only_their_session(self):
        cases = [
            bytes.fromhex("0000000107"),                      # unknown variant
            bytes.fromhex("00000000"),                        # empty body
            bytes.fromhex("ffffffff"),                        # 4 GiB announced
            bytes.fromhex("01000001"),                        # just over 16 MiB
            bytes.fromhex("00000004") + b"\x00\x02\xc3\x28",  # not UTF-8
            bytes.fromhex("000000020064"),                    # text longer than body
            bytes.fromhex("000000"),                          # truncated header, then close
        ]
        sock = self.sock
        for frame in cases:
            sock.sendall(frame)
            if len(frame) < 4:
                sock.shutdown(socket.SHUT_WR)
            started = time.time()
            self.assertTrue(expect_closed(sock, 5), frame.hex())
            self.assertGreaterEqual(time.time() - started, 0.9, frame.hex())  # the 1 s pause
            sock.close()
            sock = self.reconnect()
        self.sock = sock

    def test_events_between_sessions_are_dropped(self):
        # A ping whose answer comes while nobody is connected goes nowhere:
        # the next client's first frame is a later event.
        self.sock.sendall(pc.frame(pc.PING_LINES, outbound("gone_1", "vmess://x")))
        self.sock.close()
        s = self.reconnect()
        s.sendall(pc.frame(pc.STOP_SERVICE))
        self.assertTrue(self.svc.wait_message("STOPPING=1"), self.svc.messages)
        s.close()


@unittest.skipUnless(SERVICE and CTL and NETNS, "needs the binaries and user network namespaces")
class Ctl(unittest.TestCase):
    def setUp(self):
        self.svc = servicemgr.Service(SERVICE)

    def tearDown(self):
        self.svc.stop()

    def ctl(self, *args, timeout=20):
        r = subprocess.run([CTL, "--pipe", self.svc.pipe, *args], capture_output=True, text=True, timeout=timeout)
        return r.returncode, r.stdout.splitlines()

    def start(self):
        self.svc.start([self.svc.encrypted_env(), CONFIG])
        self.assertTrue(self.svc.wait_message("READY=1"))
        self.svc.wait_pipe().close()
        time.sleep(1.2)  # the closed probe session pauses before the next one

    def test_stop_ping_mode_and_stop_service(self):
        self.start()
        code, out = self.ctl("stop", "--count", "1", "--wait", "5")
        self.assertEqual((code, out), (0, ["Terminal|"]))
        time.sleep(1.2)
        code, out = self.ctl("mode", "3", "ping", outbound("s_5", "vmess://x"), "--count", "1", "--wait", "5")
        self.assertEqual((code, out), (0, ["Ping tag:s_5,delay:-2|"]))
        time.sleep(1.2)
        self.ctl("stop-service", "--wait", "0.5")
        self.assertTrue(self.svc.wait_message("STOPPING=1"))
        self.assertEqual(self.svc.wait_exit(), 0)

    def test_failed_tun_start_logs_one_line_without_secrets(self):
        self.start()
        secret_link = "vmess://user:s3cr3tpass@198.51.100.7:443"
        wrapped = "enc://" + servicemgr.aes_cbc_payload(b"0123456789abcdef0123456789abcdef", secret_link)
        log = os.path.join(self.svc.temp, "zelmio.log")
        with open(log, "w") as f:
            f.write("[2025-03-07 09:05:31] earlier line\n")
        code, out = self.ctl("start-tun", outbound("t_1", wrapped), "--wait", "1.5")
        with open(log) as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 2, lines)
        self.assertEqual(lines[0], "[2025-03-07 09:05:31] earlier line")
        line = lines[1]
        self.assertRegex(line, r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] create zelmio tun mode faile,err:")
        self.assertNotIn("s3cr3tpass", line)
        self.assertNotIn("0123456789abcdef", line)
        # A failed proxy start is not logged.
        time.sleep(1.2)
        self.ctl("start-proxy", outbound("t_2", "vmess://a:b@h:1"), "--wait", "0.5")
        with open(log) as f:
            self.assertEqual(len(f.read().splitlines()), 2)

    def test_log_file_is_private_and_never_followed_through_a_link(self):
        target = os.path.join(self.svc.dir, "victim")
        with open(target, "w") as f:
            f.write("keep\n")
        os.symlink(target, os.path.join(self.svc.temp, "zelmio.log"))
        self.start()
        self.ctl("start-tun", outbound("t_1", "vmess://x"), "--wait", "1")
        with open(target) as f:
            self.assertEqual(f.read(), "keep\n")


if __name__ == "__main__":
    unittest.main()
