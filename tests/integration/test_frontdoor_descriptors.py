"""The front door and the process's limit on open descriptors: the soft limit
it starts with is raised, and a table that is full all the same makes clients
wait or get an answer that says why, never a silent failure or a busy hub."""

import http.client
import os
import resource
import time

import pytest

from frontdoor_support import Harness, Upstream, slow_burst

# More clients than the soft limit the first test starts the harness with.
CLIENTS_PAST_SOFT_LIMIT = 600
# A table this small is full after a few dozen clients.
SMALL_TABLE = 64
CLIENTS_PAST_SMALL_TABLE = 80
# The connections a hub with that table takes: a quarter of it kept for its
# own descriptors, then two for each connection.
SMALL_TABLE_BUDGET = 24
# A hub that waits for descriptors uses next to no processor time meanwhile;
# one that kept trying would use about all of it.
IDLE_WATCH_SECONDS = 1.0
IDLE_CPU_SECONDS = 0.25
# A burst of requests at once, answered together, and how soon the upstream
# closes the connections it leaves idle.
BURST = 100
UPSTREAM_IDLE_CLOSE = 0.2


@pytest.fixture(scope="module", autouse=True)
def client_descriptors():
    """The test itself holds hundreds of client sockets."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


@pytest.fixture()
def web():
    server = Upstream("web")
    yield server
    server.stop()


def open_files_limit(pid):
    with open(f"/proc/{pid}/limits") as limits:
        for line in limits:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise AssertionError("no open files limit")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def ask(connection, path):
    connection.request("GET", path)
    answer = connection.getresponse()
    return answer.status, answer.read().decode()


def test_soft_limit_rises_so_clients_past_it_are_served(web):
    door = Harness(web.url, web.url, web.url, prefix=["prlimit", "--nofile=256:4096", "--"])
    clients = []
    try:
        assert open_files_limit(door.process.pid) == (4096, 4096)
        for _ in range(CLIENTS_PAST_SOFT_LIMIT):
            clients.append(http.client.HTTPConnection("127.0.0.1", door.port, timeout=5))
            assert ask(clients[-1], "/desk/status")[0] == 200
    finally:
        for client in clients:
            client.close()
        door.stop()
    assert door.stderr_text == ""


# The sanitizers check a pointer's memory through a pipe of their own: with
# no descriptor left that check fails and they report a fault that is not
# there, ending the harness.
@pytest.mark.skipif(os.environ.get("ZORVIN_SANITIZED_BUILD") == "1",
                    reason="a full descriptor table makes the sanitizers' own checks fail")
def test_at_the_connection_budget_clients_wait_and_those_taken_are_served(web):
    door = Harness(web.url, web.url, web.url, threads=1,
                   prefix=["prlimit", f"--nofile={SMALL_TABLE}:{SMALL_TABLE}", "--"])
    clients = [http.client.HTTPConnection("127.0.0.1", door.port, timeout=5)
               for _ in range(CLIENTS_PAST_SMALL_TABLE)]
    try:
        for client in clients:
            client.connect()
        # The first clients were accepted up to the connection budget, which
        # leaves descriptors for the upstreams of their requests.
        assert ask(clients[0], "/desk/status")[0] == 200
        assert ask(clients[1], "/patients")[0] == 200
        assert open_descriptors(door.process.pid) < SMALL_TABLE
        before = cpu_seconds(door.process.pid)
        time.sleep(IDLE_WATCH_SECONDS)
        assert cpu_seconds(door.process.pid) - before < IDLE_CPU_SECONDS
        # The last client waits in the listen queue and is served once others
        # leave.
        last = clients.pop()
        last.request("GET", "/patients")
        for client in clients:
            client.close()
        answer = last.getresponse()
        assert (answer.status, answer.read()[:1]) == (200, b"{")
        last.close()
    finally:
        for client in clients:
            client.close()
        door.stop()
    assert door.stderr_text == (f"accept :{door.port}: {SMALL_TABLE_BUDGET} connections open, "
                                "the most this hub takes; new connections wait\n")


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def test_connections_left_from_a_burst_give_back_their_descriptors():
    web = Upstream("web", idle_close=UPSTREAM_IDLE_CLOSE)
    door = Harness(web.url, web.url, web.url, threads=1)
    client = http.client.HTTPConnection("127.0.0.1", door.port, timeout=5)
    try:
        before = open_descriptors(door.process.pid)
        slow_burst(door.port, web, BURST)
        # The upstream closes every idle connection meanwhile.
        time.sleep(UPSTREAM_IDLE_CLOSE * 3)
        for _ in range(BURST):
            assert ask(client, "/patients")[0] == 200
        # What is left: this client's connection and one upstream connection.
        assert open_descriptors(door.process.pid) == before + 2
    finally:
        client.close()
        door.stop()
        web.stop()
