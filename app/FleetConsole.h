// The console face of a run over several modules: the board drawn while the updates run, the
// summary table after them, and the report of --outdated.
//
// On a terminal the board is one line per module (serial number, model, phase, percentage)
// redrawn in place by a drawing thread of its own, at most every 100 ms. Anywhere else (a pipe,
// a file), and on a terminal too short for the whole board, each change of a module's phase is
// one line of its own, written at once, without carriage returns or terminal controls.
// Everything goes to one stream (standard output, or standard error under --json) in whole
// lines.
#ifndef KORVEL_FLEETCONSOLE_H
#define KORVEL_FLEETCONSOLE_H

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Fleet.h"
#include "FleetBoard.h"
#include "UpdaterDisplayInterface.h"

class FleetConsole : public FleetView {
  public:
    // terminal: `out` is a terminal (isatty), whose size is read once here (80 by 24 when it
    // cannot be read). On a terminal the drawing thread starts now. `out` is not owned.
    explicit FleetConsole(bool terminal, FILE* out = stdout);
    // Stops drawing (see finish).
    ~FleetConsole();
    FleetConsole(const FleetConsole&) = delete;
    FleetConsole& operator=(const FleetConsole&) = delete;

    void line_changed(const std::vector<FleetLine>& lines, size_t index,
                      bool phaseChanged) override;
    // Draws the board one last time (terminal) and stops the drawing thread; later changes
    // are not drawn. Call before anything else is written to standard output.
    void finish();

    // The text of a line: serial number, model, and the phase (with the percentage) or the
    // result, cut to `width` characters when width > 0.
    static std::string line_text(const FleetLine& line, int width);

  private:
    void drawLoop();
    void draw(const std::vector<FleetLine>& lines);

    const bool _terminal;
    FILE* const _out;
    int _width = 0;
    size_t _rows = 0;
    std::mutex _lock;
    std::condition_variable _wake;
    std::vector<FleetLine> _lines; // under _lock: the board as last changed
    bool _dirty = false;
    bool _stopping = false;
    size_t _drawn = 0; // lines on the screen now (drawing thread only)
    std::thread _drawer;
};

// The summary after an update of several modules, as INFO lines: a heading and one row per
// record (serial number, model, transport, build before -> after, result, seconds), then the
// reason of every module that failed as ERROR lines ("Module [%08X]: %s"), then the count
// of modules updated or up to date.
void displayFleetSummary(UpdaterDisplayInterface& display, const std::vector<FleetRecord>& records);

// The report of --outdated, as INFO lines: a title, then "    No devices found." or a heading,
// one row per module (serial number, model, transport, running and latest version with build,
// standing) and the count of outdated modules.
void displayFleetStatus(UpdaterDisplayInterface& display, const std::vector<FleetStatus>& statuses);

#endif
