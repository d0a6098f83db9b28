/*
 * Simulates a module's upgrade loader, and parses fault specifications and version texts.
 * UpgradeLoader::handle, under lock_, traces each request, maps its second byte to a Step, lets an
 * armed fault take over, and otherwise runs the step. Steps update phase_, the prepared address,
 * the running byte sum, the pending piece and the loader and flash memories. Steps that restart
 * only mark restarting_ and report Effect::Restart. The phase changes later, in cameBack after
 * wentDown, and that is also where a completed flash write installs config_.next. Every reply is
 * traced too, and the getters return copies taken under the lock.
 */
#include "Upgrade.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>

namespace vmod {

namespace {

// Full request lengths, counting the command and step bytes. PREPARE carries its block address in
// bytes 3 to 6, and WRITE carries a 16-bit length in bytes 2 and 3.
constexpr size_t kInitLength = 2;
constexpr size_t kPrepareLength = 7;
constexpr size_t kWriteLength = 4;

// Appends the value big-endian: 0x12345678 becomes 12 34 56 78. getU32 reads it back the same way.
void putU32(std::vector<uint8_t>& p, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        p.push_back(static_cast<uint8_t>(v >> shift));
}

uint32_t getU32(const uint8_t* b) {
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
           static_cast<uint32_t>(b[2]) << 8 | b[3];
}

struct Named {
    const char* name;
    int value;
};

constexpr Named kSteps[] = {
    {"init", static_cast<int>(Step::Init)},    {"prepare", static_cast<int>(Step::Prepare)},
    {"data", static_cast<int>(Step::Data)},    {"sum", static_cast<int>(Step::Sum)},
    {"write", static_cast<int>(Step::Write)},  {"load", static_cast<int>(Step::Load)},
    {"reboot", static_cast<int>(Step::Reboot)}};

constexpr Named kActions[] = {{"drop", static_cast<int>(Action::Drop)},
                              {"close", static_cast<int>(Action::Close)},
                              {"silence", static_cast<int>(Action::Silence)},
                              {"wrong-count", static_cast<int>(Action::WrongCount)},
                              {"bad-sum", static_cast<int>(Action::BadSum)},
                              {"refuse", static_cast<int>(Action::Refuse)},
                              {"no-drop", static_cast<int>(Action::NoDrop)}};

// Needs an exact, case-sensitive match. On failure value is left unchanged.
template <size_t N> bool lookUp(const Named (&table)[N], const std::string& name, int& value) {
    for (const Named& n : table) {
        if (name == n.name) {
            value = n.value;
            return true;
        }
    }
    return false;
}

template <size_t N> const char* nameOf(const Named (&table)[N], int value) {
    for (const Named& n : table) {
        if (n.value == value)
            return n.name;
    }
    return "?";
}

// Drop, Close and Silence fit every step. The other actions fit only steps whose reply they can
// alter: WrongCount fits DATA acknowledgements, BadSum the SUM reply, Refuse the three steps with
// a status reply, and NoDrop the two steps that restart.
bool applies(Step step, Action action) {
    switch (action) {
    case Action::Drop:
    case Action::Close:
    case Action::Silence:
        return true;
    case Action::WrongCount:
        return step == Step::Data;
    case Action::BadSum:
        return step == Step::Sum;
    case Action::Refuse:
        return step == Step::Prepare || step == Step::Sum || step == Step::Write;
    case Action::NoDrop:
        return step == Step::Load || step == Step::Reboot;
    }
    return false;
}

// Decimal only; all of the text must be digits and the value at most 1000000. So '12' passes,
// while '12x', '' and '-1' fail (strtoul wraps '-1' to a huge value).
bool parseCount(const std::string& text, unsigned& value) {
    if (text.empty())
        return false;
    char* end = nullptr;
    unsigned long v = strtoul(text.c_str(), &end, 10);
    if (*end != '\0' || v > 1000000)
        return false;
    value = static_cast<unsigned>(v);
    return true;
}

} // namespace

const char* phaseName(Phase phase) {
    switch (phase) {
    case Phase::Firmware:
        return "firmware";
    case Phase::LoaderTransfer:
        return "loader-transfer";
    case Phase::Loader:
        return "loader";
    case Phase::Restarting:
        return "restarting";
    }
    return "?";
}

// Versions from 2.15 up, and every major above 2, take the wide form: 0x2F in the top byte, then
// one byte per part. Smaller versions pack major and minor into 4 bits each, with patch below.
// 2.15 must go wide because its narrow form would also start with 0x2F. For example, 1.2.3 gives
// 0x12000003 and 2.15.0 gives 0x2F020F00.
uint32_t packVersion(uint8_t major, uint8_t minor, uint8_t patch) {
    if (major > 2 || (major == 2 && minor > 14))
        return 0x2F000000u | static_cast<uint32_t>(major) << 16 |
               static_cast<uint32_t>(minor) << 8 | patch;
    return static_cast<uint32_t>(major & 0x0F) << 28 | static_cast<uint32_t>(minor & 0x0F) << 24 |
           patch;
}

bool parseVersion(const std::string& text, uint32_t& version) {
    unsigned parts[3];
    size_t at = 0;
    for (int i = 0; i < 3; i++) {
        size_t dot = i < 2 ? text.find('.', at) : text.size();
        if (dot == std::string::npos || !parseCount(text.substr(at, dot - at), parts[i]) ||
            parts[i] > 255)
            return false;
        at = dot + 1;
    }
    version = packVersion(static_cast<uint8_t>(parts[0]), static_cast<uint8_t>(parts[1]),
                          static_cast<uint8_t>(parts[2]));
    return true;
}

namespace {

// "loader-STEP" and "firmware-STEP": the phase the prefix names, and STEP left in step.
FaultPhase takePhasePrefix(std::string& step) {
    // faultText writes these same prefixes back for the two phases.
    static const std::pair<const char*, FaultPhase> kPrefixes[] = {
        {"loader-", FaultPhase::LoaderTransfer},
        {"firmware-", FaultPhase::Loader},
    };
    for (const auto& [prefix, phase] : kPrefixes) {
        // rfind at position 0 is a starts-with test.
        if (step.rfind(prefix, 0) == 0) {
            step.erase(0, strlen(prefix));
            return phase;
        }
    }
    return FaultPhase::Any;
}

} // namespace

// Splits the text at every ':'. For example, 'loader-data:wrong-count:3:2' means step Data, only
// in LoaderTransfer, action WrongCount, firing from the third matching request and at most twice.
// Omitted NTH and TIMES keep the values a default Fault holds. fault is written only on success,
// and every failure fills why when it is given.
bool parseFault(const std::string& text, Fault& fault, std::string* why) {
    auto fail = [&](const std::string& reason) {
        if (why)
            *why = reason;
        return false;
    };
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ':'))
        parts.push_back(part);
    if (parts.size() < 2 || parts.size() > 4)
        return fail("a fault is STEP:ACTION[:NTH[:TIMES]]");
    Fault f;
    std::string step = parts[0];
    f.phase = takePhasePrefix(step);
    int value = 0;
    if (!lookUp(kSteps, step, value))
        return fail("unknown step '" + parts[0] + "'");
    f.step = static_cast<Step>(value);
    if (!lookUp(kActions, parts[1], value))
        return fail("unknown action '" + parts[1] + "'");
    f.action = static_cast<Action>(value);
    if (!applies(f.step, f.action))
        return fail("action '" + parts[1] + "' does not apply to step '" + step + "'");
    if (parts.size() > 2 && (!parseCount(parts[2], f.nth) || f.nth == 0))
        return fail("NTH counts from 1");
    if (parts.size() > 3 && !parseCount(parts[3], f.times))
        return fail("TIMES is a number, 0 for every one");
    fault = f;
    return true;
}

std::string faultText(const Fault& fault) {
    std::string s;
    if (fault.phase == FaultPhase::LoaderTransfer)
        s = "loader-";
    else if (fault.phase == FaultPhase::Loader)
        s = "firmware-";
    s += nameOf(kSteps, static_cast<int>(fault.step));
    s += ':';
    s += nameOf(kActions, static_cast<int>(fault.action));
    s += ':' + std::to_string(fault.nth) + ':' + std::to_string(fault.times);
    return s;
}

UpgradeLoader::UpgradeLoader(uint32_t serialNumber, Firmware running, UpgradeConfig config)
    : serial_(serialNumber), config_(std::move(config)), running_(running) {}

// The trace entry is tagged with phase_ as it is when the reply is made.
void UpgradeLoader::reply(Outcome& out, Packet p) {
    trace_.push_back({TraceEntry::Kind::Reply, p, phase_});
    out.replies.push_back(std::move(p));
}

void UpgradeLoader::status(Outcome& out, uint8_t code) {
    reply(out, {kUpgradeCommand, upgrade::Status, code});
}

// Faults are tried in the order they were added, and the first that fires wins; faults after it do
// not count that request. seen counts each request of the step in the fault's phase, even after
// the fault is spent. So nth 3, times 2 fires on the third and fourth such request only, and times
// 0 never stops.
bool UpgradeLoader::faultHits(Step step, Action& action) {
    for (Armed& a : faults_) {
        const Fault& f = a.fault;
        if (f.step != step)
            continue;
        if ((f.phase == FaultPhase::LoaderTransfer && phase_ != Phase::LoaderTransfer) ||
            (f.phase == FaultPhase::Loader && phase_ != Phase::Loader))
            continue;
        a.seen++;
        if (a.seen < f.nth || (f.times != 0 && a.hit >= f.times))
            continue;
        a.hit++;
        action = f.action;
        return true;
    }
    return false;
}

// Needs at least two DATA requests. The first only sets the start time and its bytes are not
// counted, so bytes covers what arrived inside the measured interval.
UpgradeLoader::DataSpan UpgradeLoader::loaderDataSpan() const {
    std::lock_guard<std::mutex> hold(lock_);
    DataSpan span;
    if (dataCount_ >= 2) {
        span.seconds = std::chrono::duration<double>(lastData_ - firstData_).count();
        span.bytes = dataBytes_;
    }
    return span;
}

namespace {

// The step a request's second byte names, or nothing for another byte.
std::optional<Step> stepOf(uint8_t code) {
    static const std::pair<uint8_t, Step> kStepCodes[] = {
        {upgrade::Init, Step::Init},     {upgrade::Data, Step::Data},
        {upgrade::Load, Step::Load},     {upgrade::Prepare, Step::Prepare},
        {upgrade::Sum, Step::Sum},       {upgrade::Write, Step::Write},
        {upgrade::Reboot, Step::Reboot},
    };
    for (const auto& [byte, step] : kStepCodes)
        if (byte == code)
            return step;
    return std::nullopt;
}

} // namespace

// Requests that are empty, not upgrade commands, or arrive while down get an empty Outcome and are
// not traced. A missing or unknown step byte gets RefusedFormat, before any fault is checked.
UpgradeLoader::Outcome UpgradeLoader::handle(const Packet& r) {
    std::lock_guard<std::mutex> hold(lock_);
    Outcome out;
    if (r.empty() || r[0] != kUpgradeCommand || down_)
        return out;
    trace_.push_back({TraceEntry::Kind::Request, r, phase_});
    const std::optional<Step> step = r.size() < 2 ? std::nullopt : stepOf(r[1]);
    if (!step) {
        status(out, upgrade::RefusedFormat);
        return out;
    }
    // Loader data is timed before faults are checked, so a dropped or silenced chunk still counts
    // in the span.
    if (*step == Step::Data && phase_ == Phase::Loader)
        _noteLoaderData(r);
    Action action{};
    // When _actOnFault returns false (Close on LOAD or REBOOT), it has only chosen how the drop
    // will go, and the step then runs as usual.
    if (faultHits(*step, action) && _actOnFault(*step, action, r, out))
        return out;
    _handleStep(*step, r, out);
    return out;
}

void UpgradeLoader::_noteLoaderData(const Packet& r) {
    lastData_ = std::chrono::steady_clock::now();
    if (dataCount_++ == 0)
        firstData_ = lastData_;
    else
        dataBytes_ += r.size() - 2;
}

bool UpgradeLoader::_actOnFault(Step step, Action action, const Packet& r, Outcome& out) {
    switch (action) {
    case Action::Silence:
        return true;
    case Action::Drop:
    case Action::Close:
        return _dropFor(step, action, out);
    case Action::WrongCount: {
        // Acknowledges one byte fewer than received, or one more when 0 or 1 byte came, so the
        // count never matches. For example, 16 bytes are acknowledged as 15 and 1 byte as 2. The
        // chunk is neither stored nor summed.
        const uint8_t n = static_cast<uint8_t>(r.size() - 2);
        reply(out, {kUpgradeCommand, upgrade::Data, static_cast<uint8_t>(n > 1 ? n - 1 : n + 1)});
        return true;
    }
    case Action::Refuse:
        _refuse(step, out);
        return true;
    case Action::BadSum: {
        // A success status whose sum is one too high. The sum is then reset, as a real SUM would
        // do.
        Packet p{kUpgradeCommand, upgrade::Status, 0};
        putU32(p, sum_ + 1);
        reply(out, p);
        sum_ = 0;
        return true;
    }
    case Action::NoDrop:
        _stayUp(step, out);
        return true;
    }
    return false;
}

// LOAD and REBOOT restart anyway. For them, Close lets the step run and only marks how the drop
// goes, while Drop skips the step and leaves how as it was. Any other step is skipped, with a
// close or a reset chosen by the action.
bool UpgradeLoader::_dropFor(Step step, Action action, Outcome& out) {
    const bool restarts = step == Step::Load || step == Step::Reboot;
    if (restarts && action == Action::Close) {
        out.how = DropKind::Close;
        return false; // the step goes on; its restart closes
    }
    out.effect = Outcome::Effect::Drop;
    if (!restarts)
        out.how = action == Action::Close ? DropKind::Close : DropKind::Reset;
    trace_.push_back({TraceEntry::Kind::Drop, {}, phase_});
    return true;
}

// Each refusal keeps the shape of the step's normal reply. PREPARE gets a zero block size and is
// unprepared. SUM gets the sum so far, which is then reset. The remaining case, WRITE, gets a
// plain status and discards the pending piece.
void UpgradeLoader::_refuse(Step step, Outcome& out) {
    if (step == Step::Prepare) {
        reply(out, {kUpgradeCommand, upgrade::Status, upgrade::RefusedFault, 0, 0});
        prepared_ = false;
    } else if (step == Step::Sum) {
        Packet p{kUpgradeCommand, upgrade::Status, upgrade::RefusedFault};
        putU32(p, sum_);
        reply(out, p);
        sum_ = 0;
    } else {
        status(out, upgrade::RefusedFault);
        piece_.clear();
        sum_ = 0;
    }
}

void UpgradeLoader::_stayUp(Step step, Outcome& out) {
    // LOAD during the loader transfer enters the loader phase at once, with a reply and no
    // restart. On REBOOT, or on LOAD in any other phase, nothing is replied and the step is
    // skipped.
    if (step == Step::Reboot || phase_ != Phase::LoaderTransfer)
        return; // it never restarts
    reply(out, {kUpgradeCommand, upgrade::Load});
    phase_ = Phase::Loader;
    prepared_ = false;
    wroteFlash_ = false;
}

void UpgradeLoader::_handleStep(Step step, const Packet& r, Outcome& out) {
    switch (step) {
    case Step::Init:
        return _stepInit(r, out);
    case Step::Prepare:
        return _stepPrepare(r, out);
    case Step::Data:
        return _stepData(r, out);
    case Step::Sum:
        return _stepSum(r, out);
    case Step::Write:
        return _stepWrite(r, out);
    case Step::Load:
        return _stepLoad(r, out);
    case Step::Reboot:
        // REBOOT sends no reply of its own. It marks a restart into the firmware and sets
        // out.delayMs from rebootDelayMs.
        restartInto(Phase::Firmware, out);
        out.delayMs = config_.rebootDelayMs;
        return;
    }
}

// Replies with loadBase. From the firmware phase it clears the loader image for a fresh transfer;
// from the other phases the loader image is kept and may be extended.
void UpgradeLoader::_stepInit(const Packet& r, Outcome& out) {
    if (r.size() != kInitLength) {
        status(out, upgrade::RefusedFormat);
        return;
    }
    Packet p{kUpgradeCommand, upgrade::Init};
    putU32(p, config_.loadBase);
    reply(out, p);
    if (phase_ == Phase::Firmware)
        loader_.clear();
    // From the loader, INIT starts a new loader transfer; LOAD then needs no restart.
    loaderRunning_ = phase_ == Phase::Loader || (phase_ == Phase::LoaderTransfer && loaderRunning_);
    phase_ = Phase::LoaderTransfer;
    prepared_ = false;
    sum_ = 0;
}

void UpgradeLoader::_stepPrepare(const Packet& r, Outcome& out) {
    // Both refusals use the five-byte shape of the success reply, with a zero size.
    if (r.size() != kPrepareLength || phase_ == Phase::Firmware) {
        reply(out,
              {kUpgradeCommand, upgrade::Status,
               r.size() != kPrepareLength ? upgrade::RefusedFormat : upgrade::RefusedPhase, 0, 0});
        prepared_ = false;
        return;
    }
    address_ = getU32(&r[3]);
    // During the transfer the address names a region of the loader image; in the loader phase it
    // names a flash block. Either one is emptied.
    if (phase_ == Phase::LoaderTransfer)
        loader_[address_].clear();
    else
        flash_[address_].clear(); // a block is erased before it is written again
    piece_.clear();
    sum_ = 0;
    prepared_ = true;
    // The block size goes out big-endian, so a size of 1024 is sent as 04 00.
    reply(out, {kUpgradeCommand, upgrade::Status, 0, static_cast<uint8_t>(config_.blockSize >> 8),
                static_cast<uint8_t>(config_.blockSize & 0xFF)});
}

// Null means the chunk is refused: not prepared, empty, larger than kMaxChunk, or past a limit.
// During the transfer, chunks extend the loader region up to maxLoaderBytes. In the loader phase
// they collect in piece_, up to one block, until WRITE. The firmware phase accepts nothing.
std::vector<uint8_t>* UpgradeLoader::_dataTarget(size_t n) {
    if (!prepared_ || n == 0 || n > upgrade::kMaxChunk)
        return nullptr;
    if (phase_ == Phase::LoaderTransfer) {
        std::vector<uint8_t>* into = &loader_[address_];
        return into->size() + n <= config_.maxLoaderBytes ? into : nullptr;
    }
    if (phase_ == Phase::Loader)
        return piece_.size() + n <= config_.blockSize ? &piece_ : nullptr;
    return nullptr;
}

void UpgradeLoader::_stepData(const Packet& r, Outcome& out) {
    const size_t n = r.size() - 2;
    std::vector<uint8_t>* into = _dataTarget(n);
    // A refused chunk is acknowledged with count 0 and adds nothing to sum_.
    if (into == nullptr) {
        reply(out, {kUpgradeCommand, upgrade::Data, 0});
        return;
    }
    into->insert(into->end(), r.begin() + 2, r.end());
    for (size_t i = 2; i < r.size(); i++)
        sum_ += r[i];
    reply(out, {kUpgradeCommand, upgrade::Data, static_cast<uint8_t>(n)});
}

// Always reports the running sum and then resets it, even when refused. A wrong length gives
// RefusedFormat, which takes precedence over RefusedPhase. For example, chunks 01 02 and FF report
// 00 00 01 02.
void UpgradeLoader::_stepSum(const Packet& r, Outcome& out) {
    Packet p{kUpgradeCommand, upgrade::Status,
             r.size() == 2 && prepared_ ? uint8_t{0} : upgrade::RefusedPhase};
    if (r.size() != 2)
        p[2] = upgrade::RefusedFormat;
    putU32(p, sum_);
    reply(out, p);
    sum_ = 0;
}

// Checks in order: the length, then the phase and preparation, then that the big-endian length in
// bytes 2 and 3 equals the collected piece, which must not be empty. So a 256-byte piece needs 01
// 00. prepared_ stays set, so later WRITEs append further pieces to the same block.
void UpgradeLoader::_stepWrite(const Packet& r, Outcome& out) {
    uint8_t code = 0;
    if (r.size() != kWriteLength)
        code = upgrade::RefusedFormat;
    else if (phase_ != Phase::Loader || !prepared_)
        code = upgrade::RefusedPhase;
    else if ((static_cast<size_t>(r[2]) << 8 | r[3]) != piece_.size() || piece_.empty())
        code = upgrade::RefusedLength;
    if (code == 0) {
        auto& block = flash_[address_];
        block.insert(block.end(), piece_.begin(), piece_.end());
        wroteFlash_ = true;
    }
    piece_.clear();
    sum_ = 0;
    status(out, code);
}

// LOAD switches to the loader phase with a reply and no restart when the phase is already Loader,
// when a loader is running, or when loadStart is Stay. Otherwise it marks a restart into the
// loader; loadStart Reply adds a reply, and Announce sets out.announce. wroteFlash_ is cleared
// when a fresh loader is entered, so only flash written by that loader counts at the next reboot.
void UpgradeLoader::_stepLoad(const Packet& r, Outcome& out) {
    if (r.size() != 2 || phase_ == Phase::Firmware)
        return; // a LOAD reply has no refusal form: nothing comes back
    if (phase_ == Phase::Loader || loaderRunning_ || config_.loadStart == LoadStart::Stay) {
        reply(out, {kUpgradeCommand, upgrade::Load});
        if (phase_ == Phase::LoaderTransfer && !loaderRunning_)
            wroteFlash_ = false;
        phase_ = Phase::Loader;
        prepared_ = false;
        loaderRunning_ = false;
        return;
    }
    if (config_.loadStart == LoadStart::Reply)
        reply(out, {kUpgradeCommand, upgrade::Load});
    out.announce = config_.loadStart == LoadStart::Announce;
    restartInto(Phase::Loader, out);
    wroteFlash_ = false;
}

// Only marks the restart: phase_ keeps its value until cameBack, and phase() reports Restarting
// meanwhile.
void UpgradeLoader::restartInto(Phase target, Outcome& out) {
    out.effect = Outcome::Effect::Restart;
    target_ = target;
    restarting_ = true;
    prepared_ = false;
    loaderRunning_ = false;
    piece_.clear();
    sum_ = 0;
    trace_.push_back({TraceEntry::Kind::Restart, {}, phase_});
}

void UpgradeLoader::startInLoader() {
    std::lock_guard<std::mutex> hold(lock_);
    phase_ = Phase::Loader;
    placeholder_ = config_.placeholderSerial;
    wroteFlash_ = false;
    loaderRunning_ = false;
    prepared_ = false;
}

void UpgradeLoader::wentDown() {
    std::lock_guard<std::mutex> hold(lock_);
    down_ = true;
}

// Beyond clearing down_, this does nothing unless a restart was marked. Coming back into the
// loader may show the placeholder serial. Coming back into the firmware discards the loader image,
// and config_.next becomes the running firmware only if a WRITE succeeded in that loader.
void UpgradeLoader::cameBack() {
    std::lock_guard<std::mutex> hold(lock_);
    down_ = false;
    if (!restarting_)
        return;
    restarting_ = false;
    restarts_++;
    phase_ = target_;
    if (phase_ == Phase::Loader) {
        placeholder_ = config_.placeholderSerial;
    } else {
        placeholder_ = false;
        loader_.clear();
        if (wroteFlash_ && config_.next)
            running_ = *config_.next;
        wroteFlash_ = false;
    }
}

// Succeeds only while up and settled in the loader phase. The announcement is traced as a LOAD
// reply.
bool UpgradeLoader::announce() {
    std::lock_guard<std::mutex> hold(lock_);
    if (down_ || restarting_ || phase_ != Phase::Loader)
        return false;
    trace_.push_back({TraceEntry::Kind::Reply, {kUpgradeCommand, upgrade::Load}, phase_});
    return true;
}

// The per-target overrides apply only while a restart is marked, and an unset override falls back
// to restartMs.
uint32_t UpgradeLoader::awayMs() const {
    std::lock_guard<std::mutex> hold(lock_);
    if (!restarting_)
        return config_.restartMs;
    const std::optional<uint32_t>& chosen =
        target_ == Phase::Loader ? config_.loadRestartMs : config_.rebootRestartMs;
    return chosen.value_or(config_.restartMs);
}

bool UpgradeLoader::down() const {
    std::lock_guard<std::mutex> hold(lock_);
    return down_;
}

UpgradeConfig UpgradeLoader::config() const {
    std::lock_guard<std::mutex> hold(lock_);
    return config_;
}

void UpgradeLoader::setConfig(const UpgradeConfig& config) {
    std::lock_guard<std::mutex> hold(lock_);
    config_ = config;
}

void UpgradeLoader::addFault(const Fault& fault) {
    std::lock_guard<std::mutex> hold(lock_);
    faults_.push_back({fault, 0, 0});
}

void UpgradeLoader::clearFaults() {
    std::lock_guard<std::mutex> hold(lock_);
    faults_.clear();
}

Phase UpgradeLoader::phase() const {
    std::lock_guard<std::mutex> hold(lock_);
    return restarting_ ? Phase::Restarting : phase_;
}

// While the placeholder flag is set, the placeholder serial is reported in place of the real one.
uint32_t UpgradeLoader::serialNumber() const {
    std::lock_guard<std::mutex> hold(lock_);
    return placeholder_ ? kPlaceholderSerial : serial_;
}

Firmware UpgradeLoader::firmware() const {
    std::lock_guard<std::mutex> hold(lock_);
    return running_;
}

std::map<uint32_t, std::vector<uint8_t>> UpgradeLoader::flash() const {
    std::lock_guard<std::mutex> hold(lock_);
    return flash_;
}

std::vector<uint8_t> UpgradeLoader::flash(uint32_t address) const {
    std::lock_guard<std::mutex> hold(lock_);
    auto f = flash_.find(address);
    return f == flash_.end() ? std::vector<uint8_t>{} : f->second;
}

std::map<uint32_t, std::vector<uint8_t>> UpgradeLoader::loaderMemory() const {
    std::lock_guard<std::mutex> hold(lock_);
    return loader_;
}

std::vector<TraceEntry> UpgradeLoader::trace() const {
    std::lock_guard<std::mutex> hold(lock_);
    return trace_;
}

std::vector<UpgradeLoader::Packet> UpgradeLoader::requests() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<Packet> out;
    for (const TraceEntry& e : trace_) {
        if (e.kind == TraceEntry::Kind::Request)
            out.push_back(e.data);
    }
    return out;
}

void UpgradeLoader::clearTrace() {
    std::lock_guard<std::mutex> hold(lock_);
    trace_.clear();
}

unsigned UpgradeLoader::restarts() const {
    std::lock_guard<std::mutex> hold(lock_);
    return restarts_;
}

} // namespace vmod
