#!/usr/bin/python3
"""Generator of the parameter record from parameters/codegen/parameter_definitions.

Writes, into the output directory:
  parameters/parameters.hpp        odometry::CoreParameters, TrackerParameters,
                                   SlamParameters and Parameters
  parameters_apply.cpp             odometry::Parameters::apply: the parameter
                                   sets, then every key, by salted digest only
  parameters_test_tables.cpp       field, set and deprecated-key descriptions
                                   (with each default as the table reader reads
                                   it) for tests and benchmarks
  parameters/parameters_generated_test.hpp   their declarations
  parameters/parameters_fwd.hpp    declarations of the record's structs only, for
                                   headers that pass the record by reference or
                                   pointer (it changes only with the sections, so
                                   a new key rebuilds only the sources that read
                                   the fields)

Usage:
  generate_parameters.py --salt SALT --definitions FILE --options FILE --output-dir DIR
  generate_parameters.py --definitions FILE --options FILE --check
The salt is LUMORIX_KEY_SALT of parameters/CMakeLists.txt; it is never written
here. The options table is read for its keys, which no configuration key may
reuse. With --check the definitions are only validated (also done before every
generation); a violation prints its reason and exits with status 1.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tables  # noqa: E402
from key_digest import cpp_digest_literal, cpp_string, parameter_digest  # noqa: E402
from tables import TableError as DefinitionError  # noqa: E402

# The sections of the record, in declaration order.
SECTIONS = ["core", "tracker", "slam"]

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

# Keys that other subsystems write into configuration documents.
REQUIRED_KEYS = [
    "computeStereoPointCloud", "stereoPointCloudMaxDepth", "stereoPointCloudStride",
    "depthErrorScale", "keyframeCandidateInterval", "fixedMap", "mapLoadPath",
    "mapSavePath", "aprilTagPath", "aeEnabled", "useSlam", "useStereo", "vioThread",
]
REQUIRED_SET_NAMES = ["wrapper-base", "oak-d", "live", "fast-vio", "april-tags"]

# Keys the command-line parser handles itself, besides the options table's.
RESERVED_OPTION_KEYS = ["h", "help", "allowDuplicateParameters"]



def enum_struct_name(field):
    """The struct that names an enumerated field's values: the field name with
    an upper-case first letter."""
    return field.name[0].upper() + field.name[1:]

def is_identifier(name):
    return name[:1].isalpha() and name[:1].islower() and name.replace("_", "").isalnum()


def parse_scalar(type_, text, where):
    """The C++ literal of a scalar value text; raises DefinitionError when the
    text does not fit the type. Floating-point literals keep the table's digits."""
    value = tables.scalar_value(type_, text, where)
    if type_ == "bool":
        return text
    if type_ in ("int32", "enum"):
        return str(value)
    if type_ == "uint32":
        return "%du" % value
    literal = text if any(c in text for c in ".eE") else text + ".0"
    if literal.startswith("."):
        literal = "0" + literal
    return literal + ("f" if type_ == "float32" else "")


def default_literal(field):
    """The field's default as a C++ initialiser."""
    where = "field %d (%s)" % (field.number, field.name)
    tables.default_value(field, where)  # refuses texts that do not fit, enum defaults outside the values
    if field.type == "string":
        return cpp_string(field.default)
    if field.is_list:
        items = tables.list_items(field, where)
        if field.element_type == "string":
            literals = [cpp_string(i) for i in items]
        else:
            literals = [parse_scalar(field.element_type, i, where) for i in items]
        return TYPES[field.type][0] + "{" + ", ".join(literals) + "}"
    return parse_scalar(field.type, field.default, where)


def validate(defs, option_keys):
    """Raises DefinitionError for what the definitions can get wrong across lines:
    numbering, sections, repeated or reserved keys, set assignments."""
    fields = defs.fields
    count = len(fields)
    if [f.number for f in fields] != list(range(1, count + 1)):
        raise DefinitionError("fields must be numbered 1 to %d in file order (a number is the field's position)"
                              % count)
    if [s[0] for s in defs.sections] != SECTIONS:
        raise DefinitionError("sections must be %s in this order" % ", ".join(SECTIONS))
    for f in fields:
        for key in f.keys:
            if not is_identifier(key):
                raise DefinitionError("field %d: %r is not a lowerCamelCase key" % (f.number, key))
        for v in f.values:
            if v != v.upper() or not v.replace("_", "").isalnum():
                raise DefinitionError("field %d: value name %r must be upper case" % (f.number, v))
            if not v[0].isalpha():
                raise DefinitionError("field %d: value name %r must start with a letter (it names a constant)"
                                      % (f.number, v))
        if len(set(f.values)) != len(f.values):
            raise DefinitionError("field %d: repeated value name" % f.number)
        default_literal(f)

    owner = {}
    reserved = set(option_keys) | set(RESERVED_OPTION_KEYS)
    for f in fields:
        for key in f.keys:
            if key in owner:
                raise DefinitionError("key %r of field %d is also a key of field %d" % (key, f.number, owner[key]))
            if key in reserved:
                raise DefinitionError("key %r of field %d is a command-line option key" % (key, f.number))
            owner[key] = f.number
    for after, key in defs.deprecated:
        if key in owner:
            raise DefinitionError("deprecated key %r is a key of field %d" % (key, owner[key]))
        if not 1 <= after <= count:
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

    if [s[0] for s in defs.sets] != list(range(1, len(defs.sets) + 1)):
        raise DefinitionError("sets must be numbered 1 to %d in order" % len(defs.sets))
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
            if not 1 <= field_number <= count:
                raise DefinitionError("set %s assigns unknown field %d" % (name, field_number))
            f = fields[field_number - 1]
            if f.type == "string" or f.is_list:
                raise DefinitionError("set %s assigns the non-scalar field %d" % (name, field_number))
            if field_number in seen:
                raise DefinitionError("set %s assigns field %d twice" % (name, field_number))
            seen.add(field_number)
            literal = parse_scalar(f.type, value, "set %s field %d" % (name, field_number))
            rule = tables.value_rule(f)
            if rule and not rule.admits(tables.scalar_value(f.type, value, name)):
                raise DefinitionError("set %s assigns field %d the value %s outside range=%s"
                                      % (name, field_number, value, f.range))
            if f.type == "enum" and not 0 <= int(literal) < len(f.values):
                raise DefinitionError("set %s: %s is not a value number of field %d" % (name, value, field_number))
            assigned[field_number].append(name)
    for f in fields:
        if sorted(f.sets) != sorted(assigned[f.number]):
            raise DefinitionError("field %d lists sets=%s but is assigned by %s"
                                  % (f.number, ",".join(f.sets), ",".join(assigned[f.number]) or "no set"))


# ---------------------------------------------------------------- generation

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
    w("// reference, by any number of threads. apply refuses values outside a key's")
    w("// range (the range= column of the definitions) and pose-trail shapes the")
    w("// odometry cannot hold; the components that read a field may check more.")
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
    w("#include \"parameters/parameters_fwd.hpp\"")
    w("")
    w("class ParameterParser;")
    w("")
    w("namespace odometry {")
    w("")
    # Enumerated fields are stored as integers (value i is the i-th name); the
    # names are constants of a struct named after the field, so that code
    # compares `mode == SlamVioCouplingMode::KEYFRAME_POSES`, not numbers.
    for f in defs.fields:
        if f.type != "enum":
            continue
        w("/// The values of `%s` (field %d)." % (f.name, f.number))
        w("struct %s {" % enum_struct_name(f))
        for i, v in enumerate(f.values):
            w("    static constexpr std::int32_t %s = %d;" % (v, i))
        w("};")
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
    w("    /// GNSS antenna position in the IMU frame (metres), the lever arm. The 4x4")
    w("    /// transform from IMU to antenna coordinates is G = [I -imuToGnss; 0 1]; its")
    w("    /// inverse [I imuToGnss; 0 1] maps antenna to IMU coordinates.")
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
    w("    /// parameter for <key>: <VALUE>\", \"Invalid value for <key>: <value> is outside")
    w("    /// <range>\" and, for trail lengths that do not fit together, \"Invalid values")
    w("    /// for ...\"; passes the parser's conversion errors")
    w("    /// on; the record is then partly filled and must be abandoned. Does not")
    w("    /// call the parser's unused-key check: callers do.")
    w("    void apply(ParameterParser &parser);")
    w("};")
    w("")
    w("}  // namespace odometry")
    w("")
    return "\n".join(out)


def generate_forward_header(defs):
    out = []
    w = out.append
    w("// Generated from parameters/codegen/parameter_definitions by")
    w("// parameters/codegen/generate_parameters.py. Do not edit.")
    w("#pragma once")
    w("")
    w("// The parameter record's structs, declared only. Headers that take the record")
    w("// by reference or pointer include this one; the sources that read its fields")
    w("// include parameters/parameters.hpp. The text depends only on the sections,")
    w("// so adding a key leaves this file, and what includes only it, untouched.")
    w("")
    w("namespace odometry {")
    w("")
    for section_id, struct, member in defs.sections:
        w("struct %s;" % struct)
    w("struct LidarCalibration;")
    w("struct Parameters;")
    w("")
    w("}  // namespace odometry")
    w("")
    return "\n".join(out)


def _apply_digest_tables(w, defs, keys, salt):
    """The salted digests of the keys, set names and value names, and the
    accepted texts of the text fields."""
    fields = defs.fields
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
    for f in fields:
        rule = tables.value_rule(f)
        if rule and rule.kind == "texts":
            w("const char *const kTexts%d[%d] = {%s};" % (f.number, len(rule.texts),
                                                   ", ".join(cpp_string(t) for t in rule.texts)))
    w("")


def _apply_readers(w):
    """The readers of one key each: plain, enumerated, in range, texts, CPU lists."""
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
    w("// A value outside its key's range is refused before the field changes.")
    w("template <class Getter, class Field>")
    w("void readInRange(ParameterParser &parser, const KeyDigest &key, Field &field, double low, double high,")
    w("                 const char *range) {")
    w("    if (!parser.hasDigest(key)) return;")
    w("    const Getter value = parser.getByDigest<Getter>(key);")
    w("    // Negated so that NaN is refused too.")
    w("    if (!(double(value) >= low && double(value) <= high)) {")
    w("        parameters_internal::refuseValue(parser, key, parameters_internal::valueText(value), range);")
    w("    }")
    w("    field = value;")
    w("}")
    w("")
    w("template <std::size_t N>")
    w("void readText(ParameterParser &parser, const KeyDigest &key, std::string &field, const char *const (&texts)[N],")
    w("              const char *range) {")
    w("    if (!parser.hasDigest(key)) return;")
    w("    std::string value = parser.getByDigest<std::string>(key);")
    w("    for (const char *text : texts) {")
    w("        if (value == text) {")
    w("            field = std::move(value);")
    w("            return;")
    w("        }")
    w("    }")
    w("    parameters_internal::refuseValue(parser, key, value, range);")
    w("}")
    w("")
    w("void readCpuList(ParameterParser &parser, const KeyDigest &key, std::string &field, const char *range) {")
    w("    if (!parser.hasDigest(key)) return;")
    w("    std::string value = parser.getByDigest<std::string>(key);")
    w("    if (!parameters_internal::isCpuList(value)) parameters_internal::refuseValue(parser, key, value, range);")
    w("    field = std::move(value);")
    w("}")
    w("")


def _apply_sets(w, defs):
    """applySet: the assignments of each parameter set."""
    fields = defs.fields
    w("void applySet(std::size_t set, Parameters &p) {")
    w("    switch (set) {")
    for number, name, assignments in defs.sets:
        w("    case %d:" % (number - 1))
        for field_number, value in assignments:
            f = fields[field_number - 1]
            w("        p.%s = %s;" % (defs.member_path(f), parse_scalar(f.type, value, "")))
        w("        break;")
    w("    default:")
    w("        break;")
    w("    }")
    w("}")
    w("")
    w("}  // namespace")
    w("")


def _apply_function(w, defs, keys):
    """Parameters::apply: the sets named, then every key in order."""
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
        target = "p." + defs.member_path(f)
        rule = tables.value_rule(f)
        if f.type == "enum":
            w("    readEnum(parser, kKeyDigests[%d], %s, kValues%d);" % (index, target, f.number))
        elif rule and rule.kind == "numeric":
            low = "-std::numeric_limits<double>::infinity()" if rule.low is None else repr(float(rule.low))
            high = "std::numeric_limits<double>::infinity()" if rule.high is None else repr(float(rule.high))
            w("    readInRange<%s>(parser, kKeyDigests[%d], %s, %s, %s, %s);"
              % (TYPES[f.type][1], index, target, low, high, cpp_string(rule.describe())))
        elif rule and rule.kind == "texts":
            w("    readText(parser, kKeyDigests[%d], %s, kTexts%d, %s);"
              % (index, target, f.number, cpp_string(rule.describe())))
        elif rule:
            w("    readCpuList(parser, kKeyDigests[%d], %s, %s);" % (index, target, cpp_string(rule.describe())))
        else:
            w("    readKey<%s>(parser, kKeyDigests[%d], %s);" % (TYPES[f.type][1], index, target))
        last_key_of_field = index + 1 == len(keys) or keys[index + 1][0] is not f
        if last_key_of_field:
            for name in deprecated_after.get(f.number, []):
                w("    parser.warnDeprecated(%s, \"\");" % cpp_string(name))
    w("    parameters_internal::checkFieldRules(p);")
    w("}")
    w("")
    w("}  // namespace odometry")
    w("")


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
    w("#include <limits>")
    w("#include <stdexcept>")
    w("#include <string>")
    w("#include <vector>")
    w("")
    w("#include \"parameters/parameter_parser.hpp\"")
    w("#include \"parameters/value_rules.hpp\"")
    w("#include \"util/string.hpp\"")
    w("")
    w("namespace odometry {")
    w("namespace {")
    w("")
    _apply_digest_tables(w, defs, keys, salt)
    _apply_readers(w)
    _apply_sets(w, defs)
    _apply_function(w, defs, keys)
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
    # The tables as constant data, the vectors built from them at the first
    # call: brace-initialised vectors of strings are one function of thousands
    # of constructors with their unwinding, which took 30 s to compile under
    # the sanitizers; plain data compiles at once.
    lists = []

    def list_span(items):
        first = len(lists)
        lists.extend(items)
        return first, len(items)

    field_rows, set_rows, assignment_rows = [], [], []
    for f in fields:
        extra = list_span([cpp_string(k) for k in f.extra])
        values = list_span([cpp_string(v) for v in f.values])
        field_rows.append("    {%d, %s, %s, %d, %d, %d, %d, %s, %s, %s}," % (
            f.number, cpp_string(f.name), cpp_string(f.type), extra[0], extra[1], values[0], values[1],
            cpp_string(defs.member_path(f)), cpp_string(tables.yaml_default(f)), cpp_string(f.range or "")))
    for number, name, assignments in defs.sets:
        set_rows.append("    {%d, %s, %d, %d}," % (number, cpp_string(name), len(assignment_rows), len(assignments)))
        assignment_rows.extend("    {%d, %s}," % (n, cpp_string(v)) for n, v in assignments)
    w("namespace {")
    w("")
    w("struct RawField {")
    w("    int number;")
    w("    const char *name, *type;")
    w("    int extraFirst, extraCount, valuesFirst, valuesCount;")
    w("    const char *member, *defaultYaml, *range;")
    w("};")
    w("struct RawSet {")
    w("    int number;")
    w("    const char *name;")
    w("    int first, count;")
    w("};")
    w("struct RawPair {")
    w("    int number;")
    w("    const char *text;")
    w("};")
    w("")
    # Each array ends in a null entry, which also keeps it from being empty.
    w("// The extra keys and enumerated values of the fields, each field's a span.")
    w("const char *const kLists[] = {")
    for item in lists:
        w("    %s," % item)
    w("    nullptr,")
    w("};")
    w("const RawField kFields[] = {")
    out.extend(field_rows)
    w("};")
    w("const RawPair kAssignments[] = {")
    out.extend(assignment_rows)
    w("    {0, nullptr},")
    w("};")
    w("const RawSet kSets[] = {")
    out.extend(set_rows)
    w("    {0, nullptr, 0, 0},")
    w("};")
    w("const RawPair kDeprecated[] = {")
    for after, key in defs.deprecated:
        w("    {%d, %s}," % (after, cpp_string(key)))
    w("    {0, nullptr},")
    w("};")
    w("")
    w("std::vector<std::string> span(int first, int count) {")
    w("    return std::vector<std::string>(kLists + first, kLists + first + count);")
    w("}")
    w("")
    w("}  // namespace")
    w("")
    w("const std::vector<FieldInfo> &fieldTable() {")
    w("    static const std::vector<FieldInfo> table = [] {")
    w("        std::vector<FieldInfo> rows;")
    w("        for (const RawField &f : kFields)")
    w("            rows.push_back({f.number, f.name, f.type, span(f.extraFirst, f.extraCount),")
    w("                            span(f.valuesFirst, f.valuesCount), f.member, f.defaultYaml, f.range});")
    w("        return rows;")
    w("    }();")
    w("    return table;")
    w("}")
    w("")
    w("const std::vector<SetInfo> &setTable() {")
    w("    static const std::vector<SetInfo> table = [] {")
    w("        std::vector<SetInfo> rows;")
    w("        for (const RawSet &s : kSets) {")
    w("            if (!s.name) break;")
    w("            SetInfo set{s.number, s.name, {}};")
    w("            for (int k = 0; k < s.count; ++k) {")
    w("                const RawPair &a = kAssignments[s.first + k];")
    w("                set.assignments.emplace_back(a.number, a.text);")
    w("            }")
    w("            rows.push_back(std::move(set));")
    w("        }")
    w("        return rows;")
    w("    }();")
    w("    return table;")
    w("}")
    w("")
    w("const std::vector<std::pair<int, std::string>> &deprecatedKeys() {")
    w("    static const std::vector<std::pair<int, std::string>> table = [] {")
    w("        std::vector<std::pair<int, std::string>> rows;")
    w("        for (const RawPair &d : kDeprecated)")
    w("            if (d.text) rows.emplace_back(d.number, d.text);")
    w("        return rows;")
    w("    }();")
    w("    return table;")
    w("}")
    w("")
    w("void *fieldAddress(odometry::Parameters &p, int number) {")
    w("    switch (number) {")
    for f in fields:
        w("    case %d: return &p.%s;" % (f.number, defs.member_path(f)))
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
    /// The default as the table reader reads it, written as a YAML value of
    /// the field's key (an enumerated default by its value name).
    std::string defaultYaml;
    /// The range= rule of the definitions ("LO..HI", "cpu-list", "A|B"); empty
    /// when the key has none.
    std::string range;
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
    parser.add_argument("--options", required=True)
    parser.add_argument("--salt")
    parser.add_argument("--output-dir")
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args(argv[1:])
    try:
        defs = tables.read_definitions(args.definitions)
        options = tables.read_options(args.options)
    except tables.TableError as e:
        sys.stderr.write("%s\n" % e)
        return 1
    try:
        validate(defs, [k for o in options for k in o.keys])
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
    write_if_changed(os.path.join(out, "parameters", "parameters_fwd.hpp"), generate_forward_header(defs))
    write_if_changed(os.path.join(out, "parameters", "parameters.hpp"), generate_header(defs))
    write_if_changed(os.path.join(out, "parameters", "parameters_generated_test.hpp"), TEST_HEADER)
    write_if_changed(os.path.join(out, "parameters_apply.cpp"), generate_apply(defs, args.salt))
    write_if_changed(os.path.join(out, "parameters_test_tables.cpp"), generate_test_tables(defs))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
