#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_dns_message: real answers of a loopback
dnsmasq serving a fixed zone (A, AAAA, CNAME chains, MX, SRV, TXT, PTR, a
missing name, an EDNS query), plus the queries themselves.

Usage: make_dns_seeds.py OUT_DIR    (needs dnsmasq; binds 127.0.0.1 only)
"""
import os
import socket
import struct
import subprocess
import sys
import time


def query(name, qtype, qid, edns=False):
    q = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 1 if edns else 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    q += b"\0" + struct.pack(">HH", qtype, 1)
    if edns:
        q += b"\0" + struct.pack(">HHIH", 41, 1232, 0x8000, 6) + struct.pack(">HH", 10, 2) + b"\xca\xfe"
    return q


def main(out):
    os.makedirs(out, exist_ok=True)
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    zone = ["--address=/a.zone.test/10.1.2.3", "--address=/a.zone.test/fd00::3",
            "--cname=www.zone.test,host.zone.test", "--host-record=host.zone.test,10.9.8.7,fd00::7",
            "--cname=deep.zone.test,www.zone.test", "--mx-host=zone.test,mail.zone.test,10",
            "--srv-host=_sip._udp.zone.test,sip.zone.test,5060,1,2", "--txt-record=txt.zone.test,hello,world",
            "--ptr-record=7.8.9.10.in-addr.arpa,host.zone.test", "--local=/zone.test/"]
    proc = subprocess.Popen(["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                             "--listen-address=127.0.0.1", "--bind-interfaces", "--port=%d" % port, "--user=",
                             "--group=", "--pid-file="] + zone)
    try:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(0.5)
        asks = [("a.zone.test", 1, False), ("a.zone.test", 28, True), ("www.zone.test", 1, False),
                ("deep.zone.test", 28, True), ("zone.test", 15, False), ("_sip._udp.zone.test", 33, False),
                ("txt.zone.test", 16, True), ("7.8.9.10.in-addr.arpa", 12, False), ("missing.zone.test", 1, False)]
        for i, (name, qtype, edns) in enumerate(asks):
            q = query(name, qtype, 0x100 + i, edns)
            answer = None
            for _ in range(20):  # dnsmasq may still be starting
                s.sendto(q, ("127.0.0.1", port))
                try:
                    answer = s.recv(65536)
                    break
                except socket.timeout:
                    time.sleep(0.1)
            if answer is None:
                sys.exit("dnsmasq did not answer %s" % name)
            with open(os.path.join(out, "answer_%02d_%s_%d" % (i, name.split(".")[0], qtype)), "wb") as f:
                f.write(answer)
            with open(os.path.join(out, "query_%02d" % i), "wb") as f:
                f.write(q)
    finally:
        proc.terminate()
        proc.wait(timeout=10)


if __name__ == "__main__":
    main(sys.argv[1])
