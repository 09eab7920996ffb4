#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_tun_packet: the packets a TUN device
carries (TCP handshakes and data over IPv4 and IPv6, with IPv4 options and
IPv6 extension headers; UDP with and without checksum; DNS queries; ICMP
echo; fragments) and a few broken ones (version 5, cut headers).

Usage: make_tun_seeds.py OUT_DIR
"""
import os
import socket
import struct
import sys


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def ip4(src, dst, proto, seg, options=b"", frag=0x4000):
    ihl = (20 + len(options)) // 4
    h = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, 20 + len(options) + len(seg), 0x1234, frag, 64, proto, 0,
                    socket.inet_aton(src), socket.inet_aton(dst)) + options
    h = h[:10] + struct.pack("!H", csum(h)) + h[12:]
    return h + seg


def ip6(src, dst, proto, seg, ext=b"", first=None):
    return struct.pack("!IHBB16s16s", 0x60000000, len(ext) + len(seg), first if first is not None else proto, 64,
                       socket.inet_pton(socket.AF_INET6, src), socket.inet_pton(socket.AF_INET6, dst)) + ext + seg


def pseudo(src, dst, proto, seg):
    if ":" in src:
        return (socket.inet_pton(socket.AF_INET6, src) + socket.inet_pton(socket.AF_INET6, dst) +
                struct.pack("!IxxxB", len(seg), proto))
    return socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!xBH", proto, len(seg))


def tcp(src, dst, sport, dport, flags, payload=b"", options=b""):
    off = (20 + len(options)) // 4
    seg = struct.pack("!HHIIBBHHH", sport, dport, 1000, 2000, off << 4, flags, 64240, 0, 0) + options + payload
    c = csum(pseudo(src, dst, 6, seg))
    return seg[:16] + struct.pack("!H", c) + seg[18:]


def udp(src, dst, sport, dport, payload, checksum=True):
    seg = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    if checksum:
        c = csum(pseudo(src, dst, 17, seg)) or 0xFFFF
        seg = seg[:6] + struct.pack("!H", c) + seg[8:]
    return seg


def main(out):
    os.makedirs(out, exist_ok=True)
    a, b = "10.10.0.10", "203.0.113.7"
    a6, b6 = "fd00::10", "2001:db8::7"
    dns = struct.pack("!HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0) + b"\x03web\x04test\x00\x00\x01\x00\x01"
    mss = b"\x02\x04\x05\xb4\x01\x03\x03\x07"
    seeds = {
        "tcp4_syn": ip4(a, b, 6, tcp(a, b, 50000, 443, 0x02, options=mss)),
        "tcp4_data": ip4(a, b, 6, tcp(a, b, 50000, 443, 0x18, b"GET / HTTP/1.1\r\n\r\n")),
        "tcp4_options": ip4(a, b, 6, tcp(a, b, 50000, 443, 0x11), options=b"\x01\x01\x01\x00"),
        "tcp6_syn": ip6(a6, b6, 6, tcp(a6, b6, 50000, 443, 0x02, options=mss)),
        "tcp6_ext": ip6(a6, b6, 6, tcp(a6, b6, 50000, 443, 0x10, b"x"), ext=bytes([60, 0]) + b"\x01\x04\0\0\0\0", first=0),
        "udp4_dns": ip4(a, "10.10.0.2", 17, udp(a, "10.10.0.2", 50000, 53, dns)),
        "udp4_nocsum": ip4(a, b, 17, udp(a, b, 40000, 7, b"echo", checksum=False)),
        "udp6": ip6(a6, b6, 17, udp(a6, b6, 40000, 7, b"echo")),
        "icmp4": ip4(a, b, 1, b"\x08\x00\xf7\xff\x00\x00\x00\x00"),
        "icmp6": ip6(a6, b6, 58, b"\x80\x00\x00\x00\x00\x01\x00\x01"),
        "frag4": ip4(a, b, 17, udp(a, b, 1, 2, b"x" * 32), frag=0x2000),
        "frag6": ip6(a6, b6, 17, udp(a6, b6, 1, 2, b"x" * 32), ext=bytes([17, 0, 0, 1]) + b"\0\0\0\1", first=44),
        "version5": b"\x55" + ip4(a, b, 6, tcp(a, b, 1, 2, 0x02))[1:],
        "cut": ip4(a, b, 6, tcp(a, b, 1, 2, 0x02))[:30],
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
