#include "IspSimulator.h"

#include <algorithm>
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
constexpr int kBitsPerByte = 10;         // start, 8 data, stop
constexpr uint32_t kBabbleRate = 115200; // a babbling line without pacing
constexpr size_t kBabbleBurst = 16;
constexpr size_t kSlice = 16; // bytes of a long answer that reach the host together
constexpr char kXoff = 0x13;
constexpr char kXon = 0x11;

// The speed the port shows while no host has it open: no host sets it.
constexpr speed_t kIdleSpeed = B50;
constexpr uint32_t kIdleRate = 50;

constexpr struct {
    speed_t speed;
    uint32_t rate;
} kSpeeds[] = {{B50, 50},         {B75, 75},         {B110, 110},       {B134, 134},
               {B150, 150},       {B200, 200},       {B300, 300},       {B600, 600},
               {B1200, 1200},     {B1800, 1800},     {B2400, 2400},     {B4800, 4800},
               {B9600, 9600},     {B19200, 19200},   {B38400, 38400},   {B57600, 57600},
               {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B921600, 921600}};

uint32_t rateOf(speed_t speed) {
    for (const auto& s : kSpeeds)
        if (s.speed == speed)
            return s.rate;
    return 0;
}

std::chrono::steady_clock::duration byteTimeAt(uint32_t rate) {
    using Duration = std::chrono::steady_clock::duration;
    return rate == 0 ? Duration(0)
                     : std::chrono::duration_cast<Duration>(
                           std::chrono::nanoseconds(1000000000LL * kBitsPerByte / rate));
}

// What a byte sent at one rate looks like to a UART set to another: nothing of the protocol
// (the top bit is set, so it is never a line end, a digit or "?").
char garble(char c) {
    return static_cast<char>(0x80 | ((static_cast<uint8_t>(c) * 37u + 11u) & 0x7F));
}

} // namespace

IspSimulator::IspSimulator(const Options& options)
    : baud_(options.baud), link_(options.link), keepRate_(options.keepRate),
      xoffEveryBlocks_(options.xoffEveryBlocks), xoffMs_(options.xoffMs), babble_(options.babble),
      byteTime_(byteTimeAt(options.baud)), chip_(options.chip, options.faults) {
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
    // The idle speed tells the simulator that no host has set its own.
    termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, kIdleSpeed);
    cfsetospeed(&t, kIdleSpeed);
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

uint64_t IspSimulator::dropped() const {
    std::lock_guard<std::mutex> hold(lock_);
    return dropped_;
}

uint64_t IspSimulator::garbled() const {
    std::lock_guard<std::mutex> hold(lock_);
    return garbled_;
}

uint32_t IspSimulator::chipRate() const {
    std::lock_guard<std::mutex> hold(lock_);
    return chipRate_;
}

bool IspSimulator::working() const {
    std::lock_guard<std::mutex> hold(lock_);
    return working_;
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

// The host's rate: the speed its port is set to, or its last one while no host holds the port.
uint32_t IspSimulator::hostRate() {
    termios t;
    if (slaveFd_ >= 0 && tcgetattr(slaveFd_, &t) == 0) {
        uint32_t rate = rateOf(cfgetospeed(&t));
        if (rate != 0 && rate != kIdleRate)
            lastHostRate_ = rate;
    }
    return lastHostRate_;
}

bool IspSimulator::rateMismatch() {
    if (!keepRate_)
        return false;
    uint32_t host = hostRate();
    std::lock_guard<std::mutex> hold(lock_);
    return chipRate_ != 0 && !chip_.autobauding() && host != chipRate_;
}

// Sends bytes that start on the line no earlier than `at`; each slice of them reaches the host
// when the line has carried it, so a long answer arrives as it goes, not all at its end.
bool IspSimulator::emit(std::string bytes, Clock::time_point at) {
    Clock::time_point start = std::max(at, txFree_);
    txFree_ = start + byteTime_ * static_cast<long>(bytes.size());
    const bool garbling = rateMismatch();
    if (garbling) {
        for (char& c : bytes)
            c = garble(c);
        std::lock_guard<std::mutex> hold(lock_);
        garbled_ += bytes.size();
    }
    for (size_t done = 0; done < bytes.size();) {
        size_t slice = std::min(kSlice, bytes.size() - done);
        done += slice;
        if (!sleepUntil(start + byteTime_ * static_cast<long>(done)))
            return false;
        sendAll(bytes.substr(done - slice, slice));
    }
    return true;
}

void IspSimulator::babble(Clock::time_point now) {
    const std::string burst(kBabbleBurst, static_cast<char>(babble_));
    // The host that does not read loses the noise; the simulator never waits for it.
    (void)!write(masterFd_, burst.data(), burst.size());
    Clock::duration each = baud_ != 0 ? byteTime_ : byteTimeAt(kBabbleRate);
    nextBabble_ = now + each * static_cast<long>(kBabbleBurst);
}

void IspSimulator::setWorking(bool working) {
    std::lock_guard<std::mutex> hold(lock_);
    working_ = working;
}

// Bytes the host wrote: each reaches the chip when the line has carried it; echo leaves as the
// bytes arrive, an answer after the chip's work on it.
void IspSimulator::receiveFromHost(const uint8_t* bytes, size_t count) {
    // Until the DC1 has left, whatever the host wrote was written while it was told to stop.
    if (stopped_) {
        std::lock_guard<std::mutex> hold(lock_);
        dropped_ += count;
        return;
    }
    const Clock::time_point now = Clock::now();
    const uint32_t rate = keepRate_ ? hostRate() : 0;
    Clock::time_point t = std::max(now, rxFree_);
    std::string echo;
    Clock::time_point echoStart = t;
    for (size_t i = 0; i < count; ++i) {
        t += byteTime_;
        Output o;
        bool vanished = false;
        {
            std::lock_guard<std::mutex> hold(lock_);
            const bool autobauding = chip_.autobauding();
            uint8_t byte = bytes[i];
            if (keepRate_ && !autobauding && chipRate_ != 0 && rate != chipRate_) {
                byte = static_cast<uint8_t>(garble(static_cast<char>(byte)));
                ++garbled_;
            }
            chip_.take(byte, o);
            working_ = o.busyMicros != 0; // from the moment the command is taken
            if (keepRate_ && autobauding && !chip_.autobauding())
                chipRate_ = rate; // "?" measured
            vanished = chip_.vanished();
            gone_ = vanished;
        }
        if (vanished) {
            // The cable is pulled: nothing more arrives (a pseudo-terminal that hangs up drops
            // what the host has not read yet), reads and writes on the host's side fail.
            closeLine();
            return;
        }
        if (!o.echo.empty()) {
            if (echo.empty())
                echoStart = t - byteTime_;
            echo += o.echo;
        }
        if (o.reply.empty())
            continue;
        if (!echo.empty() && !emit(echo, echoStart))
            return;
        echo.clear();
        t += std::chrono::microseconds(o.busyMicros);
        const bool xoff =
            o.blockAccepted && xoffEveryBlocks_ != 0 && ++acceptedBlocks_ % xoffEveryBlocks_ == 0;
        if (xoff)
            o.reply.insert(o.reply.begin(), kXoff);
        const bool sent = emit(o.reply, t);
        setWorking(false);
        if (!sent)
            return;
        if (xoff) {
            stopped_ = true;
            stoppedUntil_ = Clock::now() + std::chrono::milliseconds(xoffMs_);
        }
        if (o.newBaud != 0) {
            std::lock_guard<std::mutex> hold(lock_);
            chipRate_ = o.newBaud;
        }
    }
    if (!echo.empty())
        (void)emit(echo, echoStart);
    rxFree_ = t;
}

void IspSimulator::run() {
    rxFree_ = txFree_ = nextBabble_ = Clock::now();
    uint8_t buffer[kReadChunk];
    while (!stop_) {
        if (masterFd_ < 0) {
            // The line is gone; wait for the stop.
            pollfd w = {wakeFd_, POLLIN, 0};
            (void)poll(&w, 1, -1);
            continue;
        }
        // Wake for the host's bytes, the stop, the end of a DC3 pause and the next babble.
        Clock::time_point now = Clock::now();
        Clock::time_point wake = Clock::time_point::max();
        if (stopped_)
            wake = std::min(wake, stoppedUntil_);
        if (babble_ >= 0)
            wake = std::min(wake, nextBabble_);
        timespec wait = {};
        timespec* timeout = nullptr;
        if (wake != Clock::time_point::max()) {
            auto left = std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::nanoseconds>(wake - now).count());
            wait = {static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
            timeout = &wait;
        }
        pollfd p[2] = {{masterFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        (void)ppoll(p, 2, timeout, nullptr);
        // The host's bytes first: those that came while the line was stopped are lost even when
        // the thread wakes late.
        if (p[0].revents & POLLIN) {
            ssize_t n = read(masterFd_, buffer, sizeof buffer);
            if (n > 0)
                receiveFromHost(buffer, static_cast<size_t>(n));
            if (masterFd_ < 0)
                continue;
        }
        now = Clock::now();
        if (stopped_ && now >= stoppedUntil_) {
            stopped_ = false;
            if (!emit(std::string(1, kXon), now))
                break;
        }
        if (babble_ >= 0 && now >= nextBabble_)
            babble(now);
    }
}

} // namespace lpcsim
