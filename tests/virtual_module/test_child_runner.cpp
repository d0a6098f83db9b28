// The simulator programs that run a command on their emulated bus (korvel-virtual-module --usb,
// korvel-imx-rom --hid): the command's status is theirs, and a SIGINT or SIGTERM sent to the
// program reaches the command, which the program waits for before it reports and ends.
#include "TestProcess.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Program {
    const char* path;
    std::vector<std::string> args; // up to and with "--"
    const char* endReport;         // the start of what the program prints after the command
};

const Program kPrograms[] = {
    {VIRTUAL_MODULE_EXE, {"--heartbeat", "0", "--usb", "--"}, "in 0 bytes, 0 frames"},
    {IMX_ROM_EXE, {"--hid", "--"}, "status 0, write file 0"},
};

// The command: writes its parent's pid (the program's) to a file, answers SIGTERM with status 3
// and SIGINT with 4, and ends by itself with 9 after about ten seconds.
const char* const kWaitingCommand =
    "trap 'echo got TERM; exit 3' TERM; trap 'echo got INT; exit 4' INT; "
    "echo $PPID > \"$1.part\" && mv \"$1.part\" \"$1\"; "
    "i=0; while [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done; exit 9";

// Runs the program with the command, sends it `signal` once the command is up (0: none) and
// returns how the program ended.
ProcessResult runWith(const Program& program, const std::vector<std::string>& command, int signal,
                      const TempDir& dir) {
    std::vector<std::string> args = program.args;
    args.insert(args.end(), command.begin(), command.end());
    ProcessResult result;
    std::thread run([&] { result = runProcess(program.path, args, {{}, false, 30}); });
    if (signal != 0) {
        std::string pid;
        for (int i = 0; i < 1000 && pid.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            pid = readFile(dir.file("pid"));
        }
        EXPECT_FALSE(pid.empty()) << "the command never started";
        if (!pid.empty())
            kill(std::stoi(pid), signal);
    }
    run.join();
    return result;
}

TEST(ChildRunner, TheCommandsStatusAndSignalsPassOn) {
    struct Case {
        const char* what;
        std::vector<std::string> command;
        int signal;
        int status;
        const char* said;
    };
    TempDir dir;
    const std::string pidFile = dir.file("pid");
    const std::vector<std::string> waiting = {"sh", "-c", kWaitingCommand, "sh", pidFile};
    const Case cases[] = {
        {"ends by itself", {"sh", "-c", "echo done; exit 5"}, 0, 5, "done"},
        {"cannot be run", {"/nonexistent/command"}, 0, 127, ""},
        {"SIGTERM", waiting, SIGTERM, 3, "got TERM"},
        {"SIGINT", waiting, SIGINT, 4, "got INT"},
    };
    for (const Program& program : kPrograms) {
        for (const Case& c : cases) {
            remove(pidFile.c_str());
            const ProcessResult r = runWith(program, c.command, c.signal, dir);
            const std::string where = std::string(program.path) + ": " + c.what;
            EXPECT_EQ(r.status, c.status) << where << "\n" << r.out << r.err;
            // What the command said comes before the program's own report of its end: the
            // program waited for the command.
            const size_t said = r.out.find(c.said);
            const size_t report = r.out.find(program.endReport);
            EXPECT_NE(said, std::string::npos) << where << "\n" << r.out;
            EXPECT_NE(report, std::string::npos) << where << "\n" << r.out;
            EXPECT_LT(said, report) << where << "\n" << r.out;
        }
    }
}

} // namespace
