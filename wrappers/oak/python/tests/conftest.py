"""Finds the built modules through LUMORIX_BUILD_DIR (default: <repo>/build)."""

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

_REPO = pathlib.Path(__file__).resolve().parents[4]
BUILD_DIR = pathlib.Path(os.environ.get("LUMORIX_BUILD_DIR", _REPO / "build"))
MODULE_DIR = BUILD_DIR / "wrappers" / "oak" / "python"

if str(MODULE_DIR) not in sys.path:
    sys.path.insert(0, str(MODULE_DIR))

# A missing or broken build fails the run here, not as skipped tests.
import lumorix  # noqa: E402,F401
import _lumorix_testing  # noqa: E402,F401


def run_child(code, timeout=60):
    """Runs `code` in a fresh interpreter that finds the modules; returns the
    completed process (stdout, stderr as text). A hang fails the test."""
    env = dict(os.environ)
    env["PYTHONPATH"] = str(MODULE_DIR) + os.pathsep + env.get("PYTHONPATH", "")
    try:
        return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True,
                              text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail("child interpreter did not finish within %d s (deadlock?)" % timeout)


@pytest.fixture
def child():
    return run_child
