#ifndef LUMORIX_RECONSTRUCTION_MESH_HPP
#define LUMORIX_RECONSTRUCTION_MESH_HPP

// The triangle mesh of the dense reconstruction: positions (world, metres),
// normals, colours, texture coordinates, per-face index triples, face weights,
// face texture ids and texture images (blue-green-red), and its export as
// Wavefront OBJ with an MTL material file and PNG textures.
//
// A plain record: the dense reconstruction fills it, the reconstruction worker
// keeps meshes in a pool and reuses them after clear(), readers share published
// meshes read-only. Invariants kept by the writers: each face list
// (faceNormals, faceColors, faceTexCoords, faceWeights, faceTextureIds) is
// either empty or has one entry per face, every index is inside the list it
// points into, and faceTextureIds has one entry per face when textures exist.
//
// The record and its iteration types are header-only; the operations are
// defined in lumorix_reconstruction.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "util/point_cloud.hpp"

namespace reconstruction {

struct Mesh {
    std::vector<std::array<float, 3>> vertices;
    std::vector<std::array<float, 3>> normals;
    /// (u, v), u to the right, v upward, both in [0, 1].
    std::vector<std::array<float, 2>> texCoords;
    util::ColorArray colors;
    std::vector<std::array<std::uint32_t, 3>> faceVertices;
    /// Empty when the mesh has no normals.
    std::vector<std::array<std::uint32_t, 3>> faceNormals;
    /// Empty when the mesh has no colours.
    std::vector<std::array<std::uint32_t, 3>> faceColors;
    /// Empty without texturing.
    std::vector<std::array<std::uint32_t, 3>> faceTexCoords;
    /// Empty: 1.0 for every face.
    std::vector<float> faceWeights;
    /// Empty: -1 for every face.
    std::vector<std::int32_t> faceTextureIds;
    /// Texture images; an empty matrix means no texture has that index.
    std::vector<cv::Mat> textures;

    struct Face {
        std::array<float, 3> positions[3];
        std::array<float, 3> normals[3];
        /// 0..1.
        std::array<float, 3> colors[3];
        std::array<float, 2> texCoords[3];
        float weight = 1.0f;
        std::int32_t textureId = -1;
    };

    /// A pair of iterators.
    template <class Iterator>
    struct Range {
        Iterator first;
        Iterator last;
        Iterator begin() const { return first; }
        Iterator end() const { return last; }
    };

    /// Face indices in increasing order, skipping those a predicate (when
    /// given) refuses.
    class IndexIterator {
    public:
        using Predicate = std::function<bool(std::size_t)>;
        using value_type = std::size_t;
        using difference_type = std::ptrdiff_t;
        using reference = std::size_t;
        using pointer = void;
        using iterator_category = std::input_iterator_tag;

        IndexIterator() = default;
        IndexIterator(std::size_t index, std::size_t end, Predicate predicate = {})
            : index(index), last(end), predicate(std::move(predicate)) {
            skip();
        }
        std::size_t operator*() const { return index; }
        IndexIterator &operator++() {
            ++index;
            skip();
            return *this;
        }
        bool operator==(const IndexIterator &o) const { return index == o.index; }
        bool operator!=(const IndexIterator &o) const { return index != o.index; }

    private:
        void skip() {
            if (!predicate) return;
            while (index < last && !predicate(index)) ++index;
        }
        std::size_t index = 0;
        std::size_t last = 0;
        Predicate predicate;
    };

    /// Walks an index range and yields a function of each index.
    template <class T>
    class MappedIterator {
    public:
        using Function = std::function<T(std::size_t)>;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using reference = T;
        using pointer = void;
        using iterator_category = std::input_iterator_tag;

        MappedIterator() = default;
        MappedIterator(std::size_t index, Function function) : index(index), function(std::move(function)) {}
        T operator*() const { return function(index); }
        MappedIterator &operator++() {
            ++index;
            return *this;
        }
        bool operator==(const MappedIterator &o) const { return index == o.index; }
        bool operator!=(const MappedIterator &o) const { return index != o.index; }

    private:
        std::size_t index = 0;
        Function function;
    };

    using FaceRange = Range<IndexIterator>;
    using TextureGroup = std::pair<std::int32_t, FaceRange>;
    using TextureGroups = Range<MappedIterator<TextureGroup>>;

    std::size_t faceCount() const { return faceVertices.size(); }

    /// Empties every list, keeping its storage; releases the textures.
    void clear();
    /// True when there are no vertices.
    bool empty() const { return vertices.empty(); }
    /// The corners of a face; with `flatNormals` (and normals present) all
    /// three normals are the unit face normal (zero for a degenerate face).
    /// Throws std::out_of_range for a face or list index outside its list.
    Face getFace(std::size_t faceIndex, bool flatNormals) const;
    /// (texture id, faces of that id) for ids 0 .. textures - 1, or the single
    /// group 0 holding every face when there are no textures. Lazy: builds
    /// no lists. The mesh must outlive the ranges.
    TextureGroups getFacesGroupedByTextureId() const;
    /// Writes <path> (OBJ) and, with textures, <dir>/<base>.mtl and
    /// <dir>/<base>_<i>.png. Numbers are written in the classic locale. Each
    /// material is opaque: "Tr 0.000000" (no transparency) followed by
    /// "d 1.000000" (fully opaque), so that readers of either convention show
    /// the texture. A missing directory is created. Each file is written
    /// whole: one that fails keeps the file that was at its path and leaves
    /// no temporary. False when something could not be written, each such
    /// file (or the directory) reported as a warning naming it and the
    /// system's reason ("Lumorix WARN: could not write <path>: <reason>",
    /// "Failed to save image <path>: <reason>."), the first of them also in
    /// `error` when given; whatever else could be written is.
    bool writeObj(const std::string &path, std::string *error = nullptr) const;
};

/// Writes an 8-bit grey, 16-bit grey, 8-bit BGR or 8-bit BGRA image as PNG
/// (colour stored red first), whole. Fatal for another type; an empty image,
/// an encoder or a file failure warns "Failed to save image <path>: <reason>."
/// and returns false.
bool writePng(const cv::Mat &image, const std::string &path);

/// (directory including its last "/", file name without its last extension).
/// Backslashes are not separators.
std::pair<std::string, std::string> splitPath(const std::string &path);

}  // namespace reconstruction

#endif
