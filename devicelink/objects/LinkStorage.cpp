// Link: data slots (command 4) and factory data (command 94).
//
// Slot requests carry a sub-code after the command; replies repeat it (bit 7 set for an error)
// and the keys of the request: store and slot for sub-codes 1 to 4, the handle for 6 to 8.
// The error code follows the keys. The module address of a reply is not compared.
#include "Link.h"

#include "LinkImpl.h"
#include "aByteOrder.h"
#include "aScope.h"

#include <algorithm>
#include <cstring>

namespace Olvarin {
namespace Korvel {

namespace {

// Sub-codes of command 4. Codes 1 to 4 carry store and slot as their keys, and 6 to 8 carry the
// handle; sSlotExchange picks the key count by comparing against kSlotOpenWrite.
constexpr uint8_t kSlotCapacity = 1;
constexpr uint8_t kSlotSize = 2;
constexpr uint8_t kSlotOpenRead = 3;
constexpr uint8_t kSlotOpenWrite = 4;
constexpr uint8_t kSlotRead = 6;
constexpr uint8_t kSlotWrite = 7;
constexpr uint8_t kSlotClose = 8;
// Bit 7 of the echoed sub-code marks an error reply; it is masked off when the reply is matched.
constexpr uint8_t kReplyError = 0x80;
constexpr size_t kSlotChunk = 25; // bytes per write request (28 - command, sub-code, handle)
// Opening a slot gets three times the usual reply wait.
constexpr uint32_t kSlotOpenWaitMs = 3000;

// The factory request byte: the low nibble is the type (0 to 15), 0x10 marks a write, 0x20 the
// close, and 0x40 the first packet of a transfer.
constexpr uint8_t kFactoryTypeMask = 0x0F;
constexpr uint8_t kFactoryFirst = 0x40;
constexpr uint8_t kFactoryWrite = 0x10;
constexpr uint8_t kFactoryClose = 0x20;
constexpr size_t kFactoryPiece = 26;      // bytes per packet (28 - command, type)
// A 60-byte read comes as pieces of 26, 26 and 8, in replies of 28, 28 and 10 bytes; the 10-byte
// one ends the read.
constexpr uint8_t kFactoryFullReply = 28; // a full piece: more follow

// The reply a slot request waits for: the sub-code and the 1 or 2 keys echoed at data[2].
struct sSlotReply {
    uint8_t sub;
    uint8_t keys[2];
    uint8_t keyCount;
};

uint8_t sSlotFilter(const aPacket* p, void* ref) {
    auto* r = static_cast<const sSlotReply*>(ref);
    // 2 + keyCount bytes make every compared byte readable; the masked comparison lets error
    // replies match their request too.
    if (p->dataSize < 2u + r->keyCount || p->data[0] != cmdSLOT ||
        (p->data[1] & ~kReplyError) != r->sub)
        return 0;
    for (uint8_t i = 0; i < r->keyCount; ++i) {
        if (p->data[2 + i] != r->keys[i])
            return 0;
    }
    return 1;
}

struct sFactoryReply {
    uint8_t type;
};

// Any factory reply whose type nibble, with the error bit masked, equals the requested type.
uint8_t sFactoryFilter(const aPacket* p, void* ref) {
    auto* r = static_cast<const sFactoryReply*>(ref);
    if (p->dataSize < 1 || p->data[0] != cmdFACTORY)
        return 0;
    // A bare command byte cannot name its type but is a (malformed) factory reply all the same.
    return p->dataSize == 1 || (p->data[1] & ~kReplyError) == r->type ? 1 : 0;
}

// One slot exchange: sends the request (after the command byte) and takes the reply into
// `reply`. aErrTimeout when none came.
aErr sSlotExchange(Link& link, aLinkRef id, uint8_t address, const uint8_t* request, uint8_t length,
                   uint32_t waitMs, aOwnedPacket* reply) {
    // The reply is emptied first, so a failed exchange leaves no packet from an earlier call.
    reply->reset();
    // sendPacket makes the connection and address checks, so aErrConnection and aErrPacket come
    // from here.
    aErr e = link.sendPacket(address, cmdSLOT, length, request);
    if (e != aErrNone)
        return e;
    // The match is built from the request itself: for a write {7, h, …} it is sub-code 7 with the
    // single key h; for an open {4, store, slot} it is sub-code 4 with both keys.
    sSlotReply match{request[0],
                     {request[1], length > 2 ? request[2] : uint8_t(0)},
                     static_cast<uint8_t>(request[0] <= kSlotOpenWrite ? 2 : 1)};
    reply->reset(aLink_AwaitFirst(id, sSlotFilter, &match, waitMs));
    return *reply ? aErrNone : aErrTimeout;
}

// For slot replies sSlotFilter guarantees that data[1] exists.
bool sIsError(const aPacket* p) { return (p->data[1] & kReplyError) != 0; }

// The code of an error reply: the byte after the echoed keys.
aErr sErrorCode(const aPacket* p, uint8_t keyCount) {
    // With two keys the code sits at data[4]: {4, 0x81, store, slot, code}. A reply without it
    // gives aErrUnknown.
    const uint8_t at = 2 + keyCount;
    return p->dataSize > at ? static_cast<aErr>(p->data[at]) : aErrUnknown;
}

// Reads the 16-bit capacity or size of a slot.
aErr sSlotValue(Link& link, aLinkRef id, uint8_t address, uint8_t sub, uint8_t store, uint8_t slot,
                size_t* value) {
    const uint8_t request[3] = {sub, store, slot};
    aOwnedPacket reply;
    aErr e = sSlotExchange(link, id, address, request, 3, kLinkReplyWaitMs, &reply);
    if (e != aErrNone)
        return e;
    // A good reply is exactly 6 bytes: command, sub-code, store, slot and the 16-bit value read
    // from data[4]. Any other length gives aErrUnknown.
    if (sIsError(reply.get()))
        e = sErrorCode(reply.get(), 2);
    else if (reply->dataSize != 6)
        e = aErrUnknown;
    else
        *value = aUEI_RetrieveShort(&reply->data[4]);
    return e;
}

// Opens a slot; aErrMedia when it cannot be opened (no reply, an error, a short reply).
aErr sSlotOpen(Link& link, aLinkRef id, uint8_t address, uint8_t sub, uint8_t store, uint8_t slot,
               uint8_t* handle) {
    const uint8_t request[3] = {sub, store, slot};
    aOwnedPacket reply;
    aErr e = sSlotExchange(link, id, address, request, 3, kSlotOpenWaitMs, &reply);
    // Connection and address errors pass through; a timeout or any other failure becomes
    // aErrMedia.
    if (e == aErrConnection || e == aErrPacket)
        return e;
    if (e != aErrNone)
        return aErrMedia;
    e = !sIsError(reply.get()) && reply->dataSize >= 5 ? aErrNone : aErrMedia;
    // The handle follows command, sub-code, store and slot.
    if (e == aErrNone)
        *handle = reply->data[4];
    return e;
}

// Closes a slot. No reply counts as closed; a reply of another length than 4 is aErrIO.
aErr sSlotClose(Link& link, aLinkRef id, uint8_t address, uint8_t handle) {
    const uint8_t request[2] = {kSlotClose, handle};
    aOwnedPacket reply;
    aErr e = sSlotExchange(link, id, address, request, 2, kLinkReplyWaitMs, &reply);
    // No reply to the close counts as closed.
    if (e == aErrTimeout)
        return aErrNone;
    if (e != aErrNone)
        return e;
    if (sIsError(reply.get()))
        e = sErrorCode(reply.get(), 1);
    else if (reply->dataSize != 4)
        e = aErrIO;
    return e;
}

// The closing request of a factory-data transfer.
aErr sFactoryClose(Link& link, aLinkRef id, uint8_t address, uint8_t type, size_t total) {
    // The close byte is followed by the total as big-endian 16 bits; setFactoryData caps the
    // length at 0xFFFF so it fits.
    uint8_t request[3] = {kFactoryClose};
    aByteOrder_PutBE16(request + 1, static_cast<uint16_t>(total));
    aErr e = link.sendPacket(address, cmdFACTORY, 3, request);
    if (e != aErrNone)
        return e;
    sFactoryReply match{type};
    aOwnedPacket reply(aLink_AwaitFirst(id, sFactoryFilter, &match, kLinkReplyWaitMs));
    if (reply == nullptr)
        return aErrTimeout;
    if (sIsError(reply.get()))
        e = reply->dataSize >= 3 ? static_cast<aErr>(reply->data[2]) : aErrUnknown;
    return e;
}

} // namespace

// ---- Data slots ----------------------------------------------------------------------------

aErr Link::storeSlotCapacity(uint8_t address, uint8_t store, uint8_t slot, size_t* capacity) {
    if (capacity == nullptr)
        return aErrParam;
    *capacity = 0;
    if (aErr e = checkRecord(mImpl))
        return e;
    // The connection check happens in sendPacket, inside the exchange.
    return sSlotValue(*this, mImpl->linkID, address, kSlotCapacity, store, slot, capacity);
}

aErr Link::storeSlotSize(uint8_t address, uint8_t store, uint8_t slot, size_t* size) {
    if (size == nullptr)
        return aErrParam;
    *size = 0;
    if (aErr e = checkRecord(mImpl))
        return e;
    return sSlotValue(*this, mImpl->linkID, address, kSlotSize, store, slot, size);
}

aErr Link::loadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, const uint8_t* data,
                         size_t length) {
    if (length > 0 && data == nullptr)
        return aErrParam;
    if (aErr e = checkRecord(mImpl))
        return e;
    const aLinkRef id = mImpl->linkID;
    uint8_t handle = 0;
    // Opens for writing first; if the open fails nothing was written and no close is sent.
    aErr e = sSlotOpen(*this, id, address, kSlotOpenWrite, store, slot, &handle);
    if (e != aErrNone)
        return e;
    for (size_t done = 0; done < length && e == aErrNone;) {
        const size_t n = std::min(kSlotChunk, length - done);
        // Each request is sub-code, handle and up to 25 data bytes, so 60 bytes go out as 25, 25
        // and 10.
        uint8_t request[2 + kSlotChunk] = {kSlotWrite, handle};
        memcpy(request + 2, data + done, n);
        uint8_t sum = 0;
        // The sum wraps modulo 256: 0xF0 + 0x20 gives 0x10. A 4-byte reply echoes it at data[3],
        // and a mismatch gives aErrIO.
        for (size_t i = 0; i < n; ++i)
            sum = static_cast<uint8_t>(sum + data[done + i]);
        aOwnedPacket reply;
        e = sSlotExchange(*this, id, address, request, static_cast<uint8_t>(2 + n),
                          kLinkReplyWaitMs, &reply);
        if (e == aErrNone) {
            if (sIsError(reply.get()))
                e = sErrorCode(reply.get(), 1);
            else if (reply->dataSize == 4 && reply->data[3] != sum)
                e = aErrIO;
        }
        // done advances even after an error; the loop condition then stops the loop.
        done += n;
    }
    // The close is always sent once the open succeeded, even after a write error; the first error
    // wins.
    aErr closed = sSlotClose(*this, id, address, handle);
    return e != aErrNone ? e : closed;
}

aErr Link::unloadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, uint8_t* buffer,
                           size_t capacity, size_t* count) {
    if (count == nullptr || (capacity > 0 && buffer == nullptr))
        return aErrParam;
    *count = 0;
    if (aErr e = checkRecord(mImpl))
        return e;
    const aLinkRef id = mImpl->linkID;
    size_t size = 0;
    // The size is read first, so no more than min(capacity, size) bytes are read.
    aErr e = sSlotValue(*this, id, address, kSlotSize, store, slot, &size);
    if (e != aErrNone)
        return e;
    uint8_t handle = 0;
    e = sSlotOpen(*this, id, address, kSlotOpenRead, store, slot, &handle);
    if (e != aErrNone)
        return e;
    const size_t wanted = std::min(capacity, size);
    size_t done = 0;
    // Each read reply carries its data from data[3], after command, sub-code and handle; bytes
    // beyond what is still wanted are dropped.
    while (done < wanted && e == aErrNone) {
        const uint8_t request[2] = {kSlotRead, handle};
        aOwnedPacket reply;
        e = sSlotExchange(*this, id, address, request, 2, kLinkReplyWaitMs, &reply);
        if (e != aErrNone)
            break;
        if (sIsError(reply.get())) {
            e = sErrorCode(reply.get(), 1);
        } else if (reply->dataSize < 4) {
            e = aErrUnknown;
        } else {
            const size_t n = std::min<size_t>(reply->dataSize - 3u, wanted - done);
            memcpy(buffer + done, reply->data + 3, n);
            done += n;
        }
    }
    // The close runs after any read error; the read error takes precedence over the close result.
    aErr closed = sSlotClose(*this, id, address, handle);
    if (e == aErrNone)
        e = closed;
    if (e != aErrNone)
        return e;
    *count = wanted;
    // With capacity 10 and size 30, ten bytes are read, *count becomes 10 and the result is
    // aErrOverrun.
    return capacity < size ? aErrOverrun : aErrNone;
}

// ---- Factory data --------------------------------------------------------------------------

aErr Link::getFactoryData(uint8_t address, uint8_t type, uint8_t* buffer, size_t capacity,
                          size_t* count) {
    // buffer is required even when capacity is 0; types above 15 are refused.
    if (count == nullptr || buffer == nullptr || type > kFactoryTypeMask)
        return aErrParam;
    *count = 0;
    if (aErr e = checkRecord(mImpl))
        return e;
    const aLinkRef id = mImpl->linkID;
    sFactoryReply match{type};
    size_t total = 0;
    for (bool first = true;; first = false) {
        // Only the first request carries 0x40; the ones that follow send the bare type.
        const uint8_t request = first ? static_cast<uint8_t>(type | kFactoryFirst) : type;
        aErr e = sendPacket(address, cmdFACTORY, 1, &request);
        if (e != aErrNone)
            return e;
        aOwnedPacket reply(aLink_AwaitFirst(id, sFactoryFilter, &match, kLinkReplyWaitMs));
        if (reply == nullptr)
            return aErrTimeout;
        // The data follows the command and type bytes; a reply shorter than 2 bytes has none.
        const size_t n = reply->dataSize >= 2 ? reply->dataSize - 2u : 0;
        const bool full = reply->dataSize == kFactoryFullReply;
        if (sIsError(reply.get()))
            e = reply->dataSize >= 3 ? static_cast<aErr>(reply->data[2]) : aErrUnknown;
        else if (reply->dataSize < 2)
            e = aErrUnknown;
        else if (total + n >= capacity)
            e = aErrOverrun;
        else
            memcpy(buffer + total, reply->data + 2, n);
        if (e != aErrNone)
            return e;
        total += n;
        // Only a full 28-byte reply asks for another piece.
        if (!full)
            break;
    }
    // The close reports the total read; *count is set only when the close succeeds.
    aErr e = sFactoryClose(*this, id, address, type, total);
    if (e == aErrNone)
        *count = total;
    return e;
}

aErr Link::setFactoryData(uint8_t address, uint8_t type, const uint8_t* data, size_t length) {
    // The length is capped at 0xFFFF because the close carries the total in 16 bits. A length of 0
    // sends only the close.
    if ((length > 0 && data == nullptr) || type > kFactoryTypeMask || length > 0xFFFF)
        return aErrParam;
    if (aErr e = checkRecord(mImpl))
        return e;
    const aLinkRef id = mImpl->linkID;
    sFactoryReply match{type};
    for (size_t done = 0; done < length;) {
        const size_t n = std::min(kFactoryPiece, length - done);
        uint8_t request[1 + kFactoryPiece];
        // Every piece carries the write bit and only the first carries 0x40: 30 bytes go out as 26
        // bytes under type|0x50 and then 4 bytes under type|0x10.
        request[0] = static_cast<uint8_t>(type | kFactoryWrite | (done == 0 ? kFactoryFirst : 0));
        memcpy(request + 1, data + done, n);
        aErr e = sendPacket(address, cmdFACTORY, static_cast<uint8_t>(1 + n), request);
        if (e != aErrNone)
            return e;
        aOwnedPacket reply(aLink_AwaitFirst(id, sFactoryFilter, &match, kLinkReplyWaitMs));
        if (reply == nullptr)
            return aErrTimeout;
        if (sIsError(reply.get()))
            e = reply->dataSize >= 3 ? static_cast<aErr>(reply->data[2]) : aErrUnknown;
        else if (reply->dataSize != 2)
            e = aErrSize;
        if (e != aErrNone)
            return e;
        done += n;
    }
    return sFactoryClose(*this, id, address, type, length);
}

} // namespace Korvel
} // namespace Olvarin
