// A small scripted module on a loopback TCP listener, for tests of the upgrade entity. It frames
// what the host sends on its own (address byte, length byte, data bytes), answers the address
// query (173) from its own address, records every other packet and hands its data bytes to a
// handler whose answers it sends back from its own address. It shares no code with the
// library's framing. The listener keeps accepting (unless told to refuse), so a host that
// reconnects finds it again.
//
// Threads: one I/O thread of its own, stopped by the destructor. The handler runs on it.
#ifndef KORVEL_TEST_UPGRADEPEER_H
#define KORVEL_TEST_UPGRADEPEER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "discover.h"

typedef std::vector<uint8_t> Bytes;

class UpgradePeer {
  public:
    // The data bytes of one packet to the module; returns the data bytes of each answer.
    using Handler = std::function<std::vector<Bytes>(const Bytes& request)>;

    explicit UpgradePeer(uint8_t address = 6);
    ~UpgradePeer();
    UpgradePeer(const UpgradePeer&) = delete;
    UpgradePeer& operator=(const UpgradePeer&) = delete;

    void setHandler(Handler handler);
    // Data bytes sent on every new connection right after the first address query is
    // answered (a module that announces itself when it comes back); empty: none.
    void setGreeting(Bytes data);
    // A TCPIP specifier for 127.0.0.1 and the listener's port.
    linkSpec spec(uint32_t serial = 0x0BADCAFE) const;

    // Ends the host's connection: reset (the host reads an I/O error) or orderly close.
    void dropConnection(bool reset = true);
    // While refusing, the listener is closed: connection attempts are refused. Afterwards it
    // listens on the same port again.
    void setRefusing(bool refusing);
    unsigned connections() const { return connections_.load(); }

    // The data bytes of every packet the host sent (address queries excepted), oldest first.
    std::vector<Bytes> requests() const;
    // Those beginning with `command`.
    std::vector<Bytes> requests(uint8_t command) const;
    void clearRequests();

  private:
    void run();
    bool listen();
    void sendPacket(int fd, const Bytes& data);

    const uint8_t address_;
    int listenFd_ = -1;
    std::atomic<uint16_t> port_{0}; // written again (the same port) when it listens again
    std::atomic<bool> stop_{false};
    std::atomic<int> drop_{0}; // 1 reset, 2 close
    std::atomic<bool> refusing_{false};
    std::atomic<unsigned> connections_{0};
    mutable std::mutex lock_;
    Handler handler_;
    Bytes greeting_;
    std::vector<Bytes> requests_;
    std::thread thread_;
};

#endif
