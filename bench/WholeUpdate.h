// The whole update as the Updater program runs it (-U over TCP/IP), split by phase: the program
// is started as a child process against a virtual module hosted in this process, and the phases
// are read off what the module does (its upgrade loader's phase, its restarts, the host's first
// packet after each), looked at every millisecond:
//
//   connect   program start -> INIT           process start, image, discovery, link, checks
//   loader    INIT -> LOAD                    the loader blocks and their sums
//   restart   LOAD -> first firmware PREPARE  the module away and its loader's start, the
//                                             host's reconnect and wait for the loader
//   firmware  PREPARE -> REBOOT               the firmware image
//   reboot    REBOOT -> host's first packet   the module away, the host's reconnect
//             after the module is back
//   verify    that packet -> program exit     the read-back, the record, the program's end
//
// Each phase has a floor: the module's own times (its restart times, and the loader's start
// after LOAD), the image bytes at the wire's limit (26 bytes per raw round trip), or none.
//
// Threads: runWholeUpdate runs on the caller's thread with a watcher thread of its own and the
// module's threads; it returns once the program ended (killed after kProgramBoundS).
#ifndef KORVEL_BENCH_WHOLEUPDATE_H
#define KORVEL_BENCH_WHOLEUPDATE_H

#include <cstdint>
#include <string>

namespace wholeupdate {

constexpr int kProgramBoundS = 120;

enum Phase { Connect, Loader, Restart, Firmware, Reboot, Verify, kPhases };
const char* phaseName(Phase phase);

struct Setup {
    std::string updater;   // the Updater program
    std::string address;   // where the module listens and answers discovery (IPv4)
    uint16_t port = 9000;  // its TCP port
    std::string image;     // a BIRD file for the module (build 1002, model "Korvel Hub 16")
    std::string workDir;   // the store and the program's output go below it
    bool byAddress = true; // -a ADDRESS:PORT names the module, else its serial number alone
};

struct Run {
    bool ok = false;           // exit status 0, every phase seen
    double phases[kPhases]{};  // seconds
    double whole = 0;          // program start to exit, seconds
    double updateTime = 0;     // the program's own "Update time"
    long peakRssKiB = 0;       // of the program (/usr/bin/time)
    double floorMs[kPhases]{}; // the module's own times; the transfer floors are the caller's
    std::string output;        // what the program printed, when it failed
};

// One update of a fresh module (it runs build 1001 and comes back with 1002).
Run runWholeUpdate(const Setup& setup);

} // namespace wholeupdate

#endif
