// Library start-up, run in a child process per case: the progress lines in
// order, the configuration root rules, the choice between default.json and
// default.ep, the fatal checks, and the once-only guard.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../config/test_support.h"

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// The configuration root the probe is started from when a test needs no edits; MakeRoot copies its
// config tree and links its models tree, so start-up expects both beneath a root.
const std::string kShippedRoot = std::string(SIVENTO_SOURCE_DIR) + "/config";

struct LogLine {
    char severity;
    std::string file;
    int line;
    std::string text;
};

// Everything one child run leaves behind: its raw waitpid status, its stdout and stderr as written
// to files, and the stderr lines that parsed.
struct ProbeRun {
    int status = 0;
    std::string out;
    std::string err;
    std::vector<LogLine> log;  // glog lines of stderr; other lines are skipped

    // Fatal checks end the probe through abort, so a failed start-up shows as aborted() rather
    // than as a non-zero exit; a probe that cannot be executed exits with 127 and is neither ok
    // nor aborted.
    bool ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
    bool aborted() const { return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT; }

    // Texts of the start-up unit's lines, each tagged with its severity.
    std::vector<std::string> startup_lines() const {
        std::vector<std::string> out;
        for (const auto& l : log) {
            // Only lines whose source file is SiventoInf.cpp count, so the probe's own lines and
            // the markers (empty file) never enter the expected lists; a kept line reads e.g. "W
            // Load ParamStore".
            if (l.file == "SiventoInf.cpp")
                out.push_back(std::string(1, l.severity) + " " + l.text);
        }
        return out;
    }
    // Text of the fatal line, empty if none.
    std::string fatal() const {
        for (const auto& l : log) {
            // The first 'F' line wins; markers carry '=' and are never taken for it.
            if (l.severity == 'F') return l.text;
        }
        return "";
    }
};

// A glog line: severity letter and date ("W20261214"), time, thread id,
// "file:line]", then the text.
bool ParseGlogLine(const std::string& l, LogLine* out) {
    // The size guard keeps l[1] to l[8] in range; the severity letter followed by eight digits is
    // what separates glog lines from any other stderr output.
    if (l.size() < 10 || std::string("IWEF").find(l[0]) == std::string::npos) return false;
    for (int i = 1; i <= 8; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(l[i]))) return false;
    }
    const size_t close = l.find("] ");
    if (close == std::string::npos) return false;
    const size_t blank = l.rfind(' ', close);
    const size_t colon = l.rfind(':', close);
    if (blank == std::string::npos || colon == std::string::npos || colon < blank) return false;
    out->severity = l[0];
    out->file = l.substr(blank + 1, colon - blank - 1);
    // A line field that is not a number drops the line instead of letting the exception escape
    // into the test.
    try {
        out->line = std::stoi(l.substr(colon + 1, close - colon - 1));
    } catch (const std::exception&) {
        return false;
    }
    out->text = l.substr(close + 2);
    return true;
}

ProbeRun RunProbe(const std::string& dir, const std::vector<std::string>& args,
                  const std::string& keyStore = "") {
    const std::string outPath = dir + "/probe.out";
    const std::string errPath = dir + "/probe.err";
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Files rather than pipes: the parent reads nothing until the child has ended, and a child
        // writing into a full pipe that nobody reads would never end.
        dup2(out, 1);
        dup2(err, 2);
        if (!keyStore.empty()) setenv("SIVENTO_KEYSTORE", keyStore.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(STARTUP_PROBE)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(STARTUP_PROBE, argv.data());
        // Reached only when execv fails; _exit skips the destructors and buffer flushes the child
        // would otherwise run on its copy of the test process.
        _exit(127);
    }
    ProbeRun run;
    // waitpid returns only after the child ends, so both files are complete when they are read.
    waitpid(pid, &run.status, 0);
    run.out = ReadFile(outPath);
    run.err = ReadFile(errPath);
    std::istringstream lines(run.err);
    for (std::string l; std::getline(lines, l);) {
        LogLine parsed;
        if (ParseGlogLine(l, &parsed)) {
            run.log.push_back(parsed);
        } else if (l.rfind("=== ", 0) == 0) {
            run.log.push_back({'=', "", 0, l.substr(4)});
        }
    }
    return run;
}

// The start-up lines of a run from `root` whose stored root is `stored`.
std::vector<std::string> StartupLines(const std::string& stored, const std::string& configFile,
                                      bool missingJson = false) {
    // Every progress line is a warning. With missingJson the "cannot find" line for default.json
    // comes between "ParamCfg Config" and the loading line, as when only default.ep is found;
    // `configFile` is then that .ep path.
    std::vector<std::string> lines{"W Config Global Path", "W Binary path: " + stored,
                                   "W ParamCfg Config"};
    if (missingJson) lines.push_back("W cannot find " + stored + "/config/common/default.json");
    lines.insert(lines.end(),
                 {"W loading configure file from " + configFile, "W ParamCfg init successfully.",
                  "W Load Enum Configuration", "W Load Enum Successfully.", "W Load ParamStore",
                  "W Load ParamStore Successfully.", "W Collect NetworkDetail",
                  "W Collect NetworkDetail Successfully.", "W Init Network",
                  "W Init Network Successfully.", "W QUENTAR Initialized Successfully."});
    return lines;
}

// What the probe reports after a start-up from the shipped configuration
// stored as `stored`: both networks loaded with their input sizes.
std::string Report(const std::string& stored) {
    // The probe's stdout after a full start-up: the stored root, then one line for each of the two
    // networks.
    return "root=" + stored +
           "\n"
           "network 0 NetworkFaceDetector detail 128x128 loaded NetworkFaceDetector 128x128\n"
           "network 1 NetworkFFD detail 256x256 loaded NetworkFFD 256x256\n";
}

// A configuration root in `dir`: a copy of the shipped configuration files
// (the models linked) whose main configuration is `mainConfig`.
std::string MakeRoot(const std::string& dir, const nlohmann::ordered_json& mainConfig) {
    // Each call needs a fresh `dir`: fs::copy and create_directory_symlink throw when their
    // targets already exist. Copying the config tree lets a test edit or delete files there, while
    // the models are only linked.
    const std::string root = dir + "/root";
    fs::create_directories(root);
    fs::copy(kShippedRoot + "/config", root + "/config", fs::copy_options::recursive);
    fs::create_directory_symlink(kShippedRoot + "/models", root + "/models");
    // Overwrites the copied main configuration; dump(2) writes it indented, in the key order of
    // the ordered_json.
    WriteFile(root + "/config/common/default.json", mainConfig.dump(2));
    return root;
}

nlohmann::ordered_json ShippedMainConfig() {
    // Parsed as ordered_json so that an edited copy keeps the shipped key order when MakeRoot
    // writes it back.
    return nlohmann::ordered_json::parse(ReadFile(kShippedRoot + "/config/common/default.json"));
}

std::string CheckExact(const std::string& key, const std::string& values) {
    // Fatal text when a key must have exactly one value: `values` lists what was found joined by
    // ", " and is empty for a missing key, e.g. "a.json, b.json" for a two-element array.
    return "Check failed: ! (exactOneValue && value.size() != 1) " + key + ": " + values;
}

std::string Conversion(const std::string& key, const std::string& value) {
    // Fatal text when a value exists but does not convert to the type it is read as, e.g. the word
    // "yes" for encrypt or 1.5 for secret_id.
    return key + " -> " + value +
           ": bad lexical cast: source type value could not be interpreted as target";
}

}  // namespace

TEST(Startup, ShippedConfigurationStartsEverything) {
    const std::string dir = testsupport::TestDir();
    ProbeRun run = RunProbe(dir, {"init", kShippedRoot});
    ASSERT_TRUE(run.ok()) << run.err;
    EXPECT_EQ(run.startup_lines(),
              StartupLines(kShippedRoot, kShippedRoot + "/config/common/default.json"));
    EXPECT_EQ(run.out, Report(kShippedRoot));
    // Each start-up line must carry a positive source line number taken from its "file:line]"
    // field.
    for (const auto& l : run.log) {
        if (l.file == "SiventoInf.cpp") {
            EXPECT_GT(l.line, 0);
        }
    }
}

TEST(Startup, TrailingSlashRule) {
    const std::string dir = testsupport::TestDir();
    struct Case {
        std::string root;
        std::string stored;
    };
    // Exactly one trailing slash is dropped: "root/" is stored as "root", while "root//" keeps one
    // slash, so its configuration path holds a double slash and still loads.
    const Case cases[] = {{kShippedRoot + "/", kShippedRoot},
                          {kShippedRoot + "//", kShippedRoot + "/"}};
    for (const Case& c : cases) {
        ProbeRun run = RunProbe(dir, {"init", c.root});
        ASSERT_TRUE(run.ok()) << c.root << "\n" << run.err;
        EXPECT_EQ(run.startup_lines(),
                  StartupLines(c.stored, c.stored + "/config/common/default.json"))
            << c.root;
        EXPECT_EQ(run.out, Report(c.stored)) << c.root;
    }

    // Root "/": the stored root is empty and the files are looked for at "/config/...".
    ASSERT_FALSE(fs::exists("/config/common")) << "this machine has a /config/common";
    // Root "/" loses its only slash, so "Binary path: " ends with nothing, both files are looked
    // for under "/config/common", and the missing default.ep is fatal.
    ProbeRun run = RunProbe(dir, {"init", "/"});
    EXPECT_TRUE(run.aborted());
    EXPECT_EQ(
        run.startup_lines(),
        (std::vector<std::string>{"W Config Global Path", "W Binary path: ", "W ParamCfg Config",
                                  "W cannot find /config/common/default.json",
                                  "F Check failed: helper::path_exists(cfgfile) cannot find "
                                  "/config/common/default.ep"}));
}

TEST(Startup, EncipheredMainConfigurationWhenThePlainOneIsMissing) {
    const std::string dir = testsupport::TestDir();
    // The key store made here serves selector 7, the selector the tool below enciphers with.
    const std::string keyStore = testsupport::UseKeyStore(dir, {7});
    const std::string root = MakeRoot(dir, ShippedMainConfig());
    const std::string json = root + "/config/common/default.json";
    const std::string ep = root + "/config/common/default.ep";
    const std::string tool = std::string(SIVENTO_ENCRYPT_TOOL) + " 7 " + json + " " + ep;
    // Enciphers the plain main configuration into default.ep beside it, so both files exist.
    ASSERT_EQ(std::system(tool.c_str()), 0);

    // Both present: the plain file is used and default.ep is never read.
    const std::string sealed = ReadFile(ep);
    // Garbage in default.ep makes any read of it fail, so a clean start proves that only
    // default.json was used.
    WriteFile(ep, "not enciphered at all");
    ProbeRun both = RunProbe(dir, {"init", root}, keyStore);
    ASSERT_TRUE(both.ok()) << both.err;
    EXPECT_EQ(both.startup_lines(), StartupLines(root, json));

    // Only default.ep: read deciphered with the library's selector.
    WriteFile(ep, sealed);
    // Removing the plain file forces start-up onto default.ep, which adds the "cannot find" line
    // for default.json.
    fs::remove(json);
    ProbeRun only = RunProbe(dir, {"init", root}, keyStore);
    ASSERT_TRUE(only.ok()) << only.err;
    EXPECT_EQ(only.startup_lines(), StartupLines(root, ep, true));
    EXPECT_EQ(only.out, Report(root));

    // Another key under the same selector: the process ends naming the file.
    const std::string otherStore = dir + "/other";
    fs::create_directories(otherStore);
    // The second store is built in its own directory but for selector 7 again; the fatal line
    // follows the loading line, so the file was found and only deciphering failed.
    ProbeRun wrongKey = RunProbe(dir, {"init", root}, testsupport::UseKeyStore(otherStore, {7}));
    EXPECT_TRUE(wrongKey.aborted());
    EXPECT_EQ(wrongKey.fatal(), "cannot decipher configuration file " + ep +
                                    ": authentication failed: wrong key or modified file");
    EXPECT_EQ(wrongKey.startup_lines().back(), "W loading configure file from " + ep);

    // Neither file.
    fs::remove(ep);
    // With neither file, the "cannot find" line for default.json is followed directly by the fatal
    // check on default.ep, and no loading line is logged.
    ProbeRun neither = RunProbe(dir, {"init", root}, keyStore);
    EXPECT_TRUE(neither.aborted());
    EXPECT_EQ(neither.startup_lines(),
              (std::vector<std::string>{
                  "W Config Global Path", "W Binary path: " + root, "W ParamCfg Config",
                  "W cannot find " + json,
                  "F Check failed: helper::path_exists(cfgfile) cannot find " + ep}));
}

// Each case edits one key of the shipped main configuration and expects an abort with an exact
// fatal text; the last progress line shows which step read the bad key: enum cases end in "Load
// Enum Configuration", store cases in "Load ParamStore".
TEST(Startup, BrokenMainConfigurationEndsTheProcess) {
    const std::string dir = testsupport::TestDir();
    using json = nlohmann::ordered_json;
    struct Case {
        const char* what;
        std::function<void(json&)> edit;
        std::string fatal;
        std::string lastProgress;  // the last progress line before the end
    };
    // Removing the whole paramStoreHorizontal section is reported as its missing relativePath, so
    // that key is checked before the others of the section.
    const Case cases[] = {
        {"enum file missing",
         [](json& j) { j["EnumFile"]["relativePath"] = "config/common/absent.json"; },
         "Check failed: helper::path_exists(file) ", "Load Enum Configuration"},
        {"enum path missing", [](json& j) { j["EnumFile"].erase("relativePath"); },
         CheckExact("EnumFile/relativePath", ""), "Load Enum Configuration"},
        {"enum path twice",
         [](json& j) {
             // An array gives the key two values, which the check lists joined by ", ".
             j["EnumFile"]["relativePath"] = {"a.json", "b.json"};
         },
         CheckExact("EnumFile/relativePath", "a.json, b.json"), "Load Enum Configuration"},
        {"enum encrypt missing", [](json& j) { j["EnumFile"].erase("encrypt"); },
         CheckExact("EnumFile/encrypt", ""), "Load Enum Configuration"},
        {"enum encrypt a word", [](json& j) { j["EnumFile"]["encrypt"] = "yes"; },
         Conversion("EnumFile/encrypt", "yes"), "Load Enum Configuration"},
        {"enum secret_id twice",
         [](json& j) {
             // Numbers in an array are listed as they print: "1, 2".
             j["EnumFile"]["secret_id"] = {1, 2};
         },
         CheckExact("EnumFile/secret_id", "1, 2"), "Load Enum Configuration"},
        {"enum secret_id not an int", [](json& j) { j["EnumFile"]["secret_id"] = 1.5; },
         Conversion("EnumFile/secret_id", "1.5"), "Load Enum Configuration"},
        {"store path missing", [](json& j) { j.erase("paramStoreHorizontal"); },
         CheckExact("paramStoreHorizontal/relativePath", ""), "Load ParamStore"},
        {"store encrypt a number", [](json& j) { j["paramStoreHorizontal"]["encrypt"] = 2; },
         Conversion("paramStoreHorizontal/encrypt", "2"), "Load ParamStore"},
        {"store secret_id text", [](json& j) { j["paramStoreHorizontal"]["secret_id"] = "7x"; },
         Conversion("paramStoreHorizontal/secret_id", "7x"), "Load ParamStore"},
        {"store secret_id missing", [](json& j) { j["paramStoreHorizontal"].erase("secret_id"); },
         CheckExact("paramStoreHorizontal/secret_id", ""), "Load ParamStore"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A numbered directory per case, since MakeRoot cannot build into a directory that already
        // holds a root.
        const std::string caseDir = dir + "/" + std::to_string(n++);
        json config = ShippedMainConfig();
        c.edit(config);
        const std::string root = MakeRoot(caseDir, config);
        ProbeRun run = RunProbe(caseDir, {"init", root});
        EXPECT_TRUE(run.aborted()) << c.what;
        EXPECT_EQ(run.fatal(), c.fatal) << c.what;
        std::vector<std::string> progress;
        for (const auto& l : run.startup_lines()) {
            // Only warnings are progress lines; "W " is cut off and the fatal line is left out.
            if (l[0] == 'W') progress.push_back(l.substr(2));
        }
        // An empty list would make back() undefined; the ASSERT ends the whole test, remaining
        // cases included.
        ASSERT_FALSE(progress.empty()) << c.what;
        EXPECT_EQ(progress.back(), c.lastProgress) << c.what;
    }

    // A configuration path that exists but is no file is named with what it
    // is, then ends start-up as an unreadable file does; a pipe never blocks.
    {
        json config = ShippedMainConfig();
        // An empty relativePath resolves to the root itself, read as "<root>/".
        config["EnumFile"]["relativePath"] = "";
        const std::string emptyEnumPath = MakeRoot(dir + "/empty-enum-path", config);
        const std::string pipeRoot = MakeRoot(dir + "/pipe-main", ShippedMainConfig());
        const std::string pipe = pipeRoot + "/config/common/default.json";
        fs::remove(pipe);
        // The main configuration is replaced by a named pipe that no process writes to.
        ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
        const struct {
            std::string root, file, kind;
        } cases[] = {
            {emptyEnumPath, emptyEnumPath + "/", "it is a directory"},
            {pipeRoot, pipe, "it is a named pipe"},
        };
        for (const auto& c : cases) {
            ProbeRun run = RunProbe(dir, {"init", c.root});
            EXPECT_TRUE(run.aborted()) << c.file;
            // The kind must end its stderr line, while the fatal text below names the file alone.
            EXPECT_NE(
                run.err.find("] cannot read configuration file " + c.file + ": " + c.kind + "\n"),
                std::string::npos)
                << run.err;
            EXPECT_EQ(run.fatal(), "cannot read configuration file " + c.file);
        }
    }
    // A malformed main configuration names the file.
    {
        const std::string root = MakeRoot(dir + "/malformed", ShippedMainConfig());
        // Truncated JSON; only the prefix naming the file is fixed, the parser's own detail after
        // it is not.
        WriteFile(root + "/config/common/default.json", "{\"EnumFile\": {");
        ProbeRun run = RunProbe(dir, {"init", root});
        EXPECT_TRUE(run.aborted());
        EXPECT_EQ(
            run.fatal().rfind("malformed JSON in " + root + "/config/common/default.json: ", 0), 0u)
            << run.fatal();
    }
    // An empty root.
    {
        // An empty root fails its check right after the first progress line, before any "Binary
        // path" line.
        ProbeRun run = RunProbe(dir, {"init", ""});
        EXPECT_TRUE(run.aborted());
        EXPECT_EQ(run.startup_lines(),
                  (std::vector<std::string>{"W Config Global Path",
                                            "F Check failed: not binaryRoot.empty() "}));
    }
}

TEST(Startup, RunsOnceWhateverTheLaterCallsGive) {
    const std::string dir = testsupport::TestDir();
    // Later calls with another root or a null pointer: no effect and no line.
    ProbeRun twice = RunProbe(dir, {"twice", kShippedRoot, dir + "/elsewhere"});
    ASSERT_TRUE(twice.ok()) << twice.err;
    std::vector<std::string> expected =
        StartupLines(kShippedRoot, kShippedRoot + "/config/common/default.json");
    EXPECT_EQ(twice.startup_lines(), expected);
    ASSERT_GE(twice.log.size(), 2u);
    // "second call" and "later calls returned" must be the last two entries with nothing between
    // them, so the later calls log nothing.
    EXPECT_EQ(twice.log[twice.log.size() - 2].text, "second call");
    EXPECT_EQ(twice.log.back().text, "later calls returned");
    EXPECT_EQ(twice.out, Report(kShippedRoot));

    // A null root throws before any step and leaves start-up to the next call.
    ProbeRun null = RunProbe(dir, {"null", kShippedRoot});
    ASSERT_TRUE(null.ok()) << null.err;
    EXPECT_EQ(null.out,
              "null call threw std::logic_error: basic_string::_M_construct null not valid\n" +
                  Report(kShippedRoot));
    ASSERT_FALSE(null.log.empty());
    // No start-up line comes before "after null call", so the throw happened before the first
    // step; the full sequence still appears exactly once, from the next call.
    EXPECT_EQ(null.log.front().text, "after null call");
    EXPECT_EQ(null.startup_lines(), expected);
}

TEST(Startup, ConcurrentFirstCallsWaitForTheOneThatRuns) {
    const std::string dir = testsupport::TestDir();
    const int callers = 8;
    // Eight threads make the first call at once.
    ProbeRun run = RunProbe(dir, {"threads", kShippedRoot, std::to_string(callers)});
    ASSERT_TRUE(run.ok()) << run.err;
    EXPECT_EQ(run.startup_lines(),
              StartupLines(kShippedRoot, kShippedRoot + "/config/common/default.json"));
    // Every caller returns only after the last progress line.
    int returned = 0;
    bool done = false;
    // Walks the log in order: each "caller returned" must come after the final progress line, and
    // exactly `callers` of them must appear.
    for (const auto& l : run.log) {
        if (l.text == "QUENTAR Initialized Successfully.") done = true;
        if (l.text == "caller returned") {
            EXPECT_TRUE(done);
            ++returned;
        }
    }
    EXPECT_EQ(returned, callers);
    EXPECT_EQ(run.out, Report(kShippedRoot));
}
