// Streams: keys and sample decoding, the callback queue, and subscriptions end to end against the
// virtual module over TCP/IP: samples reach the value cache and the callbacks on the callback
// thread, never the inbound FIFO, until the last subscription goes.
#include "Entity.h"
#include "LocklessQueue.h"
#include "Module.h"
#include "VirtualNetwork.h"

#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <set>

using namespace Olvarin::Korvel;

namespace {

// Raw packet payloads are kept as byte vectors, so the expected bytes can be compared directly and
// printed in SCOPED_TRACE.
typedef std::vector<uint8_t> Bytes;
// A fixed time stamp with a distinct value in every byte: a decode that puts the bytes in the
// wrong order gives a different number and fails the equality checks.
constexpr uint64_t kStamp = 0x0102030405060708ull;

// Builds a packet from a byte vector; the caller owns the result, and each use below releases it
// with aPacket_Destroy.
aPacket* packetOf(uint8_t address, const Bytes& data) {
    return aPacket_CreateWithData(address, data.size(), data.data());
}

// A sample: command, option, index | 0x40, type, [subindex], time stamp, value, sequence byte.
Bytes sample(uint8_t command, uint8_t option, uint8_t index, uint8_t type, uint32_t value,
             int width, int subindex = -1, uint8_t sequence = 0) {
    // The index byte gets bit 0x40 set. For index 1 this gives 0x41, the third byte that the FIFO
    // checks further down match on.
    Bytes b{command, option, static_cast<uint8_t>(index | 0x40), type};
    // A negative subindex, the default, leaves the byte out. In the decode cases, types 1 to 3 are
    // built without this byte and types 5 to 7 with it.
    if (subindex >= 0)
        b.push_back(static_cast<uint8_t>(subindex));
    // The stamp is written most significant byte first, so kStamp goes out as 01 02 03 04 05 06 07
    // 08.
    for (int s = 56; s >= 0; s -= 8)
        b.push_back(static_cast<uint8_t>(kStamp >> s));
    // The value is written big-endian in `width` bytes. For example, 500 in 4 bytes is 00 00 01
    // F4. A width that does not match the type is how the malformed-length cases are made.
    for (int i = width - 1; i >= 0; --i)
        b.push_back(static_cast<uint8_t>(value >> (8 * i)));
    // The sequence byte comes last. The decode table expects aErrSize when it is 0x81 and success
    // when it is 0.
    b.push_back(sequence);
    return b;
}

TEST(StreamKeys, ElementsAndWildcards) {
    // From the expected constant, the fields pack from the low byte up: index, option, command,
    // module, and then the subindex in bits 32 to 39. So (4, 3, 5, 1, 0xFF) gives 0xFF04030501.
    const uint64_t key = Link::createStreamKey(4, 3, 5, 1, 0xFF);
    EXPECT_EQ(key, 0xFF04030501ull);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::streamKeyModule), 4);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::streamKeyCommand), 3);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::streamKeyOption), 5);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::streamKeyIndex), 1);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::streamKeySubindex), 0xFF);
    // Element 5 is past the five defined elements, and the expected result is 0 rather than an
    // error.
    EXPECT_EQ(Link::getStreamKeyElement(key, 5), 0);
    uint32_t high = 0, low = 0;
    // Splits the 64-bit stamp into its upper and lower 32 bits.
    Link::getTimestampParts(kStamp, &high, &low);
    EXPECT_EQ(high, 0x01020304u);
    EXPECT_EQ(low, 0x05060708u);
}

TEST(StreamSamples, TypesLengthsAndDecoding) {
    struct Case {
        Bytes data;
        bool sample;
        aErr result;
        uint32_t value;
        uint8_t subindex;
    };
    // Each row gives the payload, whether it counts as a sample, the error from decoding, and the
    // value and subindex expected out. Failing rows expect value and subindex to be 0.
    const Case cases[] = {
        {sample(3, 5, 1, 1, 0xAB, 1), true, aErrNone, 0xAB, 0},
        {sample(3, 5, 1, 2, 0xABCD, 2), true, aErrNone, 0xABCD, 0},
        {sample(3, 5, 1, 3, 500, 4), true, aErrNone, 500, 0},
        {sample(3, 5, 1, 5, 0x12, 1, 7), true, aErrNone, 0x12, 7},
        {sample(3, 5, 1, 6, 0x1234, 2, 2), true, aErrNone, 0x1234, 2},
        {sample(3, 5, 1, 7, 0xDEADBEEF, 4, 3), true, aErrNone, 0xDEADBEEF, 3},
        {sample(3, 5, 1, 3, 500, 3), false, aErrPacket, 0, 0}, // a 32-bit sample of 16 bytes
        {sample(3, 5, 1, 1, 0xAB, 1, -1, 0x81), false, aErrSize, 0, 0}, // a byte-string stream
        {sample(3, 5, 1, 0, 1, 4), false, aErrPacket, 0, 0},
        {sample(3, 5, 1, 8, 1, 4), false, aErrPacket, 0, 0},
        {Bytes{3, 0x45, 0x41, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, aErrPacket, 0,
         0}, // get bit
        {Bytes{95, 5, 0x41, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, aErrPacket, 0,
         0}, // no UEI
    };
    // The same packet goes through both isStreamSample and getStreamSample, so the two must agree
    // on which payloads are samples.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.data));
        aPacket* p = packetOf(4, c.data);
        EXPECT_EQ(Link::isStreamSample(p), c.sample);
        // Nonzero starting values show that getStreamSample writes every output. On a failed
        // decode the table expects all three to come back as zero, not left as they were.
        uint64_t stamp = 1;
        uint32_t value = 1;
        uint8_t subindex = 9;
        EXPECT_EQ(Link::getStreamSample(p, &stamp, &value, &subindex), c.result);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(subindex, c.subindex);
        // On failure the stamp must also be cleared to 0; only a successful decode yields kStamp.
        EXPECT_EQ(stamp, c.result == aErrNone ? kStamp : 0);
        (void)aPacket_Destroy(&p);
    }
    // Type 6 with subindex 0 is the two-byte subindexed form; the checks that follow name it
    // streamPacketSubindexShort.
    aPacket* p = packetOf(4, sample(3, 5, 1, 6, 1, 2, 0));
    Link::STREAM_PACKET type = Link::streamPacketNone;
    EXPECT_TRUE(Link::getStreamPacketType(p, &type));
    EXPECT_EQ(type, Link::streamPacketSubindexShort);
    EXPECT_TRUE(Link::isSubindexType(type));
    EXPECT_FALSE(Link::isSubindexType(Link::streamPacketInt));
    // Every output pointer is null here, and decoding must still succeed.
    EXPECT_EQ(Link::getStreamSample(p, nullptr, nullptr, nullptr), aErrNone)
        << "outputs may be absent";
    (void)aPacket_Destroy(&p);
}

TEST(CallbackQueue, HoldsOneItemLessThanItsCapacity) {
    // A capacity of 500 holds only 499 items: push succeeds 499 times and then fails.
    Olvarin::LocklessQueue_SPSC<int> queue(500);
    for (int i = 0; i < 499; ++i)
        ASSERT_TRUE(queue.push(i));
    // Pushing a 500th item fails, so the queue is full at capacity minus one.
    EXPECT_FALSE(queue.push(499));
    int v = -1;
    ASSERT_TRUE(queue.pop(&v));
    EXPECT_EQ(v, 0);
    // One pop frees exactly one slot. The pops that follow show FIFO order across the wrap: 1 to
    // 498, then 500.
    EXPECT_TRUE(queue.push(500));
    for (int expect = 1; expect <= 498; ++expect) {
        ASSERT_TRUE(queue.pop(&v));
        ASSERT_EQ(v, expect);
    }
    ASSERT_TRUE(queue.pop(&v));
    EXPECT_EQ(v, 500);
    EXPECT_FALSE(queue.pop(&v));
}

// What the callbacks saw.
struct Seen {
    // Guards every field below; the test thread takes it before reading packets or threads.
    std::mutex lock;
    // Signalled when a callback enters, when it records a packet, and on release, so waiters on
    // entered, hold or count can recheck.
    std::condition_variable changed;
    std::vector<Bytes> packets;
    // Distinct ids of the threads that ran callbacks; the tests expect exactly one id, and never
    // the test thread's.
    std::set<std::thread::id> threads;
    bool hold = false;    // callbacks wait while set
    bool entered = false; // a callback was entered
    // A sleep taken after the lock is released, so a slow callback keeps the link's callback queue
    // busy without blocking the test thread.
    int delayMs = 0;

    // Matches the stream callback signature; ref is the Seen object passed at registration. It
    // returns 0 in every case.
    static uint8_t record(const aPacket* p, void* ref) {
        auto* s = static_cast<Seen*>(ref);
        std::unique_lock<std::mutex> guard(s->lock);
        s->entered = true;
        s->changed.notify_all();
        // Blocks here while hold is set. The first callback then stays running while later samples
        // pile up behind it, as AtMost499CallbacksWait needs.
        s->changed.wait(guard, [&] { return !s->hold; });
        s->packets.emplace_back(p->data, p->data + p->dataSize);
        s->threads.insert(std::this_thread::get_id());
        int delay = s->delayMs;
        s->changed.notify_all();
        // Unlocks before the delay so that count() and release() on other threads are not held up
        // by the sleep.
        guard.unlock();
        if (delay)
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        return 0;
    }
    size_t count() {
        std::lock_guard<std::mutex> guard(lock);
        return packets.size();
    }
    // Clears hold under the lock and then wakes every waiting callback.
    void release() {
        {
            std::lock_guard<std::mutex> guard(lock);
            hold = false;
        }
        changed.notify_all();
    }
};

class Streams : public ::testing::Test {
  protected:
    // setConfig must come before connectFromSpec; the link pointer is valid only once the
    // connection exists.
    void SetUp() override {
        ASSERT_EQ(module.setConfig(sharingOff()), aErrNone);
        ASSERT_EQ(module.connectFromSpec(vm.spec()), aErrNone);
        link = module.getLink();
    }
    // A marker packet behind everything sent so far: once it is in, the receive thread has
    // handled what came before it.
    void settle() {
        // The marker byte changes on every call, so a marker left over from an earlier settle can
        // never satisfy this wait.
        vm.link.sendPacket(4, {23, 0xEE, marker});
        // The post-increment uses the value just sent and then moves on to the next marker.
        const uint8_t match[3] = {23, 0xEE, marker++};
        uint8_t length = 3, buffer[28];
        ASSERT_EQ(link->receivePacket(4, match, &length, buffer), aErrNone);
    }
    // Reports whether a packet starting with `prefix` can be taken from the link's inbound FIFO
    // for module 4. A miss costs a receive timeout.
    bool inFifo(const Bytes& prefix) {
        uint8_t length = static_cast<uint8_t>(prefix.size()), buffer[28];
        return link->receivePacket(4, prefix.data(), &length, buffer) == aErrNone;
    }

    VirtualTcpModule vm;
    Module module{4};
    Link* link = nullptr;
    // Counts up once per settle(); it wraps after 256 calls, which no test here comes near.
    uint8_t marker = 0;
};

TEST_F(Streams, SampleReachesTheValueCacheNeverTheFifo) {
    ASSERT_EQ(link->enableStream(4, 3, 5, 1, true), aErrNone);
    // The router records subscriptions as 24-bit command, option and index keys; here that is 3,
    // 5, 1.
    EXPECT_EQ(vm.network.router().subscriptions(), (std::set<uint32_t>{0x030501}));
    const Bytes spec = sample(3, 5, 1, 3, 500, 4);
    ASSERT_EQ(spec.size(), 17u);
    // The last five bytes are the value 500 in big-endian (00 00 01 F4) and then sequence byte 0.
    EXPECT_EQ(Bytes(spec.end() - 5, spec.end()), (Bytes{0x00, 0x00, 0x01, 0xF4, 0x00}));
    vm.link.sendPacket(4, spec);
    settle();
    uint32_t value = 0;
    EXPECT_EQ(link->getStreamValue(4, 3, 5, 1, 0, &value), aErrNone);
    EXPECT_EQ(value, 500u);
    // A second read with no newer sample reports aErrStreamStale but still writes the cached 500.
    EXPECT_EQ(link->getStreamValue(4, 3, 5, 1, 0, &value), aErrStreamStale);
    EXPECT_EQ(value, 500u);

    // A get of the streamed option is answered from the cache: nothing goes to the module.
    EntityClass entity;
    ASSERT_EQ(entity.init(&module, 3, 1), aErrNone);
    // Clears the router's request log, so the empty check at 207 covers only the get below.
    vm.network.clearRequests();
    value = 0;
    // The entity get reports the same stale status as the direct cache read, which shows the
    // answer came from the cache.
    EXPECT_EQ(entity.getUEI32(5, &value), aErrStreamStale);
    EXPECT_EQ(value, 500u);
    EXPECT_TRUE(vm.network.requests().empty());

    // A 32-bit sample of 16 bytes is taken off the normal path but not decoded.
    vm.link.sendPacket(4, sample(3, 5, 1, 3, 0x999, 3));
    settle();
    // The 16-byte sample was taken off the normal path without being decoded, so the cache still
    // holds 500 and is still stale.
    EXPECT_EQ(link->getStreamValue(4, 3, 5, 1, 0, &value), aErrStreamStale);
    EXPECT_EQ(value, 500u);
    EXPECT_EQ(link->getStreamValue(4, 3, 5, 1, 0xFF, &value), aErrNotFound)
        << "a subscription holds no value";
    const uint8_t three = 3;
    uint8_t length = 1, buffer[28];
    // A one-byte prefix of command 3 finds nothing, so neither sample reached the FIFO.
    EXPECT_EQ(link->receivePacket(4, &three, &length, buffer), aErrTimeout)
        << "no sample in the inbound FIFO";
}

// Samples that nobody here subscribed to (the module still streams for an earlier program)
// are no replies: a get of the same option takes the module's answer, not the sample's bytes.
TEST_F(Streams, AnUnsubscribedSampleIsNotTakenForAReply) {
    // Command 3 index 0 option 9 on the router holds this value. The sample sent next has the same
    // command, option and index, but no subscription covers it.
    vm.network.router().setValue(3, 0, 9, 0x40F5849A); // the system entity's serial number
    vm.link.sendPacket(4, sample(3, 9, 0, 3, 0xDEAD, 4));
    settle();
    EntityClass system;
    ASSERT_EQ(system.init(&module, 3, 0), aErrNone);
    uint32_t value = 0;
    EXPECT_EQ(system.getUEI32(9, &value), aErrNone);
    EXPECT_EQ(value, 0x40F5849Au);
}

TEST_F(Streams, WildcardSubscriptionsAndStatus) {
    ASSERT_EQ(link->enableStream(4, 3, 0xFF, 1, true), aErrNone);
    vm.link.sendPacket(4, sample(3, 7, 1, 1, 9, 1));
    vm.link.sendPacket(4, sample(3, 8, 1, 5, 0x77, 1, 2));
    // This is index 2, outside the subscription; the status query for index 1 must still return
    // only the two index-1 entries.
    vm.link.sendPacket(4, sample(3, 8, 2, 1, 1, 1)); // another index: no subscription, still taken
    settle();
    Link::StreamStatusEntry entries[4] = {};
    size_t count = 0;
    // A query with option 0xFF and subindex 0xFF matches both cached entries, listed in ascending
    // key order.
    ASSERT_EQ(link->getStreamStatus(4, 3, 0xFF, 1, 0xFF, entries, 4, &count), aErrNone);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(entries[0].key, Link::createStreamKey(4, 3, 7, 1, 0));
    EXPECT_EQ(entries[0].value, 9u);
    EXPECT_EQ(entries[1].key, Link::createStreamKey(4, 3, 8, 1, 2));
    EXPECT_EQ(entries[1].value, 0x77u);
    // Two matches into room for one gives aErrSize, with count reporting the one entry written.
    EXPECT_EQ(link->getStreamStatus(4, 3, 0xFF, 1, 0xFF, entries, 1, &count), aErrSize);
    EXPECT_EQ(count, 1u);
    // A null array and a zero capacity are both refused as aErrParam.
    EXPECT_EQ(link->getStreamStatus(4, 3, 0xFF, 1, 0xFF, nullptr, 4, &count), aErrParam);
    EXPECT_EQ(link->getStreamStatus(4, 3, 0xFF, 1, 0xFF, entries, 0, &count), aErrParam);
    // A pattern that matches nothing is not an error: aErrNone with count 0.
    EXPECT_EQ(link->getStreamStatus(4, 3, 7, 2, 0xFF, entries, 4, &count), aErrNone);
    EXPECT_EQ(count, 0u);

    EXPECT_EQ(link->registerStreamCallback(3, 3, 5, 1, true, nullptr, nullptr), aErrParam);
    EXPECT_EQ(link->registerStreamCallback(0xFF, 3, 5, 1, true, nullptr, nullptr), aErrParam);
    // Querying with 0xFF in every field returns the same two entries, so the refused registrations
    // above changed nothing.
    ASSERT_EQ(link->getStreamStatus(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, entries, 4, &count), aErrNone);
    EXPECT_EQ(count, 2u) << "the table is unchanged";

    // A Link that never connected refuses both subscribe and status with aErrConnection.
    Link idle("idle");
    EXPECT_EQ(idle.enableStream(4, 3, 5, 1, true), aErrConnection);
    EXPECT_EQ(idle.getStreamStatus(4, 3, 5, 1, 0, entries, 4, &count), aErrConnection);
}

TEST_F(Streams, RemovingTheLastSubscriptionRestoresNormalDelivery) {
    uint8_t flag = 9;
    EXPECT_EQ(link->isLinkStreaming(4, &flag), aErrNone);
    EXPECT_EQ(flag, 0);
    ASSERT_EQ(link->enableStream(4, 3, 5, 1, true), aErrNone);
    EXPECT_EQ(link->isLinkStreaming(4, &flag), aErrNone);
    EXPECT_EQ(flag, 1);

    // A reset engine link comes back without user filter: the link object puts it back.
    EXPECT_EQ(link->reset(), aErrNone);
    ASSERT_TRUE(eventually([&] { return link->isConnected(); }));
    vm.link.sendPacket(4, sample(3, 5, 1, 3, 42, 4));
    settle();
    uint32_t value = 0;
    EXPECT_EQ(link->getStreamValue(4, 3, 5, 1, 0, &value), aErrNone);
    EXPECT_EQ(value, 42u);

    ASSERT_EQ(link->enableStream(4, 3, 5, 1, false), aErrNone);
    EXPECT_EQ(link->isLinkStreaming(4, &flag), aErrNone);
    EXPECT_EQ(flag, 0);
    // Unsubscribing also drops the cached values for that key.
    EXPECT_EQ(link->getStreamValue(4, 3, 5, 1, 0, &value), aErrNotFound)
        << "the values went with the filter";
    vm.link.sendPacket(4, sample(3, 5, 1, 3, 43, 4));
    EXPECT_TRUE(inFifo({3, 5, 0x41})) << "samples take the normal path again";

    // A failed subscription leaves nothing behind.
    vm.network.router().failOption(93, 1, aErrBusy);
    EXPECT_EQ(link->enableStream(4, 3, 5, 1, true), aErrBusy);
    vm.link.sendPacket(4, sample(3, 5, 1, 3, 44, 4));
    // After the refused subscribe, samples still go to the FIFO, so no filter was left in place.
    EXPECT_TRUE(inFifo({3, 5, 0x41}));
}

TEST_F(Streams, StreamedValuesReachCallbacksOnTheCallbackThread) {
    EntityClass analog;
    ASSERT_EQ(analog.init(&module, vmod::kAnalogCommand, 1), aErrNone);
    Seen seen;
    ASSERT_EQ(analog.registerOptionCallback(vmod::analog::Reading, true, Seen::record, &seen),
              aErrNone);
    vm.network.router().setValue(vmod::kAnalogCommand, 1, vmod::analog::Reading, 123456);
    // The router sends samples for current subscriptions; Seen::record then gets them on the
    // link's callback thread.
    vm.network.emitSamples();
    ASSERT_TRUE(eventually([&] { return seen.count() == 1; }));
    {
        std::lock_guard<std::mutex> hold(seen.lock);
        // Reads seen.packets while holding seen.lock, so no callback can append while the packet
        // is decoded.
        aPacket* p = packetOf(4, seen.packets[0]);
        uint64_t stamp = 0;
        uint32_t value = 0;
        EXPECT_EQ(Link::getStreamSample(p, &stamp, &value, nullptr), aErrNone);
        EXPECT_EQ(value, 123456u);
        EXPECT_GT(stamp, 0u) << "time-stamped by the module";
        (void)aPacket_Destroy(&p);
        // The callback did not run on the test thread.
        EXPECT_EQ(seen.threads.count(std::this_thread::get_id()), 0u);
    }
    uint32_t value = 0;
    EXPECT_EQ(analog.getUEI32(vmod::analog::Reading, &value), aErrNone);
    EXPECT_EQ(value, 123456u);

    // All options of the entity: one value per option and channel.
    ASSERT_EQ(analog.setStreamEnabled(true), aErrNone);
    vm.network.emitSamples();
    settle();
    Link::StreamStatusEntry entries[32];
    size_t count = 0;
    ASSERT_EQ(analog.getStreamStatus(entries, 32, &count), aErrNone);
    // The expected entry count after subscribing to the whole entity.
    EXPECT_EQ(count, 3u + 3 * vmod::analog::Channels);
    uint16_t offset = 0;
    vm.network.clearRequests();
    EXPECT_EQ(analog.getUEI16(vmod::analog::Offset, 3, &offset), aErrNone);
    EXPECT_TRUE(vm.network.requests().empty()) << "subindexed values come from the cache too";
    EXPECT_TRUE(eventually([&] { return seen.count() == 2; }))
        << "the callback of the one option, twice";
    // Waits a little longer to show no third callback arrives: samples for the entity's other
    // options do not reach this option's callback.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(seen.count(), 2u);
    {
        std::lock_guard<std::mutex> guard(seen.lock);
        // Every callback so far ran on one thread.
        EXPECT_EQ(seen.threads.size(), 1u);
    }
    EXPECT_EQ(analog.setStreamEnabled(false), aErrNone)
        << "removes every subscription of the entity";
    EXPECT_TRUE(vm.network.router().subscriptions().empty());
}

TEST_F(Streams, AtMost499CallbacksWait) {
    Seen seen;
    // The first callback will block inside record until release(), so later samples can only
    // queue.
    seen.hold = true;
    ASSERT_EQ(link->registerStreamCallback(4, 3, 5, 1, true, Seen::record, &seen), aErrNone);
    vm.link.sendPacket(4, sample(3, 5, 1, 3, 0, 4));
    {
        std::unique_lock<std::mutex> hold(seen.lock);
        // Waits until the first callback is in and blocked before flooding, so exactly one
        // callback is running when the queue fills.
        ASSERT_TRUE(
            seen.changed.wait_for(hold, std::chrono::seconds(2), [&] { return seen.entered; }));
    }
    // 599 more samples go to a queue that can hold 499 (see the CallbackQueue test).
    for (uint32_t i = 1; i < 600; ++i)
        vm.link.sendPacket(4, sample(3, 5, 1, 3, i, 4));
    settle();
    uint32_t value = 0;
    EXPECT_EQ(link->getStreamValue(4, 3, 5, 1, 0, &value), aErrNone);
    // The cache gets updated on receipt, whatever happens to callbacks, so it shows the last value
    // sent.
    EXPECT_EQ(value, 599u) << "the cache saw every sample";
    seen.release();
    ASSERT_TRUE(eventually([&] { return seen.count() >= 500; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // 1 running plus 499 queued gives 500; the other 100 of the 600 samples got no callback.
    EXPECT_EQ(seen.count(), 500u) << "the one running and 499 waiting; the rest dropped";
    EXPECT_EQ(link->enableStream(4, 3, 5, 1, false), aErrNone);
}

TEST_F(Streams, NoCallbackRunsOnceTheSubscriptionIsGone) {
    auto seen = std::make_unique<Seen>();
    // A 5 ms delay keeps callbacks pending when the subscription is removed mid-stream.
    seen->delayMs = 5;
    ASSERT_EQ(link->registerStreamCallback(4, 3, 5, 1, true, Seen::record, seen.get()), aErrNone);
    for (uint32_t i = 0; i < 100; ++i)
        vm.link.sendPacket(4, sample(3, 5, 1, 3, i, 4));
    ASSERT_TRUE(eventually([&] { return seen->count() >= 3; }));
    // Unregistering must leave no callback to run afterwards, because the Seen it points at is
    // freed just below.
    ASSERT_EQ(link->registerStreamCallback(4, 3, 5, 1, false, nullptr, nullptr), aErrNone);
    const size_t after = seen->count();
    EXPECT_LT(after, 100u);
    seen.reset(); // a callback still to come would touch freed memory
    // Gives any stray callback time to run against the freed object, so such a run would show up
    // as a failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

struct SelfRemoval {
    Link* link;
    std::atomic<int> calls{0};
    static uint8_t run(const aPacket*, void* ref) {
        auto* s = static_cast<SelfRemoval*>(ref);
        // calls++ returns the old count, so only the first call unsubscribes; a second call would
        // only count.
        if (s->calls++ == 0)
            (void)s->link->enableStream(4, 3, 5, 1, false);
        return 0;
    }
};

TEST_F(Streams, ACallbackMayRemoveItsOwnSubscription) {
    SelfRemoval self{link};
    ASSERT_EQ(link->registerStreamCallback(4, 3, 5, 1, true, SelfRemoval::run, &self), aErrNone);
    vm.link.sendPacket(4, sample(3, 5, 1, 3, 1, 4));
    ASSERT_TRUE(eventually([&] { return self.calls.load() == 1; }));
    ASSERT_TRUE(eventually([&] { return vm.network.router().subscriptions().empty(); }));
    vm.link.sendPacket(4, sample(3, 5, 1, 3, 2, 4));
    // The next sample goes to the FIFO again, and no further callback runs.
    EXPECT_TRUE(inFifo({3, 5, 0x41}));
    EXPECT_EQ(self.calls.load(), 1);
}

TEST_F(Streams, DestroyingTheLinkTellsTheModuleAndStopsCallbacks) {
    auto seen = std::make_unique<Seen>();
    seen->delayMs = 2;
    {
        // The inner scope ends this Module's life while samples are still being emitted every 5
        // ms.
        Module other(4);
        ASSERT_EQ(other.setConfig(sharingOff()), aErrNone);
        ASSERT_EQ(other.connectFromSpec(vm.spec()), aErrNone);
        ASSERT_EQ(other.getLink()->registerStreamCallback(4, vmod::kAnalogCommand, 0xFF, 0, true,
                                                          Seen::record, seen.get()),
                  aErrNone);
        vm.network.setStreamInterval(5);
        ASSERT_TRUE(eventually([&] { return seen->count() >= 5; }));
    }
    vm.network.setStreamInterval(0);
    // The router has no subscriptions left, so destroying the Module unsubscribed at the module.
    EXPECT_TRUE(vm.network.router().subscriptions().empty()) << "unsubscribed on the way out";
    // Frees the callback's target after the Module is gone; the sleep then exposes any callback
    // that still runs.
    seen.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Sends a marker packet behind everything the module sent so far and waits for it on `link`:
// once it is in, the receive thread has handled what came before it.
void settleOn(VirtualTcpModule& vm, Link* link, uint8_t marker) {
    // Uses the virtual module's own address, not a fixed 4, with a marker the caller chooses.
    vm.link.sendPacket(vm.link.config().address, {23, 0xEE, marker});
    const uint8_t match[3] = {23, 0xEE, marker};
    uint8_t length = 3, buffer[28];
    ASSERT_EQ(link->receivePacket(vm.link.config().address, match, &length, buffer), aErrNone);
}

// A callback that, once the module has been told to unsubscribe (the link is going away),
// subscribes again.
struct LateSubscriber {
    Link* link = nullptr;
    vmod::Device* module = nullptr;
    std::atomic<bool> entered{false};
    std::atomic<int> result{-1};
    static uint8_t run(const aPacket*, void* ref) {
        auto* s = static_cast<LateSubscriber*>(ref);
        // exchange returns the previous flag, so only the first callback waits and resubscribes;
        // the callback it registers returns at once.
        if (s->entered.exchange(true))
            return 0;
        (void)waitUntil([&] { return s->module->subscriptions().empty(); }, 5000);
        // Registers this same callback for option 7; the test expects aErrConnection because the
        // link is closing.
        s->result = s->link->registerStreamCallback(4, 3, 7, 1, true, run, ref);
        return 0;
    }
};

TEST(StreamsClosing, ASubscriptionWhileTheLinkGoesAwayIsRefused) {
    enum class Ending { Destroy, Disconnect };
    for (Ending ending : {Ending::Destroy, Ending::Disconnect}) {
        SCOPED_TRACE(ending == Ending::Destroy ? "destroy" : "disconnect");
        VirtualTcpModule vm;
        // Held by unique_ptr so the Destroy case can end the Module while the callback is still
        // blocked in run.
        auto module = std::make_unique<Module>(4);
        ASSERT_EQ(module->setConfig(sharingOff()), aErrNone);
        ASSERT_EQ(module->connectFromSpec(vm.spec()), aErrNone);
        LateSubscriber late;
        late.link = module->getLink();
        late.module = &vm.network.router();
        ASSERT_EQ(late.link->registerStreamCallback(4, 3, 5, 1, true, LateSubscriber::run, &late),
                  aErrNone);
        vm.link.sendPacket(4, sample(3, 5, 1, 3, 1, 4));
        ASSERT_TRUE(eventually([&] { return late.entered.load(); }));
        // The callback is inside run at this point, so teardown overlaps the late subscribe
        // attempt.
        if (ending == Ending::Destroy)
            module.reset(); // aborted here: a callback thread started during the destruction
        else
            EXPECT_EQ(module->disconnect(), aErrNone);
        EXPECT_EQ(late.result.load(), aErrConnection);
        EXPECT_TRUE(vm.network.router().subscriptions().empty())
            << "no subscribe went out after the unsubscribe";
        // After Destroy the Module is gone, so only the Disconnect case goes on to reconnect.
        if (ending == Ending::Destroy)
            continue;
        // Connected again, a subscription works as on a new link: its samples reach the cache.
        ASSERT_EQ(module->reconnect(), aErrNone);
        Link* link = module->getLink();
        ASSERT_EQ(link->enableStream(4, 3, 5, 1, true), aErrNone);
        vm.link.sendPacket(4, sample(3, 5, 1, 3, 500, 4));
        // Marker 1 is used here because this link is new on each pass through the loop.
        settleOn(vm, link, 1);
        uint32_t value = 0;
        EXPECT_EQ(link->getStreamValue(4, 3, 5, 1, 0, &value), aErrNone);
        EXPECT_EQ(value, 500u);
    }
}

// Link objects sharing one engine link: A at the routing module (4), B at a module behind it
// (0x0A), connected through A's link. Each must keep getting its own samples, whatever the
// other one subscribes, drops or resets, and whoever subscribed last.
TEST(StreamsShared, EveryLinkObjectOnOneEngineLinkGetsItsSamples) {
    enum Action { Subscribe, Unsubscribe, Reset };
    struct Step {
        int who; // 0: A, 1: B
        Action action;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        bool aServed, bServed;
    } cases[] = {
        {"B comes and goes, A subscribes again",
         {{0, Subscribe}, {1, Subscribe}, {1, Unsubscribe}, {0, Subscribe}},
         true,
         false},
        {"A first, then B", {{0, Subscribe}, {1, Subscribe}}, true, true},
        {"B first, then A", {{1, Subscribe}, {0, Subscribe}}, true, true},
        {"A leaves, B stays", {{0, Subscribe}, {1, Subscribe}, {0, Unsubscribe}}, false, true},
        {"A, without subscriptions, resets the engine link",
         {{1, Subscribe}, {0, Reset}},
         false,
         true},
    };
    // The module address for each Link index; B's samples come from 0x0A through A's engine link.
    const uint8_t address[2] = {4, 0x0A};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VirtualTcpModule vm;
        vmod::DeviceConfig behindConfig;
        behindConfig.address = 0x0A;
        behindConfig.serialNumber = 0xB0000001;
        vm.network.addBehind(behindConfig);
        Module router(4);
        ASSERT_EQ(router.setConfig(sharingOff()), aErrNone);
        ASSERT_EQ(router.connectFromSpec(vm.spec()), aErrNone);
        Module behind(0x0A, false, 0);
        ASSERT_EQ(behind.setConfig(sharingOff()), aErrNone);
        ASSERT_EQ(behind.connectThroughLinkModule(&router), aErrNone);
        Link* links[2] = {router.getLink(), behind.getLink()};
        for (const Step& step : c.steps) {
            Link* link = links[step.who];
            // Reset restarts the shared engine link, which both Link objects use.
            if (step.action == Reset) {
                ASSERT_EQ(link->reset(), aErrNone);
                ASSERT_TRUE(eventually([&] { return link->isConnected(); }));
            } else {
                ASSERT_EQ(link->enableStream(address[step.who], 3, 5, 1, step.action == Subscribe),
                          aErrNone);
            }
        }
        // Both modules send a sample with the same command, option and index, with different
        // values, so each Link object's cache shows whose sample it got.
        vm.link.sendPacket(4, sample(3, 5, 1, 3, 500, 4));
        vm.link.sendPacket(0x0A, sample(3, 5, 1, 3, 700, 4));
        // Settles through A only; this relies on the marker from module 4 arriving after both
        // samples.
        settleOn(vm, links[0], 1);
        uint32_t value = 0;
        EXPECT_EQ(links[0]->getStreamValue(4, 3, 5, 1, 0, &value),
                  c.aServed ? aErrNone : aErrNotFound);
        // When a link is not served the test expects 0 here. In case 1, B's lookup follows A's
        // 500, so a not-found lookup must write 0, not keep the earlier value.
        EXPECT_EQ(value, c.aServed ? 500u : 0u);
        EXPECT_EQ(links[1]->getStreamValue(0x0A, 3, 5, 1, 0, &value),
                  c.bServed ? aErrNone : aErrNotFound);
        EXPECT_EQ(value, c.bServed ? 700u : 0u);
    }
}

// Under load: both Link objects on one engine link subscribe and unsubscribe over and over
// while the modules stream every millisecond; then both subscribe for good and both get values.
TEST(StreamsShared, SubscriptionsChurnWhileSamplesFlow) {
    VirtualTcpModule vm;
    vmod::DeviceConfig behindConfig;
    behindConfig.address = 0x0A;
    behindConfig.serialNumber = 0xB0000001;
    vm.network.addBehind(behindConfig);
    Module router(4);
    ASSERT_EQ(router.setConfig(sharingOff()), aErrNone);
    ASSERT_EQ(router.connectFromSpec(vm.spec()), aErrNone);
    Module behind(0x0A, false, 0);
    ASSERT_EQ(behind.setConfig(sharingOff()), aErrNone);
    ASSERT_EQ(behind.connectThroughLinkModule(&router), aErrNone);
    Link* links[2] = {router.getLink(), behind.getLink()};
    const uint8_t address[2] = {4, 0x0A};
    // The modules emit every millisecond, so the subscribe and unsubscribe calls overlap with
    // incoming samples.
    vm.network.setStreamInterval(1);
    std::atomic<int> failures{0};
    std::vector<std::thread> churn;
    for (int who = 0; who < 2; ++who) {
        churn.emplace_back([&, who] {
            for (int i = 0; i < 40; ++i) {
                // Even rounds enable and odd rounds disable, except round 39, which enables.
                // Rounds 38 and 39 both subscribe, so each thread ends subscribed.
                const bool enable = i % 2 == 0 || i == 39;
                if (links[who]->enableStream(address[who], vmod::kAnalogCommand,
                                             vmod::analog::Reading, 1, enable) != aErrNone)
                    ++failures;
            }
        });
    }
    for (auto& t : churn)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    for (int who = 0; who < 2; ++who) {
        SCOPED_TRACE(who == 0 ? "A" : "B");
        uint32_t value = 0;
        // Polls until a sample has arrived since the final subscribe.
        EXPECT_TRUE(eventually([&] {
            return links[who]->getStreamValue(address[who], vmod::kAnalogCommand,
                                              vmod::analog::Reading, 1, 0, &value) == aErrNone;
        }));
    }
    // The modules keep streaming while both Link objects go.
}

} // namespace
