// JSON databases: values as text, arrays, paths, sub-keys, the producer
// registry, and the fatal ends of unreadable or malformed files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DatabaseBase.h"
#include "ParamCfg.h"
#include "test_support.h"

using testsupport::Literal;
using Values = std::vector<std::string>;

namespace {

// Holds one example of each JSON kind the reader must turn into text: both booleans, a negative
// integer, the largest unsigned 64-bit integer, decimals in short, long and exponent forms, a
// string with edge spaces, a mixed array with a nested array and a null, an empty array, a null
// member and a three-level object.
const char* kDocument = R"({
  "flags": {"on": true, "off": false},
  "numbers": {"neg": -3, "big": 18446744073709551615, "tenth": 0.1, "half": 2.5,
              "tiny": 1e-7, "whole": 3.0, "third": 0.3333333333333333},
  "text": " a b ",
  "list": [1, "x", true, 1.25, [2, 3], null],
  "empty": [],
  "nothing": null,
  "a": {"b": {"c": 5}}
})";

}  // namespace

TEST(DatabaseJson, ValuesReachReadersAsText) {
    auto db = produce_DatabaseJsonMem(kDocument);
    const Values defaults{"default"};
    // Booleans come back as "1" and "0"; numbers keep their written form except 1e-7, which
    // returns as "1e-07". Each array element becomes one string, with a nested array as compact
    // JSON "[2,3]" and null as "null". An empty array or a null member gives an empty list, not
    // the defaults. Leading, trailing and doubled slashes are ignored, so "/a//b/c/" reads the
    // same 5 as "a/b/c".
    const std::pair<std::string, Values> cases[] = {
        {"flags/on", {"1"}},
        {"flags/off", {"0"}},
        {"numbers/neg", {"-3"}},
        {"numbers/big", {"18446744073709551615"}},
        {"numbers/tenth", {"0.1"}},
        {"numbers/half", {"2.5"}},
        {"numbers/tiny", {"1e-07"}},
        {"numbers/whole", {"3.0"}},
        {"numbers/third", {"0.3333333333333333"}},
        {"text", {" a b "}},
        {"list", {"1", "x", "1", "1.25", "[2,3]", "null"}},
        {"empty", {}},
        {"nothing", {}},
        {"a/b/c", {"5"}},
        {"/a//b/c/", {"5"}},
        // A group or a missing key has no value: the defaults come back.
        {"a/b", defaults},
        {"a/x", defaults},
        {"text/more", defaults},
        {"", defaults},
    };
    for (const auto& [key, expected] : cases) {
        // The key after << names the failing row; every read passes false as the flag and the same
        // one-element defaults, so a returned "default" marks a key with no value.
        EXPECT_EQ(db->select_multi(key, false, defaults), expected) << key;
    }
}

TEST(DatabaseJson, SubkeysKeepTheOrderOfTheFile) {
    // "zeta" comes before "alpha" in the text and "b" before "a", so sub-keys follow the file
    // rather than sorted order; the empty object "c" still counts as a sub-key of zeta.
    auto db = produce_DatabaseJsonMem(R"({"zeta": {"b": 1, "a": 2, "c": {}}, "alpha": 1})");
    EXPECT_EQ(db->subkeys("", false), (Values{"zeta", "alpha"}));
    EXPECT_EQ(db->subkeys("zeta", false), (Values{"b", "a", "c"}));
    // An empty object, a scalar and an absent key all give an empty list rather than ending the
    // process.
    EXPECT_EQ(db->subkeys("zeta/c", false), Values{});
    EXPECT_EQ(db->subkeys("alpha", false), Values{});
    EXPECT_EQ(db->subkeys("missing", false), Values{});
}

TEST(DatabaseJson, ProducersByName) {
    const std::string dir = testsupport::TestDir();
    testsupport::WriteFile(dir + "/cfg.json", R"({"g": {"k": [4, 5]}})");
    // A name must be registered before produce_Database can find it; "json" takes a file path and
    // "jsonmem" takes the JSON text itself, as the two lookups below show.
    register_DatabaseProducer("json", produce_DatabaseJson);
    register_DatabaseProducer("jsonmem", produce_DatabaseJsonMem);

    auto fromFile = produce_Database("json", dir + "/cfg.json");
    EXPECT_EQ(fromFile->source(), dir + "/cfg.json");
    EXPECT_EQ(fromFile->select_multi("g/k", false, {}), (Values{"4", "5"}));
    auto fromText = produce_Database("jsonmem", R"({"g": {"k": "v"}})");
    EXPECT_EQ(fromText->select_multi("g/k", false, {}), Values{"v"});

    // A later registration under the same name replaces the earlier one.
    register_DatabaseProducer("custom", produce_DatabaseJsonMem);
    // The lambda ignores the text it is given, so reading "replaced" from a database produced from
    // "{}" proves the second registration won.
    register_DatabaseProducer(
        "custom", [](const std::string&) { return produce_DatabaseJsonMem(R"({"replaced": 1})"); });
    EXPECT_EQ(produce_Database("custom", "{}")->select_multi("replaced", false, {}), Values{"1"});

    // An unregistered name ends the process with a message that quotes the name.
    EXPECT_DEATH(produce_Database("yaml", "x"), Literal("no database producer named \"yaml\""));
}

TEST(DatabaseJson, UnreadableOrMalformedFilesEndTheProcessNamingTheFile) {
    const std::string dir = testsupport::TestDir();
    struct Case {
        std::string name;
        std::string content;  // empty: no file is written
        std::string message;
    };
    // EXPECT_DEATH searches the child's error output for the pattern, so for syntax errors the
    // prefix alone is matched and the parser's own detail after it is left free; a member repeated
    // in one object has a fixed message.
    const Case cases[] = {
        {"trailing-comma.json", R"({"a": 1,})",
         "malformed JSON in " + dir + "/trailing-comma.json: "},
        {"truncated.json", R"({"a": {"b": 1})", "malformed JSON in " + dir + "/truncated.json: "},
        {"twice.json", R"({"g": {"k": 1, "k": 2}})",
         "malformed JSON in " + dir + "/twice.json: member \"k\" appears twice in one object"},
        {"missing.json", "", "cannot read configuration file " + dir + "/missing.json"},
    };
    for (const Case& c : cases) {
        if (!c.content.empty()) testsupport::WriteFile(dir + "/" + c.name, c.content);
        EXPECT_DEATH(produce_DatabaseJson(dir + "/" + c.name), Literal(c.message)) << c.name;
        // Loading the process-wide view from the same path must end with the same message as the
        // producer itself.
        EXPECT_DEATH(init_ParamCfg(dir + "/" + c.name, false, 7), Literal(c.message)) << c.name;
    }
    // A path that is no regular file is named with what it is, then ends
    // the process as an unreadable file does; a pipe never blocks the read.
    for (const auto& p : testsupport::MakeSpecialPaths(dir)) {
        // The first message names the path with its kind; ".*" lets any text stand between it and
        // the second message, which must follow a "]" and end its line.
        const std::string expected =
            Literal("cannot read configuration file " + p.path + ": " + p.kind + "\n") + ".*" +
            Literal("] cannot read configuration file " + p.path + "\n");
        EXPECT_DEATH(produce_DatabaseJson(p.path), expected) << p.path;
        EXPECT_DEATH(init_ParamCfg(p.path, true, 7), expected) << p.path;
    }
    // The same member name in two different objects is fine.
    EXPECT_EQ(produce_DatabaseJsonMem(R"({"a": {"k": 1}, "b": {"k": 2}})")
                  ->select_multi("b/k", false, {}),
              Values{"2"});
}
