// Bad input to the parameter parser: deeply nested and out-of-range JSON, and
// seeded mutations of valid YAML, JSON and argument vectors run through the
// whole reading path (parse, apply the parameter record and the options, check
// unused keys). Every input must end in a value or a documented exception.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "parameters/command_line_options.hpp"
#include "parameters/command_line_parameters.hpp"
#include "parameters/parameter_parser.hpp"
#include "parameters/parameters.hpp"
#include "parameters/parameters_generated_test.hpp"
#include "parameters/test_support.hpp"
#include "util/sanitizers.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

using parameters_test::Argv;

constexpr int kDeep = 100000;

std::string nested(int depth, const std::string &open, const std::string &inner, const std::string &close) {
    std::string text;
    text.reserve(depth * (open.size() + close.size()) + inner.size());
    for (int i = 0; i < depth; ++i) text += open;
    text += inner;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
}

void parseJsonText(const std::string &text) {
    ParameterParser parser;
    std::istringstream in(text);
    parser.parseJson(in);
}

void parseYamlText(const std::string &text) {
    ParameterParser parser;
    std::istringstream in(text);
    parser.parseYaml(in);
}

TEST(ParameterParserBadInput, DeepJsonValuesAreRefusedByKeyAndType) {
    struct Case {
        const char *name;
        std::string text;
        const char *message;
    };
    const Case cases[] = {
        {"deep array value", "{\"videoFilter\": " + nested(kDeep, "[", "", "]") + "}",
         "value of key videoFilter is not a string: array"},
        {"deep array with a string inside", "{\"videoFilter\": " + nested(kDeep, "[", "\"x\"", "]") + "}",
         "value of key videoFilter is not a string: array"},
        {"deep object value", "{\"a\": \"1\", \"b\": " + nested(kDeep, "{\"k\": ", "0", "}") + "}",
         "value of key b is not a string: object"},
        {"deep top-level array", nested(kDeep, "[", "1", "]"),
         "invalid JSON parameter document: expected an object of string values, got array"},
        {"largest double", "{\"x\": 1.7976931348623157e308}",
         "value of key x is not a string: 1.7976931348623157e+308"},
        {"long integer", "{\"x\": -123456789012345678901234567890}",
         "value of key x is not a string: -1.2345678901234568e+29"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT([&] { parseJsonText(c.text); }, ThrowsMessage<std::invalid_argument>(StrEq(c.message)));
    }
}

TEST(ParameterParserBadInput, NumbersBeyondDoubleAreJsonErrors) {
    for (const std::string text : {"{\"outputPath\": 1e400}", "{\"a\": -1e400}", "{\"a\": \"1\", \"b\": [1e999]}"}) {
        SCOPED_TRACE(text);
        EXPECT_THAT([&] { parseJsonText(text); },
                    ThrowsMessage<nlohmann::json::out_of_range>(HasSubstr("number overflow parsing")));
    }
    // Tiny numbers round to zero: a value, refused only for not being a string.
    EXPECT_THAT([] { parseJsonText("{\"a\": 1e-400}"); },
                ThrowsMessage<std::invalid_argument>(StrEq("value of key a is not a string: 0.0")));
}

TEST(ParameterParserBadInput, DeepYamlIsAYamlError) {
    EXPECT_THROW(parseYamlText("videoFilter: " + nested(kDeep, "[", "", "]") + "\n"), YAML::ParserException);
    EXPECT_THROW(parseYamlText("videoFilter: " + nested(kDeep, "{a: ", "1", "}") + "\n"), YAML::ParserException);
}

TEST(ParameterParserBadInput, DeepOptionsFileFailsEveryConstructionWithAnError) {
    // The options file is "../data/cmd.json" relative to the working directory.
    const std::filesystem::path previous = std::filesystem::current_path();
    char pattern[] = "/tmp/lumorix_deep_cmd_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path root = pattern;
    std::filesystem::create_directories(root / "work");
    std::filesystem::create_directories(root / "data");
    std::ofstream(root / "data" / "cmd.json") << "{\"videoFilter\": " << nested(kDeep, "[", "", "]") << "}";
    std::filesystem::current_path(root / "work");
    EXPECT_THAT([] { CommandLineParameters parameters; },
                ThrowsMessage<std::invalid_argument>(StrEq("value of key videoFilter is not a string: array")));
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(root);
}

TEST(ParameterParserBadInput, NullCharacterInAStringIsRefusedByKey) {
    // A NUL would end the C string of a file name early ("map.bin\0.tmp"
    // wrote "map.bin"): refused on every road a string value takes.
    struct Case {
        const char *name;
        std::function<void(ParameterParser &)> fill;
        const char *key;
        bool list;
    };
    const auto yaml = [](const std::string &text) {
        return [text](ParameterParser &parser) {
            std::istringstream in(text);
            parser.parseYaml(in);
        };
    };
    const Case cases[] = {
        {"YAML \\0", yaml("mapSavePath: \"run.bin\\0.tmp\"\n"), "mapSavePath", false},
        {"YAML \\x00 tagged", yaml("meshSavePath: !!str \"mesh\\x00.obj\"\n"), "meshSavePath", false},
        {"YAML list element", yaml("parameterSets: [\"none\", \"a\\0b\"]\n"), "parameterSets", true},
        {"JSON \\u0000",
         [](ParameterParser &parser) {
             std::istringstream in("{\"aprilTagPath\": \"tags\\u0000.json\"}");
             parser.parseJson(in);
         },
         "aprilTagPath", false},
        {"text value", [](ParameterParser &parser) { parser.set("debugMapPath", std::string("a\0b", 3)); },
         "debugMapPath", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ParameterParser parser;
        c.fill(parser);
        const std::string shown = c.list ? "std::vector<" + std::string(c.key) + ">" : c.key;
        const auto read = [&] {
            if (c.list) parser.get<std::vector<std::string>>(c.key);
            else parser.get<std::string>(c.key);
        };
        EXPECT_THAT(read, ThrowsMessage<std::invalid_argument>(
                              StrEq("invalid string value for " + shown + ": embedded null character")));
    }
    // The whole record: nothing is built from it.
    ParameterParser parser;
    std::istringstream in("mapSavePath: \"run.bin\\0.tmp\"\n");
    parser.parseYaml(in);
    odometry::Parameters parameters;
    EXPECT_THAT([&] { parameters.apply(parser); },
                ThrowsMessage<std::invalid_argument>(HasSubstr("mapSavePath: embedded null character")));
}

TEST(ParameterParserBadInput, NullByteInAYamlDocumentIsRefusedWhereItIs) {
    // yaml-cpp would take a leading NUL for UTF-16 (the document then sets
    // nothing) and a NUL after a backslash for an escape it does not show.
    const struct {
        const char *name;
        std::string text;
        const char *where;
    } cases[] = {
        {"leading", std::string("\0useSlam: true\n", 15), "line 1, column 1"},
        {"escaped by a backslash", std::string("useSlam: \"\\\0\"\n", 14), "line 1, column 12"},
        {"inside a value, second line", std::string("useSlam: true\nmapSavePath: a\0b\n", 31),
         "line 2, column 15"},
        {"in a comment", std::string("# \0\n", 4), "line 1, column 3"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ParameterParser parser;
        std::istringstream in(c.text);
        EXPECT_THAT([&] { parser.parseYaml(in); },
                    ThrowsMessage<std::invalid_argument>(
                        StrEq(std::string("embedded null character in the YAML document at ") + c.where)));
        EXPECT_TRUE(parser.unusedParameters().empty());
    }
}

// ------------------------------------------------------------ mutation

#if LUMORIX_ADDRESS_SANITIZER
// Memory faults only show under the sanitizers: search longer there. Their
// larger stack frames overflow at a tenth of the depth, so the deepest
// values can be shallower.
constexpr int kInputsPerFormat = 10000;
constexpr int kMaxJsonDepth = 20000;
#elif LUMORIX_THREAD_SANITIZER
// Nothing here is threaded: keep the run short.
constexpr int kInputsPerFormat = 2000;
constexpr int kMaxJsonDepth = 20000;
#else
constexpr int kInputsPerFormat = 2000;
constexpr int kMaxJsonDepth = 200000;
#endif

enum class Format { Yaml, Json, Arguments };

/// A configuration key and a valid value for it, as text (lists comma-separated)
/// and as YAML. A raw entry holds a JSON or YAML value put in the document as it
/// is (a number, a nested list) instead.
struct Entry {
    std::string key;
    std::string text;
    std::string yaml;
    bool raw = false;
};

/// Every key a document may hold, each with a valid value: the fields of the
/// parameter record (with their extra keys) and the command-line options.
/// Options are only put in JSON and argument documents, the sources that carry
/// them.
class EntryTable {
public:
    EntryTable() {
        std::vector<std::string> setNames;
        for (const auto &set : parameters_test::setTable()) setNames.push_back(set.name);
        for (const auto &field : parameters_test::fieldTable()) {
            std::vector<std::string> keys = field.extraKeys;
            keys.insert(keys.begin(), field.name);
            for (const std::string &key : keys) fields_.push_back(entryOf(key, field, setNames));
        }
        for (const auto &row : CommandLineOptions::helpRows()) {
            std::string value = row[2];
            // List defaults are written "{-1}".
            if (value.size() >= 2 && value.front() == '{') value = value.substr(1, value.size() - 2);
            options_.push_back({row[0], value, value});
            if (!row[1].empty()) options_.push_back({row[1], value, value});
        }
    }

    /// A document of one to ten distinct keys.
    std::vector<Entry> pick(std::mt19937 &rng, bool withOptions) const {
        std::vector<Entry> entries;
        const int count = 1 + int(rng() % 10);
        std::vector<bool> used(fields_.size() + options_.size(), false);
        for (int i = 0; i < count; ++i) {
            const std::size_t range = withOptions ? used.size() : fields_.size();
            const std::size_t index = rng() % range;
            if (used[index]) continue;
            used[index] = true;
            const Entry &entry = index < fields_.size() ? fields_[index] : options_[index - fields_.size()];
            // Keys reaching the same field twice are allowed; the same key twice is not.
            bool repeated = false;
            for (const Entry &e : entries) repeated = repeated || e.key == entry.key;
            if (!repeated) entries.push_back(entry);
        }
        return entries;
    }

private:
    static Entry entryOf(const std::string &key, const parameters_test::FieldInfo &field,
                         const std::vector<std::string> &setNames) {
        const std::string &t = field.type;
        // A key with a range keeps its default, which lies inside.
        if (!field.range.empty()) {
            const std::string &yaml = field.defaultYaml;
            return {key, t == "string" ? yaml.substr(1, yaml.size() - 2) : yaml, yaml};
        }
        if (t == "bool") return {key, "false", "false"};
        if (t == "int32" || t == "uint32") return {key, "3", "3"};
        if (t == "float32" || t == "float64") return {key, "0.25", "0.25"};
        if (t == "string") return {key, "text", "text"};
        if (t == "enum") return {key, field.values.back(), field.values.back()};
        if (t == "list<float64>") return {key, "1.5,-2", "[1.5, -2]"};
        if (t == "list<int32>") return {key, "1,2", "[1, 2]"};
        if (key == "parameterSets") return {key, setNames.front(), "[" + setNames.front() + "]"};
        return {key, "a,b", "[a, b]"};
    }

    std::vector<Entry> fields_;
    std::vector<Entry> options_;
};

std::string render(Format format, const std::vector<Entry> &entries) {
    std::string text;
    if (format == Format::Yaml) {
        for (const Entry &e : entries) text += e.key + ": " + e.yaml + "\n";
    } else {
        // Keys and valid values hold no character JSON would escape.
        for (const Entry &e : entries) {
            text += (text.empty() ? "{\"" : ", \"") + e.key + "\": " + (e.raw ? e.text : "\"" + e.text + "\"");
        }
        text += text.empty() ? "{}" : "}";
    }
    return text;
}

std::vector<std::string> renderArguments(const std::vector<Entry> &entries) {
    std::vector<std::string> arguments;
    for (const Entry &e : entries) arguments.push_back("-" + e.key + "=" + e.text);
    return arguments;
}

/// Seeded byte-level and token-level mutations.
class Mutator {
public:
    explicit Mutator(std::uint32_t seed) : rng(seed) {}

    std::mt19937 rng;

    std::size_t below(std::size_t n) { return n == 0 ? 0 : rng() % n; }

    /// A value of the document's own syntax that is no valid parameter value:
    /// nested lists and maps (up to the parsers' limits and past them), numbers
    /// beyond every type, shared and tagged nodes.
    Entry structural(Entry entry, Format format) {
        const bool deep = below(8) == 0;
        const int depth = int(deep ? 1 + below(format == Format::Yaml ? 3000 : kMaxJsonDepth) : 1 + below(64));
        std::string value;
        switch (below(4)) {
        case 0:
            value = format == Format::Json ? nested(depth, "[", below(2) ? "\"1\"" : "", "]")
                                           : nested(depth, "[", "1", "]");
            break;
        case 1:
            value = format == Format::Json ? nested(depth, "{\"k\": ", "\"1\"", "}") : nested(depth, "{k: ", "1", "}");
            break;
        case 2:
            value = number();
            break;
        default: {
            static const char *const json[] = {"true", "null", "[\"1\", \"2\"]", "{}", "[]", "\"\\u0000\""};
            static const char *const yaml[] = {"~", "[[1, 2], [3]]", "{a: 1}", "&x [*x]", "!!binary aGVsbG8=",
                                               "[1e400]", "\"\\0\"", "[]", "{}", "|\n  a\n  b"};
            value = format == Format::Json ? json[below(6)] : yaml[below(10)];
            break;
        }
        }
        entry.text = value;
        entry.yaml = value;
        entry.raw = true;
        return entry;
    }

    std::string mutate(std::string text, Format format) {
        const int count = 1 + int(below(4));
        for (int i = 0; i < count; ++i) {
            const std::size_t at = below(text.size() + 1);
            switch (below(7)) {
            case 0:  // flip bits of one byte
                if (!text.empty()) text[below(text.size())] ^= char(1u << below(8));
                break;
            case 1:  // one arbitrary byte
                text.insert(at, 1, char(rng()));
                break;
            case 2:  // a token of the syntax or a value that converts badly
                text.insert(at, token(format));
                break;
            case 3:  // drop a stretch
                text.erase(at, 1 + below(16));
                break;
            case 4:  // truncate
                text.resize(at);
                break;
            case 5: {  // deep nesting around the rest of the text
                const int depth =
                    int(below(8) == 0 ? 1 + below(format == Format::Yaml ? 3000 : kMaxJsonDepth) : 1 + below(64));
                const bool object = format != Format::Arguments && below(2) == 0;
                const std::string open = object ? (format == Format::Json ? "{\"k\": " : "{k: ") : "[";
                text = text.substr(0, at) + nested(depth, open, text.substr(at), object ? "}" : "]");
                break;
            }
            default:  // a huge, tiny or special number
                text.insert(at, number());
                break;
            }
        }
        return text;
    }

    std::vector<std::string> mutate(std::vector<std::string> arguments) {
        const int count = 1 + int(below(3));
        for (int i = 0; i < count; ++i) {
            const std::size_t at = below(arguments.size());
            switch (below(5)) {
            case 0:
                if (!arguments.empty()) arguments.erase(arguments.begin() + long(at));
                break;
            case 1:  // a repeated key
                if (!arguments.empty()) arguments.push_back(arguments[at]);
                break;
            case 2: {
                static const char *const extra[] = {"", "-", "--", "-=", "x", "-=1", "-allowDuplicateParameters",
                                                    "-allowDuplicateParameters=false", "--a==", "-\xff\xfe=1"};
                // The argument drawn before its place, in a statement of its own, so that every compiler
                // makes the same vectors.
                const char *argument = extra[below(10)];
                arguments.insert(arguments.begin() + long(below(arguments.size() + 1)), argument);
                break;
            }
            case 3:  // replace the value with a number
                if (!arguments.empty()) {
                    std::string &argument = arguments[at];
                    const std::size_t equals = argument.find('=');
                    if (equals != std::string::npos) argument = argument.substr(0, equals + 1) + number();
                }
                break;
            default:
                if (!arguments.empty()) {
                    // Arguments reach the parser as C strings: a NUL ends them.
                    std::string text = mutate(arguments[at], Format::Arguments);
                    arguments[at] = text.substr(0, text.find('\0'));
                }
                break;
            }
        }
        return arguments;
    }

private:
    std::string token(Format format) {
        static const char *const json[] = {"{", "}", "[", "]", "\"", ":", ",", "null", "true", "\\u0000",
                                           "\\ud800", "\"\\", "/*", "\xc3\x28", "\xef\xbb\xbf", " "};
        static const char *const yaml[] = {"{",    "}",   "[",      "]",  ":",   ",",   "- ",        "? ",
                                           "&a ", "*a",  "!!binary ", "|\n", ">\n", "---\n", "...\n", "\t",
                                           "#",    "'",   "\"",     "~",  "<<: ", "%YAML 1.2\n", "!<tag> ", "\n  "};
        static const char *const arguments[] = {"=", "-", ",", ",,", " ", "\xff", "true", "false"};
        if (format == Format::Json) return json[below(sizeof json / sizeof *json)];
        if (format == Format::Yaml) return yaml[below(sizeof yaml / sizeof *yaml)];
        return arguments[below(sizeof arguments / sizeof *arguments)];
    }

    std::string number() {
        static const char *const numbers[] = {
            "1e400", "-1e400", "1e-400", "1e38", "3.5e38", "-3.5e38", "1.7976931348623157e308", "4.9e-324",
            "2147483647", "2147483648", "-2147483649", "4294967296", "99999999999999999999999999", "-0",
            "nan", "inf", "-inf", ".inf", ".nan", "0x7fffffff", "1_000", "+5", "  7", "1,", ",1",
        };
        return numbers[below(sizeof numbers / sizeof *numbers)];
    }
};

/// Everything a session does with one document: the record's keys, then the
/// options, then the refusal of unread keys.
void readDocument(ParameterParser &parser) {
    odometry::Parameters parameters;
    CommandLineOptions options;
    parameters.apply(parser);
    options.apply(parser);
    parser.checkUnused();
}

/// The input as one printable line, cut to a readable length.
std::string shown(const std::string &text) {
    std::string out;
    for (const char c : text.substr(0, 300)) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 32 && u < 127 && c != '\\') {
            out += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
            out += escaped;
        }
    }
    if (text.size() > 300) out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

struct Tally {
    int values = 0;
    int errors = 0;
};

/// Runs one input; records whether it gave a value or a documented error, and
/// fails on anything else.
void runOne(Format format, const std::string &input, const std::function<void(ParameterParser &)> &parse,
            Tally &tally) {
    try {
        ParameterParser parser;
        parse(parser);
        readDocument(parser);
        ++tally.values;
        return;
    } catch (const std::invalid_argument &) {
    } catch (const std::runtime_error &) {  // yaml-cpp's exceptions among them
    } catch (const nlohmann::json::parse_error &error) {
        if (format != Format::Json) ADD_FAILURE() << "JSON error outside JSON: " << error.what();
    } catch (const nlohmann::json::out_of_range &error) {
        if (format != Format::Json) ADD_FAILURE() << "JSON error outside JSON: " << error.what();
    } catch (const std::exception &error) {
        ADD_FAILURE() << "undocumented " << typeid(error).name() << " \"" << error.what() << "\" for " << shown(input);
    } catch (...) {
        ADD_FAILURE() << "non-standard exception for " << shown(input);
    }
    ++tally.errors;
}

void runTextFormat(Format format, std::uint32_t seed) {
    const EntryTable table;
    Mutator mutator(seed);
    Tally valid, mutated;
    for (int i = 0; i < kInputsPerFormat; ++i) {
        std::vector<Entry> entries = table.pick(mutator.rng, format == Format::Json);
        // One in ten documents stays valid, four in ten get a value of the
        // wrong shape (two of them then mutated byte-wise too), five in ten are
        // mutated byte-wise only.
        const std::size_t mode = mutator.below(10);
        const bool keep = mode == 0;
        if (mode >= 1 && mode <= 4) {
            Entry &entry = entries[mutator.below(entries.size())];
            entry = mutator.structural(entry, format);
        }
        const std::string text = render(format, entries);
        const std::string input = keep || mode <= 2 ? text : mutator.mutate(text, format);
        runOne(format, input,
               [&](ParameterParser &parser) {
                   std::istringstream in(input);
                   if (format == Format::Yaml) {
                       parser.parseYaml(in);
                   } else {
                       parser.parseJson(in);
                   }
               },
               keep ? valid : mutated);
        if (keep && valid.errors > 0) FAIL() << "a valid document was refused: " << shown(input);
    }
    // Both outcomes must be reached, or the mutations explore nothing.
    EXPECT_GT(valid.values, kInputsPerFormat / 20);
    EXPECT_GT(mutated.values, 0);
    EXPECT_GT(mutated.errors, kInputsPerFormat / 4);
}

TEST(ParameterParserMutation, YamlDocuments) { runTextFormat(Format::Yaml, 35001); }

TEST(ParameterParserMutation, JsonDocuments) { runTextFormat(Format::Json, 35002); }

TEST(ParameterParserMutation, ArgumentVectors) {
    const EntryTable table;
    Mutator mutator(35003);
    Tally valid, mutated;
    for (int i = 0; i < kInputsPerFormat; ++i) {
        const std::vector<std::string> arguments = renderArguments(table.pick(mutator.rng, true));
        const bool keep = mutator.below(10) == 0;
        const std::vector<std::string> input = keep ? arguments : mutator.mutate(arguments);
        std::string joined;
        for (const std::string &argument : input) joined += argument + " ";
        runOne(Format::Arguments, joined,
               [&](ParameterParser &parser) {
                   Argv argv(input);
                   parser.parseCommandLine(argv.argc(), argv.argv());
               },
               keep ? valid : mutated);
        if (keep && valid.errors > 0) FAIL() << "valid arguments were refused: " << shown(joined);
    }
    EXPECT_GT(valid.values, kInputsPerFormat / 20);
    EXPECT_GT(mutated.values, 0);
    EXPECT_GT(mutated.errors, kInputsPerFormat / 4);
}

}  // namespace
