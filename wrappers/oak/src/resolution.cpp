/*
 * Maps resolution names to pixel sizes and DepthAI member names, and builds the Python text of a
 * device script that thins out frames. It keeps no state, and an unsupported name or height ends
 * in fail(), which throws.
 */
#include "wrappers/oak/src/resolution.hpp"

#include "wrappers/oak/src/messages.hpp"

namespace lumorix {
namespace daiPlugin {

MonoResolution getMonoResolution(const std::string &text) {
    if (text == "400p") return {640, 400, "THE_400_P"};
    if (text == "800p") return {1280, 800, "THE_800_P"};
    fail("invalid or unsupported mono input resolution " + text);
}

ColorResolution getColorResolution(std::int32_t monoHeight, const std::string &text) {
    ColorResolution r;
    if (text == "4K") {
        r.width = 3840;
        r.height = 2160;
        r.sensorResolution = "THE_4_K";
    } else if (text == "1080p") {
        r.width = 1920;
        r.height = 1080;
        r.sensorResolution = "THE_1080_P";
    } else {
        fail("invalid or unsupported color input resolution " + text);
    }
    // The preview takes the mono width but keeps the colour image's 16:9 shape: 640 * 9 / 16 =
    // 360, not 400.
    if (monoHeight == 400) {
        r.previewWidth = 640;
        r.previewHeight = 360;
    } else if (monoHeight == 800) {
        r.previewWidth = 1280;
        r.previewHeight = 720;
    } else {
        // Logged first because the error text that follows does not contain the height.
        warn("unsuitable mono height %d\n", monoHeight);
        fail("cannot find suitable color resolution");
    }
    return r;
}

// With 3, counters 0, 3 and 6 pass their frames on, while 1 and 2 send the one reused empty frame.
// The argument must not be 0, as the script takes a remainder by it.
std::string frameDecimationScript(std::int32_t everyNthFrame) {
    return "counter = 0\n"
           "emptyFrame = ImgFrame(0)\n"
           "while True:\n"
           "    frame = node.io['in'].get()\n"
           "    if counter % " +
           std::to_string(everyNthFrame) +
           " == 0:\n"
           "        node.io['out'].send(frame)\n"
           "    else:\n"
           "        emptyFrame.setSequenceNum(frame.getSequenceNum())\n"
           "        setTimestampDevice = getattr(emptyFrame, 'setTimestampDevice', None)\n"
           "        if callable(setTimestampDevice):\n"
           "            setTimestampDevice(frame.getTimestampDevice())\n"
           "        else:\n"
           "            emptyFrame.setTimestamp(frame.getTimestampDevice())\n"
           "        node.io['out'].send(emptyFrame)\n"
           "    counter += 1\n";
}

}  // namespace daiPlugin
}  // namespace lumorix
