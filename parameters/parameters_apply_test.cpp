// Applying configuration documents to the parameter record: every key through
// YAML, JSON and command-line arguments, the parameter sets, enumerated values,
// deprecated keys and the error messages.

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parameters/command_line_parameters.hpp"
#include "parameters/parameter_parser.hpp"
#include "parameters/parameters.hpp"
#include "parameters/parameters_generated_test.hpp"
#include "parameters/test_support.hpp"
#include "util/string.hpp"

namespace {

using parameters_test::Argv;
using parameters_test::FieldInfo;
using parameters_test::fieldAddress;
using parameters_test::fieldTable;
using parameters_test::setTable;

// Nine significant digits identify any float and 17 any double, so with those counts equal texts
// mean equal values. The price is long forms: 0.1 as a double prints as 0.10000000000000001.
std::string formatFloat(double value, int digits) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*g", digits, value);
    return buffer;
}

// Puts commas between elements only and adds no brackets, so {1, 2} becomes "1,2" and an empty
// list becomes an empty text.
template <class T>
std::string joinList(const std::vector<T> &list, std::string (*format)(const T &)) {
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + format(list[i]);
    return out;
}

// The value of a field as canonical text, so that fields of any type compare.
std::string render(odometry::Parameters &p, const FieldInfo &field) {
    // The address is untyped and the table's type name alone picks the cast below. An entry whose
    // type does not match the declared member would read the memory as the wrong type, and the
    // compiler cannot notice.
    void *address = fieldAddress(p, field.number);
    const std::string &t = field.type;
    if (t == "bool") return *static_cast<bool *>(address) ? "true" : "false";
    // Enumerated fields are stored as int32, so they render as the value number and not as the
    // value name.
    if (t == "int32" || t == "enum") return std::to_string(*static_cast<std::int32_t *>(address));
    if (t == "uint32") return std::to_string(*static_cast<std::uint32_t *>(address));
    if (t == "float32") return formatFloat(*static_cast<float *>(address), 9);
    if (t == "float64") return formatFloat(*static_cast<double *>(address), 17);
    if (t == "string") return *static_cast<std::string *>(address);
    if (t == "list<float64>")
        return joinList<double>(*static_cast<std::vector<double> *>(address),
                                [](const double &v) { return formatFloat(v, 17); });
    if (t == "list<int32>")
        return joinList<std::int32_t>(*static_cast<std::vector<std::int32_t> *>(address),
                                      [](const std::int32_t &v) { return std::to_string(v); });
    if (t == "list<string>")
        return joinList<std::string>(*static_cast<std::vector<std::string> *>(address),
                                     [](const std::string &v) { return v; });
    // ADD_FAILURE marks the test as failed but does not leave the function, so a value still has
    // to be returned.
    ADD_FAILURE() << "unknown type " << t;
    return "";
}

// The cast to unsigned char matters because std::tolower is undefined for negative values other
// than EOF, which a plain char can hold.
std::string lower(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A value given as text (the command-line and JSON form; lists comma-separated)
// converted and rendered as render() shows the field holding it.
std::string canonical(const FieldInfo &field, const std::string &text) {
    // Numbers are converted and printed again rather than compared as written, so "2.50" and "2.5"
    // both become "2.5" and match the rendering of the stored value.
    const std::string &t = field.type;
    if (t == "bool") return text;
    if (t == "int32") return std::to_string(std::stoi(text));
    // Goes through a signed conversion so that "-1" becomes 4294967295, the wrapped value the
    // field keeps. Text above 2147483647 would make std::stoi throw.
    if (t == "uint32") return std::to_string(static_cast<std::uint32_t>(std::stoi(text)));
    // Rounds to float before printing, as storing in the field does. Through a double, "0.1" would
    // print as 0.1 at nine digits, while the float prints as 0.100000001.
    if (t == "float32") return formatFloat(std::stof(text), 9);
    if (t == "float64") return formatFloat(std::stod(text), 17);
    if (t == "enum") {
        // Sets give the value number, documents the value name.
        if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) return text;
        // The position of a name in the table is its value number. Upper-casing the text lets
        // documents use any case.
        for (std::size_t i = 0; i < field.values.size(); ++i)
            if (field.values[i] == util::toUpper(text)) return std::to_string(i);
        ADD_FAILURE() << "no value " << text << " in field " << field.number;
        return "";
    }
    // A list of strings is taken as it stands, so it must be written with bare commas, like
    // "none,none". A space after a comma would stay in the text and no longer equal the joined
    // rendering.
    if (t == "string" || t == "list<string>") return text;
    // Number lists are converted piece by piece and joined again, so "10.50,2.25" becomes
    // "10.5,2.25" and empty text yields an empty result.
    std::stringstream in(text);
    std::string piece, out;
    while (std::getline(in, piece, ','))
        out += (out.empty() ? "" : ",") +
               (t == "list<int32>" ? std::to_string(std::stoi(piece)) : formatFloat(std::stod(piece), 17));
    return out;
}

// The bounds of a numeric range= rule ("LO..HI", either may be missing).
std::pair<double, double> rangeBounds(const std::string &range) {
    // The text must contain "..", which callers check first: without it find returns npos, and
    // npos + 2 wraps round to 1. For "0..1" the dots are at 1, the low part is "0" and the high
    // part "1".
    const std::size_t dots = range.find("..");
    const std::string low = range.substr(0, dots), high = range.substr(dots + 2);
    // A missing bound becomes -1e300 or 1e300. nonDefaultText tests for these same two numbers to
    // tell an open side from a bounded one, so both places must change together.
    return {low.empty() ? -1e300 : std::stod(low), high.empty() ? 1e300 : std::stod(high)};
}

// A value of the field's type that differs from the default, as text, inside
// the field's range.
std::string nonDefaultText(const FieldInfo &field, odometry::Parameters &defaults) {
    const std::string &t = field.type;
    const int n = field.number;
    const std::string current = render(defaults, field);
    // A range rule can also name a format or list alternatives split by "|". Only one with ".."
    // holds numeric bounds.
    const bool numericRange = !field.range.empty() && field.range.find("..") != std::string::npos;
    const auto [low, high] = numericRange ? rangeBounds(field.range) : std::pair<double, double>(-1e300, 1e300);
    if (t == "bool") return current == "true" ? "false" : "true";
    if (t == "int32" || t == "uint32") {
        const long long value = std::stoll(current);
        // The step depends on the field number, 1 to 7 for int32 and 1 to 5 for uint32, so that
        // fields with the same default tend to get different values. An int32 field numbered 10
        // with default 4 gets 4 + 1 + 3 = 8.
        long long changed = value + 1 + n % (t == "int32" ? 7 : 5);
        // The step only goes up, so only the upper bound can be passed. One below the default is
        // tried first, then one above: in 0..1 a default of 1 gives 0, and a default of 0 gives 1
        // because -1 is too low.
        if (double(changed) > high) changed = value - 1 >= low ? value - 1 : value + 1;
        // The sum is made in long long and then cut to 32 bits, so an unsigned default of
        // 4294967295 wraps to a small number: with n % 5 equal to 2 the sum is 4294967298 and the
        // text "2".
        return t == "int32" ? std::to_string(changed) : std::to_string(std::uint32_t(changed));
    }
    if (t == "float32" || t == "float64") {
        // Multiples of a quarter are exact in binary, so for these small numbers float and double
        // print the same digits. Field 10 gets 5.25, and each field number gives another value.
        double value = n * 0.5 + 0.25;
        // Outside a range closed on both sides the value moves to three eighths of the span, 0.375
        // for 0..1. With a lower bound alone it sits 0.25 above that bound.
        if (value < low || value > high) value = low > -1e300 && high < 1e300 ? low + (high - low) * 0.375 : low + 0.25;
        // If the candidate happens to equal the default, five eighths of the span is used instead,
        // 0.625 for 0..1, or one more than the candidate when a side is open.
        if (formatFloat(value, 17) == current) value = low > -1e300 && high < 1e300 ? low + (high - low) * 0.625 : value + 1.0;
        return formatFloat(value, 17);
    }
    // Must come before the split on "|" below, which would find no separator here and return the
    // word cpu-list itself as the value.
    if (t == "string" && field.range == "cpu-list") return "0";
    if (t == "string" && !field.range.empty()) {
        std::stringstream texts(field.range);
        // Picks the first alternative that is not the default: with "A|B" and default A the result
        // is B.
        for (std::string text; std::getline(texts, text, '|');) {
            if (text != current) return text;
        }
    }
    if (t == "string") return "text" + std::to_string(n);
    if (t == "enum") {
        // Takes the value after the default and wraps at the end: with three values and default 2,
        // (2 + 1) % 3 gives 0. The name is returned in lower case so that the tests also cover
        // reading without regard to case.
        const std::size_t index = (std::stoul(current) + 1) % field.values.size();
        return lower(field.values[index]);
    }
    // Two elements, the first depending on the field number, so that both the separator handling
    // and the target field are tested. Field 10 gives "10.5,2.25".
    if (t == "list<float64>") return formatFloat(n + 0.5, 17) + ",2.25";
    if (t == "list<int32>") return std::to_string(n) + ",7";
    // Field 1 also names the parameter sets to apply: "none" applies none.
    if (t == "list<string>") return "none,none";
    ADD_FAILURE() << "unknown type " << t;
    return "";
}

bool isList(const FieldInfo &field) { return field.type.rfind("list<", 0) == 0; }

// Adds the YAML syntax that the plain text form lacks: brackets for a list and quotes for a
// string. Nothing is escaped, so string values must hold no quote or backslash.
std::string yamlValue(const FieldInfo &field, const std::string &text) {
    if (isList(field)) return "[" + text + "]";
    if (field.type == "string") return "\"" + text + "\"";
    return text;
}

using Document = std::vector<std::pair<std::string, std::string>>;  // key, text value

// The two sequences run in parallel: fields[i] describes the key in document[i] and decides how
// its value is written. The pointer must therefore reach at least as many entries as the document
// has.
std::string toYaml(const FieldInfo *const *fields, const Document &document) {
    std::string yaml;
    for (std::size_t i = 0; i < document.size(); ++i)
        yaml += document[i].first + ": " + yamlValue(*fields[i], document[i].second) + "\n";
    return yaml;
}

// Every value is written as a JSON string, numbers and lists included, so a list appears as
// "10.5,2.25" and not as a JSON array. Keys and values are not escaped.
std::string toJson(const Document &document) {
    std::string json = "{";
    for (std::size_t i = 0; i < document.size(); ++i)
        json += (i ? ", \"" : "\"") + document[i].first + "\": \"" + document[i].second + "\"";
    return json + "}";
}

// Each call uses a new parser, so keys from an earlier document cannot leak in. The check for
// unused keys has to follow apply, which is what reads the keys. When that check throws, the
// record already holds the values that were applied.
void applyYaml(odometry::Parameters &p, const std::string &yaml, bool checkUnused = true) {
    ParameterParser parser;
    std::istringstream in(yaml);
    parser.parseYaml(in);
    p.apply(parser);
    if (checkUnused) parser.checkUnused();
}

void applyJson(odometry::Parameters &p, const std::string &json) {
    ParameterParser parser;
    std::istringstream in(json);
    parser.parseJson(in);
    p.apply(parser);
    parser.checkUnused();
}

// The document as command-line arguments "-key=text".
std::vector<std::string> argumentTexts(const Document &document) {
    // Lists keep their comma form without brackets, so a list of 640 and 480 is passed as
    // "-key=640,480".
    std::vector<std::string> texts;
    for (const auto &[key, text] : document) texts.push_back("-" + key + "=" + text);
    return texts;
}

void applyArguments(odometry::Parameters &p, const Document &document) {
    // Held in a named local so that the argument array still exists while the parser walks through
    // it.
    Argv arguments(argumentTexts(document));
    ParameterParser parser;
    parser.parseCommandLine(arguments.argc(), arguments.argv());
    p.apply(parser);
    parser.checkUnused();
}

// Field numbers start at 1 and the table must hold field n at position n - 1. A number of 0 wraps
// to a huge index, which at() turns into an exception instead of a bad read.
const FieldInfo &field(int number) { return fieldTable().at(static_cast<std::size_t>(number - 1)); }

std::string setName(int number) { return setTable().at(static_cast<std::size_t>(number - 1)).name; }

// Fields whose rendering differs between two records.
std::set<int> changedFields(odometry::Parameters &a, odometry::Parameters &b) {
    // Compares the rendered texts, so one loop serves fields of every type. Members that are not
    // in the field table, such as the lidars list, are not compared.
    std::set<int> changed;
    for (const FieldInfo &f : fieldTable())
        if (render(a, f) != render(b, f)) changed.insert(f.number);
    return changed;
}

// The defaults the record declares, read back through apply of an empty
// document, equal the defaults the table reader takes from the definitions
// file (given as a document of every key): a literal the generator wrote
// wrongly, or a key that apply routes to another field, shows here.
TEST(ParametersRecord, DefaultsEqualTheDefinitions) {
    std::string document;
    for (const FieldInfo &f : fieldTable()) document += f.name + ": " + f.defaultYaml + "\n";
    odometry::Parameters declared, fromDefinitions;
    ASSERT_NO_THROW(applyYaml(declared, ""));
    ASSERT_NO_THROW(applyYaml(fromDefinitions, document));
    for (const FieldInfo &f : fieldTable())
        EXPECT_EQ(render(declared, f), render(fromDefinitions, f)) << "field " << f.number << " " << f.name;
    // The document does reach the fields: over other values it restores the defaults.
    Document others;
    // Filled in the same loop as the document so that the two stay parallel, as toYaml needs. A
    // field skipped in one must be skipped in the other.
    std::vector<const FieldInfo *> fields;
    for (const FieldInfo &f : fieldTable()) {
        if (f.type == "list<string>") continue;  // field 1 names parameter sets to apply
        others.emplace_back(f.name, nonDefaultText(f, declared));
        fields.push_back(&f);
    }
    odometry::Parameters changed;
    ASSERT_NO_THROW(applyYaml(changed, toYaml(fields.data(), others)));
    // Equal counts mean that every key changed a field of its own. Two keys landing in the same
    // field, or a key that is ignored, would make the set smaller than the document.
    EXPECT_EQ(changedFields(changed, declared).size(), others.size());
    // Applies to the record that was just changed, not to a new one. On a new record a key that
    // fails to reach its field would go unnoticed, because the default is already there.
    ASSERT_NO_THROW(applyYaml(changed, document));
    EXPECT_TRUE(changedFields(changed, declared).empty());
}

// A document setting every key to values other than their defaults fills
// every field identically through YAML, JSON and command-line arguments.
TEST(ParametersApply, AllKeysThroughYamlJsonAndArguments) {
    odometry::Parameters defaults;
    Document document;
    std::vector<const FieldInfo *> fields;
    for (const FieldInfo &f : fieldTable()) {
        // Includes field 1, unlike the defaults test: its text "none,none" applies no set but
        // still renders differently from the default "none".
        document.emplace_back(f.name, nonDefaultText(f, defaults));
        fields.push_back(&f);
    }
    odometry::Parameters fromYaml, fromJson, fromArguments;
    ASSERT_NO_THROW(applyYaml(fromYaml, toYaml(fields.data(), document)));
    ASSERT_NO_THROW(applyJson(fromJson, toJson(document)));
    ASSERT_NO_THROW(applyArguments(fromArguments, document));
    // The command-line parameter object applies configuration keys when strict.
    CommandLineParameters commandLine;
    Argv arguments(argumentTexts(document));
    ASSERT_NO_THROW(commandLine.parseCommandLine(arguments.argc(), arguments.argv(), true));
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const FieldInfo &f = *fields[i];
        // The expected text is worked out from the input by canonical and not taken from one of
        // the parsed records, so an error shared by all the input forms would still show.
        const std::string expected = canonical(f, document[i].second);
        // Guards the comparisons that follow. If the chosen value equalled the default, they would
        // pass even when the key was never applied.
        EXPECT_NE(expected, render(defaults, f)) << "field " << f.number;
        EXPECT_EQ(render(fromYaml, f), expected) << "YAML, field " << f.number << " " << f.name;
        EXPECT_EQ(render(fromJson, f), expected) << "JSON, field " << f.number << " " << f.name;
        EXPECT_EQ(render(fromArguments, f), expected) << "arguments, field " << f.number << " " << f.name;
        EXPECT_EQ(render(commandLine.parameters, f), expected) << "command line, field " << f.number;
    }
}

// Every further key of a field reaches that field and counts as read.
TEST(ParametersApply, EveryExtraKeyReachesItsField) {
    odometry::Parameters defaults;
    int checked = 0;
    for (const FieldInfo &f : fieldTable()) {
        for (const std::string &key : f.extraKeys) {
            const std::string text = nonDefaultText(f, defaults);
            odometry::Parameters p;
            // A single-entry array, because toYaml expects field pointers that run parallel to the
            // document, here a document of one key.
            const FieldInfo *fields[] = {&f};
            // The check for unused keys runs inside applyYaml, so a key that apply does not read
            // fails here already.
            ASSERT_NO_THROW(applyYaml(p, toYaml(fields, {{key, text}}))) << key;
            EXPECT_EQ(render(p, f), canonical(f, text)) << key << " -> field " << f.number;
            // Demands exactly this field and no other, which also catches a key that writes a
            // second field besides its own.
            EXPECT_EQ(changedFields(p, defaults), std::set<int>{f.number}) << key;
            ++checked;
        }
    }
    // Keeps the test from passing without checking anything should the table come back with few or
    // no further keys.
    EXPECT_GT(checked, 90);
}

TEST(ParametersApply, LaterKeyOfOneFieldWins) {
    // Field 22: the main key comes first in the table, the further keys after it.
    odometry::Parameters p;
    // The order of the table decides, not that of the document: minPointDistance stands first here
    // but is read after the main key, so its 2 replaces the 1.
    applyYaml(p, "minPointDistance: 2\ntriangulationMinDistance: 1\n");
    EXPECT_EQ(p.odometry.triangulationMinDistance, 2.0);
}

TEST(ParametersApply, KeysTheDevicePluginWritesAreAccepted) {
    // Neighbouring string literals join into one document and only a comma ends it, so a missing
    // comma would merge two documents. The third entry is used again by its index 2 below.
    const char *documents[] = {
        "depthErrorScale: 0.1\nparameterSets: [wrapper-base,oak-d,live]\n",
        "useStereo: False\nparameterSets: [wrapper-base,oak-d,live]\n",
        "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\nmapSavePath: map.bin\n"
        "computeStereoPointCloud: True\nstereoPointCloudMaxDepth: 3.0\nstereoPointCloudStride: 10\n"
        "parameterSets: [wrapper-base,oak-d,live,fast-vio]\n",
        "useSlam: True\nkeyframeCandidateInterval: 6\naprilTagPath: tags.json\naeEnabled: True\n"
        "vioThread: false\nparameterSets: [wrapper-base,oak-d,live,april-tags]\n",
        "useSlam: True\nkeyframeCandidateInterval: 6\nmapLoadPath: map.bin\nfixedMap: True\n"
        "parameterSets: [wrapper-base,oak-d,live]\n",
    };
    for (const char *yaml : documents) {
        odometry::Parameters p;
        ASSERT_NO_THROW(applyYaml(p, yaml)) << yaml;
        // The SLAM hand-off requires cameraTrailLength > delayFrames + waitForResultsFrames + 1.
        EXPECT_GT(static_cast<std::uint32_t>(p.odometry.cameraTrailLength),
                  p.slam.delayFrames + p.slam.waitForResultsFrames + 1)
            << yaml;
    }
    odometry::Parameters p;
    applyYaml(p, documents[2]);
    EXPECT_TRUE(p.slam.useSlam);
    EXPECT_TRUE(p.tracker.stereoDepthOnKeyFrames);  // computeStereoPointCloud
    EXPECT_FLOAT_EQ(p.tracker.lidarMaxRange, 3.0f);  // stereoPointCloudMaxDepth
    EXPECT_EQ(p.tracker.pointCloudStride, 10u);      // stereoPointCloudStride
    EXPECT_FLOAT_EQ(p.odometry.depthErrorScale, 0.1f);
    EXPECT_EQ(p.slam.keyframeCandidateInterval, 0u);
    EXPECT_EQ(p.slam.mapSavePath, "map.bin");
    // With a trail of 8, the rule checked in the loop leaves at most 6 for delayFrames plus
    // waitForResultsFrames, since 8 > 6 + 1. The defaults of 8 and 4 would break it, so the sets
    // named here have to lower them.
    EXPECT_EQ(p.odometry.cameraTrailLength, 8);  // fast-vio after live
    EXPECT_EQ(p.odometry.parameterSets,
              (std::vector<std::string>{"wrapper-base", "oak-d", "live", "fast-vio"}));
}

// Each set applied alone changes exactly the fields it lists (those whose
// assigned value differs from the default) to the listed values.
TEST(ParameterSets, EachSetChangesExactlyItsFields) {
    odometry::Parameters defaults;
    std::set<std::string> names;
    for (const auto &set : setTable()) {
        names.insert(set.name);
        odometry::Parameters p;
        ParameterParser parser;
        // Hands the name to the parser as plain text, so this test does not depend on YAML lists.
        parser.set("parameterSets", set.name);
        p.apply(parser);
        parser.checkUnused();
        std::set<int> expectedChanged;
        for (const auto &[number, value] : set.assignments) {
            const FieldInfo &f = field(number);
            EXPECT_EQ(render(p, f), canonical(f, value)) << set.name << " field " << number;
            // A set may assign a value that equals the default. Such a field is still checked for
            // its value above but cannot show up as changed, so it is left out of the expected
            // set.
            if (canonical(f, value) != render(defaults, f)) expectedChanged.insert(number);
        }
        std::set<int> changed = changedFields(p, defaults);
        changed.erase(1);  // field 1 records the list of sets itself
        EXPECT_EQ(changed, expectedChanged) << set.name;
        EXPECT_EQ(p.odometry.parameterSets, std::vector<std::string>{set.name});
    }
    // The names are gathered in a std::set, so two sets with the same name would lower this count.
    EXPECT_EQ(names.size(), 25u);
    // The word "none" is accepted in the list of sets without being an entry in the table.
    EXPECT_EQ(names.count("none"), 0u);
    for (const char *required : {"wrapper-base", "oak-d", "live", "fast-vio", "april-tags"})
        EXPECT_EQ(names.count(required), 1u) << required;
    // Other tests build documents from set numbers, so these two checks pin the numbering to the
    // names.
    EXPECT_EQ(setName(2), "april-tags");
    EXPECT_EQ(setName(8), "fast-vio");
}

TEST(ParameterSets, LaterSetWinsAndKeysBeatSets) {
    {  // 4 then 5
        odometry::Parameters p;
        applyYaml(p, "parameterSets: [" + setName(4) + ", " + setName(5) + "]\n");
        // The two descriptorTracker limits follow whichever set is named last: 800 and 800 here,
        // 250 and 200 in the reversed case below. The other two values come out the same in both
        // orders.
        EXPECT_EQ(p.tracker.descriptorTrackerMaxTracks, 800);
        EXPECT_EQ(p.tracker.descriptorTrackerMaxDetections, 800);
        EXPECT_EQ(p.odometry.maxTriangulatedTracks, 250);
        EXPECT_EQ(p.slam.bundleAdjustmentMaxMapPoints, 600u);
    }
    {  // 5 then 4
        odometry::Parameters p;
        applyYaml(p, "parameterSets: [" + setName(5) + ", " + setName(4) + "]\n");
        EXPECT_EQ(p.tracker.descriptorTrackerMaxTracks, 250);
        EXPECT_EQ(p.tracker.descriptorTrackerMaxDetections, 200);
        EXPECT_EQ(p.odometry.maxTriangulatedTracks, 250);
        EXPECT_EQ(p.slam.bundleAdjustmentMaxMapPoints, 600u);
    }
    {  // 17 after 9
        odometry::Parameters p;
        applyYaml(p, "parameterSets: [" + setName(9) + ", " + setName(17) + "]\n");
        EXPECT_FALSE(p.slam.useSlam);
        EXPECT_TRUE(p.slam.icpEnabled);
        EXPECT_TRUE(p.tracker.lidarNormalsEnabled);
    }
    {  // a key beats every set, also when it stands before the list of sets
        odometry::Parameters p;
        applyYaml(p, "cameraTrailLength: 15\nparameterSets: [fast-vio]\n");
        // The set alone would give 8, as the test of none and unknown sets shows. The feature
        // count of 90 below proves that the set was applied as well and only this one field was
        // overridden.
        EXPECT_EQ(p.odometry.cameraTrailLength, 15);
        EXPECT_EQ(p.tracker.targetFeatureCount, 90);
    }
    {  // set 13 stores the value number 3 in the enumerated field 208
        odometry::Parameters p;
        applyYaml(p, "parameterSets: [" + setName(13) + "]\n");
        EXPECT_EQ(p.tracker.cameraOverlapMode, 3);
        odometry::Parameters q;
        // Reaches the same stored number by the other route: the document gives the name at
        // position 3 of the value list, and apply turns it into 3.
        applyYaml(q, "cameraOverlapMode: " + field(208).values[3] + "\n");
        EXPECT_EQ(q.tracker.cameraOverlapMode, 3);
    }
}

TEST(ParameterSets, NoneAndUnknownSets) {
    odometry::Parameters defaults;
    {
        odometry::Parameters p;
        applyYaml(p, "parameterSets: [none]\n");
        EXPECT_TRUE(changedFields(p, defaults).empty());
    }
    {
        odometry::Parameters p;
        // The word none adds nothing and also resets nothing: the one after fast-vio leaves the
        // trail length of 8 in place.
        applyYaml(p, "parameterSets: [none, fast-vio, none]\n");
        EXPECT_EQ(p.odometry.cameraTrailLength, 8);
    }
    {  // names are compared as written, without case folding
        odometry::Parameters p;
        EXPECT_THAT([&] { applyYaml(p, "parameterSets: [FAST-VIO]\n"); },
                    testing::ThrowsMessage<std::invalid_argument>(testing::StrEq("Unknown parameter set: FAST-VIO")));
        EXPECT_THAT([&] { applyYaml(p, "parameterSets: [None]\n"); },
                    testing::ThrowsMessage<std::invalid_argument>(testing::StrEq("Unknown parameter set: None")));
    }
    {  // the sets before the unknown one stay applied; no key is applied
        odometry::Parameters p;
        EXPECT_THAT([&] { applyYaml(p, "vioThread: false\nparameterSets: [fast-vio, bogus, live]\n"); },
                    testing::ThrowsMessage<std::invalid_argument>(testing::StrEq("Unknown parameter set: bogus")));
        EXPECT_EQ(p.odometry.cameraTrailLength, 8);
        // This is still the default of 8. apply stops at the unknown name, so it reaches neither
        // the set after it nor the vioThread key, which stays true although the document says
        // false.
        EXPECT_EQ(p.slam.delayFrames, 8u);
        EXPECT_TRUE(p.odometry.vioThread);
    }
}

TEST(ParametersApply, EnumeratedValues) {
    odometry::Parameters p;
    applyYaml(p, "trackScoringMethod: uniform\nobservationSelectionMode: Random_Unused\n"
                 "slamVioCouplingMode: KEYFRAME_POSES\ncameraModelType: bal\n");
    // The stored numbers are positions in each field's value list, and the texts above mix lower,
    // upper and mixed case to show that case does not matter.
    EXPECT_EQ(p.odometry.trackScoringMethod, 0);
    EXPECT_EQ(p.odometry.observationSelectionMode, 2);
    EXPECT_EQ(p.slam.slamVioCouplingMode, 5);
    EXPECT_EQ(p.slam.cameraModelType, 2);
    // The generated constants name the same values as the texts apply reads.
    EXPECT_EQ(p.odometry.trackScoringMethod, odometry::TrackScoringMethod::UNIFORM);
    EXPECT_EQ(p.odometry.observationSelectionMode, odometry::ObservationSelectionMode::RANDOM_UNUSED);
    EXPECT_EQ(p.slam.slamVioCouplingMode, odometry::SlamVioCouplingMode::KEYFRAME_POSES);
    EXPECT_EQ(p.slam.cameraModelType, odometry::CameraModelType::BAL);

    // Unknown value: the message spells the key as written and the value upper-cased;
    // keys before the field stay applied, later ones are not.
    odometry::Parameters q;
    EXPECT_THAT(
        [&] { applyYaml(q, "cameraTrailLength: 9\nslamMapPointFusionMode: bogus\nvisualUpdateInterval: 3\n"); },
        testing::ThrowsMessage<std::invalid_argument>(
            testing::StrEq("Unknown parameter for slamMapPointFusionMode: BOGUS")));
    // Before and after mean the order in which apply walks the fields, not the order of the
    // document: this key stands after the bad one and still has its 3.
    EXPECT_EQ(q.odometry.visualUpdateInterval, 3);
    EXPECT_EQ(q.odometry.cameraTrailLength, 9);
    EXPECT_EQ(q.slam.slamVioCouplingMode, 2);

    // A number is not a value name.
    odometry::Parameters r;
    // Parameter sets may store a value number directly, as set 13 does with 3, but a document has
    // to give the name, so even a number within the list is refused.
    EXPECT_THAT([&] { applyYaml(r, "cameraOverlapMode: 2\n"); },
                testing::ThrowsMessage<std::invalid_argument>(testing::StrEq("Unknown parameter for cameraOverlapMode: 2")));
}

TEST(ParametersApply, DeprecatedKeysWarnOnceAndAreAccepted) {
    odometry::Parameters defaults, p;
    testing::internal::CaptureStderr();
    // The second value is not a number and still raises no error, so the values of deprecated keys
    // are not converted. Neither key is reported as unused by the check inside applyYaml.
    applyYaml(p, "processingQueueSize: 5\nloopClosureTargetAssumedDistance: nonsense\n");
    const std::string err = testing::internal::GetCapturedStderr();
    // Compares the whole captured output, so a repeated warning or any extra line fails the test.
    EXPECT_EQ(err,
              "Lumorix WARN: the 'processingQueueSize' parameter is deprecated\n"
              "Lumorix WARN: the 'loopClosureTargetAssumedDistance' parameter is deprecated\n");
    EXPECT_TRUE(changedFields(p, defaults).empty());
}

TEST(ParametersApply, UnknownAndBadValues) {
    odometry::Parameters p;
    // Spelled out instead of calling applyYaml, so that the record can be looked at between apply
    // and the check for unused keys.
    ParameterParser parser;
    std::istringstream in("noSuchKey: 1\nvioThread: false\naNother: 2\n");
    parser.parseYaml(in);
    p.apply(parser);  // apply itself leaves unknown keys to the caller's check
    EXPECT_FALSE(p.odometry.vioThread);
    // The message lists every unknown key, separated by spaces and in sorted order: aNother comes
    // first although noSuchKey stands first in the document.
    EXPECT_THAT([&] { parser.checkUnused(); },
                testing::ThrowsMessage<std::runtime_error>(testing::StrEq("invalid parameter(s): aNother noSuchKey")));

    // An option of the command line is not a configuration key.
    odometry::Parameters q;
    // std::invalid_argument does not derive from std::runtime_error, so this also tells an unknown
    // key apart from a bad value.
    EXPECT_THROW(applyYaml(q, "maxFrames: 10\n"), std::runtime_error);

    // Conversion errors pass through.
    odometry::Parameters r;
    ParameterParser textParser;
    // Sets the text directly, so the error comes from the conversion to an integer and not from
    // reading YAML.
    textParser.set("cameraTrailLength", "abc");
    EXPECT_THAT([&] { r.apply(textParser); },
                testing::ThrowsMessage<std::invalid_argument>(
                    testing::StrEq("invalid integer value for cameraTrailLength: abc")));
}

TEST(ParametersApply, ListsReplaceTheDefaultList) {
    odometry::Parameters p;
    applyYaml(p, "maskRectangles: [0.1, 0.2, 0.3, 0.4]\ntargetFrameWidth: []\ninitialGyroscopeBias: [1, 2, 3]\n"
                 "lidarExclusionSector: [10, 20, 5]\n");
    EXPECT_EQ(p.tracker.maskRectangles, (std::vector<double>{0.1, 0.2, 0.3, 0.4}));
    // An empty list in the document replaces the default of {-1}. It is not taken as a missing
    // value that leaves the default standing.
    EXPECT_TRUE(p.tracker.targetFrameWidth.empty());
    EXPECT_EQ(p.odometry.initialGyroscopeBias, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(p.odometry.lidarExclusionSector, (std::vector<double>{10, 20, 5}));

    odometry::Parameters q;
    ParameterParser parser;
    parser.set("targetFrameWidth", "640,480");
    parser.set("initialAccelerometerTransform", "");
    q.apply(parser);
    EXPECT_EQ(q.tracker.targetFrameWidth, (std::vector<std::int32_t>{640, 480}));
    EXPECT_TRUE(q.odometry.initialAccelerometerTransform.empty());
}

TEST(ParametersApply, UnsignedMinusOneFromTextKeepsItsWrappedValue) {
    odometry::Parameters p;
    ParameterParser parser;
    parser.set("keyframeCandidateInterval", "-1");
    p.apply(parser);
    // The sign is accepted and the value wraps modulo 2^32, giving 4294967296 - 1. The helper
    // canonical relies on the same result.
    EXPECT_EQ(p.slam.keyframeCandidateInterval, 4294967295u);
}

TEST(ParametersRecord, CopiesAreIndependent) {
    odometry::Parameters a;
    a.tracker.maskRectangles = {0.5, 0.5, 1, 1};
    a.odometry.parameterSets.push_back("live");
    a.slam.mapSavePath = "a.bin";
    a.lidars.push_back({3, Eigen::Matrix4d::Identity()});
    // Copy construction is tested here and assignment further down. Each kind of owning member is
    // then changed in the copy, so storage shared with the original would show in a.
    odometry::Parameters b = a;
    b.tracker.maskRectangles.push_back(2);
    b.odometry.parameterSets.clear();
    b.slam.mapSavePath += "x";
    b.lidars[0].model = 4;
    EXPECT_EQ(a.tracker.maskRectangles, (std::vector<double>{0.5, 0.5, 1, 1}));
    // The record starts with "none" in this list, so the name pushed above comes second.
    EXPECT_EQ(a.odometry.parameterSets, (std::vector<std::string>{"none", "live"}));
    EXPECT_EQ(a.slam.mapSavePath, "a.bin");
    EXPECT_EQ(a.lidars[0].model, 3);
    odometry::Parameters c;
    c = b;
    // Four numbers were copied from a and one was added to b, which makes five.
    EXPECT_EQ(c.tracker.maskRectangles.size(), 5u);
    EXPECT_EQ(c.slam.mapSavePath, "a.binx");
}

TEST(ParametersRecord, TopFieldsAndSpecialDefaults) {
    const odometry::Parameters p;
    EXPECT_EQ(p.verbosity, 1);
    EXPECT_TRUE(p.imuToOutput.isIdentity());
    EXPECT_TRUE(p.imuToGnss.isZero());
    EXPECT_TRUE(p.lidars.empty());
    EXPECT_EQ(p.odometry.parameterSets, std::vector<std::string>{"none"});
    EXPECT_EQ(p.tracker.featureDetector, "FAST");
    EXPECT_EQ(p.slam.aprilTagFamily, "tagStandard41h12");
    EXPECT_EQ(p.tracker.targetFrameWidth, std::vector<std::int32_t>{-1});
    // An exact comparison is sound here because the same decimal literal always converts to the
    // same double.
    EXPECT_EQ(p.odometry.gravity, 9.819);
    // The defaults satisfy the SLAM hand-off rule 20 > 8 + 4 + 1.
    EXPECT_GT(static_cast<std::uint32_t>(p.odometry.cameraTrailLength),
              p.slam.delayFrames + p.slam.waitForResultsFrames + 1);
}

}  // namespace
