// The board of an update of several modules, in-process: how one module's Updater messages move
// its line, what a console line says, and the board under many update threads at once (a
// recording view checks that its calls never overlap and that each line's phases only go
// forward).
#include "FleetBoard.h"
#include "FleetConsole.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Remembers every phase each line went through, and whether two calls ever ran at once.
class RecordingView : public FleetView {
  public:
    void line_changed(const std::vector<FleetLine>& lines, size_t index,
                      bool phaseChanged) override {
        if (inside_.fetch_add(1) != 0)
            overlapped_ = true;
        if (phaseChanged)
            phases[index].push_back(lines[index].phase);
        else
            percents[index].push_back(lines[index].percent);
        inside_.fetch_sub(1);
    }
    bool overlapped() const { return overlapped_; }

    std::map<size_t, std::vector<FleetPhase>> phases;
    std::map<size_t, std::vector<int>> percents;

  private:
    std::atomic<int> inside_{0};
    std::atomic<bool> overlapped_{false};
};

// The messages a clean update shows (the update flow's own texts), with the firmware progress.
void cleanUpdate(FleetModuleDisplay& display, int steps) {
    const auto info = UpdaterDisplayInterface::INFO;
    display.message(info, "Updating from Birdfile: %s", "/tmp/image.bird");
    display.message(info, "Transferring loader to device");
    display.message(info, "Transferring loader block %d of %d, %d bytes", 1, 1, 304);
    display.message(info, "Transferred %d blocks, %d total bytes", 1, 304);
    display.message(info, "Starting Load on Device");
    display.message(info, "Transferring firmware block %u of %u, %d bytes", 1u, 1u, 2504);
    display.display_progress(true);
    for (int i = 1; i <= steps; ++i)
        display.update_progress(static_cast<double>(i) / steps, nullptr);
    display.display_progress(false);
    display.update_spinner(true, "Verifying Update");
    display.update_spinner(false, "Verifying Update");
    display.message(info, "Transferred %d blocks, %d total bytes", 1, 2504);
    display.message(info, "Update time: %.4f sec", 1.5);
}

TEST(FleetBoard, TheUpdateFlowsMessagesMoveTheLine) {
    RecordingView view;
    FleetBoard board(&view);
    const size_t line = board.add(0x0000ABCD, "Korvel Hub 16");
    FleetModuleDisplay display(&board, line);
    display.phase(FleetPhase::Connecting);
    cleanUpdate(display, 4);
    display.message(UpdaterDisplayInterface::ERROR, "Failed to update module [%08X] (%d)",
                    0x0000ABCDu, 25);
    EXPECT_EQ(view.phases[line],
              (std::vector<FleetPhase>{FleetPhase::Connecting, FleetPhase::Loader,
                                       FleetPhase::Starting, FleetPhase::Firmware}));
    EXPECT_EQ(view.percents[line], (std::vector<int>{25, 50, 75, 100}));
    EXPECT_EQ(display.errors(),
              (std::vector<std::string>{"Failed to update module [0000ABCD] (25)"}));

    // A finished line keeps its result whatever comes after it.
    FleetRecord record;
    record.serial = 0x0000ABCD;
    record.result = FleetOutcome::Updated;
    board.finish(line, record);
    display.phase(FleetPhase::Loader);
    display.update_progress(0.5, nullptr);
    board.finish(line, FleetRecord());
    const FleetLine now = board.lines()[line];
    EXPECT_EQ(now.phase, FleetPhase::Finished);
    EXPECT_EQ(now.record.result, FleetOutcome::Updated);
    EXPECT_EQ(view.phases[line].back(), FleetPhase::Finished);
    EXPECT_EQ(view.phases[line].size(), 5u);

    // Without a board the display only keeps the errors.
    FleetModuleDisplay alone(nullptr, 0);
    cleanUpdate(alone, 2);
    alone.message(UpdaterDisplayInterface::ERROR, "one");
    EXPECT_EQ(alone.errors(), (std::vector<std::string>{"one"}));
}

TEST(FleetBoard, ConsoleLines) {
    FleetLine line;
    line.serial = 0x0000ABCD;
    line.model = "Korvel Hub 16";
    line.phase = FleetPhase::Firmware;
    line.percent = 42;
    EXPECT_EQ(FleetConsole::line_text(line, 0), "0000ABCD  Korvel Hub 16        firmware  42%");
    EXPECT_EQ(FleetConsole::line_text(line, 20), "0000ABCD  Korvel Hub");
    line.phase = FleetPhase::Finished;
    struct Case {
        FleetOutcome result;
        uint32_t before, after;
        std::string error;
        std::string state;
    } cases[] = {
        {FleetOutcome::Updated, 1001, 1002, "", "updated (1001 -> 1002)"},
        {FleetOutcome::UpToDate, 1002, 1002, "", "up to date (1002 -> 1002)"},
        {FleetOutcome::Updated, 0, 1002, "", "updated (? -> 1002)"},
        {FleetOutcome::Failed, 1001, 0, "Failed to connect to module [0000ABCD] (25)",
         "failed: Failed to connect to module [0000ABCD] (25)"},
        {FleetOutcome::Interrupted, 1001, 0, "", "interrupted"},
        {FleetOutcome::NoBuild, 1001, 0, "Could not find valid build for this device.",
         "no build: Could not find valid build for this device."},
    };
    for (const Case& c : cases) {
        line.record.result = c.result;
        line.record.buildBefore = c.before;
        line.record.buildAfter = c.after;
        line.record.error = c.error;
        EXPECT_EQ(FleetConsole::line_text(line, 0), "0000ABCD  Korvel Hub 16        " + c.state);
    }
}

// Sixteen update threads at once, each going through a whole update on its own line: the view
// is called one call at a time, and every line sees its phases in order, each once.
TEST(FleetBoard, ManyUpdateThreadsAtOnce) {
    RecordingView view;
    FleetBoard board(&view);
    constexpr size_t kModules = 16;
    std::vector<size_t> lines;
    for (size_t i = 0; i < kModules; ++i)
        lines.push_back(board.add(0x0000A000 + static_cast<uint32_t>(i), "Korvel Hub 16"));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kModules; ++i)
        threads.emplace_back([&, i] {
            FleetModuleDisplay display(&board, lines[i]);
            display.phase(FleetPhase::Checking);
            display.phase(FleetPhase::Connecting);
            cleanUpdate(display, 200);
            FleetRecord record;
            record.result = FleetOutcome::Updated;
            board.finish(lines[i], record);
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_FALSE(view.overlapped());
    for (size_t line : lines) {
        EXPECT_EQ(view.phases[line],
                  (std::vector<FleetPhase>{FleetPhase::Checking, FleetPhase::Connecting,
                                           FleetPhase::Loader, FleetPhase::Starting,
                                           FleetPhase::Firmware, FleetPhase::Finished}))
            << line;
        ASSERT_EQ(view.percents[line].size(), 101u) << "each whole percent once";
        EXPECT_EQ(view.percents[line].front(), 0);
        EXPECT_EQ(view.percents[line].back(), 100);
    }
}

} // namespace
