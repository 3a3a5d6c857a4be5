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
             "the pose of the IMU (configurable). See :class:`.CameraPose` for exact poses of the cameras. ", False),
    ("WgsCoordinates", "Represents the pose (position & orientation) of a device at a given time. ", True),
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


def test_signature_names_follow_registration_order():
    assert "-> lumorix::CameraPose" in lumorix.GnssVioOutput.getEnuCameraPose.__doc__
    assert "-> lumorix.CameraPose" in lumorix.VioOutput.getCameraPose.__doc__
    assert "Callable[[lumorix::mapping::MapperOutput], None]" in lumorix.Replay.__init__.__doc__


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
