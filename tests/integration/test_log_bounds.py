"""Whatever months of a clinic bring, the hub's logs and kept events stay
within their limits: the whole hub launched from its bundle, as a clinic runs
it, with the limits made small (ZORVIN_TEST_LOG_LIMIT_BYTES), driven far past
them by traffic (the children's output in launch.log), a chatty database
(postgres.log), restarts of the services (their ops events, kept in
pending-ops.jsonl) and a relaunch.

The launcher looks for a running hub on its fixed port 8080: see
launcher_support for how the tests share it."""

import concurrent.futures
import http.client
import json
import os
import shutil
import signal
import socket
import struct
import subprocess

import pytest

from conftest import (as_hub_user, free_port, give_to_hub_user, hub_binary, remove_tree, start_process,
                      stop_process, temp_dir)
from launcher_support import fixed_ports, launch_env  # noqa: F401
from services_support import desk_status, make_tree, wait_for

LIMIT = 32 * 1024
OLD_FILES = 3
START_LIMIT_SECONDS = 240
STOP_LIMIT_SECONDS = 40
# Each request through the front door gives one access line of the API
# backend, about 70 bytes: ten times the limit of launch.log.
REQUESTS = 5000
CLIENTS = 8
# Each refused login gives the server's log a FATAL and a HINT line, about
# 200 bytes: a burst stays well under the limit, the bursts together pass
# the four files of postgres.log several times over.
BURST_LOGINS = 60
BURSTS = 24
# The disk watch looks at postgres.log every 2 s.
ROTATION_LIMIT_SECONDS = 30
RESTART_LIMIT_SECONDS = 60
# Services killed in turn, each fewer times than the supervision gives up
# after; each restart's event (about 12 KB with the logs' tails) goes to the
# pending file, as the cloud API does not answer.
KILLS = ["ZORVIN_API_PORT", "ZORVIN_WEB_PORT", "ZORVIN_REST_PORT"] * 2 + ["ZORVIN_API_PORT"]


@pytest.fixture
def root(fixed_ports):
    path = temp_dir("zorvin-logs-")
    yield path
    remove_tree(path)


def lay_out_bundle(root):
    """Zorvin.app with the hub as its program and a test tree as its resources."""
    bundle = os.path.join(root, "Zorvin.app")
    os.makedirs(os.path.join(bundle, "Contents", "MacOS"))
    program = os.path.join(bundle, "Contents", "MacOS", "Zorvin")
    shutil.copy2(hub_binary(), program)
    os.rename(make_tree(root), os.path.join(bundle, "Contents", "Resources"))
    give_to_hub_user(root)
    return program


class BundledHub:
    def __init__(self, root):
        self.root = root
        self.program = lay_out_bundle(root)
        self.env = dict(os.environ, **launch_env(root), ZORVIN_HUB_PORT=str(free_port()),
                        ZORVIN_CLOUD_API_URL=f"http://127.0.0.1:{free_port()}",
                        ZORVIN_UPDATE_URL=f"http://127.0.0.1:{free_port()}/feed.json",
                        ZORVIN_TEST_LOG_LIMIT_BYTES=str(LIMIT), PYTHONDONTWRITEBYTECODE="1")
        self.url = f"http://127.0.0.1:{self.env['ZORVIN_HUB_PORT']}"
        self.data = os.path.join(self.env["HOME"], "Library", "Application Support", "Zorvin", "data")
        self.process = None
        self.launches = 0

    def launch(self):
        self.launches += 1
        with open(os.path.join(self.root, f"out-{self.launches}.log"), "wb") as out:
            self.process = start_process(as_hub_user([self.program]), env=self.env, stdout=out,
                                         stderr=subprocess.STDOUT)
        wait_for(lambda: self.settled() or self.process.poll() is not None, START_LIMIT_SECONDS, "running")
        assert self.process.poll() is None, self.read("launch.log")

    def settled(self):
        status = desk_status(self.url) or {}
        return status.get("phase") == "running" and status.get("detail") == ""

    def stop(self):
        assert stop_process(self.process, signal.SIGTERM, STOP_LIMIT_SECONDS) == 0

    def path(self, name):
        return os.path.join(self.data, name)

    def read(self, name):
        with open(self.path(name), encoding="utf-8", errors="replace") as f:
            return f.read()

    def size(self, name):
        return os.path.getsize(self.path(name)) if os.path.exists(self.path(name)) else 0

    def pending(self):
        if not os.path.exists(self.path("pending-ops.jsonl")):
            return []
        with open(self.path("pending-ops.jsonl"), encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def server_log(self):
        """postgres.log after its first old file: the newest lines either side
        of a rotation."""
        return "".join(self.read(name) for name in ("postgres.log.1", "postgres.log")
                       if os.path.exists(self.path(name)))

    def listener(self, port_name):
        found = subprocess.run(["lsof", "-nP", "-t", f"-iTCP:{self.env[port_name]}", "-sTCP:LISTEN"],
                               capture_output=True, text=True).stdout.split()
        return int(found[0]) if found else None


def request_many(port, count):
    """The requests on a few keep-alive connections; gives how many were
    answered 200."""
    def some(share):
        answered = 0
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        for _ in range(share):
            try:
                connection.request("GET", "/api/health")
                response = connection.getresponse()
                response.read()
                answered += response.status == 200
            except (OSError, http.client.HTTPException):
                connection.close()  # the next request opens a new one
        connection.close()
        return answered

    with concurrent.futures.ThreadPoolExecutor(CLIENTS) as pool:
        return sum(pool.map(some, [count // CLIENTS] * CLIENTS))


def refused_login(port, marker):
    """A startup packet that the server refuses before any authentication,
    with a FATAL line that quotes the marker."""
    body = struct.pack("!i", 3 << 16) + b"user\0postgres\0replication\0" + marker.encode() + b"\0\0"
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(struct.pack("!i", len(body) + 4) + body)
        while s.recv(4096):
            pass


def burst(hub, name):
    """BURST_LOGINS refused logins, once the server has logged them all."""
    for n in range(BURST_LOGINS):
        refused_login(int(hub.env["ZORVIN_PG_PORT"]), f"{name}-{n}")
    last = f'"{name}-{BURST_LOGINS - 1}"'
    wait_for(lambda: last in hub.server_log(), 10, "the burst's last line")


def section(detail, log):
    """The text an event's detail carries under the log's separator."""
    after = detail.split(f"--- {log} ---\n", 1)[1]
    return after.split("\n\n--- ", 1)[0]


def kill_and_await_restart(hub, port_name):
    """Kills the service and waits for its restart's event in the pending
    file (its last line); gives that event."""
    before = (hub.pending() or [None])[-1]
    service = hub.listener(port_name)
    os.kill(service, signal.SIGKILL)
    wait_for(lambda: hub.listener(port_name) not in (None, service) and hub.settled(),
             RESTART_LIMIT_SECONDS, f"the service on {port_name} back")

    def restart_event():
        last = (hub.pending() or [None])[-1]
        return last != before and last["event"] == "service_restarted" and last

    return wait_for(restart_event, RESTART_LIMIT_SECONDS, "the restart's event")


def test_every_log_stays_within_its_limit_and_the_report_keeps_the_newest_lines(root):
    hub = BundledHub(root)
    hub.launch()
    try:
        assert request_many(int(hub.env["ZORVIN_HUB_PORT"]), REQUESTS) > REQUESTS * 9 // 10

        # A burst that starts well under the limit is never cut by a rotation:
        # it tells how much one adds.
        assert hub.size("postgres.log") < LIMIT // 4
        before = hub.size("postgres.log")
        burst(hub, "burst0")
        burst_bytes = hub.size("postgres.log") - before
        for n in range(1, BURSTS):
            burst(hub, f"burst{n}")
            wait_for(lambda: hub.size("postgres.log") <= LIMIT, ROTATION_LIMIT_SECONDS, "postgres.log rotated")

        # Right after a rotation the newest lines are all in the old file:
        # the next report still carries them.
        n = BURSTS
        while True:
            burst(hub, f"burst{n}")
            if hub.size("postgres.log") > LIMIT:
                break
            n += 1
        newest = f'"burst{n}-{BURST_LOGINS - 1}"'
        wait_for(lambda: newest in hub.read("postgres.log.1"), ROTATION_LIMIT_SECONDS, "postgres.log rotated")
        event = kill_and_await_restart(hub, KILLS[0])
        assert event["message"] == "API backend was restarted"
        assert newest in section(event["detail"], "postgres.log")
        assert "API backend is running again" in section(event["detail"], "launch.log")

        for port_name in KILLS[1:]:
            kill_and_await_restart(hub, port_name)
    finally:
        hub.stop()
    last_launch = hub.read("launch.log")
    older = [hub.read(f"launch.log.{n}") for n in range(1, OLD_FILES)]

    # The relaunch keeps the previous launch's log whole as the first old file.
    hub.launch()
    try:
        assert hub.read("launch.log.1") == last_launch
        assert [hub.read(f"launch.log.{n}") for n in range(2, OLD_FILES + 1)] == older
        assert last_launch not in hub.read("launch.log")
    finally:
        hub.stop()

    # Every file within its limit, with its old files counted: postgres.log
    # may pass it by what the server writes between two looks (one burst,
    # with longer markers, and a line or two of its own).
    for log, bound in (("launch.log", LIMIT), ("postgres.log", LIMIT + burst_bytes + 2048)):
        for n in range(OLD_FILES + 1):
            name = log + (f".{n}" if n else "")
            assert os.path.exists(hub.path(name)), name
            assert hub.size(name) <= bound, (name, hub.size(name))
        assert not os.path.exists(hub.path(f"{log}.{OLD_FILES + 1}"))
    assert BURSTS * burst_bytes > 2 * (OLD_FILES + 1) * LIMIT
    assert hub.size("pending-ops.jsonl") <= LIMIT
    events = hub.pending()
    assert events[0]["event"] == "pending_events_dropped"
    assert len(events) - 1 + int(events[0]["detail"]) >= len(KILLS)
