// What shared-device servers answer a search with (local probe replies and beacon payloads),
// through the search that collects them. Input: payloads, each a flags byte (bit 0: the local
// search; bit 1: the callback takes the specifier), a length byte and the bytes (fewer when the
// input ends). The callback sees only specifiers, each serial number once, in a local search only
// those naming 127.0.0.1, and the count is the number it took.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "aServerSearch.h"

namespace {

struct sSeen {
    bool local = false;
    bool take = false;
    std::set<uint32_t> serials;
    unsigned taken = 0;
};

bool sFound(const linkSpec* spec, bool* found, void* context) {
    auto* seen = static_cast<sSeen*>(context);
    if (spec == nullptr || found == nullptr || *found)
        abort();
    if (seen->local && spec->ip.ipAddress != htonl(INADDR_LOOPBACK))
        abort();
    if (!seen->serials.insert(spec->serialNumber).second)
        abort(); // reported twice
    *found = seen->take;
    if (seen->take)
        ++seen->taken;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sSeen seen;
    aServerSearch search{sFound, &seen, {}};
    for (size_t at = 0; at + 2 <= size;) {
        const uint8_t flags = data[at];
        size_t length = data[at + 1];
        at += 2;
        if (length > size - at)
            length = size - at;
        // A copy of exactly the payload (one byte for none), so that a read past it is caught.
        std::unique_ptr<uint8_t[]> payload(new uint8_t[length > 0 ? length : 1]);
        std::copy(data + at, data + at + length, payload.get());
        at += length;
        seen.local = flags & 1;
        seen.take = flags & 2;
        search.offer(payload.get(), length, seen.local);
    }
    if (search.count != static_cast<uint8_t>(seen.taken) ||
        search.reported.size() != seen.serials.size())
        abort();
    return 0;
}
