/*
 * Carries out the requests of one entity of a module: each call finds the module's link through
 * reach, builds a uei request from the entity's command and index plus an option and value, sends
 * it and waits for the matching reply. Value gets first ask the link's stream cache and only send
 * a request when it yields neither a current nor a stale value. Value sets and calls wait for a
 * set reply whose error flag carries the module's code. Byte strings arrive as a sequence of
 * packets that UEIReply_BytesFilter appends into the caller's buffer until a packet no longer has
 * the continue flag.
 */
#include "Entity.h"

#include "ObjectRecord.h"
#include "UEIReplies.h"

#include <cstring>
#include <new>

namespace Olvarin {
namespace Korvel {

namespace {

// Highest index init accepts; an index of 32 returns aErrParam and leaves the entity unchanged.
constexpr uint8_t kMaxIndex = 31;
// Passed in the option position (and, for getStreamStatus, a later position) of the stream calls
// at the end of this file.
constexpr uint8_t kAny = 0xFF;

// Widens the reply's value according to its type; void, bytes or any other type give 0.
uint32_t sReplyValue(const uei& r) {
    switch (r.type) {
    case ueiTypeByte:
        return r.v.byteVal;
    case ueiTypeShort:
        return r.v.shortVal;
    case ueiTypeInt:
        return r.v.intVal;
    default:
        return 0;
    }
}

// A value reply no wider than `width`; aErrSize otherwise.
aErr sTakeValue(const uei& reply, ueiType width, uint32_t* value) {
    // An error reply carries the module's code in v.byteVal, returned as the aErr.
    if (reply.specifier & ueiSPECIFIER_ERROR)
        return static_cast<aErr>(reply.v.byteVal);
    // Reply types ranking above width in enum order are refused, as are replies carrying no value
    // or a byte string.
    if (reply.type == ueiTypeVoid || reply.type == ueiTypeBytes || reply.type > width)
        return aErrSize;
    *value = sReplyValue(reply);
    return aErrNone;
}

} // namespace

// Reply filter of a byte-string get: takes the packets of the transfer strictly in sequence
// and appends their bytes. The record's v.bytes is the write position, bufferLength the room
// left, sequence the number expected next; an error (the module's, or aErrMemory for a packet
// that does not fit) sets ueiSPECIFIER_ERROR in specifier and the code in v.byteVal.
uint8_t UEIReply_BytesFilter(const aPacket* p, void* ref) {
    uei* r = static_cast<uei*>(ref);
    // A packet from another module, shorter than three data bytes, or with another command, option
    // or index is rejected by returning 0.
    if (p->address != r->module || p->dataSize < 3 || p->data[0] != r->command ||
        p->data[1] != r->option ||
        (p->data[2] & ueiSPECIFIER_INDEX_MASK) != (r->specifier & ueiSPECIFIER_INDEX_MASK))
        return 0;
    if (p->data[2] & ueiSPECIFIER_ERROR) {
        r->specifier = p->data[2];
        // An error packet without a code byte reports aErrUnknown.
        r->v.byteVal = p->dataSize >= 4 ? p->data[3] : static_cast<uint8_t>(aErrUnknown);
        return 1;
    }
    if (p->dataSize < 4 || aUEI_getBytesSequence(p) != (r->sequence & ueiBYTES_SEQUENCE_MASK))
        return 0; // not this transfer's next packet: left where it is
    // The payload length is dataSize minus 4: a 10-byte packet adds 6 bytes.
    const size_t n = p->dataSize - 4u;
    // A packet larger than the room left fails the whole transfer instead of being cut; returning
    // 1 takes it, so the receive ends and the caller sees the error.
    if (n > r->bufferLength) {
        r->specifier |= ueiSPECIFIER_ERROR;
        r->v.byteVal = aErrMemory;
        return 1;
    }
    memcpy(r->v.bytes, &p->data[3], n);
    // Moving the write position and shrinking the room make the next packet append after this one.
    r->v.bytes += n;
    r->bufferLength -= n;
    *r->receivedLength += n;
    // getUEIBytes keeps receiving while this flag is set.
    r->more = aUEI_getBytesContinue(p) ? 1 : 0;
    // The expected sequence wraps from 255 to 0 as a uint8_t and is compared masked.
    r->sequence = static_cast<uint8_t>(r->sequence + 1);
    return 1;
}

struct EntityClass::impl {
    EntityClass* owner = nullptr;
    Module* module = nullptr;
    uint8_t command = 0;
    uint8_t index = 0;
};

// With nothrow, a failed allocation leaves mImpl null instead of throwing; init and reach hand
// that case to checkRecord, and getIndex answers 0.
EntityClass::EntityClass() : mImpl(new (std::nothrow) impl) {
    if (mImpl != nullptr)
        mImpl->owner = this;
}

EntityClass::~EntityClass() { delete mImpl; }

// The index is checked before any field is written, so a refused init changes nothing.
aErr EntityClass::init(Module* module, uint8_t command, uint8_t index) {
    if (aErr e = checkRecord(mImpl))
        return e;
    if (index > kMaxIndex)
        return aErrParam;
    mImpl->module = module;
    mImpl->command = command;
    mImpl->index = index;
    return aErrNone;
}

uint8_t EntityClass::getIndex() const { return mImpl ? mImpl->index : 0; }

// *link is cleared first, so on every failure the caller sees null; a missing module or a module
// without a link gives aErrResource.
aErr EntityClass::reach(Link** link) const {
    *link = nullptr;
    if (aErr e = checkRecord(mImpl))
        return e;
    *link = mImpl->module ? mImpl->module->getLink() : nullptr;
    return *link != nullptr ? aErrNone : aErrResource;
}

// ---- Values --------------------------------------------------------------------------------

aErr EntityClass::awaitReply(Link& link, uint8_t option, uei* reply) {
    *reply = uei{};
    // Matches by module address, command, option and index; set waits pass the option with
    // ueiOPTION_SET_REPLY already added.
    return link.receiveUEI(mImpl->module->getModuleAddress(), mImpl->command, option, mImpl->index,
                           reply);
}

// A current cached value returns aErrNone and a stale one aErrStreamStale, both with the cached
// value written; any other result falls through to sending a get request.
aErr EntityClass::getValue(uint8_t option, bool withSubindex, uint8_t subindex, ueiType width,
                           uint32_t* value) {
    Link* l = nullptr;
    if (aErr e = reach(&l))
        return e;
    if (option > ueiOPTION_MASK)
        return aErrParam;
    const uint8_t module = mImpl->module->getModuleAddress();
    uint32_t cached = 0;
    // Without a subindex the cache is asked for subindex 0.
    aErr e = l->getStreamValue(module, mImpl->command, option, mImpl->index,
                               withSubindex ? subindex : 0, &cached);
    if (e == aErrNone || e == aErrStreamStale) {
        *value = cached;
        return e;
    }
    uei request{};
    request.module = module;
    request.command = mImpl->command;
    request.option = static_cast<uint8_t>(option | ueiOPTION_GET);
    request.specifier = static_cast<uint8_t>(mImpl->index | ueiSPECIFIER_REQUEST);
    // With a subindex the request carries it as a byte value; otherwise the request type is void.
    request.type = withSubindex ? ueiTypeByte : ueiTypeVoid;
    request.v.byteVal = subindex;
    e = l->sendUEI(request);
    if (e != aErrNone)
        return e;
    uei reply;
    e = awaitReply(*l, option, &reply);
    // The reply is only decoded after the receive succeeded.
    return e != aErrNone ? e : sTakeValue(reply, width, value);
}

template <typename T>
aErr EntityClass::getNarrow(uint8_t option, bool withSubindex, uint8_t subindex, T* value) {
    if (value == nullptr)
        return aErrParam;
    *value = 0;
    // The widest reply accepted follows T: one byte for uint8_t, two for uint16_t, otherwise an
    // int.
    const ueiType width = sizeof(T) == 1 ? ueiTypeByte : sizeof(T) == 2 ? ueiTypeShort : ueiTypeInt;
    uint32_t v = 0;
    aErr e = getValue(option, withSubindex, subindex, width, &v);
    // A stale cached value is also written out; on any other error *value stays 0.
    if (e == aErrNone || e == aErrStreamStale)
        *value = static_cast<T>(v);
    return e;
}

// The value is narrowed to width before sending; a void width (callUEI) falls to the default case
// and sends 0 as intVal.
aErr EntityClass::setValue(uint8_t option, bool withSubindex, uint8_t subindex, ueiType width,
                           uint32_t value) {
    Link* l = nullptr;
    if (aErr e = reach(&l))
        return e;
    if (option > ueiOPTION_MASK)
        return aErrParam;
    uei request{};
    request.module = mImpl->module->getModuleAddress();
    request.command = mImpl->command;
    request.option = static_cast<uint8_t>(option | ueiOPTION_SET);
    request.specifier = static_cast<uint8_t>(mImpl->index | ueiSPECIFIER_REQUEST);
    request.type = width;
    switch (width) {
    case ueiTypeByte:
        request.v.byteVal = static_cast<uint8_t>(value);
        break;
    case ueiTypeShort:
        request.v.shortVal = static_cast<uint16_t>(value);
        break;
    default:
        request.v.intVal = value;
        break;
    }
    // The subindex goes through the two-argument sendUEI rather than in the value.
    aErr e = withSubindex ? l->sendUEI(request, subindex) : l->sendUEI(request);
    return e != aErrNone ? e : awaitSetReply(*l, option);
}

aErr EntityClass::awaitSetReply(Link& link, uint8_t option) {
    uei reply;
    // The set reply is told apart from other replies of the same option by the ueiOPTION_SET_REPLY
    // bit.
    aErr e = awaitReply(link, static_cast<uint8_t>(option | ueiOPTION_SET_REPLY), &reply);
    if (e != aErrNone)
        return e;
    return (reply.specifier & ueiSPECIFIER_ERROR) ? static_cast<aErr>(reply.v.byteVal) : aErrNone;
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t* value) {
    return getNarrow(option, false, 0, value);
}
aErr EntityClass::getUEI16(uint8_t option, uint16_t* value) {
    return getNarrow(option, false, 0, value);
}
aErr EntityClass::getUEI32(uint8_t option, uint32_t* value) {
    return getNarrow(option, false, 0, value);
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t* value) {
    return getNarrow(option, true, subindex, value);
}
aErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t* value) {
    return getNarrow(option, true, subindex, value);
}
aErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t* value) {
    return getNarrow(option, true, subindex, value);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t value) {
    return setValue(option, false, 0, ueiTypeByte, value);
}
aErr EntityClass::setUEI16(uint8_t option, uint16_t value) {
    return setValue(option, false, 0, ueiTypeShort, value);
}
aErr EntityClass::setUEI32(uint8_t option, uint32_t value) {
    return setValue(option, false, 0, ueiTypeInt, value);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value) {
    return setValue(option, true, subindex, ueiTypeByte, value);
}
aErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t value) {
    return setValue(option, true, subindex, ueiTypeShort, value);
}
aErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value) {
    return setValue(option, true, subindex, ueiTypeInt, value);
}

// A call is a set with no value; it still waits for the set reply.
aErr EntityClass::callUEI(uint8_t option) { return setValue(option, false, 0, ueiTypeVoid, 0); }

// ---- Byte strings --------------------------------------------------------------------------

aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, size_t length) {
    Link* l = nullptr;
    if (aErr e = reach(&l))
        return e;
    // data may be null only when length is 0.
    if (option > ueiOPTION_MASK || (length > 0 && data == nullptr))
        return aErrParam;
    uei request{};
    request.module = mImpl->module->getModuleAddress();
    request.command = mImpl->command;
    // Unlike the value requests, option and specifier are sent without the get/set or request
    // bits.
    request.option = option;
    request.specifier = mImpl->index;
    request.type = ueiTypeBytes;
    request.v.bytes = const_cast<uint8_t*>(data); // only read while sending
    request.bufferLength = length;
    aErr e = l->sendUEI(request);
    return e != aErrNone ? e : awaitSetReply(*l, option);
}

// received is zeroed first whenever it is given, so every failure leaves 0 in it.
aErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* received) {
    if (received != nullptr)
        *received = 0;
    if (buffer == nullptr || received == nullptr || capacity == 0)
        return aErrParam;
    Link* l = nullptr;
    if (aErr e = reach(&l))
        return e;
    if (option > ueiOPTION_MASK)
        return aErrParam;
    const uint8_t module = mImpl->module->getModuleAddress();
    // Packets left over from an earlier transfer of this option (cut short by a time-out or a
    // full buffer) would otherwise be taken for this transfer's.
    (void)l->dropMatchingUEIPackets(module, mImpl->command, option, mImpl->index);
    uei request{};
    request.module = module;
    request.command = mImpl->command;
    request.option = static_cast<uint8_t>(option | ueiOPTION_GET);
    request.specifier = static_cast<uint8_t>(mImpl->index | ueiSPECIFIER_REQUEST);
    request.type = ueiTypeVoid;
    aErr e = l->sendUEI(request);
    if (e != aErrNone)
        return e;
    // Value-initialised, so the filter starts expecting sequence 0 and more starts clear.
    uei transfer{};
    transfer.v.bytes = buffer;
    transfer.bufferLength = capacity;
    transfer.receivedLength = received;
    transfer.type = ueiTypeBytes;
    // Each receive hands one packet of the transfer to the filter; the loop ends on an error, an
    // error reply, or a packet without the continue flag.
    do {
        e = l->receiveUEI(module, mImpl->command, option, mImpl->index, &transfer,
                          UEIReply_BytesFilter);
        if (e != aErrNone)
            return e;
        if (transfer.specifier & ueiSPECIFIER_ERROR)
            return static_cast<aErr>(transfer.v.byteVal);
    } while (transfer.more);
    return aErrNone;
}

// ---- Other exchanges -----------------------------------------------------------------------

aErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t* value) {
    // Sends no request: only waits for a reply with this option and takes a value up to an int.
    if (value == nullptr)
        return aErrParam;
    *value = 0;
    Link* l = nullptr;
    if (aErr e = reach(&l))
        return e;
    uei reply;
    aErr e = awaitReply(*l, option, &reply);
    if (e != aErrNone)
        return e;
    uint32_t v = 0;
    e = sTakeValue(reply, ueiTypeInt, &v);
    if (e == aErrNone)
        *value = v;
    return e;
}

aErr EntityClass::drainUEI(uint8_t option) {
    Link* l = nullptr;
    if (aErr e = reach(&l))
        return e;
    return l->dropMatchingUEIPackets(mImpl->module->getModuleAddress(), mImpl->command, option,
                                     mImpl->index);
}

// Uses the given command rather than the entity's, addressed to the entity's module.
aErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data) {
    Link* l = nullptr;
    if (aErr e = reach(&l))
        return e;
    return l->sendPacket(mImpl->module->getModuleAddress(), command, length, data);
}

aErr EntityClass::receivePacket(const uint8_t* match, uint8_t* length, uint8_t* buffer) {
    Link* l = nullptr;
    if (aErr e = reach(&l))
        return e;
    return l->receivePacket(mImpl->module->getModuleAddress(), match, length, buffer);
}

aErr EntityClass::receivePacket(const uint8_t* match, uint8_t* length, uint8_t* buffer,
                                uint32_t timeoutMs) {
    Link* l = nullptr;
    if (aErr e = reach(&l))
        return e;
    return l->receivePacket(mImpl->module->getModuleAddress(), match, length, buffer, timeoutMs);
}

aErr EntityClass::setStreamEnabled(bool enable) {
    Link* l = nullptr;
    if (aErr e = reach(&l))
        return e;
    // Enabling or disabling covers the entity's command and index with kAny as the option.
    return l->enableStream(mImpl->module->getModuleAddress(), mImpl->command, kAny, mImpl->index,
                           enable);
}

aErr EntityClass::registerOptionCallback(uint8_t option, bool enable, Link::streamCallback callback,
                                         void* reference) {
    Link* l = nullptr;
    if (aErr e = reach(&l))
        return e;
    return l->registerStreamCallback(mImpl->module->getModuleAddress(), mImpl->command, option,
                                     mImpl->index, enable, callback, reference);
}

aErr EntityClass::getStreamStatus(Link::StreamStatusEntry* entries, size_t capacity,
                                  size_t* count) {
    Link* l = nullptr;
    if (aErr e = reach(&l))
        return e;
    return l->getStreamStatus(mImpl->module->getModuleAddress(), mImpl->command, kAny, mImpl->index,
                              kAny, entries, capacity, count);
}

} // namespace Korvel
} // namespace Olvarin
