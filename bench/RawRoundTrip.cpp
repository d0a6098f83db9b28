/*
 * Measures module exchanges without the updater library. Each packet is wrapped in an
 * address-and-length frame and sent, and the caller blocks until a reply frame with the expected
 * data prefix arrives. TcpPeer carries this over a socket. rawUsb carries it over bulk endpoints,
 * with a reader thread filling a buffer guarded by a mutex and condition variable. awaitReply and
 * bestBatch take the read and exchange steps as callables, so both transports share framing and
 * timing. Each entry point exchanges kInit and kPrepare before timing anything, and any failed
 * step makes the result 0.
 */
#include "RawRoundTrip.h"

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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

typedef std::chrono::steady_clock Clock;
typedef std::vector<uint8_t> Bytes;

// A data packet is 2 command bytes plus these 26, so its frame is 30 bytes.
constexpr size_t kChunk = 26;
constexpr size_t kPieceBytes = 1024; // the virtual module's block size
constexpr uint8_t kAddress = rawtrip::kModuleAddress;

double seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The length must fit one byte; a full data packet of 28 bytes becomes {4, 28, 95, 1, 0, ..., 25}.
Bytes frame(const Bytes& data) {
    Bytes f(data.size() + 2);
    f[0] = kAddress;
    f[1] = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), f.begin() + 2);
    return f;
}

const Bytes kInit = {95, 0};
const Bytes kPrepare = {95, 3, 0, 0, 0, 0x20, 0};
// rawFirmwareTcp shrinks a copy of this packet with resize for the short last chunk of a piece.
Bytes dataPacket() {
    Bytes d = {95, 1};
    for (size_t i = 0; i < kChunk; ++i)
        d.push_back(static_cast<uint8_t>(i));
    return d;
}

// Reads whole frames from `read` until one carries data beginning with `prefix`.
template <typename Read> bool awaitReply(Read read, Bytes& pending, const Bytes& prefix) {
    for (;;) {
        // A frame is complete once its length plus the two header bytes are buffered: pending {4,
        // 3, 95, 1, 9, 4} yields data {95, 1, 9} and leaves {4}. Frames that do not match are
        // dropped, and leftover bytes stay in pending for the next call.
        while (pending.size() >= 2 && pending.size() >= size_t(pending[1]) + 2) {
            Bytes data(pending.begin() + 2, pending.begin() + 2 + pending[1]);
            pending.erase(pending.begin(), pending.begin() + 2 + pending[1]);
            if (data.size() >= prefix.size() &&
                std::equal(prefix.begin(), prefix.end(), data.begin()))
                return true;
        }
        uint8_t buffer[512];
        int n = read(buffer, sizeof buffer);
        // A receive timeout, the USB reader's -1 after 2 s, or a closed peer ends the wait with
        // failure.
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
    // Rounds are taken in whole batches, so 500 rounds run three batches (600 exchanges), and
    // rounds of 0 or less give 0.
    for (int done = 0; done < rounds; done += kBatch) {
        auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            if (!exchange())
                return 0;
        // For example, 200 exchanges in 0.05 s give 0.05 × 1e6 / 200 = 250 µs.
        const double us = seconds(start, Clock::now()) * 1e6 / kBatch;
        if (best == 0 || us < best)
            best = us;
    }
    return best;
}

} // namespace

namespace {

// Exchanges over a TCP connection to a module, by hand.
class TcpPeer {
  public:
    TcpPeer(uint32_t address, uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // The address is stored as given, so it must already be in network byte order.
        a.sin_addr.s_addr = address;
        a.sin_port = htons(port);
        int on = 1;
        // Nagle's algorithm is off so each small frame leaves at once, and the 2 s receive timeout
        // makes a silent module fail awaitReply instead of hanging.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        timeval t{2, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~TcpPeer() { close(fd_); }
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;

    bool connected() const { return connected_; }
    // Sends the packet and waits for the first reply whose data begin with `prefix`.
    bool exchange(const Bytes& data, const Bytes& prefix) {
        Bytes f = frame(data);
        auto read = [this](uint8_t* b, size_t n) { return static_cast<int>(recv(fd_, b, n, 0)); };
        // MSG_NOSIGNAL keeps a closed connection from raising SIGPIPE, and a short send counts as
        // failure.
        return send(fd_, f.data(), f.size(), MSG_NOSIGNAL) == ssize_t(f.size()) &&
               awaitReply(read, pending_, prefix);
    }

  private:
    int fd_;
    bool connected_ = false;
    // Bytes received past a matched reply, kept for the next exchange on this connection.
    Bytes pending_;
};

} // namespace

double rawtrip::rawTcp(uint32_t address, uint16_t port, int rounds, bool median) {
    TcpPeer peer(address, port);
    if (!peer.connected() || !peer.exchange(kInit, {95, 0}) || !peer.exchange(kPrepare, {95, 7}))
        return 0;
    const Bytes d = dataPacket();
    // Median mode times each round trip alone, so a few slow exchanges on a busy machine move the
    // result little.
    if (!median)
        return bestBatch(rounds, [&] { return peer.exchange(d, {95, 1}); });
    std::vector<double> each;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        if (!peer.exchange(d, {95, 1}))
            return 0;
        each.push_back(seconds(start, Clock::now()) * 1e6);
    }
    std::sort(each.begin(), each.end());
    // For 4 sorted samples this takes index 2, the upper of the two middle values.
    return each[each.size() / 2];
}

double rawtrip::rawFirmwareTcp(uint32_t address, uint16_t port, size_t imageBytes) {
    TcpPeer peer(address, port);
    // Only this path sends {95, 2} between the two setup packets.
    if (!peer.connected() || !peer.exchange(kInit, {95, 0}) || !peer.exchange({95, 2}, {95, 2}) ||
        !peer.exchange(kPrepare, {95, 7}))
        return 0;
    // Timing starts after setup, so only the piece traffic is counted.
    const auto start = Clock::now();
    Bytes d = dataPacket();
    for (size_t sent = 0; sent < imageBytes;) {
        // For example, 2500 bytes go as pieces of 1024, 1024 and 452.
        const size_t piece = std::min(imageBytes - sent, kPieceBytes);
        for (size_t p = 0; p < piece; p += kChunk) {
            // A 1024-byte piece takes 40 packets, and the last one carries 1024 − 39 × 26 = 10
            // bytes in a 12-byte packet.
            d.resize(2 + std::min(kChunk, piece - p));
            if (!peer.exchange(d, {95, 1}))
                return 0;
        }
        // The piece length is sent big-endian, so 452 becomes 0x01, 0xC4.
        const Bytes write = {95, 5, static_cast<uint8_t>(piece >> 8), static_cast<uint8_t>(piece)};
        // Both follow-up packets must be answered with a {95, 7} reply before the next piece
        // starts.
        if (!peer.exchange({95, 4}, {95, 7}) || !peer.exchange(write, {95, 7}))
            return 0;
        sent += piece;
    }
    return seconds(start, Clock::now());
}

// As the library does, a reader thread keeps an IN transfer waiting all the time, so a reply is
// taken as soon as it is there.
double rawtrip::rawUsb(uint32_t serial, int rounds) {
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0)
        return 0;
    libusb_device_handle* handle = nullptr;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(context, &list);
    char wanted[9];
    // The serial is matched as 8 uppercase hex digits, so 0x1A2B is compared as "00001A2B".
    snprintf(wanted, sizeof wanted, "%08X", serial);
    for (ssize_t i = 0; i < n && handle == nullptr; ++i) {
        libusb_device_descriptor d;
        libusb_device_handle* h = nullptr;
        // Devices that cannot be opened are skipped; the first match whose interface 0 can be
        // claimed is kept, and every other opened handle is closed.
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
                // Endpoint 0x81 with a 1 s timeout lets the loop see stop at least once a second,
                // and bytes that arrive with a timeout result are still kept.
                int e = libusb_bulk_transfer(handle, 0x81, buffer, sizeof buffer, &got, 1000);
                if ((e == 0 || e == LIBUSB_ERROR_TIMEOUT) && got > 0) {
                    std::lock_guard<std::mutex> hold(lock);
                    received.insert(received.end(), buffer, buffer + got);
                    arrived.notify_all();
                } else if (e != 0 && e != LIBUSB_ERROR_TIMEOUT) {
                    // Any other error ends the reader, so later reads time out after 2 s and the
                    // exchange fails.
                    break;
                }
            }
        });
        Bytes pending;
        auto read = [&](uint8_t* b, size_t size) {
            std::unique_lock<std::mutex> hold(lock);
            // Waits up to 2 s for the reader to deposit bytes, then hands over at most size of
            // them, or returns -1 so that awaitReply fails.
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
        // The reader may need up to its 1 s transfer timeout to see stop, and joining it first
        // means the interface is released only once the handle is no longer in use.
        stop = true;
        reader.join();
        libusb_release_interface(handle, 0);
        libusb_close(handle);
    }
    libusb_exit(context);
    return us;
}
