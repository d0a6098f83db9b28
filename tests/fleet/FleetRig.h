// Shared pieces of the tests of updates of several modules at once: virtual modules on an
// emulated USB bus, running the real build/Updater on them (with or without a terminal), and
// reading its board lines and summary rows.
#ifndef KORVEL_TEST_FLEETRIG_H
#define KORVEL_TEST_FLEETRIG_H

#include <cstdint>
#include <string>
#include <vector>

#include "Network.h"
#include "TestProcess.h"
#include "UpdateRig.h"
#include "Upgrade.h"
#include "UsbTransport.h"
#include "VirtualModule.h"

namespace fleet {

constexpr uint8_t kAddress = 4;
constexpr uint16_t kBlockSize = 1024; // the virtual loader's default

vmod::Config linkConfig(uint32_t serial);
vmod::DeviceConfig deviceConfig(uint32_t serial, uint32_t build, const std::string& version,
                                uint8_t address = kAddress);

// One virtual module (or routing module with modules behind it) on an emulated bus; after an
// update that wrote flash it reports the build and version of `next`.
struct UsbModule {
    UsbModule(vmod::UsbBus& bus, uint32_t serial, uint32_t build = 1001,
              const std::string& version = "2.9.4");
    void nextFirmware(const Image& image);
    vmod::UpgradeLoader& loader(uint8_t address = kAddress) {
        return network.device(address)->upgrade();
    }

    vmod::Module link;
    vmod::Network network;
    vmod::UsbTransport usb;
};

// A fault of the virtual module's loader ("[loader-|firmware-]STEP:ACTION[:NTH[:TIMES]]").
vmod::Fault fault(const std::string& text);

// build/Updater with the words, "-i store" and HOME in the store folder, standard output on a
// pseudo-terminal when `terminal`. Ends it after `seconds`.
ProcessResult runFleet(const TempDir& store, std::vector<std::string> words, bool terminal = false,
                       int seconds = 180);

// The lines of standard output that begin with the module's serial number: its board lines
// when standard output is not a terminal.
std::vector<std::string> boardLines(const std::string& out, uint32_t serial);

// The summary row of the module (after "Update summary:") without its time, as columns:
// model, transport, builds ("1001 -> 1002"), result; empty when there is none.
std::vector<std::string> summaryRow(const std::string& out, uint32_t serial);

// The board lines of a clean update from `before` to `after` when standard output is no
// terminal, as the module's part of the output shows them.
std::vector<std::string> cleanUpdateLines(uint32_t serial, uint32_t before, uint32_t after);

} // namespace fleet

#endif
