"""VIO from Python on a stand-in OAK that plays the rendered room: a 2 s
standstill, then handheld motion; 640x400 at 30 fps, accelerometer at 500 Hz
and gyroscope at 400 Hz. Outputs are taken with waitForOutput and compared
with the truth after a yaw-and-translation alignment."""

import os
import pathlib
import sys
import threading
import time

import numpy as np
import pytest

import lumorix
import _lumorix_testing as testing
import device_room
import recording

_TESTING = pathlib.Path(__file__).resolve().parents[2] / "testing"
if str(_TESTING) not in sys.path:
    sys.path.insert(0, str(_TESTING))
import depthai as dai  # noqa: E402

assert dai.__lumorix_fake__

SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")
TRACKING = lumorix.TrackingStatus.TRACKING
FRAME_RATE = 30.0


@pytest.fixture(scope="module")
def room():
    """20 s (8 s under the sanitizers, or LUMORIX_PYTHON_OAK_SECONDS)."""
    seconds = float(os.environ.get("LUMORIX_PYTHON_OAK_SECONDS", 8.0 if SANITIZED else 20.0))
    return testing.StereoSequence(duration=seconds, frameRate=FRAME_RATE, standstill=2.0, width=640, height=400,
                                  seed=1, noisyImu=True, accRate=500.0, gyroRate=400.0)


def play(sequence, mode, configuration, mapper=None, frames=None, quiet_seconds=3.0, stall_seconds=120.0):
    """Plays the room through a session; returns the device and, per output
    taken by waitForOutput: status, pose time, IMU-to-world, camera 0 and
    colour-camera matrices and the colour pose's time. The VIO takes frames
    with a blocking intake, so that it receives every frame whatever the
    machine's load (see device_room). No clock bounds the run: only a session
    that makes no progress at all (takes no message, gives no output) for
    `stall_seconds` is closed early, and fails the test."""
    device = device_room.RoomDevice(dai, sequence, mode, frames)
    configuration.internalParameters = dict(configuration.internalParameters, **device_room.BLOCKING_INTAKE)
    arguments = (dai.Pipeline(), configuration) + ((mapper,) if mapper is not None else ())
    pipeline = lumorix.depthai.Pipeline(*arguments)
    pipeline.imuToCameraLeft = device_room.imu_to_camera_left(sequence)
    outputs = []
    stalled = []
    with pipeline.startSession(device.device) as session:
        def closer():
            # Closes once the device has played everything and the output of
            # its last frame came (or, should that frame give none, the
            # outputs have stopped), which ends the wait below.
            progress, since = None, time.monotonic()
            while True:
                now = time.monotonic()
                if (device.released(), len(outputs)) != progress:
                    progress, since = (device.released(), len(outputs)), now
                if device.finished() and (
                        (outputs and outputs[-1][1] > device.frame_times[-1] - 0.5 / FRAME_RATE)
                        or now - since > quiet_seconds):
                    break
                if now - since > stall_seconds:
                    stalled.append(progress)
                    break
                time.sleep(0.05)
            session.close()

        thread = threading.Thread(target=closer)
        thread.start()
        try:
            while True:
                output = session.waitForOutput()
                rgb = session.getRgbCameraPose(output)
                outputs.append((output.status, output.pose.time, output.pose.asMatrix(),
                                output.getCameraPose(0).getCameraToWorldMatrix(), rgb.getCameraToWorldMatrix(),
                                rgb.pose.time))
        except RuntimeError as error:
            assert str(error) == "Lumorix SDK:  error: terminated during waitForOutput (not safe)"
        finally:
            thread.join()
    assert not stalled, "no progress for %g s after %d messages and %d outputs" % ((stall_seconds,) + stalled[0])
    assert device.finished(), "the session stopped before the device had played everything"
    return device, outputs


def check_trajectory(sequence, device, outputs, label):
    frame_times = device.frame_times
    assert outputs, "no output"
    statuses = [o[0] for o in outputs]
    first = outputs[0][1] - device_room.DEVICE_TIME_ZERO
    # Frames are fed at the middle of their exposure (the device time less
    # half the exposure), the sequence's frame time; an output's pose is at an
    # IMU sample near it, moved by the camera-IMU time shift the filter
    # estimates (a few milliseconds). Each is compared with the truth at its
    # own time.
    times = np.array([o[1] for o in outputs])
    index = np.rint((times - device_room.DEVICE_TIME_ZERO) * FRAME_RATE).astype(int)
    shifts = np.abs(frame_times[index] - times)
    assert shifts.max() < 0.01
    estimate = np.array([o[2][:3, 3] for o in outputs])
    truth = sequence.truthAt(times - device_room.DEVICE_TIME_ZERO)[:, 1:4]
    aligned = recording.align_4dof(estimate, truth)
    path = np.linalg.norm(np.diff(truth, axis=0), axis=1).sum()
    final_percent = 100.0 * np.linalg.norm(aligned[-1] - truth[-1]) / path
    rmse = float(np.sqrt(np.mean(np.sum((aligned - truth) ** 2, axis=1))))
    print("%s: %d outputs for %d frames, first at %.3f s, path %.2f m, final error %.3f %%, RMSE %.4f m, "
          "output time off its frame's by %.2f ms at most" % (label, len(outputs), len(frame_times), first, path,
                                                               final_percent, rmse, 1e3 * shifts.max()))
    assert first < 3.0
    assert all(s == TRACKING for s in statuses), statuses
    # One output per frame from the first on: nothing dropped on the way;
    # the last frames may still be in the VIO's pipeline when the data ends.
    assert np.array_equal(index, np.arange(index[0], index[0] + len(index)))
    assert index[-1] >= len(frame_times) - 4
    return final_percent


def check_rgb_poses(outputs):
    rgb_to_primary = device_room.rgb_to_primary()
    for _, pose_time, _, camera0, rgb, rgb_time in outputs:
        assert rgb_time == pose_time
        assert np.abs(rgb - camera0 @ rgb_to_primary).max() < 1e-12


def test_features_and_depth(room):
    device, outputs = play(room, "features", lumorix.depthai.Configuration())
    final_percent = check_trajectory(room, device, outputs, "features and depth")
    check_rgb_poses(outputs)
    # The 8 s sanitizer cut has about 1.3 m of motion, where a few centimetres
    # are already over 1 %. Over the 20 s run (5.3-5.7 m of path) the final
    # error is one point of a handheld run and scatters with the seed: for
    # seeds 1-6 the road for tracked features with depth ends 0.16-0.81 % off
    # (RMSE 1.3-2.8 cm), the stereo-image road 0.09-0.77 % (RMSE 0.9-3.6 cm),
    # as measured when these tests were written. This room (seed 1) now ends
    # 0.578 % off with features and 0.964 % with stereo images, the same on
    # every run and at any load: the device waits for the VIO to take each
    # frame. Both roads are held to 1 %.
    assert final_percent < (5.0 if SANITIZED else 1.0)


def test_stereo_images(room):
    device, outputs = play(room, "stereo", lumorix.depthai.Configuration(useFeatureTracker=False))
    final_percent = check_trajectory(room, device, outputs, "stereo images")
    check_rgb_poses(outputs)
    # The spread over seeds is in the comment of the test above.
    assert final_percent < (5.0 if SANITIZED else 1.0)


def test_mapper_outputs_reach_the_python_callback(room):
    """A mapper callback turns SLAM on; its outputs arrive while the session
    runs, the final map last. Eight seconds of the room make key frames."""
    mapper_outputs = []

    def on_mapper_output(output):
        mapper_outputs.append((output.finalMap, len(output.map.keyFrames)))

    device, outputs = play(room, "stereo", lumorix.depthai.Configuration(useFeatureTracker=False),
                           mapper=on_mapper_output, frames=int(8 * FRAME_RATE))
    check_trajectory(room, device, outputs, "stereo images with SLAM")
    check_rgb_poses(outputs)
    print("mapper outputs %d, key frames in the last %d" % (len(mapper_outputs), mapper_outputs[-1][1]))
    assert len(mapper_outputs) >= 2 and mapper_outputs[-1][1] >= 2
    # Closing the session delivers the final map, last.
    assert [final for final, _ in mapper_outputs] == [False] * (len(mapper_outputs) - 1) + [True]
