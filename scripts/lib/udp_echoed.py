"""Sends one datagram to 127.0.0.1:PORT until the same bytes come back.

    python3 udp_echoed.py PORT TEXT

Tries for up to 10 seconds (a datagram every half second); exits 0 once the
text came back, 1 otherwise.
"""
import socket
import sys
import time

port, text = int(sys.argv[1]), sys.argv[2].encode()
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(0.5)
end = time.monotonic() + 10
while time.monotonic() < end:
    s.sendto(text, ("127.0.0.1", port))
    try:
        if s.recv(65535) == text:
            sys.exit(0)
    except socket.timeout:
        pass
sys.exit(1)
