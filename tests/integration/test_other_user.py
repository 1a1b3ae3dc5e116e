"""Another OS user of the clinic's computer against the hub: a program of
that user listening on a service's port before the hub starts is refused and
named, and nothing is passed to it; the routes kept for this computer refuse
that user and serve the hub's own; database logins that user leaves
unfinished are waited out, and the database server is never killed for them."""

import subprocess
import sys
import threading

import pytest

from conftest import HUB_USER, as_hub_user, running_as_root, start_process, end_process
from frontdoor_support import Harness, upstreams  # noqa: F401 (a fixture)
from services_support import request, wait_for
from test_faults import alive, clinic, tree  # noqa: F401 (fixtures)

OTHER_USER = "zorvin-other"
pytestmark = pytest.mark.skipif(not running_as_root(), reason="acting as two users needs root")

# Answers every connection as a plain HTTP server would and prints what it
# received, one repr a line.
SQUATTER = """
import socket, sys
listener = socket.create_server(("127.0.0.1", int(sys.argv[1])))
print("listening", flush=True)
while True:
    conn, _ = listener.accept()
    with conn:
        conn.settimeout(5)
        try:
            print(repr(conn.recv(65536)), flush=True)
            conn.sendall(b"HTTP/1.1 200 OK\\r\\nContent-Length: 8\\r\\nConnection: close\\r\\n\\r\\nsquatter")
        except OSError:
            pass
"""

# One request to the hub port; prints the answer's status.
CALL = """
import http.client, sys
conn = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10)
conn.request(sys.argv[2], sys.argv[3])
print(conn.getresponse().status)
"""


def as_user(user, argv):
    return ["setpriv", f"--reuid={user}", f"--regid={user}", "--init-groups", "--"] + list(argv)


@pytest.fixture(scope="module")
def other_user():
    if subprocess.run(["id", OTHER_USER], capture_output=True).returncode != 0:
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                        OTHER_USER], check=True)
    return OTHER_USER


def status_as(user, port, method, path):
    out = subprocess.run(as_user(user, [sys.executable, "-c", CALL, str(port), method, path]),
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    return int(out.stdout)


@pytest.mark.parametrize("method, path, served", [("POST", "/desk/retry", 202),
                                                  ("GET", "/rest/v1/patients", 200),
                                                  ("POST", "/desk/stop", 202)])
def test_local_only_routes_serve_the_hubs_own_user_only(upstreams, other_user, method, path, served):
    door = Harness(upstreams["api"].url, upstreams["web"].url, upstreams["rest"].url,
                   prefix=as_hub_user([]))
    try:
        before = len(upstreams["rest"].seen)
        assert status_as(other_user, door.port, method, path) == 403
        assert door.process.poll() is None, "the other user's stop must not end the hub"
        assert len(upstreams["rest"].seen) == before
        assert status_as(HUB_USER, door.port, method, path) == served
    finally:
        door.stop()


class Squatter:
    """A listener of the other user on the port, recording what reaches it."""

    def __init__(self, user, port):
        self.process = start_process(as_user(user, [sys.executable, "-c", SQUATTER, str(port)]),
                                     stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline() == "listening\n"
        self.received = []
        threading.Thread(target=self.record, daemon=True).start()

    def record(self):
        for line in self.process.stdout:
            self.received.append(line)

    def stop(self):
        end_process(self.process, grace=0)


@pytest.mark.parametrize("port_name, path", [("ZORVIN_API_PORT", "/api/health"),
                                             ("ZORVIN_WEB_PORT", "/login"),
                                             ("ZORVIN_REST_PORT", "/rest/v1/")])
def test_a_squatter_on_a_service_port_is_named_and_never_forwarded_to(clinic, other_user,
                                                                       port_name, path):
    hub = clinic()
    port = int(hub.ports[port_name])
    squatter = Squatter(other_user, port)
    try:
        hub.start()
        status = hub.wait_phase("error")
        held = f"port {port} is held by another program: a program of user {OTHER_USER}"
        assert held in hub.log()
        assert f"a program of user {OTHER_USER}" in status["detail"]
        assert "إعادة المحاولة" in status["detail"]
        assert request(hub.url + path)[0] == 503
        # The hub's port probes connect and send nothing.
        assert [line for line in squatter.received if line != "b''\n"] == []
        assert squatter.process.poll() is None, "the hub cannot and must not end it"
        assert hub.stop() == 0
    finally:
        squatter.stop()


# Keeps `count` database logins open that never send a password: each sends
# its start-up message and is left waiting for the password the server asks
# for; one the server drops is opened again. Prints "holding" once they are.
FLOOD = """
import socket, struct, sys, time
port, count, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])

def login():
    conn = socket.create_connection(("127.0.0.1", port), timeout=5)
    body = struct.pack("!I", 196608) + b"user\\0postgres\\0database\\0postgres\\0\\0"
    conn.sendall(struct.pack("!I", len(body) + 4) + body)
    conn.setblocking(False)
    return conn

def waiting(conn):
    try:
        said = conn.recv(65536)
    except BlockingIOError:
        return True
    return bool(said) and not said.startswith(b"E")

held, told = [], False
deadline = time.monotonic() + seconds
while time.monotonic() < deadline:
    held = [conn for conn in held if waiting(conn)]
    while len(held) < count:
        try:
            held.append(login())
        except OSError:
            break
    if not told:
        print("holding", flush=True)
        told = True
    time.sleep(0.2)
"""
FLOOD_LOGINS = 120
# Long enough for the hub's checks to find the server busy three times over.
FLOOD_SECONDS = 45
BUSY_LINE = "PostgreSQL is too busy to let the hub in; waiting"


def test_unfinished_database_logins_are_waited_out_and_the_server_kept(clinic, other_user):
    hub = clinic()
    hub.start()
    hub.wait_phase("running")
    postmaster = hub.postmaster()
    flood = start_process(as_user(other_user, [sys.executable, "-c", FLOOD,
                                               hub.ports["ZORVIN_PG_PORT"], str(FLOOD_LOGINS),
                                               str(FLOOD_SECONDS)]),
                          stdout=subprocess.PIPE, text=True)
    try:
        assert flood.stdout.readline() == "holding\n"
        wait_for(lambda: BUSY_LINE in hub.log(), FLOOD_SECONDS, "the hub to find the database busy")
        status = hub.status()
        assert status["phase"] == "running", status
        assert "مشغولة" in status["detail"], status
        flood.wait(timeout=FLOOD_SECONDS + 30)
    finally:
        end_process(flood, grace=0)
    assert alive(postmaster) and hub.postmaster() == postmaster, hub.log()
    assert "did not answer" not in hub.log()
    assert hub.status()["phase"] == "running"
    assert hub.stop() == 0
