"""Two launches of one large payload at once, as a second double-click while
the first start still unpacks: the first unpacks alone and runs the clinic,
the second only opens what the first offers, and every unpacked file is the
tree's own.

Both launches run in a network namespace that the test creates, where the
launcher's fixed ports 8080 and 8799 are free whatever runs on this computer."""

import hashlib
import json
import os
import signal
import subprocess

import pytest

from conftest import as_hub_user, remove_tree, temp_dir
from launcher_support import namespace  # noqa: F401 (a fixture)
from launcher_support import build_payload, launch_env, launch_log, opened, versions
from services_support import log_tail, wait_for

HUB = "http://127.0.0.1:8080"
PAGE = "http://127.0.0.1:8799"
GENERATED_FILES = 30000
SECOND_START_AFTER_FILES = 5000
START_LIMIT_SECONDS = 240
STOP_LIMIT_SECONDS = 40
WINDOW_LIMIT_SECONDS = 10


@pytest.fixture
def root():
    path = temp_dir("zorvin-two-launches-")
    yield path
    remove_tree(path)


def status_in(namespace):
    done = subprocess.run(["ip", "netns", "exec", namespace, "curl", "-s", "-m", "2",
                           HUB + "/desk/status"], capture_output=True, text=True)
    try:
        return json.loads(done.stdout)
    except ValueError:
        return None


def files_under(path):
    return sum(len(files) for _, _, files in os.walk(path))


def digests(top, follow_links):
    """SHA-256 of every file under top, by relative path."""
    found = {}
    for dirpath, _, files in os.walk(top, followlinks=follow_links):
        for name in files:
            path = os.path.join(dirpath, name)
            if not os.path.isfile(path):
                continue  # what the payload leaves out: broken links, sockets
            with open(path, "rb") as f:
                found[os.path.relpath(path, top)] = hashlib.sha256(f.read()).hexdigest()
    return found


def test_second_launch_during_the_first_unpacking(root, namespace):
    executable = build_payload(root, "big", generated_files=GENERATED_FILES)
    env = launch_env(root)
    inside = ["ip", "netns", "exec", namespace]
    version_root = os.path.join(root, "cache", "Zorvin")
    first = subprocess.Popen(inside + as_hub_user([executable]), env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        def unpacked_enough():
            names = versions(root)
            return names and files_under(os.path.join(version_root, names[0])) >= SECOND_START_AFTER_FILES

        wait_for(unpacked_enough, START_LIMIT_SECONDS, f"{SECOND_START_AFTER_FILES} files unpacked",
                 poll=0.02, process=first)
        (version,) = versions(root)
        version_dir = os.path.join(version_root, version)
        second = subprocess.run(inside + as_hub_user([executable]), env=env, capture_output=True,
                                text=True, timeout=START_LIMIT_SECONDS)
        assert second.returncode == 0, second.stderr
        assert second.stderr == ""
        # The first start's page, then the second start's window: the same
        # page, or the desk once the first start's hub answered. The window
        # program runs on after the second start has returned.
        windows = wait_for(lambda: len(opened(root)) >= 2 and opened(root),
                           WINDOW_LIMIT_SECONDS, "the second start's window")
        assert windows[0] == PAGE + "/"
        assert windows[1:] in ([PAGE + "/"], [HUB + "/desk"])

        wait_for(lambda: (status_in(namespace) or {}).get("phase") == "running",
                 START_LIMIT_SECONDS, "the first start's clinic running", process=first,
                 log_path=launch_log(env))
        assert versions(root) == [version]
        with open(executable, "rb") as f:
            f.seek(-32, os.SEEK_END)
            identifier = f.read()
        with open(os.path.join(version_dir, ".payload"), "rb") as f:
            assert f.read() == identifier
        unpacked = digests(version_dir, follow_links=False)
        tree = digests(os.path.join(root, "tree-big"), follow_links=True)
        assert len(tree) > GENERATED_FILES
        assert sorted(path for path, digest in tree.items() if unpacked.get(path) != digest) == []
        # Besides the marker, only what the running clinic writes itself.
        extra = set(unpacked) - set(tree) - {".payload"}
        assert [path for path in extra if "__pycache__" not in path] == []
    finally:
        if first.poll() is None:
            first.send_signal(signal.SIGTERM)
            first.wait(timeout=STOP_LIMIT_SECONDS)
    assert first.returncode == 0, log_tail(launch_log(env))
