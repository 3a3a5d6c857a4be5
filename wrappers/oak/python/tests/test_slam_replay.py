"""SLAM from Python: lumorix.Replay with a mapper callback on the rendered
room maps it, delivers the final map last, and gives its key-frame poses as
numpy arrays, the same on every replay."""

import numpy as np

import lumorix
import recording


def replay_with_mapper(folder):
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
                            configuration={"localBundleAdjustmentEnabled": True})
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
