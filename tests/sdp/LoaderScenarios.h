// The loaders against the ROM simulator: the same scenarios over every transport. A harness
// H gives the simulator and a fresh client transport for it:
//   imxrom::Rom& rom();  std::unique_ptr<SDPLoader_Interface> transport();
//   void vanish();  bool gone();
#ifndef KORVEL_TEST_SDP_LOADERSCENARIOS_H
#define KORVEL_TEST_SDP_LOADERSCENARIOS_H

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <thread>

#include "LogCapture.h"
#include "Rom.h"
#include "SDPLoader.h"

namespace sdptest {

using Bytes = std::vector<uint8_t>;
using Command = std::array<uint8_t, imxrom::kCommandSize>;

// Every byte value, the terminal's control characters (XON, XOFF, CR, LF, ^C, ^D) included.
inline Bytes everyByte(size_t n, unsigned seed = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(i + seed * 31 + i / 256);
    return b;
}

// Aggregate initialisation zero-fills the rest of the array, so only the leading command bytes
// need writing. These are the commands as the simulator records them, compared with
// rom().commands() below.
inline Command statusCommand() { return {5, 5}; }
inline Command writeCommand(uint32_t address, uint32_t count) {
    // Address and count go most significant byte first, with 0x20 between them. 0x20 is the byte
    // the client packs for kSDPFormat32. For example, writeCommand(0x20000000, 2500) gives 4 4 20
    // 00 00 00 20 00 00 09 C4.
    return {4,
            4,
            uint8_t(address >> 24),
            uint8_t(address >> 16),
            uint8_t(address >> 8),
            uint8_t(address),
            0x20,
            uint8_t(count >> 24),
            uint8_t(count >> 16),
            uint8_t(count >> 8),
            uint8_t(count)};
}
inline Command jumpCommand(uint32_t address) {
    return {0x0B,
            0x0B,
            uint8_t(address >> 24),
            uint8_t(address >> 16),
            uint8_t(address >> 8),
            uint8_t(address)};
}

// Polls at most 500 times with 10 ms sleeps, about five seconds. It then evaluates once more, so a
// condition met during the last sleep still counts.
template <typename Predicate> bool waitUntil(Predicate p) {
    for (int i = 0; i < 500 && !p(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return p();
}

// Each test gets a new fixture and so a new harness: no simulator state carries from one scenario
// to the next.
template <typename H> class LoaderScenarios : public ::testing::Test {
  protected:
    // A loader with a fresh transport of the harness, opened.
    std::unique_ptr<SDPLoader> open() {
        // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function
        // that returns a value. A failed setup is reported, and the test goes on with the loader
        // anyway.
        auto loader = std::make_unique<SDPLoader>();
        EXPECT_TRUE(loader->setLoader(h.transport()));
        EXPECT_EQ(loader->init(), SDP_OK);
        return loader;
    }

    H h;
};

// The suite is abstract. Every test below runs once per harness given to
// INSTANTIATE_TYPED_TEST_SUITE_P.
TYPED_TEST_SUITE_P(LoaderScenarios);

TYPED_TEST_P(LoaderScenarios, LoadsBlocksUnalteredAndJumpsIntoThem) {
    // The hook hands its arguments through a promise, so the test can wait for it with a timeout.
    // startLoader reports nothing itself.
    std::promise<std::pair<uint32_t, imxrom::Image>> jumped;
    this->h.rom().setJumpHook([&](uint32_t address, const imxrom::Image& image) {
        jumped.set_value({address, image});
    });
    // Neither size is a multiple of 1024, so each block ends in a partial packet. The second seed
    // makes the blocks differ, so a swap or a mix-up between them would be caught.
    const Bytes first = everyByte(2500), second = everyByte(5000, 1);
    auto loader = this->open();
    ASSERT_EQ(loader->writeLoader(first, 0x20000000), SDP_OK);
    ASSERT_EQ(loader->writeLoader(second, 0x20200000), SDP_OK);
    loader->startLoader(0x20000400);

    auto done = jumped.get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "the simulator never jumped";
    auto [address, image] = done.get();
    EXPECT_EQ(address, 0x20000400u);
    ASSERT_EQ(image.size(), 2u);
    EXPECT_EQ(image[0].address, 0x20000000u);
    EXPECT_EQ(image[0].bytes, first);
    EXPECT_EQ(image[1].address, 0x20200000u);
    EXPECT_EQ(image[1].bytes, second);
    EXPECT_TRUE(this->h.gone()); // the ROM left the line for the program it started
    // Each writeLoader is preceded by one status command, while the jump goes out with none before
    // it.
    EXPECT_EQ(
        this->h.rom().commands(),
        (std::vector<Command>{statusCommand(), writeCommand(0x20000000, 2500), statusCommand(),
                              writeCommand(0x20200000, 5000), jumpCommand(0x20000400)}));
    EXPECT_EQ(this->h.rom().counters().strayBytes, 0u);
}

TYPED_TEST_P(LoaderScenarios, ReadsTheFingerprintFromTheFuses) {
    auto loader = this->open();
    uint64_t id = 0;
    ASSERT_EQ(loader->getFingerprint(id), SDP_OK);
    // The same value that romOptions() gives the simulator as its unique identifier. This passes
    // only if the fuse words cross the transport unaltered.
    EXPECT_EQ(id, 0x0D0A11130304FF7Full);
}

TYPED_TEST_P(LoaderScenarios, SilentBootLoaderIsNoAnswer) {
    // Set before open(), which still expects init to succeed. The silence shows only at the first
    // command.
    this->h.rom().setSilent(true);
    auto loader = this->open();
    SdpLogCapture log;
    EXPECT_EQ(loader->writeLoader(everyByte(100), 0x20000000), SDP_NO_ANSWER);
    uint64_t id = 1;
    EXPECT_EQ(loader->getFingerprint(id), SDP_NO_ANSWER);
    EXPECT_NE(log.text().find("Error: No ack from iMX device\n"), std::string::npos);
    EXPECT_TRUE(this->h.rom().image().empty());
}

TYPED_TEST_P(LoaderScenarios, InputDuringTheTransferAbandonsIt) {
    // Large enough that the client cannot have sent everything before the report arrives:
    // the line holds far less than this.
    const Bytes image = everyByte(64 * 1024);
    this->h.rom().interjectAfter(1024);
    auto loader = this->open();
    SdpLogCapture log;
    EXPECT_EQ(loader->writeLoader(image, 0x20000000), SDP_UNEXPECTED_INPUT);
    EXPECT_NE(log.text().find("Error while transfering loader. Aborting\n"), std::string::npos);
    // Fewer data bytes than the image holds: the client stopped sending once the input came,
    // rather than finishing the image.
    EXPECT_LT(this->h.rom().counters().dataBytes, image.size());
    EXPECT_TRUE(this->h.rom().image().empty());
}

TYPED_TEST_P(LoaderScenarios, PortThatDisappearsEndsTheTransfer) {
    // 3000 lies well inside the 64 KiB image, so the port goes away during the data phase.
    this->h.rom().vanishAfter(3000);
    auto loader = this->open();
    SdpLogCapture log;
    EXPECT_EQ(loader->writeLoader(everyByte(64 * 1024), 0x20000000), SDP_NOT_COMPLETE);
    // The port's disappearance is polled for rather than checked once.
    EXPECT_TRUE(waitUntil([&] { return this->h.gone(); }));
    EXPECT_TRUE(this->h.rom().image().empty());
    // Gone before the last packet, or before the final status: either way it says so.
    const std::string first = log.text();
    // Either message is accepted because timing decides whether the loss shows on a data write or
    // at the final status.
    EXPECT_TRUE(first.find("Error while writing loader data. Aborting\n") != std::string::npos ||
                first.find("Loader Transfer Unsuccessful\n") != std::string::npos)
        << first;
    // Whatever comes next fails too, and says why.
    EXPECT_EQ(loader->writeLoader(everyByte(100), 0x20000000), SDP_NO_ANSWER);
    EXPECT_NE(log.text().find("Error: No ack from iMX device\n"), std::string::npos);
}

TYPED_TEST_P(LoaderScenarios, PortGoneBeforeInitFailsInit) {
    // setLoader still succeeds after the port is gone; only init reports the failure.
    this->h.vanish();
    ASSERT_TRUE(waitUntil([&] { return this->h.gone(); }));
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(this->h.transport()));
    EXPECT_EQ(loader.init(), SDP_INIT_FAILED);
}

TYPED_TEST_P(LoaderScenarios, RefusedWriteIsNotComplete) {
    auto loader = this->open();
    SdpLogCapture log;
    this->h.rom().setRefuseWrites(true);
    EXPECT_EQ(loader->writeLoader(everyByte(3000), 0x20000000), SDP_NOT_COMPLETE);
    this->h.rom().setRefuseWrites(false);
    EXPECT_EQ(loader->writeLoader(everyByte(3000), 0x70000000), SDP_NOT_COMPLETE); // not RAM
    EXPECT_NE(log.text().find("Loader Transfer Unsuccessful\n"), std::string::npos);
    EXPECT_TRUE(this->h.rom().image().empty());
    // Two failures: the refused write and the write outside RAM.
    EXPECT_EQ(this->h.rom().counters().failed, 2u);
    // The boot loader stays usable.
    EXPECT_EQ(loader->writeLoader(everyByte(3000), 0x20000000), SDP_OK);
    EXPECT_EQ(this->h.rom().image().size(), 1u);
}

TYPED_TEST_P(LoaderScenarios, JumpIntoNothingLeavesTheRomInPlace) {
    bool hookRan = false;
    this->h.rom().setJumpHook([&](uint32_t, const imxrom::Image&) { hookRan = true; });
    auto loader = this->open();
    loader->startLoader(0x20000400);
    // The jump is seen in the counter, yet the simulator has not jumped. The ROM stays on the line
    // and keeps serving writes, and the hook never runs.
    ASSERT_TRUE(waitUntil([&] { return this->h.rom().counters().jump == 1; }));
    EXPECT_FALSE(this->h.rom().hasJumped());
    EXPECT_FALSE(this->h.gone());
    EXPECT_EQ(loader->writeLoader(everyByte(100), 0x20000000), SDP_OK);
    EXPECT_FALSE(hookRan);
}

// Every TYPED_TEST_P above is listed, eight in all. Each instantiating harness runs them all.
REGISTER_TYPED_TEST_SUITE_P(LoaderScenarios, LoadsBlocksUnalteredAndJumpsIntoThem,
                            ReadsTheFingerprintFromTheFuses, SilentBootLoaderIsNoAnswer,
                            InputDuringTheTransferAbandonsIt, PortThatDisappearsEndsTheTransfer,
                            PortGoneBeforeInitFailsInit, RefusedWriteIsNotComplete,
                            JumpIntoNothingLeavesTheRomInPlace);

// The simulator's options in these scenarios: a unique identifier made of bytes a terminal
// would otherwise translate.
inline imxrom::Options romOptions() {
    // Only uniqueId is changed; every other option keeps its default.
    imxrom::Options o;
    o.uniqueId = 0x0D0A11130304FF7Full;
    return o;
}

} // namespace sdptest

#endif
