// Shared-device server frames as clients send them: a frame is taken only when its length byte
// accounts for every byte, and a taken frame packs back to the same bytes; the command test
// never takes a frame that is not three bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "aServerFrame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly size bytes (one for none), so that a read past the end is caught.
    std::vector<uint8_t> bytes(data, data + size);
    bytes.reserve(1);
    aOwnedPacket p = aServerFrame_Unpack(bytes.data(), bytes.size());
    const bool shaped = size >= aSERVERFRAME_MIN && size <= aSERVERFRAME_MAX &&
                        data[aSERVERFRAME_LENGTH_AT] == size - aSERVERFRAME_DATA_AT;
    if ((p != nullptr) != shaped)
        abort();
    if (p != nullptr) {
        uint8_t packed[aSERVERFRAME_MAX];
        if (aServerFrame_Pack(p.get(), packed) != size || memcmp(packed, data, size) != 0)
            abort();
    }
    if (aServerFrame_IsCommand(bytes.data(), bytes.size()) &&
        (size != aSERVERCOMMAND_SIZE || data[aSERVERCOMMAND_CODE_AT] > aSERVERCOMMAND_INCOMING))
        abort();
    return 0;
}
