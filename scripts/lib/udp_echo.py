"""A UDP echo service on 127.0.0.1: every datagram goes back to its sender.

    python3 udp_echo.py [--port PORT] [--who NAME] [--idle SECONDS] [--show-sources]

Binds PORT (0, the default, takes a free one) and prints "READY PORT" once it
listens. A port it cannot bind ends it with "NAME: the echo service cannot use
UDP port PORT on 127.0.0.1: REASON". With --idle it ends after that many
seconds without a datagram. With --show-sources it prints one line per
datagram, "from ADDRESS:PORT N bytes", so you see each peer as your server
would.
"""
import argparse
import socket
import sys

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, default=0)
parser.add_argument("--who", default="udp_echo")
parser.add_argument("--idle", type=float)
parser.add_argument("--show-sources", action="store_true")
args = parser.parse_args()

s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
try:
    s.bind(("127.0.0.1", args.port))
except OSError as e:
    sys.exit("%s: the echo service cannot use UDP port %s on 127.0.0.1: %s" % (args.who, args.port, e.strerror))
print("READY", s.getsockname()[1], flush=True)
s.settimeout(args.idle)
try:
    while True:
        data, peer = s.recvfrom(65535)
        if args.show_sources:
            print("from %s:%d %d bytes" % (peer[0], peer[1], len(data)), flush=True)
        s.sendto(data, peer)
except socket.timeout:
    pass
