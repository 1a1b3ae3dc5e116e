"""The front door against hostile web pages and malformed requests: the Host
check against DNS rebinding, the cross-site check of the desk actions, the
requests whose end two servers could read differently, the Date of the hub's
own answers, and the IPv6 loopback."""

import email.utils
import http.client
import socket
import subprocess
import threading
import time

import pytest

from frontdoor_support import Harness, raw_exchange, upstreams  # noqa: F401 (a fixture)

MISDIRECTED = (421, b"misdirected request\n")
CROSS_SITE = (403, b"cross-site request refused\n")


@pytest.fixture(scope="module")
def door(upstreams):
    harness = Harness(upstreams["api"].url, upstreams["web"].url, upstreams["rest"].url)
    yield harness
    harness.stop()


def exchange(port, method, target, headers=None, host="127.0.0.1"):
    conn = http.client.HTTPConnection(host, port, timeout=10)
    conn.request(method, target, headers=headers or {})
    response = conn.getresponse()
    data = response.read()
    conn.close()
    return response, data


def status_and_body(port, method, target, headers=None):
    response, data = exchange(port, method, target, headers)
    return response.status, data


@pytest.mark.parametrize("target, method", [
    ("/desk/status", "GET"),
    ("/desk", "GET"),
    ("/desk/assets/icon.png", "GET"),
    ("/desk/retry", "POST"),
    ("/desk/stop", "POST"),
    ("/desk/update", "POST"),
    ("/desk/backups", "GET"),
    ("/desk/backup", "POST"),
    ("/desk/restore?name=backup-20270102-020000Z", "POST"),
    ("/rest/v1/patients", "GET"),
    ("/login", "GET"),
    ("/api/hub/role", "GET"),
    ("/api/hub/sync", "POST"),
])
@pytest.mark.parametrize("host", ["attacker.example:%d", "attacker.example", "127.0.0.1.nip.io:%d"])
def test_rebound_names_are_misdirected(door, upstreams, target, method, host):
    before = {name: len(upstream.seen) for name, upstream in upstreams.items()}
    host = host % door.port if "%d" in host else host
    assert status_and_body(door.port, method, target, {"Host": host}) == MISDIRECTED
    assert {name: len(upstream.seen) for name, upstream in upstreams.items()} == before


@pytest.mark.parametrize("host", ["127.0.0.1:%d", "localhost:%d", "[::1]:%d", "LOCALHOST",
                                  "192.168.1.20:%d", socket.gethostname() + ":%d",
                                  socket.gethostname().split(".")[0] + ".local:%d"])
def test_names_of_this_computer_are_served(door, host):
    host = host % door.port if "%d" in host else host
    assert status_and_body(door.port, "GET", "/desk/status", {"Host": host})[0] == 200
    assert status_and_body(door.port, "POST", "/desk/retry", {"Host": host}) == (202, b"")
    assert status_and_body(door.port, "GET", "/rest/v1/x", {"Host": host})[0] == 200
    assert status_and_body(door.port, "GET", "/api/x", {"Host": host})[0] == 200


@pytest.mark.parametrize("headers", [
    {"Origin": "https://attacker.example"},
    {"Origin": "null"},
    {"Origin": "http://127.0.0.1:9"},
    {"Sec-Fetch-Site": "cross-site"},
    {"Sec-Fetch-Site": "same-site"},
    {"Origin": "https://attacker.example", "Sec-Fetch-Site": "cross-site",
     "Content-Type": "application/x-www-form-urlencoded"},
])
@pytest.mark.parametrize("target", ["/desk/retry", "/desk/stop", "/desk/update", "/desk/backup",
                                    "/desk/restore?name=backup-20270102-020000Z"])
def test_actions_refused_from_pages_of_other_sites(door, target, headers):
    door.command(op="offer", version="2026.12.1.1", url="https://feed.invalid/u.zip",
                 signature="c2ln")
    assert status_and_body(door.port, "POST", target, headers) == CROSS_SITE
    assert "update started" not in door.events
    # The stop was refused: the harness would have ended 3 s after one.
    assert door.process.poll() is None


@pytest.mark.parametrize("headers", [
    {},
    {"Origin": "http://127.0.0.1:%d", "Sec-Fetch-Site": "same-origin"},
    {"Origin": "http://localhost:%d", "Host": "localhost:%d"},
    {"Sec-Fetch-Site": "none"},
])
def test_actions_of_the_desk_page_and_of_scripts(door, headers):
    headers = {name: value % door.port if "%d" in value else value
               for name, value in headers.items()}
    assert status_and_body(door.port, "POST", "/desk/retry", headers) == (202, b"")


def test_cross_site_reads_of_the_status_stay_allowed(door):
    # Reading is what the browser's own same-origin rule guards; the page of
    # another site cannot read the answer.
    assert status_and_body(door.port, "GET", "/desk/status",
                           {"Origin": "https://attacker.example"})[0] == 200


SMUGGLED = b"GET /api/smuggled HTTP/1.1\r\nHost: localhost\r\n\r\n"


@pytest.mark.parametrize("framing", [
    b"Host: localhost\r\nHost: y\r\n",
    b"Host: localhost\r\nTransfer-Encoding: gzip\r\n",
    b"Host: localhost\r\nTransfer-Encoding: xchunked\r\n",
    b"Host: localhost\r\nTransfer-Encoding: chunked, identity\r\n",
    b"Host: localhost\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n",
    b"Host: localhost\r\nTransfer-Encoding: chunked, chunked\r\n",
    b"Host: localhost\r\nTransfer-Encoding: \r\n",
])
def test_ambiguous_framing_is_refused_and_closed(door, upstreams, framing):
    before = len(upstreams["api"].seen)
    answer = raw_exchange(door.port, b"POST /api/upload HTTP/1.1\r\n" + framing +
                          b"\r\n" + SMUGGLED)
    assert answer.startswith(b"HTTP/1.1 400 Bad Request\r\n")
    assert b"Connection: close\r\n" in answer
    assert answer.count(b"HTTP/1.1") == 1
    assert len(upstreams["api"].seen) == before


def test_chunked_in_any_letter_case_still_passes(door, upstreams):
    answer = raw_exchange(door.port, b"POST /api/form HTTP/1.1\r\nHost: localhost\r\n"
                          b"Transfer-Encoding: Chunked\r\nConnection: close\r\n\r\n"
                          b"5\r\nhello\r\n0\r\n\r\n")
    assert answer.startswith(b"HTTP/1.1 200 OK\r\n")
    assert upstreams["api"].seen[-1]["body"] == 5


def date_of(headers):
    sent = email.utils.parsedate_to_datetime(headers["Date"])
    return abs(sent.timestamp() - time.time())


def test_own_answers_carry_a_date(door):
    for method, target in [("GET", "/desk/status"), ("GET", "/desk"), ("GET", "/docs"),
                           ("POST", "/desk/update"), ("GET", "/")]:
        response, _ = exchange(door.port, method, target)
        assert date_of(response.headers) < 5, target
    answer = raw_exchange(door.port, b"GET /a%zz HTTP/1.1\r\nHost: localhost\r\n\r\n")
    head = http.client.parse_headers(__import__("io").BytesIO(answer.split(b"\r\n", 1)[1]))
    assert date_of(head) < 5


def test_ipv6_loopback_is_a_local_caller(door):
    url = f"http://[::1]:{door.port}"
    done = subprocess.run(["curl", "-sg", "-o", "/dev/null", "-w", "%{http_code}",
                           url + "/desk/status"], capture_output=True, text=True)
    assert done.stdout == "200"
    done = subprocess.run(["curl", "-sg", "-o", "/dev/null", "-w", "%{http_code}",
                           "-X", "POST", url + "/desk/retry"], capture_output=True, text=True)
    assert done.stdout == "202"
    response, data = exchange(door.port, "GET", "/rest/v1/x", host="::1")
    assert response.status == 200 and b'"upstream": "rest"' in data


class RawUpstream:
    """Records each request's bytes as they arrive, up to the end of a
    chunked body's trailer or a counted body, and answers with a chunked
    body whose trailer names a cookie and a checksum."""

    ANSWER = (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
              b"2\r\nok\r\n0\r\nX-Up-Sum: 2\r\nSet-Cookie: planted=1\r\n\r\n")

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        self.requests = []
        self.done = threading.Event()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                data = b""
                while not self.complete(data):
                    piece = conn.recv(65536)
                    if not piece:
                        break
                    data += piece
                self.requests.append(data)
                conn.sendall(self.ANSWER)
                self.done.set()

    @staticmethod
    def complete(data):
        head, found, body = data.partition(b"\r\n\r\n")
        if not found:
            return False
        if b"chunked" in head.lower():
            return body.endswith(b"\r\n\r\n") and (b"\r\n0\r\n" in b"\r\n" + body)
        return len(body) >= 5

    def stop(self):
        self.listener.close()


@pytest.fixture(scope="module")
def raw_door():
    upstream = RawUpstream()
    harness = Harness(upstream.url, upstream.url, upstream.url)
    yield harness, upstream
    harness.stop()
    upstream.stop()


TRAILED = (b"POST /api/form HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
           b"TE: trailers\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\n"
           b"X-Forwarded-For: 6.6.6.6\r\nHost: evil.example\r\nAuthorization: Basic cGxhbnRlZA==\r\n"
           b"Connection: keep-alive\r\nX-Sum: 5\r\n\r\n")


@pytest.mark.parametrize("request_bytes, head_has, head_lacks, trailer", [
    (TRAILED, [b"X-Forwarded-For: 127.0.0.1\r\n"],
     [b"6.6.6.6", b"evil.example", b"Authorization", b"keep-alive", b"X-Sum"], b"X-Sum: 5\r\n\r\n"),
    (b"POST /api/form HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5, 5\r\n"
     b"Connection: close\r\n\r\nhello", [b"\r\nContent-Length: 5\r\n"], [b"5, 5"], None),
    (b"POST /api/form HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\nContent-Length: 5\r\n"
     b"Connection: close\r\n\r\nhello", [b"\r\nContent-Length: 5\r\n"], [], None),
])
def test_trailers_and_repeated_lengths_never_reach_the_upstreams_head(
        raw_door, request_bytes, head_has, head_lacks, trailer):
    door, upstream = raw_door
    upstream.done.clear()
    answer = raw_exchange(door.port, request_bytes)
    assert upstream.done.wait(5)
    head, _, body = upstream.requests[-1].partition(b"\r\n\r\n")
    head += b"\r\n"
    for wanted in head_has:
        assert head.count(wanted) == 1, head
    for unwanted in head_lacks:
        assert unwanted not in head, head
    if trailer:
        assert body.endswith(b"0\r\n" + trailer) and b"6.6.6.6" not in body, body
    # The answer's trailer passes as a trailer, without the cookie it names.
    answer_head, _, answer_body = answer.partition(b"\r\n\r\n")
    assert answer_head.startswith(b"HTTP/1.1 200 OK") and b"planted" not in answer
    assert answer_body == b"2\r\nok\r\n0\r\nX-Up-Sum: 2\r\n\r\n"
