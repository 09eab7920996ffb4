#!/usr/bin/env python3
"""Seals TLS records with Debian's python3-cryptography, as an independent
reference for our record protection. Prints one case per line:
version cipher seq key iv explicit type plaintext payload (hex fields; '-'
for an empty one)."""
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305


def h(b):
    return b.hex() if b else "-"


def xor_seq(iv, seq):
    s = seq.to_bytes(8, "big")
    return iv[:-8] + bytes(a ^ b for a, b in zip(iv[-8:], s))


def aead(cipher, key):
    return ChaCha20Poly1305(key) if cipher == "chacha" else AESGCM(key)


def seal13(cipher, key, iv, seq, ctype, plaintext, pad=0):
    inner = plaintext + bytes([ctype]) + bytes(pad)
    aad = bytes([0x17, 3, 3]) + (len(inner) + 16).to_bytes(2, "big")
    return aead(cipher, key).encrypt(xor_seq(iv, seq), inner, aad)


def seal12(cipher, key, iv, explicit, seq, ctype, plaintext):
    aad = seq.to_bytes(8, "big") + bytes([ctype, 3, 3]) + len(plaintext).to_bytes(2, "big")
    if cipher == "chacha":
        return aead(cipher, key).encrypt(xor_seq(iv, seq), plaintext, aad)
    nonce_tail = xor_seq(explicit, seq)  # 8 bytes: key-block material XOR seq
    return nonce_tail + aead(cipher, key).encrypt(iv + nonce_tail, plaintext, aad)


KEYLEN = {"aes128": 16, "aes256": 32, "chacha": 32}
out = []
for cipher in ("aes128", "aes256", "chacha"):
    key = bytes((7 * i + 3) % 256 for i in range(KEYLEN[cipher]))
    iv13 = bytes(range(0xa0, 0xac))
    for seq, ctype, pt in ((0, 23, b"hello"), (1, 22, b"\x14\x00\x00\x00"), (0x0102030405060708, 21, b"\x01\x00"),
                           (7, 23, b""), (2, 23, bytes(range(256)) * 4)):
        out.append(("13", cipher, seq, key, iv13, b"", ctype, pt, seal13(cipher, key, iv13, seq, ctype, pt)))
    # Padding zeros after the type byte are stripped on receipt.
    out.append(("13pad", cipher, 3, key, iv13, b"", 23, b"abc", seal13(cipher, key, iv13, 3, 23, b"abc", pad=9)))
    iv12 = bytes([0x11, 0x22, 0x33, 0x44]) if cipher != "chacha" else bytes(range(0x30, 0x3c))
    explicit = bytes(range(0xe0, 0xe8)) if cipher != "chacha" else b""
    for seq, ctype, pt in ((0, 23, b"hello"), (1, 23, b"world!"), (0xfffffffffffffffe, 22, b"x" * 100), (5, 23, b"")):
        out.append(("12", cipher, seq, key, iv12, explicit, ctype, pt, seal12(cipher, key, iv12, explicit, seq, ctype, pt)))

for v, cipher, seq, key, iv, explicit, ctype, pt, payload in out:
    print(v, cipher, seq, h(key), h(iv), h(explicit), ctype, h(pt), h(payload))
sys.stdout.flush()
