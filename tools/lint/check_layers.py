#!/usr/bin/env python3
"""Checks that every quoted include follows the layer order of the tree.

The code is layered so that a reader can hold one layer at a time: a file
may include its own folder and the layers below it, never a layer above it
and never a peer on its own rank (peers stay independent, so either can be
read, tested and changed without the other). The order is the table below,
top first; the same rule holds between the top-level modules, inside
`core/` and inside `tls/`.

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
LAYERS = {
    "core": [
        {"engine"},               # start, stop, the run and its tasks
        {"inbound"},              # listeners and the handshakes of local clients
        {"proxy"},                # route and connect, the counted relay, latency test
        {"outbound", "acl"},      # line protocols; rule files and the route decision
        {"context"},              # the records every task reads
        {"relay"},                # sockets and connect options
        {"dns"},                  # resolvers; DNS over HTTPS uses common/http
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
}
EXEMPT = {"tests", "bench", "fuzz", "cmake", "scripts", "build", ".git"}
SUFFIXES = {".h", ".cpp", ".hpp"}
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]+"([^"]+)"', re.M)


def rank_of(table, name):
    for i, peers in enumerate(table):
        if name in peers:
            return i
    return None


def place(rel_parts):
    """(module, layer) of a path given as parts relative to the root."""
    module = rel_parts[0]
    layer = None
    if module in LAYERS:
        layer = rel_parts[1] if len(rel_parts) > 2 else ""
    return module, layer


def check_edge(src, dst):
    """A fault text when the file at src (parts) may not include dst (parts)."""
    (sm, sl), (dm, dl) = place(src), place(dst)
    if sm != dm:
        rs, rd = rank_of(MODULES, sm), rank_of(MODULES, dm)
        if rd is None:
            return None  # a system or generated header that happens to be quoted
        if rs is None:
            return f"module {sm} is not in the module order"
        if rd <= rs:
            return f"{sm} may not include {dm} ({'a peer' if rd == rs else 'a higher module'})"
        return None
    if sl is None or sl == dl:
        return None
    table = LAYERS[sm]
    rs, rd = rank_of(table, sl), rank_of(table, dl)
    for name, r in ((sl, rs), (dl, rd)):
        if r is None:
            return f"folder {sm}/{name} is not in the layer order of {sm}/"
    if rd <= rs:
        kind = "a peer" if rd == rs else "a higher layer"
        return f"{sm}/{sl or '.'} may not include {sm}/{dl or '.'} ({kind})"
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
