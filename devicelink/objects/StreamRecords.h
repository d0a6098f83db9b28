// The two records of streams, declared once: the stream key and the sample packet.
//
// Stream key: an unsigned 64-bit value naming one streamed UEI, one byte per element at the
// shifts below (40 bits used). 0xFF in the index, option, command or subindex is a wildcard;
// the module address never is. The low 32 bits of a key, sent as a big-endian UEI value, are
// the bytes module, command, option, index of the subscription request (command 93), so these
// shifts fix that request too.
//
// Sample packet: a UEI stream packet (aUEI_isStreamPacket) whose data bytes are
//   0 command | 1 option byte | 2 index byte (stream bit set) | 3 sample type |
//   [4 subindex, subindex types only] | time stamp, 8 bytes | value, 1, 2 or 4 bytes |
//   sequence byte, 0
// with the time stamp and the value big-endian. A stream packet whose sequence byte is not 0 is
// a byte-string stream, not a sample.
//
// StreamKey_Pack/StreamKey_Unpack and StreamSample_Pack/StreamSample_Unpack are the only places
// that know these layouts. All functions are pure: any thread, no ownership taken.
#ifndef KORVEL_STREAMRECORDS_H
#define KORVEL_STREAMRECORDS_H

#include "Link.h"

#include <cstddef>
#include <cstdint>

namespace Olvarin {
namespace Korvel {

// ---- Stream key ----------------------------------------------------------------------------

constexpr uint8_t kStreamWildcard = 0xFF;

constexpr int kStreamKeyIndexShift = 0;
constexpr int kStreamKeyOptionShift = 8;
constexpr int kStreamKeyCommandShift = 16;
constexpr int kStreamKeyModuleShift = 24;
constexpr int kStreamKeySubindexShift = 32;

struct StreamKey {
    uint8_t module;
    uint8_t command;
    uint8_t option;
    uint8_t index;
    uint8_t subindex;
};

constexpr uint64_t StreamKey_Pack(const StreamKey& key) {
    return uint64_t(key.index) << kStreamKeyIndexShift |
           uint64_t(key.option) << kStreamKeyOptionShift |
           uint64_t(key.command) << kStreamKeyCommandShift |
           uint64_t(key.module) << kStreamKeyModuleShift |
           uint64_t(key.subindex) << kStreamKeySubindexShift;
}

// Bits above the subindex are ignored.
constexpr StreamKey StreamKey_Unpack(uint64_t key) {
    return StreamKey{uint8_t(key >> kStreamKeyModuleShift), uint8_t(key >> kStreamKeyCommandShift),
                     uint8_t(key >> kStreamKeyOptionShift), uint8_t(key >> kStreamKeyIndexShift),
                     uint8_t(key >> kStreamKeySubindexShift)};
}

// The layout, checked with a key whose elements all differ.
constexpr StreamKey kStreamKeyProbe{0x11, 0x22, 0x33, 0x44, 0x55};
static_assert(uint32_t(StreamKey_Pack(kStreamKeyProbe)) == 0x11223344,
              "low 32 bits, most significant first: module, command, option, index");
static_assert(StreamKey_Pack(kStreamKeyProbe) >> 32 == 0x55, "the subindex above them");
static_assert(StreamKey_Unpack(StreamKey_Pack(kStreamKeyProbe)).module == 0x11 &&
                  StreamKey_Unpack(StreamKey_Pack(kStreamKeyProbe)).command == 0x22 &&
                  StreamKey_Unpack(StreamKey_Pack(kStreamKeyProbe)).option == 0x33 &&
                  StreamKey_Unpack(StreamKey_Pack(kStreamKeyProbe)).index == 0x44 &&
                  StreamKey_Unpack(StreamKey_Pack(kStreamKeyProbe)).subindex == 0x55,
              "unpack mirrors pack");

// ---- Sample packet -------------------------------------------------------------------------

constexpr size_t kSampleCommandAt = 0;
constexpr size_t kSampleOptionAt = 1;
constexpr size_t kSampleIndexAt = 2;
constexpr size_t kSampleTypeAt = 3;
constexpr size_t kSampleSubindexAt = 4; // subindex types only
constexpr size_t kSampleStampSize = 8;
constexpr size_t kSampleSequenceSize = 1;

constexpr bool StreamSample_HasSubindex(Link::STREAM_PACKET type) {
    return type == Link::streamPacketSubindexByte || type == Link::streamPacketSubindexShort ||
           type == Link::streamPacketSubindexInt;
}

// Value bytes of a sample type; 0 for a type without a sample form (none, byte string).
constexpr size_t StreamSample_ValueSize(Link::STREAM_PACKET type) {
    switch (type) {
    case Link::streamPacketByte:
    case Link::streamPacketSubindexByte:
        return 1;
    case Link::streamPacketShort:
    case Link::streamPacketSubindexShort:
        return 2;
    case Link::streamPacketInt:
    case Link::streamPacketSubindexInt:
        return 4;
    default:
        return 0;
    }
}

constexpr size_t StreamSample_StampAt(Link::STREAM_PACKET type) {
    return StreamSample_HasSubindex(type) ? kSampleSubindexAt + 1 : kSampleSubindexAt;
}

constexpr size_t StreamSample_ValueAt(Link::STREAM_PACKET type) {
    return StreamSample_StampAt(type) + kSampleStampSize;
}

// Data length of a complete sample of the type; 0 for a type without a sample form.
constexpr size_t StreamSample_Length(Link::STREAM_PACKET type) {
    const size_t value = StreamSample_ValueSize(type);
    return value == 0 ? 0 : StreamSample_ValueAt(type) + value + kSampleSequenceSize;
}

static_assert(StreamSample_Length(Link::streamPacketByte) == 14, "byte sample");
static_assert(StreamSample_Length(Link::streamPacketShort) == 15, "short sample");
static_assert(StreamSample_Length(Link::streamPacketInt) == 17, "int sample");
static_assert(StreamSample_Length(Link::streamPacketSubindexByte) == 15, "byte sample, subindex");
static_assert(StreamSample_Length(Link::streamPacketSubindexShort) == 16, "short, subindex");
static_assert(StreamSample_Length(Link::streamPacketSubindexInt) == 18, "int sample, subindex");
static_assert(StreamSample_Length(Link::streamPacketSubindexInt) <= aPACKET_MAX_DATA, "fits");

// One stream packet as read. The head (type, command, option, index, subindex) is known for
// every stream packet; the time stamp and the value for a complete sample only.
struct StreamSample {
    Link::STREAM_PACKET type = Link::streamPacketNone;
    uint8_t command = 0;
    uint8_t option = 0;   // option byte as it travels
    uint8_t index = 0;    // index byte as it travels (stream bit set)
    uint8_t subindex = 0; // 0 for the plain types
    uint64_t timestamp = 0;
    uint32_t value = 0; // zero-extended
};

// Reads a packet into *sample (cleared first; null sample: aErrParam).
//   aErrNone    a complete sample: a sample type, sequence byte 0 and the data length of the
//               type; every field is filled.
//   aErrSize    a byte-string stream: type streamPacketBytes, the head filled.
//   aErrPacket  not a stream packet (type streamPacketNone, nothing filled), or a sample of the
//               wrong data length (the head filled).
aErr StreamSample_Unpack(const aPacket* packet, StreamSample* sample);

// Writes the data bytes of a complete sample of sample->type (sequence byte 0) into `data` and
// their number into *length (cleared first). aErrParam for a null argument, a type without a
// sample form, or a capacity below the sample's length.
aErr StreamSample_Pack(const StreamSample* sample, uint8_t* data, size_t capacity, size_t* length);

} // namespace Korvel
} // namespace Olvarin

#endif
