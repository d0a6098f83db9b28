// Virtual modules with upgrade loaders for the end-to-end tests of -U: one module (or a routing
// module with modules behind it) on one link, and what it is to report after an update.
#ifndef KORVEL_TEST_VIRTUALMODULES_H
#define KORVEL_TEST_VIRTUALMODULES_H

#include <string>

#include "Network.h"
#include "Upgrade.h"
#include "UpdateRig.h"
#include "VirtualModule.h"

constexpr uint8_t kLinkAddress = 4;
constexpr uint32_t kSettleMs = 15000; // only bounds a test that fails

inline vmod::Config linkConfig(uint32_t serial) {
    vmod::Config c;
    c.address = kLinkAddress;
    c.serialNumber = serial;
    c.heartbeatMs = 0;
    return c;
}

// A module reporting build 1001, version 2.9.4 (as the images here replace).
inline vmod::DeviceConfig deviceConfig(uint32_t serial, uint8_t address = kLinkAddress) {
    vmod::DeviceConfig d;
    d.address = address;
    d.serialNumber = serial;
    d.model = kModel;
    d.version = packedVersion("2.9.4");
    d.build = 1001;
    return d;
}

// The link module and the device logic behind it; the transport is the test's.
struct ModuleNetwork {
    explicit ModuleNetwork(uint32_t serial)
        : link(linkConfig(serial)), network(link, deviceConfig(serial)) {}

    // What every module here reports after its next update.
    void nextFirmware(const Image& image) {
        network.configureUpgrades([&](vmod::UpgradeConfig& c) {
            c.next = vmod::Firmware{image.build, packedVersion(image.version)};
        });
    }
    vmod::UpgradeLoader& loader(uint8_t address = kLinkAddress) {
        return network.device(address)->upgrade();
    }
    // Waits until the module at `address` runs its firmware again after an update.
    bool settled(uint8_t address = kLinkAddress) {
        return network.waitForPhase(address, vmod::Phase::Firmware, kSettleMs);
    }

    vmod::Module link;
    vmod::Network network;
};

#endif
