// -D and -U of the real build/Updater over TCP/IP: virtual modules with their discovery answer
// sit on the far side of a veth link in a network namespace that this test makes (root only;
// skipped with 77 elsewhere), so discovery traffic never leaves the test's namespaces.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <thread>

#include "TestMain.h"
#include "DiscoveryResponder.h"
#include "Network.h"
#include "NetworkNamespaces.h"
#include "Spawn.h"
#include "TcpTransport.h"
#include "Upgrade.h"
#include "UpdateRig.h"
#include "VirtualModule.h"

namespace {

constexpr uint8_t kAddress = 4;
constexpr uint32_t kSerial = 0x0000ABCD;
constexpr uint16_t kBlockSize = 1024;
constexpr uint32_t kBackMs = 5000; // only bounds a test that fails
const char* const kModuleIp = "192.0.2.2";
const char* const kOtherIp = "198.51.100.2"; // the module side of a second link
const std::vector<netns::VethLink> kLinks = {{"192.0.2.1", kModuleIp}, {"198.51.100.1", kOtherIp}};

netns::ModuleSide* gModuleSide = nullptr;

// Runs `body` on a thread in the module namespace: every socket made there (and every thread
// started there) belongs to it.
void onModuleSide(const std::function<void()>& body) {
    std::thread side([&] {
        ASSERT_TRUE(gModuleSide->enter());
        body();
    });
    side.join();
}

// A virtual module (or routing module) listening on the module side's address, answering
// discovery there.
struct TcpModule {
    // `copies`: how many times over it answers each discovery request.
    TcpModule(uint32_t serial, const std::string& version, uint32_t build,
              const char* ip = kModuleIp, unsigned copies = 1)
        : link(linkConfig(serial)), network(link, deviceConfig(serial, version, build)) {
        onModuleSide([&] {
            tcp = std::make_unique<vmod::TcpTransport>(link, 0, ip);
            vmod::DiscoveryOptions d;
            d.interfaceAddress = ip;
            d.model = kModel;
            d.copies = copies;
            discovery = std::make_unique<vmod::DiscoveryResponder>(link, tcp->port(), d);
        });
    }
    ~TcpModule() {
        discovery.reset();
        tcp.reset();
    }
    static vmod::Config linkConfig(uint32_t serial) {
        vmod::Config c;
        c.address = kAddress;
        c.serialNumber = serial;
        c.heartbeatMs = 0;
        return c;
    }
    static vmod::DeviceConfig deviceConfig(uint32_t serial, const std::string& version,
                                           uint32_t build) {
        vmod::DeviceConfig d;
        d.address = kAddress;
        d.serialNumber = serial;
        d.model = kModel;
        d.version = packedVersion(version);
        d.build = build;
        return d;
    }
    void nextFirmware(const Image& image) {
        network.configureUpgrades([&](vmod::UpgradeConfig& c) {
            c.next = vmod::Firmware{image.build, packedVersion(image.version)};
        });
    }
    vmod::UpgradeLoader& loader(uint8_t address = kAddress) {
        return network.device(address)->upgrade();
    }

    vmod::Module link;
    vmod::Network network;
    std::unique_ptr<vmod::TcpTransport> tcp;
    std::unique_ptr<vmod::DiscoveryResponder> discovery;
};

const std::string kHeading =
    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]";

TEST(UpdateTcp, DiscoveryShowsTheAddressAndAModuleThatFailedItsQuery) {
    TempDir store;
    TcpModule hub(kSerial, "2.9.4", 1001);
    ASSERT_TRUE(hub.discovery->joined());
    ProcessResult r = runUpdater(store, {"-D", "-t", "TCPIP"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(reportLines(r),
              (std::vector<std::string>{
                  "Searching for Korvel devices", "Discovered Devices: (TCPIP)", kHeading,
                  "    0000ABCD  04       04      Korvel Hub 16   2.9.4 (1001) "
                  "[192.0.2.2]"}));

    // A module whose version cannot be read keeps its build number; its line is printed with
    // the version fields it did not get.
    hub.network.router().removeOption(3, 7);
    r = runUpdater(store, {"-D", "-t", "TCP"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(reportLines(r).back(),
              "    0000ABCD  04       04      Korvel Hub 16   0.0.0 (1001) [192.0.2.2]");
}

// Rows of a report after its heading, sorted: modules answer discovery in any order.
std::vector<std::string> sortedRows(const ProcessResult& r) {
    std::vector<std::string> lines = reportLines(r);
    const auto heading = std::find(lines.begin(), lines.end(), kHeading);
    std::vector<std::string> rows(heading == lines.end() ? lines.end() : heading + 1, lines.end());
    std::sort(rows.begin(), rows.end());
    return rows;
}

// A module that answers each request 19,000 times over is one module, asked once.
TEST(UpdateTcp, RepeatedDiscoveryAnswersAreOneModule) {
    TempDir store;
    TcpModule hub(kSerial, "2.9.4", 1001, kModuleIp, 19000);
    ASSERT_TRUE(hub.discovery->joined());
    ProcessResult r = runUpdater(store, {"-D", "-t", "TCPIP"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sortedRows(r), (std::vector<std::string>{"    0000ABCD  04       04      Korvel "
                                                       "Hub 16   2.9.4 (1001) [192.0.2.2]"}));
    EXPECT_GT(hub.discovery->replies(), 1000u) << "the answers were sent";
    EXPECT_EQ(hub.tcp->connections(), 1u);
}

// A module that answers discovery but refuses its link, or takes it and says nothing, shows an
// error where its version would be: nothing was read from it.
TEST(UpdateTcp, ModulesWhoseLinkFailsShowAnError) {
    TempDir store;
    TcpModule refusing(0x0000BEEF, "2.9.4", 1001);
    refusing.tcp->setRefusing(true);
    TcpModule silent(0x0000CAFE, "2.9.4", 1001);
    silent.link.setSilent(true);
    for (int i = 0; i < 500 && refusing.tcp->listening(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ProcessResult r = runUpdater(store, {"-D", "-t", "TCPIP"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Refused: no link (25); silent: a link that never tells its module address (11).
    EXPECT_EQ(sortedRows(r),
              (std::vector<std::string>{
                  "    0000BEEF  [Error (25): Is someone else connected to this device?] "
                  "[192.0.2.2]",
                  "    0000CAFE  [Error (11): Is someone else connected to this device?] "
                  "[192.0.2.2]"}));
    EXPECT_EQ(silent.tcp->connections(), 1u) << "the silent one took the connection";
}

// Ctrl-C during -D ends it at once: no list, the interruption said, status 1. The module here
// would keep a run that goes on busy for minutes (hundreds of answers, a link that never
// speaks).
TEST(UpdateTcp, CtrlCEndsDiscoveryAtOnce) {
    TempDir store;
    TcpModule silent(kSerial, "2.9.4", 1001, kModuleIp, 300);
    silent.link.setSilent(true);
    Spawned run(store, {"-D", "-t", "TCPIP"});
    ASSERT_TRUE(run.waitForOutput("Searching for Korvel devices"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // into the search
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(30), 1) << "still running 30 s after Ctrl-C";
    EXPECT_EQ(run.err(), "Interrupted by signal 2\n");
    EXPECT_EQ(run.out().find("Discovered Devices"), std::string::npos) << run.out();
}

// Modules that report one serial number: -D says so, and -U takes none of them until an
// address makes the choice: the address alone, or with the port where one address is shared.
TEST(UpdateTcp, ModulesSharingASerialNumberAreChosenByAddress) {
    TempDir store, files;
    TcpModule first(kSerial, "2.9.4", 1001);
    TcpModule second(kSerial, "2.9.4", 1001, kOtherIp);
    TcpModule third(kSerial, "2.9.4", 1001);
    const Image image;
    const std::string path = files.file("image.bird");
    image.write(path);
    for (TcpModule* m : {&first, &second, &third})
        m->nextFirmware(image);

    ProcessResult d = runUpdater(store, {"-D", "-t", "TCPIP"});
    EXPECT_EQ(d.status, 0) << d.err;
    const std::string row = "    0000ABCD  04       04      Korvel Hub 16   2.9.4 (1001) ";
    EXPECT_EQ(sortedRows(d), (std::vector<std::string>{
                                 row + "[192.0.2.2]", row + "[192.0.2.2]", row + "[198.51.100.2]",
                                 "    3 modules report serial number 0000ABCD: -U needs -a "
                                 "with the address of one"}));

    const std::string thirdAt = std::string(kModuleIp) + ":" + std::to_string(third.tcp->port());
    struct Case {
        std::vector<std::string> words; // after -U -d 0000ABCD -f path
        std::string err;
        TcpModule* updated;
    } cases[] = {
        {{},
         "3 modules on TCP/IP report serial number [0000ABCD]: name one with -a "
         "ADDRESS[:PORT]\n",
         nullptr},
        {{"-a", kModuleIp},
         "2 modules on TCP/IP report serial number [0000ABCD]: name one "
         "with -a ADDRESS[:PORT]\n",
         nullptr},
        {{"-t", "USB"}, "Failed to connect to module [0000ABCD]\n", nullptr},
        {{"-t", "USB", "-a", kOtherIp},
         "-a names a module on TCP/IP: it cannot go with -t USB\n",
         nullptr},
        {{"-a", kOtherIp}, "", &second},
        {{"-a", thirdAt, "-t", "TCPIP"}, "", &third},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words = {"-U", "-d", "0000ABCD", "-f", path};
        words.insert(words.end(), c.words.begin(), c.words.end());
        SCOPED_TRACE(words.back());
        for (TcpModule* m : {&first, &second, &third})
            m->loader().clearTrace();
        ProcessResult r = runUpdater(store, words);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.updated ? 0 : 1);
        for (TcpModule* m : {&first, &second, &third}) {
            if (m == c.updated) {
                EXPECT_EQ(m->loader().requests(), image.requests(kBlockSize, kSerial));
                ASSERT_TRUE(m->network.waitForPhase(kAddress, vmod::Phase::Firmware, kBackMs));
            } else {
                EXPECT_TRUE(m->loader().requests().empty()) << "a module not chosen was sent to";
            }
        }
    }
}

// The last record of the module's history in the store.
nlohmann::json lastRecord(const TempDir& store) {
    const std::string history = readFile(store.path() + "/updater/0000ABCD/.history");
    const size_t start = history.rfind('\n', history.size() - 2);
    return nlohmann::json::parse(history.substr(start == std::string::npos ? 0 : start + 1));
}

TEST(UpdateTcp, UpdateOverTcpHoweverTheModuleDropsItsLink) {
    const Image image;
    TempDir files;
    const std::string path = files.file("image.bird");
    image.write(path);
    {
        // Neither on USB nor on TCP/IP: nothing is sent, nothing recorded.
        TempDir store;
        TcpModule other(0x0000BBBB, "2.9.4", 1001);
        ProcessResult r = runUpdater(store, {"-U", "-d", "0000ABCD", "-f", path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Failed to connect to module [0000ABCD]\n");
        EXPECT_TRUE(other.loader().requests().empty());
        EXPECT_EQ(settingsOf(store, kSerial), "");
    }
    // A restarting module resets its connection; some close it in order instead.
    for (const char* fault : {"", "load:close", "reboot:close"}) {
        SCOPED_TRACE(fault);
        TempDir store;
        TcpModule module(kSerial, "2.9.4", 1001);
        module.nextFirmware(image);
        if (*fault) {
            vmod::Fault f;
            ASSERT_TRUE(vmod::parseFault(fault, f));
            module.network.addFault(f);
        }
        ProcessResult r = runUpdater(store, {"-U", "-d", "0000ABCD", "-f", path});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(module.loader().flash(image.firmwareAddress), image.flashFor(kSerial));
        EXPECT_EQ(module.loader().requests(), image.requests(kBlockSize, kSerial));
        EXPECT_EQ(attributeOf(store, kSerial, "LATEST_TRANSFER"), path);
        const nlohmann::json record = lastRecord(store);
        EXPECT_EQ(record["result"], "ok");
        EXPECT_EQ(record["buildBefore"], 1001);
        EXPECT_EQ(record["buildAfter"], 1002);
        EXPECT_EQ(record["transport"].get<std::string>().rfind("TCPIP 192.0.2.2:", 0), 0u)
            << record;
        ASSERT_TRUE(module.network.waitForPhase(kAddress, vmod::Phase::Firmware, kBackMs));
    }
}

TEST(UpdateTcp, ThroughARoutingModuleOnTcp) {
    TempDir store, files;
    TcpModule router(0x0000AAAA, "2.10.4", 4711);
    vmod::DeviceConfig behind = TcpModule::deviceConfig(kSerial, "2.9.4", 1001);
    behind.address = 6;
    router.network.addBehind(behind);

    for (const char* transport : {"TCPIP", ""}) {
        std::vector<std::string> words = {"-D", "-r", "0000AAAA"};
        if (*transport)
            words.insert(words.end(), {"-t", transport});
        ProcessResult d = runUpdater(store, words);
        EXPECT_EQ(d.status, 0) << d.err;
        EXPECT_EQ(reportLines(d),
                  (std::vector<std::string>{
                      "Searching for Korvel Network devices connected to 0000AAAA",
                      *transport ? "Discovered Devices: (TCPIP)" : "Discovered Devices: (Unknown)",
                      kHeading,
                      "    0000ABCD  06       04      Korvel Hub 16   2.9.4 (1001) [192.0.2.2]"}))
            << transport;
    }

    const Image image;
    const std::string path = files.file("image.bird");
    image.write(path);
    router.nextFirmware(image);
    ProcessResult r = runUpdater(store, {"-U", "-d", "0000ABCD", "-r", "0000AAAA", "-f", path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(router.loader(6).flash(image.firmwareAddress), image.flashFor(kSerial));
    EXPECT_EQ(router.loader(6).requests(), image.requests(kBlockSize, kSerial));
    EXPECT_TRUE(router.loader(kAddress).requests().empty());
    EXPECT_EQ(attributeOf(store, kSerial, "LATEST_TRANSFER"), path);
    EXPECT_EQ(lastRecord(store)["transport"], "behind router 0000AAAA at address 6");
}

} // namespace

int main(int argc, char** argv) {
    return testmain::runBehindVethLinks(argc, argv, kLinks, &gModuleSide);
}
