"""Services that die or hang after the hub reached "running" come back by
themselves: the whole hub ("zorvin-hub run") on real PostgreSQL 15 with the
sample backend, frontend and the PostgREST stand-in; services are killed with
SIGKILL or stopped with SIGSTOP from outside, as a crash or a hang would."""

import hashlib
import json
import os
import signal
import threading
import time

import psycopg
import pytest

from conftest import remove_tree, temp_dir
from services_support import (
    ClinicHub,
    desk_status,
    make_tree,
    processes_mentioning,
    request,
    request_json,
    seed_clinic,
    wait_for,
    write_script,
)

START_LIMIT_SECONDS = 240
API_FAILURE = "تعذّر تشغيل الخدمة. اضغط إعادة المحاولة."
API_RESTARTING = "نعيد تشغيل خدمة العيادة…"
DOCTOR = "doctor@heal.test"
STAFF = "staff@heal.test"


def answers(url, expected):
    try:
        return request(url)[0] == expected
    except OSError:
        return False


@pytest.fixture(scope="module")
def hub():
    root = temp_dir("zorvin-heal-")
    running = ClinicHub(root, make_tree(root), start_limit=START_LIMIT_SECONDS)
    running.start()
    try:
        assert running.wait_running() and running.phase("running"), running.log()
        yield running
    finally:
        code = running.stop(signal.SIGINT)
        left = processes_mentioning(running.tree)
        pid_file = os.path.exists(os.path.join(running.data, "pg", "postmaster.pid"))
        remove_tree(root)
    assert (code, left, pid_file) == (0, [], False)


def broken_backend_hub(root):
    """A hub whose backend runs until the marker "broken" exists, and from then
    on exits at once every time it starts."""
    tree = make_tree(root, python=False)
    marker = os.path.join(root, "broken")
    write_script(os.path.join(tree, "python", "bin", "python3"),
                 f'#!/bin/sh\n[ -e "{marker}" ] && exit 3\nexec /usr/bin/python3 "$@"\n')
    hub = ClinicHub(root, tree, start_limit=START_LIMIT_SECONDS)
    hub.start()
    return hub, marker


# (port, path through the front door, the answer that shows the service serves)
KILLED_SERVICES = [
    ("ZORVIN_API_PORT", "/api/health", 200),
    ("ZORVIN_WEB_PORT", "/login", 200),
    ("ZORVIN_REST_PORT", "/rest/v1/clinics", 401),  # the stand-in answers an anonymous caller
]


@pytest.mark.parametrize("port_name,path,expected", KILLED_SERVICES)
def test_a_killed_service_is_back_within_five_seconds(hub, port_name, path, expected):
    assert answers(hub.url + path, expected)
    events_before = len(hub.events("service_restarted"))
    old = hub.listener(port_name)
    details = []
    os.kill(old, signal.SIGKILL)
    killed_at = time.monotonic()

    def back():
        status = desk_status(hub.url)
        details.append((status["detail"], status["trouble"]))
        return answers(hub.url + path, expected)

    wait_for(back, 5, f"{path} to answer again", poll=0.05)
    assert time.monotonic() - killed_at < 5
    assert hub.listener(port_name) not in (None, old)
    wait_for(lambda: desk_status(hub.url)["detail"] == "", 5, "the desk detail to clear")
    assert desk_status(hub.url)["trouble"] == ""
    assert hub.phase("running")
    wait_for(lambda: len(hub.events("service_restarted")) == events_before + 1, 5, "the ops event")
    if port_name == "ZORVIN_API_PORT":
        # While it was down the desk named the trouble at the service's step.
        assert (API_RESTARTING, "service") in details
        event = hub.events("service_restarted")[-1]
        assert event["message"] == "API backend was restarted"
        assert event["detail"].startswith("API backend ended (signal: killed)")
    assert "ended (signal: killed); restarting it in 1 s" in hub.log()


def test_killed_postmaster_during_inserts_keeps_every_answered_insert(hub):
    secret = open(os.path.join(hub.data, "db.key"), encoding="utf-8").read().strip()
    passwords = seed_clinic(hub.ports["ZORVIN_PG_PORT"], secret, "عيادة الشفاء", DOCTOR, STAFF)
    answered, stop = [], threading.Event()

    def sign_in_repeatedly():
        # Each sign-in that answers 200 has committed one refresh token row.
        while not stop.is_set():
            try:
                status, _, body = request(f"{hub.url}/auth/v1/token?grant_type=password", "POST",
                                          {"email": DOCTOR, "password": passwords[DOCTOR]})
            except OSError:
                continue
            # While the database is down the answer is the front door's or the
            # backend's plain error.
            if status == 200:
                answered.append(json.loads(body)["refresh_token"])

    inserting = threading.Thread(target=sign_in_repeatedly)
    inserting.start()
    try:
        wait_for(lambda: len(answered) >= 5, 30, "the first inserts")
        old = hub.postmaster()
        os.kill(old, signal.SIGKILL)
        killed_at = time.monotonic()
        wait_for(lambda: hub.postmaster() not in (None, old) and hub.phase("running")
                 and desk_status(hub.url)["detail"] == "", 20, "running again", poll=0.1)
        count = len(answered)
        wait_for(lambda: len(answered) > count, 20 - (time.monotonic() - killed_at), "inserts again")
    finally:
        stop.set()
        inserting.join(timeout=30)
    assert "PostgreSQL ended (process %d is gone)" % old in hub.log()
    with psycopg.connect(host="127.0.0.1", port=hub.ports["ZORVIN_PG_PORT"], user="postgres",
                         password=secret, dbname="zorvin") as db:
        stored = {row[0] for row in db.execute("SELECT token_hash FROM auth.refresh_tokens")}
    lost = [token for token in answered if hashlib.sha256(token.encode()).hexdigest() not in stored]
    assert lost == []


def test_a_restarted_postmaster_that_lets_no_one_in_is_not_running_again(hub):
    """A server that answers its status and its port but refuses every login
    (here its maintenance database, which the hub's login uses, is closed to
    connections; a full disk does the same) is not taken for running: each
    attempt fails and ends that server, until the hub's own login passes."""
    secret = open(os.path.join(hub.data, "db.key"), encoding="utf-8").read().strip()

    def connect():
        return psycopg.connect(host="127.0.0.1", port=hub.ports["ZORVIN_PG_PORT"], user="postgres",
                               password=secret, dbname="zorvin", autocommit=True, connect_timeout=2)

    def reopened():
        try:
            with connect() as db:
                db.execute("ALTER DATABASE postgres ALLOW_CONNECTIONS true")
            return True
        except psycopg.OperationalError:
            return False

    with connect() as db:
        db.execute("ALTER DATABASE postgres ALLOW_CONNECTIONS false")
    seen = len(hub.log())
    try:
        os.kill(hub.postmaster(), signal.SIGKILL)
        wait_for(lambda: "PostgreSQL could not be restarted: it did not let the hub in within 15 s"
                 in hub.log()[seen:], 90, "the refused restart", poll=0.5)
        assert "PostgreSQL is running again" not in hub.log()[seen:]
        assert desk_status(hub.url)["detail"] != ""
    finally:
        wait_for(reopened, 60, "the next attempt's server", poll=0.2)
    wait_for(lambda: "PostgreSQL is running again" in hub.log()[seen:] and hub.phase("running")
             and desk_status(hub.url)["detail"] == "", 60, "running again", poll=0.2)


def test_a_hung_service_is_killed_and_restarted(hub):
    old = hub.listener("ZORVIN_API_PORT")
    os.kill(old, signal.SIGSTOP)
    try:
        # Three checks 10 s apart, each up to 3 s, then the kill.
        wait_for(lambda: "API backend did not answer 3 checks in a row; killed; restarting it in"
                 in hub.log(), 60, "the hang to be noticed", poll=0.5)
        wait_for(lambda: hub.listener("ZORVIN_API_PORT") not in (None, old)
                 and answers(hub.url + "/api/health", 200), 30, "a new backend", poll=0.5)
    finally:
        if os.path.exists(f"/proc/{old}"):
            os.kill(old, signal.SIGCONT)
    wait_for(lambda: not os.path.exists(f"/proc/{old}"), 5, "the hung backend to be gone")


def test_a_backend_that_keeps_failing_is_given_up_then_retry_starts_over():
    root = temp_dir("zorvin-heal-loop-")
    hub, marker = broken_backend_hub(root)
    try:
        assert hub.wait_running() and hub.phase("running"), hub.log()
        open(marker, "w").close()
        os.kill(hub.listener("ZORVIN_API_PORT"), signal.SIGKILL)
        failed = wait_for(lambda: hub.phase("error"), 90, "the give-up")
        # The desk marks the given-up service's own step.
        assert (failed["step"], failed["detail"]) == ("service", API_FAILURE)
        log = hub.log()
        assert log.count("API backend could not be restarted: python3 stopped while starting on port") == 5
        assert "it was restarted 5 times within 10 minutes, giving up" in log
        assert [e["message"] for e in hub.events("service_failed")] == ["API backend keeps failing"]
        assert len(hub.events("service_restarted")) == 5

        os.unlink(marker)
        assert request(f"{hub.url}/desk/retry", "POST")[0] == 202
        wait_for(lambda: hub.phase("running"), START_LIMIT_SECONDS, "running after the retry")
        assert request_json(f"{hub.url}/api/health")[0] == 200
    finally:
        code = hub.stop(signal.SIGINT)
        left = processes_mentioning(hub.tree)
        remove_tree(root)
    assert (code, left) == (0, [])


def test_sigterm_during_a_back_off_ends_the_hub_at_once():
    root = temp_dir("zorvin-heal-term-")
    hub, marker = broken_backend_hub(root)
    try:
        assert hub.wait_running() and hub.phase("running"), hub.log()
        open(marker, "w").close()
        os.kill(hub.listener("ZORVIN_API_PORT"), signal.SIGKILL)
        wait_for(lambda: "restarting it in 4 s" in hub.log(), 30, "the third back-off")
        hub.process.send_signal(signal.SIGTERM)
        code = hub.process.wait(timeout=3)
        left = processes_mentioning(hub.tree)
        pid_file = os.path.exists(os.path.join(hub.data, "pg", "postmaster.pid"))
    finally:
        hub.stop(signal.SIGINT)
        remove_tree(root)
    assert (code, left, pid_file) == (0, [], False)
