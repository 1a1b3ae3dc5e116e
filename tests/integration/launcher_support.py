"""The launcher's fixed ports for the tests that need them: 8080, where the
launcher looks for a running hub, and 8799, its preparation page. Tests of
several work trees or builds on one computer take turns through a lock file,
and a test skips when something else holds either port, so that it never
reaches a hub that runs on this computer."""

import fcntl
import socket
import time

import pytest

LAUNCHER_PORTS = (8080, 8799)
# In /tmp whatever the run's TMPDIR, so that every run on this computer sees it.
LOCK_PATH = "/tmp/zorvin-launcher-fixed-ports.lock"
LOCK_WAIT_SECONDS = 600


def port_taken(port):
    with socket.socket() as s:
        s.settimeout(0.3)
        return s.connect_ex(("127.0.0.1", port)) == 0


@pytest.fixture
def fixed_ports():
    with open(LOCK_PATH, "a") as lock:
        deadline = time.monotonic() + LOCK_WAIT_SECONDS
        while True:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    pytest.skip("another test run kept the launcher's fixed ports for too long")
                time.sleep(0.5)
        taken = [port for port in LAUNCHER_PORTS if port_taken(port)]
        if taken:
            pytest.skip(f"ports {taken} are in use on this machine; the launcher's ports are fixed")
        yield
