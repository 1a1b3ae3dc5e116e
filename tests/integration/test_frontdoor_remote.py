"""The front door as another computer of the clinic sees it. The hub runs in
a network namespace of its own, joined to this one by a veth pair on
198.18.0.0/15 (a range kept for such tests), so that the test's requests
arrive from a non-loopback address; nothing leaves the machine."""

import http.client
import json
import os
import subprocess

import pytest

from frontdoor_support import Harness, UpstreamProcess, hub_version

HUB_ADDRESS = "198.18.0.1"
CLIENT_ADDRESS = "198.18.0.2"
PREFIX_LENGTH = "30"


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
        ip("link", "set", outside, "up")
        ip("addr", "add", f"{HUB_ADDRESS}/{PREFIX_LENGTH}", "dev", inside, namespace=name)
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


def from_outside(door, method, target, headers=None):
    conn = http.client.HTTPConnection(HUB_ADDRESS, door.port, timeout=10)
    conn.request(method, target, headers=headers or {})
    response = conn.getresponse()
    data = response.read()
    conn.close()
    return response.status, data


def from_inside(namespace, door, method, target):
    done = subprocess.run(["ip", "netns", "exec", namespace, "curl", "-s", "-o", "/dev/null",
                           "-w", "%{http_code}", "-X", method,
                           f"http://127.0.0.1:{door.port}{target}"],
                          capture_output=True, text=True, check=True)
    return int(done.stdout)


@pytest.mark.parametrize("method, target, status, body", [
    ("POST", "/desk/retry", 403, b"forbidden\n"),
    ("POST", "/desk/stop", 403, b"forbidden\n"),
    ("GET", "/rest/v1", 403, b"the database API is only reachable from this computer\n"),
    ("GET", "/rest/v1/patients?x=1", 403,
     b"the database API is only reachable from this computer\n"),
    ("POST", "/desk/update", 409, b"no update\n"),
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
    assert data == (b'{"address":"http://%s:%d","detail":"","phase":"running","remote":"",'
                    b'"step":"ready","update":"","version":"%s"}\n'
                    % (HUB_ADDRESS.encode(), door.port, hub_version().encode()))


def test_update_from_another_computer(door):
    door.command(op="offer", version="2026.12.1.1", url="https://feed.invalid/u.zip",
                 signature="c2ln")
    assert from_outside(door, "POST", "/desk/update") == (202, b"")
    assert door.wait_for_event("update started")
