"""Backups of the whole hub ("zorvin-hub run") on real PostgreSQL 15 with the
sample clinic: taken and verified from the desk, restored from the desk with
the file store and the keys, kept on an external disk (a small tmpfs that the
tests fill and unplug), refused when damaged or when they do not fit, and
safe against a kill -9 of the hub in the middle."""

import json
import os
import signal
import stat
import subprocess

import psycopg
import pytest

from conftest import give_to_hub_user, remove_tree, running_as_root, temp_dir
from services_support import (
    ClinicHub,
    desk_status,
    make_tree,
    processes_mentioning,
    request,
    request_json,
    seed_clinic,
    wait_for,
)

BACKUP_LIMIT_SECONDS = 120
RESTORE_LIMIT_SECONDS = 240
EXTERNAL_DISK_SIZE = "64m"
RESTORED = "تمت استعادة النسخة الاحتياطية."
DAMAGED = "هذه النسخة الاحتياطية تالفة، فلم تبدأ الاستعادة. اختر نسخة أخرى."
DOCTOR = "doctor@backup.test"
STAFF = "staff@backup.test"
COUNT_QUERY = """
SELECT n.nspname || '.' || c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
WHERE c.relkind = 'r' AND n.nspname NOT IN ('pg_catalog', 'information_schema')
AND n.nspname NOT LIKE 'pg_toast%'
"""


class BackupHub(ClinicHub):
    """The hub with its backups in backup_dir (empty: the default place),
    started and running."""

    def __init__(self, root, tree, backup_dir):
        super().__init__(root, tree)
        self.env["ZORVIN_BACKUP_DIR"] = backup_dir
        self.start_running()

    def start_running(self):
        self.start()
        assert self.wait_running() and self.phase("running"), self.log()

    def secret(self):
        with open(os.path.join(self.data, "db.key"), encoding="utf-8") as f:
            return f.read().strip()

    def db(self):
        return psycopg.connect(host="127.0.0.1", port=self.ports["ZORVIN_PG_PORT"], user="postgres",
                               password=self.secret(), dbname="zorvin", autocommit=True)

    def row_counts(self):
        with self.db() as db:
            tables = [row[0] for row in db.execute(COUNT_QUERY)]
            return {t: db.execute('SELECT count(*) FROM %s' % ".".join(
                '"%s"' % part for part in t.split(".", 1))).fetchone()[0] for t in tables}

    def backups(self):
        return request_json(f"{self.url}/desk/backups")[1]

    def back_up(self):
        before = len(self.backups()["backups"])
        assert request(f"{self.url}/desk/backup", "POST")[0] == 202
        return wait_for(lambda: (lambda doc: doc if doc["working"] == "" and
                                 len(doc["backups"]) > before else None)(self.backups()),
                        BACKUP_LIMIT_SECONDS, "the backup")

    def restore(self, name):
        return request(f"{self.url}/desk/restore?name={name}", "POST")[0]

    def wait_restore_ended(self):
        return wait_for(lambda: (lambda doc: doc if doc["working"] == "" and doc["last_restore"]
                                 else None)(self.backups()), RESTORE_LIMIT_SECONDS, "the restore")

    def write_file(self, relative, text):
        path = os.path.join(self.data, "files", relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        give_to_hub_user(os.path.join(self.data, "files"))


@pytest.fixture(scope="module")
def hub():
    if not running_as_root():
        pytest.skip("the external disk is a tmpfs that only root can mount")
    root = temp_dir("zorvin-backup-")
    disk = os.path.join(root, "external")
    os.makedirs(disk)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={EXTERNAL_DISK_SIZE},mode=0700", "tmpfs", disk],
                   check=True)
    give_to_hub_user(disk)
    running = BackupHub(root, make_tree(root), disk)
    running.disk = disk
    try:
        running.accounts = seed_clinic(running.ports["ZORVIN_PG_PORT"], running.secret(),
                                       "عيادة النسخ", DOCTOR, STAFF)
        yield running
    finally:
        code = running.stop()
        left = processes_mentioning(running.tree)
        subprocess.run(["umount", disk], capture_output=True)
        remove_tree(root)
    assert (code, left) == (0, [])


def private_modes(folder):
    """Every folder 0700 and every file 0600 under the folder, or what is not."""
    wrong = []
    for here, dirs, files in os.walk(folder):
        for name, wanted in [(d, 0o700) for d in dirs] + [(f, 0o600) for f in files]:
            mode = stat.S_IMODE(os.stat(os.path.join(here, name)).st_mode)
            if mode != wanted:
                wrong.append((os.path.join(here, name), oct(mode)))
    return wrong


def sign_in(hub, email):
    status, _, _ = request(f"{hub.url}/auth/v1/token?grant_type=password", "POST",
                           {"email": email, "password": hub.accounts[email]})
    return status


def test_a_verified_backup_is_restored_from_the_desk_with_its_rows_and_files(hub):
    hub.write_file("clinic-1/xray.txt", "the first picture")
    doc = hub.back_up()
    newest = doc["backups"][0]
    assert newest["state"] == "verified", (newest, hub.log())
    assert (doc["newest_verified"]["name"], doc["place"], doc["fell_back"], doc["overdue"]) == \
        (newest["name"], hub.disk, False, False)
    folder = os.path.join(hub.disk, newest["name"])
    assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700 and private_modes(folder) == []
    with open(os.path.join(folder, "manifest.json"), encoding="utf-8") as f:
        manifest = json.load(f)
    at_backup = hub.row_counts()
    assert manifest["tables"] == at_backup and manifest["reason"] == "manual"
    assert {"clinic.dump", "roles.sql", "jwt.pem", "files/clinic-1/xray.txt"} <= \
        {part["path"] for part in manifest["parts"]}

    # The clinic changes: rows added and deleted, a file replaced.
    assert sign_in(hub, DOCTOR) == 200
    with hub.db() as db:
        db.execute("DELETE FROM auth.refresh_tokens")
        db.execute("CREATE TABLE public.after_backup (id int)")
    hub.write_file("clinic-1/xray.txt", "a replaced picture")
    hub.write_file("clinic-1/new.txt", "added after the backup")
    assert hub.row_counts() != at_backup

    assert hub.restore(newest["name"]) == 202
    assert hub.wait_restore_ended()["last_restore"] == RESTORED, hub.log()
    wait_for(lambda: hub.phase("running"), RESTORE_LIMIT_SECONDS, "running after the restore")
    assert desk_status(hub.url)["detail"] == RESTORED
    assert hub.row_counts() == at_backup
    files = os.path.join(hub.data, "files", "clinic-1")
    assert sorted(os.listdir(files)) == ["xray.txt"]
    with open(os.path.join(files, "xray.txt"), encoding="utf-8") as f:
        assert f.read() == "the first picture"
    assert sign_in(hub, STAFF) == 200
    # The current state was backed up first, and nothing is left beside the data.
    reasons = [b["reason"] for b in hub.backups()["backups"]]
    assert reasons[:2] == ["restore", "manual"]
    assert not {"restore.new", "restore.old", "restore.json"} & set(os.listdir(hub.data))


def test_a_damaged_backup_is_refused_and_shown_as_failed(hub):
    name = hub.backups()["backups"][0]["name"]
    dump = os.path.join(hub.disk, name, "clinic.dump")
    with open(dump, "r+b") as f:
        f.seek(os.path.getsize(dump) // 2)
        byte = f.read(1)
        f.seek(-1, os.SEEK_CUR)
        f.write(bytes([byte[0] ^ 0xFF]))
    assert hub.restore(name) == 202
    assert hub.wait_restore_ended()["last_restore"] == DAMAGED
    wait_for(lambda: hub.phase("running"), RESTORE_LIMIT_SECONDS, "running after the refusal")
    entry = next(b for b in hub.backups()["backups"] if b["name"] == name)
    assert (entry["state"], entry["failure"]) == \
        ("failed", "part clinic.dump: SHA-256 differs from the manifest")


def test_a_backup_that_does_not_fit_is_refused_and_the_older_stay(hub):
    before = [b["name"] for b in hub.backups()["backups"]]
    filler = os.path.join(hub.disk, "filler")
    free = os.statvfs(hub.disk).f_bavail * os.statvfs(hub.disk).f_frsize
    with open(filler, "wb") as f:
        f.write(b"\0" * (free - (1 << 20)))
    try:
        assert request(f"{hub.url}/desk/backup", "POST")[0] == 202
        doc = wait_for(lambda: (lambda d: d if d["working"] == "" and d["last_failure"] else None)(
            hub.backups()), BACKUP_LIMIT_SECONDS, "the refusal")
    finally:
        os.unlink(filler)
    assert doc["last_failure"].startswith(f"space: not enough space in {hub.disk}: ")
    assert [b["name"] for b in doc["backups"]] == before
    assert [name for name in os.listdir(hub.disk) if name.startswith(".partial-")] == []
    assert [e["message"] for e in hub.events("backup_failed")] == ["backup failed"]


def test_an_unplugged_disk_falls_back_to_the_data_directory_and_the_desk_says_so(hub):
    subprocess.run(["umount", hub.disk], check=True)
    os.rmdir(hub.disk)
    doc = hub.back_up()
    assert (doc["fell_back"], doc["wanted"], doc["place"]) == \
        (True, hub.disk, os.path.join(hub.data, "backups"))
    assert doc["backups"][0]["state"] == "verified"
    assert not os.path.exists(hub.disk)


def test_the_list_is_only_for_this_computer_and_the_restore_names_a_listed_backup(hub):
    assert hub.restore("..%2F..%2Fetc") == 404
    assert hub.restore("backup-20000101-000000Z") == 404
    assert request(f"{hub.url}/desk/restore", "POST")[0] == 404


def kill_during(hub, started, predicate, what):
    started()
    wait_for(predicate, RESTORE_LIMIT_SECONDS, what, poll=0.05)
    hub.process.send_signal(signal.SIGKILL)
    hub.process.wait(timeout=10)


def scratch_or_partial(hub):
    names = os.listdir(hub.data) + os.listdir(os.path.join(hub.data, "backups"))
    return [n for n in names if n.startswith((".partial-", "backup-scratch-"))]


def exchanging(hub):
    try:
        with open(os.path.join(hub.data, "restore.json"), encoding="utf-8") as f:
            return json.load(f)["step"] in ("exchanging", "exchanged")
    except (OSError, ValueError):
        return False


def test_a_kill_during_a_backup_or_a_restore_leaves_the_old_or_the_restored_clinic():
    if not running_as_root():
        pytest.skip("runs the hub as its own user")
    root = temp_dir("zorvin-backup-kill-")
    tree = make_tree(root)
    hub = BackupHub(root, tree, "")
    try:
        hub.accounts = seed_clinic(hub.ports["ZORVIN_PG_PORT"], hub.secret(), "عيادة", DOCTOR, STAFF)
        good = hub.back_up()["backups"][0]
        at_backup = hub.row_counts()

        # Killed while the backup runs: no half backup counts as one.
        kill_during(hub, lambda: request(f"{hub.url}/desk/backup", "POST"),
                    lambda: scratch_or_partial(hub), "the backup under way")
        hub.start_running()
        assert [b["name"] for b in hub.backups()["backups"]] == [good["name"]]
        assert [n for n in os.listdir(hub.data) if n.startswith("backup-scratch-")] == []

        # Killed while the restore builds the new cluster, then while it
        # exchanges: each next start is on a complete clinic.
        with hub.db() as db:
            db.execute("CREATE TABLE public.after_backup (id int)")
        changed = hub.row_counts()
        kill_during(hub, lambda: hub.restore(good["name"]),
                    lambda: os.path.exists(os.path.join(hub.data, "restore.new", "pg")),
                    "the restore's build")
        hub.start_running()
        assert hub.row_counts() == changed
        assert "restore: the last one stopped while building; settling it" in hub.log()

        # The exchange takes a moment only: the kill lands in it, or in the
        # start of the restored cluster, or after the end.
        kill_during(hub, lambda: hub.restore(good["name"]),
                    lambda: exchanging(hub) or hub.backups()["last_restore"],
                    "the restore's exchange")
        hub.start_running()
        assert hub.row_counts() in (changed, at_backup)
        assert sign_in(hub, STAFF) == 200
        assert not {"restore.new", "restore.old", "restore.json"} & set(os.listdir(hub.data))
    finally:
        code = hub.stop()
        left = processes_mentioning(tree)
        remove_tree(root)
    assert (code, left) == (0, [])
