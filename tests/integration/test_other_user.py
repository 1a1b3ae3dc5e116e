"""Another OS user of the clinic's computer against the hub: a program of
that user listening on a service's port before the hub starts is refused and
named, and nothing is passed to it; one on the hub port is not taken by the
launcher for a running hub; the routes kept for this computer refuse that
user and serve the hub's own; database logins that user leaves unfinished
leave the hub's checks their own session, are waited out when that session
is gone, and the database server is never killed for them."""

import json
import os
import pathlib
import subprocess
import sys
import threading

import pytest

from conftest import (HUB_USER, as_hub_user, end_process, give_to_hub_user, remove_tree,
                      run_to_end, running_as_root, start_process, temp_dir)
from frontdoor_support import Harness, hub_version, upstreams  # noqa: F401 (a fixture)
from launcher_support import launch_env, namespace, opened  # noqa: F401 (a fixture)
from services_support import request, wait_for
from test_faults import alive, clinic, tree  # noqa: F401 (fixtures)
from test_launcher import build_payload

OTHER_USER = "zorvin-other"
pytestmark = pytest.mark.skipif(not running_as_root(), reason="acting as two users needs root")

# Answers every connection as a plain HTTP server would, with the body given
# (else "squatter"), and prints what it received, one repr a line.
SQUATTER = """
import socket, sys
listener = socket.create_server(("127.0.0.1", int(sys.argv[1])))
body = (sys.argv[2] if len(sys.argv) > 2 else "squatter").encode()
print("listening", flush=True)
while True:
    conn, _ = listener.accept()
    with conn:
        conn.settimeout(5)
        try:
            print(repr(conn.recv(65536)), flush=True)
            conn.sendall(b"HTTP/1.1 200 OK\\r\\nContent-Length: %d\\r\\nConnection: close\\r\\n\\r\\n%s"
                         % (len(body), body))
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
    """A listener of the other user on the port, recording what reaches it;
    `prefix` runs it elsewhere (a network namespace)."""

    def __init__(self, user, port, body="squatter", prefix=()):
        argv = as_user(user, [sys.executable, "-c", SQUATTER, str(port), body])
        self.process = start_process(list(prefix) + argv, stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline() == "listening\n"
        self.received = []
        threading.Thread(target=self.record, daemon=True).start()

    def record(self):
        for line in self.process.stdout:
            self.received.append(line)

    def stop(self):
        end_process(self.process, grace=0)

    def requests(self):
        """What reached it beyond the connections that sent nothing (port probes)."""
        return [line for line in self.received if line != "b''\n"]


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
        assert squatter.requests() == []
        assert squatter.process.poll() is None, "the hub cannot and must not end it"
        assert hub.stop() == 0
    finally:
        squatter.stop()


LAUNCHER_HUB_PORT = 8080
LAUNCH_LIMIT_SECONDS = 60


@pytest.fixture
def launch_root():
    path = temp_dir("zorvin-other-launch-")
    yield path
    remove_tree(path)


def test_the_launcher_does_not_trust_another_users_program_on_the_hub_port(
        other_user, namespace, launch_root):
    executable = build_payload(pathlib.Path(launch_root))
    env = launch_env(launch_root)
    give_to_hub_user(launch_root)
    inside = ["ip", "netns", "exec", namespace]
    # The first launch unpacks the payload, so that the next one asks first
    # whether the same hub already runs.
    first = run_to_end(inside + as_hub_user([executable]), LAUNCH_LIMIT_SECONDS, env=env)
    assert first.returncode == 0, first.stderr
    healthy = json.dumps({"phase": "running", "version": hub_version(), "detail": ""})
    squatter = Squatter(other_user, LAUNCHER_HUB_PORT, body=healthy, prefix=inside)
    try:
        before = len(opened(launch_root))
        second = run_to_end(inside + as_hub_user([executable]), LAUNCH_LIMIT_SECONDS, env=env)
    finally:
        squatter.stop()
    assert second.returncode == 0, second.stderr
    assert (f"launch: the hub port {LAUNCHER_HUB_PORT} is held by a program of another user"
            in second.stderr), second.stderr
    # Neither asked for its status or told to stop, nor opened as the desk.
    assert squatter.requests() == []
    assert f"http://127.0.0.1:{LAUNCHER_HUB_PORT}/desk" not in opened(launch_root)[before:]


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
# More than the server's max_connections (100).
FLOOD_LOGINS = 120
# Long enough for the hub's checks (one each 10 s) to run through the flood
# on their kept session and then, with that session ended, to find the
# server busy.
FLOOD_SECONDS = 60
BUSY_LINE = "PostgreSQL is too busy to let the hub in; waiting"
CHECK_SESSION = "zorvin-hub checks"


def check_session(db):
    """(server process, when it last ran a query) of the hub's kept check
    session; None while there is none."""
    return db.execute("SELECT pid, query_start FROM pg_stat_activity WHERE application_name = %s",
                      (CHECK_SESSION,)).fetchone()


def test_unfinished_database_logins_leave_the_checks_their_session_and_are_waited_out(
        clinic, other_user):
    hub = clinic()
    hub.start()
    hub.wait_phase("running")
    postmaster = hub.postmaster()
    # The test's own session, taken before the flood as the hub's is.
    with hub.db() as db:
        kept = wait_for(lambda: check_session(db), 30, "the hub's check session")
        flood = start_process(as_user(other_user, [sys.executable, "-c", FLOOD,
                                                   hub.ports["ZORVIN_PG_PORT"], str(FLOOD_LOGINS),
                                                   str(FLOOD_SECONDS)]),
                              stdout=subprocess.PIPE, text=True)
        try:
            assert flood.stdout.readline() == "holding\n"
            held_since = db.execute("SELECT clock_timestamp()").fetchone()[0]
            # Every slot is taken, yet the checks go on answering.
            wait_for(lambda: check_session(db)[1] > held_since, 30,
                     "a check on the kept session during the flood")
            assert check_session(db)[0] == kept[0]
            assert BUSY_LINE not in hub.log()
            assert hub.status()["phase"] == "running"
            # With that session ended, logging in again finds no slot: the
            # hub waits, telling the desk, and kills nothing.
            db.execute("SELECT pg_terminate_backend(%s, 5000)", (kept[0],))
            wait_for(lambda: BUSY_LINE in hub.log(), FLOOD_SECONDS,
                     "the hub to find the database busy")
            status = hub.status()
            assert status["phase"] == "running", status
            assert "مشغولة" in status["detail"], status
            flood.wait(timeout=FLOOD_SECONDS + 30)
        finally:
            end_process(flood, grace=0)
        wait_for(lambda: check_session(db), 30, "the check session again after the flood")
    assert alive(postmaster) and hub.postmaster() == postmaster, hub.log()
    assert "did not answer" not in hub.log()
    assert hub.status()["phase"] == "running"
    assert hub.stop() == 0
