/*
 * Drives the serial download protocol over one serial stream owned by the object. init must run
 * first: it opens the port by rate index, waits a second in short slices so a stop request ends
 * the wait early, and then drains whatever input arrived. writeData pushes a packet out past its
 * first byte, retrying while the port is not ready. readData sleeps and then collects what is
 * waiting. getDataFromBuffer pulls the value word out of a collected response. Every call other
 * than init returns -1 while no stream is open.
 */
#include "Serial_SDPLoader.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "Log.h"
#include "aByteOrder.h"

namespace {

constexpr uint32_t kBaud115200 = 6; // the serial stream's rate index
// The security-state bytes at the start of a response, skipped before the value word.
constexpr size_t kStatusBytes = 4;
constexpr size_t kLastOffset = 15;
constexpr auto kSettleTime = std::chrono::seconds(1);
constexpr auto kSettleSlice = std::chrono::milliseconds(20); // how soon a stop ends the settling
constexpr auto kWriteRetry = std::chrono::milliseconds(1);
constexpr auto kWriteStall = std::chrono::seconds(1);
// More than the kernel keeps for a terminal (its line buffer and the driver's queue).
constexpr size_t kDiscardLimit = 128 * 1024;
constexpr size_t kReadChunk = 256;

} // namespace

Serial_SDPLoader::Serial_SDPLoader(const std::string& port) : _port(port) {}

Serial_SDPLoader::~Serial_SDPLoader() {
    // Destroying the stream closes the port; a loader that init never opened has nothing to close.
    if (_stream != nullptr)
        (void)aStream_Destroy(&_stream);
}

bool Serial_SDPLoader::init() {
    // A second init keeps the open stream, so the wait and the drain are not repeated.
    if (_stream != nullptr)
        return true;
    aErr e = aStream_CreateSerial(_port.c_str(), kBaud115200, false, 0, 0, &_stream);
    if (e != aErrNone) {
        Log::log(DEBUG_iMXSerial,
                 e == aErrNotFound || e == aErrPermission ? "Could not open %s\n"
                                                          : "%s is not a serial port\n",
                 _port.c_str());
        return false;
    }
    // On a stop request the stream is destroyed again, so a later init starts from a closed port.
    if (!_settle()) {
        (void)aStream_Destroy(&_stream);
        return false;
    }
    _discardInput();
    return true;
}

bool Serial_SDPLoader::_settle() {
    const auto settled = std::chrono::steady_clock::now() + kSettleTime;
    while (std::chrono::steady_clock::now() < settled) {
        if (stopRequested())
            return false;
        std::this_thread::sleep_for(kSettleSlice);
    }
    return true;
}

void Serial_SDPLoader::_discardInput() {
    uint8_t dropped[kReadChunk];
    size_t total = 0, got = 0;
    // Ends at the first read that is not aErrNone, which means nothing is waiting or the port
    // failed, or once kDiscardLimit bytes have been dropped.
    while (total < kDiscardLimit &&
           aStream_ReadSome(_stream, dropped, sizeof dropped, &got) == aErrNone)
        total += got;
}

ssize_t Serial_SDPLoader::writeData(const std::vector<uint8_t>& packet) {
    if (_stream == nullptr || packet.empty())
        return -1;
    // Byte 0 of the packet never goes out, so a packet of one byte sends nothing and returns -1.
    const uint8_t* next = packet.data() + 1;
    size_t left = packet.size() - 1;
    size_t sent = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    while (left > 0) {
        size_t n = 0;
        aErr e = aStream_WriteSome(_stream, next, left, &n);
        if (e == aErrNone) {
            next += n;
            left -= n;
            sent += n;
            lastProgress = std::chrono::steady_clock::now();
            continue;
        }
        // Only aErrNotReady is retried; any other error ends the write with what was already sent.
        if (e != aErrNotReady)
            break; // the port failed or went away
        if (std::chrono::steady_clock::now() - lastProgress > kWriteStall || stopRequested())
            break;
        std::this_thread::sleep_for(kWriteRetry);
    }
    if (left > 0)
        Log::log(DEBUG_iMXSerial, "Serial write stopped with %zu of %zu bytes sent\n", sent,
                 packet.size() - 1);
    // A partial write returns its count, so a caller must compare it with the packet size less
    // one; -1 only when no byte went out.
    return sent > 0 ? static_cast<ssize_t>(sent) : -1;
}

ssize_t Serial_SDPLoader::readData(std::vector<uint8_t>& bytes, int timeoutMs) {
    if (_stream == nullptr)
        return -1;
    // The full timeout is slept even when the reply is already there; there is no early return.
    if (timeoutMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    size_t total = 0;
    uint8_t chunk[kReadChunk];
    size_t got = 0;
    // Bytes are appended after whatever the vector already holds, and the return counts only this
    // call's bytes, so 0 means nothing was waiting.
    while (total < kSDPMaxResponse &&
           aStream_ReadSome(_stream, chunk, std::min(sizeof chunk, kSDPMaxResponse - total),
                            &got) == aErrNone) {
        bytes.insert(bytes.end(), chunk, chunk + got);
        total += got;
    }
    return static_cast<ssize_t>(total);
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t offset,
                                         uint32_t& value) const {
    // Offset 0 needs 8 bytes and reads bytes 4 to 7; offset 15 needs 68 bytes.
    if (offset > kLastOffset || bytes.size() < (offset + 2) * kStatusBytes)
        return false;
    // The word is ORed into value, so any bits the caller set beforehand stay set.
    value |= aByteOrder_GetLE32(bytes.data() + offset + kStatusBytes);
    return true;
}
