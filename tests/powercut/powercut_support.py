"""The power-cut harness: a forgetful file system (forgetful_fs.cpp) mounted for
the hub's files, a cut (every process the test started killed at once, then
everything not synced forgotten), and the checks that every start after a cut
must pass. A scenario is a function that starts some work of the hub's on the
mount and gives what it acknowledged; see test_cuts.py to add one."""

import ctypes
import json
import os
import pwd
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))

from conftest import (  # noqa: E402
    HUB_USER, as_hub_user, free_port, give_to_hub_user, hub_binary, running_as_root, temp_dir)
from services_support import desk_status, hub_ports, make_tree, wait_for  # noqa: E402

MOUNT_LIMIT_SECONDS = 30
START_LIMIT_SECONDS = 240
KILL_ROUNDS = 200
PR_SET_CHILD_SUBREAPER = 36
CLONE_NEWNS = 0x00020000
MS_REC = 0x4000
MS_PRIVATE = 0x40000
HUB_FILES = ("db.key", "jwt.pem", "jwt.pub.pem", "jwt.pub.jwk", "postgrest.conf",
             "pg/pg_hba.conf", "pg/global/pg_control", "pg/zorvin-cluster-made")


def cuts():
    """How many cuts each scenario makes: few in the default suite."""
    return int(os.environ.get("POWERCUT_CUTS", "2"))


def long_cuts():
    """How many cuts a scenario of a long operation (a backup, a restore, a
    database upgrade) makes: fewer, as each takes a minute or so here."""
    return int(os.environ.get("POWERCUT_LONG_CUTS", "1"))


def adopt_orphans():
    """Daemons that the hub's children start (the PostgreSQL server) come back
    to this process when their parent ends, so that a cut reaches them. The
    test's mounts live in a mount namespace of its own, private, so that no
    other program's mounting and unmounting on this computer reaches them."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    if running_as_root():
        if libc.unshare(CLONE_NEWNS) != 0 or libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE,
                                                         None) != 0:
            raise OSError(ctypes.get_errno(), "a private mount namespace for the test")


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def descendants(pid, spared):
    out = []
    todo = [c for c in children_of(pid) if c not in spared]
    while todo:
        child = todo.pop()
        out.append(child)
        todo.extend(children_of(child))
    return out


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


class ForgetfulMount:
    """The forgetful file system on base/mnt, owned by the hub user."""

    def __init__(self, base):
        self.base = base
        self.path = os.path.join(base, "mnt")
        self.control = os.path.join(base, "control")
        self.mounts = 0
        os.makedirs(self.path)
        with open(self.control, "w") as f:
            f.write("")
        self.daemon = subprocess.Popen([os.environ["ZORVIN_FORGETFUL_FS_BIN"], self.path,
                                        self.control], stdout=subprocess.DEVNULL,
                                       stderr=open(os.path.join(base, "fs.log"), "w"),
                                       start_new_session=True)
        self.wait_mounted()
        if running_as_root():
            user = pwd.getpwnam(HUB_USER)
            os.chown(self.path, user.pw_uid, user.pw_gid)
        os.chmod(self.path, 0o755)

    def wait_mounted(self):
        self.mounts += 1
        wanted = f"mounted {self.mounts}"
        assert wait_for(lambda: open(self.control).read().strip() == wanted, MOUNT_LIMIT_SECONDS,
                        wanted, poll=0.05), open(os.path.join(self.base, "fs.log")).read()

    def kill_everything(self):
        """SIGKILL to every process this test started but the file system."""
        for _ in range(KILL_ROUNDS):
            left = descendants(os.getpid(), {self.daemon.pid})
            if not left:
                return
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.02)
            reap()
        raise AssertionError(f"processes left after the cut: {left}")

    def unmount(self, word):
        with open(self.control, "w") as f:
            f.write(word)
        for _ in range(KILL_ROUNDS):
            done = subprocess.run(["fusermount3", "-u", self.path], capture_output=True, text=True)
            if done.returncode == 0:
                return
            time.sleep(0.05)
        mounts = [line for line in open("/proc/self/mountinfo") if self.path in line]
        raise AssertionError(f"the forgetful file system stays busy: {done.stderr} {self.users()} "
                             f"mounts {mounts} daemon {self.daemon.poll()} "
                             f"{open(os.path.join(self.base, 'fs.log')).read()}")

    def users(self):
        """The processes that hold something on the mount, with their names."""
        found = []
        for entry in filter(str.isdigit, os.listdir("/proc")):
            try:
                links = [os.readlink(f"/proc/{entry}/cwd")] + [
                    os.readlink(f"/proc/{entry}/fd/{fd}") for fd in os.listdir(f"/proc/{entry}/fd")]
                with open(f"/proc/{entry}/maps", encoding="utf-8", errors="replace") as f:
                    links += [line.split()[-1] for line in f if len(line.split()) > 5]
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    command = f.read().replace(b"\0", b" ").decode(errors="replace")
            except OSError:
                continue
            if any(link.startswith(self.path) for link in links):
                found.append(f"{entry} {command}")
        return found

    def cut(self, seed=None):
        """A power cut: everything killed at once, then what was not synced
        is lost (some of it kept when a seed is given)."""
        self.kill_everything()
        self.unmount("cut" if seed is None else f"cut {seed}")
        self.wait_mounted()

    def close(self):
        self.kill_everything()
        self.unmount("stop")
        self.daemon.wait(timeout=MOUNT_LIMIT_SECONDS)


def hub_env(root, tree, data, ports, extra_env=None):
    """The environment of a hub with its data directory on the mount."""
    env = dict(os.environ, ZORVIN_ROOT=tree, ZORVIN_DATA=data, ZORVIN_NO_WINDOW="1",
               TMPDIR=os.path.join(root, "tmp"),
               ZORVIN_CLOUD_API_URL=f"http://127.0.0.1:{free_port()}", PYTHONDONTWRITEBYTECODE="1",
               **ports)
    env.update(extra_env or {})
    return env


class Hub:
    """"zorvin-hub run" as the hub user with its data directory on the mount."""

    def __init__(self, root, tree, data, log_name, prefix=(), extra_env=None, program=None,
                 ports=None):
        self.data = data
        self.ports = ports or hub_ports()
        self.url = f"http://127.0.0.1:{self.ports['ZORVIN_HUB_PORT']}"
        self.log_path = os.path.join(root, log_name)
        self.env = hub_env(root, tree, data, self.ports, extra_env)
        self.traced = bool(prefix)
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                list(prefix) + as_hub_user([program or hub_binary(), "run"]), env=self.env,
                cwd=root, stdout=log, stderr=subprocess.STDOUT)

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as log:
            return log.read()

    def status(self):
        return desk_status(self.url) or {}

    def wait_running(self, limit=START_LIMIT_SECONDS):
        def settled():
            phase = self.status().get("phase")
            return phase == "running" or phase == "error" or self.process.poll() is not None
        wait_for(settled, limit, "running or a failure", poll=0.1)
        return self.status().get("phase") == "running"

    def stop(self):
        if self.process.poll() is None:
            # Under a tracer the hub is the tracer's child.
            targets = children_of(self.process.pid) if self.traced else [self.process.pid]
            for pid in targets:
                os.kill(pid, signal.SIGINT)
        return self.process.wait(timeout=120)


def hub_root(base):
    """A fixture installation tree and a temporary folder beside the mount."""
    root = temp_dir("zorvin-cut-")
    os.makedirs(os.path.join(root, "tmp"))
    return root, make_tree(root)


def file_problems(data, keys_before=None):
    """The hub files that are empty or torn, and keys that changed."""
    problems = []
    for name in HUB_FILES:
        path = os.path.join(data, name)
        if not os.path.exists(path):
            problems.append(f"{name} is missing")
            continue
        with open(path, "rb") as f:
            content = f.read()
        if name != "pg/zorvin-cluster-made" and (not content or not content.strip(b"\0")):
            problems.append(f"{name} is empty")
    jwk = os.path.join(data, "jwt.pub.jwk")
    if os.path.exists(jwk):
        try:
            json.loads(open(jwk, encoding="utf-8").read())
        except ValueError:
            problems.append("jwt.pub.jwk is torn")
    if keys_before:
        now = signing_keys(data)
        if now != keys_before:
            problems.append("the signing keys changed")
    return problems


def signing_keys(data):
    keys = {}
    for name in ("jwt.pem", "jwt.pub.pem", "jwt.pub.jwk"):
        path = os.path.join(data, name)
        if os.path.exists(path):
            with open(path, "rb") as f:
                keys[name] = f.read()
    return keys


def write_durably(path, content):
    """What an application does to keep a file: a temporary file synced,
    renamed over the old one, the folder synced."""
    temporary = path + ".test-tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        f.write(content)
        f.flush()
        os.fsync(f.fileno())
    os.rename(temporary, path)
    sync_path(os.path.dirname(path))


def sync_path(path):
    """The file or folder made durable."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def sync_tree(root):
    """Every file and folder under root made durable (links not followed)."""
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            if not os.path.islink(path):
                sync_path(path)
        sync_path(folder)
