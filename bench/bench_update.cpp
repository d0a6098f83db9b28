// A 256 KiB firmware update (the loader and firmware phases of the update, with the restarts
// they cause) against the virtual module, over TCP on loopback and over emulated USB, beside
// the limit of the same transport measured in the same run: data packets of 26 image bytes sent
// by hand, each waiting for its acknowledgement, with no library in between (the best batch of
// 200 round trips, measured before and after the update).
//
//   umockdev-wrapper build/bench/bench_update [--trace FILE] [--rounds N]
//   build/bench/bench_update --raw-tcp ADDRESS PORT [ROUNDS]
//
// With --raw-tcp it only prints the median raw data round trip in microseconds against the
// module at ADDRESS:PORT (bench/update_figures.sh runs it beside the Updater program).
//
// Prints, per transport, the time of the whole update and of its firmware phase (which ends
// with the module's restart), the image bytes per second of the firmware image's transfer
// alone (from the first to the last data packet the module's loader took, as the module saw
// them: the block requests between them included), the raw round trip and the limit it
// allows (26 bytes / round trip), and at the end the first lines of the packet log of the TCP
// update.
#include "Module.h"
#include "Network.h"
#include "TcpTransport.h"
#include "Updater.h"
#include "UpdaterDiscovery.h"
#include "UpdaterUpdate.h"
#include "Upgrade.h"
#include "UsbTransport.h"
#include "VirtualModule.h"

#include <arpa/inet.h>
#include <libusb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Olvarin::Korvel::Module;
typedef std::chrono::steady_clock Clock;
typedef std::vector<uint8_t> Bytes;

constexpr uint8_t kAddress = 4;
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

// ---- Raw round trips: the module's loader takes data packets, one at a time ----

Bytes frame(const Bytes& data) {
    Bytes f(data.size() + 2);
    f[0] = kAddress;
    f[1] = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), f.begin() + 2);
    return f;
}

const Bytes kInit = {95, 0};
const Bytes kPrepare = {95, 3, 0, 0, 0, 0x20, 0};
Bytes dataPacket() {
    Bytes d = {95, 1};
    for (size_t i = 0; i < kChunk; ++i)
        d.push_back(static_cast<uint8_t>(i));
    return d;
}

// Reads whole frames from `read` until one carries data beginning with `prefix`.
template <typename Read> bool awaitReply(Read read, Bytes& pending, const Bytes& prefix) {
    for (;;) {
        while (pending.size() >= 2 && pending.size() >= size_t(pending[1]) + 2) {
            Bytes data(pending.begin() + 2, pending.begin() + 2 + pending[1]);
            pending.erase(pending.begin(), pending.begin() + 2 + pending[1]);
            if (data.size() >= prefix.size() &&
                std::equal(prefix.begin(), prefix.end(), data.begin()))
                return true;
        }
        uint8_t buffer[512];
        int n = read(buffer, sizeof buffer);
        if (n <= 0)
            return false;
        pending.insert(pending.end(), buffer, buffer + n);
    }
}

// The machine is shared: the limit is the best mean round trip of batches of kBatch, in
// microseconds (0 when an exchange failed).
constexpr int kBatch = 200;
template <typename Exchange> double bestBatch(int rounds, Exchange exchange) {
    double best = 0;
    for (int done = 0; done < rounds; done += kBatch) {
        auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            if (!exchange())
                return 0;
        const double us = seconds(start, Clock::now()) * 1e6 / kBatch;
        if (best == 0 || us < best)
            best = us;
    }
    return best;
}

// Microseconds per data round trip over a TCP connection to the module at address:port (network
// order), the best batch mean or, with `median`, the median of single round trips; 0 on failure.
double rawTcp(uint32_t address, uint16_t port, int rounds, bool median = false) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    a.sin_port = htons(port);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    timeval t{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return 0;
    }
    Bytes pending;
    auto read = [&](uint8_t* b, size_t n) { return static_cast<int>(recv(fd, b, n, 0)); };
    auto exchange = [&](const Bytes& data, const Bytes& prefix) {
        Bytes f = frame(data);
        return send(fd, f.data(), f.size(), MSG_NOSIGNAL) == ssize_t(f.size()) &&
               awaitReply(read, pending, prefix);
    };
    double us = 0;
    if (exchange(kInit, {95, 0}) && exchange(kPrepare, {95, 7})) {
        const Bytes d = dataPacket();
        if (median) {
            std::vector<double> each;
            for (int i = 0; i < rounds; ++i) {
                auto start = Clock::now();
                if (!exchange(d, {95, 1}))
                    break;
                each.push_back(seconds(start, Clock::now()) * 1e6);
            }
            if (each.size() == size_t(rounds)) {
                std::sort(each.begin(), each.end());
                us = each[each.size() / 2];
            }
        } else {
            us = bestBatch(rounds, [&] { return exchange(d, {95, 1}); });
        }
    }
    close(fd);
    return us;
}
double rawTcp(uint16_t port, int rounds) { return rawTcp(htonl(INADDR_LOOPBACK), port, rounds); }

// The same over the module's USB bulk endpoints through libusb itself. As the library does, a
// reader thread keeps an IN transfer waiting all the time, so a reply is taken as soon as it is
// there.
double rawUsb(uint32_t serial, int rounds) {
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0)
        return 0;
    libusb_device_handle* handle = nullptr;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(context, &list);
    char wanted[9];
    snprintf(wanted, sizeof wanted, "%08X", serial);
    for (ssize_t i = 0; i < n && handle == nullptr; ++i) {
        libusb_device_descriptor d;
        libusb_device_handle* h = nullptr;
        if (libusb_get_device_descriptor(list[i], &d) != 0 || libusb_open(list[i], &h) != 0)
            continue;
        unsigned char text[32] = {0};
        if (libusb_get_string_descriptor_ascii(h, d.iSerialNumber, text, sizeof text) > 0 &&
            std::string(wanted) == reinterpret_cast<char*>(text) &&
            libusb_claim_interface(h, 0) == 0)
            handle = h;
        else
            libusb_close(h);
    }
    if (list)
        libusb_free_device_list(list, 1);
    double us = 0;
    if (handle != nullptr) {
        std::mutex lock;
        std::condition_variable arrived;
        Bytes received;
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            uint8_t buffer[512];
            while (!stop) {
                int got = 0;
                int e = libusb_bulk_transfer(handle, 0x81, buffer, sizeof buffer, &got, 1000);
                if ((e == 0 || e == LIBUSB_ERROR_TIMEOUT) && got > 0) {
                    std::lock_guard<std::mutex> hold(lock);
                    received.insert(received.end(), buffer, buffer + got);
                    arrived.notify_all();
                } else if (e != 0 && e != LIBUSB_ERROR_TIMEOUT) {
                    break;
                }
            }
        });
        Bytes pending;
        auto read = [&](uint8_t* b, size_t size) {
            std::unique_lock<std::mutex> hold(lock);
            if (!arrived.wait_for(hold, std::chrono::seconds(2), [&] { return !received.empty(); }))
                return -1;
            const size_t take = std::min(size, received.size());
            std::copy(received.begin(), received.begin() + take, b);
            received.erase(received.begin(), received.begin() + take);
            return static_cast<int>(take);
        };
        auto exchange = [&](const Bytes& data, const Bytes& prefix) {
            Bytes f = frame(data);
            int sent = 0;
            return libusb_bulk_transfer(handle, 0x01, f.data(), static_cast<int>(f.size()), &sent,
                                        2000) == 0 &&
                   awaitReply(read, pending, prefix);
        };
        if (exchange(kInit, {95, 0}) && exchange(kPrepare, {95, 7})) {
            const Bytes d = dataPacket();
            us = bestBatch(rounds, [&] { return exchange(d, {95, 1}); });
        }
        stop = true;
        reader.join();
        libusb_release_interface(handle, 0);
        libusb_close(handle);
    }
    libusb_exit(context);
    return us;
}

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
    if (_disableEther(module, display) != aErrNone || module.connectFromSpec(spec) != aErrNone)
        return t;
    if (trace)
        (void)module.enablePacketLog(trace);
    ModuleRoute route;
    if (_module_route(module, kSerial, false, &route) != aErrNone)
        return t;
    auto start = Clock::now();
    aErr e = updateSteps::transferLoader(display, module, image, &route);
    if (e == aErrNone && !module.isConnected())
        e = _reconnect_module(module, route, kReconnectBoundMs);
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

} // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "--raw-tcp") {
        in_addr address{};
        if (inet_pton(AF_INET, argv[2], &address) != 1)
            return 2;
        const double us = rawTcp(address.s_addr, static_cast<uint16_t>(atoi(argv[3])),
                                 argc > 4 ? atoi(argv[4]) : 2000, true);
        printf("%.1f\n", us);
        return us > 0 ? 0 : 1;
    }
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
    const std::string writer = std::string("python3 ") + KORVEL_SOURCE_DIR +
                               "/tools/birdwriter.py image " + path +
                               " --build 1002 --version 2.10.1 --model 'Korvel Hub 16'"
                               " --generic 0x4100 0x4200 --firmware-size 262144";
    if (system(writer.c_str()) != 0) {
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
    double before = rawTcp(tcpRawTransport.port(), rounds);
    UpdateTimes t = update(spec, path, trace, tcpModule.network);
    row("TCP", t, flashMatches(tcpModule.network, path),
        best(before, rawTcp(tcpRawTransport.port(), rounds)));

    linkSpec* found = aDiscovery_FindModule(USB, kSerial, htonl(INADDR_LOOPBACK));
    if (found == nullptr) {
        fprintf(stderr, "the USB module was not found\n");
        return 1;
    }
    before = rawUsb(0x0000AAAA, rounds);
    t = update(*found, path, nullptr, usbModule.network);
    (void)aLinkSpec_Destroy(&found);
    row("USB", t, flashMatches(usbModule.network, path), best(before, rawUsb(0x0000AAAA, rounds)));

    printf("\nPacket log of the TCP update (%s), first lines:\n", trace);
    std::ifstream log(trace);
    std::string line;
    for (int i = 0; i < 24 && std::getline(log, line); ++i)
        printf("  %s\n", line.c_str());
    return 0;
}
