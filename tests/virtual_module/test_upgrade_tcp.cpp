// The virtual module's upgrade loader over TCP, driven with hand-written packets (RawLink): the
// two phases, the restarts the host sees, the flash, the fault switches, a module updated
// through a routing module, and the program's command line.
#include "DiscoveryResponder.h"
#include "Network.h"
#include "RawLink.h"
#include "TcpTransport.h"
#include "TestProcess.h"
#include "Upgrade.h"
#include "VirtualModule.h"

#include <gtest/gtest.h>

#include <set>

#include <algorithm>
#include <arpa/inet.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

// kRouter is the address of the module on TCP, and kBehind is the address of the module reached
// through it.
constexpr uint8_t kRouter = 4;
constexpr uint8_t kBehind = 6;
constexpr uint32_t kSerial = 0x1234ABCD;
constexpr uint32_t kLoaderAddress = 0x2000;
constexpr uint32_t kFirmwareAddress = 0x4000;
// Equal to blockSize in fastUpgrades, so PREPARE replies and piece boundaries agree.
constexpr uint16_t kBlockSize = 64;
constexpr int kReplyMs = 1000;
constexpr int kRestartWaitMs = 5000; // generous: only bounds a test that fails

// Deterministic test bytes that vary with position and seed. For example, pattern(3, 1) is {1, 8,
// 15}, and at i = 8 the byte is 1 + 56 + 1 = 58.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 3));
    return b;
}

// Sums the bytes in [from, min(to, size)) modulo 2^32. For example, byteSum({1, 2, 3}, 1) is 5.
uint32_t byteSum(const Bytes& b, size_t from = 0, size_t to = SIZE_MAX) {
    uint32_t s = 0;
    for (size_t i = from; i < b.size() && i < to; i++)
        s += b[i];
    return s;
}

// High byte first; for example, be32(1002) is {0, 0, 3, 0xEA}.
Bytes be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// a is taken by value, so the caller's vector is left unchanged.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// PREPARE with a flag byte and a big-endian address; for example, prepare(0, 0x2000) is {95, 3, 0,
// 0, 0, 0x20, 0}.
Bytes prepare(uint8_t flags, uint32_t address) { return cat({95, 3, flags}, be32(address)); }
Bytes sumReply(uint32_t sum, uint8_t status = 0) { return cat({95, 7, status}, be32(sum)); }
// Status 0 and the 16-bit size, high byte first; for example, 64 gives {95, 7, 0, 0, 64}.
Bytes blockSizeReply(uint16_t size) {
    return {95, 7, 0, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
}

// The host's side of the exchange, from the wire tables; every request sent is kept.
struct Host {
    RawLink link;
    uint16_t port = 0;
    // The address requests go to; kRouter unless a test aims at the module behind it.
    uint8_t to = kRouter;
    // Compared with the loader's requests() trace, so it must hold exactly the 95 requests, in
    // order.
    std::vector<Bytes> sent;

    std::optional<Bytes> ask(const Bytes& request, const Bytes& prefix, int ms = kReplyMs) {
        // Only requests that start with 95 are recorded, so reads and echoes (73, 3, 23) stay out
        // of the comparison.
        if (!request.empty() && request[0] == 95)
            sent.push_back(request);
        return link.exchange(to, request, prefix, ms);
    }
    void tell(const Bytes& request) {
        sent.push_back(request);
        // A fatal assertion returns only from tell itself, so callers wrap the steps that use it
        // in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(link.send(to, request));
    }
    // Syncs against kRouter even when to is kBehind, because the TCP link ends at the router.
    bool connect() { return link.connectTcp(port, kRestartWaitMs) && link.sync(kRouter); }

    // DATA packets of at most 26 bytes, each acknowledged with its count.
    void data(const Bytes& bytes, size_t from, size_t to) {
        for (size_t at = from; at < to;) {
            // Chunks are at most 26 bytes; for example, 60 bytes go out as 26, 26 and 8.
            const size_t n = std::min<size_t>(26, to - at);
            Bytes request(2 + n);
            request[0] = 95;
            request[1] = 1;
            std::copy(bytes.begin() + at, bytes.begin() + at + n, request.begin() + 2);
            // The acknowledgement's third byte must equal the chunk size, so a short count stops
            // the transfer.
            ASSERT_EQ(ask(request, {95, 1}), (Bytes{95, 1, static_cast<uint8_t>(n)}));
            at += n;
        }
    }
    // A piece: DATA, SUM, WRITE.
    void piece(const Bytes& image, size_t from, size_t to) {
        data(image, from, to);
        // The sum covers only this piece's bytes, not the whole image.
        ASSERT_EQ(ask({95, 4}, {95, 7}), sumReply(byteSum(image, from, to)));
        const uint16_t n = static_cast<uint16_t>(to - from);
        // WRITE carries the piece length as 16 bits, high byte first; for example, 36 gives {95,
        // 5, 0, 36}.
        ASSERT_EQ(ask({95, 5, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}, {95, 7}),
                  (Bytes{95, 7, 0}));
    }
    // INIT and one loader block, then LOAD; the module restarts and announces its loader.
    void loaderPhase(const Bytes& loader) {
        ASSERT_EQ(ask({95, 0}, {95, 0}), (Bytes{95, 0, 0x20, 0, 0, 0}));
        // The loader transfer uses flag byte 0 at kLoaderAddress and has no WRITE step.
        ASSERT_EQ(ask(prepare(0, kLoaderAddress), {95, 7}), blockSizeReply(kBlockSize));
        data(loader, 0, loader.size());
        ASSERT_EQ(ask({95, 4}, {95, 7}), sumReply(byteSum(loader)));
        // LOAD is sent without waiting for a reply, because the expected result is a reset link.
        tell({95, 2});
        ASSERT_EQ(link.waitEnd(kRestartWaitMs), RawEnd::Reset) << "LOAD restarts the module";
        ASSERT_TRUE(connect());
        // The announcement is looked for only after reconnecting, so the host must be back before
        // it can see it.
        ASSERT_TRUE(link.expect(kRouter, {95, 2}, kRestartWaitMs)) << "the loader announces";
    }
    void firmwarePhase(const Bytes& image, uint32_t address = kFirmwareAddress) {
        // Flag byte 0x20 is sent here, unlike the 0 used for the loader block.
        ASSERT_EQ(ask(prepare(0x20, address), {95, 7}), blockSizeReply(kBlockSize));
        // Whole blocks and then a shorter last one; for example, 150 bytes become pieces of 64, 64
        // and 22.
        for (size_t at = 0; at < image.size(); at += kBlockSize)
            piece(image, at, std::min<size_t>(image.size(), at + kBlockSize));
    }
};

vmod::Config linkConfig(uint8_t address = kRouter) {
    vmod::Config c;
    c.address = address;
    c.serialNumber = kSerial;
    return c;
}

// Short restart and announce times keep every restart in these tests well under kRestartWaitMs.
vmod::UpgradeConfig fastUpgrades() {
    vmod::UpgradeConfig c;
    c.blockSize = kBlockSize;
    c.restartMs = 100;
    c.announceMs = 50;
    // The build and version the module reports after a REBOOT that follows a written piece.
    c.next = vmod::Firmware{1002, vmod::packVersion(2, 10, 1)};
    return c;
}

// A module on loopback TCP with quick restarts, and a host connected to it.
struct Rig {
    // Members are built in declaration order, so module exists before network and tcp use it, and
    // host.port is read only once tcp listens.
    explicit Rig(const vmod::UpgradeConfig& upgrades = fastUpgrades())
        : module(linkConfig()), network(module), tcp(module) {
        network.configureUpgrades([&](vmod::UpgradeConfig& c) { c = upgrades; });
        host.port = tcp.port();
    }
    // The router's own loader, as opposed to that of any module behind it.
    vmod::UpgradeLoader& loader() { return network.router().upgrade(); }

    vmod::Module module;
    vmod::Network network;
    vmod::TcpTransport tcp;
    Host host;
};

TEST(UpgradeLoader, BothPhasesOverTcpEndInTheNewFirmwareWithTheImageInFlash) {
    Rig rig;
    Host& h = rig.host;
    ASSERT_TRUE(h.connect());
    // What the module reports before.
    EXPECT_EQ(h.ask({73, 0xFF}, {73, 0xFF}), cat({73, 0xFF}, be32(4711)));

    const Bytes loader = pattern(60, 1), image = pattern(100, 9);
    ASSERT_NO_FATAL_FAILURE(h.loaderPhase(loader));
    EXPECT_EQ(rig.loader().phase(), vmod::Phase::Loader);
    // The loader block is kept under its load address.
    EXPECT_EQ(rig.loader().loaderMemory().at(kLoaderAddress), loader);

    // 4 + 100 bytes at block size 64: pieces of 64 (26, 26, 12) and 36 (26, 10).
    ASSERT_NO_FATAL_FAILURE(h.firmwarePhase(image));
    EXPECT_EQ(rig.loader().flash(kFirmwareAddress), image);
    h.tell({95, 6});
    EXPECT_EQ(h.link.waitEnd(kRestartWaitMs), RawEnd::Reset) << "REBOOT restarts the module";
    ASSERT_TRUE(h.connect());

    EXPECT_EQ(h.ask({73, 0xFF}, {73, 0xFF}), cat({73, 0xFF}, be32(1002)));
    EXPECT_EQ(h.ask({3, 0x47, 0x20}, {3, 7}), cat({3, 7, 0}, be32(vmod::packVersion(2, 10, 1))));
    EXPECT_EQ(h.ask({3, 0x49, 0x20}, {3, 9}), cat({3, 9, 0}, be32(kSerial)));
    EXPECT_EQ(rig.loader().phase(), vmod::Phase::Firmware);
    // One restart for LOAD and one for REBOOT.
    EXPECT_EQ(rig.loader().restarts(), 2u);
    EXPECT_EQ(rig.loader().flash().size(), 1u) << "one block, at its load address";
    EXPECT_EQ(rig.loader().flash(kFirmwareAddress), image);
    // Every 95 request the host sent, in order, and nothing else.
    EXPECT_EQ(rig.loader().requests(), h.sent) << "the trace holds every upgrade request";
}

TEST(UpgradeLoader, AFailedBlockIsErasedByItsNextPrepareAndARebootWithoutFlashKeepsTheBuild) {
    Rig rig;
    Host& h = rig.host;
    ASSERT_TRUE(h.connect());
    ASSERT_NO_FATAL_FAILURE(h.loaderPhase(pattern(10, 3)));
    const Bytes image = pattern(64, 5);
    ASSERT_EQ(h.ask(prepare(0, kFirmwareAddress), {95, 7}), blockSizeReply(kBlockSize));
    // A whole 64-byte block is written, so later failures cannot be confused with an empty flash.
    ASSERT_NO_FATAL_FAILURE(h.piece(image, 0, 64));
    // A WRITE whose length is not what arrived is refused and drops the piece.
    ASSERT_NO_FATAL_FAILURE(h.data(image, 0, 26));
    // 26 bytes arrived but WRITE claims 27, so it is refused with RefusedLength.
    EXPECT_EQ(h.ask({95, 5, 0, 27}, {95, 7}), (Bytes{95, 7, vmod::upgrade::RefusedLength}));
    // A piece larger than the block size is not taken.
    ASSERT_NO_FATAL_FAILURE(h.data(image, 0, 52));
    // 52 + 26 = 78 bytes would exceed the 64-byte block, so the chunk is acknowledged with count
    // 0.
    EXPECT_EQ(h.ask(cat({95, 1}, pattern(26, 0)), {95, 1}), (Bytes{95, 1, 0}));
    // Neither refused piece changed the block that was already written.
    EXPECT_EQ(rig.loader().flash(kFirmwareAddress), image);
    // The block again: PREPARE erases it.
    ASSERT_EQ(h.ask(prepare(0, kFirmwareAddress), {95, 7}), blockSizeReply(kBlockSize));
    // Re-preparing the same address erases what the earlier piece wrote.
    EXPECT_TRUE(rig.loader().flash(kFirmwareAddress).empty());

    // A piece was written since the loader started: REBOOT brings the new build.
    h.tell({95, 6});
    ASSERT_EQ(h.link.waitEnd(kRestartWaitMs), RawEnd::Reset);
    ASSERT_TRUE(h.connect());
    EXPECT_EQ(h.ask({73, 0xFF}, {73, 0xFF}), cat({73, 0xFF}, be32(1002)));
    // An empty loader: the DATA loop sends nothing and the SUM expected is 0.
    ASSERT_NO_FATAL_FAILURE(h.loaderPhase({}));
    // The next build is changed to 2000, but nothing is written in this loader run.
    rig.loader().setConfig([&] {
        vmod::UpgradeConfig c = rig.loader().config();
        c.next = vmod::Firmware{2000, vmod::packVersion(3, 0, 0)};
        return c;
    }());
    h.tell({95, 6});
    ASSERT_EQ(h.link.waitEnd(kRestartWaitMs), RawEnd::Reset);
    ASSERT_TRUE(h.connect());
    EXPECT_EQ(h.ask({73, 0xFF}, {73, 0xFF}), cat({73, 0xFF}, be32(1002)))
        << "a loader that wrote nothing reboots into the firmware it had";
}

TEST(UpgradeLoader, RequestsOutOfPhaseAreRefused) {
    Rig rig;
    Host& h = rig.host;
    ASSERT_TRUE(h.connect());
    // Before INIT: the running firmware takes no block.
    EXPECT_EQ(h.ask(prepare(0, kFirmwareAddress), {95, 7}),
              (Bytes{95, 7, vmod::upgrade::RefusedPhase, 0, 0}));
    // DATA out of phase is acknowledged with count 0, not with an error status.
    EXPECT_EQ(h.ask(cat({95, 1}, pattern(4, 0)), {95, 1}), (Bytes{95, 1, 0}));
    EXPECT_EQ(h.ask({95, 5, 0, 4}, {95, 7}), (Bytes{95, 7, vmod::upgrade::RefusedPhase}));
    // Malformed: PREPARE without its address, INIT with a byte too many, an unknown step.
    ASSERT_EQ(h.ask({95, 0}, {95, 0}), (Bytes{95, 0, 0x20, 0, 0, 0}));
    // Only one of the four address bytes is present, so the request is malformed.
    EXPECT_EQ(h.ask({95, 3, 0, 0x40}, {95, 7}), (Bytes{95, 7, vmod::upgrade::RefusedFormat, 0, 0}));
    // A malformed INIT is answered on 95 7 with a status, not with the 95 0 reply.
    EXPECT_EQ(h.ask({95, 0, 1}, {95, 7}), (Bytes{95, 7, vmod::upgrade::RefusedFormat}));
    EXPECT_EQ(h.ask({95, 9}, {95, 7}), (Bytes{95, 7, vmod::upgrade::RefusedFormat}));
    // In the loader transfer there is no WRITE.
    ASSERT_EQ(h.ask(prepare(0, kLoaderAddress), {95, 7}), blockSizeReply(kBlockSize));
    ASSERT_NO_FATAL_FAILURE(h.data(pattern(4, 0), 0, 4));
    EXPECT_EQ(h.ask({95, 5, 0, 4}, {95, 7}), (Bytes{95, 7, vmod::upgrade::RefusedPhase}));
    EXPECT_TRUE(rig.loader().flash().empty());
    // The refusals leave the loader transfer where it was.
    EXPECT_EQ(rig.loader().phase(), vmod::Phase::LoaderTransfer);
}

// What LOAD does under each start mode, and the serial number the loader comes back with.
TEST(UpgradeLoader, LoadStartModesAndThePlaceholderSerialNumber) {
    struct Case {
        vmod::LoadStart mode;
        bool placeholder;
        bool replyBefore; // 95 2 before the link drops
        bool restarts;    // the link drops
        bool announces;   // 95 2 once the host is back
    };
    // Announce restarts and then announces; Reply answers before the drop; Silent only restarts;
    // Stay answers and never drops the link.
    const Case cases[] = {
        {vmod::LoadStart::Announce, false, false, true, true},
        {vmod::LoadStart::Reply, true, true, true, false},
        {vmod::LoadStart::Silent, true, false, true, false},
        {vmod::LoadStart::Stay, false, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        vmod::UpgradeConfig config = fastUpgrades();
        config.loadStart = c.mode;
        config.placeholderSerial = c.placeholder;
        Rig rig(config);
        Host& h = rig.host;
        ASSERT_TRUE(h.connect());
        ASSERT_EQ(h.ask({95, 0}, {95, 0}), (Bytes{95, 0, 0x20, 0, 0, 0}));
        ASSERT_TRUE(h.link.send(kRouter, {95, 2}));
        // The long wait applies when a restart is expected; there next returns early once the link
        // ends, whether or not a frame came first.
        std::optional<RawFrame> before = h.link.next(c.restarts ? kRestartWaitMs : kReplyMs);
        EXPECT_EQ(before.has_value(), c.replyBefore);
        if (before) {
            EXPECT_EQ(before->data, (Bytes{95, 2}));
        }
        if (c.restarts) {
            EXPECT_EQ(h.link.waitEnd(kRestartWaitMs), RawEnd::Reset);
            ASSERT_TRUE(h.connect());
        }
        // Waiting on the phase covers Stay, where no link drop marks that the loader is running.
        ASSERT_TRUE(rig.network.waitForPhase(kRouter, vmod::Phase::Loader, kRestartWaitMs));
        const uint32_t serial = c.placeholder ? vmod::kPlaceholderSerial : kSerial;
        EXPECT_EQ(rig.module.serialNumber(), serial);
        if (c.announces) {
            ASSERT_TRUE(h.link.expect(kRouter, {95, 2}, kRestartWaitMs));
        }
        EXPECT_EQ(h.ask({3, 0x49, 0x20}, {3, 9}), cat({3, 9, 0}, be32(serial)));
        // REBOOT brings the real serial number back.
        ASSERT_TRUE(h.link.send(kRouter, {95, 6}));
        // Even in Stay mode, REBOOT drops the link and restarts.
        EXPECT_EQ(h.link.waitEnd(kRestartWaitMs), RawEnd::Reset);
        ASSERT_TRUE(h.connect());
        EXPECT_EQ(h.ask({3, 0x49, 0x20}, {3, 9}), cat({3, 9, 0}, be32(kSerial)));
        EXPECT_EQ(rig.module.serialNumber(), kSerial);
    }
}

// The restart after LOAD and the one after REBOOT keep the module away each for its own time.
TEST(UpgradeLoader, LoadAndRebootRestartsTakeTheirOwnTimes) {
    vmod::UpgradeConfig config = fastUpgrades();
    // LOAD's restart is long enough to be observed, while REBOOT's stays short.
    config.loadRestartMs = 2000;
    config.rebootRestartMs = 100;
    Rig rig(config);
    Host& h = rig.host;
    ASSERT_TRUE(h.connect());
    ASSERT_EQ(h.ask({95, 0}, {95, 0}), (Bytes{95, 0, 0x20, 0, 0, 0}));
    ASSERT_TRUE(h.link.send(kRouter, {95, 2}));
    ASSERT_EQ(h.link.waitEnd(kRestartWaitMs), RawEnd::Reset);
    // It cannot be back before its 2 s are over, however slowly this test runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(rig.loader().phase(), vmod::Phase::Restarting);
    // With the listener closed, every try within 100 ms fails.
    EXPECT_FALSE(h.link.connectTcp(h.port, 100)) << "the listener is closed while it is away";
    // connect retries for up to kRestartWaitMs, which covers the rest of the 2 s restart.
    ASSERT_TRUE(h.connect());
    ASSERT_TRUE(rig.network.waitForPhase(kRouter, vmod::Phase::Loader, kRestartWaitMs));
    ASSERT_TRUE(h.link.send(kRouter, {95, 6}));
    ASSERT_EQ(h.link.waitEnd(kRestartWaitMs), RawEnd::Reset);
    EXPECT_TRUE(rig.network.waitForPhase(kRouter, vmod::Phase::Firmware, kRestartWaitMs));
}

// A flood: samples of values nobody subscribed to, from the module's address, until it stops.
TEST(UpgradeLoader, AFloodStreamsEveryValueUnasked) {
    Rig rig;
    Host& h = rig.host;
    ASSERT_TRUE(h.connect());
    rig.network.setFlood(2000);
    std::set<std::pair<uint8_t, uint8_t>> values; // command, option
    // Each of the 200 frames must arrive within kReplyMs, so a stalled stream fails at the sample
    // where it stopped.
    for (int n = 0; n < 200; ++n) {
        std::optional<RawFrame> f = h.link.next(kReplyMs);
        ASSERT_TRUE(f.has_value()) << "sample " << n;
        EXPECT_EQ(f->address, kRouter);
        // Bytes 0 and 1 are taken as command and option, and byte 2 carries the flag checked next.
        ASSERT_GE(f->data.size(), 14u);
        EXPECT_EQ(f->data[2] & 0x40, 0x40) << "the stream flag";
        values.emplace(f->data[0], f->data[1]);
    }
    EXPECT_TRUE(values.count({3, 9})) << "the system entity's serial number among them";
    EXPECT_TRUE(values.count({vmod::kAnalogCommand, vmod::analog::Reading})) << "an analog value";
    rig.network.setFlood(0);
    // Drains samples already on their way, ending after 200 ms without a frame.
    while (h.link.next(200)) {
    }
    EXPECT_FALSE(h.link.next(300).has_value()) << "nothing once it stopped";
    EXPECT_GE(rig.network.floodSent(), 200u);
}

// Each fault switch at its step: what the host sees, and that the module goes on afterwards.
TEST(UpgradeLoader, FaultSwitches) {
    struct Case {
        const char* fault;
        // The fault text is step:action with optional nth and times, and a firmware- or loader-
        // prefix limits it to one phase.
        bool inLoader; // the case starts after LOAD (else right after INIT)
        std::function<void(Rig&, Host&)> run;
    };
    const Bytes image = pattern(64, 7);
    // The 300 ms wait lets the missing reply time out, and the following echo shows the link still
    // answers.
    auto expectNoReply = [](Host& h, const Bytes& request) {
        // Nothing comes back, and the link stays: an echo still answers.
        EXPECT_FALSE(h.ask(request, {95}, 300));
        EXPECT_EQ(h.link.exchange(kRouter, {23, 1}, {23}), (Bytes{23, 1}));
    };
    const Case cases[] = {
        {"firmware-data:wrong-count:2", true,
         [&](Rig& rig, Host& h) {
             ASSERT_EQ(h.ask(prepare(0, kFirmwareAddress), {95, 7}), blockSizeReply(kBlockSize));
             ASSERT_NO_FATAL_FAILURE(h.data(image, 0, 26));
             const Bytes second = cat({95, 1}, Bytes(image.begin() + 26, image.begin() + 52));
             // With nth 2, the second chunk is acknowledged with a wrong count (25); resending it
             // is then acknowledged with 26.
             EXPECT_EQ(h.ask(second, {95, 1}), (Bytes{95, 1, 25})) << "once";
             EXPECT_EQ(h.ask(second, {95, 1}), (Bytes{95, 1, 26})) << "the chunk again";
             ASSERT_NO_FATAL_FAILURE(h.data(image, 52, 64));
             // The sum equals the plain 64-byte image, so the chunk whose count was wrong is
             // counted only once.
             EXPECT_EQ(h.ask({95, 4}, {95, 7}), sumReply(byteSum(image)))
                 << "the refused chunk is not in the sum";
             EXPECT_EQ(h.ask({95, 5, 0, 64}, {95, 7}), (Bytes{95, 7, 0}));
             EXPECT_EQ(rig.loader().flash(kFirmwareAddress), image);
         }},
        {"firmware-sum:bad-sum", true,
         [&](Rig&, Host& h) {
             // Offset 1 for the first SUM, which the fault spoils by one, then 0 once the fault
             // has passed.
             for (uint32_t offset : {1u, 0u}) {
                 ASSERT_EQ(h.ask(prepare(0, kFirmwareAddress), {95, 7}),
                           blockSizeReply(kBlockSize));
                 ASSERT_NO_FATAL_FAILURE(h.data(image, 0, 10));
                 EXPECT_EQ(h.ask({95, 4}, {95, 7}), sumReply(byteSum(image, 0, 10) + offset));
             }
         }},
        {"loader-prepare:refuse:1:0", false,
         [&](Rig&, Host& h) {
             // With times 0, both of these PREPAREs are refused.
             for (int i = 0; i < 2; i++) {
                 EXPECT_EQ(h.ask(prepare(0, kLoaderAddress), {95, 7}),
                           (Bytes{95, 7, vmod::upgrade::RefusedFault, 0, 0}));
             }
         }},
        {"firmware-prepare:refuse", true,
         [&](Rig&, Host& h) {
             EXPECT_EQ(h.ask(prepare(0, kFirmwareAddress), {95, 7}),
                       (Bytes{95, 7, vmod::upgrade::RefusedFault, 0, 0}));
             // The default of one occurrence means the second PREPARE is accepted.
             EXPECT_EQ(h.ask(prepare(0, kFirmwareAddress), {95, 7}), blockSizeReply(kBlockSize));
         }},
        {"write:refuse", true,
         [&](Rig& rig, Host& h) {
             ASSERT_EQ(h.ask(prepare(0, kFirmwareAddress), {95, 7}), blockSizeReply(kBlockSize));
             ASSERT_NO_FATAL_FAILURE(h.data(image, 0, 64));
             EXPECT_EQ(h.ask({95, 5, 0, 64}, {95, 7}), (Bytes{95, 7, vmod::upgrade::RefusedFault}));
             // A refused WRITE leaves nothing in flash at the block's address.
             EXPECT_TRUE(rig.loader().flash(kFirmwareAddress).empty());
             ASSERT_EQ(h.ask(prepare(0, kFirmwareAddress), {95, 7}), blockSizeReply(kBlockSize));
             ASSERT_NO_FATAL_FAILURE(h.piece(image, 0, 64));
             EXPECT_EQ(rig.loader().flash(kFirmwareAddress), image);
         }},
        {"init:silence:2", false,
         [&](Rig&, Host& h) {
             // The INIT sent before run was the first one, so this second INIT is the one
             // silenced; the third is answered.
             expectNoReply(h, {95, 0});
             EXPECT_EQ(h.ask({95, 0}, {95, 0}), (Bytes{95, 0, 0x20, 0, 0, 0}));
         }},
        {"firmware-sum:silence", true,
         [&](Rig&, Host& h) {
             ASSERT_EQ(h.ask(prepare(0, kFirmwareAddress), {95, 7}), blockSizeReply(kBlockSize));
             ASSERT_NO_FATAL_FAILURE(h.data(image, 0, 10));
             expectNoReply(h, {95, 4});
         }},
        {"firmware-data:drop:2", true,
         [&](Rig& rig, Host& h) {
             ASSERT_EQ(h.ask(prepare(0, kFirmwareAddress), {95, 7}), blockSizeReply(kBlockSize));
             ASSERT_NO_FATAL_FAILURE(h.data(image, 0, 26));
             // The second DATA chunk triggers the drop, so it is sent without expecting a reply.
             h.tell(cat({95, 1}, pattern(26, 0)));
             EXPECT_EQ(h.link.waitEnd(kRestartWaitMs), RawEnd::Reset);
             ASSERT_TRUE(h.connect());
             EXPECT_EQ(rig.loader().phase(), vmod::Phase::Loader) << "the state is kept";
             // Only the first chunk is in the sum; the dropped one was never counted.
             EXPECT_EQ(h.ask({95, 4}, {95, 7}), sumReply(byteSum(image, 0, 26)));
         }},
        {"firmware-data:drop:1:3", true,
         [&](Rig& rig, Host& h) {
             ASSERT_EQ(h.ask(prepare(0, kFirmwareAddress), {95, 7}), blockSizeReply(kBlockSize));
             // Three drops in a row, the host back after each; the fourth chunk is taken.
             for (int i = 0; i < 3; i++) {
                 h.tell(cat({95, 1}, Bytes(image.begin(), image.begin() + 26)));
                 EXPECT_EQ(h.link.waitEnd(kRestartWaitMs), RawEnd::Reset);
                 ASSERT_TRUE(h.connect());
             }
             ASSERT_NO_FATAL_FAILURE(h.data(image, 0, 26));
             EXPECT_EQ(h.ask({95, 4}, {95, 7}), sumReply(byteSum(image, 0, 26)));
             // One link drop for LOAD plus the three drops from the fault.
             EXPECT_EQ(rig.module.linkDrops(), 4u) << "LOAD and the three drops";
         }},
        {"firmware-write:close", true,
         [&](Rig&, Host& h) {
             ASSERT_EQ(h.ask(prepare(0, kFirmwareAddress), {95, 7}), blockSizeReply(kBlockSize));
             h.tell({95, 5, 0, 0});
             // The close action ends the stream in an orderly way, which reads as Closed rather
             // than Reset.
             EXPECT_EQ(h.link.waitEnd(kRestartWaitMs), RawEnd::Closed);
             ASSERT_TRUE(h.connect());
         }},
        {"reboot:no-drop", true,
         [&](Rig& rig, Host& h) {
             h.tell({95, 6});
             // The echo still answers, so REBOOT left the link up.
             EXPECT_EQ(h.link.exchange(kRouter, {23, 2}, {23}), (Bytes{23, 2}));
             EXPECT_EQ(rig.loader().phase(), vmod::Phase::Loader) << "it never restarts";
             EXPECT_EQ(rig.module.linkDrops(), 1u) << "only LOAD dropped the link";
         }},
        {"reboot:close", true,
         [&](Rig& rig, Host& h) {
             h.tell({95, 6});
             EXPECT_EQ(h.link.waitEnd(kRestartWaitMs), RawEnd::Closed);
             ASSERT_TRUE(h.connect());
             // Closing instead of resetting still ends in the firmware.
             EXPECT_EQ(rig.loader().phase(), vmod::Phase::Firmware);
         }},
        {"load:no-drop", false,
         [&](Rig& rig, Host& h) {
             // LOAD is answered directly, and the loader starts without any link drop.
             EXPECT_EQ(h.ask({95, 2}, {95, 2}), (Bytes{95, 2}));
             EXPECT_EQ(rig.loader().phase(), vmod::Phase::Loader);
             EXPECT_EQ(rig.module.linkDrops(), 0u);
         }},
        {"load:drop", false,
         [&](Rig& rig, Host& h) {
             h.tell({95, 2});
             EXPECT_EQ(h.link.waitEnd(kRestartWaitMs), RawEnd::Reset);
             ASSERT_TRUE(h.connect());
             // The LOAD was lost with the link, so the module is still in the loader transfer.
             EXPECT_EQ(rig.loader().phase(), vmod::Phase::LoaderTransfer)
                 << "the LOAD was lost with the link";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Rig rig;
        vmod::Fault fault;
        // Each case text must parse, otherwise the case tests nothing.
        ASSERT_TRUE(vmod::parseFault(c.fault, fault));
        rig.network.addFault(fault);
        Host& h = rig.host;
        ASSERT_TRUE(h.connect());
        // Cases in the loader start after a full loader phase with an empty loader; the others
        // start right after one INIT.
        if (c.inLoader) {
            ASSERT_NO_FATAL_FAILURE(h.loaderPhase({}));
        } else {
            ASSERT_EQ(h.ask({95, 0}, {95, 0}), (Bytes{95, 0, 0x20, 0, 0, 0}));
        }
        c.run(rig, h);
    }
}

TEST(UpgradeLoader, AModuleBehindTheRouterIsUpdatedThroughIt) {
    vmod::Module module(linkConfig());
    vmod::Network network(module);
    vmod::DeviceConfig behind;
    behind.address = kBehind;
    behind.serialNumber = 0x40F5849A;
    behind.build = 1100;
    network.addBehind(behind);
    vmod::UpgradeConfig upgrades = fastUpgrades();
    upgrades.placeholderSerial = true;
    network.configureUpgrades([&](vmod::UpgradeConfig& c) { c = upgrades; });
    vmod::TcpTransport tcp(module);
    Host h;
    h.port = tcp.port();
    h.to = kBehind;
    ASSERT_TRUE(h.connect());
    // Must precede the upgrade requests, which go to kBehind through the router.
    ASSERT_TRUE(h.link.send(0xAF, {1})); // forced route on

    ASSERT_EQ(h.ask({95, 0}, {95, 0}), (Bytes{95, 0, 0x20, 0, 0, 0}));
    h.tell({95, 2});
    // The router's link stays while the module behind it restarts and announces its loader.
    ASSERT_TRUE(h.link.expect(kBehind, {95, 2}, kRestartWaitMs));
    EXPECT_EQ(module.linkDrops(), 0u);
    EXPECT_EQ(h.ask({3, 0x49, 0x20}, {3, 9}), cat({3, 9, 0}, be32(vmod::kPlaceholderSerial)));

    const Bytes image = pattern(150, 11);
    // 150 bytes at 0x8000 go as pieces of 64, 64 and 22.
    ASSERT_NO_FATAL_FAILURE(h.firmwarePhase(image, 0x8000));
    h.tell({95, 6});
    // There is no link drop to wait for here, so the phase is polled instead.
    ASSERT_TRUE(network.waitForPhase(kBehind, vmod::Phase::Firmware, kRestartWaitMs));
    EXPECT_EQ(h.ask({73, 0xFF}, {73, 0xFF}), cat({73, 0xFF}, be32(1002)));
    EXPECT_EQ(h.ask({3, 0x49, 0x20}, {3, 9}), cat({3, 9, 0}, be32(0x40F5849A)));
    EXPECT_EQ(network.device(kBehind)->upgrade().flash(0x8000), image);
    EXPECT_EQ(network.device(kBehind)->upgrade().requests(), h.sent);
    // The router was not touched.
    EXPECT_EQ(h.link.exchange(kRouter, {73, 0xFF}, {73, 0xFF}), cat({73, 0xFF}, be32(4711)));
    EXPECT_TRUE(network.router().upgrade().flash().empty());
    EXPECT_TRUE(network.router().upgrade().trace().empty());
    EXPECT_EQ(module.linkDrops(), 0u);
}

// A discovery request answered on loopback: the reply's fields, with the serial number the module
// reports at the time (the placeholder while the loader runs).
TEST(UpgradeLoader, DiscoveryRepliesCarryTheSerialNumberOfTheMoment) {
    vmod::UpgradeConfig upgrades = fastUpgrades();
    upgrades.placeholderSerial = true;
    Rig rig(upgrades);
    int replies = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(replies, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // Port 0 lets the system pick a free port, which getsockname then reads back.
    ASSERT_EQ(bind(replies, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    getsockname(replies, reinterpret_cast<sockaddr*>(&sa), &len);
    vmod::DiscoveryOptions options;
    options.bindAddress = "127.0.0.1";
    // Port 0 again, so the responder's port is read from responder.port().
    options.port = 0;
    options.replyPort = ntohs(sa.sin_port);
    options.model = 17;
    vmod::DiscoveryResponder responder(rig.module, rig.tcp.port(), options);
    auto discover = [&]() -> Bytes {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(responder.port());
        // A 16-byte request whose first byte is 1 and whose other bytes are zero.
        uint8_t request[16] = {1};
        EXPECT_EQ(sendto(replies, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to),
                  16);
        pollfd p{replies, POLLIN, 0};
        // No reply within kReplyMs gives an empty vector, which then fails the comparison.
        if (poll(&p, 1, kReplyMs) != 1)
            return {};
        uint8_t reply[64];
        ssize_t n = recv(replies, reply, sizeof reply, 0);
        return n > 0 ? Bytes(reply, reply + n) : Bytes{};
    };
    const uint16_t port = rig.tcp.port();
    // Byte 1 is the address, bytes 2 and 3 the TCP port low byte first, bytes 4 to 7 the serial
    // low byte first (0x1234ABCD as CD AB 34 12), and byte 12 the model.
    const Bytes expected = {0,
                            kRouter,
                            static_cast<uint8_t>(port),
                            static_cast<uint8_t>(port >> 8),
                            0xCD,
                            0xAB,
                            0x34,
                            0x12,
                            0,
                            0,
                            0,
                            0,
                            17,
                            0,
                            0,
                            0};
    EXPECT_EQ(discover(), expected);

    Host& h = rig.host;
    ASSERT_TRUE(h.connect());
    ASSERT_EQ(h.ask({95, 0}, {95, 0}), (Bytes{95, 0, 0x20, 0, 0, 0}));
    h.tell({95, 2});
    ASSERT_TRUE(rig.network.waitForPhase(kRouter, vmod::Phase::Loader, kRestartWaitMs));
    Bytes inLoader = expected;
    // While the loader runs, bytes 4 to 7 are expected to read AD DE AD DE.
    std::fill(inLoader.begin() + 4, inLoader.begin() + 8, 0xDE);
    inLoader[4] = inLoader[6] = 0xAD;
    EXPECT_EQ(discover(), inLoader);
    close(replies);
}

TEST(UpgradeLoader, FaultTextsAndVersions) {
    struct Good {
        const char* text;
        vmod::Step step;
        vmod::Action action;
        vmod::FaultPhase phase;
        unsigned nth, times;
    };
    const Good good[] = {
        {"data:drop", vmod::Step::Data, vmod::Action::Drop, vmod::FaultPhase::Any, 1, 1},
        {"firmware-data:wrong-count:3", vmod::Step::Data, vmod::Action::WrongCount,
         vmod::FaultPhase::Loader, 3, 1},
        {"loader-sum:bad-sum:2:0", vmod::Step::Sum, vmod::Action::BadSum,
         vmod::FaultPhase::LoaderTransfer, 2, 0},
        {"reboot:no-drop", vmod::Step::Reboot, vmod::Action::NoDrop, vmod::FaultPhase::Any, 1, 1},
        {"write:refuse:1:0", vmod::Step::Write, vmod::Action::Refuse, vmod::FaultPhase::Any, 1, 0},
    };
    for (const Good& g : good) {
        vmod::Fault f;
        ASSERT_TRUE(vmod::parseFault(g.text, f)) << g.text;
        EXPECT_EQ(f.step, g.step) << g.text;
        EXPECT_EQ(f.action, g.action) << g.text;
        EXPECT_EQ(f.phase, g.phase) << g.text;
        EXPECT_EQ(f.nth, g.nth) << g.text;
        EXPECT_EQ(f.times, g.times) << g.text;
        vmod::Fault again;
        // The text that faultText produces must parse again.
        EXPECT_TRUE(vmod::parseFault(vmod::faultText(f), again)) << vmod::faultText(f);
    }
    for (const char* bad :
         {"", "data", "data:explode", "flash:drop", "data:bad-sum", "init:refuse", "write:no-drop",
          "data:drop:0", "data:drop:x", "data:drop:1:2:3", "loader-:drop"}) {
        vmod::Fault f;
        std::string why;
        EXPECT_FALSE(vmod::parseFault(bad, f, &why)) << bad;
        // Every refusal must come with a reason.
        EXPECT_FALSE(why.empty()) << bad;
    }
    EXPECT_EQ(vmod::packVersion(2, 15, 0), 0x2F020F00u);
    EXPECT_EQ(vmod::packVersion(2, 14, 7), 0x2E000007u);
    EXPECT_EQ(vmod::packVersion(1, 3, 200), 0x130000C8u);
    uint32_t v = 0;
    EXPECT_TRUE(vmod::parseVersion("3.1.2", v));
    EXPECT_EQ(v, 0x2F030102u);
    // Exactly three dot-separated numbers, each within 0..255, with nothing after them.
    for (const char* bad : {"3.1", "3.1.2.4", "3..2", "a.b.c", "256.0.0", "1.2.3 "})
        EXPECT_FALSE(vmod::parseVersion(bad, v)) << bad;
}

TEST(UpgradeProgram, UpdatesOverTcpAndReportsTheFlashAndTheNewFirmware) {
    TempDir dir;
    const std::string portFile = dir.file("port");
    ProcessResult result;
    std::thread program([&] {
        result =
            runProcess(VIRTUAL_MODULE_EXE,
                       {"--heartbeat",    "0",           "--for",        "5",
                        "--block-size",   "64",          "--restart-ms", "100",
                        "--build",        "1001",        "--version",    "2.9.4",
                        "--new-firmware", "1002:2.10.1", "--fault",      "firmware-sum:bad-sum",
                        "--tcp",          "0",           "--port-file",  portFile},
                       {{}, false, 20});
    });
    std::string port;
    // Waits up to 250 × 20 ms = 5 s for the program to write its port.
    for (int i = 0; i < 250 && port.empty(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        port = readFile(portFile);
    }
    ASSERT_FALSE(port.empty());
    Host h;
    h.port = static_cast<uint16_t>(std::stoi(port));
    ASSERT_TRUE(h.connect());
    EXPECT_EQ(h.ask({73, 0xFF}, {73, 0xFF}), cat({73, 0xFF}, be32(1001)));
    // The fault names the firmware- prefix, so the loader transfer's SUM here is left untouched.
    ASSERT_NO_FATAL_FAILURE(h.loaderPhase(pattern(30, 2)));
    const Bytes image = pattern(100, 4);
    // The first SUM of the firmware phase is off by one (the fault); the block is sent again.
    ASSERT_EQ(h.ask(prepare(0, kFirmwareAddress), {95, 7}), blockSizeReply(kBlockSize));
    ASSERT_NO_FATAL_FAILURE(h.data(image, 0, 64));
    EXPECT_EQ(h.ask({95, 4}, {95, 7}), sumReply(byteSum(image, 0, 64) + 1));
    // firmwarePhase starts with its own PREPARE, so the block is sent again from the start.
    ASSERT_NO_FATAL_FAILURE(h.firmwarePhase(image));
    h.tell({95, 6});
    EXPECT_EQ(h.link.waitEnd(kRestartWaitMs), RawEnd::Reset);
    ASSERT_TRUE(h.connect());
    EXPECT_EQ(h.ask({73, 0xFF}, {73, 0xFF}), cat({73, 0xFF}, be32(1002)));
    h.link.close();
    program.join();
    EXPECT_EQ(result.status, 0) << result.err;
    char flash[64];
    // The flash line shows the address, the length and the byte sum as eight hex digits.
    snprintf(flash, sizeof flash, "flash 00004000: 100 bytes, byte sum %08X", byteSum(image));
    // Two restarts: one for LOAD and one for REBOOT.
    EXPECT_NE(result.out.find("module 4: serial 1234ABCD, firmware, build 1002, version 2.10.1, "
                              "restarts 2"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find(flash), std::string::npos) << result.out;
}

TEST(UpgradeProgram, RefusesBadUpgradeOptions) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"--fault", "data:bad-sum"}, "does not apply"},
        {{"--fault", "7=data:drop"}, "even module address"},
        {{"--fault", "8=data:drop"}, "no module at address 8"},
        {{"--new-firmware", "1002"}, "--new-firmware needs"},
        {{"--new-firmware", "1002:2.x.1"}, "--new-firmware needs"},
        {{"--block-size", "0"}, "--block-size needs"},
        {{"--load-start", "later"}, "--load-start needs"},
        {{"--version", "2.10"}, "--version needs"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // The options shared by every case are appended after the one under test.
        args.insert(args.end(), {"--heartbeat", "0", "--for", "1", "--tcp", "0"});
        ProcessResult r = runProcess(VIRTUAL_MODULE_EXE, args, {{}, false, 10});
        // Every bad option must end the program with status 2.
        EXPECT_EQ(r.status, 2) << c.args[0] << " " << c.args[1];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

} // namespace
