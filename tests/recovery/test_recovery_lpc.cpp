// -N and -U -t RECOVER of the real executable against the LPC17xx ISP simulator on a
// pseudo-terminal and the reference update server on loopback: the fingerprint, the image the
// server names for it written into flash after unscrambling, the rules for image path, build
// and serial number, and a chip or line that fails on the way. The chip behaves like a real one:
// its line paced at 115200 baud, its UART keeping the rate it autobauded at, its copies taking
// the datasheet's time, a chip synchronised once staying so; some cases add its erase time,
// flow control, a noisy line or Ctrl-C.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BirdWriter.h"
#include "IspSimulator.h"
#include "ReferenceServer.h"
#include "Spawn.h"

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

using lpcsim::Faults;
using lpcsim::IspSimulator;

namespace {

// The simulated chip's device serial number, and the module the catalogue gives it.
const uint32_t kFingerprint[4] = {0x1A2B3C4D, 0x00C0FFEE, 0x5EED0001, 0x12345678};
const char* const kFingerprintLine = "[ 1A2B3C4D 00C0FFEE 5EED0001 12345678 ]";
const char* const kFixRequest =
    "/cgi/u?brief=true&fp=1A2B3C4D%2000C0FFEE%205EED0001%2012345678&op=fix&";
const char* const kSerial = "40F5849A";
const char* const kModel = "KV-RELAY";
const std::vector<uint8_t> kBroken = {0xDE, 0xAD, 0xC0, 0xDE};

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string v(n, '\0');
    for (char& b : v)
        b = static_cast<char>(gen());
    return v;
}

struct Block {
    uint32_t address;
    std::string payload;
};

// A recovery image for the simulated chip: the firmware blocks scrambled with its fingerprint,
// an info block naming the build, and whatever extra JSON blocks the case adds.
void writeRecoveryImage(const std::string& path, const std::string& build,
                        const std::vector<Block>& firmware, const std::string& extraBlocks = "") {
    std::string json = "{\"scramble\": [";
    for (int i = 0; i < 4; ++i)
        json += (i ? ", " : "") + std::to_string(kFingerprint[i]);
    json += "], \"blocks\": [";
    for (const Block& b : firmware)
        json += "{\"type\": 1, \"address\": " + std::to_string(b.address) + ", \"image\": \"" +
                hex(b.payload) + "\"}, ";
    json += extraBlocks;
    json += "{\"type\": 4, \"info\": [\"" + build + "\", \"1.4." + build + "\", \"" + kSerial +
            "\", \"" + kModel + "\"]}]}";
    writeBird(path, json);
}

// The flash that writing the blocks up to the end marker (a 4-byte payload) must leave: each
// payload at its address, erased flash (0xFF) everywhere else.
std::vector<uint8_t> expectedFlash(const std::vector<Block>& firmware) {
    std::vector<uint8_t> flash(lpcsim::kFlashSize, 0xFF);
    for (const Block& b : firmware) {
        if (b.payload.size() == 4)
            break;
        std::copy(b.payload.begin(), b.payload.end(), flash.begin() + b.address);
    }
    return flash;
}

// First address where the flash differs from what was expected, or -1.
long firstDifference(const std::vector<uint8_t>& flash, const std::vector<uint8_t>& expected) {
    auto m = std::mismatch(flash.begin(), flash.end(), expected.begin(), expected.end());
    return m.first == flash.end() ? -1 : static_cast<long>(m.first - flash.begin());
}

class LpcRecovery : public ::testing::Test {
  protected:
    void SetUp() override {
        catalogue = dir.file("catalogue");
        ASSERT_EQ(runProcess("/bin/mkdir", {"-p", catalogue}).status, 0);
    }

    // A fresh chip: the real one is reset (power cycle, ISP pin held) before each recovery. Its
    // line is paced at 115200 baud, it keeps the rate it autobauds at and its copies take the
    // datasheet's time; its erase takes a tenth of it (10 ms a sector, so that erasing the
    // whole flash in every case stays cheap and still outlasts a fixed 100 ms wait) unless the
    // case asks for more. `adjust` changes the options further.
    void startChip(const Faults& faults = {},
                   const std::function<void(IspSimulator::Options&)>& adjust = {}) {
        chip.reset();
        IspSimulator::Options options;
        options.faults = faults;
        options.link = dir.file("ttyLPC");
        options.baud = 115200;
        options.keepRate = true;
        options.chip.useDatasheetTiming();
        options.chip.eraseMicrosPerSector = lpcsim::ChipConfig::kDatasheetEraseMicros / 10;
        if (adjust)
            adjust(options);
        chip = std::make_unique<IspSimulator>(options);
        chip->preloadFlash(0x1000, kBroken); // what the broken firmware left
    }

    // The flash as the chip had it before any run.
    static std::vector<uint8_t> untouchedFlash() {
        std::vector<uint8_t> flash(lpcsim::kFlashSize, 0xFF);
        std::copy(std::begin(kBroken), std::end(kBroken), flash.begin() + 0x1000);
        return flash;
    }

    void writeCatalogue(const std::string& extraLines = "") {
        writeFile(catalogue + "/catalogue.txt",
                  std::string("device ") + kSerial + " " + kModel +
                      "\nfingerprint 1A2B3C4D 00C0FFEE 5EED0001 12345678 " + kSerial + " 1203\n" +
                      extraLines);
    }

    // Runs the updater with the chip's port (unless withPort is false), the server and a
    // temporary store after the given words.
    ProcessResult updater(const std::string& url, std::vector<std::string> words,
                          bool withPort = true) {
        if (withPort)
            words.insert(words.end(), {"-s", dir.file("ttyLPC")});
        words.insert(words.end(), {"-u", url, "-i", dir.path()});
        ProcessOptions options;
        options.env["HOME"] = dir.file("home");
        return runProcess(UPDATER_EXE, words, options);
    }

    // The commands the chip received (without checksum and other notes), in order.
    std::vector<std::string> commands() const {
        std::vector<std::string> lines;
        for (const lpcsim::TraceEntry& e : chip->trace())
            if (!e.line.empty() && e.line[0] != '<')
                lines.push_back(e.line);
        return lines;
    }
    bool received(char letter) const {
        for (const std::string& c : commands())
            if (c[0] == letter)
                return true;
        return false;
    }
    // The flash still holds what it held before the run: nothing was erased or written.
    bool flashUntouched() const {
        return chip->flash() == untouchedFlash() && !received('W') && !received('C');
    }
    // The flash after an erase and the copies the chip accepted: what the image puts in their
    // ranges, erased flash everywhere else.
    std::vector<uint8_t> flashAfterCopies(const std::vector<uint8_t>& image) const {
        std::vector<uint8_t> flash(lpcsim::kFlashSize, 0xFF);
        for (const lpcsim::TraceEntry& e : chip->trace()) {
            unsigned dst = 0, ram = 0, count = 0;
            if (e.code == 0 && sscanf(e.line.c_str(), "C %u %u %u", &dst, &ram, &count) == 3)
                std::copy(image.begin() + dst, image.begin() + dst + count, flash.begin() + dst);
        }
        return flash;
    }

    TempDir dir;
    std::string catalogue;
    std::unique_ptr<IspSimulator> chip;
};

// Standard output after the version line, without the last line when it is the elapsed time.
std::string report(const ProcessResult& r) {
    size_t nl = r.out.find('\n');
    std::string text = nl == std::string::npos ? "" : r.out.substr(nl + 1);
    size_t last = text.rfind("Update time: ");
    if (last != std::string::npos && (last == 0 || text[last - 1] == '\n'))
        text.erase(last);
    return text;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace

TEST_F(LpcRecovery, FingerprintOfTheChip) {
    startChip();
    ProcessResult r = updater(closedServerUrl(), {"-N"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(report(r), std::string(kFingerprintLine) + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(commands(), (std::vector<std::string>{"N"}));
    EXPECT_FALSE(chip->wentToUserCode());

    startChip();
    ProcessResult json = updater(closedServerUrl(), {"-N", "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    const nlohmann::json doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["fingerprint"]["words"],
              nlohmann::json::array({"1A2B3C4D", "00C0FFEE", "5EED0001", "12345678"}));
    EXPECT_EQ(doc["status"], 0);

    ProcessResult missing = updater(closedServerUrl(), {"-N"}, false);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Must specify the serial port used for connecting\n");
}

// Blocks in chunks of 4096, 4096 and 1808 bytes (the last copied as 1024 and 1024), a block in
// the page after that chunk, one of 600 bytes just below a sector boundary (copied as 512 and
// 256, not reaching the next sector), an end marker and a block after it.
TEST_F(LpcRecovery, TheServersImageForTheFingerprintEndsUpInFlash) {
    const std::vector<Block> firmware = {
        {0x0, randomBytes(10000, 1)},   {0x2800, randomBytes(256, 2)},
        {0xFD00, randomBytes(600, 3)},  {0x0, std::string("\x01\x02\x03\x04", 4)},
        {0x20000, randomBytes(256, 4)},
    };
    writeRecoveryImage(catalogue + "/relay-1203.bird", "1203", firmware);
    writeCatalogue();
    ReferenceServer server(catalogue);
    startChip();

    ProcessResult r = updater(server.url(), {"-U", "-t", "RECOVER"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(report(r), "Recovering firmware with build: 1203\n"
                         "Downloading firmware build 1203\n"
                         "Retrieving build 1203\n"
                         "Validating build 1203 with server\n"
                         "Build 1203 is valid\n"
                         "Transferring firmware block 1 of 3, 10000 bytes\n"
                         "Transferring firmware block 2 of 3, 256 bytes\n"
                         "Transferring firmware block 3 of 3, 600 bytes\n"
                         "Transferred 3 blocks, 10856 total bytes\n"
                         "Rebooting Device\n");
    EXPECT_TRUE(contains(r.out, "\nUpdate time: ")) << r.out;
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{
                  kFixRequest, "/cgi/u?op=hi&rv=2&", "/cgi/u?op=qu&sn=40F5849A&",
                  "/cgi/u?op=builds&sn=40F5849A&",
                  "/cgi/u?bld=1203&fw=1.4.1203&no_cal=false&op=bird&sn=40F5849A&"}));
    EXPECT_EQ(readFile(dir.file("updater/40F5849A/1203.bird")),
              readFile(catalogue + "/relay-1203.bird"))
        << "the store keeps the image as the server sent it";

    std::vector<uint8_t> flash = chip->flash();
    EXPECT_EQ(firstDifference(flash, expectedFlash(firmware)), -1);
    std::vector<std::string> c = commands();
    // The fingerprint; the loader found again (echo on) on the transfer's connection; then the
    // erase.
    std::vector<std::string> expected = {"N", "A 1", "U 23130", "P 0 29", "E 0 29", "A 0"};
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), c.begin()));
    std::vector<std::string> copies;
    for (const std::string& command : c)
        if (command[0] == 'C')
            copies.push_back(command);
    EXPECT_EQ(copies, (std::vector<std::string>{"C 0 268439552 4096", "C 4096 268439552 4096",
                                                "C 8192 268439552 1024", "C 9216 268440576 1024",
                                                "C 10240 268439552 256", "C 64768 268439552 512",
                                                "C 65280 268440064 256"}));
    EXPECT_EQ(std::find(c.begin(), c.end(), "P 15 16"), c.end()) << "no copy reaches sector 16";
    EXPECT_EQ(chip->counters().compares, copies.size()) << "every copy compared";
    EXPECT_EQ(c.back(), "G 0 T");
    EXPECT_EQ(c[c.size() - 2], "A 1");
    EXPECT_TRUE(chip->wentToUserCode());
    EXPECT_EQ(chip->goAddress(), 0u);

    // The recovery is in the history of the module the server named.
    const nlohmann::json record =
        nlohmann::json::parse(readFile(dir.file("updater/40F5849A/.history")));
    EXPECT_EQ(record["event"], "recovery");
    EXPECT_EQ(record["result"], "ok");
    EXPECT_EQ(record["buildAfter"], 1203);
    EXPECT_EQ(record["transport"], "LPC serial ISP on " + dir.file("ttyLPC"));
}

// With an image path the server is not asked and the build plays no part; without one a build
// given on the command line replaces the one the server recommends.
TEST_F(LpcRecovery, ImagePathAndBuildRules) {
    const std::vector<Block> recommended = {{0x0, randomBytes(5000, 5)}};
    const std::vector<Block> older = {{0x0, randomBytes(3000, 6)}};
    const std::vector<Block> fromFile = {{0x4000, randomBytes(700, 7)}};
    writeRecoveryImage(catalogue + "/relay-1203.bird", "1203", recommended);
    writeRecoveryImage(catalogue + "/relay-1202.bird", "1202", older);
    writeRecoveryImage(dir.file("own.bird"), "1300", fromFile);
    const std::vector<Block> markerFirst = {{0x0, std::string(4, '\0')},
                                            {0x0, randomBytes(256, 8)}};
    writeRecoveryImage(dir.file("marker.bird"), "1301", markerFirst);
    writeCatalogue();
    ReferenceServer server(catalogue);

    struct Case {
        std::vector<std::string> words;
        bool serverAsked;
        const std::vector<Block>* written;
    } cases[] = {
        {{"-b", "1202"}, true, &older},
        {{"-f", dir.file("own.bird")}, false, &fromFile},
        {{"-f", dir.file("own.bird"), "-b", "1202", "-d", "12345678"}, false, &fromFile},
        // An image that starts with the end marker writes nothing and still starts the chip.
        {{"-f", dir.file("marker.bird")}, false, &markerFirst},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[1]);
        startChip();
        server.clearRequests();
        std::vector<std::string> words = {"-U", "-t", "RECOVER"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        ProcessResult r = updater(c.serverAsked ? server.url() : closedServerUrl(), words);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(firstDifference(chip->flash(), expectedFlash(*c.written)), -1);
        EXPECT_TRUE(chip->wentToUserCode());
        if (c.serverAsked) {
            std::vector<std::string> requests = server.requests();
            ASSERT_FALSE(requests.empty());
            EXPECT_EQ(requests.front(), kFixRequest);
            EXPECT_TRUE(contains(requests.back(), "?bld=1202&")) << requests.back();
        }
    }
    EXPECT_TRUE(server.requests().empty());
}

// Nothing is erased or written when the image or the server's answer cannot be used.
TEST_F(LpcRecovery, RefusedBeforeAnythingIsWritten) {
    writeRecoveryImage(dir.file("generic.bird"), "1203", {{0x0, randomBytes(512, 9)}},
                       "{\"type\": 2, \"offsets\": [256, 0]}, ");
    writeBird(dir.file("loader-only.bird"),
              "{\"blocks\": [{\"type\": 0, \"address\": 8192, \"image\": \"00112233\"}, "
              "{\"type\": 4, \"info\": [\"7\", \"1.0.0\", \"40F5849A\", \"KV-RELAY\"]}]}");
    writeRecoveryImage(catalogue + "/relay-1203.bird", "1203", {{0x0, randomBytes(512, 10)}});
    writeCatalogue();
    ReferenceServer server(catalogue);
    ReferenceServer emptyAnswers(catalogue, {"--fault", "fix=empty"});
    TempDir strangers;
    writeFile(strangers.file("catalogue.txt"), "device 40F5849A KV-RELAY\n");
    ReferenceServer stranger(strangers.path());

    // Each attempt is recorded: under the module the server named, else the placeholder.
    struct Case {
        std::string url;
        std::vector<std::string> words;
        const char* error;
        const char* recordedUnder;
    } cases[] = {
        {closedServerUrl(),
         {"-f", dir.file("generic.bird")},
         "Updater does not support offline recovery\n",
         "DEADDEAD"},
        {closedServerUrl(),
         {"-f", dir.file("loader-only.bird")},
         "Birdfile failed validation\n",
         "DEADDEAD"},
        {closedServerUrl(),
         {"-f", dir.file("missing.bird")},
         "Failed to load bird file\n",
         "DEADDEAD"},
        {stranger.url(),
         {},
         "Failed to retrieve recovery information from Olvarin server\n",
         "DEADDEAD"},
        {emptyAnswers.url(),
         {},
         "Failed to retrieve recovery information from Olvarin server\n",
         "DEADDEAD"},
        {server.url(), {"-b", "999"}, "Failed to load bird file\n", "40F5849A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error + (c.words.empty() ? "" : " " + c.words.back()));
        startChip();
        std::vector<std::string> words = {"-U", "-t", "RECOVER"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        ProcessResult r = updater(c.url, words);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, c.error)) << r.err;
        EXPECT_TRUE(flashUntouched());
        EXPECT_FALSE(chip->wentToUserCode());
        EXPECT_FALSE(contains(r.out, "Rebooting Device"));
        const std::string history =
            readFile(dir.file("updater/" + std::string(c.recordedUnder) + "/.history"));
        const nlohmann::json last =
            nlohmann::json::parse(history.substr(history.rfind('\n', history.size() - 2) + 1));
        EXPECT_EQ(last["event"], "recovery");
        EXPECT_EQ(last["result"], "failed");
        EXPECT_TRUE(contains(last["error"], std::string(c.error, strlen(c.error) - 1))) << last;
        std::filesystem::remove_all(dir.file("updater"));
    }
}

// A boot loader or a line that fails: a clear message, status 1, and the chip is never started
// on what was not written. One RESEND is survived and the flash is exact.
TEST_F(LpcRecovery, ChipAndLineFaults) {
    const std::vector<Block> firmware = {{0x0, randomBytes(9000, 11)}};
    writeRecoveryImage(dir.file("fw.bird"), "1203", firmware);

    auto refuse = [](char letter, unsigned code) {
        Faults f;
        f.refuseCommand = letter;
        f.refuseCode = code;
        return f;
    };
    Faults silent, garbleOnce, garbleThrice, vanishInData, vanishAtCopy;
    silent.silent = true;
    garbleOnce.garbleBlocks = {2};
    garbleThrice.garbleBlocks = {2, 3, 4};
    vanishInData.vanishAfterLines = 120;
    vanishAtCopy.vanishAtCommand = 'C';
    struct Case {
        const char* name;
        Faults faults;
        const char* error; // nullptr: the recovery succeeds
        bool erased;       // the flash was erased before it failed
    } cases[] = {
        {"silent", silent, "Could not get Device Identifier", false},
        // The numbers are what users have always read: a refusal shows 2, a line gone 6, the
        // third resend 18.
        {"refused unlock", refuse('U', lpcsim::kInvalidCode),
         "Recovery Error transfering data to device ==> [2, aErrParam]", false},
        {"refused erase", refuse('E', lpcsim::kSectorNotPrepared),
         "Recovery Error transfering data to device ==> [2, aErrParam]", false},
        {"refused copy", refuse('C', lpcsim::kSectorNotPrepared),
         "Recovery Error transfering data to device ==> [2, aErrParam]", true},
        {"one resend", garbleOnce, nullptr, true},
        {"third resend", garbleThrice,
         "Recovery Error transfering data to device ==> [18, aErrTimeout]", true},
        {"port gone in data", vanishInData,
         "Recovery Error transfering data to device ==> [6, aErrIO]", true},
        {"port gone at copy", vanishAtCopy,
         "Recovery Error transfering data to device ==> [6, aErrIO]", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startChip(c.faults);
        ProcessResult r =
            updater(closedServerUrl(), {"-U", "-t", "RECOVER", "-f", dir.file("fw.bird")});
        if (c.error == nullptr) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(firstDifference(chip->flash(), expectedFlash(firmware)), -1);
            EXPECT_EQ(chip->counters().resends, 1u);
            EXPECT_TRUE(chip->wentToUserCode());
            continue;
        }
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(contains(r.err, c.error)) << r.err;
        EXPECT_FALSE(contains(r.out, "Rebooting Device")) << r.out;
        EXPECT_FALSE(contains(r.out, "Transferred ")) << r.out;
        EXPECT_FALSE(chip->wentToUserCode());
        if (c.erased) {
            EXPECT_EQ(firstDifference(chip->flash(), flashAfterCopies(expectedFlash(firmware))),
                      -1);
        } else {
            EXPECT_TRUE(flashUntouched());
        }
    }
}

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The "Update time: S sec" the run reported, or -1.
double updateTime(const ProcessResult& r) {
    size_t at = r.out.rfind("Update time: ");
    return at == std::string::npos ? -1 : std::stod(r.out.substr(at + 13));
}

} // namespace

// A chip at the datasheet's speed: about 100 ms to erase each of the 30 sectors, 1 ms a copied
// page, the line paced at 115200 baud, and DC3 after every other block of a write (what the host
// sends during such a pause is lost). The recovery waits all of it out and loses nothing.
TEST_F(LpcRecovery, ARealChipsEraseTimeAndFlowControl) {
    const std::vector<Block> firmware = {{0x0, randomBytes(20000, 40)},
                                         {0x30000, randomBytes(3000, 41)}};
    writeRecoveryImage(dir.file("fw.bird"), "1203", firmware);
    startChip({}, [](IspSimulator::Options& o) {
        o.chip.useDatasheetTiming();
        o.xoffEveryBlocks = 2;
        o.xoffMs = 50;
    });
    ProcessResult r =
        updater(closedServerUrl(), {"-U", "-t", "RECOVER", "-f", dir.file("fw.bird")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(firstDifference(chip->flash(), expectedFlash(firmware)), -1);
    EXPECT_EQ(chip->dropped(), 0u);
    EXPECT_EQ(chip->counters().resends, 0u);
    EXPECT_TRUE(chip->wentToUserCode());
    RecordProperty("update_seconds", std::to_string(updateTime(r)));
}

// One rate for the whole run: the chip synchronises at the -o rate and is written at it; -N and
// a later -U -t RECOVER at the same rate meet the same chip.
TEST_F(LpcRecovery, OneLineRatePerRun) {
    const std::vector<Block> firmware = {{0x2000, randomBytes(1000, 42)}};
    writeRecoveryImage(dir.file("fw.bird"), "1203", firmware);
    const std::vector<std::string> recover = {"-U", "-t", "RECOVER", "-f", dir.file("fw.bird")};
    for (const char* rate : {"9600", "57600", "230400"}) {
        SCOPED_TRACE(rate);
        startChip();
        std::vector<std::string> words = recover;
        words.insert(words.end(), {"-o", rate});
        ProcessResult r = updater(closedServerUrl(), words);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(firstDifference(chip->flash(), expectedFlash(firmware)), -1);
        EXPECT_EQ(chip->chipRate(), std::stoul(rate));
        EXPECT_EQ(chip->garbled(), 0u);
        EXPECT_TRUE(chip->wentToUserCode());
    }

    startChip();
    ProcessResult n = updater(closedServerUrl(), {"-N", "-o", "19200"});
    EXPECT_EQ(n.status, 0) << n.err;
    EXPECT_EQ(report(n), std::string(kFingerprintLine) + "\n");
    std::vector<std::string> words = recover;
    words.insert(words.end(), {"-o", "19200"});
    ProcessResult r = updater(closedServerUrl(), words);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(firstDifference(chip->flash(), expectedFlash(firmware)), -1);
    EXPECT_EQ(chip->counters().syncs, 1u);
    EXPECT_EQ(chip->garbled(), 0u);
}

// A chip that an earlier command left synchronised answers commands, not "?": later commands find
// it without a reset, in separate runs or in one.
TEST_F(LpcRecovery, AChipLeftSynchronisedIsFoundAgain) {
    const std::vector<Block> firmware = {{0x0, randomBytes(3000, 43)}};
    writeRecoveryImage(dir.file("fw.bird"), "1203", firmware);
    const std::vector<std::string> recover = {"-U", "-t", "RECOVER", "-f", dir.file("fw.bird")};
    std::vector<std::string> both = {"-N"};
    both.insert(both.end(), recover.begin(), recover.end());
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> runs;
    } cases[] = {
        {"-N twice", {{"-N"}, {"-N"}}},
        {"-N, then -U -t RECOVER", {{"-N"}, recover}},
        {"-N -U -t RECOVER in one run", {both}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startChip();
        for (const std::vector<std::string>& words : c.runs) {
            ProcessResult r = updater(closedServerUrl(), words);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(contains(r.out, kFingerprintLine), words[0] == "-N") << r.out;
        }
        if (c.runs.back().size() > 1) {
            EXPECT_EQ(firstDifference(chip->flash(), expectedFlash(firmware)), -1);
            EXPECT_TRUE(chip->wentToUserCode());
        } else {
            EXPECT_TRUE(flashUntouched());
        }
        EXPECT_EQ(chip->counters().syncs, 1u);
    }
}

// The whole image is checked before the flash is erased; what fits is written exactly, whatever
// its alignment, and the blocks are counted as written.
TEST_F(LpcRecovery, TheImageIsCheckedBeforeTheErase) {
    struct Case {
        const char* name;
        std::vector<Block> firmware;
        const char* error; // nullptr: written
        const char* lastBlockLine;
    } cases[] = {
        {"overlapping blocks",
         {{0x0, randomBytes(5000, 44)}, {0x1000, randomBytes(16, 45)}},
         "The firmware image cannot be written to the chip: firmware block 2 (16 bytes at "
         "0x00001000) overlaps block 1 (0x00000000 to 0x00001387)",
         nullptr},
        {"past the end of flash",
         {{0x7FF00, randomBytes(512, 46)}},
         "The firmware image cannot be written to the chip: firmware block 1 (512 bytes at "
         "0x0007FF00) reaches past the end of flash (0x00080000)",
         nullptr},
        {"inside a page", {{0x1080, randomBytes(100, 47)}}, nullptr, "block 1 of 1, 100 bytes"},
        {"up to the last byte", {{0x7FD00, randomBytes(768, 48)}}, nullptr, "block 1 of 1, 768"},
        {"a short tail on the last page",
         {{0x7FD00, randomBytes(700, 49)}},
         nullptr,
         "block 1 of 1, 700"},
        {"blocks sharing pages",
         {{0x2010, randomBytes(0x1F0, 50)},
          {0x2200, randomBytes(0x90, 51)},
          {0x2290, randomBytes(0x30, 52)}},
         nullptr,
         "block 3 of 3, 48 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeRecoveryImage(dir.file("fw.bird"), "1203", c.firmware);
        startChip();
        ProcessResult r =
            updater(closedServerUrl(), {"-U", "-t", "RECOVER", "-f", dir.file("fw.bird")});
        if (c.error != nullptr) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, std::string(c.error) + "\n");
            EXPECT_TRUE(flashUntouched());
            EXPECT_FALSE(received('E')) << "nothing erased";
            EXPECT_FALSE(chip->wentToUserCode());
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(firstDifference(chip->flash(), expectedFlash(c.firmware)), -1);
        EXPECT_TRUE(contains(r.out, c.lastBlockLine)) << r.out;
        EXPECT_TRUE(contains(r.out, "Transferred " + std::to_string(c.firmware.size()) + " blocks"))
            << r.out;
        for (const lpcsim::TraceEntry& e : chip->trace())
            EXPECT_TRUE(e.code <= 0) << e.line << " -> " << e.code;
        EXPECT_TRUE(chip->wentToUserCode());
    }
}

// A copy the chip acknowledges but gets wrong is found by the compare after it: the recovery
// stops there with a clear message and does not start the chip on that flash.
TEST_F(LpcRecovery, AFlawedCopyIsFoundAndTheChipIsNotStarted) {
    const std::vector<Block> firmware = {{0x0, randomBytes(10000, 53)}};
    writeRecoveryImage(dir.file("fw.bird"), "1203", firmware);
    Faults faults;
    faults.flawedCopies = {2};
    startChip(faults);
    ProcessResult r =
        updater(closedServerUrl(), {"-U", "-t", "RECOVER", "-f", dir.file("fw.bird")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Recovery Error: the flash does not hold what was written (first difference "
                     "at 0x00001800); the device was not started\n");
    EXPECT_FALSE(contains(r.out, "Rebooting Device"));
    EXPECT_FALSE(contains(r.out, "Transferred "));
    EXPECT_FALSE(chip->wentToUserCode());
    std::vector<uint8_t> expected = flashAfterCopies(expectedFlash(firmware));
    expected[0x1800] ^= 0x01;
    EXPECT_EQ(firstDifference(chip->flash(), expected), -1);
    EXPECT_EQ(chip->counters().copies, 2u) << "nothing copied after the flawed copy";
}

// A line that keeps sending NUL or line ends does not hold -N: every read ends when its time is
// up, whatever it skipped.
TEST_F(LpcRecovery, ABabblingLineDoesNotHoldTheFingerprint) {
    for (int noise : {0x00, 0x0D, 0x0A}) {
        SCOPED_TRACE(noise);
        startChip({}, [noise](IspSimulator::Options& o) {
            o.babble = noise;
            o.faults.silent = true;
        });
        auto start = std::chrono::steady_clock::now();
        ProcessResult r = updater(closedServerUrl(), {"-N"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Got no response from chip\n");
        EXPECT_LT(secondsSince(start), 30.0);
    }
}

// The first Ctrl-C ends a recovery at once, in the erase or in the data: nothing more is sent,
// the chip is not started, and the next run recovers the chip it left synchronised.
TEST_F(LpcRecovery, CtrlCEndsRecoveryAtOnceAndTheNextRunFinishesIt) {
    const std::vector<Block> firmware = {{0x0, randomBytes(8000, 54)}};
    writeRecoveryImage(dir.file("fw.bird"), "1203", firmware);
    const std::vector<std::string> recover = {"-U", "-t", "RECOVER", "-f", dir.file("fw.bird")};
    struct Case {
        const char* name;
        std::function<bool()> moment;
        bool datasheetErase; // the erase takes its full 3 s
    } cases[] = {
        {"in the erase", [this] { return received('E'); }, true},
        {"in the data", [this] { return chip->counters().dataLines >= 30; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startChip({}, [&c](IspSimulator::Options& o) {
            if (c.datasheetErase)
                o.chip.useDatasheetTiming();
        });
        std::vector<std::string> words = recover;
        words.insert(words.end(), {"-s", dir.file("ttyLPC"), "-u", closedServerUrl()});
        Spawned run(dir, words);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!c.moment() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(c.moment());
        const size_t sent = commands().size();
        run.signal(SIGINT);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(run.wait(60), 1);
        EXPECT_LT(secondsSince(start), 30.0);
        EXPECT_TRUE(contains(run.err(), "Interrupted by signal 2")) << run.err();
        EXPECT_FALSE(contains(run.out(), "Rebooting Device"));
        EXPECT_FALSE(chip->wentToUserCode());
        EXPECT_LE(commands().size(), sent + 1) << "at most the command on its way";

        // A chip stopped in its erase finishes that first (a real one within its datasheet
        // time); then the next run finds it synchronised and finishes the job.
        while (chip->working() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ProcessResult r = updater(closedServerUrl(), recover);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(firstDifference(chip->flash(), expectedFlash(firmware)), -1);
        EXPECT_EQ(chip->counters().syncs, 1u);
        EXPECT_TRUE(chip->wentToUserCode());
    }
}
