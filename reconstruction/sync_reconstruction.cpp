/*
 * Turns the point clouds of a key-frame set into a triangle mesh with normals, colours and, when
 * asked, a texture atlas. reconstruct runs the steps in a fixed order: gather makes world-space
 * samples, the octree is built over them, fuseSamples averages signed distances into its leaves,
 * the extractor draws the surface, finish fills the mesh and forgetKeyFrames releases images.
 * Samples, octree and surface are made anew by each build, while poses, colour cameras and atlas
 * images stay between calls, keyed by key-frame id. For textures, assignTextures leaves a list
 * sorted by face that finish walks in step with the triangles.
 */
#include "parameters/parameters.hpp"
#include "reconstruction/sync_reconstruction_impl.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "util/logging.hpp"
#include "util/profiler.hpp"

namespace reconstruction {
namespace {

CellOctree::Settings octreeSettings(const odometry::SlamParameters &p) {
    CellOctree::Settings s;
    s.voxelSize = p.meshVoxelSize;
    s.minCellPoints = p.meshMinCellPoints;
    s.subdivisionPoints = p.meshSubdivisionPoints;
    s.truncationScale = p.meshTruncationScale;
    return s;
}

}  // namespace

// The generator starts from a fixed seed, so the same sequence of calls draws the same random
// samples. The renderer and the UV mapper stay null with texturizeMesh off, which later steps
// test.
SyncReconstructionImpl::SyncReconstructionImpl(const odometry::SlamParameters &parameters)
    : parameters(parameters), random(0), octree_(octreeSettings(parameters)) {
    if (parameters.texturizeMesh) {
        textureRenderer = TextureRenderer::create(parameters);
        uvMapper = UVMapper::create();
    }
}

std::unique_ptr<SyncReconstruction> SyncReconstruction::create(const odometry::SlamParameters &parameters) {
    return std::make_unique<SyncReconstructionImpl>(parameters);
}

// An empty set gives an empty mesh and returns before forgetKeyFrames, so images and cameras held
// from earlier calls stay.
void SyncReconstructionImpl::reconstruct(const std::vector<KeyFrameInput> &keyFrames, Mesh &mesh) {
    if (util::Profiler *profiler = util::globalProfiler(util::GlobalProfiler::RECONSTRUCTION)) profiler->startFrame();
    mesh.clear();
    if (keyFrames.empty()) return;
    samples_.clear();
    for (const auto &keyFrame : keyFrames) gather(keyFrame);
    if (textureRenderer && keyFrameCameras.empty()) {
        util::warn("no color data for texturization");
        return;
    }
    octree_.build(samples_);
    fuseSamples();
    extractor_.extract(octree_, surface_);
    finish(mesh);
    // Last, because finish still reads the cameras, poses and images, and the mapper picks the
    // redundant images after it has seen this build's candidates.
    forgetKeyFrames(keyFrames);
}

// Appends the key frame's usable points to samples_ in world coordinates. One call per key frame
// keeps its samples together, which assignTextures uses to look up an id once per run.
void SyncReconstructionImpl::gather(const KeyFrameInput &keyFrame) {
    const auto id = static_cast<std::int32_t>(keyFrame.id);
    if (textureRenderer && keyFrame.colorImage) {
        colorWidth = keyFrame.colorImage->getWidth();
        colorHeight = keyFrame.colorImage->getHeight();
        // An id already in the table keeps its first image. Once forgetKeyFrames has released it,
        // a later call that brings the image adds it again.
        if (!keyFrameCameras.count(id)) {
            textureRenderer->addImage(id, *keyFrame.colorImage);
            keyFrameCameras[id] = keyFrame.colorCamera;
        }
    }
    std::shared_ptr<const lumorix::Camera> colorCamera;
    // Taken from the table, not from the input, since the image may have come with an earlier
    // call.
    if (const auto found = keyFrameCameras.find(id); found != keyFrameCameras.end()) colorCamera = found->second;
    const float width = static_cast<float>(colorWidth), height = static_cast<float>(colorHeight);
    const lumorix::CameraPose &pose = keyFrame.primaryPose;
    const lumorix::Vector3d centre = pose.getPosition();
    const lumorix::Matrix4d m = pose.pose.asMatrix();
    Eigen::Matrix4f cameraToWorld;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) cameraToWorld(r, c) = static_cast<float>(m[r][c]);
    // Overwritten on each call, so a key frame whose pose has changed since is projected with the
    // new one.
    keyFrameWorldToCamera[id] = cameraToWorld.inverse();
    LUMORIX_ASSERT(keyFrame.pointCloud, 83);
    const util::PointCloud &cloud = *keyFrame.pointCloud;

    const Eigen::Matrix3f rotation = cameraToWorld.topLeftCorner<3, 3>();
    const Eigen::Vector3f c(static_cast<float>(centre.x), static_cast<float>(centre.y), static_cast<float>(centre.z));
    const bool normals = cloud.hasNormals(), colors = cloud.hasColors();
    const std::uint64_t size = cloud.size();
    for (std::uint64_t i = 0; i < size; ++i) {
        const Eigen::Vector3f &p = cloud.positions[i];
        const Eigen::Vector4f h = cameraToWorld * Eigen::Vector4f(p.x(), p.y(), p.z(), 1.0f);
        const Eigen::Vector3f x = h.head<3>() / h.w();
        // A non-finite point would spoil the sample cube.
        if (!x.allFinite()) continue;
        const Eigen::Vector3f delta = x - c;
        const float d = delta.norm();
        // d <= 0: a point at the camera centre has no direction and no weight.
        if (!(d > 0.0f) || d < parameters.meshMinDepth || d > parameters.meshMaxDepth) continue;
        const Eigen::Vector3f view = delta / d;
        Eigen::Vector3f inward = view;
        if (normals) {
            const Eigen::Vector3f &n = cloud.normals.at(i);
            // Cloud normals are taken to point out of the surface, so the rotated normal is
            // negated. Without a finite normal the viewing direction stands in.
            inward = -(rotation * n);
            if (!inward.allFinite()) inward = view;
        }
        SurfaceSample s;
        for (int a = 0; a < 3; ++a) {
            s.position[a] = x[a];
            s.inward[a] = inward[a];
            s.view[a] = view[a];
            s.color[a] = 0.0f;
        }
        // 0 marks a sample without a place in a colour image, and assignTextures passes over it.
        // Points of a cloud without colours keep the 0 even when an image is held.
        s.keyFrameId = 0;
        s.distance = d;
        if (colors) {
            std::uint8_t rgb[3] = {0, 0, 0};
            cloud.colors.getRgb(rgb, std::size_t(i));
            for (int a = 0; a < 3; ++a) s.color[a] = static_cast<float>(rgb[a]) / 255.0f;
            // Only exact black counts as uncoloured: (0, 0, 0) is dropped, (1, 0, 0) stays.
            if (parameters.meshSkipUncoloredPoints &&
                s.color[0] * s.color[0] + s.color[1] * s.color[1] + s.color[2] * s.color[2] <= 0.0f)
                continue;
            if (parameters.texturizeMesh) {
                lumorix::PixelCoordinates pixel;
                const lumorix::Vector3d ray{static_cast<double>(p.x()), static_cast<double>(p.y()),
                                            static_cast<double>(p.z())};
                if (colorCamera && colorCamera->rayToPixel(ray, pixel) && pixel.x >= 0.0f && pixel.x < width &&
                    pixel.y >= 0.0f && pixel.y < height) {
                    s.keyFrameId = id;
                } else {
                    for (float &c : s.color) c = 0.0f;
                    if (parameters.meshSkipUncoloredPoints) continue;
                }
            }
        }
        samples_.push_back(s);
    }
}

// Folds one signed distance into the leaf that holds the point, as a weighted running mean, and
// returns the leaf's depth, or -1 when there is no leaf. Positive values lie in front of the
// surface, negative ones behind. The weight must be above zero, or a leaf of weight 0 would divide
// by zero.
int SyncReconstructionImpl::fuse(const float point[3], float value, float weight) {
    int depth = -1;
    OctreeNode *node = octree_.leaf(point, depth);
    if (!node) return -1;
    // The cut-off grows with the leaf: a cube edge of 8 at depth 4 gives a leaf edge of 0.5, and a
    // scale of 2 makes t = 1.
    const float t = octree_.codeCube().edge / static_cast<float>(std::uint64_t(1) << depth) *
                    parameters.meshTruncationScale;
    const float oldWeight = node->weight, oldValue = node->value;
    const float sign = value < 0.0f ? -1.0f : 1.0f;
    node->weight = oldWeight + weight;
    // With t = 1, a leaf at value 0.5 and weight 1 that receives -3 at weight 1 becomes (-1 + 0.5)
    // / 2 = -0.25.
    node->value = (std::min(t, std::fabs(value)) * sign * weight + oldWeight * oldValue) / (oldWeight + weight);
    return depth;
}

// Spreads each sample along a line through the surface: 0 at the point, positive distances back
// towards the camera, negative ones inside. The change of sign marks the surface.
void SyncReconstructionImpl::fuseSamples() {
    const std::uint32_t front = parameters.meshSamplesInFront, behind = parameters.meshSamplesBehind;
    const bool randomSampling = parameters.meshRandomSampling;
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const float edge = octree_.codeCube().edge;
    for (const SurfaceSample &s : samples_) {
        const float w = static_cast<float>(1.0 / s.distance);
        const int depth = fuse(s.position, 0.0f, w);
        // -1 means no leaf, 0 an undivided root. In the second case the zero at the point has been
        // fused already, but no steps follow.
        if (depth <= 0) continue;
        float p[3];
        for (std::uint32_t i = 1; i <= front; ++i) {
            const float f = randomSampling ? static_cast<float>(uniform(random))
                                           : static_cast<float>(i) / static_cast<float>(front);
            const auto u = static_cast<float>((1.0 - static_cast<double>(parameters.meshFrontSampleOffset)) *
                                              static_cast<double>(s.distance) * static_cast<double>(f) * f);
            for (int a = 0; a < 3; ++a) p[a] = s.position[a] - u * s.view[a];
            fuse(p, u, w / static_cast<float>(front));
        }
        // Steps behind reach no further than the truncation distance of the sample's own leaf; 2
        // even steps lie at e / 4 and e.
        const double e = static_cast<double>(edge / static_cast<float>(std::uint64_t(1) << depth) *
                                             parameters.meshTruncationScale);
        for (std::uint32_t i = 1; i <= behind; ++i) {
            const float f = randomSampling ? static_cast<float>(uniform(random))
                                           : static_cast<float>(i) / static_cast<float>(behind);
            const auto u = static_cast<float>(e * static_cast<double>(f) * f);
            for (int a = 0; a < 3; ++a) p[a] = s.position[a] + u * s.inward[a];
            fuse(p, -u, w / static_cast<float>(behind));
        }
    }
}

namespace {

Eigen::Vector3f faceNormalOf(const std::array<float, 3> &a, const std::array<float, 3> &b, const std::array<float, 3> &c) {
    const Eigen::Vector3f pa(a[0], a[1], a[2]), pb(b[0], b[1], b[2]), pc(c[0], c[1], c[2]);
    Eigen::Vector3f n = (pb - pa).cross(pc - pa);
    if (n.squaredNorm() > 0.0f) n /= n.norm();
    return n;
}

}  // namespace

// Fills the mesh from surface_, dropping faces of low quality and, with texturing, those without a
// texture. Vertices are smoothed first because the vertex data, normals and qualities are computed
// from the final positions.
void SyncReconstructionImpl::finish(Mesh &mesh) {
    smoothVertices(octree_, surface_, adjacency);
    mesh.clear();
    vertexInfos_.clear();
    mesh.vertices.reserve(surface_.vertices.size());
    vertexInfos_.reserve(surface_.vertices.size());
    for (const auto &v : surface_.vertices) {
        mesh.vertices.push_back(v);
        vertexInfos_.push_back(computeVertexInfo(octree_, samples_, parameters.meshVoxelSize, v.data()));
        mesh.colors.addRgb(vertexInfos_.back().color);
    }
    faceTextures_.clear();
    if (textureRenderer) {
        assignTextures();
        int colorOnly = 0;
        for (const FaceTexture &f : faceTextures_) colorOnly += f.candidate.colorOnly ? 1 : 0;
        textureRenderer->reserveColorPatches(colorOnly);
        textureRenderer->resetTexture();
    }

    const std::size_t faces = surface_.triangles.size();
    mesh.faceVertices.reserve(faces);
    mesh.faceNormals.reserve(faces);
    mesh.faceColors.reserve(faces);
    mesh.faceWeights.reserve(faces);
    mesh.normals.reserve(faces);
    std::size_t cursor = 0;
    TextureRenderer::Uv uvs[3];
    for (std::size_t i = 0; i < faces; ++i) {
        const auto &t = surface_.triangles[i];
        const std::array<std::uint32_t, 3> corners = {static_cast<std::uint32_t>(t[0]), static_cast<std::uint32_t>(t[1]),
                                                      static_cast<std::uint32_t>(t[2])};
        // Valid only because the normal is pushed in the same pass as the face: a dropped face
        // adds neither.
        const auto normalIndex = static_cast<std::uint32_t>(mesh.normals.size());
        const Eigen::Vector3f n =
            faceNormalOf(mesh.vertices[corners[0]], mesh.vertices[corners[1]], mesh.vertices[corners[2]]);
        const float quality =
            faceQuality(n.data(), vertexInfos_[corners[0]], vertexInfos_[corners[1]], vertexInfos_[corners[2]]);
        bool stays = quality > parameters.meshMinFaceQuality;
        TextureRenderer::FaceUv faceUv;
        if (parameters.texturizeMesh) {
            candidates.clear();
            if (cursor >= faceTextures_.size() || faceTextures_[cursor].face != i) stays = false;
            if (stays) {
                const TextureCandidate &first = faceTextures_[cursor].candidate;
                if (first.colorOnly) {
                    // No spare tile left for the patch: the face goes.
                    if (!textureRenderer || !textureRenderer->paintColorPatch(first, uvs)) stays = false;
                } else {
                    faceUv.keyFrameId = first.keyFrameId;
                    for (int k = 0; k < 3; ++k) {
                        uvs[k] = textureRenderer->toAtlasUv(first.keyFrameId, first.uv[k]);
                        faceUv.uv[k][0] = first.uv[k][0];
                        faceUv.uv[k][1] = first.uv[k][1];
                    }
                }
            }
            if (stays) {
                std::array<std::uint32_t, 3> texCoords;
                for (int k = 0; k < 3; ++k) {
                    texCoords[k] = static_cast<std::uint32_t>(mesh.texCoords.size());
                    mesh.texCoords.push_back(uvs[k]);
                }
                mesh.faceTexCoords.push_back(texCoords);
                mesh.faceTextureIds.push_back(1);
            }
            // Entries of a dropped face must be passed too; otherwise cursor would stay on them
            // and the later faces would all be dropped.
            for (; cursor < faceTextures_.size() && faceTextures_[cursor].face == i; ++cursor)
                if (stays) candidates.push_back(faceTextures_[cursor].candidate);
        }
        if (!stays) continue;
        // A colour patch leaves the key frame at 0 and has no image to blend.
        if (textureRenderer && parameters.textureBlending && faceUv.keyFrameId != 0)
            textureRenderer->blendFace(faceUv, candidates);
        mesh.normals.push_back({n.x(), n.y(), n.z()});
        // Vertices of dropped faces stay in the mesh, so corner indices need no renumbering.
        mesh.faceVertices.push_back(corners);
        mesh.faceNormals.push_back({normalIndex, normalIndex, normalIndex});
        mesh.faceColors.push_back(corners);
        mesh.faceWeights.push_back(quality);
    }
    if (textureRenderer) {
        // The mesh takes the texture itself, no copy: the renderer draws the
        // next one elsewhere while the mesh holds it.
        mesh.textures.emplace_back();
        mesh.textures.push_back(textureRenderer->getTexture());
    }
}

// Adds the key frames seen in the cells, at most eight, that meet at the corner. Earlier contents
// of faceKeyFrames stay, so the search in assignTextures widens as it moves to coarser depths.
void SyncReconstructionImpl::addCornerKeyFrames(std::uint64_t code, int depth) {
    OctreeKey cells[8];
    const int count = octree_.cellsAroundCorner(code, depth, cells);
    for (int c = 0; c < count; ++c) {
        if (const auto *ids = cellKeyFrames.find(cells[c]))
            faceKeyFrames.insert(faceKeyFrames.end(), cellKeyFrameIds.begin() + ids->first,
                                 cellKeyFrameIds.begin() + ids->second);
    }
    // Each key frame once, by id: the candidates' order decides ties in the UV
    // mapper, so it must not depend on where anything lies in memory.
    std::sort(faceKeyFrames.begin(), faceKeyFrames.end());
    faceKeyFrames.erase(std::unique(faceKeyFrames.begin(), faceKeyFrames.end()), faceKeyFrames.end());
}

// Lists for each face the images it may show. Key frames are first collected per cell, then faces
// are projected into the key frames near them, and the candidates are read back once updateWeights
// has run over the whole surface. One face's entries lie side by side in face order, as finish
// needs.
void SyncReconstructionImpl::assignTextures() {
    uvMapper->clear();
    // Each cell's key frames, once each: the samples' key frames as slots
    // (samples come key frame after key frame), marked per cell.
    keyFrameSlots.clear();
    sampleSlots.resize(samples_.size());
    std::int32_t lastId = 0, lastSlot = -1;
    for (std::size_t i = 0; i < samples_.size(); ++i) {
        const std::int32_t id = samples_[i].keyFrameId;
        if (id != 0 && id != lastId) {
            lastId = id;
            lastSlot = *keyFrameSlots.emplace(id, static_cast<std::int32_t>(keyFrameSlots.size())).first;
        }
        sampleSlots[i] = id == 0 ? -1 : lastSlot;
    }
    slotSeen.assign(keyFrameSlots.size(), 0);
    cellKeyFrames.clear();
    cellKeyFrameIds.clear();
    const auto &order = octree_.index().order;
    // The first cell counts as 1, so the zeros in slotSeen match no cell and the marks need no
    // clearing between cells.
    std::uint32_t cell = 0;
    for (const auto &[key, node] : octree_.nodes()) {
        ++cell;
        const auto first = static_cast<std::uint32_t>(cellKeyFrameIds.size());
        for (std::uint64_t j = node.first; j < node.end; ++j) {
            const std::int32_t slot = sampleSlots[order[j]];
            if (slot < 0 || slotSeen[static_cast<std::size_t>(slot)] == cell) continue;
            slotSeen[static_cast<std::size_t>(slot)] = cell;
            cellKeyFrameIds.push_back(samples_[order[j]].keyFrameId);
        }
        cellKeyFrames.emplace(key, {first, static_cast<std::uint32_t>(cellKeyFrameIds.size())});
    }
    const CodeCube &cube = octree_.codeCube();
    const float width = static_cast<float>(colorWidth), height = static_cast<float>(colorHeight);
    const auto &vertices = surface_.vertices;
    for (std::size_t i = 0; i < surface_.triangles.size(); ++i) {
        const auto &t = surface_.triangles[i];
        const Eigen::Vector3f n = faceNormalOf(vertices[t[0]], vertices[t[1]], vertices[t[2]]);
        Eigen::Vector3f p[3];
        for (int k = 0; k < 3; ++k) p[k] = Eigen::Vector3f(vertices[t[k]][0], vertices[t[k]][1], vertices[t[k]][2]);
        const Eigen::Vector3f g = (p[0] + p[1] + p[2]) / 3.0f;
        const float *na = vertexInfos_[t[0]].normal;
        const Eigen::Vector3f nA(na[0], na[1], na[2]);
        // A face turned against the normal at its first corner gets no candidates here: it becomes
        // a colour patch with textureColorFallback on, and is dropped without it.
        if (n.dot(nA) < 0.0f) continue;
        candidates.clear();
        faceKeyFrames.clear();
        // Goes from the finest cells to coarser ones and stops at the first depth that gives a
        // candidate, so key frames that saw the closest surroundings come first.
        for (int depth = octree_.maxDepth(); depth >= 0 && candidates.empty(); --depth) {
            const std::uint64_t code = pointCode(g.data(), depth, true, cube);
            const std::int32_t *known = octree_.cornerDepths().find(code);
            if (!known || *known < depth) continue;
            addCornerKeyFrames(code, depth);
            const float edge = cube.edge / static_cast<float>(std::uint64_t(1) << depth);
            // With scale 4 and 5 cm voxels the search ends at cells above 20 cm, and the face
            // falls back to its vertex colours. Without the fallback it may go on to the root,
            // since a face without a candidate is dropped.
            if (parameters.textureColorFallback && edge > parameters.textureSearchMaxCellScale * parameters.meshVoxelSize)
                break;
            for (const std::int32_t k : faceKeyFrames) {
                // This lookup and the camera's below rely on gather: a sample carries a key-frame
                // id only if its pose and camera were stored.
                const Eigen::Matrix4f &w = keyFrameWorldToCamera.at(k);
                const Eigen::Vector4f h = w * g.homogeneous();
                const Eigen::Vector3f q = h.head<3>() / h.w();
                if (q.z() < 0.0f) continue;
                const float d = q.norm();
                const Eigen::Vector3f u = q / d;
                // Cosine of the angle at which the surface is seen, times the cosine of the ray's
                // angle off the camera axis: a face on the axis tilted by 60 degrees gives 0.5.
                // Faces seen from behind come out negative; a centroid at the camera itself gives
                // NaN, which the negated test below also rejects.
                const float view = -((w.topLeftCorner<3, 3>() * nA).dot(u)) * u.z();
                if (!(view > 0.0f)) continue;
                const lumorix::Camera &camera = *keyFrameCameras.at(k);
                TextureCandidate candidate;
                candidate.keyFrameId = k;
                bool inside = true;
                for (int v = 0; v < 3 && inside; ++v) {
                    const Eigen::Vector4f r4 = w * p[v].homogeneous();
                    const Eigen::Vector3f r = r4.head<3>() / r4.w();
                    const lumorix::Vector3d ray{static_cast<double>(r.x()), static_cast<double>(r.y()),
                                                static_cast<double>(r.z())};
                    lumorix::PixelCoordinates pixel;
                    inside = camera.rayToPixel(ray, pixel) && pixel.x >= 0.0f && pixel.x < width && pixel.y >= 0.0f &&
                             pixel.y < height;
                    candidate.uv[v][0] = pixel.x / width;
                    // Image rows run down while v runs up: row 60 of 240 gives 0.75.
                    candidate.uv[v][1] = 1.0f - pixel.y / height;
                }
                if (!inside) continue;
                // At 1 m and view 0.8 the weight is 0.8 / 2 = 0.4; the added 1 keeps it bounded
                // close to the camera.
                candidate.weight = static_cast<float>(1.0 / (static_cast<double>(d) + 1.0)) * view;
                candidates.push_back(candidate);
            }
        }
        for (const TextureCandidate &c : candidates) uvMapper->addCandidate(static_cast<int>(i), c);
    }
    uvMapper->updateWeights(surface_);

    faceTextures_.clear();
    for (std::size_t i = 0; i < surface_.triangles.size(); ++i) {
        uvMapper->getCandidates(static_cast<int>(i), candidates);
        if (candidates.empty()) {
            if (!parameters.textureColorFallback) continue;
            FaceTexture f;
            f.face = i;
            f.candidate.keyFrameId = 0;
            for (int k = 0; k < 3; ++k)
                for (int c = 0; c < 3; ++c) f.candidate.color[k][c] = vertexInfos_[surface_.triangles[i][k]].color[c];
            f.candidate.colorOnly = true;
            f.candidate.weight = 1.0f;
            faceTextures_.push_back(f);
        } else if (!parameters.textureBlending || candidates.front().colorOnly) {
            FaceTexture f{i, candidates.front()};
            f.candidate.weight = 1.0f;
            faceTextures_.push_back(f);
        } else {
            float sum = 0.0f;
            for (const TextureCandidate &c : candidates) sum += c.weight;
            // Weights 0.3 and 0.1 become 0.75 and 0.25; the lower bound avoids dividing by zero.
            sum = std::max(1e-10f, sum);
            for (TextureCandidate c : candidates) {
                c.weight /= sum;
                faceTextures_.push_back({i, c});
            }
        }
    }
}

// Releases the images of key frames that left the set or that the mapper finds redundant. Poses go
// only when the key frame has left the set.
void SyncReconstructionImpl::forgetKeyFrames(const std::vector<KeyFrameInput> &keyFrames) {
    currentKeyFrames.clear();
    for (const auto &keyFrame : keyFrames) currentKeyFrames.push_back(static_cast<std::int32_t>(keyFrame.id));
    std::sort(currentKeyFrames.begin(), currentKeyFrames.end());
    removedIds.clear();
    if (uvMapper) {
        // Rounded down: 9 key frames at a ratio of 0.5 give 4.
        const int keep = static_cast<int>(static_cast<float>(keyFrames.size()) * parameters.textureKeyFrameKeepRatio);
        uvMapper->selectRedundantKeyFrames(keep, removedIds);
        std::sort(removedIds.begin(), removedIds.end());
    }
    auto current = [this](std::int32_t id) {
        return std::binary_search(currentKeyFrames.begin(), currentKeyFrames.end(), id);
    };
    for (auto it = keyFrameCameras.begin(); it != keyFrameCameras.end();) {
        if (current(it->first) && !std::binary_search(removedIds.begin(), removedIds.end(), it->first)) {
            ++it;
            continue;
        }
        if (textureRenderer) textureRenderer->removeImage(it->first);
        it = keyFrameCameras.erase(it);
    }
    for (auto it = keyFrameWorldToCamera.begin(); it != keyFrameWorldToCamera.end();)
        it = current(it->first) ? std::next(it) : keyFrameWorldToCamera.erase(it);
}

}  // namespace reconstruction
