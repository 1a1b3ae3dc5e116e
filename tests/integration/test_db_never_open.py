"""The clinic database is never open to another user of the computer: a real
second user tries to get in during every kind of start, fills the server's
connection slots, and the hub's own faults (a failing schema script after a
re-keying, an unfinished cluster, a stale server lock naming a live process)
leave the cluster sealed. Also: hand-made superusers are reported, and a
hand-typed non-ASCII secret works."""

import http.server
import json
import os
import stat
import subprocess
import threading

import pytest

from conftest import as_hub_user, give_to_hub_user, remove_tree, running_as_root, temp_dir
from services_support import Harness, hub_ports, make_tree, request
from test_db_provisioning import SEALED_RULES, UNLOCK_LINE, clinic  # noqa: F401 (fixture)

HERE = os.path.dirname(os.path.abspath(__file__))
INTRUDER = os.path.join(HERE, "db_intruder.py")
SOCKET_DIR = "/tmp"  # the stages run without TMPDIR
FLOOD_CONNECTIONS = 200

pytestmark = pytest.mark.skipif(not running_as_root(),
                                reason="a second user needs the tests to run as root")


def as_other_user(argv):
    return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"] + argv


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class Intruder:
    """db_intruder.py as the user "nobody", until stopped. The script goes on
    the command line and the process works in "/": that user may not reach the
    checkout (only the hub user is let through a private checkout's parents)."""

    def __init__(self, *args):
        with open(INTRUDER, encoding="utf-8") as script:
            source = script.read()
        self.process = subprocess.Popen(as_other_user(["/usr/bin/python3", "-c", source, *args]),
                                        stdout=subprocess.PIPE, text=True, cwd="/")

    def first_line(self):
        return self.process.stdout.readline().strip()

    def stop(self):
        self.process.terminate()
        out, _ = self.process.communicate(timeout=30)
        return out.splitlines()


def watched_start(clinic):
    """Runs the database steps while another user keeps trying to get in;
    gives the completed run and what the other user achieved."""
    intruder = Intruder("poll", SOCKET_DIR, str(clinic.port))
    try:
        result = clinic.start()
    finally:
        lines = intruder.stop()
    return result, lines


def assert_kept_out(lines):
    assert [line for line in lines if line.startswith("in ")] == []
    assert lines[-1].startswith("attempts ") and int(lines[-1].split()[1]) > 0


def test_no_other_user_gets_in_on_a_first_a_rekeying_and_a_warm_start(clinic):
    # A blank secret file that anyone could read gets a new secret only the hub can read.
    os.makedirs(clinic.data, mode=0o755)
    key = os.path.join(clinic.data, "db.key")
    with open(key, "w", encoding="utf-8"):
        pass
    os.chmod(key, 0o644)
    give_to_hub_user(clinic.root)

    first, lines = watched_start(clinic)
    assert first.returncode == 0, first.stderr
    assert_kept_out(lines)
    assert len(clinic.secret()) == 48 and mode(key) == 0o600
    assert mode(clinic.data) == 0o700 and mode(os.path.join(clinic.data, "pg")) == 0o700
    assert not os.path.exists(os.path.join(clinic.data, ".initdb-password"))
    initdb = [c for c in clinic.calls() if c[0] == "initdb"]
    assert "--auth-local=scram-sha-256" in initdb[0] and "--auth-host=scram-sha-256" in initdb[0]

    clinic.stop()
    old = clinic.secret()
    os.remove(key)
    rekeyed, lines = watched_start(clinic)
    assert rekeyed.returncode == 0, rekeyed.stderr
    assert UNLOCK_LINE in rekeyed.stderr.splitlines()
    assert_kept_out(lines)
    assert clinic.secret() != old
    assert clinic.psql("SELECT 1", password=clinic.secret()).stdout == "1\n"

    clinic.stop()
    warm, lines = watched_start(clinic)
    assert warm.returncode == 0, warm.stderr
    assert UNLOCK_LINE not in warm.stderr
    assert_kept_out(lines)
    assert clinic.file("pg", "pg_hba.conf") == SEALED_RULES
    for name in ("db.key", "db.key.verifiers", "jwt.pem", os.path.join("pg", "pg_hba.conf")):
        assert mode(os.path.join(clinic.data, name)) == 0o600, name


def test_filled_connection_slots_fail_the_start_without_unlocking(clinic):
    clinic.started()
    secret = clinic.secret()
    flood = Intruder("flood", str(clinic.port), str(FLOOD_CONNECTIONS))
    try:
        assert flood.first_line().startswith("holding ")
        # The server still runs, so the start only reloads it and logs in.
        result = clinic.start()
        assert clinic.file("pg", "pg_hba.conf") == SEALED_RULES
    finally:
        flood.stop()
    assert result.returncode == 1
    assert result.stderr.splitlines()[-1] == (
        f'ensureLocalAuth: cannot log in to local postgres: connection to server at "127.0.0.1",'
        f" port {clinic.port} failed: FATAL:  sorry, too many clients already")
    assert UNLOCK_LINE not in result.stderr
    assert clinic.secret() == secret
    assert clinic.started().returncode == 0


def test_failing_schema_script_after_rekeying_leaves_the_cluster_sealed(clinic):
    clinic.started()
    assert clinic.psql("DROP DATABASE zorvin", db="postgres",
                       password=clinic.secret()).returncode == 0
    clinic.stop()
    os.remove(os.path.join(clinic.data, "db.key"))
    with open(os.path.join(clinic.schema, "apply.sh"), "w", encoding="utf-8") as f:
        f.write("exit 7\n")

    result = clinic.start()
    assert result.returncode == 1
    assert UNLOCK_LINE in result.stderr.splitlines()
    assert result.stderr.splitlines()[-1] == "ensureSchema: schema: exit status 7"
    assert clinic.file("pg", "pg_hba.conf") == SEALED_RULES
    assert "zorvin-hub" not in clinic.file("pg", "pg_ident.conf")
    assert clinic.psql("SELECT 1", db="postgres", password=clinic.secret()).stdout == "1\n"


class OpsEvents(http.server.BaseHTTPRequestHandler):
    received = []

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        OpsEvents.received.append((self.path, json.loads(body)))
        self.send_response(202)
        self.end_headers()

    def log_message(self, *args):
        pass


def test_superuser_made_by_hand_is_reported_and_kept(clinic, monkeypatch):
    clinic.started()
    made = clinic.psql("CREATE ROLE helper LOGIN SUPERUSER PASSWORD 'x'",
                       password=clinic.secret())
    assert made.returncode == 0, made.stderr
    server = http.server.HTTPServer(("127.0.0.1", 0), OpsEvents)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    monkeypatch.setenv("ZORVIN_CLOUD_API_URL", f"http://127.0.0.1:{server.server_address[1]}")
    try:
        result = clinic.started()
    finally:
        server.shutdown()
    assert 'superuser role "helper" other than postgres can log in' in result.stderr.splitlines()
    assert [(path, event["event"], event["message"]) for path, event in OpsEvents.received] == [
        ("/ops/events", "unexpected_superuser",
         'superuser roles other than postgres can log in: "helper"')]
    assert clinic.psql("SELECT 1", user="helper", password="x", db="postgres").stdout == "1\n"


def test_unfinished_cluster_and_stale_server_lock(clinic):
    # An initdb stopped half-way: the files are there, the control file is not.
    pg = os.path.join(clinic.data, "pg")
    os.makedirs(os.path.join(pg, "base"))
    with open(os.path.join(pg, "PG_VERSION"), "w", encoding="utf-8") as f:
        f.write("15\n")
    give_to_hub_user(clinic.root)
    first = clinic.started()
    aside = [name for name in os.listdir(clinic.data) if name.startswith("pg.unfinished-")]
    assert len(aside) == 1 and os.path.exists(os.path.join(clinic.data, aside[0], "PG_VERSION"))
    assert f"moved an unfinished cluster aside to {os.path.join(pg)}.unfinished-" in first.stderr

    # The server died; its lock names a live process of the hub's user.
    clinic.stop()
    innocent = subprocess.Popen(as_hub_user(["sleep", "300"]))
    try:
        with open(os.path.join(pg, "postmaster.pid"), "w", encoding="utf-8") as f:
            f.write(f"{innocent.pid}\n{pg}\n")
        give_to_hub_user(pg)
        clinic.forget_calls()
        later = clinic.started()
        assert (f"postmaster.pid names process {innocent.pid}, which is not this cluster's"
                " server: removed") in later.stderr.splitlines()
        assert [c[-1] for c in clinic.calls() if c[0] == "pg_ctl"] == ["start"]
        assert innocent.poll() is None
    finally:
        innocent.kill()
        innocent.wait()


def test_non_ascii_secret_reaches_postgrest():
    root = temp_dir("zorvin-saslprep-")
    try:
        tree = make_tree(root, backend=False, frontend=False)
        data = os.path.join(root, "data")
        os.makedirs(data, mode=0o700)
        with open(os.path.join(data, "db.key"), "w", encoding="utf-8") as f:
            f.write("ｓｅｃｒｅｔ\n")
        give_to_hub_user(root)
        ports = hub_ports()
        harness = Harness(tree, data, ["keys", "postgres", "localauth", "schema", "seal",
                                       "postgrest"], env=ports)
        try:
            assert harness.wait_ready() == "ready", harness.log()
            status, _, body = request(f"http://127.0.0.1:{ports['ZORVIN_REST_PORT']}/clinics")
            # Refused by the database's grants or answered: either way logged in.
            assert status in (200, 401), body
        finally:
            harness.stop()
            subprocess.run(as_hub_user(["/usr/lib/postgresql/15/bin/pg_ctl", "-D",
                                        os.path.join(data, "pg"), "stop", "-m", "fast"]),
                           capture_output=True, timeout=60)
    finally:
        remove_tree(root)
