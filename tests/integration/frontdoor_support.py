"""Helpers of the front door tests: small upstream servers that report what
they received, and the test harness that serves the front door with a
scripted desk (tests/frontdoor_harness.cpp)."""

import json
import os
import socket
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from conftest import free_port, hub_binary

# The desk folder as the build gathered it for the executable (page, images,
# fonts), beside the built hub.
DESK_FOLDER = os.path.join(os.path.dirname(os.environ.get("ZORVIN_HUB_BIN", "")), "desk")
BLOCK = 1 << 20


def harness_binary():
    return os.path.join(os.path.dirname(hub_binary()), "frontdoor_harness")


def hub_version():
    """The version the build was configured with."""
    cache = os.path.join(os.path.dirname(hub_binary()), "CMakeCache.txt")
    with open(cache) as lines:
        for line in lines:
            if line.startswith("ZORVIN_HUB_VERSION:"):
                return line.split("=", 1)[1].strip()
    raise AssertionError("no ZORVIN_HUB_VERSION in " + cache)


def block(index):
    """The index-th MiB of a large test body: its number, then a fixed pattern."""
    return index.to_bytes(8, "big") + PATTERN


PATTERN = bytes(range(256)) * ((BLOCK - 8) // 256) + bytes(range((BLOCK - 8) % 256))


class Recorder(BaseHTTPRequestHandler):
    """Answers every request with a JSON report of what arrived; a few paths
    answer in special ways."""

    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def report(self, body):
        headers = {}
        for name, value in self.headers.items():
            headers.setdefault(name.lower(), []).append(value)
        return {
            "upstream": self.server.name,
            "method": self.command,
            "target": self.path,
            "headers": headers,
            "body": len(body),
            "peer": self.client_address[1],
        }

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            return read_chunked(self.rfile)
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        special = SPECIAL.get(self.path.split("?")[0])
        if special:
            return special(self)
        body = self.read_body()
        self.server.seen.append(self.report(body))
        self.answer(200, json.dumps(self.report(body)).encode(),
                    [("Content-Type", "application/json")])

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_OPTIONS = do_PATCH = handle_any


def read_chunked(stream):
    body = bytearray()
    while True:
        size = int(stream.readline().split(b";")[0], 16)
        if size == 0:
            stream.readline()
            return bytes(body)
        body += stream.read(size)
        stream.readline()


def hop_headers(handler):
    handler.answer(200, b"hop", [("Connection", "X-Up-Hop"), ("X-Up-Hop", "1"),
                                 ("Keep-Alive", "timeout=5"), ("X-Kept", "yes")])


def slow_chunks(handler):
    """A chunked answer whose second piece waits for the test's go."""
    handler.send_response(200)
    handler.send_header("Transfer-Encoding", "chunked")
    handler.end_headers()
    handler.wfile.write(b"5\r\nfirst\r\n")
    handler.wfile.flush()
    handler.server.go.wait(10)
    handler.wfile.write(b"6\r\nsecond\r\n0\r\n\r\n")


def close_delimited(handler):
    """An answer without a length, ended by closing the connection."""
    handler.wfile.write(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end")
    handler.close_connection = True


def big_download(handler):
    count = int(handler.path.split("?")[1])
    handler.send_response(200)
    handler.send_header("Content-Length", str(count * BLOCK))
    handler.end_headers()
    for index in range(count):
        handler.wfile.write(block(index))


def big_upload(handler):
    """Takes a chunked body made of test blocks and reports whether it was intact."""
    assert handler.headers.get("Transfer-Encoding", "").lower() == "chunked"
    received = bytearray(BLOCK)
    view = memoryview(received)
    filled = index = 0
    intact = True
    stream = handler.rfile
    while True:
        size = int(stream.readline().split(b";")[0], 16)
        if size == 0:
            stream.readline()
            break
        while size:
            count = stream.readinto(view[filled:filled + min(size, BLOCK - filled)])
            assert count > 0, "body ended early"
            filled += count
            size -= count
            if filled == BLOCK:
                intact = intact and received == block(index)
                filled = 0
                index += 1
        stream.readline()
    handler.answer(200, json.dumps({"blocks": index, "rest": filled,
                                    "intact": intact}).encode())


SPECIAL = {
    "/hop": hop_headers,
    "/slow-chunks": slow_chunks,
    "/close-delimited": close_delimited,
    "/download": big_download,
    "/upload": big_upload,
}


@pytest.fixture(scope="module")
def upstreams():
    """A recording upstream for each of the API backend, the web frontend and
    PostgREST."""
    servers = {name: Upstream(name) for name in ("api", "web", "rest")}
    yield servers
    for server in servers.values():
        server.stop()


class Upstream(ThreadingHTTPServer):
    daemon_threads = True
    # Room for a burst of connections from the proxy.
    request_queue_size = 256

    def __init__(self, name, port=0, idle_close=None):
        self.name = name
        self.seen = []
        self.connections = 0
        self.go = threading.Event()
        self.idle_close = idle_close
        super().__init__(("127.0.0.1", port), Recorder)
        self.port = self.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def get_request(self):
        conn, address = super().get_request()
        self.connections += 1
        # The handler writes an answer's header and body apart: without this
        # the body waits for the hub's delayed acknowledgement.
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.idle_close is not None:
            # Closes a keep-alive connection that stays idle this long.
            conn.settimeout(self.idle_close)
        return conn, address

    def stop(self):
        self.shutdown()
        self.server_close()


class Harness:
    """The front door served by the test harness on a free port."""

    def __init__(self, api, web, rest, threads=2, clinic_port=0, env=None, prefix=(),
                 port=None):
        self.port = port or free_port()
        argv = list(prefix) + [harness_binary(), "--port", str(self.port), "--api", api,
                               "--web", web, "--rest", rest, "--threads", str(threads)]
        if clinic_port:
            argv += ["--clinic-port", str(clinic_port)]
        self.events = []
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=env)
        first = self.process.stdout.readline()
        if not first.startswith("listening"):
            self.process.kill()
            raise AssertionError("harness did not start: " + first + self.process.stderr.read())

    def command(self, **op):
        self.process.stdin.write(json.dumps(op) + "\n")
        self.process.stdin.flush()
        while True:
            line = self.process.stdout.readline()
            if line in ("ok\n", ""):
                return
            self.events.append(line.rstrip("\n"))

    def wait_for_event(self, event, limit=5):
        deadline = time.monotonic() + limit
        while event not in self.events and time.monotonic() < deadline:
            self.command(op="noop")
            time.sleep(0.05)
        return event in self.events

    def peak_rss_kib(self):
        return self.memory_kib("VmHWM")

    def memory_kib(self, field="VmRSS"):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise AssertionError("no " + field)

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.stderr_text = self.process.stderr.read()
        self.process.stdout.close()
        self.process.stderr.close()


class UpstreamProcess:
    """A recording upstream in a process of its own, so that it does not share
    the tests' interpreter lock; `prefix` runs it elsewhere (a network
    namespace)."""

    def __init__(self, name, prefix=()):
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.process = subprocess.Popen(list(prefix) + [sys.executable, __file__, name,
                                                        str(self.port)],
                                        stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline() == "serving\n"

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()


def slow_burst(port, upstream, size):
    """`size` requests at once, each answered only when all have reached the
    upstream."""
    upstream.go.clear()
    clients = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(size)]
    for client in clients:
        client.sendall(b"GET /slow-chunks HTTP/1.1\r\nHost: localhost\r\n\r\n")
    for client in clients:
        read_past(client, b"first")
    upstream.go.set()
    for client in clients:
        read_past(client, b"0\r\n\r\n")
        client.close()


def read_past(conn, wanted):
    received = b""
    while wanted not in received:
        piece = conn.recv(4096)
        assert piece, f"closed before {wanted!r}: {received!r}"
        received += piece


def free_test_network(first, seed):
    """A third number for the network first.N.0/24 (first "198.19", say) in
    which no interface here has an IPv4 address, tried from the seed on: two
    test runs at once, seeded with their process ids, take different ones."""
    taken = subprocess.run(["ip", "-o", "-4", "addr", "show"], capture_output=True, text=True,
                           check=True).stdout
    for step in range(256):
        third = (seed + step) % 256
        if f" {first}.{third}." not in taken:
            return third
    raise AssertionError(f"every network {first}.N.0/24 has an address here")


def raw_exchange(port, data, host="127.0.0.1", limit=5):
    """Sends bytes and reads until the server closes; gives what came back."""
    with socket.create_connection((host, port), timeout=limit) as conn:
        conn.sendall(data)
        received = b""
        while True:
            piece = conn.recv(65536)
            if not piece:
                return received
            received += piece


if __name__ == "__main__":
    # Serves one recording upstream until killed (for a network namespace).
    server = Upstream(sys.argv[1], int(sys.argv[2]))
    print("serving", flush=True)
    threading.Event().wait()
