"""Values that are not what a call takes, each in a fresh interpreter: the
documented exception, or (for the Python forms a call accepts) the call
working. A crash, or a wrong value taken silently, fails the case."""

import pytest

# The child runs the case's code with FOLDER (a recording), TMP (an empty
# folder) and the modules at hand, and prints how it ended.
_CHILD = r"""
import math, os, pathlib, sys
import numpy as np
import lumorix, lumorix.depthai
import _lumorix_testing as testing
FOLDER, TMP = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])

def rotation(angle, axis):
    a = np.asarray(axis, float) / np.linalg.norm(axis)
    k = np.array([[0, -a[2], a[1]], [a[2], 0, -a[0]], [-a[1], a[0], 0]])
    m = np.eye(4)
    m[:3, :3] = np.eye(3) + math.sin(angle) * k + (1 - math.cos(angle)) * k @ k
    m[:3, 3] = [1.0, -2.0, 0.5]
    return m

def setters():
    # Every property setter of the module, with the class and property name.
    for module in (lumorix, lumorix.mapping, lumorix.depthai):
        for cls_name, cls in vars(module).items():
            if isinstance(cls, type):
                for name, member in vars(cls).items():
                    if isinstance(member, property) and member.fset is not None:
                        yield cls_name, name, member.fset

try:
    exec(sys.argv[3])
except BaseException as e:
    print("RAISED %s: %s" % (type(e).__name__, " ".join(str(e).split())))
else:
    print("OK")
"""

ROTATION = "rotation(0.7, [1, 2, 3])"

# (id, code, expected ending: "OK" or "RAISED <type>: <start of message>")
CASES = [
    # Pose.fromMatrix refuses what is not a rigid transform.
    ("fromMatrix-scaled", "m = %s; m[:3, :3] *= 1.01; lumorix.Pose.fromMatrix(0.0, m)" % ROTATION,
     "RAISED ValueError: Pose.fromMatrix: the upper-left 3x3 block is not a rotation (tolerance 0.001"),
    ("fromMatrix-sheared", "m = %s; m[0, 1] += 0.05; lumorix.Pose.fromMatrix(0.0, m)" % ROTATION,
     "RAISED ValueError: Pose.fromMatrix: the upper-left 3x3 block is not a rotation"),
    ("fromMatrix-zero-block", "lumorix.Pose.fromMatrix(0.0, np.diag([0.0, 0.0, 0.0, 1.0]))",
     "RAISED ValueError: Pose.fromMatrix: the upper-left 3x3 block is not a rotation"),
    ("fromMatrix-reflection", "lumorix.Pose.fromMatrix(0.0, %s @ np.diag([1.0, 1.0, -1.0, 1.0]))" % ROTATION,
     "RAISED ValueError: Pose.fromMatrix: the upper-left 3x3 block is a reflection, not a rotation: its "
     "determinant is -1"),
    ("fromMatrix-nan", "m = %s; m[1, 2] = float('nan'); lumorix.Pose.fromMatrix(0.0, m)" % ROTATION,
     "RAISED ValueError: Pose.fromMatrix: the matrix holds a value that is not finite: nan"),
    ("fromMatrix-inf-translation", "m = np.eye(4); m[2, 3] = float('-inf'); lumorix.Pose.fromMatrix(0.0, m)",
     "RAISED ValueError: Pose.fromMatrix: the matrix holds a value that is not finite: -inf"),
    # A rotation given in single precision is one: a unit quaternion that gives the matrix back.
    ("fromMatrix-float32-rotation",
     "m = %s; p = lumorix.Pose.fromMatrix(1.0, m.astype(np.float32)); q = p.orientation\n"
     "assert abs(math.sqrt(q.w ** 2 + q.x ** 2 + q.y ** 2 + q.z ** 2) - 1) < 1e-12\n"
     "assert np.abs(p.asMatrix() - m).max() < 1e-6" % ROTATION, "OK"),
    # File and folder names as path objects.
    ("replay-path-folder", "lumorix.Replay(FOLDER).close()", "OK"),
    ("replay-path-missing-folder", "lumorix.Replay(TMP / 'missing')",
     "RAISED RuntimeError: Could not open %(TMP)s/missing/data.jsonl"),
    ("replay-path-config-value",
     "c = {'useSlam': True, 'mapSavePath': TMP / 'map.bin'}\n"
     "assert testing.configurationYaml(c) == '\"useSlam\": !!bool true\\n\"mapSavePath\": !!str \"%s\"\\n' "
     "% (TMP / 'map.bin')\n"
     "lumorix.Replay(str(FOLDER), configuration=c).close()", "OK"),
    ("configuration-path-properties",
     "c = lumorix.depthai.Configuration(recordingFolder=TMP / 'rec', mapLoadPath=TMP / 'in.bin')\n"
     "c.mapSavePath = TMP / 'out.ply'; c.aprilTagPath = TMP / 'tags.json'\n"
     "assert [c.recordingFolder, c.mapLoadPath, c.mapSavePath, c.aprilTagPath] == "
     "[str(TMP / n) for n in ('rec', 'in.bin', 'out.ply', 'tags.json')]", "OK"),
    ("configuration-path-property-refused", "lumorix.depthai.Configuration().recordingFolder = 3",
     "RAISED TypeError: recordingFolder(): incompatible function arguments."),
    # numpy scalars in a configuration dictionary count by the kind they hold.
    ("numpy-scalars-by-kind",
     "y = testing.configurationYaml({'a': np.bool_(True), 'b': np.int8(-3), 'c': np.uint64(7), "
     "'d': np.float32(0.25), 'e': np.float64(1e-7), 'f': [np.bool_(False), np.float16(2)]})\n"
     "assert y == '\"a\": !!bool true\\n\"b\": !!int -3\\n\"c\": !!int 7\\n\"d\": !!float 0.25\\n"
     "\"e\": !!float 1e-07\\n\"f\": [!!bool false, !!float 2.0]\\n', y", "OK"),
    ("numpy-scalars-in-a-replay",
     "lumorix.Replay(FOLDER, configuration={'useSlam': np.bool_(False), 'outputOnInit': np.bool_(True), "
     "'maxMonoTrackFraction': np.float32(0.5), 'opticalFlowWindowSize': np.int64(21)}).close()", "OK"),
    ("numpy-bool-for-an-int-key", "lumorix.Replay(FOLDER, configuration={'opticalFlowWindowSize': np.bool_(True)})",
     "RAISED ValueError: invalid integer value for opticalFlowWindowSize: true (given as bool)"),
    ("numpy-complex-refused", "lumorix.Replay(FOLDER, configuration={'maxMonoTrackFraction': np.complex64(1)})",
     "RAISED TypeError: configuration value of key 'maxMonoTrackFraction' has type complex64"),
    # Keys that are not text.
    ("key-int", "lumorix.Replay(FOLDER, configuration={1: 2})",
     "RAISED TypeError: configuration keys must be str, not int"),
    ("key-tuple", "lumorix.Replay(FOLDER, configuration={(1, 2): 3})",
     "RAISED TypeError: configuration keys must be str, not tuple"),
    ("key-path", "testing.configurationYaml({TMP: 1})",
     "RAISED TypeError: configuration keys must be str, not PosixPath"),
    ("internal-parameters-key", "lumorix.depthai.Configuration().internalParameters = {None: 'x'}",
     "RAISED TypeError: configuration keys must be str, not NoneType"),
    # Property setters name the property they refuse a value for.
    ("setter-names-the-property", "c = lumorix.depthai.Configuration(); c.useStereo = 'yes'",
     "RAISED TypeError: useStereo(): incompatible function arguments. The following argument types are "
     "supported: 1. (self: lumorix.depthai.Configuration, useStereo: bool) -> None"),
    ("setter-of-a-value-type", "lumorix.Pose.fromMatrix(0.0, np.eye(4)).time = 'now'",
     "RAISED TypeError: time(): incompatible function arguments. The following argument types are supported: "
     "1. (self: lumorix.Pose, time: float) -> None"),
    ("every-setter-names-its-property",
     "count = 0\n"
     "for cls_name, name, fset in setters():\n"
     "    try:\n"
     "        fset(None, object())\n"
     "    except TypeError as e:\n"
     "        text = str(e)\n"
     "        assert text.startswith(name + '(): incompatible function arguments'), (cls_name, text)\n"
     "        assert ', %s: ' % name in text and 'arg0' not in text, (cls_name, text)\n"
     "        count += 1\n"
     "assert count >= 49, count", "OK"),
]


@pytest.fixture(scope="module")
def folders(small_recording, tmp_path_factory):
    return small_recording[0], str(tmp_path_factory.mktemp("misuse"))


@pytest.mark.parametrize("code,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_value_misuse(child, folders, code, expected):
    folder, tmp = folders
    result = child(_CHILD, args=(folder, tmp, code))
    assert result.returncode == 0, result.stderr
    last = result.stdout.strip().split("\n")[-1]
    assert last.startswith(expected % {"TMP": tmp}), (last, result.stderr[-2000:])
