// The restarts of an update through the real build/Updater over TCP/IP: virtual modules sit on
// the far side of a veth link in a network namespace that this test makes (root only; skipped
// with 77 elsewhere). A module slow to come back into its loader, one behind a routing module,
// one streaming samples nobody asked for, and an interrupted update finished by the same
// command while the module's loader reports the placeholder serial number.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <thread>

#include "TestMain.h"
#include "DiscoveryResponder.h"
#include "NetworkNamespaces.h"
#include "Spawn.h"
#include "TcpTransport.h"
#include "VirtualModules.h"
#include "packetfifo.h"

namespace {

constexpr uint32_t kSerial = 0x0000ABCD;
constexpr uint32_t kRouter = 0x0000AAAA;
constexpr uint8_t kBehind = 6;
const char* const kModuleIp = "192.0.2.2";
const std::vector<netns::VethLink> kLinks = {{"192.0.2.1", kModuleIp}};
const char* const kNewBuildLine = "Module [0000ABCD] now runs build 1002 (2.10.1)";

netns::ModuleSide* gModuleSide = nullptr;

Image imageOf(size_t firmwareSize) {
    Image image;
    image.firmwareSize = firmwareSize;
    return image;
}

// The module to update on TCP/IP (or behind a routing module there), answering discovery.
struct Rig {
    explicit Rig(bool routed, size_t firmwareSize = Image().firmwareSize)
        : image(imageOf(firmwareSize)), net(routed ? kRouter : kSerial), routed(routed) {
        if (routed)
            net.network.addBehind(deviceConfig(kSerial, kBehind));
        net.nextFirmware(image);
        image.write(path);
        // Every socket made on that thread belongs to the module side.
        std::thread side([&] {
            ASSERT_TRUE(gModuleSide->enter());
            tcp = std::make_unique<vmod::TcpTransport>(net.link, 0, kModuleIp);
            vmod::DiscoveryOptions d;
            d.interfaceAddress = kModuleIp;
            d.model = kModel;
            discovery = std::make_unique<vmod::DiscoveryResponder>(net.link, tcp->port(), d);
        });
        side.join();
    }
    ~Rig() {
        discovery.reset();
        tcp.reset();
    }
    uint8_t address() const { return routed ? kBehind : kLinkAddress; }
    vmod::UpgradeLoader& loader() { return net.loader(address()); }
    void configure(const std::function<void(vmod::UpgradeConfig&)>& change) {
        vmod::UpgradeConfig c = loader().config();
        change(c);
        loader().setConfig(c);
    }
    std::vector<std::string> words() const {
        std::vector<std::string> w = {"-U", "-d", hex8(kSerial), "-f", path};
        if (routed)
            w.insert(w.end(), {"-r", hex8(kRouter)});
        return w;
    }
    bool flashed() { return loader().flash(image.firmwareAddress) == image.flashFor(kSerial); }

    const Image image;
    TempDir files;
    const std::string path = files.file("image.bird");
    ModuleNetwork net;
    const bool routed;
    std::unique_ptr<vmod::TcpTransport> tcp;
    std::unique_ptr<vmod::DiscoveryResponder> discovery;
};

std::string lastLinesOf(const std::string& out, size_t count) {
    ProcessResult r;
    r.out = out;
    std::vector<std::string> lines = withoutTimes(reportLines(r));
    std::string tail;
    for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
        tail += lines[i] + "\n";
    return tail;
}

TEST(UpdateRestartsTcp, SlowRoutedAndStreamingModulesAreUpdated) {
    struct Case {
        const char* name;
        bool routed;
        std::function<void(vmod::UpgradeConfig&)> configure;
        uint32_t flood; // unrequested samples a second, with an image that takes a while
    };
    const Case cases[] = {
        {"loader back after 4 s", false, [](vmod::UpgradeConfig& c) { c.loadRestartMs = 4000; }, 0},
        {"behind a router, loader back after 4 s", true,
         [](vmod::UpgradeConfig& c) { c.loadRestartMs = 4000; }, 0},
        {"firmware back after 4 s under the placeholder loader", false,
         [](vmod::UpgradeConfig& c) {
             c.rebootRestartMs = 4000;
             c.placeholderSerial = true;
         },
         0},
        {"streaming", false, [](vmod::UpgradeConfig&) {}, 10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig m(c.routed, c.flood != 0 ? 65536 : Image().firmwareSize);
        m.configure(c.configure);
        m.net.network.setFlood(c.flood);
        TempDir store;
        ProcessResult r = runUpdater(store, m.words());
        m.net.network.setFlood(0);
        EXPECT_EQ(r.status, 0) << r.err << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(m.flashed());
        EXPECT_EQ(lastLinesOf(r.out, 2), std::string(kNewBuildLine) + "\nUpdate time: T\n");
        EXPECT_EQ(attributeOf(store, kSerial, "LATEST_TRANSFER"), m.path);
        // No reply was lost among the samples: no block was tried again.
        EXPECT_EQ(r.out.find("Retry"), std::string::npos) << r.out;
        if (c.flood != 0) {
            EXPECT_GT(m.net.network.floodSent(), aPACKETFIFO_CAPACITY) << "more than fit a FIFO";
        }
    }
}

// An update stopped in the firmware leaves the module in its loader, which answers discovery
// under the placeholder: the same command finds it there and finishes it.
TEST(UpdateRestartsTcp, AnInterruptedUpdateIsFinishedByTheSameCommand) {
    Rig m(false);
    m.configure([](vmod::UpgradeConfig& c) {
        c.placeholderSerial = true;
        c.blockSize = 64;
    });
    TempDir store;
    {
        Spawned run(store, m.words());
        ASSERT_TRUE(run.waitForOutput("Transferring firmware block")) << run.err();
        run.signal(SIGINT);
        EXPECT_EQ(run.wait(), 1) << run.err();
    }
    ASSERT_TRUE(m.net.network.waitForPhase(kLinkAddress, vmod::Phase::Loader, kSettleMs));
    EXPECT_EQ(m.loader().serialNumber(), vmod::kPlaceholderSerial);
    ProcessResult again = runUpdater(store, m.words());
    ASSERT_EQ(again.status, 0) << again.err << again.out;
    EXPECT_NE(again.out.find("Module [0000ABCD] not found: finishing the update of the module in "
                             "its loader [DEADDEAD]\n"),
              std::string::npos)
        << again.out;
    EXPECT_TRUE(m.flashed()) << "the module's own serial number in the firmware";
    EXPECT_EQ(lastLinesOf(again.out, 2), std::string(kNewBuildLine) + "\nUpdate time: T\n");
    EXPECT_EQ(attributeOf(store, kSerial, "LATEST_TRANSFER"), m.path);
}

} // namespace

int main(int argc, char** argv) {
    return testmain::runBehindVethLinks(argc, argv, kLinks, &gModuleSide);
}
