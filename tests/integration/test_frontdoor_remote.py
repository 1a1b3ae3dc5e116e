"""The front door as other computers of the clinic see it. The hub runs in
a network namespace of its own, joined to this one by a veth pair on
networks of 198.18.0.0/15 and 2001:2::/48 (ranges kept for such tests), so that the
test's requests arrive from non-loopback addresses; nothing leaves the
machine. Each run takes networks of its own, so that two runs at once never
share an address."""

import http.client
import json
import os
import selectors
import socket
import subprocess
import sys
import time

import pytest

from frontdoor_support import Harness, UpstreamProcess, free_test_network, hub_version

NETWORK = free_test_network("198.18", os.getpid())
HUB_ADDRESS = f"198.18.{NETWORK}.1"
CLIENT_ADDRESS = f"198.18.{NETWORK}.2"
# A third computer, beside the one that misbehaves.
OTHER_CLIENT_ADDRESS = f"198.18.{NETWORK}.3"
PREFIX_LENGTH = "29"
HUB_ADDRESS_V6 = f"2001:2:0:{NETWORK:x}::1"
CLIENT_ADDRESS_V6 = f"2001:2:0:{NETWORK:x}::2"
PREFIX_LENGTH_V6 = "64"
# The most connections one client address holds open at once.
CONNECTIONS_PER_ADDRESS = 256


def ip(*args, namespace=None):
    argv = ["ip"] + (["netns", "exec", namespace, "ip"] if namespace else []) + list(args)
    return subprocess.run(argv, capture_output=True, text=True, check=True)


@pytest.fixture(scope="module")
def namespace():
    if os.geteuid() != 0:
        pytest.skip("creating a network namespace needs root; the remote-caller test is skipped")
    # A run of tools/run-tests finds its leftovers by the tag in the name.
    run_tag = os.environ.get("ZORVIN_TEST_RUN")
    name = f"zvfd{os.getpid()}" + (f"-{run_tag}" if run_tag else "")
    outside, inside = f"zvo{os.getpid()}", f"zvi{os.getpid()}"
    try:
        ip("netns", "add", name)
    except subprocess.CalledProcessError as error:
        pytest.skip(f"cannot create a network namespace here ({error.stderr.strip()}); "
                    "the remote-caller test is skipped")
    try:
        ip("link", "add", outside, "type", "veth", "peer", "name", inside)
        ip("link", "set", inside, "netns", name)
        ip("addr", "add", f"{CLIENT_ADDRESS}/{PREFIX_LENGTH}", "dev", outside)
        ip("addr", "add", f"{OTHER_CLIENT_ADDRESS}/{PREFIX_LENGTH}", "dev", outside)
        ip("addr", "add", f"{CLIENT_ADDRESS_V6}/{PREFIX_LENGTH_V6}", "dev", outside, "nodad")
        ip("link", "set", outside, "up")
        ip("addr", "add", f"{HUB_ADDRESS}/{PREFIX_LENGTH}", "dev", inside, namespace=name)
        ip("addr", "add", f"{HUB_ADDRESS_V6}/{PREFIX_LENGTH_V6}", "dev", inside, "nodad",
           namespace=name)
        ip("link", "set", inside, "up", namespace=name)
        ip("link", "set", "lo", "up", namespace=name)
        yield name
    finally:
        subprocess.run(["ip", "netns", "del", name], capture_output=True)
        subprocess.run(["ip", "link", "del", outside], capture_output=True)


@pytest.fixture(scope="module")
def door(namespace):
    inside = ["ip", "netns", "exec", namespace]
    upstreams = {name: UpstreamProcess(name, prefix=inside) for name in ("api", "web", "rest")}
    port = 18400 + os.getpid() % 1000  # any port: the namespace has no other listener
    harness = Harness(*(upstreams[name].url for name in ("api", "web", "rest")), prefix=inside,
                      env=dict(os.environ, ZORVIN_HUB_PORT=str(port)), port=port)
    yield harness
    harness.stop()
    for upstream in upstreams.values():
        upstream.stop()


def from_outside(door, method, target, headers=None, address=HUB_ADDRESS, source=None):
    conn = http.client.HTTPConnection(address, door.port, timeout=10,
                                      source_address=(source, 0) if source else None)
    conn.request(method, target, headers=headers or {})
    response = conn.getresponse()
    data = response.read()
    conn.close()
    return response.status, data


def from_inside(namespace, door, method, target, address="127.0.0.1"):
    done = subprocess.run(["ip", "netns", "exec", namespace, "curl", "-sg", "-o", "/dev/null",
                           "-w", "%{http_code}", "-X", method,
                           f"http://{address}:{door.port}{target}"],
                          capture_output=True, text=True, check=True)
    return int(done.stdout)


@pytest.mark.parametrize("method, target, status, body", [
    ("POST", "/desk/retry", 403, b"forbidden\n"),
    ("POST", "/desk/stop", 403, b"forbidden\n"),
    ("GET", "/rest/v1", 403, b"the database API is only reachable from this computer\n"),
    ("GET", "/rest/v1/patients?x=1", 403,
     b"the database API is only reachable from this computer\n"),
    ("POST", "/desk/update", 409, b"no update\n"),
    ("POST", "/desk/backup", 403, b"forbidden\n"),
    ("POST", "/desk/restore?name=backup-20270102-020000Z", 403, b"forbidden\n"),
])
def test_refused_from_another_computer(door, method, target, status, body):
    assert from_outside(door, method, target) == (status, body)


def test_forwarded_for_does_not_make_a_caller_local(door):
    status, _ = from_outside(door, "GET", "/rest/v1", {"X-Forwarded-For": "127.0.0.1"})
    assert status == 403
    status, data = from_outside(door, "GET", "/api/echo", {"X-Forwarded-For": "127.0.0.1"})
    headers = json.loads(data)["headers"]
    assert headers["x-forwarded-for"] == [f"127.0.0.1, {CLIENT_ADDRESS}"]
    assert headers["host"] == [f"{HUB_ADDRESS}:{door.port}"]


def test_accepted_from_this_computer(namespace, door):
    assert from_inside(namespace, door, "POST", "/desk/retry") == 202
    assert from_inside(namespace, door, "GET", "/rest/v1/patients") == 200


def test_status_document_with_the_clinic_address(door):
    door.command(op="set", phase="running", detail="")
    status, data = from_outside(door, "GET", "/desk/status")
    assert status == 200
    assert data == (b'{"address":"http://%s:%d","advice":"","detail":"","failures":0,"phase":"running",'
                    b'"reference":"","remote":"","report":"","step":"ready","trouble":"","update":"",'
                    b'"version":"%s"}\n'
                    % (HUB_ADDRESS.encode(), door.port, hub_version().encode()))


def test_update_from_another_computer(door):
    door.command(op="offer", version="2026.12.1.1", url="https://feed.invalid/u.zip",
                 signature="c2ln")
    assert from_outside(door, "POST", "/desk/update") == (202, b"")
    assert door.wait_for_event("update started")


def test_the_clinic_network_over_ipv6(namespace, door):
    assert from_outside(door, "GET", "/desk/status", address=HUB_ADDRESS_V6)[0] == 200
    assert from_outside(door, "POST", "/desk/retry", address=HUB_ADDRESS_V6) == (
        403, b"forbidden\n")
    status, data = from_outside(door, "GET", "/api/echo", address=HUB_ADDRESS_V6)
    assert json.loads(data)["headers"]["x-forwarded-for"] == [CLIENT_ADDRESS_V6]
    assert from_inside(namespace, door, "GET", "/desk/status", address="[::1]") == 200
    assert from_inside(namespace, door, "POST", "/desk/retry", address="[::1]") == 202


def open_connections(door, count, source=CLIENT_ADDRESS):
    connections = []
    for _ in range(count):
        conn = socket.socket()
        conn.bind((source, 0))
        conn.connect((HUB_ADDRESS, door.port))
        connections.append(conn)
    return connections


def closed_by_the_hub(conn, wait):
    conn.settimeout(wait)
    try:
        return conn.recv(1) == b""
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True


def test_one_computer_holds_at_most_its_share_of_connections(door):
    connections = open_connections(door, CONNECTIONS_PER_ADDRESS + 20)
    try:
        time.sleep(0.5)
        closed = [closed_by_the_hub(conn, 0.01) for conn in connections]
        assert closed == [False] * CONNECTIONS_PER_ADDRESS + [True] * 20
        # The other computers of the clinic are served meanwhile.
        assert from_outside(door, "GET", "/login", source=OTHER_CLIENT_ADDRESS)[0] == 200
    finally:
        for conn in connections:
            conn.close()
    # The places are given back as the connections end.
    time.sleep(0.5)
    assert from_outside(door, "GET", "/login")[0] == 200


# Polls the desk from this computer (inside the hub's namespace).
POLLER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lan_flood.py")

FLOOD_SECONDS = 60
# A flood connection must be closed this long after its last byte at most.
CLOSE_LIMIT_SECONDS = 35
FLOOD_CONNECTIONS = 2000
# New flood connections opened per round of the loop (five rounds a second).
FLOOD_OPENS_PER_ROUND = 50


def test_slow_header_flood_from_another_computer(namespace):
    """One computer keeps as many half-sent request headers open as it can for
    a minute, adding a byte to each now and then; the desk on this computer
    and /login from a third computer keep answering."""
    inside = ["ip", "netns", "exec", namespace]
    web = UpstreamProcess("web", prefix=inside)
    port = 18400 + (os.getpid() + 1) % 1000
    door = Harness(web.url, web.url, web.url, prefix=inside, port=port,
                   env=dict(os.environ, ZORVIN_HUB_PORT=str(port)))
    poller = subprocess.Popen(inside + [sys.executable, POLLER, "poll", str(port),
                                        str(FLOOD_SECONDS), "/desk/status"],
                              stdout=subprocess.PIPE, text=True)
    selector = selectors.DefaultSelector()
    last_byte = {}
    closed_late = []
    most_open = 0
    peak_rss = 0
    other_computer = []
    try:
        end = time.monotonic() + FLOOD_SECONDS
        next_look = 0
        while time.monotonic() < end:
            # Keep opening as the hub closes, then trickle bytes.
            for _ in range(min(FLOOD_OPENS_PER_ROUND, FLOOD_CONNECTIONS - len(last_byte))):
                conn = socket.socket()
                conn.setblocking(False)
                conn.bind((CLIENT_ADDRESS, 0))
                try:
                    conn.connect((HUB_ADDRESS, port))
                except BlockingIOError:
                    pass
                try:
                    conn.send(b"GET /login HTTP/1.1\r\nHost: clinic\r\nX-Slow: ")
                except OSError:
                    conn.close()
                    break
                last_byte[conn] = time.monotonic()
                selector.register(conn, selectors.EVENT_READ)
            for key, _ in selector.select(timeout=0.2):
                conn = key.fileobj
                try:
                    gone = conn.recv(4096) == b""
                except OSError:
                    gone = True
                if gone:
                    if time.monotonic() - last_byte[conn] > CLOSE_LIMIT_SECONDS:
                        closed_late.append(time.monotonic() - last_byte[conn])
                    selector.unregister(conn)
                    del last_byte[conn]
                    conn.close()
            now = time.monotonic()
            for conn, sent in list(last_byte.items()):
                if now - sent > 10:
                    try:
                        conn.send(b"a")
                        last_byte[conn] = now
                    except OSError:
                        pass
            most_open = max(most_open, len(last_byte))
            if now > next_look:
                next_look = now + 1
                peak_rss = max(peak_rss, door.memory_kib())
                other_computer.append(from_outside(door, "GET", "/login",
                                                   source=OTHER_CLIENT_ADDRESS)[0])
        # The flood stops sending: every connection must go within the limit.
        give_up = time.monotonic() + CLOSE_LIMIT_SECONDS + 5
        while last_byte and time.monotonic() < give_up:
            for key, _ in selector.select(timeout=0.5):
                conn = key.fileobj
                if time.monotonic() - last_byte[conn] > CLOSE_LIMIT_SECONDS:
                    closed_late.append(time.monotonic() - last_byte[conn])
                selector.unregister(conn)
                del last_byte[conn]
                conn.close()
        polled = json.loads(poller.communicate(timeout=30)[0])
    finally:
        for conn in list(last_byte):
            conn.close()
        poller.kill()
        door.stop()
        web.stop()
    assert not last_byte, f"{len(last_byte)} flood connections still open"
    assert closed_late == []
    assert most_open >= CONNECTIONS_PER_ADDRESS
    latencies = sorted(polled["latencies"]["/desk/status"])
    assert latencies and polled["failures"] == []
    p99 = latencies[int(len(latencies) * 0.99) - 1]
    assert p99 < 100, f"desk poll p99 {p99:.1f} ms"
    assert set(other_computer) == {200}
    assert peak_rss < 64 * 1024, f"peak RSS {peak_rss} KiB"


def test_clinic_address_from_a_labelled_ipv4_address(namespace):
    """Linux lists an address added with a label ("zvl0:1") under the label's
    name; it is still the interface's first address."""
    name = f"zvlb{os.getpid()}"
    ip("netns", "add", name)
    try:
        ip("link", "add", "zvl0", "type", "veth", "peer", "name", "zvl1", namespace=name)
        ip("addr", "add", "198.18.8.1/24", "dev", "zvl0", "label", "zvl0:1", namespace=name)
        ip("addr", "add", "198.18.9.1/24", "dev", "zvl0", namespace=name)
        for link in ("zvl0", "zvl1", "lo"):
            ip("link", "set", link, "up", namespace=name)
        port = 18400 + (os.getpid() + 2) % 1000
        dead = "http://127.0.0.1:9"
        door = Harness(dead, dead, dead, prefix=["ip", "netns", "exec", name], port=port,
                       env=dict(os.environ, ZORVIN_HUB_PORT=str(port)))
        try:
            done = subprocess.run(["ip", "netns", "exec", name, "curl", "-s",
                                   f"http://127.0.0.1:{port}/desk/status"],
                                  capture_output=True, text=True, check=True)
        finally:
            door.stop()
        assert json.loads(done.stdout)["address"] == f"http://198.18.8.1:{port}"
    finally:
        subprocess.run(["ip", "netns", "del", name], capture_output=True)
