"""The two versions of the update scenario: bundle A, installed on the mount,
holds the hub's program (the test build that trusts the test update key) and
the installation driver beside it; the signed archive of B holds the same
code linked as the next version (zorvin-hub-next-version), and resources of
its own. The installation tree stays off the mount (ZORVIN_ROOT): the bundles are
what the update exchanges."""

import os
import shutil
import stat
import subprocess
import zipfile

from powercut_support import give_to_hub_user, sync_path
from update_support import sign  # noqa: E402 (powercut_support puts it on the path)

BUNDLE = os.path.join("Applications", "Zorvin.app")
PROGRAM = os.path.join("Contents", "MacOS", "Zorvin")
DRIVER = os.path.join("Contents", "MacOS", "zorvin-install-update")
MARKER = os.path.join("Contents", "Resources", "marker")
B_FILES = 200


class Versions:
    """The programs, off the mount, stripped so that each cut copies less."""

    def __init__(self, root):
        self.root = os.path.join(root, "update-programs")
        os.makedirs(self.root, exist_ok=True)
        self.a_program = self.stripped(os.environ["ZORVIN_HUB_TEST_KEY_BIN"], "hub-a")
        self.driver = self.stripped(os.environ["ZORVIN_INSTALL_UPDATE_BIN"], "install-update")
        self.a_version = None
        self.b_version = None
        self.b_program = None
        self.archive = None
        self.signature = None

    def stripped(self, source, name):
        target = os.path.join(self.root, name)
        subprocess.run(["strip", "-o", target, source], check=True)
        os.chmod(target, 0o755)
        return target

    def make_b(self, a_version):
        """B, the test build linked as the next version, in a signed archive."""
        self.a_version = a_version
        self.b_version = os.environ["ZORVIN_HUB_NEXT_VERSION"]
        self.b_program = self.stripped(os.environ["ZORVIN_HUB_NEXT_VERSION_BIN"], "hub-b")
        self.archive = os.path.join(self.root, "b.zip")
        with zipfile.ZipFile(self.archive, "w", zipfile.ZIP_DEFLATED) as archive:
            add_file(archive, "Zorvin.app/" + PROGRAM, open(self.b_program, "rb").read(), 0o755)
            add_file(archive, "Zorvin.app/" + MARKER, b"B", 0o644)
            for n, content in b_resources().items():
                add_file(archive, f"Zorvin.app/Contents/Resources/{n}", content, 0o644)
        self.signature = sign(self.archive, version=self.b_version)
        give_to_hub_user(self.root)

    def program_bytes(self):
        return {self.a_version: open(self.a_program, "rb").read(),
                self.b_version: open(self.b_program, "rb").read()}


def b_resources():
    return {f"files/f{n}": f"resource {n}\n".encode() * (1 + n * 7 % 300) for n in range(B_FILES)}


def add_file(archive, name, content, mode):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = (mode | stat.S_IFREG) << 16
    archive.writestr(info, content, zipfile.ZIP_DEFLATED, 1)


def copy_durably(source, target):
    """A copy that a cut keeps: the test's own writes are synced too."""
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copyfile(source, target)
    shutil.copymode(source, target)
    fd = os.open(target, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def lay_out_a(mnt, versions):
    """Bundle A at the running path, nothing beside it, synced."""
    bundle = os.path.join(mnt, BUNDLE)
    for leftover in (bundle, bundle + ".previous", bundle + ".failed"):
        shutil.rmtree(leftover, ignore_errors=True)
    copy_durably(versions.a_program, os.path.join(bundle, PROGRAM))
    copy_durably(versions.driver, os.path.join(bundle, DRIVER))
    marker = os.path.join(bundle, MARKER)
    os.makedirs(os.path.dirname(marker), exist_ok=True)
    with open(marker, "wb") as f:
        f.write(b"A")
        f.flush()
        os.fsync(f.fileno())
    give_to_hub_user(os.path.dirname(bundle))
    sync_path(os.path.dirname(bundle))
    return bundle


def bundle_problems(bundle, version, versions):
    """What is wrong with the bundle at the running path for the version its
    desk shows: a program other than that version's, a missing marker, B's
    resources incomplete."""
    expected = versions.program_bytes().get(version)
    if expected is None:
        return [f"the desk shows version {version}, neither A nor B"]
    problems = []
    program = os.path.join(bundle, PROGRAM)
    if not os.path.isfile(program) or open(program, "rb").read() != expected:
        problems.append(f"{program} is not version {version}'s program")
    marker = os.path.join(bundle, MARKER)
    wanted = b"A" if version == versions.a_version else b"B"
    if not os.path.isfile(marker) or open(marker, "rb").read() != wanted:
        problems.append(f"{marker} is not bundle {wanted.decode()}'s")
    if wanted == b"B":
        for name, content in b_resources().items():
            path = os.path.join(bundle, "Contents", "Resources", name)
            if not os.path.isfile(path) or open(path, "rb").read() != content:
                problems.append(f"{path} is missing or torn")
                break
    return problems
