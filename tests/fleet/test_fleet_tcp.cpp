// One update of sixteen modules through the real build/Updater: eight on TCP/IP, on the far side
// of a veth link in a network namespace that this test makes (root only; skipped with 77
// elsewhere), and eight on an emulated USB bus, some of each behind a routing module. Every
// flash byte for byte with its own serial number; a TCP/IP module whose cable is pulled in the
// middle of its firmware and one that takes too long to restart into its loader fail alone.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "TestMain.h"
#include "DiscoveryResponder.h"
#include "FleetRig.h"
#include "NetworkNamespaces.h"
#include "TcpTransport.h"

namespace {

using fleet::kAddress;
using fleet::kBlockSize;
using fleet::summaryRow;
using fleet::UsbModule;

typedef std::vector<std::string> Lines;

const char* const kModuleIp = "192.0.2.2";
const std::vector<netns::VethLink> kLinks = {{"192.0.2.1", kModuleIp}};
netns::ModuleSide* gModuleSide = nullptr;

// Runs `body` on a thread in the module namespace: the sockets made there belong to it.
void onModuleSide(const std::function<void()>& body) {
    std::thread side([&] {
        ASSERT_TRUE(gModuleSide->enter());
        body();
    });
    side.join();
}

// A virtual module (or routing module) listening on the module side's address and answering
// discovery there.
struct TcpModule {
    TcpModule(uint32_t serial, uint32_t build)
        : link(fleet::linkConfig(serial)),
          network(link, fleet::deviceConfig(serial, build, build == 1002 ? "2.10.1" : "2.9.4")) {
        onModuleSide([&] {
            tcp = std::make_unique<vmod::TcpTransport>(link, 0, kModuleIp);
            vmod::DiscoveryOptions d;
            d.interfaceAddress = kModuleIp;
            d.model = kModel;
            discovery = std::make_unique<vmod::DiscoveryResponder>(link, tcp->port(), d);
        });
    }
    ~TcpModule() {
        discovery.reset();
        tcp.reset();
    }
    vmod::UpgradeLoader& loader(uint8_t address = kAddress) {
        return network.device(address)->upgrade();
    }

    vmod::Module link;
    vmod::Network network;
    std::unique_ptr<vmod::TcpTransport> tcp;
    std::unique_ptr<vmod::DiscoveryResponder> discovery;
};

// The data of the upgrade requests to the module at `address` of a network, in order.
std::vector<Bytes> upgradeRequestsTo(const vmod::Network& network, uint8_t address) {
    std::vector<Bytes> out;
    for (const vmod::Frame& f : network.requests())
        if (f.address == address && !f.data.empty() && f.data[0] == 95)
            out.push_back(f.data);
    return out;
}

TEST(FleetTcpAndUsb, SixteenModulesInOneCommand) {
    const Image image;
    TempDir store, files;
    const std::string path = files.file("image.bird");
    image.write(path);
    auto next = [&](vmod::Network& n) {
        n.configureUpgrades([&](vmod::UpgradeConfig& c) {
            c.next = vmod::Firmware{image.build, packedVersion(image.version)};
        });
    };

    // TCP/IP: five modules of their own (the last two fail), and a routing module with two
    // behind it.
    std::vector<std::unique_ptr<TcpModule>> tcp;
    for (uint32_t i = 0; i < 5; ++i)
        tcp.push_back(std::make_unique<TcpModule>(0x00007001 + i, 1001));
    tcp.push_back(std::make_unique<TcpModule>(0x000070AA, 1001));
    TcpModule& tcpRouter = *tcp.back();
    tcpRouter.network.addBehind(fleet::deviceConfig(0x00007B06, 1001, "2.9.4", 6));
    tcpRouter.network.addBehind(fleet::deviceConfig(0x00007B08, 1001, "2.9.4", 8));
    // USB: six modules of their own, and a routing module with one behind it.
    vmod::UsbBus bus;
    std::vector<std::unique_ptr<UsbModule>> usb;
    for (uint32_t i = 0; i < 6; ++i)
        usb.push_back(std::make_unique<UsbModule>(bus, 0x00005001 + i));
    usb.push_back(std::make_unique<UsbModule>(bus, 0x000050AA));
    UsbModule& usbRouter = *usb.back();
    usbRouter.network.addBehind(fleet::deviceConfig(0x00005B06, 1001, "2.9.4", 6));
    for (auto& m : tcp)
        next(m->network);
    for (auto& m : usb)
        next(m->network);

    // One restarts into its loader more slowly than the update waits for it.
    TcpModule& slow = *tcp[3];
    slow.network.configureUpgrades([](vmod::UpgradeConfig& c) { c.restartMs = 120000; });
    TcpModule& pulled = *tcp[4];
    pulled.network.addFault(fleet::fault("firmware-data:silence:30:0"));
    const size_t beforePull = 16 + 1 + 30; // loader requests, firmware PREPARE, 30 data

    ProcessResult r;
    std::thread updater([&] {
        r = fleet::runFleet(store, {"-U", "--all", "-r", "000070AA,000050AA", "-f", path});
    });
    for (int i = 0; i < 12000 && pulled.loader().requests().size() < beforePull && r.status < 0;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(pulled.loader().requests().size(), beforePull);
    pulled.tcp->goOffline(false);
    updater.join();
    EXPECT_EQ(r.status, 1) << r.out << r.err;

    struct Direct {
        uint32_t serial;
        vmod::Network* network;
        const char* transport;
    };
    std::vector<Direct> direct;
    for (size_t i = 0; i < tcp.size(); ++i)
        if (tcp[i].get() != &pulled && tcp[i].get() != &slow)
            direct.push_back({0x00007001 + static_cast<uint32_t>(i), &tcp[i]->network, "TCPIP"});
    direct.back().serial = 0x000070AA;
    for (size_t i = 0; i < usb.size(); ++i)
        direct.push_back({0x00005001 + static_cast<uint32_t>(i), &usb[i]->network, "USB"});
    direct.back().serial = 0x000050AA;
    for (const Direct& d : direct) {
        SCOPED_TRACE(hex8(d.serial));
        vmod::UpgradeLoader& loader = d.network->device(kAddress)->upgrade();
        EXPECT_EQ(loader.flash(image.firmwareAddress), image.flashFor(d.serial));
        EXPECT_EQ(loader.requests(), image.requests(kBlockSize, d.serial));
        EXPECT_EQ(summaryRow(r.out, d.serial),
                  (Lines{kModelName, d.transport, "1001 -> 1002", "updated"}));
    }
    struct Behind {
        uint32_t serial;
        vmod::Network* network;
        uint8_t address;
        const char* transport;
    } behind[] = {
        {0x00007B06, &tcpRouter.network, 6, "TCPIP via 000070AA"},
        {0x00007B08, &tcpRouter.network, 8, "TCPIP via 000070AA"},
        {0x00005B06, &usbRouter.network, 6, "USB via 000050AA"},
    };
    for (const Behind& b : behind) {
        SCOPED_TRACE(hex8(b.serial));
        EXPECT_EQ(b.network->device(b.address)->upgrade().flash(image.firmwareAddress),
                  image.flashFor(b.serial));
        EXPECT_EQ(upgradeRequestsTo(*b.network, b.address), image.requests(kBlockSize, b.serial));
        EXPECT_EQ(summaryRow(r.out, b.serial),
                  (Lines{kModelName, b.transport, "1001 -> 1002", "updated"}));
        EXPECT_EQ(attributeOf(store, b.serial, "LATEST_TRANSFER"), path);
    }

    // The slow one is not back in its loader within the reconnect bound; the pulled one fails
    // its transfer.
    const std::pair<uint32_t, std::string> failedWith[] = {
        {0x00007004u, "Error starting loader [25, aErrConnection]"},
        {0x00007005u, "Failed to update module [00007005] ("},
    };
    for (const auto& [failed, error] : failedWith) {
        SCOPED_TRACE(hex8(failed));
        EXPECT_EQ(summaryRow(r.out, failed), (Lines{kModelName, "TCPIP", "1001 -> -", "failed"}));
        EXPECT_NE(r.err.find("Module [" + hex8(failed) + "]: " + error), std::string::npos)
            << r.err;
        EXPECT_EQ(attributeOf(store, failed, "LATEST_TRANSFER"), "");
        // Its history keeps the failure and why.
        const std::string history =
            readFile(store.path() + "/updater/" + hex8(failed) + "/.history");
        EXPECT_NE(history.find("\"result\":\"failed\""), std::string::npos) << history;
        EXPECT_NE(history.find(error.substr(0, 20)), std::string::npos) << history;
    }
    EXPECT_NE(r.out.find("\n14 of 16 modules updated or up to date\n"), std::string::npos);
}

} // namespace

int main(int argc, char** argv) {
    if (!testmain::umockdevPreloaded())
        return 77;
    return testmain::runBehindVethLinks(argc, argv, kLinks, &gModuleSide);
}
