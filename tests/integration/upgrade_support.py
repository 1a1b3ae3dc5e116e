"""Pieces of the database upgrade tests: the PostgreSQL 17 that tools/build-pg17
keeps per machine, a sample clinic on PostgreSQL 15 with data in several
tables and staff accounts, the whole hub started on a tree of either major,
and a look at a cluster's rows with a bare server of its own major."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from conftest import (as_hub_user, free_port, give_to_hub_user, hub_binary, remove_tree,
                      start_process, stop_process, temp_dir)
from services_support import PG15, desk_status, hub_ports, make_tree, request_json, seed_clinic, wait_for

PG17_DIR = os.environ.get("ZORVIN_PG17_CACHE", "/var/cache/zorvin-hub/pg17")
PG17 = {name: os.path.join(PG17_DIR, name) for name in ("bin", "lib", "share")}
PGS = {15: PG15, 17: PG17}
START_LIMIT_SECONDS = 240
STOP_LIMIT_SECONDS = 60
CLINIC = "Upgrade Clinic"
DOCTOR = "doctor@upgrade.test"
STAFF = "staff@upgrade.test"
# Rows of a table the clinic application does not have, so that the upgrade
# carries more than the seed.
VISIT_ROWS = 5000

UPGRADE_FAILED = "تعذّرت ترقية قاعدة البيانات، وبقيت بيانات العيادة كما هي. اضغط إعادة المحاولة، أو اتصل بالدعم إن تكرر ذلك."
NO_SPACE = "لا توجد مساحة كافية على القرص لترقية قاعدة البيانات، وبيانات العيادة لم تُلمس. وفّر مساحة ثم اضغط إعادة المحاولة."
NO_PROGRAMS = "لا نجد برامج الإصدار السابق من قاعدة البيانات اللازمة لترقيتها، وبيانات العيادة لم تُلمس. اتصل بالدعم."
NEWER_CLUSTER = "بيانات العيادة من إصدار أحدث من قاعدة البيانات في هذه النسخة من Zorvin، ولم نلمسها. ثبّت أحدث إصدار من Zorvin أو اتصل بالدعم."

TABLES = """SELECT string_agg(quote_ident(c.relname), ' ' ORDER BY c.relname)
  FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
 WHERE n.nspname = 'public' AND c.relkind = 'r'"""


def pg17_present():
    return os.path.isfile(os.path.join(PG17_DIR, ".complete"))


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def pg_version(data):
    return read(os.path.join(data, "pg", "PG_VERSION")).strip()


def upgrade_record(data):
    path = os.path.join(data, "pg-upgrade.json")
    return json.loads(read(path)) if os.path.exists(path) else None


def secret_of(data):
    return read(os.path.join(data, "db.key")).strip()


def psql(pg, port, secret, sql, host="127.0.0.1", database="zorvin"):
    result = subprocess.run(
        [os.path.join(pg["bin"], "psql"), "-w", "-h", host, "-p", str(port), "-U", "postgres",
         "-d", database, "-v", "ON_ERROR_STOP=1", "-tAc", sql],
        env=dict(os.environ, PGPASSWORD=secret), capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def row_counts(pg, port, secret):
    """"table=rows" of every table of the clinic's schema, in name order."""
    tables = psql(pg, port, secret, TABLES).split()
    counts = " || ' ' || ".join(f"'{t}=' || (SELECT count(*) FROM public.{t})" for t in tables)
    return psql(pg, port, secret, f"SELECT {counts}")


class Hub:
    """The whole hub ("run") as the hub user on a tree, its output in a log."""

    def __init__(self, root, tree, data, env=None, name="hub"):
        self.ports = hub_ports()
        self.url = f"http://127.0.0.1:{self.ports['ZORVIN_HUB_PORT']}"
        self.data = data
        self.log_path = os.path.join(root, f"{name}-{time.monotonic_ns()}.log")
        tmp = os.path.join(root, "tmp")
        os.makedirs(tmp, exist_ok=True)
        give_to_hub_user(tmp)
        full = dict(os.environ, ZORVIN_ROOT=tree, ZORVIN_DATA=data, ZORVIN_NO_WINDOW="1", TMPDIR=tmp,
                    PYTHONDONTWRITEBYTECODE="1", **self.ports)
        full.update(env or {})
        with open(self.log_path, "wb") as log:
            self.process = start_process(as_hub_user([hub_binary(), "run"]), env=full, cwd=root,
                                         stdout=log, stderr=subprocess.STDOUT)
        self.steps = []

    def log(self):
        return read(self.log_path)

    def status(self):
        status = desk_status(self.url)
        if status and (not self.steps or self.steps[-1] != status["step"]):
            self.steps.append(status["step"])
        return status

    def wait_phase(self, phase, limit=START_LIMIT_SECONDS):
        """The status once the desk shows the phase; fails at once on a
        failure when waiting for "running"."""
        def shown():
            status = self.status()
            if phase == "running" and status and status["phase"] == "error":
                raise AssertionError(f"the start failed: {status}; the log:\n{self.log()[-3000:]}")
            return status and status["phase"] == phase and status
        return wait_for(shown, limit, f"the desk's phase {phase}", poll=0.1, process=self.process,
                        log_path=self.log_path)

    def stop(self):
        assert stop_process(self.process, signal.SIGINT, STOP_LIMIT_SECONDS) == 0, self.log()

    def kill(self, group=True):
        """A power cut for the hub and what it started (group), or the hub alone."""
        if group:
            os.killpg(self.process.pid, signal.SIGKILL)
        else:
            self.process.kill()
        self.process.wait()


def run_until_running(root, tree, data):
    """The hub started on the tree, waited for until "running", and stopped."""
    hub = Hub(root, tree, data)
    try:
        hub.wait_phase("running")
    finally:
        hub.stop()


def copy_tree(source, target):
    """A copy keeping owners and modes (links resolved for program folders)."""
    subprocess.run(["cp", "-a", source, target], check=True)


def keep_programs(data, major=15):
    """What the update installer keeps for the upgrade: the old programs in the
    data directory."""
    target = os.path.join(data, f"postgresql-{major}")
    os.makedirs(target)
    for part, source in PGS[major].items():
        subprocess.run(["cp", "-RL", source, os.path.join(target, part)], check=True)
    open(os.path.join(target, ".complete"), "w").close()
    give_to_hub_user(target)


def cluster_rows(data, major):
    """The row counts of the clinic's tables, read from the cluster in data/pg
    by a bare server of the given major on a port of its own."""
    pg = PGS[major]
    port = free_port()
    sockets = tempfile.mkdtemp(prefix="zorvin-rows-")
    os.chmod(sockets, 0o777)
    cluster = os.path.join(data, "pg")
    pgctl = os.path.join(pg["bin"], "pg_ctl")
    subprocess.run(as_hub_user([pgctl, "-D", cluster, "-w", "-l", os.path.join(sockets, "log"), "-o",
                                f"-p {port} -k {sockets} -c listen_addresses=127.0.0.1", "start"]),
                   check=True, capture_output=True)
    try:
        return row_counts(pg, port, secret_of(data))
    finally:
        subprocess.run(as_hub_user([pgctl, "-D", cluster, "-w", "-m", "fast", "stop"]), check=True,
                       capture_output=True)
        shutil.rmtree(sockets, ignore_errors=True)


def make_clinic15(root):
    """A sample clinic run once on PostgreSQL 15 and stopped: its data
    directory, its accounts and its row counts."""
    tree = make_tree(root, name="tree15")
    data = os.path.join(root, "clinic15")
    hub = Hub(root, tree, data, name="clinic15")
    try:
        hub.wait_phase("running")
        secret = secret_of(data)
        accounts = seed_clinic(hub.ports["ZORVIN_PG_PORT"], secret, CLINIC, DOCTOR, STAFF)
        psql(PG15, hub.ports["ZORVIN_PG_PORT"], secret,
             f"CREATE TABLE public.upgrade_notes AS SELECT g AS id, md5(g::text) AS note "
             f"FROM generate_series(1, {VISIT_ROWS}) g")
    finally:
        hub.stop()
    return data, accounts, cluster_rows(data, 15)


def clinic_copy(template, root, name="data", with_programs=True):
    data = os.path.join(root, name)
    copy_tree(template, data)
    if with_programs:
        keep_programs(data)
    return data


def upgraded_tree(root):
    return make_tree(root, pg=PG17, name="tree17")


def tree_checksum(path):
    """The names, sizes and contents of every file under path."""
    result = subprocess.run(f"cd '{path}' && find . -type f -print0 | sort -z | xargs -0 sha256sum",
                            shell=True, capture_output=True, text=True, check=True)
    return result.stdout


def sign_in(hub, email, password):
    return request_json(f"{hub}/auth/v1/token?grant_type=password", "POST",
                        {"email": email, "password": password})


def new_root(prefix):
    return temp_dir(prefix)


@pytest.fixture(scope="module")
def clinic():
    """The sample clinic on 15 made once per test file, and the trees of both
    majors."""
    root = new_root("zorvin-upgrade-")
    try:
        template, accounts, rows = make_clinic15(root)
        yield {"root": root, "template": template, "accounts": accounts, "rows": rows,
               "tree15": os.path.join(root, "tree15"), "tree17": upgraded_tree(root)}
    finally:
        remove_tree(root)


@pytest.fixture
def place(clinic):
    """A folder of one test beside the clinic; short, as pg_upgrade's socket
    lies below the hub's temporary directory here."""
    path = tempfile.mkdtemp(prefix="t", dir=clinic["root"])
    os.chmod(path, 0o755)
    yield path
    remove_tree(path)


def assert_on(data, major, rows):
    assert pg_version(data) == str(major)
    assert cluster_rows(data, major) == rows
