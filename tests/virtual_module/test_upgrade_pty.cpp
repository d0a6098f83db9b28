// Restarts of the virtual module's upgrade loader on the pseudo-terminal transports, with
// hand-written packets: the host's port hangs up, its path goes away, and it comes back (as the
// node of the serial number the module reports then).
#include "Network.h"
#include "PtyTransport.h"
#include "RawLink.h"
#include "TestProcess.h"
#include "Upgrade.h"
#include "VirtualModule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kAddress = 4;
constexpr uint32_t kSerial = 0x1234ABCD;
constexpr int kWaitMs = 5000; // only bounds a test that fails

// Opens the path once it exists (the module may still be away).
bool openWhenThere(RawLink& link, const std::string& path) {
    // Tries every 10 ms, up to kWaitMs / 10 = 500 times, because the path exists only while the
    // module is present.
    for (int i = 0; i < kWaitMs / 10; i++) {
        // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling
        // terminal.
        int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            link.adopt(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(UpgradeOverPty, ARestartHangsThePortUpAndItComesBackWhereTheHostLooks) {
    struct Case {
        vmod::PtyTransport::Kind kind;
        bool placeholder;
    };
    // A node transport with the placeholder moves to a different path in the loader, while one
    // without it keeps its path. The serial transport keeps its path in both cases.
    const Case cases[] = {{vmod::PtyTransport::Kind::Node, true},
                          {vmod::PtyTransport::Kind::Node, false},
                          {vmod::PtyTransport::Kind::Serial, true}};
    for (const Case& c : cases) {
        const bool node = c.kind == vmod::PtyTransport::Kind::Node;
        SCOPED_TRACE(std::string(node ? "node" : "serial") +
                     (c.placeholder ? ", placeholder" : ""));
        TempDir dir;
        vmod::Config config;
        config.address = kAddress;
        config.serialNumber = kSerial;
        vmod::Module module(config);
        vmod::Network network(module);
        network.configureUpgrades([&](vmod::UpgradeConfig& u) {
            u.restartMs = 100;
            u.announceMs = 50;
            u.placeholderSerial = c.placeholder;
            u.next = vmod::Firmware{1002, vmod::packVersion(2, 10, 1)};
        });
        const std::string prefix = dir.file("korvel.");
        const std::string first =
            node ? vmod::PtyTransport::nodePath(prefix, kSerial) : dir.file("ttyKorvel");
        vmod::PtyTransport pty(module, c.kind, first);
        if (node)
            pty.setNodePrefix(prefix);
        // In the loader, a node transport with placeholderSerial reappears under the placeholder
        // serial's node path; every other case comes back at the first path.
        const std::string inLoader =
            node && c.placeholder ? vmod::PtyTransport::nodePath(prefix, vmod::kPlaceholderSerial)
                                  : first;

        RawLink link;
        ASSERT_TRUE(openWhenThere(link, first));
        ASSERT_TRUE(link.sync(kAddress));
        // INIT's reply is checked before LOAD is sent.
        ASSERT_EQ(link.exchange(kAddress, {95, 0}, {95, 0}), (Bytes{95, 0, 0x20, 0, 0, 0}));
        // LOAD comes right after INIT, with no loader block, so the module restarts into its
        // loader.
        ASSERT_TRUE(link.send(kAddress, {95, 2}));
        // Either Closed or Reset is accepted, since the hang-up is only required not to leave the
        // port open.
        EXPECT_NE(link.waitEnd(kWaitMs), RawEnd::Open) << "the host's port hangs up";
        ASSERT_TRUE(openWhenThere(link, inLoader));
        if (inLoader != first) {
            EXPECT_NE(access(first.c_str(), F_OK), 0) << "the old node went with the module";
        }
        ASSERT_TRUE(link.sync(kAddress));
        // The loader's announcement arrives after the host is back on the new path.
        ASSERT_TRUE(link.expect(kAddress, {95, 2}, kWaitMs)) << "the loader announces";

        const Bytes image = {1, 2, 3, 4, 5};
        // PREPARE at 0x4000 is answered with block size 0x0400, i.e. 1024, high byte first.
        ASSERT_EQ(link.exchange(kAddress, {95, 3, 0, 0, 0, 0x40, 0}, {95, 7}),
                  (Bytes{95, 7, 0, 0x04, 0x00}));
        // A five-byte DATA chunk is acknowledged with its count, 5.
        ASSERT_EQ(link.exchange(kAddress, {95, 1, 1, 2, 3, 4, 5}, {95, 1}), (Bytes{95, 1, 5}));
        // SUM returns 1+2+3+4+5 = 15 as four bytes, high byte first.
        ASSERT_EQ(link.exchange(kAddress, {95, 4}, {95, 7}), (Bytes{95, 7, 0, 0, 0, 0, 15}));
        // WRITE with length 5 matches what arrived, so it is accepted with status 0.
        ASSERT_EQ(link.exchange(kAddress, {95, 5, 0, 5}, {95, 7}), (Bytes{95, 7, 0}));
        ASSERT_TRUE(link.send(kAddress, {95, 6}));
        EXPECT_NE(link.waitEnd(kWaitMs), RawEnd::Open);
        // After REBOOT the firmware comes back at the first path, whichever path the loader used.
        ASSERT_TRUE(openWhenThere(link, first));
        ASSERT_TRUE(link.sync(kAddress));
        // The build is 0x03EA = 1002, the build set in u.next.
        EXPECT_EQ(link.exchange(kAddress, {73, 0xFF}, {73, 0xFF}),
                  (Bytes{73, 0xFF, 0, 0, 0x03, 0xEA}));
        EXPECT_EQ(network.router().upgrade().flash(0x4000), image);
        // The transport's path ends where it began.
        EXPECT_EQ(pty.path(), first);
    }
}

} // namespace
