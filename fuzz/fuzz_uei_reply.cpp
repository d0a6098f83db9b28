// UEI replies and multi-packet byte strings as a module sends them, through the library's reply
// filters. Input: module, command, option, index, buffer capacity, then packets as they travel
// (address, length, data; a length above one packet's worth is cut to it). Every packet goes to
// a value request of that header and to one byte-string transfer into a buffer of exactly the
// capacity, which ends at an error or at a last piece.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "UEIReplies.h"
#include "aScope.h"

using namespace Olvarin::Korvel;

namespace {

void sCheckValue(const aPacket* p, const uei& request) {
    uei reply = request;
    if (UEIReply_ValueFilter(p, &reply) == 0) {
        if (memcmp(&reply, &request, sizeof reply) != 0)
            abort(); // a packet not taken leaves the record alone
        return;
    }
    if (reply.specifier & ueiSPECIFIER_ERROR) {
        if (reply.type != ueiTypeByte)
            abort();
        return;
    }
    const ueiType expected = p->dataSize == ueiREPLY_SIZE_BYTE    ? ueiTypeByte
                             : p->dataSize == ueiREPLY_SIZE_SHORT ? ueiTypeShort
                             : p->dataSize == ueiREPLY_SIZE_INT   ? ueiTypeInt
                                                                  : ueiTypeVoid;
    if (reply.type != expected)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5)
        return 0;
    uei request{};
    request.module = data[0];
    request.command = data[1];
    request.option = data[2];
    request.specifier = data[3];
    const size_t capacity = data[4];
    // Exactly the capacity, so that a write past it is caught (one byte for an empty buffer).
    std::vector<uint8_t> buffer(capacity ? capacity : 1);
    size_t received = 0;
    uei transfer = request;
    transfer.specifier &= ueiSPECIFIER_INDEX_MASK; // the entity index, as getUEIBytes sets it
    transfer.v.bytes = buffer.data();
    transfer.bufferLength = capacity;
    transfer.receivedLength = &received;
    transfer.type = ueiTypeBytes;
    bool transferOpen = true;

    static const uint8_t none = 0;
    for (size_t at = 5; at + 2 <= size;) {
        const uint8_t address = data[at];
        size_t length = data[at + 1];
        at += 2;
        if (length > aPACKET_MAX_DATA)
            length = aPACKET_MAX_DATA;
        if (length > size - at)
            length = size - at;
        aOwnedPacket p(aPacket_CreateWithData(address, static_cast<uint8_t>(length),
                                              length ? data + at : &none));
        at += length;
        if (p == nullptr)
            continue;
        sCheckValue(p.get(), request);
        if (!transferOpen)
            continue;
        const size_t before = received;
        if (UEIReply_BytesFilter(p.get(), &transfer) == 0)
            continue;
        if (transfer.specifier & ueiSPECIFIER_ERROR) {
            if (received != before)
                abort();
            transferOpen = false;
        } else if (received < before || received - before != p->dataSize - 4u ||
                   memcmp(buffer.data() + before, p->data + 3, received - before) != 0) {
            abort();
        } else if (!transfer.more) {
            transferOpen = false;
        }
        // After an error v holds the code instead of the write position.
        if (received > capacity || transfer.bufferLength != capacity - received ||
            (!(transfer.specifier & ueiSPECIFIER_ERROR) &&
             transfer.v.bytes != buffer.data() + received))
            abort();
    }
    return 0;
}
