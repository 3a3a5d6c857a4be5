#ifndef LUMORIX_VISUALIZATION_HPP
#define LUMORIX_VISUALIZATION_HPP

// A visual view of a running VIO session: feed it the outputs you receive and
// have it draw into a bitmap of your own.

#include <memory>

#include "lumorix/bitmap.hpp"
#include "lumorix/vio_output.hpp"

namespace lumorix {

/// Views are plain drawing objects: they start no threads and never change the
/// estimate. A view is meant for one thread at a time. Views bound to a
/// session (VIDEO, POSE and the covariance views) must not outlive it.
class Visualization {
public:
    /// A bitmap of the size and format this view draws best into.
    virtual std::unique_ptr<Bitmap> createDefaultRenderTarget() = 0;
    /// Hands the newest output to the view.
    virtual void update(std::shared_ptr<const VioOutput> output) = 0;
    /// Draws the view into `target`.
    virtual void render(Bitmap &target) = 0;
    /// Whether render has something to draw.
    virtual bool ready() = 0;
    virtual ~Visualization() = default;
};

}  // namespace lumorix

#endif
