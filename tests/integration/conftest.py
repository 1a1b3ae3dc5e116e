"""Shared fixtures of the integration tests: the built hub, free ports, and
running programs as the unprivileged user "zorvin" when the tests run as root
(PostgreSQL refuses to run as root)."""

import os
import pwd
import shutil
import socket
import subprocess
import tempfile

import pytest

HUB_USER = "zorvin"


def hub_binary():
    path = os.environ.get("ZORVIN_HUB_BIN")
    if not path:
        pytest.fail("ZORVIN_HUB_BIN is not set; run the tests through ctest")
    return path


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def running_as_root():
    return os.geteuid() == 0


def as_hub_user(argv):
    """The command line that runs argv as the unprivileged user when we are root."""
    if not running_as_root():
        return list(argv)
    return ["setpriv", f"--reuid={HUB_USER}", f"--regid={HUB_USER}", "--init-groups", "--"] + list(argv)


def pytest_sessionstart(session):
    """Stops at once, with one clear line, when the unprivileged user cannot
    reach the built program (a checkout in a private directory)."""
    path = os.environ.get("ZORVIN_HUB_BIN")
    if path and running_as_root() and subprocess.run(as_hub_user(["test", "-x", path])).returncode != 0:
        pytest.exit(f"the user {HUB_USER} cannot reach {path}; run tools/install-deps as root "
                    "(it lets that user through the checkout's parent directories)", returncode=1)


def give_to_hub_user(path):
    """Makes a file tree ours-or-the-hub-user's, so the unprivileged hub can write it."""
    if not running_as_root():
        return
    user = pwd.getpwnam(HUB_USER)
    for dirpath, dirnames, filenames in os.walk(path):
        os.chown(dirpath, user.pw_uid, user.pw_gid)
        for name in dirnames + filenames:
            os.lchown(os.path.join(dirpath, name), user.pw_uid, user.pw_gid)


@pytest.fixture
def hub_tmp():
    """A temporary directory that the hub user owns; removed afterwards."""
    path = tempfile.mkdtemp(prefix="zorvin-it-")
    os.chmod(path, 0o755)
    give_to_hub_user(path)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def run_hub(args, env=None, cwd=None, timeout=30, as_user=False, executable=None):
    """Runs the hub to its end and gives the completed process (text output)."""
    argv = [executable or hub_binary()] + list(args)
    if as_user:
        argv = as_hub_user(argv)
    return subprocess.run(argv, env=env, cwd=cwd, timeout=timeout, capture_output=True, text=True)
