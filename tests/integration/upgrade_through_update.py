"""The sample clinic on PostgreSQL 15, with data and staff accounts, updated by
the whole hub through a signed update to a bundle whose tree has PostgreSQL
17: the installer keeps the old programs, the relaunched version upgrades the
cluster with the desk showing the step, runs on 17 with every row, lets a
staff account sign in through the front door, and drops the old cluster after
the (shortened) healthy period.

A tier of its own (make test-upgrade): it needs tools/build-pg17's cache."""

import os
import signal
import stat
import threading
import time
import zipfile

import pytest

from conftest import remove_tree, stop_process, temp_dir
from services_support import REPO, desk_status, hub_ports, request, seed_clinic, wait_for
from test_update_whole_hub import START_LIMIT_SECONDS, lay_out_bundle, start_hub, wait_for_the_offer
from update_support import FeedServer, hub_binary_with_test_key, make_executable, manifest
from upgrade_support import (DOCTOR, PG15, PG17, PG17_DIR, STAFF, pg17_present, pg_version, psql,
                             read, row_counts, secret_of, sign_in, upgrade_record)

pytestmark = pytest.mark.skipif(not pg17_present(), reason=f"no PostgreSQL 17 in {PG17_DIR} "
                                "(tools/build-pg17 makes it; make test-upgrade runs it first)")

FEED_PATH = "/downloads/latest.json"
ARCHIVE_PATH = "/downloads/Zorvin-Mac-Intel.zip"
KEEP_SECONDS = 10
SAMPLE_APP = os.path.join(REPO, "sample-app")


def add_folder(archive, source, name):
    """Every file under source as name/..., with its mode; links resolved."""
    for folder, _, files in os.walk(source, followlinks=True):
        for file in files:
            path = os.path.join(folder, file)
            if "__pycache__" in path:
                continue
            info = zipfile.ZipInfo(os.path.join(name, os.path.relpath(path, source)))
            info.create_system = 3
            info.external_attr = (os.stat(path).st_mode & 0o777 | stat.S_IFREG) << 16
            with open(path, "rb") as f:
                archive.writestr(info, f.read(), zipfile.ZIP_DEFLATED, 1)


def archive_with_pg17(path):
    """The new version: the hub that trusts the test key and a whole tree whose
    PostgreSQL is 17."""
    resources = "Zorvin.app/Contents/Resources"
    with zipfile.ZipFile(path, "w") as archive:
        info = zipfile.ZipInfo("Zorvin.app/Contents/MacOS/Zorvin")
        info.create_system = 3
        info.external_attr = (0o755 | stat.S_IFREG) << 16
        with open(hub_binary_with_test_key(), "rb") as f:
            archive.writestr(info, f.read(), zipfile.ZIP_DEFLATED, 1)
        for part, source in PG17.items():
            add_folder(archive, source, f"{resources}/pgsql/{part}")
        add_folder(archive, os.path.join(SAMPLE_APP, "bin"), f"{resources}/bin")
        add_folder(archive, os.path.join(SAMPLE_APP, "schema"), f"{resources}/hub/schema")
        add_folder(archive, os.path.join(SAMPLE_APP, "backend"), f"{resources}/backend")
        add_folder(archive, os.path.join(SAMPLE_APP, "frontend"), f"{resources}/frontend")
    return path


def offer_the_update_to_17(root, server, hub, process, log, version="2026.12"):
    """The feed offers the signed version with PostgreSQL 17, and the running
    hub's desk shows the offer."""
    archive = archive_with_pg17(os.path.join(root, "new.zip"))
    server.serve(FEED_PATH, manifest(version, archive, "Zorvin-Mac-Intel.zip"))
    with open(archive, "rb") as f:
        server.serve(ARCHIVE_PATH, f.read())
    wait_for_the_offer(hub, process, log)


@pytest.fixture
def root():
    path = temp_dir("zorvin-upgrade-update-")
    yield path
    remove_tree(path)


def test_a_signed_update_to_postgresql_17_upgrades_the_clinic(root):
    bundle, events = lay_out_bundle(root)
    # The system's `open` starts the relaunched bundle, as the hub user, and
    # notes its process.
    new_hub = os.path.join(root, "new-hub")
    make_executable(os.path.join(root, "bin", "open"),
                    f'#!/bin/sh\necho "open $* $(ps -o pgid= -p $$ | tr -d \' \')" >> {events}\n'
                    f'setsid "$1/Contents/MacOS/Zorvin" run >> {new_hub}.log 2>&1 < /dev/null &\n'
                    f'echo $! > {new_hub}.pid\n')
    ports = hub_ports()
    hub = f"http://127.0.0.1:{ports['ZORVIN_HUB_PORT']}"
    pg_port = ports["ZORVIN_PG_PORT"]
    data = os.path.join(root, "data")
    steps = []
    with FeedServer() as server:
        process, log = start_hub(root, bundle, server, ports, os.path.join(root, "tmp"),
                                 {"ZORVIN_UPGRADE_KEEP_SECONDS": str(KEEP_SECONDS)})
        watcher_group = None
        try:
            wait_for(lambda: (s := desk_status(hub)) and s["phase"] == "running", START_LIMIT_SECONDS,
                     "the clinic to run on 15", process=process, log_path=log)
            secret = secret_of(data)
            accounts = seed_clinic(pg_port, secret, "Upgrade Clinic", DOCTOR, STAFF)
            psql(PG15, pg_port, secret, "CREATE TABLE public.upgrade_notes AS "
                 "SELECT g AS id, md5(g::text) AS note FROM generate_series(1, 5000) g")
            rows = row_counts(PG15, pg_port, secret)
            offer_the_update_to_17(root, server, hub, process, log)

            # Every step the desk shows from the update on.
            seen = threading.Event()
            def watch_steps():
                while not seen.is_set():
                    status = desk_status(hub)
                    if status and (not steps or steps[-1] != status["step"]):
                        steps.append(status["step"])
                    time.sleep(0.05)
            watcher = threading.Thread(target=watch_steps, daemon=True)
            watcher.start()
            assert request(f"{hub}/desk/update", "POST")[0] == 202
            assert process.wait(timeout=120) == 0, read(log)
            assert f"kept PostgreSQL 15's programs in {data}/postgresql-15 for the upgrade to 17\n" \
                in read(log)
            opened = wait_for(lambda: read(events).split(), 30, "the relaunch")
            watcher_group = int(opened[-1])
            running = wait_for(lambda: (s := desk_status(hub)) and s["phase"] in ("running", "error")
                               and s, START_LIMIT_SECONDS, "the new version", log_path=new_hub + ".log")
            seen.set()
            watcher.join()
            assert running["phase"] == "running", read(new_hub + ".log")
            assert "upgrade" in steps, steps
            assert pg_version(data) == "17"
            assert row_counts(PG17, pg_port, secret) == rows
            status, session = sign_in(hub, STAFF, accounts[STAFF])
            assert status == 200 and session["user"]["email"] == STAFF
            # The old cluster stays for the healthy period, then goes.
            assert upgrade_record(data)["step"] == "upgraded"
            wait_for(lambda: upgrade_record(data) is None and not os.path.exists(
                os.path.join(data, "pg-old-15")), KEEP_SECONDS + 60, "the old cluster's removal",
                log_path=new_hub + ".log")
            assert not os.path.exists(os.path.join(data, "postgresql-15"))
        finally:
            seen_pid = read(new_hub + ".pid").strip() if os.path.exists(new_hub + ".pid") else ""
            if seen_pid:
                os.kill(int(seen_pid), signal.SIGINT)
                wait_for(lambda: not os.path.exists(f"/proc/{seen_pid}"), 60, "the new hub's stop")
            if watcher_group:
                os.killpg(watcher_group, signal.SIGKILL)
            stop_process(process, signal.SIGINT, 60)
