#include "unix_discovery.h"

#include "Korvel-C.h"
#include "aByteOrder.h"
#include "aDebugging.h"
#include "kvusb_driver.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <libusb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>
#include <set>
#include <tuple>

namespace {

// A UDP socket with address reuse on; -1 when it cannot be made.
int sUDPSocket() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The reply listener on port 9889 of every address, or -1 when it is not ready.
int sOpenListener() {
    int fd = sUDPSocket();
    if (fd < 0)
        return -1;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(aDISCOVERY_REPLY_PORT);
    timeval wait{};
    wait.tv_sec = aDISCOVERY_REPLY_WAIT_MS / 1000;
    wait.tv_usec = (aDISCOVERY_REPLY_WAIT_MS % 1000) * 1000;
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
        aTRACE(aDEBUG_DISCOVERY, "reply listener not ready: %s", strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// Sends one request, through `interface` unless it is null. True when it went out.
bool sSendRequest(const in_addr* interface) {
    int fd = sUDPSocket();
    if (fd < 0)
        return false;
    bool sent = false;
    if (!interface ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, interface, sizeof *interface) == 0) {
        uint8_t request[aDISCOVERY_REQUEST_SIZE] = {1};
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(aDISCOVERY_REQUEST_PORT);
        inet_pton(AF_INET, aDISCOVERY_GROUP, &group.sin_addr);
        sent = sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&group),
                      sizeof group) == ssize_t(sizeof request);
    }
    if (!sent)
        aTRACE(aDEBUG_DISCOVERY, "request not sent: %s", strerror(errno));
    close(fd);
    return sent;
}

// Sends the request on every interface; returns how many went out.
int sSendRequests() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return sSendRequest(nullptr) ? 1 : 0;
    int sent = 0;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        in_addr address = reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr;
        if (address.s_addr == htonl(INADDR_LOOPBACK) || address.s_addr == htonl(INADDR_ANY))
            continue;
        if (sSendRequest(&address))
            ++sent;
    }
    freeifaddrs(list);
    return sent;
}

// The specifier of the module that sent `reply` from `address` (network byte order).
linkSpec sSpecifierOf(const aDiscoveryReply& reply, uint32_t address) {
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = reply.serialNumber;
    spec.module = reply.module;
    spec.router = reply.module;
    spec.routerSerialNumber = reply.serialNumber;
    spec.model = reply.model;
    spec.ip.ipAddress = address;
    spec.ip.ipPort = reply.port;
    return spec;
}

} // namespace

aErr aDiscoveryReply_Pack(const aDiscoveryReply* reply, uint8_t bytes[aDISCOVERY_REPLY_SIZE]) {
    if (!reply || !bytes)
        return aErrParam;
    bytes[offsetof(aDiscoveryReply, unused0)] = reply->unused0;
    bytes[offsetof(aDiscoveryReply, module)] = reply->module;
    aByteOrder_PutLE16(bytes + offsetof(aDiscoveryReply, port), reply->port);
    aByteOrder_PutLE32(bytes + offsetof(aDiscoveryReply, serialNumber), reply->serialNumber);
    memcpy(bytes + offsetof(aDiscoveryReply, unused8), reply->unused8, sizeof reply->unused8);
    bytes[offsetof(aDiscoveryReply, model)] = reply->model;
    memcpy(bytes + offsetof(aDiscoveryReply, unused13), reply->unused13, sizeof reply->unused13);
    return aErrNone;
}

aErr aDiscoveryReply_Unpack(const uint8_t* bytes, size_t length, aDiscoveryReply* reply) {
    if (!bytes || !reply)
        return aErrParam;
    *reply = aDiscoveryReply{};
    if (length < aDISCOVERY_REPLY_MINIMUM)
        return aErrSize;
    reply->module = bytes[offsetof(aDiscoveryReply, module)];
    reply->port = aByteOrder_GetLE16(bytes + offsetof(aDiscoveryReply, port));
    reply->serialNumber = aByteOrder_GetLE32(bytes + offsetof(aDiscoveryReply, serialNumber));
    reply->model = length > offsetof(aDiscoveryReply, model)
                       ? bytes[offsetof(aDiscoveryReply, model)]
                       : aDISCOVERY_MODEL_NONE;
    return aErrNone;
}

namespace {

// Replies come to port 9889 whoever asked, and the system hands each datagram to one of the
// sockets bound there only: searches with listeners of their own (an updater that updates
// several modules at once) would split the replies between them. So the searches of this
// process share one listener, opened by the first to join and closed by the last to leave,
// and every reply read from it goes to every search under way. One search at a time reads the
// socket, a turn of at most kTurnMs; the others wait for what it hands out.
class sReplyHub {
  public:
    struct Search {
        std::deque<linkSpec> inbox; // under the hub's lock
    };

    // False when the listener cannot be had (the port is held by a socket of another kind).
    bool join(Search* search) {
        std::lock_guard<std::mutex> hold(lock_);
        if (fd_ < 0)
            fd_ = sOpenListener();
        if (fd_ < 0)
            return false;
        searches_.push_back(search);
        return true;
    }

    void leave(Search* search) {
        std::lock_guard<std::mutex> hold(lock_);
        searches_.erase(std::remove(searches_.begin(), searches_.end(), search), searches_.end());
        if (searches_.empty() && fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

    // The next reply for a joined search within `ms`; false when none came.
    bool next(Search* search, long long ms, linkSpec* spec) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            if (!search->inbox.empty()) {
                *spec = search->inbox.front();
                search->inbox.pop_front();
                return true;
            }
            const long long left = std::chrono::ceil<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now())
                                       .count();
            if (left <= 0)
                return false;
            if (reading_) {
                handedOut_.wait_until(hold, deadline);
                continue;
            }
            // The socket stays open while this search, a member, reads it.
            reading_ = true;
            const int fd = fd_;
            hold.unlock();
            linkSpec received{};
            const bool got = sReadReply(fd, std::min(left, kTurnMs), &received);
            hold.lock();
            reading_ = false;
            if (got)
                for (Search* each : searches_)
                    each->inbox.push_back(received);
            handedOut_.notify_all(); // a reply, or the turn for another reader
        }
    }

  private:
    static constexpr long long kTurnMs = 100;

    // One datagram within `ms` that names a module; false for none, a short one or junk.
    static bool sReadReply(int fd, long long ms, linkSpec* spec) {
        pollfd waiting = {fd, POLLIN, 0};
        if (poll(&waiting, 1, static_cast<int>(ms)) <= 0)
            return false;
        uint8_t bytes[aDISCOVERY_REPLY_SIZE];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = recvfrom(fd, bytes, sizeof bytes, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0)
            return false;
        aDiscoveryReply reply;
        if (aDiscoveryReply_Unpack(bytes, size_t(n), &reply) != aErrNone ||
            from.sin_family != AF_INET) {
            aTRACE(aDEBUG_DISCOVERY, "short reply (%zd bytes) ignored", n);
            return false;
        }
        *spec = sSpecifierOf(reply, from.sin_addr.s_addr);
        return true;
    }

    std::mutex lock_;
    std::condition_variable handedOut_;
    int fd_ = -1;
    bool reading_ = false;
    std::vector<Search*> searches_;
};

// Never destroyed: a search may still run on another thread while the process exits.
sReplyHub& sHub() {
    static sReplyHub* hub = new sReplyHub;
    return *hub;
}

// What makes two replies the same module: its serial number, the address it answered from and
// its TCP port.
struct sReplyKey {
    uint32_t serialNumber;
    uint32_t address;
    uint32_t port;
    bool operator<(const sReplyKey& o) const {
        return std::tie(serialNumber, address, port) < std::tie(o.serialNumber, o.address, o.port);
    }
};

using sClock = std::chrono::steady_clock;

// Milliseconds from now to `until`, at least 0.
long long sMillisecondsTo(sClock::time_point until) {
    return std::max<long long>(
        0, std::chrono::ceil<std::chrono::milliseconds>(until - sClock::now()).count());
}

} // namespace

uint8_t aDiscovery_EnumerateTCPIPModules(aDiscoveryModuleFoundProc callback, void* context,
                                         aDiscoveryStopProc stop) {
    sReplyHub::Search search;
    const bool listening = sHub().join(&search);
    const int sent = sSendRequests();
    uint8_t count = 0;
    if (listening && sent > 0) {
        // Replies end after 2 s of quiet, and in any case at the overall limit: a sender that
        // never pauses (another host searching, a chatty device) must not keep us here. A reply
        // heard before (a module answering every request it sees, a flood of copies) is taken
        // once: each one taken costs the caller a connection.
        const sClock::time_point deadline =
            sClock::now() + std::chrono::milliseconds(aDISCOVERY_OVERALL_LIMIT_MS);
        sClock::time_point quiet =
            sClock::now() + std::chrono::milliseconds(aDISCOVERY_REPLY_WAIT_MS);
        std::set<sReplyKey> taken;
        unsigned repeated = 0;
        bool goOn = true;
        while (goOn) {
            if (stop && stop()) {
                aTRACE(aDEBUG_DISCOVERY, "stopped by the caller, %d replies taken", count);
                break;
            }
            const long long left = sMillisecondsTo(std::min(deadline, quiet));
            if (left == 0) {
                if (sMillisecondsTo(deadline) == 0)
                    aTRACE(aDEBUG_DISCOVERY, "overall limit reached, %d replies taken", count);
                break;
            }
            const long long slice =
                stop ? std::min<long long>(left, aDISCOVERY_STOP_POLL_MS) : left;
            linkSpec spec{};
            if (!sHub().next(&search, slice, &spec))
                continue; // the deadlines and the stop are looked at again
            quiet = sClock::now() + std::chrono::milliseconds(aDISCOVERY_REPLY_WAIT_MS);
            if (!taken.insert({spec.serialNumber, spec.ip.ipAddress, spec.ip.ipPort}).second) {
                ++repeated;
                continue;
            }
            bool found = false;
            goOn = callback(&spec, &found, context);
            if (found)
                ++count;
        }
        if (repeated != 0)
            aTRACE(aDEBUG_DISCOVERY, "%u repeated replies merged", repeated);
    }
    if (listening)
        sHub().leave(&search);
    return count;
}

namespace {

// The module's serial number from its serial-number string: exactly 8 hexadecimal digits.
bool sParseSerial(const unsigned char* text, int length, uint32_t* serial) {
    if (length != 8)
        return false;
    uint32_t value = 0;
    for (int i = 0; i < 8; ++i) {
        int c = text[i];
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                           : -1;
        if (digit < 0)
            return false;
        value = value << 4 | uint32_t(digit);
    }
    *serial = value;
    return true;
}

} // namespace

uint8_t aDiscovery_EnumerateUSBModules(aDiscoveryModuleFoundProc callback, void* context,
                                       aDiscoveryStopProc stop) {
    Korvel_libusb_init();
    libusb_context* usb = Korvel_libusb_context();
    if (!usb)
        return 0;
    libusb_device** list = nullptr;
    ssize_t devices = libusb_get_device_list(usb, &list);
    uint8_t count = 0;
    bool goOn = true;
    for (ssize_t i = 0; i < devices && goOn && !(stop && stop()); ++i) {
        if (!is_korvel_device(list[i]))
            continue;
        libusb_device_handle* handle = nullptr;
        if (libusb_open(list[i], &handle) != LIBUSB_SUCCESS)
            continue;
        libusb_device_descriptor descriptor;
        unsigned char text[32] = {};
        uint32_t serial = 0;
        int length = -1;
        if (libusb_get_device_descriptor(list[i], &descriptor) == LIBUSB_SUCCESS)
            length = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text,
                                                        sizeof text - 1);
        if (length > 0 && sParseSerial(text, length, &serial)) {
            linkSpec spec{};
            spec.type = USB;
            spec.serialNumber = serial;
            spec.model = descriptor.idProduct & 0xFF;
            spec.usbSerialNumber = serial;
            bool found = false;
            goOn = callback(&spec, &found, context);
            if (found)
                ++count;
        } else {
            aTRACE(aDEBUG_DISCOVERY, "USB device %zd: no 8-digit serial number (%d)", i, length);
        }
        libusb_close(handle);
    }
    if (list)
        libusb_free_device_list(list, 1);
    return count;
}
