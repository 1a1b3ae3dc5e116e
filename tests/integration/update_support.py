"""Pieces of the updater's process tests: a loopback feed server, signed
archives, and a hub laid out as an application bundle with recording
stand-ins for the services, pg_ctl and `open`."""

import glob
import http.server
import json
import os
import shutil
import signal
import stat
import subprocess
import threading
import time
import zipfile

from conftest import hub_binary, run_to_end

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIGN_UPDATE = os.path.join(REPO, "tools", "sign-update")
TEST_KEY = os.path.join(REPO, "tests", "fixtures", "update", "test-key.pem")

DOWNLOAD_FAILED = "تعذّر تنزيل التحديث. سيُحاول Zorvin مرة أخرى."
PREPARE_FAILED = "تعذّر تجهيز التحديث."
INSTALL_FAILED = "تعذّر تثبيت التحديث."
DOWNLOADING = "جاري تنزيل التحديث. بيانات العيادة تبقى، وسيُعاد تشغيل Zorvin بعد لحظات."


def hub_binary_with_test_key():
    """zorvin-hub's entry point trusting the test update key; built for the tests only."""
    path = os.environ.get("ZORVIN_HUB_TEST_KEY_BIN")
    if not path:
        raise RuntimeError("ZORVIN_HUB_TEST_KEY_BIN is not set; run the tests through ctest")
    return path


def public_test_key():
    with open(os.path.join(REPO, "tests", "fixtures", "update", "test-key.pub")) as f:
        return f.read().strip()


def driver_binary():
    """The program that plays a running hub; it is built beside the hub."""
    return os.path.join(os.path.dirname(hub_binary()), "zorvin-update-driver")


class FeedServer:
    """A loopback HTTP server answering GETs from a table of paths (404 for the
    rest) and recording each request's path and time."""

    def __init__(self):
        self.routes = {}
        self.requests = []
        self.watchers = {}
        self.notes = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append((self.path, time.time()))
                if self.path in server.watchers:
                    server.notes.append(server.watchers[self.path]())
                status, headers, body = server.routes.get(self.path, (404, {}, b"missing\n"))
                if callable(body):
                    return body(self)
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, args=(0.05,), daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()

    def url(self, path):
        return f"http://127.0.0.1:{self.httpd.server_address[1]}{path}"

    def serve(self, path, body, status=200):
        self.routes[path] = (status, {}, body.encode() if isinstance(body, str) else body)

    def serve_endless(self, path):
        """A 200 answer without a length whose body never ends; records how much was sent."""
        def stream(handler):
            handler.send_response(200)
            handler.end_headers()
            chunk = b"\0" * 65536
            sent = 0
            try:
                while True:
                    handler.wfile.write(chunk)
                    sent += len(chunk)
            except (BrokenPipeError, ConnectionResetError):
                self.sent[path] = sent
        self.sent = {}
        self.routes[path] = (200, {}, stream)

    def serve_announcing(self, path, length):
        """A 200 answer that announces `length` bytes and sends a few before closing."""
        def stream(handler):
            handler.send_response(200)
            handler.send_header("Content-Length", str(length))
            handler.end_headers()
            try:
                handler.wfile.write(b"PK\3\4")
            except (BrokenPipeError, ConnectionResetError):
                pass
        self.routes[path] = (200, {}, stream)

    def redirect(self, path, location):
        self.routes[path] = (302, {"Location": location}, b"")

    def watch(self, path, probe):
        """Calls probe on each request for path before answering; keeps its result in notes."""
        self.watchers[path] = probe

    def asked(self, path):
        return [t for p, t in self.requests if p == path]


def sign(path, version="2026.12", platform="darwin_amd64"):
    """The signature of the archive offered as the version for the platform, made
    with the vendor's tool and the test key."""
    out = subprocess.run([SIGN_UPDATE, "sign", TEST_KEY, version, path, platform], check=True,
                         capture_output=True, text=True)
    return out.stdout.strip()


def manifest(version, archive, download):
    out = subprocess.run([SIGN_UPDATE, "manifest", TEST_KEY, version, archive, download],
                         check=True, capture_output=True, text=True)
    return out.stdout


def write_archive(path, entries):
    """entries: (name, content, unix mode) tuples; a name ending in "/" is a folder."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, content, mode in entries:
            info = zipfile.ZipInfo(name)
            info.create_system = 3
            info.external_attr = mode << 16
            archive.writestr(info, content)
    return path


def new_app_archive(path, marker="new"):
    return write_archive(path, [
        ("Zorvin.app/", "", 0o040755),
        ("Zorvin.app/Contents/MacOS/Zorvin", "#!/bin/sh\necho new\n", 0o100755),
        ("Zorvin.app/Contents/Resources/marker", marker, 0o100644),
    ])


def make_executable(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return path


class BundledHub:
    """The driver copied to <root>/Applications/Zorvin.app/Contents/MacOS/Zorvin,
    with HOME, the temporary directory and the recordings under root."""

    def __init__(self, root, tmpdir=None):
        self.root = root
        self.bundle = os.path.join(root, "Applications", "Zorvin.app")
        self.program = os.path.join(self.bundle, "Contents", "MacOS", "Zorvin")
        self.tmp = tmpdir or os.path.join(root, "tmp")
        self.home = os.path.join(root, "home")
        self.bin = os.path.join(root, "bin")
        self.events = os.path.join(root, "events")
        for d in (os.path.dirname(self.program), os.path.join(self.bundle, "Contents", "Resources"),
                  self.tmp, self.home, self.bin):
            os.makedirs(d, exist_ok=True)
        shutil.copy2(driver_binary(), self.program)
        with open(os.path.join(self.bundle, "Contents", "Resources", "marker"), "w") as f:
            f.write("old")
        self.service = make_executable(os.path.join(root, "service"), f"""#!/bin/sh
trap 'echo "service stopped $(date +%s.%N)" >> {self.events}; exit 0' INT
echo "service started $(date +%s.%N)" >> {self.events}
touch "$0.ready"
while :; do sleep 0.05; done
""")
        # pg_ctl notes what the temporary directory holds when the services stop.
        self.pgctl = make_executable(os.path.join(root, "pg_ctl"), f"""#!/bin/sh
{{
  echo "pg_ctl $*"
  ls "$TMPDIR" | sed -e 's/-[^-]*$/-*/' -e 's/^/pg_ctl saw /'
  test -f "$TMPDIR"/zorvin-app-*/Zorvin.app/Contents/MacOS/Zorvin && echo "pg_ctl saw new bundle"
}} >> {self.events}
""")
        make_executable(os.path.join(self.bin, "open"), f"""#!/bin/sh
echo "open $* $(date +%s.%N) pgid $(ps -o pgid= -p $$ | tr -d ' ')" >> {self.events}
""")

    def env(self, **extra):
        env = {"PATH": f"{self.bin}:/usr/bin:/bin", "HOME": self.home, "TMPDIR": self.tmp}
        env.update(extra)
        return env

    def run(self, *args, program=None, env=None, timeout=60):
        argv = [program or self.program, "hub", self.service, self.pgctl] + list(args)
        started = time.time()
        result = run_to_end(argv, timeout, env=env or self.env())
        result.ended = time.time()
        result.started = started
        return result

    def event_lines(self):
        if not os.path.exists(self.events):
            return []
        with open(self.events) as f:
            return f.read().splitlines()

    def wait_for_event(self, prefix, timeout=8):
        deadline = time.time() + timeout
        while time.time() < deadline:
            lines = [line for line in self.event_lines() if line.startswith(prefix)]
            if lines:
                return lines[0]
            time.sleep(0.05)
        return None

    def marker(self, bundle=None):
        with open(os.path.join(bundle or self.bundle, "Contents", "Resources", "marker")) as f:
            return f.read()

    def stop_relaunch_watcher(self):
        """Ends the relaunch watcher, which would otherwise outlive the test: the
        `open` stand-in runs in its process group and records it."""
        for line in self.event_lines():
            if line.startswith("open ") and " pgid " in line:
                try:
                    os.killpg(int(line.rsplit(" ", 1)[1]), signal.SIGKILL)
                except ProcessLookupError:
                    pass

    def tmp_entries(self):
        return sorted(os.path.basename(p) for p in glob.glob(os.path.join(self.tmp, "*")))


def status_lines(stdout):
    """The desk documents that the driver printed, in order."""
    return [json.loads(line[len("status: "):]) for line in stdout.splitlines()
            if line.startswith("status: ")]
