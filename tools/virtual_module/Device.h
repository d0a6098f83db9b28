// The device logic of one virtual module: its entities and what it answers to each host packet.
//
// A Device is transport-free: handle() takes the data bytes of one packet addressed to it and
// appends the data bytes of its replies (each at most 28). Network (Network.h) puts devices on
// a link. What it answers:
//   UEI entities   system entity (command 3, index 0) with the whole option table, and an
//                  analog entity class (command kAnalogCommand) with 8-, 16- and 32-bit options,
//                  subindexed options and a call, to exercise every request form; settable
//                  values remember; byte strings travel in sequenced packets of 24 bytes.
//   73             module information: build, presence of a UEI, class and subclass quantities,
//                  entity groups
//   8              I2C entity 0 on the bus the network gives it (writes, reads, pull-up)
//   4              data slots: stores of slots, opened by handle, 25 bytes per chunk
//   94             factory data records, 26 bytes per piece
//   93             stream subscriptions; samples() makes the samples of the subscribed values
//   23             echo
//   95             the upgrade loader (Upgrade.h; Network passes these requests to upgrade())
// Requests to options a device lacks get an error reply with aErrInvalidOption; failOption
// makes any option (or slot / factory sub-code) answer with a chosen error on demand.
//
// Threads: every public function may be called from any thread (one lock per device).
#ifndef KORVEL_VM_DEVICE_H
#define KORVEL_VM_DEVICE_H

#include "Upgrade.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vmod {

// Result codes as modules report them in error replies.
namespace err {
constexpr uint8_t None = 0;
constexpr uint8_t Param = 2;
constexpr uint8_t NotFound = 3;
constexpr uint8_t Busy = 5;
constexpr uint8_t IO = 6;
constexpr uint8_t Mode = 7;
constexpr uint8_t EndOfFile = 10;
constexpr uint8_t NotReady = 11;
constexpr uint8_t Size = 14;
constexpr uint8_t Overrun = 15;
constexpr uint8_t Packet = 24;
constexpr uint8_t IndexRange = 26;
constexpr uint8_t InvalidEntity = 28;
constexpr uint8_t InvalidOption = 29;
} // namespace err

constexpr uint8_t kSystemCommand = 3;
constexpr uint8_t kSlotCommand = 4;
constexpr uint8_t kI2CCommand = 8;
constexpr uint8_t kAnalogCommand = 30;
constexpr uint8_t kInfoCommand = 73;
constexpr uint8_t kStreamCommand = 93;
constexpr uint8_t kFactoryCommand = 94;

// Options of the analog entity.
namespace analog {
constexpr uint8_t Mode = 1;        // 8-bit, set/get
constexpr uint8_t Range = 2;       // 16-bit, set/get
constexpr uint8_t Reading = 3;     // 32-bit, get
constexpr uint8_t Gain = 4;        // 8-bit per channel (subindex), set/get
constexpr uint8_t Offset = 5;      // 16-bit per channel, set/get
constexpr uint8_t Calibration = 6; // 32-bit per channel, set/get
constexpr uint8_t Zero = 7;        // call
constexpr uint8_t Channels = 4;    // subindexes 0..3
} // namespace analog

struct DeviceConfig {
    uint8_t address = 4;
    uint32_t serialNumber = 0x1234ABCD;
    uint8_t model = 13;
    uint32_t version = 0x2F020A04; // 2.10.4 in the current layout
    uint32_t build = 4711;
    uint32_t hardwareVersion = 0x00030001;
    uint8_t router = 0; // address of the routing module; 0: this module's own
    std::string name = "virtual module";
    uint8_t analogEntities = 2;
    uint8_t slotStores = 2;
    uint8_t slotsPerStore = 4;
    uint16_t slotCapacity = 512;
    size_t factoryCapacity = 256;
    // Identifier words answered by system option 39 for subindex 0, 1, ... (a recovery
    // liveloader's); none: the module lacks the option, as running firmware does.
    std::vector<uint32_t> identifier;
};

// The I2C bus a device's I2C entity drives (the module network behind a routing module).
struct Bus {
    // Whether a module listens at the 8-bit bus address (even); the written bytes go to it.
    std::function<bool(uint8_t address, const std::vector<uint8_t>& bytes)> write;
    // Whether a module listens there; fills `bytes` with `count` bytes read from it.
    std::function<bool(uint8_t address, size_t count, std::vector<uint8_t>& bytes)> read;
};

class Device {
  public:
    using Packet = std::vector<uint8_t>;

    explicit Device(DeviceConfig config);
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    uint8_t address() const { return config_.address; }
    // The serial number it reports now (the upgrade loader may report the placeholder).
    uint32_t serialNumber() const { return serialNumber_.load(); }
    const DeviceConfig& config() const { return config_; }

    // The upgrade loader and flash of this module.
    UpgradeLoader& upgrade() { return upgrade_; }
    const UpgradeLoader& upgrade() const { return upgrade_; }
    // Takes the serial number, build and version the upgrade loader reports now into the
    // system entity and module information (after a restart).
    void syncIdentity();

    void handle(const Packet& request, std::vector<Packet>& replies);
    void setBus(Bus bus);
    // Called when the host tells the module to reset (system option 11, after the reply is
    // made), on the link's thread with the device's lock held: it must not call into the
    // device, only hand the work elsewhere. An empty function removes it.
    void setResetHook(std::function<void()> hook);

    // ---- Test switches ----
    // The module lacks the option (requests get aErrInvalidOption).
    void removeOption(uint8_t command, uint8_t option);
    // Requests to (command, option) answer with `error` (0 restores normal answers). For data
    // slots and factory data the option is the sub-code (slots 1-8; factory 0x10 write, 0x40
    // read, 0x20 close).
    void failOption(uint8_t command, uint8_t option, uint8_t error);

    // ---- State ----
    uint32_t value(uint8_t command, uint8_t index, uint8_t option, uint8_t subindex = 0) const;
    void setValue(uint8_t command, uint8_t index, uint8_t option, uint32_t value,
                  uint8_t subindex = 0);
    std::vector<uint8_t> bytes(uint8_t command, uint8_t index, uint8_t option) const;
    void setBytes(uint8_t command, uint8_t index, uint8_t option,
                  const std::vector<uint8_t>& bytes);
    uint32_t calls(uint8_t command, uint8_t index, uint8_t option) const;

    std::vector<uint8_t> slot(uint8_t store, uint8_t slot) const;
    void setSlot(uint8_t store, uint8_t slot, const std::vector<uint8_t>& bytes);
    std::vector<size_t> slotWriteChunks() const; // bytes per write request, in order
    std::vector<size_t> slotReadChunks() const;  // bytes per read reply, in order
    std::vector<uint8_t> factoryRecord(uint8_t type) const;
    void setFactoryRecord(uint8_t type, const std::vector<uint8_t>& bytes);
    std::vector<size_t> factoryPieces() const; // bytes per piece, both directions, in order
    void clearChunkRecords();

    // This device as a listener on a bus: bytes written to it, bytes read from it (the last
    // bytes written, then zeros).
    void busWrite(const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> busRead(size_t count) const;
    std::vector<uint8_t> i2cReceived() const; // bytes last written to this device over a bus
    uint8_t i2cSpeed() const;                 // speed code of the last I2C request
    bool pullup() const;

    // ---- Streams ----
    bool streaming() const;
    // Subscriptions as (command, option, index), 0xFF for any.
    std::set<uint32_t> subscriptions() const;
    // The sample packets of every subscribed value now, time-stamped `timestamp`.
    std::vector<Packet> samples(uint64_t timestamp) const;
    // The sample packets of every value it has, subscribed or not (a module that streams what
    // nobody asked for).
    std::vector<Packet> allSamples(uint64_t timestamp) const;
    // Microseconds since the device started (the samples' clock).
    uint64_t clock() const;

  private:
    enum class Kind : uint8_t { Call, U8, U16, U32, Bytes };
    struct Option {
        Kind kind = Kind::U8;
        bool get = false;
        bool set = false;
        uint8_t subindexes = 0; // 0: none
        size_t maxBytes = 0;
        std::vector<uint32_t> values, defaults;
        std::vector<uint8_t> bytes, defaultBytes;
        uint32_t calls = 0;
        std::vector<uint8_t> incoming; // a byte string being set
        uint8_t nextSequence = 0;
        bool receiving = false;
    };
    struct Entity {
        uint8_t group = 0;
        uint8_t subclasses = 0;
        std::map<uint8_t, Option> options;
    };
    struct SlotHandle {
        uint8_t store, slot;
        bool writing;
        size_t position;
    };
    struct FactoryTransfer {
        bool active = false;
        bool writing = false;
        uint8_t type = 0;
        size_t position = 0;
        std::vector<uint8_t> incoming;
    };
    using EntityKey = std::pair<uint8_t, uint8_t>; // command, index

    void _build();
    void _addAddressesAndReadings(std::map<uint8_t, Option>& options) const;
    void _addNamesAndVersions(std::map<uint8_t, Option>& options) const;
    static Entity _analogEntity(uint8_t index);
    static Option makeOption(Kind kind, bool get, bool set, uint32_t value = 0,
                             uint8_t subindexes = 0);
    static size_t width(Kind kind);
    void restoreDefaults(Entity& entity);

    // A UEI request (command, option byte, index, payload) as the handlers read it.
    struct UeiRequest {
        uint8_t command = 0, optionByte = 0, code = 0, index = 0, replyOption = 0;
        bool get = false, set = false;
        const uint8_t* payload = nullptr;
        size_t n = 0; // payload bytes
    };

    void _handleUEI(const Packet& request, std::vector<Packet>& replies);
    // The steps of _handleUEI, lock_ held: each adds its replies and returns 0, or returns the
    // error code the request is answered with.
    uint8_t _answerUEI(const UeiRequest& q, std::vector<Packet>& replies);
    uint8_t _answerGetBytes(const UeiRequest& q, const Option& o, std::vector<Packet>& replies);
    uint8_t _answerGetValue(const UeiRequest& q, Option& o, std::vector<Packet>& replies);
    uint8_t _answerCall(const UeiRequest& q, Entity& entity, Option& o,
                        std::vector<Packet>& replies);
    uint8_t _answerSetBytes(const UeiRequest& q, Option& o, std::vector<Packet>& replies);
    uint8_t _answerSetValue(const UeiRequest& q, Option& o, std::vector<Packet>& replies);
    void _handleInfo(const Packet& request, std::vector<Packet>& replies);
    // _handleInfo's answer, lock_ held: 0, or the error code of the answer.
    uint8_t _answerInfo(const Packet& r, uint8_t sub, std::vector<Packet>& replies);
    uint8_t _entityCount(uint8_t command) const; // lock_ held
    void handleI2C(const Packet& request, std::vector<Packet>& replies);
    void _handleSlot(const Packet& request, std::vector<Packet>& replies);
    // The steps of _handleSlot, lock_ held, each returning 0 or the error code of the answer.
    uint8_t _answerSlot(const Packet& r, const Packet& keys, std::vector<Packet>& replies);
    uint8_t _openSlot(uint8_t store, uint8_t slot, bool writing, std::vector<uint8_t>& data,
                      const Packet& keys, std::vector<Packet>& replies);
    uint8_t _readSlot(SlotHandle& h, Packet& reply, std::vector<Packet>& replies);
    uint8_t _writeSlot(SlotHandle& h, const Packet& r, Packet& reply, std::vector<Packet>& replies);
    void _handleFactory(const Packet& request, std::vector<Packet>& replies);
    // The steps of _handleFactory, lock_ held, likewise; `type` is the record type the answer
    // names.
    uint8_t _closeFactory(const Packet& r, uint8_t& type, std::vector<Packet>& replies);
    uint8_t _takeFactoryPiece(const Packet& r, uint8_t& type, std::vector<Packet>& replies);
    uint8_t _writeFactoryPiece(const Packet& r, std::vector<Packet>& replies);
    uint8_t _readFactoryPiece(std::vector<Packet>& replies);
    void _handleStream(const Packet& request, std::vector<Packet>& replies);
    // _handleStream's answer, lock_ held: 0, or the error code of the answer.
    uint8_t _answerStream(const Packet& r, std::vector<Packet>& replies);
    std::vector<Packet> _makeSamples(uint64_t timestamp, bool all) const;
    // lock_ held: whether a subscription covers the value; the sample packet of one subindex.
    bool subscribed(uint8_t command, uint8_t option, uint8_t index) const;
    static Packet _samplePacket(uint8_t command, uint8_t code, uint8_t index, const Option& o,
                                size_t sub, uint64_t timestamp);
    void systemSideEffects(uint8_t option, Entity& entity);
    void refresh(uint8_t command, uint8_t option, Option& o);
    uint8_t hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) const;
    uint8_t failure(uint8_t command, uint8_t option) const;
    std::vector<uint8_t>* slotData(uint8_t store, uint8_t slot);

    const DeviceConfig config_;
    const std::chrono::steady_clock::time_point start_;
    std::atomic<uint32_t> serialNumber_;
    uint32_t build_; // under lock_
    UpgradeLoader upgrade_;
    mutable std::mutex lock_;
    Bus bus_;
    std::map<EntityKey, Entity> entities_;
    std::map<std::pair<uint8_t, uint8_t>, uint8_t> failures_;
    std::map<std::pair<uint8_t, uint8_t>, std::vector<uint8_t>> slots_;
    std::map<uint8_t, SlotHandle> handles_;
    std::vector<size_t> slotWriteChunks_, slotReadChunks_;
    std::map<uint8_t, std::vector<uint8_t>> factory_;
    FactoryTransfer factoryTransfer_;
    uint8_t lastFactoryType_ = 0;
    std::vector<size_t> factoryPieces_;
    std::vector<uint8_t> i2cReceived_;
    uint8_t i2cSpeed_ = 0;
    bool pullup_ = false;
    std::set<uint32_t> subscriptions_;
    std::function<void()> resetHook_;
};

} // namespace vmod

#endif
