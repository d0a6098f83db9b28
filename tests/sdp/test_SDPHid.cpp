// HID_SDPLoader (the real hidapi hidraw backend) and SDPLoader against the ROM simulator on a
// bus emulated by umockdev. Runs under umockdev-wrapper; skipped (77) without the preload.
#include "TestMain.h"
#include "HID_SDPLoader.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <unistd.h>

#include "HidRom.h"
#include "Korvel-C.h"
#include "LoaderScenarios.h"
#include "UsbTransport.h"
#include "VirtualModule.h"
#include "discover.h"

namespace sdptest {

struct Testbed {
    UMockdevTestbed* bed = umockdev_testbed_new();
    ~Testbed() { g_object_unref(bed); }
};

struct HidHarness {
    Testbed testbed;
    imxrom::HidRom sim{testbed.bed, romOptions()};

    imxrom::Rom& rom() { return sim.rom(); }
    std::unique_ptr<SDPLoader_Interface> transport() {
        return std::make_unique<HID_SDPLoader>(0x1FC9, 0x0130);
    }
    void vanish() { sim.vanish(); }
    bool gone() { return sim.gone(); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Hid, LoaderScenarios, HidHarness);

} // namespace sdptest

TEST(HidSDPLoader, OnlyTheRomsIdentityOpens) {
    sdptest::Testbed testbed;
    imxrom::HidRom sim(testbed.bed);
    HID_SDPLoader other(0x1FC9, 0x0131);
    EXPECT_FALSE(other.init());
    std::vector<uint8_t> bytes;
    EXPECT_EQ(other.writeData({1, 5, 5}), -1);
    EXPECT_EQ(other.readData(bytes, 0), -1);
    HID_SDPLoader rom(0x1FC9, 0x0130);
    EXPECT_TRUE(rom.init());
}

TEST(HidSDPLoader, ReadStopsAtTheResponseLimitOnABabblingDevice) {
    sdptest::Testbed testbed;
    imxrom::HidRom sim(testbed.bed);
    HID_SDPLoader rom(0x1FC9, 0x0130);
    ASSERT_TRUE(rom.init());
    // Reports straight onto the node, past the simulator: 80 of them, more than one response.
    int node = umockdev_testbed_get_dev_fd(testbed.bed, "/dev/hidraw0");
    std::vector<uint8_t> report(65, 0x42);
    report[0] = 4;
    for (int i = 0; i < 80; i++)
        ASSERT_EQ(write(node, report.data(), report.size()), 65);
    std::vector<uint8_t> bytes;
    const ssize_t limit = static_cast<ssize_t>(kSDPMaxResponse / 65 * 65);
    EXPECT_EQ(rom.readData(bytes, 50), limit);
    EXPECT_EQ(bytes.size(), static_cast<size_t>(limit));
    bytes.clear();
    EXPECT_EQ(rom.readData(bytes, 50), 80 * 65 - limit); // the rest stayed for the next read
}

namespace {

bool collectSpecs(const linkSpec* spec, bool* found, void* context) {
    static_cast<std::vector<linkSpec>*>(context)->push_back(*spec);
    *found = true;
    return true;
}

std::vector<linkSpec> modulesOnUsb() {
    std::vector<linkSpec> specs;
    (void)aDiscovery_EnumerateModules(USB, collectSpecs, &specs, 0);
    Korvel_libusb_exit(); // the context enumerates once, at init: the next look starts afresh
    return specs;
}

} // namespace

// The way the recovery flow meets its liveloader: the ROM and the program it starts share one
// bus; the jump hook puts a module with the placeholder serial number on it.
TEST(HidSDPLoader, JumpHookBringsTheLiveloaderOntoTheSameBus) {
    vmod::UsbBus bus;
    imxrom::HidOptions where;
    where.busPort = bus.takeDeviceNumber();
    imxrom::HidRom sim(bus.testbed(), {}, where);
    vmod::Config liveloader;
    liveloader.serialNumber = 0xDEADDEAD;
    liveloader.heartbeatMs = 0;
    vmod::Module module(liveloader);
    std::unique_ptr<vmod::UsbTransport> usb;
    std::promise<void> started;
    sim.rom().setJumpHook([&](uint32_t, const imxrom::Image&) {
        usb = std::make_unique<vmod::UsbTransport>(bus, module);
        started.set_value();
    });

    EXPECT_TRUE(modulesOnUsb().empty()); // the ROM is on the bus, but no module
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(std::make_unique<HID_SDPLoader>(0x1FC9, 0x0130)));
    ASSERT_EQ(loader.init(), SDP_OK);
    ASSERT_EQ(loader.writeLoader(sdptest::everyByte(4096), 0x20000000), SDP_OK);
    loader.startLoader(0x20000400);
    ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);

    std::vector<linkSpec> found = modulesOnUsb();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].serialNumber, 0xDEADDEADu);
    HID_SDPLoader again(0x1FC9, 0x0130);
    EXPECT_FALSE(again.init()); // the ROM left the bus
    usb.reset();
}

int main(int argc, char** argv) { return testmain::runWithUmockdev(argc, argv); }
