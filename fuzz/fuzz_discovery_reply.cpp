// TCP/IP discovery replies of any length: the 16-byte record is read only as far as the datagram
// goes (the model byte is optional), and a reply packs back to the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "unix_discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly size bytes (one for none), so that a read past the end is caught.
    std::vector<uint8_t> bytes(data, data + size);
    bytes.reserve(1);
    aDiscoveryReply reply;
    memset(&reply, 0xA5, sizeof reply);
    aErr e = aDiscoveryReply_Unpack(bytes.data(), bytes.size(), &reply);
    if (size < aDISCOVERY_REPLY_MINIMUM) {
        if (e != aErrSize)
            abort();
        return 0;
    }
    if (e != aErrNone)
        abort();
    const bool hasModel = size > offsetof(aDiscoveryReply, model);
    if (!hasModel && reply.model != aDISCOVERY_MODEL_NONE)
        abort();
    uint8_t packed[aDISCOVERY_REPLY_SIZE];
    if (aDiscoveryReply_Pack(&reply, packed) != aErrNone)
        abort();
    // The fields the host reads come back as they arrived; the unused ones are not kept.
    const size_t kept[] = {offsetof(aDiscoveryReply, module), offsetof(aDiscoveryReply, port),
                           offsetof(aDiscoveryReply, port) + 1};
    for (size_t at : kept)
        if (packed[at] != bytes[at])
            abort();
    if (memcmp(packed + offsetof(aDiscoveryReply, serialNumber),
               bytes.data() + offsetof(aDiscoveryReply, serialNumber), 4) != 0 ||
        (hasModel &&
         packed[offsetof(aDiscoveryReply, model)] != bytes[offsetof(aDiscoveryReply, model)]))
        abort();
    return 0;
}
