// A virtual Korvel module: the module side of the link protocol, independent of any transport.
//
// Wire format it speaks: every packet is an address byte, a length byte (0..28) and that many
// data bytes. The host sends
//   173 (0xAD), length 0       sync / address query: answered with [address, 0]
//   175 (0xAF), length 1       forced route on (1) or off (0): recorded, no answer
//   address, 2, 0, v+2         answer to a heartbeat [address, 2, 0, v] that the module sent
//   address, n, 23, ...        echo: answered with the same packet
// Every other packet goes to the device logic when one is set (setDeviceLogic; see Network.h for
// the full module and the routing module); what it does not take is recorded for inspection.
//
// Transports (TcpTransport, PtyTransport, UsbTransport) feed host bytes into receive() and
// deliver what the module emits through the sink they attach. One transport at a time.
//
// Restarts and dropped links: goDown() makes the module deaf and mute (a restarting module) and
// has the transport drop the link in its own way (LinkControl, installed by the transport);
// comeBack() brings the link back, under the serial number set with setSerialNumber.
//
// Threads: every public function may be called from any thread. The sink is called with the
// module's output lock held, one whole frame per call; it must not call back into the module.
#ifndef KORVEL_VIRTUAL_MODULE_H
#define KORVEL_VIRTUAL_MODULE_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace vmod {

constexpr uint8_t kSyncAddress = 0xAD;
constexpr uint8_t kForceRouteAddress = 0xAF;
constexpr uint8_t kHeartbeatCommand = 0;
constexpr uint8_t kEchoCommand = 23;
constexpr size_t kMaxData = 28;

struct Config {
    uint8_t address = 4; // even, non-zero
    uint32_t serialNumber = 0x1234ABCD;
    uint32_t heartbeatMs = 0; // interval of the module's own heartbeats; 0: none
    uint32_t seed = 1;        // for garbage bytes
};

// One packet as the module saw it from the host.
struct Frame {
    uint8_t address = 0;
    std::vector<uint8_t> data;
    bool operator==(const Frame& o) const { return address == o.address && data == o.data; }
};

// How a transport drops its link and brings it back. Both are called from the caller's thread
// without the module's locks held (the transport may call noteDropped or detach meanwhile).
struct LinkControl {
    std::function<void(bool orderly)> drop; // orderly: a TCP close instead of a reset
    std::function<void()> restore;
};

struct Stats {
    uint64_t bytesIn = 0;       // host bytes received
    uint64_t bytesOut = 0;      // bytes handed to the sink
    uint64_t framesIn = 0;      // complete host packets
    uint64_t framingErrors = 0; // host length bytes above 28
    uint64_t syncQueries = 0;   // 173-packets received
    uint64_t syncReplies = 0;   // empty packets sent in answer
    uint64_t echoes = 0;        // echo packets answered
    uint64_t heartbeatsSent = 0;
    uint64_t heartbeatAnswersGood = 0; // answered with v + 2 of an outstanding heartbeat
    uint64_t heartbeatAnswersBad = 0;  // any other value
    int forcedRoute = -1;              // last forced-route value, -1 before any
    uint64_t forceRouteCount = 0;
    uint64_t dropped = 0; // output bytes a transport could not deliver
};

class Module {
  public:
    using Sink = std::function<void(const uint8_t* bytes, size_t count)>;
    // Takes a host packet that the link logic does not answer; returns false to leave it to the
    // frame record. Called on the transport's thread without the module's locks held, in the
    // order the packets arrived; it may send through sendPacket.
    using DeviceLogic = std::function<bool(const Frame& frame)>;

    explicit Module(Config config = {});
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    const Config& config() const { return config_; }
    // The serial number the transports present (USB string, node name); config's at first.
    uint32_t serialNumber() const { return serialNumber_.load(); }
    void setSerialNumber(uint32_t serialNumber) { serialNumber_ = serialNumber; }

    // Transport side.
    void attach(Sink sink);
    void detach();
    void receive(const uint8_t* bytes, size_t count);
    // A transport reports bytes it had to drop (full buffer, no host).
    void noteDropped(size_t count);

    // Installs (or, with an empty function, removes) the device logic.
    void setDeviceLogic(DeviceLogic logic);

    // Restarts and link drops (see above). The transport installs its control when it
    // attaches and removes it (an empty one) before it goes; removal waits for a call in flight.
    void setLinkControl(LinkControl control);
    void goDown(bool orderly);
    void comeBack();
    bool down() const;
    uint64_t linkDrops() const { return linkDrops_.load(); }

    // Fault switches.
    void setSilent(bool silent); // emit nothing at all (answers and heartbeats)
    bool silent() const;
    void sendGarbage(size_t count); // random bytes, outside any frame
    void sendOddAddress();          // one empty packet from an odd address (address + 1)

    // Driving the module by hand.
    void sendHeartbeat(uint8_t value); // [address, 2, 0, value]
    void sendPacket(uint8_t address, const std::vector<uint8_t>& data);
    void sendRaw(const std::vector<uint8_t>& bytes);
    // Changes the heartbeat interval (0 stops them); takes effect at once. With 0 it returns once
    // a heartbeat under way is out and counted, so the stats then hold every heartbeat there is.
    // Not from the heartbeat thread itself (a device logic that answers a heartbeat).
    void setHeartbeatInterval(uint32_t ms);

    // Observation.
    Stats stats() const;
    std::vector<Frame> frames() const; // packets not handled above, oldest first
    void clearFrames();
    // Waits until pred(stats) holds or the time passes; returns whether it held.
    bool waitFor(const std::function<bool(const Stats&)>& pred, uint32_t timeoutMs) const;

  private:
    // What a received frame asks of the module once the parser's lock is released: an answer
    // (sync reply or echo) or a turn of the device logic. Kept in arrival order: a device reply
    // must not overtake the sync reply to a query that came before it.
    struct Event {
        bool forLogic;
        Frame frame;
    };

    // Each returns whether the bytes reached a sink (false: silent or no transport).
    bool emit(const uint8_t* bytes, size_t count);
    bool emitFrame(uint8_t address, const uint8_t* data, size_t length);
    void _heartbeatLoop();
    // With lock_ held: one byte into the parser; true when it completes current_.
    bool _parseByte(uint8_t byte);
    // With lock_ held: counts a complete frame and notes what it asks for in events.
    void _takeFrame(const Frame& frame, std::vector<Event>& events);
    // With lock_ held: an answer to an outstanding heartbeat is good, anything else bad.
    void _takeHeartbeatAnswer(uint8_t value);
    // Without locks: answers, or hands to the device logic, what _takeFrame noted.
    void _answer(const Event& event);

    const Config config_;
    std::atomic<uint32_t> serialNumber_;
    std::atomic<bool> down_{false};
    std::atomic<uint64_t> linkDrops_{0};
    std::mutex controlLock_; // held while a link control runs
    LinkControl control_;

    mutable std::mutex outLock_; // sink, silence; held while the sink runs
    Sink sink_;
    bool silent_ = false;

    std::mutex logicLock_; // device logic; held while it runs, so removal waits for it
    DeviceLogic logic_;
    std::atomic<bool> hasLogic_{false};

    mutable std::mutex lock_; // parser, stats, frames, heartbeat state
    mutable std::condition_variable changed_;
    enum class Parse { Address, Length, Data } parse_ = Parse::Address;
    Frame current_;
    size_t expected_ = 0;
    Stats stats_;
    std::vector<Frame> frames_;
    std::deque<uint8_t> outstanding_; // heartbeat values sent and not yet answered
    uint8_t nextHeartbeat_ = 0;
    std::mt19937 random_;

    uint32_t heartbeatMs_;
    bool _heartbeatUnderWay = false; // the heartbeat thread is sending one (lock_ held to change)
    bool stopping_ = false;
    std::condition_variable heartbeatWake_;
    std::thread heartbeatThread_;
};

} // namespace vmod

#endif
