"""The include-direction check: the repository's runner/ keeps to its layers,
and the check names every wrong-way include by file and line."""
import os
import subprocess
import sys

import pytest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(REPO, "tools", "check-include-direction")


def check(runner):
    done = subprocess.run([sys.executable, CHECK, str(runner)], capture_output=True, text=True)
    return done.returncode, done.stdout.splitlines()


def test_runner_includes_point_down():
    assert check(os.path.join(REPO, "runner")) == (0, [])


@pytest.fixture
def runner(tmp_path):
    tmp_path = tmp_path / "runner"
    tmp_path.mkdir()
    (tmp_path / "layers.txt").write_text("# lowest first\nbase\ncore\ndb services\napp\n")
    for folder in ("base", "core", "db", "services", "app"):
        (tmp_path / folder).mkdir()
    (tmp_path / "main.cpp").write_text('#include "app/run.h"\n')
    return tmp_path


@pytest.mark.parametrize("folder, lines, expected", [
    ("core", ['#include "core/own.h"', '#include "base/result.h"', "#include <vector>",
              '#include "build_settings.h"'], []),
    ("app", ['#include "db/cluster.h"', '#include "services/api.h"', '#include "base/log.h"'], []),
    ("core", ["// head", '#include "base/log.h"', '#include "app/run.h"'],
     ["runner/core/unit.cpp:3: core includes app/run.h, but app is not below core in layers.txt"]),
    ("db", ['#include "services/api.h"'],
     ["runner/db/unit.cpp:1: db includes services/api.h, but services is not below db in layers.txt"]),
    ("base", ['  #  include "core/layout.h"'],
     ["runner/base/unit.cpp:1: base includes core/layout.h, but core is not below base in layers.txt"]),
])
def test_each_wrong_way_include_is_named(runner, folder, lines, expected):
    (runner / folder / "unit.cpp").write_text("\n".join(lines) + "\n")
    assert check(runner) == (1 if expected else 0, expected)


def test_a_folder_outside_the_layers_is_named(runner):
    (runner / "extra").mkdir()
    (runner / "extra" / "unit.h").write_text('#include "base/log.h"\n')
    assert check(runner) == (1, ["runner/extra/unit.h:1: folder extra holds sources but is not in layers.txt"])
