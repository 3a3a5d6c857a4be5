// The replay's input chain as its settings build it, and the holder of its
// head that tools toggle filters on.

#include <algorithm>

#include "parameters/command_line_parameters.hpp"
#include "replay/input/input_filters.hpp"
#include "replay/reader/video_setup.hpp"

namespace odometry {

// Wraps the source in one filter after another. A record passes through them in the order of the
// statements below, and the returned head is the last one added. The cameras pointer must not be
// null, as the stereo test reads it.
std::shared_ptr<InputFilter> buildInputFilterChain(std::shared_ptr<InputFilter> source, const std::string &folder,
                                                   std::vector<int> *cameras,
                                                   std::unique_ptr<replay::ReplayVideoSetup> videos,
                                                   const CommandLineParameters &commandLine) {
    const Parameters &parameters = commandLine.parameters;
    const CoreParameters &core = parameters.odometry;
    const TrackerParameters &tracker = parameters.tracker;
    // Must be read before videos is moved into the image filter. A null setup gives -1 and so no
    // frame subsampling.
    const int frameStep = videos ? videos->frameStep : -1;

    std::shared_ptr<InputFilter> head = std::move(source);
    // Sits below image reading so that videos restart with each pass. A count of 0 also adds the
    // filter.
    if (core.repeatInput != 1) head = InputFilter::buildRepeatInput(head, core.repeatInput);
    head = InputFilter::buildReadImages(head, cameras, std::move(videos), tracker.readImages,
                                        tracker.secondCameraUpsideDown);
    // Frame numbers start over when the input repeats, so only a single pass is checked, and
    // before subsampling leaves gaps.
    if (core.repeatInput == 1) head = InputFilter::buildConsecutiveCheck(head);
    if (frameStep > 1) head = InputFilter::buildFrameSub(head, frameStep);
    if (tracker.imuSubsample > 1) head = InputFilter::buildImuSub(head, tracker.imuSubsample);
    if (!core.pauseData.empty()) head = InputFilter::buildPauseData(head, core.pauseData);
    if (core.skipFirstSeconds > 0.0) head = InputFilter::buildSkipUntil(head, core.skipFirstSeconds);
    // Zero is a real limit; a negative value means none.
    if (commandLine.options.maxFrames >= 0) {
        head = InputFilter::buildMaxFrames(head, std::uint64_t(commandLine.options.maxFrames));
    }
    if (tracker.matchIntensitiesRate > 0.0) head = InputFilter::buildMatchIntensities(head, false, tracker);
    // Comes after temporal matching, so camera 1 is matched to the already adjusted camera 0.
    if (tracker.useStereo && cameras->size() >= 2 && tracker.matchStereoIntensities) {
        head = InputFilter::buildMatchIntensities(head, true, tracker);
    }
    if (tracker.useFreakInput) head = InputFilter::buildFreakParser(head, folder);
    if (tracker.useFreakDetector) head = InputFilter::buildFreakDetector(head, folder, tracker);
    return head;
}

std::vector<std::string> listInputChain(const InputFilter &head) {
    std::vector<std::string> names;
    for (const InputFilter *link = &head; link != nullptr; link = link->upstreamFilter()) names.push_back(link->name());
    std::reverse(names.begin(), names.end());
    return names;
}

InputChain::InputChain(std::shared_ptr<InputFilter> head) : current(std::move(head)) {}

bool InputChain::next(InputRecord &record) {
    // The lock covers only this copy, so a slow read does not hold up toggle, and the shared
    // pointer keeps the old head alive if it is replaced meanwhile.
    std::shared_ptr<InputFilter> link = this->head();
    return link && link->next(record);
}

// The first toggle of a kind puts its filter on top of the chain for good; later ones flip that
// same filter. Returns the new state, and false for an unknown kind.
bool InputChain::toggle(int kind) {
    std::lock_guard<std::mutex> lock(mutex);
    if (kind == GNSS_PAUSE) {
        if (!gnssPause) {
            gnssPause = InputFilterGnssPause::build(current);
            current = gnssPause;
        }
        return gnssPause->toggle();
    }
    if (kind == SIMULATED_OCCLUSION) {
        if (!occlusion) {
            occlusion = InputFilterSimulatedOcclusion::build(current);
            current = occlusion;
        }
        return occlusion->toggle();
    }
    return false;
}

std::shared_ptr<InputFilter> InputChain::head() const {
    std::lock_guard<std::mutex> lock(mutex);
    return current;
}

std::vector<std::string> InputChain::describe() const {
    // head() takes the mutex itself, so it must not be held here.
    std::shared_ptr<InputFilter> link = head();
    return link ? listInputChain(*link) : std::vector<std::string>();
}

}  // namespace odometry
