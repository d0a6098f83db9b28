// Device: data slots (command 4) and factory data (command 94).
//
// Slots: 4, sub-code, then store and slot (1 capacity, 2 size, 3 open to read, 4 open to write)
// or a handle (6 read up to 25 bytes, 7 write up to 25 bytes, answered with their 8-bit sum,
// 8 close). Replies repeat the request's keys; errors set bit 7 of the sub-code and carry the
// code after the keys.
//
// Factory data: 94, type (low four bits) with 0x40 on the first packet of a transfer and 0x10
// on writes, then up to 26 bytes; reads answer with the next piece, a piece shorter than 26
// bytes ends the record. 94, 0x20, total high, total low closes the transfer. Replies: 94, type
// (| 0x80 and the code for errors), then the piece or, for the close, a status byte.
#include "Device.h"

#include <algorithm>

namespace vmod {

namespace {

// Sub-codes 1 to 4 address a store and a slot. Sub-codes 6 to 8 address one of the handles
// numbered 1 to kMaxHandles.
constexpr uint8_t kErrorFlag = 0x80;
constexpr size_t kSlotChunk = 25;
constexpr uint8_t kMaxHandles = 4;

// Factory option bits: 0x40 marks the first piece of a transfer and 0x10 marks a write. Option
// byte 0x20 on its own is the close.
constexpr uint8_t kFactoryFirst = 0x40;
constexpr uint8_t kFactoryWrite = 0x10;
constexpr uint8_t kFactoryClose = 0x20;
constexpr uint8_t kFactoryTypeMask = 0x0F;
constexpr size_t kFactoryPiece = 26;

} // namespace

// Returns null outside the configured stores and slots. Any slot inside them is created empty in
// slots_ on first access, even by a capacity or size query.
std::vector<uint8_t>* Device::slotData(uint8_t store, uint8_t slot) {
    if (store >= config_.slotStores || slot >= config_.slotsPerStore)
        return nullptr;
    return &slots_[{store, slot}];
}

// Packets too short to hold their keys get no reply.
void Device::_handleSlot(const Packet& r, std::vector<Packet>& replies) {
    std::lock_guard<std::mutex> hold(lock_);
    if (r.size() < 3)
        return;
    const uint8_t sub = r[1];
    const bool bySlot = sub >= 1 && sub <= 4;
    if (bySlot && r.size() < 4)
        return;
    // Every reply starts with the request's keys: command, sub-code, store and slot or handle.
    Packet keys(r.begin(), r.begin() + (bySlot ? 4 : 3));
    const uint8_t e = _answerSlot(r, keys, replies);
    if (e != 0) {
        // An error reply is the keys with bit 7 of the sub-code set, followed by the code.
        keys[1] = static_cast<uint8_t>(sub | kErrorFlag);
        keys.push_back(e);
        replies.push_back(keys);
    }
}

uint8_t Device::_answerSlot(const Packet& r, const Packet& keys, std::vector<Packet>& replies) {
    const uint8_t sub = r[1];
    if (uint8_t f = failure(kSlotCommand, sub))
        return f;
    if (sub >= 1 && sub <= 4) {
        std::vector<uint8_t>* data = slotData(r[2], r[3]);
        if (!data)
            return err::IndexRange;
        // Capacity comes from the configuration and size from the slot, both as 16 bits with the
        // high byte first, so 300 gives 0x01, 0x2C.
        if (sub <= 2) {
            const uint16_t v =
                sub == 1 ? config_.slotCapacity : static_cast<uint16_t>(data->size());
            Packet p = keys;
            p.push_back(static_cast<uint8_t>(v >> 8));
            p.push_back(static_cast<uint8_t>(v));
            replies.push_back(p);
            return 0;
        }
        return _openSlot(r[2], r[3], sub == 4, *data, keys, replies);
    }
    auto open = handles_.find(r[2]);
    // Every other sub-code, including 0 and 5, needs an open handle in byte 2; otherwise it fails
    // with Param.
    if (sub < 6 || sub > 8 || open == handles_.end())
        return err::Param;
    Packet p = keys;
    if (sub == 6)
        return _readSlot(open->second, p, replies);
    if (sub == 7)
        return _writeSlot(open->second, r, p, replies);
    // Closing frees the handle number for the next open and replies with status 0.
    handles_.erase(open);
    p.push_back(0);
    replies.push_back(p);
    return 0;
}

uint8_t Device::_openSlot(uint8_t store, uint8_t slot, bool writing, std::vector<uint8_t>& data,
                          const Packet& keys, std::vector<Packet>& replies) {
    // A slot can be open on only one handle at a time, whether for reading or for writing.
    for (const auto& [h, open] : handles_) {
        if (open.store == store && open.slot == slot)
            return err::Busy;
    }
    uint8_t handle = 1;
    // Takes the lowest free handle number, so a fifth open while four are held fails with Busy.
    while (handle <= kMaxHandles && handles_.count(handle))
        handle++;
    if (handle > kMaxHandles)
        return err::Busy;
    // Opening for write empties the slot at once, so closing without writing leaves it empty.
    if (writing)
        data.clear();
    handles_[handle] = SlotHandle{store, slot, writing, 0};
    Packet p = keys;
    p.push_back(handle);
    replies.push_back(p);
    return 0;
}

uint8_t Device::_readSlot(SlotHandle& h, Packet& p, std::vector<Packet>& replies) {
    const std::vector<uint8_t>& data = *slotData(h.store, h.slot);
    if (h.writing)
        return err::Mode;
    if (h.position >= data.size())
        return err::EndOfFile;
    // Reads move through the slot in pieces of up to 25 bytes: a 60-byte slot gives 25, 25 and 10,
    // and then EndOfFile.
    size_t take = std::min(kSlotChunk, data.size() - h.position);
    p.insert(p.end(), data.begin() + h.position, data.begin() + h.position + take);
    h.position += take;
    // Each piece size is recorded so that slotReadChunks() can report how a transfer was split.
    slotReadChunks_.push_back(take);
    replies.push_back(p);
    return 0;
}

uint8_t Device::_writeSlot(SlotHandle& h, const Packet& r, Packet& p,
                           std::vector<Packet>& replies) {
    std::vector<uint8_t>& data = *slotData(h.store, h.slot);
    if (!h.writing)
        return err::Mode;
    // The data is everything after command, sub-code and handle, and it may be at most 25 bytes.
    const size_t n = r.size() - 3;
    if (n > kSlotChunk)
        return err::Size;
    // A write that would go past slotCapacity is refused whole, and nothing is appended.
    if (data.size() + n > config_.slotCapacity)
        return err::Overrun;
    uint8_t sum = 0;
    for (size_t i = 3; i < r.size(); i++) {
        data.push_back(r[i]);
        // The sum wraps at 8 bits, so the bytes 0xFF, 0x02 give 0x01.
        sum = static_cast<uint8_t>(sum + r[i]);
    }
    slotWriteChunks_.push_back(n);
    p.push_back(sum);
    replies.push_back(p);
    return 0;
}

void Device::_handleFactory(const Packet& r, std::vector<Packet>& replies) {
    std::lock_guard<std::mutex> hold(lock_);
    if (r.size() < 2)
        return;
    uint8_t type = 0;
    // Only an option byte of exactly 0x20 is a close; every other value is treated as a piece.
    // Both paths fill in type for the error reply.
    const uint8_t e = r[1] == kFactoryClose ? _closeFactory(r, type, replies)
                                            : _takeFactoryPiece(r, type, replies);
    if (e != 0)
        replies.push_back(
            {kFactoryCommand, static_cast<uint8_t>((type & kFactoryTypeMask) | kErrorFlag), e});
}

uint8_t Device::_closeFactory(const Packet& r, uint8_t& type, std::vector<Packet>& replies) {
    FactoryTransfer& t = factoryTransfer_;
    // With no transfer active, an error is reported under the last type any piece named.
    type = t.active ? t.type : lastFactoryType_;
    if (uint8_t f = failure(kFactoryCommand, kFactoryClose)) {
        t.active = false;
        return f;
    }
    // A bad length on an active transfer returns NotReady and leaves the transfer open.
    if (!t.active || r.size() != 4)
        return err::NotReady;
    // The total is 16 bits, high byte first. A 30-byte write is closed with 94, 0x20, 0x00, 0x1E.
    const size_t total = (static_cast<size_t>(r[2]) << 8) | r[3];
    // The transfer ends here, so a wrong total also ends it.
    t.active = false;
    if (t.writing) {
        if (total != t.incoming.size())
            return err::Size;
        // A written record is stored only when its total matches; until then it exists only in
        // incoming.
        factory_[type] = t.incoming;
    } else if (total != t.position) {
        return err::Size;
    }
    replies.push_back({kFactoryCommand, type, 0});
    return 0;
}

uint8_t Device::_takeFactoryPiece(const Packet& r, uint8_t& type, std::vector<Packet>& replies) {
    FactoryTransfer& t = factoryTransfer_;
    type = r[1] & kFactoryTypeMask;
    // The low four bits select the record type, so 0x53 is the first write piece of type 3.
    const bool first = r[1] & kFactoryFirst, writing = r[1] & kFactoryWrite;
    // This is kept even when the piece fails, so a later close error can name the type.
    lastFactoryType_ = type;
    // Failures are keyed by direction, writes under kFactoryWrite and reads under kFactoryFirst,
    // whether or not the piece is the first.
    if (uint8_t f = failure(kFactoryCommand, writing ? kFactoryWrite : kFactoryFirst)) {
        t.active = false;
        return f;
    }
    // A first piece always starts a fresh transfer and replaces any active one. A later piece must
    // match the active transfer's direction and type.
    if (first) {
        t = FactoryTransfer{};
        t.active = true;
        t.writing = writing;
        t.type = type;
    } else if (!t.active || t.writing != writing || t.type != type) {
        return err::NotReady;
    }
    return writing ? _writeFactoryPiece(r, replies) : _readFactoryPiece(replies);
}

uint8_t Device::_writeFactoryPiece(const Packet& r, std::vector<Packet>& replies) {
    FactoryTransfer& t = factoryTransfer_;
    const size_t n = r.size() - 2;
    // An oversized piece or a total past factoryCapacity aborts the whole transfer.
    if (n > kFactoryPiece || t.incoming.size() + n > config_.factoryCapacity) {
        t.active = false;
        return err::Overrun;
    }
    t.incoming.insert(t.incoming.end(), r.begin() + 2, r.end());
    factoryPieces_.push_back(n);
    // A write piece is acknowledged with only the command and the type.
    replies.push_back({kFactoryCommand, t.type});
    return 0;
}

uint8_t Device::_readFactoryPiece(std::vector<Packet>& replies) {
    FactoryTransfer& t = factoryTransfer_;
    auto record = factory_.find(t.type);
    if (record == factory_.end()) {
        t.active = false;
        return err::NotFound;
    }
    const std::vector<uint8_t>& data = record->second;
    // The position is clamped so that reading past the end sends an empty piece. A 30-byte record
    // is read as 26 and then 4, while a 26-byte record needs a second, empty piece to end it.
    const size_t take = std::min(kFactoryPiece, data.size() - std::min(t.position, data.size()));
    Packet p{kFactoryCommand, t.type};
    p.insert(p.end(), data.begin() + t.position, data.begin() + t.position + take);
    t.position += take;
    factoryPieces_.push_back(take);
    replies.push_back(p);
    return 0;
}

std::vector<uint8_t> Device::slot(uint8_t store, uint8_t slot) const {
    std::lock_guard<std::mutex> hold(lock_);
    auto s = slots_.find({store, slot});
    // Uses find, so unlike slotData this never creates a slot; a slot never touched reads as
    // empty.
    return s == slots_.end() ? std::vector<uint8_t>{} : s->second;
}

void Device::setSlot(uint8_t store, uint8_t slot, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    // Out-of-range slots are ignored, and slotCapacity is not checked.
    if (std::vector<uint8_t>* data = slotData(store, slot))
        *data = bytes;
}

std::vector<size_t> Device::slotWriteChunks() const {
    std::lock_guard<std::mutex> hold(lock_);
    return slotWriteChunks_;
}

std::vector<size_t> Device::slotReadChunks() const {
    std::lock_guard<std::mutex> hold(lock_);
    return slotReadChunks_;
}

std::vector<uint8_t> Device::factoryRecord(uint8_t type) const {
    std::lock_guard<std::mutex> hold(lock_);
    // The type is masked as on the wire, so 0x13 and 0x03 name the same record.
    auto f = factory_.find(type & kFactoryTypeMask);
    return f == factory_.end() ? std::vector<uint8_t>{} : f->second;
}

void Device::setFactoryRecord(uint8_t type, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    factory_[type & kFactoryTypeMask] = bytes;
}

std::vector<size_t> Device::factoryPieces() const {
    std::lock_guard<std::mutex> hold(lock_);
    return factoryPieces_;
}

// Clears only the recorded piece sizes and leaves slot and factory data untouched.
void Device::clearChunkRecords() {
    std::lock_guard<std::mutex> hold(lock_);
    slotWriteChunks_.clear();
    slotReadChunks_.clear();
    factoryPieces_.clear();
}

} // namespace vmod
