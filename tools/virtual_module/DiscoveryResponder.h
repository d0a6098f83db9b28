// The virtual module's answer to TCP/IP module discovery: a UDP socket on the discovery port
// (9888) that joins the discovery group 232.2.2.2 and answers every request (first byte 1) with
// the 16-byte reply, sent to the requester's address at the reply port (9889):
//   byte 1 module address, bytes 2-3 TCP port (little-endian), bytes 4-7 serial number
//   (little-endian, the one the module reports now), byte 12 model; the rest 0.
// A module that is away (restarting) does not answer. Unicast requests to the port are answered
// alike, which is what tests on loopback use.
//
// Threads: one receive thread; every public function may be called from any thread.
#ifndef KORVEL_VM_DISCOVERY_RESPONDER_H
#define KORVEL_VM_DISCOVERY_RESPONDER_H

#include "VirtualModule.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace vmod {

struct DiscoveryOptions {
    std::string interfaceAddress = "0.0.0.0"; // where to join the group (0.0.0.0: the default)
    std::string bindAddress = "0.0.0.0";
    uint16_t port = 9888;      // requests
    uint16_t replyPort = 9889; // replies go to the requester's address at this port
    uint8_t model = 13;
    // Each request answered this many times over, as fast as the socket takes them: a module
    // (or a network) that repeats itself. 0 is taken as 1.
    unsigned copies = 1;
};

class DiscoveryResponder {
  public:
    // Throws std::runtime_error when the socket cannot be bound. A group that cannot be joined
    // (no multicast route) leaves unicast requests only; joined() tells.
    DiscoveryResponder(Module& module, uint16_t tcpPort, DiscoveryOptions options = {});
    ~DiscoveryResponder();
    DiscoveryResponder(const DiscoveryResponder&) = delete;
    DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

    bool joined() const { return joined_; }
    uint16_t port() const { return port_; }
    uint64_t requests() const { return requests_.load(); }
    uint64_t replies() const { return replies_.load(); }

  private:
    void run();

    Module& module_;
    const uint16_t tcpPort_;
    const DiscoveryOptions options_;
    int fd_ = -1;
    int wakeFd_ = -1;
    uint16_t port_ = 0;
    bool joined_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> requests_{0};
    std::atomic<uint64_t> replies_{0};
    std::thread thread_;
};

} // namespace vmod

#endif
