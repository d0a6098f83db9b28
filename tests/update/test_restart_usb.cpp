// The restarts of an update through the real build/Updater over emulated USB (the real libusb
// under the umockdev preload): modules slow to come back, loaders under the placeholder serial
// number, modules streaming samples nobody asked for, modules behind a routing module, updates
// that were interrupted and are finished by the same command, and the read-back that decides
// whether an update happened.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <thread>

#include "TestMain.h"
#include "Spawn.h"
#include "UsbTransport.h"
#include "VirtualModules.h"
#include "packetfifo.h"

namespace {

constexpr uint32_t kSerial = 0x0000ABCD;
constexpr uint32_t kRouter = 0x0000AAAA;
constexpr uint8_t kBehind = 6;
const char* const kNewBuildLine = "Module [0000ABCD] now runs build 1002 (2.10.1)";
const char* const kLoaderLine =
    "Module [0000ABCD] not found: finishing the update of the module in its loader [DEADDEAD]";

Image imageOf(size_t firmwareSize) {
    Image image;
    image.firmwareSize = firmwareSize;
    return image;
}

// The module to update, directly on the bus or behind a routing module there.
struct Rig {
    explicit Rig(bool routed, size_t firmwareSize = Image().firmwareSize)
        : image(imageOf(firmwareSize)), net(routed ? kRouter : kSerial),
          usb(std::make_unique<vmod::UsbTransport>(bus, net.link, usbOptions())), routed(routed) {
        if (routed)
            net.network.addBehind(deviceConfig(kSerial, kBehind));
        net.nextFirmware(image);
    }
    static vmod::UsbOptions usbOptions() {
        vmod::UsbOptions o;
        o.productId = kModel;
        return o;
    }
    uint8_t address() const { return routed ? kBehind : kLinkAddress; }
    vmod::UpgradeLoader& loader() { return net.loader(address()); }
    // The loader of the module to update only (not the router's).
    void configure(const std::function<void(vmod::UpgradeConfig&)>& change) {
        vmod::UpgradeConfig c = loader().config();
        change(c);
        loader().setConfig(c);
    }
    void fault(const char* spec) {
        vmod::Fault f;
        ASSERT_TRUE(vmod::parseFault(spec, f)) << spec;
        loader().addFault(f);
    }
    std::vector<std::string> words() const {
        std::vector<std::string> w = {"-U", "-d", hex8(kSerial), "-f", path};
        if (routed)
            w.insert(w.end(), {"-r", hex8(kRouter)});
        return w;
    }
    bool flashed() { return loader().flash(image.firmwareAddress) == image.flashFor(kSerial); }
    // The emulated device keeps the claim of a program that was killed or cut off, where the
    // kernel releases it: after such an end the device is plugged in again.
    void replug() {
        usb.reset();
        usb = std::make_unique<vmod::UsbTransport>(bus, net.link, usbOptions());
    }

    const Image image;
    TempDir files;
    const std::string path = [this] {
        const std::string p = files.file("image.bird");
        image.write(p);
        return p;
    }();
    vmod::UsbBus bus;
    ModuleNetwork net;
    std::unique_ptr<vmod::UsbTransport> usb;
    const bool routed;
};

// Standard output as lines, without the version line.
std::vector<std::string> outLines(const std::string& out) {
    ProcessResult r;
    r.out = out;
    return reportLines(r);
}

// The read-back line stands right before "Update time", the last line.
void expectReadBackLast(const std::string& out) {
    const std::vector<std::string> lines = withoutTimes(outLines(out));
    ASSERT_GE(lines.size(), 2u) << out;
    EXPECT_EQ(lines[lines.size() - 2], kNewBuildLine) << out;
    EXPECT_EQ(lines.back(), "Update time: T") << out;
}

TEST(UpdateRestarts, SlowPlaceholderStreamingAndRoutedModulesAreUpdated) {
    struct Case {
        const char* name;
        bool routed;
        std::function<void(vmod::UpgradeConfig&)> configure;
        uint32_t flood; // unrequested samples a second, with an image that takes a while
    };
    const Case cases[] = {
        {"loader back after 6.5 s under the placeholder", false,
         [](vmod::UpgradeConfig& c) {
             c.loadRestartMs = 6500;
             c.placeholderSerial = true;
         },
         0},
        {"firmware back after 4 s", false, [](vmod::UpgradeConfig& c) { c.rebootRestartMs = 4000; },
         0},
        {"streaming", false, [](vmod::UpgradeConfig&) {}, 10000},
        {"behind a router, loader back after 4 s", true,
         [](vmod::UpgradeConfig& c) { c.loadRestartMs = 4000; }, 0},
        {"behind a router, streaming", true, [](vmod::UpgradeConfig&) {}, 10000},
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
        expectReadBackLast(r.out);
        EXPECT_EQ(attributeOf(store, kSerial, "LATEST_TRANSFER"), m.path);
        // No reply was lost among the samples: no block was tried again.
        EXPECT_EQ(r.out.find("Retry"), std::string::npos) << r.out;
        if (c.flood != 0) {
            EXPECT_GT(m.net.network.floodSent(), aPACKETFIFO_CAPACITY) << "more than fit a FIFO";
        }
    }
}

// No run exits 0 unless the module came back reporting the new build, and none leaves
// LATEST_TRANSFER naming an image the module does not run.
TEST(UpdateRestarts, NoRunExitsZeroUnlessTheModuleRunsTheNewBuild) {
    struct Case {
        const char* name;
        bool routed;
        std::function<void(Rig&)> setUp;
        const char* error; // what the run says when it fails; null: it succeeds
    };
    const Case cases[] = {
        {"a clean update", false, [](Rig&) {}, nullptr},
        {"comes back with the old build", false,
         [](Rig& m) { m.configure([](vmod::UpgradeConfig& c) { c.next.reset(); }); },
         "Module [0000ABCD] now runs build 1001 (2.9.4), not the new build 1002\n"},
        {"behind a router, comes back with the old build", true,
         [](Rig& m) { m.configure([](vmod::UpgradeConfig& c) { c.next.reset(); }); },
         "Module [0000ABCD] now runs build 1001 (2.9.4), not the new build 1002\n"},
        {"never reboots", false, [](Rig& m) { m.fault("reboot:no-drop"); },
         "Module [0000ABCD] did not restart after the update: its link stayed up\n"},
        {"behind a router, never reboots", true, [](Rig& m) { m.fault("reboot:no-drop"); },
         "Module [0000ABCD] did not restart after the update: its link stayed up\n"},
        {"drops its link and stays in its loader", false,
         [](Rig& m) {
             m.fault("reboot:drop");
             m.configure([](vmod::UpgradeConfig& c) { c.placeholderSerial = true; });
         },
         "Module [0000ABCD] came back under serial number [DEADDEAD]\n"},
        {"does not come back", false,
         [](Rig& m) { m.configure([](vmod::UpgradeConfig& c) { c.rebootRestartMs = 45000; }); },
         "Module [0000ABCD] did not come back after the update\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig m(c.routed);
        c.setUp(m);
        TempDir store;
        const auto start = std::chrono::steady_clock::now();
        ProcessResult r = runUpdater(store, m.words());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(90));
        const bool back = m.net.network.waitForPhase(m.address(), vmod::Phase::Firmware, 2000);
        const bool runsNewBuild = back && m.loader().firmware().build == m.image.build;
        EXPECT_TRUE(r.status != 0 || runsNewBuild) << "exit 0, yet the module does not run 1002";
        const std::string transfer = attributeOf(store, kSerial, "LATEST_TRANSFER");
        EXPECT_TRUE(transfer.empty() || (r.status == 0 && runsNewBuild)) << transfer;
        if (c.error == nullptr) {
            EXPECT_EQ(r.status, 0) << r.err;
            expectReadBackLast(r.out);
            EXPECT_EQ(transfer, m.path);
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, c.error);
            EXPECT_EQ(r.out.find("Update time"), std::string::npos) << r.out;
            EXPECT_EQ(transfer, "");
        }
    }
}

// Ctrl-C, a kill or a pulled cable leaves the module in its loader, reporting the placeholder:
// the same command run again finds it there and finishes the update with the module's own serial
// number in the firmware. Asked for by the placeholder itself, a generic image is refused.
TEST(UpdateRestarts, AnInterruptedUpdateIsFinishedByTheSameCommand) {
    struct Case {
        const char* name;
        const char* after; // the output line after which the update is interrupted
        std::function<void(Spawned&, Rig&)> interrupt;
        bool leftInLoader;
    };
    const Case cases[] = {
        {"Ctrl-C in the firmware", "Transferring firmware block",
         [](Spawned& run, Rig&) { run.signal(SIGINT); }, true},
        {"killed in the firmware", "Transferring firmware block",
         [](Spawned& run, Rig&) { run.signal(SIGKILL); }, true},
        {"cable pulled in the firmware", "Transferring firmware block",
         [](Spawned&, Rig& m) { m.usb->disconnect(); }, true},
        {"killed in the loader transfer", "Transferring loader block",
         [](Spawned& run, Rig&) { run.signal(SIGKILL); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig m(false);
        m.configure([](vmod::UpgradeConfig& c) {
            c.placeholderSerial = true;
            c.blockSize = 64; // a firmware phase long enough to be interrupted in
        });
        TempDir store;
        {
            Spawned run(store, m.words());
            ASSERT_TRUE(run.waitForOutput(c.after)) << run.err();
            c.interrupt(run, m);
            EXPECT_NE(run.wait(), 0);
        }
        m.replug();
        EXPECT_EQ(attributeOf(store, kSerial, "LATEST_TRANSFER"), "");
        if (c.leftInLoader) {
            ASSERT_TRUE(m.net.network.waitForPhase(kLinkAddress, vmod::Phase::Loader, kSettleMs));
            EXPECT_EQ(m.loader().serialNumber(), vmod::kPlaceholderSerial);
            // The placeholder is no serial number to give a module: nothing is sent.
            const size_t before = m.loader().requests().size();
            ProcessResult refused = runUpdater(store, {"-U", "-d", "DEADDEAD", "-f", m.path});
            EXPECT_EQ(refused.status, 1);
            EXPECT_EQ(refused.err, "Update command must specify the module's own serial number, "
                                   "not the placeholder [DEADDEAD]\n");
            EXPECT_EQ(m.loader().requests().size(), before);
        }
        m.loader().clearTrace();
        ProcessResult again = runUpdater(store, m.words());
        ASSERT_EQ(again.status, 0) << again.err << again.out;
        EXPECT_TRUE(m.flashed()) << "the module's own serial number in the firmware";
        expectReadBackLast(again.out);
        EXPECT_EQ(again.out.find(kLoaderLine) != std::string::npos, c.leftInLoader) << again.out;
        EXPECT_EQ(attributeOf(store, kSerial, "LATEST_TRANSFER"), m.path);
        ASSERT_TRUE(m.net.settled());
        EXPECT_EQ(m.loader().serialNumber(), kSerial);
    }
}

// Ctrl-C while a reply is awaited, or while the module is away restarting: the update ends with
// its message, no block is tried again, and it ends long before the wait's bound.
TEST(UpdateRestarts, CtrlCEndsTheUpdateWithoutARetry) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> setUp;
        std::function<bool(Rig&)> ready; // when to press Ctrl-C
    };
    auto firmwareData = [](Rig& m) {
        size_t n = 0;
        for (const vmod::TraceEntry& e : m.loader().trace())
            n += e.kind == vmod::TraceEntry::Kind::Request && e.phase == vmod::Phase::Loader &&
                 e.data.size() > 2 && e.data[1] == vmod::upgrade::Data;
        return n;
    };
    const Case cases[] = {
        {"a reply that does not come", [](Rig& m) { m.fault("firmware-data:silence:50"); },
         [&](Rig& m) { return firmwareData(m) >= 50; }},
        {"a module away for 9 s",
         [](Rig& m) { m.configure([](vmod::UpgradeConfig& c) { c.loadRestartMs = 9000; }); },
         [](Rig& m) { return m.loader().phase() == vmod::Phase::Restarting; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig m(false);
        c.setUp(m);
        TempDir store;
        Spawned run(store, m.words());
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!c.ready(m) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(c.ready(m));
        const auto pressed = std::chrono::steady_clock::now();
        run.signal(SIGINT);
        EXPECT_EQ(run.wait(), 1) << run.err();
        EXPECT_LT(std::chrono::steady_clock::now() - pressed, std::chrono::seconds(5));
        EXPECT_NE(run.err().find("Update of module [0000ABCD] interrupted: run it again\n"),
                  std::string::npos)
            << run.err();
        EXPECT_EQ(run.out().find("Retry"), std::string::npos) << run.out();
        EXPECT_EQ(attributeOf(store, kSerial, "LATEST_TRANSFER"), "");
    }
}

} // namespace

int main(int argc, char** argv) { return testmain::runWithUmockdev(argc, argv); }
