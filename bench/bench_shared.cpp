// The shared-device service against the virtual module on a umockdev-emulated USB bus: a UEI
// 8-bit get (system entity, model) through the broker beside the same get straight on the served
// USB link, interleaved one by one in the same run; then how many echo requests per second one
// broker serves to 1, 4 and 16 client links asking back to back.
//
// The emulated bus answers a request that comes after even 0.1 ms of quiet about 10 ms late
// (the host's USB library and the emulation's reaping), so every get here, direct or not, pays
// that. The same comparison is therefore made a second time on a server put on a TCP link to the
// virtual module, where the transport adds no such delay and the broker's own cost shows.
//
//   umockdev-wrapper build/bench/bench_shared [ROUNDS] [SECONDS]
//
// Prints p50 and p99 of both gets, their ratio, and the request rates.
#include "Network.h"
#include "TcpTransport.h"
#include "UsbTransport.h"
#include "VirtualModule.h"
#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "aServer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

typedef std::chrono::steady_clock Clock;

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kAddress = 6;
constexpr uint32_t kWaitMs = 3000;

bool roundTrip(aLinkRef link, const uint8_t* data, uint8_t length, uint8_t expectLength) {
    aPacket* p = aPacket_CreateWithData(kAddress, length, data);
    if (p == nullptr)
        return false;
    aErr e = aLink_PutPacket(link, p);
    (void)aPacket_Destroy(&p);
    if (e != aErrNone)
        return false;
    aPacket* reply = aLink_AwaitPacket(link, kWaitMs);
    bool ok = reply != nullptr && reply->dataSize == expectLength;
    if (reply)
        (void)aPacket_Destroy(&reply);
    return ok;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

// Echo requests back to back from `clients` client links (or, with port 0, from one thread on
// the `direct` link) for `seconds`: requests per second.
double rate(uint16_t port, aLinkRef direct, int clients, double seconds) {
    std::vector<aLinkRef> links;
    for (int i = 0; i < clients; ++i)
        links.push_back(port ? aLink_CreateClient(htonl(INADDR_LOOPBACK), port, 0) : direct);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> served{0}, failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] {
            uint8_t n = 0;
            while (!stop) {
                const uint8_t echo[3] = {23, uint8_t(i), n++};
                (roundTrip(links[size_t(i)], echo, 3, 3) ? served : failed)++;
            }
        });
    Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads)
        t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (aLinkRef& l : links)
        if (port)
            (void)aLink_Destroy(&l);
    if (failed)
        printf("  (%llu requests unanswered)\n", static_cast<unsigned long long>(failed.load()));
    return double(served) / elapsed;
}

// The UEI get alternately through `client` and on `direct`, one round after the other.
void interleave(aLinkRef client, aLinkRef direct, int rounds, std::vector<double>* viaBroker,
                std::vector<double>* straight) {
    const uint8_t get[3] = {3, 0x48, 0x20};
    for (int i = 0; i < rounds; ++i) {
        Clock::time_point t0 = Clock::now();
        bool a = roundTrip(client, get, 3, 4);
        Clock::time_point t1 = Clock::now();
        bool b = roundTrip(direct, get, 3, 4);
        Clock::time_point t2 = Clock::now();
        if (a)
            viaBroker->push_back(micros(t1 - t0));
        if (b)
            straight->push_back(micros(t2 - t1));
    }
}

void report(const char* transport, int rounds, const std::vector<double>& viaBroker,
            const std::vector<double>& straight) {
    printf("UEI get on %s, %d rounds interleaved (%zu/%zu answered):\n", transport, rounds,
           viaBroker.size(), straight.size());
    const double bp50 = percentile(viaBroker, 0.5), dp50 = percentile(straight, 0.5);
    printf("  through the broker  p50 %8.1f us  p99 %8.1f us\n", bp50, percentile(viaBroker, 0.99));
    printf("  direct %s link     p50 %8.1f us  p99 %8.1f us\n", transport, dp50,
           percentile(straight, 0.99));
    printf("  ratio broker/direct (p50) %.2f\n", dp50 > 0 ? bp50 / dp50 : 0.0);
}

// A server on a TCP link to another virtual module: the broker's cost without the bus's delay.
void overTcp(int rounds) {
    vmod::Config config;
    config.address = kAddress;
    config.serialNumber = 0x0000ABCD;
    config.heartbeatMs = 0;
    vmod::Module module(config);
    vmod::Network network(module);
    vmod::TcpTransport tcp(module);
    aLinkRef direct = aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), tcp.port());
    aServerRef server = direct ? aServer_Create(direct, 0, true) : nullptr;
    uint16_t port = 0;
    if (server == nullptr || aServer_Start(server) != aErrNone ||
        aServer_GetPort(server, &port) != aErrNone) {
        fprintf(stderr, "no server on TCP\n");
    } else {
        aLinkRef client = aLink_CreateClient(htonl(INADDR_LOOPBACK), port, 0);
        std::vector<double> viaBroker, straight;
        interleave(client, direct, rounds, &viaBroker, &straight);
        report("TCP", rounds, viaBroker, straight);
        (void)aLink_Destroy(&client);
    }
    if (server)
        (void)aServer_Destroy(&server);
    if (direct)
        (void)aLink_Destroy(&direct);
}

} // namespace

int main(int argc, char** argv) {
    if (!vmod::UsbBus::preloadActive()) {
        fprintf(stderr, "run under umockdev-wrapper\n");
        return 77;
    }
    const int rounds = argc > 1 ? atoi(argv[1]) : 2000;
    const double seconds = argc > 2 ? atof(argv[2]) : 3.0;
    vmod::UsbBus bus;
    vmod::Config config;
    config.address = kAddress;
    config.serialNumber = kSerial;
    config.heartbeatMs = 0;
    vmod::Module module(config);
    vmod::Network network(module);
    vmod::UsbTransport usb(bus, module);

    uint16_t port = 0;
    uint32_t interface = 0;
    aLinkRef client = aLink_CreateServer(kSerial, &port, &interface, true);
    aLinkEntryInfo info;
    if (client == 0 || !aLinkManager_GetEntry(client, &info) || info.subLinkID == 0) {
        fprintf(stderr, "no server\n");
        return 1;
    }
    const aLinkRef direct = info.subLinkID; // the served USB link itself
    std::vector<double> viaBroker, straight;
    interleave(client, direct, rounds, &viaBroker, &straight);
    report("USB", rounds, viaBroker, straight);
    printf("echo requests per second on the direct USB link, one thread: %8.0f\n",
           rate(0, direct, 1, seconds));
    for (int clients : {1, 4, 16})
        printf("echo requests served per second to %2d clients: %8.0f\n", clients,
               rate(port, direct, clients, seconds));
    (void)aLink_Destroy(&client);
    overTcp(rounds);
    return 0;
}
