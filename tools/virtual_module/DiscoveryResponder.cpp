/*
 * Answers discovery requests on one UDP socket, bound to the configured port and, where possible,
 * joined to the discovery group. The constructor sets the socket up and starts a thread in run
 * that polls the socket and an eventfd. The destructor sets stop_, writes the eventfd to end the
 * poll, and joins the thread before closing both descriptors. Each accepted request is counted;
 * unless the module is down, it is answered from the module's current address and serial number,
 * and replies_ counts whole datagrams sent.
 */
#include "DiscoveryResponder.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vmod {

namespace {

constexpr const char* kGroup = "232.2.2.2";
constexpr uint8_t kRequest = 1;
constexpr size_t kReplySize = 16;

// Writes least significant byte first: putLE(at, 0x1F90, 2) writes 0x90, then 0x1F.
void putLE(uint8_t* at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; i++)
        at[i] = static_cast<uint8_t>(v >> (8 * i));
}

} // namespace

DiscoveryResponder::DiscoveryResponder(Module& module, uint16_t tcpPort, DiscoveryOptions options)
    : module_(module), tcpPort_(tcpPort), options_(std::move(options)) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        throw std::runtime_error("udp socket failed");
    int on = 1, off = 0;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Only requests that reach the interface it joined on, as a module with one interface
    // hears them: another socket's membership on another interface does not count.
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(options_.port);
    if (inet_pton(AF_INET, options_.bindAddress.c_str(), &sa.sin_addr) != 1 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd_);
        throw std::runtime_error("cannot bind discovery port " + std::to_string(options_.port));
    }
    // Reads back the bound port, so port 0 in the options yields the port the system picked, which
    // port() then reports.
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    ip_mreq group{};
    // An address that does not parse, or a failed join, leaves joined_ false and the responder
    // answering unicast only; only a bind failure throws.
    if (inet_pton(AF_INET, kGroup, &group.imr_multiaddr) == 1 &&
        inet_pton(AF_INET, options_.interfaceAddress.c_str(), &group.imr_interface) == 1)
        joined_ = setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0;
    // Non-blocking and never read: it only has to make poll return so the loop can see stop_.
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        close(fd_);
        throw std::runtime_error("eventfd failed");
    }
    thread_ = std::thread([this] { run(); });
}

DiscoveryResponder::~DiscoveryResponder() {
    // stop_ is set before the wake-up write so the thread finds it when poll returns. Joining
    // before the closes keeps the thread from polling a closed descriptor.
    stop_ = true;
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
    thread_.join();
    close(fd_);
    close(wakeFd_);
}

void DiscoveryResponder::run() {
    uint8_t request[64];
    while (!stop_) {
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {fd_, POLLIN, 0}};
        // Blocks with no timeout. An interrupted poll is retried; any other poll error ends the
        // thread.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (!(fds[1].revents & POLLIN))
            continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        // MSG_DONTWAIT keeps a readiness with no datagram from blocking the loop. A longer
        // datagram is cut to 64 bytes, and only its first byte is checked.
        ssize_t n = recvfrom(fd_, request, sizeof request, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 1 || request[0] != kRequest)
            continue;
        // Counted before the down check, so requests() includes requests a restarting module
        // leaves unanswered.
        requests_++;
        if (module_.down())
            continue; // a restarting module answers nobody
        uint8_t reply[kReplySize] = {0};
        reply[1] = module_.config().address;
        putLE(reply + 2, tcpPort_, 2);
        putLE(reply + 4, module_.serialNumber(), 4);
        reply[12] = options_.model;
        // Keeps the requester's address but replaces its source port with the reply port.
        from.sin_port = htons(options_.replyPort);
        // stop_ is checked between copies so the destructor need not wait out a long series; only
        // datagrams sent whole count as replies.
        for (unsigned copy = 0; copy < std::max(1u, options_.copies) && !stop_; ++copy)
            if (sendto(fd_, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from),
                       sizeof from) == static_cast<ssize_t>(sizeof reply))
                replies_++;
    }
}

} // namespace vmod
