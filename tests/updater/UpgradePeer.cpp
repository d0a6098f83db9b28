/*
 * Runs a fake module on a loopback TCP port. An I/O thread, started by the constructor, polls the
 * listener and at most one host connection every 20 ms. Incoming bytes are gathered into frames of
 * address, length and data. An address query gets an empty reply, plus the greeting once per
 * connection. Every other frame is recorded and, when addressed to this module, handed to the
 * handler, whose answers are framed back. The test thread reaches the I/O thread through atomics
 * (stop, drop, refusing) and through the mutex (handler, greeting, requests). The destructor sets
 * stop and joins, which takes up to one poll interval.
 */
#include "UpgradePeer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A frame to this address with no data bytes is the address query.
constexpr uint8_t kAddressQuery = 0xAD;

void resetAndClose(int fd) {
    linger l{1, 0}; // an abortive close: the host sees a reset
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

} // namespace

UpgradePeer::UpgradePeer(uint8_t address) : address_(address) {
    if (!listen())
        throw std::runtime_error("upgrade peer: no listener");
    thread_ = std::thread([this] { run(); });
}

bool UpgradePeer::listen() {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // port_ starts at 0, so the first bind takes a free port, and getsockname reads it back. Later
    // calls bind that same port again, which SO_REUSEADDR allows while old connections remain in
    // TIME_WAIT.
    a.sin_port = htons(port_);
    socklen_t length = sizeof a;
    if (listenFd_ < 0 || setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listenFd_, 4) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        // Any failing step closes the socket and leaves listenFd_ at -1, so run() tries again on
        // its next turn unless it is refusing.
        if (listenFd_ >= 0)
            close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    port_ = ntohs(a.sin_port);
    return true;
}

UpgradePeer::~UpgradePeer() {
    stop_ = true;
    thread_.join();
    if (listenFd_ >= 0)
        close(listenFd_);
}

void UpgradePeer::setHandler(Handler handler) {
    std::lock_guard<std::mutex> hold(lock_);
    handler_ = std::move(handler);
}

linkSpec UpgradePeer::spec(uint32_t serial) const {
    linkSpec s;
    memset(&s, 0, sizeof s);
    s.type = TCPIP;
    s.serialNumber = serial;
    s.ip.ipAddress = htonl(INADDR_LOOPBACK);
    // The address is stored in network order, but the port in host order, as read back through
    // ntohs.
    s.ip.ipPort = port_;
    return s;
}

// The I/O thread acts on this at its next turn, and only if a host is connected. Accepting a new
// connection clears a drop that is still pending.
void UpgradePeer::dropConnection(bool reset) { drop_ = reset ? 1 : 2; }

void UpgradePeer::setGreeting(Bytes data) {
    std::lock_guard<std::mutex> hold(lock_);
    greeting_ = std::move(data);
}

void UpgradePeer::setRefusing(bool refusing) { refusing_ = refusing; }

std::vector<Bytes> UpgradePeer::requests() const {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
}

std::vector<Bytes> UpgradePeer::requests(uint8_t command) const {
    std::vector<Bytes> out;
    for (const Bytes& r : requests())
        if (!r.empty() && r[0] == command)
            out.push_back(r);
    return out;
}

void UpgradePeer::clearRequests() {
    std::lock_guard<std::mutex> hold(lock_);
    requests_.clear();
}

void UpgradePeer::sendPacket(int fd, const Bytes& data) {
    // Every frame carries this module's address, then the data length as one byte, then the data.
    Bytes frame = {address_, static_cast<uint8_t>(data.size())};
    frame.insert(frame.end(), data.begin(), data.end());
    size_t done = 0;
    while (done < frame.size()) {
        ssize_t n = send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        // Partial sends loop until the whole frame is out. EINTR retries; any other error, or a
        // send of zero bytes, abandons the rest of the frame.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

void UpgradePeer::run() {
    int client = -1;
    bool greeted = false;
    Bytes frame;
    while (!stop_) {
        if (client >= 0 && drop_ != 0) {
            // exchange(0) reads and clears the request in one step, so a request set concurrently
            // is not lost between the check and the reset.
            if (drop_.exchange(0) == 1)
                resetAndClose(client);
            else
                close(client);
            client = -1;
        }
        // Refusing: no listener at all, so a connection attempt is refused by the system.
        if (refusing_ && listenFd_ >= 0) {
            close(listenFd_);
            listenFd_ = -1;
        } else if (!refusing_ && listenFd_ < 0) {
            (void)listen();
        }
        // poll ignores negative descriptors, so the same array serves with or without a listener
        // or a client. The 20 ms timeout bounds how late stop_, drop_ and refusing_ are noticed.
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {client, POLLIN, 0}};
        if (poll(p, 2, 20) <= 0)
            continue;
        // A new connection replaces the old one: the previous client is closed, and the partial
        // frame, greeted flag and pending drop all start afresh.
        if (p[0].revents & POLLIN) {
            int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                if (client >= 0)
                    close(client);
                client = fd;
                greeted = false;
                frame.clear();
                drop_ = 0;
                ++connections_;
            }
            // Client data is left for the next turn, after the listener has been drained.
            continue;
        }
        // POLLHUP and POLLERR also lead to a read, whose 0 or -1 result closes the client below.
        if (client < 0 || !(p[1].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        uint8_t buffer[512];
        ssize_t n = read(client, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            close(client);
            client = -1;
            continue;
        }
        for (ssize_t i = 0; i < n; ++i) {
            frame.push_back(buffer[i]);
            // A frame is complete when its size reaches the length byte plus 2. Example: 06 02 AA
            // BB completes at 4 bytes with data AA BB. A length byte of 0 completes at 2 bytes
            // with empty data.
            if (frame.size() < 2 || frame.size() < size_t(frame[1]) + 2)
                continue;
            const Bytes data(frame.begin() + 2, frame.end());
            const uint8_t to = frame[0];
            frame.clear();
            if (to == kAddressQuery && data.empty()) {
                sendPacket(client, {});
                Bytes greeting;
                {
                    std::lock_guard<std::mutex> hold(lock_);
                    greeting = greeting_;
                }
                // greeted is reset only on accept, so a host that reconnects is greeted again.
                if (!greeted && !greeting.empty())
                    sendPacket(client, greeting);
                greeted = true;
                continue;
            }
            Handler handler;
            {
                std::lock_guard<std::mutex> hold(lock_);
                // Recorded whatever the address and whether or not there is a handler, so tests
                // also see packets meant for other modules.
                requests_.push_back(data);
                // The handler is copied under the lock and called outside it. This lets setHandler
                // run concurrently and lets the handler call the peer's locking methods without
                // deadlock.
                handler = handler_;
            }
            if (to != address_ || !handler)
                continue;
            for (const Bytes& reply : handler(data))
                sendPacket(client, reply);
        }
    }
    if (client >= 0)
        close(client);
}
