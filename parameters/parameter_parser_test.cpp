/*
 * Exercises ParameterParser through its public calls: command-line arguments, set and JSON
 * documents supply text, YAML documents supply nodes, and typed get calls convert either kind on
 * request. A parser remembers its keys, whether repeats are allowed and which keys have been read,
 * so the tests build fresh parsers for separate situations. Order matters within a test: a get
 * marks its key as read even when the conversion throws, and checkUnused then reports the keys
 * still unread. Most error checks compare the complete message, which makes the wording part of
 * the tested behaviour. The closing round-trip test generates typed entries, writes them in three
 * forms and reads each form back with its own parser.
 */
#include "parameters/parameter_parser.hpp"

#include <cstdio>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "parameters/test_support.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::ThrowsMessage;

using parameters_test::Argv;

// The Argv lives only for this call, while the tests read values after it returns, so the parser
// must have taken what it needs by then.
void parseArguments(ParameterParser &parser, std::vector<std::string> arguments) {
    Argv argv(std::move(arguments));
    parser.parseCommandLine(argv.argc(), argv.argv());
}

// The stream is local, so parsing has to be complete before the return; later get calls work from
// what the parser has stored.
void parseYaml(ParameterParser &parser, const std::string &text) {
    std::istringstream in(text);
    parser.parseYaml(in);
}

void parseJson(ParameterParser &parser, const std::string &text) {
    std::istringstream in(text);
    parser.parseJson(in);
}

TEST(ParameterParser, ArgumentSyntax) {
    ParameterParser parser;
    // Leading dashes are dropped whatever their number, and the first '=' ends the key: "-c=x=y"
    // gives key c with value "x=y". A bare "-a" and "---d=" both store an empty value.
    parseArguments(parser, {"-a", "--b=1", "-c=x=y", "---d=", "-e=  7"});
    EXPECT_TRUE(parser.has("a"));
    // A bare option holds empty text, which a boolean read takes as true. The same text is no
    // integer, hence the error below whose message ends right after the colon and space.
    EXPECT_TRUE(parser.get<bool>("a"));
    EXPECT_EQ(parser.get<int>("b"), 1);
    EXPECT_EQ(parser.get<std::string>("c"), "x=y");
    EXPECT_EQ(parser.get<std::string>("d"), "");
    EXPECT_EQ(parser.get<int>("e"), 7);
    // Keys are stored without their dashes, so a lookup must leave them out too.
    EXPECT_FALSE(parser.has("-a"));
    EXPECT_THAT([&] { parser.get<int>("a"); }, ThrowsMessage<std::invalid_argument>("invalid integer value for a: "));

    // --a=1 and -a=1 are the same key.
    ParameterParser twoDashes;
    parseArguments(twoDashes, {"--a=1"});
    EXPECT_EQ(twoDashes.get<int>("a"), 1);

    // An argument needs a dash and at least one key character before any '='. The valid "-ok" in
    // front shows that a bare option does not take the following word as its value: "x" is refused
    // rather than assigned to ok.
    for (const std::string bad : {"a=1", "-", "--", "---", "-=1", "x"}) {
        ParameterParser p;
        EXPECT_THAT([&] { parseArguments(p, {"-ok", bad}); },
                    ThrowsMessage<std::runtime_error>("invalid parameter " + bad))
            << bad;
    }
}

TEST(ParameterParser, DuplicateArguments) {
    {
        ParameterParser parser;
        // The message writes the key with a single dash, however it was spelled in the argument.
        EXPECT_THAT([&] { parseArguments(parser, {"-a=1", "-a=2"}); },
                    ThrowsMessage<std::invalid_argument>("Got parameter `-a` multiple times."));
    }
    {
        ParameterParser parser;
        // The bare switch turns on "last value wins", so a ends as 2. It is consumed rather than
        // stored, which is why has denies it and checkUnused passes once a has been read.
        parseArguments(parser, {"-allowDuplicateParameters", "-a=1", "-a=2"});
        EXPECT_EQ(parser.get<int>("a"), 2);
        EXPECT_FALSE(parser.has("allowDuplicateParameters"));
        EXPECT_NO_THROW(parser.checkUnused());
    }
    {
        ParameterParser parser;
        // The explicit "=true" form acts like the bare switch, and "--a=3" replaces "-a=1" because
        // both name key a.
        parseArguments(parser, {"-allowDuplicateParameters=true", "-a=1", "--a=3"});
        EXPECT_EQ(parser.get<int>("a"), 3);
    }
    {
        // The switch affects only later arguments.
        ParameterParser parser;
        EXPECT_THAT([&] { parseArguments(parser, {"-a=1", "-a=2", "-allowDuplicateParameters"}); },
                    ThrowsMessage<std::invalid_argument>("Got parameter `-a` multiple times."));
    }
    {
        // Any other value is an ordinary key, reported unless something reads it.
        ParameterParser parser;
        parseArguments(parser, {"-allowDuplicateParameters=false"});
        EXPECT_TRUE(parser.has("allowDuplicateParameters"));
        EXPECT_THAT([&] { parser.checkUnused(); },
                    ThrowsMessage<std::runtime_error>("invalid parameter(s): allowDuplicateParameters"));
        // The "=false" argument was stored as an ordinary key, so setting it again meets the same
        // duplicate rule as any other key.
        EXPECT_THAT([&] { parser.set("allowDuplicateParameters", "no"); },
                    ThrowsMessage<std::invalid_argument>("Got parameter `-allowDuplicateParameters` multiple times."));
    }
}

// Values given as text stay unconverted until a get names the type, so one key can be read as
// several types. The numeric reads skip leading spaces and, for "12abc", stop at the first
// character that does not belong to the number.
TEST(ParameterParser, TextConverters) {
    ParameterParser parser;
    parser.set("i", "12abc");
    parser.set("big", "3000000000");
    parser.set("neg", "-1");
    parser.set("space", "  -42");
    parser.set("f", "2.5e3");
    parser.set("d", "0.1");
    parser.set("t", "true");
    parser.set("empty", "");
    parser.set("false", "false");
    parser.set("words", "a, b");
    EXPECT_EQ(parser.get<int>("i"), 12);
    EXPECT_EQ(parser.get<int>("space"), -42);
    // Text "-1" wraps modulo 2^32 to 4294967295 when read as unsigned. YAML input behaves
    // differently and refuses it, see YamlValues.
    EXPECT_EQ(parser.get<unsigned int>("neg"), 4294967295u);
    EXPECT_EQ(parser.get<int>("neg"), -1);
    EXPECT_EQ(parser.get<float>("f"), 2500.0f);
    // Exact comparison works because the text and the literal 0.1 both convert to the nearest
    // double.
    EXPECT_EQ(parser.get<double>("d"), 0.1);
    EXPECT_TRUE(parser.get<bool>("t"));
    // Empty text has to mean true, since that is what a bare option such as "-t" stores.
    EXPECT_TRUE(parser.get<bool>("empty"));
    EXPECT_FALSE(parser.get<bool>("false"));
    EXPECT_EQ(parser.get<std::string>("words"), "a, b");

    // The target type is a template argument of get, so each row carries it inside a callable. The
    // callable takes the parser as an argument, which lets every row run on a new one.
    struct Case {
        std::string value;
        std::function<void(ParameterParser &)> read;
        std::string message;
    };
    // The unsigned read refuses 3000000000 although it would fit in 32 unsigned bits: text above
    // 2147483647 fails for both integer types. 1e60 exceeds the float range of about 3.4e38.
    // Booleans are case-sensitive and do not accept "1" or "yes". A list error quotes the whole
    // text, not the element that failed.
    const std::vector<Case> failures = {
        {"3000000000", [](ParameterParser &p) { p.get<int>("k"); }, "invalid integer value for k: 3000000000"},
        {"3000000000", [](ParameterParser &p) { p.get<unsigned int>("k"); }, "invalid unsigned value for k: 3000000000"},
        {"abc", [](ParameterParser &p) { p.get<int>("k"); }, "invalid integer value for k: abc"},
        {"x1", [](ParameterParser &p) { p.get<float>("k"); }, "invalid float value for k: x1"},
        {"1e60", [](ParameterParser &p) { p.get<float>("k"); }, "invalid float value for k: 1e60"},
        {"", [](ParameterParser &p) { p.get<double>("k"); }, "invalid double value for k: "},
        {"True", [](ParameterParser &p) { p.get<bool>("k"); }, "invalid boolean value for k: True"},
        {"1", [](ParameterParser &p) { p.get<bool>("k"); }, "invalid boolean value for k: 1"},
        {"yes", [](ParameterParser &p) { p.get<bool>("k"); }, "invalid boolean value for k: yes"},
        {"1,,2", [](ParameterParser &p) { p.get<std::vector<int>>("k"); }, "invalid int value for std::vector<k>: 1,,2"},
        {"1,x", [](ParameterParser &p) { p.get<std::vector<double>>("k"); },
         "invalid double value for std::vector<k>: 1,x"},
    };
    // Every row stores under the key k, so a shared parser would stop at the second row with the
    // duplicate error.
    for (const Case &c : failures) {
        ParameterParser p;
        p.set("k", c.value);
        EXPECT_THAT([&] { c.read(p); }, ThrowsMessage<std::invalid_argument>(c.message));
        // The key counts as read even though its conversion failed.
        EXPECT_THAT(p.unusedParameters(), IsEmpty());
    }
}

// Text is split at commas and each piece is converted separately. Empty text gives an empty list,
// and a trailing comma adds no last element, but a gap in the middle is kept as an empty piece.
TEST(ParameterParser, ListsFromText) {
    ParameterParser parser;
    parser.set("three", "1,2,3");
    parser.set("none", "");
    parser.set("trailing", "1,2,");
    parser.set("gap", "1,,2");
    parser.set("doubles", "0.5, -1e-3");
    EXPECT_THAT(parser.get<std::vector<int>>("three"), ElementsAre(1, 2, 3));
    EXPECT_THAT(parser.get<std::vector<int>>("none"), IsEmpty());
    EXPECT_THAT(parser.get<std::vector<std::string>>("none"), IsEmpty());
    EXPECT_THAT(parser.get<std::vector<int>>("trailing"), ElementsAre(1, 2));
    // The gap is a valid empty string here, while the same text "1,,2" fails as a list of int in
    // TextConverters.
    EXPECT_THAT(parser.get<std::vector<std::string>>("gap"), ElementsAre("1", "", "2"));
    EXPECT_THAT(parser.get<std::vector<double>>("doubles"), ElementsAre(0.5, -1e-3));
    // Splitting does not trim: the second string keeps its leading space, which the numeric read
    // above skips.
    EXPECT_THAT(parser.get<std::vector<std::string>>("doubles"), ElementsAre("0.5", " -1e-3"));
}

TEST(ParameterParser, YamlValues) {
    ParameterParser parser;
    // The literals join into one document. In "comma: 1, 2" YAML sees a single scalar, as brackets
    // are missing, and "nothing:" has a null value but still counts as a present key.
    parseYaml(parser,
              "list: [1, 2]\n"
              "comma: 1, 2\n"
              "nothing:\n"
              "neg: -1\n"
              "word: hello\n"
              "strings: [a, 'b c']\n"
              "flag: yes\n"
              "f: 0.25\n"
              "bad: [1, x]\n");
    EXPECT_THAT(parser.get<std::vector<int>>("list"), ElementsAre(1, 2));
    // The same node can be converted again with another element type, so an integer list also
    // reads as doubles.
    EXPECT_THAT(parser.get<std::vector<double>>("list"), ElementsAre(1.0, 2.0));
    // Comma splitting belongs to text values. A YAML scalar is never split into a list here,
    // although the same characters given through set would read as two integers.
    EXPECT_THAT([&] { parser.get<std::vector<int>>("comma"); },
                ThrowsMessage<std::invalid_argument>("Failed to parse node `1, 2` as vector. Are square brackets missing?"));
    EXPECT_EQ(parser.get<std::string>("comma"), "1, 2");
    EXPECT_TRUE(parser.has("nothing"));
    EXPECT_EQ(parser.get<std::string>("nothing"), "null");
    EXPECT_THAT([&] { parser.get<std::vector<double>>("nothing"); },
                ThrowsMessage<std::invalid_argument>("Failed to parse node `null` as vector. Are square brackets missing?"));
    EXPECT_EQ(parser.get<int>("neg"), -1);
    // YAML values follow the YAML library's rules (-1 is no unsigned number
    // there); a value they refuse is named with its key.
    EXPECT_THAT([&] { parser.get<unsigned int>("neg"); },
                ThrowsMessage<std::invalid_argument>("invalid unsigned value for neg: -1"));
    EXPECT_THAT([&] { parser.get<int>("word"); },
                ThrowsMessage<std::invalid_argument>("invalid integer value for word: hello"));
    EXPECT_THAT([&] { parser.get<bool>("word"); },
                ThrowsMessage<std::invalid_argument>("invalid boolean value for word: hello"));
    EXPECT_THAT(parser.get<std::vector<std::string>>("strings"), ElementsAre("a", "b c"));
    // The YAML library accepts "yes" as a boolean, whereas a text value of "yes" is refused.
    EXPECT_TRUE(parser.get<bool>("flag"));
    EXPECT_EQ(parser.get<float>("f"), 0.25f);
    // One unreadable element fails the whole list, and for untagged elements the message shows the
    // complete node.
    EXPECT_THAT([&] { parser.get<std::vector<int>>("bad"); },
                ThrowsMessage<std::invalid_argument>("Failed to parse node `[1, x]` as vector. Are square brackets missing?"));
    // The keys word and bad were read only by calls that threw, and that is enough for them to
    // count as used.
    EXPECT_NO_THROW(parser.checkUnused());
}

TEST(ParameterParser, TaggedYamlValuesMustFitTheField) {
    // Values tagged with their kind ("!!int 1", as the Python module writes
    // them) are read only as a field of a fitting type; untagged ones as before.
    ParameterParser parser;
    // The tags decide, not the look of the value: n holds 12 but is tagged as a string, so a
    // numeric read of it must fail. The last two keys have no tag and serve as the contrast.
    parseYaml(parser,
              "b: !!bool true\n"
              "i: !!int 1\n"
              "f: !!float 0.5\n"
              "s: !!str \"None\"\n"
              "n: !!str \"12\"\n"
              "li: [!!int 640, !!int 480]\n"
              "lf: [!!float 0.5, !!str \"x\"]\n"
              "plain: 1\n"
              "quoted: \"1\"\n");
    EXPECT_TRUE(parser.get<bool>("b"));
    EXPECT_EQ(parser.get<int>("i"), 1);
    EXPECT_EQ(parser.get<double>("i"), 1.0);  // an integer is a number of any kind
    EXPECT_EQ(parser.get<float>("f"), 0.5f);
    EXPECT_EQ(parser.get<std::string>("s"), "None");
    EXPECT_THAT(parser.get<std::vector<int>>("li"), ElementsAre(640, 480));
    EXPECT_THAT(parser.get<std::vector<double>>("li"), ElementsAre(640.0, 480.0));
    // All rows share one parser, which works because a refused read leaves the stored value as it
    // was. The two lf rows show that elements are checked in order against the requested type: int
    // stops at 0.5, while double accepts 0.5 and stops at x. Unlike the untagged list error, the
    // message names that element.
    const struct {
        std::function<void()> read;
        const char *message;
    } refused[] = {
        {[&] { parser.get<bool>("i"); }, "invalid boolean value for i: 1 (given as int)"},
        {[&] { parser.get<int>("b"); }, "invalid integer value for b: true (given as bool)"},
        {[&] { parser.get<double>("b"); }, "invalid double value for b: true (given as bool)"},
        {[&] { parser.get<int>("f"); }, "invalid integer value for f: 0.5 (given as float)"},
        {[&] { parser.get<unsigned int>("n"); }, "invalid unsigned value for n: 12 (given as str)"},
        {[&] { parser.get<std::string>("i"); }, "invalid string value for i: 1 (given as int)"},
        {[&] { parser.get<std::vector<int>>("lf"); }, "invalid int value for std::vector<lf>: 0.5 (given as float)"},
        {[&] { parser.get<std::vector<double>>("lf"); }, "invalid double value for std::vector<lf>: x (given as str)"},
    };
    for (const auto &c : refused) EXPECT_THAT(c.read, ThrowsMessage<std::invalid_argument>(c.message));
    // Untagged scalars keep the YAML library's rules, quoted or not.
    EXPECT_EQ(parser.get<int>("plain"), 1);
    // Without a tag, the scalar 1 reads as an integer and as a string; with "!!int" the string
    // read is refused.
    EXPECT_EQ(parser.get<std::string>("plain"), "1");
    EXPECT_EQ(parser.get<int>("quoted"), 1);
}

TEST(ParameterParser, YamlDocuments) {
    {
        // The last of two equal keys wins (an appended override text takes effect).
        ParameterParser parser;
        // Equal keys inside one YAML document bypass the duplicate error that text input raises.
        // The later list replaces the earlier one whole, giving 2, 3 and not 1, 2, 3.
        parseYaml(parser, "a: 1\nb: [1]\na: 2\nb: [2, 3]\n");
        EXPECT_EQ(parser.get<int>("a"), 2);
        EXPECT_THAT(parser.get<std::vector<int>>("b"), ElementsAre(2, 3));
        EXPECT_THAT(parser.unusedParameters(), IsEmpty());
    }
    // None of these documents holds a map entry, so they parse without error and leave the parser
    // empty.
    for (const std::string empty : {"", "just a scalar", "# only a comment\n", "[]"}) {
        ParameterParser parser;
        EXPECT_NO_THROW(parseYaml(parser, empty)) << empty;
        EXPECT_THAT(parser.unusedParameters(), IsEmpty()) << empty;
    }
    {
        ParameterParser parser;
        // A sequence with elements is refused, in contrast to the empty "[]" accepted above.
        EXPECT_THROW(parseYaml(parser, "- a\n- b\n"), YAML::InvalidNode);
    }
    {
        ParameterParser parser;
        EXPECT_THROW(parseYaml(parser, "a: [1, 2\n"), YAML::ParserException);
    }
    {
        // Looking up absent keys leaves nothing behind.
        ParameterParser parser;
        parseYaml(parser, "a: 1\n");
        EXPECT_FALSE(parser.has("b"));
        // An absent key raises runtime_error, while a present key that cannot be converted raises
        // invalid_argument, so callers can tell the two apart.
        EXPECT_THAT([&] { parser.get<int>("b"); }, ThrowsMessage<std::runtime_error>("key b not found"));
        EXPECT_THAT(parser.unusedParameters(), ElementsAre("a"));
    }
}

TEST(ParameterParser, JsonDocuments) {
    {
        ParameterParser parser;
        // Parsing stops after the first complete JSON value, so what follows the closing brace
        // causes no error. The string values then obey the text rules: "10" reads as an integer,
        // "" as true and "1,2" as a list.
        parseJson(parser, R"({"maxFrames": "10", "b": "", "list": "1,2"} trailing text is not read)");
        EXPECT_EQ(parser.get<int>("maxFrames"), 10);
        EXPECT_TRUE(parser.get<bool>("b"));
        EXPECT_THAT(parser.get<std::vector<int>>("list"), ElementsAre(1, 2));
    }
    // A null document and empty containers count as "no parameters", while the non-empty array in
    // the table below is refused.
    for (const std::string nothing : {"null", "[]", "{}"}) {
        ParameterParser parser;
        EXPECT_NO_THROW(parseJson(parser, nothing)) << nothing;
        EXPECT_THAT(parser.unusedParameters(), IsEmpty());
    }
    // Members must be strings, even where a number or boolean would be readable. The row with z
    // matters most: its member a is valid, so it checks that nothing is stored before the whole
    // document has passed. For an array member the message gives the kind instead of the content.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"({"maxFrames": 10})", "value of key maxFrames is not a string: 10"},
        {R"({"a": "1", "z": true})", "value of key z is not a string: true"},
        {R"({"a": ["1"]})", "value of key a is not a string: array"},
        {R"({"a": null})", "value of key a is not a string: null"},
        {R"("text")", "invalid JSON parameter document: expected an object of string values, got string"},
        {R"(["a"])", "invalid JSON parameter document: expected an object of string values, got array"},
        {"12", "invalid JSON parameter document: expected an object of string values, got number"},
    };
    for (const auto &[text, message] : refused) {
        const std::string &document = text;  // a structured binding cannot be captured in C++17
        ParameterParser parser;
        EXPECT_THAT([&] { parseJson(parser, document); }, ThrowsMessage<std::invalid_argument>(message)) << text;
        // A refused document stores nothing.
        EXPECT_THAT(parser.unusedParameters(), IsEmpty()) << text;
    }
    // Malformed JSON surfaces as the library's own parse_error, not as the invalid_argument used
    // for well-formed documents of the wrong shape.
    for (const std::string broken : {"", "{", R"({"a": "1",})"}) {
        ParameterParser parser;
        EXPECT_THROW(parseJson(parser, broken), nlohmann::json::parse_error) << broken;
    }
    {
        // The JSON text path applies the duplicate rule as well.
        ParameterParser parser;
        parser.set("a", "0");
        EXPECT_THAT([&] { parseJson(parser, R"({"a": "1"})"); },
                    ThrowsMessage<std::invalid_argument>("Got parameter `-a` multiple times."));
    }
}

TEST(ParameterParser, TextWinsOverYaml) {
    ParameterParser parser;
    parseYaml(parser, "a: 1\n");
    // The duplicate rule does not apply between a YAML key and a text key: set succeeds and its
    // value hides the YAML one.
    parser.set("a", "2");
    EXPECT_EQ(parser.get<int>("a"), 2);
}

TEST(ParameterParser, DigestLookup) {
    ParameterParser parser;
    parseArguments(parser, {"-maxFrames=5"});
    const KeyDigest digest = parameterDigest("maxFrames");
    // A fatal assertion, because the next line dereferences the pointer, which is null for an
    // unknown digest.
    ASSERT_NE(parser.nameOfDigest(digest), nullptr);
    EXPECT_EQ(*parser.nameOfDigest(digest), "maxFrames");
    EXPECT_TRUE(parser.hasDigest(digest));
    // Digests depend on letter case, as the names themselves do.
    EXPECT_FALSE(parser.hasDigest(parameterDigest("maxframes")));
    EXPECT_EQ(parser.nameOfDigest(parameterDigest("maxframes")), nullptr);
    // Asking for a name or for presence by digest does not mark the key as read; the getByDigest
    // call below does.
    EXPECT_THAT(parser.unusedParameters(), ElementsAre("maxFrames"));
    EXPECT_EQ(parser.getByDigest<int>(digest), 5);
    EXPECT_THAT(parser.unusedParameters(), IsEmpty());
    EXPECT_THROW(parser.getByDigest<int>(parameterDigest("other")), std::runtime_error);

    EXPECT_TRUE(ParameterParser::digestEquals(parameterDigest("TEMPORAL"), "TEMPORAL"));
    EXPECT_FALSE(ParameterParser::digestEquals(parameterDigest("TEMPORAL"), "temporal"));

    ParameterParser yaml;
    parseYaml(yaml, "maxFrames: 7\n");
    // The digest was computed for the first parser's key. It depends on the name alone, so it also
    // finds the key in another parser that was filled from YAML.
    EXPECT_TRUE(yaml.hasDigest(digest));
    EXPECT_EQ(yaml.getByDigest<int>(digest), 7);
}

TEST(ParameterParser, CheckUnusedListsKeysSorted) {
    ParameterParser parser;
    parseArguments(parser, {"-b", "-a", "-c=1", "-B"});
    parser.get<int>("c");
    // Sorting puts upper case before lower case, giving "B a b" for arguments passed as b, a, B.
    // The key c is left out because it was read.
    EXPECT_THAT([&] { parser.checkUnused(); }, ThrowsMessage<std::runtime_error>("invalid parameter(s): B a b"));
    // checkUnused changes nothing and may be repeated.
    EXPECT_THAT([&] { parser.checkUnused(); }, ThrowsMessage<std::runtime_error>("invalid parameter(s): B a b"));
    parser.get<bool>("a");
    parser.get<bool>("b");
    parser.get<bool>("B");
    EXPECT_NO_THROW(parser.checkUnused());

    ParameterParser yaml;
    parseYaml(yaml, "z: 1\ny: [2]\n");
    EXPECT_THAT([&] { yaml.checkUnused(); }, ThrowsMessage<std::runtime_error>("invalid parameter(s): y z"));
}

// Keys and values are whatever a command line or a document held: the
// messages quoting them are UTF-8, other bytes written \xNN.
TEST(ParameterParser, MessagesQuoteKeysAndValuesAsUtf8) {
    // Each callable builds its own parser and throws from whichever call is under test. Messages
    // are std::string so that they compare by content with what() below.
    const struct {
        const char *name;
        std::function<void()> run;
        std::string message;
    } cases[] = {
        {"unused key",
         [] {
             ParameterParser parser;
             // The byte ff cannot occur in UTF-8 and is written as the four characters \xff, while
             // the valid two-byte sequences c3 a9 pass through unchanged.
             parseArguments(parser, {"-k\xff", "-\xc3\xa9t\xc3\xa9"});
             parser.checkUnused();
         },
         "invalid parameter(s): k\\xff \xc3\xa9t\xc3\xa9"},
        {"unused YAML key",
         [] {
             ParameterParser parser;
             // The bytes ed a0 80 have the shape of a three-byte character but encode a surrogate,
             // which UTF-8 forbids, so each of the three is escaped separately.
             parseYaml(parser, "k\xed\xa0\x80: 1\n");
             parser.checkUnused();
         },
         "invalid parameter(s): k\\xed\\xa0\\x80"},
        {"argument without a dash",
         [] {
             ParameterParser parser;
             parseArguments(parser, {"\xfe"});
         },
         "invalid parameter \\xfe"},
        {"repeated key",
         [] {
             ParameterParser parser;
             // The byte 80 is a continuation byte with no lead byte before it, so it is invalid on
             // its own.
             parseArguments(parser, {"-k\x80", "-k\x80"});
         },
         "Got parameter `-k\\x80` multiple times."},
        {"value",
         [] {
             ParameterParser parser;
             parseArguments(parser, {"-n=x\xff"});
             parser.get<int>("n");
         },
         "invalid integer value for n: x\\xff"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The rows throw both runtime_error and invalid_argument, so the common base class is
        // caught.
        try {
            c.run();
            // Without this line a row that throws nothing would pass unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const std::exception &e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(ParameterParser, WarnDeprecated) {
    ParameterParser parser;
    // Neither key is ever read with get, so the final checkUnused passes only because
    // warnDeprecated marks a present key as used.
    parseArguments(parser, {"-x", "-old=3"});
    ::testing::internal::CaptureStderr();
    // An empty hint drops the colon and the text after it. A key that is absent, as below, prints
    // nothing.
    parser.warnDeprecated("x", "");
    parser.warnDeprecated("old", "use y");
    parser.warnDeprecated("absent", "never printed");
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed,
              "Lumorix WARN: the 'x' parameter is deprecated\n"
              "Lumorix WARN: the 'old' parameter is deprecated: use y\n");
    EXPECT_NO_THROW(parser.checkUnused());
}

// The random keys of RandomKeysRoundTrip, their values and their three
// written forms.
namespace random_keys {

// TYPE_COUNT must stay last, since it bounds the random choice of a type. A new type needs a case
// in the switches of randomEntries, write and checkAll, and a list type also belongs in the list
// condition in write.
enum Type { INT, UNSIGNED, FLOAT, DOUBLE, BOOL, STRING, INT_LIST, DOUBLE_LIST, STRING_LIST, TYPE_COUNT };

// The type selects which value field is meaningful; the others keep their defaults. INT and
// UNSIGNED share the integer field, FLOAT and DOUBLE share real.
struct Entry {
    std::string key;
    Type type;
    long long integer = 0;
    double real = 0;
    bool flag = false;
    std::string text;
    std::vector<int> ints;
    std::vector<double> reals;
    std::vector<std::string> texts;
};

// The 52 letters must come first, because randomEntries takes that prefix for the first character
// of a key.
const std::string keyCharacters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
// Adds characters with a meaning in YAML, such as ':', '#' and quotes, but no comma or line break.
// It is built from keyCharacters, so it must be defined after it.
const std::string textCharacters = keyCharacters + " .:/#-+'\"";

// Both length limits are inclusive. The character set must not be empty, as size() - 1 would wrap
// around.
std::string randomText(std::mt19937 &rng, const std::string &characters, int minLength, int maxLength) {
    std::string text(std::uniform_int_distribution<int>(minLength, maxLength)(rng), ' ');
    for (char &c : text) c = characters[std::uniform_int_distribution<std::size_t>(0, characters.size() - 1)(rng)];
    return text;
}

double randomDouble(std::mt19937 &rng) {
    return std::uniform_real_distribution<double>(-1, 1)(rng) *
           std::pow(10.0, std::uniform_int_distribution<int>(-12, 12)(rng));
}

// The digits count significant figures. Even 17 of them with sign, point and exponent stay well
// below the 64 bytes.
std::string formatReal(double value, int digits) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%.*g", digits, value);
    return std::string(buffer);
}

// Inside single quotes YAML gives a meaning to the quote alone, which is escaped by doubling: it's
// becomes 'it''s'.
std::string yamlQuote(const std::string &text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return quoted + "'";
}

std::string join(const std::vector<std::string> &pieces, const std::string &separator) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) out += (i ? separator : "") + pieces[i];
    return out;
}

/// `count` keys, all different, of random types and values.
std::vector<Entry> randomEntries(std::size_t count) {
    // The fixed seed repeats the same draws on every run, so a failing key can be reproduced.
    std::mt19937 rng(20261212);
    std::vector<Entry> entries;
    // The switch name is reserved from the start: as a random key with the value true it would be
    // consumed on the command line instead of stored.
    std::set<std::string> used = {"allowDuplicateParameters"};
    while (entries.size() < count) {
        Entry e;
        // The rest of the key drawn before its first letter, in a statement of its own, so that every
        // compiler makes the same keys.
        const std::string rest = randomText(rng, keyCharacters, 0, 24);
        e.key = randomText(rng, keyCharacters.substr(0, 52), 1, 1) + rest;
        if (!used.insert(e.key).second) continue;
        e.type = Type(std::uniform_int_distribution<int>(0, TYPE_COUNT - 1)(rng));
        // At least one element, so the lists are never empty. The count is drawn for every type,
        // including those that ignore it.
        const int n = std::uniform_int_distribution<int>(1, 6)(rng);
        switch (e.type) {
        case INT: e.integer = std::uniform_int_distribution<int>(INT32_MIN, INT32_MAX)(rng); break;
        // Stops at INT32_MAX because the text form of an unsigned value is refused above it.
        case UNSIGNED: e.integer = std::uniform_int_distribution<int>(0, INT32_MAX)(rng); break;
        // Rounding to float first makes the stored double an exact float value, which checkAll can
        // then compare for equality.
        case FLOAT: e.real = float(randomDouble(rng)); break;
        case DOUBLE: e.real = randomDouble(rng); break;
        case BOOL: e.flag = rng() % 2 == 0; break;
        case STRING: e.text = "s" + randomText(rng, textCharacters, 0, 30); break;
        case INT_LIST:
            for (int i = 0; i < n; ++i) e.ints.push_back(std::uniform_int_distribution<int>(-100000, 100000)(rng));
            break;
        case DOUBLE_LIST:
            for (int i = 0; i < n; ++i) e.reals.push_back(randomDouble(rng));
            break;
        case STRING_LIST:
            // The leading t keeps elements from being empty; an empty last one would vanish when
            // text is split. Key characters contain no comma or quote, so the elements can be
            // written bare in both list forms.
            for (int i = 0; i < n; ++i) e.texts.push_back("t" + randomText(rng, keyCharacters, 0, 12));
            break;
        case TYPE_COUNT: break;
        }
        entries.push_back(e);
    }
    return entries;
}

/// The entries as a YAML document, a JSON document of strings and command-line arguments.
struct Written {
    std::string yaml;
    nlohmann::json json = nlohmann::json::object();
    std::vector<std::string> arguments;
};

Written write(const std::vector<Entry> &entries) {
    Written out;
    // Text form (JSON and argv) and YAML form of each value.
    for (const Entry &e : entries) {
        std::string text, yamlValue;
        std::vector<std::string> pieces;
        switch (e.type) {
        case INT:
        case UNSIGNED: text = yamlValue = std::to_string(e.integer); break;
        // Nine significant digits identify every float and seventeen every double, so the reads in
        // checkAll can demand exact equality.
        case FLOAT: text = yamlValue = formatReal(e.real, 9); break;
        case DOUBLE: text = yamlValue = formatReal(e.real, 17); break;
        case BOOL: text = yamlValue = e.flag ? "true" : "false"; break;
        case STRING:
            text = e.text;
            // The YAML form needs quotes, since random text may contain ": " or " #", which would
            // end a plain scalar early. JSON and argv take the raw text.
            yamlValue = yamlQuote(e.text);
            break;
        case INT_LIST:
            for (int v : e.ints) pieces.push_back(std::to_string(v));
            break;
        case DOUBLE_LIST:
            for (double v : e.reals) pieces.push_back(formatReal(v, 17));
            break;
        case STRING_LIST: pieces = e.texts; break;
        case TYPE_COUNT: break;
        }
        if (e.type == INT_LIST || e.type == DOUBLE_LIST || e.type == STRING_LIST) {
            // Text lists are joined without a space, because string elements would keep it. For 1
            // and 2 the forms are "1,2" and "[1, 2]".
            text = join(pieces, ",");
            yamlValue = "[" + join(pieces, ", ") + "]";
        }
        out.yaml += e.key + ": " + yamlValue + "\n";
        out.json[e.key] = text;
        out.arguments.push_back("-" + e.key + "=" + text);
    }
    return out;
}

/// Every entry reads back from `parser` with its type, and none is left unused.
void checkAll(ParameterParser &parser, const char *source, const std::vector<Entry> &entries) {
    for (const Entry &e : entries) {
        SCOPED_TRACE(std::string(source) + " key " + e.key);
        // A missing key ends the whole check for this source, as the fatal assertion returns from
        // the function.
        ASSERT_TRUE(parser.hasDigest(parameterDigest(e.key)));
        switch (e.type) {
        // Integers are fetched by digest and the other types by name, so both lookups run against
        // each source.
        case INT: EXPECT_EQ(parser.getByDigest<int>(parameterDigest(e.key)), e.integer); break;
        case UNSIGNED: EXPECT_EQ(parser.get<unsigned int>(e.key), e.integer); break;
        case FLOAT: EXPECT_EQ(parser.get<float>(e.key), float(e.real)); break;
        case DOUBLE: EXPECT_EQ(parser.get<double>(e.key), e.real); break;
        case BOOL: EXPECT_EQ(parser.get<bool>(e.key), e.flag); break;
        case STRING: EXPECT_EQ(parser.get<std::string>(e.key), e.text); break;
        case INT_LIST: EXPECT_EQ(parser.get<std::vector<int>>(e.key), e.ints); break;
        case DOUBLE_LIST: EXPECT_EQ(parser.get<std::vector<double>>(e.key), e.reals); break;
        case STRING_LIST: EXPECT_EQ(parser.get<std::vector<std::string>>(e.key), e.texts); break;
        case TYPE_COUNT: break;
        }
    }
    // Passing here also shows that the source produced no keys beyond the entries, since an extra
    // one would be unread.
    EXPECT_NO_THROW(parser.checkUnused()) << source;
}

}  // namespace random_keys

// 500 random keys of random types, each written as YAML, as a JSON document of
// strings and as command-line arguments, read back identical through all three.
TEST(ParameterParser, RandomKeysRoundTrip) {
    const std::vector<random_keys::Entry> entries = random_keys::randomEntries(500);
    const random_keys::Written written = random_keys::write(entries);

    // Each form gets its own parser. In a shared one, text would hide the YAML values, and the
    // arguments would repeat the JSON keys and raise the duplicate error.
    ParameterParser fromYaml;
    parseYaml(fromYaml, written.yaml);
    random_keys::checkAll(fromYaml, "YAML", entries);
    ParameterParser fromJson;
    parseJson(fromJson, written.json.dump());
    random_keys::checkAll(fromJson, "JSON", entries);
    ParameterParser fromArguments;
    parseArguments(fromArguments, written.arguments);
    random_keys::checkAll(fromArguments, "argv", entries);
}

}  // namespace
