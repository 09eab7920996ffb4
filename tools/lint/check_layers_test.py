#!/usr/bin/env python3
"""The layer lint on small planted trees: it passes an include down the order
and fails one that goes up, sideways to a peer, or into an unlisted folder."""
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import check_layers  # noqa: E402


def tree(files):
    root = tempfile.TemporaryDirectory()
    for name, text in files.items():
        p = Path(root.name) / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)
    return root


class LayerLint(unittest.TestCase):
    def faults(self, files):
        with tree(files) as root:
            return check_layers.check(root)

    def test_cases(self):
        cases = [
            # (what, files, expected fault fragments; empty means clean)
            ("down the core order", {
                "core/engine/run.cpp": '#include "core/inbound/setup.h"\n#include "core/context/state.h"\n',
                "core/inbound/setup.h": '#include "core/proxy/relay.h"\n#include <vector>\n',
                "core/acl/route.cpp": '#include "core/context/context.h"\n#include "core/dns/bare_resolve.h"\n',
                "core/context/context.h": '#include "core/relay/connect_opts.h"\n#include "base/error.h"\n',
                "core/relay/tcp.h": '#include "core/common/address.h"\n',
            }, []),
            ("own folder, by path and by plain name", {
                "core/proxy/relay.cpp": '#include "core/proxy/relay.h"\n#include "relay.h"\n',
            }, []),
            ("back-include from the records to the top", {
                "core/context/state.h": '#include "core/engine/run.h"\n',
            }, ["core/context/state.h:1", "a higher layer"]),
            ("between peers", {
                "core/outbound/connect.cpp": '\n#include "core/acl/route.h"\n',
            }, ["core/outbound/connect.cpp:2", "a peer"]),
            ("a back-include in a test beside the code", {
                "core/acl/load_test.cpp": '#include "core/engine/engine.h"\n',
            }, ["core/acl/load_test.cpp:1"]),
            ("a plain name resolves to its own folder", {
                "core/common/address.h": '#include "tcp.h"\n',
            }, []),
            ("a folder missing from the order", {
                "core/newthing/x.h": '#include "core/common/address.h"\n',
            }, ["core/newthing is not in the layer order"]),
            ("inside tls", {
                "tls/msgs/codec.h": '#include "tls/client/config.h"\n',
            }, ["tls/msgs may not include tls/client"]),
            ("files directly in tls/ sit at its bottom", {
                "tls/enums.h": '#include "tls/msgs/codec.h"\n',
                "tls/msgs/codec.h": '#include "tls/enums.h"\n',
            }, ["tls/enums.h:1"]),
            ("between modules", {
                "tls/client/conn.cpp": '#include "core/common/address.h"\n',
                "core/relay/sys.cpp": '#include "platform/net.h"\n#include "tls/stream/stream.h"\n',
            }, ["tls may not include core"]),
            ("tests, benchmarks and fuzz targets are free", {
                "tests/x/y_test.cpp": '#include "service/pipe.h"\n#include "core/engine/engine.h"\n',
                "bench/b.cpp": '#include "tools/x.h"\n',
            }, []),
        ]
        for what, files, expected in cases:
            with self.subTest(what):
                found = self.faults(files)
                if not expected:
                    self.assertEqual(found, [])
                else:
                    self.assertEqual(len(found), 1, found)
                    for fragment in expected:
                        self.assertIn(fragment, found[0])

    def test_exit_status(self):
        with tree({"core/context/state.h": '#include "core/engine/run.h"\n'}) as root:
            self.assertEqual(check_layers.main(["check_layers.py", root]), 1)
        with tree({"core/engine/run.h": '#include "core/context/state.h"\n'}) as root:
            self.assertEqual(check_layers.main(["check_layers.py", root]), 0)


if __name__ == "__main__":
    unittest.main()
