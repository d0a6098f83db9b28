// Device: construction, dispatch, module information, I2C, echo and the state accessors. The
// entity values are in DeviceEntities.cpp, slots and factory data in DeviceStorage.cpp, streams
// in DeviceStreams.cpp.
#include "Device.h"

#include <algorithm>

namespace vmod {

namespace {

// The echo command's code: handle() answers it with the request itself, unchanged.
constexpr uint8_t kEcho = 23;
// Caps the length byte of a read or write request; a request with more is answered with a Size
// status.
constexpr uint8_t kI2CMaxTransfer = 23;  // bytes per I2C transfer (28 minus the header)
constexpr uint8_t kI2CPullupAddress = 1; // the "address" of the pull-up switch
// Set in the I2C reply's status byte, ORed with an err:: code, so 0 means success and, for
// example, 0x80 | 26 reports IndexRange.
constexpr uint8_t kI2CStatusError = 0x80;

// Appends v most significant byte first: 4711 (0x00001267) becomes 00 00 12 67.
void putInt(std::vector<uint8_t>& p, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        p.push_back(static_cast<uint8_t>(v >> shift));
}

} // namespace

// The initialisers read config_ after it is moved in, which is sound because config_ is declared
// first; _build() then fills entities_ from the configuration.
Device::Device(DeviceConfig config)
    : config_(std::move(config)), start_(std::chrono::steady_clock::now()),
      serialNumber_(config_.serialNumber), build_(config_.build),
      upgrade_(config_.serialNumber, Firmware{config_.build, config_.version}) {
    _build();
}

// The upgrade loader is read before lock_ is taken, and serialNumber_ is atomic, so only build_
// and the system entity need the lock.
void Device::syncIdentity() {
    const uint32_t serial = upgrade_.serialNumber();
    const Firmware running = upgrade_.firmware();
    serialNumber_ = serial;
    std::lock_guard<std::mutex> hold(lock_);
    build_ = running.build;
    // System options 9, 7 and 43 hold the serial number, version and build; each becomes a single
    // value.
    auto& sys = entities_[{kSystemCommand, 0}].options;
    for (auto [option, value] :
         {std::pair<uint8_t, uint32_t>{9, serial}, {7, running.version}, {43, running.build}}) {
        sys[option].values.assign(1, value);
        sys[option].defaults = sys[option].values; // a factory reset keeps the identity
    }
}

void Device::setBus(Bus bus) {
    std::lock_guard<std::mutex> hold(lock_);
    bus_ = std::move(bus);
}

// An empty packet gets no reply at all; any first byte not listed below is treated as a UEI
// command.
void Device::handle(const Packet& request, std::vector<Packet>& replies) {
    if (request.empty())
        return;
    switch (request[0]) {
    case kEcho:
        replies.push_back(request);
        return;
    case kInfoCommand:
        _handleInfo(request, replies);
        return;
    case kI2CCommand:
        handleI2C(request, replies);
        return;
    case kSlotCommand:
        _handleSlot(request, replies);
        return;
    case kFactoryCommand:
        _handleFactory(request, replies);
        return;
    case kStreamCommand:
        _handleStream(request, replies);
        return;
    default:
        _handleUEI(request, replies);
        return;
    }
}

// ---- Module information (73) ------------------------------------------------------------

uint8_t Device::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) const {
    // Only flags 0 (presence), 0x40 (gettable) and 0x80 (settable) are understood. Callers hold
    // lock_.
    if (flags != 0 && flags != 0x40 && flags != 0x80)
        return err::Param;
    auto e = entities_.find({command, index});
    // A missing (command, index) is IndexRange when the command has some other index, and
    // InvalidEntity when no entity has that command.
    if (e == entities_.end()) {
        for (const auto& [key, entity] : entities_) {
            if (key.first == command)
                return err::IndexRange;
        }
        return err::InvalidEntity;
    }
    auto o = e->second.options.find(option);
    if (o == e->second.options.end())
        return err::InvalidOption;
    if ((flags == 0x40 && !o->second.get) || (flags == 0x80 && !o->second.set))
        return err::InvalidOption;
    return err::None;
}

// A request holding only the command byte reads as sub-code 0, which kSizes lacks, so it is
// answered with InvalidOption.
void Device::_handleInfo(const Packet& r, std::vector<Packet>& replies) {
    std::lock_guard<std::mutex> hold(lock_);
    const uint8_t sub = r.size() > 1 ? r[1] : 0;
    const uint8_t e = _answerInfo(r, sub, replies);
    if (e != 0)
        replies.push_back({kInfoCommand, static_cast<uint8_t>(sub | 0x80), e});
}

// The size each sub-code's request has, with the answer it gets.
uint8_t Device::_answerInfo(const Packet& r, uint8_t sub, std::vector<Packet>& replies) {
    // An injected failure wins over every size and sub-code check.
    if (uint8_t f = failure(kInfoCommand, sub))
        return f;
    // Whole request lengths: 73 0xFF for the build; 73 1 command option index flags; 73 4 command;
    // 73 5|6 command index.
    static const std::pair<uint8_t, size_t> kSizes[] = {{0xFF, 2}, {1, 6}, {4, 3}, {5, 4}, {6, 4}};
    const auto size = std::find_if(std::begin(kSizes), std::end(kSizes),
                                   [&](const auto& entry) { return entry.first == sub; });
    if (size == std::end(kSizes))
        return err::InvalidOption;
    if (r.size() != size->second)
        return err::Size;
    if (sub == 0xFF) {
        Packet p{kInfoCommand, 0xFF};
        putInt(p, build_);
        replies.push_back(p);
    } else if (sub == 1) {
        // The presence result goes into the normal reply, so an absent UEI is not an error reply
        // but a reply whose last byte is the err:: code.
        replies.push_back({kInfoCommand, 1, r[2], r[3], r[4], hasUEI(r[2], r[3], r[4], r[5])});
    } else if (sub == 4) {
        replies.push_back({kInfoCommand, 4, r[2], _entityCount(r[2])});
    } else {
        // Sub-code 5 asks for subclasses, 6 for the group; an unknown entity answers 0 rather than
        // an error.
        auto e = entities_.find({r[2], r[3]});
        uint8_t v = 0;
        if (e != entities_.end())
            v = sub == 5 ? e->second.subclasses : e->second.group;
        replies.push_back({kInfoCommand, sub, r[2], r[3], v});
    }
    return 0;
}

uint8_t Device::_entityCount(uint8_t command) const {
    uint8_t count = 0;
    for (const auto& [key, entity] : entities_)
        count = static_cast<uint8_t>(count + (key.first == command));
    return count;
}

// ---- I2C (8) ----------------------------------------------------------------------------
// Request: 8, index, address, length, speed, data. Reply: 8, index, address, count read,
// status, data read. The pull-up switch: 8, index, 1, on -> 8, index, 1, on, status.

void Device::handleI2C(const Packet& r, std::vector<Packet>& replies) {
    // Validation runs under lock_, then the bus is copied and the lock released before it is
    // driven, because the listener's busWrite/busRead take their own device's lock.
    Bus bus;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Fewer than four bytes leave no index, address and length to echo, so no reply is made.
        if (r.size() < 4)
            return; // too short to answer in kind
        const uint8_t index = r[1], address = r[2];
        auto reply = [&](uint8_t count, uint8_t status) {
            replies.push_back({kI2CCommand, index, address, count, status});
        };
        // Injected failures for I2C are keyed by option 0.
        if (uint8_t f = failure(kI2CCommand, 0)) {
            reply(0, static_cast<uint8_t>(kI2CStatusError | f));
            return;
        }
        if (index != 0) {
            reply(0, kI2CStatusError | err::IndexRange);
            return;
        }
        // The pull-up request needs only four bytes; its reply echoes the on byte in the count
        // field.
        if (address == kI2CPullupAddress) {
            pullup_ = r[3] != 0;
            reply(r[3], 0);
            return;
        }
        if (r.size() < 5) {
            reply(0, kI2CStatusError | err::Size);
            return;
        }
        const uint8_t length = r[3];
        i2cSpeed_ = r[4];
        const bool read = (address & 1) != 0;
        // A write must carry exactly its length in data: length 3 needs 5 + 3 = 8 bytes. A read
        // needs only the five header bytes.
        if (length > kI2CMaxTransfer || (!read && r.size() != 5u + length)) {
            reply(0, kI2CStatusError | err::Size);
            return;
        }
        bus = bus_;
    }
    // The bus is driven without this device's lock: the listener is another device.
    const uint8_t index = r[1], address = r[2], length = r[3];
    std::vector<uint8_t> bytes;
    bool acknowledged = false;
    // A set low bit means read; the listener is looked up at the even address.
    if (address & 1) {
        if (bus.read)
            acknowledged = bus.read(static_cast<uint8_t>(address & 0xFE), length, bytes);
    } else {
        if (bus.write)
            acknowledged = bus.write(address, std::vector<uint8_t>(r.begin() + 5, r.end()));
    }
    // No bus function installed, or no module at the address, both answer NotFound with count 0.
    if (!acknowledged) {
        replies.push_back({kI2CCommand, index, address, 0, kI2CStatusError | err::NotFound});
        return;
    }
    // A read reply carries exactly `length` bytes, whatever the listener filled; a write reply
    // carries none.
    bytes.resize(address & 1 ? length : 0);
    Packet p{kI2CCommand, index, address, static_cast<uint8_t>(bytes.size()), 0};
    p.insert(p.end(), bytes.begin(), bytes.end());
    replies.push_back(p);
}

void Device::busWrite(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    i2cReceived_ = bytes;
}

// The last written bytes, cut to count or padded with zeros: after writing 01 02, a read of 4
// gives 01 02 00 00.
std::vector<uint8_t> Device::busRead(size_t count) const {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<uint8_t> bytes = i2cReceived_;
    bytes.resize(count, 0);
    return bytes;
}

std::vector<uint8_t> Device::i2cReceived() const {
    std::lock_guard<std::mutex> hold(lock_);
    return i2cReceived_;
}

uint8_t Device::i2cSpeed() const {
    std::lock_guard<std::mutex> hold(lock_);
    return i2cSpeed_;
}

bool Device::pullup() const {
    std::lock_guard<std::mutex> hold(lock_);
    return pullup_;
}

// ---- Switches and state -------------------------------------------------------------------

void Device::removeOption(uint8_t command, uint8_t option) {
    // Removes the option from every index of the command, so each analog entity loses it together.
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& [key, entity] : entities_) {
        if (key.first == command)
            entity.options.erase(option);
    }
}

// Error 0 removes the entry, so requests are answered normally again.
void Device::failOption(uint8_t command, uint8_t option, uint8_t error) {
    std::lock_guard<std::mutex> hold(lock_);
    if (error == 0)
        failures_.erase({command, option});
    else
        failures_[{command, option}] = error;
}

// Does not lock; its callers hold lock_.
uint8_t Device::failure(uint8_t command, uint8_t option) const {
    auto f = failures_.find({command, option});
    return f == failures_.end() ? 0 : f->second;
}

// An absent entity, option or subindex reads as 0, the same as a stored zero.
uint32_t Device::value(uint8_t command, uint8_t index, uint8_t option, uint8_t subindex) const {
    std::lock_guard<std::mutex> hold(lock_);
    auto e = entities_.find({command, index});
    if (e == entities_.end())
        return 0;
    auto o = e->second.options.find(option);
    if (o == e->second.options.end() || subindex >= o->second.values.size())
        return 0;
    return o->second.values[subindex];
}

// A missing entity, option or subindex is ignored without notice; values only, defaults are left
// as they are.
void Device::setValue(uint8_t command, uint8_t index, uint8_t option, uint32_t value,
                      uint8_t subindex) {
    std::lock_guard<std::mutex> hold(lock_);
    auto e = entities_.find({command, index});
    if (e == entities_.end())
        return;
    auto o = e->second.options.find(option);
    if (o != e->second.options.end() && subindex < o->second.values.size())
        o->second.values[subindex] = value;
}

std::vector<uint8_t> Device::bytes(uint8_t command, uint8_t index, uint8_t option) const {
    std::lock_guard<std::mutex> hold(lock_);
    auto e = entities_.find({command, index});
    if (e == entities_.end())
        return {};
    auto o = e->second.options.find(option);
    // Returns a copy taken under the lock, so it stays valid after later changes.
    return o == e->second.options.end() ? std::vector<uint8_t>{} : o->second.bytes;
}

void Device::setBytes(uint8_t command, uint8_t index, uint8_t option,
                      const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    auto e = entities_.find({command, index});
    if (e == entities_.end())
        return;
    auto o = e->second.options.find(option);
    if (o != e->second.options.end())
        o->second.bytes = bytes;
}

uint32_t Device::calls(uint8_t command, uint8_t index, uint8_t option) const {
    std::lock_guard<std::mutex> hold(lock_);
    auto e = entities_.find({command, index});
    if (e == entities_.end())
        return 0;
    auto o = e->second.options.find(option);
    return o == e->second.options.end() ? 0 : o->second.calls;
}

} // namespace vmod
