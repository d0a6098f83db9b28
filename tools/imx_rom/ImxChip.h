// An i.MX RT module whose firmware no longer runs, as recovery meets it, on one emulated USB bus.
//
// States of the chip:
//   Rom         its ROM boot loader speaks the serial download protocol, as a HID device
//               (1FC9:0130) on the bus or on a pseudo-terminal as its UART (Rom.h).
//   Liveloader  a jump into a program the ROM loaded starts the liveloader: a module on the bus
//               (vendor-specific link interface, vmod::UsbTransport) with the placeholder serial
//               number 0xDEADDEAD (or its own, ChipConfig::placeholder). Its system entity answers
//               the identifier words on option 39 (subindex i: word i of ChipConfig::identifier);
//               its upgrade loader takes firmware blocks at once (it is the loader: PREPARE, DATA,
//               SUM, WRITE, then REBOOT).
//   Firmware    a REBOOT after flash was written restarts the module into the new firmware under
//               its own serial number (ChipConfig::serialNumber), reporting ChipConfig::firmware.
// A reset of the liveloader (system option 11) takes it off the bus and puts the chip back into
// its ROM, as a chip whose flash holds no firmware restarts; a REBOOT without flash written does
// the same. The module's flash (device().upgrade().flash(address)) lives as long as the chip.
//
// The liveloader's identifier words are a property of the recovery image, not of the ROM; here
// they are configured. The program the ROM loads is kept (loaded()) but not run: any jump into a
// loaded block starts the liveloader.
//
// Threads: the transports' I/O threads, umockdev's worker and one thread of the chip's own
// (which carries out resets) run the parts; every public function may be called from any thread.
// The bus must outlive the chip.
#ifndef KORVEL_IMXROM_IMXCHIP_H
#define KORVEL_IMXROM_IMXCHIP_H

#include "Rom.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Network.h"
#include "UsbTransport.h"
#include "VirtualModule.h"

namespace imxrom {

class HidRom;
class SerialRom;

struct ChipConfig {
    Options rom;
    bool hid = true;        // the ROM on HID; otherwise on a pseudo-terminal
    std::string serialLink; // the UART's link (replaced if present); "" for none
    uint32_t serialNumber = 0x40F5849A;
    // Option 39 of the liveloader's system entity, subindex 0 first.
    std::vector<uint32_t> identifier = {0x0A1B2C3D, 0x4E5F6071, 0x00001060, 0x00000001};
    uint8_t model = 13;
    uint8_t address = 4;
    // The liveloader enumerates with the placeholder serial number; false: with the module's
    // own (a liveloader built for this module).
    bool placeholder = true;
    std::optional<vmod::Firmware> firmware; // reported after the REBOOT; none: unchanged
    vmod::UpgradeConfig upgrade;            // blockSize, restartMs, ... (not placeholderSerial)
};

enum class ChipState { Rom, Liveloader, Firmware };
const char* chipStateName(ChipState state);

class ImxChip {
  public:
    // Starts in its ROM. Throws std::runtime_error when a device or port cannot be made.
    ImxChip(vmod::UsbBus& bus, ChipConfig config = {});
    ~ImxChip();
    ImxChip(const ImxChip&) = delete;
    ImxChip& operator=(const ImxChip&) = delete;

    ChipState state() const;
    // Waits until the chip is in `state`; returns whether it got there within the time.
    bool waitFor(ChipState state, unsigned timeoutMs) const;

    // Runs `use` with the ROM of the current ROM state (fault switches, counters) while the
    // chip cannot change state; false (nothing run) when the chip is not in its ROM.
    bool withRom(const std::function<void(Rom&)>& use);
    // The ROM's port disappears now (unplugged); the chip stays without a ROM until reset().
    void vanishRom();
    // The path a host opens for the UART ROM (the link, else the slave); "" on HID.
    std::string serialPath() const;

    // The module (liveloader, then firmware): its device logic and link.
    vmod::Device& device() { return *device_; }
    vmod::Module& module() { return link_; }
    vmod::Network& network() { return network_; }

    // What the ROM was given before its last jump, and the counts of jumps and resets.
    Image loaded() const;
    unsigned jumps() const;
    unsigned resets() const;

  private:
    void startRom(); // under lock_
    void onJump(const Image& image);
    void onReset(); // from the device's reset hook
    void worker();
    void bringLiveloader();
    void backToRom();

    vmod::UsbBus& bus_;
    const ChipConfig config_;
    vmod::Module link_;
    vmod::Network network_;
    vmod::Device* const device_; // the network's router: the module itself

    // What the worker is asked to do. Its own lock, never held while calling anything: the
    // reset hook takes it under the device's lock.
    std::mutex signalLock_;
    std::condition_variable signal_;
    bool jumpPending_ = false;
    bool resetPending_ = false;
    bool stopping_ = false;

    mutable std::mutex lock_; // the state below; held while calling into the device
    mutable std::condition_variable changed_;
    ChipState state_ = ChipState::Rom;
    std::unique_ptr<HidRom> hidRom_;
    std::unique_ptr<SerialRom> serialRom_;
    std::unique_ptr<vmod::UsbTransport> usb_;
    // The liveloader after a reset: unplugged (every request fails) but left in the testbed
    // until the next jump, since a host may still be in the middle of a request to it.
    std::unique_ptr<vmod::UsbTransport> retired_;
    Image loaded_;
    unsigned jumps_ = 0;
    unsigned resets_ = 0;
    unsigned romGeneration_ = 0;
    std::thread worker_;
};

} // namespace imxrom

#endif
