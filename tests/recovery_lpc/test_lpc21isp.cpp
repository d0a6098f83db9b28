// Conformance of the LPC17xx ISP simulator: an independent client of the boot loader (Debian's
// lpc21isp) identifies the simulated chip, programs and verifies an image, and meets its faults.
// Skipped (77) where lpc21isp is not installed.
#include "IspSimulator.h"
#include "TestProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using lpcsim::Faults;
using lpcsim::IspSimulator;

namespace {

std::string gPeer; // path of lpc21isp, found by main

std::string findPeer() {
    const char* path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t colon = dirs.find(':', start);
        std::string dir =
            dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/lpc21isp";
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return "";
}

struct PeerRun {
    ProcessResult result;
    std::vector<std::string> commands; // command lines the chip saw, data phases left out
    lpcsim::Counters counters;
    std::vector<uint8_t> flash;
    bool wentToUserCode = false;
};

// A chip as real as the simulator makes it: the datasheet's erase and copy times, the line paced
// at the rate of the run, the UART keeping the rate it autobauded at.
IspSimulator::Options realChip(uint32_t rate) {
    IspSimulator::Options options;
    options.chip.useDatasheetTiming();
    options.baud = rate;
    options.keepRate = true;
    return options;
}

// One lpc21isp run against a fresh chip. -try3 keeps its autobaud attempts few (a silent chip
// would otherwise be asked 100 times, 500 ms apart).
PeerRun runPeer(const Faults& faults, std::vector<std::string> args,
                IspSimulator::Options options = {}, uint32_t rate = 115200) {
    options.faults = faults;
    IspSimulator sim(options);
    args.insert(args.begin(), "-try3");
    args.push_back(sim.path());
    args.push_back(std::to_string(rate));
    args.push_back("12000");
    ProcessOptions process;
    process.timeoutSeconds = 60;
    PeerRun run;
    run.result = runProcess(gPeer, args, process);
    for (const auto& e : sim.trace())
        if (!e.line.empty() && e.line[0] != '<')
            run.commands.push_back(e.line + (e.code >= 0 ? " -> " + std::to_string(e.code) : ""));
    run.counters = sim.counters();
    run.flash = sim.flash();
    run.wentToUserCode = sim.wentToUserCode();
    return run;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& l : lines)
        all += l + "\n";
    return all;
}

std::vector<uint8_t> image(size_t n) {
    std::mt19937 gen(42);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(gen());
    return v;
}

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The flash holds the image, except vector word 7 which the peer sets so that the first eight
// words sum to zero (the chip's test for valid user code).
void expectProgrammed(const std::vector<uint8_t>& flash, const std::vector<uint8_t>& fw) {
    ASSERT_GE(flash.size(), fw.size());
    EXPECT_TRUE(std::equal(fw.begin(), fw.begin() + 28, flash.begin()));
    EXPECT_TRUE(std::equal(fw.begin() + 32, fw.end(), flash.begin() + 32));
    uint32_t total = 0;
    for (int i = 0; i < 8; ++i)
        total += le32(&flash[static_cast<size_t>(i) * 4]);
    EXPECT_EQ(total, 0u);
}

} // namespace

TEST(Lpc21ispPeer, IdentifiesTheChip) {
    PeerRun run = runPeer({}, {"-detectonly", "-debug5"});
    EXPECT_EQ(run.result.status, 0) << run.result.out << run.result.err;
    std::string out = run.result.out + run.result.err;
    EXPECT_NE(out.find("LPC1768"), std::string::npos) << out;
    EXPECT_NE(out.find("0x26013F37"), std::string::npos) << out;
    EXPECT_EQ(run.commands, (std::vector<std::string>{"U 23130 -> 0", "K -> 0", "J -> 0"}));
    RecordProperty("commands", joined(run.commands));
}

TEST(Lpc21ispPeer, ProgramsAndVerifiesAnImage) {
    TempDir dir;
    std::vector<uint8_t> fw = image(20000);
    writeFile(dir.file("fw.bin"), std::string(fw.begin(), fw.end()));
    PeerRun run = runPeer({}, {"-bin", "-verify", dir.file("fw.bin")});
    std::string out = run.result.out + run.result.err;
    EXPECT_EQ(run.result.status, 0) << out << joined(run.commands);
    EXPECT_NE(out.find("Download Finished and Verified correct"), std::string::npos) << out;
    expectProgrammed(run.flash, fw);
    EXPECT_TRUE(run.wentToUserCode);
    // Every command the peer sent was accepted; each copy went to a prepared sector.
    for (const auto& c : run.commands)
        EXPECT_NE(c.find(" -> 0"), std::string::npos) << c;
    EXPECT_EQ(run.counters.resends, 0u);
    RecordProperty("commands", joined(run.commands));
}

// The same against a chip with real timing and a UART that keeps its rate, at two rates.
TEST(Lpc21ispPeer, ProgramsAChipWithRealTimingAtItsRate) {
    TempDir dir;
    std::vector<uint8_t> fw = image(6000);
    writeFile(dir.file("fw.bin"), std::string(fw.begin(), fw.end()));
    for (uint32_t rate : {115200u, 57600u}) {
        SCOPED_TRACE(rate);
        PeerRun run = runPeer({}, {"-bin", "-verify", dir.file("fw.bin")}, realChip(rate), rate);
        std::string out = run.result.out + run.result.err;
        EXPECT_EQ(run.result.status, 0) << out << joined(run.commands);
        EXPECT_NE(out.find("Download Finished and Verified correct"), std::string::npos) << out;
        expectProgrammed(run.flash, fw);
        EXPECT_TRUE(run.wentToUserCode);
    }
}

TEST(Lpc21ispPeer, ResendsABlockTheChipAsksFor) {
    TempDir dir;
    std::vector<uint8_t> fw = image(9000);
    writeFile(dir.file("fw.bin"), std::string(fw.begin(), fw.end()));
    Faults faults;
    faults.garbleBlocks = {2};
    PeerRun run = runPeer(faults, {"-bin", "-verify", dir.file("fw.bin")});
    EXPECT_EQ(run.result.status, 0) << run.result.out << run.result.err;
    EXPECT_EQ(run.counters.resends, 1u);
    expectProgrammed(run.flash, fw);
}

// How the peer ends against each fault: its exit status is the return code of a refused
// command (a compare that finds a flawed copy among them), 1 without an autobaud answer,
// non-zero when the chip keeps asking for a block or the line goes, or when the chip stops the
// line with DC3 (the peer does not honour it, so its next line is lost).
TEST(Lpc21ispPeer, MeetsTheFaults) {
    TempDir dir;
    std::vector<uint8_t> fw = image(9000);
    writeFile(dir.file("fw.bin"), std::string(fw.begin(), fw.end()));
    struct Case {
        const char* name;
        Faults faults;
        int status; // -1: any failure
        IspSimulator::Options options;
    };
    Faults silent, refused, resends, gone, flawed;
    silent.silent = true;
    refused.refuseCommand = 'C';
    refused.refuseCode = 9;
    resends.garbleBlocks = {1, 2, 3, 4, 5, 6};
    gone.vanishAfterLines = 50;
    flawed.flawedCopies = {2};
    IspSimulator::Options xoff;
    xoff.xoffEveryBlocks = 1;
    const Case cases[] = {
        {"silent", silent, 1, {}},
        {"copy refused", refused, 9, {}},
        {"RESEND after RESEND", resends, -1, {}},
        {"port gone", gone, -1, {}},
        {"flawed copy", flawed, 10, {}},
        {"DC3 after a block", {}, -1, xoff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerRun run = runPeer(c.faults, {"-bin", "-verify", dir.file("fw.bin")}, c.options);
        if (c.status >= 0) {
            EXPECT_EQ(run.result.status, c.status) << run.result.out << run.result.err;
            if (c.status == 10) {
                EXPECT_NE(run.result.out.find("COMPARE_ERROR"), std::string::npos)
                    << run.result.out;
            }
        } else {
            EXPECT_NE(run.result.status, 0) << run.result.out << run.result.err;
        }
        EXPECT_FALSE(run.wentToUserCode);
    }
}

int main(int argc, char** argv) {
    gPeer = findPeer();
    if (gPeer.empty()) {
        fprintf(stderr, "lpc21isp is not installed: peer conformance skipped\n");
        return 77;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
