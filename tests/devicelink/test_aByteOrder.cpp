// Byte-order loads and stores: exact bytes on the wire and round trips, for each width and order.
#include "aByteOrder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// One load and its store, widened to 64 bits so that one table holds every width.
struct Codec {
    const char* name;
    void (*put)(uint8_t* at, uint64_t value);
    uint64_t (*get)(const uint8_t* at);
};

const Codec kBE16{"BE16", [](uint8_t* at, uint64_t v) { aByteOrder_PutBE16(at, uint16_t(v)); },
                  [](const uint8_t* at) -> uint64_t { return aByteOrder_GetBE16(at); }};
const Codec kBE32{"BE32", [](uint8_t* at, uint64_t v) { aByteOrder_PutBE32(at, uint32_t(v)); },
                  [](const uint8_t* at) -> uint64_t { return aByteOrder_GetBE32(at); }};
const Codec kBE64{"BE64", [](uint8_t* at, uint64_t v) { aByteOrder_PutBE64(at, v); },
                  [](const uint8_t* at) -> uint64_t { return aByteOrder_GetBE64(at); }};
const Codec kLE16{"LE16", [](uint8_t* at, uint64_t v) { aByteOrder_PutLE16(at, uint16_t(v)); },
                  [](const uint8_t* at) -> uint64_t { return aByteOrder_GetLE16(at); }};
const Codec kLE32{"LE32", [](uint8_t* at, uint64_t v) { aByteOrder_PutLE32(at, uint32_t(v)); },
                  [](const uint8_t* at) -> uint64_t { return aByteOrder_GetLE32(at); }};

} // namespace

// Each value is stored at an odd offset between guard bytes: exactly its bytes change, in the
// order of the table, and reading them back gives the value (high bits set: no sign extension).
TEST(aByteOrder, ExactBytesAndRoundTrips) {
    struct Case {
        const Codec& codec;
        uint64_t value;
        std::vector<uint8_t> bytes; // the value as it travels
    };
    const Case cases[] = {
        {kBE16, 0x1234, {0x12, 0x34}},
        {kBE16, 0xFFFE, {0xFF, 0xFE}},
        {kBE32, 0xDEADBEEF, {0xDE, 0xAD, 0xBE, 0xEF}},
        {kBE32, 0x000001F4, {0x00, 0x00, 0x01, 0xF4}},
        {kBE64, 0x0102030405060708, {1, 2, 3, 4, 5, 6, 7, 8}},
        {kBE64, 0x80000000000000FF, {0x80, 0, 0, 0, 0, 0, 0, 0xFF}},
        {kLE16, 0x1234, {0x34, 0x12}},
        {kLE16, 0x8001, {0x01, 0x80}},
        {kLE32, 0xDEADBEEF, {0xEF, 0xBE, 0xAD, 0xDE}},
        {kLE32, 0xABCDDCBA, {0xBA, 0xDC, 0xCD, 0xAB}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.codec.name << " " << std::hex << c.value);
        std::vector<uint8_t> buffer(c.bytes.size() + 2, 0xA5);
        c.codec.put(buffer.data() + 1, c.value);
        std::vector<uint8_t> want = c.bytes;
        want.insert(want.begin(), 0xA5);
        want.push_back(0xA5);
        EXPECT_EQ(buffer, want);
        EXPECT_EQ(c.codec.get(buffer.data() + 1), c.value);
    }
}
