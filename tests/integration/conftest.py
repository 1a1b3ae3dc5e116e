"""Shared fixtures of the integration tests: the built hub, free ports,
temporary folders, one HTTP request, and running programs as the unprivileged
user "zorvin" when the tests run as root (PostgreSQL refuses to run as root)."""

import errno
import http.client
import os
import pwd
import random
import shutil
import signal
import socket
import subprocess
import tempfile

import pytest

HUB_USER = "zorvin"
# Ports for the tests' servers: below Linux's default range for the local ports
# of outgoing connections (32768-60999).
FREE_PORT_RANGE = (20000, 32768)
FREE_PORT_TRIES = 200
# How long a process ended by end_process has after SIGTERM before SIGKILL.
END_GRACE_SECONDS = 10
# How long http_request waits for the connection and for each read.
REQUEST_TIMEOUT_SECONDS = 10


def hub_binary():
    path = os.environ.get("ZORVIN_HUB_BIN")
    if not path:
        pytest.fail("ZORVIN_HUB_BIN is not set; run the tests through ctest")
    return path


def free_port():
    """A TCP port that nothing uses right now, on 127.0.0.1 and on the IPv6
    wildcard (the front door listens on both). It is taken below the range the
    system gives outgoing connections their local ports from, so that none of
    the many loopback connections of a test run takes it before the test's
    server binds it."""
    for _ in range(FREE_PORT_TRIES):
        port = random.randrange(*FREE_PORT_RANGE)
        if port_bindable(port):
            return port
    raise RuntimeError(f"no free port in {FREE_PORT_RANGE} after {FREE_PORT_TRIES} tries")


def port_bindable(port):
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::")):
        try:
            with socket.socket(family) as s:
                s.bind((host, port))
        except OSError as error:
            if family == socket.AF_INET6 and error.errno == errno.EAFNOSUPPORT:
                continue
            return False
    return True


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


def pytest_configure(config):
    """Fails the running test once the file has used up ZORVIN_TEST_TIME_LIMIT
    seconds (set a little under ctest's limit), and stops the session after
    it: the fixtures' teardowns still end what the tests started, which they
    could not if ctest killed pytest at its own limit."""
    limit = int(os.environ.get("ZORVIN_TEST_TIME_LIMIT", "0"))
    if limit <= 0:
        return

    def out_of_time(signum, frame):
        config.stash[OUT_OF_TIME] = True
        raise TimeoutError(f"the test file ran past its limit of {limit} s")

    signal.signal(signal.SIGALRM, out_of_time)
    signal.alarm(limit)


OUT_OF_TIME = pytest.StashKey[bool]()


def pytest_runtest_teardown(item, nextitem):
    """Stops after the test that ran out of time; the session's end still
    tears every remaining fixture down."""
    if item.config.stash.get(OUT_OF_TIME, False):
        item.session.shouldstop = "the test file ran out of time"


def start_process(argv, **popen_args):
    """Popen in a process group of its own, so that end_process reaches what
    the program started too."""
    return subprocess.Popen(argv, start_new_session=True, **popen_args)


def end_process(process, grace=END_GRACE_SECONDS):
    """Ends a process from start_process and its group, on any way out of a
    test: SIGTERM, then SIGKILL for whatever is left after the grace time.
    A group's id stays taken while any member lives; once none does, the
    signal finds no one (the id would come back only after the system's
    process ids wrap around)."""
    if process.returncode is None:
        signal_group(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            pass
    signal_group(process.pid, signal.SIGKILL)
    process.wait()


def stop_process(process, number, limit):
    """Sends the signal to a process from start_process unless it has ended,
    and gives its exit status once it ends, waiting at most `limit` seconds;
    then, or on a time-out, whatever is left of its group is ended."""
    if process.poll() is None:
        process.send_signal(number)
    try:
        return process.wait(timeout=limit)
    finally:
        end_process(process, grace=0)


def signal_group(group, number):
    try:
        os.killpg(group, number)
    except (ProcessLookupError, PermissionError):
        pass


def give_to_hub_user(path):
    """Makes a file tree ours-or-the-hub-user's, so the unprivileged hub can write it."""
    if not running_as_root():
        return
    user = pwd.getpwnam(HUB_USER)
    for dirpath, dirnames, filenames in os.walk(path):
        os.chown(dirpath, user.pw_uid, user.pw_gid)
        for name in dirnames + filenames:
            os.lchown(os.path.join(dirpath, name), user.pw_uid, user.pw_gid)


def temp_dir(prefix="zorvin-it-", parent=None):
    """A new temporary folder (in parent, else the system's) that the hub
    user owns; the caller removes it with remove_tree."""
    path = tempfile.mkdtemp(prefix=prefix, dir=parent)
    os.chmod(path, 0o755)
    give_to_hub_user(path)
    return path


def remove_tree(path):
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def hub_tmp():
    """A temporary folder that the hub user owns, for one test."""
    path = temp_dir()
    yield path
    remove_tree(path)


def http_request(port, method, target, headers=None, body=None, connection=None,
                 timeout=REQUEST_TIMEOUT_SECONDS):
    """(response, body bytes) of one request to 127.0.0.1:port, sent as given
    (no redirect followed, an error status is an answer too); on the given
    connection, which stays open, else on one of its own."""
    conn = connection or http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    headers = headers or {}
    try:
        conn.request(method, target, body=body, headers=headers,
                     encode_chunked=headers.get("Transfer-Encoding") == "chunked")
        response = conn.getresponse()
        return response, response.read()
    finally:
        if connection is None:
            conn.close()


def run_to_end(argv, timeout, **popen_args):
    """subprocess.run with captured text output, whose time-out or any other
    way out also ends what the program started (its process group)."""
    process = start_process(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            **popen_args)
    try:
        stdout, stderr = process.communicate(timeout=timeout)
    finally:
        end_process(process, grace=0)
    return subprocess.CompletedProcess(argv, process.returncode, stdout, stderr)


def run_hub(args, env=None, cwd=None, timeout=30, as_user=False, executable=None):
    """Runs the hub to its end and gives the completed process (text output)."""
    argv = [executable or hub_binary()] + list(args)
    if as_user:
        argv = as_hub_user(argv)
    return run_to_end(argv, timeout, env=env, cwd=cwd)
