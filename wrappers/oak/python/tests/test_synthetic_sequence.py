"""The rendered stereo sequence the replay tests write into recording folders."""

import numpy as np
import pytest

import _lumorix_testing as testing


@pytest.fixture(scope="module")
def sequence():
    return testing.StereoSequence(duration=4.0, frameRate=20.0, imuRate=200.0, standstill=2.0, width=160, height=120,
                                  seed=3)


def test_timing_and_standstill(sequence):
    times = sequence.frameTimes
    assert len(times) == 81 and np.allclose(np.diff(times), 0.05)
    truth = sequence.groundTruth
    assert truth.shape == (81, 8) and np.array_equal(truth[:, 0], times)
    still = truth[times <= 2.0]
    assert np.ptp(still[:, 1:], axis=0).max() < 1e-12
    assert np.linalg.norm(truth[-1, 1:4] - truth[0, 1:4]) > 0.05
    assert np.allclose(np.linalg.norm(truth[:, 4:], axis=1), 1.0)


def test_imu_at_rest_reads_gravity(sequence):
    imu = sequence.imu
    assert imu.shape == (801, 7) and np.allclose(np.diff(imu[:, 0]), 0.005)
    rest = imu[imu[:, 0] <= 2.0]
    assert np.abs(rest[:, 1:4].mean(axis=0)).max() < 5e-3          # gyroscope: bias only
    assert abs(np.linalg.norm(rest[:, 4:7].mean(axis=0)) - 9.819) < 0.05
    assert 5e-4 < rest[:, 1].std() < 2e-3                           # noisy


def test_frames_and_calibration(sequence):
    left, right = sequence.frame(40)
    assert left.shape == (120, 160) and left.dtype == np.uint8 and left.std() > 10
    assert not np.array_equal(left, right)
    with pytest.raises(IndexError):
        sequence.frame(81)
    cameras = sequence.calibration
    assert len(cameras) == 2 and cameras[0]["imageWidth"] == 160 and cameras[0]["model"] == "pinhole"
    first, second = (np.array(c["imuToCamera"]) for c in cameras)
    # The second camera sits 0.1 m along the first camera's x axis.
    relative = first @ np.linalg.inv(second)
    assert np.allclose(relative[:3, 3], [0.1, 0, 0]) and np.allclose(relative[:3, :3], np.eye(3))
