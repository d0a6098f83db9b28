// Serial-port transport of aStream (termios, raw mode).
#include "aStream.h"
#include "unix_descriptor.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <climits>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr uint16_t kSerialCheck = 0xBEEF;
constexpr size_t kMaxPath = 4095;
constexpr int kGetWaitMs = 100;

constexpr speed_t kBaudTable[] = {B2400, B4800, B9600, B19200, B38400, B57600, B115200, B230400};
constexpr uint32_t kBaudCount = sizeof kBaudTable / sizeof kBaudTable[0];

struct SerialRecord {
    uint16_t check;
    uint32_t baudIndex;
    bool parity;
    uint32_t dataBits;
    uint32_t stopBits;
    char path[kMaxPath + 1];
    int fd;               // 0 when closed
    struct termios saved; // valid when savedValid
    bool savedValid;
    struct termios working;
    int alarm; // raised when the stream is about to close (aStream_Wake); -1: none
};

bool aVALIDSERIAL(const SerialRecord* r) { return r != nullptr && r->check == kSerialCheck; }

aErr sSerialOpen(SerialRecord* r) {
    int fd = open(r->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return aErrNotFound;
        if (errno == EACCES)
            return aErrPermission;
        return aErrIO;
    }
    // Descriptor 0 means "closed" in the record; keep a real port off it.
    fd = unix_KeepOffZero(fd);
    if (fd < 0)
        return aErrIO;
    r->fd = fd;
    if (fcntl(fd, F_SETFL, 0) != 0 || tcgetattr(fd, &r->saved) != 0)
        return aErrIO;
    r->savedValid = true;
    struct termios t = r->saved;
    t.c_iflag = IGNBRK | (r->parity ? IGNPAR : 0);
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = CREAD | CLOCAL | (r->parity ? PARENB : 0) | (r->dataBits == 0 ? CS8 : CS7) |
                (r->stopBits == 1 ? CSTOPB : 0);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (cfsetispeed(&t, kBaudTable[r->baudIndex]) != 0 ||
        cfsetospeed(&t, kBaudTable[r->baudIndex]) != 0)
        return aErrIO;
    r->working = t;
    if (tcsetattr(fd, TCSANOW, &t) != 0 || tcflush(fd, TCIOFLUSH) != 0)
        return aErrIO;
    return aErrNone;
}

aErr sSerialGet(uint8_t* byte, void* ref) {
    SerialRecord* r = static_cast<SerialRecord*>(ref);
    if (!aVALIDSERIAL(r) || byte == nullptr)
        return aErrParam;
    if (r->fd <= 0)
        return aErrIO;
    // Wait for a byte rather than return at once, so that an idle reader sleeps.
    short revents = 0;
    int ready = unix_PollReadable(r->fd, r->alarm, kGetWaitMs, &revents);
    if (ready == 0 || ready == -2)
        return aErrNotReady;
    if (ready < 0)
        return aErrIO;
    ssize_t n = read(r->fd, byte, 1);
    if (n == 1)
        return aErrNone;
    // A port that hung up (unplugged, or the far end of a pseudo-terminal closed) polls
    // readable and reads nothing, at once and forever: that is an I/O error, not "no data".
    if (revents & (POLLHUP | POLLERR | POLLNVAL))
        return aErrIO;
    if (n == 0 || errno == EAGAIN || errno == EINTR)
        return aErrNotReady;
    return aErrIO;
}

aErr sSerialWait(uint32_t timeoutMs, void* ref) {
    SerialRecord* r = static_cast<SerialRecord*>(ref);
    if (!aVALIDSERIAL(r) || r->fd <= 0)
        return aErrNone; // the get reports it
    int wait = timeoutMs > INT_MAX ? INT_MAX : static_cast<int>(timeoutMs);
    return unix_PollReadable(r->fd, r->alarm, wait) == 1 ? aErrNone : aErrNotReady;
}

void sSerialWake(void* ref) {
    SerialRecord* r = static_cast<SerialRecord*>(ref);
    if (aVALIDSERIAL(r))
        unix_RaiseAlarm(r->alarm);
}

aErr sSerialReadSome(uint8_t* dest, size_t capacity, size_t* got, void* ref) {
    SerialRecord* r = static_cast<SerialRecord*>(ref);
    if (!aVALIDSERIAL(r))
        return aErrParam;
    if (r->fd <= 0)
        return aErrIO;
    // The port is in raw mode with VMIN and VTIME 0: a read returns at once with what is there.
    ssize_t n = read(r->fd, dest, capacity);
    if (n > 0) {
        *got = static_cast<size_t>(n);
        return aErrNone;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return aErrNotReady;
    if (n < 0)
        return aErrIO;
    // Nothing: either no byte yet or a port that hung up, which polls readable for ever.
    struct pollfd p = {r->fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)))
        return aErrIO;
    return aErrNotReady;
}

// Waits until what was written is on the line. A pseudo-terminal cannot drain and reports
// ENOTTY/EINVAL on some systems; the bytes are in its buffer already, which is all a pty can
// promise.
aErr sDrain(int fd) {
    if (tcdrain(fd) != 0 && errno != ENOTTY && errno != EINVAL)
        return aErrIO;
    return aErrNone;
}

aErr sSerialWrite(const uint8_t* bytes, size_t count, void* ref) {
    SerialRecord* r = static_cast<SerialRecord*>(ref);
    if (!aVALIDSERIAL(r) || (bytes == nullptr && count > 0))
        return aErrParam;
    if (r->fd <= 0)
        return aErrIO;
    ssize_t n = write(r->fd, bytes, count);
    if (n < 0 || static_cast<size_t>(n) != count)
        return aErrIO;
    return sDrain(r->fd);
}

aErr sSerialPut(uint8_t byte, void* ref) { return sSerialWrite(&byte, 1, ref); }

// The descriptor blocks (a write returns once every byte is in the port's buffer); this one
// write must not, so it alone runs with O_NONBLOCK. A reader meanwhile is not disturbed: with
// VMIN and VTIME 0 its read returns at once either way.
aErr sSerialWriteSome(const uint8_t* bytes, size_t count, size_t* sent, void* ref) {
    SerialRecord* r = static_cast<SerialRecord*>(ref);
    if (!aVALIDSERIAL(r) || bytes == nullptr)
        return aErrParam;
    if (r->fd <= 0)
        return aErrIO;
    const int flags = fcntl(r->fd, F_GETFL);
    if (flags < 0 || fcntl(r->fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return aErrIO;
    ssize_t n = write(r->fd, bytes, count);
    const int writeError = errno;
    (void)fcntl(r->fd, F_SETFL, flags);
    if (n < 0)
        return writeError == EAGAIN || writeError == EINTR ? aErrNotReady : aErrIO;
    if (n == 0)
        return aErrNotReady;
    *sent = static_cast<size_t>(n);
    return sDrain(r->fd);
}

aErr sSerialDelete(void* ref) {
    SerialRecord* r = static_cast<SerialRecord*>(ref);
    if (!aVALIDSERIAL(r))
        return aErrParam;
    if (r->fd > 0) {
        if (r->savedValid)
            (void)tcsetattr(r->fd, TCSANOW, &r->saved);
        close(r->fd);
        r->fd = 0;
    }
    unix_CloseAlarm(r->alarm);
    r->check = 0;
    delete r;
    return aErrNone;
}

} // namespace

aErr aStream_CreateSerial(const char* path, uint32_t baudIndex, bool parity, uint32_t dataBits,
                          uint32_t stopBits, aStreamRef* stream) {
    if (stream != nullptr)
        *stream = nullptr;
    if (path == nullptr || stream == nullptr || dataBits > 1 || stopBits > 1 ||
        baudIndex >= kBaudCount || strlen(path) > kMaxPath)
        return aErrResource;
    SerialRecord* r = new (std::nothrow) SerialRecord{};
    if (r == nullptr)
        return aErrResource;
    r->check = kSerialCheck;
    r->baudIndex = baudIndex;
    r->parity = parity;
    r->dataBits = dataBits;
    r->stopBits = stopBits;
    strcpy(r->path, path);
    r->alarm = unix_CreateAlarm();
    aStreamRef s = aStream_Create(sSerialGet, sSerialPut, sSerialWrite, sSerialDelete, r);
    if (s == nullptr) {
        unix_CloseAlarm(r->alarm);
        delete r;
        return aErrResource;
    }
    (void)aStream_SetWait(s, sSerialWait, sSerialReadSome);
    (void)aStream_SetWriteSome(s, sSerialWriteSome);
    (void)aStream_SetWake(s, sSerialWake);
    aErr opened = sSerialOpen(r);
    if (opened != aErrNone) {
        // Destroying restores and closes the port if it got that far.
        (void)aStream_Destroy(&s);
        return opened;
    }
    *stream = s;
    return aErrNone;
}
