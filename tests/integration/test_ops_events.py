"""A start that fails at the database stage reports itself: with the cloud API
answering 500, each failed start appends one "startup_failed" line to the
data directory's "pending-ops.jsonl"."""

import http.server
import json
import os
import subprocess
import threading
import time
import urllib.request

import pytest

from conftest import end_process, free_port, hub_binary, start_process
from fake_tree import fake_installation, write

DATABASE_FAILURE = "تعذّر تشغيل قاعدة البيانات. اضغط إعادة المحاولة."
LINE_WAIT_SECONDS = 30

# Stand-in for pg_ctl: the cluster is never running and never starts; "start"
# leaves its reasons, and a password line, in the server log it was given.
PG_CTL = """#!/bin/sh
log=""
while [ $# -gt 0 ]; do
  case "$1" in
    -l) log="$2"; shift ;;
    status) exit 3 ;;
    stop) exit 0 ;;
    start)
      printf 'FATAL:  could not create listen socket for "127.0.0.1"\\npassword=hunter2\\n' >> "$log"
      exit 1 ;;
  esac
  shift
done
exit 1
"""

def installation(base):
    """An installation tree whose PostgreSQL cannot start, and its data
    directory with an existing cluster marker and a launch log."""
    root, data = fake_installation(base, PG_CTL)
    write(os.path.join(data, "launch.log"), "launch step one\n")
    return root, data


class CloudAPI(http.server.BaseHTTPRequestHandler):
    paths = []

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        CloudAPI.paths.append(self.path)
        self.send_response(500)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


@pytest.fixture
def cloud_api():
    CloudAPI.paths = []
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), CloudAPI)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()


def pending_lines(data):
    try:
        with open(os.path.join(data, "pending-ops.jsonl"), "rb") as f:
            return f.read().decode("utf-8").splitlines()
    except FileNotFoundError:
        return []


def wait_for_lines(hub, data, count):
    deadline = time.monotonic() + LINE_WAIT_SECONDS
    while time.monotonic() < deadline:
        if hub.poll() is not None:
            stderr = hub.stderr.read()
            pytest.fail(f"the hub ended with status {hub.returncode}: {stderr}")
        lines = pending_lines(data)
        if len(lines) >= count:
            return lines
        time.sleep(0.1)
    pytest.fail(f"no {count} pending lines after {LINE_WAIT_SECONDS} s: {pending_lines(data)}")


def test_each_failed_start_appends_one_event(hub_tmp, cloud_api):
    root, data = installation(hub_tmp)
    hub_port = free_port()
    env = dict(os.environ)
    env.update({
        "ZORVIN_ROOT": root,
        "ZORVIN_DATA": data,
        "ZORVIN_HUB_PORT": str(hub_port),
        "ZORVIN_PG_PORT": str(free_port()),
        "ZORVIN_API_PORT": str(free_port()),
        "ZORVIN_WEB_PORT": str(free_port()),
        "ZORVIN_REST_PORT": str(free_port()),
        "ZORVIN_NO_WINDOW": "1",
        "ZORVIN_CLOUD_API_URL": "http://127.0.0.1:%d/" % cloud_api.server_address[1],
    })
    hub = start_process([hub_binary(), "run"], env=env, stdout=subprocess.DEVNULL,
                        stderr=subprocess.PIPE, text=True)
    try:
        first = wait_for_lines(hub, data, 1)
        urllib.request.urlopen(
            urllib.request.Request(f"http://127.0.0.1:{hub_port}/desk/retry", method="POST"),
            timeout=5).read()
        lines = wait_for_lines(hub, data, 2)
    finally:
        end_process(hub, grace=15)

    assert hub.returncode == 0
    assert lines[0] == first[0]
    assert len(lines) == 2
    assert CloudAPI.paths == ["/ops/events", "/ops/events"]
    assert os.stat(os.path.join(data, "pending-ops.jsonl")).st_mode & 0o777 == 0o600
    for line in lines:
        event = json.loads(line)
        assert event["event"] == "startup_failed"
        assert event["message"] == DATABASE_FAILURE
        assert event["source"] == "hub" and event["level"] == "error"
        detail = event["detail"]
        assert detail.startswith("postgres: ")
        assert ("\n\n--- postgres.log ---\n"
                "FATAL:  could not create listen socket for \"127.0.0.1\"\n") in detail
        assert detail.endswith("\n\n--- launch.log ---\nlaunch step one\n")
        assert "hunter2" not in detail
