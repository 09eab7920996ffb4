"""The Windows build under Debian's Wine: zelmio_service.exe registered with
and started by Wine's service manager, driven over its named pipe by
zelmio-ctl.exe; zelmio-tls-get.exe against openssl s_server on loopback.

The service runs in a network namespace of its own (a user namespace maps us
to root there) with one Ethernet-like adapter, as the Linux end-to-end tests
do, and in a Wine prefix of its own, so that its wineserver and service
manager live in that namespace too. Nothing reaches any other network.
"""
import base64
import glob
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures"))
import servicemgr  # noqa: E402

WINE_RUN = os.environ.get("ZELMIO_WINE_RUN", "")
SERVICE = os.environ.get("ZELMIO_SERVICE_EXE", "")
CTL = os.environ.get("ZELMIO_CTL_EXE", "")
TLS_GET = os.environ.get("ZELMIO_TLS_GET_EXE", "")
FAKE_WINTUN = os.environ.get("ZELMIO_FAKE_WINTUN", "")
PIPE = r"\\.\pipe\zelmio_service_pipe"
NAME = "zelmio_service"


def winpath(path):
    """Wine's Z: drive is the host's root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def outbound(tag, link):
    return json.dumps({"id": 1, "tag": tag, "settings": link, "type": "normal", "name": "n", "contry": "c"})


def have_wine():
    return bool(WINE_RUN) and shutil.which("wine") is not None


class Namespace:
    """A network namespace kept alive by a holder process; commands enter it."""

    def __init__(self):
        self.holder = subprocess.Popen(
            ["unshare", "-rn", "sh", "-c", servicemgr.NETNS_SETUP + "echo ready; exec sleep 3600"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.holder.stdout.readline()
        if line.strip() != "ready":
            self.close()
            raise RuntimeError("namespace set-up failed: " + self.holder.stderr.read())

    def wrap(self, cmd):
        return ["nsenter", "-t", str(self.holder.pid), "-U", "-n", "--preserve-credentials", *cmd]

    def close(self):
        if self.holder.poll() is None:
            self.holder.kill()
        self.holder.wait(timeout=10)


class Wine:
    """One Wine prefix, optionally entered through a namespace."""

    def __init__(self, prefix, namespace=None, extra_env=None):
        self.namespace = namespace
        self.env = dict(os.environ, WINEPREFIX=prefix)
        self.env.update(extra_env or {})

    def cmd(self, *args):
        cmd = [WINE_RUN, *args]
        return self.namespace.wrap(cmd) if self.namespace else cmd

    def run(self, *args, timeout=120, stdin_text=None):
        return subprocess.run(self.cmd(*args), capture_output=True, text=True, timeout=timeout, env=self.env,
                              input=stdin_text, stdin=None if stdin_text is not None else subprocess.DEVNULL)

    def wait_idle(self, timeout=120):
        """Waits until every process of the prefix, and its wineserver, ended."""
        cmd = ["wineserver", "-w"]
        if self.namespace:
            cmd = self.namespace.wrap(cmd)
        subprocess.run(cmd, env=self.env, capture_output=True, timeout=timeout)

    def shutdown(self):
        cmd = ["wineserver", "-k"]
        if self.namespace:
            cmd = self.namespace.wrap(cmd)
        subprocess.run(cmd, env=self.env, capture_output=True, timeout=60)


@unittest.skipUnless(have_wine() and SERVICE and CTL and servicemgr.netns_available(),
                     "needs Wine, the Windows binaries and user network namespaces")
class WineService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="zelmio-wine-")
        cls.payload_key = os.urandom(32)
        settings = {"payload_key": base64.b64encode(cls.payload_key).decode(), "pipe_path": PIPE}
        cls.settings_path = os.path.join(cls.dir, "settings.json")
        with open(cls.settings_path, "w") as f:
            json.dump(settings, f)
        # The engine context, and with it the service start, needs the main
        # rule file in the rule folder (start argument 1's rpath).
        os.makedirs(os.path.join(cls.dir, "acl"))
        with open(os.path.join(cls.dir, "acl", "acl_default.conf"), "w") as f:
            f.write("[Rule]\n")
        cls.ns = Namespace()
        cls.keeper = None
        try:
            cls.start_prefix()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start_prefix(cls):
        cls.wine = Wine(os.path.join(cls.dir, "prefix"), cls.ns,
                        {"ZELMIO_SETTINGS": winpath(cls.settings_path)})
        boot = cls.wine.run("wineboot", "-u", timeout=300)
        if boot.returncode != 0:
            raise RuntimeError("wineboot failed: " + boot.stderr)
        # A service gets the system's environment, not its starter's: the
        # settings file is named there, as an installer would.
        env = cls.wine.run("reg", "add", r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment",
                           "/v", "ZELMIO_SETTINGS", "/t", "REG_SZ", "/d", winpath(cls.settings_path), "/f")
        if env.returncode != 0:
            raise RuntimeError("the system environment could not be set: " + env.stdout + env.stderr)
        # Wine's service manager takes that environment when it starts, so
        # the prefix starts again (as Windows does after an install). Wine
        # also ends its services as soon as no ordinary process of the prefix
        # is left (on Windows the logged-on session plays that part): a cmd
        # waiting on its input is that process.
        cls.wine.shutdown()
        boot = cls.wine.run("wineboot", timeout=300)
        if boot.returncode != 0:
            raise RuntimeError("wineboot (second start) failed: " + boot.stderr)
        cls.keeper = subprocess.Popen(cls.wine.cmd("cmd"), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, env=cls.wine.env, text=True)
        # The prefix starts again with the keeper. A second program started
        # while it does can hang in Wine's start-up for good, so nothing else
        # runs until the keeper answers.
        cls.keeper.stdin.write("echo zelmio-keeper-ready\r\n")
        cls.keeper.stdin.flush()
        answered = threading.Event()

        def wait_answer():
            # The answer follows cmd's prompt on the same line.
            for line in cls.keeper.stdout:
                if line.rstrip().endswith(">zelmio-keeper-ready"):
                    answered.set()
                    break

        threading.Thread(target=wait_answer, daemon=True).start()
        if not answered.wait(120):
            raise RuntimeError("the prefix did not start again: its waiting cmd never answered")

    @classmethod
    def tearDownClass(cls):
        if cls.keeper is not None:
            cls.keeper.stdin.close()
            try:
                cls.keeper.wait(timeout=30)
            except subprocess.TimeoutExpired:
                cls.keeper.kill()
                cls.keeper.wait(timeout=10)
        if hasattr(cls, "wine"):
            cls.wine.shutdown()
        cls.ns.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def sc(self, *args, timeout=60):
        return self.wine.run("sc", *args, timeout=timeout)

    def state(self):
        out = self.sc("query", NAME).stdout
        for line in out.splitlines():
            if "STATE" in line:
                return line.split()[-1]
        return None

    def wait_state(self, wanted, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.state() == wanted:
                return True
            time.sleep(0.5)
        return False

    def ctl(self, *args, timeout=90):
        r = self.wine.run(CTL, "--pipe", PIPE, *args, timeout=timeout)
        return r.returncode, r.stdout.splitlines(), r.stderr

    def test_1_started_by_hand_prints_one_error_line(self):
        # Wine's dispatcher does not ask the service manager whether it
        # started this process: it opens the control pipe of the service
        # started last (numbered by ServiceCurrent) and waits while that pipe
        # is busy, which it is once that service runs (about 10 s here, and
        # unbounded while Wine is still starting). Numbering a pipe that no
        # service holds gives what Windows gives a program it did not start:
        # the dispatcher fails at once.
        current = self.wine.run("reg", "add", r"HKLM\System\CurrentControlSet\Control\ServiceCurrent",
                                "/ve", "/t", "REG_DWORD", "/d", "999999", "/f")
        self.assertEqual(current.returncode, 0, "step started by hand: ServiceCurrent could not be set: " +
                         current.stdout + current.stderr)
        try:
            r = self.wine.run(SERVICE, timeout=30)
        except subprocess.TimeoutExpired:
            self.fail("step started by hand: under Wine, StartServiceCtrlDispatcher in a program the service "
                      "manager did not start waited for 30 s instead of failing at once")
        self.assertEqual(r.returncode, 1, r.stderr)
        err = [line for line in r.stderr.splitlines() if line.strip()]
        self.assertEqual(len(err), 1, r.stderr)
        self.assertTrue(err[0].startswith("Error: "), r.stderr)
        # No pipe was made: a client finds none.
        code, out, _ = self.ctl("stop", "--wait", "0.5", timeout=60)
        self.assertNotEqual(code, 0, out)

    def test_2_service_under_wines_manager(self):
        # The service program in a folder of its own, with an unsigned
        # wintun.dll beside it where TUN mode looks for the library.
        program_dir = os.path.join(self.dir, "program")
        os.makedirs(program_dir)
        service = shutil.copy(SERVICE, program_dir)
        for dll in glob.glob(os.path.join(os.path.dirname(SERVICE), "*.dll")):
            shutil.copy(dll, program_dir)
        if FAKE_WINTUN:
            shutil.copy(FAKE_WINTUN, os.path.join(program_dir, "wintun.dll"))
        created = self.sc("create", NAME, "binpath=", winpath(service))
        self.assertEqual(created.returncode, 0,
                         "step sc create: Wine's service manager did not register the service: " +
                         created.stdout + created.stderr)

        env = servicemgr.sample_env(winpath(self.dir))
        arg1 = servicemgr.aes_cbc_payload(self.payload_key, env)
        arg2 = servicemgr.sample_config()
        started = self.sc("start", NAME, arg1, arg2)
        self.assertEqual(started.returncode, 0,
                         "step sc start: Wine's service manager could not start the service with its arguments: " +
                         started.stdout + started.stderr)
        self.assertTrue(self.wait_state("RUNNING"),
                        "step service running: Wine's service manager started the program, but the service "
                        "never reported running (state %s). The pipe steps (ping, TUN refusal, garbage, stop-service) need a "
                        "running service and were not run." % self.state())

        # A stop from the service manager is acknowledged and changes nothing.
        self.sc("stop", NAME)
        time.sleep(1)
        self.assertEqual(self.state(), "RUNNING")

        lines = outbound("w_1", "vmess://x") + "|" + outbound("w_2", "vmess://y")
        code, out, err = self.ctl("ping", lines, "--count", "2", "--wait", "20")
        self.assertEqual(code, 0, err)
        self.assertEqual(sorted(out), ["Ping tag:w_1,delay:-2|", "Ping tag:w_2,delay:-2|"], err)

        if FAKE_WINTUN:
            # TUN mode refuses the unsigned library before loading it. The
            # TUN device is made inside the engine's run, after the start has
            # succeeded, so the refusal ends the run with "Terminal|" and
            # writes nothing to the service log.
            time.sleep(1.5)
            user = base64.urlsafe_b64encode(b"aes-128-gcm:pw").decode().rstrip("=")
            code, out, err = self.ctl("start-tun", outbound("t_1", "ss://%s@127.0.0.1:9" % user),
                                      "--until", "Terminal|", "--wait", "30")
            self.assertIn("Terminal|", out, "step TUN refusal: " + err)

        # A TUN start that fails at once (a line of a kind the engine does
        # not speak) gains one line in %TEMP%\zelmio.log, the TEMP that
        # Wine's service manager gives the service. A failure here is
        # reported and the pipe steps below still run.
        time.sleep(1.5)
        self.ctl("start-tun", outbound("t_2", "vmess://x"), "--wait", "2")
        with self.subTest("step failed TUN start in the service log"):
            logs = glob.glob(os.path.join(self.dir, "prefix", "drive_c", "**", "zelmio.log"), recursive=True)
            self.assertEqual(len(logs), 1, "the service log (zelmio.log in the service's TEMP) is not on the "
                             "prefix's drive C:")
            with open(logs[0], encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()
            self.assertEqual(len(lines), 1, lines)
            self.assertRegex(lines[0], r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] create zelmio tun mode faile,err:")

        # Frames the service cannot read end their session only (zelmio-ctl
        # exits 4 when the service closes the pipe before an event came).
        for frame in ("ffffffff", "0000000107", "00000004" "0002c328"):
            time.sleep(1.5)
            code, out, err = self.ctl("raw", frame, "--count", "1", "--wait", "10")
            self.assertEqual(code, 4, "step bad frame %s: the session was not closed: %s %s" % (frame, out, err))

        # One pipe instance: while a session runs, a second client finds the
        # pipe busy, and the first one is served as if nothing happened.
        time.sleep(1.5)
        first = subprocess.Popen(self.wine.cmd(CTL, "--pipe", PIPE, "pause", "8000", "stop", "--count", "1",
                                               "--wait", "20"),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                 text=True, env=self.wine.env)
        try:
            time.sleep(4)  # well after the first client connected
            code, out, err = self.ctl("stop", "--count", "1", "--wait", "3")
            self.assertEqual(code, 1, "step second client: it was let in: %s %s" % (out, err))
            self.assertIn("cannot open", err)
            first_out, first_err = first.communicate(timeout=60)
        finally:
            if first.poll() is None:
                first.kill()
                first.wait(timeout=10)
        self.assertEqual((first.returncode, first_out.splitlines()), (0, ["Terminal|"]),
                         "step second client: the first session was disturbed: " + first_err)
        # And once it has ended, the next client is served.
        time.sleep(1.5)
        code, out, err = self.ctl("stop", "--count", "1", "--wait", "10")
        self.assertEqual((code, out), (0, ["Terminal|"]), "step client after the session: " + err)

        time.sleep(1.5)
        code, out, err = self.ctl("stop-service", "--wait", "0.5")
        self.assertEqual(code, 0, err)
        self.assertTrue(self.wait_state("STOPPED"), "the service did not report stopped")


@unittest.skipUnless(have_wine() and TLS_GET and shutil.which("openssl"), "needs Wine, zelmio-tls-get.exe and openssl")
class WineTlsGet(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="zelmio-wine-tls-")
        d = cls.dir

        def ossl(*args):
            subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True, timeout=60)

        for root in ("root", "other_root"):
            ossl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", root + ".key", "-out", root + ".pem", "-days", "2", "-subj", "/CN=Zelmio Test " + root,
                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
        ossl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "leaf.key",
             "-out", "leaf.csr", "-subj", "/CN=localhost")
        with open(os.path.join(d, "leaf.ext"), "w") as f:
            f.write("subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        ossl("x509", "-req", "-in", "leaf.csr", "-CA", "root.pem", "-CAkey", "root.key", "-CAcreateserial",
             "-out", "leaf.pem", "-days", "2", "-extfile", "leaf.ext")
        with open(os.path.join(d, "hello.txt"), "w") as f:
            f.write("verified hello\n")
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        cls.port = s.getsockname()[1]
        s.close()
        cls.server = subprocess.Popen(
            ["openssl", "s_server", "-WWW", "-accept", "127.0.0.1:%d" % cls.port, "-cert", "leaf.pem",
             "-key", "leaf.key", "-naccept", "10"],
            cwd=d, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", cls.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.2)
        # The build's own prefix: no namespace needed for loopback.
        cls.wine = Wine(os.environ.get("WINEPREFIX", os.path.join(os.path.dirname(WINE_RUN), "..", "build",
                                                                  "windows", "wine")))

    @classmethod
    def tearDownClass(cls):
        cls.server.kill()
        cls.server.wait(timeout=10)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def get(self, *args):
        return self.wine.run(TLS_GET, "127.0.0.1", str(self.port), "--name", "localhost", *args,
                             stdin_text="GET /hello.txt HTTP/1.0\r\n\r\n", timeout=120)

    def test_verified_against_its_ca_and_refused_by_another(self):
        ok = self.get("--ca", winpath(os.path.join(self.dir, "root.pem")))
        self.assertEqual(ok.returncode, 0, ok.stdout + ok.stderr)
        self.assertIn("verified hello", ok.stdout)

        other = self.get("--ca", winpath(os.path.join(self.dir, "other_root.pem")))
        self.assertEqual(other.returncode, 1, other.stdout + other.stderr)
        self.assertIn("UnknownIssuer", other.stderr)


if __name__ == "__main__":
    unittest.main()
