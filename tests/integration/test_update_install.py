"""The installation and the watcher in a hub laid out as an application
bundle: loopback feeds, signed archives, recording stand-ins."""

import concurrent.futures
import json
import os
import subprocess
import time

import pytest

from conftest import end_process, free_port, http_request, remove_tree, start_process, temp_dir
from update_support import (DOWNLOAD_FAILED, DOWNLOADING, INSTALL_FAILED, PREPARE_FAILED,
                            BundledHub, FeedServer, driver_binary, make_executable, manifest,
                            new_app_archive, sign, status_lines, write_archive)

ARCHIVE_PATH = "/downloads/Zorvin-Mac-Intel.zip"


@pytest.fixture
def root():
    path = temp_dir("zorvin-update-it-")
    yield path
    remove_tree(path)


@pytest.fixture
def hub(root):
    return BundledHub(root)


@pytest.fixture
def server():
    with FeedServer() as s:
        yield s


def serve_archive(server, archive, path=ARCHIVE_PATH):
    with open(archive, "rb") as f:
        server.serve(path, f.read())
    return archive


def serve_signed_archive(server, root, path=ARCHIVE_PATH, **kwargs):
    return serve_archive(server, new_app_archive(os.path.join(root, "new.zip"), **kwargs), path)


def assert_relaunched(hub, ended):
    opened = hub.wait_for_event("open ")
    hub.stop_relaunch_watcher()
    assert opened is not None, hub.event_lines()
    _, path, when, _, pgid = opened.split(" ")
    assert path == hub.bundle
    # The relaunch shell waits 2 s after the hub ended, in a group of its own.
    assert 1.5 <= float(when) - ended <= 5.0
    assert int(pgid) != os.getpgid(0)


def assert_installed(hub, server, archive_path):
    assert len(server.asked(archive_path)) == 1
    assert hub.marker() == "new"
    assert hub.marker(hub.bundle + ".previous") == "old"
    with open(hub.program) as f:
        assert f.read() == "#!/bin/sh\necho new\n"
    assert os.access(hub.program, os.X_OK)
    # The services stopped only once the archive was downloaded and unpacked.
    events = hub.event_lines()
    stopped = [float(line.split()[2]) for line in events if line.startswith("service stopped")]
    assert len(stopped) == 1 and stopped[0] > server.asked(archive_path)[0]
    assert "pg_ctl saw zorvin-update-*" in events
    assert "pg_ctl saw zorvin-app-*" in events
    assert "pg_ctl saw new bundle" in events
    assert any(line.startswith("pg_ctl -D ") and line.endswith(" stop -m fast -t 8") for line in events)
    # The relaunch took nothing of the download along, nor left it behind.
    assert hub.tmp_entries() == []


def assert_untouched(hub):
    assert hub.marker() == "old"
    assert not os.path.exists(hub.bundle + ".previous")
    assert not any(line.startswith(("service stopped", "pg_ctl")) for line in hub.event_lines())
    assert hub.tmp_entries() == []


def desk_status(port):
    return json.loads(http_request(port, "GET", "/desk/status", timeout=5)[1])


def post_update(port):
    return http_request(port, "POST", "/desk/update", timeout=5)[0].status


def test_the_desk_offers_the_update_and_its_button_installs_it(hub, server, root):
    archive = serve_signed_archive(server, root, path="/cdn/Zorvin.zip")
    server.redirect(ARCHIVE_PATH, server.url("/cdn/Zorvin.zip"))
    server.serve("/downloads/latest.json", manifest("2026.12", archive, "Zorvin-Mac-Intel.zip"))
    env = hub.env(ZORVIN_UPDATE_URL=server.url("/downloads/latest.json"))
    driver = start_process([hub.program, "hub", hub.service, hub.pgctl, "door"], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        port = int(driver.stdout.readline().split()[1])
        deadline = time.time() + 10
        status = desk_status(port)
        while status["update"] != "available" and time.time() < deadline:
            time.sleep(0.05)
            status = desk_status(port)
        assert status["update"] == "available"
        assert status["remote"] == "2026.12"
        assert set(status) == {"address", "advice", "detail", "failures", "phase", "reference", "remote", "report",
                               "step", "trouble", "update", "version"}

        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            answers = list(pool.map(post_update, [port, port]))
        assert answers == [202, 202]
        assert driver.wait(timeout=30) == 0, driver.stderr.read()
        ended = time.time()
    finally:
        end_process(driver, grace=0)
    assert "installation is due" not in driver.stdout.read()
    assert_relaunched(hub, ended)
    assert_installed(hub, server, "/cdn/Zorvin.zip")


def test_the_watcher_offers_then_installs(hub, server, root):
    archive = serve_signed_archive(server, root)
    server.serve("/downloads/latest.json", manifest("2026.12", archive, "Zorvin-Mac-Intel.zip"))
    result = hub.run("watch", "5", env=hub.env(ZORVIN_UPDATE_URL=server.url("/downloads/latest.json")))

    assert result.returncode == 0, result.stderr
    assert_relaunched(hub, result.ended)
    assert_installed(hub, server, ARCHIVE_PATH)
    # The offer stood on the desk for the install delay before the watcher installed it.
    [offered] = status_lines(result.stdout)
    assert offered["update"] == "available"
    assert offered["remote"] == "2026.12"
    assert server.asked(ARCHIVE_PATH)[0] - server.asked("/downloads/latest.json")[0] >= 0.5


def test_a_hub_outside_a_bundle_never_asks_a_feed(hub, server):
    server.serve("/downloads/latest.json", '{"version":"2027.1"}')
    result = hub.run("watch", "2", program=driver_binary(),
                     env=hub.env(ZORVIN_UPDATE_URL=server.url("/downloads/latest.json")))
    assert result.returncode == 0, result.stderr
    assert "watcher returned" in result.stdout
    assert server.requests == []


def run_failing_install(hub, server, url, signature, *limit):
    result = hub.run("install", "2026.12", url, signature, *limit)
    assert result.returncode == 0, result.stderr
    [desk] = status_lines(result.stdout)
    assert desk["update"] == "available"
    assert desk["phase"] == "running"
    assert desk["remote"] == "2026.12"
    return result, desk


@pytest.mark.parametrize("reason", ["Not Found", ""], ids=["http1", "without-reason"])
def test_a_missing_download_keeps_the_offer(hub, server, reason):
    # An answer without a reason phrase, as HTTP/2 gives them, reads the same.
    def missing(handler):
        handler.send_response(404, reason)
        handler.send_header("Content-Length", "0")
        handler.end_headers()
    server.routes[ARCHIVE_PATH] = (404, {}, missing)
    result, desk = run_failing_install(hub, server, server.url(ARCHIVE_PATH), "c2ln")
    assert result.stderr == "update download: update server returned 404 Not Found\n"
    assert desk["detail"] == DOWNLOAD_FAILED
    assert_untouched(hub)


MISMATCH = "the signature does not match this version, platform and archive"


@pytest.mark.parametrize("case, error", [
    ("tampered", MISMATCH),
    ("other archive", MISMATCH),
    # A genuine archive signed for an older version, offered as a newer one.
    ("older version", MISMATCH),
    ("other platform", MISMATCH),
    ("missing", "the feed gave no signature"),
    ("not base64", "the signature is not 64 bytes of base64"),
])
def test_an_archive_without_the_vendors_signature_is_refused(hub, server, root, case, error):
    archive = serve_signed_archive(server, root)
    signature = sign(archive)
    if case == "tampered":
        with open(archive, "rb") as f:
            served = bytearray(f.read())
        served[len(served) // 2] ^= 1
        server.serve(ARCHIVE_PATH, bytes(served))
    elif case == "other archive":
        signature = sign(new_app_archive(os.path.join(root, "other.zip"), marker="other"))
    elif case == "older version":
        signature = sign(archive, version="2026.11.30.2")
    elif case == "other platform":
        signature = sign(archive, platform="darwin_arm64")
    elif case == "missing":
        signature = ""
    else:
        signature = "not*base64"
    result, desk = run_failing_install(hub, server, server.url(ARCHIVE_PATH), signature)
    assert result.stderr == f"update verify: {error}\n"
    assert desk["detail"] == PREPARE_FAILED
    assert_untouched(hub)


@pytest.mark.parametrize("answer", ["endless", "announced"])
def test_a_download_stops_at_the_size_limit(hub, server, root, answer):
    limit = 1 << 20
    if answer == "endless":
        server.serve_endless(ARCHIVE_PATH)
    else:
        server.serve_announcing(ARCHIVE_PATH, limit + 1)
    result, desk = run_failing_install(hub, server, server.url(ARCHIVE_PATH), "c2ln", str(limit))
    assert result.stderr == f"update download: the download is larger than {limit} bytes\n"
    assert desk["detail"] == DOWNLOAD_FAILED
    assert_untouched(hub)
    if answer == "endless":
        # Stopped at the limit, not at some later time limit (socket buffers aside).
        wait_until = time.time() + 5
        while ARCHIVE_PATH not in server.sent and time.time() < wait_until:
            time.sleep(0.05)
        assert server.sent[ARCHIVE_PATH] < 64 * limit


@pytest.mark.parametrize("announced", [True, False], ids=["with-length", "without-length"])
def test_a_download_of_exactly_the_limit_is_taken(hub, server, root, announced):
    with open(new_app_archive(os.path.join(root, "new.zip")), "rb") as f:
        data = f.read()

    def archive(handler):
        handler.send_response(200)
        if announced:
            handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        handler.wfile.write(data)
    server.routes[ARCHIVE_PATH] = (200, {}, archive)
    url = server.url(ARCHIVE_PATH)
    # A wrong signature: the download itself was taken when verifying is what fails.
    result, _ = run_failing_install(hub, server, url, "c2ln", str(len(data)))
    assert result.stderr.startswith("update verify: "), result.stderr
    result, _ = run_failing_install(hub, server, url, "c2ln", str(len(data) - 1))
    assert result.stderr == f"update download: the download is larger than {len(data) - 1} bytes\n"


def test_a_signed_archive_without_the_app_is_refused(hub, server, root):
    archive = write_archive(os.path.join(root, "bad.zip"), [
        ("Zorvin.app/Contents/Resources/marker", "new", 0o100644),
        ("../escape.txt", "x", 0o100644),
    ])
    serve_archive(server, archive)
    result, desk = run_failing_install(hub, server, server.url(ARCHIVE_PATH), sign(archive))
    assert result.stderr == "update extract: the update does not contain the Zorvin app\n"
    assert desk["detail"] == PREPARE_FAILED
    assert_untouched(hub)
    assert not os.path.exists(os.path.join(root, "escape.txt"))


def test_a_failing_exchange_puts_the_running_bundle_back(root, server):
    # A temporary directory on another file system makes the move beside the
    # running bundle fail, before the exchange.
    shm = "/dev/shm"
    if not os.path.isdir(shm) or os.stat(shm).st_dev == os.stat(root).st_dev:
        pytest.skip("needs a temporary directory on a file system other than the test's")
    tmp = temp_dir("zorvin-update-it-", parent=shm)
    try:
        hub = BundledHub(root, tmpdir=tmp)
        os.makedirs(hub.bundle + ".previous/Contents")
        archive = serve_signed_archive(server, root)
        result, desk = run_failing_install(hub, server, server.url(ARCHIVE_PATH), sign(archive))
        [line] = result.stderr.splitlines()
        assert line.startswith(f"update swap: rename {tmp}/zorvin-app-")
        assert line.endswith(f"/Zorvin.app {hub.bundle}.previous: Invalid cross-device link")
        assert (desk["detail"], desk["phase"]) == (INSTALL_FAILED, "running")
        assert hub.marker() == "old"
        assert not os.path.exists(hub.bundle + ".previous")
        assert hub.tmp_entries() == []
        # The services were stopped for the exchange and brought back after it.
        events = [line.split()[:2] for line in hub.event_lines()
                  if line.startswith(("service", "pg_ctl -D"))]
        assert events == [["service", "started"], ["service", "stopped"], ["pg_ctl", "-D"],
                          ["service", "started"]]
        assert hub.wait_for_event("open ", timeout=0.5) is None
    finally:
        remove_tree(tmp)


def test_not_running_from_a_bundle_leaves_the_downloading_sentence(hub, server, root):
    archive = serve_signed_archive(server, root)
    result = hub.run("install", "2026.12", server.url(ARCHIVE_PATH), sign(archive),
                     program=driver_binary())
    assert result.returncode == 0, result.stderr
    [desk] = status_lines(result.stdout)
    assert desk["update"] == "available"
    assert desk["detail"] == DOWNLOADING
    assert server.requests == []


def test_a_version_that_does_not_start_is_reverted(hub, server, root):
    archive = write_archive(os.path.join(root, "broken.zip"), [
        ("Zorvin.app/Contents/MacOS/Zorvin", "#!/bin/sh\nexit 1\n", 0o100755),
        ("Zorvin.app/Contents/Resources/marker", "broken", 0o100644),
    ])
    serve_archive(server, archive)
    # `open` starts the bundle's program, as the system does.
    make_executable(os.path.join(hub.bin, "open"), f"""#!/bin/sh
echo "open $* $(date +%s.%N) pgid $(ps -o pgid= -p $$ | tr -d ' ')" >> {hub.events}
"$1/Contents/MacOS/Zorvin" > /dev/null 2>&1 &
""")
    env = hub.env(ZORVIN_HUB_PORT=str(free_port()))
    health_limit_ms = 3000
    try:
        result = hub.run("install", "2026.12", server.url(ARCHIVE_PATH), sign(archive),
                         str(1 << 30), str(health_limit_ms), env=env)
        assert result.returncode == 0, result.stderr

        # The relaunch delay, the health limit, the revert and the event's delivery attempt.
        deadline = time.time() + 2 + health_limit_ms / 1000 + 20
        pending = os.path.join(root, "pending-ops.jsonl")
        while not os.path.exists(pending) and time.time() < deadline:
            time.sleep(0.1)
        assert hub.marker() == "old"
        assert hub.marker(hub.bundle + ".failed") == "broken"
        assert not os.path.exists(hub.bundle + ".previous")
        opened = [line.split()[1] for line in hub.event_lines() if line.startswith("open ")]
        assert opened == [hub.bundle, hub.bundle]
        with open(pending) as f:
            [event] = [json.loads(line) for line in f]
        assert event["event"] == "update_reverted"
        assert "2026.12" in event["message"]
        with open(os.path.join(root, "update-install.json")) as f:
            record = json.load(f)
        assert (record["version"], record["previous"]) == ("2026.12", hub.bundle + ".previous")
    finally:
        hub.stop_relaunch_watcher()

    # The next checks offer nothing while the feed offers the reverted version...
    server.serve("/downloads/latest.json", manifest("2026.12", archive, "Zorvin-Mac-Intel.zip"))
    feed = hub.env(ZORVIN_UPDATE_URL=server.url("/downloads/latest.json"))
    result = hub.run("watch", "2", env=feed)
    assert result.returncode == 0, result.stderr
    assert "watcher returned" in result.stdout
    assert status_lines(result.stdout)[-1]["update"] == ""
    assert len(server.asked(ARCHIVE_PATH)) == 1

    # ...and install a newer one.
    newer = serve_archive(server, new_app_archive(os.path.join(root, "newer.zip")))
    server.serve("/downloads/latest.json", manifest("2026.12.1", newer, "Zorvin-Mac-Intel.zip"))
    result = hub.run("watch", "2", env=feed)
    assert result.returncode == 0, result.stderr
    deadline = time.time() + 8
    while len([line for line in hub.event_lines() if line.startswith("open ")]) < 3:
        assert time.time() < deadline, hub.event_lines()
        time.sleep(0.05)
    hub.stop_relaunch_watcher()
    assert hub.marker() == "new"
