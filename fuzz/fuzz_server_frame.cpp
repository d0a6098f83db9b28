// Shared-device server frames as clients and the broker's worker send them: a packet frame is
// taken only when its length byte accounts for every byte, a tag, job header or command only at
// its exact size (a command only with a known code), and whatever is taken packs back to the
// same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "aServerFrame.h"

namespace {

// Unpacks a record of `size` bytes with `unpack`; when taken, it must pack back to the bytes.
template <typename Record, typename Unpack, typename Pack>
bool roundTrip(const std::vector<uint8_t>& bytes, size_t size, Unpack unpack, Pack pack) {
    Record record;
    if (!unpack(bytes.data(), bytes.size(), &record))
        return false;
    std::vector<uint8_t> packed(size);
    pack(record, packed.data());
    if (bytes.size() != size || memcmp(packed.data(), bytes.data(), size) != 0)
        abort();
    return true;
}

} // namespace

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
    if (roundTrip<aServerTag>(bytes, aSERVERTAG_SIZE, aServerTag_Unpack, aServerTag_Pack) !=
        (size == aSERVERTAG_SIZE))
        abort();
    if (roundTrip<aServerJob>(bytes, aSERVERJOB_SIZE, aServerJob_Unpack, aServerJob_Pack) !=
        (size == aSERVERJOB_SIZE))
        abort();
    const bool command =
        size == aSERVERCOMMAND_SIZE && data[aSERVERCOMMAND_CODE_AT] <= aSERVERCOMMAND_BACK;
    if (roundTrip<aServerCommand>(bytes, aSERVERCOMMAND_SIZE, aServerCommand_Unpack,
                                  aServerCommand_Pack) != command)
        abort();
    return 0;
}
