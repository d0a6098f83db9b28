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

// Printed to standard error, with exit status 2, whenever parseCommandLine rejects the arguments.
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

// Flushed at once so a process reading the output through a pipe sees each report as it is
// printed.
void printStats(imxrom::Rom& rom) {
    imxrom::Counters c = rom.counters();
    printf("status %u, write file %u (complete %u, failed %u, abandoned %u), read register %u, "
           "jump %u, association %u, other %u, data bytes %llu, stray bytes %llu\n",
           c.status, c.writeFile, c.completed, c.failed, c.abandoned, c.readRegister, c.jump,
           c.association, c.other, static_cast<unsigned long long>(c.dataBytes),
           static_cast<unsigned long long>(c.strayBytes));
    fflush(stdout);
}

// Returns false only for quit. A blank line makes sscanf return below 1 and is ignored. Words are
// cut at 31 characters. Numbers go through strtoul with base 0, so "16" and "0x10" are equal, and
// a non-numeric argument gives 0. silent and refuse turn on only for the exact word "on". vanish
// is passed in, so this works for both the HID and the serial ROM.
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
    // The bus is declared before the chip, and the chip is reset explicitly at the end, so the
    // chip is destroyed while its bus still exists. A construction failure exits with 1.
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
    // Blocks until COMMAND ends on the emulated bus; its status becomes the program's status.
    int status = toolsupport::runOnEmulatedBus(child);
    printf("chip: %s after %u jumps and %u resets\n", imxrom::chipStateName(chip->state()),
           chip->jumps(), chip->resets());
    // Each flashed region is summarised by its size and a byte sum (wrapping mod 2^32) as a quick
    // check value.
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

// Parses comma-separated hexadecimal words, each non-empty, fully consumed and at most 32 bits.
// Example: "1,ff" gives {1, 255}. "1,,2" and a trailing "1," fail on the empty item. With no comma
// left, substr takes the rest of the text.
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

// Expects "BUILD:X.Y.Z" with a decimal build that must end exactly at the colon. Example:
// "12:1.2.3" gives build 12, while "12a:1.2.3" fails because strtoul stops at 'a'. The version
// part is handed to parseVersion.
bool parseFirmware(const std::string& text, vmod::Firmware& firmware) {
    size_t colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    char* end = nullptr;
    firmware.build = static_cast<uint32_t>(strtoul(text.c_str(), &end, 10));
    return end == text.c_str() + colon &&
           vmod::parseVersion(text.substr(colon + 1), firmware.version);
}

// What the command line asks for.
struct ProgramOptions {
    std::string serialPort;
    bool hid = false;
    imxrom::Options rom;
    imxrom::ChipConfig chip;
    bool wholeChip = false; // --module
    // Points into argv just after "--", so the child's arguments end at argv's terminating null.
    char** child = nullptr;
};

// One word of the command line at argv[*i] (*i advanced past a value it takes); false for a word
// that is wrong, or an option without its value.
bool takeWord(ProgramOptions& o, int argc, char** argv, int* i) {
    // The two value-less flags are handled first. Every other word, "--" included, needs a
    // following word, so a trailing "--" with nothing after it is rejected.
    const std::string a = argv[*i];
    if (a == "--hid" || a == "--closed") {
        (a == "--hid" ? o.hid : o.rom.securityClosed) = true;
        return true;
    }
    if (*i + 1 >= argc)
        return false;
    if (a == "--") {
        o.child = argv + *i + 1;
        return true;
    }
    // The value is consumed by advancing *i, so the caller's loop skips it.
    const char* value = argv[++*i];
    if (a == "--serial-port")
        o.serialPort = value;
    else if (a == "--id")
        o.rom.uniqueId = strtoull(value, nullptr, 16);
    else if (a == "--module")
        o.chip.serialNumber = static_cast<uint32_t>(strtoul(value, nullptr, 16));
    else if (a == "--identifier")
        return parseWords(value, o.chip.identifier);
    else if (a == "--new-firmware")
        return parseFirmware(value, o.chip.firmware.emplace());
    else
        return false;
    // Only --module reaches this line with a value and sets wholeChip; the other valued options
    // leave it unchanged.
    o.wholeChip = o.wholeChip || a == "--module";
    return true;
}

// The options, checked: one of --hid and --serial-port; a command only on a bus (HID, or the
// whole chip), and always with the whole chip.
bool parseCommandLine(int argc, char** argv, ProgramOptions& o) {
    // Setting child at "--" ends the loop, leaving the rest of argv to the command.
    for (int i = 1; i < argc && o.child == nullptr; i++)
        if (!takeWord(o, argc, argv, &i))
            return false;
    // hid == serialPort.empty() holds exactly when just one of --hid and --serial-port was given.
    // Example: "--serial-port /tmp/x -- ls" is rejected, since a command on a serial port needs
    // --module, and --module without a command is rejected too.
    return o.hid == o.serialPort.empty() && !(o.child && !o.hid && !o.wholeChip) &&
           !(o.wholeChip && !o.child);
}

// Used as the ROM's jump hook; it counts the bytes of every loaded segment.
void reportJump(uint32_t address, const imxrom::Image& image) {
    size_t bytes = 0;
    for (const imxrom::Segment& s : image)
        bytes += s.bytes.size();
    printf("jumped to 0x%08X with %zu blocks, %zu bytes loaded\n", address, image.size(), bytes);
    fflush(stdout);
}

// The ROM alone, on HID or a serial port, with the command or the commands on standard input.
class RomProgram {
  public:
    // Exceptions from either ROM propagate to main, which reports them and exits with 1. The HID
    // ROM gets a fresh umockdev testbed of its own.
    explicit RomProgram(const ProgramOptions& o) {
        if (o.hid) {
            _testbed = umockdev_testbed_new();
            _hid = std::make_unique<imxrom::HidRom>(_testbed, o.rom);
            gchar* root = umockdev_testbed_get_root_dir(_testbed);
            printf("HID ROM on the emulated bus UMOCKDEV_DIR=%s\n", root);
            g_free(root);
        } else {
            _serial = std::make_unique<imxrom::SerialRom>(o.serialPort, o.rom);
            printf("serial ROM at %s\n", _serial->path().c_str());
        }
        fflush(stdout);
        _rom().setJumpHook(reportJump);
    }
    // The ROMs are destroyed before the testbed is released, since the HID ROM was built on it.
    ~RomProgram() {
        _serial.reset();
        _hid.reset();
        if (_testbed)
            g_object_unref(_testbed);
    }
    RomProgram(const RomProgram&) = delete;
    RomProgram& operator=(const RomProgram&) = delete;

    // Returns the command's status, or 0 after standard input reaches EOF or quit. Statistics are
    // printed in both cases.
    int run(char** child) {
        int status = 0;
        if (child) {
            status = toolsupport::runOnEmulatedBus(child);
        } else {
            std::string line;
            while (std::getline(std::cin, line) && command(_rom(), line, [this] { _vanish(); })) {
            }
        }
        printStats(_rom());
        return status;
    }

  private:
    // Exactly one of _hid and _serial is set by the constructor, so this always reaches a ROM.
    imxrom::Rom& _rom() { return _hid ? _hid->rom() : _serial->rom(); }
    void _vanish() {
        if (_hid)
            _hid->vanish();
        else
            _serial->vanish();
    }

    UMockdevTestbed* _testbed = nullptr;
    std::unique_ptr<imxrom::HidRom> _hid;
    std::unique_ptr<imxrom::SerialRom> _serial;
};

} // namespace

int main(int argc, char** argv) {
    ProgramOptions options;
    if (!parseCommandLine(argc, argv, options)) {
        fputs(kUsage, stderr);
        return 2;
    }
    // With SIGPIPE ignored, a write to a reader that has gone fails with EPIPE instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);
    if (options.wholeChip) {
        // The whole-chip path copies the ROM options and the transport choice into the chip's
        // config and does not use RomProgram.
        options.chip.rom = options.rom;
        options.chip.hid = options.hid;
        options.chip.serialLink = options.serialPort;
        return runChip(options.chip, options.child);
    }
    std::unique_ptr<RomProgram> program;
    try {
        program = std::make_unique<RomProgram>(options);
    } catch (const std::exception& e) {
        fprintf(stderr, "korvel-imx-rom: %s\n", e.what());
        return 1;
    }
    return program->run(options.child);
}
