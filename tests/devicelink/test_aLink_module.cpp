// The link engine against the virtual module over TCP on loopback, a pseudo-terminal as the
// kernel-driver node of a USB module, and a pseudo-terminal as a serial port.
#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "aPacketDebug.h"
#include "kvusb_driver.h"
#include "LinkBytes.h"
#include "PtyTransport.h"
#include "TcpTransport.h"
#include "TestProcess.h"
#include "VirtualModule.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <memory>

using namespace std::chrono_literals;

namespace {

constexpr uint8_t kAddress = 6;
constexpr uint32_t kSerial = 0x40F5849A;

enum class Transport { Tcp, Node, Serial };

std::string name(const ::testing::TestParamInfo<Transport>& info) {
    switch (info.param) {
    case Transport::Tcp:
        return "Tcp";
    case Transport::Node:
        return "Node";
    default:
        return "Serial";
    }
}

vmod::Config moduleConfig() {
    vmod::Config c;
    c.address = kAddress;
    c.serialNumber = kSerial;
    return c;
}

uint8_t selectEcho(const aPacket* p, void*) { return p->dataSize >= 1 && p->data[0] == 23; }

class LinkOverModule : public ::testing::TestWithParam<Transport> {
  protected:
    void SetUp() override {
        switch (GetParam()) {
        case Transport::Tcp:
            tcp = std::make_unique<vmod::TcpTransport>(module);
            break;
        case Transport::Node:
            setenv(kvusb_NODE_PREFIX_VARIABLE, prefix.c_str(), 1);
            pty =
                std::make_unique<vmod::PtyTransport>(module, vmod::PtyTransport::Kind::Node,
                                                     vmod::PtyTransport::nodePath(prefix, kSerial));
            break;
        case Transport::Serial:
            pty = std::make_unique<vmod::PtyTransport>(module, vmod::PtyTransport::Kind::Serial);
            break;
        }
    }
    void TearDown() override {
        if (link) {
            EXPECT_EQ(aLink_Destroy(&link), aErrNone);
        }
        unsetenv(kvusb_NODE_PREFIX_VARIABLE);
    }

    // The USB link synchronises while it is created; the others do not.
    bool syncsOnCreate() const { return GetParam() == Transport::Node; }

    aLinkRef create() {
        switch (GetParam()) {
        case Transport::Tcp:
            return aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), tcp->port());
        case Transport::Node:
            return aLink_CreateUSB(kSerial);
        default:
            return aLink_CreateSerial(kSerial, pty->path().c_str(), 115200);
        }
    }

    // Created and in sync.
    void connect() {
        link = create();
        ASSERT_NE(link, 0u);
        if (!syncsOnCreate()) {
            ASSERT_EQ(aLink_Sync(link), aErrNone);
        }
        ASSERT_EQ(aLink_GetStatus(link), linkStatusRunning);
    }

    // Sends an echo request and expects the same packet back.
    void expectEcho(aLinkRef on, std::vector<uint8_t> data) {
        data.insert(data.begin(), 23);
        aPacket* request = aPacket_CreateWithData(kAddress, data.size(), data.data());
        ASSERT_EQ(aLink_PutPacket(on, request), aErrNone);
        (void)aPacket_Destroy(&request);
        aPacket* reply = aLink_AwaitFirst(on, selectEcho, nullptr, 3000);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->address, kAddress);
        EXPECT_EQ(std::vector<uint8_t>(reply->data, reply->data + reply->dataSize), data);
        (void)aPacket_Destroy(&reply);
    }

    bool waitStatus(linkStatus wanted, int timeoutMs = 3000) {
        return waitUntil([&] { return aLink_GetStatus(link) == wanted; }, timeoutMs);
    }

    TempDir dir;
    std::string prefix = dir.path() + "/korvel.";
    vmod::Module module{moduleConfig()};
    std::unique_ptr<vmod::TcpTransport> tcp;
    std::unique_ptr<vmod::PtyTransport> pty;
    aLinkRef link = 0;
};

} // namespace

TEST_P(LinkOverModule, SynchronisesSwitchesTheRouteAndCarriesPackets) {
    connect();
    vmod::Stats s = module.stats();
    EXPECT_GE(s.syncQueries, 2u); // the rest of a burst is dropped once in sync
    EXPECT_EQ(s.framingErrors, 0u);
    EXPECT_EQ(s.forcedRoute, 1);
    expectEcho(link, {1, 2, 3});
    std::vector<uint8_t> big(27);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(0xF0 + i);
    expectEcho(link, big);
    // Nothing but the echo replies reached the inbound FIFO.
    EXPECT_EQ(aLink_GetPacket(link), nullptr);
}

TEST_P(LinkOverModule, HeartbeatsAreAnsweredAndNeverQueued) {
    connect();
    module.sendHeartbeat(0);
    module.sendHeartbeat(1);
    ASSERT_TRUE(
        module.waitFor([](const vmod::Stats& s) { return s.heartbeatAnswersGood >= 2; }, 3000));
    // The module's own pace, with traffic going on meanwhile.
    module.setHeartbeatInterval(10);
    for (uint8_t i = 0; i < 10; ++i)
        expectEcho(link, {i});
    uint64_t sent = module.stats().heartbeatsSent;
    module.setHeartbeatInterval(0);
    ASSERT_TRUE(
        module.waitFor([&](const vmod::Stats& s) { return s.heartbeatAnswersGood >= sent; }, 3000));
    EXPECT_EQ(module.stats().heartbeatAnswersBad, 0u);
    EXPECT_EQ(aLink_GetPacket(link), nullptr);
}

TEST_P(LinkOverModule, OddAddressStartsANewBurstAndTheLinkRecovers) {
    connect();
    uint64_t before = module.stats().syncQueries;
    module.sendOddAddress();
    ASSERT_TRUE(
        module.waitFor([&](const vmod::Stats& s) { return s.syncQueries >= before + 6; }, 3000));
    EXPECT_TRUE(waitStatus(linkStatusRunning));
    expectEcho(link, {9});
}

TEST_P(LinkOverModule, SyncRealignsAfterGarbage) {
    connect();
    module.sendGarbage(40);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(aLink_Sync(link), aErrNone);
    expectEcho(link, {4, 5});
}

TEST_P(LinkOverModule, SilentModule) {
    module.setSilent(true);
    size_t entries = aLinkManager_Count();
    if (syncsOnCreate()) {
        // A USB module that does not answer the synchronisation gives no link.
        EXPECT_EQ(create(), 0u);
        EXPECT_EQ(aLinkManager_Count(), entries);
        return;
    }
    link = create();
    ASSERT_NE(link, 0u);
    EXPECT_EQ(aLink_Sync(link), aErrNotReady);
    EXPECT_EQ(aLink_GetStatus(link), linkStatusSyncing);
    module.setSilent(false);
    EXPECT_TRUE(waitStatus(linkStatusRunning));
    expectEcho(link, {1});
}

TEST_P(LinkOverModule, SharedUntilTheLastHolderLetsGo) {
    connect();
    aLinkRef second = create();
    EXPECT_EQ(second, link);
    EXPECT_EQ(aLink_Destroy(&second), aErrNone);
    EXPECT_EQ(aLink_GetStatus(link), linkStatusRunning);
    expectEcho(link, {2});
    uint64_t routes = module.stats().forceRouteCount;
    aLinkRef last = link;
    link = 0;
    EXPECT_EQ(aLink_Destroy(&last), aErrNone);
    EXPECT_EQ(aLink_GetStatus(last), linkStatusInvalid);
    // The route was switched off on the way out.
    EXPECT_TRUE(module.waitFor(
        [&](const vmod::Stats& s) { return s.forceRouteCount > routes && s.forcedRoute == 0; },
        3000));
    if (tcp) {
        EXPECT_TRUE(waitUntil([&] { return !tcp->connected(); }, 3000));
    }
}

TEST_P(LinkOverModule, ResetRecreatesTheStream) {
    connect();
    if (GetParam() == Transport::Serial) {
        // A serial link cannot be re-created: it is left stopped.
        EXPECT_EQ(aLink_Reset(link), aErrParam);
        EXPECT_EQ(aLink_GetStatus(link), linkStatusStopped);
        return;
    }
    ASSERT_EQ(aLink_Reset(link), aErrNone);
    EXPECT_EQ(aLink_GetStatus(link), linkStatusRunning);
    // Running says the link's new threads run, not that the module has accepted the new
    // connection yet.
    if (tcp) {
        EXPECT_TRUE(waitUntil([&] { return tcp->connections() == 2u; }, 3000))
            << tcp->connections() << " connections";
    }
    EXPECT_TRUE(module.waitFor([](const vmod::Stats& s) { return s.forcedRoute == 1; }, 3000));
    expectEcho(link, {3});
}

// A module that goes away is seen to go away: the link leaves linkStatusRunning and stays out
// of it (changed for TCP, where a closed connection used to read as "no byte yet" for ever).
TEST_P(LinkOverModule, AModuleThatGoesAwayDropsTheLink) {
    connect();
    expectEcho(link, {1});
    if (tcp)
        tcp->closeConnection();
    else
        pty->hangUp();
    EXPECT_TRUE(waitUntil([&] { return aLink_GetStatus(link) != linkStatusRunning; }, 3000));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(aLink_GetStatus(link), linkStatusIOError);
    const uint8_t echo[2] = {23, 2};
    aPacket* request = aPacket_CreateWithData(kAddress, 2, echo);
    EXPECT_EQ(aLink_PutPacket(link, request), aErrNone);
    (void)aPacket_Destroy(&request);
    EXPECT_EQ(aLink_AwaitFirst(link, selectEcho, nullptr, 3000), nullptr)
        << "a dropped link delivers nothing to readers";
    EXPECT_EQ(aLink_GetStatus(link), linkStatusIOError);
}

INSTANTIATE_TEST_SUITE_P(Transports, LinkOverModule,
                         ::testing::Values(Transport::Tcp, Transport::Node, Transport::Serial),
                         name);

// Changed: a connection that the module closes or resets drops the link (the socket stream used
// to reconnect underneath on a reset, and to read a close as "no byte yet", so the link stayed
// "running"). The stream's reconnect-on-write is kept: a sync's bursts bring the link back.
TEST(LinkOverTcp, ClosedOrResetConnectionDropsTheLinkAndSyncReconnects) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        vmod::Module module{moduleConfig()};
        vmod::TcpTransport tcp{module};
        aLinkRef link = aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), tcp.port());
        ASSERT_NE(link, 0u);
        ASSERT_TRUE(waitUntil([&] { return tcp.connected(); }, 3000));
        ASSERT_EQ(aLink_Sync(link), aErrNone);
        if (reset)
            tcp.resetConnection();
        else
            tcp.closeConnection();
        EXPECT_TRUE(waitUntil([&] { return aLink_GetStatus(link) == linkStatusIOError; }, 3000));
        EXPECT_EQ(tcp.connections(), 1u) << "nothing reconnects by itself";

        EXPECT_EQ(aLink_Sync(link), aErrNone);
        EXPECT_EQ(aLink_GetStatus(link), linkStatusRunning);
        EXPECT_EQ(tcp.connections(), 2u);
        const uint8_t echo = 23;
        aPacket* request = aPacket_CreateWithData(kAddress, 1, &echo);
        ASSERT_EQ(aLink_PutPacket(link, request), aErrNone);
        (void)aPacket_Destroy(&request);
        aPacket* reply = aLink_AwaitFirst(link, selectEcho, nullptr, 3000);
        EXPECT_NE(reply, nullptr);
        (void)aPacket_Destroy(&reply);
        EXPECT_EQ(aLink_Destroy(&link), aErrNone);
    }
}

namespace {
// Entries of a /proc folder: open descriptors or threads of this process.
size_t countEntries(const char* folder) {
    size_t n = 0;
    if (DIR* d = opendir(folder)) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}
} // namespace

// Mended: a destroy that came in while a reset of the same link ran took the link out of the
// table; the reset then found no record for the stream it had just made and returned without
// closing it (a descriptor and a connection left open, on USB a claimed interface). Raced 200
// times, nothing is left behind.
TEST(LinkOverTcp, DestroyDuringResetLeavesNothingOpen) {
    vmod::Module module{moduleConfig()};
    vmod::TcpTransport tcp{module};
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    size_t entries = aLinkManager_Count();
    size_t descriptors = countEntries("/proc/self/fd");
    size_t threads = countEntries("/proc/self/task");
    int resetLost = 0;
    for (int round = 0; round < 200; ++round) {
        aLinkRef link = aLink_CreateTCPIP(loopback, tcp.port());
        ASSERT_NE(link, 0u) << round;
        aErr reset = aErrUnknown;
        std::thread resetter([&] { reset = aLink_Reset(link); });
        // Anywhere from before the reset begins to well inside its stop.
        std::this_thread::sleep_for(std::chrono::microseconds(500 * (round % 20)));
        aLinkRef held = link;
        ASSERT_EQ(aLink_Destroy(&held), aErrNone);
        resetter.join();
        EXPECT_TRUE(reset == aErrNone || reset == aErrParam) << round << ": " << reset;
        resetLost += reset == aErrParam;
    }
    EXPECT_GT(resetLost, 0) << "the destroy never came in during a reset";
    EXPECT_TRUE(waitUntil([&] { return !tcp.connected(); }, 3000));
    EXPECT_EQ(aLinkManager_Count(), entries);
    // The simulator shares this process and may still be accepting and closing the last of the
    // connections: its descriptors settle by themselves, a leaked one never does.
    EXPECT_TRUE(waitUntil([&] { return countEntries("/proc/self/fd") == descriptors; }, 3000))
        << countEntries("/proc/self/fd") << " descriptors open, " << descriptors << " before";
    EXPECT_TRUE(waitUntil([&] { return countEntries("/proc/self/task") == threads; }, 3000))
        << countEntries("/proc/self/task") << " threads, " << threads << " before";
}

// The engine records what its threads send and receive into the link's packet log, in order,
// framed as address, length and data bytes.
TEST(LinkOverTcp, PacketLogRecordsBothDirections) {
    vmod::Module module{moduleConfig()};
    vmod::TcpTransport tcp{module};
    aLinkRef link = aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), tcp.port());
    ASSERT_NE(link, 0u);
    EXPECT_EQ(aLink_PacketDebug_Read(link, nullptr, nullptr, nullptr), aErrNotReady);
    ASSERT_EQ(aLink_PacketDebug_Enable(link), aErrNone);
    ASSERT_EQ(aLink_Sync(link), aErrNone);

    const uint8_t request[] = {23, 0x5A, 0xA5};
    aPacket* p = aPacket_CreateWithData(kAddress, sizeof request, request);
    ASSERT_EQ(aLink_PutPacket(link, p), aErrNone);
    (void)aPacket_Destroy(&p);
    aPacket* reply = aLink_AwaitFirst(link, selectEcho, nullptr, 3000);
    ASSERT_NE(reply, nullptr);
    (void)aPacket_Destroy(&reply);

    const std::vector<uint8_t> framed = {kAddress, 3, 23, 0x5A, 0xA5};
    int sentAt = -1, receivedAt = -1;
    uint8_t direction = 0, bytes[256];
    uint32_t length = 0;
    for (int i = 0;; ++i) {
        length = sizeof bytes; // in: capacity, out: record length
        if (aLink_PacketDebug_Read(link, &direction, &length, bytes) != aErrNone)
            break;
        std::vector<uint8_t> record(bytes, bytes + length);
        if (record == framed && direction == aPACKETLOG_SENT && sentAt < 0)
            sentAt = i;
        if (record == framed && direction == aPACKETLOG_RECEIVED && receivedAt < 0)
            receivedAt = i;
    }
    EXPECT_GE(sentAt, 0);
    EXPECT_GT(receivedAt, sentAt);

    EXPECT_EQ(aLink_Destroy(&link), aErrNone);
    EXPECT_EQ(aLink_PacketDebug_Enable(link), aErrParam); // unregistered once destroyed
}
