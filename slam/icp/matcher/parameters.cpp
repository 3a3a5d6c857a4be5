/*
 * Reads typed values out of the name-to-text parameter map and writes numbers back as text. The
 * readers look a name up, return the fallback when it is absent, and otherwise parse the whole
 * text and check its range; failures end in refuse(), which throws with the name and the text.
 */
#include "slam/icp/matcher/parameters.hpp"

#include <cmath>
#include <locale>
#include <sstream>

namespace pm {

std::string toText(long long value) { return std::to_string(value); }

std::string toText(double value) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

namespace {

const std::string *find(const Parameters &parameters, const std::string &name) {
    auto it = parameters.find(name);
    return it == parameters.end() ? nullptr : &it->second;
}

[[noreturn]] void refuse(const std::string &name, const std::string &text, const std::string &why) {
    throw ParameterError("parameter \"" + name + "\" = \"" + text + "\": " + why);
}

template <class T>
T parse(const std::string &name, const std::string &text) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    T value{};
    in >> value;
    // fail() is tested first because skipping whitespace at the end of the text can itself set the
    // fail bit. "0.5 " passes, while "0.5m", an empty text, or "1.5" read as an integer is
    // refused.
    if (in.fail() || !(in >> std::ws).eof()) refuse(name, text, "not a number");
    return value;
}

}  // namespace

double readDouble(const Parameters &parameters, const std::string &name, double fallback, double min, double max) {
    const std::string *text = find(parameters, name);
    // The fallback is returned as given, without a range check.
    if (!text) return fallback;
    const double value = parse<double>(name, *text);
    // NaN compares false with both limits and would pass the range test below.
    if (!std::isfinite(value)) refuse(name, *text, "not finite");
    if (value < min || value > max) {
        refuse(name, *text, "outside [" + toText(min) + ", " + toText(max) + "]");
    }
    return value;
}

long long readInt(const Parameters &parameters, const std::string &name, long long fallback, long long min,
                  long long max) {
    const std::string *text = find(parameters, name);
    if (!text) return fallback;
    // Text too large for long long fails extraction, so it is reported as not a number rather than
    // as out of range.
    const long long value = parse<long long>(name, *text);
    if (value < min || value > max) {
        refuse(name, *text, "outside [" + toText(min) + ", " + toText(max) + "]");
    }
    return value;
}

bool readBool(const Parameters &parameters, const std::string &name, bool fallback) {
    return readInt(parameters, name, fallback ? 1 : 0, 0, 1) != 0;
}

}  // namespace pm
