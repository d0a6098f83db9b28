// Byte-order loads and stores for wire records.
//
// Packet values, BIRD framing and upgrade-protocol fields are big-endian; firmware image words,
// link specifiers and discovery replies are little-endian. Every record that crosses a wire or
// a file is read and written through these functions, never by casting a pointer, so alignment
// and host byte order never matter.
//
// Contract: each function reads or writes exactly 2, 4 or 8 bytes at `at`, which the caller has
// checked to be inside its buffer. No errors, no allocation, no shared state: any thread.
#ifndef KORVEL_ABYTEORDER_H
#define KORVEL_ABYTEORDER_H

#include <cstdint>

inline uint16_t aByteOrder_GetBE16(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] << 8 | at[1]);
}

inline uint32_t aByteOrder_GetBE32(const uint8_t* at) {
    return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | uint32_t(at[3]);
}

inline uint64_t aByteOrder_GetBE64(const uint8_t* at) {
    return uint64_t(aByteOrder_GetBE32(at)) << 32 | aByteOrder_GetBE32(at + 4);
}

inline uint16_t aByteOrder_GetLE16(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] | at[1] << 8);
}

inline uint32_t aByteOrder_GetLE32(const uint8_t* at) {
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

inline void aByteOrder_PutBE16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

inline void aByteOrder_PutBE32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

inline void aByteOrder_PutBE64(uint8_t* at, uint64_t value) {
    aByteOrder_PutBE32(at, static_cast<uint32_t>(value >> 32));
    aByteOrder_PutBE32(at + 4, static_cast<uint32_t>(value));
}

inline void aByteOrder_PutLE16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

inline void aByteOrder_PutLE32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
    at[2] = static_cast<uint8_t>(value >> 16);
    at[3] = static_cast<uint8_t>(value >> 24);
}

#endif
