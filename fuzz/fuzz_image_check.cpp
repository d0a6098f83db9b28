// The whole-image check of -C on arbitrary bytes: the first byte chooses a whole file (0) or an
// inflated body wrapped into a file here (anything else, which zlib would otherwise keep the
// fuzzer away from). Whatever the bytes, the verdicts must hold together: a refusal has a
// reason, an acceptance none, and nothing is accepted that the loader did not load whole.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>
#include <zlib.h>

#include "ImageCheck.h"

namespace {

void _expectSound(const ImageCheck& c) {
    for (const ImageVerdict* v : {&c.update, &c.recovery})
        if (v->accepted == !v->reason.empty())
            __builtin_trap();
    if (c.Accepted() && (!c.loaded || !c.recordsWhole))
        __builtin_trap();
    if (c.recovery.accepted && c.generic)
        __builtin_trap();
    if (c.update.accepted && c.generic && !c.personalisable)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    std::vector<unsigned char> file;
    if (data[0] == 0) {
        file.assign(data + 1, data + size);
    } else {
        uLongf packed = compressBound(static_cast<uLong>(size - 1));
        file.assign(6 + packed, 0);
        const unsigned char header[6] = {'b', 'i', 'r', 'd', 1, 1};
        std::copy(header, header + 6, file.begin());
        if (compress2(file.data() + 6, &packed, data + 1, static_cast<uLong>(size - 1), 1) != Z_OK)
            return 0;
        file.resize(6 + packed);
    }
    for (uint32_t serial : {0u, 0x0000ABCDu})
        _expectSound(CheckBirdData(file.data(), file.size(), serial));
    return 0;
}
