// Starts one interpreter for the whole test program, with the stand-in depthai
// package first on sys.path, and checks that it is the stand-in.

#include <memory>

#include <gtest/gtest.h>
#include <pybind11/embed.h>

namespace {

namespace py = pybind11;

class PythonEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        interpreter_ = std::make_unique<py::scoped_interpreter>();
        py::module_ sys = py::module_::import("sys");
        sys.attr("dont_write_bytecode") = true;  // nothing written into the source tree
        sys.attr("path").attr("insert")(0, LUMORIX_DAI_TESTING_DIR);
        py::module_ dai = py::module_::import("depthai");
        ASSERT_TRUE(py::hasattr(dai, "__lumorix_fake__")) << "a real depthai module was imported";
    }
    void TearDown() override { interpreter_.reset(); }

private:
    std::unique_ptr<py::scoped_interpreter> interpreter_;
};

::testing::Environment *const environment = ::testing::AddGlobalTestEnvironment(new PythonEnvironment);

}  // namespace
