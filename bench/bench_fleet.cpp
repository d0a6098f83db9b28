// Updates of 1, 4, 8 and 16 virtual modules with one run of the Updater program each
// (-U --all -f IMAGE), over TCP/IP and over emulated USB, all measured in one run of this
// program: the wall time of each run (discovery, every module's check and update, the summary)
// beside the time of one module, the peak resident memory of the Updater process, and the CPU
// time of the Updater and of the virtual modules (this process, the emulated bus included).
//
//   sudo build/bench/bench_fleet BUILD_DIR [--image-kib N] [--rounds N]
//
// Root: the TCP/IP modules sit on the far side of a veth link in a network namespace of its
// own (discovery never uses the loopback interface). The USB modules are on an emulated bus
// (umockdev) made here; the Updater runs with the umockdev preload. Each count gets fresh
// modules and a fresh store; with --rounds N (default 1) each run is repeated and the fastest
// is kept. The last line is for scripts:
//   fleet summary: modules=16 one_s=T1 fleet_s=T16 ratio=R peak_rss_kib=K
// with the TCP/IP figures (K: the 16-module run).
#include "DiscoveryResponder.h"
#include "Network.h"
#include "NetworkNamespaces.h"
#include "TcpTransport.h"
#include "UsbTransport.h"
#include "VirtualModule.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint8_t kAddress = 4;
constexpr uint8_t kModel = 13; // "Korvel Hub 16", the image's model
const char* const kHostIp = "192.0.2.1";
const char* const kModuleIp = "192.0.2.2";
constexpr int kCounts[] = {1, 4, 8, 16};

netns::ModuleSide* gModuleSide = nullptr;

uint32_t packed(unsigned major, unsigned minor, unsigned patch) {
    return (major & 0x0F) << 28 | (minor & 0x0F) << 24 | patch;
}

vmod::Config linkConfig(uint32_t serial) {
    vmod::Config c;
    c.address = kAddress;
    c.serialNumber = serial;
    c.heartbeatMs = 0;
    return c;
}

vmod::DeviceConfig deviceConfig(uint32_t serial) {
    vmod::DeviceConfig d;
    d.address = kAddress;
    d.serialNumber = serial;
    d.model = kModel;
    d.version = packed(2, 9, 4);
    d.build = 1001;
    return d;
}

void nextFirmware(vmod::Network& network) {
    network.configureUpgrades([](vmod::UpgradeConfig& c) {
        c.next = vmod::Firmware{1002, packed(2, 10, 1)};
    });
}

struct TcpModule {
    explicit TcpModule(uint32_t serial)
        : link(linkConfig(serial)), network(link, deviceConfig(serial)) {
        nextFirmware(network);
        std::thread side([this] {
            if (!gModuleSide->enter())
                return;
            tcp = std::make_unique<vmod::TcpTransport>(link, 0, kModuleIp);
            vmod::DiscoveryOptions d;
            d.interfaceAddress = kModuleIp;
            d.model = kModel;
            discovery = std::make_unique<vmod::DiscoveryResponder>(link, tcp->port(), d);
        });
        side.join();
        if (!tcp)
            throw std::runtime_error("the module side cannot be entered");
    }
    ~TcpModule() {
        discovery.reset();
        tcp.reset();
    }
    vmod::Module link;
    vmod::Network network;
    std::unique_ptr<vmod::TcpTransport> tcp;
    std::unique_ptr<vmod::DiscoveryResponder> discovery;
};

struct UsbModule {
    UsbModule(vmod::UsbBus& bus, uint32_t serial)
        : link(linkConfig(serial)), network(link, deviceConfig(serial)), usb(bus, link, options()) {
        nextFirmware(network);
    }
    static vmod::UsbOptions options() {
        vmod::UsbOptions o;
        o.productId = kModel;
        return o;
    }
    vmod::Module link;
    vmod::Network network;
    vmod::UsbTransport usb;
};

struct Run {
    double seconds = 0;
    double updaterCpu = 0; // user and system seconds of the Updater process
    double modulesCpu = 0; // ... of this process meanwhile: the virtual modules, the emulated bus
    long peakRssKib = 0;
    int status = -1;
    int updated = 0; // summary rows that say "updated"
};

double cpuSeconds(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string readAll(const std::string& path) {
    std::string text;
    if (FILE* f = fopen(path.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
            text.append(buffer, n);
        fclose(f);
    }
    return text;
}

// One Updater run with the words; its output goes to files in `work`.
Run runUpdater(const std::string& updater, const std::vector<std::string>& words,
               const std::string& work, bool usb) {
    std::vector<std::string> args = {updater};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = work + "/out.txt", err = work + "/err.txt";
    std::string preload = "LD_PRELOAD=libumockdev-preload.so.0";
    std::string home = "HOME=" + work;
    rusage self{};
    (void)getrusage(RUSAGE_SELF, &self);
    const double selfBefore = cpuSeconds(self);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
            _exit(126);
        putenv(home.data());
        if (usb)
            putenv(preload.data());
        execv(argv[0], argv.data());
        _exit(127);
    }
    Run run;
    int raw = 0;
    rusage usage{};
    if (pid > 0 && wait4(pid, &raw, 0, &usage) == pid) {
        run.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        run.peakRssKib = usage.ru_maxrss;
        run.updaterCpu = cpuSeconds(usage);
        (void)getrusage(RUSAGE_SELF, &self);
        run.modulesCpu = cpuSeconds(self) - selfBefore;
        run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
    // The summary's rows of updated modules.
    const std::string text = readAll(out);
    const size_t summary = text.find("Update summary:");
    for (size_t at = summary; at != std::string::npos; at = text.find('\n', at + 1)) {
        const std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
        if (line.rfind("    00F1E", 0) == 0 && line.find(" updated ") != std::string::npos)
            ++run.updated;
    }
    if (run.status != 0)
        fprintf(stderr, "Updater ended with %d:\n%s%s", run.status, text.c_str(),
                readAll(err).c_str());
    return run;
}

// Fresh modules and a fresh store for each run: `count` modules over the transport.
Run measure(const std::string& build, const std::string& image, const std::string& work, bool usb,
            int count, int rounds) {
    Run best;
    for (int round = 0; round < rounds; ++round) {
        const std::string store = work + "/store-" + (usb ? "usb-" : "tcp-") +
                                  std::to_string(count) + "-" + std::to_string(round);
        std::unique_ptr<vmod::UsbBus> bus;
        std::vector<std::unique_ptr<TcpModule>> tcpModules;
        std::vector<std::unique_ptr<UsbModule>> usbModules;
        if (usb)
            bus = std::make_unique<vmod::UsbBus>();
        for (int i = 0; i < count; ++i) {
            const uint32_t serial = 0x00F1E000 + static_cast<uint32_t>(i);
            if (usb)
                usbModules.push_back(std::make_unique<UsbModule>(*bus, serial));
            else
                tcpModules.push_back(std::make_unique<TcpModule>(serial));
        }
        const Run run = runUpdater(
            build + "/Updater",
            {"-U", "--all", "-t", usb ? "USB" : "TCPIP", "-f", image, "-i", store, "--jobs", "16"},
            work, usb);
        if (run.status != 0 || run.updated != count) {
            fprintf(stderr, "%s run of %d modules: status %d, %d updated\n", usb ? "USB" : "TCP/IP",
                    count, run.status, run.updated);
            exit(1);
        }
        if (round == 0 || run.seconds < best.seconds)
            best = run;
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s BUILD_DIR [--image-kib N] [--rounds N]\n", argv[0]);
        return 2;
    }
    const std::string build = argv[1];
    unsigned imageKib = 64;
    int rounds = 1;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--image-kib") == 0)
            imageKib = static_cast<unsigned>(atoi(argv[i + 1]));
        else if (strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, atoi(argv[i + 1]));
    }
    if (access((build + "/Updater").c_str(), X_OK) != 0) {
        fprintf(stderr, "no %s/Updater\n", build.c_str());
        return 2;
    }
    if (geteuid() != 0 || !netns::enterPrivateHost()) {
        fprintf(stderr, "run as root: the TCP/IP modules need a network namespace\n");
        return 2;
    }
    netns::ModuleSide side;
    if (!side.create({{kHostIp, kModuleIp}})) {
        fprintf(stderr, "the veth link could not be set up\n");
        return 1;
    }
    gModuleSide = &side;

    char folder[] = "/tmp/bench-fleet-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    const std::string work = folder;
    const std::string image = work + "/image.bird";
    const std::string write = std::string("python3 ") + KORVEL_SOURCE_DIR +
                              "/tools/birdwriter.py image " + image +
                              " --build 1002 --version 2.10.1 --model 'Korvel Hub 16'"
                              " --generic 0x4100 0x4200 --firmware-size " +
                              std::to_string(imageKib * 1024);
    if (system(write.c_str()) != 0) {
        fprintf(stderr, "the image could not be written\n");
        return 1;
    }

    printf("Updates of N modules with one Updater run (-U --all, --jobs 16), firmware %u KiB "
           "each, best of %d\n",
           imageKib, rounds);
    printf("%-8s %8s %10s %8s %14s %18s %13s %13s\n", "link", "modules", "seconds", "x one",
           "peak RSS KiB", "goal RSS KiB", "updater CPU", "modules CPU");
    double tcpOne = 0, tcpSixteen = 0;
    long tcpSixteenRss = 0;
    for (bool usb : {false, true}) {
        double one = 0;
        for (int count : kCounts) {
            const Run run = measure(build, image, work, usb, count, rounds);
            if (count == 1)
                one = run.seconds;
            printf("%-8s %8d %10.2f %8.2f %14ld %18d %13.2f %13.2f\n", usb ? "USB" : "TCP/IP",
                   count, run.seconds, run.seconds / one, run.peakRssKib,
                   (16 + 4 * (count - 1)) * 1024, run.updaterCpu, run.modulesCpu);
            fflush(stdout);
            if (!usb && count == 1)
                tcpOne = run.seconds;
            if (!usb && count == 16) {
                tcpSixteen = run.seconds;
                tcpSixteenRss = run.peakRssKib;
            }
        }
    }
    (void)system(("rm -rf " + work).c_str());
    printf("fleet summary: modules=16 one_s=%.2f fleet_s=%.2f ratio=%.2f peak_rss_kib=%ld\n",
           tcpOne, tcpSixteen, tcpSixteen / tcpOne, tcpSixteenRss);
    return 0;
}
