"""Wrong arguments for every member: a Python exception naming the fault, never a crash."""

import numpy as np
import pytest

import lumorix
import _lumorix_testing as testing

OUTPUT = testing.makeOutput(seed=21, gnss=True)
CAMERA = OUTPUT.getCameraPose(0).camera
GNSS = OUTPUT.globalPose
BITMAP = testing.makeBitmap(1, 4, 4)[0]
POSE = lumorix.Pose.fromMatrix(0.0, np.eye(4))

CASES = [
    # (call, exception, text in the message)
    (lambda: lumorix.TrackingStatus("1"), TypeError, "__init__"),
    (lambda: lumorix.ColorFormat(None), TypeError, "__init__"),
    (lambda: lumorix.ColorFormat(1.5), TypeError, "__init__"),
    (lambda: lumorix.Vector3d(1, 2, "3"), TypeError, "__init__"),
    (lambda: lumorix.Vector3d(1, 2, None), TypeError, "__init__"),
    (lambda: lumorix.Vector3f(1, 2, 3, 4), TypeError, "__init__"),
    (lambda: setattr(lumorix.Vector3f(), "y", [1]), TypeError, "incompatible"),
    (lambda: setattr(POSE, "time", "now"), TypeError, "incompatible"),
    (lambda: setattr(POSE, "orientation", None), TypeError, "incompatible"),
    (lambda: setattr(POSE.orientation, "w", complex(1, 1)), TypeError, "incompatible"),
    (lambda: lumorix.Pose.fromMatrix("t", np.eye(4)), TypeError, "fromMatrix"),
    (lambda: lumorix.Pose.fromMatrix(0.0, np.eye(4)[:, :3]), TypeError, "fromMatrix"),
    (lambda: lumorix.Pose.fromMatrix(0.0, np.zeros((4, 4, 1))), TypeError, "fromMatrix"),
    (lambda: lumorix.Pose.fromMatrix(0.0, {}), TypeError, "fromMatrix"),
    (lambda: lumorix.WgsCoordinates(1), TypeError, "__init__"),
    (lambda: setattr(lumorix.WgsCoordinates(), "altitude", "high"), TypeError, "incompatible"),
    (lambda: GNSS.getEnuCameraPose(0, None), TypeError, "getEnuCameraPose"),
    (lambda: GNSS.getEnuCameraPose("0", lumorix.WgsCoordinates()), TypeError, "getEnuCameraPose"),
    (lambda: GNSS.getEnuCameraPose(-1, lumorix.WgsCoordinates()), IndexError, "invalid vector subscript"),
    (lambda: CAMERA.getProjectionMatrixOpenGL(None, 1.0), TypeError, "getProjectionMatrixOpenGL"),
    (lambda: CAMERA.getProjectionMatrixOpenGL(0.1), TypeError, "getProjectionMatrixOpenGL"),
    (lambda: CAMERA.getIntrinsicMatrix(1), TypeError, "getIntrinsicMatrix"),
    (lambda: OUTPUT.getCameraPose(), TypeError, "getCameraPose"),
    (lambda: OUTPUT.getCameraPose(np.float64(0.0)), TypeError, "getCameraPose"),
    (lambda: OUTPUT.getCameraPose(5), IndexError, "invalid vector subscript"),
    (lambda: OUTPUT.asJson(1), TypeError, "asJson"),
    (lambda: BITMAP.toArray(0), TypeError, "toArray"),
    (lambda: lumorix.VioOutput.getCameraPose(None, 0), TypeError, "getCameraPose"),
    (lambda: lumorix.VioOutput.getCameraPose(BITMAP, 0), TypeError, "getCameraPose"),
    (lambda: lumorix.Bitmap.toArray(OUTPUT), TypeError, "toArray"),
    (lambda: lumorix.Replay(b"\xff", configuration={"a": 1}), RuntimeError, "invalid parameter(s): a"),
    (lambda: lumorix.Replay("/nonexistent"), RuntimeError, "Could not open /nonexistent/data.jsonl"),
    (lambda: lumorix.Replay("f", configuration={"a": "1\n2"}), RuntimeError, "invalid parameter(s): a"),
    (lambda: lumorix.Replay("f", configuration={(1, 2): 3}), RuntimeError,
     "configuration keys must be str, not tuple"),
    (lambda: lumorix.Replay(None), TypeError, "__init__"),
    # Configuration values outside their key's range, refused before the folder is read.
    (lambda: lumorix.Replay("f", configuration={"opticalFlowWindowSize": -1}), ValueError,
     "Invalid value for opticalFlowWindowSize: -1 is outside [3, 201]"),
    (lambda: lumorix.Replay("f", configuration={"extraPointCount": 49088314}), ValueError,
     "Invalid value for extraPointCount: 49088314"),
    (lambda: lumorix.Replay("f", configuration={"maxMonoTrackFraction": float("nan")}), ValueError,
     "Invalid value for maxMonoTrackFraction: nan"),
    (lambda: lumorix.Replay("f", configuration={"vioThreadCpuAffinity": "x"}), ValueError,
     "Invalid value for vioThreadCpuAffinity: x"),
]


@pytest.mark.parametrize("call,exception,text", CASES)
def test_bad_argument(call, exception, text):
    with pytest.raises(exception) as info:
        call()
    assert text in str(info.value)


@pytest.mark.parametrize("index", [np.int32(1), np.int64(0), True])
def test_integer_like_indices_convert(index):
    assert OUTPUT.getCameraPose(index).pose.time == OUTPUT.pose.time


def _unbound_members():
    for cls_name in ("Vector3d", "Vector3f", "Quaternion", "Pose", "WgsCoordinates", "GnssVioOutput", "Camera",
                     "CameraPose", "VioOutput", "Bitmap", "Frame", "Replay"):
        cls = getattr(lumorix, cls_name)
        for name, member in vars(cls).items():
            if name.startswith("__") or name == "fromMatrix":
                continue
            if isinstance(member, property):
                yield "%s.%s.fget" % (cls_name, name), member.fget, 0
                if member.fset is not None:
                    yield "%s.%s.fset" % (cls_name, name), member.fset, 1
            else:
                for extra in range(3):
                    yield "%s.%s/%d" % (cls_name, name, extra), member, extra


@pytest.mark.parametrize("name,function,extra", list(_unbound_members()), ids=lambda v: v if isinstance(v, str) else "")
@pytest.mark.parametrize("self", [None, 0, "x"])
def test_members_called_on_what_is_not_an_instance(name, function, extra, self):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        function(self, *([0] * extra))
