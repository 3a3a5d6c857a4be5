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


def run_child(code, timeout=60, args=()):
    """Runs `code` in a fresh interpreter that finds the modules, with `args`
    as sys.argv[1:]; returns the completed process (stdout, stderr as text).
    A hang fails the test."""
    env = dict(os.environ)
    # The modules, and the helpers beside the tests.
    env["PYTHONPATH"] = os.pathsep.join([str(MODULE_DIR), str(pathlib.Path(__file__).parent), env.get("PYTHONPATH", "")])
    try:
        return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], env=env, capture_output=True,
                              text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail("child interpreter did not finish within %d s (deadlock?)" % timeout)


@pytest.fixture
def child():
    return run_child


# Under the sanitizers (their trees preload the runtime, libasan or libtsan)
# the end-to-end replay is cut short: rendering and processing run several
# times slower.
SANITIZED = any(runtime in os.environ.get("LD_PRELOAD", "") for runtime in ("asan", "tsan"))


def _write(tmp_path_factory, name, configuration="", **sequence):
    import recording
    folder = tmp_path_factory.mktemp(name)
    stereo = _lumorix_testing.StereoSequence(**sequence)
    frames = len(recording.write_recording(str(folder), stereo, configuration=configuration))
    return str(folder), stereo, frames


@pytest.fixture(scope="session")
def room_recording(tmp_path_factory):
    """The rendered room of the end-to-end replay tests: stereo
    640x480 at 20 Hz, noisy 200 Hz IMU, 2 s standstill first; 20 s (8 s
    under the sanitizers, or LUMORIX_PYTHON_REPLAY_SECONDS)."""
    seconds = float(os.environ.get("LUMORIX_PYTHON_REPLAY_SECONDS", 8.0 if SANITIZED else 20.0))
    return _write(tmp_path_factory, "room", duration=seconds)


@pytest.fixture(scope="session")
def small_recording(tmp_path_factory):
    """A short, small recording for the binding's behaviour tests: 5 s of
    320x240 stereo at 20 Hz, outputs from the first frame on."""
    return _write(tmp_path_factory, "small", configuration="outputOnInit: true\n", duration=5.0, width=320,
                  height=240)
