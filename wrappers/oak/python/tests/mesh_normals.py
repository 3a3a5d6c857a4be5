"""Vertex normals of a triangle mesh computed from its geometry, to check a
mesh's normals against the faces they belong to."""

import numpy as np


def face_crosses(positions, faces):
    """Each face's cross product in its winding: twice its area times its
    unit normal (float64)."""
    p = np.asarray(positions, dtype=np.float64)
    f = np.asarray(faces, dtype=np.int64)
    return np.cross(p[f[:, 1]] - p[f[:, 0]], p[f[:, 2]] - p[f[:, 0]])


def area_weighted_sums(positions, faces):
    """Per vertex, the sum of its faces' cross products: the direction of the
    area-weighted mean of their normals (zero for a vertex on no face)."""
    sums = np.zeros((len(positions), 3))
    np.add.at(sums, np.asarray(faces, dtype=np.int64).ravel(), np.repeat(face_crosses(positions, faces), 3, axis=0))
    return sums


def check_vertex_normals(normals, positions, faces, degrees):
    """Asserts one unit normal per vertex, each within `degrees` of the
    area-weighted mean of its faces' normals, and zero where that has no
    direction. Returns the sums."""
    sums = area_weighted_sums(positions, faces)
    assert normals.shape == sums.shape
    lengths = np.linalg.norm(sums, axis=1)
    placed = lengths > 0
    n = np.asarray(normals, dtype=np.float64)
    np.testing.assert_allclose(np.linalg.norm(n[placed], axis=1), 1.0, atol=1e-5)
    cosines = np.einsum("ij,ij->i", n[placed], sums[placed] / lengths[placed, None])
    worst = np.degrees(np.arccos(np.clip(cosines.min(), -1.0, 1.0))) if placed.any() else 0.0
    assert worst < degrees, worst
    assert not n[~placed].any()
    return sums
