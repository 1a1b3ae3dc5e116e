"""The API and web services as their programs receive them: command line,
working directory and environment (in order, as the child's /proc shows it),
recorded by stand-in programs that then serve the port, started through the
stage harness exactly as the start sequence starts them."""

import json
import os

import pytest

from conftest import remove_tree, temp_dir
from services_support import Harness, hub_ports, make_tree, write_script

# Records what it was started with, then serves the port it was given (after
# "--port", else $PORT) until interrupted. Runs directly from its "#!" line so
# that the environment reaches it in the order the hub built it.
PY_RECORDER = """#!/usr/bin/python3
import json, os, socket, sys
argv = sys.argv[1:]
port = int(argv[argv.index("--port") + 1]) if "--port" in argv else int(os.environ["PORT"])
with open("/proc/self/environ", "rb") as f:
    environ = [e.decode() for e in f.read().split(b"\\0") if e]
with open(RECORD, "w") as out:
    json.dump({"program": sys.argv[0], "argv": argv, "cwd": os.getcwd(), "environ": environ}, out)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port))
s.listen()
try:
    while True:
        s.accept()[0].close()
except KeyboardInterrupt:
    pass
"""

JS_RECORDER = """#!/usr/bin/node
const fs = require("node:fs"), net = require("node:net");
const argv = process.argv.slice(2);
const port = argv.includes("--port") ? Number(argv[argv.indexOf("--port") + 1]) : Number(process.env.PORT);
const environ = fs.readFileSync("/proc/self/environ", "utf8").split("\\0").filter(Boolean);
fs.writeFileSync(RECORD, JSON.stringify({ program: __filename, argv, cwd: process.cwd(), environ }));
const server = net.createServer((c) => c.end()).listen(port, "127.0.0.1");
process.on("SIGINT", () => process.exit(0));
"""


@pytest.fixture
def tree_dir():
    root = temp_dir("zorvin-svc-")
    yield root
    remove_tree(root)


def recorder(path, language, record):
    text = PY_RECORDER if language == "py" else JS_RECORDER
    return write_script(path, text.replace("RECORD", json.dumps(record), 1))


def run_stage(root, stage, env):
    tree = os.path.join(root, "tree")
    harness = Harness(tree, os.path.join(root, "data"), [stage], env=env)
    try:
        outcome = harness.wait_ready()
    finally:
        harness.stop()
    return outcome, harness


def recorded(path):
    with open(path, encoding="utf-8") as record:
        return json.load(record)


def backend_tree(root):
    tree = make_tree(root, backend=False, python=False)
    record = os.path.join(root, "api.json")
    recorder(os.path.join(tree, "python", "bin", "python3"), "py", record)
    return tree, record


def test_backend_receives_its_entries_in_order(tree_dir):
    tree, record = backend_tree(tree_dir)
    ports = hub_ports()
    env = dict(ports, PYTHONPATH="/inherited", PORT="1", ZORVIN_CLOUD_API_URL="https://ops.test",
               ZORVIN_HUB_HOST=None)
    outcome, _ = run_stage(tree_dir, "api", env)
    assert outcome == "ready"

    seen = recorded(record)
    hub, api, pg = ports["ZORVIN_HUB_PORT"], ports["ZORVIN_API_PORT"], ports["ZORVIN_PG_PORT"]
    backend = os.path.join(tree, "backend")
    # No seal stage ran, so the secret is empty here.
    assert seen["environ"][-17:] == [
        "ZORVIN_MODE=hub",
        f"SUPABASE_URL=http://127.0.0.1:{hub}",
        f"ZORVIN_DB_DSN=postgresql://postgres:@127.0.0.1:{pg}/zorvin",
        f"ZORVIN_JWT_PRIVATE_KEY_FILE={tree_dir}/data/jwt.pem",
        f"ZORVIN_FILES_DIR={tree_dir}/data/files",
        "ZORVIN_CLOUD_SUPABASE_URL=",
        "ZORVIN_CLOUD_ANON_KEY=",
        "ZORVIN_CLOUD_API_URL=https://ops.test",
        f"PYTHONPATH={backend}/vendor",
        "PYTHONNOUSERSITE=1",
        "PYTHONDONTWRITEBYTECODE=1",
        "PYTHONUTF8=1",
        "ZORVIN_APP_VERSION=2026.11.30.1",
        "ZORVIN_HUB_HOST=",
        f"ZORVIN_HUB_PORT={hub}",
        f"CORS_ORIGINS=http://127.0.0.1:{hub},http://localhost:{hub}",
        f"PORT={api}",
    ]
    names = [entry.split("=", 1)[0] for entry in seen["environ"]]
    assert names.count("PYTHONPATH") == 1 and names.count("PORT") == 1
    path = next(e for e in seen["environ"] if e.startswith("PATH="))
    assert path.startswith(f"PATH={tree}/pgsql/bin:{tree}/python/bin:")
    assert seen["argv"] == ["-m", "uvicorn", "app.main:app", "--host", "127.0.0.1", "--port", api]
    assert seen["cwd"] == backend
    assert not os.path.exists(os.path.join(tree_dir, "data", "files"))


def test_backend_cloud_settings_from_dot_env(tree_dir):
    tree, record = backend_tree(tree_dir)
    write_script(
        os.path.join(tree, "backend", ".env"),
        "# cloud\nNEXT_PUBLIC_SUPABASE_URL=\"https://cloud.test\"\nSUPABASE_ANON_KEY=\n"
        "NEXT_PUBLIC_SUPABASE_ANON_KEY='anon-from-file'\n",
    )
    env = dict(hub_ports(), ZORVIN_CLOUD_SUPABASE_URL="https://env.test", ZORVIN_CLOUD_ANON_KEY="env-key",
               ZORVIN_HUB_HOST="clinic-host")
    outcome, _ = run_stage(tree_dir, "api", env)
    assert outcome == "ready"
    entries = recorded(record)["environ"]
    assert "ZORVIN_CLOUD_SUPABASE_URL=https://cloud.test" in entries
    assert "ZORVIN_CLOUD_ANON_KEY=anon-from-file" in entries
    assert "ZORVIN_HUB_HOST=clinic-host" in entries


def test_backend_that_exits_fails_the_stage(tree_dir):
    tree = make_tree(tree_dir, backend=False, python=False)
    write_script(os.path.join(tree, "python", "bin", "python3"), "#!/bin/sh\nexit 3\n")
    ports = hub_ports()
    outcome, harness = run_stage(tree_dir, "api", ports)
    assert outcome == f"stage api failed: python3 stopped while starting on port {ports['ZORVIN_API_PORT']}"
    assert harness.process.returncode == 1


def web_tree(root, builds):
    """A tree whose frontend has recording servers at the given build paths."""
    tree = make_tree(root, frontend=False)
    records = {}
    for build in builds:
        records[build] = os.path.join(root, build.replace("/", "_") + ".json")
        recorder(os.path.join(tree, "frontend", build, "server.js"), "js", records[build])
    return tree, records


def test_web_standalone_order_and_environment(tree_dir):
    tree, records = web_tree(tree_dir, ["standalone", ".next-hub/standalone", ".next/standalone"])
    ports = hub_ports()
    env = dict(ports, PORT="1", HOSTNAME="elsewhere", ZORVIN_HUB_DEV="true")
    outcome, harness = run_stage(tree_dir, "web", env)
    assert outcome == "ready"
    assert not os.path.exists(records[".next-hub/standalone"])
    assert not os.path.exists(records[".next/standalone"])
    seen = recorded(records["standalone"])
    assert seen["argv"] == []  # node server.js: the script is node's argv[1]
    assert seen["program"] == os.path.join(tree, "frontend", "standalone", "server.js")
    assert seen["cwd"] == os.path.join(tree, "frontend", "standalone")
    hub, web = ports["ZORVIN_HUB_PORT"], ports["ZORVIN_WEB_PORT"]
    assert seen["environ"][-5:] == [
        "NEXT_PUBLIC_ZORVIN_HUB=1",
        "NEXT_PUBLIC_API_URL=/api",
        f"ZORVIN_INTERNAL_ORIGIN=http://127.0.0.1:{hub}",
        f"PORT={web}",
        "HOSTNAME=127.0.0.1",
    ]
    # The whole environment of the hub, PATH unchanged (not the database tools' one).
    assert f"PATH={harness.env['PATH']}" in seen["environ"]
    assert not any(e.startswith("DYLD_LIBRARY_PATH=") for e in seen["environ"])


def test_web_next_build_when_no_standalone_directory(tree_dir):
    tree, records = web_tree(tree_dir, [".next/standalone"])
    outcome, _ = run_stage(tree_dir, "web", hub_ports())
    assert outcome == "ready"
    assert recorded(records[".next/standalone"])["cwd"] == os.path.join(tree, "frontend", ".next", "standalone")


def test_web_bundled_node_runs_the_server(tree_dir):
    tree, records = web_tree(tree_dir, ["standalone"])
    node_record = os.path.join(tree_dir, "node.json")
    recorder(os.path.join(tree, "node", "bin", "node"), "py", node_record)
    outcome, _ = run_stage(tree_dir, "web", hub_ports())
    assert outcome == "ready"
    seen = recorded(node_record)
    assert seen["argv"] == ["server.js"]
    assert seen["cwd"] == os.path.join(tree, "frontend", "standalone")
    assert not os.path.exists(records["standalone"])


@pytest.mark.parametrize("dev, standalone", [("1", True), ("", False)])
def test_web_development_mode_runs_npm(tree_dir, dev, standalone):
    tree, records = web_tree(tree_dir, ["standalone"] if standalone else [])
    npm_record = os.path.join(tree_dir, "npm.json")
    tools = os.path.join(tree_dir, "tools")
    recorder(os.path.join(tools, "npm"), "js", npm_record)
    ports = hub_ports()
    env = dict(ports, ZORVIN_HUB_DEV=dev, PATH=tools + ":" + os.environ["PATH"])
    outcome, _ = run_stage(tree_dir, "web", env)
    assert outcome == "ready"
    seen = recorded(npm_record)
    assert seen["argv"] == ["run", "dev", "--", "--port", ports["ZORVIN_WEB_PORT"], "--hostname", "127.0.0.1"]
    assert seen["cwd"] == os.path.join(tree, "frontend")
    assert all(not os.path.exists(record) for record in records.values())
