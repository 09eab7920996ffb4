#!/usr/bin/env python3
"""Writes service/startup.order: the functions of zelmio_service that run
from its start to an idle system-proxy run, which the release link places
side by side at the front of the program (see service/CMakeLists.txt).

    startup_order.py BUILD/release/service/zelmio_service [ORDER_FILE]

The service is started the way bench/service_memory.py starts it (in a
network namespace of its own, through the service manager stand-in), under
Valgrind's callgrind, which records every function that runs. The list is
taken in two steps: what runs until the control pipe is up, then what a
system-proxy run with a Shadowsocks line adds up to its first traffic tick,
so that the first part stays dense on its own. Re-run it after changes that move start-up work; a stale
list costs resident memory, never behaviour. It needs valgrind and the
release program with its symbol table (the release preset keeps it).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fixtures"))
import pipe_codec as pc  # noqa: E402
import servicemgr  # noqa: E402

LINE = "ss://aes-128-gcm:bench@127.0.0.1:8388"
# Valgrind runs the service some fifty times slower than it runs by itself.
SLOW_TIMEOUT = 180
TICK_WAIT = 12.0


def dump(pid):
    subprocess.run(["callgrind_control", "--dump", str(pid)], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=SLOW_TIMEOUT, check=True)


def profile(binary, out_dir):
    """Two callgrind dumps in out_dir: pipe up, then an idle run."""
    wrapper = os.path.join(out_dir, "under_callgrind.sh")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\nexec valgrind --tool=callgrind --demangle=no --callgrind-out-file=%s/cg.%%p "%s" "$@"\n'
                % (out_dir, os.path.abspath(binary)))
    os.chmod(wrapper, 0o755)
    svc = servicemgr.Service(wrapper)
    try:
        svc.start([svc.encrypted_env(), servicemgr.sample_config(proxy_mode=2)])
        pipe = svc.wait_pipe(timeout=SLOW_TIMEOUT)
        time.sleep(2.0)
        dump(svc.proc.pid)
        outbound = '{"id":7,"tag":"hk_1","settings":"%s","type":"normal","name":"n","contry":"c"}' % LINE
        pipe.sendall(pc.frame(pc.START_PROXY, outbound))
        reader = pc.FrameReader(pipe)
        pipe.settimeout(SLOW_TIMEOUT)
        while True:
            kind, text = reader.read()
            if kind == pc.EVENT and text.startswith("Started"):
                break
        # Past the first traffic tick (every 10 s), which an idle run keeps doing.
        time.sleep(TICK_WAIT)
        dump(svc.proc.pid)
        pipe.close()
        return [os.path.join(out_dir, "cg.%d.%d" % (svc.proc.pid, part)) for part in (1, 2)]
    finally:
        svc.stop()


def executed(profile_file):
    """Names of the functions a callgrind dump saw run. A name is given once,
    as a function or as a callee, and then stands as "(id)"."""
    names, seen = {}, set()
    pattern = re.compile(r"^(c?fn)=\((\d+)\)(?: (.*))?$")
    with open(profile_file) as f:
        for line in f:
            m = pattern.match(line.rstrip("\n"))
            if m:
                if m.group(3):
                    names[m.group(2)] = m.group(3)
                if m.group(1) == "fn":
                    seen.add(names[m.group(2)])
    return seen


def program_functions(binary):
    out = subprocess.run(["nm", binary], capture_output=True, text=True, check=True).stdout
    return {p[2] for p in (line.split() for line in out.splitlines()) if len(p) == 3 and p[1] in "tTwW"}


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__)
        return 2
    binary = sys.argv[1]
    order_file = sys.argv[2] if len(sys.argv) == 3 else os.path.normpath(os.path.join(HERE, "..", "service", "startup.order"))
    if shutil.which("valgrind") is None or not servicemgr.netns_available():
        print("startup_order: needs valgrind and user namespaces (unshare -rn)")
        return 1
    ours = program_functions(binary)
    with tempfile.TemporaryDirectory(prefix="zelmio-order-") as out_dir:
        pipe_up, idle_run = (executed(p) & ours for p in profile(binary, out_dir))
    with open(order_file, "w") as f:
        f.write("# Functions of zelmio_service that run from start-up until the control pipe\n"
                "# is up, then those an idle system-proxy run adds. Written by\n"
                "# tools/startup_order.py; the release link places them first.\n")
        for name in sorted(pipe_up):
            f.write(name + "\n")
        f.write("# the idle system-proxy run\n")
        for name in sorted(idle_run - pipe_up):
            f.write(name + "\n")
    print("startup_order: %d functions until the pipe is up, %d more for an idle run -> %s"
          % (len(pipe_up), len(idle_run - pipe_up), order_file))
    return 0


if __name__ == "__main__":
    sys.exit(main())
