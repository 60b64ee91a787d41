// The enum store: the shipped enum file, id sets as text, and malformed enum
// files. The store loads once per process, so the cases that need another
// file run as death tests in a fresh process ("threadsafe" style).
#include <gtest/gtest.h>

#include <string>

#include "EnumStore.h"
#include "test_support.h"

using testsupport::Literal;
using testsupport::WriteFile;

namespace {

const std::string kShippedEnumFile =
    std::string(SIVENTO_SOURCE_DIR) + "/config/config/common/enum.json";

class EnumStoreTest : public ::testing::Test {
  protected:
    // The threadsafe style re-runs the test program for each death test, so the child starts with
    // no enum store; the default style forks and would inherit a store already loaded in the
    // parent.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}  // namespace

TEST_F(EnumStoreTest, ShippedFileNamesNetworksAndResources) {
    auto store = singleton_EnumStore(kShippedEnumFile, false, 0);
    // The shipped file defines exactly two types, NETWORK and RESOURCE.
    ASSERT_EQ(store->_mapType2EnumBase.size(), 2u);
    EXPECT_EQ(enum_name("NETWORK", 0), "NetworkFaceDetector");
    EXPECT_EQ(enum_name("NETWORK", 1), "NetworkFFD");
    // An id with no name in the type comes back as "none".
    EXPECT_EQ(enum_name("NETWORK", 2), "none");
    EXPECT_EQ(enum_name("RESOURCE", 1), "NetworkInput");
    // RESOURCE ids 2, 4, ... 256 (2 << i for i from 0 to 7) name OutputTensor0 to OutputTensor7,
    // so OutputTensor7 is 0x100, as the lookup below confirms.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(enum_name("RESOURCE", uint64_t{2} << i), "OutputTensor" + std::to_string(i));
    }
    // 3 is NetworkInput plus OutputTensor0, yet the answer is "none": enum_name matches whole ids,
    // not sets of bits.
    EXPECT_EQ(enum_name("RESOURCE", 3), "none");
    uint64_t id = 0;
    EXPECT_TRUE(store->_mapType2EnumBase.at("RESOURCE")->lookup("OutputTensor7", &id));
    EXPECT_EQ(id, 0x100u);
    // Later calls keep the first store whatever their arguments.
    EXPECT_EQ(singleton_EnumStore("/nonexistent", true, 5), store);
    EXPECT_EQ(singleton_EnumStore(), store);
    // 0x1FF sets bits 0 to 8: bit 0 is NetworkInput and bits 1 to 8 are OutputTensor0 to
    // OutputTensor7, listed lowest bit first inside braces after the given prefix.
    EXPECT_EQ(enum_set_text("RESOURCE", 0x1FF, "NetworkFFD"),
              "NetworkFFD{NetworkInput|OutputTensor0|OutputTensor1|OutputTensor2|OutputTensor3|"
              "OutputTensor4|OutputTensor5|OutputTensor6|OutputTensor7}");
    // An unknown type fails a check whose message ends with the type.
    EXPECT_DEATH(enum_name("COLOUR", 1),
                 Literal("Check failed: _mapType2EnumBase.find(type) != _mapType2EnumBase.end() "
                         "COLOUR"));
}

TEST_F(EnumStoreTest, SetTextListsBitsInOrderAndUnnamedBitsInHex) {
    // The entry 3 is no single bit: the cases below show it is never used to name bits, only whole
    // ids.
    EnumBase e("RESOURCE", {{1, "In"}, {4, "Out1"}, {uint64_t{1} << 63, "Top"}, {3, "NotABit"}});
    // print walks the set bits from lowest to highest: a bit with a single-bit name prints that
    // name, any other bit prints in hex, and an empty set gives empty braces. The case with bit 63
    // shows the walk reaches the top bit and keeps the low-first order.
    const std::pair<uint64_t, std::string> cases[] = {
        {0, "net{}"},
        {1, "net{In}"},
        {0x4 | 0x1, "net{In|Out1}"},
        {0x200 | 0x4, "net{Out1|0x200}"},
        {0x3, "net{In|0x2}"},
        {(uint64_t{1} << 63) | 0x2, "net{0x2|Top}"},
    };
    for (const auto& [set, text] : cases) EXPECT_EQ(e.print(set, "net"), text) << set;
    // convert matches whole ids, so 3 finds NotABit, while 8 has no entry and gives the fallback
    // text.
    EXPECT_EQ(e.convert(3, "none"), "NotABit");
    EXPECT_EQ(e.convert(8, "dflt"), "dflt");
}

TEST_F(EnumStoreTest, EncipheredEnumFileLoads) {
    const std::string dir = testsupport::TestDir();
    // The number 4 here is the same one passed to the encryption tool and to singleton_EnumStore
    // below.
    testsupport::UseKeyStore(dir, {4});
    // Ids may be written in decimal or with 0x; both forms appear in the file to be enciphered.
    WriteFile(dir + "/enum.json", R"({"NETWORK": {"0": "A", "0x1": "B"}})");
    // The block runs in a child; exit code 3 marks a failing tool and 4 wrong names, and only 0
    // passes.
    EXPECT_EXIT(
        {
            // Made inside the child: its key store is the one it wrote.
            const std::string tool = SIVENTO_ENCRYPT_TOOL;
            if (std::system((tool + " 4 " + dir + "/enum.json " + dir + "/enum.ep").c_str()) != 0)
                std::exit(3);
            singleton_EnumStore(dir + "/enum.ep", true, 4);
            std::exit(enum_name("NETWORK", 1) == "B" && enum_name("NETWORK", 0) == "A" ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(EnumStoreTest, MalformedEnumFilesEndTheProcessNamingTheFile) {
    const std::string dir = testsupport::TestDir();
    const std::string file = dir + "/enum.json";
    const std::string at = "enum file " + file + ": ";
    // Ids must be bare decimal or 0x hexadecimal, with no sign or space, and must fit in 64 bits
    // (2^64 fails in either notation). Ids are compared by value, so "2" and "0x2" collide. Names
    // must be unique non-empty strings.
    const std::pair<std::string, std::string> cases[] = {
        {R"([1, 2])", at + "the top level must be an object"},
        {R"({"NETWORK": ["a"]})", at + "type NETWORK must map ids to names"},
        {R"({"NETWORK": {"x1": "A"}})",
         at + "type NETWORK: \"x1\" is not a decimal or 0x hexadecimal id"},
        {R"({"NETWORK": {"0x": "A"}})",
         at + "type NETWORK: \"0x\" is not a decimal or 0x hexadecimal id"},
        {R"({"NETWORK": {"-1": "A"}})",
         at + "type NETWORK: \"-1\" is not a decimal or 0x hexadecimal id"},
        {R"({"NETWORK": {" 1": "A"}})",
         at + "type NETWORK: \" 1\" is not a decimal or 0x hexadecimal id"},
        {R"({"NETWORK": {"18446744073709551616": "A"}})",
         at + "type NETWORK: \"18446744073709551616\" is not a decimal or 0x hexadecimal id"},
        {R"({"NETWORK": {"0x10000000000000000": "A"}})",
         at + "type NETWORK: \"0x10000000000000000\" is not a decimal or 0x hexadecimal id"},
        {R"({"RESOURCE": {"2": "A", "0x2": "B"}})", at + "type RESOURCE: id 2 is given twice"},
        {R"({"RESOURCE": {"1": "A", "2": "A"}})", at + "type RESOURCE: name A is given twice"},
        {R"({"RESOURCE": {"1": 5}})", at + "type RESOURCE: id 1 needs a non-empty name"},
        {R"({"RESOURCE": {"1": ""}})", at + "type RESOURCE: id 1 needs a non-empty name"},
        {R"({"RESOURCE": {"1": "A"})", "malformed JSON in " + file + ": "},
    };
    for (const auto& [content, message] : cases) {
        WriteFile(file, content);
        EXPECT_DEATH(singleton_EnumStore(file, false, 0), Literal(message)) << content;
    }
    EXPECT_DEATH(singleton_EnumStore(dir + "/absent.json", false, 0),
                 Literal("cannot read configuration file " + dir + "/absent.json"));
    // Reading with no file loaded ends the process; this holds only because each death-test child
    // starts without a store.
    EXPECT_DEATH(enum_name("NETWORK", 0),
                 Literal("the enum store is used before an enum file was loaded"));
    // Large ids in either notation are fine.
    WriteFile(file, R"({"T": {"18446744073709551615": "Max", "0X10": "Sixteen"}})");
    // UINT64_MAX written in decimal fits, and an upper-case 0X prefix is accepted.
    EXPECT_EXIT(
        {
            singleton_EnumStore(file, false, 0);
            std::exit(enum_name("T", UINT64_MAX) == "Max" && enum_name("T", 16) == "Sixteen" ? 0
                                                                                             : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
