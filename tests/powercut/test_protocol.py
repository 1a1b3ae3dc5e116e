"""The write protocol of every scenario, read from strace: a file renamed into
place only after it was synced, a rename's folders synced afterwards, a
marker written only once what it vouches for is synced. With the syncs taken
out (a preloaded library that makes them do nothing) the check must fail."""

import os
import shutil
import subprocess
import zipfile

import pytest

from data_cuts import back_up, clinic_on_mount, newest_verified, prepare_upgrade_clinic, restore, restore_ended
from powercut_support import Hub, as_hub_user, give_to_hub_user, hub_binary, hub_root, temp_dir
from test_cuts import small_payload, write_durably
from write_protocol import violations

STRACE = ["strace", "-f", "-qq", "-y", "-s", "1024", "-e",
          "trace=%file,%desc,fsync,fdatasync,syncfs,clone,clone3,fork,vfork,execve"]


def programs():
    return [hub_binary(), os.environ["ZORVIN_UNPACK_VERSION_BIN"], os.environ["ZORVIN_SWAP_BUNDLE_BIN"]]


@pytest.fixture(scope="module")
def place():
    base = temp_dir("zorvin-protocol-")
    root, tree = hub_root(base)
    yield {"base": base, "root": root, "tree": tree}
    shutil.rmtree(root, ignore_errors=True)
    shutil.rmtree(base, ignore_errors=True)


def traced(place, name, argv, env=None):
    """Runs argv under strace as the hub user; gives the log's text."""
    log = os.path.join(place["base"], name + ".strace")
    env = dict(os.environ, **(env or {}))
    subprocess.run(STRACE + ["-o", log, "--"] + as_hub_user(argv), env=env, check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
    with open(log, encoding="utf-8", errors="replace") as f:
        return f.read()


def hub_start(place, data, name, work=None, tree=None, env=None):
    """A start to "running", the work done on the running hub, and an
    orderly stop, under strace."""
    log = os.path.join(place["base"], name + ".strace")
    hub = Hub(place["root"], tree or place["tree"], data, name + ".log",
              prefix=STRACE + ["-o", log, "--"], extra_env=env)
    try:
        assert hub.wait_running(), hub.log()[-3000:]
        if work:
            work(hub)
    finally:
        hub.stop()
    with open(log, encoding="utf-8", errors="replace") as f:
        return f.read()


def backup_and_restore(hub):
    chosen = newest_verified(back_up(hub))
    assert chosen, hub.log()[-3000:]
    restore(hub, chosen["name"])
    restore_ended(hub)


def backup_and_restore_log(place, name, env=None):
    return hub_start(place, os.path.join(place["root"], name), name, backup_and_restore, env=env)


def update_archive(place):
    path = os.path.join(place["root"], "update.zip")
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("Zorvin.app/Contents/MacOS/Zorvin", "new program\n")
        archive.writestr("Zorvin.app/Contents/Resources/tree/file", "new file\n")
    return path


def installed_bundle(place):
    apps = os.path.join(place["root"], "Applications")
    shutil.rmtree(apps, ignore_errors=True)
    os.makedirs(os.path.join(apps, "Zorvin.app", "Contents", "MacOS"))
    with open(os.path.join(apps, "Zorvin.app", "Contents", "MacOS", "Zorvin"), "w") as f:
        f.write("old program\n")
    data = os.path.join(place["root"], "update-data")
    os.makedirs(data, exist_ok=True)
    give_to_hub_user(place["root"])
    return os.path.join(apps, "Zorvin.app"), data


def extraction_log(place, name, env=None):
    executable, _ = small_payload(place["root"])
    version = os.path.join(place["root"], "cache", name)
    os.makedirs(os.path.dirname(version), exist_ok=True)
    give_to_hub_user(os.path.dirname(version))
    return traced(place, name, [os.environ["ZORVIN_UNPACK_VERSION_BIN"], executable, version], env)


def update_log(place, name, env=None):
    running, data = installed_bundle(place)
    env = dict(TMPDIR=os.path.join(place["root"], "tmp"), **(env or {}))
    return traced(place, name, [os.environ["ZORVIN_SWAP_BUNDLE_BIN"], update_archive(place), running,
                                data, "revert"], env)


def first_and_warm_start_logs(place):
    data = os.path.join(place["root"], "data")
    first = hub_start(place, data, "first-start")
    warm = hub_start(place, data, "warm-start")
    write_durably(os.path.join(data, "db.key"), "a secret someone typed")
    return {"first start": first, "warm start": warm, "re-keying": hub_start(place, data, "re-keying")}


def test_every_scenario_keeps_the_write_protocol(place):
    logs = first_and_warm_start_logs(place)
    logs["extraction"] = extraction_log(place, "extraction")
    logs["update and revert"] = update_log(place, "update")
    logs["backup and restore"] = backup_and_restore_log(place, "backup-and-restore")
    for name, log in logs.items():
        assert "fsync(" in log, name  # the trace saw the syncs at all
        started_in = place["root"] if name not in ("extraction", "update and revert") else None
        assert violations(log, programs(), started_in) == [], name


def test_the_check_fails_when_the_syncs_are_taken_out(place):
    without = {"LD_PRELOAD": os.environ["ZORVIN_NO_SYNC_LIB"]}
    for name, log, started_in in (
            ("extraction", extraction_log(place, "extraction-unsynced", without), None),
            ("update and revert", update_log(place, "update-unsynced", without), None),
            ("backup and restore", backup_and_restore_log(place, "backup-unsynced", without),
             place["root"])):
        found = violations(log, programs(), started_in)
        assert any("renamed into place before it was synced" in v for v in found), (name, found)
        assert any(v.startswith("folder ") for v in found), (name, found)
    assert any(v.startswith("marker ") for v in violations(
        extraction_log(place, "extraction-marker", without), programs()))


def test_the_database_upgrade_keeps_the_write_protocol(place):
    """The upgrade of a clinic on 15 to the 17 of the upgrade tier."""
    clinic = prepare_upgrade_clinic(place["root"])
    data = clinic_on_mount({"mnt": place["root"]}, clinic, "upgrade-data")
    log = hub_start(place, data, "upgrade", tree=clinic["tree17"])
    assert "pg_upgrade" in log and "fsync(" in log
    assert violations(log, programs(), place["root"]) == []
