"""A soak of the real service: mixed SOCKS traffic, pipe sessions that come
and go, engine restarts and junk input, for a while (10 minutes by default),
with the service's descriptors and resident memory reported at the start and
at the end. Not part of ctest; run it by hand against the release binary:

    cmake --preset release && cmake --build --preset release --target zelmio_service
    python3 tests/soak/soak.py build/release/service/zelmio_service [SECONDS]

It prints one JSON object per phase and exits 1 when the service died or
when descriptors grew by more than a handful between the settled start and
end. Every peer lives in the service's own network namespace.
"""
import json
import os
import random
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "fixtures")
sys.path.insert(0, FIXTURES)
import pipe_codec as pc  # noqa: E402
import servicemgr  # noqa: E402

ECHO_PORT, WEB_PORT = 7007, 8080
LINE = json.dumps({"id": 7, "tag": "hk_1", "settings": "ss://aes-256-gcm:line-password@127.0.0.1:8388",
                   "type": "normal", "name": "n", "contry": "c"})

# The load inside the namespace: clients of every kind in threads, until the
# given end time; prints its counters as JSON.
LOAD = r'''
import json, os, random, socket, struct, sys, threading, time
end = float(sys.argv[1]); echo = int(sys.argv[2]); web = int(sys.argv[3])
counts = {"socks5": 0, "socks4": 0, "http_get": 0, "junk_tcp": 0, "junk_udp": 0, "stalled": 0, "failed": 0}
lock = threading.Lock()
def bump(k):
    with lock: counts[k] += 1
def recv_n(s, n):
    d = b""
    while len(d) < n:
        c = s.recv(n - len(d))
        if not c: raise EOFError
        d += c
    return d
def socks5():
    s = socket.create_connection(("127.0.0.1", 1086), 10)
    try:
        s.sendall(b"\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", echo))
        assert recv_n(s, 2) == b"\x05\x00" and recv_n(s, 10)[1] == 0
        for _ in range(random.randint(1, 8)):
            p = os.urandom(random.randint(1, 65536))
            s.sendall(p)
            assert recv_n(s, len(p)) == p
        s.shutdown(socket.SHUT_WR)
        assert s.recv(1) == b""
    finally:
        s.close()
def socks4():
    s = socket.create_connection(("127.0.0.1", 1086), 10)
    try:
        s.sendall(b"\x04\x01" + struct.pack(">H", echo) + b"\x00\x00\x00\x01soak\x00localhost\x00")
        assert recv_n(s, 8)[1] == 0x5A
        p = os.urandom(random.randint(1, 4096)); s.sendall(p); assert recv_n(s, len(p)) == p
    finally:
        s.close()
def http_get():
    s = socket.create_connection(("127.0.0.1", 1086), 10)
    try:
        s.sendall(b"\x05\x01\x00\x05\x01\x00\x03\x09localhost" + struct.pack(">H", web))
        assert recv_n(s, 2) == b"\x05\x00" and recv_n(s, 10)[1] == 0
        s.sendall(b"GET /page.bin HTTP/1.0\r\nHost: localhost\r\n\r\n")
        data = b""
        while True:
            c = s.recv(65536)
            if not c: break
            data += c
        assert data.startswith(b"HTTP/1.0 200")
    finally:
        s.close()
def junk_tcp():
    s = socket.create_connection(("127.0.0.1", random.choice([1086, 1088])), 10)
    try:
        s.sendall(random.choice([b"\x05", b"\x04", b"G", b"\x16\x03\x01", b""]) + os.urandom(random.randint(0, 600)))
        if random.random() < 0.5:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    finally:
        s.close()
def junk_udp():
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for _ in range(20):
        u.sendto(os.urandom(random.randint(0, 1500)), ("127.0.0.1", random.choice([1053, 1086])))
    u.close()
def stalled():
    # Connects and says nothing: the handshake limit has to let it go.
    s = socket.create_connection(("127.0.0.1", 1086), 10)
    time.sleep(random.uniform(0, 2))
    s.close()
KINDS = [("socks5", socks5, 6), ("socks4", socks4, 2), ("http_get", http_get, 1), ("junk_tcp", junk_tcp, 2),
         ("junk_udp", junk_udp, 1), ("stalled", stalled, 1)]
def worker():
    names = [k for k in KINDS for _ in range(k[2])]
    while time.time() < end:
        name, fn, _ = random.choice(names)
        try:
            fn(); bump(name)
        except Exception:
            # The engine restarts now and then: a refused or cut client is expected.
            bump("failed"); time.sleep(0.05)
threads = [threading.Thread(target=worker) for _ in range(16)]
for t in threads: t.start()
for t in threads: t.join()
print(json.dumps(counts), flush=True)
'''


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def snapshot(svc, phase):
    fds = svc.open_fds()
    return {"phase": phase, "time": round(time.time(), 1), "fds": fds, "rss_kib": rss_kib(svc.proc.pid)}


def settle(svc, seconds=15):
    """Waits until the descriptor count stays put for two seconds."""
    svc.settled_fds(seconds, step=2)


def session(svc):
    s = svc.connect()
    s.settimeout(10)
    return s


def main():
    binary = sys.argv[1]
    duration = float(sys.argv[2]) if len(sys.argv) > 2 else 600
    svc = servicemgr.Service(binary)
    web = os.path.join(svc.dir, "web")
    os.makedirs(web)
    with open(os.path.join(web, "page.bin"), "wb") as f:
        f.write(os.urandom(256 * 1024))
    svc.start([svc.encrypted_env(), servicemgr.sample_config(proxy_mode=2)], stderr_to_file=True)
    assert svc.wait_message("READY=1"), svc.messages
    svc.netns_popen([sys.executable, os.path.join(FIXTURES, "line_servers.py"), "echo", str(ECHO_PORT)])
    svc.netns_popen([sys.executable, "-m", "http.server", str(WEB_PORT), "--bind", "127.0.0.1", "--directory", web])
    assert svc.wait_tcp(ECHO_PORT) and svc.wait_tcp(WEB_PORT)
    s = svc.wait_pipe()
    s.sendall(pc.frame(pc.START_PROXY, LINE))
    assert svc.wait_tcp(1086)
    settle(svc)
    start = snapshot(svc, "start")
    print(json.dumps(start), flush=True)

    end = time.time() + duration
    load = svc.netns_popen([sys.executable, "-c", LOAD, str(end), str(ECHO_PORT), str(WEB_PORT)],
                           stdout=subprocess.PIPE)
    pipe = {"sessions": 1, "restarts": 0, "junk_frames": 0, "refused": 0}
    next_report = time.time() + 60
    while time.time() < end and svc.proc.poll() is None:
        time.sleep(random.uniform(1, 4))
        roll = random.random()
        try:
            if roll < 0.25:
                # An engine restart on the current session.
                s.sendall(pc.frame(pc.STOP_ENGINE) + pc.frame(pc.START_PROXY, LINE))
                pipe["restarts"] += 1
            elif roll < 0.5:
                # Junk on the pipe ends that session; a new client takes over.
                s.sendall(random.choice([os.urandom(random.randint(1, 64)), b"\x00\x00\x00\x01\x07",
                                         b"\xff\xff\xff\xff"]))
                pipe["junk_frames"] += 1
                s.close()
                time.sleep(1.2)
                s = session(svc)
                pipe["sessions"] += 1
            else:
                # The client goes away and comes back, reading what is queued.
                s.close()
                time.sleep(1.2)
                s = session(svc)
                pipe["sessions"] += 1
                s.sendall(pc.frame(pc.SET_PROXY_MODE, 2))
        except OSError:
            pipe["refused"] += 1
            time.sleep(1.2)
            try:
                s = session(svc)
                pipe["sessions"] += 1
            except OSError:
                pass
        if time.time() >= next_report:
            print(json.dumps(snapshot(svc, "during")), flush=True)
            next_report += 60
    counts = load.stdout.readline().decode().strip()
    load.wait(timeout=60)
    alive = svc.proc.poll() is None
    if alive:
        # Leave the engine running, as a user would, and let the stalled
        # and closing connections settle.
        s.sendall(pc.frame(pc.START_PROXY, LINE))
        time.sleep(12)
        settle(svc)
    finish = snapshot(svc, "end") if alive else {"phase": "end", "died": svc.proc.poll()}
    finish["load"] = json.loads(counts) if counts else None
    finish["pipe"] = pipe
    print(json.dumps(finish), flush=True)
    s.close()
    svc.stop()
    if not alive:
        print(svc.stderr_text()[-4000:], file=sys.stderr)
        return 1
    return 0 if finish["fds"] <= start["fds"] + 4 else 1


if __name__ == "__main__":
    sys.exit(main())
