#ifndef LUMORIX_REPLAY_HPP
#define LUMORIX_REPLAY_HPP

// Replays a recording folder (data.jsonl, the camera videos, calibration.json
// and vio_config.yaml) through a new VIO session, paced against the wall
// clock, and hands the session's outputs to the caller.
//
// Typical use:
//   auto replay = lumorix::Replay::builder(folder, lumorix::Vio::builder()).build();
//   replay->setOutputCallback([](std::shared_ptr<const lumorix::VioOutput> output) { ... });
//   replay->setPlaybackSpeed(-1.0);  // as fast as possible
//   replay->runReplay();             // or startReplay() ... close()
//
// A record the session refuses ends the replay as a damaged data.jsonl line
// does, never with a warning in a run that then succeeds: the session's
// exception, of its own type (std::invalid_argument for stereo images from
// cameras the calibration puts at one position, for example) with its message
// led by "data.jsonl line <n>: ", is thrown by runReplay() or replayOneLine(),
// or by close() after startReplay(). Records after it are not fed.
//
// A damaged frame is skipped with a warning naming its file (the image, or
// the video and frame index) and the replay goes on: an image that cannot be
// decoded, and an image of another size than the session's camera takes (its
// calibration's size, scaled to the recording's videos), which a live
// session refuses by ending the process. A recording never ends the process.
//
// Threads: one thread reads the recording at a time: either the caller of
// runReplay / replayOneLine, or the replay's own thread started by
// startReplay. A call that would make a second reader throws
// std::runtime_error instead. The session's processing runs on the replay's
// worker thread; the output callbacks (and the VIO builder's mapper callback)
// run on the session's delivery threads. These are the replay's own threads.
// close() may be called from any thread, at any time, any number of times.
// On one of the replay's own threads (inside an output, extended or mapper
// callback, in a runReplayWhile stop condition or a line filter) it cannot
// wait for them: it asks the replay to stop and returns at once; the reader
// then ends the data at its next record as at the end of the data (the
// session ended, its map and mesh saved, the mapper's final output
// delivered) and runReplay() returns. Callbacks may still run after such a
// close() returns. Destroying the replay on one of its own threads stops it
// likewise; it is then closed and destroyed on a thread of its own, which
// waitForClosingReplays() waits for. The callbacks may be replaced or
// cleared at any time, from any thread: an output goes to the callback set
// before or to the one set after, whole.
//
// close() takes locks and is not async-signal-safe: a C++ signal handler
// must not call it. A C++ program stops a replay from a signal by setting a
// flag (a std::atomic<bool> or volatile std::sig_atomic_t) that the stop
// condition of the internal runReplayWhile reads after each record, as the
// dataset runner does, or that another thread watches and then calls
// close(). (Python's signal handlers run between records, on the
// interpreter's main thread, not in the signal's context: they may call
// close(), which there only asks the replay to stop.)
//
// Map files: a map the session was asked to save (`mapSavePath`, and the
// numbered files of the earlier maps of a session whose back end was reset,
// see lumorix::Vio's destructor) that cannot be written is thrown, once the
// session has ended and every output and the mapper's final output have been
// delivered, as std::runtime_error "the map was not saved to <path>:
// <reason>" (several joined by "; "), by the call that ended the data:
// runReplay() or replayOneLine() at the end of the data, close() otherwise
// (also after an error of the recording, which is thrown first). The old
// file at the path is kept, and the failure is also warned.
//
// A replay runs once: it feeds its session the recording's timestamps, which
// a second run would take back to the beginning. Replaying a recording again
// takes a new Replay: runReplay() and replayOneLine() after the end of the
// data or after close() return at once. After close() the other operations
// throw std::runtime_error, but close() itself and the callback setters given
// an empty callback (which drop the callback the replay holds).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lumorix/frame.hpp"
#include "lumorix/vio.hpp"
#include "lumorix/vio_output.hpp"

namespace lumorix {

class Replay {
public:
    class Builder;

    using OutputCallback = std::function<void(std::shared_ptr<const VioOutput>)>;
    /// The output with the camera frames that produced it: camera 0, 1, ...
    /// and a separate colour camera as index 2. The frames' images are copies
    /// that the receiver may keep as long as it likes.
    using ExtendedOutputCallback =
        std::function<void(std::shared_ptr<const VioOutput>, const std::vector<std::shared_ptr<const Frame>> &)>;

    /// Closes the replay (as close(): a runReplay() on another thread returns
    /// at its next record and is waited for, and no callback runs once the
    /// destructor returns) and destroys the session. An error of the replay's
    /// own thread that close() has not thrown is written to standard error as
    /// "Lumorix ERROR: <message>". On one of the replay's own threads (inside
    /// a callback) it returns at once: the replay stops, and is closed and
    /// destroyed on a thread of its own, its map and mesh saved there; its
    /// callbacks may still run there, so whatever they capture must outlive
    /// them: until waitForClosingReplays() returns.
    virtual ~Replay();

    /// Waits until every replay destroyed on one of its own threads (inside
    /// its callbacks) has been closed and destroyed on its thread of its own
    /// (its session ended, its map and mesh saved, its last callbacks run).
    /// A program calls it before it ends (before main returns) and before
    /// destroying what such a replay's callbacks capture. On one of a
    /// replay's own threads (inside a callback) it returns at once: the
    /// replays it would wait for may be waiting for that very thread.
    static void waitForClosingReplays();

    /// Replays on a thread of the replay's own until the data ends or close()
    /// is called. A second call while that thread exists (running or done,
    /// until close()) does nothing. The first error of that thread's replay
    /// (a damaged data.jsonl line, a video that cannot be decoded, ...) ends
    /// it and is thrown by close(); a replay destroyed without close() writes
    /// it to standard error. Throws std::runtime_error while runReplay or
    /// replayOneLine replays on another thread, once the replay has run to
    /// the end of its data, and after close(); std::system_error when no
    /// thread can be started.
    virtual void startReplay() = 0;
    /// Replays in the calling thread until the data ends or close() is called
    /// from another thread. Errors of the recording (a damaged data.jsonl, a
    /// video that cannot be decoded, ...) throw std::runtime_error after the
    /// replay has been ended in order. Returns at once once the replay has run
    /// to the end of its data (a new Replay replays the recording again) and
    /// once close() has been called (also when a close() on another thread
    /// wins the race with this call). Throws std::runtime_error, without
    /// reading anything, while the replay runs (started with startReplay, or
    /// runReplay / replayOneLine on another thread).
    virtual void runReplay() = 0;
    /// Reads one record of the recording and hands it to the session (the
    /// feeding happens on the replay's worker, at most 4 records behind).
    /// False once the data has ended or the replay was closed (also on every
    /// later call); the session has then processed every record and been
    /// destroyed (or is being so by a close() on another thread). Throws as
    /// runReplay for the errors of the recording, and std::runtime_error,
    /// without reading, while another thread replays (startReplay's thread,
    /// runReplay or replayOneLine on another thread).
    virtual bool replayOneLine() = 0;
    /// 1.0 real time, 2.0 twice as fast, 0.5 half speed, 0 or below as fast
    /// as possible. Read once, when the first frame is replayed. Throws
    /// std::invalid_argument for NaN and infinities.
    virtual void setPlaybackSpeed(double speed) = 0;
    /// Records are paced but not fed to the session: no outputs.
    virtual void setDryRun(bool dryRun) = 0;
    /// Replace the callback (an empty one: none). When the setter returns,
    /// every later output goes to the new callback; an output being delivered
    /// at that moment still finishes in the old one, which is destroyed when
    /// that delivery ends. Once close() has returned (off the replay's own
    /// threads) no callback runs.
    virtual void setOutputCallback(const OutputCallback &callback) = 0;
    virtual void setExtendedOutputCallback(const ExtendedOutputCallback &callback) = 0;
    /// Lets every record read so far be processed, then ends the replay as
    /// its data's end does, before returning: a replay thread is joined, a
    /// caller of runReplay on another thread returns at its next record (and
    /// is waited for), and the session is destroyed (its last outputs
    /// delivered, the map and mesh it was asked to save saved; a session that
    /// ended before SLAM's first key frame has no map to save, and the
    /// mapper's final output is not delivered then). No callback is called
    /// after it returns. Then throws the first error of startReplay's thread,
    /// if it had one (once). Harmless when the replay has ended or never
    /// started, and when called again. On one of the replay's own threads
    /// (see Threads above) it only asks the replay to stop, and returns.
    /// A map the session could not save (see Map files below) is thrown by
    /// the call that ended the data.
    virtual void close() = 0;

    /// A builder for replaying `folder` with a session made by `vioBuilder`
    /// (which the replay fills with the folder's configuration and calibration).
    static Builder builder(const std::string &folder, Vio::Builder vioBuilder);
};

/// Copies of a builder share one record.
class Replay::Builder {
public:
    /// The builder's record (one implementation inside the SDK).
    struct Data {
        virtual ~Data();
    };

    explicit Builder(std::shared_ptr<Data> data);

    /// Whether videos may be decoded by the ffmpeg program (default true).
    Builder setFfmpeg(bool useFfmpeg);

    /// Reads the folder's configuration ("vio_config.yaml", the folder's or
    /// its parent's; keys it sets win over the VIO builder's YAML) and its
    /// calibration ("calibration.json"; one set on the VIO builder wins),
    /// builds the session and prepares the recording for reading.
    /// Throws std::runtime_error for an unusable folder ("no dataFolder",
    /// "No calibration found. Place `calibration.json` in the data folder.",
    /// "The calibration is not valid JSON.", a bad auxiliary camera, a
    /// missing data.jsonl or video, ...) and std::invalid_argument or
    /// std::runtime_error for bad configuration keys or values. A
    /// configuration file that cannot be parsed is named before the parser's
    /// message ("<path>: yaml-cpp: error at line 1, ...", std::runtime_error;
    /// "<path>: embedded null character in the YAML document at line 1,
    /// column 12", std::invalid_argument). Messages are UTF-8: the bytes of
    /// the file or of its path that are not UTF-8 are written \xNN.
    std::unique_ptr<Replay> build();

    const std::shared_ptr<Data> &data() const { return data_; }

private:
    std::shared_ptr<Data> data_;
};

}  // namespace lumorix

#endif
