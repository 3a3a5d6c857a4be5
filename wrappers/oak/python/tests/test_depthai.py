"""lumorix.depthai against the stand-in depthai package of wrappers/oak/testing."""

import gc
import os
import pathlib
import signal
import sys
import threading
import time

import pytest

import lumorix

_TESTING = pathlib.Path(__file__).resolve().parents[2] / "testing"
if str(_TESTING) not in sys.path:
    sys.path.insert(0, str(_TESTING))
import depthai as dai  # noqa: E402

assert dai.__lumorix_fake__

ld = lumorix.depthai


def _calibration():
    identity = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]

    def extrinsics(t):
        return [r + [x] for r, x in zip(identity, t)] + [[0.0, 0.0, 0.0, 1.0]]

    return dai.CalibrationHandler(
        board_name="OAK-D-S2-POE",
        extrinsics={("CAM_B", "CAM_C"): extrinsics([-7.5, 0.0, 0.0]),
                    ("CAM_A", "CAM_B"): extrinsics([3.75, 0.0, 0.0]),
                    ("CAM_A", "CAM_C"): extrinsics([-3.75, 0.0, 0.0])},
        intrinsics={"CAM_A": ([[1500.0, 0.0, 960.0], [0.0, 1500.0, 540.0], [0.0, 0.0, 1.0]], 1920, 1080),
                    "CAM_B": ([[800.0, 0.0, 640.0], [0.0, 800.0, 400.0], [0.0, 0.0, 1.0]], 1280, 800),
                    "CAM_C": ([[800.0, 0.0, 640.0], [0.0, 800.0, 400.0], [0.0, 0.0, 1.0]], 1280, 800)},
        distortion={"CAM_A": [0.0] * 14, "CAM_B": [0.0] * 14, "CAM_C": [0.0] * 14})


def _device(instants=3, depth_size=(640, 400), endless=False, restart_at=None, **kwargs):
    """Default pipeline streams: IMU, tracked features, depth. With
    `restart_at` the sequence numbers start again from 0 at that instant."""
    def number(k):
        return k if restart_at is None or k < restart_at else k - restart_at

    def imu(k):
        t = 10.0 + k / 30.0
        return dai.IMUData([dai.IMUPacket(dai.IMUReport(t, 0.0, 9.81, 0.0), dai.IMUReport(t, 0.0, 0.0, 0.0))])

    outputs = {
        "lumorix_imu": [imu(k) for k in range(instants)],
        "lumorix_trackedFeatures": [dai.TrackedFeatures(number(k), 10.0 + k / 30.0, [dai.TrackedFeature(1, 5.0, 6.0)])
                                    for k in range(instants)],
        "lumorix_depth": [dai.ImgFrame(depth_size[0] * depth_size[1] * 2, number(k), 10.0 + k / 30.0,
                                       width=depth_size[0], height=depth_size[1], exposure_us=8000)
                          for k in range(instants)],
    }
    if endless:
        def forever():
            k = 0
            while True:
                yield imu(k)
                k += 1
        outputs["lumorix_imu"] = forever()
    return dai.Device(outputs=outputs, calibration=_calibration(), **kwargs)


def _pipeline(tmp_path, **kwargs):
    kwargs.setdefault("recordingOnly", True)
    kwargs.setdefault("recordingFolder", str(tmp_path / "rec"))
    return ld.Pipeline(dai.Pipeline(), **kwargs)


def _threads():
    return len(os.listdir("/proc/self/task"))


def _wait(condition, seconds=20.0):
    end = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < end, "timed out"
        time.sleep(0.005)


# --- Configuration ----------------------------------------------------------

_DEFAULTS = dict(
    useStereo=True, useSlam=False, useGrayDepth=False, mapSavePath="", mapLoadPath="", useVioAutoExposure=False,
    aprilTagPath="", useFeatureTracker=True, fastVio=False, forceRectified=False, forceUnrectified=False,
    useColor=False, meshRectification=False, depthScaleCorrection=False, extendedDisparity=False, fastImu=False,
    useReaderThread=True, imuFrequencyHz=0, accFrequencyHz=500, gyroFrequencyHz=400,
    keyframeCandidateEveryNthFrame=6, ensureSufficientUsbSpeed=True, silenceUsbWarnings=False, monoQueueSize=8,
    depthQueueSize=20, imuQueueSize=50, inputResolution="400p", recordingFolder="", recordingOnly=False,
    disableCameras=False, imuToGnss=None, internalParameters={})


def test_configuration_defaults_keywords_and_update():
    d = ld.Configuration().asDict()
    assert list(d) == list(_DEFAULTS)
    assert d == _DEFAULTS
    changed = ld.Configuration(useSlam=True, inputResolution="800p").asDict()
    assert {k for k in d if d[k] != changed[k]} == {"useSlam", "inputResolution"}
    with pytest.raises(AttributeError):
        ld.Configuration(noSuchField=1)
    c = ld.Configuration()
    with pytest.raises(AttributeError):
        c.update(useSlam=True, noSuchField=1)
    assert c.useSlam is True
    with pytest.raises(TypeError):
        ld.Configuration(True)


def test_configuration_types_ranges_and_sharing():
    c = ld.Configuration()
    with pytest.raises(TypeError):
        c.monoQueueSize = -1
    with pytest.raises(TypeError):
        c.useStereo = "yes"
    c.keyframeCandidateEveryNthFrame = -1
    assert c.keyframeCandidateEveryNthFrame == -1
    c.internalParameters = {"b": True, b"a": 1}
    assert list(c.internalParameters.items()) == [("a", "1"), ("b", "True")]
    c.internalParameters["a"] = "changed"
    assert c.internalParameters["a"] == "1"
    with pytest.raises(RuntimeError, match="^configuration keys must be str, not int$"):
        c.internalParameters = {"x": 1, 2: 3}
    assert c.internalParameters == {"a": "1", "b": "True"}  # unchanged
    v = lumorix.Vector3d(1.0, 2.0, 3.0)
    c.imuToGnss = v
    v.x = 7.0
    assert c.imuToGnss.x == 7.0
    c.imuToGnss = None
    assert c.imuToGnss is None


# --- Pipeline and Hooks -------------------------------------------------------

def test_pipeline_constructors_and_properties():
    p0 = ld.Pipeline(dai.Pipeline())
    p1 = ld.Pipeline(dai.Pipeline(), ld.Configuration())
    assert p0.lumorixConfigurationYAML == p1.lumorixConfigurationYAML
    assert p0.monoPrimary is p0.monoLeft and p0.monoSecondary is p0.monoRight
    mono = ld.Pipeline(dai.Pipeline(), useStereo=False)
    assert mono.monoPrimary is mono.monoRight and mono.monoLeft is None
    with_callback = ld.Pipeline(dai.Pipeline(), ld.Configuration(), lambda output: None)
    assert "useSlam: True" in with_callback.lumorixConfigurationYAML
    no_callback = ld.Pipeline(dai.Pipeline(), ld.Configuration(), None)
    assert no_callback.lumorixConfigurationYAML == p0.lumorixConfigurationYAML
    with pytest.raises(AttributeError):
        ld.Pipeline(dai.Pipeline(), noSuchField=1)
    with pytest.raises(TypeError):
        ld.Pipeline(dai.Pipeline(), ld.Configuration(), useSlam=True)
    with pytest.raises(RuntimeError, match="Lumorix SDK:  error: "):
        ld.Pipeline(dai.Pipeline(), internalParameters={"a\nb": "1"})

    assert p0.imuToCameraLeft == [[0.0] * 4] * 4
    m = p0.imuToCameraLeft
    m[0][0] = 5.0
    assert p0.imuToCameraLeft[0][0] == 0.0
    with pytest.raises(TypeError):
        p0.imuToCameraLeft = [[1.0] * 4] * 3
    p0.xoutDepth = None
    assert p0.xoutDepth is None
    with pytest.raises(AttributeError):
        p0.hooks = None


def test_hook_slots():
    p = ld.Pipeline(dai.Pipeline())
    with pytest.raises(TypeError, match="Unable to convert function return value"):
        p.hooks.imu
    f = lambda message: None  # noqa: E731
    p.hooks.imu = f
    assert p.hooks.imu is f
    p.hooks.depth = 3
    assert p.hooks.depth == 3
    with pytest.raises(TypeError, match="No constructor defined"):
        ld.Hooks()
    with pytest.raises(TypeError):
        ld.Session()


# --- Session ------------------------------------------------------------------

def test_session_polling_closing_and_inputs(tmp_path):
    p = _pipeline(tmp_path)
    with p.startSession(_device()) as session:
        assert session.hasOutput() is False
        assert session.getOutput() is None
        with pytest.raises(RuntimeError, match="DEPRECATED"):
            session.work()
        session.addTrigger(1.0, 0)
        with pytest.raises(TypeError):
            session.addGnss(1.0, lumorix.WgsCoordinates(), [1.0] * 9)
        # A position covariance that is no covariance: ValueError naming it.
        pose = lumorix.Pose.fromMatrix(1.0, [[1.0, 0, 0, 0], [0, 1.0, 0, 0], [0, 0, 1.0, 0], [0, 0, 0, 1.0]])
        with pytest.raises(ValueError, match="positionCovariance is not positive semi-definite"):
            session.addAbsolutePose(pose, [[-0.01, 0, 0], [0, -0.01, 0], [0, 0, -0.01]], 0.0)
        with pytest.raises(ValueError, match="positionCovariance is not symmetric"):
            session.addAbsolutePose(pose, [[0.01, 0.005, 0], [0, 0.01, 0], [0, 0, 0.01]], 0.0)
        # A Python thread runs while the main thread waits; close from it wakes the wait.
        ticks = []

        def closer():
            for _ in range(5):
                ticks.append(1)
                time.sleep(0.01)
            session.close()

        t = threading.Thread(target=closer)
        t.start()
        with pytest.raises(RuntimeError) as error:
            session.waitForOutput()
        t.join()
        assert str(error.value) == "Lumorix SDK:  error: terminated during waitForOutput (not safe)"
        assert len(ticks) == 5
        with pytest.raises(RuntimeError, match="Lumorix SDK:  error: session is closed"):
            session.addGnss(1.0, lumorix.WgsCoordinates(), [[1.0, 0, 0], [0, 1.0, 0], [0, 0, 1.0]])
        session.close()


def test_with_closes_also_when_the_block_raises(tmp_path):
    p = _pipeline(tmp_path)
    with pytest.raises(KeyError):
        with p.startSession(_device()) as session:
            raise KeyError("inside")
    with pytest.raises(RuntimeError, match="not safe"):
        session.waitForOutput()


def test_worker_errors_surface_at_the_next_call(tmp_path):
    p = _pipeline(tmp_path)

    def failing(message):
        raise ValueError("bad hook")

    p.hooks.depth = failing
    with p.startSession(_device()) as session:
        with pytest.raises(RuntimeError, match="ValueError: bad hook"):
            session.waitForOutput()
        with pytest.raises(RuntimeError, match="ValueError: bad hook"):
            session.hasOutput()
    with p.startSession(_device(depth_size=(320, 200))) as session:
        p.hooks.depth = None  # the running session keeps its copy
        with pytest.raises(RuntimeError, match="ValueError: bad hook"):
            session.waitForOutput()
    with _pipeline(tmp_path).startSession(_device(depth_size=(320, 200))) as session:
        with pytest.raises(RuntimeError) as error:
            session.waitForOutput()
        assert str(error.value) == "Lumorix SDK:  error: unexpected dimensions in depth image"


def _set(obj, **attributes):
    for name, value in attributes.items():
        setattr(obj, name, value)
    return obj


# What a device may send in place of the numbers relied on: (stream, message
# index, edit, the message's text after the stream name).
_MALFORMED_MESSAGES = [
    ("lumorix_depth", 1, lambda m: _set(m, _sequence=2 ** 70),
     "getSequenceNum() is 1180591620717411303424, not an integer from -9223372036854775808 to 9223372036854775807"),
    ("lumorix_depth", 1, lambda m: _set(m, _sequence=1.0),
     "getSequenceNum() is 1.0, not an integer from -9223372036854775808 to 9223372036854775807"),
    ("lumorix_trackedFeatures", 1, lambda m: _set(m, _time=None),
     "getTimestampDevice() is None, not a time span (datetime.timedelta)"),
    ("lumorix_depth", 1, lambda m: _set(m, _width="640"),
     "getWidth() is '640', not an integer from -2147483648 to 2147483647"),
    ("lumorix_depth", 1, lambda m: _set(m, _height=2 ** 31),
     "getHeight() is 2147483648, not an integer from -2147483648 to 2147483647"),
    ("lumorix_trackedFeatures", 1, lambda m: _set(m, trackedFeatures=[dai.TrackedFeature(2 ** 40, 1.0, 2.0)]),
     "trackedFeatures[0].id is 1099511627776, not an integer from -2147483648 to 2147483647"),
    ("lumorix_trackedFeatures", 1, lambda m: _set(m, trackedFeatures=[dai.TrackedFeature(3, 1.0, 2.0),
                                                                      dai.TrackedFeature(4, None, 2.0)]),
     "trackedFeatures[1].position.x is None, not a number within the range of a float"),
    ("lumorix_imu", 1, lambda m: _set(m.packets[0].acceleroMeter, x="0.0") and m,
     "packets[0].acceleroMeter.x is '0.0', not a number within the range of a float"),
    ("lumorix_imu", 1, lambda m: _set(m.packets[0].gyroscope, z=1e300) and m,
     "packets[0].gyroscope.z is 1e+300, not a number within the range of a float"),
    ("lumorix_imu", 1, lambda m: _set(m.packets[0].gyroscope, _time=7) and m,
     "packets[0].gyroscope.getTimestampDevice() is 7, not a time span (datetime.timedelta)"),
]


@pytest.mark.parametrize("stream, index, edit, expected", _MALFORMED_MESSAGES)
def test_malformed_device_messages_name_the_stream_and_field(tmp_path, stream, index, edit, expected):
    device = _device()
    messages = device.outputs[stream]
    messages[index] = edit(messages[index])
    with _pipeline(tmp_path).startSession(device) as session:
        with pytest.raises(RuntimeError) as error:
            session.waitForOutput()
    assert str(error.value) == 'Lumorix SDK:  error: the device stream "%s": %s' % (stream, expected)


def test_malformed_device_calibration_names_the_socket_and_field(tmp_path):
    """The full table is the plugin's own test; here two rows as Python sees them."""
    device = _device()
    device.calibration.extrinsics[("CAM_B", "CAM_C")] = device.calibration.extrinsics[("CAM_B", "CAM_C")][:3]
    with pytest.raises(RuntimeError) as error:
        _pipeline(tmp_path).startSession(device)
    assert str(error.value) == ("Lumorix SDK:  error: device calibration, cameras CAM_B and CAM_C, "
                                "getCameraExtrinsics(CAM_B, CAM_C): the result has 3 rows, not those of a 4x4 matrix")
    device = _device()
    k, width, height = device.calibration.intrinsics["CAM_A"]
    device.calibration.intrinsics["CAM_A"] = ([[0.0, 0.0, 960.0], k[1], k[2]], width, height)
    with pytest.raises(RuntimeError, match=r"^Lumorix SDK:  error: device calibration, camera CAM_A, "
                                           r"getCameraIntrinsics\(CAM_A, 1920, 1080\): focalLengthX \(row 0, column 0\) "
                                           r"is 0, outside 19.2 to 192000"):
        _pipeline(tmp_path).startSession(device)
    device.calibration.eeprom = {"boardName": None}
    device.calibration.intrinsics["CAM_A"] = (k, width, height)
    with pytest.raises(RuntimeError, match=r"^Lumorix SDK:  error: device calibration, eepromToJson\(\): "
                                           r"boardName is None, not a text"):
        _pipeline(tmp_path).startSession(device)


def test_one_live_session_per_device_and_closed_queues(tmp_path):
    p = _pipeline(tmp_path)
    device = _device(instants=0)
    with p.startSession(device):
        with pytest.raises(RuntimeError, match="^Lumorix SDK:  error: this device already has a running session"):
            p.startSession(device)
    second = p.startSession(device)  # the first was closed
    with pytest.raises(RuntimeError, match="already has a running session"):
        p.startSession(device)
    del second
    gc.collect()
    with p.startSession(device) as third:
        device.output_queues["lumorix_imu"].close()
        with pytest.raises(RuntimeError) as error:
            third.waitForOutput()
        assert 'the device queue "lumorix_imu" returned None in place of a message' in str(error.value)
        # Its worker stopped: the device is free for another session.
        p.startSession(device).close()


def test_sequence_restart_loses_no_frame(tmp_path, capfd):
    p = _pipeline(tmp_path)
    device = _device(instants=40, restart_at=20)
    with p.startSession(device):
        _wait(lambda: all(not q._ready for q in device.output_queues.values()))
    with open(tmp_path / "rec" / "data.jsonl") as f:
        frames = [line for line in f if '"frames"' in line]
    assert len(frames) == 40
    assert capfd.readouterr().err.count("Frame sequence numbers went back from 19 to 0") == 1


@pytest.mark.parametrize("ending", ["close", "with"])
def test_recording_not_written_whole_is_raised_by_close(tmp_path, capfd, ending):
    # The video on a full device: ffmpeg says so, and exits with 0.
    (tmp_path / "rec").mkdir()
    video = tmp_path / "rec" / "data.mkv"
    video.symlink_to("/dev/full")
    p = _pipeline(tmp_path)
    device = _device(instants=10)
    expected = "^Lumorix SDK:  error: the recording was not written whole: Couldn't write %s: No space left on device" \
        % video
    with pytest.raises(RuntimeError, match=expected):
        if ending == "with":
            with p.startSession(device):
                _wait(lambda: all(not q._ready for q in device.output_queues.values()))
        else:
            session = p.startSession(device)
            _wait(lambda: all(not q._ready for q in device.output_queues.values()))
            session.close()
    if ending == "close":
        session.close()  # reported once
    assert "Lumorix WARN: Couldn't write %s: No space left on device" % video in capfd.readouterr().err
    # The lines were written whole.
    with open(tmp_path / "rec" / "data.jsonl") as f:
        assert sum('"frames"' in line for line in f) == 10


def test_close_from_a_hook_is_refused(tmp_path):
    p = _pipeline(tmp_path)
    errors = []
    holder = {}

    def hook(message):
        try:
            holder["session"].close()
        except RuntimeError as e:
            errors.append(str(e))

    p.hooks.imu = hook
    session = p.startSession(_device(instants=0, endless=True))
    holder["session"] = session
    _wait(lambda: errors)
    session.close()
    assert "Lumorix SDK:  error: " in errors[0]


def test_wait_for_output_in_a_hook_is_refused_and_answers_ctrl_c(tmp_path):
    # In a hook the wait would hold up the worker that makes the outputs.
    p = _pipeline(tmp_path)
    errors = []
    holder = {}

    def hook(message):
        if "session" in holder and not errors:
            try:
                holder["session"].waitForOutput()
            except RuntimeError as e:
                errors.append(str(e))

    p.hooks.imu = hook
    with p.startSession(_device(instants=0, endless=True)) as session:
        holder["session"] = session
        _wait(lambda: errors)
    assert errors[0] == "Lumorix SDK:  error: Session.waitForOutput() called from a callback or hook"

    # Ctrl+C (a SIGINT, whose Python handler runs on the main thread) ends a
    # wait for outputs that never come.
    class Interrupted(Exception):
        pass

    def interrupt(signum, frame):
        raise Interrupted()

    previous = signal.signal(signal.SIGINT, interrupt)
    try:
        with _pipeline(tmp_path).startSession(_device(instants=0)) as session:
            timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
            timer.start()
            start = time.monotonic()
            with pytest.raises(Interrupted):
                session.waitForOutput()
            assert time.monotonic() - start < 5.0
            timer.join()
    finally:
        signal.signal(signal.SIGINT, previous)


def test_session_dropped_in_its_own_hook_is_closed_elsewhere(tmp_path):
    # The hook runs on the session's worker, which its close would join: the
    # session is closed on a thread of its own, its worker ends.
    p = _pipeline(tmp_path)
    holder = {}
    dropped = threading.Event()
    calls = []

    def hook(message):
        calls.append(1)
        if holder.pop("session", None) is not None:
            dropped.set()

    p.hooks.imu = hook
    before = _threads()
    holder["session"] = p.startSession(_device(instants=0, endless=True))
    assert dropped.wait(20)
    _wait(lambda: _threads() == before)
    count = len(calls)
    time.sleep(0.05)
    assert len(calls) == count


def test_hook_references_outlive_the_pipeline(tmp_path):
    seen = []

    def hook(message):
        seen.append(message)

    baseline = sys.getrefcount(hook)
    p = _pipeline(tmp_path)
    p.hooks.imu = hook
    session = p.startSession(_device(instants=0, endless=True))
    del p
    gc.collect()
    count = len(seen)
    _wait(lambda: len(seen) > count + 3)
    session.close()
    del session
    gc.collect()
    seen.clear()
    assert sys.getrefcount(hook) == baseline


def test_failed_start_leaves_no_thread(tmp_path):
    p = _pipeline(tmp_path)
    before = _threads()
    with pytest.raises(Exception):
        p.startSession(object())
    with pytest.raises(RuntimeError, match="Lumorix SDK:  error: "):
        p.startSession(_device(usb_speed=dai.UsbSpeed.HIGH))
    assert _threads() == before


def test_exit_with_a_live_session_is_clean(child):
    code = """
import sys
sys.path.insert(0, %r)
import depthai as dai, lumorix
sys.path.insert(0, %r)
from test_depthai import _device
hooks = []
p = lumorix.depthai.Pipeline(dai.Pipeline(), recordingOnly=True)
p.hooks.imu = lambda message: hooks.append(1)
session = p.startSession(_device(instants=0, endless=True))
print("started")
""" % (str(_TESTING), str(pathlib.Path(__file__).parent))
    result = child(code)
    assert result.returncode == 0, result.stderr
    assert "started" in result.stdout


def test_exit_beside_daemon_threads_calling_the_session(child):
    # Daemon threads inside session calls that give up the interpreter lock
    # (inputs, close, startSession, which also runs depthai's Python code)
    # when the interpreter exits: the exit hook closes the session and the
    # interpreter gate, the threads stay out of the finalizing interpreter,
    # and the exit status is the script's. tools/exit_stress.py runs each
    # call hundreds of times.
    code = """
import sys, threading, time
sys.path.insert(0, %r)
import depthai as dai, lumorix
sys.path.insert(0, %r)
from test_depthai import _device
p = lumorix.depthai.Pipeline(dai.Pipeline(), recordingOnly=True)
session = p.startSession(_device(instants=0, endless=True))
identity = [[1.0, 0, 0], [0, 1.0, 0], [0, 0, 1.0]]
calls = [lambda k: session.addTrigger(float(k), k),
         lambda k: session.addGnss(float(k), lumorix.WgsCoordinates(), identity),
         lambda k: p.startSession(_device(instants=0)).close(),
         lambda k: session.close()]
def loop(call):
    k = 0
    while True:
        k += 1
        try:
            call(k)
        except RuntimeError:
            pass
for call in calls:
    threading.Thread(target=loop, args=(call,), daemon=True).start()
time.sleep(0.2)
print("main ends", flush=True)
sys.exit(3)
""" % (str(_TESTING), str(pathlib.Path(__file__).parent))
    start = time.monotonic()
    result = child(code, timeout=60)
    assert result.returncode == 3, result.stderr
    assert "main ends" in result.stdout
    assert time.monotonic() - start < 30
