#include "UpdaterReports.h"

#include <cstdio>
#include <map>
#include <string>

#include "aDefs.h"

namespace {

const auto kInfo = UpdaterDisplayInterface::INFO;

// "[192.0.2.2]": the address a TCP/IP module answered from.
std::string _address_text(const linkSpec& spec) {
    const auto* ip = reinterpret_cast<const uint8_t*>(&spec.ip.ipAddress);
    char text[32];
    snprintf(text, sizeof text, "[%d.%d.%d.%d]", ip[0], ip[1], ip[2], ip[3]);
    return text;
}

// What -U needs to choose one of the listed modules that report `serial`: modules on TCP/IP
// are told apart by their address; others cannot be.
const char* _shared_serial_advice(const DeviceList& list, uint32_t serial) {
    for (const DeviceInfo& info : list)
        if (info.spec.serialNumber == serial && (info.spec.type != TCPIP || info.moduleAddress))
            return "-U cannot tell them apart";
    return "-U needs -a with the address of one";
}

// One line per serial number that more than one listed module reports: -U cannot choose
// between them by the serial number alone.
void _display_shared_serials(UpdaterDisplayInterface& display, const DeviceList& list) {
    std::map<uint32_t, int> modules;
    for (const DeviceInfo& info : list)
        ++modules[info.spec.serialNumber];
    for (const auto& [serial, count] : modules) {
        if (count < 2)
            continue;
        display.message(kInfo, "    %d modules report serial number %08X: %s", count, serial,
                        _shared_serial_advice(list, serial));
    }
}

const char* _typeName(linkType type) {
    switch (type) {
    case USB:
        return "USB";
    case TCPIP:
        return "TCPIP";
    default:
        return "Unknown";
    }
}

} // namespace

void displayDeviceList(UpdaterDisplayInterface& display, const DeviceList& list, linkType type) {
    display.message(kInfo, "Discovered Devices: (%s)", _typeName(type));
    if (list.empty()) {
        display.message(kInfo, "    No devices found.");
        return;
    }
    if (type == USB)
        display.message(kInfo,
                        "    Device    Module   Router  Model          Firmware Version (Build)");
    else
        display.message(kInfo, "    Device    Module   Router  Model          Firmware Version "
                               "(Build)   [IP address]");
    for (const DeviceInfo& info : list) {
        const linkSpec& s = info.spec;
        // The model name is looked up again: a network scan may have changed spec.model.
        const char* model = aDefs_GetModelName(s.model);
        // A TCP/IP row shows what was read even when a later request failed; a module nothing
        // was read from gets an error as a USB row does, never a made-up 0.0.0 (0).
        const bool nothingRead = info.error != 0 && info.build == 0;
        const std::string address = s.type == TCPIP ? " " + _address_text(s) : "";
        if (info.error == aErrCancel) {
            display.message(kInfo, "    %08X  [Not asked: discovery ran out of time]%s",
                            s.serialNumber, address.c_str());
        } else if (s.type == TCPIP && !nothingRead) {
            display.message(kInfo, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%u)%s",
                            s.serialNumber, s.module, s.router, model, info.major, info.minor,
                            info.patch, info.build, address.c_str());
        } else if (info.error != 0) {
            display.message(kInfo,
                            "    %08X  [Error (%d): Is someone else connected to this device?]%s",
                            s.serialNumber, static_cast<int>(info.error), address.c_str());
        } else {
            display.message(kInfo, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%u)",
                            s.serialNumber, s.module, s.router, model, info.major, info.minor,
                            info.patch, info.build);
        }
    }
    _display_shared_serials(display, list);
}

void displayBuilds(UpdaterDisplayInterface& display, const BuildList& builds, uint32_t serial) {
    if (builds.empty()) {
        display.message(UpdaterDisplayInterface::INFO, "No builds found for device [%08X]", serial);
        return;
    }
    display.message(UpdaterDisplayInterface::INFO, "Build List for device [%08X]:\n", serial);
    display.message(UpdaterDisplayInterface::INFO, "%-15.15s\t%-15.15s", "Build", "Version");
    for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds))
        display.message(UpdaterDisplayInterface::INFO, "%-15.15s\t%-15.15s", build.c_str(),
                        version.c_str());
}

void displayJwt(UpdaterDisplayInterface& display, const std::string& token) {
    display.message(UpdaterDisplayInterface::INFO, "%s", token.c_str());
}

void displayFingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint) {
    const uint32_t* w = fingerprint.words;
    display.message(UpdaterDisplayInterface::INFO, "[ %08X %08X %08X %08X ]", w[0], w[1], w[2],
                    w[3]);
}
