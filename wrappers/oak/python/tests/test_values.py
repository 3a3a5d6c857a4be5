"""Enumerations, vectors, quaternions, poses and WGS coordinates."""

import gc
import pickle

import numpy as np
import pytest

import lumorix


def random_rigid(rng):
    q = rng.normal(size=4)
    q /= np.linalg.norm(q)
    w, x, y, z = q
    r = np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
                  [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
                  [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]])
    m = np.eye(4)
    m[:3, :3] = r
    m[:3, 3] = rng.uniform(-100, 100, size=3)
    return m


def test_enum_behaviour():
    TS, CF = lumorix.TrackingStatus, lumorix.ColorFormat
    assert [(m.name, m.value) for m in TS.__members__.values()] == [("INIT", 0), ("TRACKING", 1),
                                                                  ("LOST_TRACKING", 2)]
    assert [(m.name, m.value) for m in CF.__members__.values()] == [("NONE", 0), ("GRAY", 1), ("RGB", 2),
                                                                  ("RGBA", 3), ("GRAY16", 7)]
    assert TS(1) == TS.TRACKING and TS.TRACKING != 1
    assert int(TS.LOST_TRACKING) == 2 and [10, 20, 30][TS.LOST_TRACKING] == 30
    assert hash(CF.GRAY16) == 7
    odd = CF(5)
    assert odd.name == "???" and odd.value == 5
    assert repr(TS.TRACKING) == "<TrackingStatus.TRACKING: 1>" and str(TS.TRACKING) == "TrackingStatus.TRACKING"
    assert pickle.loads(pickle.dumps(TS.LOST_TRACKING)) == TS.LOST_TRACKING
    assert pickle.loads(pickle.dumps(CF.GRAY16)) == CF.GRAY16
    with pytest.raises(TypeError):
        TS(1.0)
    with pytest.raises(TypeError):
        TS(2 ** 31)
    with pytest.raises(TypeError):
        TS.TRACKING < TS.INIT


def test_vectors():
    v = lumorix.Vector3d(1, 2, 3)
    assert (v.x, v.y, v.z) == (1.0, 2.0, 3.0)
    zero = lumorix.Vector3d()
    assert (zero.x, zero.y, zero.z) == (0.0, 0.0, 0.0)
    assert lumorix.Vector3d(x=1, y=2, z=3).z == 3.0  # named parameters
    with pytest.raises(TypeError):
        lumorix.Vector3d(1, 2)
    with pytest.raises(TypeError):
        v.x = "1"
    assert v.x == 1.0
    f = lumorix.Vector3f()
    f.x = 0.1
    assert f.x == 0.10000000149011612
    assert lumorix.Vector3d(1, 2, 3) != lumorix.Vector3d(1, 2, 3)  # identity, no value equality
    with pytest.raises(TypeError):
        pickle.dumps(v)
    w = lumorix.WgsCoordinates()
    assert (w.latitude, w.longitude, w.altitude) == (0.0, 0.0, 0.0)
    with pytest.raises(TypeError):
        lumorix.WgsCoordinates(1.0, 2.0, 3.0)


def test_pose_views_write_through_and_keep_the_pose_alive():
    pose = lumorix.Pose.fromMatrix(2.5, np.eye(4))
    position = pose.position
    assert pose.position is position  # one view while it lives
    position.x = 2.0
    assert pose.position.x == 2.0
    orientation = pose.orientation
    orientation.z = 0.5
    assert pose.orientation.z == 0.5
    del pose
    gc.collect()
    assert position.x == 2.0 and orientation.z == 0.5

    pose = lumorix.Pose.fromMatrix(1.0, np.eye(4))
    v = lumorix.Vector3d(4, 5, 6)
    pose.position = v
    v.x = 9
    assert (pose.position.x, pose.position.y, pose.position.z) == (4.0, 5.0, 6.0)
    with pytest.raises(TypeError):
        pose.position = lumorix.Vector3f(1, 2, 3)


def test_from_matrix_as_matrix_round_trip():
    rng = np.random.default_rng(7)
    worst = 0.0
    for _ in range(1000):
        m = random_rigid(rng)
        pose = lumorix.Pose.fromMatrix(2.5, m)
        back = pose.asMatrix()
        assert back.dtype == np.float64 and back.shape == (4, 4) and back.flags.c_contiguous
        worst = max(worst, np.abs(back - m).max())
        assert pose.time == 2.5
    assert worst < 1e-12


def test_from_matrix_ignores_the_last_row_and_takes_every_matrix_form():
    m = random_rigid(np.random.default_rng(3))
    reference = lumorix.Pose.fromMatrix(0.0, m).asMatrix()
    odd = m.copy()
    odd[3] = [7, 8, 9, 10]
    forms = [odd, m.tolist(), tuple(tuple(r) for r in m), m.T.copy().T,  # Fortran order
             np.ascontiguousarray(m[::-1])[::-1],  # negative row stride
             m.astype(np.float32)]
    ro = m.copy()
    ro.flags.writeable = False
    forms.append(ro)
    for form in forms:
        got = lumorix.Pose.fromMatrix(0.0, form).asMatrix()
        tol = 1e-6 if getattr(form, "dtype", None) == np.float32 else 1e-12
        assert np.abs(got - reference).max() < tol
    # Two asMatrix calls: two independent arrays.
    pose = lumorix.Pose.fromMatrix(0.0, m)
    a = pose.asMatrix()
    a[0, 3] = 1e9
    assert pose.asMatrix()[0, 3] == m[0, 3]


@pytest.mark.parametrize("bad", [
    np.eye(4)[:3],                      # 3x4
    np.eye(5),                          # 5x5
    list(range(16)),                    # flat
    np.eye(4).ravel(),
    np.eye(4, dtype=np.complex128),
    np.array([["a"] * 4] * 4),
    np.array([[object()] * 4] * 4, dtype=object),
    None,
    "1234",
    [[1, 2, 3, 4]] * 3 + [[1, 2, 3]],
])
def test_from_matrix_refuses_what_is_not_a_4x4_matrix(bad):
    with pytest.raises(TypeError, match="fromMatrix"):
        lumorix.Pose.fromMatrix(0.0, bad)


def test_from_matrix_is_static_with_named_parameters():
    pose = lumorix.Pose.fromMatrix(0.0, np.eye(4))
    again = pose.fromMatrix(time=1.0, matrix=np.eye(4))
    assert again.time == 1.0 and pose.time == 0.0
    assert "fromMatrix(time: float, matrix: List[List[float[4]][4]]) -> lumorix.Pose" in lumorix.Pose.fromMatrix.__doc__
