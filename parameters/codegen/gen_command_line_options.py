#!/usr/bin/env python3
"""Generates the command-line options code from the options table.

Input: parameters/codegen/command_line_options (format described in its header).
Outputs, in --out-dir:
  parameters/command_line_options.hpp   the CommandLineOptions record
  command_line_options_generated.cpp    CommandLineOptions::apply and the help rows
  command_line_options_generated_test.cpp  a test of every key and value name

The generated code holds the option keys and enumerated value names as salted
digests only (key_digest.py); the help rows hold the texts that the help prints.
The salt comes from the command line (LUMORIX_KEY_SALT in parameters/CMakeLists.txt).
"""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from key_digest import check_salt, cpp_digest_literal, parameter_digest  # noqa: E402

CPP_TYPES = {
    "bool": "bool",
    "int": "int",
    "float": "float",
    "double": "double",
    "string": "std::string",
    "list-int": "std::vector<int>",
}
NAME = re.compile(r"^[A-Za-z][A-Za-z0-9_]*$")


class Option:
    def __init__(self, line_number, cells):
        self.line = line_number
        self.name, self.alias, self.type, self.default, self.description = cells
        self.values = []
        if self.type.startswith("enum:"):
            self.values = self.type[len("enum:"):].split(",")
            self.type = "enum"

    @property
    def keys(self):
        return [self.name] + ([self.alias] if self.alias else [])

    @property
    def cpp_type(self):
        return "int" if self.type == "enum" else CPP_TYPES[self.type]


def fail(path, line, message):
    sys.exit("%s:%d: %s" % (path, line, message))


def read_table(path):
    options = []
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            cells = [c.strip() for c in line.split("|")]
            if len(cells) != 5:
                fail(path, number, "expected 5 cells separated by '|', got %d" % len(cells))
            option = Option(number, cells)
            if not NAME.match(option.name) or (option.alias and not NAME.match(option.alias)):
                fail(path, number, "bad option name or alias")
            if option.type != "enum" and option.type not in CPP_TYPES:
                fail(path, number, "unknown type %r" % option.type)
            if option.type == "enum":
                if len(option.values) != 4 or option.values[0] != "NONE":
                    fail(path, number, "an enumerated option has four value names, the first NONE")
                for value in option.values:
                    if value != value.upper() or not NAME.match(value):
                        fail(path, number, "value names are upper case: %r" % value)
                if option.default not in option.values:
                    fail(path, number, "default %r is not a value name" % option.default)
            cpp_default(option, path)
            options.append(option)
    keys = [k for o in options for k in o.keys]
    duplicates = sorted({k for k in keys if keys.count(k) > 1})
    if duplicates:
        sys.exit("%s: keys used twice: %s" % (path, ", ".join(duplicates)))
    for reserved in ("h", "help", "allowDuplicateParameters", "parameterSets"):
        if reserved in keys:
            sys.exit("%s: %r is reserved" % (path, reserved))
    return options


def cpp_string(text):
    out = ['"']
    for byte in text.encode("utf-8"):
        c = chr(byte)
        if c in '"\\':
            out.append("\\" + c)
        elif 32 <= byte < 127 and c != "?":
            out.append(c)
        else:
            out.append("\\%03o" % byte)
    out.append('"')
    return "".join(out)


def cpp_default(option, path):
    """The field's default as a C++ initialiser, parsed from the help's default text."""
    text = option.default
    try:
        if option.type == "bool":
            if text not in ("true", "false"):
                raise ValueError
            return text
        if option.type == "int":
            return str(int(text))
        if option.type == "float":
            return repr(float(text)) + "f"
        if option.type == "double":
            return repr(float(text))
        if option.type == "string":
            return cpp_string(text)
        if option.type == "list-int":
            if not (text.startswith("{") and text.endswith("}")):
                raise ValueError
            inner = text[1:-1].strip()
            return "{" + ", ".join(str(int(v)) for v in inner.split(",") if inner) + "}"
        if option.type == "enum":
            return str(option.values.index(text))
    except ValueError:
        pass
    fail(path, option.line, "default %r does not fit type %s" % (text, option.type))


def write_file(path, text):
    # Always written, so that the build sees the outputs newer than the table.
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


HEADER_NOTE = "// Generated by gen_command_line_options.py from parameters/codegen/command_line_options. Do not edit.\n"


def generate_header(options):
    lines = [
        HEADER_NOTE,
        "#ifndef LUMORIX_PARAMETERS_COMMAND_LINE_OPTIONS_HPP",
        "#define LUMORIX_PARAMETERS_COMMAND_LINE_OPTIONS_HPP",
        "",
        "#include <array>",
        "#include <string>",
        "#include <vector>",
        "",
        "class ParameterParser;",
        "",
        "/// Options of a run that are not configuration of the odometry: input and",
        "/// output paths, visualisation switches, frame limits. Plain record with the",
        "/// defaults of the options table; filled by apply().",
        "struct CommandLineOptions {",
    ]
    for o in options:
        doc = o.description or "(no description)"
        keys = "-" + o.name + (", -" + o.alias if o.alias else "")
        lines.append("    /// %s [%s] (%s)" % (doc, o.default, keys))
        if o.type == "enum":
            lines.append("    /// Index into the value names %s." % ", ".join(o.values))
        lines.append("    %s %s = %s;" % (o.cpp_type, o.name, cpp_default(o, "")))
    lines += [
        "",
        "    /// Number of options (fields above) and of keys (names and aliases).",
        "    static constexpr int OPTION_COUNT = %d;" % len(options),
        "    static constexpr int KEY_COUNT = %d;" % sum(len(o.keys) for o in options),
        "",
        "    /// Assigns every option whose name or alias the parser holds, in table",
        "    /// order, the name before the alias (so a given alias wins over a given",
        "    /// name). Enumerated values match in any letter case; an unknown one",
        "    /// throws std::invalid_argument \"Unknown parameter for <key>: <VALUE>\".",
        "    /// Conversion errors of the parser propagate. Options not given keep",
        "    /// their values.",
        "    void apply(ParameterParser &parser);",
        "",
        "    /// One help row per option, in table order: {name, alias (empty when",
        "    /// none), default text, description}. Built on first use; lives until exit.",
        "    static const std::vector<std::array<std::string, 4>> &helpRows();",
        "};",
        "",
        "#endif",
        "",
    ]
    return "\n".join(lines)


def generate_source(options, salt):
    lines = [
        HEADER_NOTE,
        '#include "parameters/command_line_options.hpp"',
        "",
        "#include <stdexcept>",
        "",
        '#include "parameters/key_digest.hpp"',
        '#include "parameters/parameter_parser.hpp"',
        '#include "util/string.hpp"',
        "",
        "namespace {",
        "",
        "// Option keys, in apply order (each option's name, then its alias).",
        "const KeyDigest kKeys[%d] = {" % sum(len(o.keys) for o in options),
    ]
    key_index = {}
    for o in options:
        for k in o.keys:
            key_index[k] = len(key_index)
            lines.append("    %s,  // %d" % (cpp_digest_literal(parameter_digest(k, salt)), key_index[k]))
    lines.append("};")
    lines.append("")
    enums = [o for o in options if o.type == "enum"]
    for o in enums:
        lines.append("const KeyDigest k%sValues[4] = {" % (o.name[0].upper() + o.name[1:]))
        for v in o.values:
            lines.append("    %s," % cpp_digest_literal(parameter_digest(v, salt)))
        lines.append("};")
        lines.append("")
    lines += [
        "/// The index of the upper-cased value among the value names, first match.",
        "int enumeratedValue(ParameterParser &parser, const KeyDigest &key, const KeyDigest (&values)[4]) {",
        "    const std::string value = util::toUpper(parser.getByDigest<std::string>(key));",
        "    for (int i = 0; i < 4; ++i) {",
        "        if (ParameterParser::digestEquals(values[i], value)) return i;",
        "    }",
        '    throw std::invalid_argument("Unknown parameter for " + *parser.nameOfDigest(key) + ": " + value);',
        "}",
        "",
        "}  // namespace",
        "",
        "void CommandLineOptions::apply(ParameterParser &parser) {",
    ]
    for o in options:
        for k in o.keys:
            i = key_index[k]
            if o.type == "enum":
                value = "enumeratedValue(parser, kKeys[%d], k%sValues)" % (i, o.name[0].upper() + o.name[1:])
            else:
                value = "parser.getByDigest<%s>(kKeys[%d])" % (o.cpp_type, i)
            lines.append("    if (parser.hasDigest(kKeys[%d])) %s = %s;" % (i, o.name, value))
    lines += [
        "}",
        "",
        "const std::vector<std::array<std::string, 4>> &CommandLineOptions::helpRows() {",
        "    static const std::vector<std::array<std::string, 4>> rows = {",
    ]
    for o in options:
        lines.append("        {%s, %s, %s, %s}," % tuple(cpp_string(t) for t in (o.name, o.alias, o.default, o.description)))
    lines += ["    };", "    return rows;", "}", ""]
    return "\n".join(lines)


def test_value(option, variant):
    """A non-default (text, C++ expected value) pair for an option."""
    t = option.type
    if t == "bool":
        return ("false", "false") if option.default == "true" else ("true", "true")
    if t == "int":
        value = 1000 + 7 * variant
        return (str(value), str(value))
    if t == "float":
        return ("%.1f" % (2.5 + variant), "%.1ff" % (2.5 + variant))
    if t == "double":
        return ("%.2f" % (0.25 + variant), "%.2f" % (0.25 + variant))
    if t == "string":
        text = "path/%s %d,x=y" % (option.name, variant)
        return (text, cpp_string(text))
    if t == "list-int":
        return ("640,%d" % (480 + variant), "(std::vector<int>{640, %d})" % (480 + variant))
    if t == "enum":
        index = 1 + variant % 3
        return (option.values[index].lower(), str(index))
    raise AssertionError(t)


def generate_test(options, salt):
    lines = [
        HEADER_NOTE,
        '#include "parameters/command_line_options.hpp"',
        "",
        "#include <gtest/gtest.h>",
        "",
        '#include "parameters/key_digest.hpp"',
        '#include "parameters/parameter_parser.hpp"',
        "",
        "namespace {",
        "",
        "// The generator's digests (Python hashlib) equal the run-time digests.",
        "TEST(CommandLineOptionsGenerated, PythonDigestsEqualRunTimeDigests) {",
        "    const std::pair<const char *, const char *> expected[] = {",
    ]
    names = [k for o in options for k in o.keys] + [v for o in options for v in o.values]
    for n in names:
        lines.append("        {%s, \"%s\"}," % (cpp_string(n), parameter_digest(n, salt).hex()))
    lines += [
        "    };",
        "    for (const auto &[name, hex] : expected) EXPECT_EQ(digestToHex(parameterDigest(name)), hex) << name;",
        "}",
        "",
        "// Every key of every option, given alone, sets its field to a non-default",
        "// value and is read by apply (nothing left for checkUnused).",
        "TEST(CommandLineOptionsGenerated, EveryKeySetsItsField) {",
    ]
    for o in options:
        for variant, k in enumerate(o.keys):
            text, expected = test_value(o, variant)
            lines += [
                "    {",
                "        ParameterParser parser;",
                "        parser.set(%s, %s);" % (cpp_string(k), cpp_string(text)),
                "        CommandLineOptions options;",
                "        options.apply(parser);",
                "        EXPECT_EQ(options.%s, %s) << \"-%s=%s\";" % (o.name, expected, k, text.replace('"', '\\"')),
                "        EXPECT_NO_THROW(parser.checkUnused()) << \"-%s\";" % k,
                "    }",
            ]
    lines += ["}", "", "}  // namespace", ""]
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--table", required=True)
    ap.add_argument("--salt", required=True)
    ap.add_argument("--out-dir", required=True)
    args = ap.parse_args()
    check_salt(args.salt)
    options = read_table(args.table)
    out = args.out_dir
    write_file(os.path.join(out, "parameters", "command_line_options.hpp"), generate_header(options))
    write_file(os.path.join(out, "command_line_options_generated.cpp"), generate_source(options, args.salt))
    write_file(os.path.join(out, "command_line_options_generated_test.cpp"), generate_test(options, args.salt))


if __name__ == "__main__":
    main()
