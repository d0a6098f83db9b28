// Round trips through the link engine beside the same frames sent by hand, measured interleaved
// in one loop against one virtual module, so that both sides see the same machine at the same
// moment: an echo request through aLink_PutPacket/aLink_AwaitFirst and its raw socket twin, and
// a UEI 32-bit get through Module and SystemClass and its raw twin. The module's I/O thread runs
// on its own core where there are two; the host side (engine threads, raw socket) on the other.
// Then the heap allocations per request/reply on the engine's path and the CPU that one idle
// connected link costs.
//
//   build/bench/bench_link [--no-pin | --one-core] [ROUNDS]
//
// --no-pin leaves every thread to the scheduler: on a virtual machine a wake-up across cores can
// cost tens of microseconds, which pinning the two sides apart adds to both of them, and
// unpinned each side pays it or not as the scheduler places the threads. --one-core puts every
// thread on core 0: no cross-core wake-ups at all, so the figures show what each side's code
// and thread hand-offs cost.
//
// Prints p50 and p99 of every round trip and the median of the per-pair ratios (engine / raw of
// the same iteration).
#include "Module.h"
#include "Network.h"
#include "SystemClass.h"
#include "VirtualModule.h"
#include "aLink.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <malloc.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <ctime>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

// ---- Heap allocations, counted on every thread but the module's ----------------------------

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* __libc_memalign(size_t, size_t);
extern "C" void __libc_free(void*);

namespace {
std::atomic<uint64_t> gAllocations{0};
thread_local bool tUncounted = false; // the module's thread: its allocations are not the host's
void sCount() {
    if (!tUncounted)
        gAllocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

extern "C" {
void* malloc(size_t size) {
    sCount();
    return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
    sCount();
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
    sCount();
    return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) {
    sCount();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    sCount();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}
void* aligned_alloc(size_t alignment, size_t size) {
    sCount();
    return __libc_memalign(alignment, size);
}
void free(void* p) { __libc_free(p); }
}

namespace {

typedef std::chrono::steady_clock Clock;

constexpr uint8_t kAddress = 4;
constexpr int kWarmUp = 300;
constexpr int kDefaultRounds = 4000;
constexpr int kAllocationRounds = 1000;

double us(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::micro>(to - from).count();
}

bool pinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// The module behind a loopback listener that takes any number of connections (the engine's and
// the raw socket's) and feeds all of them to the one module; its answers go back on the
// connection whose bytes it is handling. The host side sends on one connection at a time and
// waits for the answer, so the module never sees two connections' bytes mixed.
class SharedModule {
  public:
    explicit SharedModule(int cpu) : module_(config()), network_(module_) {
        listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listenFd_, 4) != 0 ||
            getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
            perror("listener");
            exit(1);
        }
        port_ = ntohs(a.sin_port);
        if (pipe2(wake_, O_CLOEXEC) != 0) {
            perror("pipe");
            exit(1);
        }
        module_.attach([this](const uint8_t* bytes, size_t count) {
            size_t done = 0;
            while (done < count) {
                ssize_t n = send(current_, bytes + done, count - done, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                done += static_cast<size_t>(n);
            }
        });
        thread_ = std::thread([this, cpu] {
            tUncounted = true;
            pinned_ = cpu < 0 || pinTo(cpu);
            run();
        });
    }
    ~SharedModule() {
        (void)!write(wake_[1], "x", 1);
        thread_.join();
        module_.detach();
        for (int fd : clients_)
            close(fd);
        close(listenFd_);
        close(wake_[0]);
        close(wake_[1]);
    }
    uint16_t port() const { return port_; }
    uint32_t serialNumber() const { return module_.config().serialNumber; }
    bool pinned() const { return pinned_; }

  private:
    static vmod::Config config() {
        vmod::Config c;
        c.address = kAddress;
        c.heartbeatMs = 0;
        return c;
    }
    void run() {
        uint8_t buffer[4096];
        for (;;) {
            std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
            for (int fd : clients_)
                fds.push_back({fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), -1) < 0)
                continue;
            if (fds[0].revents)
                return;
            if (fds[1].revents & POLLIN) {
                int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
                int on = 1;
                if (fd >= 0 && setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0)
                    clients_.push_back(fd);
                else if (fd >= 0)
                    close(fd);
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) {
                    current_ = fds[i].fd;
                    module_.receive(buffer, static_cast<size_t>(n));
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    close(fds[i].fd);
                    clients_.erase(std::find(clients_.begin(), clients_.end(), fds[i].fd));
                }
            }
        }
    }

    vmod::Module module_;
    vmod::Network network_;
    int listenFd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::vector<int> clients_; // module thread only
    int current_ = -1;         // module thread only: where answers go
    std::atomic<bool> pinned_{false};
    std::thread thread_;
};

class RawSocket {
  public:
    explicit RawSocket(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int on = 1;
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
            perror("raw socket");
            exit(1);
        }
    }
    ~RawSocket() { close(fd_); }
    // Writes the frame and reads `replyLength` bytes back.
    bool exchange(const std::vector<uint8_t>& frame, uint8_t* reply, size_t replyLength) {
        if (write(fd_, frame.data(), frame.size()) != ssize_t(frame.size()))
            return false;
        size_t done = 0;
        while (done < replyLength) {
            ssize_t n = read(fd_, reply + done, replyLength - done);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

  private:
    int fd_ = -1;
};

uint8_t selectEcho(const aPacket* p, void*) { return p->dataSize >= 1 && p->data[0] == 23; }

// An echo request with `size` data bytes (the command byte included), as data and as a frame.
std::vector<uint8_t> echoData(size_t size) {
    std::vector<uint8_t> data(size);
    data[0] = 23;
    for (size_t i = 1; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    return data;
}
std::vector<uint8_t> frameOf(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> f = {kAddress, static_cast<uint8_t>(data.size())};
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

struct Series {
    const char* name;
    std::vector<double> engine, raw;
};

double at(std::vector<double> v, double fraction) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(double(v.size()) * fraction))];
}

// CPU time of the whole process (every thread), to the nanosecond rather than the clock tick of
// /proc/self/stat.
double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double idleShare(double seconds) {
    double cpu = processCpuSeconds();
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    return (processCpuSeconds() - cpu) / wall;
}

} // namespace

int main(int argc, char** argv) {
    bool pin = true, oneCore = false;
    if (argc > 1 && (strcmp(argv[1], "--no-pin") == 0 || strcmp(argv[1], "--one-core") == 0)) {
        pin = false;
        oneCore = argv[1][2] == 'o';
        --argc;
        ++argv;
    }
    const int rounds = argc > 1 ? atoi(argv[1]) : kDefaultRounds;
    if (rounds <= 0) {
        fprintf(stderr, "usage: bench_link [--no-pin | --one-core] [ROUNDS]\n");
        return 2;
    }
    const long cpus = pin ? sysconf(_SC_NPROCESSORS_ONLN) : 1;
    // The host side on core 0 (threads made from here on inherit it), the module on core 1.
    const bool hostPinned = (cpus >= 2 || oneCore) && pinTo(0);
    double idleModuleOnly = 0;
    {
        SharedModule module(oneCore ? 0 : cpus >= 2 ? 1 : -1);
        idleModuleOnly = idleShare(3.0);

        linkSpec spec;
        memset(&spec, 0, sizeof spec);
        spec.type = TCPIP;
        spec.ip.ipAddress = htonl(INADDR_LOOPBACK);
        spec.ip.ipPort = module.port();
        Olvarin::Korvel::VeluneConfig off;
        off.enabled = 0;
        off.fallback = 0;
        Olvarin::Korvel::Module m(kAddress);
        Olvarin::Korvel::SystemClass system;
        if (m.setConfig(off) != aErrNone || m.connectFromSpec(spec) != aErrNone ||
            system.init(&m, 0) != aErrNone) {
            fprintf(stderr, "no module\n");
            return 1;
        }
        // The Module's engine link, shared: the echo round trips run on the same link.
        aLinkRef link = aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), module.port());
        if (link == 0 || aLink_GetStatus(link) != linkStatusRunning) {
            fprintf(stderr, "no link\n");
            return 1;
        }
        RawSocket raw(module.port());

        std::vector<uint8_t> data4 = echoData(4), data28 = echoData(28);
        std::vector<uint8_t> frame4 = frameOf(data4), frame28 = frameOf(data28);
        aPacket* request4 = aPacket_CreateWithData(kAddress, data4.size(), data4.data());
        aPacket* request28 = aPacket_CreateWithData(kAddress, data28.size(), data28.data());
        const std::vector<uint8_t> ueiGet = {kAddress, 3, 3, 0x49, 0x20}; // system serial, get
        uint8_t reply[64];

        auto engineEcho = [&](aPacket* request, size_t size) {
            if (aLink_PutPacket(link, request) != aErrNone)
                return false;
            aPacket* back = aLink_AwaitFirst(link, selectEcho, nullptr, 1000);
            bool ok = back != nullptr && back->dataSize == size;
            (void)aPacket_Destroy(&back);
            return ok;
        };
        auto moduleGet = [&] {
            uint32_t serial = 0;
            return system.getSerialNumber(&serial) == aErrNone && serial == module.serialNumber();
        };
        Series series[3] = {{"echo, 4 data bytes", {}, {}},
                            {"echo, 28 data bytes", {}, {}},
                            {"UEI 32-bit get", {}, {}}};
        std::function<bool()> engineSide[3] = {[&] { return engineEcho(request4, 4); },
                                               [&] { return engineEcho(request28, 28); },
                                               moduleGet};
        std::function<bool()> rawSide[3] = {
            [&] { return raw.exchange(frame4, reply, frame4.size()); },
            [&] { return raw.exchange(frame28, reply, frame28.size()); },
            [&] { return raw.exchange(ueiGet, reply, 2 + 7); }};

        for (int i = -kWarmUp; i < rounds; ++i) {
            for (int s = 0; s < 3; ++s) {
                // Which side goes first alternates, so neither always finds the other's
                // aftermath (caches, a core just woken).
                double e = 0, r = 0;
                for (int half = 0; half < 2; ++half) {
                    bool engineNow = (half == 0) == (i % 2 == 0);
                    auto start = Clock::now();
                    bool ok = engineNow ? engineSide[s]() : rawSide[s]();
                    auto end = Clock::now();
                    if (!ok) {
                        fprintf(stderr, "%s: %s round trip failed\n", series[s].name,
                                engineNow ? "engine" : "raw");
                        return 1;
                    }
                    (engineNow ? e : r) = us(start, end);
                }
                if (i >= 0) {
                    series[s].engine.push_back(e);
                    series[s].raw.push_back(r);
                }
            }
        }

        // Heap allocations per request/reply, on every host thread (caller and the link's own).
        uint64_t before = gAllocations.load();
        for (int i = 0; i < kAllocationRounds; ++i)
            (void)engineEcho(request4, 4);
        const double echoAllocations =
            double(gAllocations.load() - before) / double(kAllocationRounds);
        before = gAllocations.load();
        for (int i = 0; i < kAllocationRounds; ++i)
            (void)moduleGet();
        const double getAllocations =
            double(gAllocations.load() - before) / double(kAllocationRounds);

        if (oneCore)
            printf("every thread pinned to core 0: %s; %d rounds\n",
                   hostPinned && module.pinned() ? "yes" : "no", rounds);
        else if (pin)
            printf("host side pinned to core 0: %s; module pinned to core 1: %s; %d rounds\n",
                   hostPinned ? "yes" : "no", module.pinned() ? "yes" : "no", rounds);
        else
            printf("no thread pinned; %d rounds\n", rounds);
        printf("%-22s %10s %10s %10s %10s %12s\n", "round trip (us)", "engine p50", "raw p50",
               "engine p99", "raw p99", "ratio median");
        for (const Series& s : series) {
            std::vector<double> ratios;
            for (size_t k = 0; k < s.engine.size(); ++k)
                ratios.push_back(s.engine[k] / s.raw[k]);
            printf("%-22s %10.1f %10.1f %10.1f %10.1f %12.2f\n", s.name, at(s.engine, 0.5),
                   at(s.raw, 0.5), at(s.engine, 0.99), at(s.raw, 0.99), at(ratios, 0.5));
        }
        printf("heap allocations per round trip (the caller's request packet made once): "
               "echo %.2f, Module get %.2f\n",
               echoAllocations, getAllocations);

        (void)aPacket_Destroy(&request4);
        (void)aPacket_Destroy(&request28);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const double idleWithLink = idleShare(10.0);
        printf("idle CPU: module alone %.3f %% of a core (3 s), with the connected link idle "
               "%.3f %% (10 s)\n",
               100 * idleModuleOnly, 100 * idleWithLink);
        (void)aLink_Destroy(&link);
    }
    return 0;
}
