// Several modules in one command: which of them run outdated firmware (Check_Modules), and
// updating many at once (Update_Modules), after one discovery that finds them (Select).
//
// Built on the one-module operations: every module gets an Updater of its own, whose display
// feeds the module's board line, and its own Update_Firmware, so its build choice, store lock,
// checks and record are those of -U for that module alone.
//
// Threads: each operation runs on the caller's thread and starts worker threads of its own
// (the caller works beside them), all joined before it returns. Modules on different links
// run at the same time, up to `jobs` at once; modules behind one routing module share its link
// and go one after another, the router itself after them. A module that fails, hangs until its
// own time-outs or goes away holds up only its own line of modules. The workers share the board
// (its lock), the store (a lock per module and folder), the device-link library (its link
// table), the update-server client (a handle per request), the debug log and the stop request
// (StopRequest: Ctrl-C ends every update at its next packet and the modules not started yet
// are not started).
//
// Failures never escape: every module ends with a record saying how it went.
#ifndef KORVEL_FLEET_H
#define KORVEL_FLEET_H

#include <cstdint>
#include <string>
#include <vector>

#include "DeviceInfo.h"
#include "FleetBoard.h"

// What the user asked for.
struct FleetRequest {
    std::vector<uint32_t> serials; // these modules, in this order; empty: every module found
    std::vector<uint32_t> routers; // routing modules whose networks are searched as well
    linkType transport = INVALID;  // USB or TCPIP only; INVALID: both
    std::string model;             // only this model (its name or number); empty: any
    uint32_t build = 0;            // -b for every module; 0: each module's own choice
    std::string birdFile;          // -f for every module; empty: from the store
    bool download = false;         // -G: download each module's build before its update
    bool override = false;         // -OVERRIDE
    unsigned jobs = 8;             // modules at once, at least 1
};

// One module that discovery found.
struct FleetModule {
    // How it is reached. moduleAddress != 0: behind the routing module
    // info.spec.routerSerialNumber, at that address of its network.
    DeviceInfo info;
    // The network scan read its build and version already.
    bool inspected = false;
};

// Which modules a run is about.
struct FleetSelection {
    std::vector<FleetModule> modules;
    std::vector<uint32_t> missing;       // named in the request but not found (or not of its kind)
    std::vector<uint32_t> emptyNetworks; // routers of the request with no module found behind
};

// Where one module stands against the update server.
enum class FleetStanding : uint8_t {
    Outdated = 0,          // the server's latest build differs from the one it runs
    UpToDate = 1,          // it runs the server's latest build
    NotOnServer = 2,       // the server answers but offers nothing for it
    ServerUnreachable = 3, // the server did not answer
    Unreadable = 4,        // the module did not tell its build
};
// "outdated", "up to date", "not on server", "unknown", "unknown".
const char* fleetStandingText(FleetStanding standing);

// One line of the check: a plain record for any printer.
struct FleetStatus {
    uint32_t serial = 0;
    std::string model;
    std::string transport;    // as in FleetRecord
    uint32_t build = 0;       // what it runs; 0 when it did not tell
    std::string version;      // "X.Y.Z"; empty when it did not tell
    uint32_t latestBuild = 0; // the server's latest; 0 when there is none
    std::string latestVersion;
    FleetStanding standing = FleetStanding::Unreadable;
    uint32_t error = 0; // aErr of reading the module, 0 when it answered
};

class Fleet {
  public:
    // Copies both texts; nothing else happens until an operation runs.
    Fleet(std::string serverUrl, std::string storeDirectory);

    // Discovery: the modules on the request's transports (USB and TCP/IP at the same time) and
    // on the networks of its routers, each serial number once (USB first, then TCP/IP, then
    // the networks), of the request's model; then the request's serial numbers among them (or
    // all). Blocks for the searches (TCP/IP: 2 s after the last reply at least).
    FleetSelection Select(const FleetRequest& request);

    // For every selected module: the build it runs (read now, or from the network scan) and
    // the latest build the server offers for it. The server is asked once whether it answers;
    // when it does not, every module is ServerUnreachable without further requests. Ends
    // within the server client's bounds however the server behaves: 30 s for that question,
    // then 30 s for the modules' questions, asked side by side.
    std::vector<FleetStatus> Check_Modules(const FleetSelection& selection, unsigned jobs);

    // Updates every selected module that does not already run the build it would get, and
    // puts a line for each on `board`; returns their records in selection order, then one
    // NotFound record for each missing serial number (their lines finished at once). A module's
    // build: -f's, else -b, else (after -G, the downloaded one, else) the choice -U makes: the
    // server's latest when the store holds it, the last download, the last transfer.
    std::vector<FleetRecord> Update_Modules(const FleetSelection& selection,
                                            const FleetRequest& request, FleetBoard& board);

  private:
    std::string _serverUrl;
    std::string _storeDirectory;
};

// "USB", "TCPIP", "USB via 0000AAAA" for a module behind a router reached over USB.
std::string fleetTransportText(const DeviceInfo& info);

#endif
