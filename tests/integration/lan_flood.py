#!/usr/bin/python3
"""A clinic network turned against the hub, and this computer's view of it.

    lan_flood.py attack HOST PORT SECONDS KIND ADDRESS...
        From each ADDRESS, keeps as many connections to HOST:PORT open as the
        hub lets one computer hold, opening again whatever the hub closes,
        until SECONDS have passed. KIND "idle" sends nothing on them; KIND
        "slow" sends a request whose body never ends, a little faster than
        the slowest body the hub puts up with. Prints a JSON summary.

    lan_flood.py poll PORT SECONDS PATH...
        Asks 127.0.0.1:PORT for each PATH in turn, a new connection each time,
        until SECONDS have passed; prints a JSON object of each path's
        latencies in milliseconds and the failures.
"""

import http.client
import json
import resource
import selectors
import socket
import sys
import time

# What one computer may hold open at once (the hub's cap per address).
CONNECTIONS_PER_ADDRESS = 256
# New connections per second, for all of this process's addresses: enough to
# refill what the hub closes within a few seconds, without spinning.
OPENS_PER_SECOND = 1000
# A slow body announces this much and sends TRICKLE_BYTES every
# TRICKLE_SECONDS: a little above the hub's minimum body rate (1 KiB/s), so
# the hub has to keep it, and its upstream connection, for good.
SLOW_BODY_LENGTH = 1 << 20
TRICKLE_BYTES = 1100
TRICKLE_SECONDS = 1.0
# How often the loop looks at its sockets and clocks.
ROUND_SECONDS = 0.05
# The poll's wait for an answer, and its pause between requests.
POLL_TIMEOUT_SECONDS = 5
POLL_PAUSE_SECONDS = 0.05


class Flood:
    def __init__(self, host, port, kind, addresses):
        self.target = (host, port)
        self.kind = kind
        self.open = {address: 0 for address in addresses}
        self.selector = selectors.DefaultSelector()
        self.sockets = {}  # socket -> (address, when it sends next; None: not connected yet)
        self.head = (f"POST /api/auth/v1/token?grant_type=password HTTP/1.1\r\nHost: {host}:{port}\r\n"
                     f"Content-Type: application/json\r\nContent-Length: {SLOW_BODY_LENGTH}\r\n\r\n"
                     ).encode()
        self.opened = self.closed_by_hub = self.refused = self.sent = self.most_open = 0

    def open_some(self, count):
        for address, held in self.open.items():
            while held < CONNECTIONS_PER_ADDRESS and count > 0:
                count -= 1
                conn = socket.socket()
                conn.setblocking(False)
                conn.bind((address, 0))
                try:
                    conn.connect(self.target)
                except BlockingIOError:
                    pass
                except OSError:
                    conn.close()
                    self.refused += 1
                    continue
                held += 1
                self.opened += 1
                self.sockets[conn] = (address, None)
                self.selector.register(conn, selectors.EVENT_WRITE)
            self.open[address] = held

    def drop(self, conn, by_hub):
        address, _ = self.sockets.pop(conn)
        self.selector.unregister(conn)
        conn.close()
        self.open[address] -= 1
        if by_hub:
            self.closed_by_hub += 1

    def on_ready(self, conn, events):
        address, due = self.sockets[conn]
        if due is None and events & selectors.EVENT_WRITE:
            if conn.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                self.refused += 1
                return self.drop(conn, False)
            self.selector.modify(conn, selectors.EVENT_READ)
            if self.kind == "slow":
                self.send(conn, self.head)
            self.sockets[conn] = (address, time.monotonic() + TRICKLE_SECONDS)
            return None
        # Closed, or answered (which ends what it was there for): either way
        # the hub is done with it.
        try:
            conn.recv(65536)
        except OSError:
            pass
        self.drop(conn, True)
        return None

    def send(self, conn, data):
        try:
            self.sent += conn.send(data)
        except OSError:
            pass

    def trickle(self, now):
        piece = b" " * TRICKLE_BYTES
        for conn, (address, due) in list(self.sockets.items()):
            if due is not None and due <= now:
                self.send(conn, piece)
                self.sockets[conn] = (address, due + TRICKLE_SECONDS)

    def run(self, seconds):
        end = time.monotonic() + seconds
        last = time.monotonic()
        credit = 0.0
        while (now := time.monotonic()) < end:
            credit = min(credit + (now - last) * OPENS_PER_SECOND, OPENS_PER_SECOND)
            last = now
            if credit >= 1:
                self.open_some(int(credit))
                credit -= int(credit)
            for key, events in self.selector.select(timeout=ROUND_SECONDS):
                if key.fileobj in self.sockets:
                    self.on_ready(key.fileobj, events)
            if self.kind == "slow":
                self.trickle(time.monotonic())
            self.most_open = max(self.most_open, len(self.sockets))
        return {"kind": self.kind, "opened": self.opened, "most_open": self.most_open,
                "closed_by_hub": self.closed_by_hub, "refused": self.refused, "sent": self.sent}


def attack(host, port, seconds, kind, addresses):
    wanted = len(addresses) * CONNECTIONS_PER_ADDRESS + 64
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    flood = Flood(host, port, kind, addresses)
    print(json.dumps(flood.run(seconds)), flush=True)


def poll(port, seconds, paths):
    latencies = {path: [] for path in paths}
    failures = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for path in paths:
            started = time.monotonic()
            try:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=POLL_TIMEOUT_SECONDS)
                conn.request("GET", path)
                answer = conn.getresponse()
                answer.read()
                conn.close()
                if answer.status != 200:
                    failures.append(f"{path}: status {answer.status}")
            except OSError as error:
                failures.append(f"{path}: {error}")
            latencies[path].append((time.monotonic() - started) * 1000)
            time.sleep(POLL_PAUSE_SECONDS)
    print(json.dumps({"latencies": latencies, "failures": failures}), flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "attack":
        attack(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5], sys.argv[6:])
    else:
        poll(int(sys.argv[2]), float(sys.argv[3]), sys.argv[4:])
