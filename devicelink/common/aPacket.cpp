#include "aPacket.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

#if defined(__SANITIZE_ADDRESS__)
#define KORVEL_PACKET_SPARES 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVEL_PACKET_SPARES 0
#endif
#endif
#ifndef KORVEL_PACKET_SPARES
#define KORVEL_PACKET_SPARES 1
#endif

// Records released lately, kept for the next ones made: a request and its reply make and release
// a record or two each, and their heap allocations would be the only ones on the link's path.
// A slot changes hands only by an atomic exchange (no list, so no ABA); a record that finds every
// slot taken goes back to the heap. Off under AddressSanitizer, which is to see every use of a
// released record.
constexpr size_t kSpareSlots = KORVEL_PACKET_SPARES ? 16 : 1;
std::atomic<aPacket*> sSpares[kSpareSlots];

aPacket* sTakeSpare() {
    if (!KORVEL_PACKET_SPARES)
        return nullptr;
    for (std::atomic<aPacket*>& slot : sSpares)
        if (slot.load(std::memory_order_relaxed) != nullptr)
            if (aPacket* p = slot.exchange(nullptr, std::memory_order_acquire))
                return p;
    return nullptr;
}

bool sKeepSpare(aPacket* packet) {
    if (!KORVEL_PACKET_SPARES)
        return false;
    for (std::atomic<aPacket*>& slot : sSpares) {
        aPacket* empty = nullptr;
        if (slot.load(std::memory_order_relaxed) == nullptr &&
            slot.compare_exchange_strong(empty, packet, std::memory_order_release,
                                         std::memory_order_relaxed))
            return true;
    }
    return false;
}

} // namespace

aPacket* aPacket_Create() {
    aPacket* packet = sTakeSpare();
    if (packet)
        std::memset(packet, 0, sizeof(aPacket));
    else
        packet = static_cast<aPacket*>(std::calloc(1, sizeof(aPacket)));
    if (packet)
        packet->check = aPACKET_CHECK;
    return packet;
}

aPacket* aPacket_CreateWithData(uint8_t address, size_t length, const uint8_t* data) {
    if (!data || length > aPACKET_MAX_DATA)
        return nullptr;
    aPacket* packet = aPacket_Create();
    if (!packet)
        return nullptr;
    packet->address = address;
    packet->dataSize = static_cast<uint8_t>(length);
    packet->curSize = static_cast<uint8_t>(length + 2);
    std::memcpy(packet->data, data, length);
    return packet;
}

aPacket* aPacket_Copy(const aPacket* packet) {
    if (!aVALIDPACKET(packet) || packet->dataSize > aPACKET_MAX_DATA)
        return nullptr;
    return aPacket_CreateWithData(packet->address, packet->dataSize, packet->data);
}

namespace {

aErr sGetByte(const aPacket* packet, uint8_t* out, uint8_t position, uint8_t mask) {
    if (!out)
        return aErrParam;
    *out = 0;
    if (!aVALIDPACKET(packet) || packet->dataSize <= position)
        return aErrPacket;
    *out = packet->data[position] & mask;
    return aErrNone;
}

} // namespace

aErr aPacket_GetCmd(const aPacket* packet, uint8_t* out) { return sGetByte(packet, out, 0, 0xFF); }

aErr aPacket_GetOption(const aPacket* packet, uint8_t* out) {
    return sGetByte(packet, out, 1, 0x3F);
}

aErr aPacket_GetIndex(const aPacket* packet, uint8_t* out) {
    return sGetByte(packet, out, 2, 0x1F);
}

aErr aPacket_Reset(aPacket* packet) {
    if (!aVALIDPACKET(packet))
        return aErrParam;
    packet->curSize = 0;
    packet->address = 0;
    packet->dataSize = 0;
    std::memset(packet->data, 0, sizeof(packet->data));
    return aErrNone;
}

aErr aPacket_AddByte(aPacket* packet, uint8_t byte) {
    if (!aVALIDPACKET(packet))
        return aErrParam;

    // Stop counting one past the frame limit so that a caller that keeps feeding an overrun
    // record keeps getting aErrOverrun instead of wrapping back to an "empty" count.
    if (packet->curSize > aPACKET_MAX_FRAME)
        return aErrOverrun;
    packet->curSize++;
    if (packet->curSize > aPACKET_MAX_FRAME)
        return aErrOverrun;

    if (packet->address == 0) {
        if (byte == 0 || (byte & 1) != 0)
            return aErrPacket;
        packet->address = byte;
        return aErrNone;
    }

    // The length is the second framing byte. Keying on the position (not only on dataSize being
    // 0) keeps a byte that follows a complete empty packet from being taken as a new length.
    if (packet->dataSize == 0 && packet->curSize == 2) {
        packet->dataSize = byte;
        return byte > aPACKET_MAX_DATA ? aErrPacket : aErrNone;
    }

    if (packet->curSize > packet->dataSize + 2)
        return aErrPacket;
    packet->data[packet->curSize - 3] = byte;
    return aErrNone;
}

bool aPacket_IsComplete(const aPacket* packet) {
    // A refused length byte stays stored, so the length limit is checked here too: such a
    // record must never count as complete once enough bytes have been fed.
    return aVALIDPACKET(packet) && packet->dataSize <= aPACKET_MAX_DATA &&
           packet->curSize == packet->dataSize + 2;
}

aErr aPacket_Destroy(aPacket** packet) {
    if (!packet || !aVALIDPACKET(*packet))
        return aErrParam;
    (*packet)->check = 0; // a stale pointer to the freed record no longer passes the check
    if (!sKeepSpare(*packet))
        std::free(*packet);
    *packet = nullptr;
    return aErrNone;
}
