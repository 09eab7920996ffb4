#!/usr/bin/env python3
"""The main job: the whole product on this machine, without any account
anywhere. In a network namespace of its own it starts a demo backend (the
fake backend of the tests, with a payload key made for this run), a demo
Shadowsocks line (the tests' Shadowsocks server, relaying to loopback only)
and a small web origin, then the application with the real service behind
its native bridge:

- with a screen, the Zelmio window (for at most --gui-seconds);
- without one (or with --offscreen), a scripted session of the same
  application: visitor sign-in, connect in system-proxy mode, a web page
  through the line with curl, the traffic the application shows, disconnect;
  with --all also a service crash in the middle of a run, the service left
  behind by the application and serving the next one.

It prints what happens, then a summary; the exit code is 0 when every check
passed. Everything it started ends with it.
"""
import argparse
import base64
import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
FIXTURES = os.path.join(ROOT, "tests", "fixtures")
sys.path.insert(0, FIXTURES)
import fake_backend  # noqa: E402  (its reply data, not its server)
import pipe_codec  # noqa: E402
import servicemgr  # noqa: E402

LINE_METHOD = "aes-256-gcm"
LINE_PASSWORD = "demo-line-password"
PAGE = b"Hello from the demo origin, through the Zelmio line.\n"


def say(text):
    print(text, flush=True)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Lines:
    """A child's standard output, line by line, kept and waited on."""

    def __init__(self, stream, prefix=None):
        self.lines = []
        self.cond = threading.Condition()
        self.prefix = prefix
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for ln in stream:
            ln = ln.rstrip("\n")
            if self.prefix is not None:
                say(self.prefix + ln)
            with self.cond:
                self.lines.append(ln)
                self.cond.notify_all()

    def mark(self):
        with self.cond:
            return len(self.lines)

    def wait_for(self, pred, timeout, start=0):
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


class Demo:
    def __init__(self, build, work, time_scale=None):
        self.build = build
        self.work = work
        self.service_bin = os.path.join(build, "service", "zelmio_service")
        self.session_bin = os.path.join(build, "tools", "zelmio-session")
        self.app_bin = os.path.join(build, "app", "shell", "Zelmio")
        self.key = os.urandom(32)
        self.time_scale = time_scale
        self.procs = []
        self.home = os.path.join(work, "home")
        self.service_settings = os.path.join(work, "service.json")
        self.app_settings = os.path.join(work, "app.json")
        self.pipe = os.path.join(work, "pipe", "zelmio_service_pipe")

    # ------------------------------------------------------------ the peers

    def start_peers(self):
        backend_dir = os.path.join(self.work, "backend")
        os.makedirs(backend_dir)
        env = dict(os.environ, FAKE_BACKEND_KEY=base64.b64encode(self.key).decode())
        self.backend = subprocess.Popen([sys.executable, os.path.join(FIXTURES, "fake_backend.py"), "--dir", backend_dir,
                                         "--instance", "main", "--lifetime", "1800"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.procs.append(self.backend)
        hello = json.loads(self.backend.stdout.readline() or "{}")
        if not hello.get("ready"):
            raise RuntimeError("the demo backend did not start: %r" % hello)
        self.main = hello["instances"]["main"]
        # Sign-in replies pin the demo backend's certificate, as a deployment's do.
        login = dict(fake_backend.LOGIN, finger=[self.main["md5"]])
        for path in ("/api_v2/user_create", "/api_v2/login", "/api_v2/user_login"):
            self.backend_cmd({"op": "scenario", "instance": "main", "path": path, "replies": [{"data": login}],
                              "then": "repeat_last"})
        say("demo backend: %s (fake backend, payload key made for this run)" % self.main["url"])

        self.line = subprocess.Popen([sys.executable, os.path.join(FIXTURES, "ss_server.py"), "--method", LINE_METHOD,
                                      "--password", LINE_PASSWORD, "--lifetime", "1800"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.procs.append(self.line)
        self.line_out = Lines(self.line.stdout)
        first = self.line_out.wait_for(lambda ln: ln.startswith("PORT "), 20)
        if not first:
            raise RuntimeError("the demo line did not start")
        self.line_port = int(first.split()[1])
        self.link = "ss://%s:%s@127.0.0.1:%d#demo" % (LINE_METHOD, LINE_PASSWORD, self.line_port)
        say("demo line: Shadowsocks %s on 127.0.0.1:%d (test fixture)" % (LINE_METHOD, self.line_port))

        site = os.path.join(self.work, "site")
        os.makedirs(site)
        with open(os.path.join(site, "page.txt"), "wb") as f:
            f.write(PAGE)
        self.origin_port = free_port()
        self.origin = subprocess.Popen([sys.executable, os.path.join(FIXTURES, "origin_server.py"),
                                        str(self.origin_port), site],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(self.origin)
        self.page_url = "http://127.0.0.1:%d/files/page.txt" % self.origin_port
        say("demo web origin: %s" % self.page_url)

    def backend_cmd(self, cmd):
        self.backend.stdin.write(json.dumps(cmd) + "\n")
        self.backend.stdin.flush()
        return json.loads(self.backend.stdout.readline() or "{}")

    # ------------------------------------------------------------ settings

    def write_settings(self):
        key = base64.b64encode(self.key).decode()
        svc = {"payload_key": key, "pipe_path": self.pipe, "ping_check_host": "127.0.0.1",
               "ping_check_port": self.origin_port}
        if self.time_scale:
            svc["test_time_scale"] = self.time_scale
        with open(self.service_settings, "w") as f:
            json.dump(svc, f)
        url = self.main["url"]
        app = {"payload_key": key, "default_api_host": url, "primary_resolver": url, "secondary_resolver": url,
               "website_address": "https://www.example.com", "bootstrap_fingerprints": [self.main["md5"]],
               "service_program": self.service_bin, "service_settings": self.service_settings,
               "service_output": os.path.join(self.work, "service.log")}
        with open(self.app_settings, "w") as f:
            json.dump(app, f)
        for d in (self.home, os.path.join(self.work, "temp"), os.path.join(self.work, "runtime")):
            os.makedirs(d, mode=0o700, exist_ok=True)

    def app_env(self, offscreen):
        env = dict(os.environ)
        env.update({"ZELMIO_SETTINGS": self.app_settings, "HOME": self.home,
                    "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
                    "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
                    "XDG_RUNTIME_DIR": os.path.join(self.work, "runtime"), "TEMP": os.path.join(self.work, "temp")})
        if offscreen:
            env["QT_QPA_PLATFORM"] = "offscreen"
            env["QT_QUICK_BACKEND"] = "software"
        return env

    # ------------------------------------------------------------ checks

    def curl(self):
        r = subprocess.run(["curl", "-sS", "--max-time", "10", "--socks5-hostname", "127.0.0.1:1086", self.page_url],
                           capture_output=True, timeout=30)
        return r.stdout if r.returncode == 0 else None

    def line_requests_since(self, mark):
        want = "127.0.0.1:%d" % self.origin_port
        return [ln for ln in self.line_out.lines[mark:] if ln.startswith("REQUEST ") and want in ln]

    def service_pids(self):
        """The demo's own service processes (by program and settings file)."""
        out = []
        real = os.path.realpath(self.service_bin)
        marker = ("ZELMIO_SETTINGS=" + self.service_settings).encode()
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.path.realpath("/proc/%s/exe" % entry) != real:
                    continue
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if marker in f.read().split(b"\0"):
                        out.append(int(entry))
            except OSError:
                continue
        return out

    def pipe_answers(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.settimeout(2)
            s.connect(self.pipe)
            return True
        except OSError:
            return False
        finally:
            s.close()

    def stop_service(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.settimeout(2)
            s.connect(self.pipe)
            s.sendall(pipe_codec.frame(pipe_codec.STOP_SERVICE))
        except OSError:
            pass
        finally:
            s.close()
        deadline = time.time() + 5
        while self.service_pids() and time.time() < deadline:
            time.sleep(0.1)
        for pid in self.service_pids():
            os.kill(pid, signal.SIGKILL)

    def close(self):
        self.stop_service()
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait(timeout=10)


class Session:
    """One run of the application, driven line by line (tools/zelmio_session.cpp)."""

    def __init__(self, demo, label):
        self.proc = subprocess.Popen([demo.session_bin], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, env=demo.app_env(True))
        demo.procs.append(self.proc)
        self.out = Lines(self.proc.stdout, prefix="  [%s] " % label)
        if not self.out.wait_for(lambda ln: ln.startswith("= "), 60):
            raise RuntimeError("the application did not start")

    def cmd(self, line, timeout=60):
        mark = self.out.mark()
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        got = self.out.wait_for(lambda ln: ln.startswith("= "), timeout, start=mark + 1)
        return got is not None and got.startswith("= ok"), got or ""

    def seen(self, pred):
        return [ln for ln in self.out.lines if pred(ln)]

    def quit(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            return self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return None


def scripted(demo, crash_and_next, shots):
    checks = {}

    def check(name, ok, detail=""):
        checks[name] = bool(ok)
        say("%s %s%s" % ("PASS" if ok else "FAIL", name, (": " + detail) if detail else ""))

    flow_wait = max(15, int(30 * (demo.time_scale or 1)) + 5)
    app = Session(demo, "app")
    ok, got = app.cmd("signin 60", 90)
    check("visitor sign-in", ok, got)
    ok, got = app.cmd("connect system %s 10" % demo.link, 30)
    check("connect in system-proxy mode shows Connected", ok and "Connected" in got, got)
    check("the service reported Started", app.seen(lambda ln: ln.startswith("event ") and "Started|" in ln))

    mark = demo.line_out.mark()
    body = demo.curl()
    check("curl by the default proxy mode (loopback is DIRECT)", body == PAGE and not demo.line_requests_since(mark))
    ok, got = app.cmd("policy 0")
    check("proxy mode GLOBAL_PROXY handed to the engine", ok, got)
    mark = demo.line_out.mark()
    body = demo.curl()
    check("curl --socks5-hostname 127.0.0.1:1086 through the line", body == PAGE, repr(body))
    check("the line carried it", demo.line_requests_since(mark), " ".join(demo.line_requests_since(mark)))
    ok, got = app.cmd("wait-flow %d" % flow_wait, flow_wait + 10)
    check("a Flow event shows the traffic", ok, got)
    if shots:
        ok, got = app.cmd("shot /home %s" % shots, 60)
        check("screenshots of the connected home", ok, got)
    ok, got = app.cmd("disconnect 10", 20)
    check("disconnect ends in Idle", ok and "Idle" in got, got)

    if crash_and_next:
        ok, got = app.cmd("connect system %s 10" % demo.link, 30)
        pids = demo.service_pids()
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        ok, got = app.cmd("wait-status Idle 10", 20)
        check("a service crash shows Idle", ok and pids, got)
        ok, got = app.cmd("connect system %s 10" % demo.link, 30)
        check("the next connect starts the service again", ok and "Connected" in got and demo.service_pids()
              and demo.service_pids() != pids, got)
        ok, got = app.cmd("policy 0")
        check("the restarted engine carries traffic", ok and demo.curl() == PAGE)
        app.cmd("disconnect 10", 20)
        code = app.quit()
        time.sleep(0.5)
        check("the application ended cleanly", code == 0, str(code))
        check("the service survives the application's exit", demo.service_pids() and demo.pipe_answers())
        nxt = Session(demo, "next")
        ok, got = nxt.cmd("signin 60", 90)
        check("the next application signs in with its stored token", ok, got)
        ok, got = nxt.cmd("connect system %s 10" % demo.link, 30)
        check("and connects", ok and "Connected" in got, got)
        nxt.cmd("disconnect 10", 20)
        nxt.quit()
    else:
        app.quit()
    return checks


def gui(demo, seconds):
    say("")
    say("The Zelmio window opens now. Sign in with the visitor link; the demo line is:")
    say("  " + demo.link)
    say("It closes by itself after %d s (or close the window)." % seconds)
    proc = subprocess.Popen([demo.app_bin], env=demo.app_env(False), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    demo.procs.append(proc)
    try:
        proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        proc.terminate()
    return {}


def inside(args):
    work = tempfile.mkdtemp(prefix="zelmio-run-")
    demo = Demo(args.build, work, args.time_scale)
    for b in (demo.service_bin, demo.session_bin if args.offscreen else demo.app_bin):
        if not os.access(b, os.X_OK):
            say("zelmio-run: %s is missing; build it first" % b)
            return 1
    try:
        demo.start_peers()
        demo.write_settings()
        if args.offscreen:
            checks = scripted(demo, args.all, args.shots)
        else:
            checks = gui(demo, args.gui_seconds)
    finally:
        demo.close()
        if args.keep:
            say("work folder kept: " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    if checks:
        passed = sum(1 for v in checks.values() if v)
        say("summary: %d of %d checks passed" % (passed, len(checks)))
        if args.json:
            say("CHECKS " + json.dumps(checks))
        return 0 if passed == len(checks) else 1
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"), help="a build folder")
    ap.add_argument("--offscreen", action="store_true", help="no window: a scripted session instead")
    ap.add_argument("--all", action="store_true", help="also a service crash and a second application")
    ap.add_argument("--shots", default="", help="folder for screenshots of the connected home")
    ap.add_argument("--time-scale", type=float, default=None, help="the service's test_time_scale")
    ap.add_argument("--gui-seconds", type=int, default=300)
    ap.add_argument("--json", action="store_true", help="print the checks as one JSON line")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    ap.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.inside:
        return inside(args)
    if not args.offscreen and not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
        say("No screen here (neither DISPLAY nor WAYLAND_DISPLAY is set): running the scripted session")
        say("offscreen instead. Run it yourself with:  scripts/run --offscreen   (add --all for more)")
        args.offscreen = True
    if not servicemgr.netns_available():
        say("zelmio-run: user network namespaces are not available here (unshare -rn must work)")
        return 1
    # Ports 1086, 1088 and 1053 of the demo belong to a network of its own.
    argv = [sys.executable, os.path.abspath(__file__), "--inside", "--build", os.path.abspath(args.build)]
    for flag in ("offscreen", "all", "json", "keep"):
        if getattr(args, flag):
            argv.append("--" + flag)
    if args.shots:
        argv += ["--shots", os.path.abspath(args.shots)]
    if args.time_scale:
        argv += ["--time-scale", str(args.time_scale)]
    argv += ["--gui-seconds", str(args.gui_seconds)]
    r = subprocess.run(["unshare", "-rn", "sh", "-c", servicemgr.NETNS_SETUP + 'exec "$0" "$@"', *argv])
    return r.returncode


if __name__ == "__main__":
    sys.exit(main())
