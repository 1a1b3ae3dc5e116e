"""The whole clinic through the hub's front door, as a new user gets it from
"make run": tools/run-demo assembles the demo tree, runs "zorvin-hub run" as
the unprivileged user, seeds the demo clinic and prints its accounts. Then the
API stage's failure and a retry from the desk."""

import os
import re
import signal
import subprocess

import pytest

from conftest import as_hub_user, hub_binary, remove_tree, start_process, stop_process, temp_dir
from services_support import (
    REPO,
    desk_status,
    hub_ports,
    make_tree,
    processes_mentioning,
    request,
    request_json,
    wait_for,
    write_script,
)

START_LIMIT_SECONDS = 240
STOP_LIMIT_SECONDS = 30
SERVICE_FAILURE = "تعذّر تشغيل الخدمة. اضغط إعادة المحاولة."


@pytest.fixture
def state():
    root = temp_dir("zorvin-demo-")
    yield root
    remove_tree(root)


def test_make_run_gives_a_working_clinic(state):
    ports = hub_ports()
    hub = f"http://127.0.0.1:{ports['ZORVIN_HUB_PORT']}"
    build_dir = os.path.dirname(hub_binary())
    log_path = os.path.join(state, "run-demo.log")
    env = dict(os.environ, ZORVIN_DEMO_STATE=state, **ports)
    with open(log_path, "wb") as log:
        demo = start_process([os.path.join(REPO, "tools", "run-demo"), build_dir], env=env,
                             stdout=log, stderr=subprocess.STDOUT)

    def output():
        with open(log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    try:
        wait_for(lambda: "run-demo: the clinic is open at" in output(), START_LIMIT_SECONDS,
                 "the demo clinic", process=demo, log_path=log_path)
        assert (desk_status(hub) or {}).get("phase") == "running", output()
        accounts = dict(re.findall(r"^  (\S+@\S+)  (\S+)$", output(), re.MULTILINE))
        assert set(accounts) == {"doctor@demo.zorvin.test", "staff@demo.zorvin.test"}

        status, headers, _ = request(f"{hub}/", headers={"Accept": "text/html"})
        assert (status, headers["Location"]) == (302, "/login")
        status, _, page = request(f"{hub}/login")
        assert status == 200 and b'dir="rtl"' in page and "كلمة المرور".encode() in page
        for path in ("/api/health", "/health"):
            status, body = request_json(hub + path)
            assert (status, body["status"]) == (200, "ok"), path

        email = "doctor@demo.zorvin.test"
        status, session = request_json(f"{hub}/auth/v1/token?grant_type=password", "POST",
                                       {"email": email, "password": accounts[email]})
        assert status == 200 and session["access_token"]
        status, body = request_json(f"{hub}/rest/v1/clinics")
        assert (status, body["code"]) == (401, "42501")  # the stand-in answered, as anon
        status, rows = request_json(f"{hub}/rest/v1/clinics?select=name",
                                    headers={"Authorization": f"Bearer {session['access_token']}"})
        assert (status, rows) == (200, [{"name": "عيادة Zorvin التجريبية"}])
    finally:
        code = stop_process(demo, signal.SIGINT, STOP_LIMIT_SECONDS)
    assert code == 0, output()
    tree = os.path.join(build_dir, "demo-tree")
    assert processes_mentioning(os.path.join(state, "data")) == []
    assert processes_mentioning(tree) == []
    assert not os.path.exists(os.path.join(state, "data", "pg", "postmaster.pid"))


def test_backend_failure_then_retry(state):
    tree = make_tree(state, python=False)
    marker = os.path.join(state, "backend-fixed")
    # A backend that exits at once until the marker exists.
    write_script(os.path.join(tree, "python", "bin", "python3"),
                 f'#!/bin/sh\n[ -e "{marker}" ] || exit 1\nexec /usr/bin/python3 "$@"\n')
    ports = hub_ports()
    hub = f"http://127.0.0.1:{ports['ZORVIN_HUB_PORT']}"
    env = dict(os.environ, ZORVIN_ROOT=tree, ZORVIN_DATA=os.path.join(state, "data"), ZORVIN_NO_WINDOW="1",
               PYTHONDONTWRITEBYTECODE="1", **ports)
    log_path = os.path.join(state, "hub.log")
    with open(log_path, "wb") as log:
        process = start_process(as_hub_user([hub_binary(), "run"]), env=env, cwd=state,
                                stdout=log, stderr=subprocess.STDOUT)
    try:
        failed = wait_for(lambda: (s := desk_status(hub)) and s["phase"] == "error" and s,
                          START_LIMIT_SECONDS, "the API stage to fail", process=process, log_path=log_path)
        assert (failed["step"], failed["detail"]) == ("service", SERVICE_FAILURE)
        with open(log_path, encoding="utf-8", errors="replace") as log:
            assert f"python3 stopped while starting on port {ports['ZORVIN_API_PORT']}" in log.read()

        open(marker, "w").close()
        assert request(f"{hub}/desk/retry", "POST")[0] == 202
        wait_for(lambda: (s := desk_status(hub)) and s["phase"] == "running", START_LIMIT_SECONDS,
                 "running after the retry", process=process, log_path=log_path)
        assert request_json(f"{hub}/api/health")[0] == 200
    finally:
        code = stop_process(process, signal.SIGINT, STOP_LIMIT_SECONDS)
    assert code == 0
    assert processes_mentioning(tree) == []
