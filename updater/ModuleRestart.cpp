#include "ModuleRestart.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "Log.h"
#include "StopRequest.h"
#include "SystemClass.h"
#include "aTime.h"
#include "aVersion.h"

using Olvarin::Korvel::Module;
using Olvarin::Korvel::SystemClass;

namespace {

typedef std::chrono::steady_clock Clock;

const auto kInfo = UpdaterDisplayInterface::INFO;
const auto kError = UpdaterDisplayInterface::ERROR;
const char* const kSpinnerLabel = "Verifying Update";
constexpr uint8_t kSerialOption = 9; // system entity
constexpr uint8_t kGetBit = 0x40;
constexpr uint8_t kRequestBit = 0x20;
constexpr uint8_t kErrorBit = 0x80;
constexpr uint8_t kStreamBit = 0x40;
constexpr uint8_t kSerialReplySize = 7; // command, option, index, 32-bit value
constexpr int kIdentityTries = 3;

uint32_t _msLeft(Clock::time_point deadline) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline)
        return 0;
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
}

// Sleeps before the next attempt, but not past the deadline: kReconnectRetryMs, or longer where
// an attempt costs more (USB enumerations open every device on the bus, one by one), so that
// attempts take at most a fifth of the time, up to kReconnectSlowRetryMs.
void pauseBeforeRetry(Clock::time_point deadline, Clock::duration attempt) {
    const uint32_t cost = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(attempt).count());
    const uint32_t pause = std::min(std::max(kReconnectRetryMs, 4 * cost), kReconnectSlowRetryMs);
    aTime_MSSleep(std::min(_msLeft(deadline), pause));
}

bool _accepted(const ModuleRoute& route, uint32_t serial) {
    return serial == route.serial || serial == kPlaceholderSerial;
}

// What one serial-number request to the module found.
enum class Probe { Silent, Unknown, Serial };

// Asks the module for its serial number and waits up to kProbeMs for the answer. Samples that
// the module streams meanwhile are passed over. Unknown: it answered with an error (it lacks the
// option), so only its presence is known.
Probe _probe_serial(Module& module, uint32_t* serial) {
    *serial = 0;
    SystemClass system;
    if (system.init(&module, 0) != aErrNone)
        return Probe::Silent;
    const uint8_t request[2] = {kSerialOption | kGetBit, kRequestBit};
    if (system.sendPacket(cmdSYSTEM, sizeof request, request) != aErrNone)
        return Probe::Silent;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kProbeMs);
    for (uint32_t left = kProbeMs; left > 0; left = _msLeft(deadline)) {
        const uint8_t match[2] = {cmdSYSTEM, kSerialOption};
        uint8_t reply[aPACKET_MAX_DATA];
        uint8_t length = sizeof match;
        if (system.receivePacket(match, &length, reply, left) != aErrNone)
            return Probe::Silent;
        if (length < 3 || (reply[2] & kStreamBit) != 0)
            continue; // a sample of the option, not the answer
        if ((reply[2] & kErrorBit) != 0 || length < kSerialReplySize)
            return Probe::Unknown;
        *serial = static_cast<uint32_t>(reply[3]) << 24 | static_cast<uint32_t>(reply[4]) << 16 |
                  static_cast<uint32_t>(reply[5]) << 8 | reply[6];
        return Probe::Serial;
    }
    return Probe::Silent;
}

struct UsbSearch {
    const ModuleRoute* route;
    linkSpec found;
    bool any;
};

// Keeps the module under its own serial number, else under the placeholder.
bool _take_usb(const linkSpec* spec, bool* found, void* context) {
    auto* search = static_cast<UsbSearch*>(context);
    if (!_accepted(*search->route, spec->serialNumber))
        return true;
    if (!search->any || spec->serialNumber == search->route->serial)
        memcpy(&search->found, spec, sizeof search->found);
    search->any = true;
    *found = true;
    return spec->serialNumber != search->route->serial;
}

// The link specifier the module was reached by (the router's, behind one).
linkSpec _link_spec(const ModuleRoute& route) {
    linkSpec spec;
    memset(&spec, 0, sizeof spec);
    spec.type = route.type;
    spec.serialNumber = route.type == USB ? route.linkSerial : route.serial;
    if (route.type == TCPIP) {
        spec.ip.ipAddress = route.ipAddress;
        spec.ip.ipPort = route.ipPort;
    } else {
        spec.usbSerialNumber = spec.serialNumber;
    }
    return spec;
}

// One attempt to reach a module attached directly. True when connected to it.
bool _try_direct(Module& module, const ModuleRoute& route, uint32_t* reported) {
    linkSpec spec = _link_spec(route);
    if (route.type == USB) {
        UsbSearch search{&route, {}, false};
        (void)aDiscovery_EnumerateModules(USB, _take_usb, &search, 0);
        if (!search.any)
            return false;
        spec = search.found;
    }
    if (module.connectFromSpec(spec) != aErrNone) {
        (void)module.disconnect();
        return false;
    }
    if (route.type == USB) {
        *reported = spec.serialNumber;
        return true;
    }
    // Over TCP/IP only the module's answer tells who listens at that address.
    uint32_t serial = 0;
    if (_probe_serial(module, &serial) == Probe::Serial) {
        if (!_accepted(route, serial)) {
            Log::log(DEBUG_NetworkLink, "RESTART: [%08X] answers at the address of [%08X]\n",
                     serial, route.serial);
            (void)module.disconnect();
            return false;
        }
        *reported = serial;
    }
    return true;
}

// One attempt to reach a module behind a routing module: the router's link (made again when it
// dropped), then the module's answer through it.
bool _try_behind_router(Module& module, const ModuleRoute& route, uint32_t* reported) {
    if (!module.isConnected()) {
        (void)module.disconnect();
        module.setNetworkingMode(false);
        module.setModuleAddress(route.moduleAddress);
        if (module.connectFromSpec(_link_spec(route)) != aErrNone) {
            (void)module.disconnect();
            return false;
        }
    }
    uint32_t serial = 0;
    switch (_probe_serial(module, &serial)) {
    case Probe::Silent:
        return false;
    case Probe::Unknown:
        return true;
    case Probe::Serial:
        if (!_accepted(route, serial))
            return false;
        *reported = serial;
        return true;
    }
    return false;
}

// Whether a module behind a router still answers. Answers go nowhere but to their request on a
// running link, so one that does not come is a module that went.
bool _answers_behind_router(Module& module) {
    uint32_t serial = 0;
    return _probe_serial(module, &serial) != Probe::Silent;
}

enum class Drop { Seen, Stayed, Stopped };

// Waits until a module behind a router stops answering: nothing else shows that it went.
Drop awaitSilence(UpdaterDisplayInterface& display, Module& module) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kRestartBoundMs);
    for (;;) {
        if (StopRequest::Requested())
            return Drop::Stopped;
        const Clock::time_point start = Clock::now();
        if (!_answers_behind_router(module))
            return Drop::Seen;
        if (_msLeft(deadline) == 0)
            return Drop::Stayed;
        display.update_spinner(true, kSpinnerLabel);
        pauseBeforeRetry(deadline, Clock::now() - start);
    }
}

// Waits until the module is seen to go: its link drops, or behind a router it stops answering.
Drop awaitDrop(UpdaterDisplayInterface& display, Module& module, const ModuleRoute& route) {
    if (route.behindRouter())
        return awaitSilence(display, module);
    switch (restart::awaitLinkDrop(display, module, kRestartBoundMs)) {
    case aErrNone:
        return Drop::Seen;
    case aErrCancel:
        return Drop::Stopped;
    default:
        return Drop::Stayed;
    }
}

// The module's serial number (when not known yet), build and version; the first failure.
aErr _read_identity(Module& module, ModuleIdentity* identity) {
    SystemClass system;
    aErr e = system.init(&module, 0);
    if (e == aErrNone && identity->serial == 0)
        e = system.getSerialNumber(&identity->serial);
    if (e == aErrNone)
        e = module.getBuild(&identity->build);
    if (e == aErrNone)
        e = system.getVersion(&identity->version);
    return e;
}

enum class ReadBack { Reported, Stopped, Stayed, NotBack, Unreadable };

// The restart and the return of the module, and what it reports then (*e: why it did not).
ReadBack _await_new_firmware(UpdaterDisplayInterface& display, Module& module,
                             const ModuleRoute& route, bool waitForDrop, ModuleIdentity* reported,
                             aErr* e) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kReadBackBoundMs);
    if (waitForDrop) {
        const Drop drop = awaitDrop(display, module, route);
        if (drop != Drop::Seen)
            return drop == Drop::Stopped ? ReadBack::Stopped : ReadBack::Stayed;
    }
    // A dropped link has nothing more to give: the module is looked for anew.
    if (!route.behindRouter())
        (void)module.disconnect();
    *e = reconnectModule(module, route, _msLeft(deadline), &reported->serial);
    if (*e == aErrCancel)
        return ReadBack::Stopped;
    if (*e != aErrNone)
        return ReadBack::NotBack;
    for (int attempt = 0; attempt < kIdentityTries; ++attempt) {
        if (StopRequest::Requested())
            return ReadBack::Stopped;
        *e = _read_identity(module, reported);
        if (*e == aErrNone)
            return ReadBack::Reported;
    }
    return ReadBack::Unreadable;
}

std::string _version_text(uint32_t version) {
    char text[32];
    (void)aVersion_ParseString(version, text, sizeof text);
    return text;
}

} // namespace

aErr restart::awaitLinkDrop(UpdaterDisplayInterface& display, Module& module, uint32_t boundMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(boundMs);
    Olvarin::Korvel::Link* link = module.getLink();
    for (;;) {
        if (StopRequest::Requested())
            return aErrCancel;
        if (link == nullptr || !link->isConnected())
            return aErrNone;
        const uint32_t left = _msLeft(deadline);
        if (left == 0)
            return aErrTimeout;
        display.update_spinner(true, kSpinnerLabel);
        (void)link->awaitStatusChange(linkStatusRunning, left < kStopLookMs ? left : kStopLookMs);
    }
}

ModuleRoute ModuleRoute::Usb(uint32_t serial) {
    ModuleRoute route;
    route.serial = serial;
    route.type = USB;
    return route;
}

aErr moduleRoute(Module& module, uint32_t serial, bool behindRouter, ModuleRoute* route) {
    *route = ModuleRoute();
    linkSpec spec;
    aErr e = module.getLinkSpecifier(&spec);
    if (e != aErrNone)
        return e == aErrNotReady ? aErrNotFound : e;
    if (spec.type != USB && spec.type != TCPIP)
        return aErrMode;
    route->serial = serial;
    route->type = spec.type;
    if (spec.type == TCPIP) {
        route->ipAddress = spec.ip.ipAddress;
        route->ipPort = spec.ip.ipPort;
    }
    if (behindRouter) {
        route->linkSerial = spec.serialNumber;
        route->moduleAddress = module.getModuleAddress();
    }
    return aErrNone;
}

namespace {

// One attempt to reach the module again: a direct link is opened anew, a module behind a
// router is asked for through the router's link.
bool tryOnce(Module& module, const ModuleRoute& route, uint32_t* serial) {
    if (route.behindRouter())
        return _try_behind_router(module, route, serial);
    (void)module.disconnect();
    return _try_direct(module, route, serial);
}

} // namespace

aErr reconnectModule(Module& module, const ModuleRoute& route, uint32_t boundMs,
                     uint32_t* reported) {
    uint32_t serial = 0;
    if (reported != nullptr)
        *reported = 0;
    if (route.serial == 0 || (route.type != USB && route.type != TCPIP))
        return aErrParam;
    if (!route.behindRouter() && module.isConnected())
        return aErrNone;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(boundMs);
    for (unsigned attempt = 1;; ++attempt) {
        if (StopRequest::Requested())
            return aErrCancel;
        const Clock::time_point start = Clock::now();
        if (tryOnce(module, route, &serial)) {
            Log::log(DEBUG_NetworkLink, "RESTART: [%08X] back as [%08X] after %u attempts\n",
                     route.serial, serial, attempt);
            if (reported != nullptr)
                *reported = serial;
            return aErrNone;
        }
        if (_msLeft(deadline) == 0) {
            Log::log(DEBUG_NetworkLink, "RESTART: [%08X] not back after %u attempts\n",
                     route.serial, attempt);
            if (!route.behindRouter())
                (void)module.disconnect();
            return aErrTimeout;
        }
        pauseBeforeRetry(deadline, Clock::now() - start);
    }
}

bool readBackFirmware(UpdaterDisplayInterface& display, Module& module, const ModuleRoute& route,
                      uint32_t expectedBuild, bool waitForDrop, ModuleIdentity* identity) {
    ModuleIdentity reported;
    aErr e = aErrNone;
    const ReadBack outcome =
        _await_new_firmware(display, module, route, waitForDrop, &reported, &e);
    display.update_spinner(false, kSpinnerLabel);
    if (identity != nullptr)
        *identity = reported;
    const std::string version = _version_text(reported.version);
    switch (outcome) {
    case ReadBack::Stopped:
        return false;
    case ReadBack::Stayed:
        display.message(kError,
                        "Module [%08X] did not restart after the update: its link stayed up",
                        route.serial);
        return false;
    case ReadBack::NotBack:
        display.message(kError, "Module [%08X] did not come back after the update", route.serial);
        return false;
    case ReadBack::Unreadable:
        display.message(kError, "Module [%08X] came back but did not report its build (%d)",
                        route.serial, static_cast<int>(e));
        return false;
    case ReadBack::Reported:
        break;
    }
    if (reported.serial != route.serial) {
        display.message(kError, "Module [%08X] came back under serial number [%08X]", route.serial,
                        reported.serial);
        return false;
    }
    if (expectedBuild != 0 && reported.build != expectedBuild) {
        display.message(kError, "Module [%08X] now runs build %u (%s), not the new build %u",
                        route.serial, reported.build, version.c_str(), expectedBuild);
        return false;
    }
    display.message(kInfo, "Module [%08X] now runs build %u (%s)", route.serial, reported.build,
                    version.c_str());
    return true;
}
