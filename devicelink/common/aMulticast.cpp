/*
 * Wraps one IPv4 UDP socket as either a multicast receiver or a multicast sender. Create checks
 * the port and mode, fills in the group destination, the interface (loopback when 0) and the bind
 * address, then opens the socket and configures it in sSetUp. Only a handle whose setup succeeded
 * gets its check word. Send and Receive each refuse a handle of the other mode, and Destroy clears
 * the check word before freeing.
 */
#include "aMulticast.h"

#include "aDebugging.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

struct aMulticast {
    uint16_t check;
    int fd;
    sockaddr_in destination; // group and port
    sockaddr_in bindAddress; // receiver: any address and the port; sender: interface, port 0
    in_addr interface;
    int mode;
};

namespace {

constexpr uint16_t kCheck = 0xC0DE;

// A handle counts as valid only while its check word is set, which happens between a successful
// Create and Destroy.
bool aVALIDMULTICAST(const aMulticast* handle) { return handle && handle->check == kCheck; }

bool sSetUp(aMulticast* handle) {
    int fd = handle->fd;
    int off = 0;
    unsigned char ttl = 1, loop = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0)
        return false;
    // Only the receiver binds, to any address on the group port; the sender is bound by the system
    // when it first sends.
    if (handle->mode == aMULTICAST_RECEIVER &&
        bind(fd, reinterpret_cast<const sockaddr*>(&handle->bindAddress),
             sizeof handle->bindAddress) != 0)
        return false;
    // Both modes join the group on the configured interface.
    ip_mreq membership{};
    membership.imr_multiaddr = handle->destination.sin_addr;
    membership.imr_interface = handle->interface;
    // One-second receive timeout, so aMulticast_Receive returns aMULTICAST_FAILED after a second
    // without a datagram instead of blocking.
    timeval wait{1, 0};
    // The && chain stops at the first failing call, so errno still belongs to that call when
    // Create traces it.
    return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0 &&
           setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &handle->interface,
                      sizeof handle->interface) == 0 &&
           setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0 &&
           setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) == 0;
}

} // namespace

aMulticastRef aMulticast_Create(uint32_t interface, uint32_t group, int port, int mode) {
    // Port and mode are checked before anything is allocated, so invalid arguments cost nothing.
    if (port < 0 || port > 65535 || (mode != aMULTICAST_RECEIVER && mode != aMULTICAST_SENDER))
        return nullptr;
    // calloc leaves check at 0, so the handle fails validation until setup succeeds.
    auto* handle = static_cast<aMulticast*>(calloc(1, sizeof(aMulticast)));
    if (!handle)
        return nullptr;
    handle->mode = mode;
    handle->destination.sin_family = AF_INET;
    handle->destination.sin_addr.s_addr = group;
    handle->destination.sin_port = htons(uint16_t(port));
    handle->interface.s_addr = interface ? interface : htonl(INADDR_LOOPBACK);
    handle->bindAddress.sin_family = AF_INET;
    if (mode == aMULTICAST_RECEIVER) {
        handle->bindAddress.sin_addr.s_addr = htonl(INADDR_ANY);
        handle->bindAddress.sin_port = htons(uint16_t(port));
    } else {
        handle->bindAddress.sin_addr = handle->interface;
    }
    handle->fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (handle->fd < 0 || !sSetUp(handle)) {
        aTRACE(aDEBUG_MULTICAST, "%s on port %d not made: %s",
               mode == aMULTICAST_RECEIVER ? "receiver" : "sender", port, strerror(errno));
        // The socket is closed only if it was actually opened.
        if (handle->fd >= 0)
            close(handle->fd);
        free(handle);
        return nullptr;
    }
    handle->check = kCheck;
    return handle;
}

int aMulticast_Send(aMulticastRef handle, const void* data, unsigned length) {
    if (!aVALIDMULTICAST(handle))
        return aMULTICAST_NO_HANDLE;
    if (handle->mode != aMULTICAST_SENDER)
        return aMULTICAST_WRONG_MODE;
    // A null buffer is accepted only with length 0, which sends an empty datagram.
    if (!data && length > 0)
        return aMULTICAST_FAILED;
    ssize_t sent =
        sendto(handle->fd, data, length, 0, reinterpret_cast<const sockaddr*>(&handle->destination),
               sizeof handle->destination);
    return sent < 0 ? aMULTICAST_FAILED : int(sent);
}

int aMulticast_Receive(aMulticastRef handle, void* buffer, int size) {
    if (!aVALIDMULTICAST(handle))
        return aMULTICAST_NO_HANDLE;
    if (handle->mode != aMULTICAST_RECEIVER)
        return aMULTICAST_WRONG_MODE;
    if (!buffer || size < 1)
        return aMULTICAST_FAILED;
    // On a datagram socket, bytes beyond size are discarded, and the return value counts the bytes
    // actually stored.
    ssize_t received = recv(handle->fd, buffer, size_t(size), 0);
    return received < 0 ? aMULTICAST_FAILED : int(received);
}

// -1 for an invalid handle, since it can never be a descriptor.
int aMulticast_GetSocket(aMulticastRef handle) { return aVALIDMULTICAST(handle) ? handle->fd : -1; }

int aMulticast_Destroy(aMulticastRef* handle) {
    if (!handle || !aVALIDMULTICAST(*handle))
        return aMULTICAST_NO_HANDLE;
    close((*handle)->fd);
    (*handle)->check = 0;
    free(*handle);
    *handle = nullptr;
    return 0;
}
