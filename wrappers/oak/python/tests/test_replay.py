"""lumorix.Replay over recording folders written from numpy arrays: outputs,
frames, configuration, errors of the folder, and what Python may keep."""

import gc
import json
import os
import shutil
import sys
import threading
import time

import numpy as np
import pytest

import lumorix
import _lumorix_testing as testing
import recording

SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")
TRACKING = lumorix.TrackingStatus.TRACKING


def replay_all(folder, callback, extended=False, **kwargs):
    replay = lumorix.Replay(folder, **kwargs)
    replay.setPlaybackSpeed(-1)
    if extended:
        replay.setExtendedOutputCallback(callback)
    else:
        replay.setOutputCallback(callback)
    replay.runReplay()
    replay.close()


def test_room_from_numpy_to_numpy(room_recording):
    folder, sequence, frames = room_recording
    outputs = []

    def on_output(output):
        outputs.append((output.tag, output.status, output.pose.time, output.pose.asMatrix(),
                        output.getCameraPose(1).getCameraToWorldMatrix(), output.asJson()))

    replay_all(folder, on_output)
    times, truth = sequence.frameTimes[:frames], sequence.groundTruth[:frames]
    first = next(i for i, o in enumerate(outputs) if o[1] == TRACKING)
    run = outputs[first:]
    # From the first tracking output on: one output per frame, tagged with its
    # frame number, at the frame's time. The last two frames are still in
    # the session's pipeline when the data ends, in C++ alike.
    tags = [o[0] for o in run]
    assert tags == list(range(tags[0], len(times) - 2)), tags
    assert tags[0] / 20.0 < 3.0  # tracking within a second of the motion starting
    assert all(o[1] == TRACKING for o in run)
    assert all(o[2] == times[o[0]] for o in run)
    imu_to_camera1 = np.array(sequence.calibration[1]["imuToCamera"])
    for _, _, _, pose, camera1, _ in run:
        assert pose.shape == camera1.shape == (4, 4) and pose.dtype == camera1.dtype == np.float64
        assert np.abs(camera1 - pose @ np.linalg.inv(imu_to_camera1)).max() < 1e-9

    estimate = np.array([o[3][:3, 3] for o in run])
    reference = truth[tags, 1:4]
    aligned = recording.align_4dof(estimate, reference)
    path = np.linalg.norm(np.diff(reference, axis=0), axis=1).sum()
    final_percent = 100.0 * np.linalg.norm(aligned[-1] - reference[-1]) / path
    print("outputs %d from frame %d, path %.2f m, final error %.3f %%" % (len(run), tags[0], path, final_percent))
    # The 8 s sanitizer cut has about 3 m of motion, where a few centimetres
    # are already over 1 %; the full run holds the 0.5 % bound.
    assert final_percent < (5.0 if len(times) < 390 else 0.5)

    # The same folder replayed by C++ alone gives the same outputs.
    assert [o[5] for o in outputs] == testing.replayJson(folder)


def extended_outputs(folder, seconds_per_output=0.0):
    got = []

    def on_output(output, frames):
        if seconds_per_output:
            time.sleep(seconds_per_output)
        got.append((output.tag, [output.getCameraPose(i).getCameraToWorldMatrix() for i in (0, 1)],
                    [(f.index, f.cameraPose.getCameraToWorldMatrix(), f.image and f.image.toArray())
                     for f in frames]))

    replay_all(folder, on_output, extended=True)
    return got


def test_extended_output_frames_are_the_recorded_images(small_recording):
    folder, sequence, _ = small_recording
    # A receiver slower than the odometry: the outputs queue up behind it and
    # each still comes with its frames.
    got = extended_outputs(folder, seconds_per_output=0.02)
    assert len(got) >= 95
    for tag, cameras, frames in got:
        # With frames, tags count the replayed frames from 1.
        left, right = recording.recorded_frame(sequence, tag - 1)
        assert [f[0] for f in frames] == [0, 1]
        assert np.array_equal(frames[0][2], left) and np.array_equal(frames[1][2], right)
        assert np.array_equal(frames[0][1], cameras[0]) and np.array_equal(frames[1][1], cameras[1])


def test_kept_outputs_frames_and_bitmaps_outlive_the_replay(small_recording):
    folder, _, _ = small_recording
    kept, first = [], []

    def read(output, frames, trail, pose):
        return (output.tag, output.asJson(), pose.time, pose.position.x, [(p.time, p.position.y) for p in trail],
                [(f.index, f.cameraPose.pose.time, f.image and (f.image.getWidth(), int(f.image.toArray().sum())))
                 for f in frames])

    def on_output(output, frames):
        trail, pose = output.poseTrail, output.pose
        kept.append((output, frames, trail, pose))
        first.append(read(output, frames, trail, pose))

    # Replayed repeatedly until 1000 outputs are kept: outputs are pooled by
    # the SDK, and kept ones must never be handed out again.
    while len(kept) < (300 if SANITIZED else 1000):
        replay_all(folder, on_output, extended=True)
    gc.collect()
    assert [read(*k) for k in kept] == first
    # Views alone keep their outputs alive.
    views = [(k[3], k[2]) for k in kept]
    expected = [(f[2], f[3], f[4]) for f in first]
    del kept
    gc.collect()
    assert [(pose.time, pose.position.x, [(p.time, p.position.y) for p in trail]) for pose, trail in views] == expected


def test_none_clears_a_callback_and_callables_of_every_kind_work(small_recording):
    folder, _, _ = small_recording
    calls = []

    class Counter:
        def __call__(self, output):
            calls.append("instance")

        def method(self, output):
            calls.append("method")

    for callback, kind in ((Counter(), "instance"), (Counter().method, "method"),
                           (lambda output: calls.append("lambda"), "lambda")):
        replay = lumorix.Replay(folder)
        replay.setPlaybackSpeed(-1)
        replay.setOutputCallback(callback)
        replay.runReplay()
        assert calls and set(calls) == {kind}
        calls.clear()
    replay = lumorix.Replay(folder)
    replay.setPlaybackSpeed(-1)
    replay.setOutputCallback(lambda output: calls.append(1))
    replay.setExtendedOutputCallback(lambda output, frames: calls.append(2))
    replay.setOutputCallback(None)
    replay.setExtendedOutputCallback(None)
    replay.runReplay()
    assert calls == []
    for bad in (1, "callback"):
        with pytest.raises(TypeError):
            replay.setOutputCallback(bad)
        with pytest.raises(TypeError):
            replay.setExtendedOutputCallback(bad)


class CallbackError(Exception):
    pass


@pytest.mark.parametrize("kind", ["output", "extended", "arity", "mapper"])
def test_a_raising_callback_stops_the_replay_and_is_raised_by_run_replay(small_recording, monkeypatch, kind):
    # The exception used to go to sys.unraisablehook once per output while the
    # replay carried on: now the first one ends the replay and comes back here.
    folder, _, frames = small_recording
    reports, calls = [], []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: reports.append(info))

    def raising(*args):
        calls.append(args)
        if len(calls) == 3:
            raise CallbackError("callback %d" % len(calls))

    kwargs = {"mapperCallback": raising, "configuration": {"useSlam": True}} if kind == "mapper" else {}
    replay = lumorix.Replay(folder, **kwargs)
    replay.setPlaybackSpeed(-1)
    if kind == "output":
        replay.setOutputCallback(raising)
    elif kind == "extended":
        replay.setExtendedOutputCallback(raising)
    elif kind == "arity":
        replay.setOutputCallback(lambda: calls.append(()))
    expected = (TypeError, "takes 0 positional arguments") if kind == "arity" else (CallbackError, "callback 3")
    with pytest.raises(expected[0], match=expected[1]):
        replay.runReplay()
    # The callback is not called again, the replay is closed (a run returns
    # at once), nothing was reported elsewhere.
    assert len(calls) == (0 if kind == "arity" else 3)
    replay.runReplay()
    replay.close()
    assert len(calls) == (0 if kind == "arity" else 3) and not reports


def test_a_raising_callback_after_start_replay_is_raised_by_close(small_recording):
    replay = lumorix.Replay(small_recording[0])
    replay.setPlaybackSpeed(-1)
    calls = []

    def raising(output):
        calls.append(output.tag)
        raise CallbackError("first output")

    replay.setOutputCallback(raising)
    replay.startReplay()
    deadline = time.monotonic() + 60
    while not calls and time.monotonic() < deadline:
        time.sleep(0.01)
    with pytest.raises(CallbackError, match="first output"):
        replay.close()
    assert len(calls) == 1
    replay.close()  # raised once


@pytest.mark.parametrize("started", [False, True], ids=["runReplay", "startReplay-close"])
def test_a_map_that_cannot_be_saved_is_raised_once_the_outputs_are_delivered(small_recording, started):
    # The map of mapSavePath on a device with no space left: runReplay() and
    # close() used to return normally, with a warning that gave no reason.
    folder = small_recording[0]
    # The outputs of the same replay with no map to save.
    expected = []
    replay_all(folder, lambda output: expected.append(output.tag), configuration={"useSlam": True})
    replay = lumorix.Replay(folder, configuration={"useSlam": True, "mapSavePath": "/dev/full"})
    replay.setPlaybackSpeed(-1)
    outputs = []
    replay.setOutputCallback(lambda output: outputs.append(output.tag))
    with pytest.raises(RuntimeError, match="^the map was not saved to /dev/full: .+"):
        if started:
            replay.startReplay()
            deadline = time.monotonic() + 120
            while len(outputs) < len(expected) and time.monotonic() < deadline:
                time.sleep(0.01)
            replay.close()
        else:
            replay.runReplay()
    # Every output was delivered first; raised once.
    assert outputs == expected
    replay.close()


def test_close_inside_a_callback_stops_the_replay(small_recording, monkeypatch):
    # It cannot wait for the thread it runs on: it asks the replay to stop,
    # and runReplay() returns once the replay has ended at its next record.
    folder, _, _ = small_recording
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: reports.append(str(info.exc_value)))
    replay = lumorix.Replay(folder)
    replay.setPlaybackSpeed(-1)
    tags = []

    def callback(output):
        tags.append(output.tag)
        if output.tag == 10:
            replay.close()

    replay.setOutputCallback(callback)
    replay.runReplay()
    assert not reports
    assert 10 in tags and len(tags) < 100, tags
    with pytest.raises(RuntimeError, match="after close"):
        replay.startReplay()
    replay.setOutputCallback(None)  # drops the callback's reference to the replay


def test_a_python_thread_runs_during_run_replay(small_recording):
    folder, _, _ = small_recording
    spins, seen = [0], []
    done = threading.Event()

    def spin():
        while not done.is_set():
            spins[0] += 1

    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        replay_all(folder, lambda output: seen.append(spins[0]))
    finally:
        done.set()
        spinner.join()
    assert len(seen) > 10 and seen[-1] > seen[0]


def test_close_from_another_thread_ends_run_replay(small_recording):
    folder, sequence, _ = small_recording
    tags = []
    replay = lumorix.Replay(folder)  # real time: 5 s
    replay.setOutputCallback(lambda output: tags.append(output.tag))
    closer = threading.Timer(0.5, replay.close)
    start = time.monotonic()
    closer.start()
    replay.runReplay()
    elapsed = time.monotonic() - start
    closer.join()
    assert elapsed < 3.0 and len(tags) < len(sequence.frameTimes)
    replay.close()


RUNNING = """
    import os, signal, sys, threading, time
    import lumorix
    folder = sys.argv[1]
    tags = []
"""


def test_ctrl_c_during_run_replay_then_close(small_recording, child):
    result = child(RUNNING + """
    replay = lumorix.Replay(folder)
    replay.setOutputCallback(lambda output: tags.append(output.tag))
    def interrupt():
        while len(tags) < 3:
            time.sleep(0.001)
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=interrupt, daemon=True).start()
    try:
        replay.runReplay()
        print("not interrupted")
    except KeyboardInterrupt:
        print("interrupted")
    replay.close()
    count = len(tags)
    time.sleep(0.2)
    print(count == len(tags), 3 <= count < 90)
    """, args=[small_recording[0]])
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["interrupted", "True", "True"]


def test_dropping_a_running_replay_with_a_slow_callback_returns(small_recording, child):
    result = child(RUNNING + """
    def slow(output):
        tags.append(output.tag)
        time.sleep(0.01)
    replay = lumorix.Replay(folder)
    replay.setPlaybackSpeed(-1)
    replay.setOutputCallback(slow)
    replay.startReplay()
    while len(tags) < 5:
        time.sleep(0.001)
    del replay
    count = len(tags)
    time.sleep(0.1)
    print("returned", count == len(tags))
    """, args=[small_recording[0]])
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["returned", "True"]


def test_exit_with_a_live_replay_is_clean(small_recording, child):
    result = child(RUNNING + """
    replay = lumorix.Replay(folder)
    replay.setOutputCallback(lambda output: tags.append(output.tag))
    replay.startReplay()
    while len(tags) < 3:
        time.sleep(0.001)
    print("exiting", flush=True)
    sys.exit(0)
    """, args=[small_recording[0]])
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["exiting"] and result.stderr == ""


@pytest.mark.parametrize("args,kwargs", [
    ((), {}),
    ((lambda output: None,), {}),
    ((), {"mapperCallback": lambda output: None}),
    ((), {"configuration": {"outputJsonExtras": True}}),
    ((None,), {}),
    ((), {"mapperCallback": None, "configuration": {}}),
])
def test_constructor_forms_build_a_replay(small_recording, args, kwargs):
    replay = lumorix.Replay(small_recording[0], *args, **kwargs)
    assert isinstance(replay, lumorix.Replay)
    replay.close()


def test_refused_constructor_forms_build_nothing(small_recording):
    folder = small_recording[0]
    with pytest.raises(TypeError, match="__init__"):
        lumorix.Replay(folder, {"outputOnInit": True})
    with pytest.raises(RuntimeError, match="^configuration keys must be str, not int$"):
        lumorix.Replay(folder, configuration={1: True})
    # A text cannot smuggle in a second key: it stays one (refused) text.
    with pytest.raises(ValueError, match="(?s)invalid boolean value for outputJsonExtras: true.useSlam: true \\(given as str\\)"):
        lumorix.Replay(folder, configuration={"outputJsonExtras": "true\nuseSlam: true"})


def test_a_damaged_tag_file_is_refused_by_the_constructor(small_recording, tmp_path):
    """The AprilTag definition file is read when the session is built: a
    damaged one is a RuntimeError naming the file and the tag, not the end of
    the process when SLAM starts."""
    identity = [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]
    tags = [{"id": 3, "size": 0.16, "family": "tag36h11", "tagToWorld": identity}] * 2
    path = tmp_path / "tags.json"
    path.write_text(json.dumps(tags))
    configuration = {"useSlam": True, "aprilTagEnabled": True, "aprilTagPath": str(path)}
    with pytest.raises(RuntimeError) as info:
        lumorix.Replay(small_recording[0], configuration=configuration)
    assert str(info.value) == f"AprilTag with id=3 is defined multiple times in {path} (element 1, \"id\")"
    path.write_text(json.dumps(tags[:1]))
    lumorix.Replay(small_recording[0], configuration=configuration).close()


@pytest.mark.parametrize("configuration,refusal", [
    ({"useSlam": 1}, "invalid boolean value for useSlam: 1 (given as int)"),
    ({"outputJsonExtras": "true"}, "invalid boolean value for outputJsonExtras: true (given as str)"),
    ({"maxSuccessfulVisualUpdates": 2.5}, "invalid integer value for maxSuccessfulVisualUpdates: 2.5 (given as float)"),
    ({"maxSuccessfulVisualUpdates": True}, "invalid integer value for maxSuccessfulVisualUpdates: true (given as bool)"),
    ({"maxSuccessfulVisualUpdates": "5"}, "invalid integer value for maxSuccessfulVisualUpdates: 5 (given as str)"),
    ({"mapSavePath": 5}, "invalid string value for mapSavePath: 5 (given as int)"),
    ({"initialGyroscopeBias": [0.0, "x", 0.0]},
     "invalid double value for std::vector<initialGyroscopeBias>: x (given as str)"),
    ({"maxSuccessfulVisualUpdates": 2 ** 40}, "invalid integer value for maxSuccessfulVisualUpdates: 1099511627776"),
    # Accepted: an int where a float is asked for, None for "not set", an
    # int list for a float list, any text for a text.
    ({"visualUpdateSigma": 1, "mapSavePath": None, "initialGyroscopeBias": [0, 0, 0],
      "maxSuccessfulVisualUpdates": 4, "outputJsonExtras": False}, None),
])
def test_configuration_values_are_checked_against_their_keys(small_recording, configuration, refusal):
    folder = small_recording[0]
    if refusal is None:
        lumorix.Replay(folder, configuration=configuration).close()
        return
    with pytest.raises(ValueError) as info:
        lumorix.Replay(folder, configuration=configuration)
    assert refusal in str(info.value)


def test_folder_configuration_and_dictionary(small_recording):
    """The folder's vio_config.yaml sets outputOnInit: true. Keys the folder
    sets win over the dictionary; keys it does not set come from it."""
    folder = small_recording[0]
    statuses, documents = [], []

    def on_output(output):
        statuses.append(output.status)
        documents.append(json.loads(output.asJson()))

    replay_all(folder, on_output, configuration={"outputOnInit": False, "outputJsonExtras": True})
    assert lumorix.TrackingStatus.INIT in statuses
    assert all("stationary" in d for d in documents)
    statuses.clear()
    documents.clear()
    replay_all(folder, on_output)
    assert lumorix.TrackingStatus.INIT in statuses and not any("stationary" in d for d in documents)
    with pytest.raises((RuntimeError, ValueError), match="noSuchKey"):
        lumorix.Replay(folder, configuration={"noSuchKey": 1})
    with pytest.raises(ValueError, match="invalid boolean value for outputJsonExtras"):
        lumorix.Replay(folder, configuration={"outputJsonExtras": "[1, 2]"})


def copy_folder(source, target):
    shutil.copytree(source, target)
    return str(target)


def test_damaged_data_line_during_run_replay(small_recording, tmp_path):
    folder = copy_folder(small_recording[0], tmp_path / "damaged")
    path = os.path.join(folder, "data.jsonl")
    with open(path) as f:
        lines = f.readlines()
    damaged = len(lines) // 2
    lines[damaged] = '{"sensor":{"type":"gyroscope","values":[1.0,2.0]},"time":'
    with open(path, "w") as f:
        f.writelines(lines)
    tags = []
    replay = lumorix.Replay(folder)
    replay.setPlaybackSpeed(-1)
    replay.setOutputCallback(lambda output: tags.append(output.tag))
    with pytest.raises(RuntimeError) as info:
        replay.runReplay()
    assert "data.jsonl" in str(info.value) or "line" in str(info.value)
    assert tags  # outputs before the damaged line arrived
    replay.close()


@pytest.mark.parametrize("camera,middle", [(2, False), (1, True)])
def test_a_frame_of_another_size_is_skipped_naming_its_file(small_recording, tmp_path, capfd, camera, middle):
    # A live session ends the process on such a frame; a replay skips it.
    folder = copy_folder(small_recording[0], tmp_path / "odd-size")
    images = os.path.join(folder, "frames%d" % camera)
    index = len(os.listdir(images)) // 2 if middle else 0
    path = os.path.join(images, "%08d.png" % index)
    with open(path, "wb") as f:
        f.write(recording.png_bytes(np.full((120, 160), 128, dtype=np.uint8)))
    whole, damaged = [], []
    replay_all(small_recording[0], lambda output: whole.append(output.tag))
    capfd.readouterr()
    replay_all(folder, lambda output: damaged.append(output.tag))
    assert path + ": skipped: an image of 160x120 pixels in a folder of 320x240 images" in capfd.readouterr().err
    assert len(damaged) == len(whole) - 1
    assert set(damaged) < set(whole)


@pytest.mark.parametrize("damage,text", [
    (lambda folder: os.remove(os.path.join(folder, "calibration.json")), "No calibration found"),
    (lambda folder: open(os.path.join(folder, "calibration.json"), "w").write("{"), "not valid JSON"),
    (lambda folder: os.remove(os.path.join(folder, "data.jsonl")), "data.jsonl"),
    (lambda folder: open(os.path.join(folder, "vio_config.yaml"), "w").write("outputOnInit: [\n"), ""),
])
def test_unusable_folders_raise(small_recording, tmp_path, damage, text):
    folder = copy_folder(small_recording[0], tmp_path / "folder")
    damage(folder)
    try:
        replay_all(folder, lambda output: None)
    except RuntimeError as error:
        assert text in str(error)
    else:
        pytest.fail("no error")


def test_missing_folder_raises():
    with pytest.raises(RuntimeError):
        lumorix.Replay("/nonexistent/lumorix-recording")


def test_damaged_calibration_raises_the_readers_message(small_recording, tmp_path):
    folder = copy_folder(small_recording[0], tmp_path / "calibration")
    with open(os.path.join(folder, "calibration.json"), "w") as f:
        f.write('{"cameras": [{"model": "pinhole"}]}')
    with pytest.raises(RuntimeError, match="imuToCamera` is missing for camera 0"):
        lumorix.Replay(folder)
