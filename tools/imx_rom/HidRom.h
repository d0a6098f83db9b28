// The simulated ROM as a USB HID device on a bus emulated by umockdev, for hidapi's hidraw
// backend.
//
// The device appears in the testbed as a usb_device (vendor 1FC9, product 0130 by default),
// its interface, a hid device with the ROM's report descriptor (output reports 1: 16 bytes
// and 2: 1024 bytes; input reports 3: 4 bytes and 4: 64 bytes) and a hidraw node. The
// descriptor ioctls are answered here; reads and writes of the node go through the
// pseudo-terminal umockdev puts behind it, which is a byte stream: reports from the host are
// cut by their number and size (a report 2 is as long as the transfer still needs, at most
// 1024 bytes), and reports to the host go one at a time, the next only after the host has
// read the previous one, so that each read of the host brings exactly one report.
//
// After a successful jump the ROM waits (at most 500 ms) until the host has read the answer,
// then leaves the bus (the node hangs up, the device is removed) and runs the jump hook.
// vanish() does the same at once, as an unplugged device.
//
// Threads: one I/O thread of its own; umockdev answers the ioctls on its worker thread;
// every public function may be called from any thread. The testbed must outlive the object.
#ifndef KORVEL_IMXROM_HIDROM_H
#define KORVEL_IMXROM_HIDROM_H

#include "Rom.h"

#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <umockdev.h>

namespace imxrom {

struct HidOptions {
    uint16_t vendorId = 0x1FC9;
    uint16_t productId = 0x0130;
    unsigned busPort = 30;          // the device is 1-N on bus 1, number N (unique per bus)
    std::string hidraw = "hidraw0"; // the node name (unique per bus)
};

class HidRom {
  public:
    // Adds the device to the testbed (caller keeps its reference). Throws std::runtime_error
    // when umockdev refuses it.
    HidRom(UMockdevTestbed* testbed, Options options = {}, HidOptions hid = {});
    ~HidRom();
    HidRom(const HidRom&) = delete;
    HidRom& operator=(const HidRom&) = delete;

    Rom& rom() { return rom_; }
    // The device disappears now (no effect once it is gone).
    void vanish();
    // The device is gone (after a jump or vanish).
    bool gone() const { return gone_; }

  private:
    void run();
    void feed(const uint8_t* bytes, size_t count);
    void perform(const Answers& answers);
    bool hostHasUnread() const;
    void flush();
    void leave();
    void wake();

    Rom rom_;
    const HidOptions hid_;
    UMockdevTestbed* testbed_;
    UMockdevIoctlBase* handler_ = nullptr;
    gulong signalId_ = 0;
    std::string usbPath_;  // sysfs path of the usb_device
    std::string nodePath_; // /dev/hidrawN
    int masterFd_ = -1;    // umockdev's, used by the I/O thread only
    int slaveFd_ = -1;     // ours, to see whether the host has read
    int wakeFd_ = -1;
    std::vector<uint8_t> rx_;
    std::deque<std::vector<uint8_t>> tx_; // reports waiting for the host to read the previous
    bool jumpPending_ = false;
    uint32_t jumpAddress_ = 0;
    std::chrono::steady_clock::time_point jumpDeadline_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> vanishRequested_{false};
    std::atomic<bool> gone_{false};
    std::thread thread_;
};

} // namespace imxrom

#endif
