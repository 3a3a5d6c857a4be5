"""Finds the built modules through LUMORIX_BUILD_DIR (default: <repo>/build)."""

import os
import pathlib
import subprocess
import sys
import textwrap
import time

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
# ThreadSanitizer alone: where a test's length serves its checks of data, and
# ThreadSanitizer only needs its threads to run through the same paths.
THREAD_SANITIZER = "tsan" in os.environ.get("LD_PRELOAD", "")


# Rendered recordings, shared by the test files (each runs in an interpreter of
# its own): rendering the room takes longer than most tests that replay it.
RECORDINGS_DIR = pathlib.Path(os.environ.get("LUMORIX_TEST_CACHE_DIR") or BUILD_DIR / "test-cache") / "python_recordings"


def _recording_key(name, configuration, sequence):
    """A name for the recording of these parameters, as this build's
    renderer and this folder's writer make it."""
    import hashlib
    import recording
    module = os.stat(_lumorix_testing.__file__)
    digest = hashlib.sha256(repr((configuration, sorted(sequence.items()), module.st_size,
                                  module.st_mtime_ns)).encode())
    with open(recording.__file__, "rb") as f:
        digest.update(f.read())
    return "%s-%s" % (name, digest.hexdigest()[:16])


def _write(name, configuration="", **sequence):
    """The recording of a rendered StereoSequence(**sequence) with the
    configuration file `configuration`: (folder, sequence, frames). Rendered
    once per build into RECORDINGS_DIR, which keeps only the latest recording
    of each name; a replay only reads the folder."""
    import shutil
    import tempfile
    import recording
    stereo = _lumorix_testing.StereoSequence(**sequence)
    key = _recording_key(name, configuration, sequence)
    entry = RECORDINGS_DIR / key
    if not (entry / "frames").exists():
        RECORDINGS_DIR.mkdir(parents=True, exist_ok=True)
        staging = pathlib.Path(tempfile.mkdtemp(prefix=".%s." % key, dir=str(RECORDINGS_DIR)))
        try:
            frames = len(recording.write_recording(str(staging / "recording"), stereo, configuration=configuration))
            (staging / "frames").write_text("%d\n" % frames)
            try:
                os.rename(str(staging), str(entry))
            except OSError:
                pass  # another test file rendered it first: the same recording
        finally:
            shutil.rmtree(str(staging), ignore_errors=True)
        # Older renderings of the name, and what a run killed while
        # rendering left behind.
        stale = time.time() - 3600
        for other in RECORDINGS_DIR.glob(name + "-*"):
            if other.name != key:
                shutil.rmtree(str(other), ignore_errors=True)
        for other in RECORDINGS_DIR.glob("." + name + "-*"):
            if other.stat().st_mtime < stale:
                shutil.rmtree(str(other), ignore_errors=True)
    return str(entry / "recording"), stereo, int((entry / "frames").read_text())


def room():
    """The rendered room of the end-to-end replay tests: stereo
    640x480 at 20 Hz, noisy 200 Hz IMU, 2 s standstill first; 20 s (8 s
    under the sanitizers, or LUMORIX_PYTHON_REPLAY_SECONDS)."""
    seconds = float(os.environ.get("LUMORIX_PYTHON_REPLAY_SECONDS", 8.0 if SANITIZED else 20.0))
    return _write("room", duration=seconds)


def small():
    """A short, small recording for the binding's behaviour tests: 5 s of
    320x240 stereo at 20 Hz, outputs from the first frame on."""
    return _write("small", configuration="outputOnInit: true\n", duration=5.0, width=320, height=240)


@pytest.fixture(scope="session")
def room_recording():
    return room()


@pytest.fixture(scope="session")
def small_recording():
    return small()
