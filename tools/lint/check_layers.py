#!/usr/bin/env python3
"""Checks that every quoted include follows the layer order of the tree.

The code is layered so that a reader can hold one layer at a time: a file
may include its own folder and the layers below it, never a layer above it
and never a peer on its own rank (peers stay independent, so either can be
read, tested and changed without the other). The order is the tables below,
top first; the same rule holds between the top-level modules, inside
`core/`, inside `tls/`, inside `app/` and, one level further down, inside
`app/core/`. Tables nest by path: two files in the same folder of a table
are compared by the table of that folder, when it has one.

A folder that is missing from its table is an error too, so that a new
folder gets its place in the order when it is added. Tests, benchmarks and
fuzz targets outside the module folders may include anything.

Usage: check_layers.py ROOT    (exit status 1 and one line per fault)
"""
import re
import sys
from pathlib import Path

# Each table lists ranks from the top down; a rank is a set of peer folders.
MODULES = [
    {"tools"},                    # programs that drive the service or the application
    {"app"},
    {"service"},
    {"backend_link"},
    {"core"},
    {"tls"},
    {"platform"},
    {"base"},
]
# Layer tables by folder path, relative to the root.
LAYERS = {
    "core": [
        {"engine"},               # start, stop, the run and its tasks
        {"inbound"},              # listeners and the handshakes of local clients
        {"proxy"},                # route and connect, the counted relay, latency test
        {"outbound", "acl"},      # line protocols; rule files and the route decision
        {"context"},              # the records every task reads
        {"dns"},                  # message codec, resolvers, fake addresses; DNS over HTTPS uses common/http
        {"relay"},                # sockets and connect options
        {"common", "crypto"},
    ],
    "tls": [
        {"stream"},               # the asynchronous adapter over a connection
        {"client"},               # configuration, handshake states, the connection
        {"webpki"},               # server certificate verification
        {"keys"},                 # the TLS 1.2 key block and the TLS 1.3 key schedule
        {"record_layer"},         # record buffers and the state both directions share
        {"crypto"},               # providers, suites, key exchange, signing, plug-in interfaces
        {"error"},                # the TLS error and its kinds
        {"msgs"},                 # message and record codec
        {""},                     # files directly in tls/: enums, names, message faults
    ],
    "app": [
        {""},                     # main.cpp: the program's entry
        {"shell"},                # the window, the QML wiring, the screenshot harness
        {"qml"},                  # the screens (no C++; listed for its place in the order)
        {"core"},                 # all behaviour, on QtCore and QtNetwork only
        {"bridge"},               # the native bridge: its interface, the pipe-backed side, the fake
    ],
    "app/core": [
        {"pages"},                # the page models: sign-in, account, lines, connect, market, work orders
        {"ui"},                   # the root, the router and route parameters, notices, texts
        {"state"},                # what the pages share: account, connection, engine settings, packages
        {"backend"},              # API client, host failover, HTTP exchange, site settings
        {"local"},                # the settings file, values fixed at start-up, what is kept on disk
        {"util"},                 # logging, time limits, base64, ordered JSON, enums, records
        {""},                     # pch.h: Qt headers only
    ],
}
EXEMPT = {"tests", "bench", "fuzz", "cmake", "scripts", "build", ".git"}
SUFFIXES = {".h", ".cpp", ".hpp"}
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]+"([^"]+)"', re.M)


def rank_of(table, name):
    for i, peers in enumerate(table):
        if name in peers:
            return i
    return None


def folder_at(parts, depth):
    """The folder a path sits in at `depth`, or "" for a file directly there."""
    return parts[depth] if len(parts) > depth + 1 else ""


def check_edge(src, dst):
    """A fault text when the file at src (parts) may not include dst (parts)."""
    sm, dm = src[0], dst[0]
    if sm != dm:
        rs, rd = rank_of(MODULES, sm), rank_of(MODULES, dm)
        if rd is None:
            return None  # a system or generated header that happens to be quoted
        if rs is None:
            return f"module {sm} is not in the module order"
        if rd <= rs:
            return f"{sm} may not include {dm} ({'a peer' if rd == rs else 'a higher module'})"
        return None
    # Walk down while both files stay in one folder that has a table of its
    # own; the first folders in which they part are compared by that table.
    depth = 1
    while True:
        scope = "/".join(src[:depth])
        table = LAYERS.get(scope)
        if table is None:
            return None
        sl, dl = folder_at(src, depth), folder_at(dst, depth)
        if sl == dl:
            if sl == "":
                return None
            depth += 1
            continue
        rs, rd = rank_of(table, sl), rank_of(table, dl)
        for name, r in ((sl, rs), (dl, rd)):
            if r is None:
                return f"folder {scope}/{name} is not in the layer order of {scope}/"
        if rd <= rs:
            kind = "a peer" if rd == rs else "a higher layer"
            return f"{scope}/{sl or '.'} may not include {scope}/{dl or '.'} ({kind})"
        return None


def check(root):
    root = Path(root)
    faults = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in SUFFIXES or not path.is_file():
            continue
        rel = path.relative_to(root)
        if rel.parts[0] in EXEMPT or rank_of(MODULES, rel.parts[0]) is None:
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for m in INCLUDE.finditer(text):
            target = m.group(1)
            if "/" not in target:
                target_parts = rel.parent.parts + (target,)
            else:
                target_parts = Path(target).parts
            fault = check_edge(rel.parts, target_parts)
            if fault:
                line = text.count("\n", 0, m.start()) + 1
                faults.append(f"{rel}:{line}: includes \"{m.group(1)}\": {fault}")
    return faults


def main(argv):
    root = argv[1] if len(argv) > 1 else "."
    faults = check(root)
    for f in faults:
        print(f)
    if faults:
        print(f"{len(faults)} include(s) against the layer order (tools/lint/check_layers.py)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
