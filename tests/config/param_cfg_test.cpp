// The configuration view's readers: single values, conversions, the fatal
// checks, prefix joining, and the join helper of their messages.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ParamCfg.h"
#include "helper.h"
#include "test_support.h"

using testsupport::Literal;

namespace {

// A database with fixed values per key that records the queries it gets.
class RecordingDatabase : public DatabaseBase {
  public:
    explicit RecordingDatabase(std::map<std::string, std::vector<std::string>> values)
        : _values(std::move(values)) {}

    // The made-up answer is built from the key, so a test can tell which full key reached the
    // database.
    std::vector<std::string> subkeys(const std::string& key, bool flag) const override {
        lastKey = key;
        lastFlag = flag;
        return {"sub-of-" + key};
    }
    std::string source() const override { return "recording"; }
    std::vector<std::string> select_multi(const std::string& key, bool flag,
                                          const std::vector<std::string>& defaults) const override {
        lastKey = key;
        lastFlag = flag;
        lastDefaults = defaults;
        auto it = _values.find(key);
        // An unknown key gives back the caller's defaults unchanged.
        return it == _values.end() ? defaults : it->second;
    }

    // These fields are mutable because the overrides are const. Their starting values (flag true,
    // defaults {"unset"}) differ from what the readers send, so seeing false and an empty list
    // proves a query arrived.
    mutable std::string lastKey;
    mutable bool lastFlag = true;
    mutable std::vector<std::string> lastDefaults{"unset"};

  private:
    std::map<std::string, std::vector<std::string>> _values;
};

// Builds a view over a fresh recording database holding `values`; with no prefix, keys reach the
// database as given.
std::shared_ptr<ParamCfg> ViewOf(std::map<std::string, std::vector<std::string>> values,
                                 const std::string& prefix = "") {
    return std::make_shared<ParamCfg>(std::make_shared<RecordingDatabase>(std::move(values)),
                                      prefix);
}

// The check prints the values joined by ", "; the key is the one the caller passed.
std::string CheckText(const std::string& key, const std::string& values) {
    return Literal("Check failed: ! (exactOneValue && value.size() != 1) " + key + ": " + values) +
           "\n";
}

std::string ConversionText(const std::string& key, const std::string& value) {
    // The escaped bracket is a regular expression for a literal "]" just before the key.
    return "\\] " +
           Literal(key + " -> " + value +
                   ": bad lexical cast: source type value could not be interpreted as target") +
           "\n";
}

}  // namespace

TEST(ParamCfgReaders, TextReaderGivesTheSingleValueOrTheDefault) {
    struct Case {
        std::vector<std::string> values;
        bool exactOneValue;
        std::string expected;
    };
    // With exactOneValue true, one value is returned even when empty. With false, a single value
    // is still returned, while no value or two values give the default instead of ending the
    // process.
    const Case cases[] = {
        {{"x"}, true, "x"}, {{"x"}, false, "x"},        {{""}, true, ""},
        {{}, false, "def"}, {{"a", "b"}, false, "def"},
    };
    for (const Case& c : cases) {
        auto view = ViewOf({{"k", c.values}});
        EXPECT_EQ(view->select_single("k", c.exactOneValue, "def"), c.expected)
            << helper::print_seq(c.values.begin(), c.values.end(), ",");
    }
    // The readers ask with flag false and no defaults.
    auto db =
        std::make_shared<RecordingDatabase>(std::map<std::string, std::vector<std::string>>{});
    ParamCfg view(db, "");
    view.select_single("k", false, "d");
    EXPECT_FALSE(db->lastFlag);
    EXPECT_TRUE(db->lastDefaults.empty());
}

TEST(ParamCfgReaders, BoolAndIntConversions) {
    // Only 0 and 1 convert, with leading zeros and a sign allowed: "01" and "+1" are true, "-0"
    // false. The default is the opposite of the expected value, so a returned default cannot pass.
    const std::pair<std::string, bool> bools[] = {
        {"0", false}, {"1", true}, {"01", true}, {"00", false}, {"+1", true}, {"-0", false},
    };
    for (const auto& [text, expected] : bools) {
        EXPECT_EQ(ViewOf({{"b", {text}}})->select_single<bool>("b", true, !expected), expected)
            << text;
    }
    // The limits of a 32-bit int. The lowest is written as -2147483647 - 1 because 2147483648 does
    // not fit an int before its minus sign applies.
    const std::pair<std::string, int> ints[] = {
        {"12", 12},
        {"-7", -7},
        {"+5", 5},
        {"0", 0},
        {"007", 7},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
    };
    for (const auto& [text, expected] : ints) {
        EXPECT_EQ(ViewOf({{"i", {text}}})->select_single<int>("i", true, 99), expected) << text;
    }
}

TEST(ParamCfgReaders, ValuesThatDoNotConvertEndTheProcess) {
    // Words, other numbers, a leading space and the empty string all fail; "10" fails even though
    // "01" converts, so the value must equal 0 or 1.
    for (const std::string text : {"true", "false", "yes", "2", "-1", " 1", "", "10"}) {
        auto view = ViewOf({{"grp/flag", {text}}});
        EXPECT_DEATH(view->select_single<bool>("grp/flag", true, false),
                     ConversionText("grp/flag", text))
            << "bool from '" << text << "'";
    }
    for (const std::string text :
         {"12 ", "2147483648", "-2147483649", "", "+", "1x", "0x10", "1.5"}) {
        auto view = ViewOf({{"n", {text}}});
        EXPECT_DEATH(view->select_single<int>("n", true, 0), ConversionText("n", text))
            << "int from '" << text << "'";
    }
}

TEST(ParamCfgReaders, MissingOrRepeatedKeyEndsTheProcess) {
    struct Case {
        std::vector<std::string> values;
        std::string shown;
    };
    // An empty value leaves two separators side by side, as in "1, , 0".
    const Case cases[] = {{{}, ""}, {{"a", "b"}, "a, b"}, {{"1", "", "0"}, "1, , 0"}};
    for (const Case& c : cases) {
        auto view = ViewOf({{"EnumFile/encrypt", c.values}});
        EXPECT_DEATH(view->select_single("EnumFile/encrypt", true, ""),
                     CheckText("EnumFile/encrypt", c.shown));
        // The typed readers fail the same count check before converting, so a value such as "a"
        // never reaches a conversion error.
        EXPECT_DEATH(view->select_single<bool>("EnumFile/encrypt", true, false),
                     CheckText("EnumFile/encrypt", c.shown));
        EXPECT_DEATH(view->select_single<int>("EnumFile/encrypt", true, 0),
                     CheckText("EnumFile/encrypt", c.shown));
    }
}

TEST(ParamCfgReaders, TypedReaderWithoutExactOneReturnsTheDefaultUnconverted) {
    // Values that would not convert show that no conversion is attempted.
    for (const auto& values : {std::vector<std::string>{}, {"x", "y"}}) {
        auto view = ViewOf({{"k", values}});
        EXPECT_TRUE(view->select_single<bool>("k", false, true));
        EXPECT_EQ(view->select_single<int>("k", false, 41), 41);
    }
}

TEST(ParamCfgReaders, PrefixIsJoinedAsPlainText) {
    struct Case {
        std::string prefix;
        std::string key;
        std::string queried;
    };
    const Case cases[] = {
        {"group/", "name", "group/name"}, {"group", "name", "groupname"}, {"", "a/b", "a/b"}};
    for (const Case& c : cases) {
        auto db = std::make_shared<RecordingDatabase>(
            std::map<std::string, std::vector<std::string>>{{c.queried, {"v"}}});
        ParamCfg view(db, c.prefix);
        EXPECT_EQ(view.select_single(c.key, true, ""), "v");
        EXPECT_EQ(db->lastKey, c.queried);
        // subkeys gets the same prefix, and its flag goes through where the readers always send
        // false.
        EXPECT_EQ(view.subkeys(c.key, true), std::vector<std::string>{"sub-of-" + c.queried});
        EXPECT_TRUE(db->lastFlag);  // the flag goes through untouched
        // underlying() returns the very database the view was built on.
        EXPECT_EQ(view.underlying(), db);
    }
    // Failure messages name the key as the caller gave it.
    auto view = ViewOf({}, "group/");
    // The message shows "missing", not "group/missing".
    EXPECT_DEATH(view->select_single("missing", true, ""), CheckText("missing", ""));
}

TEST(ParamCfgReaders, PrintSeqJoinsWithTheSeparatorBetweenNeighbours) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, ""}, {{"a"}, "a"}, {{"a", "b", "c"}, "a, b, c"}, {{"", ""}, ", "}};
    for (const auto& [seq, expected] : cases) {
        EXPECT_EQ(helper::print_seq(seq.cbegin(), seq.cend(), ", "), expected);
    }
}

TEST(ParamCfgReaders, ParameterFileViewReadsWhatItLoaded) {
    const std::string dir = testsupport::TestDir();
    testsupport::WriteFile(dir + "/p.json",
                           R"({"net": {"threshold": 0.75, "enable": true, "top": 5}})");
    auto view = std::make_shared<DatabaseJsonMem>();
    // Before load, a read gives the default and does not end the process.
    EXPECT_EQ(view->select_single("net/threshold", false, "none"), "none");
    view->load(dir + "/p.json", false, 0);
    // A number comes back as the text it was written as.
    EXPECT_EQ(view->select_single("net/threshold", true, ""), "0.75");
    EXPECT_TRUE(view->select_single<bool>("net/enable", true, false));
    EXPECT_EQ(view->select_single<int>("net/top", true, 0), 5);
    EXPECT_EQ(view->underlying()->source(), dir + "/p.json");
    EXPECT_EQ(view->subkeys("net", false),
              (std::vector<std::string>{"threshold", "enable", "top"}));
}

TEST(ParamCfgReaders, ProcessWideViewFollowsTheLastInit) {
    const std::string dir = testsupport::TestDir();
    testsupport::WriteFile(dir + "/a.json", R"({"k": "first"})");
    testsupport::WriteFile(dir + "/b.json", R"({"k": "second"})");
    // Each init replaces the process-wide view, and singleton_ParamCfg returns the one from the
    // latest init.
    init_ParamCfg(dir + "/a.json", false, 7);
    EXPECT_EQ(singleton_ParamCfg()->select_single("k", true, ""), "first");
    auto returned = init_ParamCfg(dir + "/b.json", false, 7);
    EXPECT_EQ(singleton_ParamCfg(), returned);
    EXPECT_EQ(singleton_ParamCfg()->select_single("k", true, ""), "second");
}
