"""The command line: usage, unknown commands and exit statuses."""

import pytest

from conftest import run_hub

USAGE = "zorvin-hub run | install | uninstall\n"


@pytest.mark.parametrize("word", ["-h", "help", "--help"])
def test_help_prints_the_usage_line(word):
    done = run_hub([word, "ignored"])
    assert (done.returncode, done.stdout, done.stderr) == (0, USAGE, "")


@pytest.mark.parametrize(
    "word, shown",
    [
        ("RUN", '"RUN"'),
        ("Run", '"Run"'),
        ("--run", '"--run"'),
        ("", '""'),
        ('in"stall\\', '"in\\"stall\\\\"'),
        ("a\tb", '"a\\tb"'),
    ],
)
def test_unknown_commands(word, shown):
    done = run_hub([word])
    assert done.returncode == 1
    assert done.stdout == ""
    assert done.stderr == f"unknown command {shown} (use run, install, uninstall)\n"


def test_arguments_after_the_command_are_ignored():
    plain = run_hub(["run"], timeout=60)
    extra = run_hub(["run", "extra", "args"], timeout=60)
    assert (extra.returncode, extra.stdout, extra.stderr) == (
        plain.returncode,
        plain.stdout,
        plain.stderr,
    )


def test_no_argument_runs_the_hub():
    plain = run_hub(["run"], timeout=60)
    bare = run_hub([], timeout=60)
    assert (bare.returncode, bare.stderr) == (plain.returncode, plain.stderr)
