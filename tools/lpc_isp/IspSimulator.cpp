#include "IspSimulator.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

namespace lpcsim {
namespace {

constexpr size_t kReadChunk = 4096;
constexpr int kBitsPerByte = 10; // start, 8 data, stop

} // namespace

IspSimulator::IspSimulator(const Options& options)
    : baud_(options.baud), link_(options.link), chip_(options.chip, options.faults) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        if (master >= 0)
            close(master);
        throw std::runtime_error("no pseudo-terminal");
    }
    char name[128];
    int slave = -1;
    if (ptsname_r(master, name, sizeof name) != 0 ||
        (slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
        close(master);
        throw std::runtime_error("cannot open the pseudo-terminal's slave");
    }
    // Raw, so that the line discipline neither echoes nor rewrites bytes: echo is the chip's.
    termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    tcsetattr(slave, TCSANOW, &t);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        close(slave);
        close(master);
        throw std::runtime_error("eventfd failed");
    }
    if (!link_.empty()) {
        unlink(link_.c_str());
        if (symlink(name, link_.c_str()) != 0) {
            close(slave);
            close(master);
            close(wakeFd_);
            throw std::runtime_error("cannot link " + link_);
        }
    }
    masterFd_ = master;
    slaveFd_ = slave;
    slavePath_ = name;
    thread_ = std::thread([this] { run(); });
}

IspSimulator::~IspSimulator() {
    stop_ = true;
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
    thread_.join();
    closeLine();
    close(wakeFd_);
    if (!link_.empty())
        unlink(link_.c_str());
}

std::string IspSimulator::path() const { return link_.empty() ? slavePath_ : link_; }

std::vector<uint8_t> IspSimulator::flash() const {
    std::lock_guard<std::mutex> hold(lock_);
    return chip_.flash();
}

std::vector<TraceEntry> IspSimulator::trace() const {
    std::lock_guard<std::mutex> hold(lock_);
    return chip_.trace();
}

Counters IspSimulator::counters() const {
    std::lock_guard<std::mutex> hold(lock_);
    return chip_.counters();
}

bool IspSimulator::echo() const {
    std::lock_guard<std::mutex> hold(lock_);
    return chip_.echo();
}

bool IspSimulator::wentToUserCode() const {
    std::lock_guard<std::mutex> hold(lock_);
    return chip_.running();
}

uint32_t IspSimulator::goAddress() const {
    std::lock_guard<std::mutex> hold(lock_);
    return chip_.goAddress();
}

bool IspSimulator::portGone() const {
    std::lock_guard<std::mutex> hold(lock_);
    return gone_;
}

void IspSimulator::preloadFlash(uint32_t address, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    chip_.preload(address, bytes);
}

void IspSimulator::closeLine() {
    if (masterFd_ >= 0)
        close(masterFd_);
    if (slaveFd_ >= 0)
        close(slaveFd_);
    masterFd_ = slaveFd_ = -1;
}

bool IspSimulator::sleepUntil(Clock::time_point when) {
    while (!stop_) {
        auto now = Clock::now();
        if (now >= when)
            return true;
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(when - now).count();
        timespec wait = {static_cast<time_t>(left / 1000000000),
                         static_cast<long>(left % 1000000000)};
        pollfd p = {wakeFd_, POLLIN, 0};
        (void)ppoll(&p, 1, &wait, nullptr);
    }
    return false;
}

void IspSimulator::sendAll(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size() && !stop_) {
        ssize_t n = write(masterFd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return;
        // The host is not reading: wait for room, or for the stop.
        pollfd p[2] = {{masterFd_, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
        (void)poll(p, 2, 100);
    }
}

void IspSimulator::run() {
    const auto byteTime =
        std::chrono::nanoseconds(baud_ == 0 ? 0 : 1000000000LL * kBitsPerByte / baud_);
    Clock::time_point rxEnd = Clock::now(), txEnd = rxEnd;
    uint8_t buffer[kReadChunk];
    while (!stop_) {
        if (masterFd_ < 0) {
            // The line is gone; wait for the stop.
            pollfd w = {wakeFd_, POLLIN, 0};
            (void)poll(&w, 1, -1);
            continue;
        }
        pollfd p[2] = {{masterFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int ready = poll(p, 2, -1);
        if (ready <= 0 || !(p[0].revents & POLLIN))
            continue;
        ssize_t n = read(masterFd_, buffer, sizeof buffer);
        if (n <= 0)
            continue;

        auto now = Clock::now();
        auto rxStart = std::max(now, rxEnd);
        rxEnd = rxStart + byteTime * n;
        if (!sleepUntil(rxEnd))
            break;
        std::string out;
        size_t replyBytes = 0;
        bool vanished;
        {
            std::lock_guard<std::mutex> hold(lock_);
            chip_.receive(buffer, static_cast<size_t>(n), out, &replyBytes);
            vanished = chip_.vanished();
            gone_ = vanished;
        }
        if (vanished) {
            // The cable is pulled: nothing more arrives (a pseudo-terminal that hangs up drops
            // what the host has not read yet), reads and writes on the host's side fail.
            closeLine();
            continue;
        }
        if (out.empty())
            continue;
        // Echo leaves as its bytes arrive; answers follow the line that asked for them.
        size_t echoBytes = out.size() - replyBytes;
        txEnd = std::max(txEnd, rxStart + byteTime) + byteTime * echoBytes;
        txEnd = std::max(txEnd, rxEnd) + byteTime * replyBytes;
        if (!sleepUntil(txEnd))
            break;
        sendAll(out);
    }
}

} // namespace lpcsim
