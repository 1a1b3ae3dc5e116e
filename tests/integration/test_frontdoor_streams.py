"""Streams through the front door: a WebSocket echo, bodies far larger than
the hub may ever hold in memory, and the time limits on client connections,
which cut slow request headers and idle keep-alive connections but never a
body or a WebSocket."""

import asyncio
import json
import socket
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
import websockets

from frontdoor_support import BLOCK, Harness, UpstreamProcess, block

DOWNLOAD_BLOCKS = 1024  # 1 GiB
UPLOAD_BLOCKS = 1024  # 1 GiB
# The limits: a whole request header within 30 s, the next request of an
# idle keep-alive connection within 75 s.
HEADER_LIMIT_SECONDS = 30
IDLE_LIMIT_SECONDS = 75
# Longer than either limit.
QUIET_SECONDS = 90
# How long a keep-alive connection rests before its next request begins.
REST_BEFORE_NEXT_SECONDS = 20
# Slack for a loaded machine.
SLACK_SECONDS = 4
PEAK_RSS_LIMIT_KIB = 64 << 10


class EchoServer:
    """A WebSocket echo server on its own event loop thread."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()
        threading.Thread(target=self.run, args=(ready,), daemon=True).start()
        ready.wait(10)

    def run(self, ready):
        asyncio.set_event_loop(self.loop)

        async def echo(connection, path=None):
            async for message in connection:
                await connection.send(message)

        async def start():
            self.server = await websockets.serve(echo, "127.0.0.1", 0)
            self.port = self.server.sockets[0].getsockname()[1]
            ready.set()

        self.loop.run_until_complete(start())
        self.loop.run_forever()

    def stop(self):
        async def close():
            self.server.close()
            await self.server.wait_closed()

        asyncio.run_coroutine_threadsafe(close(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)


@pytest.fixture(scope="module")
def upstream():
    server = UpstreamProcess("api")
    yield server
    server.stop()


@pytest.fixture(scope="module")
def door(upstream):
    echo = EchoServer()
    harness = Harness(upstream.url, f"http://127.0.0.1:{echo.port}", upstream.url)
    yield harness
    harness.stop()
    echo.stop()


def test_websocket_echo(door):
    async def talk():
        async with websockets.connect(f"ws://127.0.0.1:{door.port}/socket?room=1") as ws:
            answers = []
            for message in ["سلام", "x" * 100000, b"\x00\x01\xff" * 1000, b""]:
                await ws.send(message)
                answers.append(await ws.recv())
            return answers

    answers = asyncio.run(talk())
    assert answers == ["سلام", "x" * 100000, b"\x00\x01\xff" * 1000, b""]


def read_exactly(conn, view):
    got = 0
    while got < len(view):
        count = conn.recv_into(view[got:])
        assert count > 0, "connection closed early"
        got += count


def test_large_download_and_chunked_upload_stream_through(door):
    with socket.create_connection(("127.0.0.1", door.port), timeout=30) as conn:
        conn.sendall(b"GET /api/download?%d HTTP/1.1\r\nHost: localhost\r\n\r\n" % DOWNLOAD_BLOCKS)
        head = b""
        while b"\r\n\r\n" not in head:
            head += conn.recv(1)
        assert head.startswith(b"HTTP/1.1 200")
        assert b"Content-Length: %d\r\n" % (DOWNLOAD_BLOCKS * BLOCK) in head
        received = bytearray(BLOCK)
        view = memoryview(received)
        for index in range(DOWNLOAD_BLOCKS):
            read_exactly(conn, view)
            assert received == block(index), f"block {index} damaged"

        conn.sendall(b"POST /api/upload HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n")
        for index in range(UPLOAD_BLOCKS):
            conn.sendall(b"%x\r\n" % BLOCK)
            conn.sendall(block(index))
            conn.sendall(b"\r\n")
        conn.sendall(b"0\r\n\r\n")
        answer = b""
        while not answer.endswith(b"}"):
            answer += conn.recv(65536)
    report = json.loads(answer.partition(b"\r\n\r\n")[2])
    assert report == {"blocks": UPLOAD_BLOCKS, "rest": 0, "intact": True}
    assert door.peak_rss_kib() < PEAK_RSS_LIMIT_KIB


def seconds_until_closed(conn, limit):
    """Waits for the hub to close the connection; the seconds it took."""
    started = time.monotonic()
    conn.settimeout(limit)
    while True:
        try:
            if conn.recv(65536) == b"":
                return time.monotonic() - started
        except ConnectionResetError:
            return time.monotonic() - started


def half_sent_header(port):
    with socket.create_connection(("127.0.0.1", port)) as conn:
        conn.sendall(b"GET /api/x HTTP/1.1\r\nHost: localhost\r\nX-Slow: ")
        time.sleep(HEADER_LIMIT_SECONDS / 2)
        conn.sendall(b"still coming")
        return seconds_until_closed(conn, QUIET_SECONDS) + HEADER_LIMIT_SECONDS / 2


def answered_status(conn):
    conn.sendall(b"GET /desk/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    answer = b""
    while not answer.endswith(b"}\n"):
        answer += conn.recv(65536)


def idle_keep_alive(port):
    with socket.create_connection(("127.0.0.1", port)) as conn:
        answered_status(conn)
        return seconds_until_closed(conn, QUIET_SECONDS + 10)


def slow_header_after_a_rest(port):
    """The seconds from the first byte of a keep-alive connection's next
    request to its close: that request has the header limit from its first
    byte, neither what was left of the idle limit nor the idle limit anew."""
    with socket.create_connection(("127.0.0.1", port)) as conn:
        answered_status(conn)
        time.sleep(REST_BEFORE_NEXT_SECONDS)
        conn.sendall(b"GET /api/x HTTP/1.1\r\nHost: localhost\r\nX-Slow: ")
        return seconds_until_closed(conn, QUIET_SECONDS)


def paused_upload(port):
    with socket.create_connection(("127.0.0.1", port), timeout=QUIET_SECONDS + 30) as conn:
        conn.sendall(b"POST /api/upload HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n")
        conn.sendall(b"%x\r\n" % BLOCK + block(0) + b"\r\n")
        time.sleep(QUIET_SECONDS)
        conn.sendall(b"%x\r\n" % BLOCK + block(1) + b"\r\n0\r\n\r\n")
        answer = b""
        while not answer.endswith(b"}"):
            piece = conn.recv(65536)
            assert piece, "closed before the answer"
            answer += piece
    return json.loads(answer.partition(b"\r\n\r\n")[2])


def quiet_websocket(port):
    async def talk():
        async with websockets.connect(f"ws://127.0.0.1:{port}/socket", ping_interval=None) as ws:
            await asyncio.sleep(QUIET_SECONDS)
            await ws.send("still here")
            return await ws.recv()

    return asyncio.run(talk())


def test_time_limits_cut_slow_headers_and_idle_connections_only(door):
    with ThreadPoolExecutor(5) as pool:
        header = pool.submit(half_sent_header, door.port)
        idle = pool.submit(idle_keep_alive, door.port)
        rested = pool.submit(slow_header_after_a_rest, door.port)
        upload = pool.submit(paused_upload, door.port)
        websocket = pool.submit(quiet_websocket, door.port)
        assert HEADER_LIMIT_SECONDS - 1 < header.result() < HEADER_LIMIT_SECONDS + SLACK_SECONDS
        assert IDLE_LIMIT_SECONDS - 1 < idle.result() < IDLE_LIMIT_SECONDS + SLACK_SECONDS
        assert HEADER_LIMIT_SECONDS - 1 < rested.result() < HEADER_LIMIT_SECONDS + SLACK_SECONDS
        assert upload.result() == {"blocks": 2, "rest": 0, "intact": True}
        assert websocket.result() == "still here"
