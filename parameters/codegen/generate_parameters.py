#!/usr/bin/python3
"""Generator of the parameter record from parameters/codegen/parameter_definitions.

Writes, into the output directory:
  parameters/parameters.hpp        odometry::CoreParameters, TrackerParameters,
                                   SlamParameters and Parameters
  parameters_apply.cpp             odometry::Parameters::apply: the parameter
                                   sets, then every key, by salted digest only
  parameters_generated_test.cpp    the defaults of all fields and the digests
                                   of every known name against the run time
  parameters_test_tables.cpp       field, set and deprecated-key descriptions
                                   for tests and benchmarks
  parameters/parameters_generated_test.hpp   their declarations

Usage:
  generate_parameters.py --salt SALT --definitions FILE --output-dir DIR
  generate_parameters.py --definitions FILE --check
The salt is LUMORIX_KEY_SALT of parameters/CMakeLists.txt; it is never written
here. With --check the definitions are only validated (also done before every
generation); a violation prints its reason and exits with status 1.
"""

import argparse
import os
import shlex
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from key_digest import cpp_digest_literal, cpp_string, parameter_digest  # noqa: E402

FIELD_COUNT = 514
SECTION_RANGES = {"core": (1, 194), "tracker": (195, 324), "slam": (325, 514)}

# type -> (C++ type, parser getter type)
TYPES = {
    "bool": ("bool", "bool"),
    "int32": ("std::int32_t", "int"),
    "uint32": ("std::uint32_t", "unsigned int"),
    "float32": ("float", "float"),
    "float64": ("double", "double"),
    "string": ("std::string", "std::string"),
    "enum": ("std::int32_t", "std::string"),
    "list<float64>": ("std::vector<double>", "std::vector<double>"),
    "list<int32>": ("std::vector<std::int32_t>", "std::vector<int>"),
    "list<string>": ("std::vector<std::string>", "std::vector<std::string>"),
}

EXPECTED_TYPE_COUNTS = {
    "bool": 162, "float32": 112, "float64": 93, "uint32": 64, "int32": 56,
    "string": 12, "enum": 8, "list<float64>": 5, "list<int32>": 1, "list<string>": 1,
}

# Enumerated fields and their number of values.
EXPECTED_ENUMS = {13: 3, 24: 3, 208: 4, 249: 3, 309: 4, 310: 4, 365: 7, 383: 3}

# Keys that other subsystems write into configuration documents.
REQUIRED_KEYS = [
    "computeStereoPointCloud", "stereoPointCloudMaxDepth", "stereoPointCloudStride",
    "depthErrorScale", "keyframeCandidateInterval", "fixedMap", "mapLoadPath",
    "mapSavePath", "aprilTagPath", "aeEnabled", "useSlam", "useStereo", "vioThread",
]
REQUIRED_SET_NAMES = ["wrapper-base", "oak-d", "live", "fast-vio", "april-tags"]
SET_COUNT = 25

# The command-line option keys (names and aliases); never configuration keys.
OPTION_KEYS = set("""
inputPath i outputPath o outputType recordingOnly recordingPath r parametersPath
calibrationPath vioThreadMain openvx displayVideo c displayPose p windowResolution
windowScale logLevel v stepMode step targetFrameWidthUpsample width maxFrames
frames useFrameSets f useInputFrameSets depthScaleCorrection displayPlainDebug
cnone displayCorners cc displayVisualUpdates cvu displayCorrelation corr
displayCovarianceMagnitude magn displayStereoMatching displayStereoDisparity
displayStereoDepth displayTracks displayTracksAll displayOpticalFlow flow
displayImagePyramid pyramid displayCornerMeasure displayStereoEpipolarCurves
epipolar displayFeatureDetectionMask displayOverlap displayVps displayPlainVideo
cpuAffinityMain comment showGrid frameSize theme guiJumpFilterAlpha full3dAlign
visualizeLocalMapTracking visualizeOrbTriangulation visualizeReRecognition
visualizeReprojectionSearch visualizeOrbPyramid visualizeOrbs visualizeAprilTag
h help allowDuplicateParameters
""".split())


class DefinitionError(Exception):
    pass


class Field:
    def __init__(self, number, name, type_, default, section, line):
        self.number = number
        self.name = name
        self.type = type_
        self.default = default
        self.section = section
        self.extra = []
        self.values = []
        self.sets = []
        self.line = line

    @property
    def keys(self):
        return [self.name] + self.extra


class Definitions:
    def __init__(self):
        self.fields = []
        self.sections = []  # (id, struct name, member name)
        self.sets = []  # (number, name, [(field number, value text)])
        self.deprecated = []  # (after field number, key)


def parse_definitions(path):
    defs = Definitions()
    section = None
    with open(path, encoding="utf-8") as f:
        for lineno, raw in enumerate(f, 1):
            lexer = shlex.shlex(raw, posix=True)
            lexer.whitespace_split = True
            lexer.commenters = "#"
            try:
                tokens = list(lexer)
            except ValueError as e:
                raise DefinitionError("line %d: %s" % (lineno, e))
            if not tokens:
                continue
            where = "line %d" % lineno
            head = tokens[0]
            if head == "section":
                if len(tokens) != 4 or tokens[1] not in SECTION_RANGES:
                    raise DefinitionError(where + ": expected 'section <core|tracker|slam> <struct> <member>'")
                section = tokens[1]
                defs.sections.append((tokens[1], tokens[2], tokens[3]))
            elif head == "set":
                if len(tokens) < 4 or tokens[3] != ":":
                    raise DefinitionError(where + ": expected 'set <number> <name> : <field>=<value> ...'")
                assignments = []
                for token in tokens[4:]:
                    field, sep, value = token.partition("=")
                    if not sep or not field.isdigit():
                        raise DefinitionError(where + ": bad assignment %r" % token)
                    assignments.append((int(field), value))
                defs.sets.append((int(tokens[1]), tokens[2], assignments))
            elif head == "deprecated":
                if len(tokens) != 4 or tokens[1] != "after" or not tokens[2].isdigit():
                    raise DefinitionError(where + ": expected 'deprecated after <field> <key>'")
                defs.deprecated.append((int(tokens[2]), tokens[3]))
            elif head.isdigit():
                if section is None:
                    raise DefinitionError(where + ": field before the first section")
                if len(tokens) < 4:
                    raise DefinitionError(where + ": expected '<number> <name> <type> <default> ...'")
                number, name, type_, default = int(head), tokens[1], tokens[2], tokens[3]
                if type_ not in TYPES:
                    raise DefinitionError(where + ": unknown type %r" % type_)
                field = Field(number, name, type_, default, section, lineno)
                for option in tokens[4:]:
                    key, sep, value = option.partition("=")
                    items = [v for v in value.split(",") if v] if sep else []
                    if key == "extra":
                        field.extra = items
                    elif key == "values":
                        field.values = items
                    elif key == "sets":
                        field.sets = items
                    else:
                        raise DefinitionError(where + ": unknown option %r" % option)
                defs.fields.append(field)
            else:
                raise DefinitionError(where + ": cannot read %r" % raw.strip())
    return defs


def is_identifier(name):
    return name[:1].isalpha() and name[:1].islower() and name.replace("_", "").isalnum()


def parse_scalar(type_, text, where):
    """Checks a scalar value text for the type; returns a C++ literal."""
    try:
        if type_ == "bool":
            if text not in ("true", "false"):
                raise ValueError
            return text
        if type_ in ("int32", "enum"):
            value = int(text)
            if not -2**31 <= value < 2**31:
                raise ValueError
            return str(value)
        if type_ == "uint32":
            value = int(text)
            if not 0 <= value < 2**32:
                raise ValueError
            return "%du" % value
        if type_ in ("float32", "float64"):
            float(text)
            literal = text if any(c in text for c in ".eE") else text + ".0"
            if literal.startswith("."):
                literal = "0" + literal
            return literal + ("f" if type_ == "float32" else "")
    except ValueError:
        pass
    raise DefinitionError("%s: %r is not a %s value" % (where, text, type_))


def default_literal(field):
    where = "field %d (%s)" % (field.number, field.name)
    t, text = field.type, field.default
    if t == "string":
        return cpp_string(text)
    if t.startswith("list<"):
        if not (text.startswith("[") and text.endswith("]")):
            raise DefinitionError(where + ": a list default is written [a,b,...]")
        inner = text[1:-1]
        items = [i.strip() for i in inner.split(",")] if inner.strip() else []
        element = t[5:-1]
        if element == "string":
            literals = [cpp_string(i.strip('"')) for i in items]
        else:
            literals = [parse_scalar(element, i, where) for i in items]
        return TYPES[t][0] + "{" + ", ".join(literals) + "}"
    if t == "enum":
        value = int(parse_scalar("enum", text, where))
        if not 0 <= value < len(field.values):
            raise DefinitionError(where + ": default %d is not a value number" % value)
        return str(value)
    return parse_scalar(t, text, where)


def validate(defs):
    """Raises DefinitionError for any inconsistency of the definitions."""
    fields = defs.fields
    numbers = [f.number for f in fields]
    if numbers != list(range(1, FIELD_COUNT + 1)):
        raise DefinitionError("fields must be numbered 1 to %d in order" % FIELD_COUNT)
    if [s[0] for s in defs.sections] != ["core", "tracker", "slam"]:
        raise DefinitionError("sections must be core, tracker, slam in this order")
    for f in fields:
        low, high = SECTION_RANGES[f.section]
        if not low <= f.number <= high:
            raise DefinitionError("field %d is outside its section %s" % (f.number, f.section))
        for key in f.keys:
            if not is_identifier(key):
                raise DefinitionError("field %d: %r is not a lowerCamelCase key" % (f.number, key))
        default_literal(f)

    counts = {}
    for f in fields:
        counts[f.type] = counts.get(f.type, 0) + 1
    if counts != EXPECTED_TYPE_COUNTS:
        raise DefinitionError("type counts %s differ from %s" % (counts, EXPECTED_TYPE_COUNTS))

    enums = {f.number: len(f.values) for f in fields if f.type == "enum"}
    if enums != EXPECTED_ENUMS:
        raise DefinitionError("enumerated fields %s differ from %s" % (enums, EXPECTED_ENUMS))
    for f in fields:
        if f.values and f.type != "enum":
            raise DefinitionError("field %d: values= only for enumerated fields" % f.number)
        for v in f.values:
            if v != v.upper() or not v.replace("_", "").isalnum():
                raise DefinitionError("field %d: value name %r must be upper case" % (f.number, v))
        if len(set(f.values)) != len(f.values):
            raise DefinitionError("field %d: repeated value name" % f.number)

    owner = {}
    for f in fields:
        for key in f.keys:
            if key in owner:
                raise DefinitionError("key %r of field %d is also a key of field %d" % (key, f.number, owner[key]))
            if key in OPTION_KEYS:
                raise DefinitionError("key %r of field %d is a command-line option key" % (key, f.number))
            owner[key] = f.number
    for after, key in defs.deprecated:
        if key in owner:
            raise DefinitionError("deprecated key %r is a key of field %d" % (key, owner[key]))
        if not 1 <= after <= FIELD_COUNT:
            raise DefinitionError("deprecated key %r after unknown field %d" % (key, after))
    for key in REQUIRED_KEYS:
        if key not in owner:
            raise DefinitionError("required key %r is missing" % key)
    # A name used for two different fields stays with the field it names here.
    # Checking observations and forcing a camera model are different switches.
    for key, number in (("pointCloudNormalsEnabled", 484), ("lidarNormalsEnabled", 290),
                        ("forceKannalaBrandtModel", 324), ("checkPixelValidity", 214)):
        if owner.get(key) != number:
            raise DefinitionError("key %r must belong to field %d" % (key, number))

    if [s[0] for s in defs.sets] != list(range(1, SET_COUNT + 1)):
        raise DefinitionError("sets must be numbered 1 to %d in order" % SET_COUNT)
    names = [s[1] for s in defs.sets]
    if len(set(names)) != len(names) or "none" in names:
        raise DefinitionError("set names must be distinct and not 'none'")
    for name in REQUIRED_SET_NAMES:
        if name not in names:
            raise DefinitionError("required set name %r is missing" % name)
    assigned = {f.number: [] for f in fields}
    for number, name, assignments in defs.sets:
        seen = set()
        for field_number, value in assignments:
            if not 1 <= field_number <= FIELD_COUNT:
                raise DefinitionError("set %s assigns unknown field %d" % (name, field_number))
            f = fields[field_number - 1]
            if f.type == "string" or f.type.startswith("list<"):
                raise DefinitionError("set %s assigns the non-scalar field %d" % (name, field_number))
            if field_number in seen:
                raise DefinitionError("set %s assigns field %d twice" % (name, field_number))
            seen.add(field_number)
            literal = parse_scalar(f.type, value, "set %s field %d" % (name, field_number))
            if f.type == "enum" and not 0 <= int(literal) < len(f.values):
                raise DefinitionError("set %s: %s is not a value number of field %d" % (name, value, field_number))
            assigned[field_number].append(name)
    for f in fields:
        if sorted(f.sets) != sorted(assigned[f.number]):
            raise DefinitionError("field %d lists sets=%s but is assigned by %s"
                                  % (f.number, ",".join(f.sets), ",".join(assigned[f.number]) or "no set"))


# ---------------------------------------------------------------- generation

def section_of(defs, section_id):
    for s in defs.sections:
        if s[0] == section_id:
            return s
    raise KeyError(section_id)


def member_path(defs, field):
    return section_of(defs, field.section)[2] + "." + field.name


def generate_header(defs):
    out = []
    w = out.append
    w("// Generated from parameters/codegen/parameter_definitions by")
    w("// parameters/codegen/generate_parameters.py. Do not edit.")
    w("#pragma once")
    w("")
    w("// The parameter record: every tunable value of the system, in three sections")
    w("// (core, tracker, SLAM). A record is built with the defaults below, receives")
    w("// the calibration's top fields and odometry::Parameters::apply of the")
    w("// configuration document, and is then only read, through a constant")
    w("// reference, by any number of threads. It has no validation of its own: the")
    w("// components that read a field check its value.")
    w("//")
    w("// Field numbers (the comments) are the positions in declaration order and in")
    w("// the key order of apply. A field's configuration key is its name; some fields")
    w("// are also reached through further keys (see the definitions file). Messages")
    w("// print core keys as \"odometry.<key>\" and SLAM keys as \"slam.<key>\".")
    w("")
    w("#include <cstdint>")
    w("#include <string>")
    w("#include <vector>")
    w("")
    w("#include <Eigen/Core>")
    w("")
    w("class ParameterParser;")
    w("")
    w("namespace odometry {")
    w("")
    for section_id, struct, member in defs.sections:
        w("struct %s {" % struct)
        for f in defs.fields:
            if f.section != section_id:
                continue
            cpp_type = TYPES[f.type][0]
            comment = "%d" % f.number
            if f.type == "enum":
                comment += ", enumerated: " + " ".join("%d %s" % (i, v) for i, v in enumerate(f.values))
            if f.extra:
                comment += "; also key " + ", ".join(f.extra)
            w("    %s %s = %s;  // %s" % (cpp_type, f.name, default_literal(f), comment))
        w("};")
        w("")
    w("/// One lidar of the calibration.")
    w("struct LidarCalibration {")
    w("    /// Lidar model number (see the lidar model names).")
    w("    std::int32_t model = 0;")
    w("    Eigen::Matrix4d imuToLidar = Eigen::Matrix4d::Identity();")
    w("};")
    w("")
    w("struct Parameters {")
    w("    /// Log level; the replay raises it to 2 or 3 from its logLevel option.")
    w("    std::int32_t verbosity = 1;")
    w("    /// Filled by the calibration reader (keys \"imuToOutput\", \"imuToGnss\", \"lidars\").")
    w("    Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();")
    w("    /// GNSS antenna position in the IMU frame (metres). The 4x4 IMU-to-GNSS")
    w("    /// transform some components use is [I imuToGnss; 0 1].")
    w("    Eigen::Vector3d imuToGnss = Eigen::Vector3d::Zero();")
    w("    std::vector<LidarCalibration> lidars;")
    for section_id, struct, member in defs.sections:
        w("    %s %s;" % (struct, member))
    w("")
    w("    /// Fills the record from one parsed configuration document: first the")
    w("    /// parameter sets listed under \"parameterSets\" (in list order), then every")
    w("    /// key the document gives, in field order (a key beats every set). Lists")
    w("    /// replace the default list; enumerated values match in any letter case;")
    w("    /// deprecated keys are warned about and ignored. Throws")
    w("    /// std::invalid_argument \"Unknown parameter set: <name>\" or \"Unknown")
    w("    /// parameter for <key>: <VALUE>\", and passes the parser's conversion errors")
    w("    /// on; the record is then partly filled and must be abandoned. Does not")
    w("    /// call the parser's unused-key check: callers do.")
    w("    void apply(ParameterParser &parser);")
    w("};")
    w("")
    w("}  // namespace odometry")
    w("")
    return "\n".join(out)


def generate_apply(defs, salt):
    out = []
    w = out.append
    fields = defs.fields
    # Key table: the main key of every field, then its extra keys.
    keys = []  # (field, key)
    for f in fields:
        for key in f.keys:
            keys.append((f, key))
    w("// Generated from parameters/codegen/parameter_definitions by")
    w("// parameters/codegen/generate_parameters.py. Do not edit.")
    w("// The tables hold salted digests of the keys, set names and value names only.")
    w("#include \"parameters/parameters.hpp\"")
    w("")
    w("#include <cstddef>")
    w("#include <stdexcept>")
    w("#include <string>")
    w("#include <vector>")
    w("")
    w("#include \"parameters/parameter_parser.hpp\"")
    w("#include \"util/string.hpp\"")
    w("")
    w("namespace odometry {")
    w("namespace {")
    w("")
    w("// Digests of the %d keys: entry i belongs to the field in the comment." % len(keys))
    w("const KeyDigest kKeyDigests[%d] = {" % len(keys))
    for f, key in keys:
        w("    %s,  // %d" % (cpp_digest_literal(parameter_digest(key, salt)), f.number))
    w("};")
    w("")
    w("const KeyDigest kSetDigests[%d] = {" % len(defs.sets))
    for number, name, _ in defs.sets:
        w("    %s,  // set %d" % (cpp_digest_literal(parameter_digest(name, salt)), number))
    w("};")
    w("")
    for f in fields:
        if f.type == "enum":
            w("const KeyDigest kValues%d[%d] = {" % (f.number, len(f.values)))
            for v in f.values:
                w("    %s," % cpp_digest_literal(parameter_digest(v, salt)))
            w("};")
    w("")
    w("template <class Getter, class Field>")
    w("void readKey(ParameterParser &parser, const KeyDigest &key, Field &field) {")
    w("    if (parser.hasDigest(key)) field = parser.getByDigest<Getter>(key);")
    w("}")
    w("")
    w("template <std::size_t N>")
    w("void readEnum(ParameterParser &parser, const KeyDigest &key, std::int32_t &field,")
    w("              const KeyDigest (&values)[N]) {")
    w("    if (!parser.hasDigest(key)) return;")
    w("    const std::string value = util::toUpper(parser.getByDigest<std::string>(key));")
    w("    for (std::size_t i = 0; i < N; ++i) {")
    w("        if (ParameterParser::digestEquals(values[i], value)) {")
    w("            field = static_cast<std::int32_t>(i);")
    w("            return;")
    w("        }")
    w("    }")
    w("    const std::string *name = parser.nameOfDigest(key);")
    w("    throw std::invalid_argument(\"Unknown parameter for \" + (name ? *name : std::string()) + \": \" + value);")
    w("}")
    w("")
    w("void applySet(std::size_t set, Parameters &p) {")
    w("    switch (set) {")
    for number, name, assignments in defs.sets:
        w("    case %d:" % (number - 1))
        for field_number, value in assignments:
            f = fields[field_number - 1]
            w("        p.%s = %s;" % (member_path(defs, f), parse_scalar(f.type, value, "")))
        w("        break;")
    w("    default:")
    w("        break;")
    w("    }")
    w("}")
    w("")
    w("}  // namespace")
    w("")
    w("void Parameters::apply(ParameterParser &parser) {")
    w("    Parameters &p = *this;")
    w("    if (parser.has(\"parameterSets\")) {")
    w("        const std::vector<std::string> sets = parser.get<std::vector<std::string>>(\"parameterSets\");")
    w("        for (const std::string &name : sets) {")
    w("            bool matched = false;")
    w("            for (std::size_t k = 0; k < %d; ++k) {" % len(defs.sets))
    w("                if (ParameterParser::digestEquals(kSetDigests[k], name)) {")
    w("                    applySet(k, p);")
    w("                    matched = true;")
    w("                }")
    w("            }")
    w("            if (name == \"none\") matched = true;")
    w("            if (!matched) throw std::invalid_argument(\"Unknown parameter set: \" + name);")
    w("        }")
    w("    }")
    deprecated_after = {}
    for after, key in defs.deprecated:
        deprecated_after.setdefault(after, []).append(key)
    for index, (f, key) in enumerate(keys):
        target = "p." + member_path(defs, f)
        if f.type == "enum":
            w("    readEnum(parser, kKeyDigests[%d], %s, kValues%d);" % (index, target, f.number))
        else:
            w("    readKey<%s>(parser, kKeyDigests[%d], %s);" % (TYPES[f.type][1], index, target))
        last_key_of_field = index + 1 == len(keys) or keys[index + 1][0] is not f
        if last_key_of_field:
            for name in deprecated_after.get(f.number, []):
                w("    parser.warnDeprecated(%s, \"\");" % cpp_string(name))
    w("}")
    w("")
    w("}  // namespace odometry")
    w("")
    return "\n".join(out)


def test_value_literal(field):
    """A C++ expression equal to the default, for EXPECT_EQ."""
    literal = default_literal(field)
    if field.type.startswith("list<"):
        return "(" + literal + ")"
    if field.type == "string":
        return "std::string(" + literal + ")"
    return literal


def generate_test(defs, salt):
    out = []
    w = out.append
    fields = defs.fields
    w("// Generated from parameters/codegen/parameter_definitions by")
    w("// parameters/codegen/generate_parameters.py. Do not edit.")
    w("// Test code may hold names: it checks the digest tables against them.")
    w("#include <cstdint>")
    w("#include <string>")
    w("#include <utility>")
    w("#include <vector>")
    w("")
    w("#include <gtest/gtest.h>")
    w("")
    w("#include \"parameters/key_digest.hpp\"")
    w("#include \"parameters/parameters.hpp\"")
    w("#include \"parameters/parameters_generated_test.hpp\"")
    w("")
    w("namespace {")
    w("")
    w("TEST(GeneratedParameters, AllDefaults) {")
    w("    const odometry::Parameters p;")
    for f in fields:
        w("    EXPECT_EQ(p.%s, %s) << \"field %d\";" % (member_path(defs, f), test_value_literal(f), f.number))
    w("}")
    w("")
    w("// Every known name digested by the generator (Python hashlib) equals the")
    w("// run-time digest.")
    w("TEST(GeneratedParameters, GeneratorDigestsEqualRunTimeDigests) {")
    w("    const std::vector<std::pair<const char *, const char *>> names = {")
    names = []
    for f in fields:
        names.extend(f.keys)
        names.extend(f.values)
    names.extend(s[1] for s in defs.sets)
    names.extend(k for _, k in defs.deprecated)
    seen = set()
    for n in names:
        if n in seen:
            continue
        seen.add(n)
        w("        {%s, \"%s\"}," % (cpp_string(n), parameter_digest(n, salt).hex()))
    w("    };")
    w("    for (const auto &[name, hex] : names) EXPECT_EQ(digestToHex(parameterDigest(name)), hex) << name;")
    w("}")
    w("")
    w("}  // namespace")
    w("")
    return "\n".join(out)


def generate_test_tables(defs):
    out = []
    w = out.append
    fields = defs.fields
    w("// Generated from parameters/codegen/parameter_definitions by")
    w("// parameters/codegen/generate_parameters.py. Do not edit.")
    w("// Descriptions of the fields for tests and benchmarks (never linked into the library).")
    w("#include \"parameters/parameters_generated_test.hpp\"")
    w("")
    w("namespace parameters_test {")
    w("")
    w("const std::vector<FieldInfo> &fieldTable() {")
    w("    static const std::vector<FieldInfo> table = {")
    for f in fields:
        w("        {%d, %s, %s, {%s}, {%s}, %s}," % (
            f.number, cpp_string(f.name), cpp_string(f.type),
            ", ".join(cpp_string(k) for k in f.extra),
            ", ".join(cpp_string(v) for v in f.values),
            cpp_string(member_path(defs, f))))
    w("    };")
    w("    return table;")
    w("}")
    w("")
    w("const std::vector<SetInfo> &setTable() {")
    w("    static const std::vector<SetInfo> table = {")
    for number, name, assignments in defs.sets:
        w("        {%d, %s, {%s}}," % (number, cpp_string(name), ", ".join(
            "{%d, %s}" % (n, cpp_string(v)) for n, v in assignments)))
    w("    };")
    w("    return table;")
    w("}")
    w("")
    w("const std::vector<std::pair<int, std::string>> &deprecatedKeys() {")
    w("    static const std::vector<std::pair<int, std::string>> table = {")
    for after, key in defs.deprecated:
        w("        {%d, %s}," % (after, cpp_string(key)))
    w("    };")
    w("    return table;")
    w("}")
    w("")
    w("void *fieldAddress(odometry::Parameters &p, int number) {")
    w("    switch (number) {")
    for f in fields:
        w("    case %d: return &p.%s;" % (f.number, member_path(defs, f)))
    w("    default: return nullptr;")
    w("    }")
    w("}")
    w("")
    w("}  // namespace parameters_test")
    w("")
    return "\n".join(out)


TEST_HEADER = """// Generated by parameters/codegen/generate_parameters.py. Do not edit.
// Descriptions of the fields for the tests of the parameter record (test code
// only: the library holds no names).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "parameters/parameters.hpp"

namespace parameters_test {

struct FieldInfo {
    int number;
    std::string name;
    /// bool int32 uint32 float32 float64 string enum list<float64> list<int32> list<string>
    std::string type;
    std::vector<std::string> extraKeys;
    std::vector<std::string> values;
    /// "odometry.name", "tracker.name" or "slam.name".
    std::string member;
};

struct SetInfo {
    int number;
    std::string name;
    /// (field number, value text) in the order applied.
    std::vector<std::pair<int, std::string>> assignments;
};

const std::vector<FieldInfo> &fieldTable();
const std::vector<SetInfo> &setTable();
/// (after field number, key).
const std::vector<std::pair<int, std::string>> &deprecatedKeys();
/// Address of field `number` of `p`; its type is the C++ type of FieldInfo::type.
void *fieldAddress(odometry::Parameters &p, int number);

}  // namespace parameters_test
"""


def write_if_changed(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--definitions", required=True)
    parser.add_argument("--salt")
    parser.add_argument("--output-dir")
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args(argv[1:])
    try:
        defs = parse_definitions(args.definitions)
        validate(defs)
    except DefinitionError as e:
        sys.stderr.write("%s: %s\n" % (args.definitions, e))
        return 1
    if args.check:
        print("parameter definitions: %d fields, %d sets, %d deprecated keys: ok"
              % (len(defs.fields), len(defs.sets), len(defs.deprecated)))
        return 0
    if not args.salt or not args.output_dir:
        sys.stderr.write("--salt and --output-dir are required to generate\n")
        return 2
    out = args.output_dir
    write_if_changed(os.path.join(out, "parameters", "parameters.hpp"), generate_header(defs))
    write_if_changed(os.path.join(out, "parameters", "parameters_generated_test.hpp"), TEST_HEADER)
    write_if_changed(os.path.join(out, "parameters_apply.cpp"), generate_apply(defs, args.salt))
    write_if_changed(os.path.join(out, "parameters_generated_test.cpp"), generate_test(defs, args.salt))
    write_if_changed(os.path.join(out, "parameters_test_tables.cpp"), generate_test_tables(defs))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
