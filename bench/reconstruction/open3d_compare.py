#!/usr/bin/python3
"""Open3D's ScalableTSDFVolume beside lumorix's dense reconstruction.

Reads a folder written by build/bench/reconstruction/reconstruction_room_frames
(RGB-D key frames of the synthetic room, poses, intrinsics, the room's
surfaces, lumorix's mesh), integrates the frames into Open3D 0.16's
ScalableTSDFVolume (5 cm voxels), extracts its marching-cubes mesh and prints,
for both meshes, the distance of every vertex to the nearest true surface and
the share of faces that face the side the cameras saw.

A development tool: Debian's python3-open3d is never a build dependency; the
script says so and exits 0 when it is absent.

    build/bench/reconstruction/reconstruction_room_frames /tmp/room
    /usr/bin/python3 bench/reconstruction/open3d_compare.py /tmp/room
"""

import sys
import time

import numpy as np

try:
    import open3d as o3d
except ImportError:
    print("open3d_compare: python3-open3d is not installed; skipped")
    sys.exit(0)


def load_surfaces(folder):
    rows = np.loadtxt(folder + "/surfaces.txt", ndmin=2)
    return rows[:, 0:3], rows[:, 3:6], rows[:, 6:9], rows[:, 9], rows[:, 10]


def nearest_surface(points, surfaces):
    """Distance of each point to the nearest rectangle, and that rectangle's index."""
    origin, u, v, width, height = surfaces
    best = np.full(len(points), np.inf)
    index = np.zeros(len(points), dtype=int)
    for i in range(len(origin)):
        d = points - origin[i]
        a = np.clip(d @ u[i], 0.0, width[i])
        b = np.clip(d @ v[i], 0.0, height[i])
        closest = origin[i] + a[:, None] * u[i] + b[:, None] * v[i]
        dist = np.linalg.norm(points - closest, axis=1)
        better = dist < best
        best[better] = dist[better]
        index[better] = i
    return best, index


def figures(name, mesh, surfaces):
    vertices = np.asarray(mesh.vertices)
    triangles = np.asarray(mesh.triangles)
    dist, _ = nearest_surface(vertices, surfaces)
    origin, u, v, _, _ = surfaces
    front = np.cross(v, u)  # the side the surface is seen from
    p = vertices[triangles]
    normals = np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0])
    _, nearest = nearest_surface(p.mean(axis=1), surfaces)
    facing = np.mean(np.einsum("ij,ij->i", normals, front[nearest]) > 0) if len(triangles) else 0.0
    print(f"{name}: {len(vertices)} vertices, {len(triangles)} triangles; vertex distance "
          f"p50 {np.percentile(dist, 50):.4f} p95 {np.percentile(dist, 95):.4f} "
          f"mean {dist.mean():.4f} max {dist.max():.4f} m; {facing:.4f} of faces facing the seen side")


def read_obj(path):
    """Vertices and faces of an OBJ file (Open3D's reader splits vertices by normal)."""
    vertices, faces = [], []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if parts and parts[0] == "v":
                vertices.append([float(x) for x in parts[1:4]])
            elif parts and parts[0] == "f":
                faces.append([int(c.split("/")[0]) - 1 for c in parts[1:4]])
    mesh = o3d.geometry.TriangleMesh()
    mesh.vertices = o3d.utility.Vector3dVector(np.array(vertices))
    mesh.triangles = o3d.utility.Vector3iVector(np.array(faces, dtype=np.int32))
    return mesh


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "/tmp/room"
    width, height, focal, cx, cy = np.loadtxt(folder + "/intrinsics.txt")
    intrinsic = o3d.camera.PinholeCameraIntrinsic(int(width), int(height), focal, focal, cx, cy)
    poses = np.loadtxt(folder + "/poses.txt", ndmin=2)
    surfaces = load_surfaces(folder)

    volume = o3d.pipelines.integration.ScalableTSDFVolume(
        voxel_length=0.05, sdf_trunc=0.15, color_type=o3d.pipelines.integration.TSDFVolumeColorType.RGB8)
    integrate = 0.0
    for row in poses:
        frame = int(row[0])
        camera_to_world = row[1:].reshape(4, 4)
        color = o3d.io.read_image(f"{folder}/color_{frame:03d}.png")
        depth = o3d.io.read_image(f"{folder}/depth_{frame:03d}.png")
        rgbd = o3d.geometry.RGBDImage.create_from_color_and_depth(
            color, depth, depth_scale=1000.0, depth_trunc=4.0, convert_rgb_to_intensity=False)
        start = time.perf_counter()
        volume.integrate(rgbd, intrinsic, np.linalg.inv(camera_to_world))
        integrate += time.perf_counter() - start
    start = time.perf_counter()
    mesh = volume.extract_triangle_mesh()
    extract = time.perf_counter() - start
    print(f"Open3D ScalableTSDFVolume (5 cm voxels, 15 cm truncation): {len(poses)} frames, integrate "
          f"{1000 * integrate / len(poses):.1f} ms per frame, marching-cubes extraction {1000 * extract:.1f} ms")
    figures("Open3D", mesh, surfaces)
    figures("lumorix", read_obj(folder + "/lumorix.obj"), surfaces)


if __name__ == "__main__":
    main()
