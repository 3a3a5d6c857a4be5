#ifndef LUMORIX_PARAMETERS_TEST_SUPPORT_HPP
#define LUMORIX_PARAMETERS_TEST_SUPPORT_HPP

// Helpers shared by the tests of parameters/ (test code only).

#include <string>
#include <utility>
#include <vector>

namespace parameters_test {

/// Owns argc/argv storage for command-line parsing: argv[0] is "program",
/// then the given arguments, then a terminating null pointer.
class Argv {
public:
    explicit Argv(std::vector<std::string> arguments) : texts_(std::move(arguments)) {
        texts_.insert(texts_.begin(), "program");
        for (std::string &text : texts_) pointers_.push_back(text.data());
        pointers_.push_back(nullptr);
    }
    Argv(const Argv &) = delete;
    Argv &operator=(const Argv &) = delete;

    int argc() const { return int(texts_.size()); }
    char **argv() { return pointers_.data(); }

private:
    std::vector<std::string> texts_;
    std::vector<char *> pointers_;
};

}  // namespace parameters_test

#endif
