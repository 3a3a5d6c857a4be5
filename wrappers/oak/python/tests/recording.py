"""Writes a rendered stereo sequence of the test double as a recording folder
that lumorix.Replay reads: frames1/ and frames2/ of 8-bit grey PNGs (encoded
here with zlib), data.jsonl, calibration.json and vio_config.yaml."""

import json
import os
import struct
import zlib

import numpy as np


def _chunk(kind, payload):
    return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", zlib.crc32(kind + payload) & 0xFFFFFFFF)


def png_bytes(image):
    """An 8-bit grey (h, w) uint8 array as a PNG file's bytes."""
    image = np.ascontiguousarray(image, dtype=np.uint8)
    height, width = image.shape
    rows = np.zeros((height, width + 1), dtype=np.uint8)  # filter byte 0 (none) before every row
    rows[:, 1:] = image
    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header) + _chunk(b"IDAT", zlib.compress(rows.tobytes(), 1)) +
            _chunk(b"IEND", b""))


def _line(record):
    # Compact, keys in byte order, shortest round-trip floats: as the recorder writes.
    return json.dumps(record, separators=(",", ":"), sort_keys=True) + "\n"


def recorded_frame(sequence, number, noise=1.5):
    """The (left, right) images of frame `number` as the recording stores them:
    the rendering plus the camera's own noise (Gaussian, `noise` grey levels,
    seeded by the frame number). Without noise, the frames of the standstill
    would be identical and the session would drop them as duplicates."""
    rng = np.random.default_rng(1000 + number)
    images = []
    for image in sequence.frame(number):
        noisy = image + rng.normal(0.0, noise, size=image.shape)
        images.append(np.clip(np.rint(noisy), 0, 255).astype(np.uint8))
    return images


def write_recording(folder, sequence, configuration="", frames=None):
    """Writes `sequence` (a _lumorix_testing.StereoSequence) into `folder`,
    images as recorded_frame gives them. The frames end 0.1 s before the IMU
    does, so that the IMU covers each of them and every frame gives an
    output; `frames` limits their number further. Returns the frame times
    written."""
    imu = sequence.imu
    times = sequence.frameTimes
    times = times[times <= imu[-1, 0] - 0.1 + 1e-9]
    if frames is not None:
        times = times[:frames]
    calibration = sequence.calibration
    width, height = calibration[0]["imageWidth"], calibration[0]["imageHeight"]
    for camera in (1, 2):
        os.makedirs(os.path.join(folder, "frames%d" % camera), exist_ok=True)
    with open(os.path.join(folder, "calibration.json"), "w") as out:
        json.dump({"cameras": calibration}, out)
        out.write("\n")
    with open(os.path.join(folder, "vio_config.yaml"), "w") as out:
        out.write(configuration)
    next_imu = 0
    with open(os.path.join(folder, "data.jsonl"), "w") as data:
        data.write(_line({"version": "1.0.0"}))
        for number, time in enumerate(times):
            # IMU samples up to and including the frame's time come first.
            while next_imu < len(imu) and imu[next_imu, 0] <= time + 1e-9:
                t, gx, gy, gz, ax, ay, az = (float(v) for v in imu[next_imu])
                data.write(_line({"sensor": {"type": "gyroscope", "values": [gx, gy, gz]}, "time": t}))
                data.write(_line({"sensor": {"type": "accelerometer", "values": [ax, ay, az]}, "time": t}))
                next_imu += 1
            left, right = recorded_frame(sequence, number)
            for camera, image in ((1, left), (2, right)):
                with open(os.path.join(folder, "frames%d" % camera, "%08d.png" % number), "wb") as out:
                    out.write(png_bytes(image))
            entries = [{"cameraInd": c, "colorFormat": "gray", "height": height, "number": number, "width": width}
                       for c in (0, 1)]
            data.write(_line({"frames": entries, "number": number, "time": float(time)}))
    return times


def align_4dof(estimate, truth):
    """Yaw and translation that best map `estimate` (N, 3) onto `truth`; the
    aligned estimate."""
    ce, ct = estimate.mean(axis=0), truth.mean(axis=0)
    e, t = estimate - ce, truth - ct
    # Rotation about z: maximise sum t . Rz(yaw) e over the xy components.
    a = np.sum(e[:, 0] * t[:, 0] + e[:, 1] * t[:, 1])
    b = np.sum(e[:, 0] * t[:, 1] - e[:, 1] * t[:, 0])
    yaw = np.arctan2(b, a)
    c, s = np.cos(yaw), np.sin(yaw)
    rz = np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])
    return (rz @ e.T).T + ct
