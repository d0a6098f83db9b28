/*
 * A test host for the length-framed link that talks to the module over a loopback TCP socket or an
 * adopted descriptor. connectTcp or adopt installs the descriptor. fill appends whatever arrives
 * to buffer_, and next cuts whole frames (address, length, data) from the front of that buffer.
 * expect filters those frames, and exchange and sync pair a send with an expect. The waits in
 * next, expect and waitEnd each fix one deadline at their start and turn it into per-read timeouts
 * through remaining(), so repeated reads stay within that call's timeout. When the peer ends the
 * stream, fill records Closed or Reset in end_ and closes, which end() and waitEnd report.
 */
#include "RawLink.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, clamped at 0, because poll treats a negative timeout as
// wait forever.
int remaining(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace

RawLink::~RawLink() { close(); }

// Also run by the destructor and before every new connection, so any descriptor held is released
// before another replaces it.
void RawLink::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    // Leftover bytes from a previous connection must never join bytes from the next one to form a
    // frame.
    buffer_.clear();
}

bool RawLink::connectTcp(uint16_t port, int timeoutMs) {
    close();
    // A new connection starts as Open, so an end seen on the previous one is not reported for it.
    end_ = RawEnd::Open;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // A fresh socket for every try; a socket whose connect failed is closed below and not
        // reused.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
            int on = 1;
            // Disables coalescing so that small frames go out at once instead of waiting to be
            // batched with later bytes.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            fd_ = fd;
            return true;
        }
        ::close(fd);
        // Every failed connect counts here, whatever the error was.
        refusals_++;
        // The deadline is checked only after a try, so a timeout of 0 still makes one attempt.
        if (remaining(deadline) == 0)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void RawLink::adopt(int fd) {
    close();
    end_ = RawEnd::Open;
    fd_ = fd;
}

// Loops because send or write may take only part of the bytes, resuming at done until everything
// is written.
bool RawLink::sendRaw(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        // An adopted pseudo-terminal is not a socket, so send fails with ENOTSOCK and write is
        // used instead.
        if (n < 0 && errno == ENOTSOCK)
            n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    // False when there was no descriptor at all, even for an empty byte vector.
    return fd_ >= 0;
}

bool RawLink::send(uint8_t address, const std::vector<uint8_t>& data) {
    // The frame is the address byte, one length byte, then the data.
    std::vector<uint8_t> frame{address, static_cast<uint8_t>(data.size())};
    frame.insert(frame.end(), data.begin(), data.end());
    return sendRaw(frame);
}

bool RawLink::fill(int timeoutMs) {
    if (fd_ < 0)
        return false;
    pollfd p{fd_, POLLIN, 0};
    // A time-out or poll error returns false without touching end_, so the connection stays open.
    if (poll(&p, 1, timeoutMs) <= 0)
        return false;
    uint8_t chunk[512];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
        buffer_.insert(buffer_.end(), chunk, chunk + n);
        return true;
    }
    // Interrupted or not-yet-ready reads count as progress; the caller simply polls again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    // End of stream is an orderly close; an error (reset, or a pseudo-terminal's EIO) is not.
    end_ = n == 0 ? RawEnd::Closed : RawEnd::Reset;
    close();
    return false;
}

std::optional<RawFrame> RawLink::next(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // A frame is complete once the two header bytes plus buffer_[1] data bytes are buffered.
        // For example, {4, 2, 95, 0, 4} yields address 4 with data {95, 0} and leaves {4} waiting
        // for its length byte.
        if (buffer_.size() >= 2 && buffer_.size() >= 2u + buffer_[1]) {
            RawFrame f;
            f.address = buffer_[0];
            f.data.assign(buffer_.begin() + 2, buffer_.begin() + 2 + buffer_[1]);
            buffer_.erase(buffer_.begin(), buffer_.begin() + 2 + buffer_[1]);
            return f;
        }
        // fill fails on a time-out or an ended connection, and either one ends the wait with
        // nothing.
        if (!fill(remaining(deadline)))
            return std::nullopt;
    }
}

std::optional<RawFrame> RawLink::expect(uint8_t address, const std::vector<uint8_t>& prefix,
                                        int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        std::optional<RawFrame> f = next(remaining(deadline));
        if (!f)
            return std::nullopt;
        // Frames that do not match are discarded rather than kept; an empty prefix matches every
        // frame from the address.
        if (f->address == address && f->data.size() >= prefix.size() &&
            std::equal(prefix.begin(), prefix.end(), f->data.begin()))
            return f;
    }
}

std::optional<std::vector<uint8_t>> RawLink::exchange(uint8_t address,
                                                      const std::vector<uint8_t>& data,
                                                      const std::vector<uint8_t>& prefix,
                                                      int timeoutMs) {
    if (!send(address, data))
        return std::nullopt;
    std::optional<RawFrame> f = expect(address, prefix, timeoutMs);
    if (!f)
        return std::nullopt;
    return f->data;
}

bool RawLink::sync(uint8_t address, int timeoutMs) {
    // Address 0xAD with empty data puts the bytes 173, 0 on the wire.
    if (!send(0xAD, {}))
        return false;
    return expect(address, {}, timeoutMs).has_value();
}

RawEnd RawLink::waitEnd(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (fd_ >= 0 && remaining(deadline) > 0) {
        if (!fill(remaining(deadline)))
            break;
        // Frames read while waiting are thrown away; only the end of the stream matters here.
        buffer_.clear();
    }
    // Open means the time ran out with the connection still up; otherwise end_ holds how it ended.
    return fd_ >= 0 ? RawEnd::Open : end_;
}
