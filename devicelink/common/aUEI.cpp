/*
 * Converts UEI values between host integers and big-endian bytes, sorts packets by their first
 * data byte and by option and specifier bits, and splits a set-bytes request into numbered
 * packets. For a set-bytes request, aUEI_SetBytesPacketCount gives how many packets are needed and
 * aUEI_CreateSetBytesPacket builds packet `number` (counted from 0). The last data byte of each
 * such packet carries its sequence number and a continue flag, which aUEI_getBytesSequence and
 * aUEI_getBytesContinue read back. Null or invalid input gives 0, false or aErrParam.
 */
#include "aUEI.h"

#include "aByteOrder.h"
#include "aDefs.h"

#include <cstring>

aErr aUEI_StoreShort(uint8_t* buffer, uint16_t value) {
    if (!buffer)
        return aErrParam;
    aByteOrder_PutBE16(buffer, value);
    return aErrNone;
}

aErr aUEI_StoreInt(uint8_t* buffer, uint32_t value) {
    if (!buffer)
        return aErrParam;
    aByteOrder_PutBE32(buffer, value);
    return aErrNone;
}

uint16_t aUEI_RetrieveShort(const uint8_t* buffer) {
    return buffer ? aByteOrder_GetBE16(buffer) : 0;
}

uint32_t aUEI_RetrieveInt(const uint8_t* buffer) { return buffer ? aByteOrder_GetBE32(buffer) : 0; }

// Converts in place: each word's four bytes, as they lie in memory, are read as a big-endian
// number. A null array with count 0 counts as nothing to do.
aErr aUEI_ModifyIntBuffer(uint32_t* words, size_t count) {
    if (!words)
        return count == 0 ? aErrNone : aErrParam;
    for (size_t i = 0; i < count; ++i) {
        uint8_t bytes[4];
        std::memcpy(bytes, &words[i], sizeof(bytes));
        words[i] = aByteOrder_GetBE32(bytes);
    }
    return aErrNone;
}

namespace {

// True only for a valid packet whose dataSize lies in 1..aPACKET_MAX_DATA, so reading
// data[dataSize - 1] stays inside the data.
bool sHasData(const aPacket* packet) {
    return aVALIDPACKET(packet) && packet->dataSize > 0 && packet->dataSize <= aPACKET_MAX_DATA;
}

} // namespace

uint8_t aUEI_getBytesSequence(const aPacket* packet) {
    if (!sHasData(packet))
        return 0;
    return packet->data[packet->dataSize - 1] & ueiBYTES_SEQUENCE_MASK;
}

uint8_t aUEI_getBytesContinue(const aPacket* packet) {
    if (!sHasData(packet))
        return 0;
    return (packet->data[packet->dataSize - 1] & ueiBYTES_CONTINUE) ? 1 : 0;
}

// Decided by size alone: a data size of 27 or 28 counts as full.
bool aUEI_getBytesFullPacket(const aPacket* packet) {
    return aVALIDPACKET(packet) && (packet->dataSize == 27 || packet->dataSize == 28);
}

// An invalid packet gives false here, and aUEI_isUEIPayload also rejects it, so it is neither
// kind. An empty packet counts as not UEI, and otherwise the first data byte alone decides.
bool aUEI_isNotUEIPayload(const aPacket* packet) {
    if (!aVALIDPACKET(packet))
        return false;
    if (packet->dataSize == 0)
        return true;
    switch (packet->data[0]) {
    case cmdHEARTBEAT:
    case 1:
    case 2:
    case cmdSLOT:
    case cmdI2C:
    case 9:
    case cmdECHO:
    case 24:
    case cmdMODULE_INFO:
    case cmdFACTORY:
    case cmdUPGRADE:
    case aLINK_ADDR_SYNC:
    case cmdFORCEROUTE:
        return true;
    default:
        return false;
    }
}

bool aUEI_isUEIPayload(const aPacket* packet) {
    return aVALIDPACKET(packet) && !aUEI_isNotUEIPayload(packet);
}

// Needs more than 4 data bytes, neither the GET nor the SET option bit in data[1], and the stream
// specifier bit in data[2].
bool aUEI_isStreamPacket(const aPacket* packet) {
    return aUEI_isUEIPayload(packet) && packet->dataSize > 4 &&
           (packet->data[1] & (ueiOPTION_GET | ueiOPTION_SET)) == 0 &&
           (packet->data[2] & ueiSPECIFIER_STREAM) != 0;
}

// Ceiling division. A null request or an empty buffer still gives one packet, which carries only
// the header and the sequence byte. For example, a buffer of 2 * ueiBYTES_CHUNK + 1 bytes gives 3.
size_t aUEI_SetBytesPacketCount(const uei* request) {
    if (!request || request->bufferLength == 0)
        return 1;
    return (request->bufferLength + ueiBYTES_CHUNK - 1) / ueiBYTES_CHUNK;
}

aErr aUEI_CreateSetBytesPacket(const uei* request, size_t number, aPacket** packet) {
    if (!packet)
        return aErrParam;
    *packet = nullptr;
    // Requiring number below the packet count keeps offset at or below bufferLength, so
    // `remaining` cannot wrap.
    if (!request || (!request->v.bytes && request->bufferLength != 0) ||
        number >= aUEI_SetBytesPacketCount(request))
        return aErrParam;

    // For example, with 3 packets, number 2 starts at 2 * ueiBYTES_CHUNK, and its chunk is
    // whatever is left, which is at most one full chunk.
    const size_t offset = number * ueiBYTES_CHUNK;
    const size_t remaining = request->bufferLength - offset;
    const size_t chunk = remaining < ueiBYTES_CHUNK ? remaining : ueiBYTES_CHUNK;

    uint8_t data[aPACKET_MAX_DATA];
    data[0] = request->command;
    // Header: the command, the option with SET forced on, and the specifier index with the REQUEST
    // bit. The payload starts at data[3].
    data[1] = static_cast<uint8_t>((request->option & ueiOPTION_MASK) | ueiOPTION_SET);
    data[2] =
        static_cast<uint8_t>((request->specifier & ueiSPECIFIER_INDEX_MASK) | ueiSPECIFIER_REQUEST);
    if (chunk)
        std::memcpy(&data[3], request->v.bytes + offset, chunk);
    // The continue flag is set only when bytes remain after this chunk, so the final packet has it
    // clear.
    uint8_t sequence = static_cast<uint8_t>(number & ueiBYTES_SEQUENCE_MASK);
    if (remaining > chunk)
        sequence |= ueiBYTES_CONTINUE;
    data[3 + chunk] = sequence;

    *packet = aPacket_CreateWithData(request->module, chunk + 4, data);
    return *packet ? aErrNone : aErrMemory;
}
