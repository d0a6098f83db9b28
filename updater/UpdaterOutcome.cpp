// What an update learns about the module it reaches, kept for the module's history.
#include <cstdio>

#include "Module.h"
#include "Updater.h"
#include "discover.h"

using Olvarin::Korvel::Module;

namespace {

// Describes how the module is reached: behind a router (its serial and the module's address), a
// TCP/IP address and port, USB, or "unknown" when the link specifier cannot be read or names
// another transport.
std::string transportOf(Module& module, uint32_t routerSerial) {
    char text[64];
    if (routerSerial != 0) {
        snprintf(text, sizeof text, "behind router %08X at address %u", routerSerial,
                 static_cast<unsigned>(module.getModuleAddress()));
        return text;
    }
    linkSpec spec{};
    if (module.getLinkSpecifier(&spec) != aErrNone)
        return "unknown";
    if (spec.type == TCPIP) {
        // The four bytes of ipAddress are printed in the order they lie in memory.
        const auto* ip = reinterpret_cast<const uint8_t*>(&spec.ip.ipAddress);
        snprintf(text, sizeof text, "TCPIP %u.%u.%u.%u:%u", ip[0], ip[1], ip[2], ip[3],
                 static_cast<unsigned>(spec.ip.ipPort));
        return text;
    }
    return spec.type == USB ? "USB" : "unknown";
}

} // namespace

void Updater::_noteConnection(Module& module, uint32_t routerSerial) {
    _outcome.transport = transportOf(module, routerSerial);
    uint32_t build = 0;
    // When getBuild fails, buildBefore keeps whatever value it had before.
    if (module.getBuild(&build) == aErrNone)
        _outcome.buildBefore = build;
}
