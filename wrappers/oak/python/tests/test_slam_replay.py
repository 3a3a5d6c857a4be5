"""SLAM from Python: lumorix.Replay with a mapper callback on the rendered
room maps it, delivers the final map last, and gives its key-frame poses as
numpy arrays, the same on every replay."""

import json
import os

import numpy as np

import lumorix
import recording


def replay_with_mapper(folder, configuration=None):
    outputs, mapper_outputs, counts = [], [], []

    def on_output(output):
        outputs.append((output.pose.time, output.pose.asMatrix()))

    def on_mapper_output(output):
        key_frames = []
        for key_frame_id, key_frame in output.map.keyFrames.items():
            pose = key_frame.frameSet.primaryFrame.cameraPose.pose
            key_frames.append((key_frame_id, pose.time, pose.asMatrix()))
        mapper_outputs.append((output.finalMap, key_frames))
        counts.append((output.loopClosures, output.relocalizations))

    replay = lumorix.Replay(folder, mapperCallback=on_mapper_output,
                            configuration=configuration or {"localBundleAdjustmentEnabled": True})
    replay.setPlaybackSpeed(-1)
    replay.setOutputCallback(on_output)
    replay.runReplay()
    replay.close()
    # The session's loop closures and relocalisations so far: never fewer.
    assert all(isinstance(n, int) and n >= 0 for pair in counts for n in pair)
    assert counts == sorted(counts)
    return outputs, mapper_outputs


def test_replay_maps_the_room(room_recording):
    folder, sequence, frames = room_recording
    outputs, mapper_outputs = replay_with_mapper(folder)
    assert outputs and mapper_outputs
    assert [final for final, _ in mapper_outputs] == [False] * (len(mapper_outputs) - 1) + [True]
    key_frames = mapper_outputs[-1][1]
    # The opening standstill makes no key frames: 10 over the 20 s run, 4 over
    # the sanitizers' 8 s.
    assert len(key_frames) >= max(4, frames // 40)
    for _, _, matrix in key_frames:
        assert matrix.shape == (4, 4) and matrix.dtype == np.float64

    # Key-frame IMU positions against the truth at the nearest frame, beside
    # the odometry's outputs nearest the same times.
    imu_to_camera = np.array(sequence.calibration[0]["imuToCamera"])
    frame_times = sequence.frameTimes[:frames]
    output_times = np.array([t for t, _ in outputs])
    slam, vio, truth = [], [], []
    for _, time, camera_to_world in key_frames:
        slam.append((camera_to_world @ imu_to_camera)[:3, 3])
        vio.append(outputs[int(np.argmin(np.abs(output_times - time)))][1][:3, 3])
        truth.append(sequence.groundTruth[int(np.argmin(np.abs(frame_times - time))), 1:4])
    truth = np.array(truth)

    def rmse(estimate):
        return float(np.sqrt(np.mean(np.sum((recording.align_4dof(np.array(estimate), truth) - truth) ** 2, axis=1))))

    print("key frames %d, key-frame ATE %.4f m with SLAM, %.4f m odometry" % (len(key_frames), rmse(slam), rmse(vio)))
    assert rmse(slam) <= 1.1 * rmse(vio) + 0.005

    # A second replay of the folder gives the same final key-frame poses.
    _, again = replay_with_mapper(folder)
    assert [k for k, _, _ in again[-1][1]] == [k for k, _, _ in key_frames]
    for (_, _, first), (_, _, second) in zip(key_frames, again[-1][1]):
        assert np.array_equal(first, second)


def with_external_poses(folder, target, sequence, frames, variance):
    """A copy of the recording `folder` in `target` (the frame folders shared)
    cut after `frames` frames, with an `externalPose` line before every 10th
    frame (2 Hz): the IMU's true position with 1 cm of noise, the identity as
    a placeholder orientation and `orientationVariance` `variance`, or no
    `orientationVariance` at all for None."""
    os.makedirs(target)
    for name in ("frames1", "frames2"):
        os.symlink(os.path.join(folder, name), os.path.join(target, name))
    for name in ("calibration.json", "vio_config.yaml"):
        with open(os.path.join(folder, name)) as source, open(os.path.join(target, name), "w") as out:
            out.write(source.read())
    rng = np.random.default_rng(5)
    with open(os.path.join(folder, "data.jsonl")) as source, open(os.path.join(target, "data.jsonl"), "w") as out:
        for line in source:
            record = json.loads(line)
            number = record.get("number")
            if number is not None and "frames" in record:
                if number >= frames:
                    break
                if number % 10 == 0:
                    x, y, z = sequence.groundTruth[number, 1:4] + rng.normal(0.0, 0.01, size=3)
                    pose = {"orientation": {"w": 1.0, "x": 0.0, "y": 0.0, "z": 0.0},
                            "position": {"x": float(x), "y": float(y), "z": float(z)},
                            "positionCovariance": [[1e-4, 0, 0], [0, 1e-4, 0], [0, 0, 1e-4]]}
                    if variance is not None:
                        pose["orientationVariance"] = variance
                    out.write(json.dumps({"externalPose": pose, "time": record["time"]}) + "\n")
            out.write(line)


def test_external_poses_without_orientation_variance_are_positions(room_recording, tmp_path):
    """A recording whose `externalPose` lines have no `orientationVariance`
    (the reader's -1: no information about the orientation) gives SLAM
    position priors: the key frames are no worse than with the variance 0,
    although the lines state a placeholder orientation."""
    folder, sequence, frames = room_recording
    frames = min(frames, 200)  # 10 s, 8 of them moving
    configuration = {"localBundleAdjustmentEnabled": True, "useAbsolutePosePrior": True,
                     "fuseExternalPose": False, "externalPoseNoiseScale": 1.0}
    imu_to_camera = np.array(sequence.calibration[0]["imuToCamera"])
    frame_times = sequence.frameTimes[:frames]
    errors = {}
    for name, variance in (("absent", None), ("zero", 0.0)):
        target = str(tmp_path / name)
        with_external_poses(folder, target, sequence, frames, variance)
        _, mapper_outputs = replay_with_mapper(target, configuration)
        key_frames = mapper_outputs[-1][1]
        assert len(key_frames) >= 3
        slam = np.array([(matrix @ imu_to_camera)[:3, 3] for _, _, matrix in key_frames])
        truth = np.array([sequence.groundTruth[int(np.argmin(np.abs(frame_times - time))), 1:4]
                          for _, time, _ in key_frames])
        errors[name] = float(np.sqrt(np.mean(np.sum((recording.align_4dof(slam, truth) - truth) ** 2, axis=1))))
    print("key-frame ATE with external poses: %.4f m without orientationVariance, %.4f m with 0"
          % (errors["absent"], errors["zero"]))
    assert errors["absent"] <= errors["zero"] + 0.001
