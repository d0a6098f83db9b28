// linkSpec unpacking of arbitrary bytes, as shared-device servers answer a local search or
// publish them in beacons: never reads past the bytes, and what it accepts packs back to bytes
// that unpack to the same specifier.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "discover.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly size bytes (one for none), so that a read past the end is caught.
    std::vector<uint8_t> bytes(data, data + size);
    bytes.reserve(1);
    linkSpec spec;
    memset(&spec, 0xA5, sizeof spec);
    aErr e = aLinkSpec_Unpack(bytes.data(), bytes.size(), &spec);
    if (e != aErrNone) {
        static const linkSpec cleared{};
        if (e != aErrSize || size == aLINKSPEC_SIZE || memcmp(&spec, &cleared, sizeof spec) != 0)
            abort();
        return 0;
    }
    if (spec.type == SERIAL && spec.serial.portName[aLINKSPEC_PORTNAME_SIZE - 1] != '\0')
        abort();
    uint8_t packed[aLINKSPEC_SIZE];
    linkSpec again;
    if (aLinkSpec_Pack(&spec, packed) != aErrNone ||
        aLinkSpec_Unpack(packed, sizeof packed, &again) != aErrNone ||
        memcmp(&spec, &again, sizeof spec) != 0)
        abort();
    return 0;
}
