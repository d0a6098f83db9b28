// A module restarts during an update: into its upgrade loader after LOAD, into its firmware after
// REBOOT, and, in recovery, from the liveloader into the firmware. Two steps serve every one of
// those restarts:
//
//   reconnectModule    finds the module again where it was reached and connects to it;
//   readBackFirmware  the proof of an update: waits for the module to restart into its new
//                        firmware, finds it again, and reads back its serial number, build and
//                        version.
//
// Where a module is looked for (ModuleRoute): only on the transport and at the address it was
// reached on. USB: by serial number, its own or the placeholder 0xDEADDEAD that a loader reports
// (the USB serial-number string); TCP/IP: the same address and port; behind a routing module:
// the same module address through the link to the router, which does not restart. A module is
// accepted under its own serial number or the placeholder; one that names another serial number
// at that place is not the module (TCP/IP and behind a router, where only its answer tells).
//
// Waiting: for a module to go, on the event itself: the engine announces a link that drops as
// soon as it sees it (aLink_AwaitStatusChange). For a module to come back, attempts at a short
// interval within the overall bound: a USB enumeration, a TCP connect, a serial-number request
// through the router answered within kProbeMs; nothing announces a module's return. The
// interval is kReconnectRetryMs, or four times what the last attempt took where that is more
// (a USB enumeration opens every device on the bus), up to kReconnectSlowRetryMs. Behind a
// router a module's going shows only as its silence, probed likewise. A stop request
// (StopRequest: Ctrl-C, SIGTERM) ends every wait within kStopLookMs with aErrCancel.
//
// The module object is the caller's, configured by the caller before (the updater gives every
// module object disableLinkSharing, so that no shared-device server is made); it may be connected
// or not (recovery hands over a fresh one).
//
// Threads: the caller's; the module object is used by no other thread meanwhile. Diagnostics go
// to the debug log under DEBUG_NetworkLink.
#ifndef KORVEL_MODULERESTART_H
#define KORVEL_MODULERESTART_H

#include <cstdint>

#include "Module.h"
#include "UpdaterDisplayInterface.h"
#include "aError.h"
#include "discover.h"

// How long a restart may keep a module away before it counts as not back.
constexpr uint32_t kReconnectBoundMs = 10000;
// How long the read-back waits for a module to come back with its new firmware, from the
// moment it was told to reboot.
constexpr uint32_t kReadBackBoundMs = 30000;
// How long a module told to reboot may keep its link before it counts as not restarting.
constexpr uint32_t kRestartBoundMs = 5000;
// Between two attempts to reach a module that is away: at least, and at most.
constexpr uint32_t kReconnectRetryMs = 10;
constexpr uint32_t kReconnectSlowRetryMs = 50;
// How often a wait for an event looks at the stop request (and turns the spinner).
constexpr uint32_t kStopLookMs = 50;
// The longest wait for a module's answer to one probe.
constexpr uint32_t kProbeMs = 200;

// Where a module was reached, and so where it is looked for after a restart.
struct ModuleRoute {
    uint32_t serial = 0;     // the module's own serial number (the placeholder: it has none)
    linkType type = INVALID; // the link: USB or TCPIP (the routing module's, behind one)
    uint32_t ipAddress = 0;  // TCPIP: IPv4 address (network byte order) and port of the link
    uint32_t ipPort = 0;
    uint32_t linkSerial = 0;   // USB behind a routing module: the router's serial number
    uint8_t moduleAddress = 0; // behind a routing module: the module's address there; 0 direct

    bool behindRouter() const { return moduleAddress != 0; }
    // A module attached directly by USB, known by its serial number only (recovery).
    static ModuleRoute Usb(uint32_t serial);
};

// The route of a connected module object: `serial` is the module's own serial number,
// `behindRouter` whether it was reached through a routing module (its module address is then
// the one the module object has). aErrNotFound when the module object has no link specifier;
// aErrMode for a transport other than USB and TCP/IP. *route is cleared first, filled on
// success.
aErr moduleRoute(Olvarin::Korvel::Module& module, uint32_t serial, bool behindRouter,
                 ModuleRoute* route);

// Waits up to boundMs for the module of `route` and connects `module` to it (a direct link that
// still runs counts as the module being there; a dropped one is let go first). The module
// object keeps its module address behind a router; directly it learns the address from the
// module. *reported (when given) is cleared first and set to the serial number the module came
// back under: its own, kPlaceholderSerial, or 0 when the module did not tell (a TCP/IP module
// that does not answer the serial-number request; the address and port are then taken as its).
//   aErrNone     connected
//   aErrTimeout  not back within boundMs; the module object is left disconnected (directly) or
//                on the router's link (behind a router)
//   aErrCancel   a stop was requested
//   aErrParam    a route without transport or serial number
aErr reconnectModule(Olvarin::Korvel::Module& module, const ModuleRoute& route, uint32_t boundMs,
                     uint32_t* reported = nullptr);

namespace restart {

// Waits up to boundMs for the link of `module`, a module reached directly, to drop (the module
// restarts), on the engine's announcement; the spinner "Verifying Update" turns meanwhile (the
// caller hides it).
//   aErrNone     the link dropped, or the module object holds no running link
//   aErrTimeout  the link is still up after boundMs
//   aErrCancel   a stop was requested
aErr awaitLinkDrop(UpdaterDisplayInterface& display, Olvarin::Korvel::Module& module,
                   uint32_t boundMs);

} // namespace restart

// What a module reports about itself.
struct ModuleIdentity {
    uint32_t serial = 0;
    uint32_t build = 0;
    uint32_t version = 0; // packed, as the system entity reports it (aVersion.h)
};

// The proof of an update, after the module was told to reboot into its new firmware (REBOOT of
// the upgrade protocol, or the LPC boot loader's start of the firmware).
//   waitForDrop    the module object is connected to the module, which must first be seen to
//                  go: its link drops (directly), or it stops answering (behind a router),
//                  within kRestartBoundMs. False where the restart cannot be seen (the module
//                  was reached by other means, as through a boot loader).
//   expectedBuild  the build of the image put in; 0 takes any build.
// Then it waits until kReadBackBoundMs after the call for the module to come back on its route
// (reconnectModule) and reads its serial number, build and version. It is confirmed when it
// came back under its own serial number with the expected build. The spinner "Verifying Update"
// turns while it waits for the restart. Shows one message: INFO "Module [%08X] now runs build %u
// (%s)" when confirmed, else the ERROR that says what went wrong:
//   "Module [%08X] did not restart after the update: its link stayed up"
//   "Module [%08X] did not come back after the update"
//   "Module [%08X] came back under serial number [%08X]"
//   "Module [%08X] now runs build %u (%s), not the new build %u"
//   "Module [%08X] came back but did not report its build (%d)"
// A stop request ends it without a message (the caller reports the interruption). *identity
// (when given) is cleared first and holds what the module reported. True only when confirmed;
// the module object is then connected to the module.
bool readBackFirmware(UpdaterDisplayInterface& display, Olvarin::Korvel::Module& module,
                      const ModuleRoute& route, uint32_t expectedBuild, bool waitForDrop,
                      ModuleIdentity* identity = nullptr);

#endif
