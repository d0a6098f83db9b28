// TCP client transport of aStream.
#include "aStream.h"
#include "aTime.h"
#include "unix_descriptor.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr uint16_t kSocketCheck = 0xDEAD;
constexpr uint32_t kConnected = 0x1;
constexpr int kGetWaitMs = 100;
constexpr int kWriteAttempts = 10;
constexpr uint32_t kWritePauseMs = 60;
// How long a connection may take to be made. A host that drops the handshake (a module whose
// network stack hangs, an address nobody answers) would otherwise keep the caller for the
// kernel's two minutes of retries.
constexpr int kConnectWaitMs = 5000;

struct SocketRecord {
    uint16_t check;
    uint16_t port;
    sockaddr_in address;
    // The descriptor number stays the same for the life of the record once set: a reconnect
    // puts the new connection onto it (dup2), so the other thread never uses a number that was
    // closed and handed out again.
    std::atomic<int> fd;
    std::atomic<uint32_t> flags;
    // Serialises reconnects; `generation` counts them so that a thread that saw the failure of
    // a connection another thread has already replaced does not reconnect a second time.
    std::mutex resetLock;
    std::atomic<uint32_t> generation;
    // Bytes received but not yet handed out. A stream has one reader at a time, so only the get
    // changes these; reading a chunk at a time keeps the system calls per byte near zero. The
    // wait looks at the two counts from another thread, hence atomic (relaxed: whoever then
    // reads the bytes is ordered after the reader by its own lock).
    uint8_t rxBuffer[512];
    std::atomic<uint16_t> rxNext;
    std::atomic<uint16_t> rxCount;
    int alarm; // raised when the stream is about to close (aStream_Wake); -1: none
};

bool aVALIDSOCKET(const SocketRecord* r) { return r != nullptr && r->check == kSocketCheck; }

bool sConnectedNow(const SocketRecord* r) { return (r->flags.load() & kConnected) != 0; }

aErr sApplyOptions(int fd) {
    int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        return aErrIO;
    struct timeval noTimeout = {0, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &noTimeout, sizeof noTimeout) != 0)
        return aErrIO;
    struct linger drop = {1, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &drop, sizeof drop) != 0)
        return aErrIO;
    int nonBlocking = 1;
    if (ioctl(fd, FIONBIO, &nonBlocking) != 0)
        return aErrIO;
    return aErrNone;
}

// Connects the socket to `address` within kConnectWaitMs; 0 or the errno of the failure
// (ETIMEDOUT when the time ran out). The socket's blocking mode is as it was afterwards.
int sConnectWithin(int fd, const sockaddr_in& address) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return errno;
    int e = 0;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        e = errno;
    const uint64_t deadline = aTime_GetMSTicks() + kConnectWaitMs;
    while (e == EINPROGRESS || e == EINTR) {
        const uint64_t now = aTime_GetMSTicks();
        if (now >= deadline) {
            e = ETIMEDOUT;
            break;
        }
        pollfd writable = {fd, POLLOUT, 0};
        const int ready = poll(&writable, 1, static_cast<int>(deadline - now));
        if (ready < 0) {
            e = errno == EINTR ? EINPROGRESS : errno;
        } else if (ready > 0) {
            socklen_t length = sizeof e;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &length) != 0)
                e = errno;
        }
    }
    if (fcntl(fd, F_SETFL, flags) != 0 && e == 0)
        e = errno;
    return e;
}

// Connects (or reconnects) the record. `seenGeneration` is the generation the caller's failed
// operation ran under; if another thread has reconnected since, nothing more is done.
aErr sReset(SocketRecord* r, uint32_t seenGeneration) {
    if (!aVALIDSOCKET(r))
        return aErrInitialization;
    std::lock_guard<std::mutex> hold(r->resetLock);
    if (r->generation.load() != seenGeneration && sConnectedNow(r))
        return aErrNone;
    r->flags.fetch_and(~kConnected);
    int old = r->fd.load();
    if (old > 0)
        (void)shutdown(old, SHUT_RDWR);
    // Never on descriptor 0 (free when standard input is closed): 0 means "no socket" here.
    int fd = unix_KeepOffZero(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd < 0)
        return aErrIO;
    if (int e = sConnectWithin(fd, r->address)) {
        close(fd);
        return (e == ETIMEDOUT || e == ECONNREFUSED || e == EAGAIN || e == ECONNRESET)
                   ? aErrConnection
                   : aErrIO;
    }
    aErr options = sApplyOptions(fd);
    if (options != aErrNone) {
        close(fd);
        return options;
    }
    if (old > 0) {
        int placed = dup2(fd, old);
        close(fd);
        if (placed < 0)
            return aErrIO;
    } else {
        r->fd.store(fd);
    }
    r->generation.fetch_add(1);
    r->flags.fetch_or(kConnected);
    return aErrNone;
}

// Waits out what is left of one get's slice: a dead connection polls readable at once, and a
// reader that retries would otherwise spin. A stream about to close does not wait.
void sPauseRestOfSlice(const SocketRecord* r, uint64_t started) {
    uint64_t spent = aTime_GetMSTicks() - started;
    if (spent < static_cast<uint64_t>(kGetWaitMs))
        (void)unix_PollReadable(-1, r->alarm, static_cast<int>(kGetWaitMs - spent));
}

aErr sSocketGet(uint8_t* byte, void* ref) {
    SocketRecord* r = static_cast<SocketRecord*>(ref);
    if (!aVALIDSOCKET(r) || byte == nullptr)
        return aErrParam;
    uint16_t next = r->rxNext.load(std::memory_order_relaxed);
    if (next < r->rxCount.load(std::memory_order_relaxed)) {
        *byte = r->rxBuffer[next];
        r->rxNext.store(next + 1, std::memory_order_relaxed);
        return aErrNone;
    }
    if (!sConnectedNow(r))
        return aErrConnection;
    uint64_t started = aTime_GetMSTicks();
    // Sleep until a byte arrives (or ~100 ms pass) so that an idle reader costs nothing.
    if (unix_PollReadable(r->fd.load(), r->alarm, kGetWaitMs) <= 0)
        return aErrNotReady;
    ssize_t n = recv(r->fd.load(), r->rxBuffer, sizeof r->rxBuffer, MSG_DONTWAIT);
    if (n > 0) {
        *byte = r->rxBuffer[0];
        r->rxNext.store(1, std::memory_order_relaxed);
        r->rxCount.store(static_cast<uint16_t>(n), std::memory_order_relaxed);
        return aErrNone;
    }
    int e = n < 0 ? errno : 0;
    if (n < 0 && (e == EAGAIN || e == EWOULDBLOCK || e == EINTR))
        return aErrNotReady;
    // The peer closed (end of stream) or reset the connection: the module went away, and the
    // reader must see it, so the get does not reconnect. The write loop still does, on its
    // next failing send; until then every get reports the drop.
    sPauseRestOfSlice(r, started);
    if (n == 0 || e == ECONNRESET || e == ENOTCONN || e == ETIMEDOUT || e == EPIPE)
        return aErrConnection;
    return aErrIO;
}

aErr sSocketWait(uint32_t timeoutMs, void* ref) {
    SocketRecord* r = static_cast<SocketRecord*>(ref);
    if (!aVALIDSOCKET(r))
        return aErrNone; // the get reports it
    if (r->rxNext.load(std::memory_order_relaxed) < r->rxCount.load(std::memory_order_relaxed) ||
        !sConnectedNow(r))
        return aErrNone;
    int wait = timeoutMs > INT_MAX ? INT_MAX : static_cast<int>(timeoutMs);
    return unix_PollReadable(r->fd.load(), r->alarm, wait) == 1 ? aErrNone : aErrNotReady;
}

void sSocketWake(void* ref) {
    SocketRecord* r = static_cast<SocketRecord*>(ref);
    if (aVALIDSOCKET(r))
        unix_RaiseAlarm(r->alarm);
}

aErr sSocketReadSome(uint8_t* dest, size_t capacity, size_t* got, void* ref) {
    SocketRecord* r = static_cast<SocketRecord*>(ref);
    if (!aVALIDSOCKET(r))
        return aErrParam;
    uint16_t next = r->rxNext.load(std::memory_order_relaxed);
    uint16_t count = r->rxCount.load(std::memory_order_relaxed);
    if (next < count) {
        size_t n = std::min(capacity, static_cast<size_t>(count - next));
        memcpy(dest, r->rxBuffer + next, n);
        r->rxNext.store(static_cast<uint16_t>(next + n), std::memory_order_relaxed);
        *got = n;
        return aErrNone;
    }
    if (!sConnectedNow(r))
        return aErrConnection;
    ssize_t n = recv(r->fd.load(), dest, capacity, MSG_DONTWAIT);
    if (n > 0) {
        *got = static_cast<size_t>(n);
        return aErrNone;
    }
    int e = n < 0 ? errno : 0;
    if (n < 0 && (e == EAGAIN || e == EWOULDBLOCK || e == EINTR))
        return aErrNotReady;
    if (n == 0 || e == ECONNRESET || e == ENOTCONN || e == ETIMEDOUT || e == EPIPE)
        return aErrConnection;
    return aErrIO;
}

aErr sSocketWrite(const uint8_t* bytes, size_t count, void* ref) {
    SocketRecord* r = static_cast<SocketRecord*>(ref);
    if (!aVALIDSOCKET(r) || (bytes == nullptr && count > 0) || count > INT32_MAX)
        return aErrParam;
    if (!sConnectedNow(r))
        return aErrConnection;
    size_t remaining = count;
    int attempts = 0;
    while (remaining > 0) {
        uint32_t generation = r->generation.load();
        ssize_t n =
            send(r->fd.load(), bytes + (count - remaining), remaining, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            remaining -= static_cast<size_t>(n);
            if (remaining > 0)
                attempts = 1;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            attempts++;
        } else if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) {
            aErr reset = sReset(r, generation);
            if (reset != aErrNone)
                return reset;
            attempts++;
        } else {
            return aErrIO;
        }
        if (remaining == 0)
            break;
        if (attempts >= kWriteAttempts)
            return aErrWrite;
        aTime_MSSleep(kWritePauseMs);
    }
    return aErrNone;
}

aErr sSocketPut(uint8_t byte, void* ref) { return sSocketWrite(&byte, 1, ref); }

aErr sSocketDelete(void* ref) {
    SocketRecord* r = static_cast<SocketRecord*>(ref);
    if (!aVALIDSOCKET(r))
        return aErrIO;
    int fd = r->fd.load();
    if (fd > 0)
        close(fd);
    unix_CloseAlarm(r->alarm);
    r->fd.store(0);
    r->flags.store(0);
    r->check = 0;
    delete r;
    return aErrNone;
}

} // namespace

aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStreamRef* stream) {
    if (stream == nullptr)
        return aErrResource;
    *stream = nullptr;
    SocketRecord* r = new (std::nothrow) SocketRecord{};
    if (r == nullptr)
        return aErrResource;
    r->port = port;
    r->address.sin_family = AF_INET;
    r->address.sin_port = htons(port);
    r->address.sin_addr.s_addr = address;
    r->check = kSocketCheck;
    r->alarm = unix_CreateAlarm();
    if (sReset(r, r->generation.load()) != aErrNone) {
        (void)sSocketDelete(r);
        return aErrResource;
    }
    aStreamRef s = aStream_Create(sSocketGet, sSocketPut, sSocketWrite, sSocketDelete, r);
    if (s == nullptr) {
        (void)sSocketDelete(r);
        return aErrResource;
    }
    (void)aStream_SetWait(s, sSocketWait, sSocketReadSome);
    (void)aStream_SetWake(s, sSocketWake);
    *stream = s;
    return aErrNone;
}
