// Firmware updates against the virtual module beside the limit of the transport measured in the
// same run: data packets of 26 image bytes sent by hand, each waiting for its acknowledgement,
// with no library in between (RawRoundTrip.h).
//
//   umockdev-wrapper build/bench/bench_update [--trace FILE] [--rounds N]
//   build/bench/bench_update --whole UPDATER ADDRESS PORT [--runs N] [--size BYTES] [--by-serial]
//                                 [--awake]
//   build/bench/bench_update --raw-tcp ADDRESS PORT [ROUNDS]
//   build/bench/bench_update --raw-firmware-tcp ADDRESS PORT BYTES
//
// Without a mode: a 256 KiB update (the loader and firmware phases of the update, with the
// restarts they cause) in this process over TCP on loopback and over emulated USB. Prints, per
// transport, the time of the whole update and of its firmware phase (which ends with the
// module's restart), the image bytes per second of the firmware image's transfer alone (from
// the first to the last data packet the module's loader took, as the module saw them: the block
// requests between them included), the raw round trip (the best batch of 200, before and after
// the update) and the limit it allows (26 bytes / round trip), and at the end the first lines of
// the packet log of the TCP update.
//
// --whole: the Updater program's whole update (-U, the module named with -a ADDRESS:PORT unless
// --by-serial) of a 256 KiB and a 1 MiB image against a module this process hosts at
// ADDRESS:PORT (answering discovery there; the raw round trips go to a module at PORT + 1),
// split by phase (WholeUpdate.h), each phase's median beside its floor; runs of the sizes
// interleaved, each after a raw round trip (the median of 2000) and the same firmware packets
// sent by hand, from this process and from a program of its own (this one with
// --raw-firmware-tcp: a program pays the switch between processes at every packet, which the
// raw round trip measured in this process does not). Each size ends with a line
// "figures size=N firmware_phase_of_limit=NN overhead_s=X.XX peak_rss_kib=K": the firmware
// phase's image bytes a second against the limit, the whole update less the firmware phase and
// the module's own times, the program's peak resident memory (medians). Beside them, the raw
// round trip from a program of its own and the shares of the limit it sets. --awake keeps the
// processors out of their idle states for the run (a request of no latency on
// /dev/cpu_dma_latency, root only, given back at the end): on a virtual machine a processor that
// went idle takes tens of microseconds to wake, which a round trip may or may not pay, so the
// shares of a limit swing from run to run; awake they measure the programs. Discovery answers
// leave on the interfaces that are not loopback: bench/update_figures.sh runs this in a network
// namespace of its own.
//
// --raw-tcp: only the median raw data round trip in microseconds against the module at
// ADDRESS:PORT.
//
// --raw-firmware-tcp: the seconds BYTES of firmware take by hand against the module at
// ADDRESS:PORT, whose loader must stay after LOAD.
#include "Module.h"
#include "Network.h"
#include "RawRoundTrip.h"
#include "TcpTransport.h"
#include "Updater.h"
#include "UpdaterDiscovery.h"
#include "UpdaterUpdate.h"
#include "Upgrade.h"
#include "UsbTransport.h"
#include "VirtualModule.h"
#include "WholeUpdate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using Olvarin::Korvel::Module;
typedef std::chrono::steady_clock Clock;
typedef std::vector<uint8_t> Bytes;

constexpr uint8_t kAddress = rawtrip::kModuleAddress;
constexpr uint32_t kSerial = 0x0000ABCD;
constexpr size_t kImageBytes = 256 * 1024;
constexpr size_t kChunk = 26;

double seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

class Quiet : public UpdaterDisplayInterface {
  public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char* text) override { fprintf(stderr, "%s\n", text); }
};

struct VirtualModule {
    explicit VirtualModule(uint32_t serial)
        : link(linkConfig(serial)), network(link, deviceConfig(serial)) {}
    static vmod::Config linkConfig(uint32_t serial) {
        vmod::Config c;
        c.address = kAddress;
        c.serialNumber = serial;
        c.heartbeatMs = 0;
        return c;
    }
    static vmod::DeviceConfig deviceConfig(uint32_t serial) {
        vmod::DeviceConfig d;
        d.address = kAddress;
        d.serialNumber = serial;
        return d;
    }
    vmod::Module link;
    vmod::Network network;
};

// ---- The update: the update's own loader and firmware phases on a connected module ----

struct UpdateTimes {
    bool ok = false;
    double total = 0, firmware = 0;
    vmod::UpgradeLoader::DataSpan transfer; // the image's data packets at the module
};

UpdateTimes update(const linkSpec& spec, const std::string& path, const char* trace,
                   vmod::Network& network) {
    UpdateTimes t;
    Quiet display;
    BirdFile image(path.c_str());
    if (!image.ReplaceSerialNumber(kSerial))
        return t;
    Module module(0, 0);
    if (disableLinkSharing(module, display) != aErrNone || module.connectFromSpec(spec) != aErrNone)
        return t;
    if (trace)
        (void)module.enablePacketLog(trace);
    ModuleRoute route;
    if (moduleRoute(module, kSerial, false, &route) != aErrNone)
        return t;
    auto start = Clock::now();
    aErr e = updateSteps::transferLoader(display, module, image, &route);
    if (e == aErrNone && !module.isConnected())
        e = reconnectModule(module, route, kReconnectBoundMs);
    auto middle = Clock::now();
    if (e == aErrNone)
        e = updateSteps::transferFirmware(display, module, image, false);
    auto end = Clock::now();
    if (trace)
        (void)module.disablePacketLog();
    t.ok = e == aErrNone;
    t.total = seconds(start, end);
    t.firmware = seconds(middle, end);
    t.transfer = network.router().upgrade().loaderDataSpan();
    return t;
}

bool flashMatches(vmod::Network& network, const std::string& path) {
    BirdFile image(path.c_str());
    (void)image.ReplaceSerialNumber(kSerial);
    for (const BirdBlock& b : image.FindBlocks(BirdFile::BLOCK_TYPE_FIRMWARE))
        if (network.router().upgrade().flash(b.address) != Bytes(b.data + 4, b.data + b.length))
            return false;
    return true;
}

// The smaller of two round trips that were measured (0: not measured).
double best(double a, double b) { return a == 0 ? b : b == 0 ? a : std::min(a, b); }

void row(const char* name, const UpdateTimes& t, bool exact, double rawUs) {
    const double rate = t.transfer.seconds > 0 ? double(t.transfer.bytes) / t.transfer.seconds : 0;
    const double limit = rawUs > 0 ? kChunk / (rawUs * 1e-6) : 0;
    printf("%-9s %-6s %9.3f %11.3f %11.3f %12.0f %11.1f %14.0f %8.1f%%\n", name,
           t.ok && exact ? "ok" : "FAILED", t.total, t.firmware, t.transfer.seconds, rate, rawUs,
           limit, limit > 0 ? 100.0 * rate / limit : 0.0);
}

// Writes an image of build 1002 for the module's model with `firmwareSize` bytes of firmware.
bool writeImage(const std::string& path, size_t firmwareSize) {
    const std::string writer = std::string("python3 ") + KORVEL_SOURCE_DIR +
                               "/tools/birdwriter.py image " + path +
                               " --build 1002 --version 2.10.1 --model 'Korvel Hub 16'"
                               " --generic 0x4100 0x4200 --firmware-size " +
                               std::to_string(firmwareSize);
    return system(writer.c_str()) == 0;
}

int rawTcpMode(int argc, char** argv) {
    in_addr address{};
    if (argc < 4 || inet_pton(AF_INET, argv[2], &address) != 1)
        return 2;
    const double us = rawtrip::rawTcp(address.s_addr, static_cast<uint16_t>(atoi(argv[3])),
                                      argc > 4 ? atoi(argv[4]) : 2000, true);
    printf("%.1f\n", us);
    return us > 0 ? 0 : 1;
}

// --raw-firmware-tcp: the firmware of BYTES by hand, from this process alone; prints seconds.
int rawFirmwareMode(int argc, char** argv) {
    in_addr address{};
    if (argc < 5 || inet_pton(AF_INET, argv[2], &address) != 1)
        return 2;
    const double s = rawtrip::rawFirmwareTcp(address.s_addr, static_cast<uint16_t>(atoi(argv[3])),
                                             static_cast<size_t>(atol(argv[4])));
    printf("%.6f\n", s);
    return s > 0 ? 0 : 1;
}

// ---- The whole update by phase: the Updater program over TCP/IP ----

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double loadAverage() {
    double one = 0;
    if (FILE* f = fopen("/proc/loadavg", "r")) {
        if (fscanf(f, "%lf", &one) != 1)
            one = 0;
        fclose(f);
    }
    return one;
}

// One image size: its runs, each beside the raw round trip measured right before it.
struct SizeFigures {
    size_t size = 0;
    std::string path;
    double loaderBytes = 0, firmwareBytes = 0;
    std::vector<wholeupdate::Run> runs;
    std::vector<double> rawUs, programRawUs, handSeconds, programHandSeconds, load;
};

bool describeImage(SizeFigures* f) {
    BirdFile image(f->path.c_str());
    for (const BirdBlock& b : image.FindBlocks(BirdFile::BLOCK_TYPE_LOADER))
        f->loaderBytes += b.length - 4;
    for (const BirdBlock& b : image.FindBlocks(BirdFile::BLOCK_TYPE_FIRMWARE))
        f->firmwareBytes += b.length - 4;
    return f->firmwareBytes > 0;
}

// What this program prints in one of its child modes (--raw-tcp, --raw-firmware-tcp) against the
// module at address:port, run as a program of its own: what any program pays beyond the wire,
// crossing from one process to another at every packet; 0 on failure.
double fromProgram(const char* mode, const std::string& address, uint16_t port,
                   const std::string& argument) {
    char self[4096] = {0};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return 0;
    const std::string command = std::string("'") + self + "' " + mode + " " + address + " " +
                                std::to_string(port) + " " + argument;
    FILE* child = popen(command.c_str(), "r");
    if (child == nullptr)
        return 0;
    double value = 0;
    if (fscanf(child, "%lf", &value) != 1)
        value = 0;
    return pclose(child) == 0 ? value : 0;
}

// Against fresh modules at address:port: the median raw data round trip in microseconds, from
// this process and from a program of its own, and the seconds the firmware of `imageBytes`
// takes by hand, from this process and from a program of its own.
void byHand(const std::string& address, uint16_t port, size_t imageBytes, SizeFigures* f) {
    in_addr a{};
    (void)inet_pton(AF_INET, address.c_str(), &a);
    for (bool program : {false, true}) {
        VirtualModule raw(0x0000AAAA);
        vmod::TcpTransport transport(raw.link, port, address);
        if (program)
            f->programRawUs.push_back(fromProgram("--raw-tcp", address, transport.port(), "2000"));
        else
            f->rawUs.push_back(rawtrip::rawTcp(a.s_addr, transport.port(), 2000, true));
    }
    for (bool program : {false, true}) {
        VirtualModule raw(0x0000AAAA);
        raw.network.configureUpgrades(
            [](vmod::UpgradeConfig& c) { c.loadStart = vmod::LoadStart::Stay; });
        vmod::TcpTransport transport(raw.link, port, address);
        if (program)
            f->programHandSeconds.push_back(fromProgram(
                "--raw-firmware-tcp", address, transport.port(), std::to_string(imageBytes)));
        else
            f->handSeconds.push_back(
                rawtrip::rawFirmwareTcp(a.s_addr, transport.port(), imageBytes));
    }
}

void printFigures(const SizeFigures& f, int runs, bool byAddress, bool awake) {
    using namespace wholeupdate;
    const double rtt = median(f.rawUs);
    const double limit = rtt > 0 ? kChunk / (rtt * 1e-6) : 0; // image bytes a second
    const Run& first = f.runs.front();
    double floors[kPhases] = {};
    for (int p = 0; p < kPhases; ++p)
        floors[p] = first.floorMs[p] / 1000.0;
    floors[Loader] += limit > 0 ? f.loaderBytes / limit : 0;
    floors[Firmware] += limit > 0 ? f.firmwareBytes / limit : 0;
    const char* why[kPhases] = {"-",
                                "loader bytes at the limit",
                                "module away and its loader's start",
                                "image at the limit",
                                "module away",
                                "-"};
    // The percentage of the limit that a round trip of rttUs sets, reached by the firmware
    // image sent in `seconds`.
    auto share = [&f](double seconds, double rttUs) {
        return rttUs > 0 && seconds > 0 ? 100.0 * f.firmwareBytes / seconds * rttUs * 1e-6 / kChunk
                                        : 0;
    };
    std::vector<double> phase[kPhases], whole, updateTime, ofLimit, handOfLimit, programOfLimit,
        ofProgramLimit, programOfProgramLimit, overhead, rss;
    for (size_t r = 0; r < f.runs.size(); ++r) {
        const Run& run = f.runs[r];
        for (int p = 0; p < kPhases; ++p)
            phase[p].push_back(run.phases[p]);
        whole.push_back(run.whole);
        updateTime.push_back(run.updateTime);
        rss.push_back(static_cast<double>(run.peakRssKiB));
        ofLimit.push_back(share(run.phases[Firmware], f.rawUs[r]));
        handOfLimit.push_back(share(f.handSeconds[r], f.rawUs[r]));
        programOfLimit.push_back(share(f.programHandSeconds[r], f.rawUs[r]));
        // The same against the round trip that a program of its own meets.
        ofProgramLimit.push_back(share(run.phases[Firmware], f.programRawUs[r]));
        programOfProgramLimit.push_back(share(f.programHandSeconds[r], f.programRawUs[r]));
        // Neither the firmware's transfer nor the module's own times.
        overhead.push_back(run.whole - run.phases[Firmware] -
                           (run.floorMs[Restart] + run.floorMs[Reboot]) / 1000.0);
    }
    printf("\n%zu KiB image, %s%s: medians of %d runs, raw round trip %.1f us (limit %.0f B/s), "
           "load average %.2f to %.2f\n",
           f.size / 1024, byAddress ? "module named by address" : "module named by serial number",
           awake ? ", processors kept awake" : "", runs, rtt, limit,
           *std::min_element(f.load.begin(), f.load.end()),
           *std::max_element(f.load.begin(), f.load.end()));
    printf("  %-9s %9s %9s %12s  %s\n", "phase", "median s", "floor s", "above floor", "floor");
    double floorSum = 0;
    for (int p = 0; p < kPhases; ++p) {
        const double m = median(phase[p]);
        floorSum += floors[p];
        printf("  %-9s %9.3f %9.3f %12.3f  %s\n", phaseName(static_cast<Phase>(p)), m, floors[p],
               m - floors[p], why[p]);
    }
    const double w = median(whole);
    printf("  %-9s %9.3f %9.3f %12.3f  (the program's Update time %.3f s)\n", "whole", w, floorSum,
           w - floorSum, median(updateTime));
    printf(
        "  the firmware phase at %.0f %% of the limit; the same packets sent by hand in the same "
        "runs: %.0f %% (%.3f s)\n",
        median(ofLimit), median(handOfLimit), median(f.handSeconds));
    printf("  the same packets sent by hand from a program of their own: %.0f %% (%.3f s)\n",
           median(programOfLimit), median(f.programHandSeconds));
    printf("  the raw round trip from a program of its own: %.1f us; of the limit it sets, the "
           "firmware phase %.0f %%, the packets by hand from a program of their own %.0f %%\n",
           median(f.programRawUs), median(ofProgramLimit), median(programOfProgramLimit));
    printf("figures size=%zu firmware_phase_of_limit=%.0f overhead_s=%.2f peak_rss_kib=%.0f\n",
           f.size, median(ofLimit), median(overhead), median(rss));
}

// Keeps the processors out of their idle states while it lives (the kernel holds the request as
// long as the file is open).
class ProcessorsAwake {
  public:
    ProcessorsAwake() : fd_(open("/dev/cpu_dma_latency", O_WRONLY | O_CLOEXEC)) {
        const int32_t none = 0;
        if (fd_ >= 0 && write(fd_, &none, sizeof none) != ssize_t(sizeof none)) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~ProcessorsAwake() {
        if (fd_ >= 0)
            close(fd_);
    }
    ProcessorsAwake(const ProcessorsAwake&) = delete;
    ProcessorsAwake& operator=(const ProcessorsAwake&) = delete;
    bool held() const { return fd_ >= 0; }

  private:
    int fd_;
};

int wholeMode(int argc, char** argv) {
    wholeupdate::Setup setup;
    int runs = 3;
    bool awake = false;
    std::vector<size_t> sizes = {256 * 1024, 1024 * 1024};
    if (argc < 5)
        return 2;
    setup.updater = argv[2];
    setup.address = argv[3];
    setup.port = static_cast<uint16_t>(atoi(argv[4]));
    for (int i = 5; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, atoi(argv[++i]));
        else if (a == "--by-serial")
            setup.byAddress = false;
        else if (a == "--awake")
            awake = true;
        else if (a == "--size" && i + 1 < argc)
            sizes = {static_cast<size_t>(atol(argv[++i]))};
        else
            return 2;
    }
    std::unique_ptr<ProcessorsAwake> processors;
    if (awake) {
        processors = std::make_unique<ProcessorsAwake>();
        if (!processors->held()) {
            fprintf(stderr, "--awake: cannot hold the processors awake: /dev/cpu_dma_latency: %s\n",
                    strerror(errno));
            return 1;
        }
    }
    char dir[] = "/tmp/bench_whole_XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return 1;
    setup.workDir = dir;
    std::vector<SizeFigures> figures;
    for (size_t size : sizes) {
        SizeFigures f;
        f.size = size;
        f.path = setup.workDir + "/image-" + std::to_string(size) + ".bird";
        if (!writeImage(f.path, size) || !describeImage(&f)) {
            fprintf(stderr, "could not write the image\n");
            return 1;
        }
        figures.push_back(f);
    }
    // Interleaved: each run of each size right after its raw round trip.
    for (int r = 0; r < runs; ++r) {
        for (SizeFigures& f : figures) {
            f.load.push_back(loadAverage());
            byHand(setup.address, static_cast<uint16_t>(setup.port + 1),
                   static_cast<size_t>(f.firmwareBytes), &f);
            setup.image = f.path;
            wholeupdate::Run run = wholeupdate::runWholeUpdate(setup);
            if (!run.ok || f.rawUs.back() <= 0 || f.programRawUs.back() <= 0 ||
                f.handSeconds.back() <= 0 || f.programHandSeconds.back() <= 0) {
                fprintf(stderr, "the update of %zu bytes failed:\n%s\n", f.size,
                        run.output.c_str());
                return 1;
            }
            f.runs.push_back(run);
        }
    }
    for (const SizeFigures& f : figures)
        printFigures(f, runs, setup.byAddress, awake);
    (void)system(("rm -rf '" + setup.workDir + "'").c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--raw-tcp")
        return rawTcpMode(argc, argv);
    if (argc >= 2 && std::string(argv[1]) == "--raw-firmware-tcp")
        return rawFirmwareMode(argc, argv);
    if (argc >= 2 && std::string(argv[1]) == "--whole")
        return wholeMode(argc, argv);
    const char* trace = "/tmp/bench_update_trace.txt";
    int rounds = 2000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--trace")
            trace = argv[i + 1];
        else if (std::string(argv[i]) == "--rounds")
            rounds = atoi(argv[i + 1]);
    }
    if (!vmod::UsbBus::preloadActive()) {
        fprintf(stderr, "run under umockdev-wrapper: the USB half needs the emulated bus\n");
        return 2;
    }
    std::remove(trace); // the packet log appends
    const std::string path = "/tmp/bench_update_256k.bird";
    if (!writeImage(path, kImageBytes)) {
        fprintf(stderr, "could not write the image\n");
        return 1;
    }

    // Every USB device first: the library's USB context lists the bus once.
    vmod::UsbBus bus;
    VirtualModule usbModule(kSerial), usbRaw(0x0000AAAA);
    vmod::UsbTransport usb(bus, usbModule.link), usbRawTransport(bus, usbRaw.link);
    VirtualModule tcpModule(kSerial), tcpRaw(0x0000AAAA);
    vmod::TcpTransport tcp(tcpModule.link), tcpRawTransport(tcpRaw.link);

    printf("256 KiB firmware update against the virtual module (block size 1024)\n");
    printf("%-9s %-6s %9s %11s %11s %12s %11s %14s %9s\n", "transport", "flash", "update s",
           "firmware s", "transfer s", "image B/s", "raw RTT us", "limit B/s", "of limit");

    linkSpec spec;
    memset(&spec, 0, sizeof spec);
    spec.type = TCPIP;
    spec.serialNumber = kSerial;
    spec.ip.ipAddress = htonl(INADDR_LOOPBACK);
    spec.ip.ipPort = tcp.port();
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    double before = rawtrip::rawTcp(loopback, tcpRawTransport.port(), rounds);
    UpdateTimes t = update(spec, path, trace, tcpModule.network);
    row("TCP", t, flashMatches(tcpModule.network, path),
        best(before, rawtrip::rawTcp(loopback, tcpRawTransport.port(), rounds)));

    linkSpec* found = aDiscovery_FindModule(USB, kSerial, htonl(INADDR_LOOPBACK));
    if (found == nullptr) {
        fprintf(stderr, "the USB module was not found\n");
        return 1;
    }
    before = rawtrip::rawUsb(0x0000AAAA, rounds);
    t = update(*found, path, nullptr, usbModule.network);
    (void)aLinkSpec_Destroy(&found);
    row("USB", t, flashMatches(usbModule.network, path),
        best(before, rawtrip::rawUsb(0x0000AAAA, rounds)));

    printf("\nPacket log of the TCP update (%s), first lines:\n", trace);
    std::ifstream log(trace);
    std::string line;
    for (int i = 0; i < 24 && std::getline(log, line); ++i)
        printf("  %s\n", line.c_str());
    return 0;
}
