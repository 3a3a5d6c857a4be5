// Linked into every test program (lumorix_tests): OpenCV's functions run on
// the thread that calls them, set before main. OpenCV's pool is not ours and
// not instrumented: under ThreadSanitizer it gives nothing to check, and with
// it every test that resizes or remaps an image would be a thread test, run
// under ThreadSanitizer at many times its cost for nothing. A session still
// sets OpenCV's thread count from its parameters (never above the current
// count), and the tests of code that starts threads of its own, the SDK's or
// another library's are declared THREADS as before.
#include <opencv2/core.hpp>

namespace {

const bool sequentialOpenCv = [] {
    cv::setNumThreads(0);
    return true;
}();

}  // namespace
