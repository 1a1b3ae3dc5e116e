"""The login item: "install" writes the launch agent file and loads it with
launchctl, "uninstall" unloads it and deletes the file. A recording launchctl
stand-in on PATH takes the place of the system's."""

import json
import os
import plistlib
import shutil
import stat

import pytest

from conftest import hub_binary, run_hub

INSTALLED = "installed and started (login item)\n"

# Appends its arguments as one JSON line to $LAUNCHCTL_RECORD. "bootout" fails
# the way it does when nothing is loaded; the sub-command named in
# $LAUNCHCTL_FAIL fails as well. Every call writes to both of its streams, so
# the tests see where the hub sends them.
LAUNCHCTL_STAND_IN = """#!/usr/bin/python3
import json, os, sys
with open(os.environ["LAUNCHCTL_RECORD"], "a") as record:
    record.write(json.dumps(sys.argv[1:]) + "\\n")
command = sys.argv[1]
print("stand-in " + command + " out")
print("stand-in " + command + " err", file=sys.stderr)
if command == "bootout":
    print("Boot-out failed: 3: No such process", file=sys.stderr)
    sys.exit(3)
if command == os.environ.get("LAUNCHCTL_FAIL"):
    print("Bootstrap failed: 5: Input/output error", file=sys.stderr)
    sys.exit(5)
"""


def agent_text(executable):
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" '
        '"http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n'
        '<plist version="1.0"><dict>\n'
        "  <key>Label</key><string>com.zorvin.hub</string>\n"
        f"  <key>ProgramArguments</key><array><string>{executable}</string>"
        "<string>run</string></array>\n"
        "  <key>RunAtLoad</key><true/>\n"
        "  <key>KeepAlive</key><true/>\n"
        "</dict></plist>\n"
    )


class Clinic:
    """A home directory, the launchctl stand-in and what it recorded."""

    def __init__(self, root):
        self.root = root
        self.home = os.path.join(root, "home")
        os.mkdir(self.home)
        tools = os.path.join(root, "tools")
        os.mkdir(tools)
        launchctl = os.path.join(tools, "launchctl")
        with open(launchctl, "w") as f:
            f.write(LAUNCHCTL_STAND_IN)
        os.chmod(launchctl, 0o755)
        self.record = os.path.join(root, "launchctl.jsonl")
        self.plist = os.path.join(self.home, "Library", "LaunchAgents", "com.zorvin.hub.plist")
        self.domain = f"gui/{os.getuid()}"
        self.env = {
            "PATH": tools + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "LAUNCHCTL_RECORD": self.record,
        }

    def hub(self, *args, executable=None, **env):
        return run_hub(list(args), env={**self.env, **env}, executable=executable, cwd=self.root)

    def calls(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return [json.loads(line) for line in f]

    def launchctl_calls(self, *subcommands, plist=None):
        return [[sub, self.domain, plist or self.plist] for sub in subcommands]

    def agent_bytes(self):
        with open(self.plist, "rb") as f:
            return f.read()


@pytest.fixture
def clinic(tmp_path):
    return Clinic(str(tmp_path))


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_install_writes_the_agent_and_loads_it_again_on_every_install(clinic):
    executable = os.path.realpath(hub_binary())
    for round_number in (1, 2):
        done = clinic.hub("install")
        assert (done.returncode, done.stdout, done.stderr) == (
            0,
            "stand-in bootstrap out\n" + INSTALLED,
            "stand-in bootstrap err\n",
        ), round_number
        assert clinic.agent_bytes() == agent_text(executable).encode()
        assert clinic.calls() == clinic.launchctl_calls("bootout", "bootstrap") * round_number

    assert plistlib.loads(clinic.agent_bytes()) == {
        "Label": "com.zorvin.hub",
        "ProgramArguments": [executable, "run"],
        "RunAtLoad": True,
        "KeepAlive": True,
    }
    mask = current_umask()
    assert stat.S_IMODE(os.stat(clinic.plist).st_mode) == 0o644 & ~mask
    for folder in ("Library", "Library/LaunchAgents"):
        assert stat.S_IMODE(os.stat(os.path.join(clinic.home, folder)).st_mode) == 0o755 & ~mask


def hub_link(root):
    link = os.path.join(root, "bin", "zorvin-hub")
    os.makedirs(os.path.dirname(link))
    os.symlink(hub_binary(), link)
    return link, os.path.realpath(hub_binary())


def hub_copy_in(folder):
    def place(root):
        target = os.path.join(root, folder, "zorvin-hub")
        os.makedirs(os.path.dirname(target))
        shutil.copy2(hub_binary(), target)
        return target, target

    return place


def xml_escaped(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


@pytest.mark.parametrize(
    "place_hub",
    [hub_link, hub_copy_in("Zorvin Hub.app/Contents/MacOS"), hub_copy_in("R&D <hub>")],
    ids=["symbolic link", "spaces", "markup characters"],
)
def test_the_agent_names_the_resolved_executable(clinic, place_hub):
    started_as, executable = place_hub(clinic.root)

    done = clinic.hub("install", executable=started_as)

    assert (done.returncode, done.stdout) == (0, "stand-in bootstrap out\n" + INSTALLED), done.stderr
    # A path without markup characters is written exactly as it is.
    assert clinic.agent_bytes() == agent_text(xml_escaped(executable)).encode()
    assert plistlib.loads(clinic.agent_bytes())["ProgramArguments"] == [executable, "run"]


def test_failed_bootstrap_keeps_the_file_for_uninstall(clinic):
    done = clinic.hub("install", LAUNCHCTL_FAIL="bootstrap")
    assert (done.returncode, done.stdout, done.stderr) == (
        1,
        "stand-in bootstrap out\n",
        "stand-in bootstrap err\nBootstrap failed: 5: Input/output error\nexit status 5\n",
    )
    assert os.path.isfile(clinic.plist)

    done = clinic.hub("uninstall")
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    assert not os.path.exists(clinic.plist)
    assert clinic.calls() == clinic.launchctl_calls("bootout", "bootstrap", "bootout")

    done = clinic.hub("uninstall")
    assert (done.returncode, done.stdout, done.stderr) == (
        1,
        "",
        f"remove {clinic.plist}: No such file or directory\n",
    )
    assert clinic.calls() == clinic.launchctl_calls("bootout", "bootstrap", "bootout", "bootout")


def test_install_failures_before_bootstrap(clinic):
    # No launchctl on the search path: the agent file is written, loading fails.
    done = clinic.hub("install", PATH=os.path.join(clinic.root, "nowhere"))
    assert (done.returncode, done.stdout, done.stderr) == (
        1,
        "",
        "launchctl: No such file or directory\n",
    )
    assert os.path.isfile(clinic.plist)
    shutil.rmtree(os.path.join(clinic.home, "Library"))

    # A file where the Library folder belongs.
    library = os.path.join(clinic.home, "Library")
    open(library, "w").close()
    done = clinic.hub("install")
    assert (done.returncode, done.stdout, done.stderr) == (
        1,
        "",
        f"mkdir {library}: Not a directory\n",
    )
    assert clinic.calls() == []


def test_without_home_the_agent_lies_below_the_working_directory(clinic):
    env = dict(clinic.env)
    del env["HOME"]
    done = run_hub(["install"], env=env, cwd=clinic.root)

    relative = "Library/LaunchAgents/com.zorvin.hub.plist"
    assert (done.returncode, done.stdout) == (0, "stand-in bootstrap out\n" + INSTALLED), done.stderr
    assert os.path.isfile(os.path.join(clinic.root, relative))
    assert clinic.calls() == clinic.launchctl_calls("bootout", "bootstrap", plist=relative)
