/*
 * Tests the aUEI helpers against fixed byte patterns. It covers big-endian storing and reading of
 * 16- and 32-bit values and in-place conversion of word buffers from wire order. It also covers
 * reading the sequence, continue and full flags from a packet, sorting packets into UEI and
 * non-UEI payloads by their first byte, and spotting stream packets. Packets come from makePacket
 * and are freed by PacketGuard at the end of each scope. setBytesPackets builds every packet of
 * one set-of-bytes request, checks each one, and returns their raw bytes so the tests can check
 * framing and reassemble the payload.
 */
#include "aDefs.h"
#include "aUEI.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Owns one packet and destroys it when the guard leaves scope; a null pointer is skipped, so a
// guard around a failed or null packet is harmless.
struct PacketGuard {
    aPacket* p;
    explicit PacketGuard(aPacket* packet) : p(packet) {}
    ~PacketGuard() {
        if (p)
            (void)aPacket_Destroy(&p);
    }
};

// Every test packet goes to address 2; the address plays no part in any of the checks here.
PacketGuard makePacket(const std::vector<uint8_t>& data) {
    const uint8_t none = 0; // CreateWithData refuses a null pointer even for no bytes
    return PacketGuard(aPacket_CreateWithData(2, data.size(), data.empty() ? &none : data.data()));
}

} // namespace

TEST(aUEI, BigEndianValues) {
    uint8_t b[4] = {};
    // The high byte goes first in memory, so 0x1234 is stored as {0x12, 0x34} and 0xDEADBEEF as
    // {0xDE, 0xAD, 0xBE, 0xEF}.
    EXPECT_EQ(aUEI_StoreShort(b, 0x1234), aErrNone);
    EXPECT_EQ(b[0], 0x12);
    EXPECT_EQ(b[1], 0x34);
    EXPECT_EQ(aUEI_RetrieveShort(b), 0x1234);
    EXPECT_EQ(aUEI_StoreInt(b, 0xDEADBEEF), aErrNone);
    const uint8_t want[] = {0xDE, 0xAD, 0xBE, 0xEF};
    EXPECT_EQ(0, memcmp(b, want, 4));
    EXPECT_EQ(aUEI_RetrieveInt(b), 0xDEADBEEFu);
    const uint8_t high[] = {0xFF, 0xFE};
    EXPECT_EQ(aUEI_RetrieveShort(high), 0xFFFE); // unsigned, no sign extension

    // The stores refuse a null buffer with aErrParam, while the retrieves return zero for it, so a
    // null read cannot be told apart from a stored zero.
    EXPECT_EQ(aUEI_StoreShort(nullptr, 1), aErrParam);
    EXPECT_EQ(aUEI_StoreInt(nullptr, 1), aErrParam);
    EXPECT_EQ(aUEI_RetrieveShort(nullptr), 0);
    EXPECT_EQ(aUEI_RetrieveInt(nullptr), 0u);
}

TEST(aUEI, ModifyIntBufferConvertsWireOrder) {
    const uint8_t wire[] = {0x01, 0x02, 0x03, 0x04, 0xF0, 0x00, 0x00, 0x0F};
    uint32_t words[2];
    // The words hold the wire bytes in memory order; after conversion each word equals its four
    // bytes read big-endian, whatever the host's byte order.
    memcpy(words, wire, sizeof(wire));
    EXPECT_EQ(aUEI_ModifyIntBuffer(words, 2), aErrNone);
    EXPECT_EQ(words[0], 0x01020304u);
    EXPECT_EQ(words[1], 0xF000000Fu);
    EXPECT_EQ(aUEI_ModifyIntBuffer(nullptr, 1), aErrParam);
    // A null buffer is refused only when there are words to convert; with a count of zero nothing
    // is touched and the call succeeds.
    EXPECT_EQ(aUEI_ModifyIntBuffer(nullptr, 0), aErrNone);
}

TEST(aUEI, SequenceByte) {
    // In these cases the sequence is the low seven bits of the last byte (0xFF gives 0x7F) and the
    // continue flag is its top bit (0x81 gives 1). Packets of 27 and 28 bytes count as full and 26
    // does not. An empty packet reads all three as zero or false.
    struct Case {
        std::vector<uint8_t> data;
        uint8_t sequence, more;
        bool full;
    } cases[] = {
        {{3, 1, 0, 0x80}, 0, 1, false},
        {{3, 1, 0, 0xAA, 0x05}, 5, 0, false},
        {std::vector<uint8_t>(27, 0xFF), 0x7F, 1, true},
        {std::vector<uint8_t>(28, 0x01), 1, 0, true},
        {std::vector<uint8_t>(26, 0x81), 1, 1, false},
        {{}, 0, 0, false},
    };
    for (const auto& c : cases) {
        auto g = makePacket(c.data);
        // Streaming the data size labels the failing case.
        EXPECT_EQ(aUEI_getBytesSequence(g.p), c.sequence) << c.data.size();
        EXPECT_EQ(aUEI_getBytesContinue(g.p), c.more) << c.data.size();
        EXPECT_EQ(aUEI_getBytesFullPacket(g.p), c.full) << c.data.size();
    }
    EXPECT_EQ(aUEI_getBytesSequence(nullptr), 0);
    EXPECT_EQ(aUEI_getBytesContinue(nullptr), 0);
    EXPECT_FALSE(aUEI_getBytesFullPacket(nullptr));
}

TEST(aUEI, PayloadClassification) {
    const uint8_t notUEI[] = {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175};
    for (int cmd = 0; cmd < 256; ++cmd) {
        bool listed = std::find(std::begin(notUEI), std::end(notUEI), cmd) != std::end(notUEI);
        // The two bytes after the command are the same for every command, so only the first byte
        // varies.
        auto g = makePacket({static_cast<uint8_t>(cmd), 0x41, 0x20});
        EXPECT_EQ(aUEI_isNotUEIPayload(g.p), listed) << cmd;
        EXPECT_EQ(aUEI_isUEIPayload(g.p), !listed) << cmd;
    }
    // An empty packet counts as not UEI, but a null packet makes both functions return false, so
    // they are complements only for packets that exist.
    auto empty = makePacket({});
    EXPECT_TRUE(aUEI_isNotUEIPayload(empty.p));
    EXPECT_FALSE(aUEI_isUEIPayload(empty.p));
    EXPECT_FALSE(aUEI_isNotUEIPayload(nullptr));
    EXPECT_FALSE(aUEI_isUEIPayload(nullptr));
}

TEST(aUEI, StreamPacket) {
    // In these cases a stream packet is a UEI payload of more than four bytes whose third byte has
    // 0x40 set and whose second byte has neither 0x40 nor 0x80 set; each false case breaks exactly
    // one of these conditions.
    struct Case {
        std::vector<uint8_t> data;
        bool stream;
    } cases[] = {
        {{3, 0x05, 0x41, 0, 0}, true},
        {{3, 0x05, 0x40, 1, 2, 3, 4}, true},
        {{3, 0x05, 0x41, 0}, false},             // dataSize not above 4
        {{3, 0x45, 0x41, 0, 0}, false},          // get bit
        {{3, 0x85, 0x41, 0, 0}, false},          // set bit
        {{3, 0x05, 0x01, 0, 0}, false},          // no stream flag
        {{cmdUPGRADE, 0x05, 0x41, 0, 0}, false}, // not a UEI payload
    };
    for (const auto& c : cases) {
        auto g = makePacket(c.data);
        EXPECT_EQ(aUEI_isStreamPacket(g.p), c.stream)
            << int(c.data[0]) << " " << int(c.data[1]) << " " << int(c.data[2]);
    }
    EXPECT_FALSE(aUEI_isStreamPacket(nullptr));
}

namespace {

// The wire bytes of every packet of a set-of-bytes request.
std::vector<std::vector<uint8_t>> setBytesPackets(const std::vector<uint8_t>& bytes) {
    // The request points into this local copy, which must outlive every CreateSetBytesPacket call
    // below.
    std::vector<uint8_t> buffer = bytes;
    uei request{};
    request.module = 6;
    request.command = 18;
    request.option = 0x07;
    request.specifier = 0x02;
    // An empty buffer is passed as a null pointer with length 0, which the count and the builder
    // must both accept.
    request.v.bytes = buffer.empty() ? nullptr : buffer.data();
    request.bufferLength = buffer.size();
    request.type = ueiTypeBytes;

    std::vector<std::vector<uint8_t>> out;
    size_t count = aUEI_SetBytesPacketCount(&request);
    for (size_t n = 0; n < count; ++n) {
        // Seeded with a non-null junk value so that the test shows the call really overwrites the
        // output.
        aPacket* p = reinterpret_cast<aPacket*>(1);
        EXPECT_EQ(aUEI_CreateSetBytesPacket(&request, n, &p), aErrNone);
        if (!p)
            break;
        // Each packet is addressed to the request's module.
        EXPECT_EQ(p->address, 6);
        EXPECT_TRUE(aPacket_IsComplete(p));
        out.emplace_back(p->data, p->data + p->dataSize);
        (void)aPacket_Destroy(&p);
    }
    aPacket* p = reinterpret_cast<aPacket*>(1);
    // An index equal to the count is one past the end; it is refused, and the output is set to
    // null rather than left as the junk value.
    EXPECT_EQ(aUEI_CreateSetBytesPacket(&request, count, &p), aErrParam);
    EXPECT_EQ(p, nullptr);
    return out;
}

} // namespace

TEST(aUEI, SetBytesSequence) {
    struct Case {
        size_t length;
        std::vector<size_t> chunks;
        // Each packet is the command, the option with 0x80 set, the third byte 0x22, up to 24
        // payload bytes and a trailing sequence byte. The sequence byte holds the packet index in
        // its low seven bits and has its top bit set when more packets follow. For example, 49
        // bytes split into 24, 24 and 1, ending 0x80, 0x81 and 0x02. Zero bytes still give one
        // packet.
        std::vector<uint8_t> sequence;
    } cases[] = {
        {0, {0}, {0x00}},
        {1, {1}, {0x00}},
        {24, {24}, {0x00}},
        {25, {24, 1}, {0x80, 0x01}},
        {48, {24, 24}, {0x80, 0x01}},
        {49, {24, 24, 1}, {0x80, 0x81, 0x02}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes(c.length);
        for (size_t i = 0; i < c.length; ++i)
            bytes[i] = static_cast<uint8_t>(i * 7 + 1);
        auto packets = setBytesPackets(bytes);
        ASSERT_EQ(packets.size(), c.chunks.size()) << c.length;
        std::vector<uint8_t> joined;
        for (size_t n = 0; n < packets.size(); ++n) {
            const auto& d = packets[n];
            ASSERT_EQ(d.size(), c.chunks[n] + 4) << c.length << " packet " << n;
            EXPECT_EQ(d[0], 18);
            EXPECT_EQ(d[1], 0x87);
            EXPECT_EQ(d[2], 0x22);
            EXPECT_EQ(d.back(), c.sequence[n]) << c.length << " packet " << n;
            // Drops the three header bytes and the trailing sequence byte; what remains, joined in
            // order, must equal the input.
            joined.insert(joined.end(), d.begin() + 3, d.end() - 1);
        }
        EXPECT_EQ(joined, bytes) << c.length;
    }
}

TEST(aUEI, SetBytesSequenceNumberWrapsInSevenBits) {
    // Exactly 130 full chunks of 24 bytes, one more than the 128 values that seven bits can hold.
    std::vector<uint8_t> bytes(24 * 130, 0x5A);
    auto packets = setBytesPackets(bytes);
    ASSERT_EQ(packets.size(), 130u);
    EXPECT_EQ(packets[127].back(), 0x80 | 127);
    // Index 128 wraps to 0 but still has the continue bit; the last packet, index 129, shows 1
    // with the bit clear.
    EXPECT_EQ(packets[128].back(), 0x80 | 0);
    EXPECT_EQ(packets[129].back(), 1);
}

TEST(aUEI, SetBytesRejectsBadArguments) {
    uei request{};
    // Zero-initialised, so the bytes pointer is null while the length claims 5.
    request.bufferLength = 5;
    aPacket* p = nullptr;
    EXPECT_EQ(aUEI_CreateSetBytesPacket(&request, 0, &p), aErrParam); // no bytes
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(aUEI_CreateSetBytesPacket(nullptr, 0, &p), aErrParam);
    EXPECT_EQ(aUEI_CreateSetBytesPacket(&request, 0, nullptr), aErrParam);
}
