// The ROM simulator on a pseudo-terminal against an independent client of the serial download
// protocol, imx_uart (Debian package imx-usb-loader). imx_uart exits 0 even after a failed
// write, so each run is judged by what it prints and by what the simulator received. Skipped
// (77) when imx_uart is not installed.
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <unistd.h>

#include "SerialRom.h"
#include "TestProcess.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kAppAddress = 0x20000000;
constexpr uint32_t kRawAddress = 0x20200000;

std::string findImxUart() {
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/imx_uart";
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

void putLE32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// An application image that starts with an image vector table (header D1 00 20 40, entry,
// boot data with its start and length) so that imx_uart finds where to load and jump.
Bytes appImage(size_t size) {
    Bytes b(size);
    for (size_t i = 0; i < size; i++)
        b[i] = static_cast<uint8_t>(i * 13 + 5);
    b[0] = 0xD1, b[1] = 0x00, b[2] = 0x20, b[3] = 0x40;
    putLE32(b, 4, kAppAddress + 0x100); // entry
    putLE32(b, 8, 0);                   // reserved
    putLE32(b, 12, 0);                  // no DCD
    putLE32(b, 16, kAppAddress + 0x20); // boot data
    putLE32(b, 20, kAppAddress);        // self
    putLE32(b, 24, 0);                  // no CSF
    putLE32(b, 28, 0);
    putLE32(b, 32, kAppAddress); // boot data: start, length, plugin
    putLE32(b, 36, static_cast<uint32_t>(size));
    putLE32(b, 40, 0);
    return b;
}

Bytes rawImage(size_t size) {
    Bytes b(size);
    for (size_t i = 0; i < size; i++)
        b[i] = static_cast<uint8_t>(255 - i % 251);
    return b;
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// One run of imx_uart against a fresh simulator.
struct ImxUartRun {
    TempDir dir;
    imxrom::SerialRom rom;
    std::promise<uint32_t> jumped;
    ProcessResult result;
    Bytes app = appImage(6000);
    Bytes raw = rawImage(3000);

    explicit ImxUartRun(imxrom::Options options = {}) : rom(dir.file("ttyROM"), options) {
        rom.rom().setJumpHook(
            [this](uint32_t address, const imxrom::Image&) { jumped.set_value(address); });
        writeFile(dir.file("app.imx"), text(app));
        writeFile(dir.file("raw.bin"), text(raw));
    }

    // flags go before the port; withRawJob loads raw.bin first through a job line.
    void start(const std::vector<std::string>& flags, bool withRawJob = false) {
        std::string conf = "testsoc\nhid,1024,0x20200000,0x20000000,512K,0x20200000,1M\n";
        if (withRawJob)
            conf +=
                dir.file("raw.bin") + ":load 0x20200000\n" + dir.file("app.imx") + ":jump header\n";
        writeFile(dir.file("soc.conf"), conf);
        std::vector<std::string> args = flags;
        args.push_back(rom.path());
        args.push_back(dir.file("soc.conf"));
        if (!withRawJob)
            args.push_back(dir.file("app.imx"));
        ProcessOptions options;
        options.timeoutSeconds = 20; // it waits for ever once the line is quiet
        result = runProcess(findImxUart(), args, options);
    }

    std::string output() const { return result.out + result.err; }
    // The hook runs once the simulator has left the line, which imx_uart may notice first.
    bool didJump(int waitSeconds) {
        return jumped.get_future().wait_for(std::chrono::seconds(waitSeconds)) ==
               std::future_status::ready;
    }
};

size_t count(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + 1))
        n++;
    return n;
}

} // namespace

TEST(ImxUart, LoadsAndJumps) {
    struct Case {
        const char* name;
        std::vector<std::string> flags;
        bool rawJob;
        bool closed;
        const char* security;
        unsigned associations;
        size_t verified;
    };
    const Case cases[] = {
        {"association, open", {"-n"}, false, false, "0x56787856", 1, 0},
        {"no association", {"-n", "-N"}, false, false, "0x56787856", 0, 0},
        {"closed security", {"-n"}, false, true, "0x12343412", 1, 0},
        {"two jobs, verified", {"-n", "-v"}, true, false, "0x56787856", 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        imxrom::Options options;
        options.securityClosed = c.closed;
        ImxUartRun run(options);
        run.start(c.flags, c.rawJob);
        const std::string out = run.output();
        SCOPED_TRACE(out);
        EXPECT_EQ(
            count(out, std::string("succeeded (security ") + c.security + ", status 0x88888888)"),
            c.rawJob ? 2u : 1u);
        EXPECT_EQ(out.find("failed ("), std::string::npos);
        EXPECT_EQ(count(out, "Verify success"), c.verified);
        EXPECT_NE(out.find("jumping to 0x20000000"), std::string::npos);

        ASSERT_TRUE(run.didJump(5));
        EXPECT_TRUE(run.rom.gone());
        imxrom::Image image = run.rom.rom().image();
        ASSERT_EQ(image.size(), c.rawJob ? 2u : 1u);
        EXPECT_EQ(image.back().address, kAppAddress);
        EXPECT_EQ(image.back().bytes, run.app);
        if (c.rawJob) {
            EXPECT_EQ(image.front().address, kRawAddress);
            EXPECT_EQ(image.front().bytes, run.raw);
        }
        imxrom::Counters n = run.rom.rom().counters();
        EXPECT_EQ(n.association, c.associations);
        EXPECT_EQ(n.jump, 1u);
        EXPECT_EQ(n.other + n.strayBytes, 0u);
    }
}

TEST(ImxUart, RefusedWriteIsReportedAndNothingRuns) {
    ImxUartRun run;
    run.rom.rom().setRefuseWrites(true);
    run.start({"-n"});
    const std::string out = run.output();
    EXPECT_NE(out.find("failed (security 0x56787856, status 0x33333333)"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("succeeded ("), std::string::npos) << out;
    EXPECT_FALSE(run.didJump(0)); // the jump was answered with a failure before it exited
    EXPECT_FALSE(run.rom.gone());
    EXPECT_TRUE(run.rom.rom().image().empty());
}

int main(int argc, char** argv) {
    if (findImxUart().empty()) {
        fprintf(stderr, "imx_uart not installed (package imx-usb-loader): skipped\n");
        return 77;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
