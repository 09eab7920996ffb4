"""The whole product without a screen: the application (offscreen, driven by
tools/zelmio-session), the real service started by the application's native
bridge, the fake backend and a Shadowsocks fixture line, all in a network
namespace of their own (tools/zelmio_run.py, the main job's own script).
Visitor sign-in, connect in system-proxy mode, curl through the line, the
traffic the application shows, disconnect; a service crash in the middle of a
run; the service outliving the application and serving the next one."""
import json
import os
import subprocess
import sys
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures"))
import servicemgr  # noqa: E402

BUILD = os.environ.get("ZELMIO_BUILD_DIR", "")
SESSION = os.path.join(BUILD, "tools", "zelmio-session") if BUILD else ""
NETNS = servicemgr.netns_available()


@unittest.skipUnless(SESSION and os.access(SESSION, os.X_OK) and NETNS,
                     "needs the session driver, the service and user network namespaces")
class AppSession(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        shots = os.path.join(BUILD, "tests", "e2e", "screenshots")
        os.makedirs(shots, exist_ok=True)
        r = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "zelmio_run.py"), "--build", BUILD,
                            "--offscreen", "--all", "--json", "--time-scale", "0.1", "--shots", shots],
                           capture_output=True, text=True, timeout=280)
        cls.transcript = r.stdout + r.stderr
        cls.code = r.returncode
        lines = [ln for ln in r.stdout.splitlines() if ln.startswith("CHECKS ")]
        cls.checks = json.loads(lines[-1][len("CHECKS "):]) if lines else {}

    def assertChecks(self, *names):
        for name in names:
            with self.subTest(check=name):
                self.assertIn(name, self.checks, self.transcript[-6000:])
                self.assertTrue(self.checks[name], self.transcript[-6000:])

    def test_sign_in_connect_browse_disconnect(self):
        self.assertChecks("visitor sign-in", "connect in system-proxy mode shows Connected",
                          "the service reported Started",
                          "curl by the default proxy mode (loopback is DIRECT)",
                          "proxy mode GLOBAL_PROXY handed to the engine",
                          "curl --socks5-hostname 127.0.0.1:1086 through the line", "the line carried it",
                          "a Flow event shows the traffic", "disconnect ends in Idle")

    def test_a_service_crash_and_the_next_application(self):
        self.assertChecks("a service crash shows Idle", "the next connect starts the service again",
                          "the restarted engine carries traffic", "the application ended cleanly",
                          "the service survives the application's exit",
                          "the next application signs in with its stored token", "and connects")

    def test_every_check_passed(self):
        self.assertEqual(self.code, 0, self.transcript[-6000:])
        self.assertIn("screenshots of the connected home", self.checks)


if __name__ == "__main__":
    unittest.main()
