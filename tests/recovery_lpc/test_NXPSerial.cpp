// NXPSerialClass against the LPC17xx ISP simulator over a real pseudo-terminal: the handshake,
// the commands, the data phases, programming an image, and a boot loader or line that fails.
#include "IspSimulator.h"
#include "Log.h"
#include "NXPSerial.h"
#include "aByteOrder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using lpcsim::Faults;
using lpcsim::IspSimulator;

namespace {

// The address the client loads data into before copying it to flash; it appears in decimal as
// 268439552 in the traced W, C and M commands below.
constexpr uint32_t kRam = NXPSerialClass::WRITE_ADDRESS;

// A fixed seed gives the same bytes on every run, so failures reproduce. Each byte is the low
// eight bits of one draw. Some callers pass an address as the seed, so each case gets its own
// data.
std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(gen());
    return v;
}

// The log goes to a temporary file the test reads back.
class NXPSerialTest : public ::testing::Test {
  protected:
    // Both debug packages are switched on so the messages that the tests search for with logText()
    // are actually written. If no temporary file can be made, the fatal assertion ends the test
    // before any logging starts.
    void SetUp() override {
        logFile_ = tmpfile();
        ASSERT_NE(logFile_, nullptr);
        Log::SetOutput(logFile_);
        Log::package_bitmask = DEBUG_NXPSerial | DEBUG_Updater;
    }
    // The log is detached before the file is closed, so nothing logged afterwards can reach a
    // closed stream. The mask is reset so no other test inherits the debug output.
    void TearDown() override {
        Log::SetOutput(nullptr);
        Log::package_bitmask = 0;
        fclose(logFile_);
    }

    // Returns everything logged since SetUp, and may be called more than once per test.
    std::string logText() {
        // Pending log output must be flushed before the read, or the newest messages would be
        // missing.
        fflush(logFile_);
        rewind(logFile_);
        std::string text;
        char buffer[4096];
        size_t n;
        // Reads until fread returns 0. When that is end-of-file, later log output may follow on
        // the same stream without repositioning.
        while ((n = fread(buffer, 1, sizeof buffer, logFile_)) > 0)
            text.append(buffer, n);
        return text;
    }

    // Each call destroys any earlier simulator and builds a fresh one with the given faults. Loops
    // that call a start helper therefore get a new chip every iteration.
    void start(const Faults& faults = {}) {
        IspSimulator::Options options;
        options.faults = faults;
        sim_ = std::make_unique<IspSimulator>(options);
        // A new client too: the echo flag is the client's belief about the chip it talks to.
        client_ = std::make_unique<NXPSerialClass>();
    }

    // Connected and synchronised at 115200.
    void startSynced(const Faults& faults = {}) {
        // Connect opens the simulator's pseudo-terminal at 115200, and Sync makes the handshake
        // that every command test below needs.
        start(faults);
        ASSERT_EQ(client_->Connect(sim_->path().c_str(), 115200), aErrNone);
        ASSERT_EQ(client_->Sync(), aErrNone);
    }

    // Unlocked and erased, echo off: where the recovery flow starts writing.
    void startErased(const Faults& faults = {}) {
        startSynced(faults);
        // Unlock comes before Prepare and Erase, and sectors 0 to 29 are all of flash:
        // SectorFromAddress maps the last byte, 0x7FFFF, to 29. This first prepare is the "P 0 29"
        // seen at the head of later traces.
        ASSERT_EQ(client_->Unlock(), aErrNone);
        ASSERT_EQ(client_->Prepare(0, 29), aErrNone);
        ASSERT_EQ(client_->Erase(0, 29), aErrNone);
        // With echo off the data phases carry no echoed bytes. This is the state that ProgramFlash
        // and ProgramImage are tested in.
        ASSERT_EQ(client_->SetEcho(false), aErrNone);
    }

    // Command lines the chip saw, in order, without the data phases.
    std::vector<std::string> commands(char letter = 0) const {
        std::vector<std::string> out;
        // Entries whose line starts with '<' are simulator notes such as the synchronisation
        // record, and empty lines are dropped. A letter of 0 keeps every command; otherwise only
        // commands starting with that letter are kept.
        for (const auto& e : sim_->trace())
            if (!e.line.empty() && e.line[0] != '<' && (letter == 0 || e.line[0] == letter))
                out.push_back(e.line);
        return out;
    }

    // Owned by the fixture; TearDown closes it.
    FILE* logFile_ = nullptr;
    // Stays null until start() or a test assigns a simulator directly.
    std::unique_ptr<IspSimulator> sim_;
    // Built up front so a test that never calls start(), such as the missing-port case, still has
    // a client. start() replaces it.
    std::unique_ptr<NXPSerialClass> client_ = std::make_unique<NXPSerialClass>();
};

} // namespace

// ---- Pure helpers -------------------------------------------------------------------------------

TEST(NXPSerialHelpers, TimingCopyLengthsSectorsAndErrorTexts) {
    // These values pin the wait formula. 14 bytes at 115200 wait 2 ms, 4096 bytes at 9600 wait
    // 3842 ms, and a rate of 0 still yields 1 ms.
    EXPECT_EQ(WAIT_TIME_MS(14, 115200), 2u);
    EXPECT_EQ(WAIT_TIME_MS(14, 0), 1u);
    EXPECT_EQ(WAIT_TIME_MS(4096, 9600), 3842u);

    // CopyLength rounds up to the smallest allowed copy size of 256, 512, 1024 or 4096. For
    // example, 300 becomes 512 and 1808 becomes 4096. A length above 4096 comes back unchanged
    // (5000 stays 5000).
    const std::pair<uint32_t, uint32_t> copies[] = {{1, 256},     {256, 256},  {257, 512},
                                                    {300, 512},   {600, 1024}, {1808, 4096},
                                                    {4096, 4096}, {5000, 5000}};
    for (auto [n, want] : copies)
        EXPECT_EQ(NXPSerialClass::CopyLength(n), want) << n;

    // Sectors 0 to 15 are 4 KB each, up to 0xFFFF. From 0x10000 they are 32 KB, so 0x17FFF is
    // still 16 and 0x18000 is 17. For 0x7FFFF, (0x7FFFF-0x10000)/0x8000 is 13, plus 16 gives 29.
    // Any address at or past 0x80000 gives 30.
    const std::pair<uint32_t, uint32_t> sectors[] = {
        {0, 0},        {0xFFF, 0},    {0x1000, 1},   {0xFFFF, 15},  {0x10000, 16},
        {0x17FFF, 16}, {0x18000, 17}, {0x7FFFF, 29}, {0x80000, 30}, {0xFFFFFFFF, 30}};
    for (auto [address, want] : sectors)
        EXPECT_EQ(NXPSerialClass::SectorFromAddress(address), want) << std::hex << address;

    EXPECT_STREQ(NXPSerialClass::GetErrorText("9"), "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION");
    // A trailing CR LF does not change the code that is read.
    EXPECT_STREQ(NXPSerialClass::GetErrorText("0\r\n"), "CMD_SUCCESS");
    // The 0x prefix is read as hexadecimal. Read as decimal it would give 0, which is CMD_SUCCESS.
    EXPECT_STREQ(NXPSerialClass::GetErrorText("0x13"), "CODE_READ_PROTECTION_ENABLED");
    // Codes outside the table, above it or negative, share one fallback text.
    EXPECT_STREQ(NXPSerialClass::GetErrorText("25"), "Unknown error");
    EXPECT_STREQ(NXPSerialClass::GetErrorText("-1"), "Unknown error");
    EXPECT_EQ(NXPSerialClass::GetErrorIndex("10\r\n"), 10);
    // A reply with no digits gives -1, not 0, so it cannot be mistaken for CMD_SUCCESS.
    EXPECT_EQ(NXPSerialClass::GetErrorIndex("\r\n"), -1);
}

TEST(NXPSerialHelpers, UuencodingOfTheLineFormat) {
    char line[64];
    std::vector<uint8_t> full = randomBytes(45, 1);
    // A full line carries 45 bytes: the length character (32+45 is 'M') plus 60 characters, four
    // for every three bytes. That makes 61 characters, with no line end appended.
    ASSERT_EQ(NXPSerialClass::uuencode(full.data(), 45, line), 61u);
    EXPECT_EQ(line[0], 'M');
    EXPECT_EQ(strlen(line), 61u);
    uint8_t back[45];
    EXPECT_EQ(NXPSerialClass::uudecode(line, back, sizeof back), 45u);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 45), full);

    const uint8_t one = 'A';
    // One byte 'A' is 0x41. Its sextets are 16 and 16 (each '0'), and the two zero pad sextets
    // become backquotes. After the length character '!' (32+1), that gives five characters.
    ASSERT_EQ(NXPSerialClass::uuencode(&one, 1, line), 5u);
    EXPECT_STREQ(line, "!00``");
    const uint8_t zeros[3] = {0, 0, 0};
    NXPSerialClass::uuencode(zeros, 3, line);
    EXPECT_STREQ(line, "#````") << "a zero sextet is the backquote, never a blank";
    // uuchar maps 64 to '`', so a zero sextet is sent as 64+32. Decoding must accept both values
    // as zero.
    EXPECT_EQ(NXPSerialClass::uuchar(64), '`');

    // A line that announces more than the destination holds stores nothing.
    uint8_t small[4] = {1, 2, 3, 4};
    // Re-encodes the 45-byte line, because line now holds the three-zero example.
    NXPSerialClass::uuencode(full.data(), 45, line);
    // The announced 45 bytes do not fit in 4, so the call returns 0. The next check shows the
    // buffer was left untouched.
    EXPECT_EQ(NXPSerialClass::uudecode(line, small, sizeof small), 0u);
    EXPECT_EQ(small[0], 1);
    // One that ends early: what it holds is decoded, the announced count returned.
    EXPECT_EQ(NXPSerialClass::uudecode("$86)C", small, sizeof small), 4u);
    EXPECT_EQ(NXPSerialClass::uudecode("", small, sizeof small), 0u);
    // A zero length is valid and sums nothing.
    EXPECT_EQ(NXPSerialClass::sum(full.data(), 0), 0u);
    const uint8_t high[2] = {0xFF, 0xFF};
    // The sum is not reduced to eight bits: 0xFF+0xFF is 510, as the checksum lines need.
    EXPECT_EQ(NXPSerialClass::sum(high, 2), 510u);
}

// ---- Connection and handshake -------------------------------------------------------------------

TEST_F(NXPSerialTest, ConnectPicksTheTableRate) {
    // One simulator serves every Connect in the loop, and the client reconnects without a
    // Disconnect in between.
    start();
    const std::pair<uint32_t, uint32_t> rates[] = {{115200, 115200}, {100000, 115200}, {300, 2400},
                                                   {230400, 230400}, {230401, 9600},   {0, 2400}};
    // Each asked rate maps to a table entry. 100000 goes up to 115200, 300 and 0 go to 2400, and
    // 230401, above the table's top entry of 230400, falls back to 9600.
    for (auto [asked, chosen] : rates) {
        ASSERT_EQ(client_->Connect(sim_->path().c_str(), asked), aErrNone) << asked;
        EXPECT_EQ(client_->BaudRate(), chosen) << asked;
        EXPECT_STREQ(client_->PortName(), sim_->path().c_str());
    }
    // The log names the table index with the rate; 230400 is entry 7.
    EXPECT_NE(logText().find("stream baud:7(230400)"), std::string::npos);
}

TEST_F(NXPSerialTest, MissingPortIsReportedAndNothingElseTalks) {
    // A missing device fails with aErrNotFound, and the client stays unconnected.
    EXPECT_EQ(client_->Connect("/nonexistent/ttyISP", 115200), aErrNotFound);
    EXPECT_FALSE(client_->IsConnected());
    EXPECT_NE(logText().find("Error Creating Serial [/nonexistent/ttyISP] ==> aErrNotFound"),
              std::string::npos);
    // Without a connection every command returns aErrNotReady, even a Write whose count is valid.
    EXPECT_EQ(client_->Sync(), aErrNotReady);
    EXPECT_EQ(client_->GetDeviceID(), aErrNotReady);
    EXPECT_EQ(client_->Unlock(), aErrNotReady);
    const uint8_t word[4] = {};
    EXPECT_EQ(client_->Write(kRam, 4, word), aErrNotReady);
}

TEST_F(NXPSerialTest, SyncThenIdentifyTheChip) {
    startSynced();
    auto trace = sim_->trace();
    ASSERT_FALSE(trace.empty());
    // The simulator notes the handshake as the first trace entry. The handshake lines themselves
    // are not in commands().
    EXPECT_EQ(trace[0].line, "<synchronised, crystal 14746 kHz>");

    // After GetDeviceID, DeviceID() holds four words in the order the chip sent them.
    ASSERT_EQ(client_->GetDeviceID(), aErrNone);
    std::array<uint32_t, 4> want = {0x1A2B3C4D, 0x00C0FFEE, 0x5EED0001, 0x12345678};
    EXPECT_EQ(client_->DeviceID(), want);
    uint64_t part = 0;
    ASSERT_EQ(client_->GetPartNumber(part), aErrNone);
    EXPECT_EQ(part, 0x26013F37u);
    uint8_t major = 0, minor = 0;
    ASSERT_EQ(client_->GetBootLoaderVersion(major, minor), aErrNone);
    EXPECT_EQ(major, 4);
    EXPECT_EQ(minor, 1);
    // SetBaudRate sends the rate and one stop bit as "B 115200 1".
    EXPECT_EQ(client_->SetBaudRate(115200), aErrNone);
    // Only these four commands are traced after Sync, so none of the queries sends any extra line.
    EXPECT_EQ(commands(), (std::vector<std::string>{"N", "J", "K", "B 115200 1"}));
    EXPECT_NE(logText().find("Device responded with version: 4.1"), std::string::npos);
}

// ---- Data phases --------------------------------------------------------------------------------

TEST_F(NXPSerialTest, WriteAndReadBackWithEchoOnAndOff) {
    // Each pass builds a new simulator and client through startSynced, so the echo setting of one
    // pass cannot leak into the next.
    for (bool echo : {true, false}) {
        SCOPED_TRACE(echo ? "echo on" : "echo off");
        startSynced();
        ASSERT_EQ(client_->SetEcho(echo), aErrNone);
        EXPECT_EQ(sim_->echo(), echo);
        std::vector<uint8_t> data = randomBytes(1000, echo ? 2 : 3);
        // 1000 bytes make 22 full lines of 45 bytes (990) plus one line of 10.
        ASSERT_EQ(client_->Write(kRam, 1000, data.data()), aErrNone);
        // 23 lines: a checksum after line 20 (900 bytes) and after line 23 (the last 100).
        EXPECT_EQ(sim_->counters().dataLines, 23u);
        EXPECT_EQ(sim_->counters().checksums, 2u);
        std::vector<uint8_t> back(1000);
        ASSERT_EQ(client_->Read(kRam, 1000, back.data()), aErrNone);
        EXPECT_EQ(back, data);
        // Echo is switched back on after the data phases. The GetDeviceID that follows shows no
        // leftover bytes are waiting on the line.
        ASSERT_EQ(client_->SetEcho(true), aErrNone);
        EXPECT_TRUE(sim_->echo());
        EXPECT_EQ(client_->GetDeviceID(), aErrNone) << "the line is clean after the data phases";
    }
}

TEST_F(NXPSerialTest, BadCountsSendNothing) {
    startSynced();
    // The received-byte count is taken before the bad calls. Any byte that reached the chip would
    // change it.
    uint64_t before = sim_->counters().received;
    uint8_t data[8] = {};
    // Counts must be non-zero multiples of 4, so 6 and 0 are both refused.
    EXPECT_EQ(client_->Write(kRam, 6, data), aErrParam);
    EXPECT_EQ(client_->Write(kRam, 0, data), aErrParam);
    EXPECT_EQ(client_->Read(kRam, 6, data), aErrParam);
    // A copy destination must start on a 256-byte boundary (0x1080 does not), and its length must
    // be an allowed size (300 is not).
    EXPECT_EQ(client_->CopyToFlash(0x1080, kRam, 256), aErrParam);
    EXPECT_EQ(client_->CopyToFlash(0x1000, kRam, 300), aErrParam);
    // A start sector above the end sector is refused before anything is sent.
    EXPECT_EQ(client_->Prepare(3, 2), aErrParam);
    EXPECT_EQ(client_->Erase(3, 2), aErrParam);
    EXPECT_EQ(sim_->counters().received, before);
}

// ---- Programming flash --------------------------------------------------------------------------

TEST_F(NXPSerialTest, ABlockGoesOutIn4096ByteChunksCopiedInAllowedSizes) {
    startErased();
    std::vector<uint8_t> payload = randomBytes(10000, 4);
    std::vector<std::pair<size_t, size_t>> progress;
    // ProgramFlash calls the progress callback after each 4096-byte chunk with the bytes done so
    // far and the total. The last report is clamped to the payload size.
    ASSERT_EQ(client_->ProgramFlash(0, payload.data(), payload.size(),
                                    [&](size_t done, size_t total) {
                                        progress.push_back({done, total});
                                    }),
              aErrNone);
    // 10000 bytes are 40 pages: 4096, 4096 and 2048 bytes, the last as two copies of 1024.
    EXPECT_EQ(commands('W'), (std::vector<std::string>{"W 268439552 4096", "W 268439552 4096",
                                                       "W 268439552 2048"}));
    // The third chunk's 1808 bytes fill 8 pages, or 2048 bytes. 2048 is not an allowed copy size,
    // so it goes as two 1024-byte copies: from the RAM base, and from the base plus 1024
    // (268440576).
    EXPECT_EQ(commands('C'),
              (std::vector<std::string>{"C 0 268439552 4096", "C 4096 268439552 4096",
                                        "C 8192 268439552 1024", "C 9216 268440576 1024"}));
    // Each copy is preceded by a prepare of the sectors it touches. The 2048-byte tail needs
    // sector 2 twice, once for each copy.
    EXPECT_EQ(commands('P'),
              (std::vector<std::string>{"P 0 29", "P 0 0", "P 1 1", "P 2 2", "P 2 2"}));
    // Every copy compared with RAM, past the loader's own vectors at the start of flash.
    EXPECT_EQ(commands('M'),
              (std::vector<std::string>{"M 64 268439616 4032", "M 4096 268439552 4096",
                                        "M 8192 268439552 1024", "M 9216 268440576 1024"}));
    EXPECT_EQ(progress, (std::vector<std::pair<size_t, size_t>>{
                            {4096, 10000}, {8192, 10000}, {10000, 10000}}));
    // The simulator returns the whole flash, so bytes past the payload can be checked too.
    std::vector<uint8_t> flash = sim_->flash();
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), flash.begin()));
    // Flash past the payload stays erased. The padding in the last page, 10000 to 10239, was also
    // written as 0xFF.
    EXPECT_TRUE(
        std::all_of(flash.begin() + 10000, flash.end(), [](uint8_t b) { return b == 0xFF; }));
}

// Copies never reach past the pages the payload touches (the last page of flash included), and
// every sector a copy touches is prepared. A start inside a page is padded from the page's start.
TEST_F(NXPSerialTest, CopiesStayInsideThePagesAndTheirSectorsArePrepared) {
    struct Case {
        uint32_t address;
        size_t size;
        // Only the last prepare and the last copy of each case are checked.
        const char* prepare; // the last prepare and copy
        const char* copy;
    } cases[] = {
        {0xF000, 4096, "P 15 15", "C 61440 268439552 4096"},
        {0xF800, 4096, "P 15 16", "C 63488 268439552 4096"},
        {0xFD00, 600, "P 15 15", "C 65280 268440064 256"}, // 768 bytes: 512 + 256
        {0x10000, 1808, "P 16 16", "C 66560 268440576 1024"},
        {0x7F000, 4096, "P 29 29", "C 520192 268439552 4096"},
        {0x7FD00, 700, "P 29 29", "C 524032 268440064 256"}, // up to the last page
        {0x1080, 100, "P 1 1", "C 4096 268439552 256"},      // inside one page
    };
    // Each case starts from a freshly erased chip, so flash holds only that case's payload.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.copy);
        startErased();
        // The address doubles as the seed, so each case gets its own data.
        std::vector<uint8_t> payload = randomBytes(c.size, c.address);
        ASSERT_EQ(client_->ProgramFlash(c.address, payload.data(), c.size), aErrNone) << logText();
        EXPECT_EQ(commands('P').back(), c.prepare);
        EXPECT_EQ(commands('C').back(), c.copy);
        // Outside the payload, flash must still read 0xFF. That covers the padding before a start
        // inside a page, such as 0x1000 to 0x107F in the last case.
        std::vector<uint8_t> expected(lpcsim::kFlashSize, 0xFF);
        std::copy(payload.begin(), payload.end(), expected.begin() + c.address);
        EXPECT_EQ(sim_->flash(), expected);
        // The simulator tags an entry with kDstAddrNotMapped when a copy's destination leaves
        // flash. No entry may carry it. For example, 700 bytes at 0x7FD00 fill three pages and are
        // copied as 512+256, where a 1024-byte copy would run past 0x80000.
        for (const auto& e : sim_->trace())
            EXPECT_NE(e.code, static_cast<int>(lpcsim::kDstAddrNotMapped)) << e.line;
    }
}

// The RAM buffer still holds the previous chunk: past a short tail the copy must write erased
// flash, or a block that starts there later is ANDed with those stale bytes.
TEST_F(NXPSerialTest, AShortTailIsPaddedWithErasedFlash) {
    startErased();
    // The first 4096 bytes fill 0x2000 to 0x2FFF. The 601-byte tail fills 0x3000 to 0x3258, which
    // touches three pages, so 768 bytes are written.
    std::vector<uint8_t> payload = randomBytes(4096 + 601, 5); // ends at 0x3259
    ASSERT_EQ(client_->ProgramFlash(0x2000, payload.data(), payload.size()), aErrNone) << logText();
    EXPECT_EQ(commands('W').back(), "W 268439552 768");
    // 768 bytes go out as 512+256. The last copy puts RAM base+512 (268440064) at 0x3200.
    EXPECT_EQ(commands('C').back(), "C 12800 268440064 256");
    std::vector<uint8_t> later = randomBytes(256, 13);
    // The second block starts on the next page, 0x3300. If the bytes from 0x3259 to 0x32FF in
    // flash were not 0xFF, they could not be changed now.
    ASSERT_EQ(client_->ProgramFlash(0x3300, later.data(), later.size()), aErrNone) << logText();
    std::vector<uint8_t> flash = sim_->flash();
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), flash.begin() + 0x2000));
    // 0x2000+4697 is the first byte after the first payload.
    for (uint32_t a = 0x2000 + 4697; a < 0x3300; ++a)
        ASSERT_EQ(flash[a], 0xFF) << std::hex << a;
    EXPECT_TRUE(std::equal(later.begin(), later.end(), flash.begin() + 0x3300));
}

TEST_F(NXPSerialTest, ProgramFlashRefusesWhatTheChipCannotTake) {
    startErased();
    uint8_t data[16] = {};
    // The first address past flash is refused.
    EXPECT_EQ(client_->ProgramFlash(0x80000, data, sizeof data), aErrParam);
    // 0x7FF00+0x200 runs past 0x80000 and is refused.
    EXPECT_EQ(client_->ProgramFlash(0x7FF00, data, 0x200), aErrParam);
    // A null source is refused even with a non-zero size.
    EXPECT_EQ(client_->ProgramFlash(0, nullptr, 4), aErrParam);
    // None of the refusals sent a W command.
    EXPECT_TRUE(commands('W').empty());
}

namespace {

// Builds a firmware block: a 4-byte big-endian load address followed by the payload. ProgramImage
// and CheckImage read the address from those first four bytes.
std::vector<uint8_t> block(uint32_t address, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> b(4 + payload.size());
    aByteOrder_PutBE32(b.data(), address);
    std::copy(payload.begin(), payload.end(), b.begin() + 4);
    return b;
}

} // namespace

TEST_F(NXPSerialTest, AnImageStopsAtItsEndMarker) {
    std::vector<uint8_t> first = block(0x0, randomBytes(300, 6));
    std::vector<uint8_t> second = block(0x1000, randomBytes(256, 7));
    // Both image tests use an address-0 block with a four-byte payload as the end marker, each
    // with different payload bytes.
    std::vector<uint8_t> marker = block(0x0, {0xDE, 0xAD, 0xBE, 0xEF});
    std::vector<uint8_t> after = block(0x3000, randomBytes(256, 8));
    struct Case {
        std::vector<std::vector<uint8_t>*> blocks;
        std::vector<std::string> copies;
        uint64_t bytes;
    } cases[] = {
        {{&first, &second, &marker, &after}, {"C 0 268439552 512", "C 4096 268439552 256"}, 556},
        {{&marker, &first}, {}, 0}, // an image that starts with the marker writes nothing
        {{&first, &second}, {"C 0 268439552 512", "C 4096 268439552 256"}, 556},
    };
    for (const Case& c : cases) {
        startErased();
        std::vector<NXPSerialClass::FirmwareBlock> blocks;
        for (auto* b : c.blocks)
            blocks.push_back({b->data(), b->size()});
        std::vector<std::string> started;
        int finished = 0;
        NXPSerialClass::ImageObserver observer;
        observer.blockStarted = [&](int number, int total, uint32_t address, size_t size) {
            started.push_back(std::to_string(number) + "/" + std::to_string(total) + " @" +
                              std::to_string(address) + " " + std::to_string(size));
        };
        observer.blockFinished = [&] { ++finished; };
        // Starts at 99 so the check shows that ProgramImage always writes the total, including 0
        // when nothing is written.
        uint64_t total = 99;
        ASSERT_EQ(client_->ProgramImage(blocks, observer, &total), aErrNone);
        EXPECT_EQ(commands('C'), c.copies);
        EXPECT_EQ(total, c.bytes);
        EXPECT_EQ(static_cast<size_t>(finished), c.copies.size());
        if (!c.copies.empty()) {
            // Numbered out of the blocks written, not of the blocks in the file.
            EXPECT_EQ(started, (std::vector<std::string>{"1/2 @0 300", "2/2 @4096 256"}));
            std::vector<uint8_t> flash = sim_->flash();
            EXPECT_TRUE(std::equal(first.begin() + 4, first.end(), flash.begin()));
            EXPECT_TRUE(std::equal(second.begin() + 4, second.end(), flash.begin() + 0x1000));
            EXPECT_EQ(flash[0x3000], 0xFF) << "nothing after the marker";
        }
    }
    startErased();
    // Three bytes cannot hold the 4-byte load address. The image is refused and the total is still
    // set to 0.
    const uint8_t stub[3] = {0, 0, 0};
    uint64_t total = 99;
    EXPECT_EQ(client_->ProgramImage({{stub, 3}}, {}, &total), aErrParam);
    EXPECT_EQ(total, 0u);
}

// What an image may not do is found before anything is sent: blocks that overlap, that reach
// past the flash or carry no address. Blocks that only share a page are fine.
TEST(NXPSerialImage, CheckImageFindsWhatCannotBeWritten) {
    std::vector<uint8_t> a = block(0x1000, randomBytes(0x200, 20));      // 0x1000..0x11FF
    // Its first byte is the last byte of a, so the ranges overlap by one byte.
    std::vector<uint8_t> overlap = block(0x11FF, randomBytes(16, 21));   // its last byte
    std::vector<uint8_t> touching = block(0x1200, randomBytes(16, 22));  // right after it
    // Listed after the higher blocks, at a lower address, and still accepted: the position in the
    // list alone is not a problem.
    std::vector<uint8_t> sharing = block(0x0F80, randomBytes(0x80, 23)); // page before, shared
    // 0x7FF00+0x101 is 0x80001, one byte past the flash.
    std::vector<uint8_t> pastEnd = block(0x7FF00, randomBytes(0x101, 24));
    // One byte at 0x7FFFF ends exactly at 0x80000, which is allowed.
    std::vector<uint8_t> lastByte = block(0x7FFFF, randomBytes(1, 25));
    std::vector<uint8_t> marker = block(0x0, {1, 2, 3, 4});
    const uint8_t stub[2] = {0, 0};
    struct Case {
        std::vector<NXPSerialClass::FirmwareBlock> blocks;
        const char* problem; // nullptr: writable
    } cases[] = {
        {{{a.data(), a.size()}, {overlap.data(), overlap.size()}},
         "firmware block 2 (16 bytes at 0x000011FF) overlaps block 1 (0x00001000 to 0x000011FF)"},
        {{{a.data(), a.size()},
          {touching.data(), touching.size()},
          {sharing.data(), sharing.size()}},
         nullptr},
        {{{pastEnd.data(), pastEnd.size()}},
         "firmware block 1 (257 bytes at 0x0007FF00) reaches past the end of flash (0x00080000)"},
        {{{lastByte.data(), lastByte.size()}}, nullptr},
        {{{a.data(), a.size()}, {stub, 2}}, "firmware block 2 has no load address (2 bytes)"},
        // After the end marker nothing is written, so nothing is checked.
        {{{a.data(), a.size()}, {marker.data(), marker.size()}, {a.data(), a.size()}}, nullptr},
    };
    for (const Case& c : cases) {
        // Pre-filled so the check shows that CheckImage clears the text when the image is
        // writable.
        std::string problem = "left over";
        aErr e = NXPSerialClass::CheckImage(c.blocks, problem);
        if (c.problem == nullptr) {
            EXPECT_EQ(e, aErrNone) << problem;
            EXPECT_EQ(problem, "");
        } else {
            EXPECT_EQ(e, aErrParam);
            EXPECT_EQ(problem, c.problem);
        }
    }
}

// Blocks that share a page are written together, each page once; misaligned and tail bytes of
// erased flash around them. A refused image sends nothing.
TEST_F(NXPSerialTest, BlocksSharingAPageAreWrittenOnceAndARefusedImageSendsNothing) {
    std::vector<uint8_t> first = block(0x1010, randomBytes(0x1F0, 26)); // 0x1010..0x11FF
    // Starts on the page right after first's last page.
    std::vector<uint8_t> second = block(0x1200, randomBytes(0x90, 27)); // 0x1200..0x128F
    // Ends at 0x12BF, inside the page that second starts. This makes both blocks part of one
    // 256-byte write.
    std::vector<uint8_t> third = block(0x1290, randomBytes(0x30, 28));  // shares 0x1200's page
    startErased();
    uint64_t total = 0;
    ASSERT_EQ(client_->ProgramImage({{first.data(), first.size()},
                                     {second.data(), second.size()},
                                     {third.data(), third.size()}},
                                    {}, &total),
              aErrNone)
        << logText();
    // The total counts payload bytes only, not the padding around them.
    EXPECT_EQ(total, 0x1F0u + 0x90u + 0x30u);
    // 512 bytes cover the pages at 0x1000 and 0x1100 for first. One 256-byte copy at 4608 (0x1200)
    // carries second and third together, so no page is copied twice.
    EXPECT_EQ(commands('C'),
              (std::vector<std::string>{"C 4096 268439552 512", "C 4608 268439552 256"}));
    std::vector<uint8_t> expected(lpcsim::kFlashSize, 0xFF);
    // The expected flash is built from each block's own big-endian address.
    for (const auto* b : {&first, &second, &third})
        std::copy(b->begin() + 4, b->end(), expected.begin() + aByteOrder_GetBE32(b->data()));
    EXPECT_EQ(sim_->flash(), expected);

    startErased();
    // The overlapping image is checked before sending. No bytes may reach the chip, and the total
    // is reset to 0.
    uint64_t before = sim_->counters().received;
    std::vector<uint8_t> overlapping = block(0x1100, randomBytes(16, 29));
    EXPECT_EQ(
        client_->ProgramImage(
            {{first.data(), first.size()}, {overlapping.data(), overlapping.size()}}, {}, &total),
        aErrParam);
    EXPECT_EQ(sim_->counters().received, before);
    EXPECT_EQ(total, 0u);
}

// A copy the chip acknowledges but gets wrong is caught by the compare after it; nothing is
// copied after it.
TEST_F(NXPSerialTest, EachCopyIsComparedAndAFlawIsCaught) {
    Faults faults;
    // The second copy is acknowledged by the simulator but stored wrongly.
    faults.flawedCopies = {2};
    startErased(faults);
    std::vector<uint8_t> payload = randomBytes(10000, 30);
    // The compare after the flawed copy fails with aErrMedia.
    EXPECT_EQ(client_->ProgramFlash(0, payload.data(), payload.size()), aErrMedia);
    // VerifyFailure gives the first differing flash address: 6144, which is 0x1800, inside the
    // second copy's 4096 to 8191.
    EXPECT_EQ(client_->VerifyFailure(), 4096u + 2048u) << "the middle of the second copy";
    // No third copy follows the failed compare.
    EXPECT_EQ(commands('C').size(), 2u);
    EXPECT_NE(logText().find("\t Verify failed: the flash differs at 0x00001800"),
              std::string::npos);
}

// What the recovery flow does: identify, drop the port, open it again without a new handshake,
// write the image with echo off, restore echo and start the firmware.
TEST_F(NXPSerialTest, RecoverySequenceOverAReopenedPort) {
    startSynced();
    ASSERT_EQ(client_->GetDeviceID(), aErrNone);
    ASSERT_EQ(client_->Disconnect(), aErrNone);
    // A new client on the same chip makes no handshake. Unlock works because the chip is still
    // synchronised.
    NXPSerialClass second;
    ASSERT_EQ(second.Connect(sim_->path().c_str(), 115200), aErrNone);
    ASSERT_EQ(second.Unlock(), aErrNone);
    ASSERT_EQ(second.Prepare(0, 29), aErrNone);
    ASSERT_EQ(second.Erase(0, 29), aErrNone);
    ASSERT_EQ(second.SetEcho(false), aErrNone);
    std::vector<uint8_t> image = block(0, randomBytes(20000, 9));
    uint64_t total = 0;
    // A single block of 20000 bytes at address 0 with no end marker is written in full.
    ASSERT_EQ(second.ProgramImage({{image.data(), image.size()}}, {}, &total), aErrNone);
    EXPECT_EQ(total, 20000u);
    ASSERT_EQ(second.SetEcho(true), aErrNone);
    ASSERT_EQ(second.ExecuteFrom(0), aErrNone);
    // Waits up to about one second, 200 polls of 5 ms, for the simulator to report the jump to
    // user code.
    for (int i = 0; i < 200 && !sim_->wentToUserCode(); ++i)
        usleep(5000);
    EXPECT_TRUE(sim_->wentToUserCode());
    // The chip went to the address given to ExecuteFrom.
    EXPECT_EQ(sim_->goAddress(), 0u);
    std::vector<uint8_t> flash = sim_->flash();
    EXPECT_TRUE(std::equal(image.begin() + 4, image.end(), flash.begin()));
}

// ---- A chip or a line that fails ----------------------------------------------------------------

TEST_F(NXPSerialTest, ChecksumsRejectedUpToTheThirdResend) {
    struct Case {
        // The simulator counts every checksum block it receives, resends included. Block 3 can
        // therefore be a resend of block 1.
        std::set<unsigned> garbled; // checksum blocks, counted with the resent ones
        aErr result;
        unsigned resends;
    } cases[] = {
        {{}, aErrNone, 0},           {{1}, aErrNone, 1},          {{1, 2}, aErrNone, 2},
        {{1, 2, 3}, aErrTimeout, 3}, {{1, 3, 5}, aErrTimeout, 3}, // the budget is the call's, not
                                                                  // the block's
    };
    // Each pass gets a fresh simulator with that pass's garbling faults.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.garbled.size());
        Faults faults;
        faults.garbleBlocks = c.garbled;
        startSynced(faults);
        // 2000 bytes make 44 full lines plus one of 20. At twenty lines to a checksum that is
        // three blocks.
        std::vector<uint8_t> data = randomBytes(2000, 10); // 45 lines: three blocks
        EXPECT_EQ(client_->Write(kRam, 2000, data.data()), c.result);
        EXPECT_EQ(sim_->counters().resends, c.resends);
        bool exceeded = logText().find("Write() exceeded retries") != std::string::npos;
        // The retry message is logged exactly when the write ends in aErrTimeout.
        EXPECT_EQ(exceeded, c.result == aErrTimeout);
        // After a recovered write, reading back proves the resent blocks were stored correctly.
        if (c.result == aErrNone) {
            std::vector<uint8_t> back(2000);
            ASSERT_EQ(client_->Read(kRam, 2000, back.data()), aErrNone);
            EXPECT_EQ(back, data);
        }
    }
}

TEST_F(NXPSerialTest, ReadAsksAgainForAGarbledBlock) {
    // One garbled block is asked for again and recovered. Three garbled blocks end the read with
    // aErrTimeout.
    for (auto [garbled, result] :
         {std::pair<std::set<unsigned>, aErr>{{1}, aErrNone}, {{1, 2, 3}, aErrTimeout}}) {
        Faults faults;
        faults.garbleBlocks = garbled;
        startSynced(faults);
        std::vector<uint8_t> flash(1000);
        EXPECT_EQ(client_->Read(0, 1000, flash.data()), result);
        if (result == aErrNone) {
            // A fresh simulator's flash reads back as 0xFF.
            EXPECT_EQ(flash, std::vector<uint8_t>(1000, 0xFF));
        }
    }
}

TEST_F(NXPSerialTest, SilentBootLoaderEndsTheHandshake) {
    Faults faults;
    faults.silent = true;
    start(faults);
    ASSERT_EQ(client_->Connect(sim_->path().c_str(), 115200), aErrNone);
    auto begin = std::chrono::steady_clock::now();
    // A silent loader fails the handshake with aErrNotReady, not a timeout.
    EXPECT_EQ(client_->Sync(), aErrNotReady);
    EXPECT_EQ(client_->GetDeviceID(), aErrNotReady);
    // A failed identification leaves the device ID all zero.
    EXPECT_EQ(client_->DeviceID(), (std::array<uint32_t, 4>{}));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - begin)
                  .count();
    // The elapsed time is recorded in the test output but not asserted. The babbling-line test
    // bounds the time instead.
    RecordProperty("silent_ms", static_cast<int>(ms));
    std::string log = logText();
    EXPECT_NE(log.find("Did not receive correct response to opening sync command: [aErrNotReady]"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Error no reply to command [N] [aErrNotReady]"), std::string::npos) << log;
}

TEST_F(NXPSerialTest, RefusedCommandsFailWithTheChipsReason) {
    struct Case {
        char letter;
        unsigned code;
        const char* text;
    } cases[] = {
        {'P', 15, "Error response ==>[CMD_LOCKED]"},
        {'C', 10, "Error response ==>[COMPARE_ERROR]"},
        {'W', 14, nullptr},
        {'N', 1, "Error response ==>[INVALID_COMMAND]"},
        {'U', 16, "Error response ==>[INVALID_CODE]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.letter);
        Faults faults;
        faults.refuseCommand = c.letter;
        faults.refuseCode = c.code;
        startSynced(faults);
        std::vector<uint8_t> payload = randomBytes(512, 11);
        aErr e = aErrNone;
        if (c.letter == 'N') {
            e = client_->GetDeviceID();
            // A refused identification leaves no ID behind.
            EXPECT_EQ(client_->DeviceID(), (std::array<uint32_t, 4>{})) << "no fingerprint";
        } else if (c.letter == 'U') {
            e = client_->Unlock();
        } else {
            // For P, C and W the refusal comes inside ProgramFlash, which first needs an unlocked
            // chip.
            ASSERT_EQ(client_->Unlock(), aErrNone);
            e = client_->ProgramFlash(0, payload.data(), payload.size());
        }
        // Every refusal returns aErrIO, and Refusal() keeps the chip's code.
        EXPECT_EQ(e, aErrIO);
        EXPECT_EQ(client_->Refusal(), static_cast<int>(c.code));
        std::string log = logText();
        if (c.text != nullptr) {
            EXPECT_NE(log.find(c.text), std::string::npos) << log;
        }
        if (c.letter == 'P') {
            EXPECT_NE(log.find("\t Prepare failed"), std::string::npos);
        }
        if (c.letter == 'W') {
            EXPECT_NE(log.find("\t Write to RAM failed"), std::string::npos);
        }
    }
}

TEST_F(NXPSerialTest, APortThatDisappearsEndsTheWork) {
    struct Case {
        unsigned afterLines;
        char atCommand;
    } cases[] = {{30, 0}, {0, 'N'}, {0, 'C'}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.atCommand ? std::string(1, c.atCommand) : "data line 30");
        Faults faults;
        faults.vanishAfterLines = c.afterLines;
        faults.vanishAtCommand = c.atCommand;
        startErased(faults);
        std::vector<uint8_t> payload = randomBytes(8192, 12);
        // For N the identification itself meets the vanished port; otherwise programming 8192
        // bytes does.
        aErr e = c.atCommand == 'N' ? client_->GetDeviceID()
                                    : client_->ProgramFlash(0, payload.data(), payload.size());
        EXPECT_NE(e, aErrNone);
        // The simulator confirms the port went away, so the failure was not a refusal.
        EXPECT_TRUE(sim_->portGone());
        EXPECT_EQ(client_->DeviceID(), (std::array<uint32_t, 4>{}));
        // Once the port is gone, later commands fail with aErrIO too.
        EXPECT_EQ(client_->Unlock(), aErrIO) << "every later command fails too";
        // Refusal() stays 0, because no code came from the chip.
        EXPECT_EQ(client_->Refusal(), 0) << "a port that went away refused nothing";
        // Only the data-line case is known to fail inside the RAM write.
        if (c.afterLines != 0) {
            EXPECT_NE(logText().find("\t Write to RAM failed"), std::string::npos);
        }
    }
}

// ---- The line and the chip as they really are ---------------------------------------------------

namespace {

// Options for a chip with datasheet timing on a line paced at 115200, with keepRate set.
IspSimulator::Options realChip() {
    IspSimulator::Options options;
    options.chip.useDatasheetTiming();
    options.baud = 115200;
    options.keepRate = true;
    return options;
}

// Elapsed seconds as a double, for coarse bounds on slow operations.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

// An erase answers after about 100 ms a sector, a copy after about 1 ms per 256 bytes, on a line
// paced at 115200 baud; the waits allow for that (and more).
TEST_F(NXPSerialTest, EraseAndCopyAtTheDatasheetsSpeed) {
    // A test may assign sim_ directly. It then uses the fixture's default client, which has not
    // talked to any chip.
    sim_ = std::make_unique<IspSimulator>(realChip());
    ASSERT_EQ(client_->Connect(sim_->path().c_str(), 115200), aErrNone);
    ASSERT_EQ(client_->Sync(), aErrNone);
    ASSERT_EQ(client_->Unlock(), aErrNone);
    ASSERT_EQ(client_->Prepare(16, 29), aErrNone);
    // Fourteen sectors at about 100 ms each take around 1.4 s, and Erase's wait must cover that.
    EXPECT_EQ(client_->Erase(16, 29), aErrNone) << logText(); // 14 sectors
    ASSERT_EQ(client_->SetEcho(false), aErrNone);
    std::vector<uint8_t> payload = randomBytes(12000, 31);
    // 12000 bytes at 0x10000 take three chunks, each copy waiting on the datasheet copy time.
    EXPECT_EQ(client_->ProgramFlash(0x10000, payload.data(), payload.size()), aErrNone)
        << logText();
    std::vector<uint8_t> flash = sim_->flash();
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), flash.begin() + 0x10000));
}

// The chip stops the host with DC3 after blocks of a write and lets it go on with DC1; what the
// host sent meanwhile would be lost.
TEST_F(NXPSerialTest, WritesWaitWhileTheLoaderHoldsTheLine) {
    for (bool echo : {false, true}) {
        SCOPED_TRACE(echo ? "echo on" : "echo off");
        IspSimulator::Options options = realChip();
        // Makes the loader send DC3 after every block and hold the line for 60 ms before DC1.
        options.xoffEveryBlocks = 1;
        options.xoffMs = 60;
        sim_ = std::make_unique<IspSimulator>(options);
        // A new client each pass, because the echo flag belongs to the client.
        client_ = std::make_unique<NXPSerialClass>();
        ASSERT_EQ(client_->Connect(sim_->path().c_str(), 115200), aErrNone);
        ASSERT_EQ(client_->Sync(), aErrNone);
        ASSERT_EQ(client_->SetEcho(echo), aErrNone);
        // 3000 bytes are 67 lines: blocks of 20, 20, 20 and 7.
        std::vector<uint8_t> data = randomBytes(3000, 32); // four blocks
        ASSERT_EQ(client_->Write(kRam, 3000, data.data()), aErrNone) << logText();
        std::vector<uint8_t> back(3000);
        ASSERT_EQ(client_->Read(kRam, 3000, back.data()), aErrNone);
        EXPECT_EQ(back, data);
        // Nothing the client sent arrived during a hold, and no block had to be resent.
        EXPECT_EQ(sim_->dropped(), 0u);
        EXPECT_EQ(sim_->counters().resends, 0u);
        EXPECT_EQ(client_->GetDeviceID(), aErrNone) << "the last DC3 was waited out too";
    }
}

// A chip that an earlier connection left synchronised (in any state) answers commands, not
// "?": Sync finds it, with its echo on again.
TEST_F(NXPSerialTest, ALoaderLeftSynchronisedIsFoundAgain) {
    struct Case {
        const char* name;
        // Null means no earlier connection: the later one meets a fresh chip.
        std::function<void(NXPSerialClass&)> leave; // what the earlier connection did
        // Whether the earlier connection made the handshake before leave ran. This is also what
        // WasSynchronised() must report later.
        bool synchronised;                          // the earlier connection made the handshake
    } cases[] = {
        {"fresh chip", nullptr, false},
        {"synchronised", [](NXPSerialClass&) {}, true},
        {"echo off", [](NXPSerialClass& c) { ASSERT_EQ(c.SetEcho(false), aErrNone); }, true},
        {"in a data phase",
         [](NXPSerialClass& c) {
             ASSERT_EQ(c.SetEcho(false), aErrNone);
             // Starts a 1024-byte write and sends only five of its lines, each of 45 zero bytes.
             // The chip is left waiting in the data phase.
             ASSERT_EQ(c.SendCommand("W 268439552 1024\r\n", 0), aErrNone);
             for (int i = 0; i < 5; ++i)
                 ASSERT_EQ(c.Send("M````````````````````````````````````````````````````````````"
                                  "\r\n",
                                  false),
                           aErrNone);
         },
         true},
        {"half a handshake", [](NXPSerialClass& c) { ASSERT_EQ(c.Send("?", false), aErrNone); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim_ = std::make_unique<IspSimulator>(realChip());
        if (c.leave) {
            NXPSerialClass earlier;
            ASSERT_EQ(earlier.Connect(sim_->path().c_str(), 115200), aErrNone);
            if (c.synchronised) {
                ASSERT_EQ(earlier.Sync(), aErrNone);
            }
            c.leave(earlier);
        }
        NXPSerialClass later;
        ASSERT_EQ(later.Connect(sim_->path().c_str(), 115200), aErrNone);
        // Sync must succeed in every case, whatever state the chip was left in.
        ASSERT_EQ(later.Sync(), aErrNone) << logText();
        EXPECT_EQ(later.WasSynchronised(), c.synchronised);
        // Sync leaves echo on in both client and chip, even after the "echo off" case.
        EXPECT_TRUE(later.Echo());
        EXPECT_TRUE(sim_->echo());
        ASSERT_EQ(later.GetDeviceID(), aErrNone);
        EXPECT_EQ(later.DeviceID()[0], 0x1A2B3C4Du);
        // A chip that was already synchronised gets no second handshake. The fresh chip's single
        // handshake is made by the later client.
        EXPECT_EQ(sim_->counters().syncs, 1u) << "one handshake in the chip's life";
    }
}

// The chip keeps the rate of its handshake: the same rate finds it again, another one does
// not; after its baud command it speaks the new rate.
TEST_F(NXPSerialTest, TheLoaderKeepsTheRateItSynchronisedAt) {
    sim_ = std::make_unique<IspSimulator>(realChip());
    ASSERT_EQ(client_->Connect(sim_->path().c_str(), 9600), aErrNone);
    ASSERT_EQ(client_->Sync(), aErrNone);
    // The simulator reports the rate that the handshake was made at.
    ASSERT_EQ(sim_->chipRate(), 9600u);
    // At another rate the chip sees garbled bytes, so Sync and the commands fail.
    ASSERT_EQ(client_->Connect(sim_->path().c_str(), 115200), aErrNone);
    EXPECT_NE(client_->Sync(), aErrNone);
    EXPECT_NE(client_->GetDeviceID(), aErrNone);
    EXPECT_GT(sim_->garbled(), 0u);
    ASSERT_EQ(client_->Connect(sim_->path().c_str(), 9600), aErrNone);
    // Back at 9600, Sync finds the chip already synchronised instead of starting over.
    ASSERT_EQ(client_->Sync(), aErrNone) << logText();
    EXPECT_TRUE(client_->WasSynchronised());
    // After the baud command the client must reconnect at 57600 before talking again. No new Sync
    // is made.
    ASSERT_EQ(client_->SetBaudRate(57600), aErrNone);
    ASSERT_EQ(client_->Connect(sim_->path().c_str(), 57600), aErrNone);
    EXPECT_EQ(client_->GetDeviceID(), aErrNone);
    // The chip had a single handshake through all of this.
    EXPECT_EQ(sim_->counters().syncs, 1u);
}

// A line that keeps sending bytes the reader skips (NUL, line ends, bytes that are no echo)
// ends every read when its time is up, as silence does.
TEST_F(NXPSerialTest, ABabblingLineEndsTheHandshakeInBoundedTime) {
    // Each pass sends one noise byte over and over: NUL, CR, LF, or a byte that is no echo.
    for (int noise : {0x00, 0x0D, 0x0A, 0x78}) {
        SCOPED_TRACE(noise);
        IspSimulator::Options options;
        options.babble = noise;
        // The loader never answers, so only the read deadlines can end the calls.
        options.faults.silent = true;
        sim_ = std::make_unique<IspSimulator>(options);
        client_ = std::make_unique<NXPSerialClass>();
        ASSERT_EQ(client_->Connect(sim_->path().c_str(), 115200), aErrNone);
        auto start = std::chrono::steady_clock::now();
        EXPECT_NE(client_->Sync(), aErrNone);
        EXPECT_NE(client_->GetDeviceID(), aErrNone);
        // Both failures must fit within 20 s in total, so the noise may not keep a read alive.
        EXPECT_LT(secondsSince(start), 20.0);
    }
}

// A wait ends as soon as the cancel question says so, long before the chip's answer.
TEST_F(NXPSerialTest, CancelEndsAWaitAtOnce) {
    sim_ = std::make_unique<IspSimulator>(realChip());
    std::atomic<bool> stop{false};
    // The cancel check reads a flag that another thread sets.
    client_->SetCancel([&stop] { return stop.load(); });
    ASSERT_EQ(client_->Connect(sim_->path().c_str(), 115200), aErrNone);
    ASSERT_EQ(client_->Sync(), aErrNone);
    ASSERT_EQ(client_->Unlock(), aErrNone);
    ASSERT_EQ(client_->Prepare(0, 29), aErrNone);
    // Sets the flag 300 ms after start, while the erase of all 30 sectors (about 3 s) is still
    // waiting.
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
    });
    EXPECT_EQ(client_->Erase(0, 29), aErrCancel) << "3 s of erasing were not waited out";
    // The thread is joined before the flag is checked again.
    stopper.join();
    // The flag stays set, so every later call ends with aErrCancel at once, Sync included.
    EXPECT_EQ(client_->GetDeviceID(), aErrCancel);
    EXPECT_EQ(client_->Sync(), aErrCancel);
}
