"""A stand-in for the `depthai` module, for lumorix's tests only.

It offers the few names the OAK plugin reaches and records every call made on
its objects, so that tests can compare the node graph a pipeline builds, the
commands a session sends and the queues it opens. It is never installed: tests
put its folder first on sys.path and check `__lumorix_fake__`.

Calls are appended to `log` as (object name, method name, arguments), with
enumeration members, nodes and ports given by their names.
"""

import collections
import datetime

__lumorix_fake__ = True

log = []


def reset():
    """Clears the call log and the node counter."""
    del log[:]
    _Node.counter = 0


def _describe(value):
    name = getattr(value, "_name", None)
    if isinstance(name, str):
        return name
    if isinstance(value, str):
        return repr(value)
    return value


def _record(owner, method, args):
    log.append((owner, method, tuple(_describe(a) for a in args)))


def describe_log(entries=None):
    """The log as text, one call per line: owner.method(arg, ...)."""
    lines = []
    for owner, method, args in (log if entries is None else entries):
        lines.append("%s.%s(%s)" % (owner, method, ", ".join(str(a) for a in args)))
    return "\n".join(lines) + ("\n" if lines else "")


# --- enumerations ---------------------------------------------------------


class _Member:
    def __init__(self, path, name, value):
        self._name = path + "." + name
        self.name = name
        self.value = value

    def __repr__(self):
        return self._name

    def __eq__(self, other):
        return isinstance(other, _Member) and other._name == self._name

    def __hash__(self):
        return hash(self._name)

    def __int__(self):
        return self.value


def _enum(path, names, values=None):
    members = {}
    for i, name in enumerate(names):
        members[name] = _Member(path, name, i if values is None else values[i])
    return type(path.split(".")[-1], (), members)


IMUSensor = _enum("IMUSensor", ["ACCELEROMETER_RAW", "GYROSCOPE_RAW"], [1, 4])
CameraBoardSocket = _enum("CameraBoardSocket", ["CAM_A", "CAM_B", "CAM_C", "CAM_D", "CAM_E"])
UsbSpeed = _enum("UsbSpeed", ["UNKNOWN", "LOW", "FULL", "HIGH", "SUPER", "SUPER_PLUS"])


class MonoCameraProperties:
    SensorResolution = _enum("MonoCameraProperties.SensorResolution",
                             ["THE_720_P", "THE_800_P", "THE_400_P", "THE_480_P", "THE_1200_P"])


class ColorCameraProperties:
    SensorResolution = _enum("ColorCameraProperties.SensorResolution",
                             ["THE_1080_P", "THE_4_K", "THE_12_MP", "THE_13_MP"])
    ColorOrder = _enum("ColorCameraProperties.ColorOrder", ["BGR", "RGB"])


class StereoDepthProperties:
    MedianFilter = _enum("StereoDepthProperties.MedianFilter",
                         ["MEDIAN_OFF", "KERNEL_3x3", "KERNEL_5x5", "KERNEL_7x7"])


class RawStereoDepthConfig:
    class AlgorithmControl:
        DepthAlign = _enum("RawStereoDepthConfig.AlgorithmControl.DepthAlign",
                           ["RECTIFIED_RIGHT", "RECTIFIED_LEFT", "CENTER"])


# --- pipeline and nodes -----------------------------------------------------


class _Port:
    def __init__(self, name):
        self._name = name

    def link(self, other):
        if not isinstance(other, _Port):
            raise TypeError("link() expects a port, got %r" % (other,))
        _record(self._name, "link", (other,))


class _Config:
    """A node's configuration object (initialConfig, initialControl)."""

    def __init__(self, name, methods):
        self._name = name
        self._methods = methods

    def __getattr__(self, attribute):
        if attribute.startswith("_") or attribute not in self._methods:
            raise AttributeError("%s has no attribute %s" % (self._name, attribute))
        return lambda *args: _record(self._name, attribute, args)


class _PortMap:
    def __init__(self, name):
        self._name = name
        self._ports = {}

    def __getitem__(self, key):
        if key not in self._ports:
            self._ports[key] = _Port("%s[%r]" % (self._name, key))
        return self._ports[key]


# Per node kind: its ports, its configuration objects with their methods, and
# the methods it offers. Anything else raises AttributeError.
_NODE_KINDS = {
    "IMU": (["out"], {}, ["enableIMUSensor", "setBatchReportThreshold", "setMaxBatchReports"]),
    "MonoCamera": (["out", "inputControl"], {}, ["setBoardSocket", "setResolution"]),
    "ColorCamera": (["isp", "video", "preview", "inputControl"], {"initialControl": ["setManualExposure"]},
                    ["setBoardSocket", "setResolution", "setColorOrder", "setPreviewSize"]),
    "ImageManip": (["inputImage", "out"], {"initialConfig": ["setFrameType"]}, []),
    "StereoDepth": (["left", "right", "syncedLeft", "syncedRight", "depth", "rectifiedLeft", "rectifiedRight"],
                    {"initialConfig": ["setConfidenceThreshold", "setMedianFilter"]},
                    ["setRectifyEdgeFillColor", "setLeftRightCheck", "setSubpixel", "setExtendedDisparity",
                     "setRectification", "setDepthAlign"]),
    "FeatureTracker": (["inputImage", "passthroughInputImage", "outputFeatures"], {}, ["setHardwareResources"]),
    "Script": ([], {}, ["setScript"]),
    "XLinkOut": (["input"], {}, ["setStreamName", "setMetadataOnly"]),
    "XLinkIn": (["out"], {}, ["setStreamName"]),
}


class _Node:
    counter = 0

    def __init__(self, kind):
        ports, configs, methods = _NODE_KINDS[kind]
        self._name = "%s%d" % (kind, _Node.counter)
        _Node.counter += 1
        self._kind = kind
        self._methods = methods
        for port in ports:
            setattr(self, port, _Port(self._name + "." + port))
        for config, config_methods in configs.items():
            setattr(self, config, _Config(self._name + "." + config, config_methods))
        if kind == "Script":
            self.inputs = _PortMap(self._name + ".inputs")
            self.outputs = _PortMap(self._name + ".outputs")
            self.script = None

    def __getattr__(self, attribute):
        if attribute.startswith("_") or attribute not in self.__dict__.get("_methods", ()):
            raise AttributeError("%s has no attribute %s" % (self.__dict__.get("_name", "node"), attribute))

        def call(*args):
            _record(self._name, attribute, args)
            if attribute == "setScript":
                self.script = args[0]
        return call


class node:
    class Script:
        pass


class Pipeline:
    def __init__(self):
        self.nodes = []

    def _create(self, factory, kind):
        _record("pipeline", factory, ())
        n = _Node(kind)
        self.nodes.append(n)
        return n

    def createIMU(self):
        return self._create("createIMU", "IMU")

    def createMonoCamera(self):
        return self._create("createMonoCamera", "MonoCamera")

    def createColorCamera(self):
        return self._create("createColorCamera", "ColorCamera")

    def createImageManip(self):
        return self._create("createImageManip", "ImageManip")

    def createStereoDepth(self):
        return self._create("createStereoDepth", "StereoDepth")

    def createFeatureTracker(self):
        return self._create("createFeatureTracker", "FeatureTracker")

    def createXLinkOut(self):
        return self._create("createXLinkOut", "XLinkOut")

    def createXLinkIn(self):
        return self._create("createXLinkIn", "XLinkIn")

    def create(self, cls):
        if cls is not node.Script:
            raise TypeError("the stand-in only creates node.Script through create()")
        _record("pipeline", "create", ("node.Script",))
        n = _Node("Script")
        self.nodes.append(n)
        return n


class CameraControl:
    def __init__(self):
        self._name = "CameraControl"
        self.exposure = None

    def setManualExposure(self, exposure, iso):
        if not isinstance(exposure, int) or not isinstance(iso, int):
            raise TypeError("setManualExposure expects two ints")
        self.exposure = (exposure, iso)
        _record(self._name, "setManualExposure", (exposure, iso))


# --- messages ---------------------------------------------------------------


def _stamp(seconds):
    return datetime.timedelta(seconds=seconds)


class ImgFrame:
    """A camera frame; on the device side also the Script runtime's frame."""

    class Type:
        pass

    def __init__(self, size=0, sequence=0, time=0.0, data=None, width=0, height=0, exposure_us=0, iso=0):
        self._sequence = sequence
        self._time = _stamp(time)
        self._size = size
        self._raw = data
        self._data = None
        self._width = width
        self._height = height
        self._exposure = exposure_us
        self._iso = iso

    def getSequenceNum(self):
        return self._sequence

    def setSequenceNum(self, sequence):
        self._sequence = sequence

    def getTimestampDevice(self):
        return self._time

    def getTimestamp(self):
        return self._time

    def setTimestampDevice(self, stamp):
        self._time = stamp

    def setTimestamp(self, stamp):
        self._time = stamp

    def getData(self):
        """A 1-D uint8 array, made on first use."""
        if self._data is None:
            import numpy
            if self._raw is None:
                self._data = numpy.zeros(self._size, dtype=numpy.uint8)
            elif isinstance(self._raw, (bytes, bytearray)):
                self._data = numpy.frombuffer(bytes(self._raw), dtype=numpy.uint8).copy()
            else:
                self._data = numpy.asarray(self._raw, dtype=numpy.uint8).reshape(-1)
        return self._data

    def getWidth(self):
        return self._width

    def getHeight(self):
        return self._height

    def getExposureTime(self):
        return datetime.timedelta(microseconds=self._exposure)

    def getSensitivity(self):
        return self._iso


ImgFrame.Type.GRAY8 = _Member("ImgFrame.Type", "GRAY8", 0)


class Point2f:
    def __init__(self, x, y):
        self.x = x
        self.y = y


class TrackedFeature:
    def __init__(self, id, x, y):
        self.id = id
        self.position = Point2f(x, y)


class TrackedFeatures:
    def __init__(self, sequence=0, time=0.0, features=()):
        self._sequence = sequence
        self._time = _stamp(time)
        self.trackedFeatures = list(features)

    def getSequenceNum(self):
        return self._sequence

    def getTimestampDevice(self):
        return self._time


class IMUReport:
    def __init__(self, time, x, y, z, sequence=0):
        self.x, self.y, self.z = x, y, z
        self.sequence = sequence
        self._time = _stamp(time)

    def getTimestampDevice(self):
        return self._time


class IMUPacket:
    def __init__(self, acceleroMeter, gyroscope):
        self.acceleroMeter = acceleroMeter
        self.gyroscope = gyroscope


class IMUData:
    def __init__(self, packets):
        self.packets = list(packets)


# --- device -----------------------------------------------------------------


CLOSE = object()
"""Among a queue's messages: the queue closes there."""


class OutputQueue:
    """A device output queue playing a scenario.

    `messages` is a list (all available at once) or an iterator; an iterator
    may yield None to make one `has()` call answer False, which paces the
    queue. A `CLOSE` among the messages closes the queue when it is reached.
    `get()` on an empty queue returns None, as a closed queue would. A closed
    queue (`close()`) answers `has()` with True and `get()` with None from
    then on.
    """

    def __init__(self, name, messages=()):
        self._name = name
        self._ready = collections.deque()
        self._source = None
        self.closed = False
        if isinstance(messages, (list, tuple)):
            self._ready.extend(messages)
        else:
            self._source = iter(messages)
        self.reads = 0

    def push(self, message):
        self._ready.append(message)

    def close(self):
        """Closes the queue: the messages not yet read are lost."""
        self.closed = True
        self._ready.clear()
        self._source = None

    def has(self):
        if not self.closed and not self._ready and self._source is not None:
            item = next(self._source, None)
            if item is not None:
                self._ready.append(item)
        if not self.closed and self._ready and self._ready[0] is CLOSE:
            self.close()
        return self.closed or bool(self._ready)

    def get(self):
        self.has()
        if self.closed or not self._ready:
            return None
        self.reads += 1
        return self._ready.popleft()

    def tryGet(self):
        return self.get() if self.has() else None


class InputQueue:
    def __init__(self, name):
        self._name = name
        self.sent = []

    def send(self, message):
        self.sent.append(getattr(message, "exposure", message))
        _record(self._name, "send", (message,))


class CalibrationHandler:
    """Device calibration. Intrinsics are given at one image size and scaled
    to the size asked for, as a device does.

    extrinsics: {(source, destination): 4x4 list, translation in cm}
    intrinsics: {socket: (3x3 list, width, height)}
    distortion: {socket: list}
    """

    def __init__(self, board_name="OAK-D-LITE", extrinsics=None, intrinsics=None, distortion=None,
                 left_rectification=None, right_rectification=None, eeprom=None):
        identity3 = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
        self.extrinsics = extrinsics or {}
        self.intrinsics = intrinsics or {}
        self.distortion = distortion or {}
        self.left_rectification = left_rectification or identity3
        self.right_rectification = right_rectification or identity3
        self.eeprom = eeprom if eeprom is not None else {"boardName": board_name}

    def _key(self, socket):
        return socket.name if isinstance(socket, _Member) else socket

    def getCameraExtrinsics(self, source, destination):
        _record("calibration", "getCameraExtrinsics", (source, destination))
        return self.extrinsics[(self._key(source), self._key(destination))]

    def eepromToJson(self):
        _record("calibration", "eepromToJson", ())
        return dict(self.eeprom)

    def getStereoLeftRectificationRotation(self):
        _record("calibration", "getStereoLeftRectificationRotation", ())
        return self.left_rectification

    def getStereoRightRectificationRotation(self):
        _record("calibration", "getStereoRightRectificationRotation", ())
        return self.right_rectification

    def getDistortionCoefficients(self, socket):
        _record("calibration", "getDistortionCoefficients", (socket,))
        return list(self.distortion[self._key(socket)])

    def getCameraIntrinsics(self, socket, width=-1, height=-1):
        _record("calibration", "getCameraIntrinsics", (socket, width, height))
        k, w0, h0 = self.intrinsics[self._key(socket)]
        sx = 1.0 if width < 0 else width / w0
        sy = 1.0 if height < 0 else height / h0
        return [[k[0][0] * sx, k[0][1], k[0][2] * sx], [k[1][0], k[1][1] * sy, k[1][2] * sy], [0.0, 0.0, 1.0]]


class Device:
    """A started device: queues by stream name, a calibration and a USB speed.

    outputs: {stream name: list or iterator of messages}
    """

    def __init__(self, pipeline=None, outputs=None, calibration=None, usb_speed=UsbSpeed.SUPER):
        self._name = "device"
        self.pipeline = pipeline
        self.outputs = dict(outputs or {})
        self.calibration = calibration or CalibrationHandler()
        self.usb_speed = usb_speed
        self.output_queues = {}
        self.input_queues = {}

    def getOutputQueue(self, name, maxSize=4, blocking=True):
        _record(self._name, "getOutputQueue", (name, maxSize, blocking))
        queue = OutputQueue(name, self.outputs.get(name, ()))
        self.output_queues[name] = queue
        return queue

    def getInputQueue(self, name, *args):
        _record(self._name, "getInputQueue", (name,) + args)
        queue = InputQueue(name)
        self.input_queues[name] = queue
        return queue

    def readCalibration(self):
        _record(self._name, "readCalibration", ())
        return self.calibration

    def getUsbSpeed(self):
        _record(self._name, "getUsbSpeed", ())
        return self.usb_speed


# --- the Script node's runtime ----------------------------------------------


class _ScriptEnd(Exception):
    pass


class _ScriptInput:
    def __init__(self, frames):
        self._frames = collections.deque(frames)

    def get(self):
        if not self._frames:
            raise _ScriptEnd()
        return self._frames.popleft()


class _ScriptOutput:
    def __init__(self):
        self.sent = []

    def send(self, frame):
        # The device serialises a message when it is sent: later changes to
        # the same object do not reach it.
        self.sent.append((frame.getSequenceNum(), frame.getTimestampDevice(), bytes(frame.getData())))


class _ScriptNode:
    def __init__(self, frames):
        self.io = {"in": _ScriptInput(frames), "out": _ScriptOutput()}


class _FrameWithoutDeviceStamp(ImgFrame):
    """An ImgFrame of older firmware, which offers only setTimestamp."""

    def __getattribute__(self, attribute):
        if attribute == "setTimestampDevice":
            raise AttributeError(attribute)
        return ImgFrame.__getattribute__(self, attribute)


def run_script(text, frames, device_stamp_setter=True):
    """Runs a Script node's text over the input frames until its input is
    exhausted; returns what it sent as (sequence number, time stamp, bytes)."""
    script_node = _ScriptNode(frames)
    frame_class = ImgFrame if device_stamp_setter else _FrameWithoutDeviceStamp
    try:
        exec(compile(text, "<script>", "exec"), {"node": script_node, "ImgFrame": frame_class})
    except _ScriptEnd:
        pass
    return script_node.io["out"].sent
