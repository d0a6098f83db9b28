// The frames of the shared-device server: one packet per ZeroMQ frame, as clients send their
// requests and the server relays responses, and the 3-byte commands its sync worker sends the
// broker. Internal to the library (and its tests and fuzz targets). Pure functions, any thread.
#ifndef KORVEL_ASERVERFRAME_H
#define KORVEL_ASERVERFRAME_H

#include "aPacket.h"
#include "aScope.h"

#include <cstddef>
#include <cstdint>

// Packet frame: address byte, length byte, data bytes.
constexpr size_t aSERVERFRAME_ADDRESS_AT = 0;
constexpr size_t aSERVERFRAME_LENGTH_AT = 1;
constexpr size_t aSERVERFRAME_DATA_AT = 2;
constexpr size_t aSERVERFRAME_MIN = aSERVERFRAME_DATA_AT;
constexpr size_t aSERVERFRAME_MAX = aSERVERFRAME_DATA_AT + aPACKET_MAX_DATA;
static_assert(aSERVERFRAME_MAX == aPACKET_MAX_FRAME, "a frame is a packet as it travels on a link");

// Server command, sync worker to broker: code, then a big-endian count.
constexpr size_t aSERVERCOMMAND_SIZE = 3;
constexpr size_t aSERVERCOMMAND_CODE_AT = 0;
constexpr size_t aSERVERCOMMAND_COUNT_AT = 1;
constexpr uint8_t aSERVERCOMMAND_DROPPED = 0x00;  // SERVER_CMD_DROPPED_PACKET
constexpr uint8_t aSERVERCOMMAND_INCOMING = 0x01; // SERVER_CMD_INCOMING_PACKETS

// The packet of a frame of `size` bytes; null for null bytes, a frame of the wrong size or
// shape (the length byte must account for every byte of the frame), or when memory runs out.
// The caller owns the packet.
aOwnedPacket aServerFrame_Unpack(const uint8_t* bytes, size_t size);

// Writes the frame of a packet (data cut to aPACKET_MAX_DATA) into `bytes`; returns its size.
size_t aServerFrame_Pack(const aPacket* packet, uint8_t bytes[aSERVERFRAME_MAX]);

// True when the frame is a server command: 3 bytes starting with a command code. A response
// frame starts with a module address, which is even and non-zero, so a response with one data
// byte (also three bytes) is told apart and relayed instead of being taken for a command.
bool aServerFrame_IsCommand(const uint8_t* bytes, size_t size);

#endif
