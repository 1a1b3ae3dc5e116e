"""The whole hub updating itself: the built program inside an application
bundle with the demo tree in its resources, a loopback feed, and the `open`
stand-in recording the relaunch. A download that fails leaves the clinic
running; two presses of the desk's update button install the signed archive
once, with the services stopped only after it is downloaded and unpacked.
An oversized download and a signature made for another version are refused
while the clinic runs on; after a failed exchange the services come back.
The bundled program is the test build that trusts the test update key.

Skipped, saying so, in a build whose "run" is not complete yet."""

import concurrent.futures
import json
import os
import shutil
import signal
import subprocess
import time

import pytest

from conftest import (as_hub_user, end_process, give_to_hub_user, hub_binary, remove_tree, start_process,
                      stop_process, temp_dir)
from services_support import (desk_status, hub_ports, make_tree, processes_mentioning, request,
                              request_json, wait_for)
from update_support import (DOWNLOAD_FAILED, INSTALL_FAILED, PREPARE_FAILED, FeedServer,
                            hub_binary_with_test_key, make_executable, manifest, new_app_archive,
                            public_test_key, sign)

START_LIMIT_SECONDS = 240
# The watcher's first check comes 20 s after the start.
OFFER_LIMIT_SECONDS = 60
EXIT_LIMIT_SECONDS = 60
FEED_PATH = "/downloads/latest.json"
ARCHIVE_PATH = "/downloads/Zorvin-Mac-Intel.zip"


@pytest.fixture
def root():
    path = temp_dir("zorvin-update-hub-")
    yield path
    remove_tree(path)


def test_the_shipped_hub_holds_no_test_key():
    key = public_test_key().encode()
    with open(hub_binary(), "rb") as f:
        assert key not in f.read()
    # The test build does hold it, so the search above finds a key that is there.
    with open(hub_binary_with_test_key(), "rb") as f:
        assert key in f.read()


def lay_out_bundle(root):
    """Zorvin.app with the test build of the hub as its program (it trusts the
    key the tests sign with) and the demo tree as its resources."""
    bundle = os.path.join(root, "Applications", "Zorvin.app")
    os.makedirs(os.path.join(bundle, "Contents", "MacOS"))
    shutil.copy2(hub_binary_with_test_key(), os.path.join(bundle, "Contents", "MacOS", "Zorvin"))
    os.rename(make_tree(root), os.path.join(bundle, "Contents", "Resources"))
    for name in ("home", "tmp", "bin"):
        os.makedirs(os.path.join(root, name))
    events = os.path.join(root, "events")
    open(events, "w").close()
    make_executable(os.path.join(root, "bin", "open"),
                    f'#!/bin/sh\necho "open $* $(date +%s.%N) $(ps -o pgid= -p $$ | tr -d \' \')"'
                    f' >> {events}\n')
    give_to_hub_user(root)
    return bundle, events


def start_hub(root, bundle, server, ports, tmp, extra_env=None):
    """The bundled hub's "run" with the loopback feed (and the extra variables);
    its output goes to hub.log."""
    env = dict(os.environ, ZORVIN_ROOT=os.path.join(bundle, "Contents", "Resources"),
               ZORVIN_DATA=os.path.join(root, "data"), HOME=os.path.join(root, "home"),
               TMPDIR=tmp, ZORVIN_NO_WINDOW="1",
               ZORVIN_UPDATE_URL=server.url(FEED_PATH), PYTHONDONTWRITEBYTECODE="1",
               PATH=os.path.join(root, "bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
               **ports, **(extra_env or {}))
    log = os.path.join(root, "hub.log")
    with open(log, "wb") as out:
        process = start_process(as_hub_user([os.path.join(bundle, "Contents", "MacOS", "Zorvin"),
                                             "run"]),
                                env=env, cwd=root, stdout=out, stderr=subprocess.STDOUT)
    return process, log


def wait_for_the_offer(hub, process, log):
    """Waits until the clinic runs and the watcher's first check offers the
    update; gives the desk's status then. Fails at once, with the log's last
    lines, when the hub ends instead."""
    wait_for(lambda: (s := desk_status(hub)) and s["phase"] == "running",
             START_LIMIT_SECONDS, "the clinic to run", process=process, log_path=log)
    return wait_for(lambda: (s := desk_status(hub)) and s["update"] == "available" and s,
                    OFFER_LIMIT_SECONDS, "the update offer")


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def test_the_hub_replaces_its_bundle_with_the_signed_update(root):
    bundle, events = lay_out_bundle(root)
    ports = hub_ports()
    hub = f"http://127.0.0.1:{ports['ZORVIN_HUB_PORT']}"
    with FeedServer() as server:
        archive = new_app_archive(os.path.join(root, "new.zip"))
        server.serve(FEED_PATH, manifest("2026.12", archive, "Zorvin-Mac-Intel.zip"))
        # The clinic's API answers while the archive is being fetched.
        server.watch(ARCHIVE_PATH, lambda: request_json(f"{hub}/api/health")[0])
        process, log = start_hub(root, bundle, server, ports, os.path.join(root, "tmp"))
        try:
            offered = wait_for_the_offer(hub, process, log)
            assert offered["remote"] == "2026.12"

            # Nothing is served at the download yet.
            assert request(f"{hub}/desk/update", "POST")[0] == 202
            failed = wait_for(lambda: (s := desk_status(hub)) and s["detail"] == DOWNLOAD_FAILED and s,
                              10, "the failed download")
            assert (failed["phase"], failed["update"]) == ("running", "available")
            assert "update download: update server returned 404 Not Found\n" in read(log)
            assert request_json(f"{hub}/api/health")[0] == 200

            with open(archive, "rb") as f:
                server.serve(ARCHIVE_PATH, f.read())
            with concurrent.futures.ThreadPoolExecutor(2) as pool:
                answers = list(pool.map(lambda _: request(f"{hub}/desk/update", "POST")[0], range(2)))
            assert answers == [202, 202]
            assert process.wait(timeout=EXIT_LIMIT_SECONDS) == 0, read(log)
            ended = time.time()
        finally:
            end_process(process, grace=30)

        assert len(server.asked(ARCHIVE_PATH)) == 2
        assert server.notes == [200, 200]

    opened = wait_for(lambda: read(events).splitlines(), 10, "the relaunch")
    [(word, path, when, watcher_group)] = [line.split(" ") for line in opened]
    # The relaunch watcher, the old program, would check the new one for minutes.
    os.killpg(int(watcher_group), signal.SIGKILL)
    assert (word, path) == ("open", bundle)
    assert 1.5 <= float(when) - ended <= 5.0
    assert read(os.path.join(bundle, "Contents", "Resources", "marker")) == "new"
    # Neither the archive nor the extraction folder stayed behind.
    assert [name for name in os.listdir(os.path.join(root, "tmp"))
            if name.startswith(("zorvin-update-", "zorvin-app-"))] == []
    previous = bundle + ".previous"
    assert os.path.isdir(os.path.join(previous, "Contents", "Resources", "pgsql"))
    with open(os.path.join(previous, "Contents", "MacOS", "Zorvin"), "rb") as old, \
            open(hub_binary_with_test_key(), "rb") as built:
        assert old.read() == built.read()
    # Every service ended with the hub, the cluster included.
    assert not os.path.exists(os.path.join(root, "data", "pg", "postmaster.pid"))
    wait_for(lambda: processes_mentioning(root) == [], 10, "no process left in the test's folder")


def test_the_hub_refuses_an_oversized_download_and_a_replayed_signature(root):
    bundle, events = lay_out_bundle(root)
    ports = hub_ports()
    hub = f"http://127.0.0.1:{ports['ZORVIN_HUB_PORT']}"
    tmp = os.path.join(root, "tmp")
    with FeedServer() as server:
        archive = new_app_archive(os.path.join(root, "new.zip"))
        # A genuine archive signed for an older version, offered as a newer one.
        server.serve(FEED_PATH, json.dumps({
            "version": "2026.12", "darwin_amd64": "Zorvin-Mac-Intel.zip",
            "darwin_amd64_ed25519": sign(archive, version="2026.11.30.2")}))
        server.serve_announcing(ARCHIVE_PATH, 2 << 30)
        process, log = start_hub(root, bundle, server, ports, tmp)
        try:
            wait_for_the_offer(hub, process, log)

            assert request(f"{hub}/desk/update", "POST")[0] == 202
            wait_for(lambda: (s := desk_status(hub)) and s["detail"] == DOWNLOAD_FAILED, 30,
                     "the refused download")
            assert "update download: the download is larger than 1073741824 bytes\n" in read(log)

            with open(archive, "rb") as f:
                server.serve(ARCHIVE_PATH, f.read())
            assert request(f"{hub}/desk/update", "POST")[0] == 202
            wait_for(lambda: "update verify: " in read(log), 30, "the refused signature")
            assert ("update verify: the signature does not match this version, platform and "
                    "archive\n") in read(log)
            refused = wait_for(lambda: (s := desk_status(hub)) and s["detail"] == PREPARE_FAILED
                               and s, 30, "the desk's refusal")
            assert (refused["phase"], refused["update"]) == ("running", "available")
            assert request_json(f"{hub}/api/health")[0] == 200
            assert [name for name in os.listdir(tmp)
                    if name.startswith(("zorvin-update-", "zorvin-app-"))] == []
        finally:
            stop_process(process, signal.SIGINT, 60)
    assert not os.path.exists(bundle + ".previous")
    assert read(events) == ""


def test_after_a_failed_exchange_the_clinic_runs_again(root):
    # A temporary directory on another file system makes the exchange's rename fail.
    shm = "/dev/shm"
    if not os.path.isdir(shm) or os.stat(shm).st_dev == os.stat(root).st_dev:
        pytest.skip("needs a temporary directory on a file system other than the test's")
    tmp = temp_dir("zorvin-update-hub-", parent=shm)
    bundle, events = lay_out_bundle(root)
    ports = hub_ports()
    hub = f"http://127.0.0.1:{ports['ZORVIN_HUB_PORT']}"
    try:
        with FeedServer() as server:
            archive = new_app_archive(os.path.join(root, "new.zip"))
            server.serve(FEED_PATH, manifest("2026.12", archive, "Zorvin-Mac-Intel.zip"))
            with open(archive, "rb") as f:
                server.serve(ARCHIVE_PATH, f.read())
            process, log = start_hub(root, bundle, server, ports, tmp)
            try:
                wait_for_the_offer(hub, process, log)
                assert request(f"{hub}/desk/update", "POST")[0] == 202
                wait_for(lambda: "update swap: " in read(log), 60, "the failed exchange")
                back = wait_for(lambda: (s := desk_status(hub)) and s["detail"] == INSTALL_FAILED
                                and s["phase"] == "running" and s,
                                START_LIMIT_SECONDS, "the services to run again")
                assert back["update"] == "available"
                assert request_json(f"{hub}/api/health")[0] == 200
                assert process.poll() is None
            finally:
                stop_process(process, signal.SIGINT, 60)
        # The old bundle is in place; the new one went with the extraction folder.
        assert os.path.isdir(os.path.join(bundle, "Contents", "Resources", "pgsql"))
        assert not os.path.exists(os.path.join(bundle, "Contents", "Resources", "marker"))
        assert not os.path.exists(bundle + ".previous")
        assert [name for name in os.listdir(tmp)
                if name.startswith(("zorvin-update-", "zorvin-app-"))] == []
        assert read(events) == ""
    finally:
        remove_tree(tmp)


def write_watch_record(root, bundle, ports, version, from_version):
    """The install record of a watch under way that nothing holds."""
    data = os.path.join(root, "data")
    os.makedirs(data, exist_ok=True)
    path = os.path.join(data, "update-install.json")
    with open(path, "w") as f:
        json.dump({"version": version, "from_version": from_version,
                   "bundle": os.path.realpath(bundle),
                   "previous": os.path.realpath(bundle + ".previous"),
                   "installed_at": int(time.time()), "health_limit_ms": 120000,
                   "hub_port": int(ports["ZORVIN_HUB_PORT"]), "outcome": "watching"}, f)
    give_to_hub_user(root)
    return path


def run_until_the_record_says(root, bundle, ports, record_path, outcome):
    """A start of the bundle that reaches "running" and sees the record's
    outcome become the given one; gives the start's log."""
    hub = f"http://127.0.0.1:{ports['ZORVIN_HUB_PORT']}"
    with FeedServer() as server:
        process, log = start_hub(root, bundle, server, ports, os.path.join(root, "tmp"))
        try:
            wait_for(lambda: (s := desk_status(hub)) and s["phase"] == "running", START_LIMIT_SECONDS,
                     "the clinic to run", process=process, log_path=log)
            wait_for(lambda: json.loads(read(record_path))["outcome"] == outcome, 60,
                     f"the record's outcome {outcome}",
                     log_path=os.path.join(root, "data", "update-watch.log"))
        finally:
            stop_process(process, signal.SIGINT, 60)
    return read(log)


def test_a_start_of_the_new_version_hands_back_a_watch_that_a_kill_ended(root):
    """The new version at the running path, its watcher killed after it opened
    the bundle and before it saw "running": the next start hands the watch
    back to the previous bundle's program, which does not open the bundle a
    second time and marks the record once the version runs."""
    bundle, events = lay_out_bundle(root)
    previous = bundle + ".previous"
    os.makedirs(os.path.join(previous, "Contents", "MacOS"))
    shutil.copy2(hub_binary_with_test_key(), os.path.join(previous, "Contents", "MacOS", "Zorvin"))
    ports = hub_ports()
    record = write_watch_record(root, bundle, ports, os.environ["ZORVIN_HUB_VERSION"], "2026.1.1.1")
    env = dict(os.environ, HOME=os.path.join(root, "home"), TMPDIR=os.path.join(root, "tmp"),
               PATH=os.path.join(root, "bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
    watcher = start_process(as_hub_user([os.path.join(previous, "Contents", "MacOS", "Zorvin"),
                                         "watch-relaunch", record]), env=env)
    wait_for(lambda: read(events), 30, "the watcher to open the bundle")
    end_process(watcher, grace=0)

    log = run_until_the_record_says(root, bundle, ports, record, "running")
    assert (f"update record: {record}: the watch of this version ended before its outcome; "
            "the previous version's program watches it again\n") in log
    assert len(read(events).splitlines()) == 1, read(events)
    assert os.path.isdir(previous)
    wait_for(lambda: processes_mentioning(previous) == [], 10, "the watcher's end")


def test_a_start_of_the_old_version_finishes_a_revert_that_a_kill_ended(root):
    """The old version put back at the running path and the failed version
    listed, but the failed bundle, the event and the record left: the next
    start finishes them."""
    bundle, events = lay_out_bundle(root)
    previous = bundle + ".previous"
    os.makedirs(os.path.join(previous, "Contents", "Resources"))
    with open(os.path.join(previous, "Contents", "Resources", "marker"), "w") as f:
        f.write("failed")
    ports = hub_ports()
    record = write_watch_record(root, bundle, ports, "2099.1.1.1", os.environ["ZORVIN_HUB_VERSION"])
    with open(os.path.join(root, "data", "reverted-updates"), "w") as f:
        f.write("2099.1.1.1\n")
    give_to_hub_user(root)

    log = run_until_the_record_says(root, bundle, ports, record, "reverted")
    assert (f"update record: {record}: the revert ended before its bookkeeping; this version "
            "finishes it\n") in log
    assert not os.path.exists(previous)
    assert read(os.path.join(bundle + ".failed", "Contents", "Resources", "marker")) == "failed"
    assert '"event":"update_reverted"' in read(os.path.join(root, "data", "pending-ops.jsonl"))
    assert read(events) == ""
