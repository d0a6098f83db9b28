#include "Serial_SDPLoader.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "Log.h"
#include "aByteOrder.h"

namespace {

constexpr size_t kStatusBytes = 4;
constexpr size_t kLastOffset = 15;
constexpr auto kSettleTime = std::chrono::seconds(1);
constexpr auto kSettleSlice = std::chrono::milliseconds(20); // how soon a stop ends the settling
constexpr auto kWriteRetry = std::chrono::milliseconds(1);
constexpr auto kWriteStall = std::chrono::seconds(1);

} // namespace

class PrivateSerial_SDPLoader {
  public:
    int fd = -1; // -1 when not open (0 is a valid descriptor)
    std::string port;
    termios settings{};

    void close() {
        if (fd < 0)
            return;
        tcflush(fd, TCIOFLUSH);
        ::close(fd);
        fd = -1;
    }
};

Serial_SDPLoader::Serial_SDPLoader(const std::string& port)
    : _private(std::make_unique<PrivateSerial_SDPLoader>()) {
    _private->port = port;
}

Serial_SDPLoader::~Serial_SDPLoader() { _private->close(); }

bool Serial_SDPLoader::init() {
    PrivateSerial_SDPLoader& p = *_private;
    if (p.fd >= 0)
        return true;
    p.fd = open(p.port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (p.fd < 0) {
        Log::log(DEBUG_iMXSerial, "Could not open %s\n", p.port.c_str());
        return false;
    }
    if (!isatty(p.fd) || tcgetattr(p.fd, &p.settings) != 0) {
        Log::log(DEBUG_iMXSerial, "%s is not a serial port\n", p.port.c_str());
        p.close();
        return false;
    }
    // The protocol carries every byte value: nothing may be translated, echoed or taken as a
    // control character in either direction.
    termios& t = p.settings;
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (cfsetispeed(&t, B115200) != 0 || cfsetospeed(&t, B115200) != 0 ||
        tcsetattr(p.fd, TCSAFLUSH, &t) != 0) {
        Log::log(DEBUG_iMXSerial, "Could not configure %s\n", p.port.c_str());
        p.close();
        return false;
    }
    const auto settled = std::chrono::steady_clock::now() + kSettleTime;
    while (std::chrono::steady_clock::now() < settled) {
        if (stopRequested()) {
            p.close();
            return false;
        }
        std::this_thread::sleep_for(kSettleSlice);
    }
    tcflush(p.fd, TCIOFLUSH);
    return true;
}

ssize_t Serial_SDPLoader::writeData(const std::vector<uint8_t>& packet) {
    int fd = _private->fd;
    if (fd < 0 || packet.empty())
        return -1;
    const uint8_t* next = packet.data() + 1;
    size_t left = packet.size() - 1;
    size_t sent = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    while (left > 0) {
        ssize_t n = write(fd, next, left);
        if (n > 0) {
            next += n;
            left -= static_cast<size_t>(n);
            sent += static_cast<size_t>(n);
            lastProgress = std::chrono::steady_clock::now();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            break; // the port failed or went away
        if (std::chrono::steady_clock::now() - lastProgress > kWriteStall || stopRequested())
            break;
        std::this_thread::sleep_for(kWriteRetry);
    }
    if (left > 0)
        Log::log(DEBUG_iMXSerial, "Serial write stopped with %zu of %zu bytes sent\n", sent,
                 packet.size() - 1);
    // The boot loader answers after the last byte; the caller's read timeout starts when the
    // bytes are on the line, not when they are queued in the driver.
    (void)tcdrain(fd);
    return sent > 0 ? static_cast<ssize_t>(sent) : -1;
}

ssize_t Serial_SDPLoader::readData(std::vector<uint8_t>& bytes, int timeoutMs) {
    int fd = _private->fd;
    if (fd < 0)
        return -1;
    if (timeoutMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    size_t total = 0;
    uint8_t byte;
    while (total < kSDPMaxResponse && read(fd, &byte, 1) == 1) {
        bytes.push_back(byte);
        total++;
    }
    return static_cast<ssize_t>(total);
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t offset,
                                         uint32_t& value) const {
    if (offset > kLastOffset || bytes.size() < (offset + 2) * kStatusBytes)
        return false;
    value |= aByteOrder_GetLE32(bytes.data() + offset + kStatusBytes);
    return true;
}
