#!/usr/bin/env python3
"""Hand check of qm-sandbox: starts it, plays a client and a remote peer on
loopback, and asserts on the answers and on /debug/events.

usage: smoke_test.py PATH/TO/qm-sandbox
"""
import json
import signal
import socket
import subprocess
import sys
import time
import urllib.request

BIN = sys.argv[1]
TOKEN = "tok-1"


def start(*extra):
    proc = subprocess.Popen([BIN, "--tunnel", f"{TOKEN}:0:53640", "--tunnel", "other:0:9",
                             *extra], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    words = proc.stdout.readline().split()
    assert words[0] == "READY", words
    ready = dict(w.split("=", 1) for w in words[1:] if not w.startswith("tunnel="))
    ports = dict(w[len("tunnel="):].rsplit(":", 1) for w in words if w.startswith("tunnel="))
    return proc, int(ready["http"]), {k: int(v) for k, v in ports.items()}


def get(http, path, body=None, timeout=5):
    req = urllib.request.Request(f"http://127.0.0.1:{http}{path}",
                                 data=None if body is None else json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, json.load(r)
    except urllib.error.HTTPError as e:
        return e.code, json.load(e)


def stop(proc):
    t0 = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    rc = proc.wait(timeout=5)
    assert rc == 0, rc
    return time.monotonic() - t0


def udp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(2)
    return s


def main():
    proc, http, ports = start()
    pub = ports[TOKEN]
    relay = ("127.0.0.1", pub)

    assert get(http, "/resolve?name=tunnel.quillmere.net&type=A") == (200, {
        "Status": 0, "Answer": [{"name": "tunnel.quillmere.net.", "type": 1, "TTL": 60,
                                 "data": "127.0.0.1"}]})
    assert get(http, f"/tunnel/status?token={TOKEN}") == (
        200, {"ok": True, "tunnel": {"port": pub, "local_port": 53640}})
    assert get(http, "/tunnel/status?token=nope") == (200, {"ok": False, "error": "Invalid token"})
    assert get(http, "/tunnel/renew", {"token": TOKEN}) == (200, {"ok": True, "expires_in": 86400})
    assert get(http, "/tunnel/renew", {"token": "x"}) == (200, {"ok": False, "error": "Invalid token"})

    client, peer, peer2 = udp(), udp(), udp()
    client.sendto(b"QMHELLO|wrong", relay)
    client.sendto(b"QMHELLO|" + TOKEN.encode(), relay)
    time.sleep(0.1)

    # A remote peer's datagram reaches the client as QMD2 + its address.
    peer.sendto(b"ping", relay)
    data, src = client.recvfrom(70000)
    assert src == relay, src
    pip, pport = peer.getsockname()
    assert data == b"QMD2" + socket.inet_aton(pip) + pport.to_bytes(2, "big") + b"ping", data

    # v2 reply goes back to that peer, from the public port.
    tb = TOKEN.encode()
    client.sendto(b"QMU2" + bytes([len(tb)]) + tb + data[4:10] + b"pong", relay)
    assert peer.recvfrom(100) == (b"pong", relay)
    # v1 reply goes to the last peer seen.
    peer2.sendto(b"hi", relay)
    client.recvfrom(100)
    client.sendto(b"QMU|" + tb + b"|v1", relay)
    assert peer2.recvfrom(100) == (b"v1", relay)
    # Unknown token: dropped.
    client.sendto(b"QMU|bad|x", relay)
    time.sleep(0.2)

    events = get(http, "/debug/events")[1]
    kinds = [e["t"] for e in events]
    assert kinds == ["resolve", "status", "status", "renew", "renew", "drop", "hello",
                     "down", "up", "down", "up", "drop"], kinds
    assert events[6]["from"] == "%s:%d" % client.getsockname() and events[6]["token"] == TOKEN
    assert events[8] == {"t": "up", "v": 2, "tunnel": pub, "remote": f"{pip}:{pport}", "len": 4}
    counts = get(http, "/debug/counts")[1]
    assert counts["by_token"][TOKEN]["renew"] == 1 and counts["hello"] == 1, counts
    print(json.dumps(events, indent=None))

    # The relay moves: the lookup names the new address, which takes the
    # traffic and knows the client; the old one refuses.
    assert get(http, "/debug/move-relay?ip=127.0.0.2", {}) == (200, {"ok": True})
    assert get(http, "/resolve?name=x&type=A")[1]["Answer"][0]["data"] == "127.0.0.2"
    peer.sendto(b"moved", ("127.0.0.2", pub))
    data, src = client.recvfrom(100)
    assert src == ("127.0.0.2", pub) and data.endswith(b"moved"), (src, data)
    client.sendto(b"QMHELLO|" + TOKEN.encode(), ("127.0.0.2", pub))
    time.sleep(0.1)
    assert get(http, "/debug/events")[1][-1]["relay"] == "127.0.0.2"
    assert get(http, "/debug/move-relay?ip=10.0.0.1", {})[0] == 400
    assert get(http, "/debug/doh?fail=1", {})[1] == {"ok": True}
    assert get(http, "/resolve?name=x&type=A")[1] == {"Status": 3}
    get(http, "/debug/doh?fail=0", {})
    assert get(http, "/resolve?name=x&type=A")[1]["Answer"][0]["data"] == "127.0.0.2"
    print("stopped in %.2fs" % stop(proc))

    proc, http, _ = start("--doh-ttl", "none")
    assert "TTL" not in get(http, "/resolve?name=x&type=A")[1]["Answer"][0]
    stop(proc)

    # Fault options.
    proc, http, _ = start("--status-error", "Tunnel expired", "--doh-fail")
    assert get(http, f"/tunnel/status?token={TOKEN}")[1] == {"ok": False, "error": "Tunnel expired"}
    assert get(http, "/resolve?name=x&type=A")[1] == {"Status": 3}
    stop(proc)
    proc, http, _ = start("--invalid-ports", "--http-status", "404")
    assert get(http, f"/tunnel/status?token={TOKEN}")[0] == 404
    stop(proc)
    proc, http, _ = start("--invalid-ports", "--status-delay-ms", "300", "--downstream", "v1")
    t0 = time.monotonic()
    assert get(http, f"/tunnel/status?token={TOKEN}")[1]["tunnel"]["port"] == 0
    assert time.monotonic() - t0 >= 0.3
    stop(proc)

    # A stalled status request does not hold up the stop.
    proc, http, _ = start("--stall")
    s = socket.create_connection(("127.0.0.1", http))
    s.sendall(f"GET /tunnel/status?token={TOKEN} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
    time.sleep(0.3)
    print("stalled sandbox stopped in %.2fs" % stop(proc))

    # The end of stdin stops it when asked.
    proc, http, _ = start("--exit-on-stdin-eof")
    proc.stdin.close()
    assert proc.wait(timeout=5) == 0
    print("ok")


main()
