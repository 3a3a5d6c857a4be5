"""VIO outputs, global poses, cameras and camera poses, and what Python may keep of them."""

import gc
import json

import numpy as np
import pytest

import lumorix
import _lumorix_testing as testing


def quat_matrix(q):
    w, x, y, z = q.w, q.x, q.y, q.z
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
                     [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
                     [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]])


def pose_matrix(pose):
    m = np.eye(4)
    m[:3, :3] = quat_matrix(pose.orientation)
    m[:3, 3] = [pose.position.x, pose.position.y, pose.position.z]
    return m


def test_output_fields_and_no_constructor():
    out = testing.makeOutput(seed=4, tag=17, status=2)
    assert isinstance(out, lumorix.VioOutput)  # the interface's class, whatever the SDK's type
    assert out.status == lumorix.TrackingStatus.LOST_TRACKING
    assert out.tag == 17 and testing.makeOutput(seed=5).tag == 0
    assert out.globalPose is None
    for name in ("status", "pose", "velocity", "angularVelocity", "tag", "positionCovariance", "poseTrail",
                 "globalPose"):
        with pytest.raises(AttributeError):
            setattr(out, name, None)
    doc = json.loads(out.asJson())
    assert doc["time"] == out.pose.time
    assert doc["position"] == {"x": out.pose.position.x, "y": out.pose.position.y, "z": out.pose.position.z}


def test_covariances_are_fresh_arrays():
    out = testing.makeOutput(seed=1)
    for name in ("positionCovariance", "velocityCovariance"):
        a, b = getattr(out, name), getattr(out, name)
        assert a is not b and a.dtype == np.float64 and a.shape == (3, 3) and a.flags.owndata
        assert np.array_equal(a, b) and np.allclose(a, a.T)
        a[:] = 0
        assert np.array_equal(getattr(out, name), b)


def test_camera_poses_against_numpy_composition():
    worst = 0.0
    for seed in range(200):
        out = testing.makeOutput(seed=seed, cameraCount=3)
        for i in range(3):
            cp = out.getCameraPose(i)
            expected = pose_matrix(out.pose) @ testing.cameraToOutput(out, i)
            got = cp.getCameraToWorldMatrix()
            assert got.shape == (4, 4) and got.dtype == np.float64
            worst = max(worst, np.abs(got - expected).max())
            assert np.abs(cp.getWorldToCameraMatrix() @ got - np.eye(4)).max() < 1e-12
            assert cp.pose.time == out.pose.time
            p = cp.getPosition()
            assert np.allclose([p.x, p.y, p.z], got[:3, 3], atol=1e-12, rtol=0)
    assert worst < 1e-12


@pytest.mark.parametrize("index", [-1, 2, 1000, -2 ** 31])
def test_camera_index_out_of_range(index):
    out = testing.makeOutput(cameraCount=2)
    with pytest.raises(IndexError, match="^invalid vector subscript$"):
        out.getCameraPose(index)


@pytest.mark.parametrize("arg", [1.0, "0", None, 2 ** 31])
def test_camera_index_of_wrong_type(arg):
    with pytest.raises(TypeError, match="getCameraPose"):
        testing.makeOutput().getCameraPose(arg)


def test_camera_matrices():
    out = testing.makeOutput(seed=2)
    camera = out.getCameraPose(0).camera
    assert isinstance(camera, lumorix.Camera)
    k = camera.getIntrinsicMatrix()
    assert k.shape == (3, 3) and k.dtype == np.float64
    assert k[0, 1] == 0 and k[1, 0] == 0 and tuple(k[2]) == (0, 0, 1) and k[0, 2] == 320.0
    p = camera.getProjectionMatrixOpenGL(0.1, 100.0)
    assert p.shape == (4, 4) and p.dtype == np.float64
    # The near distance passes through single precision.
    assert np.array_equal(p, camera.getProjectionMatrixOpenGL(0.10000000149011612, 100))
    assert not np.array_equal(p, camera.getProjectionMatrixOpenGL(0.1001, 100.0))
    with pytest.raises(TypeError):
        camera.getProjectionMatrixOpenGL("0.1", 100.0)


def test_pose_trail_entries_keep_the_output_alive():
    out = testing.makeOutput(seed=9, trailLength=4)
    expected = [(p.time, p.position.x) for p in out.poseTrail]
    trail = out.poseTrail
    assert out.poseTrail is not trail and len(trail) == 4
    assert [p.time for p in trail] == sorted((p.time for p in trail), reverse=True)
    del out
    gc.collect()
    assert [(p.time, p.position.x) for p in trail] == expected
    assert testing.makeOutput(trailLength=0).poseTrail == []


def test_pose_view_identity_write_through_and_lifetime():
    out = testing.makeOutput(seed=3)
    pose = out.pose
    assert out.pose is pose
    pose.position.x = 2.0
    # A reference without a copy: every later reader of the output sees the write.
    assert out.pose.position.x == 2.0 and json.loads(out.asJson())["position"]["x"] == 2.0
    time = pose.time
    del out
    gc.collect()
    assert pose.time == time and pose.position.x == 2.0


def test_global_pose_and_enu_camera_pose():
    out = testing.makeOutput(seed=11, gnss=True, cameraCount=2)
    g = out.globalPose
    assert isinstance(g, lumorix.GnssVioOutput)
    assert isinstance(g.enuPositionCovariance, list) and g.enuPositionCovariance == [[0.5, 0, 0], [0, 0.5, 0],
                                                                                     [0, 0, 0.5]]
    assert g.velocityCovariance[1][1] == 0.25
    assert (g.velocity.x, g.velocity.y, g.velocity.z) == (0.1, 0.2, 0.3)
    lat0, lon0, alt0 = testing.gnssOrigin
    mlat, mlon = testing.gnssMetersPerDegree()
    origin = lumorix.WgsCoordinates()
    origin.latitude, origin.longitude, origin.altitude = lat0 + 1e-4, lon0 - 2e-4, alt0 + 3
    cameras = [testing.cameraToOutput(out, i) for i in range(2)]
    coordinates = (g.coordinates.latitude, g.coordinates.longitude, g.coordinates.altitude)
    time = out.pose.time
    del out
    gc.collect()
    # The global pose outlives its output: the cameras were copied.
    for i in range(2):
        cp = g.getEnuCameraPose(i, origin)
        enu = np.eye(4)
        enu[:3, :3] = quat_matrix(g.orientation)
        enu[:3, 3] = [(coordinates[1] - origin.longitude) * mlon, (coordinates[0] - origin.latitude) * mlat,
                      coordinates[2] - origin.altitude]
        assert np.abs(cp.getCameraToWorldMatrix() - enu @ cameras[i]).max() < 1e-9
        assert cp.pose.time == time
    with pytest.raises(IndexError, match="invalid vector subscript"):
        g.getEnuCameraPose(2, origin)


def test_kept_outputs_read_what_they_read_at_first():
    kept = [testing.makeOutput(seed=s, trailLength=2) for s in range(1000)]
    first = [(o.pose.time, o.pose.position.x, o.poseTrail[1].time, o.getCameraPose(1).pose.position.y) for o in kept]
    views = [o.pose for o in kept[::10]]
    # New outputs from the pool never reuse kept ones.
    more = [testing.makeOutput(seed=5000 + s) for s in range(50)]
    assert all(m.pose.time > 200 for m in more)
    again = [(o.pose.time, o.pose.position.x, o.poseTrail[1].time, o.getCameraPose(1).pose.position.y) for o in kept]
    assert again == first
    del kept
    gc.collect()
    assert [v.time for v in views] == [f[0] for f in first[::10]]
