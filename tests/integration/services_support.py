"""Helpers of the services' integration tests: fixture installation trees made
of links to Debian's PostgreSQL 15 and the sample clinic application, and the
stage harness that runs start stages on their own (built beside the hub)."""

import base64
import json
import os
import signal
import subprocess
import time
import urllib.parse

from conftest import as_hub_user, free_port, give_to_hub_user, hub_binary, http_request, start_process, stop_process

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE_APP = os.path.join(REPO, "sample-app")
PG15 = {"bin": "/usr/lib/postgresql/15/bin", "lib": "/usr/lib/postgresql/15/lib", "share": "/usr/share/postgresql/15"}
SYSTEM_PYTHON = "/usr/bin/python3"
STAGE_LIMIT_SECONDS = 120
POLL_SECONDS = 0.1
# How much of a program's log a failure message shows.
LOG_TAIL_LINES = 30
# The services' answers may take a while on a busy computer.
SERVICE_REQUEST_TIMEOUT_SECONDS = 15


def harness_binary():
    return os.path.join(os.path.dirname(hub_binary()), "zorvin-stage-harness")


def make_tree(root, backend=True, frontend=True, python=True, pg=None, name="tree"):
    """A bundle-shaped installation tree under root/NAME, linked to the real
    PostgreSQL (pg: its bin, lib and share; Debian's 15 by default) and the
    sample application; returns its path."""
    tree = os.path.join(root, name)
    os.makedirs(os.path.join(tree, "pgsql"))
    for part, target in (pg or PG15).items():
        os.symlink(target, os.path.join(tree, "pgsql", part))
    os.makedirs(os.path.join(tree, "bin"))
    os.symlink(os.path.join(SAMPLE_APP, "bin", "postgrest"), os.path.join(tree, "bin", "postgrest"))
    os.makedirs(os.path.join(tree, "hub"))
    os.symlink(os.path.join(SAMPLE_APP, "schema"), os.path.join(tree, "hub", "schema"))
    if backend:
        os.symlink(os.path.join(SAMPLE_APP, "backend"), os.path.join(tree, "backend"))
    else:
        os.makedirs(os.path.join(tree, "backend"))
    if frontend:
        os.symlink(os.path.join(SAMPLE_APP, "frontend"), os.path.join(tree, "frontend"))
    else:
        os.makedirs(os.path.join(tree, "frontend"))
    if python:
        # Debian's Python, which has the backend's packages.
        os.makedirs(os.path.join(tree, "python", "bin"))
        os.symlink(SYSTEM_PYTHON, os.path.join(tree, "python", "bin", "python3"))
    give_to_hub_user(root)
    return tree


def write_script(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as script:
        script.write(text)
    os.chmod(path, 0o755)
    give_to_hub_user(os.path.dirname(path))
    return path


def hub_ports():
    return {
        "ZORVIN_HUB_PORT": str(free_port()),
        "ZORVIN_PG_PORT": str(free_port()),
        "ZORVIN_API_PORT": str(free_port()),
        "ZORVIN_WEB_PORT": str(free_port()),
        "ZORVIN_REST_PORT": str(free_port()),
    }


class Harness:
    """The stage harness running as the hub user until stopped."""

    def __init__(self, tree, data, stages, env=None, cwd=None):
        self.log_path = os.path.join(os.path.dirname(data), f"harness-{time.monotonic_ns()}.log")
        self.env = dict(os.environ)
        for name, value in (env or {}).items():
            # None removes an inherited variable.
            if value is None:
                self.env.pop(name, None)
            else:
                self.env[name] = value
        self.env.update(ZORVIN_ROOT=tree, ZORVIN_DATA=data, PYTHONDONTWRITEBYTECODE="1")
        with open(self.log_path, "wb") as log:
            self.process = start_process(
                as_hub_user([harness_binary()] + list(stages)),
                env=self.env, cwd=cwd or os.path.dirname(data), stdout=log, stderr=subprocess.STDOUT,
            )

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as log:
            return log.read()

    def wait_ready(self):
        """"ready", or the harness's failure line; the log when neither came."""
        deadline = time.monotonic() + STAGE_LIMIT_SECONDS
        while time.monotonic() < deadline:
            text = self.log()
            for line in text.splitlines():
                if line == "ready" or (line.startswith("stage ") and " failed: " in line):
                    return line
            if self.process.poll() is not None and "ready" not in text:
                return text
            time.sleep(POLL_SECONDS)
        return "timed out: " + self.log()

    def stage_times(self):
        times = {}
        for line in self.log().splitlines():
            parts = line.split(" ")
            if len(parts) == 4 and parts[0] == "stage" and parts[2] == "ok":
                times[parts[1]] = int(parts[3])
        return times

    def stop(self):
        return stop_process(self.process, signal.SIGINT, 30)


def request(url, method="GET", body=None, headers=None):
    """(status, headers, body bytes) of one HTTP request to a URL on this
    computer; a dict or list body is sent as JSON."""
    parts = urllib.parse.urlsplit(url)
    assert parts.hostname == "127.0.0.1", url
    headers = dict(headers or {})
    if isinstance(body, (dict, list)):
        body = json.dumps(body).encode("utf-8")
        headers["Content-Type"] = "application/json"
    target = parts.path or "/"
    if parts.query:
        target += "?" + parts.query
    response, data = http_request(parts.port, method, target, headers, body,
                                  timeout=SERVICE_REQUEST_TIMEOUT_SECONDS)
    return response.status, response.headers, data


def request_json(url, method="GET", body=None, headers=None):
    status, _, payload = request(url, method, body, headers)
    return status, json.loads(payload) if payload else None


def session_cookie(session):
    """The clinic session cookie's value as the desk page writes it."""
    raw = json.dumps(session).encode("utf-8")
    return urllib.parse.quote("base64-" + base64.urlsafe_b64encode(raw).decode("ascii").rstrip("="), safe="")


def cookie_pieces(encoded, size):
    """The URI-encoded value cut into pieces of at most size characters, never
    inside a percent escape, as the desk page cuts a long session."""
    pieces, at = [], 0
    while at < len(encoded):
        end = min(at + size, len(encoded))
        escape = encoded.rfind("%", at, end)
        if escape >= 0 and escape > end - 3 and end < len(encoded):
            end = escape
        pieces.append(encoded[at:end])
        at = end
    return pieces


def seed_clinic(pg_port, secret, clinic, doctor, staff):
    """Runs the backend's seeding command; gives {email: password}."""
    dsn = f"postgresql://postgres:{urllib.parse.quote(secret, safe='')}@127.0.0.1:{pg_port}/zorvin"
    result = subprocess.run(
        [SYSTEM_PYTHON, "-m", "app.seed", "--clinic", clinic, "--doctor", doctor, "--staff", staff],
        cwd=os.path.join(SAMPLE_APP, "backend"),
        env=dict(os.environ, ZORVIN_DB_DSN=dsn, PYTHONDONTWRITEBYTECODE="1"),
        capture_output=True, text=True, check=True,
    )
    accounts = {}
    for line in result.stdout.splitlines():
        parts = line.split()
        if len(parts) == 2 and "@" in parts[0]:
            accounts[parts[0]] = parts[1]
    return accounts


def wait_for(predicate, limit, what, poll=0.25, process=None, log_path=None):
    """The predicate's first true value within limit seconds. With the process
    that should bring it, fails as soon as that process has ended, with the
    last lines of its log, rather than waiting out the limit."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        ended = process is not None and process.poll() is not None
        value = predicate()
        if value:
            return value
        if ended:
            raise AssertionError(f"{what}: the process ended with status {process.returncode} before that"
                                 + log_tail(log_path))
        time.sleep(poll)
    raise AssertionError(f"timed out waiting for {what}" + log_tail(log_path))


def log_tail(log_path, lines=LOG_TAIL_LINES):
    """The last lines of a log, as text to add to a failure message."""
    if not log_path:
        return ""
    try:
        with open(log_path, encoding="utf-8", errors="replace") as log:
            tail = log.read().splitlines()[-lines:]
    except OSError as error:
        return f"; its log could not be read: {error}"
    return "; the last lines of its log:\n" + "\n".join(tail)


def desk_status(hub):
    """The hub's status document, or None while it does not answer."""
    try:
        status, body = request_json(f"{hub}/desk/status")
    except OSError:
        return None
    return body if status == 200 else None

# How long a whole hub may take to reach "running" on a busy computer, and to
# stop.
HUB_START_LIMIT_SECONDS = 240
HUB_STOP_LIMIT_SECONDS = 30


class ClinicHub:
    """"zorvin-hub run" as the hub user on an installation tree, with its own
    data directory and ports; started by start(), again on the same ones after
    a stop or a kill. Ops events go to a closed local port, never to the
    vendor, so that each one lands in the pending file at once."""

    def __init__(self, root, tree, data=None, start_limit=HUB_START_LIMIT_SECONDS):
        self.root = root
        self.tree = tree
        self.data = data or os.path.join(root, "data")
        self.start_limit = start_limit
        self.ports = hub_ports()
        self.url = f"http://127.0.0.1:{self.ports['ZORVIN_HUB_PORT']}"
        self.env = dict(os.environ, ZORVIN_ROOT=tree, ZORVIN_DATA=self.data, ZORVIN_NO_WINDOW="1",
                        ZORVIN_CLOUD_API_URL=f"http://127.0.0.1:{free_port()}",
                        PYTHONDONTWRITEBYTECODE="1", **self.ports)
        self.runs = 0
        self.process = None
        self.log_path = None
        # A command the hub runs under (prlimit, say), before the switch of user.
        self.prefix = []

    def start(self):
        """Starts the hub; the time it was started at (time.monotonic)."""
        self.runs += 1
        self.log_path = os.path.join(self.root, f"hub-{self.runs}.log")
        with open(self.log_path, "wb") as log:
            self.process = start_process(self.prefix + as_hub_user([hub_binary(), "run"]), env=self.env,
                                         cwd=self.root,
                                         stdout=log, stderr=subprocess.STDOUT)
        return time.monotonic()

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as log:
            return log.read()

    def status(self):
        return desk_status(self.url)

    def phase(self, wanted):
        """The desk's status while it shows the phase, else None."""
        status = self.status()
        return status if status and status["phase"] == wanted else None

    def wait_running(self):
        """The desk's status once it shows "running", or True when the hub ended first."""
        return wait_for(lambda: self.phase("running") or self.process.poll() is not None,
                        self.start_limit, "running")

    def wait_phase(self, phase):
        """The desk's status once it shows the phase; fails with the log when
        the hub ends or the phase does not come."""
        def reached():
            assert self.process.poll() is None, self.log()
            return self.phase(phase)

        try:
            return wait_for(reached, self.start_limit, f'the desk phase "{phase}"', poll=0.1)
        except AssertionError as error:
            raise AssertionError(f"{error}; desk {self.status()}; log:\n{self.log()}") from None

    def stop(self, number=signal.SIGTERM):
        """Sends the signal; the exit status."""
        return stop_process(self.process, number, HUB_STOP_LIMIT_SECONDS)

    def listeners(self, port):
        """Process ids listening on the TCP port, as lsof sees them."""
        found = subprocess.run(["lsof", "-nP", "-t", f"-iTCP:{port}", "-sTCP:LISTEN"],
                               capture_output=True, text=True)
        return {int(pid) for pid in found.stdout.split()}

    def listener(self, port_name):
        """The process listening on the service's port, or None."""
        return min(self.listeners(self.ports[port_name]), default=None)

    def postmaster(self):
        """The server process that the lock file names; None while the database
        restarts and the file is gone or not yet written whole."""
        try:
            with open(os.path.join(self.data, "pg", "postmaster.pid"), encoding="utf-8") as pid_file:
                return int(pid_file.readline())
        except (FileNotFoundError, ValueError):
            return None

    def events(self, name):
        """The ops events of that name kept in the pending file, oldest first."""
        path = os.path.join(self.data, "pending-ops.jsonl")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            found = [json.loads(line) for line in f if line.strip()]
        return [event for event in found if event["event"] == name]



def processes_mentioning(text):
    """Process ids whose command line names the text (our trees are unique)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                if text.encode() in cmdline.read():
                    found.append(int(pid))
        except OSError:
            continue
    return found
