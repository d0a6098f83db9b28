// The upgrade loader of one virtual module: command 95 (upgrade) as a module answers it.
//
// Requests and replies (data bytes; numbers big-endian):
//   95 0                      INIT      -> 95 0 load-base(4)
//   95 1 bytes(1..26)         DATA      -> 95 1 count accepted
//   95 2                      LOAD      -> 95 2 (when, see LoadStart), then a restart
//   95 3 flags address(4)     PREPARE   -> 95 7 status block-size(2)
//   95 4                      SUM       -> 95 7 status byte-sum(4)
//   95 5 length(2)            WRITE     -> 95 7 status
//   95 6                      REBOOT    -> no reply; a restart into the new firmware
// Status 0 is success, anything else a refusal. Unknown sub-commands get 95 7 with a refusal.
//
// Phases: the module runs its firmware (Firmware); INIT starts the loader transfer
// (LoaderTransfer): PREPARE names a loader block, DATA fills it (no WRITE), SUM checks it; LOAD
// restarts the module into the loader (Loader): PREPARE names a firmware block at a load
// address and erases what flash held for it, DATA fills a piece of at most the block size, SUM
// checks the piece, WRITE commits it to flash at the block's next offset; REBOOT restarts the
// module into the firmware it holds now. While a restart is under way the phase is Restarting.
//
// The sum a SUM reports covers the bytes accepted since the previous PREPARE, SUM or WRITE.
// A DATA acknowledgement with a count other than the chunk's means the chunk was not taken.
//
// UpgradeLoader is the state machine only: handle() says what the module sends back and which
// link effect follows (a restart, a link drop); Network (Network.h) carries the effects out.
//
// Threads: every public function may be called from any thread (one lock per loader).
#ifndef KORVEL_VM_UPGRADE_H
#define KORVEL_VM_UPGRADE_H

#include <cstddef>
#include <cstdint>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vmod {

constexpr uint8_t kUpgradeCommand = 95;
constexpr uint32_t kPlaceholderSerial = 0xDEADDEAD;

namespace upgrade {
constexpr uint8_t Init = 0;
constexpr uint8_t Data = 1;
constexpr uint8_t Load = 2;
constexpr uint8_t Prepare = 3;
constexpr uint8_t Sum = 4;
constexpr uint8_t Write = 5;
constexpr uint8_t Reboot = 6;
constexpr uint8_t Status = 7;
constexpr size_t kMaxChunk = 26;
// Refusal codes in status replies.
constexpr uint8_t RefusedPhase = 1;  // the request does not belong to the current phase
constexpr uint8_t RefusedFormat = 2; // wrong request length or contents
constexpr uint8_t RefusedLength = 3; // WRITE length differs from the bytes received
constexpr uint8_t RefusedFault = 4;  // a fault switch refused it
} // namespace upgrade

enum class Phase { Firmware, LoaderTransfer, Loader, Restarting };
const char* phaseName(Phase phase);

// What happens after LOAD. The default, Announce, is what the host's reconnect expects of a
// module whose loader restarts it: no reply before the restart, 95 2 once the host is back.
enum class LoadStart {
    Announce, // restart at once, no reply; 95 2 after the host's link is up again
    Reply,    // 95 2 at once, then restart
    Silent,   // restart at once and never reply
    Stay,     // 95 2 at once; the loader runs without a restart (no link drop)
};

// How a link drop looks to the host over TCP: a reset (a restarting module) or an orderly
// close. The other transports have one way each (README).
enum class DropKind { Reset, Close };

// A firmware identity: build number and packed version.
struct Firmware {
    uint32_t build = 0;
    uint32_t version = 0;
};

// The packed version number of major.minor.patch as modules report it (the current layout from
// 2.15 on, the legacy layout below).
uint32_t packVersion(uint8_t major, uint8_t minor, uint8_t patch);
// "2.10.1" -> packed; false for text that is not three dotted numbers.
bool parseVersion(const std::string& text, uint32_t& version);

// Steps a fault can be put on, and what it does there.
enum class Step { Init, Prepare, Data, Sum, Write, Load, Reboot };
enum class Action {
    Drop,       // the request is lost and the link drops (a reset over TCP); back after the
                // restart time with the state kept. A module behind a router leaves the bus.
    Close,      // LOAD, REBOOT: the restart drops the link by an orderly TCP close; elsewhere
                // as Drop, by an orderly close
    Silence,    // the request is lost; no answer, the link stays
    WrongCount, // DATA: the chunk is not taken and the count is off by one
    BadSum,     // SUM: the sum is off by one
    Refuse,     // PREPARE, SUM, WRITE: a refusal status (RefusedFault)
    NoDrop,     // LOAD: 95 2 and no restart; REBOOT: no restart at all, the link stays
};
// Which phase a fault counts requests in (PREPARE, DATA and SUM come in both).
enum class FaultPhase { Any, LoaderTransfer, Loader };

struct Fault {
    Step step = Step::Data;
    Action action = Action::Drop;
    FaultPhase phase = FaultPhase::Any;
    unsigned nth = 1;   // the nth matching request (from 1) is the first one hit
    unsigned times = 1; // how many matching requests in a row are hit; 0: every one from nth on
};

// "[loader-|firmware-]STEP:ACTION[:NTH[:TIMES]]", for example "firmware-data:wrong-count:3",
// "reboot:no-drop", "write:refuse:1:0". Steps: init prepare data sum write load reboot; actions:
// drop close silence wrong-count bad-sum refuse no-drop. Returns false (and an explanation)
// for text that is not one, or an action that does not apply to the step.
bool parseFault(const std::string& text, Fault& fault, std::string* why = nullptr);
std::string faultText(const Fault& fault);

struct UpgradeConfig {
    uint32_t loadBase = 0x20000000;
    uint16_t blockSize = 1024; // offered by PREPARE in the loader
    uint32_t restartMs = 300;  // how long a restart (or a dropped link) keeps the module away
    // How long the restart after LOAD / after REBOOT keeps it away, when not restartMs.
    std::optional<uint32_t> loadRestartMs, rebootRestartMs;
    uint32_t announceMs = 300;  // LoadStart::Announce: after the host's link is up again
    uint32_t rebootDelayMs = 0; // from REBOOT to the restart
    LoadStart loadStart = LoadStart::Announce;
    bool placeholderSerial = false; // the loader comes back as 0xDEADDEAD
    // What the module reports after REBOOT once it wrote flash; without one it keeps its build
    // and version.
    std::optional<Firmware> next;
    size_t maxLoaderBytes = 1u << 20; // a loader block larger than this is not taken
};

// One entry of the upgrade trace, oldest first.
struct TraceEntry {
    enum class Kind { Request, Reply, Restart, Drop } kind = Kind::Request;
    std::vector<uint8_t> data;     // packet data bytes (Request, Reply)
    Phase phase = Phase::Firmware; // the phase when it happened
};

class UpgradeLoader {
  public:
    using Packet = std::vector<uint8_t>;

    // What handle() asks the network to do after sending the replies.
    struct Outcome {
        enum class Effect {
            None,
            Restart, // restart into the phase that phase() now names (Loader or Firmware)
            Drop,    // drop the link and come back with the state kept
        } effect = Effect::None;
        DropKind how = DropKind::Reset;
        bool announce = false; // send 95 2 once the host's link is up again
        uint32_t delayMs = 0;  // before the module goes away
        std::vector<Packet> replies;
    };

    UpgradeLoader(uint32_t serialNumber, Firmware running, UpgradeConfig config = {});
    UpgradeLoader(const UpgradeLoader&) = delete;
    UpgradeLoader& operator=(const UpgradeLoader&) = delete;

    // One request (data bytes, command byte first). Requests that are not command 95 are
    // ignored (no replies, no effect).
    Outcome handle(const Packet& request);

    // The module is its loader from the start, as a recovery liveloader that a boot ROM ran:
    // phase Loader, reporting the placeholder serial number when the configuration asks for
    // it, and a REBOOT that wrote flash brings up the configured next firmware. Call before
    // the module is on a link.
    void startInLoader();

    // ---- Restarts, driven by the network ----
    // The module went away (Restart or Drop effect) / came back. Coming back from a restart
    // into the firmware applies the new identity; into the loader, the placeholder serial
    // number where asked.
    void wentDown();
    void cameBack();
    bool down() const;
    // How long the module stays away now: the restart under way (after LOAD or REBOOT), else
    // a dropped link (restartMs).
    uint32_t awayMs() const;
    // The loader announces itself (LoadStart::Announce): whether it still should (it runs the
    // loader and is up), and the reply is traced.
    bool announce();

    // ---- Configuration and faults ----
    UpgradeConfig config() const;
    void setConfig(const UpgradeConfig& config);
    void addFault(const Fault& fault);
    void clearFaults();

    // ---- State ----
    Phase phase() const;
    uint32_t serialNumber() const; // as the module reports it now (the placeholder in the loader)
    Firmware firmware() const;     // the build and version it reports now
    // The flash: one byte string per load address of a firmware block, as committed.
    std::map<uint32_t, std::vector<uint8_t>> flash() const;
    std::vector<uint8_t> flash(uint32_t address) const;
    // The loader blocks received, per load address (the loader's memory: gone once the module
    // reboots into its firmware).
    std::map<uint32_t, std::vector<uint8_t>> loaderMemory() const;
    std::vector<TraceEntry> trace() const;
    // The requests of the trace alone (data bytes), oldest first.
    std::vector<Packet> requests() const;
    // The data requests the loader took (the firmware image's transfer) as the module saw them:
    // the time from the first to the last, and the image bytes of all but the first, so that
    // bytes / seconds is the rate of the transfer alone. Zeroes before two.
    struct DataSpan {
        double seconds = 0;
        uint64_t bytes = 0;
    };
    DataSpan loaderDataSpan() const;
    void clearTrace();
    unsigned restarts() const; // restarts completed (LOAD and REBOOT)

  private:
    bool faultHits(Step step, Action& action);
    void reply(Outcome& out, Packet p);
    void status(Outcome& out, uint8_t code);
    // The steps of handle(), lock_ held. _actOnFault: true when the fault's action is all the
    // request gets, false when the step goes on.
    void _noteLoaderData(const Packet& r);
    bool _actOnFault(Step step, Action action, const Packet& r, Outcome& out);
    bool _dropFor(Step step, Action action, Outcome& out);
    void _refuse(Step step, Outcome& out);
    void _stayUp(Step step, Outcome& out);
    void _handleStep(Step step, const Packet& r, Outcome& out);
    void _stepInit(const Packet& r, Outcome& out);
    void _stepPrepare(const Packet& r, Outcome& out);
    // Where a DATA request's n bytes go (the loader block or the firmware piece), or null when
    // they are refused.
    std::vector<uint8_t>* _dataTarget(size_t n);
    void _stepData(const Packet& r, Outcome& out);
    void _stepSum(const Packet& r, Outcome& out);
    void _stepWrite(const Packet& r, Outcome& out);
    void _stepLoad(const Packet& r, Outcome& out);
    void restartInto(Phase target, Outcome& out);

    mutable std::mutex lock_;
    const uint32_t serial_;
    UpgradeConfig config_;
    Phase phase_ = Phase::Firmware;
    Phase target_ = Phase::Firmware; // where a restart under way leads
    bool down_ = false;
    bool restarting_ = false;
    Firmware running_;
    bool wroteFlash_ = false; // flash committed since the loader started
    bool placeholder_ = false;
    bool loaderRunning_ = false; // INIT came while the loader ran: LOAD needs no restart
    bool prepared_ = false;
    uint32_t address_ = 0;
    std::vector<uint8_t> piece_; // Loader: bytes of the piece not yet written
    uint32_t sum_ = 0;
    std::map<uint32_t, std::vector<uint8_t>> flash_;
    std::map<uint32_t, std::vector<uint8_t>> loader_;
    struct Armed {
        Fault fault;
        unsigned seen = 0;
        unsigned hit = 0;
    };
    std::vector<Armed> faults_;
    std::vector<TraceEntry> trace_;
    std::chrono::steady_clock::time_point firstData_, lastData_; // in the loader
    uint64_t dataCount_ = 0, dataBytes_ = 0;                     // dataBytes_: all but the first
    unsigned restarts_ = 0;
};

} // namespace vmod

#endif
