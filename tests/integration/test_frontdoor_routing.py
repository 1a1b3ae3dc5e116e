"""The front door as other programs see it: its routing table, its own
answers, and what the upstream services receive through its proxy."""

import http.client
import json
import os
import re
import socket
import time

import pytest

from conftest import free_port, http_request
from frontdoor_support import (DESK_FOLDER, Harness, Upstream, raw_exchange, slow_burst,
                               upstreams)  # noqa: F401 (a fixture)

# More requests at once than a small pool of idle upstream connections keeps.
BURST = 100
ERROR_HEADERS = {"content-type": "text/plain; charset=utf-8", "x-content-type-options": "nosniff"}


@pytest.fixture(scope="module")
def door(upstreams):
    env = dict(os.environ, ZORVIN_HUB_PORT="8123")
    harness = Harness(upstreams["api"].url, upstreams["web"].url, upstreams["rest"].url,
                      threads=1, env=env)
    yield harness
    harness.stop()


def headers_of(response):
    return {name.lower(): value for name, value in response.getheaders()}


def reached(response, data):
    assert response.status == 200, data
    return json.loads(data)


@pytest.mark.parametrize("method, accept, redirected", [
    ("GET", None, True),
    ("GET", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", True),
    ("HEAD", None, True),
    ("GET", "*/*", False),
    ("GET", "application/json", False),
    ("POST", None, False),
])
def test_root(door, method, accept, redirected):
    response, data = http_request(door.port, method, "/", {"Accept": accept} if accept else {})
    if redirected:
        assert response.status == 302
        assert response.getheader("Location") == "/login"
        assert data == (b'<a href="/login">Found</a>.\n\n' if method == "GET" else b"")
    else:
        seen = reached(response, data)
        assert (seen["upstream"], seen["method"], seen["target"]) == ("web", method, "/")


@pytest.mark.parametrize("method, target, upstream, upstream_target", [
    ("GET", "/desk/retry", "web", "/desk/retry"),
    ("GET", "/desk/stop", "web", "/desk/stop"),
    ("GET", "/desk/", "web", "/desk/"),
    ("GET", "/docsearch", "api", "/docsearch"),
    ("GET", "/redoc/", "web", "/redoc/"),
    ("GET", "/rest/v1", "rest", "/"),
    ("GET", "/rest/v1/patients?x=1", "rest", "/patients?x=1"),
    ("GET", "/rest/v10", "rest", "/0"),
    ("PATCH", "/rest/v1/a%2Fb?id=eq.1", "rest", "/a/b?id=eq.1"),
    ("GET", "/api", "api", "/"),
    ("GET", "/api/hub/status", "api", "/hub/status"),
    ("GET", "/api/hub%2Fstatus?a=%2F", "api", "/hub%2Fstatus?a=%2F"),
    ("GET", "/apix", "web", "/apix"),
    ("POST", "/auth/v1/token?grant_type=password", "api", "/auth/v1/token?grant_type=password"),
    ("GET", "/storage/v1/object/logo.png", "api", "/storage/v1/object/logo.png"),
    ("GET", "/health", "api", "/health"),
    ("DELETE", "/patients/7", "web", "/patients/7"),
])
def test_routes_reach_their_upstream(door, method, target, upstream, upstream_target):
    seen = reached(*http_request(door.port, method, target))
    assert (seen["upstream"], seen["method"], seen["target"]) == (upstream, method, upstream_target)


@pytest.mark.parametrize("target", ["/docs", "/docs/", "/docs/oauth2-redirect", "/openapi.json",
                                    "/redoc"])
def test_api_documentation_is_hidden(door, target):
    response, data = http_request(door.port, "GET", target)
    assert (response.status, data) == (404, b"404 page not found\n")
    assert ERROR_HEADERS.items() <= headers_of(response).items()


def test_bodies_reach_the_upstream(door):
    seen = reached(*http_request(door.port, "POST", "/api/visits", {"Content-Type": "application/json"},
                            b'{"patient": 7}'))
    assert seen["body"] == 14
    assert seen["headers"]["content-type"] == ["application/json"]
    chunks = iter([b"abc", b"defg"])
    seen = reached(*http_request(door.port, "PUT", "/rest/v1/files", {"Transfer-Encoding": "chunked"},
                            chunks))
    assert seen["body"] == 7


def test_forwarded_headers_and_host(door, upstreams):
    seen = reached(*http_request(door.port, "GET", "/api/echo", {
        "Host": "localhost:8080",
        "X-Forwarded-For": "203.0.113.9",
        "X-Forwarded-Host": "elsewhere.example",
        "X-Forwarded-Proto": "https",
        "Connection": "keep-alive, X-Hop-Named",
        "X-Hop-Named": "1",
        "Keep-Alive": "timeout=5",
        "Proxy-Authorization": "Basic eDp5",
        "Te": "gzip",
        "X-End-To-End": "kept",
    }))
    headers = seen["headers"]
    assert headers["host"] == ["localhost:8080"]
    assert headers["x-forwarded-host"] == ["localhost:8080"]
    assert headers["x-forwarded-proto"] == ["http"]
    assert headers["x-forwarded-for"] == ["203.0.113.9, 127.0.0.1"]
    assert headers["x-end-to-end"] == ["kept"]
    for hop in ("x-hop-named", "keep-alive", "proxy-authorization", "te", "connection", "upgrade"):
        assert hop not in headers


def test_request_without_host(door, upstreams):
    answer = raw_exchange(door.port, b"GET /api/no-host HTTP/1.0\r\n\r\n")
    status, _, body = answer.partition(b"\r\n\r\n")
    assert status.startswith(b"HTTP/1.0 200")
    headers = json.loads(body)["headers"]
    assert headers["host"] == [f"127.0.0.1:{upstreams['api'].port}"]
    assert "x-forwarded-host" not in headers and "x-forwarded-proto" not in headers
    assert headers["x-forwarded-for"] == ["127.0.0.1"]


def test_answer_hop_by_hop_headers_removed(door):
    response, data = http_request(door.port, "GET", "/hop")
    assert (response.status, data) == (200, b"hop")
    names = headers_of(response)
    assert names["x-kept"] == "yes"
    assert "x-up-hop" not in names and "keep-alive" not in names


def test_every_upstream_down():
    ports = [free_port() for _ in range(3)]
    harness = Harness(*(f"http://127.0.0.1:{port}" for port in ports))
    try:
        for target, port in [("/api/hub/status", ports[0]), ("/", ports[1]),
                             ("/login", ports[1]), ("/rest/v1/x", ports[2])]:
            response, data = http_request(harness.port, "GET", target, {"Accept": "*/*"})
            assert response.status == 503
            assert data == (b"the hub service is still starting: dial tcp 127.0.0.1:%d: "
                            b"Connection refused\n" % port)
            assert ERROR_HEADERS.items() <= headers_of(response).items()
        response, data = http_request(harness.port, "GET", "/desk/status")
        assert response.status == 200
    finally:
        harness.stop()


def test_desk_page_for_any_method(door):
    with open(os.path.join(DESK_FOLDER, "desk.html"), "rb") as page:
        stored = page.read()
    for method in ("GET", "POST", "DELETE"):
        response, data = http_request(door.port, method, "/desk")
        assert (response.status, data) == (200, stored)
        assert response.getheader("Content-Type") == "text/html; charset=utf-8"
        assert response.getheader("Cache-Control") == "no-store"


def test_status_document(door):
    door.command(op="set", phase="error", detail="<b>فشل</b> & \u2028")
    response, data = http_request(door.port, "GET", "/desk/status")
    assert response.status == 200
    assert response.getheader("Content-Type") == "application/json; charset=utf-8"
    assert response.getheader("Cache-Control") is None
    text = data.decode()
    assert re.fullmatch(
        r'\{"address":"http://[0-9.]+:8123","advice":"","detail":"\\u003cb\\u003eفشل\\u003c/b\\u003e '
        r'\\u0026 \\u2028","failures":0,"phase":"error","reference":"","remote":"","report":"",'
        r'"step":"device","trouble":"","update":"","version":"[0-9.]+"\}\n', text), text


def desk_files():
    found = []
    for folder, _, names in os.walk(DESK_FOLDER):
        found += [(name, os.path.join(folder, name)) for name in names]
    return sorted(found)


@pytest.mark.parametrize("name, path", desk_files())
def test_every_desk_file_is_an_asset(door, name, path):
    for target in (f"/desk/assets/{name}", f"/desk/assets/a/b/{name}"):
        response, data = http_request(door.port, "GET", target)
        if name == "desk.html":
            assert (response.status, data) == (404, b"404 page not found\n")
            continue
        with open(path, "rb") as stored:
            assert (response.status, data) == (200, stored.read())
        assert response.getheader("Cache-Control") == "public, max-age=86400"
        expected = {".png": "image/png", ".woff2": "font/woff2"}.get(os.path.splitext(name)[1])
        if expected:
            assert response.getheader("Content-Type") == expected


@pytest.mark.parametrize("target", ["/desk/assets/", "/desk/assets/missing.png",
                                    "/desk/assets/..", "/desk/assets/%2e%2e"])
def test_missing_assets(door, target):
    response, data = http_request(door.port, "GET", target)
    assert (response.status, data) == (404, b"404 page not found\n")


def test_desk_actions_from_this_computer(door):
    response, data = http_request(door.port, "POST", "/desk/retry")
    assert (response.status, data) == (202, b"")
    response, data = http_request(door.port, "POST", "/desk/retry")
    assert (response.status, data) == (202, b"")
    response, data = http_request(door.port, "POST", "/desk/update")
    assert (response.status, data) == (409, b"no update\n")
    assert ERROR_HEADERS.items() <= headers_of(response).items()
    door.command(op="offer", version="2026.12.1.1", url="https://feed.invalid/u.zip",
                 signature="c2ln")
    response, data = http_request(door.port, "POST", "/desk/update")
    assert (response.status, data) == (202, b"")
    assert door.wait_for_event("update started")


def test_keep_alive_reuses_one_upstream_connection(door, upstreams):
    conn = http.client.HTTPConnection("127.0.0.1", door.port, timeout=10)
    peers = set()
    for index in range(20):
        seen = reached(*http_request(door.port, "GET", f"/api/seq/{index}", connection=conn))
        peers.add(seen["peer"])
    conn.close()
    assert len(peers) == 1


def test_a_burst_of_requests_keeps_its_upstream_connections_for_the_next():
    web = Upstream("web")
    harness = Harness(web.url, web.url, web.url, threads=1)
    try:
        slow_burst(harness.port, web, BURST)
        # The last answers went out just before their connections were put
        # back: give the hub a moment.
        time.sleep(0.5)
        slow_burst(harness.port, web, BURST)
        assert web.connections == BURST
    finally:
        harness.stop()
        web.stop()


def test_upstream_closing_idle_connections():
    api = Upstream("api", idle_close=0.2)
    harness = Harness(api.url, api.url, api.url, threads=1)
    try:
        conn = http.client.HTTPConnection("127.0.0.1", harness.port, timeout=10)
        # A request that can be sent again retries on a new connection; any
        # other finds the closed connection before it sends.
        for method in ("GET", "POST", "GET", "DELETE"):
            seen = reached(*http_request(harness.port, method, "/api/after-idle",
                                    body=b"x" if method == "POST" else None,
                                    connection=conn))
            assert (seen["method"], seen["target"]) == (method, "/after-idle")
            time.sleep(0.5)
        conn.close()
    finally:
        harness.stop()
        api.stop()


def test_chunked_answer_streams_piece_by_piece(door, upstreams):
    upstreams["web"].go.clear()
    with socket.create_connection(("127.0.0.1", door.port), timeout=5) as conn:
        conn.sendall(b"GET /slow-chunks HTTP/1.1\r\nHost: localhost\r\n\r\n")
        received = b""
        while b"first" not in received:
            received += conn.recv(4096)
        upstreams["web"].go.set()
        while not received.endswith(b"0\r\n\r\n"):
            received += conn.recv(4096)
    head, _, body = received.partition(b"\r\n\r\n")
    assert b"transfer-encoding: chunked" in head.lower()
    assert body == b"5\r\nfirst\r\n6\r\nsecond\r\n0\r\n\r\n"


def test_answer_of_unknown_length(door):
    response, data = http_request(door.port, "GET", "/close-delimited")
    assert (response.status, data) == (200, b"until the end")
    assert response.getheader("Transfer-Encoding") == "chunked"
    answer = raw_exchange(door.port, b"GET /close-delimited HTTP/1.0\r\n\r\n")
    assert answer.startswith(b"HTTP/1.0 200") and answer.endswith(b"\r\n\r\nuntil the end")


def test_head_through_the_proxy(door):
    conn = http.client.HTTPConnection("127.0.0.1", door.port, timeout=10)
    response, data = http_request(door.port, "HEAD", "/api/x", connection=conn)
    assert response.status == 200 and data == b"" and int(response.getheader("Content-Length")) > 0
    seen = reached(*http_request(door.port, "GET", "/api/after-head", connection=conn))
    assert seen["target"] == "/after-head"
    conn.close()


def test_expect_continue(door):
    with socket.create_connection(("127.0.0.1", door.port), timeout=5) as conn:
        conn.sendall(b"POST /api/form HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n"
                     b"Expect: 100-continue\r\n\r\n")
        assert conn.recv(4096) == b"HTTP/1.1 100 Continue\r\n\r\n"
        conn.sendall(b"hello")
        answer = b""
        while b'"peer"' not in answer:
            answer += conn.recv(65536)
    seen = json.loads(answer.partition(b"\r\n\r\n")[2])
    assert seen["body"] == 5 and "expect" not in seen["headers"]


@pytest.mark.parametrize("sent, status", [
    (b"NOT HTTP AT ALL\r\n\r\n", b"HTTP/1.1 400 Bad Request"),
    (b"GET /a%zz HTTP/1.1\r\nHost: localhost\r\n\r\n", b"HTTP/1.1 400 Bad Request"),
    (b"GET / HTTP/1.1\r\nHost: localhost\r\n" + b"X-Many: " + b"a" * 60000 + b"\r\n" * 1 +
     b"".join(b"X-More-%d: %s\r\n" % (i, b"b" * 60000) for i in range(18)) + b"\r\n",
     b"HTTP/1.1 431 Request Header Fields Too Large"),
    (b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + b"a" * 70000 + b"\r\n\r\n",
     b"HTTP/1.1 431 Request Header Fields Too Large"),
])
def test_malformed_requests(door, sent, status):
    assert raw_exchange(door.port, sent).startswith(status)


def test_large_header_within_the_limit(door):
    # Nearly 1 MiB of header in fields of 60 000 bytes, the longest the upstream takes.
    fields = {f"X-Big-{index}": "a" * 60000 for index in range(16)}
    seen = reached(*http_request(door.port, "GET", "/api/big-header", fields))
    assert all(len(seen["headers"][name.lower()][0]) == 60000 for name in fields)


def test_clinic_port_redirect(upstreams):
    clinic_port = free_port()
    first = Harness(upstreams["api"].url, upstreams["web"].url, upstreams["rest"].url,
                    clinic_port=clinic_port)
    try:
        time.sleep(0.2)
        for method in ("GET", "POST", "HEAD"):
            response, data = http_request(clinic_port, method, "/dashboard?x=1&y=%20")
            assert response.status == 307
            assert response.getheader("Location") == (
                f"http://127.0.0.1:{first.port}/dashboard?x=1&y=%20")
        second = Harness(upstreams["api"].url, upstreams["web"].url, upstreams["rest"].url,
                         clinic_port=clinic_port)
        time.sleep(0.3)
        second.stop()
        assert second.process.returncode == 0
        assert second.stderr_text == (
            f"listen tcp 127.0.0.1:{clinic_port}: Address already in use\n")
        response, _ = http_request(clinic_port, "GET", "/still")
        assert response.status == 307
    finally:
        first.stop()


def test_close_cuts_every_connection(upstreams):
    harness = Harness(upstreams["api"].url, upstreams["web"].url, upstreams["rest"].url)
    idle = socket.create_connection(("127.0.0.1", harness.port), timeout=5)
    waiting = socket.create_connection(("127.0.0.1", harness.port), timeout=5)
    upstreams["web"].go.clear()
    waiting.sendall(b"GET /slow-chunks HTTP/1.1\r\nHost: localhost\r\n\r\n")
    received = b""
    while b"first" not in received:
        received += waiting.recv(4096)
    started = time.monotonic()
    harness.command(op="close")
    for conn in (idle, waiting):
        try:
            assert conn.recv(4096) == b""
        except ConnectionResetError:
            pass
        conn.close()
    assert time.monotonic() - started < 2
    upstreams["web"].go.set()
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", harness.port), timeout=2)
    harness.stop()


def test_stop_from_this_computer_kills_children_and_ends(upstreams):
    harness = Harness(upstreams["api"].url, upstreams["web"].url, upstreams["rest"].url)
    harness.command(op="track", program="sleep", args=["60"])
    children = [int(pid) for pid in open(f"/proc/{harness.process.pid}/task/"
                                         f"{harness.process.pid}/children").read().split()]
    assert len(children) == 1
    asked = time.monotonic()
    response, data = http_request(harness.port, "POST", "/desk/stop")
    assert (response.status, data) == (202, b"")
    assert harness.process.wait(10) == 0
    ended = time.monotonic() - asked
    assert 2.8 < ended < 4.5
    # The kill is sent just before the hub ends; on a busy machine the child
    # may take a moment to be scheduled and die.
    deadline = time.monotonic() + 2
    while process_state(children[0]) != "Z" and time.monotonic() < deadline:
        time.sleep(0.02)
    assert process_state(children[0]) == "Z"
    harness.stop()


def process_state(pid):
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0]
