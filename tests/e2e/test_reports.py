"""Traffic reports of the real service: a transfer through a Shadowsocks line
makes the traffic tick (scaled to one second) send one report to the fake
backend of tests/fixtures/fake_backend.py, which runs in the service's
network namespace with certificates made for this run and trusted through
the service's settings; a reply that takes the balance to 0 ends the run."""
import base64
import json
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures"))
import pipe_codec as pc  # noqa: E402
import servicemgr  # noqa: E402
from test_ss_lines import (Events, FIXTURE_PYTHON, FIXTURES, SsServer, outbound, password_for,  # noqa: E402
                           ss_link)

SERVICE = os.environ.get("ZELMIO_SERVICE_BIN", "")
NETNS = servicemgr.netns_available()
WEB_PORT = 8080
BACKEND_PORT = 18443  # inside the service's own namespace
TIME_SCALE = 0.1


class Backend:
    """fake_backend.py inside the service's namespace, driven over its standard input."""

    def __init__(self, svc, folder):
        self.proc = svc.netns_popen([FIXTURE_PYTHON, os.path.join(FIXTURES, "fake_backend.py"), "--dir", folder,
                                     "--port", str(BACKEND_PORT), "--lifetime", "280"],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    env=dict(os.environ, FAKE_BACKEND_KEY=base64.b64encode(svc.payload_key).decode()))
        self.hello = json.loads(self.proc.stdout.readline())
        assert self.hello.get("ready"), self.hello

    def command(self, cmd):
        self.proc.stdin.write((json.dumps(cmd) + "\n").encode())
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def reports(self, path="/api_v2/report_flow"):
        return [e for e in self.command({"op": "log", "instance": None})["log"] if e["path"] == path]

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@unittest.skipUnless(SERVICE and NETNS, "needs the service binary and user network namespaces")
class Reports(unittest.TestCase):
    def setUp(self):
        self.certs = servicemgr.temp_dir("zelmio-backend-")
        self.web = servicemgr.temp_dir("zelmio-web-")
        self.page = os.urandom(1024 * 1024)
        with open(os.path.join(self.web, "page.bin"), "wb") as f:
            f.write(self.page)
        self.svc = servicemgr.Service(SERVICE, extra_settings={
            "test_time_scale": TIME_SCALE, "backend_extra_roots_file": os.path.join(self.certs, "ca.pem")})
        host = "https://127.0.0.1:%d/" % BACKEND_PORT
        self.svc.start([self.svc.encrypted_env(flow=1048576, host=host), servicemgr.sample_config(proxy_mode=0)],
                       stderr_to_file=True)
        assert self.svc.wait_message("READY=1"), self.svc.messages
        self.svc.start_name_server()  # the engine resolves names through it
        self.backend = Backend(self.svc, self.certs)
        self.svc.netns_popen([sys.executable, "-m", "http.server", str(WEB_PORT), "--bind", "127.0.0.1",
                              "--directory", self.web])
        assert self.svc.wait_tcp(WEB_PORT)
        self.sock = self.svc.wait_pipe()
        self.events = Events(self.sock)
        method = "aes-128-gcm"
        self.line = SsServer(self.svc, method, password_for(method))
        self.sock.sendall(pc.frame(pc.START_PROXY, outbound(ss_link(method, password_for(method), self.line.port))))
        self.events.until(lambda t: t == "Started|")
        self.assertTrue(self.svc.wait_tcp(1086))

    def tearDown(self):
        self.line.stop()
        self.backend.stop()
        self.sock.close()
        self.svc.stop_expecting_it_running()

    def fetch_page(self):
        r = self.svc.netns_run(["curl", "-sS", "--max-time", "30", "--socks5-hostname", "127.0.0.1:1086",
                                "http://localhost:%d/page.bin" % WEB_PORT], timeout=40)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout == self.page)

    def test_one_report_with_the_counted_bytes_after_the_tick(self):
        self.assertEqual(self.backend.reports(), [])  # the first ticks had too little to report
        self.fetch_page()
        flow = re.compile(r"Flow id:7,rx:(\d+),tx:(\d+)\|")
        seen = self.events.until(lambda t: flow.fullmatch(t) and int(flow.fullmatch(t).group(1)) >= len(self.page),
                                 timeout=10)
        # The report follows the Flow event on the same tick; the next tick proves it went out.
        seen += self.events.until(flow.fullmatch, timeout=5)
        totals = [sum(map(int, flow.fullmatch(t).groups())) for t in seen if flow.fullmatch(t)]
        reports = self.backend.reports()
        self.assertEqual(len(reports), 1, reports)
        body = reports[0]["body"]
        self.assertEqual(reports[0]["key_paths"], ["uid", "flow", "line", "device_info", "device_info.did",
                                                   "device_info.host", "device_info.version",
                                                   "device_info.app_version", "device_info.app_sign",
                                                   "device_info.platform"])
        self.assertEqual(body["uid"], 42)
        self.assertEqual(body["line"], 7)
        # The counted bytes of the tick that sent it (a tick may fall mid-transfer).
        self.assertIn(body["flow"], [t // 1024 for t in totals if t >= 512000])
        self.assertIsNone(reports[0]["content_type"])
        # The 200 s interval holds the next one back, whatever the traffic.
        self.fetch_page()
        self.events.until(flow.fullmatch, timeout=5)
        self.events.until(flow.fullmatch, timeout=5)
        self.assertEqual(len(self.backend.reports()), 1)

    def test_a_reply_without_balance_ends_the_run_once(self):
        self.backend.command({"op": "scenario", "instance": "main", "path": "/api_v2/report_flow",
                              "replies": [{"data": [42, 0, 0]}]})
        self.fetch_page()
        seen = self.events.until(lambda t: t == "Terminal|", timeout=15)
        self.assertEqual(seen[-2:], ["Sync id:42,flow:0,pflow:0|", "Terminal|"])
        self.assertEqual(len(self.backend.reports()), 1)
        # Nothing more of this run: no second Terminal.
        with self.assertRaises(Exception):
            self.events.until(lambda t: t == "Terminal|", timeout=2)


if __name__ == "__main__":
    unittest.main()
