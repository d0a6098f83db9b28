// Load over the real libusb against the virtual module on a umockdev-emulated bus: USB links
// made and destroyed in a loop with descriptors, threads and heap counted, and an update by the
// real Updater of a module that floods the link with heartbeats and stream samples meanwhile.
// Runs under umockdev-wrapper; skipped (77) only when the preload is missing. Nothing here
// measures time: waits are generous bounds for a run that fails.
#include "TestMain.h"
#include "Network.h"
#include "Resources.h"
#include "UpdateRig.h"
#include "Upgrade.h"
#include "UsbTestBus.h"
#include "UsbTransport.h"
#include "VirtualModule.h"
#include "aLink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

constexpr uint8_t kAddress = 4;
constexpr uint32_t kSerial = 0x0000ABCD;
constexpr uint16_t kBlockSize = 1024; // the virtual loader's default
constexpr uint32_t kReplyMs = 5000;   // bounds a failing run only

uint8_t selectEcho(const aPacket* p, void* ref) {
    return p->dataSize == 2 && p->data[0] == 23 && p->data[1] == *static_cast<uint8_t*>(ref);
}

vmod::Config linkConfig(uint32_t heartbeatMs) {
    vmod::Config c;
    c.address = kAddress;
    c.serialNumber = kSerial;
    c.heartbeatMs = heartbeatMs;
    return c;
}

vmod::DeviceConfig deviceConfig() {
    vmod::DeviceConfig d;
    d.address = kAddress;
    d.serialNumber = kSerial;
    d.model = kModel;
    d.version = packedVersion("2.9.4");
    d.build = 1001;
    return d;
}

} // namespace

// Under ThreadSanitizer about 32 bytes per round stay behind on the libusb path over the
// emulated bus (measured: 640 to 1168 bytes in 20 rounds); under AddressSanitizer the same
// rounds give every byte back, as do the rounds on the kernel-driver node under both. Our side
// (kvusb) makes one record per open and frees it. Descriptors and threads are counted exactly.
constexpr size_t kUnattributedHeap = 4096;

// Each round opens the USB link (which synchronises), checks an echo and destroys it, while
// the module sends its own heartbeats.
TEST(StressUsb, LinksMadeAndDestroyedInALoopLeaveNothing) {
    vmod::UsbBus bus;
    vmod::Module module{linkConfig(5)};
    vmod::UsbTransport usb{bus, module};
    LibusbContextReset context;
    expectRoundsGiveEverythingBack(
        [&](int round) {
            aLinkRef link = aLink_CreateUSB(kSerial);
            ASSERT_NE(link, 0u) << "round " << round;
            uint8_t tag = uint8_t(round);
            const uint8_t data[2] = {23, tag};
            aPacket* request = aPacket_CreateWithData(kAddress, 2, data);
            EXPECT_EQ(aLink_PutPacket(link, request), aErrNone);
            (void)aPacket_Destroy(&request);
            aPacket* reply = aLink_AwaitFirst(link, selectEcho, &tag, kReplyMs);
            EXPECT_NE(reply, nullptr) << "round " << round;
            (void)aPacket_Destroy(&reply);
            EXPECT_EQ(aLink_Destroy(&link), aErrNone);
        },
        20, 3, kUnattributedHeap);
    EXPECT_EQ(module.stats().heartbeatAnswersBad, 0u);
}

// The module sends a heartbeat every 2 ms and a stream sample of its serial number (the value
// the Updater asks for to check the image) every 5 ms (subscribed again after each restart: nobody
// on this host asked for it, so it lands in the link's inbound FIFO, where nothing reads it) while
// the Updater transfers the loader and the firmware: the update succeeds, the flash holds the image
// byte for byte and the loader saw exactly the requests of a clean update.
//
// The samples stay few enough that the FIFO, which resets at 1000 unread packets, does not
// overflow while the update runs: a reset throws away a reply that is waiting in it too.
TEST(StressUsb, UpdateWhileTheModuleFloodsHeartbeatsAndSamples) {
    vmod::UsbBus bus;
    TempDir store, files;
    vmod::Module link{linkConfig(2)};
    vmod::Network network{link, deviceConfig()};
    vmod::UsbTransport usb{bus, link, vmod::UsbOptions{0x1209, kModel, "", 0xFF, 0x88, 0x10}};
    const Image image;
    network.configureUpgrades([&](vmod::UpgradeConfig& c) {
        c.next = vmod::Firmware{image.build, packedVersion(image.version)};
    });
    const std::string path = files.file("image.bird");
    image.write(path);

    std::atomic<bool> flooding{true};
    std::thread subscriber([&] {
        while (flooding.load()) {
            std::vector<vmod::Device::Packet> replies;
            vmod::Device* device = network.device(kAddress);
            if (device && !device->streaming())
                device->handle({93, 0x81, 0x20, kAddress, 3, 9, 0}, replies); // serial number
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    network.setStreamInterval(5);
    const vmod::Stats before = link.stats();
    ProcessResult r = runUpdater(store, {"-U", "-d", "0000ABCD", "-f", path});
    const vmod::Stats after = link.stats();
    flooding = false;
    subscriber.join();
    network.setStreamInterval(0);

    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(network.device(kAddress)->upgrade().flash(image.firmwareAddress),
              image.flashFor(kSerial));
    EXPECT_EQ(network.device(kAddress)->upgrade().requests(), image.requests(kBlockSize, kSerial));
    EXPECT_EQ(attributeOf(store, kSerial, "LATEST_TRANSFER"), path);
    // The flood really ran while the Updater worked and was answered (the loader's restarts
    // alone take longer than ten heartbeats). Answers to heartbeats from before a restart, or
    // more than 64 behind, count as bad in the module's books: their number says nothing here.
    EXPECT_GT(after.heartbeatsSent - before.heartbeatsSent, 10u);
    EXPECT_GT(after.heartbeatAnswersGood - before.heartbeatAnswersGood, 10u);
    printf(
        "during the update: %llu heartbeats sent, %llu answered; %llu bytes to the host\n",
        static_cast<unsigned long long>(after.heartbeatsSent - before.heartbeatsSent),
        static_cast<unsigned long long>(after.heartbeatAnswersGood - before.heartbeatAnswersGood),
        static_cast<unsigned long long>(after.bytesOut - before.bytesOut));
}

int main(int argc, char** argv) { return testmain::runWithUmockdev(argc, argv); }
