#!/usr/bin/env python3
"""Writes the TLS 1.2 seeds of the client-handshake fuzz target from the
captured handshakes in tests/data/tls: the server's messages up to
ServerHelloDone as records, whole and cut differently, and a few edited
ones (explicit curve, bytes after the signature, a ticket and a
ChangeCipherSpec where the flight ends). The first byte of a seed sets the
read size (byte + 1)."""
import pathlib

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "fuzz" / "corpus" / "tls_client_handshake"


def server_messages(name):
    msgs = []
    for line in (ROOT / "tests" / "data" / "tls" / name).read_text().splitlines():
        direction, _version, kind, hexbytes = line.split()
        if direction == "s2c":
            msgs.append((kind, bytes.fromhex(hexbytes)))
        if kind == "ServerHelloDone":
            break
    return msgs


def record(payload, content_type=22):
    return bytes([content_type, 3, 3]) + len(payload).to_bytes(2, "big") + payload


def seed(name, read_size, body):
    (OUT / name).write_bytes(bytes([read_size - 1]) + body)


def main():
    ecdhe = server_messages("tls12_ecdhe.txt")
    flight = [m for _, m in ecdhe]
    seed("tls12_flight", 256, b"".join(record(m) for m in flight))
    seed("tls12_flight_one_record", 256, record(b"".join(flight)))
    seed("tls12_flight_small_reads", 7, b"".join(record(m) for m in flight))
    # The server key exchange edited: an explicit curve, then a stray byte.
    edited = []
    for kind, m in ecdhe:
        if kind == "ServerKeyExchange":
            explicit = m[:4] + b"\x01" + m[5:]
            edited.append(explicit)
        else:
            edited.append(m)
    seed("tls12_explicit_curve", 256, b"".join(record(m) for m in edited))
    trailing = []
    for kind, m in ecdhe:
        if kind == "ServerKeyExchange":
            body = m[4:] + b"\x00"
            m = m[:1] + len(body).to_bytes(3, "big") + body
        trailing.append(m)
    seed("tls12_kx_trailing_byte", 256, b"".join(record(m) for m in trailing))
    # Hello, then a ticket and a ChangeCipherSpec where the certificate goes.
    hello = flight[0]
    ticket = bytes([4, 0, 0, 10, 0, 0, 0x0e, 0x10, 0, 4, 1, 2, 3, 4])
    seed("tls12_ticket_too_early", 256, record(hello) + record(ticket) + record(b"\x01", 20))
    dhe = [m for _, m in server_messages("tls12_dhe.txt")]
    seed("tls12_dhe_flight", 256, b"".join(record(m) for m in dhe))


if __name__ == "__main__":
    main()
