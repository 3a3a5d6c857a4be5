// Parse, apply and unused-key check of a configuration document that sets all
// 514 keys, and of a short document with parameter sets.

#include <cctype>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "parameters/parameter_parser.hpp"
#include "parameters/parameters.hpp"
#include "parameters/parameters_generated_test.hpp"

namespace {

// Returns YAML text that fits the type of the field. The value rule is tested first because the
// fixed values below ignore it and could fall outside; types not listed end at the last line.
std::string valueText(const parameters_test::FieldInfo &field) {
    // A key with a value rule gets its default, which lies inside the rule.
    if (!field.range.empty()) return field.defaultYaml;
    const std::string &t = field.type;
    if (t == "bool") return "true";
    if (t == "int32") return "3";
    if (t == "uint32") return "7";
    if (t == "float32" || t == "float64") return "0.5";
    if (t == "string") return "\"text\"";
    if (t == "enum") {
        std::string value = field.values.back();
        // The cast to unsigned char is required because std::tolower is undefined for negative
        // char values.
        for (char &c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return value;
    }
    if (t == "list<float64>") return "[1.5, 2.5]";
    if (t == "list<int32>") return "[640, 480]";
    return "[none]";
}

std::string fullDocument() {
    std::string yaml;
    for (const auto &field : parameters_test::fieldTable()) yaml += field.name + ": " + valueText(field) + "\n";
    return yaml;
}

// Starts from new Parameters and a new parser on each call, so no state carries over between
// iterations. The unused-key check comes last because apply is the step that takes the keys from
// the parser.
void applyDocument(const std::string &yaml) {
    odometry::Parameters parameters;
    ParameterParser parser;
    std::istringstream in(yaml);
    parser.parseYaml(in);
    parameters.apply(parser);
    parser.checkUnused();
    benchmark::DoNotOptimize(parameters);
}

void BM_ApplyAllKeysYaml(benchmark::State &state) {
    // The text is built outside the loop; only the stream set-up, parsing, applying and checking
    // are timed.
    const std::string yaml = fullDocument();
    for (auto _ : state) applyDocument(yaml);
}
BENCHMARK(BM_ApplyAllKeysYaml)->Unit(benchmark::kMillisecond);

void BM_ApplyPluginDocumentYaml(benchmark::State &state) {
    const std::string yaml =
        "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 6\nmapSavePath: map.bin\n"
        "parameterSets: [wrapper-base,oak-d,live,fast-vio]\n";
    for (auto _ : state) applyDocument(yaml);
}
BENCHMARK(BM_ApplyPluginDocumentYaml)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
