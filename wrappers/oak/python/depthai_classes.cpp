// The classes of lumorix.depthai: Configuration, Hooks, Pipeline and Session,
// over the OAK plugin. Sessions own a worker thread that takes the
// interpreter lock, so they are handed out through closingHolder. Pipelines
// and sessions take part in Python's cycle collection: the hooks and the
// mapper callback they hold are visited, so that a hook that is a bound
// method of the session's owner (`self.on_imu`) does not keep the owner, and
// the session with its device, alive.

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include "bindings.hpp"
#include "paths.hpp"
#include "replay_configuration.hpp"
#include "lumorix/camera.hpp"
#include "lumorix/mapping.hpp"
#include "lumorix/vio_output.hpp"
#include "wrappers/oak/src/configuration.hpp"
#include "wrappers/oak/src/pipeline.hpp"
#include "wrappers/oak/src/session.hpp"

namespace bindings {

namespace {

namespace dai = lumorix::daiPlugin;

/// Whether a session dropped here would wait for this very thread when
/// closed: a hook (the worker) or a mapper callback.
bool onSessionThread() { return insideCallback() || dai::insideSessionWorker(); }

/// The session handed to Python: the plugin's session and its own reference
/// to the pipeline's mapper callback (one owner per reference, for the cycle
/// collector).
class PythonSession final : public dai::Session {
public:
    // Takes sole ownership of the plugin's session. mapper is null when startSession found no held
    // Python callable in the pipeline, so code here has to allow for that.
    PythonSession(std::unique_ptr<dai::Session> session, std::shared_ptr<HeldCallable> mapper)
        : session(std::move(session)), mapper(std::move(mapper)) {}

    // The calls from here to getRgbCameraPose forward unchanged, so locking, waiting and errors
    // are those of the wrapped session. Only traverseHooks and clearHooks add something of their
    // own, the mapper reference.
    bool hasOutput() override { return session->hasOutput(); }
    std::shared_ptr<const lumorix::VioOutput> getOutput() override { return session->getOutput(); }
    std::shared_ptr<const lumorix::VioOutput> waitForOutput() override { return session->waitForOutput(); }
    bool work() override { return session->work(); }
    void addTrigger(double time, int tag) override { session->addTrigger(time, tag); }
    void addAbsolutePose(const lumorix::Pose &pose, const lumorix::Matrix3d &positionCovariance,
                         double orientationVariance) override {
        session->addAbsolutePose(pose, positionCovariance, orientationVariance);
    }
    void addGnss(double time, const lumorix::WgsCoordinates &position,
                 const lumorix::Matrix3d &enuPositionCovariance) override {
        session->addGnss(time, position, enuPositionCovariance);
    }
    lumorix::CameraPose getRgbCameraPose(const lumorix::VioOutput &output) const override {
        return session->getRgbCameraPose(output);
    }
    // Reports the wrapped session's hooks first and then the mapper callback. A non-zero result
    // from visit means the collector wants to stop, so it is returned at once and the mapper is
    // not visited. What is visited here and what clearHooks drops have to stay in step: a
    // reference that is held but not visited makes its cycle look externally owned, and the cycle
    // is then not collected.
    int traverseHooks(visitproc visit, void *arg) const override {
        if (const int stop = session->traverseHooks(visit, arg)) return stop;
        return traverseCallables({mapper.get()}, visit, arg);
    }
    // The counterpart of traverseHooks, reached through SessionCycles::clear. It breaks cycles by
    // dropping the Python references and does not close the session, which is the work of
    // SessionCycles::finalize.
    void clearHooks() override {
        session->clearHooks();
        if (mapper) mapper->clear();
    }
    void close() override { session->close(); }

private:
    const std::unique_ptr<dai::Session> session;
    // May be null. Being declared after session, it is released before session when the object is
    // destroyed.
    const std::shared_ptr<HeldCallable> mapper;
};

/// A session in Python's cycle collection: the collector closes it first, as
/// dropping its last reference does (on a thread of its own when collected on
/// its worker or in a callback), and then drops its hooks.
struct SessionCycles {
    using Type = dai::Session;
    using Holder = std::shared_ptr<dai::Session>;
    // A session has a device and a worker to shut down before its references go, so it asks for
    // the finalize step. PipelineCycles has nothing to close and says false.
    static constexpr bool finalizes = true;
    // Goes through the virtual traverseHooks, so for a PythonSession the mapper callback is
    // included.
    static int traverse(const Type &session, visitproc visit, void *arg) { return session.traverseHooks(visit, arg); }
    static void clear(Type &session) { session.clearHooks(); }
    // onSessionThread is passed as a function and not as a result, which leaves the test to
    // closeCollected at the time and on the thread where it is needed. The shared holder is
    // passed, not a bare reference, so the session can be kept alive while another thread closes
    // it.
    static void finalize(const Holder &session) { closeCollected(session, &onSessionThread); }
};

/// The hook slots of a pipeline.
const std::array<py::object dai::Hooks::*, 6> kHookSlots = {&dai::Hooks::imu,   &dai::Hooks::monoPrimary,
                                                            &dai::Hooks::monoSecondary, &dai::Hooks::depth,
                                                            &dai::Hooks::color, &dai::Hooks::trackedFeatures};

/// A pipeline in Python's cycle collection: its hooks and mapper callback.
struct PipelineCycles {
    using Type = dai::Pipeline;
    using Holder = std::unique_ptr<dai::Pipeline>;
    static constexpr bool finalizes = false;
    // The parameters have to be called visit and arg, because the Py_VISIT macro uses those names.
    // The macro also skips null pointers and returns from this function when a visit gives a
    // non-zero result.
    static int traverse(const Type &pipeline, visitproc visit, void *arg) {
        for (py::object dai::Hooks::*slot : kHookSlots) Py_VISIT((pipeline.hooks.*slot).ptr());
        // heldCallableOf returns a temporary shared pointer. It lives until the end of the full
        // expression, so the raw pointer taken from it stays valid throughout traverseCallables.
        return traverseCallables({heldCallableOf(pipeline.mapperCallback).get()}, visit, arg);
    }
    // Called by the collector to break a cycle. The pipeline object still exists afterwards and
    // may still be reached from Python code that runs while the references are being dropped, so
    // each slot has to be left usable.
    static void clear(Type &pipeline) {
        for (py::object dai::Hooks::*slot : kHookSlots) {
            // The old hook is moved out first and is released only at the end of the iteration,
            // when the slot already holds None. Releasing it can run Python code, such as a
            // finalizer, and that code then sees None in the slot and not an object that is being
            // destroyed.
            py::object dropped = std::move(pipeline.hooks.*slot);
            // A moved-from py::object is a null handle. None is put in its place so that the
            // property getter still has a real object to return.
            pipeline.hooks.*slot = py::none();
        }
        // Empties the pipeline's own holder of the callback. A session that was started with a
        // mapper has a separate holder, made in startSession, so it keeps its callback.
        if (auto held = heldCallableOf(pipeline.mapperCallback)) held->clear();
    }
    static void finalize(const Holder &) {}
};

// Names of the Configuration properties, in registration and asDict order.
const char *const kConfigurationFields[] = {
    "useStereo",          "useSlam",           "useGrayDepth",
    "mapSavePath",        "mapLoadPath",       "useVioAutoExposure",
    "aprilTagPath",       "useFeatureTracker", "fastVio",
    "forceRectified",     "forceUnrectified",  "useColor",
    "meshRectification",  "depthScaleCorrection", "extendedDisparity",
    "fastImu",            "useReaderThread",   "imuFrequencyHz",
    "accFrequencyHz",     "gyroFrequencyHz",   "keyframeCandidateEveryNthFrame",
    "ensureSufficientUsbSpeed", "silenceUsbWarnings", "monoQueueSize",
    "depthQueueSize",     "imuQueueSize",      "inputResolution",
    "recordingFolder",    "recordingOnly",     "disableCameras",
    "imuToGnss",          "internalParameters",
};

// Takes the Python object and not a C++ reference so that each value goes through its property
// setter, with the same conversion and errors as a plain assignment. Entries are applied one by
// one in keyword order: update(useSlam=False, nope=1) sets useSlam and then raises AttributeError
// for nope, leaving useSlam false.
void updateConfiguration(py::object self, py::kwargs kwargs) {
    for (auto item : kwargs) py::setattr(self, py::str(item.first), item.second);
}

void setInternalParameters(dai::Configuration &config, py::dict values) {
    // All or nothing: a refused entry leaves the parameters as they were.
    decltype(config.internalParameters) parameters;
    // Values are turned into text with Python's str, so 5 is stored as "5" and True as "True". If
    // two entries end up with the same key, the later one wins.
    for (auto item : values) {
        std::string key = configurationKey(item.first);
        parameters[key] = fileSystemText(py::str(item.second), "internalParameters value of key '" + key + "'");
    }
    // Replaces the whole set and does not merge: assigning {"a": 1} and then {"b": 2} leaves only
    // b. Nothing before this line has touched config, so an exception from the loop changes
    // nothing.
    config.internalParameters = std::move(parameters);
}

// Builds a new dict on each read, so changing the returned dict does not change the configuration.
// To change one parameter from Python, read the dict, edit it and assign it back.
py::dict internalParameters(const dai::Configuration &config) {
    py::dict out;
    // As they were given: os.fsdecode of the bytes fileSystemText made.
    for (const auto &entry : config.internalParameters) out[pathText(entry.first)] = pathText(entry.second);
    return out;
}

/// A file or folder name property of a configuration: set from a str, bytes
/// or os.PathLike, read as a str; errors name the property.
template <class C>
void pathProperty(py::class_<C> &cls, const char *name, std::string C::*member, const char *doc = nullptr) {
    // The accessors outlive this function, so they capture the member pointer by value. The setter
    // also keeps the name pointer, which therefore has to point to text that lives as long as the
    // module, as the string literals passed by registerConfiguration do.
    py::cpp_function getter([member](const C &self) { return pathText(self.*member); }, py::is_method(cls));
    py::cpp_function setter(
        [member, name](C &self, const PathArgument &value) { self.*member = pathWithoutNull(value, name); },
        py::is_method(cls), py::name(name), py::arg(name));
    if (doc) cls.def_property(name, getter, setter, doc);
    else cls.def_property(name, getter, setter);
}

void registerConfiguration(py::module_ &m) {
    using C = dai::Configuration;
    auto cls = declaredClass<py::class_<C>>(m, "Configuration");
    // Overloads are tried in the order they are registered. Configuration() matches this one,
    // while Configuration(useSlam=False) fails here and goes on to the kwargs constructor
    // registered further down.
    cls.def(py::init<>());
    // A property added to this list also needs its name in kConfigurationFields, or asDict leaves
    // it out. A name there without a property makes asDict raise AttributeError.
    readwrite(cls, "useStereo", &C::useStereo,
              "Use stereo vision. Set to false for monocular mode (i.e., using one camera only).");
    readwrite(cls, "useSlam", &C::useSlam, "Enable the SLAM module");
    readwrite(cls, "useGrayDepth", &C::useGrayDepth, "Use one gray frame and depth for tracking");
    pathProperty(cls, "mapSavePath", &C::mapSavePath,
                 "Output filename. Supported outputs types: .ply, .csv and .pcd (point cloud), and .bin "
                 "(Lumorix SLAM map).");
    pathProperty(cls, "mapLoadPath", &C::mapLoadPath, "Load existing SLAM map (.bin format required)");
    readwrite(cls, "useVioAutoExposure", &C::useVioAutoExposure,
              "Enable Lumorix auto exposure which optimizes exposure parameters for VIO performance (BETA)");
    pathProperty(cls, "aprilTagPath", &C::aprilTagPath,
                 "Path to .json file with AprilTag information. AprilTag detection is enabled when not empty. "
                 "See the AprilTag documentation of the SDK for the file format. Note: sets useSlam=true");
    readwrite(cls, "useFeatureTracker", &C::useFeatureTracker, "Use Movidius VPU-accelerated feature tracking");
    readwrite(cls, "fastVio", &C::fastVio, "Use more light-weight VIO settings");
    readwrite(cls, "forceRectified", &C::forceRectified);
    readwrite(cls, "forceUnrectified", &C::forceUnrectified);
    readwrite(cls, "useColor", &C::useColor,
              "Use DepthAI color camera for tracking. Only supported for OAK-D series 2.");
    readwrite(cls, "meshRectification", &C::meshRectification, "DEPRECATED");
    readwrite(cls, "depthScaleCorrection", &C::depthScaleCorrection, "DEPRECATED");
    readwrite(cls, "extendedDisparity", &C::extendedDisparity, "Use DepthAI extended disparity mode");
    readwrite(cls, "fastImu", &C::fastImu);
    readwrite(cls, "useReaderThread", &C::useReaderThread, "DEPRECATED");
    readwrite(cls, "imuFrequencyHz", &C::imuFrequencyHz, "DEPRECATED, use accFrequencyHz and gyroFrequencyHz instead");
    readwrite(cls, "accFrequencyHz", &C::accFrequencyHz);
    readwrite(cls, "gyroFrequencyHz", &C::gyroFrequencyHz);
    readwrite(cls, "keyframeCandidateEveryNthFrame", &C::keyframeCandidateEveryNthFrame,
              "When ``useSlam = True``, ``useFeatureTracker = True`` and ``keyframeCandidateEveryNthFrame > "
              "0``, a mono gray image is captured every N frames for SLAM.");
    readwrite(cls, "ensureSufficientUsbSpeed", &C::ensureSufficientUsbSpeed);
    readwrite(cls, "silenceUsbWarnings", &C::silenceUsbWarnings);
    readwrite(cls, "monoQueueSize", &C::monoQueueSize);
    readwrite(cls, "depthQueueSize", &C::depthQueueSize);
    readwrite(cls, "imuQueueSize", &C::imuQueueSize);
    readwrite(cls, "inputResolution", &C::inputResolution);
    pathProperty(cls, "recordingFolder", &C::recordingFolder);
    readwrite(cls, "recordingOnly", &C::recordingOnly,
              "Disables VIO and only records session when recordingFolder is set.");
    readwrite(cls, "disableCameras", &C::disableCameras, "Disables cameras + VIO, only useful for recording.");
    readwrite(cls, "imuToGnss", &C::imuToGnss);
    cls.def_property("internalParameters", selfGetter(&internalParameters),
                     selfSetter("internalParameters", &setInternalParameters),
                     "Internal SDK parameters (key-value pairs converted to string-string). Not safe for "
                     "unsanitized user input")
        .def("update", &updateConfiguration,
             "Update the contents of this object with kwargs corresponding to a subset of the member names")
        .def(py::init([](py::kwargs kwargs) {
            // The unique_ptr owns the configuration until it is returned, so a keyword that update
            // refuses frees it and the constructor raises.
            auto config = std::make_unique<C>();
            // A non-owning Python view of the unfinished configuration, needed because update
            // works through Python attributes. It is gone when the lambda returns, before pybind11
            // hands the same pointer to the object being constructed.
            py::object view = py::cast(config.get(), py::return_value_policy::reference);
            view.attr("update")(**kwargs);
            return config;
        }))
        .def(
            "asDict",
            [](py::object self) {
                py::dict out;
                // Values are read through the properties, so paths come out as str and
                // internalParameters as a nested dict of its own. The keys are the names that
                // update and the kwargs constructors accept.
                for (const char *name : kConfigurationFields) out[name] = self.attr(name);
                return out;
            },
            "Dictionary representation of this configuration.");
}

void registerHooks(py::module_ &m) {
    using H = dai::Hooks;
    // No constructor is registered, so Python code gets its Hooks from Pipeline.hooks. That
    // property returns a reference to the pipeline's own member: assigning pipeline.hooks.imu
    // changes the very slot that PipelineCycles visits and clears.
    auto cls = declaredClass<py::class_<H, std::shared_ptr<H>>>(m, "Hooks");
    // Defines one hook property. cls is captured by reference because slot is used only inside
    // this function, whereas the accessors it creates live on and capture member by value. A new
    // hook also has to be listed in kHookSlots, otherwise the cycle collector does not see the
    // reference the pipeline holds through it.
    auto slot = [&cls](const char *name, py::object H::*member, const char *doc) {
        cls.def_property(
            name, selfGetter([member](const H &hooks) { return hooks.*member; }),
            selfSetter(name, [member](H &hooks, py::object value) { hooks.*member = std::move(value); }), doc);
    };
    slot("imu", &H::imu, "DepthAI IMU data");
    slot("monoPrimary", &H::monoPrimary, "DepthAI primary monocular camera images");
    slot("monoSecondary", &H::monoSecondary, "DepthAI secondary monocular camera images");
    slot("depth", &H::depth, "DepthAI depth images");
    slot("color", &H::color, "DepthAI color images");
    slot("trackedFeatures", &H::trackedFeatures, "DepthAI tracked features");
}

// A property over one of the pipeline's node entries, each a Python object with a present flag.
// Node is a template parameter, so the entry's type is deduced from the member pointer.
template <class Node>
void nodeProperty(py::class_<dai::Pipeline> &cls, const char *name, Node dai::Pipeline::*member, const char *doc) {
    cls.def_property(
        name,
        selfGetter([member](const dai::Pipeline &p) -> py::object {
            const Node &entry = p.*member;
            // An entry that is not present reads as None, whatever its node member holds.
            return entry.present ? entry.node : py::none();
        }),
        selfSetter(name, [member](dai::Pipeline &p, py::object value) {
            Node &entry = p.*member;
            entry.node = std::move(value);
            // Any assignment marks the entry as present, including an assignment of None. The
            // getter returns None in both cases, so the difference shows only in the flag.
            entry.present = true;
        }),
        doc);
}

void registerPipeline(py::module_ &m) {
    using P = dai::Pipeline;
    // Constructor overloads are tried in registration order. Pipeline(p, config) takes the second,
    // Pipeline(p, config, f) the third and Pipeline(p, useSlam=False) the last. Pipeline(p,
    // config, useSlam=False) fits none and raises TypeError, because the kwargs form accepts no
    // second positional argument.
    auto cls = declaredClass<py::class_<P>>(m, "Pipeline");
    // Building a pipeline or starting a session runs depthai's Python code
    // from C++ (interpreterGate::Call).
    cls.def(py::init([](py::object pipeline) {
                interpreterGate::Call call;
                return std::make_unique<P>(std::move(pipeline));
            }),
            py::arg("pipeline"))
        .def(py::init([](py::object pipeline, const dai::Configuration &config) {
                 interpreterGate::Call call;
                 return std::make_unique<P>(std::move(pipeline), config);
             }),
             py::arg("pipeline"), py::arg("config"),
             "Initialize with a ``depthai.Pipeline`` and custom :class:`.Configuration`")
        .def(py::init([](py::object pipeline, const dai::Configuration &config, MapperCallable callback) {
                 interpreterGate::Call call;
                 // Filled in by reportingCallback, but not needed after this call: the pipeline's
                 // holder is looked up later from the stored callback with heldCallableOf.
                 std::shared_ptr<HeldCallable> held;
                 return std::make_unique<P>(
                     std::move(pipeline), config,
                     reportingCallback(std::move(callback), "lumorix.depthai mapper callback", held));
             }),
             py::arg("pipeline"), py::arg("config"), py::arg("mapperCallback"),
             "Initialize with a ``depthai.Pipeline`` and custom :class:`.Configuration` with a mapper callback "
             "function")
        .def(py::init([](py::object pipeline, py::kwargs kwargs) {
                 interpreterGate::Call call;
                 // The configuration lives on the stack and the view below refers to it without
                 // owning it, so the view is valid only during this call. Declared after config,
                 // it is also destroyed before it.
                 dai::Configuration config;
                 py::object view = py::cast(&config, py::return_value_policy::reference);
                 // Runs before the pipeline is built, so an unknown keyword or a value of the
                 // wrong type raises before anything is added to the depthai pipeline.
                 view.attr("update")(**kwargs);
                 return std::make_unique<P>(std::move(pipeline), config);
             }),
             py::arg("pipeline"),
             "Initialize with a ``depthai.Pipeline`` and custom kwargs (see :class:`.Configuration`)")
        .def(
            "startSession",
            [](P &pipeline, py::object device) {
                interpreterGate::Call call;
                // The session's own reference to the mapper callback.
                std::shared_ptr<HeldCallable> mapper;
                // Starts as a copy of the pipeline's callback. It is passed on as it is when there
                // is no held Python callable behind it, and mapper then stays null.
                MapperCallback mapperCallback = pipeline.mapperCallback;
                if (std::shared_ptr<HeldCallable> held = heldCallableOf(pipeline.mapperCallback)) {
                    // Wraps the same Python callable a second time, in a holder that belongs to
                    // this session. With one shared holder, clearing a collected pipeline would
                    // also take the callback away from a session that is still running, and the
                    // collector would be shown one reference from two owners.
                    mapperCallback = reportingCallback(MapperCallable{held->get()}, "lumorix.depthai mapper callback",
                                                       mapper);
                }
                // If starting fails, the exception leaves from here before any Python session
                // exists, and the local mapper reference is released as the stack unwinds.
                std::unique_ptr<dai::Session> session = pipeline.startSession(std::move(device), mapperCallback);
                // PythonSession joins the plugin's session to the mapper reference, and
                // closingHolder then makes the shared holder Python receives. onSessionThread goes
                // with it for the case where the last reference is dropped on the worker or in a
                // callback, where closing in place would wait for the current thread.
                return closingHolder(std::unique_ptr<dai::Session>(new PythonSession(std::move(session), mapper)),
                                     &onSessionThread);
            },
            py::arg("device"), "Start a VIO session. The argument must be a ``depthai.Device``")
        .def_property_readonly(
            "hooks",
            selfGetter([](P &p) -> dai::Hooks & { return p.hooks; }, py::return_value_policy::reference_internal),
            py::return_value_policy::reference_internal,
            "Hooks to access raw data received from DepthAI such as IMU, tracked features and depth frames")
;
    readwrite(cls, "imuToCameraLeft", &P::imuToCameraLeft, "IMU to left camera extrinsic matrix");
    readwrite(cls, "lumorixConfigurationYAML", &P::lumorixConfigurationYAML,
              "SDK internal override parameters (do not touch)");
    nodeProperty(cls, "imu", &P::imu, "DepthAI IMU node");
    nodeProperty(cls, "monoLeft", &P::monoLeft, "DepthAI left monocular camera node");
    nodeProperty(cls, "monoRight", &P::monoRight, "DepthAI right monocular camera node");
    nodeProperty(cls, "monoPrimary", &P::monoPrimary, "DepthAI primary monocular camera node");
    nodeProperty(cls, "monoSecondary", &P::monoSecondary, "DepthAI secondary monocular camera node");
    nodeProperty(cls, "color", &P::color,
                 "DepthAI color camera node. Requires OAK-D Series 2 and ``useColor=true`` (see "
                 ":class:`.Configuration`).");
    nodeProperty(cls, "stereo", &P::stereo, "DepthAI stereo depth node");
    nodeProperty(cls, "featureTracker", &P::featureTracker, "DepthAI feature tracker node");
    nodeProperty(cls, "xoutImu", &P::xoutImu, "");
    nodeProperty(cls, "xoutLeft", &P::xoutLeft, "");
    nodeProperty(cls, "xoutRight", &P::xoutRight, "");
    nodeProperty(cls, "xoutFeatures", &P::xoutFeatures, "");
    nodeProperty(cls, "xoutDepth", &P::xoutDepth, "");
}

// Used by both close and __exit__. The order of the tests matters: in a forked child an inherited
// session is left alone without an error, so a with block that spans the fork can end there
// quietly, and only then is the calling thread checked.
void closeSession(dai::Session &session) {
    // Made before a fork, in the parent: its worker is not here, and the
    // parent closes it.
    if (madeByParent(&session)) return;
    // From a hook (the worker) or a mapper callback close would wait for
    // the thread it runs on.
    if (insideCallback() || dai::insideSessionWorker())
        throw std::runtime_error("Lumorix SDK:  error: Session.close() called from a callback or hook");
    session.close();
}

/// A session method that refuses to run in a forked child on a session of
/// the parent.
template <class R, class... A>
auto sessionMethod(R (dai::Session::*method)(A...), const char *name) {
    return [method, name](dai::Session &session, A... args) -> R {
        // Comes before the call, so that the child does not touch state, such as locks, whose
        // worker thread exists only in the parent. The name goes to refuseInherited to identify
        // the method.
        refuseInherited(&session, name);
        return (session.*method)(std::forward<A>(args)...);
    };
}

void registerSession(py::module_ &m) {
    using S = dai::Session;
    // The shared_ptr holder has to match the one in declareDepthai and SessionCycles::Holder. No
    // constructor is registered, since a session comes from Pipeline.startSession.
    declaredClass<py::class_<S, std::shared_ptr<S>>>(m, "Session")
        .def("hasOutput", sessionMethod(&S::hasOutput, "Session.hasOutput"), "Check if there is new output available")
        .def("work", &S::work, "DEPRECATED")
        .def("getOutput", sessionMethod(&S::getOutput, "Session.getOutput"),
             "Removes the first unread output from an internal queue and returns it")
        .def(
            "waitForOutput",
            [](S &session) {
                // From a hook (the worker) or a mapper callback the wait
                // would hold up the thread that produces the outputs.
                if (insideCallback() || dai::insideSessionWorker())
                    throw std::runtime_error(
                        "Lumorix SDK:  error: Session.waitForOutput() called from a callback or hook");
                // waitForOutput is written out and does not use sessionMethod because it needs the
                // thread test above as well.
                refuseInherited(&session, "Session.waitForOutput");
                return session.waitForOutput();
            },
            "Waits until there is new output available and returns it")
        .def("addTrigger", sessionMethod(&S::addTrigger, "Session.addTrigger"), py::arg("time"), py::arg("tag"),
             "Add an external trigger input. Causes additional output corresponding to a certain timestamp to be "
             "generated. ")
        .def("addAbsolutePose", sessionMethod(&S::addAbsolutePose, "Session.addAbsolutePose"), py::arg("pose"),
             py::arg("positionCovariance"),
             py::arg("orientationVariance"),
             "Add external pose information. VIO will correct its estimates to match the pose.")
        .def("addGnss", sessionMethod(&S::addGnss, "Session.addGnss"), py::arg("time"), py::arg("position"),
             py::arg("enuPositionCovariance"),
             "Add GNSS input (for GNSS-VIO fusion)")
        .def("getRgbCameraPose", &S::getRgbCameraPose, py::arg("output"),
             "Get the :class:`.CameraPose` corresponding to the OAK RGB camera at a certain :class:`.VioOutput`. ")
        .def("close", &closeSession,
             "Close VIO session and free resources. Also consider using the ``with`` statement")
        .def("__enter__", [](py::object self) { return self; })
        .def(
            "__exit__",
            [](S &session, py::object excType, py::object, py::object) {
                // After a normal end of the block, an error from closing is raised to the caller.
                // Both paths return None, which Python takes as a request not to suppress the
                // block's own exception.
                if (excType.is_none()) return closeSession(session);
                // The block's exception goes on; what close() would raise
                // (a recording not written whole) was warned about.
                try {
                    // Errors dropped here include the refusal to close from a hook or callback, in
                    // which case the session is still open after the block.
                    closeSession(session);
                } catch (const std::runtime_error &) {
                }
            },
            py::arg("excType"), py::arg("excValue"), py::arg("traceback"));
}

}  // namespace

// Creates the Python types without members. It has to run before registerDepthai, which looks
// these classes up by name with declaredClass. The holder types given here must be repeated
// exactly there.
void declareDepthai(py::module_ &m) {
    py::class_<dai::Configuration>(m, "Configuration", "Plugin and Lumorix VIO SDK configuration variables.");
    py::class_<dai::Hooks, std::shared_ptr<dai::Hooks>>(m, "Hooks", "DepthAI data hooks");
    // The collector support is passed here because pybind11 applies custom_type_setup while it
    // creates the type, so it cannot be added when the members are registered. The holder is the
    // default unique_ptr, as PipelineCycles::Holder expects.
    py::class_<dai::Pipeline>(
        m, "Pipeline", py::custom_type_setup(&collectCycles<PipelineCycles>),
        "Lumorix pipeline for Depth AI API. It is recommended to build this using the constructors provided, but it "
        "is also possible to replace or configure all parts manually. The class properties correspond to Depth AI "
        "objects created by the Lumorix SDK and it is possible to share them, e.g., by creating new output links "
        "from them, but modifying their settings (e.g., changing camera FPS), might affect VIO performance.");
    py::class_<dai::Session, std::shared_ptr<dai::Session>>(m, "Session",
                                                            "VIO session. Should be created via "
                                                            ":func:`lumorix.depthai.Pipeline.startSession`",
                                                            py::custom_type_setup(&collectCycles<SessionCycles>));
}

// Adds the members once the types exist. pybind11 writes a function's signature when the function
// is defined, so declaring the classes first lets signatures such as Pipeline's constructor show
// Configuration by its Python name.
void registerDepthai(py::module_ &m) {
    registerConfiguration(m);
    registerHooks(m);
    registerPipeline(m);
    registerSession(m);
}

}  // namespace bindings
