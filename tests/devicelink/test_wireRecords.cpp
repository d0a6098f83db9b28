// Wire records declared once: the bytes each pack writes, at the offsets of the layout tables,
// and what each unpack makes of complete, short and odd input.
#include "StreamRecords.h"
#include "aServerFrame.h"
#include "unix_discovery.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace Olvarin::Korvel;

namespace {

typedef std::vector<uint8_t> Bytes;

// Each caller releases the returned packet with aPacket_Destroy once it has unpacked it.
aPacket* packetOf(const Bytes& data) { return aPacket_CreateWithData(4, data.size(), data.data()); }

} // namespace

// Reply layout: 0 unused, 1 module, 2-3 port (LE), 4-7 serial number (LE), 8-11 unused,
// 12 model, 13-15 unused.
TEST(DiscoveryReply, BytesAtTheirOffsets) {
    // Port 0x1122 sits little-endian as 0x22, 0x11 at offsets 2-3, serial 0xCAFE0001 as 01 00 FE
    // CA at offsets 4-7, and model 20 as 0x14 at offset 12; every unused byte must come out zero.
    const Bytes wire = {0x00, 0x08, 0x22, 0x11, 0x01, 0x00, 0xFE, 0xCA,
                        0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00};
    aDiscoveryReply reply{};
    reply.module = 8;
    reply.port = 0x1122;
    reply.serialNumber = 0xCAFE0001;
    reply.model = 20;
    uint8_t packed[aDISCOVERY_REPLY_SIZE];
    ASSERT_EQ(aDiscoveryReply_Pack(&reply, packed), aErrNone);
    EXPECT_EQ(Bytes(packed, packed + sizeof packed), wire);

    aDiscoveryReply back{};
    // Starting module at 99 shows that Unpack wrote the field instead of leaving what was there.
    back.module = 99;
    ASSERT_EQ(aDiscoveryReply_Unpack(wire.data(), wire.size(), &back), aErrNone);
    EXPECT_EQ(back.module, 8);
    EXPECT_EQ(back.port, 0x1122);
    EXPECT_EQ(back.serialNumber, 0xCAFE0001u);
    EXPECT_EQ(back.model, 20);
}

TEST(DiscoveryReply, ShortRepliesAndBadArguments) {
    // The 0xEE filler in every unused position shows that unpack ignores those bytes: the port
    // reads as 0x1B58 = 7000, the serial number as 0x12345678 and the model as 7.
    const Bytes wire = {0xEE, 0x02, 0x58, 0x1B, 0x78, 0x56, 0x34, 0x12,
                        0xEE, 0xEE, 0xEE, 0xEE, 0x07, 0xEE, 0xEE, 0xEE};
    struct Case {
        size_t length;
        aErr result;
        uint32_t serialNumber;
        uint8_t model;
    };
    // Thirteen bytes still reach the model at offset 12, and twelve bytes do not, so the model
    // falls back to aDISCOVERY_MODEL_NONE. Eight bytes is the shortest length accepted because the
    // serial number ends at offset 7; anything shorter gives aErrSize.
    const Case cases[] = {
        {16, aErrNone, 0x12345678, 7},
        {13, aErrNone, 0x12345678, 7},
        {12, aErrNone, 0x12345678, aDISCOVERY_MODEL_NONE}, // ends before the model
        {8, aErrNone, 0x12345678, aDISCOVERY_MODEL_NONE},
        {7, aErrSize, 0, 0}, // no complete serial number
        {0, aErrSize, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        aDiscoveryReply reply{};
        // A nonzero serial number before the call shows that a failing unpack clears it to 0
        // rather than leaving it alone.
        reply.serialNumber = 1;
        EXPECT_EQ(aDiscoveryReply_Unpack(wire.data(), c.length, &reply), c.result);
        EXPECT_EQ(reply.serialNumber, c.serialNumber);
        EXPECT_EQ(reply.model, c.model);
        // The port comes from bytes 2-3 whenever the reply is accepted, and it is zero after an
        // aErrSize failure.
        EXPECT_EQ(reply.port, c.result == aErrNone ? 7000 : 0);
    }
    aDiscoveryReply reply{};
    uint8_t bytes[aDISCOVERY_REPLY_SIZE];
    // A null source, reply or destination is refused with aErrParam before anything is read or
    // written.
    EXPECT_EQ(aDiscoveryReply_Unpack(nullptr, 16, &reply), aErrParam);
    EXPECT_EQ(aDiscoveryReply_Unpack(wire.data(), 16, nullptr), aErrParam);
    EXPECT_EQ(aDiscoveryReply_Pack(nullptr, bytes), aErrParam);
    EXPECT_EQ(aDiscoveryReply_Pack(&reply, nullptr), aErrParam);
}

TEST(StreamKeyRecord, ElementsAtTheirBits) {
    // Bits 0-7 index, 8-15 option, 16-23 command, 24-31 module, 32-39 subindex.
    EXPECT_EQ(StreamKey_Pack({0x12, 0x34, 0x56, 0x78, 0x9A}), 0x9A12345678ull);
    // From the low byte up, the value holds index 0x78, option 0x56, command 0x34, module 0x12 and
    // subindex 0x9A; the 0xFFFFFF above bit 39 must not reach any field.
    const StreamKey k = StreamKey_Unpack(0xFFFFFF9A12345678ull); // bits above 39 ignored
    EXPECT_EQ(k.module, 0x12);
    EXPECT_EQ(k.command, 0x34);
    EXPECT_EQ(k.option, 0x56);
    EXPECT_EQ(k.index, 0x78);
    EXPECT_EQ(k.subindex, 0x9A);
}

// Every sample type packed to the bytes of its layout, and read back from them.
TEST(StreamSampleRecord, BytesOfEachTypeAndBack) {
    // These are the big-endian bytes of the timestamp 0x0102030405060708 set on each sample.
    const Bytes stamp = {1, 2, 3, 4, 5, 6, 7, 8};
    // Builds the expected wire: head bytes (command, option, index, type code, then the subindex
    // for subindex types), the eight timestamp bytes, the big-endian value and a trailing zero
    // byte.
    auto with = [&](Bytes head, Bytes value) {
        head.insert(head.end(), stamp.begin(), stamp.end());
        head.insert(head.end(), value.begin(), value.end());
        head.push_back(0);
        return head;
    };
    struct Case {
        Link::STREAM_PACKET type;
        uint8_t subindex;
        uint32_t value;
        Bytes wire;
    };
    // Type codes 1-3 are the plain byte, short and int samples, and 5-7 their subindex forms. For
    // example, int 500 is 0x000001F4, written as 00 00 01 F4.
    const Case cases[] = {
        {Link::streamPacketByte, 0, 0xAB, with({3, 5, 0x41, 1}, {0xAB})},
        {Link::streamPacketShort, 0, 0xABCD, with({3, 5, 0x41, 2}, {0xAB, 0xCD})},
        {Link::streamPacketInt, 0, 500, with({3, 5, 0x41, 3}, {0x00, 0x00, 0x01, 0xF4})},
        {Link::streamPacketSubindexByte, 7, 0x12, with({3, 5, 0x41, 5, 7}, {0x12})},
        {Link::streamPacketSubindexShort, 2, 0x1234, with({3, 5, 0x41, 6, 2}, {0x12, 0x34})},
        {Link::streamPacketSubindexInt, 3, 0xDEADBEEF,
         with({3, 5, 0x41, 7, 3}, {0xDE, 0xAD, 0xBE, 0xEF})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        StreamSample sample;
        sample.type = c.type;
        sample.command = 3;
        sample.option = 5;
        sample.index = 0x41;
        sample.subindex = c.subindex;
        sample.timestamp = 0x0102030405060708ull;
        sample.value = c.value;
        uint8_t data[aPACKET_MAX_DATA];
        size_t length = 0;
        ASSERT_EQ(StreamSample_Pack(&sample, data, sizeof data, &length), aErrNone);
        EXPECT_EQ(Bytes(data, data + length), c.wire);
        // For a byte sample: 4 head bytes + 8 stamp + 1 value + 1 trailing zero = 14.
        EXPECT_EQ(length, StreamSample_Length(c.type));
        // A buffer one byte too small is refused, and the reported length is reset to 0.
        EXPECT_EQ(StreamSample_Pack(&sample, data, length - 1, &length), aErrParam);
        EXPECT_EQ(length, 0u);

        aPacket* p = packetOf(c.wire);
        StreamSample back;
        EXPECT_EQ(StreamSample_Unpack(p, &back), aErrNone);
        EXPECT_EQ(back.type, c.type);
        EXPECT_EQ(back.command, 3);
        EXPECT_EQ(back.option, 5);
        EXPECT_EQ(back.index, 0x41);
        EXPECT_EQ(back.subindex, c.subindex);
        EXPECT_EQ(back.timestamp, 0x0102030405060708ull);
        EXPECT_EQ(back.value, c.value);
        (void)aPacket_Destroy(&p);
    }
}

// The head of a stream packet is read even when its body is not a sample: the stream filter
// keys such packets too.
TEST(StreamSampleRecord, HeadWithoutABody) {
    // Each case gives the expected result together with the head fields that unpack must still
    // fill in when the body is not a complete sample.
    struct Case {
        const char* what;
        Bytes data;
        aErr result;
        Link::STREAM_PACKET type;
        uint8_t subindex;
    };
    const Case cases[] = {
        {"short subindex sample",
         {3, 5, 0x41, 7, 9, 0, 0, 0, 0, 0, 0, 0, 0},
         aErrPacket,
         Link::streamPacketSubindexInt,
         9},
        {"byte string", {3, 5, 0x41, 1, 0xAA, 0x81}, aErrSize, Link::streamPacketBytes, 0},
        {"type 0", {3, 5, 0x41, 0, 0, 0}, aErrPacket, Link::streamPacketNone, 0},
        {"type 8", {3, 5, 0x41, 8, 0, 0}, aErrPacket, Link::streamPacketNone, 0},
        {"not a stream packet", {3, 5, 0x01, 1, 0, 0}, aErrPacket, Link::streamPacketNone, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        aPacket* p = packetOf(c.data);
        StreamSample sample;
        // The preset 77 shows that unpack clears the value in every failing case.
        sample.value = 77;
        EXPECT_EQ(StreamSample_Unpack(p, &sample), c.result);
        EXPECT_EQ(sample.type, c.type);
        EXPECT_EQ(sample.subindex, c.subindex);
        // Command is filled in only when the head was recognised as a stream packet with a known
        // type; otherwise it stays 0.
        EXPECT_EQ(sample.command, c.type == Link::streamPacketNone ? 0 : 3);
        EXPECT_EQ(sample.value, 0u);
        (void)aPacket_Destroy(&p);
    }
    EXPECT_EQ(StreamSample_Unpack(nullptr, nullptr), aErrParam);
}

// Shared-device server records, big-endian: tag (sequence, wait), job header (id, wait), command
// (code, count, job). Each is taken at its exact size only; a command only with a known code.
TEST(ServerRecords, BytesAtTheirOffsetsAndOnlyWhole) {
    // Sequence 0x01020304 packs as 1,2,3,4, followed by waitMs 1000 = 0x03E8 as 03 E8.
    aServerTag tag;
    tag.sequence = 0x01020304;
    tag.waitMs = 1000;
    uint8_t tagBytes[aSERVERTAG_SIZE];
    aServerTag_Pack(tag, tagBytes);
    EXPECT_EQ(Bytes(tagBytes, tagBytes + sizeof tagBytes), (Bytes{1, 2, 3, 4, 0x03, 0xE8}));
    aServerTag tagBack;
    ASSERT_TRUE(aServerTag_Unpack(tagBytes, sizeof tagBytes, &tagBack));
    EXPECT_EQ(tagBack.sequence, tag.sequence);
    EXPECT_EQ(tagBack.waitMs, tag.waitMs);
    // One byte short of aSERVERTAG_SIZE is refused.
    EXPECT_FALSE(aServerTag_Unpack(tagBytes, sizeof tagBytes - 1, &tagBack));

    aServerJob job;
    job.id = 0x0A0B0C0D;
    job.waitMs = 2000;
    uint8_t jobBytes[aSERVERJOB_SIZE];
    aServerJob_Pack(job, jobBytes);
    // Job id 0x0A0B0C0D packs as 10,11,12,13, and waitMs 2000 as 07 D0.
    EXPECT_EQ(Bytes(jobBytes, jobBytes + sizeof jobBytes), (Bytes{10, 11, 12, 13, 0x07, 0xD0}));

    aServerCommand command;
    command.code = aSERVERCOMMAND_INCOMING;
    command.count = 3;
    command.job = 0x0A0B0C0D;
    uint8_t commandBytes[aSERVERCOMMAND_SIZE];
    aServerCommand_Pack(command, commandBytes);
    // A command is one code byte (aSERVERCOMMAND_INCOMING packs as 1), a big-endian 16-bit count
    // (0,3) and the four job bytes: seven bytes in all.
    EXPECT_EQ(Bytes(commandBytes, commandBytes + sizeof commandBytes),
              (Bytes{1, 0, 3, 10, 11, 12, 13}));
    aServerCommand back;
    ASSERT_TRUE(aServerCommand_Unpack(commandBytes, sizeof commandBytes, &back));
    EXPECT_EQ(back.code, command.code);
    EXPECT_EQ(back.count, command.count);
    EXPECT_EQ(back.job, command.job);
    // Code 4 is whole at seven bytes yet refused because the code is not known.
    const Bytes unknown = {4, 0, 0, 0, 0, 0, 1};
    EXPECT_FALSE(aServerCommand_Unpack(unknown.data(), unknown.size(), &back));
    EXPECT_FALSE(aServerCommand_Unpack(commandBytes, 3, &back)) << "the old three-byte command";
}
