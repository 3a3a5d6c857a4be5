"""A stereo recording whose calibration gives camera 1 camera 0's
`imuToCamera` (no baseline): the replay ends at its first stereo frame with
ValueError naming the line and the cameras, raised by runReplay(), or by
close() after startReplay(), in the default configuration and with
rectification."""

import json
import os
import re

import numpy as np
import pytest

import lumorix
from recording import png_bytes
from replay_threads import start_and_wait_for_its_end

# A camera turned and moved as real ones are: the session's comparison of the
# two matrices leaves rounding errors, not an exact zero.
IMU_TO_CAMERA = [[0.0148655429818, 0.999557249008, -0.0257744366974, 0.065222909535531],
                 [-0.999880929698, 0.0149672133247, 0.00375618835797, -0.020706385492719],
                 [0.00414029679422, 0.025715529948, 0.999660727178, -0.00805460246003],
                 [0.0, 0.0, 0.0, 1.0]]
WIDTH, HEIGHT = 64, 48


def write_stereo_recording(folder):
    camera = {"model": "pinhole", "focalLengthX": 60.0, "focalLengthY": 60.0, "principalPointX": 32.0,
              "principalPointY": 24.0, "imageWidth": WIDTH, "imageHeight": HEIGHT, "imuToCamera": IMU_TO_CAMERA}
    with open(os.path.join(folder, "calibration.json"), "w") as out:
        json.dump({"cameras": [camera, camera]}, out)
    rng = np.random.default_rng(5)
    lines = [{"version": "1.0.0"}]
    for number in range(3):
        t = 0.05 * number
        lines.append({"sensor": {"type": "gyroscope", "values": [0.0, 0.0, 0.0]}, "time": t})
        lines.append({"sensor": {"type": "accelerometer", "values": [0.0, 0.0, 9.81]}, "time": t})
        for camera_folder in ("frames1", "frames2"):
            os.makedirs(os.path.join(folder, camera_folder), exist_ok=True)
            with open(os.path.join(folder, camera_folder, "%08d.png" % number), "wb") as out:
                out.write(png_bytes(rng.integers(0, 256, (HEIGHT, WIDTH), dtype=np.uint8)))
        entries = [{"cameraInd": c, "colorFormat": "gray", "height": HEIGHT, "number": number, "width": WIDTH}
                   for c in (0, 1)]
        lines.append({"frames": entries, "number": number, "time": t + 0.01})
    with open(os.path.join(folder, "data.jsonl"), "w") as out:
        for line in lines:
            out.write(json.dumps(line) + "\n")
    # The first frames line.
    return 4


@pytest.mark.parametrize("configuration", [{}, {"useRectification": True}])
@pytest.mark.parametrize("threaded", [False, True])
def test_a_stereo_pair_at_one_position_ends_the_replay_with_value_error(tmp_path, configuration, threaded):
    line = write_stereo_recording(str(tmp_path))
    replay = lumorix.Replay(str(tmp_path), configuration=configuration)
    replay.setPlaybackSpeed(-1.0)
    expected = re.escape("data.jsonl line %d: calibration.json: cameras 0 and 1 have the same position" % line)
    with pytest.raises(ValueError, match="^" + expected):
        if threaded:
            start_and_wait_for_its_end(replay)
            replay.close()
        else:
            replay.runReplay()
    replay.close()
