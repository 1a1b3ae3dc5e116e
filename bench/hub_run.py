""""zorvin-hub run" of a given build on the demo tree, as the soak and the
report-memory benchmarks drive it: its own work folder, data directory and
free ports, run as the unprivileged user when we are root, ops events sent to
a closed local port so that each one lands in the pending file."""

import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

from bench_support import REPO, free_port

HUB_USER = "zorvin"
LIMIT_SECONDS = 240
POLL_SECONDS = 0.1
SERVICE_PORTS = ["ZORVIN_API_PORT", "ZORVIN_WEB_PORT", "ZORVIN_REST_PORT"]


def as_user(argv):
    if os.geteuid() != 0:
        return argv
    return ["setpriv", f"--reuid={HUB_USER}", f"--regid={HUB_USER}", "--init-groups", "--"] + argv


def wait(predicate, what, limit=LIMIT_SECONDS):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(POLL_SECONDS)
    sys.exit(f"bench: timed out waiting for {what}")


def demo_tree():
    """The demo installation tree, made once in this checkout's build folder
    (whichever build is measured, so that none of theirs is written to)."""
    tree = os.environ.get("TREE") or os.path.join(REPO, "build", "demo-tree")
    subprocess.run([os.path.join(REPO, "tools", "make-demo-tree"), tree], check=True,
                   stdout=subprocess.DEVNULL)
    return tree


class Hub:
    def __init__(self, build, tree, prefix, extra_env=None):
        self.build = build
        self.work = tempfile.mkdtemp(prefix=prefix)
        os.chmod(self.work, 0o755)
        if os.geteuid() == 0:
            user = pwd.getpwnam(HUB_USER)
            os.chown(self.work, user.pw_uid, user.pw_gid)
        self.env = dict(os.environ, ZORVIN_ROOT=tree, ZORVIN_DATA=os.path.join(self.work, "data"),
                        ZORVIN_NO_WINDOW="1", ZORVIN_CLOUD_API_URL=f"http://127.0.0.1:{free_port()}",
                        ZORVIN_HUB_PORT=str(free_port()), ZORVIN_PG_PORT=str(free_port()),
                        ZORVIN_API_PORT=str(free_port()), ZORVIN_WEB_PORT=str(free_port()),
                        ZORVIN_REST_PORT=str(free_port()), **(extra_env or {}))
        self.data = self.env["ZORVIN_DATA"]
        self.port = int(self.env["ZORVIN_HUB_PORT"])
        self.output = os.path.join(self.work, "hub-output.log")
        self.process = None

    def start(self):
        with open(self.output, "ab") as log:
            self.process = subprocess.Popen(as_user([os.path.join(self.build, "zorvin-hub"), "run"]),
                                            env=self.env, cwd=self.work, stdout=log, stderr=subprocess.STDOUT)
        wait(lambda: self.settled() or self.process.poll() is not None, "running")
        if self.process.poll() is not None:
            sys.exit("bench: the hub ended; see " + self.output)

    def status(self):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/desk/status", timeout=2) as answer:
                return json.load(answer)
        except (OSError, ValueError):
            return {}

    def settled(self):
        status = self.status()
        return status.get("phase") == "running" and status.get("detail") == ""

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        self.process.wait(timeout=60)

    def remove(self):
        if self.process and self.process.poll() is None:
            self.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def kill_service(self, name):
        """Kills the service on the port that the variable names and waits
        until every service is back."""
        found = subprocess.run(["lsof", "-nP", "-t", f"-iTCP:{self.env[name]}", "-sTCP:LISTEN"],
                               capture_output=True, text=True).stdout.split()
        if found:
            os.kill(int(found[0]), signal.SIGKILL)
            wait(lambda: not os.path.exists(f"/proc/{found[0]}"), "the killed service to go")
        wait(self.settled, "every service back")

    def proc_status(self):
        pid = self.process.pid  # setpriv execs the hub in its own process
        fields = {}
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                name, _, value = line.partition(":")
                fields[name] = value.split()[0] if value.split() else ""
        return fields

    def figures(self):
        """Resident memory in KiB, open descriptors and threads of the hub."""
        fields = self.proc_status()
        return int(fields["VmRSS"]), len(os.listdir(f"/proc/{self.process.pid}/fd")), int(fields["Threads"])

    def peak_kib(self):
        """The hub's peak resident memory so far, in KiB."""
        return int(self.proc_status()["VmHWM"])

    def pending_events(self, name):
        path = os.path.join(self.data, "pending-ops.jsonl")
        if not os.path.exists(path):
            return 0
        with open(path, encoding="utf-8", errors="replace") as f:
            return sum(1 for line in f if f'"event":"{name}"' in line)
