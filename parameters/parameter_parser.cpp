#include "parameters/parameter_parser.hpp"

#include <algorithm>
#include <istream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "util/checked.hpp"
#include "util/logging.hpp"
#include "util/split_list.hpp"
#include "util/string.hpp"

// YAML values are held as a plain std::map of node handles rather than as a
// yaml-cpp map node: a yaml-cpp map grows placeholder entries on lookup and its
// assignment operator rebinds shared node references, neither of which a
// reader of untrusted documents wants.
struct ParameterParser::Impl {
    std::map<std::string, YAML::Node> yamlParameters;
    std::unordered_map<KeyDigest, std::string, KeyDigestHash> namesByDigest;
    std::map<std::string, std::string> stringParameters;
    std::set<std::string> readParameters;
    bool allowDuplicates = false;

    template <class T, class Convert>
    T lookup(const std::string &name, const char *typeWord, bool isList, const Convert &convert);
};

namespace {

/// A YAML node as text for messages: a scalar's text, "null" for a null node,
/// and the flow form of a list or map.
std::string nodeText(const YAML::Node &node) {
    if (node.IsScalar()) return node.Scalar();
    if (node.IsNull() || !node.IsDefined()) return "null";
    YAML::Emitter emitter;
    emitter << YAML::Flow << node;
    return emitter.c_str();
}

/// A refused JSON value for messages: the text of a number, boolean or null
/// (at most some 25 characters) and only the type name of an array or object.
/// Arrays and objects can be arbitrarily large and deep, and dump() recurses
/// once per level: a few tens of thousands of brackets would exhaust the stack.
std::string jsonValueText(const nlohmann::json &value) {
    return value.is_structured() ? value.type_name() : value.dump();
}

bool parseBoolean(const std::string &text) {
    if (text.empty() || text == "true") return true;
    if (text == "false") return false;
    throw std::invalid_argument("not a boolean: " + text);
}

template <class T>
std::vector<T> splitCommas(const std::string &text, T (*convert)(const std::string &)) {
    std::vector<T> out;
    util::splitList(text, out, ',', convert);
    return out;
}

/// The core-schema kind ("bool", "int", "float", "str", ...) of a node that
/// carries an explicit standard tag ("!!int 5"), else empty. Plain and quoted
/// scalars of YAML files carry no such tag.
std::string explicitKind(const YAML::Node &node) {
    static const std::string prefix = "tag:yaml.org,2002:";
    const std::string &tag = node.Tag();
    return tag.compare(0, prefix.size(), prefix) == 0 ? tag.substr(prefix.size()) : std::string();
}

/// Whether a value tagged `kind` may be read as `typeWord`: a boolean only as
/// a boolean, an integer as any number, a float as a floating-point number, a
/// string only as a string. Untagged values are left to the conversion.
bool kindFits(const std::string &kind, const std::string &typeWord) {
    if (kind.empty()) return true;
    if (typeWord == "boolean") return kind == "bool";
    if (typeWord == "integer" || typeWord == "unsigned" || typeWord == "int") return kind == "int";
    if (typeWord == "float" || typeWord == "double") return kind == "int" || kind == "float";
    if (typeWord == "string") return kind == "str";
    return true;
}

/// String values end up as C strings (file names, command lines): a NUL
/// inside one ("\0" or "\x00" in quoted YAML, "\u0000" in JSON) would cut it
/// short there, so that "map.bin\0.tmp" wrote "map.bin".
void refuseNullCharacter(const std::string &shownName, const std::string &value) {
    if (value.find('\0') == std::string::npos) return;
    throw std::invalid_argument(
        util::escapeInvalidUtf8("invalid string value for " + shownName + ": embedded null character"));
}

/// yaml-cpp misreads a NUL byte in a document: leading bytes 0 make it take
/// the text for UTF-16 or UTF-32 (the document then reads as one scalar and
/// sets nothing), one after a backslash is an unknown escape that does not
/// show the character. No YAML text holds one: it is refused where it is.
void refuseNullByte(const std::string &text) {
    const std::size_t at = text.find('\0');
    if (at == std::string::npos) return;
    const std::size_t lineStart = text.rfind('\n', at);
    const std::size_t line = 1 + std::size_t(std::count(text.begin(), text.begin() + long(at), '\n'));
    const std::size_t column = lineStart == std::string::npos ? at + 1 : at - lineStart;
    throw std::invalid_argument("embedded null character in the YAML document at line " + std::to_string(line) +
                                ", column " + std::to_string(column));
}

int toInt(const std::string &text) { return util::stoi(text); }
double toDouble(const std::string &text) { return util::stod(text); }
std::string toString(const std::string &text) { return text; }

}  // namespace

template <class T, class Convert>
T ParameterParser::Impl::lookup(const std::string &name, const char *typeWord, bool isList, const Convert &convert) {
    const auto text = stringParameters.find(name);
    if (text != stringParameters.end()) {
        readParameters.insert(name);
        try {
            return convert(text->second);
        } catch (const std::logic_error &) {
            const std::string shownName = isList ? "std::vector<" + name + ">" : name;
            throw std::invalid_argument(util::escapeInvalidUtf8(std::string("invalid ") + typeWord + " value for " +
                                                                shownName + ": " + text->second));
        }
    }
    const auto node = yamlParameters.find(name);
    if (node == yamlParameters.end()) throw std::runtime_error(util::escapeInvalidUtf8("key " + name + " not found"));
    readParameters.insert(name);
    const std::string shownName = isList ? "std::vector<" + name + ">" : name;
    // Values tagged with their kind (the Python module writes every value so)
    // are refused when the kind does not fit the field, naming the key.
    const auto refuseKind = [&](const YAML::Node &value, const std::string &kind) {
        throw std::invalid_argument(util::escapeInvalidUtf8(std::string("invalid ") + typeWord + " value for " +
                                                            shownName + ": " + nodeText(value) + " (given as " +
                                                            kind + ")"));
    };
    if (!isList) {
        const std::string kind = explicitKind(node->second);
        if (!kindFits(kind, typeWord)) refuseKind(node->second, kind);
        try {
            return node->second.as<T>();
        } catch (const YAML::Exception &) {
            // yaml-cpp's "bad conversion" names no key.
            throw std::invalid_argument(util::escapeInvalidUtf8(std::string("invalid ") + typeWord + " value for " +
                                                                name + ": " + nodeText(node->second)));
        }
    }
    if (node->second.IsSequence()) {
        for (const YAML::Node &element : node->second) {
            const std::string kind = explicitKind(element);
            if (!kindFits(kind, typeWord)) refuseKind(element, kind);
        }
    }
    try {
        return node->second.as<T>();
    } catch (const std::exception &) {
        throw std::invalid_argument(util::escapeInvalidUtf8("Failed to parse node `" + nodeText(node->second) +
                                                            "` as vector. Are square brackets missing?"));
    }
}

ParameterParser::ParameterParser() : impl_(std::make_unique<Impl>()) {}

ParameterParser::~ParameterParser() = default;

void ParameterParser::parseCommandLine(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const std::size_t dashes = argument.find_first_not_of('-');
        // No leading dash, only dashes, or an empty key ("-=1"): nothing to store.
        if (dashes == 0 || dashes == std::string::npos || argument[dashes] == '=') {
            throw std::runtime_error(util::escapeInvalidUtf8("invalid parameter " + argument));
        }
        const std::string rest = argument.substr(dashes);
        const std::size_t equals = rest.find('=');
        if (equals == std::string::npos) {
            set(rest, "");
        } else {
            set(rest.substr(0, equals), rest.substr(equals + 1));
        }
    }
}

void ParameterParser::parseJson(std::istream &in) {
    nlohmann::json document;
    in >> document;
    if (document.is_null() || (document.is_array() && document.empty())) return;
    if (!document.is_object()) {
        throw std::invalid_argument(std::string("invalid JSON parameter document: expected an object of "
                                                "string values, got ") +
                                    document.type_name());
    }
    // Check every value before storing any, so that a refused document leaves nothing behind.
    for (const auto &entry : document.items()) {
        if (!entry.value().is_string()) {
            throw std::invalid_argument(util::escapeInvalidUtf8("value of key " + entry.key() + " is not a string: " +
                                                                jsonValueText(entry.value())));
        }
    }
    for (const auto &entry : document.items()) set(entry.key(), entry.value().get<std::string>());
}

void ParameterParser::parseYaml(std::istream &in) {
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    refuseNullByte(text);
    const YAML::Node document = YAML::Load(text);
    // Iterating a scalar or null document yields nothing; iterating a list
    // yields invalid keys, whose conversion throws yaml-cpp's InvalidNode.
    for (auto entry = document.begin(); entry != document.end(); ++entry) {
        const std::string key = entry->first.as<std::string>();
        // Erase and re-insert rather than assign: assigning to a yaml-cpp node
        // would rebind the node that the earlier value still shares.
        impl_->yamlParameters.erase(key);
        impl_->yamlParameters.emplace(key, entry->second);
        impl_->namesByDigest[parameterDigest(key)] = key;
    }
}

void ParameterParser::set(const std::string &key, const std::string &value) {
    if (key == "allowDuplicateParameters" && (value.empty() || value == "true")) {
        impl_->allowDuplicates = true;
        return;
    }
    if (!impl_->allowDuplicates && impl_->stringParameters.count(key) > 0) {
        throw std::invalid_argument(util::escapeInvalidUtf8("Got parameter `-" + key + "` multiple times."));
    }
    impl_->stringParameters[key] = value;
    impl_->namesByDigest[parameterDigest(key)] = key;
}

bool ParameterParser::has(const std::string &name) const {
    return impl_->stringParameters.count(name) > 0 || impl_->yamlParameters.count(name) > 0;
}

template <>
int ParameterParser::get<int>(const std::string &name) {
    return impl_->lookup<int>(name, "integer", false, toInt);
}

template <>
unsigned int ParameterParser::get<unsigned int>(const std::string &name) {
    // Read as a signed integer and reinterpreted: "-1" gives 4294967295, and
    // values above 2147483647 are refused. Stored command lines rely on "-1".
    return impl_->lookup<unsigned int>(name, "unsigned", false,
                                       [](const std::string &text) { return static_cast<unsigned int>(toInt(text)); });
}

template <>
float ParameterParser::get<float>(const std::string &name) {
    return impl_->lookup<float>(name, "float", false, [](const std::string &text) { return util::stof(text); });
}

template <>
double ParameterParser::get<double>(const std::string &name) {
    return impl_->lookup<double>(name, "double", false, toDouble);
}

template <>
bool ParameterParser::get<bool>(const std::string &name) {
    return impl_->lookup<bool>(name, "boolean", false, parseBoolean);
}

template <>
std::string ParameterParser::get<std::string>(const std::string &name) {
    std::string value = impl_->lookup<std::string>(name, "string", false, toString);
    refuseNullCharacter(name, value);
    return value;
}

template <>
std::vector<int> ParameterParser::get<std::vector<int>>(const std::string &name) {
    return impl_->lookup<std::vector<int>>(name, "int", true,
                                           [](const std::string &text) { return splitCommas<int>(text, toInt); });
}

template <>
std::vector<double> ParameterParser::get<std::vector<double>>(const std::string &name) {
    return impl_->lookup<std::vector<double>>(
        name, "double", true, [](const std::string &text) { return splitCommas<double>(text, toDouble); });
}

template <>
std::vector<std::string> ParameterParser::get<std::vector<std::string>>(const std::string &name) {
    std::vector<std::string> values = impl_->lookup<std::vector<std::string>>(
        name, "string", true, [](const std::string &text) { return splitCommas<std::string>(text, toString); });
    for (const std::string &value : values) refuseNullCharacter("std::vector<" + name + ">", value);
    return values;
}

const std::string *ParameterParser::nameOfDigest(const KeyDigest &digest) const {
    const auto found = impl_->namesByDigest.find(digest);
    return found == impl_->namesByDigest.end() ? nullptr : &found->second;
}

bool ParameterParser::hasDigest(const KeyDigest &digest) const {
    const std::string *name = nameOfDigest(digest);
    return name != nullptr && has(*name);
}

template <class T>
T ParameterParser::getByDigest(const KeyDigest &digest) {
    const std::string *name = nameOfDigest(digest);
    if (name == nullptr) throw std::runtime_error("key with digest " + digestToHex(digest) + " not found");
    return get<T>(*name);
}

template int ParameterParser::getByDigest<int>(const KeyDigest &);
template unsigned int ParameterParser::getByDigest<unsigned int>(const KeyDigest &);
template float ParameterParser::getByDigest<float>(const KeyDigest &);
template double ParameterParser::getByDigest<double>(const KeyDigest &);
template bool ParameterParser::getByDigest<bool>(const KeyDigest &);
template std::string ParameterParser::getByDigest<std::string>(const KeyDigest &);
template std::vector<int> ParameterParser::getByDigest<std::vector<int>>(const KeyDigest &);
template std::vector<double> ParameterParser::getByDigest<std::vector<double>>(const KeyDigest &);
template std::vector<std::string> ParameterParser::getByDigest<std::vector<std::string>>(const KeyDigest &);

bool ParameterParser::digestEquals(const KeyDigest &digest, const std::string &name) {
    return parameterDigest(name) == digest;
}

std::set<std::string> ParameterParser::unusedParameters() const {
    std::set<std::string> unused;
    for (const auto &entry : impl_->stringParameters) {
        if (impl_->readParameters.count(entry.first) == 0) unused.insert(entry.first);
    }
    for (const auto &entry : impl_->yamlParameters) {
        if (impl_->readParameters.count(entry.first) == 0) unused.insert(entry.first);
    }
    return unused;
}

void ParameterParser::checkUnused() {
    const std::set<std::string> unused = unusedParameters();
    if (unused.empty()) return;
    std::string message = "invalid parameter(s):";
    for (const std::string &key : unused) message += " " + key;
    // Keys are whatever a document or a command line held.
    throw std::runtime_error(util::escapeInvalidUtf8(message));
}

void ParameterParser::warnDeprecated(const std::string &name, const std::string &note) {
    if (!has(name)) return;
    util::warn("the '%s' parameter is deprecated%s%s", name.c_str(), note.empty() ? "" : ": ", note.c_str());
    impl_->readParameters.insert(name);
}
