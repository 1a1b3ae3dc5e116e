"""A full disk is told and survived: the whole hub on a small file system of
its own (a tmpfs this test mounts with a size), filled while the clinic
signs in, then freed again."""

import hashlib
import json
import os
import signal
import subprocess
import threading
import time

import psycopg
import pytest

from conftest import give_to_hub_user, remove_tree, running_as_root, temp_dir
from services_support import ClinicHub, make_tree, processes_mentioning, request, seed_clinic, wait_for

FILE_SYSTEM_SIZE = "192m"
DISK_FULL = "قرص هذا الكمبيوتر ممتلئ، فتوقفت خدمات العيادة مؤقتاً دون أن تضيع بياناتها. احذف ملفات لا " \
            "تحتاجها أو انقلها إلى قرص آخر، وستعود الخدمات وحدها بعد توفر المساحة."
# The free-space watch looks every 30 s; the desk answers at once after.
TOLD_LIMIT_SECONDS = 32
BACK_LIMIT_SECONDS = 10
# A whole start sequence after a failed start, on a busy computer.
RESTART_BACK_LIMIT_SECONDS = 60
# stopCluster's bound and stopAll's 400 ms, with room for a busy computer.
STOP_LIMIT_SECONDS = 25
# The supervision gives a service up after this many restarts that count.
RESTART_LIMIT = 5
DOCTOR = "doctor@full.test"
STAFF = "staff@full.test"
# Files the hub writes for itself and others; none may be empty or torn.
HUB_FILES = ["db.key", "postgrest.conf", "pg/pg_hba.conf", "jwt.pem", "jwt.pub.pem", "jwt.pub.jwk"]

pytestmark = pytest.mark.skipif(not running_as_root(), reason="mounting a tmpfs needs root")


def fill(path):
    """Writes the file until the file system has no byte left."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    try:
        for size in (1 << 20, 4096, 1):
            try:
                while True:
                    os.write(fd, b"\0" * size)
            except OSError:
                pass
    finally:
        os.close(fd)


@pytest.fixture
def small_disk():
    root = temp_dir("zorvin-full-")
    disk = os.path.join(root, "disk")
    os.makedirs(disk)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={FILE_SYSTEM_SIZE},mode=0755", "tmpfs", disk],
                   check=True)
    try:
        give_to_hub_user(disk)
        yield root, disk
    finally:
        subprocess.run(["umount", "-l", disk])
        remove_tree(root)


def test_a_full_disk_is_told_waited_out_and_survived(small_disk):
    root, disk = small_disk
    hub = ClinicHub(root, make_tree(root), data=os.path.join(disk, "data"))
    hub.start()
    answered, stop = [], threading.Event()
    try:
        assert hub.wait_running() is not True, hub.log()
        secret = open(os.path.join(hub.data, "db.key"), encoding="utf-8").read().strip()
        passwords = seed_clinic(hub.ports["ZORVIN_PG_PORT"], secret, "عيادة الامتلاء", DOCTOR, STAFF)

        def sign_in_repeatedly():
            while not stop.is_set():
                try:
                    status, _, body = request(f"{hub.url}/auth/v1/token?grant_type=password", "POST",
                                              {"email": DOCTOR, "password": passwords[DOCTOR]})
                except OSError:
                    continue
                if status == 200:
                    answered.append(json.loads(body)["refresh_token"])

        signing_in = threading.Thread(target=sign_in_repeatedly)
        signing_in.start()
        wait_for(lambda: len(answered) >= 5, 30, "the first sign-ins")

        filler = os.path.join(disk, "filler")
        fill(filler)
        wait_for(lambda: (hub.status() or {}).get("detail") == DISK_FULL, TOLD_LIMIT_SECONDS, "the desk to tell")
        # The server cannot even write its lock file now: it stays down,
        # waited out without a give-up.
        os.kill(hub.postmaster(), signal.SIGKILL)
        wait_for(lambda: hub.log().count("PostgreSQL could not be restarted") > RESTART_LIMIT, 90,
                 "more failed restarts than the give-up's limit")
        status = hub.status()
        assert (status["phase"], status["detail"]) == ("running", DISK_FULL), hub.log()
        assert "giving up" not in hub.log()

        os.unlink(filler)
        freed_at = time.monotonic()
        wait_for(lambda: (hub.status() or {}).get("detail") == "" and hub.phase("running"),
                 BACK_LIMIT_SECONDS, "running again")
        assert time.monotonic() - freed_at < BACK_LIMIT_SECONDS
        count = len(answered)
        wait_for(lambda: len(answered) > count, 30, "sign-ins again")
    finally:
        stop.set()
    signing_in.join(timeout=30)

    for name in HUB_FILES:
        path = os.path.join(hub.data, name)
        assert os.path.getsize(path) > 0, name
    with open(os.path.join(hub.data, "pending-ops.jsonl"), encoding="utf-8") as pending:
        for line in pending:
            json.loads(line)
    with psycopg.connect(host="127.0.0.1", port=hub.ports["ZORVIN_PG_PORT"], user="postgres",
                         password=secret, dbname="zorvin") as db:
        stored = {row[0] for row in db.execute("SELECT token_hash FROM auth.refresh_tokens")}
    lost = [token for token in answered if hashlib.sha256(token.encode()).hexdigest() not in stored]
    assert lost == []

    # A stop while the disk is full ends within its bound and leaves nothing.
    fill(os.path.join(disk, "filler"))
    stopping_at = time.monotonic()
    hub.process.send_signal(signal.SIGTERM)
    hub.process.wait(timeout=STOP_LIMIT_SECONDS + 5)
    assert time.monotonic() - stopping_at < STOP_LIMIT_SECONDS
    assert processes_mentioning(hub.tree) == []

    # A hub already in "error" (its start failed for want of space) starts
    # over by itself once there is room, without Retry.
    hub.start()
    failed = hub.wait_phase("error")
    assert failed["detail"] != "", hub.log()
    os.unlink(os.path.join(disk, "filler"))
    wait_for(lambda: (hub.status() or {}).get("detail") == "" and hub.phase("running"),
             RESTART_BACK_LIMIT_SECONDS, "running again after the failed start")
    kept = hub.events("startup_failed")
    assert kept, "the failed start's event, held while the disk was full, is in the pending file"
    assert hub.stop() == 0
    assert processes_mentioning(hub.tree) == []
