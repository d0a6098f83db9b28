// The packet-log ring and its reader with records of any length and direction: a random mix of
// puts and gets on a small ring, checked against a plain list of the records that must still be
// there, and every record read back turned into its text line.
// Input: ring size, then operations. An operation byte with its low two bits 0 is a get whose
// capacity is the next byte; otherwise it is a put with that direction (1 to 3), whose length is
// the next byte and whose bytes follow (fewer when the input ends).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "aPacketDebug.h"

namespace {

struct sRecord {
    uint8_t direction;
    std::vector<uint8_t> bytes;
};

void sFormat(uint8_t direction, uint32_t length, const uint8_t* bytes) {
    std::vector<char> line(aPACKETLOG_MAX_LINE);
    size_t n = 0;
    if (aPacketDebug_FormatLine(direction, length, bytes, line.data(), line.size(), &n) !=
            aErrNone ||
        n < 4 || n > line.size() || line[n - 2] != '\r' || line[n - 1] != '\n')
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const uint32_t ringSize = 1u + data[0];
    aPacketLog* ring = aPacketLog_Create(ringSize);
    if (ring == nullptr)
        abort();
    std::deque<sRecord> model;
    size_t used = 0; // bytes the model's records take in the ring
    for (size_t at = 1; at + 2 <= size;) {
        const uint8_t op = data[at];
        const uint8_t arg = data[at + 1];
        at += 2;
        if ((op & 3) == 0) {
            std::vector<uint8_t> buffer(arg ? arg : 1);
            uint8_t direction = 0;
            uint32_t length = arg;
            aErr e = aPacketLog_Get(ring, &direction, &length, buffer.data());
            if (model.empty()) {
                if (e != aErrNotFound)
                    abort();
                continue;
            }
            const sRecord& oldest = model.front();
            if (length != oldest.bytes.size())
                abort();
            if (oldest.bytes.size() > arg) {
                if (e != aErrOverrun)
                    abort();
                continue;
            }
            if (e != aErrNone || direction != oldest.direction ||
                (length && memcmp(buffer.data(), oldest.bytes.data(), length) != 0))
                abort();
            sFormat(direction, length, buffer.data());
            used -= 2 + oldest.bytes.size();
            model.pop_front();
            continue;
        }
        const uint8_t direction = op & 3;
        const size_t length = arg <= size - at ? arg : size - at;
        const uint8_t* bytes = data + at;
        at += length;
        aErr e = aPacketLog_Put(ring, direction, static_cast<uint32_t>(length), bytes);
        if (length + 2 >= ringSize) {
            if (e != aErrOverrun)
                abort();
            continue;
        }
        if (e != aErrNone)
            abort();
        while (length + 2 >= ringSize - used) {
            used -= 2 + model.front().bytes.size();
            model.pop_front();
        }
        model.push_back(sRecord{direction, std::vector<uint8_t>(bytes, bytes + length)});
        used += 2 + length;
    }
    if (aPacketLog_Destroy(&ring) != aErrNone || ring != nullptr)
        abort();
    return 0;
}
