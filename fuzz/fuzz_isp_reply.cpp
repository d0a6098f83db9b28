// Reply lines of the LPC boot loader: return codes, number lines and uuencoded data lines.
// Input: byte 0 is the room the decoder gets, the rest one reply line (cut at a zero byte, as the
// line reader's zero-terminated buffer is). Besides, the line's first 45 bytes as data must
// survive uuencode and uudecode.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "NXPSerial.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const size_t room = data[0];
    const std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
    const char* text = line.c_str();

    const int code = NXPSerialClass::GetErrorIndex(text);
    if (code < -1)
        abort();
    if (NXPSerialClass::GetErrorText(text) == nullptr)
        abort();
    uint64_t value = 1;
    if (!NXPSerialClass::ParseNumberLine(text, 0, value) && value != 0)
        abort();
    if (!NXPSerialClass::ParseNumberLine(text, 10, value) && value != 0)
        abort();

    // Exactly the room, so that a write past it is caught (one byte for no room).
    std::vector<uint8_t> destination(room ? room : 1);
    const size_t n = NXPSerialClass::uudecode(text, destination.data(), room);
    if (n > room)
        abort();

    const size_t count = std::min<size_t>(size - 1, NXPSerialClass::MAX_BYTES_PER_LINE);
    char encoded[62];
    const size_t length = NXPSerialClass::uuencode(data + 1, count, encoded);
    if (length != strlen(encoded) || length != 1 + 4 * ((count + 2) / 3))
        abort();
    std::vector<uint8_t> decoded(count ? count : 1);
    if (NXPSerialClass::uudecode(encoded, decoded.data(), count) != count ||
        (count && memcmp(decoded.data(), data + 1, count) != 0))
        abort();
    return 0;
}
