// Discovery and inventory: the modules on one transport (-D), the modules behind a routing
// module (-D -r, and the update through a router), and the report.
#include "UpdaterDiscovery.h"

#include <arpa/inet.h>
#include <cstdio>
#include <map>
#include <string>

#include "I2CClass.h"
#include "Log.h"
#include "StopRequest.h"
#include "SystemClass.h"
#include "Updater.h"
#include "aDefs.h"
#include "aTime.h"
#include "aVersion.h"

using Olvarin::Korvel::I2CClass;
using Olvarin::Korvel::Module;
using Olvarin::Korvel::SystemClass;
using Olvarin::Korvel::VeluneConfig;

namespace {

const auto kError = UpdaterDisplayInterface::ERROR;

// Discovery looks on this host only.
const uint32_t kThisHost = htonl(INADDR_LOOPBACK);
// A module object that learns its real address when it connects starts from this one.
constexpr uint8_t kPlaceholderAddress = 2;
// The I2C bus speed setting of the network scan, and the probe written to every address.
constexpr uint8_t kScanSpeed = 3;
constexpr uint8_t kFirstScanAddress = 2;
constexpr uint8_t kLastScanAddress = 252;
// The transport part of a specifier: everything after the six leading numbers.
constexpr size_t kTransportAt = 24;
static_assert(offsetof(linkSpec, transport) == kTransportAt, "transport part");
// How long -D goes on asking the modules it found. Each one is bounded (a connection that is
// not made within seconds, 1 s per request), but a network may name any number of them; those
// left when the time is up are listed as not asked.
constexpr uint64_t kQueryBudgetMs = 60000;

struct LinkTypeSearch {
    uint32_t serial;
    linkType type;
};

bool _matchSerial(const linkSpec* spec, bool* found, void* context) {
    auto* search = static_cast<LinkTypeSearch*>(context);
    *found = true;
    if (spec->serialNumber != search->serial)
        return true;
    search->type = spec->type;
    Log::log(DEBUG_NetworkLink, "NETWORK: Found device [%08X] via link type [%d]\n", search->serial,
             static_cast<int>(spec->type));
    return false;
}

// The specifier of the routing module with that serial number on `type`; false when there is
// none.
bool findRouter(linkType type, uint32_t routerSerial, linkSpec* router) {
    linkSpec* found = aDiscovery_FindModule(type, routerSerial, kThisHost);
    if (found == nullptr)
        return false;
    *router = *found;
    (void)aLinkSpec_Destroy(&found);
    return true;
}

// Connects to the routing module and has it route its network's traffic to this host; after a
// failure (shown, the link let go) false.
bool routeToHost(UpdaterDisplayInterface& display, Module& linkModule, const linkSpec& router,
                 SystemClass& routerSystem) {
    aErr e = linkModule.connectFromSpec(router);
    if (e != aErrNone) {
        display.message(kError, "Error %d on connectFromSpec", e);
        (void)linkModule.disconnect();
        return false;
    }
    e = routerSystem.init(&linkModule, 0);
    if (e == aErrNone)
        e = routerSystem.routeToMe(1);
    if (e != aErrNone) {
        display.message(kError, "Error %d on route to me", e);
        (void)linkModule.disconnect();
        return false;
    }
    return true;
}

// Where a network scan runs: the router's transport, serial number, address and specifier.
struct NetworkOrigin {
    linkType type;
    uint32_t routerSerial;
    uint8_t routerAddress;
    const linkSpec& router;
};

// What -D lists of a module behind the router: its serial number, build, version, addresses
// and model, and the router's transport as its own. The first failure read stays in info.error.
DeviceInfo describeBehindRouter(Module& target, SystemClass& system, uint32_t serial, uint8_t at,
                                const NetworkOrigin& origin) {
    DeviceInfo info;
    info.spec.type = origin.type;
    info.spec.serialNumber = serial;
    info.spec.router = origin.routerAddress;
    info.spec.routerSerialNumber = origin.routerSerial;
    memcpy(info.spec.transport, origin.router.transport, sizeof info.spec.transport);
    info.moduleAddress = at;
    info.build = readBuildNumber(target);
    info.error = readVersion(target, info);
    uint8_t model = 0;
    const aErr e = system.getModel(&model);
    if (e == aErrNone) {
        info.spec.model = model;
        info.modelName = aDefs_GetModelName(model);
    } else {
        info.error = e;
    }
    return info;
}

// The module at one address of the router's network, when something answers there and tells
// its serial number.
bool probeAddress(UpdaterDisplayInterface& display, Module& linkModule, I2CClass& bus, uint8_t at,
                  const NetworkOrigin& origin, DeviceInfo* info) {
    Log::log(DEBUG_Updater, "Searching Address 0x%02x\n", at);
    const uint8_t probe[2] = {0x00, 0x00};
    if (bus.write(at, sizeof probe, probe) != aErrNone)
        return false; // nothing answers there
    Log::log(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", at);
    Module target = Module::WithFixedAddress(at);
    (void)disableLinkSharing(target, display);
    if (target.connectThroughLinkModule(&linkModule) != aErrNone)
        return false;
    SystemClass system;
    uint32_t serial = 0;
    const bool told =
        system.init(&target, 0) == aErrNone && system.getSerialNumber(&serial) == aErrNone;
    if (told) {
        Log::log(DEBUG_Updater, "Got Serial [0x%08X]\n", serial);
        *info = describeBehindRouter(target, system, serial, at, origin);
    }
    (void)target.disconnect();
    return told;
}

// Every even address of the router's network but its own, in order.
void scanNetwork(UpdaterDisplayInterface& display, Module& linkModule, const NetworkOrigin& origin,
                 DeviceList* list) {
    I2CClass bus;
    (void)bus.init(&linkModule, 0);
    (void)bus.setSpeed(kScanSpeed);
    for (unsigned address = kFirstScanAddress; address <= kLastScanAddress; address += 2) {
        if (address == origin.routerAddress)
            continue;
        DeviceInfo info;
        if (probeAddress(display, linkModule, bus, static_cast<uint8_t>(address), origin, &info))
            list->push_back(info);
    }
}

} // namespace

aErr disableLinkSharing(Module& module, UpdaterDisplayInterface& display) {
    VeluneConfig config;
    config.enabled = 0;
    config.fallback = 0;
    config.localOnly = 1;
    config.port = 0;
    config.networkInterface = kThisHost;
    aErr e = module.setConfig(config);
    if (e != aErrNone)
        display.message(kError, "Failed to SET network configuration");
    return e;
}

uint32_t readBuildNumber(Module& module) {
    uint32_t build = 0;
    if (module.getBuild(&build) != aErrNone)
        return 0;
    return build;
}

aErr readVersion(Module& module, DeviceInfo& info) {
    SystemClass system;
    aErr e = system.init(&module, 0);
    if (e != aErrNone)
        return e;
    uint32_t version = 0;
    e = system.getVersion(&version);
    if (e != aErrNone)
        return e;
    info.major = aVersion_ParseMajor(version);
    info.minor = aVersion_ParseMinor(version);
    info.patch = aVersion_ParsePatch(version);
    uint8_t address = 0;
    e = system.getModule(&address);
    if (e != aErrNone)
        return e;
    info.spec.module = address;
    e = system.getRouter(&address);
    if (e != aErrNone)
        return e;
    info.spec.router = address;
    return aErrNone;
}

linkType discoverLinkType(uint32_t serial) {
    LinkTypeSearch search{serial, INVALID};
    (void)aDiscovery_EnumerateModules(USB, _matchSerial, &search, kThisHost);
    if (search.type == INVALID)
        (void)aDiscovery_EnumerateModules(TCPIP, _matchSerial, &search, kThisHost);
    return search.type;
}

bool addDiscoveredDevice(const linkSpec* spec, bool* found, void* list) {
    DeviceInfo info;
    info.spec = *spec;
    static_cast<DeviceList*>(list)->push_back(info);
    *found = true;
    return true;
}

DeviceList Updater::Discover_Devices(linkType type) {
    DeviceList list;
    const linkType all[] = {USB, TCPIP};
    for (linkType transport : all) {
        if (type != INVALID && type != transport)
            continue;
        (void)aDiscovery_EnumerateModulesUntil(transport, addDiscoveredDevice, &list, kThisHost,
                                               StopRequest::Requested);
    }
    const uint64_t deadline = aTime_GetMSTicks() + kQueryBudgetMs;
    for (DeviceInfo& info : list) {
        if (StopRequest::Requested())
            break;
        info.modelName = aDefs_GetModelName(info.spec.model);
        if (aTime_GetMSTicks() >= deadline) {
            info.error = aErrCancel;
            continue;
        }
        Module module(kPlaceholderAddress, 0);
        if (disableLinkSharing(module, _display) != aErrNone)
            continue;
        aErr e = module.connectFromSpec(info.spec);
        if (e != aErrNone) {
            info.error = e;
        } else {
            info.build = readBuildNumber(module);
            info.error = readVersion(module, info);
        }
        (void)module.disconnect();
    }
    return list;
}

DeviceList Updater::Discover_KorvelNetwork_Devices(uint32_t routerSerial, linkType type) {
    DeviceList list;
    if (type == INVALID)
        type = discoverLinkType(routerSerial);
    linkSpec router;
    if (!findRouter(type, routerSerial, &router))
        return list;
    Log::log(DEBUG_Updater, "Found Link Module\n");
    Module linkModule(kPlaceholderAddress, 0);
    if (disableLinkSharing(linkModule, _display) != aErrNone)
        return list;
    SystemClass routerSystem;
    if (!routeToHost(_display, linkModule, router, routerSystem))
        return list;
    const NetworkOrigin origin{type, routerSerial, linkModule.getModuleAddress(), router};
    scanNetwork(_display, linkModule, origin, &list);
    (void)routerSystem.routeToMe(0);
    (void)linkModule.disconnect();
    return list;
}
