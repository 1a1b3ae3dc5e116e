"""The launcher's fixed ports for the tests that need them: 8080, where the
launcher looks for a running hub, and 8799, its preparation page. Tests of
several work trees or builds on one computer take turns through a lock file,
and a test skips when something else holds either port, so that it never
reaches a hub that runs on this computer."""

import fcntl
import os
import socket
import subprocess
import time

import pytest

from conftest import free_port, give_to_hub_user, hub_binary
from services_support import REPO, write_script

LAUNCHER_PORTS = (8080, 8799)
# In /tmp whatever the run's TMPDIR, so that every run on this computer sees it.
LOCK_PATH = "/tmp/zorvin-launcher-fixed-ports.lock"
LOCK_WAIT_SECONDS = 600


def port_taken(port):
    with socket.socket() as s:
        s.settimeout(0.3)
        return s.connect_ex(("127.0.0.1", port)) == 0


@pytest.fixture
def fixed_ports():
    with open(LOCK_PATH, "a") as lock:
        deadline = time.monotonic() + LOCK_WAIT_SECONDS
        while True:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    pytest.skip("another test run kept the launcher's fixed ports for too long")
                time.sleep(0.5)
        taken = [port for port in LAUNCHER_PORTS if port_taken(port)]
        if taken:
            pytest.skip(f"ports {taken} are in use on this machine; the launcher's ports are fixed")
        yield


@pytest.fixture
def namespace():
    """A network namespace of the test's own with only loopback up, where the
    launcher's fixed ports are free whatever runs on this computer."""
    if os.geteuid() != 0:
        pytest.skip("creating a network namespace needs root; the launch test is skipped")
    run_tag = os.environ.get("ZORVIN_TEST_RUN")
    name = f"zvlaunch{os.getpid()}" + (f"-{run_tag}" if run_tag else "")
    added = subprocess.run(["ip", "netns", "add", name], capture_output=True, text=True)
    if added.returncode != 0:
        pytest.skip(f"cannot create a network namespace here ({added.stderr.strip()})")
    try:
        subprocess.run(["ip", "netns", "exec", name, "ip", "link", "set", "lo", "up"], check=True)
        yield name
    finally:
        subprocess.run(["ip", "netns", "del", name], capture_output=True)


def build_payload(root, name, extra_file=None, generated_files=0):
    """The hub with the demo tree appended; optionally with one more file that
    holds the name, and with many small generated files (a thousand a folder)."""
    tree = os.path.join(root, "tree-" + name)
    subprocess.run([os.path.join(REPO, "tools", "make-demo-tree"), tree], check=True,
                   capture_output=True)
    if extra_file:
        with open(os.path.join(tree, extra_file), "w") as f:
            f.write(name)
    for n in range(generated_files):
        folder = os.path.join(tree, "generated", f"d{n // 1000}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"f{n}"), "w") as f:
            f.write(f"{name} file {n}\n" * (1 + n % 7))
    executable = os.path.join(root, "zorvin-hub-" + name)
    subprocess.run([os.path.join(REPO, "tools", "append-payload"), hub_binary(), tree, executable],
                   check=True, capture_output=True)
    give_to_hub_user(root)
    return executable


def opened(root):
    record = os.path.join(root, "opened")
    if not os.path.exists(record):
        return []
    with open(record) as f:
        return f.read().splitlines()


def launch_env(root):
    stand_ins = os.path.join(root, "bin")
    write_script(os.path.join(stand_ins, "open"),
                 f'#!/bin/sh\necho "$@" >> "{os.path.join(root, "opened")}"\n')
    for name in ("home", "cache", "tmp"):
        os.makedirs(os.path.join(root, name), exist_ok=True)
    give_to_hub_user(root)
    return {
        "PATH": stand_ins + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": os.path.join(root, "home"),
        "LOCALAPPDATA": os.path.join(root, "cache"),
        "TMPDIR": os.path.join(root, "tmp"),
        "ZORVIN_PG_PORT": str(free_port()),
        "ZORVIN_API_PORT": str(free_port()),
        "ZORVIN_WEB_PORT": str(free_port()),
        "ZORVIN_REST_PORT": str(free_port()),
    }


def versions(root):
    product = os.path.join(root, "cache", "Zorvin")
    return sorted(n for n in os.listdir(product) if n.startswith("v-")) if os.path.isdir(product) else []


def launch_log(env):
    return os.path.join(env["HOME"], "Library", "Application Support", "Zorvin", "data",
                        "launch.log")
