// The i.MX serial download ROM simulator as a program: on a pseudo-terminal as a UART, or as
// a HID device on an emulated bus. Reads fault commands from standard input.
#include "HidRom.h"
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
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char* const kUsage =
    "usage: korvel-imx-rom --serial-port PATH [--closed] [--id HEX]\n"
    "       korvel-imx-rom --hid [--closed] [--id HEX] [-- COMMAND ARGS...]\n"
    "  --serial-port PATH  a pseudo-terminal linked at PATH, as the ROM's UART\n"
    "  --hid               a HID device (1FC9:0130) on an emulated bus; with a COMMAND, runs it\n"
    "                      on the bus under the umockdev preload and ends with its status\n"
    "  --closed            report the closed security state (12 34 34 12)\n"
    "  --id HEX            the 64-bit unique identifier in the fuse words\n"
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

int runChild(char** argv) {
    std::string preload = "libumockdev-preload.so.0";
    if (const char* old = getenv("LD_PRELOAD"); old && *old && !strstr(old, "libumockdev-preload"))
        preload += std::string(":") + old;
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return 1;
    }
    if (pid == 0) {
        setenv("LD_PRELOAD", preload.c_str(), 1);
        execvp(argv[0], argv);
        perror(argv[0]);
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

int main(int argc, char** argv) {
    std::string serialPort;
    bool hid = false;
    imxrom::Options options;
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
        } else if (a == "--" && i + 1 < argc) {
            child = argv + i + 1;
            break;
        } else {
            fputs(kUsage, stderr);
            return 2;
        }
    }
    if (hid == !serialPort.empty() || (child && !hid)) {
        fputs(kUsage, stderr);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);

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
        status = runChild(child);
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
