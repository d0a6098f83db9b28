// Updates of several modules in one command (-U with a list or --all, and --outdated) through
// the real build/Updater over emulated USB (the real libusb under the umockdev preload),
// against virtual modules with upgrade loaders: every flash byte for byte with its own serial
// number, modules behind a router in turn, faults that fail only their own module, Ctrl-C, the
// board with and without a terminal, and the check against the update server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "TestMain.h"
#include "FleetRig.h"
#include "ReferenceServer.h"
#include "Spawn.h"

namespace {

using fleet::boardLines;
using fleet::cleanUpdateLines;
using fleet::kAddress;
using fleet::kBlockSize;
using fleet::runFleet;
using fleet::summaryRow;
using fleet::UsbModule;

typedef std::vector<std::string> Lines;
using nlohmann::json;

// Standard output must be one JSON document and nothing else.
json jsonDocument(const ProcessResult& r) {
    json doc = json::parse(r.out, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << "not one JSON document: [" << r.out << "]";
    return doc.is_object() ? doc : json::object();
}

// A module's history records, oldest first; none when it has no history.
std::vector<json> historyOf(const TempDir& store, uint32_t serial) {
    std::vector<json> records;
    std::istringstream lines(readFile(store.path() + "/updater/" + hex8(serial) + "/.history"));
    for (std::string line; std::getline(lines, line);)
        records.push_back(json::parse(line, nullptr, false));
    return records;
}

// Modules on one bus, each built with its serial number and running build.
struct Rack {
    Rack(vmod::UsbBus& bus, const std::vector<std::pair<uint32_t, uint32_t>>& modules) {
        for (const auto& [serial, build] : modules)
            this->modules.push_back(std::make_unique<UsbModule>(
                bus, serial, build, build == 1002 ? "2.10.1" : "2.9.4"));
    }
    UsbModule& operator[](size_t i) { return *modules[i]; }
    std::vector<std::unique_ptr<UsbModule>> modules;
};

// The data of the upgrade requests to the module at `address` of a network, in order.
std::vector<Bytes> upgradeRequestsTo(const vmod::Network& network, uint8_t address) {
    std::vector<Bytes> out;
    for (const vmod::Frame& f : network.requests())
        if (f.address == address && !f.data.empty() && f.data[0] == 95)
            out.push_back(f.data);
    return out;
}

// Where the first and last upgrade request to the module at `address` came among all of them.
std::pair<size_t, size_t> upgradeSpan(const vmod::Network& network, uint8_t address) {
    size_t first = SIZE_MAX, last = 0, at = 0;
    for (const vmod::Frame& f : network.requests()) {
        if (f.data.empty() || f.data[0] != 95)
            continue;
        if (f.address == address) {
            first = std::min(first, at);
            last = at;
        }
        ++at;
    }
    return {first, last};
}

class FleetUsb : public ::testing::Test {
  protected:
    vmod::UsbBus bus;
    TempDir store;
    TempDir files;
};

TEST_F(FleetUsb, EveryModuleGetsItsImageSideBySideAndModulesBehindARouterInTurn) {
    // Five modules of their own (one already runs the image's build), and a routing module with
    // two behind it: eight modules.
    constexpr uint32_t kRouter = 0x0000AAAA;
    const std::vector<uint32_t> direct = {0x0000A001, 0x0000A002, 0x0000A003, 0x0000A004};
    constexpr uint32_t kCurrent = 0x0000A005;
    constexpr uint32_t kFirstBehind = 0x0000B006, kSecondBehind = 0x0000B008;
    Rack rack(bus, {{direct[0], 1001},
                    {direct[1], 1001},
                    {direct[2], 1001},
                    {direct[3], 1001},
                    {kCurrent, 1002},
                    {kRouter, 1001}});
    UsbModule& router = rack[5];
    router.network.addBehind(fleet::deviceConfig(kFirstBehind, 1001, "2.9.4", 6));
    router.network.addBehind(fleet::deviceConfig(kSecondBehind, 1001, "2.9.4", 8));
    const Image image;
    for (auto& m : rack.modules)
        m->nextFirmware(image);
    const std::string path = files.file("image.bird");
    image.write(path);

    ProcessResult r = runFleet(store, {"-U", "--all", "-r", "0000AAAA", "-f", path});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");

    // Every module that needed it holds the image with its own serial number, and got exactly
    // the requests of one clean update.
    std::vector<uint32_t> updated = direct;
    updated.push_back(kRouter);
    for (size_t i = 0; i < updated.size(); ++i) {
        SCOPED_TRACE(hex8(updated[i]));
        UsbModule& m = i < direct.size() ? rack[i] : router;
        EXPECT_EQ(m.loader().flash(image.firmwareAddress), image.flashFor(updated[i]));
        EXPECT_EQ(m.loader().requests(), image.requests(kBlockSize, updated[i]));
        EXPECT_EQ(attributeOf(store, updated[i], "LATEST_TRANSFER"), path);
        EXPECT_EQ(summaryRow(r.out, updated[i]),
                  (Lines{kModelName, "USB", "1001 -> 1002", "updated"}));
        EXPECT_EQ(boardLines(r.out, updated[i]), cleanUpdateLines(updated[i], 1001, 1002));
    }
    for (uint8_t address : {6, 8}) {
        const uint32_t serial = address == 6 ? kFirstBehind : kSecondBehind;
        SCOPED_TRACE(hex8(serial));
        EXPECT_EQ(router.loader(address).flash(image.firmwareAddress), image.flashFor(serial));
        EXPECT_EQ(upgradeRequestsTo(router.network, address), image.requests(kBlockSize, serial));
        EXPECT_EQ(attributeOf(store, serial, "LATEST_TRANSFER"), path);
        EXPECT_EQ(summaryRow(r.out, serial),
                  (Lines{kModelName, "USB via 0000AAAA", "1001 -> 1002", "updated"}));
        EXPECT_EQ(boardLines(r.out, serial), cleanUpdateLines(serial, 1001, 1002));
    }
    // The router's link carried one update at a time: the two behind it, then its own.
    const auto first = upgradeSpan(router.network, 6), second = upgradeSpan(router.network, 8),
               own = upgradeSpan(router.network, kAddress);
    EXPECT_TRUE(first.second < second.first || second.second < first.first);
    EXPECT_GT(own.first, std::max(first.second, second.second));

    // The module that runs the build already is left alone.
    EXPECT_TRUE(rack[4].loader().requests().empty());
    EXPECT_EQ(attributeOf(store, kCurrent, "LATEST_TRANSFER"), "");
    EXPECT_EQ(summaryRow(r.out, kCurrent),
              (Lines{kModelName, "USB", "1002 -> 1002", "up to date"}));
    const std::string head = hex8(kCurrent) + "  " + kModelName + "        ";
    EXPECT_EQ(boardLines(r.out, kCurrent),
              (Lines{head + "checking", head + "up to date (1002 -> 1002)"}));

    // Not on a terminal: whole lines only, nothing drawn in place.
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    EXPECT_EQ(r.out.find('\033'), std::string::npos);
    EXPECT_NE(r.out.find("\n8 of 8 modules updated or up to date\n"), std::string::npos) << r.out;
}

// A module that does not answer, one that never restarts after the update, and one whose cable
// is pulled in the middle of its firmware: each fails alone, and the four beside them are
// updated as if the others were not there. (A module whose restart takes too long: on TCP/IP.)
TEST_F(FleetUsb, FaultsFailOnlyTheirOwnModule) {
    Rack rack(bus, {{0x0000C001, 1001},
                    {0x0000C002, 1001},
                    {0x0000C003, 1001},
                    {0x0000C004, 1001},
                    {0x0000F001, 1001},
                    {0x0000F002, 1001},
                    {0x0000F004, 1001}});
    const Image image;
    for (auto& m : rack.modules)
        m->nextFirmware(image);
    rack[4].link.setSilent(true);
    rack[5].network.addFault(fleet::fault("reboot:no-drop"));
    // The 30th firmware data packet and all after it go unanswered, and the test pulls the cable
    // while the updater waits for the answer.
    UsbModule& pulled = rack[6];
    pulled.network.addFault(fleet::fault("firmware-data:silence:30:0"));
    const size_t beforePull = 16 + 1 + 30; // loader requests, firmware PREPARE, 30 data
    const std::string path = files.file("image.bird");
    image.write(path);

    ProcessResult r;
    std::thread updater([&] { r = runFleet(store, {"-U", "--all", "-f", path}); });
    for (int i = 0; i < 6000 && pulled.loader().requests().size() < beforePull && r.status < 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(pulled.loader().requests().size(), beforePull);
    pulled.usb.disconnect();
    updater.join();

    EXPECT_EQ(r.status, 1) << r.out << r.err;
    for (size_t i = 0; i < 4; ++i) {
        const uint32_t serial = 0x0000C001 + static_cast<uint32_t>(i);
        SCOPED_TRACE(hex8(serial));
        EXPECT_EQ(rack[i].loader().flash(image.firmwareAddress), image.flashFor(serial));
        EXPECT_EQ(rack[i].loader().requests(), image.requests(kBlockSize, serial));
        EXPECT_EQ(summaryRow(r.out, serial), (Lines{kModelName, "USB", "1001 -> 1002", "updated"}));
        EXPECT_EQ(boardLines(r.out, serial), cleanUpdateLines(serial, 1001, 1002));
    }
    struct Failure {
        uint32_t serial;
        std::string before; // the build column
        std::string error;  // its line on standard error
    } failures[] = {
        {0x0000F001, "? -> -", "Failed to connect to module [0000F001] ("},
        {0x0000F002, "1001 -> -",
         "Module [0000F002] did not restart after the update: its link stayed up"},
        {0x0000F004, "1001 -> -", "Failed to update module [0000F004] ("},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(hex8(f.serial));
        EXPECT_EQ(summaryRow(r.out, f.serial), (Lines{kModelName, "USB", f.before, "failed"}));
        EXPECT_NE(r.err.find("Module [" + hex8(f.serial) + "]: " + f.error), std::string::npos)
            << r.err;
        EXPECT_EQ(attributeOf(store, f.serial, "LATEST_TRANSFER"), "");
    }
    EXPECT_TRUE(rack[4].loader().requests().empty()) << "the silent module got nothing";
    EXPECT_NE(r.out.find("\n4 of 7 modules updated or up to date\n"), std::string::npos);
}

// Loaders that come back under the placeholder serial number DEADDEAD all look alike on the
// bus: each update must still reach its own module's loader, never another's.
TEST_F(FleetUsb, LoadersUnderThePlaceholderSerialNumberAreNotMixedUp) {
    std::vector<std::pair<uint32_t, uint32_t>> modules;
    for (uint32_t i = 0; i < 2; ++i)
        modules.push_back({0x0000E101 + i, 1001});
    Rack rack(bus, modules);
    const Image image;
    for (auto& m : rack.modules) {
        m->nextFirmware(image);
        m->network.configureUpgrades([](vmod::UpgradeConfig& c) { c.placeholderSerial = true; });
    }
    const std::string path = files.file("image.bird");
    image.write(path);

    ProcessResult r = runFleet(store, {"-U", "--all", "-f", path});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (uint32_t i = 0; i < 2; ++i) {
        const uint32_t serial = 0x0000E101 + i;
        SCOPED_TRACE(hex8(serial));
        EXPECT_EQ(rack[i].loader().flash(image.firmwareAddress), image.flashFor(serial));
        EXPECT_EQ(rack[i].loader().requests(), image.requests(kBlockSize, serial));
        EXPECT_EQ(summaryRow(r.out, serial), (Lines{kModelName, "USB", "1001 -> 1002", "updated"}));
    }
}

TEST_F(FleetUsb, CtrlCStopsEveryModuleAndEachIsInterrupted) {
    std::vector<std::pair<uint32_t, uint32_t>> modules;
    for (uint32_t i = 0; i < 8; ++i)
        modules.push_back({0x0000D001 + i, 1001});
    Rack rack(bus, modules);
    Image image;
    image.firmwareSize = 20000; // long enough to be stopped in the middle
    for (auto& m : rack.modules)
        m->nextFirmware(image);
    const std::string path = files.file("image.bird");
    image.write(path);

    Spawned run(store, {"-U", "--all", "-f", path, "--jobs", "2"});
    ASSERT_TRUE(run.waitForOutput("firmware\n", 120)) << run.out() << run.err();
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(60), 1);
    const std::string out = run.out();
    EXPECT_NE(run.err().find("Interrupted by signal 2\n"), std::string::npos) << run.err();

    // Every module is either updated for good or interrupted with nothing recorded; the ones
    // not started yet are not started at all.
    int interrupted = 0;
    for (uint32_t i = 0; i < 8; ++i) {
        const uint32_t serial = 0x0000D001 + i;
        SCOPED_TRACE(hex8(serial));
        const Lines row = summaryRow(out, serial);
        ASSERT_EQ(row.size(), 4u) << out;
        if (row[3] == "updated") {
            EXPECT_EQ(rack[i].loader().flash(image.firmwareAddress), image.flashFor(serial));
            EXPECT_EQ(attributeOf(store, serial, "LATEST_TRANSFER"), path);
            continue;
        }
        // A module not started yet was never asked for its build.
        EXPECT_EQ(row[3], "interrupted");
        EXPECT_TRUE(row[2] == "1001 -> -" || row[2] == "? -> -") << row[2];
        EXPECT_EQ(attributeOf(store, serial, "LATEST_TRANSFER"), "");
        EXPECT_NE(rack[i].loader().flash(image.firmwareAddress), image.flashFor(serial));
        ++interrupted;
    }
    // Two at a time and stopped while the first two were in their firmware: at least the six
    // after them never started.
    EXPECT_GE(interrupted, 6) << out;
}

TEST_F(FleetUsb, OnATerminalTheBoardIsRedrawnInPlace) {
    Rack rack(bus, {{0x0000E001, 1001}, {0x0000E002, 1002}});
    const Image image;
    for (auto& m : rack.modules)
        m->nextFirmware(image);
    const std::string path = files.file("image.bird");
    image.write(path);

    ProcessResult r = runFleet(store, {"-U", "-d", "0000E001,0000E002", "-f", path}, true);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(rack[0].loader().flash(image.firmwareAddress), image.flashFor(0x0000E001));
    // Each drawing goes back up over the two lines of the board and draws both again, each
    // line cleared first; the last one shows how both ended, before the summary.
    const std::string up = "\033[2A";
    const std::string final =
        up + "\r\033[K0000E001  Korvel Hub 16        updated (1001 -> 1002)\n" +
        "\r\033[K0000E002  Korvel Hub 16        up to date (1002 -> 1002)\n" + "Update summary:\n";
    EXPECT_NE(r.out.find(final), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\r\033[K0000E001  Korvel Hub 16        firmware "), std::string::npos)
        << "the percentage of the firmware phase";
    // No line of the board is wider than the terminal (100 columns) less one.
    size_t at = 0;
    while ((at = r.out.find("\r\033[K", at)) != std::string::npos) {
        const size_t end = r.out.find('\n', at);
        EXPECT_LE(end - at - 4, 99u);
        at = end;
    }
}

// One catalogue with the devices, each offered the images of the hub model.
std::string catalogue(const TempDir& files, const std::vector<uint32_t>& devices,
                      const std::vector<Image>& images) {
    const std::string folder = files.file("catalogue");
    std::filesystem::create_directories(folder);
    std::string text;
    for (const Image& image : images)
        image.write(folder + "/" + std::to_string(image.build) + ".bird");
    for (uint32_t d : devices)
        text += "device " + hex8(d) + " " + kModelName + "\n";
    writeFile(folder + "/catalogue.txt", text);
    return folder;
}

TEST_F(FleetUsb, OutdatedListsEveryModuleBesideTheServersLatest) {
    Rack rack(bus, {{0x0000A001, 1001}, {0x0000A002, 1002}, {0x0000A003, 1001}});
    Image older, newer;
    older.build = 1001;
    older.version = "2.9.4";
    newer.build = 1002;
    newer.version = "2.10.1";
    ReferenceServer server(catalogue(files, {0x0000A001, 0x0000A002}, {older, newer}));

    // The listing comes in the order the bus lists them.
    auto rows = [](const std::string& out) {
        Lines lines;
        for (const std::string& line : reportLines(ProcessResult{0, out, ""}))
            if (line.rfind("    0000", 0) == 0)
                lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    ProcessResult r = runFleet(store, {"--outdated", "-u", server.url()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rows(r.out),
              (Lines{"    0000A001  Korvel Hub 16        USB                2.9.4 (1001)       "
                     "2.10.1 (1002)      outdated",
                     "    0000A002  Korvel Hub 16        USB                2.10.1 (1002)      "
                     "2.10.1 (1002)      up to date",
                     "    0000A003  Korvel Hub 16        USB                2.9.4 (1001)       "
                     "-                  not on server"}));
    EXPECT_NE(r.out.find("\n1 of 3 modules outdated\n"), std::string::npos) << r.out;
    for (auto& m : rack.modules)
        EXPECT_TRUE(m->loader().requests().empty()) << "a check changes nothing";

    // -d names the modules to check; a router named with -r that has nothing behind it (here:
    // is nowhere) is said so.
    r = runFleet(store,
                 {"--outdated", "-d", "0000A003,0000A001", "-r", "0000BEEF", "-u", server.url()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rows(r.out).size(), 2u) << r.out;
    EXPECT_EQ(r.err, "No modules found on the network of routing module [0000BEEF]\n");

    // --json: the same check as one document.
    r = runFleet(store, {"--outdated", "--json", "-u", server.url()});
    ASSERT_EQ(r.status, 0) << r.err;
    const json doc = jsonDocument(r);
    ASSERT_TRUE(doc["outdated"].is_array()) << r.out;
    std::map<std::string, std::string> standing;
    for (const json& m : doc["outdated"]) {
        standing[m["serial"]] = m["status"];
        EXPECT_EQ(m["build"], m["serial"] == "0000A002" ? 1002 : 1001);
        EXPECT_EQ(m["latestBuild"], m["serial"] == "0000A003" ? json(nullptr) : json(1002));
    }
    EXPECT_EQ(standing, (std::map<std::string, std::string>{{"0000A001", "outdated"},
                                                            {"0000A002", "up to date"},
                                                            {"0000A003", "not on server"}}));

    // Without the server the list still comes, saying so, in a bounded time.
    r = runFleet(store, {"--outdated", "-u", closedServerUrl()}, false, 60);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rows(r.out),
              (Lines{"    0000A001  Korvel Hub 16        USB                2.9.4 (1001)       "
                     "server unreachable unknown",
                     "    0000A002  Korvel Hub 16        USB                2.10.1 (1002)      "
                     "server unreachable unknown",
                     "    0000A003  Korvel Hub 16        USB                2.9.4 (1001)       "
                     "server unreachable unknown"}));
}

// Each module gets the build -U would choose for it alone; -G downloads each one's latest
// first; a serial number that discovery does not find fails on its own.
TEST_F(FleetUsb, EachModuleItsOwnBuildAndAMissingOneFails) {
    constexpr uint32_t kA = 0x0000A001, kB = 0x0000A002, kMissing = 0x0000DEAD;
    Rack rack(bus, {{kA, 1001}, {kB, 1001}});
    Image middle, latest;
    middle.build = 1002;
    middle.version = "2.10.1";
    latest.build = 1003;
    latest.version = "2.11.0";
    ReferenceServer server(catalogue(files, {kA, kB}, {middle, latest}));
    // A's store holds only an earlier download (1002); B's holds the server's latest (1003).
    for (const auto& [serial, image] : {std::make_pair(kA, middle), std::make_pair(kB, latest)}) {
        const std::string folder = store.path() + "/updater/" + hex8(serial);
        std::filesystem::create_directories(folder);
        image.write(folder + "/" + std::to_string(image.build) + ".bird");
        writeFile(folder + "/.settings",
                  "LATEST_DOWNLOAD=" + std::to_string(image.build) + ".bird\n");
    }
    rack[0].nextFirmware(middle);
    rack[1].nextFirmware(latest);

    ProcessResult r =
        runFleet(store, {"-U", "-d", "0000A001,0000DEAD,0000A002", "-u", server.url()});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(rack[0].loader().flash(middle.firmwareAddress), middle.flashFor(kA));
    EXPECT_EQ(rack[1].loader().flash(latest.firmwareAddress), latest.flashFor(kB));
    EXPECT_EQ(attributeOf(store, kA, "LATEST_TRANSFER"), "1002.bird");
    EXPECT_EQ(attributeOf(store, kB, "LATEST_TRANSFER"), "1003.bird");
    EXPECT_EQ(summaryRow(r.out, kA), (Lines{kModelName, "USB", "1001 -> 1002", "updated"}));
    EXPECT_EQ(summaryRow(r.out, kB), (Lines{kModelName, "USB", "1001 -> 1003", "updated"}));
    EXPECT_EQ(summaryRow(r.out, kMissing), (Lines{"", "", "? -> -", "not found"}));
    EXPECT_EQ(r.err, "Module [0000DEAD]: Module not found\n");

    // -G: the latest for each is downloaded first; A takes it, B runs it already.
    ASSERT_TRUE(rack[0].network.waitForPhase(kAddress, vmod::Phase::Firmware, 5000));
    ASSERT_TRUE(rack[1].network.waitForPhase(kAddress, vmod::Phase::Firmware, 5000));
    rack[0].loader().clearTrace();
    rack[0].nextFirmware(latest);
    // This time as JSON, with a note that goes into every record of the run.
    r = runFleet(store, {"-G", "-U", "-d", "0000A001,0000A002", "-u", server.url(), "--json", "-l",
                         "rack A"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(rack[0].loader().flash(latest.firmwareAddress), latest.flashFor(kA));
    EXPECT_EQ(rack[0].loader().requests(), latest.requests(kBlockSize, kA));
    EXPECT_EQ(attributeOf(store, kA, "LATEST_DOWNLOAD"), "1003.bird");
    const json fleetDoc = jsonDocument(r);
    const json& modules = fleetDoc["fleet"]["modules"];
    ASSERT_EQ(modules.size(), 2u) << r.out;
    EXPECT_EQ(modules[0]["serial"], "0000A001");
    EXPECT_EQ(modules[0]["buildBefore"], 1002);
    EXPECT_EQ(modules[0]["buildAfter"], 1003);
    EXPECT_EQ(modules[0]["result"], "updated");
    EXPECT_EQ(modules[0]["transport"], "USB");
    EXPECT_EQ(modules[1]["serial"], "0000A002");
    EXPECT_EQ(modules[1]["result"], "up to date");
    EXPECT_EQ(fleetDoc["fleet"]["good"], 2);

    // Each module keeps its downloads and the updates tried on it in its history; the missing
    // module and the one already up to date were not updated by the second run.
    struct Expected {
        uint32_t serial;
        size_t index;
        const char* event;
        uint32_t before, after;
        const char* note;
    } expected[] = {{kA, 0, "update", 1001, 1002, ""},
                    {kA, 1, "download", 1002, 1003, "rack A"},
                    {kA, 2, "update", 1002, 1003, "rack A"},
                    {kB, 0, "update", 1001, 1003, ""},
                    {kB, 1, "download", 1003, 1003, "rack A"}};
    EXPECT_EQ(historyOf(store, kA).size(), 3u);
    EXPECT_EQ(historyOf(store, kB).size(), 2u);
    EXPECT_EQ(historyOf(store, kMissing).size(), 0u);
    for (const Expected& e : expected) {
        const std::vector<json> records = historyOf(store, e.serial);
        ASSERT_GT(records.size(), e.index);
        const json& record = records[e.index];
        EXPECT_EQ(record["event"], e.event) << record;
        EXPECT_EQ(record["result"], "ok") << record;
        EXPECT_EQ(record["buildBefore"], e.before) << record;
        EXPECT_EQ(record["buildAfter"], e.after) << record;
        EXPECT_EQ(record.value("note", ""), e.note) << record;
    }
}

} // namespace

int main(int argc, char** argv) { return testmain::runWithUmockdev(argc, argv); }
