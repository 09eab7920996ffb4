#!/usr/bin/env python3
"""The layer lint on small planted trees: it passes an include down the order
and fails one that goes up, sideways to a peer, or into an unlisted folder,
with the nested tables of app/ and app/core/ chosen by where two paths part."""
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
            ("down the app order, through the nested core table", {
                "app/main.cpp": '#include "app/shell/application.h"\n#include "app/core/util/app_log.h"\n',
                "app/shell/application.h": '#include "app/core/pages/sign_in.h"\n',
                "app/core/pages/sign_in.cpp": '#include "app/core/pages/sign_in.h"\n#include "app/core/ui/app_root.h"\n'
                                              '#include "app/bridge/native_bridge.h"\n#include "service/frame_io.h"\n',
                "app/core/ui/app_root.h": '#include "app/core/state/holders.h"\n',
                "app/core/state/holders.h": '#include "app/core/backend/site_config.h"\n',
                "app/core/backend/host_failover.h": '#include "app/core/local/preferences.h"\n',
                "app/core/local/preferences.h": '#include "app/core/util/app_log.h"\n#include "secret_store.h"\n',
            }, []),
            ("up inside app/core", {
                "app/core/backend/site_config.cpp": '#include "app/core/state/holders.h"\n',
            }, ["app/core/backend/site_config.cpp:1", "app/core/backend may not include app/core/state", "a higher layer"]),
            ("up between app's own folders, judged by the app table", {
                "app/core/pages/sign_in.cpp": '#include "app/shell/window.h"\n',
            }, ["app/core may not include app/shell"]),
            ("app/core's bottom: a file directly in app/core includes nothing of its folders", {
                "app/core/pch.h": '#include "app/core/util/enums.h"\n',
            }, ["app/core/. may not include app/core/util"]),
            ("a folder missing from the app/core order", {
                "app/core/widgets/x.h": '#include "app/core/util/enums.h"\n',
            }, ["app/core/widgets is not in the layer order of app/core/"]),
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
