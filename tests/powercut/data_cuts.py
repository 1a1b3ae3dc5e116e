"""Power cuts of the clinic's data work: a backup, a restore from the desk and
a database upgrade, with the data directory (and so the backups folder in it)
on the forgetful mount. Each operation is run once whole first, to learn how
long it takes here; every cut then comes at a random moment of that span.

Rows are committed, and files of the file store written durably, before the
operation begins: those are acknowledged and must be there after the cut (for
a restore: the clinic as it was, or as the backup has it, rows and files
alike). The scenarios are registered in test_cuts.py's SCENARIOS."""

import hashlib
import json
import os
import shutil
import subprocess
import time

import psycopg
import pytest

from powercut_support import (
    Hub,
    file_problems,
    give_to_hub_user,
    signing_keys,
    sync_tree,
    wait_for,
    write_durably,
)
import upgrade_support  # noqa: E402 (beside the integration tests, as powercut_support finds them)
from services_support import request, request_json  # noqa: E402

OPERATION_LIMIT_SECONDS = 600
ROWS_PER_START = 200
ROWS_TABLE = "powercut_rows"
BACKUP_TABLE_KEY = "public." + ROWS_TABLE
RESTORE_LEFTOVERS = ("restore.new", "restore.old", "restore.json")
# The part of an operation's measured length that a cut may come after.
LATEST_CUT = 1.1
EARLIEST_CUT_SECONDS = 0.05


def secret_of(data):
    with open(os.path.join(data, "db.key"), encoding="utf-8") as f:
        return f.read().strip()


def database(hub):
    return psycopg.connect(host="127.0.0.1", port=hub.ports["ZORVIN_PG_PORT"], user="postgres",
                           password=secret_of(hub.data), dbname="zorvin", autocommit=True)


def add_rows(hub, first):
    """ROWS_PER_START rows committed one by one: each one acknowledged."""
    numbers = list(range(first, first + ROWS_PER_START))
    with database(hub) as db:
        db.execute(f"CREATE TABLE IF NOT EXISTS {ROWS_TABLE} (n bigint PRIMARY KEY)")
        for n in numbers:
            db.execute(f"INSERT INTO {ROWS_TABLE} VALUES (%s)", (n,))
    return numbers


def present_rows(hub):
    with database(hub) as db:
        return {row[0] for row in db.execute(f"SELECT n FROM {ROWS_TABLE}")}


def running_hub(env, data, log, extra_env=None, tree=None):
    hub = Hub(env["root"], tree or env["tree"], data, log, extra_env=extra_env)
    assert hub.wait_running(), hub.log()[-3000:]
    return hub


def cut_after(env, seed, window, i, name):
    moment = seed.uniform(EARLIEST_CUT_SECONDS, window * LATEST_CUT)
    time.sleep(moment)
    env["fs"].cut(seed.randrange(1 << 30) if i % 2 else None)
    print(f"\n{name} cut {i}: {moment:.1f} s into the {window:.1f} s it takes", flush=True)


def settled(hub, words):
    """What the start after a cut said it settled: its log lines with any of
    the words, for the cuts' output."""
    lines = [line for line in hub.log().splitlines() if any(w in line for w in words)]
    print("\n".join(f"    {line}" for line in lines) or "    (nothing to settle)", flush=True)


def scenario_start(env, i, name, prepare):
    """The scenario's state (prepared at its first cut), its data directory
    and its clinic running."""
    data = os.path.join(env["mnt"], name)
    if i == 0:
        env[name] = prepare(env, data)
    return env[name], data, running_hub(env, data, f"{name}-{i}.log")


def check_after_cut(env, data, log, words, check, tree=None):
    """A normal start after a cut (on the tree), and the problems that
    check(hub) finds on the running hub."""
    hub = Hub(env["root"], tree or env["tree"], data, log)
    if not hub.wait_running():
        return [f"no running after the cut: {hub.status()}\n{hub.log()[-3000:]}"]
    settled(hub, words)
    try:
        return check(hub)
    finally:
        hub.stop()


# -- backups -----------------------------------------------------------------

def backups_of(hub):
    return request_json(f"{hub.url}/desk/backups")[1]


def back_up(hub):
    """A backup asked for on the desk, waited for: the desk's document after."""
    before = {b["name"] for b in backups_of(hub)["backups"]}
    status = request(f"{hub.url}/desk/backup", "POST")[0]
    assert status == 202, status

    def ended():
        doc = backups_of(hub)
        new = {b["name"] for b in doc["backups"]} - before
        return doc if doc["working"] == "" and (new or doc["last_failure"]) else None
    return wait_for(ended, OPERATION_LIMIT_SECONDS, "the backup", poll=0.1)


def backups_dir(data):
    return os.path.join(data, "backups")


def manifest_of(data, name):
    with open(os.path.join(backups_dir(data), name, "manifest.json"), encoding="utf-8") as f:
        return json.load(f)


def torn_parts(data, name):
    """The parts of a listed backup that differ from its manifest."""
    folder = os.path.join(backups_dir(data), name)
    torn = []
    for part in manifest_of(data, name)["parts"]:
        path = os.path.join(folder, part["path"])
        if not os.path.isfile(path):
            torn.append(f"{name}/{part['path']} is missing")
            continue
        with open(path, "rb") as f:
            content = f.read()
        if len(content) != part["size"] or hashlib.sha256(content).hexdigest() != part["sha256"]:
            torn.append(f"{name}/{part['path']} differs from the manifest")
    return torn


def newest_verified(doc):
    newest = doc["backups"][0] if doc["backups"] else None
    return newest if newest and newest["state"] == "verified" else None


def prepare_backups(env, data):
    """A clinic with rows and a verified backup, and the length of a backup."""
    hub = running_hub(env, data, "backup-prepare.log")
    try:
        rows = add_rows(hub, 0)
        began = time.monotonic()
        doc = back_up(hub)
        window = time.monotonic() - began
        assert newest_verified(doc), (doc, hub.log()[-3000:])
    finally:
        hub.stop()
    return {"rows": rows, "keys": signing_keys(data), "window": window}


def backup_problems(hub, data, state):
    """Every listed backup whole, and the next backup taken and verified
    with every acknowledged row."""
    problems = []
    for entry in backups_of(hub)["backups"]:
        problems += torn_parts(data, entry["name"])
    doc = back_up(hub)
    newest = newest_verified(doc)
    if not newest:
        return problems + [f"the next backup failed: {doc['last_failure'] or doc['backups'][:1]}"]
    counted = manifest_of(data, newest["name"])["tables"].get(BACKUP_TABLE_KEY)
    if counted != len(state["rows"]):
        problems.append(f"the next backup holds {counted} rows of {len(state['rows'])}")
    return problems + torn_parts(data, newest["name"])


def backup(env, i, seed):
    state, data, hub = scenario_start(env, i, "backup", prepare_backups)
    state["rows"] += add_rows(hub, (i + 1) * 1_000_000)
    assert request(f"{hub.url}/desk/backup", "POST")[0] == 202

    def check(hub):
        problems = file_problems(data, state["keys"])
        lost = set(state["rows"]) - present_rows(hub)
        if lost:
            problems.append(f"{len(lost)} of {len(state['rows'])} acknowledged rows lost")
        return problems + backup_problems(hub, data, state)
    cut_after(env, seed, state["window"], i, "backup")
    return check_after_cut(env, data, f"backup-{i}-after.log", ("unfinished", "backup:"), check)


# -- restores ----------------------------------------------------------------

def store_files(data):
    """The file store: each file's path under "files" and its content."""
    store = os.path.join(data, "files")
    found = {}
    for folder, _, files in os.walk(store):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, store)] = f.read()
    return found


def clinic_state(hub):
    return {"rows": present_rows(hub), "files": store_files(hub.data)}


def change_clinic(hub, i):
    """Rows added, a picture replaced and one added, all acknowledged."""
    add_rows(hub, (i + 2) * 1_000_000)
    folder = os.path.join(hub.data, "files", "clinic")
    os.makedirs(folder, exist_ok=True)
    write_durably(os.path.join(folder, "xray.txt"), f"the picture after change {i}\n")
    write_durably(os.path.join(folder, f"added-{i}.txt"), f"added by change {i}\n")
    give_to_hub_user(os.path.join(hub.data, "files"))


def restore(hub, name):
    status = request(f"{hub.url}/desk/restore?name={name}", "POST")[0]
    assert status == 202, status


def restore_ended(hub):
    def ended():
        doc = backups_of(hub)
        return doc["working"] == "" and doc["last_restore"] and hub.status().get("phase") == "running"
    return wait_for(ended, OPERATION_LIMIT_SECONDS, "the restore and the start after it", poll=0.1)


def prepare_restores(env, data):
    """A clinic with rows and files, its verified backup, and the length of a
    restore from the desk (measured on a changed clinic)."""
    hub = running_hub(env, data, "restore-prepare.log")
    try:
        add_rows(hub, 0)
        change_clinic(hub, -1)
        doc = back_up(hub)
        chosen = newest_verified(doc)
        assert chosen, (doc, hub.log()[-3000:])
        at_backup = clinic_state(hub)
        change_clinic(hub, 0)
        began = time.monotonic()
        restore(hub, chosen["name"])
        restore_ended(hub)
        window = time.monotonic() - began
        assert clinic_state(hub) == at_backup, hub.log()[-3000:]
    finally:
        hub.stop()
    return {"backup": chosen["name"], "at_backup": at_backup, "keys": signing_keys(data),
            "window": window}


def restore_problems(hub, before, state):
    problems = file_problems(hub.data, state["keys"])
    now = clinic_state(hub)
    if now not in (before, state["at_backup"]):
        problems.append("the clinic is neither as it was nor as the backup has it: "
                        f"{len(now['rows'])} rows (was {len(before['rows'])}, backup "
                        f"{len(state['at_backup']['rows'])}), files {sorted(now['files'])}")
    left = [name for name in RESTORE_LEFTOVERS if os.path.exists(os.path.join(hub.data, name))]
    if left:
        problems.append(f"left beside the data: {left}")
    return problems


def restore_from_the_desk(env, i, seed):
    state, data, hub = scenario_start(env, i, "restore", prepare_restores)
    change_clinic(hub, i + 1)
    before = clinic_state(hub)
    restore(hub, state["backup"])
    cut_after(env, seed, state["window"], i, "restore")
    return check_after_cut(env, data, f"restore-{i}-after.log", ("unfinished", "restore:"),
                           lambda hub: restore_problems(hub, before, state))


# -- the database upgrade ----------------------------------------------------

def prepare_upgrade_clinic(root):
    """A clinic on PostgreSQL 15 with rows (outside the mount, copied onto it
    for each cut), the 15 programs the update keeps, and the trees of both
    majors."""
    if not upgrade_support.pg17_present():
        pytest.skip(f"no PostgreSQL 17 in {upgrade_support.PG17_DIR} (make test-upgrade builds it)")
    template, _, rows = upgrade_support.make_clinic15(root)
    programs_home = os.path.join(root, "kept")
    os.makedirs(programs_home)
    upgrade_support.keep_programs(programs_home)
    return {"template": template, "rows": rows, "keys": signing_keys(template),
            "tree15": os.path.join(root, "tree15"), "tree17": upgrade_support.upgraded_tree(root),
            "programs": os.path.join(programs_home, "postgresql-15")}


def prepare_upgrades(env):
    """The clinic on 15, and the length of an upgrade to 17 on the mount."""
    state = prepare_upgrade_clinic(env["root"])
    data = clinic_on_mount(env, state, "upgrade-prepare")
    began = time.monotonic()
    hub = running_hub(env, data, "upgrade-prepare.log", tree=state["tree17"])
    state["window"] = time.monotonic() - began
    try:
        assert upgrade_problems(hub, 17, state) == []
    finally:
        hub.stop()
        shutil.rmtree(data)
    return state


def clinic_on_mount(env, state, name):
    """The clinic on 15 copied onto the mount and made durable. The kept
    programs stay outside it: their copy is the update's work, not the
    upgrade's, and the upgrade only reads them."""
    data = os.path.join(env["mnt"], name)
    subprocess.run(["cp", "-a", state["template"], data], check=True)
    os.symlink(state["programs"], os.path.join(data, "postgresql-15"))
    sync_tree(data)
    return data


def upgrade_problems(hub, major, state):
    problems = file_problems(hub.data, state["keys"])
    version = upgrade_support.pg_version(hub.data)
    if version != str(major):
        return problems + [f"on PostgreSQL {version}, not {major}"]
    rows = upgrade_support.row_counts(upgrade_support.PGS[major], hub.ports["ZORVIN_PG_PORT"],
                                      secret_of(hub.data))
    if rows != state["rows"]:
        problems.append(f"the rows on {major} are {rows}, before the upgrade {state['rows']}")
    return problems


def ran_on_17(data):
    record = upgrade_support.upgrade_record(data)
    return bool(record and record["step"] == "upgraded" and record["running_since"])


def database_upgrade(env, i, seed):
    """Every other start after the cut is on the old tree, as after the
    update's revert: it must find its 15 as it was, unless the upgraded
    cluster had already run."""
    if i == 0:
        env["upgrade"] = prepare_upgrades(env)
    state = env["upgrade"]
    data = clinic_on_mount(env, state, f"upgrade-{i}")
    Hub(env["root"], state["tree17"], data, f"upgrade-{i}.log")
    cut_after(env, seed, state["window"], i, "upgrade")

    major = 15 if i % 2 == 1 and not ran_on_17(data) else 17
    print(f"    started again on the tree of PostgreSQL {major}", flush=True)
    problems = check_after_cut(env, data, f"upgrade-{i}-after.log",
                               ("interrupted", "is now PostgreSQL", "in use again"),
                               lambda hub: upgrade_problems(hub, major, state),
                               tree=state[f"tree{major}"])
    shutil.rmtree(data, ignore_errors=True)
    return problems
