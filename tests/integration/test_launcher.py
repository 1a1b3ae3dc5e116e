"""The self-extracting launch of the built program: a copy of the hub with an
installation tree appended by tools/append-payload, started without
arguments, unpacks the tree once into the user's cache and runs from there.

The launcher always probes 127.0.0.1:8080 and serves its page on 8799: see
launcher_support for how these tests share them."""

import hashlib
import io
import json
import os
import stat
import subprocess
import time
import urllib.request
import zipfile

import pytest

from conftest import end_process, free_port, hub_binary, run_to_end, start_process
from launcher_support import fixed_ports  # noqa: F401 (a fixture)

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def make_tree(root):
    for path, content, mode in [
        ("pgsql/bin/pg_ctl", "#!/bin/sh\nexit 0\n", 0o755),
        ("bin/postgrest", "stand-in\n", 0o755),
        ("backend/app/main.py", "app = None\n", 0o644),
    ]:
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(content)
        os.chmod(full, mode)
    os.symlink("../bin/postgrest", os.path.join(root, "pgsql", "postgrest-link"))


def payload_identifier(executable):
    with open(executable, "rb") as f:
        data = f.read()
    offset = int.from_bytes(data[-40:-32], "little")
    zip_bytes = data[offset:-40]
    assert zip_bytes[:2] == b"PK"
    assert data[-32:] == hashlib.sha256(zip_bytes).digest()
    return data[-32:]


def opened(tmp_path):
    """What the recording `open` stand-in was asked to open, in order."""
    record = tmp_path / "opened"
    return record.read_text().splitlines() if record.exists() else []


@pytest.fixture
def launch_env(tmp_path):
    # The status window goes through `open`; a stand-in records it.
    stand_ins = tmp_path / "bin"
    stand_ins.mkdir()
    (stand_ins / "open").write_text(f'#!/bin/sh\necho "$@" >> "{tmp_path / "opened"}"\n')
    (stand_ins / "open").chmod(0o755)
    env = {
        "PATH": str(stand_ins) + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(tmp_path / "home"),
        "LOCALAPPDATA": str(tmp_path / "cache"),
        "TMPDIR": str(tmp_path / "tmp"),
        # Should the hub start, it stays off the default ports.
        "ZORVIN_HUB_PORT": str(free_port()),
        "ZORVIN_PG_PORT": str(free_port()),
        "ZORVIN_API_PORT": str(free_port()),
        "ZORVIN_WEB_PORT": str(free_port()),
        "ZORVIN_REST_PORT": str(free_port()),
    }
    for name in ("home", "cache", "tmp"):
        (tmp_path / name).mkdir()
    return env


def corrupt_crc(executable, name):
    """Flips the stored CRC-32 of one entry, in its local and central headers."""
    with open(executable, "r+b") as f:
        data = bytearray(f.read())
        offset = int.from_bytes(data[-40:-32], "little")
        start = data.find(name, offset)
        while start != -1:
            for signature, header, crc_at in ((b"PK\x03\x04", 30, 14), (b"PK\x01\x02", 46, 16)):
                if data[start - header : start - header + 4] == signature:
                    data[start - header + crc_at] ^= 0xFF
            start = data.find(name, start + 1)
        f.seek(0)
        f.write(data)


def build_payload(tmp_path):
    tree = tmp_path / "tree"
    make_tree(str(tree))
    executable = str(tmp_path / "zorvin-hub-payload")
    subprocess.run([os.path.join(REPO, "tools", "append-payload"), hub_binary(), str(tree), executable],
                   check=True, capture_output=True)
    return executable


def test_first_start_unpacks_once_and_later_starts_reuse_it(tmp_path, launch_env, fixed_ports):
    executable = build_payload(tmp_path)
    identifier = payload_identifier(executable)
    version_dir = tmp_path / "cache" / "Zorvin" / ("v-" + identifier[:6].hex())
    (tmp_path / "cache" / "Zorvin" / "v-0123456789ab").mkdir(parents=True)

    first = run_to_end([executable], 60, env=launch_env)
    assert first.returncode == 0, first.stderr
    assert (version_dir / ".payload").read_bytes() == identifier
    assert stat.S_IMODE((version_dir / "pgsql" / "bin" / "pg_ctl").stat().st_mode) == 0o755
    assert stat.S_IMODE((version_dir / "backend" / "app" / "main.py").stat().st_mode) == 0o644
    link = version_dir / "pgsql" / "postgrest-link"
    assert not link.is_symlink() and link.read_text() == "stand-in\n"
    data_dir = tmp_path / "home" / "Library" / "Application Support" / "Zorvin" / "data"
    assert (data_dir / "launch.log").exists()
    assert not (tmp_path / "cache" / "Zorvin" / "v-0123456789ab").exists()

    # The tree holds no real installation, so the hub itself fails to start:
    # the failure shows in the page that the first start opened.
    assert opened(tmp_path) == ["http://127.0.0.1:8799/"]
    assert first.stderr.endswith("\n") and first.stderr.strip()

    (version_dir / "left-by-the-first-start").write_text("")
    second = run_to_end([executable], 60, env=launch_env)
    assert second.returncode == 0, second.stderr
    assert (version_dir / "left-by-the-first-start").exists()
    # No page the second time: the failure has a page of its own.
    pages = list((tmp_path / "tmp").glob("zorvin-*.html"))
    assert len(pages) == 1
    assert opened(tmp_path)[1:] == ["file://" + str(pages[0])]


def test_an_argument_skips_the_launch(tmp_path, launch_env):
    executable = build_payload(tmp_path)
    done = run_to_end([executable, "--help"], 30, env=launch_env)
    assert (done.returncode, done.stdout, done.stderr) == (0, "zorvin-hub run | install | uninstall\n", "")
    assert not (tmp_path / "cache" / "Zorvin").exists()


def test_a_broken_payload_is_reported_and_not_marked(tmp_path, launch_env, fixed_ports):
    executable = build_payload(tmp_path)
    identifier = payload_identifier(executable)
    corrupt_crc(executable, b"bin/postgrest")
    launch = start_process([executable], env=launch_env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
    try:
        # The page shows the failure during the launcher's pause.
        failed = ""
        deadline = time.monotonic() + 30
        while not failed and time.monotonic() < deadline and launch.poll() is None:
            try:
                with urllib.request.urlopen("http://127.0.0.1:8799/progress", timeout=1) as answer:
                    failed = json.load(answer)["failed"]
            except (OSError, ValueError):
                time.sleep(0.05)
        assert failed == "تعذّر التشغيل. أغلق النافذة وحاول مرة أخرى."
        stdout, stderr = launch.communicate(timeout=60)
    finally:
        end_process(launch, grace=0)
    done = subprocess.CompletedProcess(launch.args, launch.returncode, stdout, stderr)
    assert done.returncode == 0
    assert done.stderr.splitlines()[-1] == "read bin/postgrest: CRC error"
    version_dir = tmp_path / "cache" / "Zorvin" / ("v-" + identifier[:6].hex())
    assert not (version_dir / ".payload").exists()
    assert (version_dir / "backend" / "app" / "main.py").exists()
    assert opened(tmp_path) == ["http://127.0.0.1:8799/"]
    assert not list((tmp_path / "tmp").glob("zorvin-*.html"))
    # The build's cloud address does not resolve here: the event is kept.
    pending = tmp_path / "home" / "Library" / "Application Support" / "Zorvin" / "data" / "pending-ops.jsonl"
    events = [json.loads(line) for line in pending.read_text().splitlines()]
    assert [(e["event"], e["message"], e["detail"]) for e in events] == [
        ("launcher_failed", "read bin/postgrest: CRC error", "read bin/postgrest: CRC error")
    ]


@pytest.mark.parametrize("links, refused, reason", [
    ({"pgsql/up": ".."}, "pgsql/up", "symbolic link loop"),
    ({"pgsql/self": "../pgsql"}, "pgsql/self", "symbolic link loop"),
    ({"bin/a": "b", "bin/b": "a"}, "bin/a", "symbolic link loop"),
    ({"bin/passwd": "/etc/passwd"}, "bin/passwd", "symbolic link points outside the tree, to /etc/passwd"),
    ({"backend/etc": "../../outside"}, "backend/etc", "symbolic link points outside the tree, to {outside}"),
])
def test_append_payload_refuses_loops_and_links_out_of_the_tree(tmp_path, links, refused, reason):
    tree = tmp_path / "tree"
    make_tree(str(tree))
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret").write_text("not for the payload\n")
    for link, target in links.items():
        os.symlink(target, tree / link)
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    done = subprocess.run([os.path.join(REPO, "tools", "append-payload"), hub_binary(), str(tree),
                           str(out_dir / "zorvin-hub-payload")], capture_output=True, text=True)
    assert done.returncode != 0
    assert done.stderr == f"append-payload: {tree / refused}: {reason.format(outside=os.path.realpath(outside))}\n"
    assert list(out_dir.iterdir()) == []


def test_append_payload_stores_links_inside_the_tree_as_their_targets(tmp_path):
    tree = tmp_path / "tree"
    make_tree(str(tree))
    os.symlink("../backend", tree / "pgsql" / "backend-copy")
    executable = str(tmp_path / "zorvin-hub-payload")
    subprocess.run([os.path.join(REPO, "tools", "append-payload"), hub_binary(), str(tree), executable],
                   check=True, capture_output=True)
    with open(executable, "rb") as f:
        data = f.read()
    offset = int.from_bytes(data[-40:-32], "little")
    with zipfile.ZipFile(io.BytesIO(data[offset:-40])) as archive:
        assert archive.read("pgsql/postgrest-link") == b"stand-in\n"
        assert archive.read("pgsql/backend-copy/app/main.py") == b"app = None\n"
        assert not any(stat.S_ISLNK(info.external_attr >> 16) for info in archive.infolist())
