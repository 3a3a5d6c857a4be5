"""Reference cycles through the callbacks of replays and device sessions: an
owner whose bound methods are the callbacks (`self.on_output`, `self.on_imu`)
is collected once nothing else refers to it, and the collection closes the
replay or session it held as dropping the last reference does: its threads
end, its last outputs reach the owner, a map asked for is saved and the
device is free again."""

import gc
import pathlib
import sys
import threading
import time
import weakref

import pytest

import lumorix

_TESTING = pathlib.Path(__file__).resolve().parents[2] / "testing"
if str(_TESTING) not in sys.path:
    sys.path.insert(0, str(_TESTING))
import depthai as dai  # noqa: E402

from test_depthai import _device, _threads, _wait  # noqa: E402

assert dai.__lumorix_fake__

ld = lumorix.depthai


class Calls(list):
    """The callbacks' calls, by name. `collecting()` is a callback that no
    owner refers to: it records its call too and, once `collect` is set, runs
    a collection on its own thread (the replay's or session's), once."""

    def __init__(self):
        super().__init__()
        self.collect = threading.Event()
        self.collected = threading.Event()

    def collecting(self, name):
        def callback(message):
            self.append("final map" if getattr(message, "finalMap", False) else name)
            if self.collect.is_set() and not self.collected.is_set():
                gc.collect()
                self.collected.set()
        return callback


class ReplayOwner:
    """Holds a started SLAM replay whose output callback is its own bound
    method, and so is the mapper callback unless `mapper` is given."""

    def __init__(self, folder, map_path, calls, mapper=None):
        self.calls = calls
        self.replay = lumorix.Replay(folder, mapper or self.on_map,
                                     configuration={"useSlam": True, "mapSavePath": str(map_path)})
        self.replay.setOutputCallback(self.on_output)
        self.replay.startReplay()

    def on_output(self, output):
        self.calls.append("output")

    def on_map(self, output):
        self.calls.append("final map" if output.finalMap else "map")


class SessionOwner:
    """Holds a pipeline and its running session on `device`, whose mapper
    callback and depth hook are its own bound methods, and so is the IMU hook
    unless `imu` is given."""

    def __init__(self, device, folder, calls, imu=None):
        self.calls = calls
        self.pipeline = ld.Pipeline(dai.Pipeline(), ld.Configuration(recordingOnly=True, recordingFolder=str(folder)),
                                    self.on_map)
        self.pipeline.hooks.imu = imu or self.on_imu
        self.pipeline.hooks.depth = self.on_depth
        self.session = self.pipeline.startSession(device)

    def on_imu(self, message):
        self.calls.append("imu")

    def on_depth(self, message):
        self.calls.append("depth")

    def on_map(self, output):
        self.calls.append("map")


def _collect_in_another(kind, folder):
    """Runs a collection in a callback of another replay, or a hook of
    another session (an SDK thread, inside a callback), and returns once it
    has run."""
    calls = Calls()
    calls.collect.set()
    if kind == "replay":
        other = lumorix.Replay(folder)
        other.setOutputCallback(calls.collecting("output"))
        other.startReplay()
        assert calls.collected.wait(30)
        other.close()
    else:
        p = ld.Pipeline(dai.Pipeline(), recordingOnly=True)
        p.hooks.imu = calls.collecting("imu")
        with p.startSession(_device(instants=0, endless=True)):
            assert calls.collected.wait(30)


@pytest.mark.parametrize("kind", ["replay", "session"])
@pytest.mark.parametrize("collector", ["main thread", "own thread", "another's thread"])
def test_an_owner_dropped_with_its_callbacks_is_collected_and_closes_them(kind, collector, small_recording, tmp_path):
    # "own thread": the collection runs on the replay's mapper thread or the
    # session's worker, in a callback that the owner does not refer to, which
    # the close cannot wait for.
    calls = Calls()
    own = calls.collecting("map" if kind == "replay" else "imu") if collector == "own thread" else None
    before = _threads()
    if kind == "replay":
        map_path = tmp_path / "map.bin"
        owner = ReplayOwner(small_recording[0], map_path, calls, mapper=own)
        # SLAM has key frames: the close saves the map. (A slow machine may
        # reach the end of the data first, which ends the replay the same way.)
        _wait(lambda: "map" in calls or "final map" in calls, seconds=60.0)
    else:
        device = _device(instants=0, endless=True)
        owner = SessionOwner(device, tmp_path / "rec", calls, imu=own)
        _wait(lambda: calls.count("imu") > 3)
    collected = weakref.ref(owner)
    del owner
    if collector == "main thread":
        gc.collect()
    elif collector == "own thread":
        calls.collect.set()
        assert calls.collected.wait(60) or "final map" in calls
        gc.collect()  # where the replay ended first
    else:
        _collect_in_another(kind, small_recording[0])
    assert collected() is None
    # Closed by the collection (on a thread of its own from its own
    # callback's thread): its threads end, and no callback comes after.
    _wait(lambda: _threads() == before)
    count = len(calls)
    time.sleep(1.0)
    assert len(calls) == count
    if kind == "replay":
        # Closed as at the end of its data: the map is saved, and the final
        # map reached the owner, last. (Collected on its own thread, it is
        # only asked to stop there, and its callbacks go with the cycle
        # before it ends.)
        assert map_path.stat().st_size > 0
        assert calls[-1] == "final map" or collector == "own thread", calls[-3:]
    else:
        assert calls.count("map") == 0  # no SLAM
        # The device is free for a new session.
        ld.Pipeline(dai.Pipeline(), recordingOnly=True, recordingFolder=str(tmp_path / "again")) \
            .startSession(device).close()


def test_collected_pipeline_and_session_drop_their_hooks(tmp_path):
    # A hook of a pipeline that its own object refers to (a cycle through a
    # pipeline that nothing runs), and a session whose hook refers to the
    # session: both go with the collection, and the hooks' references with
    # them.
    class Hook:
        def __call__(self, message):
            pass

    hook = Hook()
    p = ld.Pipeline(dai.Pipeline(), recordingOnly=True, recordingFolder=str(tmp_path / "rec"))
    hook.pipeline = p
    p.hooks.depth = hook
    gone = weakref.ref(hook)
    del hook, p
    gc.collect()
    assert gone() is None

    class Holder:
        pass

    holder = Holder()
    p = ld.Pipeline(dai.Pipeline(), recordingOnly=True, recordingFolder=str(tmp_path / "rec2"))
    p.hooks.imu = lambda message, holder=holder: None
    holder.session = p.startSession(_device(instants=0, endless=True))
    # The pipeline keeps its hook, and the live session its own reference.
    gone = weakref.ref(holder)
    del holder
    gc.collect()
    assert gone() is not None
    p.hooks.imu = None
    gc.collect()
    assert gone() is None
