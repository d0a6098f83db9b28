// Load on the packet FIFOs and the link engine, and links made and destroyed in loops on every
// transport that needs no emulated bus (TCP, a pseudo-terminal as serial port and as the
// kernel-driver node, broker clients of a shared-device server), with descriptors, threads and
// heap counted before and after. Run under ThreadSanitizer in CI. Nothing here measures time:
// waits are generous bounds for a run that fails.
#include "LinkBytes.h"
#include "NetworkNamespaces.h"
#include "TestMain.h"
#include "PtyTransport.h"
#include "Resources.h"
#include "TcpTransport.h"
#include "TestProcess.h"
#include "VirtualModule.h"
#include "aLink.h"
#include "aServer.h"
#include "kvusb_driver.h"
#include "packetfifo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr uint8_t kAddress = 6;
constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kEcho = 23;
constexpr uint32_t kReplyMs = 5000; // bounds a failing run only

uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

aErr put(aLinkRef link, const std::vector<uint8_t>& data) {
    aPacket* p = aPacket_CreateWithData(kAddress, data.size(), data.data());
    if (p == nullptr)
        return aErrMemory;
    aErr e = aLink_PutPacket(link, p);
    (void)aPacket_Destroy(&p);
    return e;
}

// Echo replies tagged with *ref (the second data byte).
uint8_t selectTag(const aPacket* p, void* ref) {
    return p->dataSize >= 2 && p->data[0] == kEcho && p->data[1] == *static_cast<uint8_t*>(ref);
}
uint8_t selectAll(const aPacket*, void*) { return 1; }

// Sends `count` echoes tagged `tag` in windows of `window`, taking each window's replies with
// the tag's filter: they must come back complete and in order. Returns how many did.
int echoes(aLinkRef link, uint8_t tag, int count, int window = 8) {
    int right = 0;
    for (int first = 0; first < count; first += window) {
        const int n = std::min(window, count - first);
        for (int i = 0; i < n; ++i)
            if (put(link, {kEcho, tag, uint8_t((first + i) >> 8), uint8_t(first + i)}) != aErrNone)
                return right;
        for (int i = 0; i < n; ++i) {
            aPacket* reply = aLink_AwaitFirst(link, selectTag, &tag, kReplyMs);
            if (reply == nullptr)
                return right;
            const int seq = reply->dataSize == 4 ? reply->data[2] << 8 | reply->data[3] : -1;
            (void)aPacket_Destroy(&reply);
            if (seq != first + i)
                return right;
            ++right;
        }
    }
    return right;
}

vmod::Config moduleConfig(uint32_t heartbeatMs = 0) {
    vmod::Config c;
    c.address = kAddress;
    c.serialNumber = kSerial;
    c.heartbeatMs = heartbeatMs;
    return c;
}

// ---- FIFOs ------------------------------------------------------------------------------

struct Tagged {
    int producer, seq;
};

Tagged tagOf(const aPacket* p) { return {p->data[0], p->data[1] << 8 | p->data[2]}; }

// A drain filter that keeps what it removes (it runs under the FIFO's lock, once per packet).
struct DrainRecord {
    int producer;
    std::vector<int> seqs;
};
uint8_t selectAndRecord(const aPacket* p, void* ref) {
    auto* record = static_cast<DrainRecord*>(ref);
    if (tagOf(p).producer != record->producer)
        return 0;
    record->seqs.push_back(tagOf(p).seq);
    return 1;
}
uint8_t selectProducer(const aPacket* p, void* ref) {
    return tagOf(p).producer == *static_cast<int*>(ref);
}

// One FIFO, eight producers and eight consumers that take packets in every way there is
// (Await, AwaitFirst, GetFirst, Get, DrainPackets): every packet is taken exactly once, and
// what one consumer took of one producer is in the order it was put.
void fifoRound() {
    constexpr int kProducers = 8, kPerProducer = 400, kConsumers = 8;
    aPacketFifoID fifo = aPacketFifo_Create();
    ASSERT_NE(fifo, 0u);
    std::atomic<int> producing{kProducers};
    std::vector<std::vector<std::vector<int>>> taken(kConsumers,
                                                     std::vector<std::vector<int>>(kProducers));
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&, p] {
            for (int n = 0; n < kPerProducer; ++n) {
                // Stay well below capacity: the overflow rule would drop the backlog.
                while (aPacketFifo_GetLength(fifo) > aPACKETFIFO_CAPACITY / 2)
                    std::this_thread::yield();
                uint8_t data[3] = {uint8_t(p), uint8_t(n >> 8), uint8_t(n)};
                aPacket* packet = aPacket_CreateWithData(2, 3, data);
                EXPECT_EQ(aPacketFifo_Put(fifo, packet), aErrNone);
                (void)aPacket_Destroy(&packet);
            }
            producing--;
        });
    for (int c = 0; c < kConsumers; ++c)
        threads.emplace_back([&, c] {
            int producer = c % kProducers;
            for (;;) {
                aPacket* packet = nullptr;
                switch (c % 5) {
                case 0:
                    packet = aPacketFifo_Await(fifo, 5);
                    break;
                case 1:
                    packet = aPacketFifo_AwaitFirst(fifo, selectProducer, &producer, 5);
                    break;
                case 2:
                    packet = aPacketFifo_GetFirst(fifo, selectProducer, &producer);
                    break;
                case 3:
                    packet = aPacketFifo_Get(fifo);
                    break;
                default: {
                    DrainRecord record{producer, {}};
                    const size_t n = aPacketFifo_DrainPackets(fifo, selectAndRecord, &record);
                    EXPECT_EQ(n, record.seqs.size());
                    auto& into = taken[c][producer];
                    into.insert(into.end(), record.seqs.begin(), record.seqs.end());
                    break;
                }
                }
                if (packet) {
                    const Tagged t = tagOf(packet);
                    taken[c][t.producer].push_back(t.seq);
                    (void)aPacket_Destroy(&packet);
                    continue;
                }
                if (producing.load() == 0 && aPacketFifo_GetLength(fifo) == 0)
                    return;
                producer = (producer + 1) % kProducers; // the filtering ones move on
                std::this_thread::yield();
            }
        });
    for (auto& t : threads)
        t.join();
    for (int p = 0; p < kProducers; ++p) {
        std::vector<int> all;
        for (int c = 0; c < kConsumers; ++c) {
            const auto& seq = taken[c][p];
            EXPECT_TRUE(std::is_sorted(seq.begin(), seq.end())) << "consumer " << c;
            all.insert(all.end(), seq.begin(), seq.end());
        }
        std::sort(all.begin(), all.end());
        ASSERT_EQ(all.size(), size_t(kPerProducer)) << "producer " << p;
        for (int n = 0; n < kPerProducer; ++n)
            ASSERT_EQ(all[n], n) << "producer " << p;
    }
    EXPECT_EQ(aPacketFifo_Destroy(&fifo), aErrNone);
}

} // namespace

TEST(StressFifo, ManyProducersAndConsumersLoseNothingAndLeaveNothing) {
    expectRoundsGiveEverythingBack([](int) { fifoRound(); }, 4, 1);
}

// FIFOs destroyed with packets in them and waiters on them: the packets and the FIFO records go.
TEST(StressFifo, FifosDestroyedFullAndAwaitedLeaveNothing) {
    expectRoundsGiveEverythingBack(
        [](int) {
            aPacketFifoID fifo = aPacketFifo_Create();
            ASSERT_NE(fifo, 0u);
            uint8_t data[28] = {1};
            aPacket* packet = aPacket_CreateWithData(2, sizeof data, data);
            for (int i = 0; i < 200; ++i)
                ASSERT_EQ(aPacketFifo_Put(fifo, packet), aErrNone);
            (void)aPacket_Destroy(&packet);
            std::atomic<int> woken{0};
            std::vector<std::thread> waiters;
            int none = -1;
            for (int i = 0; i < 4; ++i)
                waiters.emplace_back([&] {
                    // Nothing matches: each waits until the FIFO goes.
                    EXPECT_EQ(aPacketFifo_AwaitFirst(fifo, selectProducer, &none, 20000), nullptr);
                    woken++;
                });
            while (aPacketFifo_GetLength(fifo) != 200)
                std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            aPacketFifoID victim = fifo;
            EXPECT_EQ(aPacketFifo_Destroy(&victim), aErrNone);
            for (auto& t : waiters)
                t.join();
            EXPECT_EQ(woken.load(), 4);
        },
        30);
}

// ---- The link engine ----------------------------------------------------------------------

// A module that sends a heartbeat every millisecond while eight threads put echo requests on
// one link and each takes its own replies back with a filter: every reply comes to its thread
// complete and in order, every heartbeat is answered with v + 2 and none is ever queued.
TEST(StressLink, EightThreadsOnOneLinkWhileTheModuleFloodsHeartbeats) {
    vmod::Module module{moduleConfig(1)};
    vmod::TcpTransport tcp{module};
    aLinkRef link = aLink_CreateTCPIP(loopback(), tcp.port());
    ASSERT_NE(link, 0u);
    ASSERT_EQ(aLink_Sync(link), aErrNone);
    // Heartbeats from before the connection went nowhere: count from here.
    const vmod::Stats start = module.stats();
    constexpr int kThreads = 8, kEach = 300;
    std::vector<int> right(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] { right[t] = echoes(link, uint8_t(0x40 + t), kEach); });
    for (auto& t : threads)
        t.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(right[t], kEach) << "thread " << t;
    module.setHeartbeatInterval(0);
    // The answers to the last heartbeats may still be under way, and the module counts an echo
    // only after its reply is out, so the host can hold the last reply before it is counted.
    EXPECT_TRUE(module.waitFor(
        [&](const vmod::Stats& s) {
            return s.heartbeatAnswersGood - start.heartbeatAnswersGood + 2 >=
                       s.heartbeatsSent - start.heartbeatsSent &&
                   s.echoes >= uint64_t(kThreads * kEach);
        },
        kReplyMs));
    const vmod::Stats s = module.stats();
    EXPECT_GT(s.heartbeatsSent - start.heartbeatsSent, 0u);
    EXPECT_EQ(s.heartbeatAnswersBad, 0u);
    EXPECT_EQ(s.echoes, uint64_t(kThreads * kEach));
    EXPECT_EQ(aLink_DrainPackets(link, selectAll, nullptr), 0u) << "nothing else was queued";
    printf("%d echoes on %d threads; %llu heartbeats sent, %llu answered\n", kThreads * kEach,
           kThreads, static_cast<unsigned long long>(s.heartbeatsSent - start.heartbeatsSent),
           static_cast<unsigned long long>(s.heartbeatAnswersGood - start.heartbeatAnswersGood));
    EXPECT_EQ(aLink_Destroy(&link), aErrNone);
}

// Links made, used and destroyed over and over on one transport: each round opens a link,
// checks that echoes come back and destroys it; the module's heartbeats run all the while.
class LinkLoop : public ::testing::Test {
  protected:
    void TearDown() override { unsetenv(kvusb_NODE_PREFIX_VARIABLE); }

    void loop(const std::function<aLinkRef()>& create, int rounds, size_t heapAllowance = 0) {
        expectRoundsGiveEverythingBack(
            [&](int round) {
                aLinkRef link = create();
                ASSERT_NE(link, 0u) << "round " << round;
                EXPECT_EQ(echoes(link, uint8_t(round), 4, 4), 4) << "round " << round;
                EXPECT_EQ(aLink_Destroy(&link), aErrNone);
                EXPECT_EQ(link, 0u);
            },
            rounds, 3, heapAllowance);
    }

    TempDir dir;
    vmod::Module module{moduleConfig(5)};
};

TEST_F(LinkLoop, Tcp) {
    vmod::TcpTransport tcp{module};
    loop([&] { return aLink_CreateTCPIP(loopback(), tcp.port()); }, 40);
}

TEST_F(LinkLoop, SerialPort) {
    vmod::PtyTransport pty{module, vmod::PtyTransport::Kind::Serial};
    loop([&] { return aLink_CreateSerial(kSerial, pty.path().c_str(), 115200); }, 40);
}

TEST_F(LinkLoop, KernelDriverNode) {
    const std::string prefix = dir.path() + "/korvel.";
    setenv(kvusb_NODE_PREFIX_VARIABLE, prefix.c_str(), 1);
    vmod::PtyTransport pty{module, vmod::PtyTransport::Kind::Node,
                           vmod::PtyTransport::nodePath(prefix, kSerial)};
    loop([&] { return aLink_CreateUSB(kSerial); }, 30);
}

// Broker clients of a shared-device server on a TCP link, then whole servers on that link.
TEST_F(LinkLoop, BrokerClientsAndServers) {
    vmod::TcpTransport tcp{module};
    aLinkRef served = aLink_CreateTCPIP(loopback(), tcp.port());
    ASSERT_NE(served, 0u);
    ASSERT_EQ(aLink_Sync(served), aErrNone);
    aServerRef server = aServer_Create(served, 0, true);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(aServer_Start(server), aErrNone);
    ASSERT_EQ(aServer_SetModel(server, 13), aErrNone);
    uint16_t port = 0;
    ASSERT_EQ(aServer_GetPort(server, &port), aErrNone);

    // ZeroMQ keeps its context and I/O threads for the process: the warm-up rounds make them.
    // Memory that ZeroMQ keeps on the server's side for connections that came and went grows
    // over the first hundred or so and then stops (measured under ThreadSanitizer: 44 KB after
    // 40 rounds, 85 KB after 160 and after 480); the broker's own lists stay empty, and all of
    // it goes with the server (the server rounds below start lower).
    loop([&] { return aLink_CreateClient(loopback(), port, 0); }, 40, 128 * 1024);

    EXPECT_EQ(aServer_Destroy(&server), aErrNone);
    expectRoundsGiveEverythingBack(
        [&](int round) {
            aServerRef s = aServer_Create(served, 0, true);
            ASSERT_NE(s, nullptr);
            ASSERT_EQ(aServer_Start(s), aErrNone) << "round " << round;
            ASSERT_EQ(aServer_SetModel(s, 13), aErrNone);
            uint16_t p = 0;
            ASSERT_EQ(aServer_GetPort(s, &p), aErrNone);
            aLinkRef client = aLink_CreateClient(loopback(), p, 0);
            ASSERT_NE(client, 0u);
            EXPECT_EQ(echoes(client, uint8_t(round), 2, 2), 2) << "round " << round;
            EXPECT_EQ(aLink_Destroy(&client), aErrNone);
            EXPECT_EQ(aServer_Destroy(&s), aErrNone);
        },
        20);
    EXPECT_EQ(aLink_Destroy(&served), aErrNone);
}

int main(int argc, char** argv) {
    // Servers answer discovery on fixed multicast ports: keep them private where possible.
    testmain::preferPrivateHost();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
