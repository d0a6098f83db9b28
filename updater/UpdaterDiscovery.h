// Helpers of discovery and inventory that the other operations of the Updater share, and the
// discovery report. All of them run on the caller's thread and block while they talk to
// modules (each request waits up to 1000 ms; TCP/IP enumeration at least 2 s).
#ifndef KORVEL_UPDATERDISCOVERY_H
#define KORVEL_UPDATERDISCOVERY_H

#include <cstdint>

#include "DeviceInfo.h"
#include "Module.h"
#include "UpdaterDisplayInterface.h"
#include "aError.h"

// Gives the module object the configuration without a shared-device server and without
// fallback between transports (loopback only, port 0), so this program owns the module's link.
// Apply before connecting: a connected link refuses it. On failure shows "Failed to SET
// network configuration" and returns the error.
aErr disableLinkSharing(Olvarin::Korvel::Module& module, UpdaterDisplayInterface& display);

// The module's build number (command 73, 0xFF); 0 after any failure.
uint32_t readBuildNumber(Olvarin::Korvel::Module& module);

// Fills info.major, minor, patch (from the system entity's packed version) and spec.module,
// spec.router; stops at the first failing request and returns its error.
aErr readVersion(Olvarin::Korvel::Module& module, DeviceInfo& info);

// The transport on which the module with that serial number is attached: USB first, then
// TCPIP; INVALID when neither finds it.
linkType discoverLinkType(uint32_t serial);

// Discovery callback: appends a DeviceInfo made from spec to the DeviceList at `list`.
bool addDiscoveredDevice(const linkSpec* spec, bool* found, void* list);

#endif
