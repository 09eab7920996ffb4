#!/usr/bin/env python3
"""The main job: start zelmio_service under the service-manager stand-in with
a sample configuration and a freshly generated payload key, drive it through
zelmio-ctl, and print what it reports."""
import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures"))
import servicemgr  # noqa: E402


def line(tag, link, typ="normal", oid=1):
    return json.dumps({"id": oid, "tag": tag, "settings": link, "type": typ, "name": tag, "contry": "zz"})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--service", required=True)
    ap.add_argument("--ctl", required=True)
    args = ap.parse_args()
    if not servicemgr.netns_available():
        print("zelmio-run: user network namespaces are not available here", file=sys.stderr)
        return 1
    svc = servicemgr.Service(args.service)
    print(f"settings: {svc.settings_path} (payload key generated for this run)")
    try:
        svc.start([svc.encrypted_env(), servicemgr.sample_config(proxy_mode=2)])
        if not svc.wait_message("READY=1"):
            print("service did not report READY:", svc.messages, svc.stderr_text(), file=sys.stderr)
            return 1
        print("service status: READY=1")
        svc.wait_pipe().close()
        time.sleep(1.2)

        def ctl(*req, wait=3.0):
            r = subprocess.run([args.ctl, "--pipe", svc.pipe, "--wait", str(wait), *req],
                               capture_output=True, text=True, timeout=60)
            for ev in r.stdout.splitlines():
                print("  event:", ev)
            time.sleep(1.2)

        ss_line = line("hk_1", "ss://YWVzLTI1Ni1nY206cGFzc3dvcmQ@192.0.2.1:8388#demo", "share", 7)
        print("> ping two lines (one unusable)")
        ctl("ping", ss_line + "|" + line("bad_2", "vmess://example"), wait=12)
        print("> start the system-proxy mode with an ss line, then stop it")
        ctl("mode", "2", "start-proxy", ss_line, "pause", "2000", "stop", wait=3)
        print("> stop the service")
        ctl("stop-service", wait=0.5)
        svc.wait_message("STOPPING=1")
        print("service status:", ", ".join(svc.messages), "exit code", svc.wait_exit())
        return 0
    finally:
        svc.stop()


if __name__ == "__main__":
    sys.exit(main())
