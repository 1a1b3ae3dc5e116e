#!/usr/bin/python3
"""Another user of the computer trying to reach the clinic database.

    db_intruder.py poll SOCKET_DIR PORT
        Every 20 ms, tries to log in as "postgres" with no password over the
        Unix socket in SOCKET_DIR, 127.0.0.1 and ::1, until SIGTERM. Prints
        "in <where>" for every login the server let through without a
        password, then "attempts <n>" at the end.

    db_intruder.py flood PORT COUNT
        Opens up to COUNT connections to 127.0.0.1:PORT (fewer when the server
        refuses one) that start logging in as "postgres" and never answer the
        password challenge, so that each holds a server slot; prints
        "holding <n>" and keeps them until SIGTERM.
"""

import signal
import socket
import struct
import sys
import time

POLL_SECONDS = 0.02
CONNECT_SECONDS = 0.5


def startup_packet(user):
    body = struct.pack("!I", 196608)  # protocol 3.0
    for name, value in (("user", user), ("database", "postgres")):
        body += name.encode() + b"\0" + value.encode() + b"\0"
    body += b"\0"
    return struct.pack("!I", len(body) + 4) + body


def read_exact(conn, size):
    data = b""
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def logged_in(family, address):
    """True when the server answers the start-up with AuthenticationOk."""
    try:
        with socket.socket(family, socket.SOCK_STREAM) as conn:
            conn.settimeout(CONNECT_SECONDS)
            conn.connect(address)
            conn.sendall(startup_packet("postgres"))
            kind, length = struct.unpack("!cI", read_exact(conn, 5))
            body = read_exact(conn, length - 4)
            return kind == b"R" and struct.unpack("!I", body[:4])[0] == 0
    except OSError:
        return False


def poll(socket_dir, port):
    targets = [
        ("socket", socket.AF_UNIX, f"{socket_dir.rstrip('/')}/.s.PGSQL.{port}"),
        ("127.0.0.1", socket.AF_INET, ("127.0.0.1", port)),
        ("::1", socket.AF_INET6, ("::1", port, 0, 0)),
    ]
    attempts = 0
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    while not stopping:
        for name, family, address in targets:
            attempts += 1
            if logged_in(family, address):
                print("in", name, flush=True)
        time.sleep(POLL_SECONDS)
    print("attempts", attempts, flush=True)


def flood(port, count):
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM])
    held = []
    for _ in range(count):
        conn = socket.create_connection(("127.0.0.1", port), timeout=5)
        conn.sendall(startup_packet("postgres"))
        # The password challenge: this connection holds a slot. An error
        # instead: every slot is taken.
        if read_exact(conn, 5)[:1] != b"R":
            conn.close()
            break
        held.append(conn)
    print("holding", len(held), flush=True)
    signal.sigwait([signal.SIGTERM])


if __name__ == "__main__":
    if sys.argv[1] == "poll":
        poll(sys.argv[2], int(sys.argv[3]))
    else:
        flood(int(sys.argv[2]), int(sys.argv[3]))
