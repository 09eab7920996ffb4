#!/usr/bin/env python3
"""Writes the seed corpus of the tls_record_loop fuzz target: the records the
record-loop tests feed, plain and sealed (Debian's python3-cryptography) under
the target's fixed TLS 1.3 secret. Run from the repository root."""
import hashlib
import hmac
import os
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

OUT = "fuzz/corpus/tls_record_loop"
TLS13, TRAFFIC, KEYS = 1, 2, 4


def expand_label(secret, label, length):
    full = b"tls13 " + label
    info = length.to_bytes(2, "big") + bytes([len(full)]) + full + b"\x00"
    out, t, i = b"", b"", 1
    while len(out) < length:
        t = hmac.new(secret, t + info + bytes([i]), hashlib.sha256).digest()
        out, i = out + t, i + 1
    return out[:length]


SECRET = bytes([0x0B]) * 32
KEY, IV = expand_label(SECRET, b"key", 16), expand_label(SECRET, b"iv", 12)


def record(ctype, payload, version=0x0303):
    return bytes([ctype]) + version.to_bytes(2, "big") + len(payload).to_bytes(2, "big") + payload


def sealed(seq, ctype, plaintext, pad=0):
    inner = plaintext + bytes([ctype]) + bytes(pad)
    header = bytes([0x17, 3, 3]) + (len(inner) + 16).to_bytes(2, "big")
    nonce = IV[:4] + bytes(a ^ b for a, b in zip(IV[4:], seq.to_bytes(8, "big")))
    return header + AESGCM(KEY).encrypt(nonce, inner, header)


DONE = bytes.fromhex("0e000000")
FIN = bytes.fromhex("1400000c000102030405060708090a0b")

seeds = {
    "joined_messages": (0, 255, record(22, DONE + FIN)),
    "split_message": (0, 7, record(22, FIN[:3]) + record(22, FIN[3:9]) + record(22, FIN[9:])),
    "content_type_25": (0, 255, bytes([25])),
    "version_0400": (0, 255, record(23, b"\x00", 0x0400)),
    "version_0399": (TRAFFIC, 255, record(23, b"v", 0x0399)),
    "empty_handshake": (0, 255, record(22, b"")),
    "payload_18431": (TRAFFIC, 255, record(23, bytes(18431))),
    "payload_18432": (0, 255, record(23, bytes(18432))),
    "alert_inside_split_message": (0, 255, record(22, FIN[:5]) + record(21, b"\x01\x00")),
    "declares_65536": (0, 255, record(22, bytes.fromhex("14010000"))),
    "empty_records": (TRAFFIC, 255, record(23, b"") * 32 + record(23, b"x") + record(23, b"") * 33),
    "warnings": (0, 255, record(21, b"\x01\x28") * 5),
    "tls13_warning": (TLS13, 255, record(21, b"\x01\x28") + record(21, b"\x01\x5a")),
    "ccs_allowance": (TLS13, 255, record(20, b"\x01") * 3),
    "ccs_byte_2": (TLS13, 255, record(20, b"\x02")),
    "fatal_alert": (0, 255, record(21, b"\x02\x28")),
    "alert_level_3": (0, 255, record(21, b"\x03\x28")),
    "alert_three_bytes": (0, 255, record(21, b"\x01\x00\x00")),
    "hello_requests": (TRAFFIC, 255, record(22, bytes(4)) * 2),
    "close_notify_discards": (TRAFFIC, 255, record(23, b"one") + record(21, b"\x01\x00") + record(23, b"two")),
    "fatal_close_notify": (TRAFFIC, 255, record(21, b"\x02\x00")),
    "sealed_handshake": (TLS13 | KEYS, 255, record(21, b"\x01\x5a") + sealed(0, 22, DONE + FIN)),
    "sealed_split_message": (TLS13 | KEYS, 3, sealed(0, 22, FIN[:6]) + sealed(1, 22, FIN[6:])),
    "sealed_data_and_close": (
        TLS13 | TRAFFIC | KEYS, 255,
        sealed(0, 23, b"hello") + sealed(1, 23, b"", 10) + sealed(2, 23, bytes(16384)) + sealed(3, 21, b"\x01\x00")),
    "sealed_oversized": (TLS13 | TRAFFIC | KEYS, 255, sealed(0, 23, bytes(16385))),
    "sealed_forged": (TLS13 | TRAFFIC | KEYS, 255, sealed(0, 23, b"data")[:-1] + b"\x00"),
    "sealed_wrong_sequence": (TLS13 | TRAFFIC | KEYS, 255, sealed(1, 23, b"data")),
    "sealed_all_padding": (TLS13 | TRAFFIC | KEYS, 255, sealed(0, 0, b"", 20)),
}

os.makedirs(OUT, exist_ok=True)
for name, (flags, step, wire) in seeds.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(bytes([flags, step]) + wire)
