// The store under SIGKILL, two updaters at once, and updates interrupted by Ctrl-C, a pulled
// cable or a module that goes away: the real build/Updater against the reference server and
// virtual modules on an emulated USB bus. A killed run may leave a temporary file; it must
// never leave a partial image or attribute file, and the next run must work.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "TestMain.h"
#include "Network.h"
#include "ReferenceServer.h"
#include "Spawn.h"
#include "UpdateRig.h"
#include "Upgrade.h"
#include "UsbTransport.h"
#include "VirtualModule.h"

namespace fs = std::filesystem;

namespace {

constexpr uint8_t kAddress = 4;
constexpr uint32_t kSerial = 0x0000ABCD;
constexpr uint32_t kBackMs = 5000; // only bounds a test that fails

struct UsbModule {
    // After an update it reports the build and version of the images here (1002, 2.10.1).
    explicit UsbModule(vmod::UsbBus& bus)
        : link(linkConfig()), network(link, deviceConfig()),
          usb(std::make_unique<vmod::UsbTransport>(bus, link, usbOptions())) {
        network.configureUpgrades([](vmod::UpgradeConfig& c) {
            c.next = vmod::Firmware{1002, packedVersion("2.10.1")};
        });
    }
    static vmod::Config linkConfig() {
        vmod::Config c;
        c.address = kAddress;
        c.serialNumber = kSerial;
        c.heartbeatMs = 0;
        return c;
    }
    static vmod::DeviceConfig deviceConfig() {
        vmod::DeviceConfig d;
        d.address = kAddress;
        d.serialNumber = kSerial;
        d.model = kModel;
        d.version = packedVersion("2.9.4");
        d.build = 1001;
        return d;
    }
    static vmod::UsbOptions usbOptions() {
        vmod::UsbOptions o;
        o.productId = kModel;
        return o;
    }
    bool flashHolds(const Image& image) {
        return network.device(kAddress)->upgrade().flash(image.firmwareAddress) ==
               image.flashFor(kSerial);
    }
    bool settled() { return network.waitForPhase(kAddress, vmod::Phase::Firmware, kBackMs); }
    // The emulated device afresh, the module behind it as it is. umockdev does not always
    // notice that a killed program's connection is gone (a request of it held at the moment
    // of the kill keeps it "connected", and its claim with it), where the kernel releases a
    // dead program's interface and transfers at once: after a kill the test plugs the device
    // in again so that the next program meets it as the kernel would leave it.
    void replug(vmod::UsbBus& bus) {
        usb.reset();
        usb = std::make_unique<vmod::UsbTransport>(bus, link, usbOptions());
    }

    vmod::Module link;
    vmod::Network network;
    std::unique_ptr<vmod::UsbTransport> usb;
};

// Images big enough that a kill lands inside a transfer or a write often.
Image bigImage(uint32_t build, size_t firmwareSize) {
    Image image;
    image.build = build;
    image.version = "2.10." + std::to_string(build % 100);
    image.firmwareSize = firmwareSize;
    return image;
}

class StoreKill : public ::testing::Test {
  protected:
    std::string folder() const { return store.path() + "/updater/" + hex8(kSerial); }
    // The catalogue's files, as the store must hold them byte for byte.
    std::map<uint32_t, std::string> catalogueImages() const {
        std::map<uint32_t, std::string> images;
        for (const auto& entry : fs::directory_iterator(catalogue.path()))
            if (entry.path().extension() == ".bird")
                images[std::stoul(entry.path().stem().string())] = readFile(entry.path());
        return images;
    }

    TempDir store;
    TempDir catalogue;
    std::mt19937 random{std::random_device{}()};
};

double secondsOf(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A moment within the run (and a little past it) at which to kill it.
std::chrono::microseconds killMoment(std::mt19937& random, double runSeconds) {
    std::uniform_real_distribution<double> at(0.0, runSeconds * 1.1);
    return std::chrono::microseconds(static_cast<long>(at(random) * 1e6));
}

TEST_F(StoreKill, KilledDownloadsLeaveWholeFilesOnly) {
    writeCatalogue(catalogue.path(), kSerial, {bigImage(1002, 400000), bigImage(1003, 300000)});
    ReferenceServer server(catalogue.path());
    const auto images = catalogueImages();
    auto download = [&](const char* build) {
        return std::make_unique<Spawned>(
            store,
            std::vector<std::string>{"-G", "-d", hex8(kSerial), "-b", build, "-u", server.url()});
    };
    double runSeconds = secondsOf([&] { EXPECT_EQ(download("1002")->wait(), 0); });
    ASSERT_EQ(storeFindings(folder(), images, false), "");
    ASSERT_TRUE(fs::exists(folder() + "/1002.bird"));

    constexpr int kRounds = 60;
    int killed = 0;
    size_t runs = 1, finished = 1; // the first download above
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto run = download(round % 2 ? "1002" : "1003");
        std::this_thread::sleep_for(killMoment(random, runSeconds));
        run->signal(SIGKILL);
        const bool wasKilled = run->wait() == 128 + SIGKILL;
        killed += wasKilled;
        ++runs;
        finished += !wasKilled;
        ASSERT_EQ(storeFindings(folder(), images, true, true), "");
        if (round % 4 == 3) {
            // The next run works and takes away what the killed ones left.
            auto next = download("1003");
            ASSERT_EQ(next->wait(), 0) << next->err();
            ++runs;
            ++finished;
            ASSERT_EQ(storeFindings(folder(), images, false, true), "");
            EXPECT_EQ(attributeOf(store, kSerial, "LATEST_DOWNLOAD"), "1003.bird");
        }
    }
    // Every run that ended by itself left its record whole; a killed one left its own or none.
    size_t records = 0;
    EXPECT_EQ(historyFindings(readFile(folder() + "/.history"), true, &records), "");
    EXPECT_GE(records, finished);
    EXPECT_LE(records, runs);
    // Most rounds end by the kill; the rest ended before it, which is fine.
    RecordProperty("killed", killed);
    fprintf(stderr, "downloads killed: %d of %d\n", killed, kRounds);
    EXPECT_GT(killed, 0);
}

// Notes from two programs at once, and notes killed at random moments: every note of a run
// that ended by itself is in the history exactly once and whole; a killed run left its own
// record, a cut line of its own, or nothing.
TEST_F(StoreKill, HistoryAppendsFromTwoProgramsAtOnceAndFromKilledOnes) {
    const std::string filler(3000, 'n'); // records of about a page: an interleaving would show
    auto note = [&](const std::string& text) {
        return std::make_unique<Spawned>(
            store, std::vector<std::string>{"-l", text + filler, "-d", hex8(kSerial)});
    };
    std::set<std::string> finished;
    size_t runs = 0;
    for (int round = 0; round < 30; ++round) {
        auto a = note("a" + std::to_string(round));
        auto b = note("b" + std::to_string(round));
        EXPECT_EQ(a->wait(), 0) << a->err();
        EXPECT_EQ(b->wait(), 0) << b->err();
        finished.insert(
            {"a" + std::to_string(round) + filler, "b" + std::to_string(round) + filler});
        runs += 2;
    }
    double runSeconds = secondsOf([&] { EXPECT_EQ(note("timed")->wait(), 0); });
    finished.insert("timed" + filler);
    ++runs;
    for (int round = 0; round < 40; ++round) {
        auto run = note("k" + std::to_string(round));
        std::this_thread::sleep_for(killMoment(random, runSeconds));
        run->signal(SIGKILL);
        if (run->wait() == 0)
            finished.insert("k" + std::to_string(round) + filler);
        ++runs;
    }
    std::map<std::string, int> seen;
    size_t records = 0;
    const std::string text = readFile(folder() + "/.history");
    EXPECT_EQ(historyFindings(text, true, &records), "");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const nlohmann::json r = nlohmann::json::parse(line, nullptr, false);
        if (r.is_object())
            ++seen[r.value("note", "")];
    }
    for (const std::string& n : finished)
        EXPECT_EQ(seen[n], 1) << n.substr(0, 8);
    for (const auto& [n, count] : seen)
        EXPECT_EQ(count, 1) << n.substr(0, 8);
    EXPECT_GE(records, finished.size());
    EXPECT_LE(records, runs);
}

// Ctrl-C while the server keeps a download waiting: exit 1 at once with the message, nothing
// stored, and the next download works.
TEST_F(StoreKill, InterruptedDownloadStoresNothing) {
    writeCatalogue(catalogue.path(), kSerial, {bigImage(1002, 4000)});
    {
        ReferenceServer stalled(catalogue.path(), {"--fault", "bird=stall"});
        Spawned run(store, {"-G", "-d", hex8(kSerial), "-u", stalled.url()});
        ASSERT_TRUE(run.waitForOutput("Build 1002 is valid")) << run.err();
        run.signal(SIGINT);
        EXPECT_EQ(run.wait(), 1);
        EXPECT_EQ(run.err(), "Download failed\nFailed to retrieve a valid BIRD file\n"
                             "Interrupted by signal 2\n");
    }
    EXPECT_FALSE(fs::exists(folder() + "/1002.bird"));
    EXPECT_EQ(attributeOf(store, kSerial, "LATEST_DOWNLOAD"), "");
    ReferenceServer server(catalogue.path());
    ProcessResult next = runUpdater(store, {"-G", "-d", hex8(kSerial)}, server.url());
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(storeFindings(folder(), catalogueImages(), false), "");
    EXPECT_TRUE(fs::exists(folder() + "/1002.bird"));
}

TEST_F(StoreKill, KilledUpdatesLeaveWholeFilesAndTheNextUpdateWorks) {
    vmod::UsbBus bus;
    UsbModule module(bus);
    const Image image = bigImage(1002, 8000);
    module.network.configureUpgrades([&](vmod::UpgradeConfig& c) {
        c.next = vmod::Firmware{image.build, packedVersion(image.version)};
    });
    writeCatalogue(catalogue.path(), kSerial, {image});
    {
        ReferenceServer server(catalogue.path());
        ProcessResult got = runUpdater(store, {"-G", "-d", hex8(kSerial)}, server.url());
        ASSERT_EQ(got.status, 0) << got.err;
    }
    const auto images = catalogueImages();
    // The update takes the store's latest download; no server runs (its URL refuses).
    const std::vector<std::string> words = {"-U", "-d", hex8(kSerial), "-u", closedServerUrl()};
    double runSeconds = secondsOf([&] {
        Spawned first(store, words);
        ASSERT_EQ(first.wait(), 0) << first.err();
    });
    ASSERT_TRUE(module.flashHolds(image));
    ASSERT_TRUE(module.settled());

    constexpr int kRounds = 12;
    int killed = 0;
    auto updateRecords = [&] {
        size_t records = 0;
        EXPECT_EQ(historyFindings(readFile(folder() + "/.history"), true, &records), "");
        return records;
    };
    size_t finished = updateRecords(); // the download and the first update
    size_t runs = finished;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        {
            Spawned run(store, words);
            std::this_thread::sleep_for(killMoment(random, runSeconds));
            run.signal(SIGKILL);
            const bool wasKilled = run.wait() == 128 + SIGKILL;
            killed += wasKilled;
            ++runs;
            finished += !wasKilled;
        }
        module.replug(bus);
        ASSERT_EQ(storeFindings(folder(), images, true, true), "");
        // Earlier records stay whole whatever moment the kill chose.
        const size_t records = updateRecords();
        EXPECT_GE(records, finished);
        EXPECT_LE(records, runs);
        ASSERT_EQ(attributeOf(store, kSerial, "LATEST_DOWNLOAD"), "1002.bird");
        if (round % 3 == 2) {
            // Whatever state the kill left the module in, the next update puts the image in.
            Spawned next(store, words);
            ASSERT_EQ(next.wait(), 0) << next.err() << next.out();
            ++runs;
            ++finished;
            EXPECT_TRUE(module.flashHolds(image));
            EXPECT_EQ(attributeOf(store, kSerial, "LATEST_TRANSFER"), "1002.bird");
            ASSERT_EQ(storeFindings(folder(), images, false, true), "");
            ASSERT_TRUE(module.settled());
        }
    }
    fprintf(stderr, "updates killed: %d of %d\n", killed, kRounds);
    EXPECT_GT(killed, 0);
}

// The second updater of a module refuses at once, before it touches the module; the first
// goes on undisturbed and puts its whole image in.
TEST_F(StoreKill, SecondUpdaterOfTheSameModuleRefuses) {
    vmod::UsbBus bus;
    UsbModule module(bus);
    TempDir files;
    const Image image = bigImage(1002, 40000);
    const std::string path = files.file("image.bird");
    image.write(path);
    Spawned first(store, {"-U", "-d", hex8(kSerial), "-f", path});
    ASSERT_TRUE(first.waitForOutput("Transferring firmware block")) << first.err();
    ProcessResult second = runUpdater(store, {"-U", "-d", hex8(kSerial), "-f", path});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "Module [0000ABCD] is being updated by another process\n");
    EXPECT_EQ(first.wait(), 0) << first.err();
    EXPECT_TRUE(module.flashHolds(image));
    EXPECT_EQ(attributeOf(store, kSerial, "LATEST_TRANSFER"), path);
    // The lock went with the first process: the next update runs.
    ASSERT_TRUE(module.settled());
    ProcessResult again = runUpdater(store, {"-U", "-d", hex8(kSerial), "-f", path});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(module.flashHolds(image));
}

// Ctrl-C, a pulled cable and a module that goes away in the middle of the firmware: exit 1 with
// a message, nothing recorded, and once the module is back the next update works.
TEST_F(StoreKill, InterruptedUpdateEndsWithAMessageAndTheNextOneWorks) {
    struct Case {
        const char* name;
        std::function<void(Spawned&, UsbModule&)> interrupt;
        std::function<void(UsbModule&)> restore;
        std::vector<std::string> messages;
        const char* result; // in the history
    };
    const std::vector<Case> cases = {
        {"Ctrl-C",
         [](Spawned& run, UsbModule&) { run.signal(SIGINT); },
         [](UsbModule&) {},
         {"Update of module [0000ABCD] interrupted: run it again\n", "Interrupted by signal 2\n"},
         "interrupted"},
        {"SIGTERM",
         [](Spawned& run, UsbModule&) { run.signal(SIGTERM); },
         [](UsbModule&) {},
         {"Interrupted by signal 15\n"},
         "interrupted"},
        {"cable pulled",
         [](Spawned&, UsbModule& m) { m.usb->disconnect(); },
         [](UsbModule& m) { m.usb->reconnect(); },
         {"Failed to update module [0000ABCD] ("},
         "failed"},
        {"module gone",
         [](Spawned&, UsbModule& m) { m.link.goDown(false); },
         [](UsbModule& m) { m.link.comeBack(); },
         {"Failed to update module [0000ABCD] ("},
         "failed"},
    };
    TempDir files;
    const Image image = bigImage(1002, 24000);
    const std::string path = files.file("image.bird");
    image.write(path);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vmod::UsbBus bus;
        UsbModule module(bus);
        TempDir caseStore;
        {
            Spawned run(caseStore, {"-U", "-d", hex8(kSerial), "-f", path});
            ASSERT_TRUE(run.waitForOutput("Transferring firmware block")) << run.err();
            c.interrupt(run, module);
            EXPECT_EQ(run.wait(), 1) << run.err();
            for (const std::string& m : c.messages)
                EXPECT_NE(run.err().find(m), std::string::npos) << run.err();
        }
        EXPECT_EQ(attributeOf(caseStore, kSerial, "LATEST_TRANSFER"), "");
        EXPECT_EQ(storeFindings(caseStore.path() + "/updater/0000ABCD", {}, false), "");
        c.restore(module);
        ProcessResult next = runUpdater(caseStore, {"-U", "-d", hex8(kSerial), "-f", path});
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_TRUE(module.flashHolds(image));
        EXPECT_EQ(attributeOf(caseStore, kSerial, "LATEST_TRANSFER"), path);
        // The history tells both: the attempt that was cut off, then the update that worked.
        std::vector<nlohmann::json> history;
        std::istringstream lines(readFile(caseStore.path() + "/updater/0000ABCD/.history"));
        for (std::string line; std::getline(lines, line);)
            history.push_back(nlohmann::json::parse(line));
        ASSERT_EQ(history.size(), 2u);
        EXPECT_EQ(history[0]["event"], "update");
        EXPECT_EQ(history[0]["result"], c.result);
        EXPECT_EQ(history[0]["buildBefore"], 1001);
        EXPECT_EQ(history[0]["buildAfter"], 0);
        EXPECT_EQ(history[0]["transport"], "USB");
        const std::string said = std::string(c.result) == "interrupted"
                                     ? "Update of module [0000ABCD] interrupted"
                                     : "Failed to update module [0000ABCD]";
        EXPECT_NE(history[0]["error"].get<std::string>().find(said), std::string::npos)
            << history[0];
        EXPECT_EQ(history[1]["result"], "ok");
        EXPECT_EQ(history[1]["buildAfter"], 1002);
        EXPECT_EQ(history[1]["error"], "");
    }
}

} // namespace

int main(int argc, char** argv) { return testmain::runWithUmockdev(argc, argv); }
