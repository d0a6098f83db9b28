// HID_SDPLoader (the real hidapi hidraw backend) and SDPLoader against the ROM simulator on a
// bus emulated by umockdev. Runs under umockdev-wrapper; skipped (77) without the preload.
#include "HID_SDPLoader.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

#include "HidRom.h"
#include "LoaderScenarios.h"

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

int main(int argc, char** argv) {
    const char* preload = getenv("LD_PRELOAD");
    if (preload == nullptr || strstr(preload, "libumockdev-preload") == nullptr) {
        fprintf(stderr, "umockdev preload missing: run under umockdev-wrapper\n");
        return 77;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
