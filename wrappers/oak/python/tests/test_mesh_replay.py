"""Dense meshes from Python: a replay of the rendered room with SLAM, stereo
depth on key frames and the reconstruction worker gives mapper outputs whose
`mesh` is None until the first mesh is built and then numpy arrays; the final
map's mesh is written as OBJ when the replay closes."""

import os

import numpy as np

import lumorix
import mesh_normals


def test_replay_delivers_meshes(room_recording, tmp_path):
    folder, _, _ = room_recording
    obj = str(tmp_path / "room_mesh.obj")
    meshes = []

    def on_mapper_output(output):
        mesh = output.mesh
        if mesh is None:
            meshes.append(None)
            return
        meshes.append((mesh.getPositionData(), mesh.getNormalData(), mesh.getFaceVertices(), mesh.getFaceNormals(),
                       mesh.vertexCount(), mesh.faceCount()))

    replay = lumorix.Replay(folder, mapperCallback=on_mapper_output,
                            configuration={"meshEnabled": True, "stereoDepthOnKeyFrames": True,
                                           "useRectification": True, "meshSavePath": obj})
    replay.setPlaybackSpeed(-1)
    replay.runReplay()
    replay.close()

    assert meshes
    first = next((i for i, m in enumerate(meshes) if m is not None), None)
    assert first is not None, "no mapper output carried a mesh"
    assert all(m is not None for m in meshes[first:]), "once built, every output carries a mesh"
    positions, normals, faces, face_normals, vertices, face_count = meshes[-1]
    assert positions.shape == (vertices, 3) and positions.dtype == np.float32
    assert faces.shape == (face_count, 3) and faces.dtype == np.uint32
    assert normals.dtype == np.float32 and face_normals.dtype == np.uint32
    assert face_count > 0 and int(faces.max()) < vertices
    # One normal per vertex, indexed like the vertices, each the area-weighted
    # mean of the normals of the faces around it.
    np.testing.assert_array_equal(face_normals, faces)
    mesh_normals.check_vertex_normals(normals, positions, faces, degrees=1.0)
    print("meshes: first in output %d of %d; last %d vertices, %d faces" % (first, len(meshes), vertices, face_count))
    assert os.path.getsize(obj) > 0
