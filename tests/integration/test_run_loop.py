"""The run loop as a whole program: stop and retry from the desk while the
database stage fails or hangs, signals, the hub port held, and the former
clinic port."""

import http.client
import json
import os
import pwd
import signal
import socket
import subprocess
import time

import pytest

from conftest import end_process, free_port, http_request, hub_binary, run_to_end, start_process
from fake_tree import fake_installation

# pg_ctl that records its calls; "start" fails, or hangs when the file
# "hang" exists beside the record (its pid goes into "hung.pid").
PG_CTL = """#!/bin/sh
here=$(dirname "$0")
echo "$*" >> "$RECORD"
case " $* " in
  *" status "*) exit 3 ;;
  *" stop "*) exit 0 ;;
esac
if [ -e "$(dirname "$RECORD")/hang" ]; then
  echo $$ > "$(dirname "$RECORD")/hung.pid"
  exec sleep 60
fi
exit 1
"""

STAGE_WAIT_SECONDS = 20


class Hub:
    def __init__(self, base, hang=False):
        self.base = base
        self.root, self.data = fake_installation(base, PG_CTL)
        self.record = os.path.join(base, "pgctl.log")
        if hang:
            open(os.path.join(base, "hang"), "w").close()
        self.port = free_port()
        env = dict(os.environ)
        env.update(
            ZORVIN_ROOT=self.root,
            ZORVIN_DATA=self.data,
            ZORVIN_HUB_PORT=str(self.port),
            ZORVIN_NO_WINDOW="1",
            ZORVIN_CLOUD_API_URL=f"http://127.0.0.1:{free_port()}",
            RECORD=self.record,
        )
        for name in ("ZORVIN_PG_PORT", "ZORVIN_API_PORT", "ZORVIN_WEB_PORT", "ZORVIN_REST_PORT"):
            env[name] = str(free_port())
        self.process = start_process(
            [hub_binary(), "run"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            text=True)

    def request(self, method, path):
        response, body = http_request(self.port, method, path, timeout=5)
        return response.status, body, response.getheader("Location")

    def status(self):
        return json.loads(self.request("GET", "/desk/status")[1])

    def wait_for(self, predicate):
        deadline = time.monotonic() + STAGE_WAIT_SECONDS
        while time.monotonic() < deadline:
            assert self.process.poll() is None, self.process.stderr.read()
            try:
                status = self.status()
                if predicate(status):
                    return status
            except OSError:
                pass
            time.sleep(0.05)
        pytest.fail("the desk never reached the expected state")

    def finish(self, timeout=10):
        try:
            self.process.wait(timeout=timeout)
        finally:
            if self.process.poll() is None:
                self.process.kill()
        return self.process.returncode, self.process.stderr.read()

    def calls(self):
        with open(self.record, encoding="utf-8") as f:
            return f.read().splitlines()


@pytest.fixture
def hub(tmp_path):
    hubs = []

    def start(**kwargs):
        hubs.append(Hub(str(tmp_path / f"hub{len(hubs)}"), **kwargs))
        return hubs[-1]

    yield start
    for h in hubs:
        end_process(h.process)
        hung = os.path.join(h.base, "hung.pid")
        if os.path.exists(hung):
            try:
                os.kill(int(open(hung).read()), signal.SIGKILL)
            except ProcessLookupError:
                pass


def test_retry_stops_the_cluster_and_starts_again_then_sigterm_stops(hub):
    h = hub()
    failed = h.wait_for(lambda s: s["phase"] == "error")
    assert (failed["step"], failed["detail"]) == (
        "database", "تعذّر تشغيل قاعدة البيانات. اضغط إعادة المحاولة.")
    starts = sum(" start" in call for call in h.calls())

    assert h.request("POST", "/desk/retry")[0] == 202
    h.wait_for(lambda s: sum(" start" in c for c in h.calls()) > starts and s["phase"] == "error")
    stop = f"-D {h.data}/pg stop -m fast -t 8"
    assert stop in h.calls(), "a retry stops the cluster before starting over"

    h.process.send_signal(signal.SIGTERM)
    status, stderr = h.finish()
    assert status == 0
    assert stderr.endswith("stopping\n")
    assert h.calls()[-1] == stop


def test_desk_stop_ends_the_hub_while_a_stage_hangs(hub):
    h = hub(hang=True)
    h.wait_for(lambda s: s["step"] == "database")
    assert h.request("GET", "/desk/stop")[0] == 503, "a GET falls through to the web frontend"
    asked = time.monotonic()
    try:
        h.request("POST", "/desk/stop")
    except OSError:
        pass  # the hub may close the connection before the answer
    status, _ = h.finish(timeout=6)
    assert status == 0
    assert time.monotonic() - asked < 4.5


def test_a_held_hub_port_fails_at_once(hub, tmp_path):
    holder = socket.socket()
    holder.bind(("0.0.0.0", 0))
    holder.listen()
    port = holder.getsockname()[1]
    env = dict(os.environ, ZORVIN_HUB_PORT=str(port), ZORVIN_NO_WINDOW="1")
    root, data = fake_installation(str(tmp_path / "held"), PG_CTL)
    env.update(ZORVIN_ROOT=root, ZORVIN_DATA=os.path.join(data, "fresh"), RECORD="/dev/null")
    done = run_to_end([hub_binary(), "run"], 30, env=env)
    holder.close()
    assert done.returncode == 1
    # The line says who holds the port, that it is the hub port and which setting moves it.
    with open("/proc/self/comm", encoding="utf-8") as comm:
        program = comm.read().strip()
    user = pwd.getpwuid(os.getuid()).pw_name
    assert done.stderr.startswith(
        f"listen :{port}: Address already in use (port {port} is held by another program: "
        f"{program} (pid {os.getpid()}, user {user})); port {port} (the hub port, "
        "ZORVIN_HUB_PORT) is held by "), done.stderr
    assert done.stderr.endswith(": end that program or set ZORVIN_HUB_PORT to a free port\n"), done.stderr
    assert os.path.isdir(os.path.join(data, "fresh"))


def test_former_clinic_port_redirects_and_a_second_hub_only_logs(hub):
    if not_free(3210):
        pytest.skip("port 3210 is held by another program here")
    first = hub()
    first.wait_for(lambda s: s["phase"] == "error")
    connection = http.client.HTTPConnection("127.0.0.1", 3210, timeout=5)
    connection.request("GET", "/patients/7?tab=visits&x=%2F")
    response = connection.getresponse()
    assert response.status == 307
    assert response.getheader("Location") == (
        f"http://127.0.0.1:{first.port}/patients/7?tab=visits&x=%2F")
    connection.close()

    second = hub()
    second.wait_for(lambda s: s["phase"] == "error")
    second.process.send_signal(signal.SIGTERM)
    _, stderr = second.finish()
    port_lines = [line for line in stderr.splitlines() if "3210" in line]
    assert len(port_lines) == 1, stderr


def not_free(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0
