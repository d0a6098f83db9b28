/*
 * Implements the board and the per-module display. The phase and outcome texts are fixed switch
 * tables. Every board change takes the lock, skips bad or finished lines and unchanged values, and
 * then calls the view while still holding the lock. The display turns the update flow's progress
 * fractions and INFO texts into calls to set_percent and set_phase on its own line.
 */
#include "FleetBoard.h"

#include <cmath>
#include <cstring>

namespace {

// The update flow's fixed progress texts (its INFO messages) and the phase each begins. They
// are the texts -U prints; matched by their beginning, so numbers after them do not matter.
struct PhaseText {
    const char* start;
    FleetPhase phase;
};
// An INFO text moves the phase when it begins with one of these starts, so "Transferring firmware
// block 12 of 80" still means Firmware.
constexpr PhaseText kPhaseTexts[] = {
    {"Downloading firmware build", FleetPhase::Downloading},
    {"Transferring loader to device", FleetPhase::Loader},
    {"Starting Load on Device", FleetPhase::Starting},
    {"Transferring firmware block", FleetPhase::Firmware},
};

} // namespace

const char* fleetPhaseText(FleetPhase phase) {
    switch (phase) {
    case FleetPhase::Waiting:
        return "waiting";
    case FleetPhase::Checking:
        return "checking";
    case FleetPhase::Downloading:
        return "downloading";
    case FleetPhase::Connecting:
        return "connecting";
    case FleetPhase::Loader:
        return "loader";
    case FleetPhase::Starting:
        return "starting loader";
    case FleetPhase::Firmware:
        return "firmware";
    case FleetPhase::Finished:
        return "finished";
    }
    // Reached only for a value outside the enum, since every named phase returns inside the
    // switch.
    return "unknown";
}

const char* fleetOutcomeText(FleetOutcome outcome) {
    switch (outcome) {
    case FleetOutcome::Updated:
        return "updated";
    case FleetOutcome::UpToDate:
        return "up to date";
    case FleetOutcome::Failed:
        return "failed";
    case FleetOutcome::Interrupted:
        return "interrupted";
    case FleetOutcome::NotFound:
        return "not found";
    case FleetOutcome::NoBuild:
        return "no build";
    }
    return "unknown";
}

bool fleetOutcomeGood(FleetOutcome outcome) {
    return outcome == FleetOutcome::Updated || outcome == FleetOutcome::UpToDate;
}

size_t FleetBoard::add(uint32_t serial, const std::string& model) {
    std::lock_guard<std::mutex> hold(_lock);
    FleetLine line;
    line.serial = serial;
    line.model = model;
    line.record.serial = serial;
    line.record.model = model;
    _lines.push_back(line);
    return _lines.size() - 1;
}

void FleetBoard::set_phase(size_t index, FleetPhase phase) {
    std::lock_guard<std::mutex> hold(_lock);
    // Only finish() can end a line, so its record is always set. Repeating the present phase is
    // ignored, which keeps the percentage: a line in Firmware at 40 stays at 40 when Firmware is
    // set again.
    if (index >= _lines.size() || _lines[index].phase == FleetPhase::Finished ||
        _lines[index].phase == phase || phase == FleetPhase::Finished)
        return;
    _lines[index].phase = phase;
    _lines[index].percent = -1;
    if (_view != nullptr)
        _view->line_changed(_lines, index, true);
}

void FleetBoard::set_percent(size_t index, int percent) {
    std::lock_guard<std::mutex> hold(_lock);
    // Callers pass truncated whole percents, so fractions 0.423 and 0.428 both give 42 and the
    // second call stops here without redrawing.
    if (index >= _lines.size() || _lines[index].phase == FleetPhase::Finished ||
        _lines[index].percent == percent)
        return;
    _lines[index].percent = percent;
    if (_view != nullptr)
        _view->line_changed(_lines, index, false);
}

void FleetBoard::finish(size_t index, const FleetRecord& record) {
    std::lock_guard<std::mutex> hold(_lock);
    // The first finish wins; a later one keeps the earlier record.
    if (index >= _lines.size() || _lines[index].phase == FleetPhase::Finished)
        return;
    _lines[index].phase = FleetPhase::Finished;
    _lines[index].percent = -1;
    _lines[index].record = record;
    if (_view != nullptr)
        _view->line_changed(_lines, index, true);
}

std::vector<FleetLine> FleetBoard::lines() const {
    std::lock_guard<std::mutex> hold(_lock);
    return _lines;
}

void FleetModuleDisplay::phase(FleetPhase phase) {
    if (_board != nullptr)
        _board->set_phase(_line, phase);
}

void FleetModuleDisplay::display_progress(bool) {}

void FleetModuleDisplay::update_progress(double fraction, const char*) {
    if (_board == nullptr || !std::isfinite(fraction))
        return;
    // Clamps the fraction to [0,1] so the percent stays in 0..100: 1.2 gives 100 and -0.1 gives 0.
    // NaN and infinities were already dropped above.
    const double clamped = fraction < 0 ? 0 : fraction > 1 ? 1 : fraction;
    _board->set_percent(_line, static_cast<int>(clamped * 100));
}

void FleetModuleDisplay::update_spinner(bool, const char*) {}

void FleetModuleDisplay::info_message(const char* text) {
    if (text == nullptr)
        return;
    // Every entry is tested with no early exit. Each firmware block's message calls
    // firmware_starting again, and set_phase ignores the repeated phase.
    for (const PhaseText& p : kPhaseTexts) {
        if (strncmp(text, p.start, strlen(p.start)) != 0)
            continue;
        phase(p.phase);
        if (_hooks != nullptr && p.phase == FleetPhase::Starting)
            _hooks->loader_starting();
        else if (_hooks != nullptr && p.phase == FleetPhase::Firmware)
            _hooks->firmware_starting();
    }
}

// A null text is kept as an empty string, so every ERROR message adds one entry.
void FleetModuleDisplay::error_message(const char* text) { _errors.emplace_back(text ? text : ""); }
