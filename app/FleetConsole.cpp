/*
 * Shows a run over several modules on one stream. FleetBoard calls line_changed from any thread.
 * On a terminal whose rows outnumber the board, it stores the newest board under _lock and wakes
 * drawLoop, which redraws the board in place no more often than kDrawEvery. Anywhere else it
 * writes one line per phase change at once, from the calling thread. finish stops the drawing
 * thread after one last drawing, and the destructor calls it. displayFleetSummary and
 * displayFleetStatus print their tables through an UpdaterDisplayInterface and share no state with
 * the board.
 */
#include "FleetConsole.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>

namespace {

const auto kInfo = UpdaterDisplayInterface::INFO;
const auto kError = UpdaterDisplayInterface::ERROR;
constexpr auto kDrawEvery = std::chrono::milliseconds(100);
constexpr int kDefaultWidth = 80;
constexpr int kDefaultRows = 24;

// One whole write, so that lines of different threads never mix.
void _write(FILE* out, const std::string& text) {
    (void)fwrite(text.data(), 1, text.size(), out);
    (void)fflush(out);
}

// A build of 0 is shown as "?", so a record without a build reads "? -> -".
std::string _build_text(uint32_t build) { return build == 0 ? "?" : std::to_string(build); }

// "1001 -> 1002"; the after part only where a build went in or was there already.
std::string _builds(const FleetRecord& r) {
    // For a record with buildBefore 1001 and buildAfter 1002, Updated gives "1001 -> 1002" and
    // Failed gives "1001 -> -".
    const bool after = r.result == FleetOutcome::Updated || r.result == FleetOutcome::UpToDate;
    return _build_text(r.buildBefore) + " -> " + (after ? _build_text(r.buildAfter) : "-");
}

std::string _result_text(const FleetRecord& r) {
    std::string text = fleetOutcomeText(r.result);
    if (r.result == FleetOutcome::Updated || r.result == FleetOutcome::UpToDate)
        text += " (" + _builds(r) + ")";
    else if (!r.error.empty())
        text += ": " + r.error;
    return text;
}

winsize _terminal_size(int fd) {
    winsize size{};
    // A failed ioctl, or a size reported as zero (common under some pseudo-terminals), falls back
    // to 80 by 24.
    if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) {
        size.ws_col = kDefaultWidth;
        size.ws_row = kDefaultRows;
    }
    return size;
}

std::string _format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string _format(const char* format, ...) {
    // Text longer than 511 characters is cut by vsnprintf, never overrun.
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

} // namespace

FleetConsole::FleetConsole(bool terminal, FILE* out) : _terminal(terminal), _out(out) {
    if (_terminal) {
        const winsize size = _terminal_size(fileno(_out));
        _width = size.ws_col;
        _rows = size.ws_row;
        // The thread is started last, after _width and _rows are set, because draw reads them.
        _drawer = std::thread([this] { drawLoop(); });
    }
}

FleetConsole::~FleetConsole() { finish(); }

std::string FleetConsole::line_text(const FleetLine& line, int width) {
    std::string state;
    if (line.phase == FleetPhase::Finished)
        state = _result_text(line.record);
    else
        state = fleetPhaseText(line.phase);
    // A negative percent means none is known; 7 gives "   7%".
    if (line.phase != FleetPhase::Finished && line.percent >= 0)
        state += _format(" %3d%%", line.percent);
    // Serial and model take a fixed 31 characters: 0x1A2B and "X" give "00001A2B  X" padded with
    // spaces to 31, then the state.
    std::string text = _format("%08X  %-20.20s ", line.serial, line.model.c_str()) + state;
    if (width > 0 && text.size() > static_cast<size_t>(width))
        text.resize(static_cast<size_t>(width));
    return text;
}

void FleetConsole::line_changed(const std::vector<FleetLine>& lines, size_t index,
                                bool phaseChanged) {
    // A board taller than the terminal cannot be gone back over: line by line then.
    if (!_terminal || lines.size() >= _rows) {
        // Percentage changes alone are dropped here, so a pipe gets one line per phase rather than
        // one per step.
        if (phaseChanged && index < lines.size())
            _write(_out, line_text(lines[index], 0) + "\n");
        return;
    }
    std::lock_guard<std::mutex> hold(_lock);
    if (_stopping)
        return;
    // The whole board is copied so that the drawing thread never reads the caller's vector.
    _lines = lines;
    _dirty = true;
    _wake.notify_one();
}

void FleetConsole::finish() {
    {
        std::lock_guard<std::mutex> hold(_lock);
        // A second call returns at once, so finish followed by the destructor joins only once.
        if (_stopping)
            return;
        _stopping = true;
    }
    _wake.notify_one();
    if (_drawer.joinable())
        _drawer.join();
}

void FleetConsole::drawLoop() {
    std::unique_lock<std::mutex> hold(_lock);
    for (;;) {
        _wake.wait(hold, [this] { return _dirty || _stopping; });
        // Read before drawing, so a finish arriving during the drawing still gets one more pass
        // that draws its last changes.
        const bool last = _stopping;
        if (_dirty) {
            std::vector<FleetLine> lines = _lines;
            _dirty = false;
            // The lock is released while writing to the stream, so callers of line_changed do not
            // wait on a slow terminal.
            hold.unlock();
            draw(lines);
            hold.lock();
        }
        if (last)
            return;
        // At most one drawing per interval; changes meanwhile are drawn together.
        hold.unlock();
        std::this_thread::sleep_for(kDrawEvery);
        hold.lock();
    }
}

void FleetConsole::draw(const std::vector<FleetLine>& lines) {
    // Back to the first line of the board, then every line again, each cleared first. One
    // column is left free so that no line wraps and moves the board.
    std::string text;
    if (_drawn > 0)
        text += _format("\033[%zuA", _drawn);
    for (const FleetLine& line : lines)
        text += "\r\033[K" + line_text(line, _width - 1) + "\n";
    _write(_out, text);
    // The next drawing goes back over this many lines; a board that grew simply prints its new
    // lines below.
    _drawn = lines.size();
}

void displayFleetSummary(UpdaterDisplayInterface& display,
                         const std::vector<FleetRecord>& records) {
    display.message(kInfo, "Update summary:");
    display.message(kInfo, "    Device    Model                Transport          "
                           "Build before -> after   Result        Time");
    // Counts the records whose outcome fleetOutcomeGood accepts, for the closing line.
    unsigned good = 0;
    for (const FleetRecord& r : records) {
        display.message(kInfo, "    %08X  %-20.20s %-18s %-23s %-13s %.1f s", r.serial,
                        r.model.c_str(), r.transport.c_str(), _builds(r).c_str(),
                        fleetOutcomeText(r.result), r.seconds);
        if (fleetOutcomeGood(r.result))
            ++good;
    }
    // Reasons follow the whole table so the rows stay aligned.
    for (const FleetRecord& r : records)
        if (!r.error.empty())
            display.message(kError, "Module [%08X]: %s", r.serial, r.error.c_str());
    display.message(kInfo, "%u of %zu modules updated or up to date", good, records.size());
}

void displayFleetStatus(UpdaterDisplayInterface& display,
                        const std::vector<FleetStatus>& statuses) {
    display.message(kInfo, "Firmware of the modules found:");
    if (statuses.empty()) {
        display.message(kInfo, "    No devices found.");
        return;
    }
    display.message(kInfo, "    Device    Model                Transport          "
                           "Running            Latest             Status");
    unsigned outdated = 0;
    for (const FleetStatus& s : statuses) {
        // The running version with its build, else the device error code, else "?".
        std::string running = s.build != 0   ? s.version + " (" + std::to_string(s.build) + ")"
                              : s.error != 0 ? _format("[Error (%u)]", s.error)
                                             : "?";
        // The server's unreachability outranks a latest build; without either the column shows
        // "-".
        std::string latest = s.standing == FleetStanding::ServerUnreachable ? "server unreachable"
                             : s.latestBuild != 0
                                 ? s.latestVersion + " (" + std::to_string(s.latestBuild) + ")"
                                 : "-";
        display.message(kInfo, "    %08X  %-20.20s %-18s %-18s %-18s %s", s.serial, s.model.c_str(),
                        s.transport.c_str(), running.c_str(), latest.c_str(),
                        fleetStandingText(s.standing));
        if (s.standing == FleetStanding::Outdated)
            ++outdated;
    }
    display.message(kInfo, "%u of %zu modules outdated", outdated, statuses.size());
}
