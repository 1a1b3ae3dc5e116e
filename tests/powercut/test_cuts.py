"""Power cuts at random moments: the hub's work runs with its files on a file
system that forgets every write not synced (forgetful_fs.cpp); at a random
moment everything is killed at once and the unsynced writes are lost (or,
for every other cut, a random part of them kept: a legal write-back order).
After each cut a normal start must reach "running" (or the launch complete on
a verified tree) with every acknowledged row, the signing keys it had before
the cut, and no hub file empty or torn.

A scenario: prepare(env) once, then for each cut run(env, i) starts the work
and gives what must survive; after the cut, check(env, i, survives) starts
again and gives the problems it sees. POWERCUT_CUTS says how many cuts each
scenario makes (test-powercut: 20), POWERCUT_LONG_CUTS how many the long
operations make (data_cuts.py)."""

import json
import os
import random
import shutil
import subprocess
import time

import psycopg
import pytest

from powercut_support import (
    ForgetfulMount,
    Hub,
    adopt_orphans,
    as_hub_user,
    cuts,
    file_problems,
    give_to_hub_user,
    hub_binary,
    hub_env,
    hub_ports,
    hub_root,
    long_cuts,
    signing_keys,
    sync_path,
    temp_dir,
    wait_for,
    write_durably,
)
from data_cuts import backup, database_upgrade, restore_from_the_desk
from update_bundles import DRIVER, PROGRAM, Versions, bundle_problems, lay_out_a
from update_support import FeedServer, make_executable

FIRST_START_WINDOW = (0.1, 12.0)
WARM_START_WINDOW = (0.1, 6.0)
COMMIT_WINDOW = (0.5, 6.0)
EXTRACT_WINDOW = (0.05, 4.0)
# From the installation's start: download, unpacking and exchange take the
# first second or so, then the relaunch's 2 s and the new version's start; a
# cut falls in either part as often.
UPDATE_WINDOWS = ((0.05, 1.5), (1.5, 5.0))
UPDATE_HEALTH_MS = 120_000
RECORD_LIMIT_SECONDS = 60
UPDATE_ARCHIVE_PATH = "/downloads/Zorvin-B.zip"
UNPACKED_FILES = 600
RESULTS = []


@pytest.fixture(scope="module")
def mount():
    adopt_orphans()
    base = temp_dir("zorvin-fs-")
    fs = ForgetfulMount(base)
    root, tree = hub_root(base)
    env = {"fs": fs, "root": root, "tree": tree, "mnt": fs.path, "closers": []}
    yield env
    fs.close()
    for close in env["closers"]:
        close()
    shutil.rmtree(root, ignore_errors=True)
    shutil.rmtree(base, ignore_errors=True)
    print_table()


def print_table():
    if RESULTS:
        print("\nscenario            cuts  recovered")
        for name, total, good in RESULTS:
            print(f"{name:<20}{total:>4}  {good:>9}")


def start_clean(env, data, log):
    """A start to "running" then an orderly stop: the state a cut comes upon."""
    hub = Hub(env["root"], env["tree"], data, log)
    assert hub.wait_running(), hub.log()
    assert hub.stop() == 0, hub.log()


def recovered(env, data, log, keys=None):
    hub = Hub(env["root"], env["tree"], data, log)
    if not hub.wait_running():
        return [f"no running after the cut: {hub.status()}\n{hub.log()[-3000:]}"]
    problems = file_problems(data, keys)
    hub.stop()
    return problems


def secret_of(data):
    with open(os.path.join(data, "db.key"), encoding="utf-8") as f:
        return f.read().strip()


# -- scenarios -------------------------------------------------------------

def first_start(env, i, seed):
    data = os.path.join(env["mnt"], f"first-{i}")
    hub = Hub(env["root"], env["tree"], data, f"first-{i}.log")
    time.sleep(seed.uniform(*FIRST_START_WINDOW))
    env["fs"].cut(seed.randrange(1 << 30) if i % 2 else None)
    del hub
    return recovered(env, data, f"first-{i}-after.log")


def cut_start(env, i, seed, name, before=None):
    """A cut during a start of a clinic that ran before, with what someone
    changed before the start."""
    data = os.path.join(env["mnt"], name)
    if i == 0:
        start_clean(env, data, f"{name}-prepare.log")
    keys = signing_keys(data)
    if before:
        before(data)
    Hub(env["root"], env["tree"], data, f"{name}-{i}.log")
    time.sleep(seed.uniform(*WARM_START_WINDOW))
    env["fs"].cut(seed.randrange(1 << 30) if i % 2 else None)
    return recovered(env, data, f"{name}-{i}-after.log", keys)


def warm_start(env, i, seed):
    return cut_start(env, i, seed, "warm")


def re_keying(env, i, seed):
    # Someone puts a new secret in place; the start re-keys the database.
    def new_secret(data):
        write_durably(os.path.join(data, "db.key"), f"new secret {i} {seed.randrange(1 << 30)}")
    return cut_start(env, i, seed, "rekey", new_secret)


def commits(env, i, seed):
    """Rows committed while running: each acknowledged one must survive."""
    data = os.path.join(env["mnt"], "commits")
    if i == 0:
        start_clean(env, data, "commits-prepare.log")
    hub = Hub(env["root"], env["tree"], data, f"commits-{i}.log")
    assert hub.wait_running(), hub.log()
    port = hub.ports["ZORVIN_PG_PORT"]
    acknowledged = []
    deadline = time.monotonic() + seed.uniform(*COMMIT_WINDOW)
    with psycopg.connect(host="127.0.0.1", port=port, user="postgres", password=secret_of(data),
                         dbname="zorvin", autocommit=True) as db:
        db.execute("create table if not exists powercut_rows (n bigint primary key)")
        n = i * 1_000_000
        while time.monotonic() < deadline:
            db.execute("insert into powercut_rows values (%s)", (n,))
            acknowledged.append(n)
            n += 1
    env["fs"].cut(seed.randrange(1 << 30) if i % 2 else None)
    hub = Hub(env["root"], env["tree"], data, f"commits-{i}-after.log")
    if not hub.wait_running():
        return [f"no running after the cut\n{hub.log()[-3000:]}"]
    with psycopg.connect(host="127.0.0.1", port=hub.ports["ZORVIN_PG_PORT"],
                         user="postgres", password=secret_of(data), dbname="zorvin") as db:
        present = {row[0] for row in db.execute("select n from powercut_rows")}
    hub.stop()
    lost = [n for n in acknowledged if n not in present]
    return [f"{len(lost)} of {len(acknowledged)} acknowledged rows lost"] if lost else []


def small_payload(root):
    """A self-extracting hub whose tree has what a launch checks first and
    many small files, so that a cut can come at any point of the unpacking."""
    tree = os.path.join(root, "payload-tree")
    if not os.path.isdir(tree):
        os.makedirs(os.path.join(tree, "pgsql", "bin"))
        os.makedirs(os.path.join(tree, "bin"))
        with open(os.path.join(tree, "bin", "postgrest"), "w") as f:
            f.write("#!/bin/sh\n")
        for n in range(UNPACKED_FILES):
            folder = os.path.join(tree, "files", f"d{n // 100}")
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, f"f{n}"), "w") as f:
                f.write(f"file {n}\n" * (1 + n * 37 % 400))
    executable = os.path.join(root, "zorvin-hub-payload")
    if not os.path.exists(executable):
        here = os.path.dirname(os.path.abspath(__file__))
        subprocess.run([os.path.join(here, "..", "..", "tools", "append-payload"), hub_binary(),
                        tree, executable], check=True, capture_output=True)
    give_to_hub_user(root)
    return executable, tree


def tree_differences(expected, unpacked):
    problems = []
    for folder, _, files in os.walk(expected):
        for name in files:
            source = os.path.join(folder, name)
            target = os.path.join(unpacked, os.path.relpath(source, expected))
            if not os.path.isfile(target):
                problems.append(f"{target} is missing")
            elif open(source, "rb").read() != open(target, "rb").read():
                problems.append(f"{target} differs")
    return problems


def extraction(env, i, seed):
    executable, tree = small_payload(env["root"])
    version = os.path.join(env["mnt"], "cache", "v-payload")
    driver = [os.environ["ZORVIN_UNPACK_VERSION_BIN"], executable, version]
    os.makedirs(os.path.dirname(version), exist_ok=True)
    give_to_hub_user(os.path.dirname(version))
    subprocess.Popen(as_hub_user(driver), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(seed.uniform(*EXTRACT_WINDOW))
    env["fs"].cut(seed.randrange(1 << 30) if i % 2 else None)
    again = subprocess.run(as_hub_user(driver), capture_output=True, text=True, timeout=300)
    if again.returncode != 0:
        return [f"the launch after the cut failed: {again.stderr}"]
    problems = tree_differences(tree, version)
    # The next launch of the same payload trusts the tree without unpacking.
    if subprocess.run(as_hub_user(driver), capture_output=True, text=True).stdout != "complete\n":
        problems.append("the marked tree was unpacked again")
    # The next cut starts from nothing, as a first launch does.
    shutil.rmtree(version, ignore_errors=True)
    return problems


def update_place(env):
    """Once for the scenario: the two versions, the feed that serves B, and
    bundle A's clinic made by a clean start of A."""
    if "update" in env:
        return env["update"]
    root, mnt = env["root"], env["mnt"]
    versions = Versions(root)
    server = FeedServer().__enter__()
    env["closers"].append(lambda: server.__exit__(None, None, None))
    stand_ins = os.path.join(root, "update-bin")
    os.makedirs(stand_ins, exist_ok=True)
    # The system's `open` starts the bundle's program as a login would.
    make_executable(os.path.join(stand_ins, "open"),
                    f'#!/bin/sh\n"$1/{PROGRAM}" run >> {root}/update-opened.log 2>&1 < /dev/null &\n')
    home = os.path.join(root, "update-home")
    tmp = os.path.join(mnt, "update-tmp")
    for folder in (home, tmp):
        os.makedirs(folder, exist_ok=True)
        give_to_hub_user(folder)
    sync_path(mnt)
    place = {"versions": versions, "server": server, "ports": hub_ports(),
             "data": os.path.join(mnt, "update-data"), "tmp": tmp,
             "extra": {"TMPDIR": tmp, "HOME": home,
                       # The versions' own update checks find nothing to offer.
                       "ZORVIN_UPDATE_URL": server.url("/downloads/latest.json"),
                       "PATH": stand_ins + ":" + os.environ.get("PATH", "/usr/bin:/bin")}}
    bundle = lay_out_a(mnt, versions)
    hub = Hub(root, env["tree"], place["data"], "update-prepare.log", extra_env=place["extra"],
              program=os.path.join(bundle, PROGRAM), ports=place["ports"])
    assert hub.wait_running(), hub.log()
    a_version = hub.status()["version"]
    assert hub.stop() == 0, hub.log()
    versions.make_b(a_version)
    with open(versions.archive, "rb") as f:
        server.serve(UPDATE_ARCHIVE_PATH, f.read())
    place["keys"] = signing_keys(place["data"])
    env["update"] = place
    return place


def record_of(data):
    """The install record's outcome; None without a record."""
    path = os.path.join(data, "update-install.json")
    if not os.path.exists(path):
        return None
    try:
        return json.loads(open(path, encoding="utf-8").read()).get("outcome", "")
    except ValueError:
        return "torn"


def update_swap(env, i, seed):
    """Installed A installs the signed B (download, unpacking, exchange,
    relaunch, the watched start of B); a normal start from the running path
    after the cut runs A or B from a whole bundle, and the watch a cut ended
    is taken up or dropped."""
    place = update_place(env)
    versions, data = place["versions"], place["data"]
    bundle = lay_out_a(env["mnt"], versions)
    for leftover in os.listdir(place["tmp"]):
        shutil.rmtree(os.path.join(place["tmp"], leftover), ignore_errors=True)
    for name in ("update-install.json", "reverted-updates"):
        if os.path.exists(os.path.join(data, name)):
            os.unlink(os.path.join(data, name))
    sync_path(data)
    driver = [os.path.join(bundle, DRIVER), data, versions.b_version,
              place["server"].url(UPDATE_ARCHIVE_PATH), versions.signature, str(UPDATE_HEALTH_MS)]
    with open(os.path.join(env["root"], f"update-{i}.log"), "wb") as log:
        subprocess.Popen(as_hub_user(driver), cwd=env["root"], stdout=log, stderr=subprocess.STDOUT,
                         env=hub_env(env["root"], env["tree"], data, place["ports"],
                                     place["extra"]))
    time.sleep(seed.uniform(*seed.choice(UPDATE_WINDOWS)))
    env["fs"].cut(seed.randrange(1 << 30) if i % 2 else None)
    found = record_of(data)
    hub = Hub(env["root"], env["tree"], data, f"update-{i}-after.log", extra_env=place["extra"],
              program=os.path.join(bundle, PROGRAM), ports=place["ports"])
    if not hub.wait_running():
        return [f"no running after the cut: {hub.status()}\n{hub.log()[-3000:]}"]
    version = hub.status().get("version")
    print(f"update swap, cut {i}: the record was {found!r}, the start ran {version}")
    problems = bundle_problems(bundle, version, versions)
    try:
        wait_for(lambda: record_of(data) in (None, "running"), RECORD_LIMIT_SECONDS,
                 "the install record settled")
    except AssertionError:
        problems.append(f"the install record stays {record_of(data)!r}\n{hub.log()[-3000:]}")
    problems += file_problems(data, place["keys"])
    hub.stop()
    # A watcher that the start handed the watch to ends once it marked it.
    env["fs"].kill_everything()
    return problems


SCENARIOS = {
    "first start": first_start,
    "warm start": warm_start,
    "re-keying": re_keying,
    "commits": commits,
    "extraction": extraction,
    "update swap": update_swap,
    "backup": backup,
    "restore": restore_from_the_desk,
    # Needs PostgreSQL 17: in the upgrade tier only (CMakeLists.txt).
    "database upgrade": database_upgrade,
}
# The scenarios of long operations, each cut taking a minute or so.
LONG_SCENARIOS = {"backup", "restore", "database upgrade"}


@pytest.mark.parametrize("name", list(SCENARIOS))
def test_every_cut_leaves_a_clinic_that_starts(mount, name):
    seed = random.Random(os.environ.get("POWERCUT_SEED", str(time.time_ns())))
    failures = []
    count = long_cuts() if name in LONG_SCENARIOS else cuts()
    for i in range(count):
        problems = SCENARIOS[name](mount, i, seed)
        if problems:
            failures.append(f"cut {i}: " + "; ".join(problems))
    RESULTS.append((name, count, count - len(failures)))
    assert not failures, "\n".join(failures)
