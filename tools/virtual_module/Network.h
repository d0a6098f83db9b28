// A full virtual module, or a routing module with modules behind it, on one link.
//
// Network is the device logic of a link Module (VirtualModule.h): the module at the link's own
// address (the router) answers every request addressed to it; modules added with addBehind sit
// at other addresses on the router's I2C bus. While the router routes to this host (its
// forced route is on, or route-to-me is set) they answer through the link from their own
// addresses; otherwise requests to them go unanswered. The router's I2C entity acknowledges a
// write exactly at the bus addresses where a module listens.
//
// Streams: emitSamples sends one sample of every subscribed value of every module that can
// answer; with a stream interval they are sent periodically from a thread of their own. A flood
// (setFlood) sends samples of every value, subscribed or not, at a given rate.
//
// Upgrades: requests with command 95 go to the addressed module's upgrade loader
// (Device::upgrade, Upgrade.h), and the network carries out what it asks for. A restart (after
// LOAD or REBOOT) or a dropped link of the router takes the whole link down (Module::goDown:
// the transport drops it) for the loader's restart time and brings it back under the serial
// number the module reports then; a module behind the router instead leaves the bus for that
// time (its requests go unanswered, the I2C probe finds nobody). A loader that announces itself
// sends 95 2 the announce time after the host's first synchronisation on the new link (the
// router) or after it is back (a module behind it).
//
// Threads: every public function may be called from any thread. Devices live as long as the
// Network; the link module must outlive it. Restarts run on a timer thread of the network.
#ifndef KORVEL_VM_NETWORK_H
#define KORVEL_VM_NETWORK_H

#include "Device.h"
#include "VirtualModule.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vmod {

class Network {
  public:
    // The router takes the link module's address and serial number; the rest from `router`.
    Network(Module& link, DeviceConfig router = {});
    ~Network();
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    Device& router() { return *router_; }
    // Adds a module behind the router (its router setting becomes the router's address).
    Device& addBehind(DeviceConfig config);
    Device* device(uint8_t address);
    // Calls `each` for the router and every module behind it, in the order they were added.
    void forEachDevice(const std::function<void(Device&)>& each);

    // Whether modules behind the router answer through it now.
    bool routing() const;

    // Every packet handed to a module here, oldest first (the link logic's own packets, sync,
    // forced route and heartbeat answers, are not among them).
    std::vector<Frame> requests() const;
    void clearRequests();
    // Waits until at least `count` requests were seen; returns whether they were.
    bool waitForRequests(size_t count, uint32_t timeoutMs) const;

    void emitSamples();
    void setStreamInterval(uint32_t ms); // 0 stops periodic samples
    // A flood of samples nobody subscribed to: every value of every module that can answer now
    // in turn, `packetsPerSecond` in all (0 stops), from a thread of its own. A module that is
    // away (restarting) sends none.
    void setFlood(uint32_t packetsPerSecond);
    uint64_t floodSent() const;

    // Every module's upgrade loader (router and modules behind it) gets the configuration /
    // the fault.
    void configureUpgrades(const std::function<void(UpgradeConfig&)>& change);
    void addFault(const Fault& fault);
    void clearFaults();
    // Waits until the module at `address` is in `phase` and up; returns whether it was.
    bool waitForPhase(uint8_t address, Phase phase, uint32_t timeoutMs) const;

  private:
    bool onFrame(const Frame& frame);
    bool answers(const Device& device) const;
    void streamLoop();
    void floodLoop();
    std::vector<Frame> floodRound();
    void carryOut(Device& device, const UpgradeLoader::Outcome& outcome);
    void goAway(Device& device, bool orderly, bool announces);
    void comeBack(Device& device, uint64_t generation, bool announces);
    void awaitSync(Device& device, uint64_t generation, uint64_t syncs, int rounds);
    void announce(Device& device, uint64_t generation);
    using Clock = std::chrono::steady_clock;
    void schedule(uint32_t delayMs, std::function<void()> task);
    void timerLoop();

    Module& link_;
    Device* router_ = nullptr;
    std::vector<std::unique_ptr<Device>> devices_; // router first; only ever appended to
    mutable std::mutex lock_;                      // devices_, requests_, stream state
    // Two conditions, so that a request (one per packet) never wakes the stream thread: a
    // wake-up per packet on the other processor costs more than the round trip itself.
    mutable std::condition_variable requestArrived_;
    std::condition_variable streamChanged_; // the stream interval or stopping_
    std::vector<Frame> requests_;
    uint32_t streamMs_ = 0;
    bool stopping_ = false;
    std::thread streamThread_;

    mutable std::mutex floodLock_; // flood rate and count
    std::condition_variable floodWake_;
    uint32_t floodRate_ = 0;
    uint64_t floodSent_ = 0;
    bool floodStopping_ = false;
    std::thread floodThread_;

    std::map<const Device*, uint64_t> generations_; // under lock_: restarts started per module
    mutable std::mutex timerLock_;
    std::condition_variable timerWake_;
    std::multimap<Clock::time_point, std::function<void()>> tasks_;
    bool timerStopping_ = false;
    std::thread timerThread_;
};

} // namespace vmod

#endif
