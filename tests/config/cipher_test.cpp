// Enciphered configuration files: round trips through the library and the
// encrypt tool, and the fatal ends of a wrong key, a modified file and key
// store problems.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ConfigCipher.h"
#include "DatabaseBase.h"
#include "ParamCfg.h"
#include "../full_disk.h"
#include "test_support.h"

using testsupport::Literal;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// Plain JSON whose three values the round-trip test reads back by path; it also serves as input
// that is not enciphered at all.
const std::string kPlain =
    R"({"EnumFile": {"relativePath": "e.json", "encrypt": true, "secret_id": 3}})";

// Runs the encrypt tool; its exit status. Its stderr goes to `errPath`.
int RunTool(const std::string& args, const std::string& errPath = "/dev/null") {
    // std::system returns a wait status; a tool ended by a signal gives -1, which no exit code can
    // equal. The redirection goes through the shell, so errPath is quoted for it.
    const int status = std::system(
        (std::string(SIVENTO_ENCRYPT_TOOL) + " " + args + " 2>'" + errPath + "'").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each test starts with a fresh directory, a key store with selectors 7 and 3, and default.ep,
// which is kPlain enciphered by the tool under selector 7, with its bytes kept in `sealed`.
class Enciphered : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = testsupport::TestDir();
        keyStore = testsupport::UseKeyStore(dir, {7, 3});
        WriteFile(dir + "/plain.json", kPlain);
        // The fixture's ciphertext comes from the tool rather than the library, so the first test
        // checks that the two agree.
        ASSERT_EQ(RunTool("7 " + dir + "/plain.json " + dir + "/default.ep"), 0);
        sealed = ReadFile(dir + "/default.ep");
    }
    std::string dir;
    std::string keyStore;
    std::string sealed;
};

}  // namespace

TEST_F(Enciphered, ToolOutputReadsBackThroughTheLibrary) {
    // The sealed file is the plain text plus a fixed header and tag, so nothing is padded, and the
    // plain field name must not show through.
    EXPECT_EQ(sealed.size(), kPlain.size() + config_cipher::kHeaderSize + config_cipher::kTagSize);
    EXPECT_EQ(sealed.find("relativePath"), std::string::npos);
    EXPECT_EQ(read_config_file(dir + "/default.ep", true, 7), kPlain);

    init_ParamCfg(dir + "/default.ep", true, 7);
    EXPECT_EQ(singleton_ParamCfg()->select_single("EnumFile/relativePath", true, ""), "e.json");
    EXPECT_TRUE(singleton_ParamCfg()->select_single<bool>("EnumFile/encrypt", true, false));
    EXPECT_EQ(singleton_ParamCfg()->select_single<int>("EnumFile/secret_id", true, 0), 3);

    // The library's own enciphering reads back too, with a fresh nonce each time.
    std::string again, error, plain;
    ASSERT_TRUE(config_cipher::encipher(kPlain, 7, &again, &error)) << error;
    // Bytes 12 to 23 are where the nonce case below flips a bit; two encipherings of the same text
    // under the same key must differ there.
    EXPECT_NE(again.substr(12, 12), sealed.substr(12, 12));
    ASSERT_TRUE(config_cipher::decipher(again, 7, &plain, &error)) << error;
    EXPECT_EQ(plain, kPlain);

    // The tool deciphers as well; an empty file survives the round trip.
    ASSERT_EQ(RunTool("-d 7 " + dir + "/default.ep " + dir + "/back.json"), 0);
    EXPECT_EQ(ReadFile(dir + "/back.json"), kPlain);
    WriteFile(dir + "/empty", "");
    // A zero-byte input still gets a header and tag, and deciphers to an empty string rather than
    // failing.
    ASSERT_EQ(RunTool("3 " + dir + "/empty " + dir + "/empty.ep"), 0);
    EXPECT_EQ(read_config_file(dir + "/empty.ep", true, 3), "");
}

TEST_F(Enciphered, MalformedDecipheredTextIsReportedWithoutItsContent) {
    std::string sealedBad, error;
    // The text enciphers fine but is not valid JSON (two strings without a comma between them), so
    // it fails only after deciphering.
    ASSERT_TRUE(config_cipher::encipher(R"({"k": "hunter2" "x"})", 7, &sealedBad, &error));
    const std::string path = dir + "/bad.ep";
    WriteFile(path, sealedBad);
    const std::string message =
        Literal("malformed JSON in " + path + ": syntax error at byte ") + "[0-9]+\n";
    // The configuration singleton and the database loader end the process with the same message,
    // naming the file and a byte offset.
    EXPECT_DEATH(init_ParamCfg(path, true, 7), message);
    EXPECT_DEATH(std::make_shared<DatabaseJsonMem>()->load(path, true, 7), message);
}

TEST_F(Enciphered, WrongKeyEndsTheProcessNamingTheFile) {
    testsupport::UseKeyStore(dir, {7, 3});  // same selectors, new keys
    EXPECT_DEATH(read_config_file(dir + "/default.ep", true, 7),
                 Literal("cannot decipher configuration file " + dir +
                         "/default.ep: authentication failed: wrong key or modified file"));
}

TEST_F(Enciphered, ModifiedFilesEndTheProcessNamingTheFile) {
    const std::string path = dir + "/modified.ep";
    const std::string prefix = "cannot decipher configuration file " + path + ": ";
    struct Case {
        const char* what;
        std::string content;
        std::string reason;
    };
    // flip toggles the lowest bit of one byte in a copy of `sealed`; at offset 8, selector 7
    // becomes 7 ^ 1 = 6, the number the expected reason gives.
    auto flip = [&](size_t at) {
        std::string s = sealed;
        s[at] = static_cast<char>(s[at] ^ 0x01);
        return s;
    };
    const std::string authFailed = "authentication failed: wrong key or modified file";
    // Magic, version and selector are checked before authentication and named on their own; a
    // change to the reserved byte, nonce, ciphertext or tag shows only as a failed tag. One byte
    // cut still fails authentication, while 39 bytes or plain JSON are not taken for an enciphered
    // file at all.
    const Case cases[] = {
        {"magic", flip(0), "not an enciphered configuration file"},
        {"version", flip(4), "unsupported enciphered file version 0"},
        {"reserved byte", flip(6), authFailed},
        {"selector", flip(8), "enciphered for key selector 6, read with 7"},
        {"nonce", flip(12), authFailed},
        {"ciphertext", flip(30), authFailed},
        {"tag", flip(sealed.size() - 1), authFailed},
        {"truncated", sealed.substr(0, sealed.size() - 1), authFailed},
        {"too short", sealed.substr(0, 39), "not an enciphered configuration file"},
        {"plain JSON", kPlain, "not an enciphered configuration file"},
    };
    for (const Case& c : cases) {
        WriteFile(path, c.content);
        // Every case overwrites the same path; the case name labels any failure.
        EXPECT_DEATH(read_config_file(path, true, 7), Literal(prefix + c.reason)) << c.what;
    }
    // A selector byte moved on purpose is still caught by the tag.
    std::string moved = sealed;
    // Selector 3 has a key in the store, so the header check passes and only the authentication
    // tag can reject the file.
    moved[8] = 3;
    WriteFile(path, moved);
    EXPECT_DEATH(read_config_file(path, true, 3), Literal(prefix + authFailed));
}

TEST_F(Enciphered, KeyStoreProblemsNameTheStoreButNeverTheKey) {
    // key7 is the 64 characters after the six-character marker for selector 7, the key as the
    // store holds it.
    const std::string key7 =
        ReadFile(keyStore).substr(ReadFile(keyStore).find("\"7\": \"") + 6, 64);
    struct Case {
        const char* what;
        std::string store;  // key store content; empty: no store at that path
        std::string reason;
    };
    const std::string storePath = dir + "/other-keys.json";
    // The short key keeps 62 of the 64 digits; the not-hex key drops one digit and appends a g, so
    // it keeps 64 characters with one that is not hexadecimal; the no-such-selector store holds
    // the real key only under 3.
    const Case cases[] = {
        {"no store", "",
         "cannot open key store " + storePath +
             ": No such file or directory (set SIVENTO_KEYSTORE)"},
        {"not JSON", "{keys", "key store " + storePath + " is not valid JSON"},
        {"no keys object", R"({"7": "00"})", "key store " + storePath + " has no \"keys\" object"},
        {"no such selector", R"({"keys": {"3": ")" + key7 + "\"}}",
         "key store " + storePath + " has no key for selector 7"},
        {"short key", R"({"keys": {"7": ")" + key7.substr(2) + "\"}}",
         "key store " + storePath + ": the key for selector 7 is not 64 hexadecimal digits"},
        {"not hex", R"({"keys": {"7": ")" + key7.substr(1) + "g\"}}",
         "key store " + storePath + ": the key for selector 7 is not 64 hexadecimal digits"},
    };
    // Points decipher at a store other than the fixture's.
    setenv("SIVENTO_KEYSTORE", storePath.c_str(), 1);
    for (const Case& c : cases) {
        // Removed every time, so the no-store case cannot find the previous case's file.
        std::filesystem::remove(storePath);
        if (!c.store.empty()) WriteFile(storePath, c.store);
        std::string plain, error;
        EXPECT_FALSE(config_cipher::decipher(sealed, 7, &plain, &error)) << c.what;
        EXPECT_EQ(error, c.reason) << c.what;
        // Twenty digits from offset 2 lie in every stored variant of the key, the shortened ones
        // included, so an error that echoed the store's value would contain them.
        EXPECT_EQ(error.find(key7.substr(2, 20)), std::string::npos) << c.what;
    }
    // A store path that is no file is named with what it is; a pipe does not
    // block.
    for (const auto& p : testsupport::MakeSpecialPaths(dir)) {
        // Each special path comes with the phrase that must describe it in the error.
        setenv("SIVENTO_KEYSTORE", p.path.c_str(), 1);
        std::string plain, error;
        EXPECT_FALSE(config_cipher::decipher(sealed, 7, &plain, &error)) << p.path;
        EXPECT_EQ(error,
                  "cannot open key store " + p.path + ": " + p.kind + " (set SIVENTO_KEYSTORE)");
    }
    // Through read_config_file the same store error ends the process, after the prefix naming the
    // configuration file.
    setenv("SIVENTO_KEYSTORE", storePath.c_str(), 1);
    WriteFile(storePath, "{keys");
    EXPECT_DEATH(read_config_file(dir + "/default.ep", true, 7),
                 Literal("cannot decipher configuration file " + dir + "/default.ep: key store " +
                         storePath + " is not valid JSON"));
    // Unset or empty, the setting falls back to the documented default.
    setenv("SIVENTO_KEYSTORE", "", 1);
    EXPECT_EQ(config_cipher::key_store_path(), "/etc/sivento/keys.json");
    unsetenv("SIVENTO_KEYSTORE");
    EXPECT_EQ(config_cipher::key_store_path(), "/etc/sivento/keys.json");
}

TEST_F(Enciphered, ToolRejectsBadCommandLines) {
    // Exit 2 marks a malformed command line: no arguments, a missing output, or a selector that is
    // not wholly a number. Exit 1 marks a well-formed run that fails: a missing input, a selector
    // with no key, or deciphering a selector-7 file with 3.
    EXPECT_EQ(RunTool(""), 2);
    EXPECT_EQ(RunTool("7 " + dir + "/plain.json"), 2);
    EXPECT_EQ(RunTool("seven " + dir + "/plain.json " + dir + "/x.ep"), 2);
    EXPECT_EQ(RunTool("7x " + dir + "/plain.json " + dir + "/x.ep"), 2);
    EXPECT_EQ(RunTool("7 " + dir + "/absent.json " + dir + "/x.ep"), 1);
    EXPECT_EQ(RunTool("9 " + dir + "/plain.json " + dir + "/x.ep"), 1);  // no key for 9
    EXPECT_EQ(RunTool("-d 3 " + dir + "/default.ep " + dir + "/x.json"), 1);
    // No failed run may leave an output behind.
    EXPECT_FALSE(std::filesystem::exists(dir + "/x.ep"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/x.json"));
}

TEST_F(Enciphered, ToolRefusesWhatItCannotReadAndWhatIsEncipheredAlready) {
    const auto special = testsupport::MakeSpecialPaths(dir);
    struct Case {
        std::string input;
        std::string error;
    };
    std::vector<Case> cases;
    for (const auto& p : special)
        cases.push_back({p.path, "cannot read " + p.path + ": " + p.kind});
    // An input that already is an enciphered file is refused rather than enciphered twice.
    cases.push_back({dir + "/default.ep", dir + "/default.ep is already enciphered"});
    for (const Case& c : cases) {
        EXPECT_EQ(RunTool("7 " + c.input + " " + dir + "/out.ep", dir + "/err.txt"), 1) << c.input;
        // A find result of 0 requires the message to open stderr; what follows it is not checked.
        EXPECT_EQ(ReadFile(dir + "/err.txt").find("sivento_encrypt: " + c.error), 0u)
            << ReadFile(dir + "/err.txt");
        EXPECT_FALSE(std::filesystem::exists(dir + "/out.ep")) << c.input;
    }
    // Deciphering is unchanged.
    EXPECT_EQ(RunTool("-d 7 " + dir + "/default.ep " + dir + "/back.json"), 0);
    EXPECT_EQ(ReadFile(dir + "/back.json"), kPlain);
}

// An output that cannot be written is named with the reason, exit 1, and
// nothing changes; run as an ordinary user, for whom a file without write
// permission stays closed.
TEST_F(Enciphered, ToolRefusesOutputsItCannotWrite) {
    // An output under a missing directory, an existing directory and a read-only file each give a
    // different system reason.
    ASSERT_TRUE(std::filesystem::create_directory(dir + "/folder"));
    WriteFile(dir + "/locked.json", "old");
    ASSERT_EQ(chmod((dir + "/locked.json").c_str(), 0444), 0);
    const std::pair<std::string, std::string> cases[] = {
        {dir + "/absent/out.json", "No such file or directory"},
        {dir + "/folder", "Is a directory"},
        {dir + "/locked.json", "Permission denied"},
    };
    const auto before = testsupport::Entries(dir);
    for (const auto& [output, reason] : cases) {
        // The redirection joins stderr to stdout, so the child's pipe captures the tool's message.
        const std::string command =
            std::string(SIVENTO_ENCRYPT_TOOL) + " -d 7 " + dir + "/default.ep " + output + " 2>&1";
        // Root would get past the 0444 bits, so as root the tool runs as uid 4242; execl returns
        // only when it fails, and 92 then marks that.
        const auto run = testsupport::RunAs(geteuid() == 0 ? 4242 : geteuid(), nullptr, [&] {
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            return 92;
        });
        EXPECT_EQ(run.status, 1) << output;
        EXPECT_EQ(run.out, "sivento_encrypt: cannot write " + output + ": " + reason + "\n");
    }
    // Equal listings show that no temporary file was left beside any output.
    EXPECT_EQ(testsupport::Entries(dir), before);
    EXPECT_TRUE(std::filesystem::is_empty(dir + "/folder"));
    EXPECT_EQ(ReadFile(dir + "/locked.json"), "old");
}

// A write of the tool's that fails (`failWrites`, in the child process
// `inChild` runs, after the files are made in `disk`) fails the tool with
// `reason` and leaves its output exactly as it was, also when the output is
// its own input; nothing is left in `disk` beside the files but `extra`.
void ExpectFailedWritesKeepTheOutput(
    const std::string& dir, const std::string& sealed, const std::string& disk,
    const std::function<bool(const std::string& errPath, const std::function<bool()>& body)>&
        inChild,
    const std::function<bool()>& failWrites, const std::string& reason,
    const std::vector<std::string>& extra) {
    // Results go here, outside `disk`, because the body runs in a child and the parent reads them
    // afterwards. The padding makes the plain file 4096 - 8 = 4088 bytes.
    const std::string after = dir + "/after";
    // Enciphered, the plain file needs one page more than it has.
    const std::string plain = kPlain + std::string(4096 - 8 - kPlain.size(), ' ');
    // In the first case the output is the tool's own input, so a cut write would also lose the
    // source.
    const struct {
        std::string args;
        std::string output;  // in `disk`
        std::string before;  // its contents before the run
    } cases[] = {
        {"7 " + disk + "/default.json " + disk + "/default.json", "default.json", plain},
        {"7 " + disk + "/default.json " + disk + "/default.ep", "default.ep", sealed},
    };
    for (const auto& c : cases) {
        // Emptied for each case, so a record left by the previous case cannot satisfy this one.
        std::filesystem::remove_all(after);
        ASSERT_TRUE(std::filesystem::create_directory(after));
        const bool ran = inChild(after + "/child.err", [&] {
            // These files are written before failWrites takes effect, so they are whole; only the
            // tool's writes meet the limit.
            WriteFile(disk + "/default.json", plain);
            WriteFile(disk + "/" + c.output, c.before);
            if (!failWrites()) return false;
            const int status = RunTool(c.args, after + "/tool.err");
            // The tool inherits the size limit through system(); lifting it here lets the records
            // below be written in full.
            fulldisk::limitFileSize(RLIM_INFINITY);
            WriteFile(after + "/status", std::to_string(status));
            WriteFile(after + "/entries", ::testing::PrintToString(testsupport::Entries(disk)));
            std::filesystem::copy_file(disk + "/" + c.output, after + "/output");
            return true;
        });
        // False means the child never ran the tool; its stderr says why.
        ASSERT_TRUE(ran) << ReadFile(after + "/child.err");
        EXPECT_EQ(ReadFile(after + "/status"), "1") << c.args;
        EXPECT_EQ(ReadFile(after + "/tool.err"),
                  "sivento_encrypt: cannot write " + disk + "/" + c.output + ": " + reason + "\n");
        EXPECT_EQ(ReadFile(after + "/output"), c.before) << c.args;
        // The expected listing: `extra` (such as the filler that fills the disk), the input, and
        // the output when it is a separate file, sorted so that the printed lists can be compared
        // as text.
        std::vector<std::string> expected = extra;
        expected.push_back("default.json");
        if (c.output != "default.json") expected.push_back(c.output);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ReadFile(after + "/entries"), ::testing::PrintToString(expected)) << c.args;
    }
}

TEST_F(Enciphered, ToolOnAFullDiskLeavesTheOutputAsItWas) {
    const std::string why = fulldisk::unavailable();
    // An empty reason means the tmpfs can be mounted; any other text skips the test with that
    // reason.
    if (!why.empty()) GTEST_SKIP() << why;
    const std::string disk = dir + "/disk";
    ASSERT_TRUE(std::filesystem::create_directory(disk));
    ExpectFailedWritesKeepTheOutput(
        dir, sealed, disk,
        [&](const std::string& errPath, const std::function<bool()>& body) {
            // A 64 KiB tmpfs at `disk` is small enough to fill before the tool runs.
            return fulldisk::inTmpfs(disk, 64 * 1024, errPath, body);
        },
        [&] { return fulldisk::fill(disk); }, "No space left on device", {"filler"});
}

// The same without root: the tool's files may not grow past 1 KiB.
TEST_F(Enciphered, ToolWhoseWriteFailsLeavesTheOutputAsItWas) {
    const std::string disk = dir + "/disk";
    ASSERT_TRUE(std::filesystem::create_directory(disk));
    ExpectFailedWritesKeepTheOutput(
        dir, sealed, disk,
        [](const std::string& errPath, const std::function<bool()>& body) {
            // Here there is no tmpfs and no filler: the child only caps the file size, so `extra`
            // is empty.
            return fulldisk::inChild(errPath, body);
        },
        [] { return fulldisk::limitFileSize(1024); }, "File too large", {});
}

// The deciphered file goes to standard output through a pipe, or to the
// null device, as root and as an ordinary user; both paths stay what they
// are. Root runs with a /dev of its own, so that a tool that replaced them
// could not harm the machine's.
TEST_F(Enciphered, ToolWritesIntoStandardOutputAndTheNullDevice) {
    // Each writer is a uid and whether it gets a private /dev. Without root only this user runs;
    // as root, uid 4242 uses the real /dev, and root itself runs only with a private one, when
    // fulldisk::unavailable reports nothing.
    std::vector<std::pair<uid_t, bool>> writers = {{geteuid(), false}};  // user, own /dev
    if (geteuid() == 0) {
        writers = {{4242, false}};
        if (fulldisk::unavailable().empty()) writers.push_back({0, true});
    }
    const std::string tool = SIVENTO_ENCRYPT_TOOL;
    // The first run writes through /dev/stdout into a pipe to cat, the second into /dev/null; the
    // test -c and test -L checks then fail the shell if either path was replaced by another kind
    // of file.
    const std::string command = tool + " -d 7 " + dir + "/default.ep /dev/stdout | cat && " + tool +
                                " -d 7 " + dir +
                                "/default.ep /dev/null && test -c /dev/null && test -L /dev/stdout";
    for (const auto& [user, ownDev] : writers) {
        const auto run = testsupport::RunAs(
            user,
            [ownDev = ownDev] {
                // Runs before any change of user: a new mount namespace, made recursively private
                // so that the tmpfs over /dev stays out of the machine's view, holding only a null
                // character device and a stdout link to descriptor 1.
                return !ownDev ||
                       (unshare(CLONE_NEWNS) == 0 &&
                        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                        mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "size=64k") == 0 &&
                        mknod("/dev/null", S_IFCHR, makedev(1, 3)) == 0 &&
                        chmod("/dev/null", 0666) == 0 &&
                        symlink("/proc/self/fd/1", "/dev/stdout") == 0);
            },
            [&] {
                execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
                return 92;
            });
        EXPECT_EQ(run.status, 0) << "user " << user;
        // Only the /dev/stdout run reaches the output, so the plain text appears exactly once.
        EXPECT_EQ(run.out, kPlain) << "user " << user;
    }
}
