#!/usr/bin/env python3
"""Resident memory of the idle service: zelmio_service started the way its
service manager starts it (in a network namespace of its own, as the
end-to-end tests do), measured once its control pipe is up, then after a
system-proxy run with a Shadowsocks line has started and sat idle, and the
size of the program file beside it.

    service_memory.py ZELMIO_SERVICE [ZELMIO_SERVICE ...]

Each program is measured in turn, three times, and the median is printed, so
that two builds can be compared in one run.
"""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures"))
import pipe_codec as pc  # noqa: E402
import servicemgr  # noqa: E402

LINE = "ss://aes-128-gcm:bench@127.0.0.1:8388"


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def one_run(binary):
    svc = servicemgr.Service(binary)
    try:
        svc.start([svc.encrypted_env(), servicemgr.sample_config(proxy_mode=2)])
        pipe = svc.wait_pipe()
        time.sleep(1.0)
        idle = rss_kib(svc.proc.pid)
        outbound = '{"id":7,"tag":"hk_1","settings":"%s","type":"normal","name":"n","contry":"c"}' % LINE
        pipe.sendall(pc.frame(pc.START_PROXY, outbound))
        reader = pc.FrameReader(pipe)
        pipe.settimeout(10)
        while True:
            kind, text = reader.read()
            if kind == pc.EVENT and text.startswith("Started"):
                break
        time.sleep(1.0)
        running = rss_kib(svc.proc.pid)
        pipe.close()
        return idle, running
    finally:
        svc.stop()


def main():
    if not servicemgr.netns_available():
        print("service_memory: no user namespaces here (unshare -rn fails)")
        return 1
    for binary in sys.argv[1:]:
        runs = [one_run(binary) for _ in range(3)]
        idle = statistics.median(r[0] for r in runs)
        running = statistics.median(r[1] for r in runs)
        size = os.path.getsize(binary)
        print("%s: program %.1f MiB; resident %.1f MiB with the pipe up, %.1f MiB with an idle system-proxy run"
              % (binary, size / 1048576, idle / 1024, running / 1024))
    return 0


if __name__ == "__main__":
    sys.exit(main())
