"""A stand-in OAK device that plays the rendered room of the test double
(_lumorix_testing.StereoSequence) through the stand-in depthai package.

Messages are made when they are released and released strictly in device-time
order: the next message goes out only once every earlier one has been taken
from its queue, so the session never finds two messages of a stream waiting.
No clock paces them: the device plays as fast as the session takes its
messages, and a session whose VIO takes frames with a blocking intake
(BLOCKING_INTAKE) takes the next one only once the VIO has room for it. So the
VIO receives every frame, in the same order, on an idle or a loaded machine:
the figures a test makes on the outputs do not move with the load. IMU
messages carry up to eight packets, as the batched IMU node sends them; a
packet holds the newest report of each sensor, so at separate rates the slower
sensor's report repeats.
"""

import numpy as np

import recording

# Device clock at the sequence's time 0.
DEVICE_TIME_ZERO = 10.0
EXPOSURE_US = 2000
PACKETS_PER_MESSAGE = 8

# The configuration entry that makes the VIO's frame intake wait for room in
# its queue instead of dropping frames: the session's worker then waits with
# the frame it holds, and the device with the next one.
BLOCKING_INTAKE = {"blockingReplay": "true"}

# The colour camera (CAM_A) in the left camera's frame, centimetres as the
# device stores them. Turned a quarter about its optical axis: the device's
# numbers are read as floats, and only a rotation whose entries floats hold
# exactly stays a rotation, so that the colour pose is the plain product.
RGB_ROTATION = [[0.0, -1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]]
RGB_TRANSLATION_CM = [3.75, 0.5, -0.25]


def _extrinsics(rotation, translation_cm):
    rows = [list(map(float, r)) + [float(t)] for r, t in zip(rotation, translation_cm)]
    return rows + [[0.0, 0.0, 0.0, 1.0]]


def rgb_to_primary():
    """The colour-to-left transform as the plugin reads it from the device:
    every number as a float, centimetres scaled in single precision."""
    m = np.array(_extrinsics(RGB_ROTATION, RGB_TRANSLATION_CM), dtype=np.float32)
    m[:3, 3] = m[:3, 3] * np.float32(0.01)
    return m.astype(np.float64)


def calibration(dai, sequence):
    """A device calibration consistent with the sequence's rig: its pinhole
    intrinsics for both mono cameras, the left-to-right transform, a colour
    camera beside them, no distortion."""
    cameras = sequence.calibration
    width, height = cameras[0]["imageWidth"], cameras[0]["imageHeight"]

    def intrinsics(c):
        return [[c["focalLengthX"], 0.0, c["principalPointX"]], [0.0, c["focalLengthY"], c["principalPointY"]],
                [0.0, 0.0, 1.0]]

    left, right = (np.array(c["imuToCamera"]) for c in cameras)
    left_to_right = right @ np.linalg.inv(left)
    return dai.CalibrationHandler(
        board_name="OAK-D-S2-POE",
        extrinsics={("CAM_B", "CAM_C"): _extrinsics(left_to_right[:3, :3], 100.0 * left_to_right[:3, 3]),
                    ("CAM_A", "CAM_B"): _extrinsics(RGB_ROTATION, RGB_TRANSLATION_CM)},
        intrinsics={"CAM_A": ([[1500.0, 0.0, 960.0], [0.0, 1500.0, 540.0], [0.0, 0.0, 1.0]], 1920, 1080),
                    "CAM_B": (intrinsics(cameras[0]), width, height),
                    "CAM_C": (intrinsics(cameras[1]), width, height)},
        distortion={"CAM_A": [0.0] * 14, "CAM_B": [0.0] * 14, "CAM_C": [0.0] * 14})


def imu_to_camera_left(sequence):
    return [list(map(float, row)) for row in sequence.calibration[0]["imuToCamera"]]


def _imu_messages(dai, sequence):
    """(device time, maker) of the IMU messages: packets at every instant
    either sensor reports, each with the newest report of both."""
    acc, gyro = sequence.accelerometer, sequence.gyroscope
    instants = np.union1d(acc[:, 0], gyro[:, 0])
    instants = instants[instants >= max(acc[0, 0], gyro[0, 0])]
    ai = np.searchsorted(acc[:, 0], instants, side="right") - 1
    gi = np.searchsorted(gyro[:, 0], instants, side="right") - 1

    def report(row):
        return dai.IMUReport(DEVICE_TIME_ZERO + float(row[0]), float(row[1]), float(row[2]), float(row[3]))

    messages = []
    for start in range(0, len(instants), PACKETS_PER_MESSAGE):
        stop = min(start + PACKETS_PER_MESSAGE, len(instants))

        def make(start=start, stop=stop):
            return dai.IMUData([dai.IMUPacket(report(acc[ai[i]]), report(gyro[gi[i]])) for i in range(start, stop)])
        messages.append((DEVICE_TIME_ZERO + float(instants[stop - 1]), make))
    return messages


class RoomDevice:
    """Plays `sequence` as an OAK in one of two modes: "features" (tracked
    features and depth of the left camera) or "stereo" (left and right
    images). `frames` limits the frames played; frames end 0.1 s before the
    IMU does, so that the IMU covers each of them."""

    def __init__(self, dai, sequence, mode, frames=None):
        self.sequence = sequence
        imu_end = min(sequence.accelerometer[-1, 0], sequence.gyroscope[-1, 0])
        times = sequence.frameTimes
        times = times[times <= imu_end - 0.1 + 1e-9]
        if frames is not None:
            times = times[:frames]
        self.frame_times = DEVICE_TIME_ZERO + times
        # The IMU goes on 0.1 s past the last frame, as it starts with them.
        imu_stop = DEVICE_TIME_ZERO + float(times[-1]) + 0.1 + PACKETS_PER_MESSAGE / 400.0
        events = [(t, 0, "lumorix_imu", make) for t, make in _imu_messages(dai, sequence) if t <= imu_stop]
        self._images = {}
        for k, t in enumerate(times):
            stamp = DEVICE_TIME_ZERO + float(t) + EXPOSURE_US * 1e-6 / 2
            if mode == "features":
                events.append((stamp, 1, "lumorix_depth", lambda k=k, s=stamp: self._depth(dai, k, s)))
                events.append((stamp, 2, "lumorix_trackedFeatures", lambda k=k, s=stamp: self._features(dai, k, s)))
            elif mode == "stereo":
                events.append((stamp, 1, "lumorix_primary", lambda k=k, s=stamp: self._image(dai, k, s, 0)))
                events.append((stamp, 2, "lumorix_secondary", lambda k=k, s=stamp: self._image(dai, k, s, 1)))
            else:
                raise ValueError(mode)
        events.sort(key=lambda e: (e[0], e[1]))
        self._events = events
        self._next = 0
        streams = {e[2] for e in events}
        self.device = dai.Device(outputs={name: self._source(name) for name in streams},
                                 calibration=calibration(dai, sequence))

    def _pending(self):
        return any(q._ready for q in self.device.output_queues.values())

    def _source(self, stream):
        while True:
            event = self._events[self._next] if self._next < len(self._events) else None
            if event is not None and event[2] == stream and not self._pending():
                self._next += 1
                yield event[3]()
            else:
                yield None

    def released(self):
        """How many messages have gone out."""
        return self._next

    def finished(self):
        """Every message has been released and taken."""
        return self._next == len(self._events) and not self._pending()

    def _depth(self, dai, k, stamp):
        depth = self.sequence.depth(k)
        h, w = depth.shape
        return dai.ImgFrame(depth.size * 2, k, stamp, data=depth.view(np.uint8).reshape(-1), width=w, height=h,
                            exposure_us=EXPOSURE_US, iso=400)

    def _features(self, dai, k, stamp):
        rows = self.sequence.features(k)
        return dai.TrackedFeatures(k, stamp, [dai.TrackedFeature(int(i), float(x), float(y)) for i, x, y in rows])

    def _image(self, dai, k, stamp, camera):
        if camera == 0:
            self._images = {k: recording.recorded_frame(self.sequence, k)}
        image = self._images[k][camera]
        h, w = image.shape
        return dai.ImgFrame(image.size, k, stamp, data=image.reshape(-1), width=w, height=h,
                            exposure_us=EXPOSURE_US, iso=400)
