// korvel-lpc-isp: an LPC17xx chip in ISP mode on a pseudo-terminal, for people and scripts.
//
//   korvel-lpc-isp [--link PATH] [--serial W0,W1,W2,W3] [--part-id N] [--baud N]
//                  [--flash-in FILE] [--flash-out FILE] [--trace] [--exit-after-go]
//                  [--timeout SECONDS] [--silent] [--refuse LETTER:CODE] [--garble N,N...]
//                  [--vanish-after-lines N] [--vanish-at LETTER] [--datasheet-timing]
//                  [--keep-rate] [--xoff-every BLOCKS] [--xoff-ms MS] [--babble BYTE]
//                  [--flaw-copies N,N...]
//
// Prints "PORT <path>" when the port is ready. Ends on SIGINT or SIGTERM, after G when
// --exit-after-go is given, or after --timeout seconds (default 600), so that a script that
// forgets it does not leave it behind. --flash-out writes the flash image at the end; --trace
// prints every command with its return code to standard error at the end.
#include "IspSimulator.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

bool parseNumber(const char* text, uint32_t& value) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v > 0xFFFFFFFFull)
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

bool parseList(const std::string& text, std::vector<uint32_t>& values) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string item =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        uint32_t v = 0;
        if (!parseNumber(item.c_str(), v))
            return false;
        values.push_back(v);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return true;
}

int usage() {
    fprintf(stderr, "usage: korvel-lpc-isp [--link PATH] [--serial W0,W1,W2,W3] [--part-id N] "
                    "[--baud N] [--flash-in FILE] [--flash-out FILE] [--trace] [--exit-after-go] "
                    "[--timeout SECONDS] [--silent] [--refuse LETTER:CODE] [--garble N,N...] "
                    "[--vanish-after-lines N] [--vanish-at LETTER] [--datasheet-timing] "
                    "[--keep-rate] [--xoff-every BLOCKS] [--xoff-ms MS] [--babble BYTE] "
                    "[--flaw-copies N,N...]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    lpcsim::IspSimulator::Options options;
    std::string flashIn, flashOut;
    bool trace = false, exitAfterGo = false;
    uint32_t timeoutSeconds = 600;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        std::vector<uint32_t> list;
        uint32_t n = 0;
        const bool flag = a == "--trace" || a == "--exit-after-go" || a == "--silent" ||
                          a == "--datasheet-timing" || a == "--keep-rate";
        if (a == "--trace") {
            trace = true;
        } else if (a == "--exit-after-go") {
            exitAfterGo = true;
        } else if (a == "--silent") {
            options.faults.silent = true;
        } else if (a == "--datasheet-timing") {
            options.chip.useDatasheetTiming();
        } else if (a == "--keep-rate") {
            options.keepRate = true;
        } else if (value == nullptr) {
            return usage();
        } else if (a == "--link") {
            options.link = value;
        } else if (a == "--flash-in") {
            flashIn = value;
        } else if (a == "--flash-out") {
            flashOut = value;
        } else if (a == "--serial" && parseList(value, list) && list.size() == 4) {
            for (int k = 0; k < 4; ++k)
                options.chip.serial[k] = list[static_cast<size_t>(k)];
        } else if (a == "--part-id" && parseNumber(value, n)) {
            options.chip.partId = n;
        } else if (a == "--baud" && parseNumber(value, n)) {
            options.baud = n;
        } else if (a == "--timeout" && parseNumber(value, n)) {
            timeoutSeconds = n;
        } else if (a == "--refuse" && strlen(value) > 2 && value[1] == ':' &&
                   parseNumber(value + 2, n)) {
            options.faults.refuseCommand = value[0];
            options.faults.refuseCode = n;
        } else if (a == "--garble" && parseList(value, list)) {
            options.faults.garbleBlocks.insert(list.begin(), list.end());
        } else if (a == "--vanish-after-lines" && parseNumber(value, n)) {
            options.faults.vanishAfterLines = n;
        } else if (a == "--vanish-at" && strlen(value) == 1) {
            options.faults.vanishAtCommand = value[0];
        } else if (a == "--xoff-every" && parseNumber(value, n)) {
            options.xoffEveryBlocks = n;
        } else if (a == "--xoff-ms" && parseNumber(value, n)) {
            options.xoffMs = n;
        } else if (a == "--babble" && parseNumber(value, n) && n <= 0xFF) {
            options.babble = static_cast<int>(n);
        } else if (a == "--flaw-copies" && parseList(value, list)) {
            options.faults.flawedCopies.insert(list.begin(), list.end());
        } else {
            return usage();
        }
        if (value != nullptr && !flag)
            ++i;
    }

    // Signals are taken synchronously below, so they must not reach the simulator's thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        lpcsim::IspSimulator sim(options);
        if (!flashIn.empty()) {
            std::ifstream in(flashIn, std::ios::binary);
            if (!in) {
                fprintf(stderr, "korvel-lpc-isp: cannot read %s\n", flashIn.c_str());
                return 1;
            }
            sim.preloadFlash(0, std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}));
        }
        printf("PORT %s\n", sim.path().c_str());
        fflush(stdout);

        const timespec tick = {0, 100 * 1000 * 1000};
        uint64_t ticks = 0;
        for (;;) {
            if (sigtimedwait(&signals, nullptr, &tick) > 0)
                break;
            if (++ticks >= uint64_t{timeoutSeconds} * 10) {
                fprintf(stderr, "korvel-lpc-isp: stopping after %u s\n", timeoutSeconds);
                break;
            }
            if (exitAfterGo && sim.wentToUserCode()) {
                // Let the host read the answer to G before the line goes.
                nanosleep(&tick, nullptr);
                break;
            }
        }
        if (trace) {
            for (const auto& entry : sim.trace()) {
                if (entry.code < 0)
                    fprintf(stderr, "%s\n", entry.line.c_str());
                else
                    fprintf(stderr, "%s -> %d\n", entry.line.c_str(), entry.code);
            }
        }
        if (!flashOut.empty()) {
            std::vector<uint8_t> flash = sim.flash();
            std::ofstream out(flashOut, std::ios::binary);
            out.write(reinterpret_cast<const char*>(flash.data()),
                      static_cast<std::streamsize>(flash.size()));
            if (!out) {
                fprintf(stderr, "korvel-lpc-isp: cannot write %s\n", flashOut.c_str());
                return 1;
            }
        }
    } catch (const std::exception& e) {
        fprintf(stderr, "korvel-lpc-isp: %s\n", e.what());
        return 1;
    }
    return 0;
}
