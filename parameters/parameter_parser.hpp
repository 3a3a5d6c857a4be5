#ifndef LUMORIX_PARAMETERS_PARAMETER_PARSER_HPP
#define LUMORIX_PARAMETERS_PARAMETER_PARSER_HPP

// One parsed parameter source: command-line style arguments, a JSON document
// of string values, or a YAML document.
//
// A parser is short-lived: make it empty, fill it from one source (or with
// set), let one or two key tables read it (odometry::Parameters::apply,
// CommandLineOptions::apply), call checkUnused, destroy it. Values stay text
// (or YAML nodes) until a getter converts them to the type of the field that
// receives them. Every getter records the key as read; checkUnused refuses the
// source when a given key was never read, so that a misspelt key cannot pass
// silently. Generated key tables hold no names: they ask for keys by their
// salted digest (parameters/key_digest.hpp).
//
// Errors are exceptions and leave the parser in a partial state; callers
// abandon it. Not thread-safe: one parser belongs to one thread.

#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "parameters/key_digest.hpp"

class ParameterParser {
public:
    ParameterParser();
    virtual ~ParameterParser();
    ParameterParser(const ParameterParser &) = delete;
    ParameterParser &operator=(const ParameterParser &) = delete;

    /// Stores the arguments argv[1] .. argv[argc - 1], each "-key=value" or
    /// "-key" (any number of leading dashes; the value may contain further
    /// "="; "-key" alone gives the empty value). An argument without a leading
    /// dash, or made of dashes only, throws std::runtime_error
    /// "invalid parameter <argument>". Repeated keys: see set().
    void parseCommandLine(int argc, char **argv);

    /// Stores the entries of one JSON object whose values are all strings (in
    /// sorted key order). A top-level null or empty array stores nothing. Any
    /// other non-object document throws std::invalid_argument "invalid JSON
    /// parameter document: expected an object of string values, got <type>";
    /// a value that is not a string throws std::invalid_argument "value of key
    /// <key> is not a string: <value>", where <value> is the text of a number,
    /// boolean or null and the type name ("array", "object") of anything else.
    /// Both store nothing. Malformed text throws nlohmann-json's exceptions:
    /// nlohmann::json::parse_error for a syntax error, nlohmann::json::out_of_range
    /// for a number beyond the range of double (both derive from
    /// nlohmann::json::exception). Text after the first value is not read.
    void parseJson(std::istream &in);

    /// Stores the top-level entries of one YAML document; list values stay
    /// nodes until read. A key given twice keeps its last value. A scalar or
    /// empty document stores nothing; syntax errors and a top-level list throw
    /// yaml-cpp's exceptions. A NUL byte in the text (never YAML) throws
    /// std::invalid_argument "embedded null character in the YAML document at
    /// line <line>, column <column>" (the first one's, counted from 1) and
    /// stores nothing; a NUL written as an escape ("\0") is a string value's
    /// own, refused when read (see get).
    void parseYaml(std::istream &in);

    /// Stores one text value. The key "allowDuplicateParameters" with the
    /// empty value or "true" is not stored: it allows later set calls to
    /// repeat keys (the last value wins). Otherwise a repeated key throws
    /// std::invalid_argument "Got parameter `-<key>` multiple times.".
    void set(const std::string &key, const std::string &value);

    /// True when the key is given (a YAML null value counts as given).
    bool has(const std::string &name) const;

    /// The value of a given key converted to T, and records the key as read.
    /// T is int, unsigned int, float, double, bool, std::string,
    /// std::vector<int>, std::vector<double> or std::vector<std::string>.
    /// Text values: numbers by std::stoi/stof/stod (leading spaces skipped,
    /// trailing text ignored; unsigned reads as int, so "-1" gives 4294967295);
    /// booleans only "" and "true" (true) or "false"; lists split at ",".
    /// A text that does not convert throws std::invalid_argument
    /// "invalid <type> value for <name>: <text>" (lists:
    /// "invalid <type> value for std::vector<<name>>: <text>").
    /// YAML values convert by yaml-cpp's rules; a scalar they refuse throws
    /// std::invalid_argument "invalid <type> value for <name>: <text>"; a value
    /// that is not a list throws std::invalid_argument "Failed to parse node
    /// `<node>` as vector. Are square brackets missing?". A YAML value (or list
    /// element) with an explicit core-schema tag ("!!bool", "!!int", "!!float",
    /// "!!str") is read only as a fitting type: a bool as bool, an int as any
    /// number, a float as float or double, a str as a string; any other read
    /// throws std::invalid_argument "invalid <type> value for <name>: <text>
    /// (given as <kind>)". A key not given throws
    /// std::runtime_error "key <name> not found". Text wins over YAML.
    /// A string (or string list element) holding a NUL character throws
    /// std::invalid_argument "invalid string value for <name>: embedded null
    /// character".
    template <class T>
    T get(const std::string &name);

    /// The key as the user wrote it whose digest this is, or null. The
    /// pointer stays valid for the parser's life.
    const std::string *nameOfDigest(const KeyDigest &digest) const;

    /// True when a given key has this digest.
    bool hasDigest(const KeyDigest &digest) const;

    /// get<T> of the given key with this digest. A digest that no given key
    /// has throws std::runtime_error (callers ask hasDigest first).
    template <class T>
    T getByDigest(const KeyDigest &digest);

    /// True when parameterDigest(name) equals `digest` on all 32 bytes. Used by
    /// the key tables to recognise parameter-set names and enumerated values.
    static bool digestEquals(const KeyDigest &digest, const std::string &name);

    /// The given keys never read, in byte-wise order.
    std::set<std::string> unusedParameters() const;

    /// Throws std::runtime_error "invalid parameter(s): a b ..." when some
    /// given key was never read. Does not change the parser.
    virtual void checkUnused();

    /// When `name` is given: prints "Lumorix WARN: the '<name>' parameter is
    /// deprecated" (followed by ": <note>" when the note is not empty) on
    /// standard error and records the key as read without reading its value.
    void warnDeprecated(const std::string &name, const std::string &note);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The nine value types; defined in parameter_parser.cpp.
template <>
int ParameterParser::get<int>(const std::string &name);
template <>
unsigned int ParameterParser::get<unsigned int>(const std::string &name);
template <>
float ParameterParser::get<float>(const std::string &name);
template <>
double ParameterParser::get<double>(const std::string &name);
template <>
bool ParameterParser::get<bool>(const std::string &name);
template <>
std::string ParameterParser::get<std::string>(const std::string &name);
template <>
std::vector<int> ParameterParser::get<std::vector<int>>(const std::string &name);
template <>
std::vector<double> ParameterParser::get<std::vector<double>>(const std::string &name);
template <>
std::vector<std::string> ParameterParser::get<std::vector<std::string>>(const std::string &name);
extern template int ParameterParser::getByDigest<int>(const KeyDigest &digest);
extern template unsigned int ParameterParser::getByDigest<unsigned int>(const KeyDigest &digest);
extern template float ParameterParser::getByDigest<float>(const KeyDigest &digest);
extern template double ParameterParser::getByDigest<double>(const KeyDigest &digest);
extern template bool ParameterParser::getByDigest<bool>(const KeyDigest &digest);
extern template std::string ParameterParser::getByDigest<std::string>(const KeyDigest &digest);
extern template std::vector<int> ParameterParser::getByDigest<std::vector<int>>(const KeyDigest &digest);
extern template std::vector<double> ParameterParser::getByDigest<std::vector<double>>(const KeyDigest &digest);
extern template std::vector<std::string> ParameterParser::getByDigest<std::vector<std::string>>(const KeyDigest &digest);

#endif
