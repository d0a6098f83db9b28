// The real Updater binary: exit status, standard output and standard error, store directory.
#include "TestProcess.h"

#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Golden usage texts live in the source tree under tests/app/data; each one is compared whole with
// what the binary writes, so a single changed byte fails the test.
const std::string kData = std::string(KORVEL_SOURCE_DIR) + "/tests/app/data/";

class Cli : public ::testing::Test {
  protected:
    TempDir home;
    TempDir store;

    // Every run gets a temporary HOME and, unless told otherwise, -i a temporary store.
    ProcessResult run(std::vector<std::string> args, bool withStore = true) {
        // The store option goes after the test's own words. Tests that pass their own -i, or that
        // want no -i at all, must pass false.
        if (withStore) {
            args.push_back("-i");
            args.push_back(store.path());
        }
        ProcessOptions options;
        // Only HOME is set here; the default-store test below explains when the binary actually
        // uses it.
        options.env["HOME"] = home.path();
        return runProcess(UPDATER_EXE, args, options);
    }
};

// The first stdout line is the fixed version string plus a build date laid out as __DATE__ does
// it: a three-letter month, the day padded to two characters with a space, and a four-digit year.
const std::regex
    kVersionLine(R"(Updater \(Version: 2\.11\.1 [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}\)\n)");
// One parenthesised line with no line break inside it.
const std::regex kNoticeLine(R"(\([^\n]+\)\n)");

// Requires stdout to be exactly the version line at offset 0 followed by exactly one notice line.
// regex_match on the remainder fails on any extra output, and a failed ASSERT only leaves this
// helper, not the test.
void expectVersionAndNotice(const std::string& out) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, kVersionLine)) << out;
    EXPECT_EQ(m.position(), 0);
    std::string rest = m.suffix();
    EXPECT_TRUE(std::regex_match(rest, kNoticeLine)) << rest;
}

} // namespace

TEST_F(Cli, NoWordsShowsShortUsage) {
    ProcessResult r = run({}, false);
    EXPECT_EQ(r.status, 0);
    expectVersionAndNotice(r.out);
    EXPECT_EQ(r.err, readFile(kData + "usage_short.txt"));
}

// Every help spelling, including the abbreviation --he, gives the full usage. -X 0x10000 gives the
// extended usage only when it comes before -h. Words that name no command give the short usage.
// All of these exit 0.
TEST_F(Cli, UsageTextsByteForByte) {
    struct Case {
        std::vector<std::string> args;
        const char* golden;
    } cases[] = {
        {{"-h"}, "usage_full.txt"},
        {{"-H"}, "usage_full.txt"},
        {{"--help"}, "usage_full.txt"},
        {{"--he"}, "usage_full.txt"},
        {{"-X", "0x10000", "-h"}, "usage_extended.txt"},
        {{"-h", "-X", "0x10000"}, "usage_full.txt"},
        {{"-GU", "-d", "12"}, "usage_short.txt"},
        {{"-X", "0"}, "usage_short.txt"},
    };
    for (const auto& c : cases) {
        ProcessResult r = run(c.args, false);
        EXPECT_EQ(r.status, 0) << c.args[0];
        expectVersionAndNotice(r.out);
        std::string err = r.err;
        // -X 0x10000 also writes the parameter log (DEBUG_APP) to stderr before the usage.
        size_t usage = err.find("\nApplication Usage:");
        ASSERT_NE(usage, std::string::npos) << c.args[0];
        EXPECT_EQ(err.substr(usage), readFile(kData + c.golden)) << c.args[0];
    }
}

// Bad values exit 1 with the message and then the short usage. The messages show the value with
// its 0x prefix already stripped: -d 0x reports [] and -r 0xQQ reports [QQ]. Lowercase usb is
// refused as a transport.
TEST_F(Cli, ParseErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-d", "0"}, "Invalid serial number obtained from argument [0]\n"},
        {{"-d", "XYZ", "-U"}, "Invalid serial number obtained from argument [XYZ]\n"},
        {{"-d", "0x"}, "Invalid serial number obtained from argument []\n"},
        {{"-r", "0xQQ", "-D"}, "Invalid router serial number obtained from argument [QQ]\n"},
        {{"-t", "usb", "-D"},
         "Invalid transport type:[usb]\nMust be one of the following: USB, TCPIP, RECOVER\n"},
        {{"-Y"}, "Unhandled command: [-Y]\n"},
    };
    for (const auto& c : cases) {
        ProcessResult r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        expectVersionAndNotice(r.out);
        EXPECT_EQ(r.err, c.message + readFile(kData + "usage_short.txt")) << c.args[0];
    }
}

// The earlier parse error is still reported, but -h then prints the full usage and the status
// becomes 0.
TEST_F(Cli, HelpAfterAnErrorSucceeds) {
    ProcessResult r = run({"-d", "XYZ", "-h"}, false);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Invalid serial number obtained from argument [XYZ]\n" +
                         readFile(kData + "usage_full.txt"));
}

// These checks run after parsing. stdout after the version line must equal out exactly, so these
// runs print no notice line. -I with -d on the empty store succeeds and reports on stdout. -C on a
// missing file reports on stdout and refuses on stderr.
TEST_F(Cli, CommandChecks) {
    std::string shortUsage = readFile(kData + "usage_short.txt");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
        std::string out = ""; // after the version line
    } cases[] = {
        {{"-U"}, 1, "Must specify the specific device to be updated\n"},
        {{"-d", "-U"}, 1, "Must specify the specific device to be updated\n"},
        {{"-e", "-U"}, 1, "Must specify the specific device to be updated\n"},
        {{"-G"}, 1, "-G must specify a specific device via -d\n--help for usage information\n"},
        {{"-G", "-U"},
         1,
         "-G must specify a specific device via -d\n--help for usage information\n"},
        {{"-N"}, 1, "Must specify the serial port used for connecting\n"},
        {{"-B"}, 1, "Error must supply a serial number for the List Builds command\n" + shortUsage},
        {{"-L"},
         1,
         "Error must supply a serial number for the List Local Builds command\n" + shortUsage},
        {{"-J"}, 1, "Error must supply a serial number for the Get JWT command\n" + shortUsage},
        {{"-I", "-d", "40F5849A"}, 0, "", "No stored information for module [40F5849A]\n"},
        {{"-I"}, 1, "-I must name a module with -d, or discover modules with -D\n"},
        {{"-C", "-f", "file.bird"},
         1,
         "BIRD file file.bird is refused: it cannot be found: No such file or directory\n",
         "Checking BIRD file file.bird\n  Container: 0 bytes, not loadable: it cannot be found: "
         "No such file or directory\n  Update: refused, it cannot be found: No such file or "
         "directory\n  Recovery: refused, it cannot be found: No such file or directory\n"},
        {{"-Z", "x"}, 0, ""},
        {{"-Z", "x", "-OVERRIDE", "-n", "-o", "9600", "-e", "yes"}, 0, ""},
        {{"-l", "hello"}, 1, "-l must name a module with -d\n"},
    };
    for (const auto& c : cases) {
        ProcessResult r = run(c.args);
        std::string label = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(r.status, c.status) << label;
        std::smatch version;
        EXPECT_TRUE(std::regex_search(r.out, version, kVersionLine)) << label << ": " << r.out;
        EXPECT_EQ(version.position(), 0) << label;
        EXPECT_EQ(version.suffix(), c.out) << label;
        EXPECT_EQ(r.err, c.err) << label;
    }
}

// The first run passes no store, so the logged words are exactly the test's own. A -X value with
// trailing characters is reported but the run still exits 0.
TEST_F(Cli, DebugLogFollowsTheMask) {
    // DEBUG_APP lists the words, options first and stray words last; DEBUG_Updater is off.
    ProcessResult r = run({"-X", "0x10000", "stray", "-I", "-d", "0x40F5849A"}, false);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "\nApplication parameters:[Updater]\n\t[" + std::string(UPDATER_EXE) +
                         "]\n\t[-X]\n\t[0x10000]\n\t[-I]\n\t[-d]\n\t[0x40F5849A]\n\t[stray]\n");

    // Mask 1 brings out the line about dropping the 0x prefix of the -d value, and nothing else
    // reaches stderr.
    ProcessResult updater = run({"-X", "1", "-I", "-d", "0x40F5849A"});
    EXPECT_EQ(updater.err, "Discarding '0x' serial number prefix\n");

    ProcessResult bad = run({"-X", "12abc", "-Z", "x"});
    EXPECT_EQ(bad.status, 0);
    EXPECT_EQ(bad.err, "Invalid format for \"-X\" parameter, unprocessed characters [abc]\n");
}

// -i names a base directory. The binary creates updater beneath it, making the missing data/nested
// parents too, and the test expects mode 0755 on the result.
TEST_F(Cli, StoreDirectoryUnderTheGivenBase) {
    ProcessResult r = run({"-Z", "x", "-i", store.file("data/nested")}, false);
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat(store.file("data/nested/updater").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// A regular file as the base means base/updater cannot be made, so the run exits 1 with this
// message.
TEST_F(Cli, StoreDirectoryThatCannotBeMade) {
    writeFile(store.file("plainfile"), "x");
    ProcessResult r = run({"-Z", "x", "-i", store.file("plainfile")}, false);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Could not find updater directory at " + store.file("plainfile") + "/updater\n");
}

TEST_F(Cli, DefaultStoreUnderTheHomeDirectory) {
    // The home directory comes from the password database first; HOME counts only for a user
    // without an entry, so run as such a user (needs root to switch).
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run as a user without a passwd entry";
    // The test is skipped, not failed, when canRunAs says uid 54321 cannot run the binary from the
    // build tree.
    if (!canRunAs(UPDATER_EXE, 54321))
        GTEST_SKIP() << "the build tree is not reachable by other users";
    // The temporary home is made writable for everyone so the unprivileged uid can create
    // .olvarin/updater inside it.
    ASSERT_EQ(chmod(home.path().c_str(), 0777), 0);
    ProcessOptions options;
    options.env["HOME"] = home.path();
    // 54321 is assumed to have no password-database entry, which makes the binary fall back to
    // HOME.
    options.uid = 54321;
    ProcessResult r = runProcess(UPDATER_EXE, {"-Z", "x"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {};
    // Only the existence of HOME/.olvarin/updater is checked, not its type or mode.
    EXPECT_EQ(stat(home.file(".olvarin/updater").c_str(), &st), 0);
}
