// What a run over several modules shows while it works: one line per module (serial number,
// model, phase, percent) on a board that the update threads write and a view draws, and the
// display each module's Updater reports to, which turns the update flow's messages into the
// module's phase instead of printing them.
//
// Threads: every FleetBoard function may be called from any thread; the board's lock is held
// while it calls its view, so the view's calls come one at a time (a console view writes its
// lines whole, never interleaved). A FleetModuleDisplay belongs to the one thread that runs its
// module's update.
#ifndef KORVEL_FLEETBOARD_H
#define KORVEL_FLEETBOARD_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "UpdaterDisplayInterface.h"

// Where a module's update stands, in the order an update goes through them.
enum class FleetPhase : uint8_t {
    Waiting = 0,     // not started
    Checking = 1,    // reading its build, choosing the build to put in
    Downloading = 2, // fetching its build from the update server (-G)
    Connecting = 3,  // the update has started: image, lock, link
    Loader = 4,      // loader blocks
    Starting = 5,    // the module restarts into its loader
    Firmware = 6,    // firmware blocks (with a percentage)
    Finished = 7,    // the line's record holds the result
};
// "waiting", "checking", "downloading", "connecting", "loader", "starting loader",
// "firmware", "finished".
const char* fleetPhaseText(FleetPhase phase);

// How a module's part of the run ended.
enum class FleetOutcome : uint8_t {
    Updated = 0,     // its new build was put in
    UpToDate = 1,    // it already runs the build it would get; nothing was sent
    Failed = 2,      // the update (or reaching the module) failed; `error` says why
    Interrupted = 3, // a stop was requested (Ctrl-C) before or during its update
    NotFound = 4,    // named with -d but not found by discovery
    NoBuild = 5,     // no build to put in: none given, none from the server or the store
};
// "updated", "up to date", "failed", "interrupted", "not found", "no build".
const char* fleetOutcomeText(FleetOutcome outcome);
// Updated and UpToDate: what the run's exit status counts as success.
bool fleetOutcomeGood(FleetOutcome outcome);

// The end result of one module: the record a report (console table, or any other printer)
// is made from.
struct FleetRecord {
    uint32_t serial = 0;
    std::string model;        // model name
    std::string transport;    // "USB", "TCPIP", or "USB via RRRRRRRR" behind a router
    uint32_t buildBefore = 0; // the build it ran; 0 when unknown
    uint32_t buildAfter = 0;  // the build it runs now (or was to get); 0 when unknown
    FleetOutcome result = FleetOutcome::Failed;
    std::string error;  // why it failed ("" otherwise): the first error message of its update
    double seconds = 0; // from the start of its turn to its result
    // -G before the update, when it was tried: the build the store's last download was before
    // (0: none), the build downloaded (0: it failed), its first error and its seconds.
    struct Download {
        bool tried = false;
        uint32_t before = 0;
        uint32_t build = 0;
        std::string error;
        double seconds = 0;
    } download;
};

// One line of the board.
struct FleetLine {
    uint32_t serial = 0;
    std::string model;
    FleetPhase phase = FleetPhase::Waiting;
    int percent = -1;   // of the firmware phase; -1 when there is none to show
    FleetRecord record; // filled when phase is Finished
};

// Draws the board. Called with the board's lock held: it must not call back into the board.
class FleetView {
  public:
    // Line `index` changed: its phase (phaseChanged) or only its percentage. `lines` is the
    // whole board as it is now.
    virtual void line_changed(const std::vector<FleetLine>& lines, size_t index,
                              bool phaseChanged) = 0;

  protected:
    FleetView() = default;
    ~FleetView() = default;
};

class FleetBoard {
  public:
    // The view (not owned; may be null) must outlive the board.
    explicit FleetBoard(FleetView* view) : _view(view) {}
    FleetBoard(const FleetBoard&) = delete;
    FleetBoard& operator=(const FleetBoard&) = delete;

    // Adds a line in the Waiting phase and returns its index. Call before the update threads
    // start: lines are never removed, and indexes stay valid.
    size_t add(uint32_t serial, const std::string& model);
    // A phase other than the line's present one; the percentage is cleared. Finished lines
    // keep their result: later calls for them change nothing.
    void set_phase(size_t index, FleetPhase phase);
    // 0 to 100; only a change of the whole number is passed to the view.
    void set_percent(size_t index, int percent);
    // Ends the line with its record (phase Finished).
    void finish(size_t index, const FleetRecord& record);
    // A copy of every line.
    std::vector<FleetLine> lines() const;

  private:
    mutable std::mutex _lock;
    std::vector<FleetLine> _lines;
    FleetView* _view;
};

// Told by a module's display where its update stands around the restart into its upgrade
// loader (Fleet.cpp keeps modules whose loaders could be mistaken for one another apart). Both
// are called on the module's update thread and may block it.
class FleetLoaderHooks {
  public:
    // The update is about to send LOAD: the module restarts into its loader next.
    virtual void loader_starting() = 0;
    // The update has reached the module's loader again and sends the firmware (called for
    // every firmware block).
    virtual void firmware_starting() = 0;

  protected:
    FleetLoaderHooks() = default;
    ~FleetLoaderHooks() = default;
};

// The display of one module's Updater during a run over several modules. Messages are not
// printed: the update flow's fixed progress texts move the board line's phase, the progress bar
// gives its percentage, and ERROR messages are kept (errors()) for the module's record. With no
// board it only keeps the errors. The loader's restart and the firmware phase are also told to
// the hooks, when there are any.
class FleetModuleDisplay : public UpdaterDisplayInterface {
  public:
    // The hooks (not owned; may be null) must outlive the display.
    FleetModuleDisplay(FleetBoard* board, size_t line, FleetLoaderHooks* hooks = nullptr)
        : _board(board), _line(line), _hooks(hooks) {}

    void display_progress(bool on) override;
    void update_progress(double fraction, const char* label) override;
    void update_spinner(bool on, const char* label) override;
    void info_message(const char* text) override;
    void error_message(const char* text) override;

    // Every ERROR message so far, oldest first.
    const std::vector<std::string>& errors() const { return _errors; }
    // Moves the line (when there is a board).
    void phase(FleetPhase phase);

  private:
    FleetBoard* _board;
    size_t _line;
    FleetLoaderHooks* _hooks;
    std::vector<std::string> _errors;
};

#endif
