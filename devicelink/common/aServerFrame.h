// The frames of the shared-device server. Internal to the library (and its tests and fuzz
// targets). Pure functions, any thread.
//
// Between a client and the server (ZeroMQ messages on the frontend):
//   request, client to server:  [tag][packet frame]  (a tagged client), or [packet frame] alone
//                               (an untagged one: an older client, or a raw test client)
//   reply, server to client:    [tag][packet frame]  to a tagged request, the request's own tag;
//                               [packet frame]       to an untagged one
//   streaming, server to client: [packets]           several packet frames back to back
//   notice, server to client:   [code]               one byte (tagged clients only)
//   probe, server to client:    []                   an empty frame, which every client ignores
// A frame is told apart by its message's frame count and its size: a packet frame has 2 to 30
// bytes, so a one-byte frame is a notice and an empty one a probe.
//
// Between the broker and its sync worker (one loopback pair, both ends in the server):
//   job, broker to worker:      [job header][packet frame]...  the packets go to the module
//                               back to back (a set-bytes group is one job)
//   answer, worker to broker:   [command][response frame]...   one per job, the job's own id;
//                               the worker also sends GONE and BACK unasked, with job id 0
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

// The packet of a frame of `size` bytes; null for null bytes, a frame of the wrong size or
// shape (the length byte must account for every byte of the frame), or when memory runs out.
// The caller owns the packet.
aOwnedPacket aServerFrame_Unpack(const uint8_t* bytes, size_t size);

// Writes the frame of a packet (data cut to aPACKET_MAX_DATA) into `bytes`; returns its size.
size_t aServerFrame_Pack(const aPacket* packet, uint8_t bytes[aSERVERFRAME_MAX]);

// Request tag: the client's number for the request (counting up from 1) and how long, in ms from
// sending it, the client waits for the reply. The server relays no reply later than that and
// does not send a request to the module once that time has passed; the client drops a reply that
// comes later, so a reply to a request given up never reaches the next one. Big-endian.
struct aServerTag {
    uint32_t sequence = 0;
    uint16_t waitMs = 0;
};
constexpr size_t aSERVERTAG_SEQUENCE_AT = 0;
constexpr size_t aSERVERTAG_WAIT_AT = 4;
constexpr size_t aSERVERTAG_SIZE = 6;
static_assert(aSERVERTAG_WAIT_AT == aSERVERTAG_SEQUENCE_AT + 4, "sequence is 4 bytes");
static_assert(aSERVERTAG_SIZE == aSERVERTAG_WAIT_AT + 2, "the wait is 2 bytes");

void aServerTag_Pack(const aServerTag& tag, uint8_t bytes[aSERVERTAG_SIZE]);
// False (tag untouched) unless `size` is aSERVERTAG_SIZE.
bool aServerTag_Unpack(const uint8_t* bytes, size_t size, aServerTag* tag);

// Notice codes, server to a tagged client. GONE: the module left the server (unplugged); the
// client's requests fail until BACK: the server has the module again and serves requests.
constexpr size_t aSERVERNOTICE_SIZE = 1;
constexpr uint8_t aSERVERNOTICE_GONE = 0x00;
constexpr uint8_t aSERVERNOTICE_BACK = 0x01;

// Job header, broker to worker: the broker's number for the job and how long the worker may wait
// for the module's response (the client's wait that is left). Big-endian.
struct aServerJob {
    uint32_t id = 0;
    uint16_t waitMs = 0;
};
constexpr size_t aSERVERJOB_ID_AT = 0;
constexpr size_t aSERVERJOB_WAIT_AT = 4;
constexpr size_t aSERVERJOB_SIZE = 6;
static_assert(aSERVERJOB_SIZE == aSERVERJOB_WAIT_AT + 2, "id 4 bytes, wait 2 bytes");

void aServerJob_Pack(const aServerJob& job, uint8_t bytes[aSERVERJOB_SIZE]);
bool aServerJob_Unpack(const uint8_t* bytes, size_t size, aServerJob* job);

// Server command, worker to broker: code, the count of response frames that follow, the id of
// the job it answers (0 for GONE and BACK sent unasked). Big-endian.
constexpr uint8_t aSERVERCOMMAND_DROPPED = 0x00;  // the job got no response, or was not queued
constexpr uint8_t aSERVERCOMMAND_INCOMING = 0x01; // `count` response frames follow (0: none due)
constexpr uint8_t aSERVERCOMMAND_GONE = 0x02;     // the module is gone; the job was not sent
constexpr uint8_t aSERVERCOMMAND_BACK = 0x03;     // the module is back
struct aServerCommand {
    uint8_t code = aSERVERCOMMAND_DROPPED;
    uint16_t count = 0;
    uint32_t job = 0;
};
constexpr size_t aSERVERCOMMAND_CODE_AT = 0;
constexpr size_t aSERVERCOMMAND_COUNT_AT = 1;
constexpr size_t aSERVERCOMMAND_JOB_AT = 3;
constexpr size_t aSERVERCOMMAND_SIZE = 7;
static_assert(aSERVERCOMMAND_JOB_AT == aSERVERCOMMAND_COUNT_AT + 2, "the count is 2 bytes");
static_assert(aSERVERCOMMAND_SIZE == aSERVERCOMMAND_JOB_AT + 4, "the job id is 4 bytes");

void aServerCommand_Pack(const aServerCommand& command, uint8_t bytes[aSERVERCOMMAND_SIZE]);
// False (command untouched) unless `size` is aSERVERCOMMAND_SIZE and the code is one above.
bool aServerCommand_Unpack(const uint8_t* bytes, size_t size, aServerCommand* command);

#endif
