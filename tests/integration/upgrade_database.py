"""The whole hub started on a tree whose PostgreSQL is newer than the clinic's
cluster: the upgrade to PostgreSQL 17 and what follows it, its refusals and
failures, and a kill at each of its steps. Every case ends with the clinic on
15 with every row, or on a complete 17 with every row.

A tier of its own (make test-upgrade): it needs tools/build-pg17's cache."""

import json
import os
import subprocess

import pytest

from services_support import make_tree, wait_for, write_script
from upgrade_support import (DOCTOR, NEWER_CLUSTER, NO_PROGRAMS, NO_SPACE, PG15, PG17, PG17_DIR,
                             STAFF, UPGRADE_FAILED, Hub, assert_on, clinic, clinic_copy,
                             cluster_rows, place, pg17_present, pg_version, psql, read,
                             run_until_running, secret_of, sign_in, tree_checksum, upgrade_record)

pytestmark = pytest.mark.skipif(not pg17_present(), reason=f"no PostgreSQL 17 in {PG17_DIR} "
                                "(tools/build-pg17 makes it; make test-upgrade runs it first)")


def test_the_clinic_upgrades_runs_on_17_and_later_drops_the_old_cluster(clinic, place):
    data = clinic_copy(clinic["template"], place)
    hub = Hub(place, clinic["tree17"], data, env={"ZORVIN_UPGRADE_KEEP_SECONDS": "8"})
    try:
        hub.wait_phase("running")
        assert "upgrade" in hub.steps, hub.steps
        assert pg_version(data) == "17"
        port = hub.ports["ZORVIN_PG_PORT"]
        assert psql(PG17, port, secret_of(data), "SHOW server_version_num")[:2] == "17"
        for email in (DOCTOR, STAFF):
            status, session = sign_in(hub.url, email, clinic["accounts"][email])
            assert status == 200 and session["user"]["email"] == email
        # The old cluster and programs stay, the desk's log says where.
        assert read(os.path.join(data, "pg-old-15", "PG_VERSION")).strip() == "15"
        assert os.path.isdir(os.path.join(data, "postgresql-15", "bin"))
        record = upgrade_record(data)
        assert (record["step"], record["from_major"], record["to_major"]) == ("upgraded", 15, 17)
        assert record["running_since"] > 0
        wait_for(lambda: "the planner's statistics are rebuilt after the upgrade" in hub.log(), 120,
                 "the statistics")
        # After the (shortened) keep period, the old cluster goes.
        wait_for(lambda: not os.path.exists(os.path.join(data, "pg-old-15")), 60, "the clean-up",
                 log_path=hub.log_path)
        wait_for(lambda: upgrade_record(data) is None, 10, "the record's removal")
        assert not os.path.exists(os.path.join(data, "postgresql-15"))
        assert not os.path.exists(os.path.join(data, "pg.upgrading"))
    finally:
        hub.stop()
    assert cluster_rows(data, 17) == clinic["rows"]


def test_a_newer_cluster_is_refused_untouched(clinic, place):
    data = clinic_copy(clinic["template"], place)
    run_until_running(place, clinic["tree17"], data)
    before = tree_checksum(os.path.join(data, "pg"))
    old = Hub(place, clinic["tree15"], data)
    try:
        refused = old.wait_phase("error")
        assert (refused["step"], refused["detail"]) == ("database", NEWER_CLUSTER)
        assert ("the cluster is PostgreSQL 17 and the installation's server 15: a newer cluster is "
                "never opened by an older server\n") in old.log()
    finally:
        old.stop()
    assert tree_checksum(os.path.join(data, "pg")) == before


def test_without_the_old_programs_the_upgrade_is_refused(clinic, place):
    data = clinic_copy(clinic["template"], place, with_programs=False)
    before = tree_checksum(os.path.join(data, "pg"))
    hub = Hub(place, clinic["tree17"], data)
    try:
        refused = hub.wait_phase("error")
        assert refused["detail"] == NO_PROGRAMS
        assert (f"PostgreSQL 15's programs are missing: {data}/postgresql-15/bin/postgres (the update "
                "keeps bin, lib and share there for the upgrade)\n") in hub.log()
    finally:
        hub.stop()
    assert tree_checksum(os.path.join(data, "pg")) == before


def test_a_failing_check_leaves_the_clinic_on_15(clinic, place):
    data = clinic_copy(clinic["template"], place)
    # A column type pg_upgrade refuses to carry.
    old = Hub(place, clinic["tree15"], data)
    try:
        old.wait_phase("running")
        psql(PG15, old.ports["ZORVIN_PG_PORT"], secret_of(data),
             "CREATE TABLE public.upgrade_blocker AS SELECT 'now'::regproc AS f")
    finally:
        old.stop()
    rows = cluster_rows(data, 15)
    hub = Hub(place, clinic["tree17"], data)
    try:
        failed = hub.wait_phase("error")
        assert (failed["step"], failed["detail"]) == ("upgrade", UPGRADE_FAILED)
        assert "pg_upgrade --check: exit status 1: " in hub.log()
    finally:
        hub.stop()
    assert not os.path.exists(os.path.join(data, "pg.upgrading"))
    assert upgrade_record(data) is None
    assert_on(data, 15, rows)


def test_too_little_space_refuses_and_touches_nothing(clinic, place):
    small = os.path.join(place, "small")
    os.makedirs(small)
    # Room for the clinic and its kept programs, not for a copy and the margin.
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=160m,mode=0755", "tmpfs", small], check=True)
    try:
        data = clinic_copy(clinic["template"], small)
        before = tree_checksum(os.path.join(data, "pg"))
        hub = Hub(place, clinic["tree17"], data)
        try:
            refused = hub.wait_phase("error")
            assert refused["detail"] == NO_SPACE
            assert "the upgrade needs " in hub.log() and f" bytes free in {data} and " in hub.log()
        finally:
            hub.stop()
        assert upgrade_record(data)["step"] == "waiting_for_space"
        assert tree_checksum(os.path.join(data, "pg")) == before
        assert not os.path.exists(os.path.join(data, "pg.upgrading"))
    finally:
        subprocess.run(["umount", small], check=True)


def held_tree(root, programs, marks):
    """A tree of PostgreSQL 17 whose named programs note each run in marks
    before they run the real one."""
    tree = make_tree(root, pg={"lib": PG17["lib"], "share": PG17["share"],
                               "bin": os.path.join(root, "bin17")}, name="tree17-held")
    os.makedirs(os.path.join(root, "bin17"))
    for name in os.listdir(PG17["bin"]):
        real = os.path.join(PG17["bin"], name)
        if name in programs:
            write_script(os.path.join(root, "bin17", name),
                         f'#!/bin/sh\necho "{name} $*" >> {marks}\nexec {real} "$@"\n')
        else:
            os.symlink(real, os.path.join(root, "bin17", name))
    open(marks, "w").close()
    os.chmod(marks, 0o666)
    return tree


def runs_of(marks, program, checking):
    return [line for line in read(marks).splitlines()
            if line.startswith(program + " ") and ("--check" in line) == checking]


# Where the kill lands: the run a program notes when it starts (the new
# cluster's initdb, pg_upgrade's check, its copy), and whether the hub's whole
# process group dies (a power cut) or the hub alone.
KILLS = {
    "initdb": ("initdb", False, True),
    "check": ("pg_upgrade", True, True),
    "copy": ("pg_upgrade", False, True),
    "copy-hub-alone": ("pg_upgrade", False, False),
}


@pytest.mark.parametrize("moment", sorted(KILLS))
def test_a_kill_during_the_upgrade_ends_on_15_or_a_complete_17(clinic, place, moment):
    data = clinic_copy(clinic["template"], place)
    marks = os.path.join(place, "marks")
    tree = held_tree(place, {"initdb", "pg_upgrade"}, marks)
    program, checking, group = KILLS[moment]
    hub = Hub(place, tree, data)
    try:
        wait_for(lambda: runs_of(marks, program, checking), 120, f"the upgrade's {moment}",
                 poll=0.05, process=hub.process, log_path=hub.log_path)
        hub.kill(group)
    finally:
        if hub.process.poll() is None:
            hub.kill()
    record = upgrade_record(data)
    assert record is not None and record["step"] == "building", record
    if group:
        # Cut before the new cluster was complete: the old one is as it was.
        assert_on(data, 15, clinic["rows"])
    run_until_running(place, clinic["tree17"], data)
    assert not os.path.exists(os.path.join(data, "pg.upgrading"))
    assert_on(data, 17, clinic["rows"])


# The disk as a cut leaves it during the exchange, made from a finished
# upgrade: before the first rename, and between the two.
EXCHANGE_CUTS = {
    "before-the-renames": [("pg", "pg.upgrading"), ("pg-old-15", "pg")],
    "between-the-renames": [("pg", "pg.upgrading")],
}


@pytest.mark.parametrize("cut", sorted(EXCHANGE_CUTS))
def test_an_exchange_cut_short_is_finished(clinic, place, cut):
    data = clinic_copy(clinic["template"], place)
    run_until_running(place, clinic["tree17"], data)
    for source, target in EXCHANGE_CUTS[cut]:
        os.rename(os.path.join(data, source), os.path.join(data, target))
    record = upgrade_record(data)
    record.update(step="exchanging", running_since=0, upgraded_at=0)
    with open(os.path.join(data, "pg-upgrade.json"), "w") as f:
        json.dump(record, f)
    run_until_running(place, clinic["tree17"], data)
    assert not os.path.exists(os.path.join(data, "pg.upgrading"))
    assert read(os.path.join(data, "pg-old-15", "PG_VERSION")).strip() == "15"
    assert upgrade_record(data)["step"] == "upgraded"
    assert_on(data, 17, clinic["rows"])
