// korvel-shared-watch SERIAL [--for SECONDS]
//
// Connects the USB module SERIAL (hexadecimal) with sharing on, as the library does by default.
// It looks for a server of the module first (discovery on this host) and, finding none, falls
// back to USB and serves the module itself: so the first such program serves it and later ones
// go through that one, without touching a device another process holds. Prints how it is connected,
// the module's model, then every streamed sample of the module's uptime (system entity option 22)
// until SECONDS have passed (default 10).
#include "Module.h"
#include "SystemClass.h"
#include "aDefs.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

using namespace Olvarin::Korvel;

namespace {

// A module has one system entity, index 0.
constexpr uint8_t kSystemEntity = 0;
// Connecting finds the module's address: it is not known before.
constexpr uint8_t kAddressFromConnect = 0;
constexpr long kDefaultSeconds = 10;

std::atomic<unsigned> gSamples{0};

uint8_t onSample(const aPacket* packet, void*) {
    uint64_t timestamp = 0;
    uint32_t value = 0;
    if (Link::getStreamSample(packet, &timestamp, &value, nullptr) != aErrNone)
        return 0;
    printf("[%d] sample %u: uptime %u s (module time %llu)\n", int(getpid()), ++gSamples, value,
           static_cast<unsigned long long>(timestamp));
    fflush(stdout);
    return 0;
}

int usage() {
    fprintf(stderr, "usage: korvel-shared-watch SERIAL [--for SECONDS]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4)
        return usage();
    char* end = nullptr;
    const uint32_t serial = static_cast<uint32_t>(strtoul(argv[1], &end, 16));
    if (serial == 0 || *end != '\0')
        return usage();
    long seconds = kDefaultSeconds;
    if (argc == 4) {
        if (strcmp(argv[2], "--for") != 0)
            return usage();
        seconds = strtol(argv[3], &end, 10);
        if (seconds < 1 || *end != '\0')
            return usage();
    }

    Module module(kAddressFromConnect);
    aErr e = module.discoverAndConnect(CLIENT, serial);
    if (e != aErrNone) {
        fprintf(stderr, "module %08X: cannot connect (error %d)\n", serial, e);
        return 1;
    }
    linkSpec spec;
    VeluneConfig config;
    (void)module.getLinkSpecifier(&spec);
    (void)module.getConfig(&config);
    char address[INET_ADDRSTRLEN] = "";
    if (spec.type == CLIENT) {
        in_addr in{spec.ip.ipAddress};
        inet_ntop(AF_INET, &in, address, sizeof address);
        printf("[%d] module %08X at address %u: through the server at %s:%u\n", int(getpid()),
               serial, module.getModuleAddress(), address, spec.ip.ipPort);
    } else {
        in_addr in{config.networkInterface};
        inet_ntop(AF_INET, &in, address, sizeof address);
        printf("[%d] module %08X at address %u: served by this process on %s:%u\n", int(getpid()),
               serial, module.getModuleAddress(), address, config.port);
    }

    SystemClass system;
    uint8_t model = 0;
    if (system.init(&module, kSystemEntity) == aErrNone && system.getModel(&model) == aErrNone)
        printf("[%d] model %u (%s)\n", int(getpid()), model, aDefs_GetModelName(model));
    else
        printf("[%d] model: no answer\n", int(getpid()));
    fflush(stdout);

    Link* link = module.getLink();
    const uint8_t at = module.getModuleAddress();
    e = link->registerStreamCallback(at, cmdSYSTEM, sysOPT_UPTIME, kSystemEntity, true, onSample,
                                     nullptr);
    if (e != aErrNone)
        fprintf(stderr, "stream: error %d\n", e);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    (void)link->registerStreamCallback(at, cmdSYSTEM, sysOPT_UPTIME, kSystemEntity, false, nullptr,
                                       nullptr);
    printf("[%d] %u samples\n", int(getpid()), gSamples.load());
    (void)module.disconnect();
    return 0;
}
