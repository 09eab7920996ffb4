#!/usr/bin/python3
"""iperf3 through TUN mode beside the bare veth pair, on one run.

The service runs in a network namespace of its own (tests/fixtures/
servicemgr.py) with a TUN run started; an iperf3 server runs in a second
namespace behind the veth pair (tests/fixtures/tun_far_side.py gives it
10.77.0.1 and 172.20.0.2). 172.20.0.0/16 is routed into the device, so a
transfer to 172.20.0.2 crosses the packet stack, the inner listener and a
DIRECT relay out of the physical side; a transfer to 10.77.0.1 takes the
bare veth pair. Single stream and 4 streams, 5 s each, sender to far side.

Usage: bench/tun_iperf.py SERVICE_BINARY [SECONDS] [--only tun|veth]
                          [--perf FILE | --strace FILE] [--stats]
(build/release/service/zelmio_service for figures; needs iperf3, root or
user namespaces, /dev/net/tun). --perf records call graphs of the service
during each TUN transfer (perf record -g), --strace counts its system calls
(strace -c -f); the file gets the stream count as a suffix.
"""
import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fixtures"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import pipe_codec as pc  # noqa: E402
import servicemgr  # noqa: E402
from test_ss_lines import Events, outbound  # noqa: E402


def profiler(args, pid, streams):
    if args.perf:
        return subprocess.Popen(["perf", "record", "-g", "-o", "%s.%d" % (args.perf, streams), "-p", str(pid)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if args.strace:
        return subprocess.Popen(["strace", "-c", "-f", "-o", "%s.%d" % (args.strace, streams), "-p", str(pid)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("seconds", nargs="?", default="5")
    parser.add_argument("--only", choices=("tun", "veth"))
    parser.add_argument("--perf")
    parser.add_argument("--strace")
    parser.add_argument("--stats", action="store_true", help="the device's counters and TCP retransmissions after")
    args = parser.parse_args()
    binary, seconds = args.binary, args.seconds
    svc = servicemgr.Service(binary)
    svc.write_rules("acl_default.conf", "[Rule]\n")
    svc.start([svc.encrypted_env(flow=1 << 40), servicemgr.sample_config(proxy_mode=2)], stderr_to_file=True)
    try:
        assert svc.wait_message("READY=1"), svc.messages
        far = svc.netns_popen(["unshare", "-n", sys.executable, os.path.join(HERE, "..", "tests", "fixtures",
                                                                             "tun_far_side.py"), "--size", "16"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
        assert far.stdout.readline().decode().strip() == "WAITING"
        assert svc.netns_run(["ip", "link", "set", "zeth1", "netns", str(far.pid)]).returncode == 0
        assert far.stdout.readline().decode().strip() == "READY"
        iperf_server = subprocess.Popen(["nsenter", "-t", str(far.pid), "-n", "-U", "--preserve-credentials",
                                         "iperf3", "-s"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sock = svc.wait_pipe()
        events = Events(sock)
        sock.sendall(pc.frame(pc.START_TUN, outbound("ss://YWVzLTEyOC1nY206cA@127.0.0.1:9")))
        seen = events.until(lambda t: t in ("Started|", "Terminal|"), timeout=20)
        assert seen[-1] == "Started|", seen
        assert svc.netns_run(["ip", "route", "add", "172.20.0.0/16", "dev", "zelmio"]).returncode == 0
        time.sleep(0.5)
        rows = []
        paths = (("bare veth", "10.77.0.1", "veth"), ("through TUN", "172.20.0.2", "tun"))
        for label, host, kind in paths:
            if args.only and args.only != kind:
                continue
            for streams in (1, 4):
                prof = profiler(args, svc.proc.pid, streams) if kind == "tun" else None
                if prof:
                    time.sleep(0.5)
                r = svc.netns_run(["iperf3", "-J", "-c", host, "-t", seconds, "-P", str(streams)], timeout=60)
                if prof:
                    prof.send_signal(2)
                    prof.wait(timeout=60)
                result = json.loads(r.stdout.decode())
                if "error" in result:
                    rows.append((label, streams, result["error"]))
                    continue
                bps = result["end"]["sum_received"]["bits_per_second"]
                rows.append((label, streams, "%.2f Gbit/s" % (bps / 1e9)))
        for label, streams, figure in rows:
            print("%-12s %d stream%s  %s" % (label, streams, "" if streams == 1 else "s", figure))
        if args.stats:
            print(svc.netns_run(["ip", "-s", "link", "show", "zelmio"]).stdout.decode())
            print(svc.netns_run(["nstat", "-az", "TcpRetransSegs", "TcpExtTCPLostRetransmit"]).stdout.decode())
        iperf_server.kill()
        far.stdin.close()
        sock.close()
    finally:
        svc.stop()


if __name__ == "__main__":
    main()
