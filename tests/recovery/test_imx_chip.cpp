// The simulated i.MX chip (tools/imx_rom/ImxChip.h) against the real loaders and the real
// device-link library on an emulated bus: the ROM's jump starts the liveloader with the
// placeholder serial number and its identifier words, a reset puts the chip back into its ROM,
// and the cycle repeats. Runs under umockdev-wrapper; skipped (77) without the preload.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "TestMain.h"
#include "HID_SDPLoader.h"
#include "ImxChip.h"
#include "Korvel-C.h"
#include "Module.h"
#include "SDPLoader.h"
#include "SystemClass.h"
#include "Serial_SDPLoader.h"
#include "TestProcess.h"

using Olvarin::Korvel::Module;
using Olvarin::Korvel::SystemClass;
using Olvarin::Korvel::VeluneConfig;

namespace {

constexpr uint32_t kPlaceholder = 0xDEADDEAD;
constexpr uint8_t kIdentifierOption = 39;
constexpr unsigned kWaitMs = 5000; // only bounds a test that fails

// A connection the way the updater makes it: no shared-device server, no fallback.
aErr connect(Module& module, uint32_t serial) {
    VeluneConfig config;
    config.enabled = 0;
    config.fallback = 0;
    config.localOnly = 1;
    config.port = 0;
    aErr e = module.setConfig(config);
    return e != aErrNone ? e : module.discoverAndConnect(USB, serial);
}

// Loads a program and jumps into it through the given transport.
void loadAndJump(std::unique_ptr<SDPLoader_Interface> transport) {
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(std::move(transport)));
    ASSERT_EQ(loader.init(), SDP_OK);
    ASSERT_EQ(loader.writeLoader(std::vector<uint8_t>(2048, 0x5A), 0x20000000), SDP_OK);
    loader.startLoader(0x20000400);
}

// The library enumerates the bus once, when its USB context starts: each test starts afresh.
class ImxChipTest : public ::testing::Test {
  protected:
    void TearDown() override { Korvel_libusb_exit(); }
};

} // namespace

TEST_F(ImxChipTest, JumpStartsTheLiveloaderAndAResetBringsBackTheRom) {
    vmod::UsbBus bus;
    imxrom::ChipConfig config;
    config.identifier = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
    imxrom::ImxChip chip(bus, config);
    for (unsigned round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(chip.state(), imxrom::ChipState::Rom);
        loadAndJump(std::make_unique<HID_SDPLoader>(0x1FC9, 0x0130));
        ASSERT_TRUE(chip.waitFor(imxrom::ChipState::Liveloader, kWaitMs));
        ASSERT_EQ(chip.loaded().size(), 1u);
        EXPECT_EQ(chip.loaded()[0].address, 0x20000000u);
        EXPECT_FALSE(HID_SDPLoader(0x1FC9, 0x0130).init()) << "the ROM left the bus";

        Module module(0);
        ASSERT_EQ(connect(module, kPlaceholder), aErrNone);
        SystemClass system;
        ASSERT_EQ(system.init(&module, 0), aErrNone);
        uint32_t serial = 0;
        EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
        EXPECT_EQ(serial, kPlaceholder);
        for (uint8_t i = 0; i < 4; ++i) {
            uint32_t word = 0;
            EXPECT_EQ(system.getUEI32(kIdentifierOption, i, &word), aErrNone);
            EXPECT_EQ(word, config.identifier[i]);
        }
        uint32_t beyond = 0;
        EXPECT_NE(system.getUEI32(kIdentifierOption, 4, &beyond), aErrNone);
        EXPECT_EQ(system.reset(), aErrNone);
        (void)module.disconnect();
        ASSERT_TRUE(chip.waitFor(imxrom::ChipState::Rom, kWaitMs));
        EXPECT_EQ(chip.resets(), round);
        Korvel_libusb_exit(); // the library enumerates at init: look at the bus afresh
    }
    EXPECT_EQ(chip.jumps(), 2u);
}

// The ROM on a UART: the liveloader still comes up on USB.
TEST_F(ImxChipTest, SerialRomStartsTheLiveloaderOnUsb) {
    vmod::UsbBus bus;
    TempDir dir;
    imxrom::ChipConfig config;
    config.hid = false;
    config.serialLink = dir.file("ttyROM");
    imxrom::ImxChip chip(bus, config);
    loadAndJump(std::make_unique<Serial_SDPLoader>(chip.serialPath()));
    ASSERT_TRUE(chip.waitFor(imxrom::ChipState::Liveloader, kWaitMs));
    Module module(0);
    EXPECT_EQ(connect(module, kPlaceholder), aErrNone);
    (void)module.disconnect();
}

int main(int argc, char** argv) { return testmain::runWithUmockdev(argc, argv); }
