"""The clinic under faults, with the real hub, PostgreSQL 15 and the sample
application: the database server killed, the API backend killed, the hub
itself killed (its children left behind as orphans holding their ports), and
a data directory on a filesystem too small for the cluster.

Each test prints how long the clinic took to come back (pytest -s shows it)."""

import os
import pwd
import re
import shutil
import signal
import subprocess
import tempfile
import time

import psycopg
import pytest

from conftest import HUB_USER, as_hub_user, end_process, remove_tree, running_as_root, start_process, temp_dir
from services_support import (
    ClinicHub,
    make_tree,
    processes_mentioning,
    request,
    request_json,
    seed_clinic,
    wait_for,
)

START_LIMIT_SECONDS = 120
STOP_LIMIT_SECONDS = 30
GONE_LIMIT_SECONDS = 10
UNAVAILABLE_PREFIX = b"the hub service is still starting: "
DATABASE_FAILURE = "تعذّر تشغيل قاعدة البيانات. اضغط إعادة المحاولة."
DEVICE_FAILURE = "تعذّر تجهيز هذا الجهاز. اضغط إعادة المحاولة."
DISK_FULL_ADVICE = "قرص هذا الكمبيوتر ممتلئ. احذف ملفات لا تحتاجها أو انقلها إلى قرص آخر، ثم اضغط إعادة المحاولة."
NOT_WRITABLE_ADVICE = ("لا يستطيع Zorvin الكتابة في مجلد بياناته. اطلب من مسؤول الأجهزة أن يعطي حساب Zorvin "
                       "صلاحية الكتابة على هذا المجلد، ثم اضغط إعادة المحاولة.")
SETTINGS_ADVICE = ("إعدادات قاعدة البيانات فيها خطأ. اطلب من مسؤول الأجهزة مراجعة الملف postgresql.conf في "
                   "مجلد بيانات Zorvin، أو أرسل رمز الدعم لفريق Zorvin.")
CLINIC = "عيادة الأعطال"
DOCTOR = "doctor@faults.test"
STAFF = "staff@faults.test"
# The small filesystem: room for the keys and logs, not for a cluster.
TMPFS_SIZE_MB = 160
TMPFS_FREE_MB = 6


class FaultsHub(ClinicHub):
    """A clinic hub that knows what it left running and speaks to its database."""

    def service_ports(self):
        return [int(self.ports[name]) for name in ("ZORVIN_PG_PORT", "ZORVIN_API_PORT", "ZORVIN_WEB_PORT",
                                                   "ZORVIN_REST_PORT")]

    def leftovers(self):
        """Everything still alive that this clinic started: listeners on its
        ports (orphans included), the hub, and processes naming its files."""
        pids = set(processes_mentioning(self.root))
        for port in self.service_ports() + [int(self.ports["ZORVIN_HUB_PORT"])]:
            pids |= self.listeners(port)
        if self.process is not None and self.process.poll() is None:
            pids.add(self.process.pid)
        return pids

    def secret(self):
        with open(os.path.join(self.data, "db.key"), encoding="utf-8") as key:
            return key.read()

    def db(self):
        return psycopg.connect(host="127.0.0.1", port=self.ports["ZORVIN_PG_PORT"], user="postgres",
                               password=self.secret(), dbname="zorvin", autocommit=True, connect_timeout=10)

    def sign_in(self, email, password):
        return request_json(f"{self.url}/auth/v1/token?grant_type=password", "POST",
                            {"email": email, "password": password})


def kill_all(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


@pytest.fixture(scope="module")
def tree():
    root = temp_dir("zorvin-faults-tree-")
    yield make_tree(root)
    remove_tree(root)


@pytest.fixture
def clinic(tree):
    """A hub for one test on a fresh data directory; whatever it left running,
    orphans included, is killed by process id afterwards."""
    hubs = []

    def make(data=None):
        root = temp_dir("zorvin-faults-")
        hubs.append(FaultsHub(root, tree, data, start_limit=START_LIMIT_SECONDS))
        return hubs[-1]

    yield make
    for hub in hubs:
        if hub.process is not None:
            end_process(hub.process, grace=STOP_LIMIT_SECONDS)
        kill_all(hub.leftovers())
        remove_tree(hub.root)


def elapsed(since):
    return round(time.monotonic() - since, 2)


def test_killed_database_comes_back_without_losing_rows(clinic):
    hub = clinic()
    first = hub.start()
    hub.wait_phase("running")
    print(f"\nfirst start to running: {elapsed(first)} s")
    passwords = seed_clinic(hub.ports["ZORVIN_PG_PORT"], hub.secret(), CLINIC, DOCTOR, STAFF)
    with hub.db() as db:
        db.execute("CREATE TABLE public.fault_probe (n integer PRIMARY KEY)")
        db.execute("INSERT INTO public.fault_probe SELECT generate_series(1, 500)")

    postmaster = hub.postmaster()
    os.kill(postmaster, signal.SIGKILL)
    wait_for(lambda: not alive(postmaster), GONE_LIMIT_SECONDS, "the postmaster to die")
    assert hub.status()["phase"] == "running", "the desk keeps answering without the database"
    assert hub.stop() == 0, hub.log()
    assert "stopping" in hub.log().splitlines()

    again = hub.start()
    hub.wait_phase("running")
    print(f"restart after the database was killed, to running: {elapsed(again)} s")
    assert hub.postmaster() != postmaster
    with hub.db() as db:
        assert db.execute("SELECT count(*), sum(n) FROM public.fault_probe").fetchone() == (500, 125250)
    status, session = hub.sign_in(DOCTOR, passwords[DOCTOR])
    assert status == 200 and session["user"]["email"] == DOCTOR
    assert hub.stop() == 0


def test_killed_backend_gives_503_while_the_desk_serves(clinic):
    hub = clinic()
    hub.start()
    hub.wait_phase("running")
    assert request_json(f"{hub.url}/api/health")[0] == 200
    api_port = int(hub.ports["ZORVIN_API_PORT"])
    backend = hub.listeners(api_port)
    assert len(backend) == 1, backend

    killed = time.monotonic()
    kill_all(backend)
    wait_for(lambda: not hub.listeners(api_port), GONE_LIMIT_SECONDS, "the API port to close")
    answered = {}
    for method, path in (("GET", "/api/health"), ("POST", "/api/hub/sync"), ("GET", "/api"),
                         ("GET", "/health"), ("POST", "/auth/v1/token?grant_type=password")):
        status, headers, body = request(hub.url + path, method, b"{}" if method == "POST" else None)
        answered[path] = (status, headers["Content-Type"], headers["X-Content-Type-Options"], body)
    print(f"\nfirst 503 {elapsed(killed)} s after the backend was killed")
    # The port's listener is no longer known to be the hub's own.
    refused = UNAVAILABLE_PREFIX + f"the listener on port {api_port} is not checked\n".encode()
    assert answered == {path: (503, "text/plain; charset=utf-8", "nosniff", refused) for path in answered}

    status, body = request_json(f"{hub.url}/desk/status")
    assert (status, body["phase"]) == (200, "running")
    assert request(f"{hub.url}/desk")[0] == 200
    assert request(f"{hub.url}/login")[0] == 200, "the web frontend is still served"
    assert hub.process.poll() is None
    assert hub.stop() == 0


def test_killed_hub_starts_again_over_its_orphans(clinic):
    hub = clinic()
    hub.start()
    hub.wait_phase("running")
    services = {port: hub.listeners(port) for port in hub.service_ports()}
    assert all(services.values()), services

    hub.process.kill()
    hub.process.wait()
    orphans = set().union(*services.values())
    assert all(alive(pid) for pid in orphans), "the services outlive the killed hub"
    assert not hub.listeners(int(hub.ports["ZORVIN_HUB_PORT"])), "no orphan holds the hub port"

    again = hub.start()
    hub.wait_phase("running")
    print(f"\nrestart after the hub was killed, to running: {elapsed(again)} s")
    postgres = services.pop(int(hub.ports["ZORVIN_PG_PORT"]))
    assert hub.listeners(int(hub.ports["ZORVIN_PG_PORT"])) == postgres, "the running cluster is reused"
    for port, stale in services.items():
        fresh = hub.listeners(port)
        assert fresh and not fresh & stale, port
        assert not any(alive(pid) for pid in stale), port
    assert request_json(f"{hub.url}/api/health")[0] == 200
    assert request(f"{hub.url}/login")[0] == 200
    assert hub.stop() == 0
    assert not any(alive(pid) for pid in hub.leftovers())


@pytest.fixture
def small_disk():
    """A tmpfs mounted for the hub user, nearly full of a filler file that the
    test can remove; unmounted afterwards."""
    if not running_as_root():
        pytest.skip("mounting the small filesystem needs root")
    mountpoint = tempfile.mkdtemp(prefix="zorvin-faults-disk-")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={TMPFS_SIZE_MB}m,mode=0700", "tmpfs",
                              mountpoint], capture_output=True, text=True)
    if mounted.returncode != 0:
        os.rmdir(mountpoint)
        pytest.skip(f"mounting a tmpfs is not permitted here: {mounted.stderr.strip()}")
    user = pwd.getpwnam(HUB_USER)
    os.chown(mountpoint, user.pw_uid, user.pw_gid)
    filler = os.path.join(mountpoint, "filler")
    with open(filler, "wb") as f:
        os.posix_fallocate(f.fileno(), 0, (TMPFS_SIZE_MB - TMPFS_FREE_MB) << 20)
    try:
        yield mountpoint, filler
    finally:
        if subprocess.run(["umount", mountpoint]).returncode != 0:
            subprocess.run(["umount", "-l", mountpoint])
        os.rmdir(mountpoint)


def test_full_disk_fails_the_database_stage_then_retry_succeeds(small_disk, clinic):
    data, filler = small_disk
    hub = clinic(data)
    hub.start()
    failed = hub.wait_phase("error")
    assert (failed["step"], failed["detail"]) == ("database", DATABASE_FAILURE)
    assert (failed["advice"], failed["reference"]) == (DISK_FULL_ADVICE, "DISK-FULL")
    error = hub.log().split("\ninitdb: exit status 1: ", 1)[1]
    assert "No space left on device" in error
    # The log line says where the space is missing and which setting moves it.
    assert re.search(f'initdb: removing contents of data directory "{data}/pg"; the file system of the '
                     f'data directory {data} has [0-9]+ MB free \\(ZORVIN_DATA chooses the directory\\) '
                     r'\[DISK-FULL\]\n', error), error
    assert not os.path.exists(os.path.join(data, "pg", "PG_VERSION"))

    os.remove(filler)
    retried = time.monotonic()
    assert request(f"{hub.url}/desk/retry", "POST")[0] == 202
    hub.wait_phase("running")
    print(f"\nretry after space was freed, to running: {elapsed(retried)} s")
    assert request_json(f"{hub.url}/api/health")[0] == 200
    assert hub.stop() == 0
    assert not os.path.exists(os.path.join(data, "pg", "postmaster.pid"))


def failure_line(log, start):
    """The process log's last line that begins with the error's text."""
    return next((line for line in reversed(log.splitlines()) if line.startswith(start)), "")


@pytest.fixture
def port_holder():
    """Listens on a port as the hub user, so that the hub can see who holds it."""
    held = []

    def hold(port):
        code = ("import socket, sys, time\n"
                "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                f"s.bind(('127.0.0.1', {port})); s.listen(); print('held', flush=True); time.sleep(600)")
        process = start_process(as_hub_user(["/usr/bin/python3", "-c", code]), stdout=subprocess.PIPE, text=True)
        assert process.stdout.readline() == "held\n"
        held.append(process)
        return process

    yield hold
    for process in held:
        end_process(process)


def test_an_unwritable_data_directory_is_named_on_the_desk_and_in_the_log(clinic):
    hub = clinic()
    os.makedirs(hub.data, mode=0o500)
    if running_as_root():
        user = pwd.getpwnam(HUB_USER)
        os.chown(hub.data, user.pw_uid, user.pw_gid)
    hub.start()
    failed = hub.wait_phase("error")
    assert (failed["step"], failed["detail"]) == ("device", DEVICE_FAILURE)
    assert (failed["advice"], failed["reference"]) == (NOT_WRITABLE_ADVICE, "DATA-NOT-WRITABLE")
    assert (f"Permission denied; the data directory {hub.data} is not writable by the user the hub runs as: "
            "give it to that user or choose another with ZORVIN_DATA [DATA-NOT-WRITABLE]\n") in hub.log()

    os.chmod(hub.data, 0o700)
    assert request(f"{hub.url}/desk/retry", "POST")[0] == 202
    running = hub.wait_phase("running")
    assert (running["advice"], running["reference"], running["failures"]) == ("", "", 1)
    assert hub.stop() == 0


def test_a_held_database_port_names_its_program_and_quotes_postgresql(clinic, port_holder):
    hub = clinic()
    pg_port = int(hub.ports["ZORVIN_PG_PORT"])
    holder = port_holder(pg_port)
    hub.start()
    failed = hub.wait_phase("error")
    assert (failed["step"], failed["detail"], failed["reference"]) == ("database", DATABASE_FAILURE, "PORT-IN-USE")
    assert failed["advice"] == (f"برنامج آخر على هذا الكمبيوتر يستخدم المنفذ {pg_port} (python3). أغلق ذلك البرنامج، "
                                "أو اطلب من مسؤول الأجهزة نقل Zorvin إلى منفذ آخر بالإعداد ZORVIN_PG_PORT، ثم اضغط "
                                "إعادة المحاولة.")
    line = failure_line(hub.log(), "postgres: exit status 1")
    assert line == ("postgres: exit status 1; PostgreSQL said: FATAL:  could not create any TCP/IP sockets "
                    f"(see {hub.data}/postgres.log); port {pg_port} (the database port, ZORVIN_PG_PORT) is held by "
                    f"python3 (process {holder.pid}): end that program or set ZORVIN_PG_PORT to a free port "
                    "[PORT-IN-USE]"), hub.log()
    assert hub.stop() == 0


def test_a_bad_server_setting_quotes_postgresql_and_names_its_files(clinic):
    hub = clinic()
    hub.start()
    hub.wait_phase("running")
    assert hub.stop() == 0
    conf = os.path.join(hub.data, "pg", "postgresql.auto.conf")
    with open(conf, "a", encoding="utf-8") as settings:
        settings.write("shared_buffers = 'plenty'\n")

    hub.start()
    failed = hub.wait_phase("error")
    assert (failed["step"], failed["detail"]) == ("database", DATABASE_FAILURE)
    assert (failed["advice"], failed["reference"]) == (SETTINGS_ADVICE, "DB-SETTINGS")
    line = failure_line(hub.log(), "postgres: exit status 1")
    pg = os.path.join(hub.data, "pg")
    assert line == (f'postgres: exit status 1; PostgreSQL said: FATAL:  configuration file "{conf}" contains errors '
                    f"(see {hub.data}/postgres.log); look at {pg}/postgresql.conf and {pg}/postgresql.auto.conf "
                    "[DB-SETTINGS]"), hub.log()
    assert hub.stop() == 0
def test_a_stop_with_a_wrong_lock_still_stops_the_server_it_started(clinic):
    hub = clinic()
    hub.start()
    hub.wait_phase("running")
    postmaster = hub.postmaster()
    stranger = start_process(["sleep", "120"])
    try:
        lock = os.path.join(hub.data, "pg", "postmaster.pid")
        with open(lock, encoding="utf-8") as pid_file:
            lines = pid_file.read().split("\n")
        # Written in place: the file keeps its owner, the hub user.
        with open(lock, "w", encoding="utf-8") as pid_file:
            pid_file.write("\n".join([str(stranger.pid)] + lines[1:]))
        assert hub.stop() == 0, hub.log()
        wait_for(lambda: not alive(postmaster), GONE_LIMIT_SECONDS, "the server the hub started to end")
        assert stranger.poll() is None, "the process the lock named is never signalled"
    finally:
        end_process(stranger, grace=0)
