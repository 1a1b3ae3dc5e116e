"""The backup the hub takes before it upgrades the clinic's database: the old
cluster started with the kept PostgreSQL 15 programs on a private socket,
backed up and verified with them, and stopped again before pg_upgrade. The
backup is listed with its reason, verified, and restores the clinic on 17; a
backup that fails or does not fit stops the upgrade with the clinic on 15 as
it was; its room counts with the upgrade's; a kill during it leaves the old
cluster as it was and the next start upgrades.

A tier of its own (make test-upgrade): it needs tools/build-pg17's cache."""

import json
import os
import subprocess

import pytest

from conftest import give_to_hub_user
from services_support import request, request_json, wait_for, write_script
from upgrade_support import (NO_SPACE, PG17, PG17_DIR, STAFF, Hub, assert_on, clinic, clinic_copy,
                             place, pg17_present, pg_version, psql, read, secret_of, sign_in,
                             upgrade_record)

pytestmark = pytest.mark.skipif(not pg17_present(), reason=f"no PostgreSQL 17 in {PG17_DIR} "
                                "(tools/build-pg17 makes it; make test-upgrade runs it first)")

RESTORED = "تمت استعادة النسخة الاحتياطية."
BACKUP_FAILED = ("تعذّر أخذ نسخة احتياطية من بيانات العيادة قبل ترقية قاعدة البيانات، فلم نبدأ الترقية "
                 "وبقيت البيانات كما هي. اضغط إعادة المحاولة، أو اتصل بالدعم إن تكرر ذلك.")
BACKUP_NO_ROOM = ("لا توجد مساحة كافية في مكان النسخ الاحتياطية لنسخة قبل ترقية قاعدة البيانات، فلم نبدأ "
                  "الترقية وبقيت بيانات العيادة كما هي. وفّر مساحة هناك ثم اضغط إعادة المحاولة.")
RESTORE_LIMIT_SECONDS = 240


def assert_left_on_15(data, rows):
    """A refused or failed upgrade: the clinic on 15 with every row, nothing
    of the upgrade left."""
    assert not os.path.exists(os.path.join(data, "pg.upgrading"))
    assert upgrade_record(data) is None
    assert_on(data, 15, rows)


def tree_bytes(path):
    """The room the files under path take, as the hub counts it."""
    return sum(os.lstat(os.path.join(folder, name)).st_blocks * 512
               for folder, _, names in os.walk(path) for name in names)


def backups(hub):
    status, doc = request_json(f"{hub.url}/desk/backups")
    assert status == 200
    return doc


def restore_backup(hub, name):
    assert request(f"{hub.url}/desk/restore?name={name}", "POST")[0] == 202
    ended = wait_for(lambda: (d := backups(hub))["working"] == "" and d["last_restore"] and d,
                     RESTORE_LIMIT_SECONDS, "the restore", log_path=hub.log_path)
    assert ended["last_restore"] == RESTORED, hub.log()
    hub.wait_phase("running")


def test_the_backup_before_the_upgrade_is_verified_and_restores_the_clinic_on_17(clinic, place):
    data = clinic_copy(clinic["template"], place)
    hub = Hub(place, clinic["tree17"], data)
    try:
        hub.wait_phase("running")
        assert "upgrade" in hub.steps, hub.steps
        assert pg_version(data) == "17"
        port = hub.ports["ZORVIN_PG_PORT"]
        # Taken by PostgreSQL 15's programs, verified, and it brings the
        # clinic back on 17.
        [before] = [b for b in backups(hub)["backups"] if b["reason"] == "upgrade"]
        assert before["state"] == "verified", before
        manifest = json.loads(read(os.path.join(data, "backups", before["name"], "manifest.json")))
        assert manifest["postgres_version"].startswith("15.")
        assert "backing up the clinic before the upgrade, with PostgreSQL's programs in " \
            f"{data}/postgresql-15\n" in hub.log()
        psql(PG17, port, secret_of(data), "DELETE FROM public.upgrade_notes WHERE id > 10")
        restore_backup(hub, before["name"])
        status, session = sign_in(hub.url, STAFF, clinic["accounts"][STAFF])
        assert status == 200 and session["user"]["email"] == STAFF
    finally:
        hub.stop()
    assert_on(data, 17, clinic["rows"])


def broken_pg_dump(data, place):
    """The kept programs' pg_dump fails."""
    write_script(os.path.join(data, "postgresql-15", "bin", "pg_dump"),
                 "#!/bin/sh\necho 'pg_dump: error: broken on purpose' >&2\nexit 1\n")
    return {}, "backup before the upgrade: dump: exit status 1: pg_dump: error: broken on purpose"


def full_backup_disk(data, place):
    """The backups go to a disk of their own that has no room for one."""
    disk = os.path.join(place, "backup-disk")
    os.makedirs(disk)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs", disk], check=True)
    give_to_hub_user(disk)
    return {"ZORVIN_BACKUP_DIR": disk}, f"backup before the upgrade: space: not enough space in {disk}: "


# A backup before the upgrade that fails, or that does not fit: the desk's
# text and the log's line.
BACKUP_FAILURES = {
    "pg_dump-fails": (broken_pg_dump, BACKUP_FAILED),
    "no-room-for-it": (full_backup_disk, BACKUP_NO_ROOM),
}


@pytest.mark.parametrize("failure", sorted(BACKUP_FAILURES))
def test_a_backup_that_fails_or_does_not_fit_stops_the_upgrade(clinic, place, failure):
    data = clinic_copy(clinic["template"], place)
    make_failure, text = BACKUP_FAILURES[failure]
    env, logged = make_failure(data, place)
    try:
        hub = Hub(place, clinic["tree17"], data, env=env)
        try:
            failed = hub.wait_phase("error")
            assert (failed["step"], failed["detail"]) == ("upgrade", text)
            assert logged in hub.log()
            assert not [b for b in backups(hub).get("backups", []) if b["reason"] == "upgrade"]
        finally:
            hub.stop()
        assert_left_on_15(data, clinic["rows"])
    finally:
        if "ZORVIN_BACKUP_DIR" in env:
            subprocess.run(["umount", env["ZORVIN_BACKUP_DIR"]], check=True)


def test_the_backup_counts_in_the_room_the_upgrade_needs(clinic, place):
    disk = os.path.join(place, "disk")
    os.makedirs(disk)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=600m,mode=0755", "tmpfs", disk], check=True)
    try:
        data = clinic_copy(clinic["template"], disk)
        # Room for the upgrade alone, not for the backup beside it.
        cluster = tree_bytes(os.path.join(data, "pg"))
        free = os.statvfs(disk).f_bavail * os.statvfs(disk).f_frsize
        ballast = os.path.join(disk, "ballast")
        subprocess.run(["fallocate", "-l", str(free - (cluster + (256 << 20) + (16 << 20))), ballast],
                       check=True)
        hub = Hub(place, clinic["tree17"], data)
        try:
            refused = hub.wait_phase("error")
            assert refused["detail"] == NO_SPACE
            assert " of them for the backup before it)\n" in hub.log()
        finally:
            hub.stop()
        assert upgrade_record(data)["step"] == "waiting_for_space"
        assert pg_version(data) == "15"
        assert not os.path.exists(os.path.join(data, "pg.upgrading"))
    finally:
        subprocess.run(["umount", disk], check=True)


@pytest.mark.parametrize("group", [True, False], ids=["power-cut", "hub-alone"])
def test_a_kill_during_the_backup_before_the_upgrade_ends_on_a_complete_17(clinic, place, group):
    data = clinic_copy(clinic["template"], place)
    marks = os.path.join(place, "marks")
    open(marks, "w").close()
    os.chmod(marks, 0o666)
    dump = os.path.join(data, "postgresql-15", "bin", "pg_dump")
    os.rename(dump, dump + ".real")
    write_script(dump, f'#!/bin/sh\necho "pg_dump $*" >> {marks}\nexec {dump}.real "$@"\n')
    hub = Hub(place, clinic["tree17"], data)
    try:
        wait_for(lambda: read(marks), 120, "the backup's dump", poll=0.05, process=hub.process,
                 log_path=hub.log_path)
        hub.kill(group)
    finally:
        if hub.process.poll() is None:
            hub.kill()
    # Cut before the upgrade began: the old cluster is as it was.
    assert upgrade_record(data) is None
    hub = Hub(place, clinic["tree17"], data)
    try:
        hub.wait_phase("running")
        assert [b["state"] for b in backups(hub)["backups"]] == ["verified"]
    finally:
        hub.stop()
    assert not {"pg.upgrading", "pg.upgrade-work"} & set(os.listdir(data))
    assert not [n for n in os.listdir(os.path.join(data, "backups")) if n.startswith(".partial-")]
    assert_on(data, 17, clinic["rows"])
