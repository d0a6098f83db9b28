/*
 * Tests the packet FIFO API: identifiers that are never reused, Put storing copies, Get handing
 * out caller-owned packets, overflow, the timed Await family, interrupts, Destroy, and use from
 * many threads. The helpers build packets whose first data byte labels them, so each test can
 * trace the queue by that byte. A Fifo object destroys its FIFO when it goes out of scope.
 * Counting records every packet a filter was shown, so tests can check how often and in what order
 * the FIFO ran the filter. waitFor polls so that a test thread can follow a waiter running on
 * another thread.
 */
#include "packetfifo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <vector>

namespace {

// Made during static initialisation, before any test: the process's first FIFO.
const aPacketFifoID gFirstFifo = aPacketFifo_Create();

// A packet from address 2 whose data bytes are the given values.
aPacket* makePacket(std::initializer_list<uint8_t> bytes) {
    // The list is copied into a vector to get one buffer and its length for
    // aPacket_CreateWithData. The caller owns the returned packet and must release it with
    // aPacket_Destroy.
    std::vector<uint8_t> data(bytes);
    return aPacket_CreateWithData(2, data.size(), data.data());
}

// Put stores its own copy, as PutCopiesAndGetHandsOutOwnCopiesInOrder checks, so the local packet
// is destroyed at once. A failing ASSERT here ends only this helper, not the calling test.
void putAndRelease(aPacketFifoID fifo, std::initializer_list<uint8_t> bytes) {
    aPacket* packet = makePacket(bytes);
    ASSERT_EQ(aPacketFifo_Put(fifo, packet), aErrNone);
    ASSERT_EQ(aPacket_Destroy(&packet), aErrNone);
}

// First data byte of each queued packet, oldest first, taken out of the FIFO.
std::vector<int> takeAll(aPacketFifoID fifo) {
    std::vector<int> firsts;
    // The loop ends when Get returns null, which happens once the FIFO is empty. Each packet
    // handed out belongs to the caller and is destroyed after its byte is recorded.
    while (aPacket* packet = aPacketFifo_Get(fifo)) {
        firsts.push_back(packet->data[0]);
        (void)aPacket_Destroy(&packet);
    }
    return firsts;
}

// Counts its calls and remembers which packets (by data byte 0) it saw; selects `wanted`.
struct Counting {
    // This is atomic because the test thread reads it through waitFor while the filter runs on a
    // waiter thread.
    std::atomic<int> calls{0};
    std::vector<int> seen; // written under the FIFO lock only
    // -1 never equals a byte value from 0 to 255, so by default the filter selects nothing.
    int wanted = -1;
};
// Every packet shown is counted and logged, and a nonzero result means the packet is selected.
// Only the packet whose first byte equals wanted is selected.
uint8_t countingFilter(const aPacket* packet, void* ref) {
    auto* c = static_cast<Counting*>(ref);
    c->calls++;
    c->seen.push_back(packet->data[0]);
    return packet->data[0] == c->wanted;
}

// In the producer test, data[0] is the producer index, so this selects the packets of producers 0
// and 2.
uint8_t selectEven(const aPacket* packet, void*) { return packet->data[0] % 2 == 0; }
uint8_t selectAll(const aPacket*, void*) { return 1; }

// The id is skipped when it is 0, because a successful Destroy zeroes it
// (IdentifiersStartAtOneAndAreNeverReused checks this).
struct Fifo {
    aPacketFifoID id = aPacketFifo_Create();
    ~Fifo() {
        if (id)
            (void)aPacketFifo_Destroy(&id);
    }
};

// This polls up to 5000 times at 1 ms, about 5 s, and gives up silently. The caller's next EXPECT
// shows whether the condition was reached.
void waitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 5000 && !condition(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

} // namespace

TEST(PacketFifo, IdentifiersStartAtOneAndAreNeverReused) {
    // This holds only because gFirstFifo was created during static initialisation, before any
    // other FIFO in the process.
    EXPECT_EQ(gFirstFifo, 1u);
    aPacketFifoID a = aPacketFifo_Create();
    aPacketFifoID b = aPacketFifo_Create();
    EXPECT_GT(a, gFirstFifo);
    EXPECT_GT(b, a);
    aPacketFifoID old = a;
    ASSERT_EQ(aPacketFifo_Destroy(&a), aErrNone);
    EXPECT_EQ(a, 0u);
    aPacketFifoID c = aPacketFifo_Create();
    EXPECT_GT(c, b);
    // The stale identifier reaches nothing.
    aPacket* packet = makePacket({1});
    EXPECT_EQ(aPacketFifo_Put(old, packet), aErrParam);
    EXPECT_EQ(aPacketFifo_Get(old), nullptr);
    EXPECT_EQ(aPacketFifo_GetLength(old), 0u);
    EXPECT_EQ(aPacketFifo_DrainPackets(old, selectAll, nullptr), 0u);
    // An unknown id returns aErrNotFound and leaves the variable unchanged. A successful Destroy
    // sets it to 0.
    EXPECT_EQ(aPacketFifo_Destroy(&old), aErrNotFound);
    EXPECT_NE(old, 0u);
    (void)aPacket_Destroy(&packet);
    EXPECT_EQ(aPacketFifo_Destroy(nullptr), aErrParam);
    aPacketFifoID none = 0;
    EXPECT_EQ(aPacketFifo_Destroy(&none), aErrNotFound);
    (void)aPacketFifo_Destroy(&b);
    (void)aPacketFifo_Destroy(&c);
}

TEST(PacketFifo, PutCopiesAndGetHandsOutOwnCopiesInOrder) {
    Fifo f;
    aPacket* packet = makePacket({10, 11});
    ASSERT_EQ(aPacketFifo_Put(f.id, packet), aErrNone);
    packet->data[0] = 20; // the queued copy must not change
    ASSERT_EQ(aPacketFifo_Put(f.id, packet), aErrNone);
    EXPECT_EQ(aPacketFifo_GetLength(f.id), 2u);

    aPacket* first = aPacketFifo_Get(f.id);
    ASSERT_NE(first, nullptr);
    // Get returns a fresh packet, not the pointer that was passed to Put.
    EXPECT_NE(first, packet);
    EXPECT_EQ(first->address, 2);
    EXPECT_EQ(first->dataSize, 2);
    EXPECT_EQ(first->data[0], 10);
    EXPECT_EQ(first->data[1], 11);
    EXPECT_EQ(takeAll(f.id), std::vector<int>{20});
    EXPECT_EQ(aPacketFifo_Get(f.id), nullptr);
    (void)aPacket_Destroy(&first);
    (void)aPacket_Destroy(&packet);
}

TEST(PacketFifo, PutRejectsBadPackets) {
    Fifo f;
    EXPECT_EQ(aPacketFifo_Put(f.id, nullptr), aErrParam);
    aPacket forged{};
    // A packet whose check field is wrong is refused.
    forged.check = 0xBEEE;
    EXPECT_EQ(aPacketFifo_Put(f.id, &forged), aErrParam);
    forged.check = aPACKET_CHECK;
    // With a valid check value, id 0 still gives aErrParam. Destroy gives aErrNotFound for the
    // same id.
    EXPECT_EQ(aPacketFifo_Put(0, &forged), aErrParam);
    EXPECT_EQ(aPacketFifo_GetLength(f.id), 0u);
}

TEST(PacketFifo, OverflowDiscardsTheWholeBacklogAndCarriesOn) {
    Fifo f;
    aPacket* packet = makePacket({7});
    for (size_t i = 0; i < aPACKETFIFO_CAPACITY; ++i)
        ASSERT_EQ(aPacketFifo_Put(f.id, packet), aErrNone);
    EXPECT_EQ(aPacketFifo_GetLength(f.id), aPACKETFIFO_CAPACITY);
    // This Put still reports aErrNone, but the length drops to 0, so the new packet is discarded
    // along with the full backlog.
    EXPECT_EQ(aPacketFifo_Put(f.id, packet), aErrNone);
    EXPECT_EQ(aPacketFifo_GetLength(f.id), 0u);
    EXPECT_EQ(aPacketFifo_Get(f.id), nullptr);
    // Still usable, and AwaitFirst windows start afresh.
    putAndRelease(f.id, {8});
    Counting c;
    c.wanted = 8;
    aPacket* got = aPacketFifo_AwaitFirst(f.id, countingFilter, &c, 0);
    ASSERT_NE(got, nullptr);
    // A single call shows the filter saw only packet 8 and none of the discarded ones.
    EXPECT_EQ(c.calls, 1);
    (void)aPacket_Destroy(&got);
    (void)aPacket_Destroy(&packet);
}

TEST(PacketFifo, AwaitWithZeroTimeoutDoesNotWait) {
    Fifo f;
    EXPECT_EQ(aPacketFifo_Await(f.id, 0), nullptr);
    putAndRelease(f.id, {5});
    aPacket* got = aPacketFifo_Await(f.id, 0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->data[0], 5);
    (void)aPacket_Destroy(&got);
    // An identifier of 0 yields null instead of a wait.
    EXPECT_EQ(aPacketFifo_Await(0, 0), nullptr);
}

TEST(PacketFifo, AwaitReturnsWhenAPacketArrivesAndTimesOutOtherwise) {
    Fifo f;
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        putAndRelease(f.id, {9});
    });
    // The 10 s limit is only a safety bound: the producer puts after about 30 ms, and Await
    // returns on arrival.
    aPacket* got = aPacketFifo_Await(f.id, 10000);
    producer.join();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->data[0], 9);
    (void)aPacket_Destroy(&got);
    EXPECT_EQ(aPacketFifo_Await(f.id, 20), nullptr);
    Counting c;
    // An empty FIFO makes AwaitFirst time out with null, just as plain Await does.
    EXPECT_EQ(aPacketFifo_AwaitFirst(f.id, countingFilter, &c, 20), nullptr);
}

// The filter sees each packet once per call: the three queued at the call before the first
// wait, then each new one exactly once, though every Put wakes the waiter and other consumers
// take packets out meanwhile.
TEST(PacketFifo, AwaitFirstShowsEachPacketToTheFilterOnce) {
    Fifo f;
    for (uint8_t v : {1, 3, 5})
        putAndRelease(f.id, {v});
    Counting c;
    c.wanted = 42;
    aPacket* got = nullptr;
    std::thread waiter([&] { got = aPacketFifo_AwaitFirst(f.id, countingFilter, &c, 20000); });
    // Three calls show the waiter filtered the three queued packets before it blocked.
    waitFor([&] { return c.calls.load() == 3; });
    EXPECT_EQ(c.calls.load(), 3);

    putAndRelease(f.id, {7});
    waitFor([&] { return c.calls.load() == 4; });
    // Another consumer takes the oldest packet; the waiter must not re-examine the rest.
    aPacket* stolen = aPacketFifo_Get(f.id);
    ASSERT_NE(stolen, nullptr);
    EXPECT_EQ(stolen->data[0], 1);
    (void)aPacket_Destroy(&stolen);
    putAndRelease(f.id, {9});
    waitFor([&] { return c.calls.load() == 5; });
    putAndRelease(f.id, {42});
    putAndRelease(f.id, {11});
    waiter.join();

    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->data[0], 42);
    (void)aPacket_Destroy(&got);
    // Traced: 1, 3 and 5 are filtered before the first wait, then 7, 9 and 42 as each arrives.
    // Packet 42 matches, so 11 is never shown, and the stolen 1 is not shown again.
    EXPECT_EQ(c.seen, (std::vector<int>{1, 3, 5, 7, 9, 42}));
    // The waiter removed only 42, and Get had already taken 1. Everything else keeps its order.
    EXPECT_EQ(takeAll(f.id), (std::vector<int>{3, 5, 7, 9, 11}));
}

TEST(PacketFifo, GetFirstAndDrainKeepTheRestInOrder) {
    Fifo f;
    for (uint8_t v : {1, 2, 3, 4, 5, 6})
        putAndRelease(f.id, {v});
    // From 1..6, the first even packet is 2. The remaining 1, 3, 4, 5 and 6 keep their order.
    aPacket* got = aPacketFifo_GetFirst(f.id, selectEven, nullptr);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->data[0], 2);
    (void)aPacket_Destroy(&got);
    // A null filter selects nothing.
    EXPECT_EQ(aPacketFifo_GetFirst(f.id, nullptr, nullptr), nullptr);

    Counting c;
    c.wanted = 3;
    EXPECT_EQ(aPacketFifo_DrainPackets(f.id, countingFilter, &c), 1u);
    // Draining shows the filter every packet, not just up to the first match, but removes only 3.
    EXPECT_EQ(c.seen, (std::vector<int>{1, 3, 4, 5, 6}));
    EXPECT_EQ(aPacketFifo_DrainPackets(f.id, selectEven, nullptr), 2u);
    // With a null filter, nothing is removed.
    EXPECT_EQ(aPacketFifo_DrainPackets(f.id, nullptr, nullptr), 0u);
    EXPECT_EQ(takeAll(f.id), (std::vector<int>{1, 5}));

    for (uint8_t v : {1, 3})
        putAndRelease(f.id, {v});
    EXPECT_EQ(aPacketFifo_GetFirst(f.id, selectEven, nullptr), nullptr);
    EXPECT_EQ(aPacketFifo_DrainPackets(f.id, selectAll, nullptr), 2u);
    EXPECT_EQ(aPacketFifo_GetLength(f.id), 0u);
}

TEST(PacketFifo, DestroyWakesEveryWaiter) {
    aPacketFifoID id = aPacketFifo_Create();
    putAndRelease(id, {1});
    std::atomic<int> returned{0};
    std::vector<std::thread> waiters;
    // Each slot starts as the non-null value 1, never dereferenced, so a waiter that never wrote
    // its slot fails the final null check.
    std::vector<aPacket*> results(4, reinterpret_cast<aPacket*>(1));
    Counting c;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&, i] {
            results[i] = aPacketFifo_AwaitFirst(id, countingFilter, &c, 30000);
            returned++;
        });
    // Plain Await returns the one queued packet at once; the second waits.
    aPacket* first = aPacketFifo_Await(id, 0);
    ASSERT_NE(first, nullptr);
    (void)aPacket_Destroy(&first);
    for (int i = 2; i < 4; ++i)
        waiters.emplace_back([&, i] {
            results[i] = aPacketFifo_Await(id, 30000);
            returned++;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // After 50 ms, none of the four waiters has returned, so all of them are blocked.
    EXPECT_EQ(returned.load(), 0);
    ASSERT_EQ(aPacketFifo_Destroy(&id), aErrNone);
    for (auto& t : waiters)
        t.join();
    // Staying well under the 30 s timeouts shows that Destroy woke the waiters, not their
    // timeouts.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    for (aPacket* r : results)
        EXPECT_EQ(r, nullptr);
}

// An interrupt ends the waits under way as a time-out would (the FIFO and its packets stay);
// a wait given a count read before the interrupt ends at once; a wait begun later is not cut.
TEST(PacketFifo, InterruptEndsTheWaitsUnderWayAndNoLaterOne) {
    Fifo f;
    Counting c;
    std::vector<aPacket*> results(3, reinterpret_cast<aPacket*>(1));
    // This starts as true so that a false can come only from AwaitNotEmpty.
    bool notEmpty = true;
    std::atomic<int> returned{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> waiters;
    waiters.emplace_back([&] {
        results[0] = aPacketFifo_AwaitFirst(f.id, countingFilter, &c, 30000);
        returned++;
    });
    waiters.emplace_back([&] {
        results[1] = aPacketFifo_Await(f.id, 30000);
        returned++;
    });
    waiters.emplace_back([&] {
        notEmpty = aPacketFifo_AwaitNotEmpty(f.id, 30000);
        returned++;
    });
    // Again until all have returned: a waiter that had not begun its wait yet is not cut.
    uint64_t interrupts = 0;
    // The loop interrupts every 50 ms until all three waiters have returned, at most 100 times,
    // and counts each call.
    for (int i = 0; i < 100 && returned < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(aPacketFifo_Interrupt(f.id), aErrNone);
        ++interrupts;
    }
    for (auto& t : waiters)
        t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(results[0], nullptr);
    EXPECT_EQ(results[1], nullptr);
    EXPECT_FALSE(notEmpty);
    // The count equals the number of calls, so each Interrupt adds exactly one.
    EXPECT_EQ(aPacketFifo_InterruptCount(f.id), interrupts);
    // This is the count as it stood before the final interrupt.
    const uint64_t before = interrupts - 1;

    // The count read before the interrupt: the wait does not start.
    start = std::chrono::steady_clock::now();
    // Given a count older than the current one, the wait ends at once with null.
    EXPECT_EQ(aPacketFifo_AwaitFirstSince(f.id, selectAll, nullptr, 30000, before), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

    // Later waits find what comes.
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        putAndRelease(f.id, {7});
    });
    // before + 1 is the current count, so this wait is not cut and receives packet 7.
    aPacket* got = aPacketFifo_AwaitFirstSince(f.id, selectAll, nullptr, 30000, before + 1);
    producer.join();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->data[0], 7);
    (void)aPacket_Destroy(&got);

    // FIFO 0 does not exist: Interrupt reports aErrNotFound and its count reads 0.
    EXPECT_EQ(aPacketFifo_Interrupt(0), aErrNotFound);
    EXPECT_EQ(aPacketFifo_InterruptCount(0), 0u);
}

// Several producers and consumers on one FIFO (run under ThreadSanitizer too): every packet is
// taken exactly once, and each consumer sees each producer's packets in the order they were put.
TEST(PacketFifo, ProducersAndConsumersLoseAndDuplicateNothing) {
    Fifo f;
    // That makes 4 × 1500 = 6000 packets. Because n reaches 1499, which is more than one byte
    // holds, it travels in data[1] and data[2].
    constexpr int kProducers = 4, kPerProducer = 1500, kConsumers = 4;
    std::atomic<int> producing{kProducers};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&, p] {
            for (int n = 0; n < kPerProducer; ++n) {
                // Stay well below capacity so that the overflow rule never drops anything.
                while (aPacketFifo_GetLength(f.id) > aPACKETFIFO_CAPACITY / 2)
                    std::this_thread::yield();
                uint8_t data[3] = {uint8_t(p), uint8_t(n >> 8), uint8_t(n)};
                aPacket* packet = aPacket_CreateWithData(2, 3, data);
                EXPECT_EQ(aPacketFifo_Put(f.id, packet), aErrNone);
                (void)aPacket_Destroy(&packet);
            }
            producing--;
        });
    std::vector<std::vector<std::vector<int>>> taken(kConsumers,
                                                     std::vector<std::vector<int>>(kProducers));
    for (int c = 0; c < kConsumers; ++c)
        threads.emplace_back([&, c] {
            // Half take anything, half take only even producers' packets.
            for (;;) {
                aPacket* packet = c % 2 ? aPacketFifo_Await(f.id, 20)
                                        : aPacketFifo_AwaitFirst(f.id, selectEven, nullptr, 20);
                if (!packet) {
                    // A null can mean just a 20 ms timeout. A consumer leaves only when no
                    // producer is left and the queue is empty.
                    if (producing.load() == 0 && aPacketFifo_GetLength(f.id) == 0)
                        return;
                    continue;
                }
                // This rebuilds n from its two bytes and files it under the producer given in
                // data[0].
                taken[c][packet->data[0]].push_back(packet->data[1] << 8 | packet->data[2]);
                (void)aPacket_Destroy(&packet);
            }
        });
    for (auto& t : threads)
        t.join();
    for (int p = 0; p < kProducers; ++p) {
        std::vector<int> all;
        for (int c = 0; c < kConsumers; ++c) {
            const auto& seq = taken[c][p];
            // A sorted sequence means this consumer took each producer's packets in the order they
            // were put.
            EXPECT_TRUE(std::is_sorted(seq.begin(), seq.end())) << "consumer " << c;
            all.insert(all.end(), seq.begin(), seq.end());
        }
        std::sort(all.begin(), all.end());
        // Merged and sorted, the numbers must be exactly 0..1499, so no packet was lost or taken
        // twice.
        ASSERT_EQ(all.size(), size_t(kPerProducer)) << "producer " << p;
        for (int n = 0; n < kPerProducer; ++n)
            ASSERT_EQ(all[n], n);
    }
}

// Operations racing a Destroy either complete on the live FIFO or fail cleanly.
TEST(PacketFifo, OperationsRacingDestroyEndCleanly) {
    // Twenty rounds vary where the Destroy lands among the threads' calls.
    for (int round = 0; round < 20; ++round) {
        aPacketFifoID id = aPacketFifo_Create();
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                aPacket* packet = makePacket({uint8_t(t)});
                while (!stop.load()) {
                    (void)aPacketFifo_Put(id, packet);
                    aPacket* got = t % 2 ? aPacketFifo_Await(id, 1)
                                         : aPacketFifo_AwaitFirst(id, selectEven, nullptr, 1);
                    if (got)
                        (void)aPacket_Destroy(&got);
                    (void)aPacketFifo_DrainPackets(id, selectEven, nullptr);
                }
                (void)aPacket_Destroy(&packet);
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Destroying a copy zeroes only victim, so the threads and the final check keep using the
        // now-stale id.
        aPacketFifoID victim = id;
        EXPECT_EQ(aPacketFifo_Destroy(&victim), aErrNone);
        stop = true;
        for (auto& t : threads)
            t.join();
        // Once destroyed, the stale id reports length 0 rather than failing.
        EXPECT_EQ(aPacketFifo_GetLength(id), 0u);
    }
}
