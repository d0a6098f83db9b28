// -N and -U -t RECOVER of the real executable against a simulated i.MX RT module whose firmware
// no longer runs (tools/imx_rom/ImxChip.h: the ROM on emulated HID or on a pseudo-terminal, the
// liveloader its jump starts on the emulated USB bus) and the reference update server on
// loopback. Runs under umockdev-wrapper (the updater inherits the preload and the bus); skipped
// (77) without it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TestMain.h"
#include "BirdWriter.h"
#include <nlohmann/json.hpp>
#include "ImxChip.h"
#include "ReferenceServer.h"
#include "Spawn.h"

#include <chrono>
#include <csignal>
#include <thread>

namespace {

const uint32_t kSerial = 0x40F5849A;
const char* const kSerialText = "40F5849A";
const char* const kModel = "KV-IMX";
// What the liveloader answers on option 39 for subindex 0..3; the fingerprint is word 3 first.
const std::vector<uint32_t> kIdentifier = {0x0A1B2C3D, 0x4E5F6071, 0x00001060, 0x00000001};
const char* const kFingerprintLine = "[ 00000001 00001060 4E5F6071 0A1B2C3D ]";
const char* const kFixRequest =
    "/cgi/u?brief=true&fp=00000001%2000001060%204E5F6071%200A1B2C3D&op=fix&";
constexpr unsigned kSettleMs = 10000; // only bounds a test that fails

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string v(n, '\0');
    for (char& b : v)
        b = static_cast<char>(gen());
    return v;
}

struct Block {
    int type;
    uint32_t address;
    std::string payload;
};

// A BIRD file with the blocks (types 0 loader and 1 firmware carry an address), an info block
// and, when given, a loader start address, serial-number offsets and more keys of the writer's
// JSON (", \"truncate_body\": N").
void writeImage(const std::string& path, const std::string& build, const std::string& serial,
                const std::vector<Block>& blocks, uint32_t loaderStart = 0, bool generic = false,
                const std::string& keys = "") {
    std::string json = "{\"blocks\": [";
    for (const Block& b : blocks)
        json += "{\"type\": " + std::to_string(b.type) +
                ", \"address\": " + std::to_string(b.address) + ", \"image\": \"" + hex(b.payload) +
                "\"}, ";
    if (loaderStart != 0)
        json += "{\"type\": 5, \"data\": \"" +
                hex(std::string{char(loaderStart >> 24), char(loaderStart >> 16),
                                char(loaderStart >> 8), char(loaderStart)}) +
                "\"}, ";
    if (generic)
        json += "{\"type\": 2, \"offsets\": [1610620928, 0]}, ";
    json += "{\"type\": 4, \"info\": [\"" + build + "\", \"1.0." + build + "\", \"" + serial +
            "\", \"" + kModel + "\"]}]" + keys + "}";
    writeBird(path, json);
}

class ImxRecovery : public ::testing::Test {
  protected:
    void SetUp() override {
        catalogue = dir.file("catalogue");
        ASSERT_EQ(runProcess("/bin/mkdir", {"-p", catalogue}).status, 0);
        // The default recovery image: the liveloader, kept under the placeholder serial number.
        writeImage(catalogue + "/liveloader-900.bird", "900", "DEADDEAD", liveloader, 0x20000400);
        // The module's own firmware: what the server names for the fingerprint.
        writeImage(catalogue + "/module-1203.bird", "1203", kSerialText, firmware);
        writeFile(catalogue + "/catalogue.txt",
                  std::string("device DEADDEAD ") + kModel + "\ndevice " + kSerialText + " " +
                      kModel + "\nfingerprint 00000001 00001060 4E5F6071 0A1B2C3D " + kSerialText +
                      " 1203\n");
    }

    void startChip(bool hid = true, bool placeholder = true) {
        imxrom::ChipConfig config;
        config.hid = hid;
        config.serialLink = dir.file("ttyROM");
        config.serialNumber = kSerial;
        config.identifier = kIdentifier;
        config.placeholder = placeholder;
        config.firmware = vmod::Firmware{1203, vmod::packVersion(1, 0, 203)};
        chip = std::make_unique<imxrom::ImxChip>(bus, config);
    }
    std::string port() const { return chip->serialPath().empty() ? "USB" : dir.file("ttyROM"); }

    ProcessResult updater(const std::string& url, std::vector<std::string> words) {
        words.insert(words.end(), {"-s", port(), "-u", url, "-i", dir.path()});
        ProcessOptions options;
        options.env["HOME"] = dir.file("home");
        options.timeoutSeconds = 120;
        return runProcess(UPDATER_EXE, words, options);
    }

    // The loader blocks as the ROM received them, in order.
    void expectLiveloaderLoaded() const {
        imxrom::Image loaded = chip->loaded();
        ASSERT_EQ(loaded.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(loaded[i].address, liveloader[i].address);
            EXPECT_TRUE(std::string(loaded[i].bytes.begin(), loaded[i].bytes.end()) ==
                        liveloader[i].payload);
        }
    }
    // The last record of the module's history (the folder of its serial number, in text).
    nlohmann::json lastRecord(const std::string& serialText) const {
        const std::string history = readFile(dir.file("updater/" + serialText + "/.history"));
        const size_t end = history.find_last_not_of('\n');
        const size_t start = history.rfind('\n', end);
        return nlohmann::json::parse(
            history.substr(start == std::string::npos ? 0 : start + 1, end + 1));
    }
    // Nothing at all reached the module's flash (PREPARE makes an empty entry for its address).
    size_t flashBytes() {
        size_t written = 0;
        for (const auto& entry : chip->device().upgrade().flash())
            written += entry.second.size();
        return written;
    }
    // The firmware blocks are in the module's flash at their load addresses.
    void expectFirmwareInFlash() {
        for (const Block& b : firmware) {
            if (b.type != 1)
                continue;
            std::vector<uint8_t> flash = chip->device().upgrade().flash(b.address);
            EXPECT_TRUE(std::string(flash.begin(), flash.end()) == b.payload)
                << std::hex << b.address << ": " << flash.size() << " bytes";
        }
    }

    const std::vector<Block> liveloader = {{0, 0x20000000, randomBytes(3000, 1)},
                                           {0, 0x20001000, randomBytes(700, 2)}};
    const std::vector<Block> firmware = {{0, 0x20000000, randomBytes(2048, 3)},
                                         {1, 0x60002000, randomBytes(5000, 4)},
                                         {1, 0x60010000, randomBytes(1500, 5)}};
    vmod::UsbBus bus;
    TempDir dir;
    std::string catalogue;
    std::unique_ptr<imxrom::ImxChip> chip;
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace

// -N loads the default recovery image's liveloader (downloaded into the store under the
// placeholder serial number), reads the identifier words and resets the liveloader.
TEST_F(ImxRecovery, FingerprintThroughTheLiveloader) {
    ReferenceServer server(catalogue);
    startChip();
    // A folder that a failed download left behind holds no image: the download is made again.
    ASSERT_EQ(runProcess("/bin/mkdir", {"-p", dir.file("updater/DEADDEAD")}).status, 0);
    ProcessResult r = updater(server.url(), {"-N"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, std::string("\n") + kFingerprintLine + "\n")) << r.out;
    EXPECT_EQ(r.err, "");
    expectLiveloaderLoaded();
    EXPECT_TRUE(chip->waitFor(imxrom::ChipState::Rom, kSettleMs)) << "reset after -N";
    EXPECT_EQ(chip->resets(), 1u);
    EXPECT_EQ(readFile(dir.file("updater/DEADDEAD/900.bird")),
              readFile(catalogue + "/liveloader-900.bird"));

    // With an image file but no serial number there is no default recovery image to use.
    ProcessResult refused = updater(server.url(), {"-N", "-f", catalogue + "/module-1203.bird"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(contains(refused.err, "Add serial number or remove the bird filename to use a "
                                      "default recovery image.\n"))
        << refused.err;
    EXPECT_EQ(chip->jumps(), 1u) << "nothing loaded";
}

// -U -t RECOVER on HID and on the UART: the liveloader, the fingerprint to the server, the
// module's image through the upgrade protocol, and the module restarted into it.
TEST_F(ImxRecovery, RecoveryWritesTheServersImageThroughTheLiveloader) {
    for (bool hid : {true, false}) {
        SCOPED_TRACE(hid ? "HID" : "UART");
        ReferenceServer server(catalogue);
        startChip(hid);
        const std::string port = this->port(); // the ROM's UART goes with the jump
        ProcessResult r = updater(server.url(), {"-U", "-t", "RECOVER"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        expectLiveloaderLoaded();
        ASSERT_TRUE(chip->waitFor(imxrom::ChipState::Firmware, kSettleMs));
        expectFirmwareInFlash();
        EXPECT_EQ(chip->device().serialNumber(), kSerial);
        EXPECT_EQ(chip->device().upgrade().firmware().build, 1203u);
        std::vector<std::string> requests = server.requests();
        EXPECT_NE(std::find(requests.begin(), requests.end(), kFixRequest), requests.end());
        EXPECT_TRUE(contains(r.out, "Transferring firmware block 1 of 2")) << r.out;
        // Once the liveloader handed over: the module is read back under its own serial number.
        EXPECT_TRUE(contains(r.out, "\nModule [40F5849A] now runs build 1203 ")) << r.out;
        const nlohmann::json record = lastRecord(kSerialText);
        EXPECT_EQ(record["result"], "ok");
        EXPECT_EQ(record["transport"], "i.MX serial download on " + port);
        chip.reset();
    }
}

// With an image file and the module's serial number the server is not asked: the liveloader
// of that file (one that enumerates with the module's serial number) writes its firmware.
TEST_F(ImxRecovery, ImageFileWithTheModulesSerialNumber) {
    startChip(true, false);
    ProcessResult r = updater(closedServerUrl(), {"-U", "-t", "RECOVER", "-d", kSerialText, "-f",
                                                  catalogue + "/module-1203.bird"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(chip->waitFor(imxrom::ChipState::Firmware, kSettleMs));
    expectFirmwareInFlash();
}

// Nothing written, status 1 and a clear message, whatever fails.
TEST_F(ImxRecovery, FaultsOnTheWay) {
    writeImage(catalogue + "/module-1204.bird", "1204", kSerialText, firmware, 0, true);
    writeImage(catalogue + "/no-liveloader.bird", "1205", kSerialText, {firmware[1]});
    // The body ends 100 bytes into the last firmware block: the loader and the first firmware
    // block before it are whole, and must not be sent either.
    writeImage(catalogue + "/cut.bird", "1206", kSerialText, firmware, 0, false,
               ", \"truncate_body\": " + std::to_string(4 + 2057 + 5009 + 100));
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> words;
        const char* error;
    } cases[] = {
        {"silent ROM",
         [&] { chip->withRom([](imxrom::Rom& rom) { rom.setSilent(true); }); },
         {},
         "Could not get Device Identifier\n"},
        {"unexpected SDP input",
         [&] { chip->withRom([](imxrom::Rom& rom) { rom.interjectAfter(1000); }); },
         {},
         "Could not get Device Identifier\n"},
        {"ROM port gone",
         [&] { chip->withRom([](imxrom::Rom& rom) { rom.vanishAfter(1500); }); },
         {},
         "Could not get Device Identifier\n"},
        {"generic image", [] {}, {"-b", "1204"}, "Updater does not support offline recovery\n"},
        {"image without a liveloader",
         [] {},
         {"-d", kSerialText, "-f", catalogue + "/no-liveloader.bird"},
         "Could not get Device Identifier\n"},
        {"damaged image",
         [] {},
         {"-d", kSerialText, "-f", catalogue + "/cut.bird"},
         "Birdfile is damaged: block 3 runs past the end of the file\n"},
        {"liveloader refuses",
         [&] {
             vmod::Fault f;
             ASSERT_TRUE(vmod::parseFault("sum:refuse:1:0", f));
             chip->device().upgrade().addFault(f);
         },
         {},
         "Failed to transfer firmware\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReferenceServer server(catalogue);
        startChip();
        c.arrange();
        std::vector<std::string> words = {"-U", "-t", "RECOVER"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        ProcessResult r = updater(server.url(), words);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(contains(r.err, c.error)) << r.err;
        EXPECT_EQ(flashBytes(), 0u);
        EXPECT_NE(chip->state(), imxrom::ChipState::Firmware);
        if (c.words.empty() && contains(c.error, "Could not get Device Identifier")) {
            // The ROM was reached, though it gave no fingerprint: the record says which loader.
            const nlohmann::json record = lastRecord("DEADDEAD");
            EXPECT_NE(record["result"], "ok");
            EXPECT_EQ(record["transport"], "i.MX serial download on " + port());
        }
        if (c.words.size() > 2) { // nothing to jump into: no jump command at all
            unsigned jumpCommands = 99;
            EXPECT_TRUE(
                chip->withRom([&](imxrom::Rom& rom) { jumpCommands = rom.counters().jump; }));
            EXPECT_EQ(jumpCommands, 0u);
        }
        chip.reset();
    }
}

// An image whose blocks would land badly is refused whole: the ROM is given nothing of a bad
// liveloader, the liveloader is given nothing of bad firmware.
TEST_F(ImxRecovery, ImagesAreCheckedWholeBeforeAnythingIsWritten) {
    const std::string loader = randomBytes(3000, 6);
    struct Case {
        const char* name;
        std::vector<Block> blocks;
        uint32_t loaderStart;
        const char* reason;
        bool romGetsTheLiveloader; // only the firmware is bad
    } cases[] = {
        {"overlapping loader blocks",
         {{0, 0x20000000, loader}, {0, 0x20000800, randomBytes(700, 7)}, firmware[1]},
         0,
         "loader block 2 at 0x20000800 overlaps block 1 at 0x20000000",
         false},
        {"loader block without code",
         {{0, 0x20000000, loader}, {0, 0x20001000, ""}, firmware[1]},
         0,
         "loader block 2 at 0x20001000 holds no data",
         false},
        {"entry outside the loader",
         {{0, 0x20000000, loader}, firmware[1]},
         0x20100000,
         "loader start 0x20100000 lies in no loader block",
         false},
        {"loader block past the address space",
         {{0, 0x20000000, loader}, {0, 0xFFFFFF00, randomBytes(512, 8)}, firmware[1]},
         0,
         "loader block 2 at 0xFFFFFF00 runs past the end of the address space",
         false},
        {"overlapping firmware blocks",
         {{0, 0x20000000, loader}, firmware[1], {1, 0x60003000, randomBytes(100, 9)}},
         0,
         "firmware block 2 at 0x60003000 overlaps block 1 at 0x60002000",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("bad.bird");
        writeImage(path, "1206", kSerialText, c.blocks, c.loaderStart);
        startChip(true, false);
        ProcessResult r =
            updater(closedServerUrl(), {"-U", "-t", "RECOVER", "-d", kSerialText, "-f", path});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(contains(r.err, std::string("Birdfile failed validation: ") + c.reason + "\n"))
            << r.err;
        EXPECT_EQ(flashBytes(), 0u);
        EXPECT_NE(chip->state(), imxrom::ChipState::Firmware);
        if (c.romGetsTheLiveloader) {
            EXPECT_EQ(chip->jumps(), 1u);
        } else {
            unsigned writes = 99;
            EXPECT_TRUE(chip->withRom([&](imxrom::Rom& rom) { writes = rom.counters().writeFile; }))
                << "the ROM still waits";
            EXPECT_EQ(writes, 0u) << "nothing of the image reached the ROM";
            EXPECT_EQ(chip->jumps(), 0u);
        }
        chip.reset();
    }
}

// Ctrl-C while recovery waits for the liveloader to answer ends the run at once, as a failure.
TEST_F(ImxRecovery, CtrlCEndsTheWaitForTheLiveloader) {
    ReferenceServer server(catalogue);
    startChip();
    chip->module().setSilent(true); // enumerates, never synchronises: every connect fails
    Spawned run(dir, {"-U", "-t", "RECOVER", "-s", port(), "-u", server.url()});
    ASSERT_TRUE(chip->waitFor(imxrom::ChipState::Liveloader, kSettleMs)) << run.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // into the connect attempts
    run.signal(SIGINT);
    // Without the stop, the 15 attempts take about a minute; 20 s only bounds a failure.
    EXPECT_EQ(run.wait(20), 1) << run.out() << run.err();
    EXPECT_TRUE(contains(run.err(), "Interrupted by signal 2\n")) << run.err();
    EXPECT_EQ(flashBytes(), 0u);
}

int main(int argc, char** argv) { return testmain::runWithUmockdev(argc, argv); }
