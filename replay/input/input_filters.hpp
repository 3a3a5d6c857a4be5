#ifndef LUMORIX_ODOMETRY_INPUT_FILTERS_HPP
#define LUMORIX_ODOMETRY_INPUT_FILTERS_HPP

// The replay's input chain beyond the single filters of InputFilter: the
// pause windows of the `pauseData` setting, the two filters that tools switch
// on and off while a replay runs, the chain the replay builds from its
// settings, and a holder of the chain's head that can be toggled from any
// thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "replay/reader/input_filter.hpp"

namespace odometry {

/// The record parts a pause window blanks.
enum class PauseKind : std::uint8_t {
    ALL = 0,       // "all": the whole record; an open-ended window ends the input
    IMU = 1,       // "imu": accelerometer and gyroscope
    ACC = 2,       // "acc"
    GYRO = 3,      // "gyro"
    FRAMES = 4,    // "frames": frames and images
    GNSS = 5,      // "gnss", "gps"
    LIDAR = 6,     // "lidar"
    EXTERNAL = 7,  // "external", "externalPose"
    JSONL = 8,     // "jsonl": the reference-pose line
    FEATURES = 9,  // "features": accepted, blanks nothing
};

/// One pause interval in seconds after the first frame; a window holds a time d
/// when start < d < end (both strict). An end of -1 is open: start < d.
struct PauseWindow {
    double start = 0.0;
    double end = -1.0;
};

/// Parses a `pauseData` text: groups separated by ':', each "kind,start,end"
/// with further "start,end" pairs; the end may be "end" (or -1) for an open
/// window. Groups with an even token count or an unknown kind word, and pairs
/// whose start lies after their end, are skipped with a warning. Later groups of
/// a kind append to its list. Numbers are read with std::stod, whose
/// std::invalid_argument and std::out_of_range propagate.
std::map<PauseKind, std::vector<PauseWindow>> parsePauseData(const std::string &text);

/// Appends the 84-byte records the public frame-set input takes as FREAK extra
/// data (type 7) for `features`: descriptor, x, y and the third value as they
/// are, -1 in the unused field, and the scale truncated toward zero to an
/// integer (-1 when it is not a finite value in the integer range).
void appendPublicFreakRecords(const std::vector<FreakDescriptorFeature> &features, std::vector<std::uint8_t> &out);

/// Blanks GNSS fixes and external poses while switched on.
class InputFilterGnssPause : public InputFilter {
public:
    /// Flips the switch; returns its new state (true: pausing). Any thread.
    virtual bool toggle() = 0;
    /// Starts switched off.
    static std::unique_ptr<InputFilterGnssPause> build(std::shared_ptr<InputFilter> upstream);
};

/// Darkens every image to 5 % of its brightness while switched on.
class InputFilterSimulatedOcclusion : public InputFilter {
public:
    /// Flips the switch; returns its new state (true: darkening). Any thread.
    virtual bool toggle() = 0;
    /// Starts switched off.
    static std::unique_ptr<InputFilterSimulatedOcclusion> build(std::shared_ptr<InputFilter> upstream);
};

/// The chain the replay builds over its source, bottom up, each filter only
/// when its setting asks for it:
///   RepeatInput (`repeatInput` != 1), ReadImages (always; `readImages`,
///   `secondCameraUpsideDown`), ConsecutiveCheck (`repeatInput` == 1),
///   FrameSub (the setup's frame step > 1), ImuSub (`imuSubsample` > 1),
///   PauseData (`pauseData` not empty), SkipUntil (`skipFirstSeconds` > 0),
///   MaxFrames (option `maxFrames` >= 0), MatchIntensities temporal
///   (`matchIntensitiesRate` > 0), MatchIntensities stereo (`useStereo`, two
///   or more cameras and `matchStereoIntensities`), FreakParser
///   (`useFreakInput`), FreakDetector (`useFreakDetector`).
/// `cameras` is the replay's list of cameras whose videos are read (kept alive
/// by the caller); `videos` is its video setup, moved into ReadImages.
/// `parameters` is read here only. Returns the head.
std::shared_ptr<InputFilter> buildInputFilterChain(std::shared_ptr<InputFilter> source, const std::string &folder,
                                                   std::vector<int> *cameras,
                                                   std::unique_ptr<replay::ReplayVideoSetup> videos,
                                                   const CommandLineParameters &parameters);

/// The names of the links from the source up to `head`.
std::vector<std::string> listInputChain(const InputFilter &head);

/// Holds the head of a chain. One thread at a time reads records (`next`);
/// `toggle` may be called from any thread at any time: the toggled filter is
/// built over the head on first use and installed as the new head, under a
/// lock, and takes effect from the next record on.
class InputChain {
public:
    enum ToggleKind : int { GNSS_PAUSE = 0, SIMULATED_OCCLUSION = 1 };

    explicit InputChain(std::shared_ptr<InputFilter> head);

    /// The next record from the current head; false at the end of the input.
    bool next(InputRecord &record);
    /// Toggles the filter of that kind (0 GNSS pause, 1 simulated occlusion)
    /// and returns its new state; other kinds do nothing and return false.
    bool toggle(int kind);
    /// The current head.
    std::shared_ptr<InputFilter> head() const;
    /// listInputChain of the current head.
    std::vector<std::string> describe() const;

private:
    mutable std::mutex mutex;
    std::shared_ptr<InputFilter> current;
    std::shared_ptr<InputFilterGnssPause> gnssPause;
    std::shared_ptr<InputFilterSimulatedOcclusion> occlusion;
};

}  // namespace odometry

#endif
