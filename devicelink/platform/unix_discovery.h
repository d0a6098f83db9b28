// The operating-system half of module discovery: USB enumeration through the library's shared
// libusb context, and TCP/IP discovery over UDP multicast. Callers use aDiscovery_EnumerateModules
// (discover.h), which holds the callback contract; these two do not check their arguments.
#ifndef KORVEL_UNIX_DISCOVERY_H
#define KORVEL_UNIX_DISCOVERY_H

#include "discover.h"

// TCP/IP discovery wire constants.
constexpr uint16_t aDISCOVERY_REQUEST_PORT = 9888; // modules listen here
constexpr uint16_t aDISCOVERY_REPLY_PORT = 9889;   // replies come back here
constexpr const char* aDISCOVERY_GROUP = "232.2.2.2";
constexpr size_t aDISCOVERY_REQUEST_SIZE = 16;         // byte 0 = 1, the rest 0
constexpr unsigned aDISCOVERY_REPLY_WAIT_MS = 2000;    // receiving ends after this much silence
constexpr unsigned aDISCOVERY_OVERALL_LIMIT_MS = 5000; // ... and in any case after this long
constexpr unsigned aDISCOVERY_STOP_POLL_MS = 100;      // a caller's stop is asked this often

// A module's reply to the discovery request: 16 bytes, numbers little-endian. The record in
// memory has the wire layout; aDiscoveryReply_Pack and aDiscoveryReply_Unpack are the only
// conversions between the two.
struct aDiscoveryReply {
    uint8_t unused0;
    uint8_t module;        // module address; also its router address in the specifier
    uint16_t port;         // TCP port of the module
    uint32_t serialNumber; // module serial number
    uint8_t unused8[4];
    uint8_t model; // model number; aDISCOVERY_MODEL_NONE when the reply ends before it
    uint8_t unused13[3];
};

constexpr size_t aDISCOVERY_REPLY_SIZE = 16;
// A reply must reach through the serial number; a shorter one names no module.
constexpr size_t aDISCOVERY_REPLY_MINIMUM = 8;
constexpr uint8_t aDISCOVERY_MODEL_NONE = 255;

static_assert(sizeof(aDiscoveryReply) == aDISCOVERY_REPLY_SIZE, "16-byte wire record");
static_assert(offsetof(aDiscoveryReply, module) == 1, "module");
static_assert(offsetof(aDiscoveryReply, port) == 2, "port");
static_assert(offsetof(aDiscoveryReply, serialNumber) == 4, "serialNumber");
static_assert(offsetof(aDiscoveryReply, model) == 12, "model");
static_assert(offsetof(aDiscoveryReply, serialNumber) + 4 == aDISCOVERY_REPLY_MINIMUM,
              "the minimum reply ends with the serial number");

// Writes the 16-byte wire form of `reply` (unused bytes as they stand in the record).
// aErrParam for a null argument.
aErr aDiscoveryReply_Pack(const aDiscoveryReply* reply, uint8_t bytes[aDISCOVERY_REPLY_SIZE]);

// Reads a received reply of `length` bytes into *reply (cleared first, filled only on
// success); bytes past 16 are not read. A reply that ends before byte 12 gets the model
// aDISCOVERY_MODEL_NONE. aErrParam for a null argument; aErrSize when `length` is below 8.
aErr aDiscoveryReply_Unpack(const uint8_t* bytes, size_t length, aDiscoveryReply* reply);

// Family modules on USB (is_korvel_device), in the order libusb lists them, whose serial-number
// string is exactly 8 hexadecimal digits (anything else cannot name a module and is skipped).
// Stops opening devices as soon as the callback returns false or `stop` (asked before each
// device, when not null) answers true. Creates the shared libusb context when there is none.
uint8_t aDiscovery_EnumerateUSBModules(aDiscoveryModuleFoundProc callback, void* context,
                                       aDiscoveryStopProc stop);

// Sends the discovery request on every IPv4 interface but 127.0.0.1 and 0.0.0.0 (one request
// without a chosen interface when the list cannot be read) and reports each reply until 2 s pass
// without one, 5 s have passed in all (the replies so far are the result), the callback
// returns false, or `stop` (when not null, asked at least every 100 ms) answers true. Replies
// shorter than 8 bytes carry no serial number and are skipped; a reply with the serial number,
// sender address and port of one reported before is a repeat and is skipped too. Searches
// running at the same time in this process share one reply listener, and each sees every
// reply that arrives while it runs (answers to the others' requests too).
uint8_t aDiscovery_EnumerateTCPIPModules(aDiscoveryModuleFoundProc callback, void* context,
                                         aDiscoveryStopProc stop);

#endif
