"""The whole hub while the clinic's network turns against it: eighty other
computers (addresses of a network namespace the test makes, joined to this one
by a veth pair) hold as many connections as the hub lets them, half sending
bodies that never end, half sending nothing. Meanwhile the desk and the API,
asked from this computer, keep answering fast, and the hub's descriptors stay
within its budget.

The flood lasts ZORVIN_LAN_FLOOD_SECONDS (10 in `make test`; the heavy tier,
`make test-lan-flood`, runs it for 60)."""

import json
import os
import subprocess
import sys
import time

import pytest

from frontdoor_support import free_test_network
from services_support import wait_for
from test_faults import clinic, tree  # noqa: F401 (fixtures)

FLOOD_SECONDS = float(os.environ.get("ZORVIN_LAN_FLOOD_SECONDS", "10"))
# Before the measured time, the flood fills what the hub lets the network hold.
RAMP_SECONDS = 5
COMPUTERS = 80
# Four flooding processes, so that none is short of processor time.
FLOODERS = 4
# The hub's table of open files, fixed so that the budget below holds on any
# computer: of 20000, 64 kept for the hub itself, two a connection, one
# eighth of the connections kept for this computer.
HUB_FILE_LIMIT = 20000
NETWORK_BUDGET = 8722
# The flood counts as full strength once the network holds this much of its
# share, and slow bodies hold this many upstream connections.
FULL_STRENGTH = 0.9
SLOW_UPSTREAMS_AT_LEAST = NETWORK_BUDGET // 4
# The acceptance bound on this computer's requests.
P99_LIMIT_MS = 100
LOOK_SECONDS = 1
FLOOD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lan_flood.py")
PATHS = ("/desk/status", "/api/health")
ESTABLISHED = "01"


def ip(*args):
    subprocess.run(["ip"] + list(args), capture_output=True, text=True, check=True)


@pytest.fixture(scope="module")
def lan():
    """The namespace of the other computers: (its name, the hub's address,
    the computers' addresses)."""
    if os.geteuid() != 0:
        pytest.skip("creating a network namespace needs root; the LAN flood test is skipped")
    run_tag = os.environ.get("ZORVIN_TEST_RUN")
    name = f"zvlan{os.getpid()}" + (f"-{run_tag}" if run_tag else "")
    outside, inside = f"zvlo{os.getpid()}", f"zvli{os.getpid()}"
    network = f"198.19.{free_test_network('198.19', os.getpid())}"
    hub_address = f"{network}.1"
    computers = [f"{network}.{2 + n}" for n in range(COMPUTERS)]
    ip("netns", "add", name)
    try:
        ip("link", "add", outside, "type", "veth", "peer", "name", inside)
        ip("link", "set", inside, "netns", name)
        ip("addr", "add", f"{hub_address}/24", "dev", outside)
        ip("link", "set", outside, "up")
        for address in computers:
            ip("-n", name, "addr", "add", f"{address}/24", "dev", inside)
        ip("-n", name, "link", "set", inside, "up")
        ip("-n", name, "link", "set", "lo", "up")
        yield name, hub_address, computers
    finally:
        subprocess.run(["ip", "netns", "del", name], capture_output=True)
        subprocess.run(["ip", "link", "del", outside], capture_output=True)


def socket_table():
    """inode -> (remote address as the table writes it, state) of every TCP socket here."""
    sockets = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as lines:
            next(lines)
            for line in lines:
                fields = line.split()
                sockets[fields[9]] = (fields[2], fields[3])
    return sockets


# How the IPv6 table writes an IPv4-mapped address, before its four bytes.
MAPPED = "0000000000000000FFFF0000"


def table_word(address):
    """An IPv4 address (or its first bytes) as the tables write it: the bytes
    in reverse, in hex."""
    return bytes(int(part) for part in address.split("."))[::-1].hex().upper()


class Watch:
    """What the hub holds, looked at now and then: its descriptors, its
    connections from the other computers, its connections to the API."""

    def __init__(self, pid, network_prefix, api_port):
        self.pid = pid
        self.network = table_word(network_prefix)
        self.api = (f"{table_word('127.0.0.1')}:{api_port:04X}",
                    f"{MAPPED}{table_word('127.0.0.1')}:{api_port:04X}")
        self.most = {"descriptors": 0, "network": 0, "api": 0}

    def from_network(self, remote):
        address = remote.split(":")[0]
        return address.endswith(self.network) and (len(address) == 8 or address.startswith(MAPPED))

    def look(self):
        table = socket_table()
        counts = {"descriptors": 0, "network": 0, "api": 0}
        for name in os.listdir(f"/proc/{self.pid}/fd"):
            counts["descriptors"] += 1
            try:
                link = os.readlink(f"/proc/{self.pid}/fd/{name}")
            except OSError:
                continue
            remote, state = table.get(link[len("socket:["):-1], ("", ""))
            if not link.startswith("socket:[") or state != ESTABLISHED:
                continue
            if remote in self.api:
                counts["api"] += 1
            elif self.from_network(remote):
                counts["network"] += 1
        for what, count in counts.items():
            self.most[what] = max(self.most[what], count)


def p99(latencies):
    ordered = sorted(latencies)
    return ordered[max(0, int(len(ordered) * 0.99) - 1)]


def test_the_desk_and_the_api_stay_fast_while_the_network_floods_the_hub(clinic, lan):
    namespace, hub_address, computers = lan
    hub = clinic()
    hub.prefix = ["prlimit", f"--nofile={HUB_FILE_LIMIT}:{HUB_FILE_LIMIT}", "--"]
    hub.start()
    hub.wait_phase("running")
    port = int(hub.ports["ZORVIN_HUB_PORT"])
    inside = ["ip", "netns", "exec", namespace]
    share = COMPUTERS // FLOODERS
    flooders = []
    for n in range(FLOODERS):
        kind = "slow" if n < FLOODERS // 2 else "idle"
        flooders.append(subprocess.Popen(
            inside + [sys.executable, FLOOD, "attack", hub_address, str(port),
                      str(RAMP_SECONDS + FLOOD_SECONDS), kind] + computers[n * share:(n + 1) * share],
            stdout=subprocess.PIPE, text=True))
    poller = None
    watch = Watch(hub.process.pid, hub_address.rsplit(".", 1)[0], int(hub.ports["ZORVIN_API_PORT"]))
    try:
        time.sleep(RAMP_SECONDS)
        poller = subprocess.Popen([sys.executable, FLOOD, "poll", str(port), str(FLOOD_SECONDS)]
                                  + list(PATHS), stdout=subprocess.PIPE, text=True)
        while poller.poll() is None:
            watch.look()
            time.sleep(LOOK_SECONDS)
        polled = json.loads(poller.stdout.read())
        floods = [json.loads(flooder.communicate(timeout=RAMP_SECONDS + FLOOD_SECONDS + 60)[0])
                  for flooder in flooders]
    finally:
        for process in flooders + ([poller] if poller else []):
            process.kill()
            process.wait()
    p99s = {path: p99(polled["latencies"][path]) for path in PATHS}
    print(f"p99 ms {p99s}, most held {watch.most}, floods {floods}")
    assert polled["failures"] == []
    for path in PATHS:
        assert polled["latencies"][path], path
        assert p99s[path] < P99_LIMIT_MS, (p99s, watch.most)
    assert watch.most["descriptors"] < HUB_FILE_LIMIT
    assert watch.most["network"] <= NETWORK_BUDGET
    assert watch.most["network"] >= FULL_STRENGTH * NETWORK_BUDGET, watch.most
    assert watch.most["api"] >= SLOW_UPSTREAMS_AT_LEAST, watch.most
    assert all(flood["closed_by_hub"] > 0 for flood in floods), floods
    assert "Too many open files" not in hub.log()
    # The clinic is still up once the flood has gone.
    wait_for(lambda: hub.phase("running"), 30, "the desk to show running")
    assert hub.stop() == 0
