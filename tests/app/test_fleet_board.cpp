// The board of an update of several modules, in-process: how one module's Updater messages move
// its line, what a console line says, and the board under many update threads at once (a
// recording view checks that its calls never overlap and that each line's phases only go
// forward).
#include "FleetBoard.h"
#include "FleetConsole.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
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

// What `body` writes to standard output.
std::string capturedStdout(const std::function<void()>& body) {
    char path[] = "/tmp/fleet-console-XXXXXX";
    const int file = mkstemp(path);
    EXPECT_GE(file, 0);
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(file, STDOUT_FILENO);
    body();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    lseek(file, 0, SEEK_SET);
    while ((n = read(file, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(file);
    unlink(path);
    return text;
}

// Off a terminal, and on one too short for the board (here: the 24 rows assumed when the size
// cannot be read), each phase change is a line; otherwise the board is drawn in place and its
// last drawing shows how every module ended.
TEST(FleetConsole, DrawsInPlaceOrLineByLine) {
    struct Case {
        bool terminal;
        size_t modules;
        bool inPlace;
    } cases[] = {{false, 3, false}, {true, 3, true}, {true, 30, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.terminal) + " " + std::to_string(c.modules));
        const std::string out = capturedStdout([&] {
            FleetConsole console(c.terminal);
            FleetBoard board(&console);
            for (size_t i = 0; i < c.modules; ++i)
                board.add(0x0000A000 + static_cast<uint32_t>(i), "Korvel Hub 16");
            for (size_t i = 0; i < c.modules; ++i) {
                board.set_phase(i, FleetPhase::Checking);
                FleetRecord record;
                record.result = FleetOutcome::Updated;
                record.buildBefore = 1001;
                record.buildAfter = 1002;
                board.finish(i, record);
            }
            console.finish();
        });
        auto line = [](size_t i, const char* state) {
            char text[80];
            snprintf(text, sizeof text, "%08X  Korvel Hub 16        %s", 0x0000A000u + unsigned(i),
                     state);
            return std::string(text);
        };
        if (c.inPlace) {
            // Drawings of the whole board, each after the first going back up over it first;
            // the last one shows how every module ended.
            const std::string up = "\033[" + std::to_string(c.modules) + "A";
            std::vector<std::string> drawings;
            for (size_t at = 0; at <= out.size();) {
                const size_t next = out.find(up, at);
                drawings.push_back(out.substr(at, next == std::string::npos ? next : next - at));
                at = next == std::string::npos ? out.size() + 1 : next + up.size();
            }
            for (const std::string& drawing : drawings) {
                size_t lines = 0;
                for (size_t at = 0; at < drawing.size(); ++lines) {
                    EXPECT_EQ(drawing.compare(at, 4, "\r\033[K"), 0) << drawing;
                    at = drawing.find('\n', at) + 1;
                    if (at == 0)
                        break;
                }
                EXPECT_EQ(lines, c.modules) << drawing;
            }
            std::string final;
            for (size_t i = 0; i < c.modules; ++i)
                final += "\r\033[K" + line(i, "updated (1001 -> 1002)") + "\n";
            EXPECT_EQ(drawings.back(), final);
        } else {
            std::string expected;
            for (size_t i = 0; i < c.modules; ++i)
                expected += line(i, "checking") + "\n" + line(i, "updated (1001 -> 1002)") + "\n";
            EXPECT_EQ(out, expected);
        }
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
