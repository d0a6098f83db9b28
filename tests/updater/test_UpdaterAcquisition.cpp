// The acquisition operations of the Updater in this process, against the reference server.
#include <filesystem>
#include <gtest/gtest.h>

#include "BirdWriter.h"
#include "ReferenceServer.h"
#include "Updater.h"
#include "UpdaterReports.h"

namespace fs = std::filesystem;

namespace {

class RecordingDisplay : public UpdaterDisplayInterface {
  public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool on, const char* label) override {
        spinner.push_back(std::string(on ? "+" : "-") + (label ? label : ""));
    }
    void info_message(const char* text) override { lines.push_back(std::string("I ") + text); }
    void error_message(const char* text) override { lines.push_back(std::string("E ") + text); }

    // True if any recorded message equals line exactly.
    bool shows(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // Joins the messages one per line, for failure output.
    std::string all() const {
        std::string s;
        for (const auto& l : lines)
            s += l + "\n";
        return s;
    }
    std::vector<std::string> lines;
    std::vector<std::string> spinner;
};

class Acquisition : public ::testing::Test {
  protected:
    // With a file name, the path of that file in the sample catalogue; without one, the catalogue
    // folder itself.
    static std::string catalogue(const char* file = nullptr) {
        return file ? sampleCatalogue() + "/" + file : sampleCatalogue();
    }
    // Each call builds a fresh Updater on the same store folder and display, so files and messages
    // from one call are seen by the next.
    Updater updater(const std::string& url) {
        return Updater(url.c_str(), store.path().c_str(), display);
    }
    // Reads a device's .settings file from the store folder named by the serial text passed in.
    std::string settings(const char* serial) {
        return readFile(store.path() + "/" + serial + "/.settings");
    }

    TempDir store;
    RecordingDisplay display;
};

// URL of a server that is not listening, made once for the whole file.
const std::string kDownServer = closedServerUrl();

} // namespace

TEST_F(Acquisition, LatestBuildIsStoredByteExactAndRecorded) {
    ReferenceServer server(catalogue());
    // An empty build asks for the latest. As the request list below shows, the Updater pings,
    // queries the device's latest build, checks it against the build list and only then fetches
    // the image.
    EXPECT_EQ(updater(server.url()).Download_Firmware(0xABCD, "", false, false), 1002u);
    EXPECT_EQ(readFile(store.path() + "/0000ABCD/1002.bird"), readFile(catalogue("hub-1002.bird")));
    KeyValueStore attributes((store.path() + "/0000ABCD/.settings").c_str());
    EXPECT_STREQ(attributes["LATEST_DOWNLOAD"], "1002.bird");
    // Only the length of the date text is checked, since its value changes with the clock.
    EXPECT_EQ(attributes.GetString("LAST_DOWNLOAD_DATE", nullptr).size(), 24u);
    EXPECT_EQ(display.lines, (std::vector<std::string>{"I Retrieving build 1002",
                                                       "I Validating build 1002 with server",
                                                       "I Build 1002 is valid"}));
    // The spinner is turned on with the Downloading label before the transfer and off after it.
    ASSERT_GE(display.spinner.size(), 2u);
    EXPECT_EQ(display.spinner.front(), "+Downloading");
    EXPECT_EQ(display.spinner.back(), "-Downloading");
    EXPECT_EQ(
        server.requests(),
        (std::vector<std::string>{"/cgi/u?op=hi&rv=2&", "/cgi/u?op=qu&sn=0000ABCD&",
                                  "/cgi/u?op=builds&sn=0000ABCD&",
                                  "/cgi/u?bld=1002&fw=2.10.1&no_cal=false&op=bird&sn=0000ABCD&"}));
}

TEST_F(Acquisition, RequestedBuildsAndOverride) {
    ReferenceServer server(catalogue());
    Updater u = updater(server.url());
    // Another build is asked for with the latest build's version text.
    EXPECT_EQ(u.Download_Firmware(0xABCD, "1001", false, false), 1001u);
    // fw stays at the latest build's version, 2.10.1, even though 1001 is listed as 2.9.4.
    EXPECT_EQ(server.requests().back(),
              "/cgi/u?bld=1001&fw=2.10.1&no_cal=false&op=bird&sn=0000ABCD&");
    EXPECT_EQ(readFile(store.path() + "/0000ABCD/1001.bird"), readFile(catalogue("hub-1001.bird")));
    EXPECT_EQ(u.Download_Firmware(0xABCD, "0", false, false), 1002u) << "0 means the latest";
    // Spaces, a plus sign and trailing characters around the number are tolerated (" +1003x" gives
    // 1003), and the last argument sends no_cal=true.
    EXPECT_EQ(u.Download_Firmware(0xABCD, " +1003x", false, true), 1003u);
    EXPECT_EQ(server.requests().back(),
              "/cgi/u?bld=1003&fw=2.10.1&no_cal=true&op=bird&sn=0000ABCD&");

    server.clearRequests();
    display.lines.clear();
    // 999 is not in the server's build list, so the Updater stops after ping, query and list and
    // returns 0.
    EXPECT_EQ(u.Download_Firmware(0xABCD, "999", false, false), 0u);
    EXPECT_EQ(display.lines.back(), "E No valid build 999");
    EXPECT_EQ(server.requests().size(), 3u) << "nothing downloaded";

    // With the override an unlisted build is still asked for.
    display.lines.clear();
    // The third argument skips validation, so the image is requested anyway. The server has none,
    // the call returns 0 and no file is left behind.
    EXPECT_EQ(u.Download_Firmware(0xABCD, "999", true, false), 0u);
    EXPECT_EQ(display.lines, (std::vector<std::string>{
                                 "I Retrieving build 999",
                                 "I Override specified, skipping validation of build 999",
                                 "E Download failed", "E Failed to retrieve a valid BIRD file"}));
    EXPECT_EQ(server.requests().back(),
              "/cgi/u?bld=999&fw=2.10.1&no_cal=false&op=bird&sn=0000ABCD&");
    EXPECT_FALSE(fs::exists(store.path() + "/0000ABCD/999.bird"));
}

TEST_F(Acquisition, FailuresShowOneMessageAndStoreNothing) {
    ReferenceServer server(catalogue());
    ReferenceServer badImage(catalogue(), {"--fault", "bird=badbase64"});
    ReferenceServer notOk(catalogue(), {"--fault", "qu=notok"});
    // The build text must start with a number: "x12" is refused while " +1003x" above was
    // accepted, and a value past the range of a number is refused with the same message.
    struct Case {
        const char* name;
        std::string url;
        uint32_t serial;
        const char* build;
        std::string last;
    } cases[] = {
        {"not a number", server.url(), 0xABCD, "x12", "E Build number 'x12' must be an number"},
        {"too large", server.url(), 0xABCD, "99999999999999999999",
         "E Build number '99999999999999999999' must be an number"},
        {"no serial", server.url(), 0, "", "E Serial Number must be non-zero"},
        {"server down", kDownServer, 0xABCD, "", "E Server request failed for " + kDownServer},
        {"unknown device", server.url(), 0x12345678, "", "E No build information for device"},
        {"first line not ok", notOk.url(), 0xABCD, "", "E No build information for device"},
        {"undecodable image", badImage.url(), 0xABCD, "", "E Failed to retrieve a valid BIRD file"},
    };
    // Each case must end in exactly one error line, which is the last one shown; SCOPED_TRACE
    // names the case in any failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        display.lines.clear();
        EXPECT_EQ(updater(c.url).Download_Firmware(c.serial, c.build, false, false), 0u);
        ASSERT_FALSE(display.lines.empty());
        EXPECT_EQ(display.lines.back(), c.last);
        EXPECT_EQ(std::count_if(display.lines.begin(), display.lines.end(),
                                [](const std::string& l) { return l[0] == 'E'; }),
                  1);
    }
    // None of the failures stored an image or recorded a download in the settings.
    EXPECT_FALSE(fs::exists(store.path() + "/0000ABCD/1002.bird"));
    EXPECT_EQ(settings("0000ABCD").find("LATEST_DOWNLOAD"), std::string::npos);
    // The folder made for the unknown device stays.
    EXPECT_TRUE(fs::is_directory(store.path() + "/12345678"));
}

TEST_F(Acquisition, FailedWriteIsAFailedDownload) {
    ReferenceServer server(catalogue());
    // A directory already sits at the image's path, so writing the file fails after the download.
    // The message carries the code shown, and no download is recorded.
    fs::create_directories(store.path() + "/0000ABCD/1002.bird/in-the-way");
    EXPECT_EQ(updater(server.url()).Download_Firmware(0xABCD, "", false, false), 0u);
    EXPECT_EQ(display.lines.back(), "E Failed to write file with 8");
    EXPECT_EQ(settings("0000ABCD").find("LATEST_DOWNLOAD"), std::string::npos);
}

TEST_F(Acquisition, StoreThatCannotBeOpenedIsReported) {
    ReferenceServer server(catalogue());
    TempDir dir;
    // The store path names a regular file, so the store cannot be created. Each operation reports
    // this with its own method name in the message.
    writeFile(dir.file("store"), "a file");
    Updater u(server.url().c_str(), dir.file("store").c_str(), display);
    EXPECT_EQ(u.Download_Firmware(0xABCD, "", false, false), 0u);
    EXPECT_EQ(display.lines.back(), "E Failed to Create UpdaterStore in: Download_Firmware - "
                                    "Exception: UpdaterStore: " +
                                        dir.file("store") + " exists and is a file");
    EXPECT_TRUE(u.Get_BuildListLocal(0xABCD).empty());
    // rfind from position 0 can only match at the start, so this checks a prefix.
    EXPECT_EQ(
        display.lines.back().rfind("E Failed to Create UpdaterStore in: Get_BuildListLocal", 0),
        0u);
}

TEST_F(Acquisition, DownloadByFingerprint) {
    ReferenceServer server(catalogue());
    Updater u = updater(server.url());
    Fingerprint fp{{1, 2, 3, 4}};
    // The fingerprint is sent first as op=fix, and the serial (0x40F5849A) and build (1203) from
    // its answer pick the device folder and the image.
    EXPECT_EQ(u.Download_Firmware(fp, "", false), 1203u);
    EXPECT_EQ(readFile(store.path() + "/40F5849A/1203.bird"),
              readFile(catalogue("relay-1203.bird")));
    EXPECT_EQ(server.requests()[0],
              "/cgi/u?brief=true&fp=00000001%2000000002%2000000003%2000000004&op=fix&");
    Fingerprint unknown{{9, 9, 9, 9}};
    // An unknown fingerprint fails at the recovery step with its own message and returns 0.
    EXPECT_EQ(u.Download_Firmware(unknown, "", false), 0u);
    EXPECT_EQ(display.lines.back(),
              "E Failed to retrieve recovery information from Olvarin update server");
}

TEST_F(Acquisition, BuildListsAndToken) {
    ReferenceServer server(catalogue());
    Updater u = updater(server.url());
    // Successful list and token calls show no message at all.
    EXPECT_EQ(u.Get_BuildList(0xABCD),
              (BuildList{{"1001", "2.9.4"}, {"1002", "2.10.1"}, {"1003", "2.10.0"}}));
    const std::string token = u.Get_JWT(0xABCD);
    EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2) << token;
    EXPECT_TRUE(display.lines.empty()) << display.all();

    // Failures name the serial as eight hex digits; against the down server both methods give the
    // same server-failure message.
    EXPECT_TRUE(u.Get_BuildList(0x12345678).empty());
    EXPECT_EQ(display.lines.back(), "E Failed to retrieve builds for 12345678");
    EXPECT_EQ(u.Get_JWT(0x12345678), "");
    EXPECT_EQ(display.lines.back(), "E Failed to retrieve jwt for 12345678");
    Updater down = updater(kDownServer);
    EXPECT_TRUE(down.Get_BuildList(0xABCD).empty());
    EXPECT_EQ(display.lines.back(), "E Server request failed for " + kDownServer);
    EXPECT_EQ(down.Get_JWT(0xABCD), "");
    EXPECT_EQ(display.lines.back(), "E Server request failed for " + kDownServer);
}

TEST_F(Acquisition, LocalBuildListReadsVersionsOfBirdFilesOnly) {
    UpdaterStore s(store.path().c_str());
    const std::string folder = s.AddDevice(0xABCD).Path();
    writeImage(folder + "/100.bird", "100", "2.0.1");
    writeFile(folder + "/101.bird", "not a bird file");
    writeFile(folder + "/102.bird", std::string("bird\x01\x01 broken"));
    fs::create_directory(folder + "/old");
    // The server is down, so the list comes from the store folder alone. Each entry is a file or
    // folder name without ".bird", and only the valid image gets a version; the others get an
    // empty one.
    Updater u = updater(kDownServer);
    EXPECT_EQ(u.Get_BuildListLocal(0xABCD),
              (BuildList{{"100", "2.0.1"}, {"101", ""}, {"102", ""}, {"old", ""}}));
    // A device with no folder gives an empty list without any message.
    EXPECT_TRUE(u.Get_BuildListLocal(0x5555).empty());
    EXPECT_TRUE(display.lines.empty()) << display.all();
}

TEST_F(Acquisition, Reports) {
    // An empty list gives only the "no builds" line, with the serial as eight hex digits.
    displayBuilds(display, {}, 0xABCD);
    EXPECT_EQ(display.lines, std::vector<std::string>{"I No builds found for device [0000ABCD]"});
    display.lines.clear();
    // Rows come newest version first (2.10.1 before 2.9.4). Both columns are padded to 15
    // characters, and a longer build is cut to its first 15.
    displayBuilds(display, {{"1001", "2.9.4"}, {"1002", "2.10.1"}, {"12345678901234567", "1.0.0"}},
                  0x40F5849A);
    EXPECT_EQ(display.lines, (std::vector<std::string>{
                                 "I Build List for device [40F5849A]:\n",
                                 "I Build          \tVersion        ",
                                 "I 1002           \t2.10.1         ",
                                 "I 1001           \t2.9.4          ",
                                 "I 123456789012345\t1.0.0          ",
                             }));
    display.lines.clear();
    // The token is printed as it stands, even when empty.
    displayJwt(display, "");
    displayJwt(display, "aa.bb.cc");
    EXPECT_EQ(display.lines, (std::vector<std::string>{"I ", "I aa.bb.cc"}));
}

TEST_F(Acquisition, SpinnerTurnsWhileTheWorkerWaits) {
    // The server delays the image answer by 0.6 s, long enough for the spinner to be redrawn
    // during the download. It is turned off once, at the end.
    ReferenceServer server(catalogue(), {"--delay", "bird=0.6"});
    EXPECT_EQ(updater(server.url()).Download_Firmware(0xABCD, "", false, false), 1002u);
    // Drawn at the start and again after a 100 ms step without an answer.
    EXPECT_GE(std::count(display.spinner.begin(), display.spinner.end(), "+Downloading"), 2);
    EXPECT_EQ(std::count(display.spinner.begin(), display.spinner.end(), "-Downloading"), 1);
    EXPECT_EQ(display.spinner.back(), "-Downloading");
}
