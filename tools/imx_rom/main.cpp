// The i.MX serial download ROM simulator as a program: on a pseudo-terminal as a UART, or as
// a HID device on an emulated bus; with --module, the whole chip of a module whose firmware no
// longer runs (ImxChip.h): the jump starts the liveloader on the emulated USB bus. Reads fault
// commands from standard input.
#include "ChildRunner.h"
#include "HidRom.h"
#include "ImxChip.h"
#include "SerialRom.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

const char* const kUsage =
    "usage: korvel-imx-rom --serial-port PATH [--closed] [--id HEX]\n"
    "       korvel-imx-rom --hid [--closed] [--id HEX] [-- COMMAND ARGS...]\n"
    "       korvel-imx-rom (--hid | --serial-port PATH) --module HEX [--identifier W0,W1,W2,W3]\n"
    "                      [--new-firmware BUILD:X.Y.Z] [--closed] [--id HEX] -- COMMAND ARGS...\n"
    "  --serial-port PATH  a pseudo-terminal linked at PATH, as the ROM's UART\n"
    "  --hid               a HID device (1FC9:0130) on an emulated bus; with a COMMAND, runs it\n"
    "                      on the bus under the umockdev preload and ends with its status\n"
    "  --closed            report the closed security state (12 34 34 12)\n"
    "  --id HEX            the 64-bit unique identifier in the fuse words\n"
    "  --module HEX        the module's serial number: a jump starts its liveloader (serial\n"
    "                      number DEADDEAD) on the emulated USB bus, which COMMAND runs on\n"
    "  --identifier W,...  the liveloader's identifier words (system option 39), hexadecimal\n"
    "  --new-firmware B:V  build and version the module reports after the recovery\n"
    "Commands on standard input: silent on|off, interject N|off, vanish-after N,\n"
    "refuse on|off, vanish, stats, quit.\n";

void printStats(imxrom::Rom& rom) {
    imxrom::Counters c = rom.counters();
    printf("status %u, write file %u (complete %u, failed %u, abandoned %u), read register %u, "
           "jump %u, association %u, other %u, data bytes %llu, stray bytes %llu\n",
           c.status, c.writeFile, c.completed, c.failed, c.abandoned, c.readRegister, c.jump,
           c.association, c.other, static_cast<unsigned long long>(c.dataBytes),
           static_cast<unsigned long long>(c.strayBytes));
    fflush(stdout);
}

bool command(imxrom::Rom& rom, const std::string& line, const std::function<void()>& vanish) {
    char word[32] = "", arg[32] = "";
    if (sscanf(line.c_str(), "%31s %31s", word, arg) < 1)
        return true;
    std::string w = word, a = arg;
    if (w == "quit")
        return false;
    if (w == "silent")
        rom.setSilent(a == "on");
    else if (w == "interject")
        rom.interjectAfter(a == "off" ? imxrom::kNever : strtoul(arg, nullptr, 0));
    else if (w == "vanish-after")
        rom.vanishAfter(strtoul(arg, nullptr, 0));
    else if (w == "refuse")
        rom.setRefuseWrites(a == "on");
    else if (w == "vanish")
        vanish();
    else if (w == "stats")
        printStats(rom);
    else
        fprintf(stderr, "unknown command: %s\n", line.c_str());
    return true;
}

// --module: the whole chip on an emulated bus, with COMMAND running on that bus.
int runChip(imxrom::ChipConfig config, char** child) {
    vmod::UsbBus bus;
    std::unique_ptr<imxrom::ImxChip> chip;
    try {
        chip = std::make_unique<imxrom::ImxChip>(bus, config);
    } catch (const std::exception& e) {
        fprintf(stderr, "korvel-imx-rom: %s\n", e.what());
        return 1;
    }
    printf("i.MX chip of module %08X, its ROM on %s, the bus UMOCKDEV_DIR=%s\n",
           config.serialNumber, config.hid ? "HID" : chip->serialPath().c_str(),
           bus.rootDir().c_str());
    fflush(stdout);
    int status = toolsupport::runOnEmulatedBus(child);
    printf("chip: %s after %u jumps and %u resets\n", imxrom::chipStateName(chip->state()),
           chip->jumps(), chip->resets());
    for (const auto& [address, bytes] : chip->device().upgrade().flash()) {
        uint32_t sum = 0;
        for (uint8_t b : bytes)
            sum += b;
        printf("flash at 0x%08X: %zu bytes, byte sum %u\n", address, bytes.size(), sum);
    }
    fflush(stdout);
    chip.reset();
    return status;
}

bool parseWords(const char* text, std::vector<uint32_t>& words) {
    words.clear();
    std::string list = text;
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string item = list.substr(start, comma == std::string::npos ? comma : comma - start);
        char* end = nullptr;
        errno = 0;
        unsigned long v = strtoul(item.c_str(), &end, 16);
        if (item.empty() || *end != '\0' || errno != 0 || v > 0xFFFFFFFFul)
            return false;
        words.push_back(static_cast<uint32_t>(v));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return !words.empty();
}

bool parseFirmware(const std::string& text, vmod::Firmware& firmware) {
    size_t colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    char* end = nullptr;
    firmware.build = static_cast<uint32_t>(strtoul(text.c_str(), &end, 10));
    return end == text.c_str() + colon &&
           vmod::parseVersion(text.substr(colon + 1), firmware.version);
}

} // namespace

int main(int argc, char** argv) {
    std::string serialPort;
    bool hid = false;
    imxrom::Options options;
    imxrom::ChipConfig config;
    bool chip = false;
    char** child = nullptr;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--serial-port" && i + 1 < argc) {
            serialPort = argv[++i];
        } else if (a == "--hid") {
            hid = true;
        } else if (a == "--closed") {
            options.securityClosed = true;
        } else if (a == "--id" && i + 1 < argc) {
            options.uniqueId = strtoull(argv[++i], nullptr, 16);
        } else if (a == "--module" && i + 1 < argc) {
            chip = true;
            config.serialNumber = static_cast<uint32_t>(strtoul(argv[++i], nullptr, 16));
        } else if (a == "--identifier" && i + 1 < argc) {
            if (!parseWords(argv[++i], config.identifier)) {
                fputs(kUsage, stderr);
                return 2;
            }
        } else if (a == "--new-firmware" && i + 1 < argc) {
            vmod::Firmware next;
            if (!parseFirmware(argv[++i], next)) {
                fputs(kUsage, stderr);
                return 2;
            }
            config.firmware = next;
        } else if (a == "--" && i + 1 < argc) {
            child = argv + i + 1;
            break;
        } else {
            fputs(kUsage, stderr);
            return 2;
        }
    }
    if (hid == !serialPort.empty() || (child && !hid && !chip) || (chip && !child)) {
        fputs(kUsage, stderr);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    if (chip) {
        config.rom = options;
        config.hid = hid;
        config.serialLink = serialPort;
        return runChip(config, child);
    }

    auto onJump = [](uint32_t address, const imxrom::Image& image) {
        size_t bytes = 0;
        for (const imxrom::Segment& s : image)
            bytes += s.bytes.size();
        printf("jumped to 0x%08X with %zu blocks, %zu bytes loaded\n", address, image.size(),
               bytes);
        fflush(stdout);
    };

    std::unique_ptr<imxrom::SerialRom> serial;
    std::unique_ptr<imxrom::HidRom> device;
    UMockdevTestbed* testbed = nullptr;
    imxrom::Rom* rom;
    std::function<void()> vanish;
    try {
        if (hid) {
            testbed = umockdev_testbed_new();
            device = std::make_unique<imxrom::HidRom>(testbed, options);
            rom = &device->rom();
            vanish = [&] { device->vanish(); };
            gchar* root = umockdev_testbed_get_root_dir(testbed);
            printf("HID ROM on the emulated bus UMOCKDEV_DIR=%s\n", root);
            g_free(root);
        } else {
            serial = std::make_unique<imxrom::SerialRom>(serialPort, options);
            rom = &serial->rom();
            vanish = [&] { serial->vanish(); };
            printf("serial ROM at %s\n", serial->path().c_str());
        }
    } catch (const std::exception& e) {
        fprintf(stderr, "korvel-imx-rom: %s\n", e.what());
        return 1;
    }
    fflush(stdout);
    rom->setJumpHook(onJump);

    int status = 0;
    if (child) {
        status = toolsupport::runOnEmulatedBus(child);
    } else {
        std::string line;
        while (std::getline(std::cin, line) && command(*rom, line, vanish)) {
        }
    }
    printStats(*rom);
    serial.reset();
    device.reset();
    if (testbed)
        g_object_unref(testbed);
    return status;
}
