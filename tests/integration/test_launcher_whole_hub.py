"""The self-extracting hub with the demo tree as its payload, run as a clinic
gets it: the first start unpacks with the preparation page on 8799 and brings
the clinic up on 8080; a second start of the same file only opens the desk; a
new payload stops the old hub, takes over and removes the old version.

The launcher's ports 8080 and 8799 are fixed: see launcher_support for how
these tests share them."""

import json
import os
import signal
import socket
import subprocess
import time
import urllib.request

import pytest

from conftest import as_hub_user, remove_tree, start_process, stop_process, temp_dir
from launcher_support import (build_payload, fixed_ports, launch_env, launch_log,  # noqa: F401
                              opened, port_taken, versions)
from services_support import desk_status, wait_for

HUB = "http://127.0.0.1:8080"
PAGE = "http://127.0.0.1:8799"
START_LIMIT_SECONDS = 240
STOP_LIMIT_SECONDS = 40


@pytest.fixture
def root(fixed_ports):
    path = temp_dir("zorvin-launch-")
    yield path
    remove_tree(path)


def progress():
    try:
        with urllib.request.urlopen(PAGE + "/progress", timeout=2) as answer:
            return json.load(answer)
    except (OSError, ValueError):
        return None


def wait_running(env, what):
    """Waits for the hub on 8080 to be running; on a timeout the failure
    carries the last status and the end of the hub's log."""
    last = {}

    def running():
        last["status"] = desk_status(HUB)
        return (last["status"] or {}).get("phase") == "running"

    try:
        wait_for(running, START_LIMIT_SECONDS, what)
    except AssertionError as timeout:
        try:
            with open(launch_log(env), errors="replace") as f:
                tail = "".join(f.readlines()[-40:])
        except OSError as missing:
            tail = str(missing)
        raise AssertionError(f"{timeout}; last status {last['status']}; launch.log ends:\n{tail}")


def stop(process):
    stop_process(process, signal.SIGTERM, STOP_LIMIT_SECONDS)


def test_first_start_later_start_and_new_payload(root):
    first_exe = build_payload(root, "one")
    env = launch_env(root)
    first = start_process(as_hub_user([first_exe]), env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    second = None
    try:
        # The page shows the unpacking, then the way to the desk.
        seen = []
        next_url = wait_for(lambda: (seen.append(progress()) or (seen[-1] or {}).get("next")),
                            START_LIMIT_SECONDS, "the page's next address", poll=0.05)
        assert next_url == HUB + "/desk"
        counts = [(p["done"], p["total"]) for p in seen if p]
        assert any(total > 0 for _, total in counts)
        assert counts == sorted(counts, key=lambda c: c[0] / c[1] if c[1] else 0)
        assert opened(root)[0] == PAGE + "/"
        wait_running(env, "the clinic running")
        (version,) = versions(root)
        marker = os.path.join(root, "cache", "Zorvin", version, ".payload")
        marked = os.stat(marker).st_mtime_ns
        # The page stops being served 5 s after the hub answered.
        wait_for(lambda: not port_taken(8799), 15, "the page server to close")

        # The same file again: the running hub's desk, nothing else.
        again = subprocess.run(as_hub_user([first_exe]), env=env, capture_output=True, timeout=60)
        assert again.returncode == 0, again.stderr
        # The window is opened without waiting for it.
        wait_for(lambda: len(opened(root)) > 1, 10, "the desk window")
        assert opened(root)[1:] == [HUB + "/desk"]
        assert os.stat(marker).st_mtime_ns == marked
        assert first.poll() is None

        # A new payload asks the old hub to stop, runs, and removes the old version.
        second_exe = build_payload(root, "two", extra_file="release-note.txt")
        second = start_process(as_hub_user([second_exe]), env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
        assert first.wait(timeout=STOP_LIMIT_SECONDS) == 0
        wait_running(env, "the new hub running")
        wait_for(lambda: len(versions(root)) == 1 and versions(root)[0] != version, 10,
                 "the old version removed")
        (new_version,) = versions(root)
        with open(os.path.join(root, "cache", "Zorvin", new_version, "release-note.txt")) as f:
            assert f.read() == "two"
        with open(launch_log(env)) as f:
            assert f.read()  # the new hub's log, from an empty start
    finally:
        for process in (second, first):
            if process is not None:
                stop(process)


def test_page_port_taken_means_the_hubs_own_window(root):
    executable = build_payload(root, "one")
    env = launch_env(root)
    with socket.socket() as holder:
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", 8799))
        holder.listen()
        hub = start_process(as_hub_user([executable]), env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
        try:
            wait_running(env, "the clinic running")
            wait_for(lambda: opened(root), 10, "the desk window")
            assert opened(root) == [HUB + "/desk"]
            assert len(versions(root)) == 1
        finally:
            stop(hub)
