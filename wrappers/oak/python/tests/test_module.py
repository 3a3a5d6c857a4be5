"""Import, registration order, class metadata, version test, exception translation."""


import pytest

import lumorix
import _lumorix_testing as testing

# (name, docstring, has a constructor)
CLASSES = [
    ("TrackingStatus", None, True),
    ("ColorFormat", None, True),
    ("Vector3d", "Vector in R^3. Can represent, e.g., velocity, position or angular velocity. "
                 "Each property is a ``float``.", True),
    ("Vector3f", "Vector in R^3. Single precision.", True),
    ("Quaternion", "Quaternion representation of a rotation. Hamilton convention. Each property is a ``float``.",
     False),
    ("Pose", "Represents the pose (position & orientation) of a device at a given time. This typically corresponds "
             "to the pose of the IMU (configurable). See :class:`.CameraPose` for exact poses of the cameras. ", False),
    ("WgsCoordinates", "WGS84 coordinates: latitude and longitude in degrees, altitude in metres.", True),
    ("GnssVioOutput", "GNSS-VIO output", False),
    ("Camera", "Represents the intrinsic parameters of a particular camera. If the input image is distorted, the "
               "camera and projection matrices correspond to the undistorted / rectified image. ", False),
    ("CameraPose", "Represents the pose (position & orientation) and other parameters of a particular camera.", False),
    ("VioOutput", "Main output structure", False),
    ("Bitmap", "Represents a grayscale or RGB bitmap", False),
    ("Frame", "A camera frame with a pose", False),
    ("Replay", "Replay previously recorded data", True),
]


def test_registration_order_in_a_fresh_interpreter(child):
    result = child("""
        import lumorix
        print(",".join(k for k in vars(lumorix) if not k.startswith("__")))
    """)
    assert result.returncode == 0, result.stderr
    names = result.stdout.strip().split(",")
    assert names == [c[0] for c in CLASSES] + ["mapping", "depthai"]


@pytest.mark.parametrize("name,doc,constructible", CLASSES)
def test_class_metadata(name, doc, constructible):
    cls = getattr(lumorix, name)
    assert cls.__module__ == "lumorix"
    if doc is None:
        assert cls.__doc__.startswith("Members:")
    else:
        assert cls.__doc__ == doc
    if not constructible:
        with pytest.raises(TypeError, match=r"^lumorix\.%s: No constructor defined!$" % name):
            cls()


def test_enum_docstrings_list_members():
    assert lumorix.TrackingStatus.__doc__ == "Members:\n\n  INIT\n\n  TRACKING\n\n  LOST_TRACKING"
    assert lumorix.ColorFormat.__doc__ == "Members:\n\n  NONE\n\n  GRAY\n\n  RGB\n\n  RGBA\n\n  GRAY16"


def test_submodules():
    import lumorix.mapping
    import lumorix.depthai
    assert lumorix.mapping.__name__ == "lumorix.mapping" and lumorix.mapping.__doc__ is None
    assert lumorix.depthai.__name__ == "lumorix.depthai" and lumorix.depthai.__doc__ is None
    assert lumorix.Frame is not getattr(lumorix.mapping, "Frame", None)


def test_instances_take_no_new_attributes():
    v = lumorix.Vector3d()
    with pytest.raises(AttributeError):
        v.w = 1.0
    assert not hasattr(lumorix, "INIT") and not hasattr(lumorix, "TRACKING")


def _documented_members():
    for module in (lumorix, lumorix.mapping, lumorix.depthai):
        for cls_name, cls in vars(module).items():
            if not isinstance(cls, type) or hasattr(cls, "__members__"):
                continue  # the enumerations' members are pybind11's own
            for name, member in vars(cls).items():
                if name.startswith("__") and name not in ("__init__", "__enter__", "__exit__"):
                    continue
                if isinstance(member, property):
                    member = member.fget
                elif isinstance(member, staticmethod):
                    member = member.__func__
                doc = getattr(member, "__doc__", None)
                if doc and callable(member) and "(" in doc:
                    yield "%s.%s.%s" % (module.__name__, cls_name, name), doc


@pytest.mark.parametrize("name,doc", list(_documented_members()), ids=lambda v: v if "\n" not in v else "")
def test_signatures_name_parameters_and_python_types(name, doc):
    # Every signature a user reads in help(): named parameters, Python names of
    # the bound types (also of those registered after the member), no slips.
    signatures = [line for line in doc.split("\n") if "(" in line and ") ->" in line]
    for line in signatures:
        assert "arg0" not in line and "arg1" not in line, line
    assert "lumorix::" not in doc and "daiPlugin" not in doc, doc
    for slip in ("programm ", "possbile", "accelelerated", "parameteres", "the the ", "playbacks",
                 "information.VIO", "corresponding this", "corresponds the"):
        assert slip not in doc, (name, slip)


def test_signatures_show_the_types_registered_later():
    assert "getEnuCameraPose(self: lumorix.GnssVioOutput, cameraIndex: int, origin: lumorix.WgsCoordinates) " \
           "-> lumorix.CameraPose" in lumorix.GnssVioOutput.getEnuCameraPose.__doc__
    assert "Callable[[lumorix.mapping.MapperOutput], None]" in lumorix.Replay.__init__.__doc__
    assert "getProjectionMatrixOpenGL(self: lumorix.Camera, nearClip: float, farClip: float)" in \
        lumorix.Camera.getProjectionMatrixOpenGL.__doc__
    assert "startSession(self: lumorix.depthai.Pipeline, device: object) -> lumorix.depthai.Session" in \
        lumorix.depthai.Pipeline.startSession.__doc__


@pytest.mark.parametrize("runtime,accepted", [
    ("3.11.2 (main, Mar 13 2023, 12:18:29) [GCC 12.2.0]", True),
    ("3.11", True),
    ("3.11.18", True),
    ("3.1", False),
    ("3.1.4", False),
    ("3.110.0", False),
    ("3.12.1", False),
    ("3.8.10", False),
    ("", False),
])
def test_version_accepted(runtime, accepted):
    assert testing.versionAccepted("3.11", runtime) is accepted


def test_version_of_this_interpreter_and_message():
    import sys
    assert testing.compiledPythonVersion() == "%d.%d" % sys.version_info[:2]
    assert testing.versionAccepted(testing.compiledPythonVersion(), sys.version)
    assert testing.versionMismatchMessage("3.11", "3.12.1 (x)") == (
        "Python version mismatch: module was compiled for Python 3.11, but the interpreter version is "
        "incompatible: 3.12.1 (x).")


def test_import_starts_no_thread_and_imports_neither_numpy_nor_depthai(child):
    result = child("""
        import os, sys
        before = sorted(os.listdir("/proc/self/task"))
        import lumorix
        after = sorted(os.listdir("/proc/self/task"))
        print(before == after, "numpy" in sys.modules, "depthai" in sys.modules)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "False", "False"]


@pytest.mark.parametrize("kind,exception,text", [
    ("bad_alloc", MemoryError, "std::bad_alloc"),
    ("invalid_argument", ValueError, "invalid argument thrown"),
    ("domain_error", ValueError, "domain error thrown"),
    ("length_error", ValueError, "length error thrown"),
    ("range_error", ValueError, "range error thrown"),
    ("out_of_range", IndexError, "out of range thrown"),
    ("overflow_error", OverflowError, "overflow error thrown"),
    ("runtime_error", RuntimeError, "runtime error thrown"),
    ("unknown", RuntimeError, "Caught an unknown exception!"),
])
def test_exception_translation(kind, exception, text):
    with pytest.raises(exception) as info:
        testing.throwException(kind)
    assert type(info.value) is exception
    assert str(info.value) == text


# lumorix.depthai: (name, class docstring, members in registration order).
DEPTHAI_CLASSES = [
    ("Configuration", "Plugin and Lumorix VIO SDK configuration variables.",
     ["useStereo", "useSlam", "useGrayDepth", "mapSavePath", "mapLoadPath", "useVioAutoExposure",
      "aprilTagPath", "useFeatureTracker", "fastVio", "forceRectified", "forceUnrectified", "useColor",
      "meshRectification", "depthScaleCorrection", "extendedDisparity", "fastImu", "useReaderThread",
      "imuFrequencyHz", "accFrequencyHz", "gyroFrequencyHz", "keyframeCandidateEveryNthFrame",
      "ensureSufficientUsbSpeed", "silenceUsbWarnings", "monoQueueSize", "depthQueueSize", "imuQueueSize",
      "inputResolution", "recordingFolder", "recordingOnly", "disableCameras", "imuToGnss", "internalParameters",
      "update", "asDict"]),
    ("Hooks", "DepthAI data hooks", ["imu", "monoPrimary", "monoSecondary", "depth", "color", "trackedFeatures"]),
    ("Pipeline",
     "Lumorix pipeline for Depth AI API. It is recommended to build this using the constructors provided, but it is "
     "also possible to replace or configure all parts manually. The class properties correspond to Depth AI objects "
     "created by the Lumorix SDK and it is possible to share them, e.g., by creating new output links from them, but "
     "modifying their settings (e.g., changing camera FPS), might affect VIO performance.",
     ["startSession", "hooks", "imuToCameraLeft", "lumorixConfigurationYAML", "imu", "monoLeft",
      "monoRight", "monoPrimary", "monoSecondary", "color", "stereo", "featureTracker", "xoutImu", "xoutLeft",
      "xoutRight", "xoutFeatures", "xoutDepth"]),
    ("Session", "VIO session. Should be created via :func:`lumorix.depthai.Pipeline.startSession`",
     ["hasOutput", "work", "getOutput", "waitForOutput", "addTrigger", "addAbsolutePose", "addGnss",
      "getRgbCameraPose", "close", "__enter__", "__exit__"]),
]

# Docstrings of members, exactly (trailing blanks included).
DEPTHAI_MEMBER_DOCS = {
    "Configuration": {
        "useStereo": "Use stereo vision. Set to false for monocular mode (i.e., using one camera only).",
        "useSlam": "Enable the SLAM module",
        "useFeatureTracker": "Use Movidius VPU-accelerated feature tracking",
        "fastVio": "Use more light-weight VIO settings",
        "useColor": "Use DepthAI color camera for tracking. Only supported for OAK-D series 2.",
        "useGrayDepth": "Use one gray frame and depth for tracking",
        "mapSavePath": "Output filename. Supported outputs types: .ply, .csv and .pcd (point cloud), and .bin "
                       "(Lumorix SLAM map).",
        "mapLoadPath": "Load existing SLAM map (.bin format required)",
        "useVioAutoExposure": "Enable Lumorix auto exposure which optimizes exposure parameters for VIO performance "
                              "(BETA)",
        "meshRectification": "DEPRECATED",
        "depthScaleCorrection": "DEPRECATED",
        "extendedDisparity": "Use DepthAI extended disparity mode",
        "useReaderThread": "DEPRECATED",
        "imuFrequencyHz": "DEPRECATED, use accFrequencyHz and gyroFrequencyHz instead",
        "keyframeCandidateEveryNthFrame": "When ``useSlam = True``, ``useFeatureTracker = True`` and "
                                          "``keyframeCandidateEveryNthFrame > 0``, a mono gray image is captured "
                                          "every N frames for SLAM.",
        "recordingOnly": "Disables VIO and only records session when recordingFolder is set.",
        "disableCameras": "Disables cameras + VIO, only useful for recording.",
        "internalParameters": "Internal SDK parameters (key-value pairs converted to string-string). Not safe for "
                              "unsanitized user input",
        "update": "Update the contents of this object with kwargs corresponding to a subset of the member names",
        "asDict": "Dictionary representation of this configuration.",
    },
    "Hooks": {
        "imu": "DepthAI IMU data",
        "monoPrimary": "DepthAI primary monocular camera images",
        "monoSecondary": "DepthAI secondary monocular camera images",
        "depth": "DepthAI depth images",
        "color": "DepthAI color images",
        "trackedFeatures": "DepthAI tracked features",
    },
    "Pipeline": {
        "startSession": "Start a VIO session. The argument must be a ``depthai.Device``",
        "hooks": "Hooks to access raw data received from DepthAI such as IMU, tracked features and depth frames",
        "imuToCameraLeft": "IMU to left camera extrinsic matrix",
        "lumorixConfigurationYAML": "SDK internal override parameters (do not touch)",
        "imu": "DepthAI IMU node",
        "monoLeft": "DepthAI left monocular camera node",
        "monoRight": "DepthAI right monocular camera node",
        "monoPrimary": "DepthAI primary monocular camera node",
        "monoSecondary": "DepthAI secondary monocular camera node",
        "color": "DepthAI color camera node. Requires OAK-D Series 2 and ``useColor=true`` (see "
                 ":class:`.Configuration`).",
        "stereo": "DepthAI stereo depth node",
        "featureTracker": "DepthAI feature tracker node",
        "xoutImu": "", "xoutLeft": "", "xoutRight": "", "xoutFeatures": "", "xoutDepth": "",
    },
    "Session": {
        "hasOutput": "Check if there is new output available",
        "work": "DEPRECATED",
        "getOutput": "Removes the first unread output from an internal queue and returns it",
        "waitForOutput": "Waits until there is new output available and returns it",
        "addTrigger": "Add an external trigger input. Causes additional output corresponding to a certain timestamp "
                      "to be generated. ",
        "addAbsolutePose": "Add external pose information. VIO will correct its estimates to match the pose.",
        "addGnss": "Add GNSS input (for GNSS-VIO fusion)",
        "getRgbCameraPose": "Get the :class:`.CameraPose` corresponding to the OAK RGB camera at a certain "
                            ":class:`.VioOutput`. ",
        "close": "Close VIO session and free resources. Also consider using the ``with`` statement",
    },
}


def _registered_members(cls):
    # __init__ is in every class's dictionary, registered or not.
    return [k for k in vars(cls) if not k.startswith("_") or k in ("__enter__", "__exit__")]


def test_depthai_classes_in_registration_order(child):
    result = child("""
        import lumorix
        print(",".join(k for k in vars(lumorix.depthai) if not k.startswith("__")))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().split(",") == [c[0] for c in DEPTHAI_CLASSES]


@pytest.mark.parametrize("name,doc,members", DEPTHAI_CLASSES)
def test_depthai_class_members_and_docstrings(name, doc, members):
    cls = getattr(lumorix.depthai, name)
    assert cls.__module__ == "lumorix.depthai"
    assert cls.__doc__ == doc
    assert _registered_members(cls) == members
    for member, text in DEPTHAI_MEMBER_DOCS[name].items():
        attribute = vars(cls)[member]
        if isinstance(attribute, property):
            assert attribute.__doc__ == text, member
        else:
            # A method's docstring is its signature line, a blank line and the text.
            assert attribute.__doc__.split("\n", 2)[2] == text + "\n", member
    # Members registered without a docstring show only their signatures.
    if name == "Configuration":
        # The middle sentence points to the tag file's documentation.
        april = vars(cls)["aprilTagPath"].__doc__
        assert april.startswith("Path to .json file with AprilTag information. AprilTag detection is enabled when "
                                "not empty. ") and april.endswith(". Note: sets useSlam=true")
    undocumented = [m for m in members if m not in DEPTHAI_MEMBER_DOCS[name] and m != "aprilTagPath"]
    for member in undocumented:
        attribute = vars(cls)[member]
        assert not attribute.__doc__ or attribute.__doc__.startswith(member + "("), member


def test_depthai_pipeline_constructors_in_registration_order():
    doc = lumorix.depthai.Pipeline.__init__.__doc__
    signature = "__init__(self: lumorix.depthai.Pipeline, pipeline: object"
    assert doc.split("\n\n")[1:] == [
        "1. " + signature + ") -> None",
        "2. " + signature + ", config: lumorix.depthai.Configuration) -> None",
        "Initialize with a ``depthai.Pipeline`` and custom :class:`.Configuration`",
        "3. " + signature + ", config: lumorix.depthai.Configuration, "
        "mapperCallback: Callable[[lumorix.mapping.MapperOutput], None]) -> None",
        "Initialize with a ``depthai.Pipeline`` and custom :class:`.Configuration` with a mapper callback function",
        "4. " + signature + ", **kwargs) -> None",
        "Initialize with a ``depthai.Pipeline`` and custom kwargs (see :class:`.Configuration`)\n"]
