"""The byte pipe a connection becomes after a 101 answer: what the upstream
sent together with its 101 comes first, large streams both ways at once
arrive whole and in order, pipes open at once keep to their own bytes,
either side's close ends the other side's connection, and closing the server
cuts the pipe."""

import hashlib
import socket
import threading
import time

import pytest

from frontdoor_support import BLOCK, Harness, block

STREAM_BLOCKS = 64  # 64 MiB each way
GREETING = b"hello from upstream"
UPGRADE_REQUEST = (b"GET /api/pipe/%s HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\n"
                   b"Upgrade: x-pipe\r\n\r\n")
SWITCH_ANSWER = b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: x-pipe\r\n\r\n"
END_LIMIT_SECONDS = 10
FILL_SECONDS = 1
PIPES_AT_ONCE = 6  # more than the harness's threads: pipes share a thread


class PipeUpstream:
    """Answers each upgrade request with its 101 and a greeting in one
    write; then "/echo" sends back what arrives, "/bye" closes at once and
    "/hold" waits. `ended` is set when a client's side of the pipe ends."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        self.ended = threading.Event()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.talk, args=(conn,), daemon=True).start()

    def talk(self, conn):
        with conn:
            head = b""
            while b"\r\n\r\n" not in head:
                head += conn.recv(4096)
            mode = head.split(b" ")[1].rsplit(b"/", 1)[1]
            conn.sendall(SWITCH_ANSWER + GREETING)
            if mode == b"bye":
                return
            while piece := self.receive(conn):
                if mode == b"echo":
                    conn.sendall(piece)
            self.ended.set()

    @staticmethod
    def receive(conn):
        try:
            return conn.recv(1 << 20)
        except ConnectionResetError:
            return b""

    def stop(self):
        self.listener.close()


@pytest.fixture(scope="module")
def upstream():
    server = PipeUpstream()
    yield server
    server.stop()


@pytest.fixture(scope="module")
def door(upstream):
    harness = Harness(upstream.url, upstream.url, upstream.url)
    yield harness
    harness.stop()


def open_pipe(port, mode):
    """A client connection past the 101, and the bytes read after its header."""
    conn = socket.create_connection(("127.0.0.1", port), timeout=30)
    conn.sendall(UPGRADE_REQUEST % mode)
    received = b""
    while b"\r\n\r\n" not in received:
        piece = conn.recv(65536)
        assert piece, "closed before the 101"
        received += piece
    head, _, rest = received.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 101")
    return conn, rest


def read_exactly(conn, size):
    received = b""
    while len(received) < size:
        piece = conn.recv(size - len(received))
        assert piece, "closed early"
        received += piece
    return received


def read_to_end(conn):
    """Everything the connection still gives, until the hub closes it."""
    conn.settimeout(END_LIMIT_SECONDS)
    received = bytearray()
    try:
        while piece := conn.recv(1 << 20):
            received += piece
    except ConnectionResetError:
        pass
    return bytes(received)


def test_streams_both_ways_at_once_arrive_whole_and_in_order(door):
    conn, first = open_pipe(door.port, b"echo")
    with conn:
        sent = hashlib.sha256(GREETING)
        received = hashlib.sha256()
        received.update(first)
        remaining = len(GREETING) + STREAM_BLOCKS * BLOCK - len(first)

        def send_all():
            for index in range(STREAM_BLOCKS):
                conn.sendall(block(index))
                sent.update(block(index))

        sender = threading.Thread(target=send_all)
        sender.start()
        # Reading starts late: the buffers on both ways fill up first, and the
        # hub has to wait for its writes in both directions.
        time.sleep(FILL_SECONDS)
        while remaining > 0:
            piece = conn.recv(min(remaining, 1 << 20))
            assert piece, "closed before the echo was back"
            received.update(piece)
            remaining -= len(piece)
        sender.join()
        assert received.hexdigest() == sent.hexdigest()


def test_pipes_open_at_once_keep_to_their_own_bytes(door):
    pipes = [open_pipe(door.port, b"echo") for _ in range(PIPES_AT_ONCE)]
    try:
        for conn, first in pipes:
            assert first + read_exactly(conn, len(GREETING) - len(first)) == GREETING
        for turn in range(PIPES_AT_ONCE - 1):
            for index, (conn, _) in enumerate(pipes):
                conn.sendall(b"pipe %d, turn %d" % (index, turn))
            for index, (conn, _) in enumerate(pipes):
                expected = b"pipe %d, turn %d" % (index, turn)
                assert read_exactly(conn, len(expected)) == expected
            # One ends; the others go on.
            pipes.pop()[0].close()
    finally:
        for conn, _ in pipes:
            conn.close()


def test_upstream_close_ends_the_client_connection(door):
    conn, first = open_pipe(door.port, b"bye")
    with conn:
        assert first + read_to_end(conn) == GREETING


def test_client_close_ends_the_upstream_connection(door, upstream):
    upstream.ended.clear()
    conn, first = open_pipe(door.port, b"hold")
    conn.sendall(b"some bytes")
    conn.close()
    assert upstream.ended.wait(END_LIMIT_SECONDS)


def test_closing_the_server_cuts_the_pipe(upstream):
    harness = Harness(upstream.url, upstream.url, upstream.url)
    try:
        upstream.ended.clear()
        conn, first = open_pipe(harness.port, b"hold")
        with conn:
            assert first + read_exactly(conn, len(GREETING) - len(first)) == GREETING
            harness.command(op="close")
            assert read_to_end(conn) == b""
            assert upstream.ended.wait(END_LIMIT_SECONDS)
    finally:
        harness.stop()


@pytest.mark.parametrize("origin, status", [(b"http://evil.example", b"403"),
                                            (b"http://localhost:1", b"403"),
                                            (b"http://localhost", b"101")])
def test_an_upgrade_from_another_sites_page_is_refused(door, origin, status):
    request = UPGRADE_REQUEST % b"bye"
    request = request.replace(b"\r\n\r\n", b"\r\nOrigin: " + origin + b"\r\n\r\n")
    with socket.create_connection(("127.0.0.1", door.port), timeout=10) as conn:
        conn.sendall(request)
        assert conn.recv(4096).startswith(b"HTTP/1.1 " + status)
