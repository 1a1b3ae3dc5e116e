"""The update's health-gated revert after a database upgrade that fails. The
sample clinic on PostgreSQL 15, with rows and staff accounts, takes a signed
update to a bundle whose PostgreSQL is 17, and the relaunched version cannot
upgrade the cluster: pg_upgrade --check refuses a column, or the disk lacks
room. Its desk shows the failure; the watcher puts the previous version back
within the (shortened) health limit, and that version finds its cluster as it
was: every row, staff sign in through the front door. The version that failed
its check is never offered again; one reverted for want of room is offered
again once there is room.

A tier of its own (make test-upgrade): it needs tools/build-pg17's cache."""

import os
import signal
import subprocess
import threading
import time

import pytest

from conftest import give_to_hub_user, remove_tree, signal_group, stop_process, temp_dir
from services_support import desk_status, hub_ports, request_json, seed_clinic, wait_for
from test_update_whole_hub import START_LIMIT_SECONDS, lay_out_bundle, start_hub
from update_support import FeedServer, make_executable
from upgrade_support import (DOCTOR, NO_SPACE, PG15, PG17_DIR, STAFF, UPGRADE_FAILED, pg17_present,
                             pg_version, psql, read, row_counts, secret_of, sign_in, upgrade_record)
from upgrade_through_update import FEED_PATH, offer_the_update_to_17

pytestmark = pytest.mark.skipif(not pg17_present(), reason=f"no PostgreSQL 17 in {PG17_DIR} "
                                "(tools/build-pg17 makes it; make test-upgrade runs it first)")

VERSION = "2026.12"
HEALTH_LIMIT_SECONDS = 20
# The limit the old version waits for its next look at the feed (its first
# comes 20 s after its start, the next 120 s later), and for its revert.
CHECK_LIMIT_SECONDS = 200
REVERT_LIMIT_SECONDS = 180
# The room case: the data directory is a file system of its own; once the
# new version is put in place, a ballast leaves it this much room, enough
# for the clinic to run and far from enough for the upgrade.
DATA_DISK = "512m"
ROOM_LEFT = 150 << 20
# A column type that pg_upgrade --check refuses to carry.
BLOCKER = "CREATE TABLE public.upgrade_blocker AS SELECT 'now'::regproc AS f"


@pytest.fixture
def root():
    path = temp_dir("zorvin-upgrade-revert-")
    yield path
    remove_tree(path)


def open_stand_in(root, events, ballast):
    """The system's `open`: starts the bundle's program as the hub user does,
    noting each start's process; with a ballast, its first run (the
    relaunch of the new version) fills the data disk but for ROOM_LEFT."""
    fill = ""
    if ballast:
        data = os.path.dirname(ballast)
        fill = (f'if [ ! -e {ballast} ]; then\n'
                f'  free=$(df -B1 --output=avail {data} | tail -n 1)\n'
                f'  fallocate -l $((free - {ROOM_LEFT})) {ballast}\n'
                'fi\n')
    make_executable(os.path.join(root, "bin", "open"),
                    f'#!/bin/sh\n{fill}'
                    f'echo "open $* $(ps -o pgid= -p $$ | tr -d \' \')" >> {events}\n'
                    f'setsid "$1/Contents/MacOS/Zorvin" run >> {root}/relaunched.log 2>&1 < /dev/null &\n'
                    f'echo $! >> {root}/relaunched.pids\n')


class DeskWatch:
    """Every distinct (phase, step, detail) the desk shows while it runs."""

    def __init__(self, hub):
        self.seen, self.stopping = [], threading.Event()
        self.thread = threading.Thread(target=self.watch, args=(hub,), daemon=True)
        self.thread.start()

    def watch(self, hub):
        while not self.stopping.is_set():
            status = desk_status(hub)
            shown = status and (status["phase"], status["step"], status["detail"])
            if shown and (not self.seen or self.seen[-1] != shown):
                self.seen.append(shown)
            time.sleep(0.05)

    def stop(self):
        self.stopping.set()
        self.thread.join()
        return self.seen


def mount_data_disk(data):
    os.makedirs(data)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={DATA_DISK},mode=0700", "tmpfs", data],
                   check=True)
    give_to_hub_user(data)


def offered(hub):
    status = desk_status(hub)
    return status and status["update"] == "available" and status["remote"] == VERSION


def looked_again(server, since):
    return len(server.asked(FEED_PATH)) > since


# The failed upgrade: what makes it fail, the desk's failure (step, text; a
# refusal for room comes before the upgrade's step shows), and whether the
# version may come back.
CASES = {
    "check": {"room": False, "failure": ("upgrade", UPGRADE_FAILED), "barred": True},
    "room": {"room": True, "failure": (None, NO_SPACE), "barred": False},
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_a_failed_upgrade_is_reverted_to_the_clinic_as_it_was(root, case):
    plan = CASES[case]
    bundle, events = lay_out_bundle(root)
    data = os.path.join(root, "data")
    ballast = os.path.join(data, "ballast") if plan["room"] else None
    if plan["room"]:
        mount_data_disk(data)
    open_stand_in(root, events, ballast)
    relaunched = os.path.join(root, "relaunched.log")
    ports = hub_ports()
    hub = f"http://127.0.0.1:{ports['ZORVIN_HUB_PORT']}"
    pg_port = ports["ZORVIN_PG_PORT"]
    with FeedServer() as server:
        process, log = start_hub(root, bundle, server, ports, os.path.join(root, "tmp"),
                                 {"ZORVIN_TEST_HEALTH_LIMIT_SECONDS": str(HEALTH_LIMIT_SECONDS)})
        watcher_group = None
        try:
            wait_for(lambda: (s := desk_status(hub)) and s["phase"] == "running", START_LIMIT_SECONDS,
                     "the clinic to run on 15", process=process, log_path=log)
            secret = secret_of(data)
            accounts = seed_clinic(pg_port, secret, "Revert Clinic", DOCTOR, STAFF)
            if not plan["room"]:
                psql(PG15, pg_port, secret, BLOCKER)
            rows = row_counts(PG15, pg_port, secret)
            offer_the_update_to_17(root, server, hub, process, log, VERSION)

            desk = DeskWatch(hub)
            assert request_json(f"{hub}/desk/update", "POST")[0] == 202
            assert process.wait(timeout=120) == 0, read(log)
            opened = wait_for(lambda: read(events).split(), 30, "the relaunch")
            watcher_group = int(opened[-1])
            wait_for(lambda: os.path.isdir(bundle + ".failed"), REVERT_LIMIT_SECONDS, "the revert",
                     log_path=relaunched)
            wait_for(lambda: (s := desk_status(hub)) and s["phase"] == "running", START_LIMIT_SECONDS,
                     "the previous version to run", log_path=relaunched)
            seen = desk.stop()

            # The new version told its failure; the watcher put the old one back.
            step, text = plan["failure"]
            assert any(phase == "error" and detail == text and step in (None, shown_step)
                       for phase, shown_step, detail in seen), seen
            watch_log = read(os.path.join(data, "update-watch.log"))
            assert f"update revert: {VERSION} did not reach running within {HEALTH_LIMIT_SECONDS} s" \
                in watch_log
            assert [line.split()[:2] for line in read(events).splitlines()] == [["open", bundle]] * 2
            assert os.path.isdir(os.path.join(bundle + ".failed", "Contents", "Resources", "pgsql"))

            # The previous version finds its cluster as it was.
            assert pg_version(data) == "15"
            assert row_counts(PG15, pg_port, secret) == rows
            status, session = sign_in(hub, STAFF, accounts[STAFF])
            assert status == 200 and session["user"]["email"] == STAFF
            assert upgrade_record(data) is None
            assert not os.path.exists(os.path.join(data, "pg.upgrading"))

            # The feed still offers the version: barred, or only while the room lacks.
            barred = os.path.join(data, "reverted-updates")
            if plan["barred"]:
                assert read(barred) == f"{VERSION}\n"
            else:
                assert not os.path.exists(barred)
            looks = len(server.asked(FEED_PATH))
            wait_for(lambda: looked_again(server, looks), CHECK_LIMIT_SECONDS, "a look at the feed")
            assert not offered(hub), desk_status(hub)
            if not plan["barred"]:
                [(waiting, needed)] = [line.split() for line in
                                       read(os.path.join(data, "updates-waiting-for-room")).splitlines()]
                assert waiting == VERSION and int(needed) > ROOM_LEFT
                os.unlink(ballast)
                wait_for(lambda: offered(hub), CHECK_LIMIT_SECONDS, "the offer once there is room")
            else:
                # The backup taken before the upgrade's check stays listed.
                status, backups = request_json(f"{hub}/desk/backups")
                assert status == 200
                assert [(b["reason"], b["state"]) for b in backups["backups"]
                        if b["reason"] == "upgrade"] == [("upgrade", "verified")], backups
        finally:
            stop_relaunched(root)
            if watcher_group:
                signal_group(watcher_group, signal.SIGKILL)
            stop_process(process, signal.SIGINT, 60)
            if plan["room"]:
                subprocess.run(["umount", data], check=False)


def stop_relaunched(root):
    """Every hub that `open` started, stopped in order."""
    path = os.path.join(root, "relaunched.pids")
    pids = read(path).split() if os.path.exists(path) else []
    for pid in pids:
        try:
            os.kill(int(pid), signal.SIGINT)
        except ProcessLookupError:
            continue
        wait_for(lambda: not os.path.exists(f"/proc/{pid}"), 60, f"hub {pid} to stop")
