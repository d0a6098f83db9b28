// -B, -L, -G and -J of the real executable against the reference server on loopback, with a
// temporary store and a temporary HOME.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <future>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "BirdWriter.h"
#include "ChildProcess.h"
#include "KeyValueStore.h"
#include "ReferenceServer.h"

namespace fs = std::filesystem;

namespace {

class AcquisitionCommands : public ::testing::Test {
  protected:
    // One self-signed certificate serves the whole suite; only the https case below uses it.
    static void SetUpTestSuite() {
        tls_ = new TempDir();
        selfSignedCertificate(*tls_);
    }
    static void TearDownTestSuite() {
        delete tls_;
        tls_ = nullptr;
    }
    static std::string catalogue(const char* file = nullptr) {
        return file ? sampleCatalogue() + "/" + file : sampleCatalogue();
    }

    // Runs the updater with -u url -i <temporary store> after the given words.
    ProcessResult updater(const std::string& url, std::vector<std::string> words,
                          bool onTerminal = false) {
        // -u and -i go after the caller's words, giving for example "-G -d 0000ABCD -u <url> -i
        // <dir>". HOME points inside the temporary directory, so no real home store is touched.
        words.insert(words.end(), {"-u", url, "-i", dir.path()});
        ProcessOptions options;
        options.env["HOME"] = dir.file("home");
        options.onTerminal = onTerminal;
        return runProcess(UPDATER_EXE, words, options);
    }
    // The updater keeps each device's files in <store>/updater/<serial>.
    std::string device(const char* serial) const { return dir.path() + "/updater/" + serial; }

    static TempDir* tls_;
    TempDir dir;
};
TempDir* AcquisitionCommands::tls_ = nullptr;

// Standard output after the version line.
std::string report(const ProcessResult& r) {
    // With no newline at all, the result is empty rather than the whole output.
    size_t nl = r.out.find('\n');
    return nl == std::string::npos ? "" : r.out.substr(nl + 1);
}

} // namespace

TEST_F(AcquisitionCommands, ListBuildsNewestFirst) {
    ReferenceServer server(catalogue());
    ProcessResult r = updater(server.url(), {"-B", "-d", "0000ABCD"});
    EXPECT_EQ(r.status, 0) << r.err;
    // 1002 (2.10.1) is expected above 1003 (2.10.0), so the listing is ordered by version, not by
    // build number.
    EXPECT_EQ(report(r), "Build List for device [0000ABCD]:\n\n"
                         "Build          \tVersion        \n"
                         "1002           \t2.10.1         \n"
                         "1003           \t2.10.0         \n"
                         "1001           \t2.9.4          \n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{"/cgi/u?op=hi&rv=2&", "/cgi/u?op=builds&sn=0000ABCD&"}));
}

TEST_F(AcquisitionCommands, ListLocalBuildsWithAFolderAmongThem) {
    // The store holds a subfolder, two valid images and a 1005.bird that is not BIRD.
    // closedServerUrl shows that -L needs no server.
    fs::create_directories(device("0000ABCD") + "/old");
    fs::copy_file(catalogue("hub-1001.bird"), device("0000ABCD") + "/1001.bird");
    fs::copy_file(catalogue("hub-1002.bird"), device("0000ABCD") + "/1002.bird");
    writeFile(device("0000ABCD") + "/1005.bird", "not a BIRD file");
    ProcessResult r = updater(closedServerUrl(), {"-L", "-d", "0000ABCD"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Entries with no readable version come after the versioned ones, with an empty version
    // column.
    EXPECT_EQ(report(r), "Build List for device [0000ABCD]:\n\n"
                         "Build          \tVersion        \n"
                         "1002           \t2.10.1         \n"
                         "1001           \t2.9.4          \n"
                         "1005           \t               \n"
                         "old            \t               \n");
    ProcessResult none = updater(closedServerUrl(), {"-L", "-d", "12345678"});
    // A device folder that does not exist gives a message, not an empty table.
    EXPECT_EQ(report(none), "No builds found for device [12345678]\n");
}

TEST_F(AcquisitionCommands, GetStoresTheLatestBuild) {
    ReferenceServer server(catalogue());
    // The serial is given in lower case; the output and the folder name use upper case.
    ProcessResult r = updater(server.url(), {"-G", "-d", "0000abcd"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(report(r), "Retrieving firmware for device with serial number 0000ABCD\n"
                         "No build specified\n"
                         "Using Latest build\n"
                         "Retrieving build 1002\n"
                         "Validating build 1002 with server\n"
                         "Build 1002 is valid\n");
    EXPECT_EQ(readFile(device("0000ABCD") + "/1002.bird"), readFile(catalogue("hub-1002.bird")));
    KeyValueStore attributes((device("0000ABCD") + "/.settings").c_str());
    std::vector<std::string> keys;
    for (const auto& e : attributes.Entries())
        keys.push_back(e.first);
    // The attribute file must hold exactly these four keys, in this order.
    EXPECT_EQ(keys, (std::vector<std::string>{"CREATED_TIME", "LAST_DOWNLOAD_DATE",
                                              "LATEST_DOWNLOAD", "UPDATED_TIME"}));
    EXPECT_STREQ(attributes["LATEST_DOWNLOAD"], "1002.bird");
    EXPECT_EQ(
        server.requests(),
        (std::vector<std::string>{"/cgi/u?op=hi&rv=2&", "/cgi/u?op=qu&sn=0000ABCD&",
                                  "/cgi/u?op=builds&sn=0000ABCD&",
                                  "/cgi/u?bld=1002&fw=2.10.1&no_cal=false&op=bird&sn=0000ABCD&"}));
    EXPECT_FALSE(fs::exists(dir.file("home/.olvarin"))) << "-i replaces the home store";
}

TEST_F(AcquisitionCommands, GetUnlistedBuildNeedsTheOverride) {
    ReferenceServer server(catalogue());
    // Build 1004 is not in the server's build list: without -OVERRIDE the command exits 1 and
    // stores nothing.
    ProcessResult refused = updater(server.url(), {"-G", "-d", "0000ABCD", "-b", "1004"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "No valid build 1004\n");
    EXPECT_FALSE(fs::exists(device("0000ABCD") + "/1004.bird"));

    // Cleared so the next expectation sees only the second run's requests.
    server.clearRequests();
    ProcessResult r = updater(server.url(), {"-G", "-d", "0000ABCD", "-b", "1004", "-OVERRIDE"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Retrieving firmware build 1004\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Override specified, skipping validation of build 1004\n"),
              std::string::npos);
    // With the override there is no builds request: validation is skipped and the image is fetched
    // directly.
    EXPECT_EQ(
        server.requests(),
        (std::vector<std::string>{"/cgi/u?op=hi&rv=2&", "/cgi/u?op=qu&sn=0000ABCD&",
                                  "/cgi/u?bld=1004&fw=2.10.1&no_cal=false&op=bird&sn=0000ABCD&"}));
    EXPECT_EQ(readFile(device("0000ABCD") + "/1004.bird"),
              readFile(catalogue("hub-1004-engineering.bird")));
}

TEST_F(AcquisitionCommands, TokenIsPrinted) {
    ReferenceServer server(catalogue());
    ProcessResult r = updater(server.url(), {"-J", "-d", "0000ABCD"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string token = report(r);
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(token.back(), '\n');
    token.pop_back();
    // Exactly two dots, the header.payload.signature shape of a JWT.
    EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2) << token;
    EXPECT_EQ(server.requests().back(), "/cgi/u?json=false&op=ent_jwt&sn=0000ABCD&");
}

TEST_F(AcquisitionCommands, ServerFailuresAreShownOnStandardError) {
    ReferenceServer notFound(catalogue(), {"--fault", "bird=404"});
    ReferenceServer notOk(catalogue(), {"--fault", "builds=notok", "--fault", "ent_jwt=notok"});
    ReferenceServer badImage(catalogue(), {"--fault", "bird=badbase64"});
    ReferenceServer tls(catalogue(),
                        {"--tls-cert", tls_->file("cert.pem"), "--tls-key", tls_->file("key.pem")});
    const std::string down = closedServerUrl();
    // Each case gives a server, the command words, the expected status and the exact standard
    // error. -B and -J exit 0 when the server fails; -G exits 1.
    struct Case {
        const char* name;
        std::string url;
        std::vector<std::string> words;
        int status;
        std::string err;
    } cases[] = {
        {"server down",
         down,
         {"-B", "-d", "0000ABCD"},
         0,
         "Server request failed for " + down + "\n"},
        {"server down",
         down,
         {"-G", "-d", "0000ABCD"},
         1,
         "Server request failed for " + down + "\n"},
        {"404",
         notFound.url(),
         {"-G", "-d", "0000ABCD"},
         1,
         "Download failed\nFailed to retrieve a valid BIRD file\n"},
        {"not ok",
         notOk.url(),
         {"-B", "-d", "0000ABCD"},
         0,
         "Failed to retrieve builds for 0000ABCD\n"},
        {"not ok",
         notOk.url(),
         {"-J", "-d", "0000ABCD"},
         0,
         "Failed to retrieve jwt for 0000ABCD\n"},
        {"undecodable",
         badImage.url(),
         {"-G", "-d", "0000ABCD"},
         1,
         "Failed to retrieve a valid BIRD file\n"},
        {"self-signed",
         tls.url("https"),
         {"-G", "-d", "0000ABCD"},
         1,
         "Server request failed for " + tls.url("https") + "\n"},
    };
    for (const auto& c : cases) {
        // The name alone repeats between cases, so the command word is added to tell them apart.
        SCOPED_TRACE(std::string(c.name) + " " + c.words[0]);
        ProcessResult r = updater(c.url, c.words);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
    // No failing -G left an image or recorded a download.
    EXPECT_FALSE(fs::exists(device("0000ABCD") + "/1002.bird"));
    EXPECT_EQ(readFile(device("0000ABCD") + "/.settings").find("LATEST_DOWNLOAD"),
              std::string::npos);
    // The updater does not accept the self-signed certificate, so the handshake fails before any
    // HTTP request reaches that server.
    EXPECT_TRUE(tls.requests().empty()) << "no request got through the refused handshake";
}

TEST_F(AcquisitionCommands, FailedWriteStoresAndRecordsNothing) {
    ReferenceServer server(catalogue());
    // The shell keeps the updater from writing files above 4 KiB: the image (about 4.7 KiB)
    // fails, the small attribute file does not.
    std::string command = "trap '' XFSZ; ulimit -f 4; exec " + std::string(UPDATER_EXE) +
                          " -G -d 0000ABCD -u " + server.url() + " -i " + dir.path();
    ProcessResult r = runProcess("/bin/sh", {"-c", command});
    EXPECT_EQ(r.status, 1);
    // rfind with position 0 checks that the error begins with this text.
    EXPECT_EQ(r.err.rfind("Failed to write file with ", 0), 0u) << r.err;
    ASSERT_TRUE(fs::is_directory(device("0000ABCD")));
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(device("0000ABCD")))
        names.push_back(e.path().filename());
    // No image and no temporary file; the failed attempt is in the history.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".history", ".settings"}));
    EXPECT_EQ(readFile(device("0000ABCD") + "/.settings").find("LATEST_DOWNLOAD"),
              std::string::npos);
    EXPECT_NE(readFile(device("0000ABCD") + "/.history").find("\"result\":\"failed\""),
              std::string::npos);
}

TEST_F(AcquisitionCommands, SpinnerOnlyOnATerminal) {
    // The 0.5 s delay on the bird request keeps the download running long enough for at least two
    // spinner frames.
    ReferenceServer server(catalogue(), {"--delay", "bird=0.5"});
    ProcessResult tty = updater(server.url(), {"-G", "-d", "0000ABCD"}, true);
    EXPECT_EQ(tty.status, 0) << tty.err;
    // A frame is a carriage return, the label with one more dot each step, padding, and another
    // carriage return.
    EXPECT_NE(tty.out.find("\r (Downloading) .      \r"), std::string::npos) << tty.out;
    EXPECT_NE(tty.out.find("\r (Downloading) ..      \r"), std::string::npos) << tty.out;
    // A run of 88 spaces between carriage returns clears the spinner line when the download ends.
    EXPECT_NE(tty.out.find("\r" + std::string(88, ' ') + "\r"), std::string::npos);

    // Without a terminal the output goes to a pipe: no carriage returns and no spinner label at
    // all.
    ProcessResult file = updater(server.url(), {"-G", "-d", "0000ABCD", "-b", "1001"});
    EXPECT_EQ(file.status, 0) << file.err;
    EXPECT_EQ(file.out.find('\r'), std::string::npos) << file.out;
    EXPECT_EQ(file.out.find("Downloading"), std::string::npos);
    EXPECT_NE(file.out.find("Build 1001 is valid\n"), std::string::npos);
}

namespace {

// What is at path: a regular file with its bytes, a FIFO, or a folder with its entries.
std::string entryState(const std::string& path) {
    // symlink_status and the FIFO check come before any read, because opening a FIFO with no
    // writer would block.
    const fs::file_status s = fs::symlink_status(path);
    if (fs::is_fifo(s))
        return "fifo";
    if (fs::is_directory(s)) {
        std::string names = "folder:";
        for (auto& e : fs::directory_iterator(path))
            names += " " + e.path().filename().string();
        return names;
    }
    // For example, a file holding "A=1\n" gives "file:A=1\n", and a path that does not exist gives
    // "missing".
    return fs::exists(s) ? "file:" + readFile(path) : "missing";
}

} // namespace

// An attribute file that cannot be read whole is never waited on and never replaced: a
// listing goes on without it, a download stops before it writes anything and says why.
TEST_F(AcquisitionCommands, AttributeFileThatCannotBeReadIsKept) {
    ReferenceServer server(catalogue());
    const std::string folder = device("0000ABCD");
    const std::string settings = folder + "/.settings";
    const std::string kept = "A=1\nLATEST_TRANSFER=1001.bird\n";
    struct Case {
        const char* name;
        std::function<void()> make;
        bool unprivileged;
    } cases[] = {
        {"FIFO", [&] { ASSERT_EQ(mkfifo(settings.c_str(), 0644), 0); }, false},
        {"folder",
         [&] {
             fs::create_directory(settings);
             writeFile(settings + "/inside", "x");
         },
         false},
        {"line longer than the reader takes",
         [&] { writeFile(settings, "A=1\n" + std::string(3000, 'x') + "\nLATEST_TRANSFER=7\n"); },
         false},
        {"not readable",
         [&] {
             writeFile(settings, kept);
             ASSERT_EQ(chmod(settings.c_str(), 0), 0);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh store holding only 1001.bird and the prepared .settings.
        fs::remove_all(dir.file("updater"));
        fs::create_directories(folder);
        fs::copy_file(catalogue("hub-1001.bird"), folder + "/1001.bird");
        c.make();
        ProcessOptions options;
        options.env["HOME"] = dir.file("home");
        options.timeoutSeconds = 20;
        // Root ignores file mode 0, so the unreadable case must run as uid 65534. It is skipped
        // when that uid cannot reach the executable.
        if (c.unprivileged && geteuid() == 0 && !canRunAs(UPDATER_EXE, 65534)) {
            printf("skipped: the build tree is not reachable by other users\n");
            continue;
        }
        if (c.unprivileged && geteuid() == 0) {
            // Root reads any file: run as a user who cannot.
            for (auto& e : fs::recursive_directory_iterator(dir.path()))
                ASSERT_EQ(lchown(e.path().c_str(), 65534, 65534), 0);
            ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
            options.uid = 65534;
        }
        // Left empty for the unreadable case, since reading the file would need its mode restored
        // first; the contents are checked after chmod below instead.
        const std::string before = c.unprivileged ? "" : entryState(settings);

        ProcessResult list = runProcess(
            UPDATER_EXE, {"-L", "-d", "0000ABCD", "-u", server.url(), "-i", dir.path()}, options);
        EXPECT_EQ(list.status, 0) << list.err;
        // The listing still works and shows the 1001 image.
        EXPECT_EQ(report(list), "Build List for device [0000ABCD]:\n\n"
                                "Build          \tVersion        \n"
                                "1001           \t2.9.4          \n");

        ProcessResult get = runProcess(
            UPDATER_EXE, {"-G", "-d", "0000ABCD", "-u", server.url(), "-i", dir.path()}, options);
        EXPECT_EQ(get.status, 1);
        // The download stops at the attribute file, before any image is written.
        EXPECT_EQ(get.err, "Failed to read attributes file " + settings + "\n");
        EXPECT_FALSE(fs::exists(folder + "/1002.bird"));

        if (c.unprivileged) {
            ASSERT_EQ(chmod(settings.c_str(), 0644), 0);
            EXPECT_EQ(readFile(settings), kept);
        } else {
            // A FIFO is still a FIFO, a folder keeps its entry, and a file keeps its exact bytes.
            EXPECT_EQ(entryState(settings), before);
        }
    }
}

// A FIFO where a BIRD file should be is listed without a version, never opened.
TEST_F(AcquisitionCommands, ListingSkipsWhatIsNotARegularFile) {
    const std::string folder = device("0000ABCD");
    fs::create_directories(folder);
    fs::copy_file(catalogue("hub-1002.bird"), folder + "/1002.bird");
    // Opening this FIFO for reading would block with no writer, so a listing that opened it would
    // hang until the 20 s timeout.
    ASSERT_EQ(mkfifo((folder + "/1006.bird").c_str(), 0644), 0);
    ProcessOptions options;
    options.env["HOME"] = dir.file("home");
    options.timeoutSeconds = 20;
    ProcessResult r = runProcess(
        UPDATER_EXE, {"-L", "-d", "0000ABCD", "-u", closedServerUrl(), "-i", dir.path()}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(report(r), "Build List for device [0000ABCD]:\n\n"
                         "Build          \tVersion        \n"
                         "1002           \t2.10.1         \n"
                         "1006           \t               \n");
}

// A valid image of another build does not replace the stored one.
TEST_F(AcquisitionCommands, ImageOfAnotherBuildIsRefused) {
    // This fault makes the server answer with a valid image of build 1203 whatever build is asked
    // for.
    ReferenceServer server(catalogue(), {"--fault", "bird=otherbuild"});
    const std::string folder = device("0000ABCD");
    fs::create_directories(folder);
    fs::copy_file(catalogue("hub-1002.bird"), folder + "/1002.bird");
    const std::string settings = "LATEST_DOWNLOAD=1002.bird\nUPDATED_TIME=then\n";
    writeFile(folder + "/.settings", settings);
    ProcessResult r = updater(server.url(), {"-G", "-d", "0000ABCD", "-b", "1002"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Server sent build 1203 instead of build 1002\n");
    EXPECT_EQ(server.requests().back(),
              "/cgi/u?bld=1002&fw=2.10.1&no_cal=false&op=bird&sn=0000ABCD&");
    // == inside EXPECT_TRUE keeps a failure from printing both whole images.
    EXPECT_TRUE(readFile(folder + "/1002.bird") == readFile(catalogue("hub-1002.bird")))
        << "the stored image was replaced";
    // The attribute file keeps its exact bytes, including the old UPDATED_TIME.
    EXPECT_EQ(readFile(folder + "/.settings"), settings);
}

// Listing a store does not hold a whole image: a large one costs no more memory than a small.
TEST_F(AcquisitionCommands, ListingReadsOnlyTheInfoBlock) {
    const std::string folder = device("0000ABCD");
    fs::create_directories(folder);
    // The peak memory of one -L, in MiB, measured in a child that runs nothing else.
    auto peakOfListing = [&] {
        // Forking gives a process whose only child is this updater, so RUSAGE_CHILDREN measures
        // this listing alone. ru_maxrss is in KiB on Linux, and dividing by 1024 gives MiB.
        return inChild([&] {
            ProcessResult r = updater(closedServerUrl(), {"-L", "-d", "0000ABCD"}, false);
            if (r.status != 0 || report(r).find("2.9.4") == std::string::npos)
                return 255;
            rusage usage{};
            getrusage(RUSAGE_CHILDREN, &usage);
            // Capped at 254 to fit an exit status, with 255 kept for a failed listing; 300 MiB,
            // for example, comes back as 254.
            return static_cast<int>(std::min(usage.ru_maxrss / 1024, 254l));
        });
    };
    fs::copy_file(catalogue("hub-1001.bird"), folder + "/1001.bird");
    const int small = peakOfListing();
    // Below 254 means a real measurement, neither the cap nor a failure.
    ASSERT_LT(small, 254);
    // About 12 MiB of firmware that does not compress: the file is as large as its body.
    ProcessResult w =
        runTool("birdwriter.py", {"image", folder + "/1200.bird", "--build", "1200", "--version",
                                  "2.12.0", "--firmware-size", "12000000"});
    ASSERT_EQ(w.status, 0) << w.err;
    ProcessResult r = updater(closedServerUrl(), {"-L", "-d", "0000ABCD"});
    // Checks that the large image is listed with its version before its memory is measured.
    EXPECT_NE(report(r).find("1200           \t2.12.0         \n"), std::string::npos) << r.out;
    const int large = peakOfListing();
    // Reading the whole image would raise the peak by more than the 8 MiB allowed.
    EXPECT_LT(large - small, 8) << small << " MiB with a small image, " << large
                                << " MiB with a large one";
}

// A server that trickles an answer that never ends holds no command for longer than the
// overall limit of a request, and the message says so. The commands run side by side.
TEST_F(AcquisitionCommands, TrickledAnswersEndAtTheTimeLimit) {
    ReferenceServer ping(catalogue(), {"--fault", "hi=trickle"});
    ReferenceServer builds(catalogue(), {"--fault", "builds=trickle"});
    ReferenceServer token(catalogue(), {"--fault", "ent_jwt=trickle"});
    // All three commands must report the same 30-second overall limit; timeoutSeconds of 90 leaves
    // room above it.
    const std::string late = "No complete answer from the server within 30 seconds\n";
    struct Case {
        std::string url;
        const char* command;
        int status;
        std::string err;
    } cases[] = {
        {ping.url(), "-G", 1, "Server request failed for " + ping.url() + "\n" + late},
        {builds.url(), "-B", 0, "Failed to retrieve builds for 0000ABCD\n" + late},
        {token.url(), "-J", 0, "Failed to retrieve jwt for 0000ABCD\n" + late},
    };
    std::vector<std::future<ProcessResult>> runs;
    for (const auto& c : cases)
        runs.push_back(std::async(std::launch::async, [&] {
            ProcessOptions options;
            options.env["HOME"] = dir.file("home");
            options.timeoutSeconds = 90;
            return runProcess(
                UPDATER_EXE, {c.command, "-d", "0000ABCD", "-u", c.url, "-i", dir.path()}, options);
        }));
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].command);
        // The futures are collected in order, but the processes run side by side, so the test
        // takes about one limit, not three.
        ProcessResult r = runs[i].get();
        EXPECT_EQ(r.status, cases[i].status);
        EXPECT_EQ(r.err, cases[i].err);
    }
}

// What a killed download left behind is removed by the next one; what a running process is
// writing, and anything else, stays.
TEST_F(AcquisitionCommands, StaleTemporaryFilesAreRemoved) {
    ReferenceServer server(catalogue());
    const std::string folder = device("0000ABCD");
    fs::create_directories(folder);
    // A child that exits at once and is reaped gives a PID that belongs to no running process.
    const pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const std::string dead = std::to_string(gone), alive = std::to_string(getpid());
    // Stale names are a dotted temporary of an image or of the attribute file, tagged with the
    // dead PID and a counter.
    const std::vector<std::string> stale = {".1002.bird.tmp-" + dead + "-1",
                                            ".settings.tmp-" + dead + "-7"};
    // Kept names show the other cases: the test's own live PID, a name with no temporary suffix, a
    // PID that is not a number, and a name with no leading dot.
    const std::vector<std::string> kept = {".1003.bird.tmp-" + alive + "-1", ".notes",
                                           ".1004.bird.tmp-x-1", "1005.bird.tmp-" + dead};
    for (const auto& names : {stale, kept})
        for (const auto& name : names)
            writeFile(folder + "/" + name, std::string(4096, 'p'));
    // The download itself must still succeed while it clears the stale files.
    ProcessResult r = updater(server.url(), {"-G", "-d", "0000ABCD"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& name : stale)
        EXPECT_FALSE(fs::exists(folder + "/" + name)) << name;
    for (const auto& name : kept)
        EXPECT_TRUE(fs::exists(folder + "/" + name)) << name;
    EXPECT_TRUE(fs::exists(folder + "/1002.bird"));
}

// The image and the attribute file reach the disk before they are renamed into place, and
// the rename reaches it after: a power loss leaves the old file or the new one, never an
// empty one. Seen in the system calls of the real program.
TEST_F(AcquisitionCommands, FilesAreFlushedBeforeTheyAreRenamed) {
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace is not installed (packages.txt lists it)";
    // A container may forbid tracing altogether; that says nothing about the program.
    if (runProcess("/usr/bin/strace", {"-qq", "-o", "/dev/null", "/bin/true"}).status != 0)
        GTEST_SKIP() << "this machine does not allow tracing";
    ReferenceServer server(catalogue());
    const std::string trace = dir.file("trace");
    ProcessResult r =
        runProcess("/usr/bin/strace",
                   {"-f", "-qq", "-o", trace, "-e",
                    "trace=openat,open,fsync,fdatasync,rename,renameat,renameat2", UPDATER_EXE,
                    "-G", "-d", "0000ABCD", "-u", server.url(), "-i", dir.path()},
                   // The leak checker of a sanitizer build cannot run under a tracer.
                   {{{"HOME", dir.file("home")}, {"ASAN_OPTIONS", "detect_leaks=0"}}});
    ASSERT_EQ(r.status, 0) << r.err;
    // pid -> fd -> path, the paths flushed so far, and what each checked rename found.
    std::map<std::string, std::map<std::string, std::string>> open;
    std::set<std::string> flushed;
    std::vector<std::string> renamed;
    std::istringstream lines(readFile(trace));
    std::smatch m;
    // Each match captures the PID, the path and the descriptor returned. -f also traces child
    // processes, and descriptors belong to each process, so paths are mapped per PID.
    const std::regex opened(R"re(^(\d+) +open(?:at)?\((?:AT_FDCWD, )?"([^"]+)".* = (\d+)$)re");
    const std::regex sync(R"re(^(\d+) +f(?:data)?sync\((\d+)\) += 0$)re");
    const std::regex moved(
        R"re(^(\d+) +rename(?:at2?)?\((?:AT_FDCWD, )?"([^"]+)", (?:AT_FDCWD, )?"([^"]+)".* = 0$)re");
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_match(line, m, opened)) {
            open[m[1]][m[3]] = m[2];
        } else if (std::regex_match(line, m, sync)) {
            // A successful fsync or fdatasync marks the path that was last opened at that
            // descriptor in the same process.
            flushed.insert(open[m[1]][m[2]]);
        } else if (std::regex_match(line, m, moved)) {
            const std::string to = m[3];
            // Records the target's base name and whether the source path had been flushed before
            // this rename.
            renamed.push_back(to.substr(to.rfind('/') + 1) +
                              (flushed.count(m[2]) ? " flushed" : " NOT flushed"));
            // The folder's flush is cleared at each rename, so it counts at the end only if the
            // folder was flushed after the last rename.
            flushed.erase(device("0000ABCD"));
        }
    }
    // The attribute file is renamed into place twice, before and after the image.
    EXPECT_EQ(renamed, (std::vector<std::string>{".settings flushed", "1002.bird flushed",
                                                 ".settings flushed"}))
        << readFile(trace);
    // The folder is flushed after the last rename.
    EXPECT_EQ(flushed.count(device("0000ABCD")), 1u);
}
