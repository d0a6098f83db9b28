#include "UpdaterEntity.h"

#include <algorithm>

#include "Log.h"
#include "StopRequest.h"
#include "aByteOrder.h"
#include "aDefs.h"
#include "aTime.h"

using Olvarin::Korvel::Module;

namespace {

// Data bytes of the upgrade packets. Every packet starts with the command byte 95 and the
// sub-command; the offsets below count from the command byte.
constexpr uint8_t kHeaderSize = 2;
// INIT reply: load base.
constexpr uint8_t kInitBaseAt = 2;
constexpr uint8_t kInitReplyMin = kInitBaseAt + 4;
// DATA reply: count of image bytes accepted.
constexpr uint8_t kDataCountAt = 2;
constexpr uint8_t kDataReplyMin = kDataCountAt + 1;
// PREPARE request: flags, load address.
constexpr uint8_t kPrepareFlagsAt = 2;
constexpr uint8_t kPrepareAddressAt = 3;
constexpr uint8_t kPrepareRequestSize = kPrepareAddressAt + 4;
// WRITE request: piece length.
constexpr uint8_t kWriteLengthAt = 2;
constexpr uint8_t kWriteRequestSize = kWriteLengthAt + 2;
// Status replies (95, 7) to PREPARE, SUM and WRITE: status, then the step's own field.
constexpr uint8_t kStatusAt = 2;
constexpr uint8_t kStatusReplyMin = kStatusAt + 1;
constexpr uint8_t kBlockSizeAt = 3;
constexpr uint8_t kPrepareReplyMin = kBlockSizeAt + 2;
constexpr uint8_t kSumAt = 3;
constexpr uint8_t kSumReplyMin = kSumAt + 4;
static_assert(kHeaderSize + UpdaterEntity::kChunkBytes == aPACKET_MAX_DATA,
              "a full data packet carries 26 image bytes");
static_assert(kPrepareRequestSize == 7 && kWriteRequestSize == 4, "request sizes");
static_assert(kPrepareReplyMin == 5 && kSumReplyMin == 7 && kInitReplyMin == 6, "reply sizes");

constexpr uint32_t kReplyWaitMs = 1000; // as every request's wait
constexpr uint32_t kSliceMs = 50;       // looks at the link while waiting for LOAD's reply
const char* const kRebootLabel = "Verifying Update";

// A PREPARE request for a BIRD block: the block's flags and its load address as it stands in
// the block's first four bytes.
void _packPrepare(uint8_t request[kPrepareRequestSize], uint8_t flags, uint32_t address) {
    request[0] = cmdUPGRADE;
    request[1] = val_UPGRADE_PREPARE;
    request[kPrepareFlagsAt] = flags;
    aByteOrder_PutBE32(&request[kPrepareAddressAt], address);
}

void _packWrite(uint8_t request[kWriteRequestSize], uint16_t length) {
    request[0] = cmdUPGRADE;
    request[1] = val_UPGRADE_WRITE;
    aByteOrder_PutBE16(&request[kWriteLengthAt], length);
}

// A status reply: its status byte and, when the reply is long enough, the step's field.
struct StatusReply {
    uint8_t status = 0xFF;
    uint16_t blockSize = 0;
    uint32_t sum = 0;
};

// False when the reply is shorter than `minimum` (its fields are then not defined).
bool _unpackStatus(const uint8_t* reply, uint8_t length, uint8_t minimum, StatusReply* out) {
    *out = StatusReply();
    if (length < minimum || length < kStatusReplyMin)
        return false;
    out->status = reply[kStatusAt];
    if (length >= kPrepareReplyMin)
        out->blockSize = aByteOrder_GetBE16(&reply[kBlockSizeAt]);
    if (length >= kSumReplyMin)
        out->sum = aByteOrder_GetBE32(&reply[kSumAt]);
    return true;
}

} // namespace

UpdaterEntity::UpdaterEntity() = default;

aErr UpdaterEntity::init(Module* module, unsigned char index, bool validateSums, bool noWait) {
    _module = module;
    _validateSums = validateSums;
    _noWait = noWait;
    return EntityClass::init(module, cmdUPGRADE, index);
}

aErr UpdaterEntity::_send(uint8_t sub, const uint8_t* bytes, uint8_t length) {
    // Ctrl-C stops the transfer between two requests, never inside one.
    if (StopRequest::Requested())
        return aErrCancel;
    uint8_t data[aPACKET_MAX_DATA - 1] = {sub};
    if (length > sizeof data - 1)
        return aErrParam;
    std::copy(bytes, bytes + length, data + 1);
    return sendPacket(cmdUPGRADE, static_cast<uint8_t>(length + 1), data);
}

aErr UpdaterEntity::_receive(uint8_t sub, uint8_t* reply, uint8_t* length) {
    const uint8_t match[kHeaderSize] = {cmdUPGRADE, sub};
    *length = kHeaderSize;
    aErr e = receivePacket(match, length, reply);
    if (e != aErrNone)
        *length = 0;
    return e;
}

aErr UpdaterEntity::LoaderInit() {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
    aErr e = _send(val_UPGRADE_INIT, nullptr, 0);
    if (e != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_INIT (%d)\n", e);
        return e;
    }
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = 0;
    e = _receive(val_UPGRADE_INIT, reply, &length);
    if (e != aErrNone)
        return e;
    if (length < kInitReplyMin)
        return aErrPacket;
    const uint32_t base = aByteOrder_GetBE32(&reply[kInitBaseAt]);
    Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", static_cast<int>(base), base);
    return aErrNone;
}

aErr UpdaterEntity::TransferPrepare(const unsigned char* block, unsigned length,
                                    unsigned char flags, unsigned short& blockSize) {
    if (block == nullptr || length < 4)
        return aErrParam;
    Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n",
             static_cast<int>(length), flags, blockSize);
    const uint32_t address = aByteOrder_GetBE32(block);
    Log::log(DEBUG_Network_FIRM,
             "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X "
             "%02X]} \n",
             flags, block[0], block[1], block[2], block[3]);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", static_cast<int>(address));

    uint8_t request[kPrepareRequestSize];
    _packPrepare(request, flags, address);
    aErr e = _send(val_UPGRADE_PREPARE, request + kHeaderSize, kPrepareRequestSize - kHeaderSize);
    if (e != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", e);
        return e;
    }
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength = 0;
    e = _receive(val_UPGRADE_STATUS, reply, &replyLength);
    if (e != aErrNone)
        return e;
    // A block size of 0 would never finish the transfer: an invalid reply like a refusal.
    StatusReply status;
    if (!_unpackStatus(reply, replyLength, kPrepareReplyMin, &status) || status.status != 0 ||
        status.blockSize == 0) {
        Log::log(DEBUG_Network_FIRM,
                 "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
        return aErrInvalidOption;
    }
    blockSize = status.blockSize;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n",
             blockSize);
    return aErrNone;
}

aErr UpdaterEntity::_block_transfer(const unsigned char* bytes, unsigned length,
                                    unsigned& packets) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
    uint32_t sum = 0;
    unsigned sent = 0;
    unsigned resends = 0;
    aErr e = aErrNone;
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength = 0;
    while (sent < length && e == aErrNone) {
        const unsigned chunk = std::min(length - sent, kChunkBytes);
        Log::log(DEBUG_Network_FIRM,
                 "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n", chunk);
        e = _send(val_UPGRADE_DATA, bytes + sent, static_cast<uint8_t>(chunk));
        if (e != aErrNone) {
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", e);
            return e;
        }
        if (_receive(val_UPGRADE_DATA, reply, &replyLength) != aErrNone) {
            Log::log(DEBUG_Network_FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
            e = aErrPacket;
            break;
        }
        // A reply without its count byte counts as the wrong count.
        const unsigned accepted = replyLength >= kDataReplyMin ? reply[kDataCountAt] : 0;
        if (accepted != chunk) {
            Log::log(DEBUG_Network_FIRM,
                     "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", accepted, chunk);
            // The module may never accept this chunk: give up after a bounded number of tries.
            if (++resends > kMaxChunkResends) {
                Log::log(0, "\nNETWORK: Chunk not accepted after %u tries.\n", resends);
                e = aErrTimeout;
            }
            continue;
        }
        resends = 0;
        for (unsigned i = 0; i < chunk; ++i)
            sum += bytes[sent + i];
        sent += chunk;
        ++packets;
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                 chunk, length - sent, length);
    }
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", sent, length);
    if (e != aErrNone || !_validateSums)
        return e;

    Log::log(DEBUG_Network_FIRM,
             "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
    (void)_send(val_UPGRADE_SUM, nullptr, 0); // a lost request shows as a missing reply
    if (_receive(val_UPGRADE_STATUS, reply, &replyLength) != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
        return aErrPacket;
    }
    StatusReply status;
    if (!_unpackStatus(reply, replyLength, kSumReplyMin, &status)) {
        Log::log(0, "\nNETWORK: Unable to validate transfer: %d-byte reply.\n", replyLength);
        return aErrInvalidOption;
    }
    if (status.status == 0 && status.sum == sum) {
        Log::log(DEBUG_Network_FIRM,
                 "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", status.status,
                 sum, status.sum, packets);
        return aErrNone;
    }
    Log::log(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", status.status,
             sum, status.sum);
    return aErrInvalidOption;
}

aErr UpdaterEntity::LoaderTransfer(const unsigned char* block, unsigned length) {
    if (block == nullptr || length < 4)
        return aErrParam;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n",
             aByteOrder_GetBE32(block), length - 4);
    unsigned packets = 0;
    return _block_transfer(block + 4, length - 4, packets);
}

aErr UpdaterEntity::LoaderStart() {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
    aErr e = _send(val_UPGRADE_LOAD, nullptr, 0);
    if (e != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", e);
        return e;
    }
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = 0;
    if (_await(val_UPGRADE_LOAD, reply, &length, kReplyWaitMs) == aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
        return aErrNone;
    }
    // The module restarts into its loader, and its link may drop while it does.
    e = _reconnect();
    if (e != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n",
                 e, aError_GetErrorText(e));
        return e == aErrCancel ? aErrCancel : aErrConnection;
    }
    e = _await(val_UPGRADE_LOAD, reply, &length, kReplyWaitMs);
    if (e == aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
        return aErrNone;
    }
    Log::log(DEBUG_Network_FIRM,
             "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", e,
             aError_GetErrorText(e));
    return e == aErrCancel ? aErrCancel : aErrTimeout;
}

aErr UpdaterEntity::_await(uint8_t sub, uint8_t* reply, uint8_t* length, uint32_t waitMs) {
    const uint8_t match[kHeaderSize] = {cmdUPGRADE, sub};
    const uint64_t deadline = aTime_GetMSTicks() + waitMs;
    *length = 0;
    for (;;) {
        if (StopRequest::Requested())
            return aErrCancel;
        if (_module == nullptr || !_module->isConnected())
            return aErrConnection;
        const uint64_t now = aTime_GetMSTicks();
        if (now >= deadline)
            return aErrTimeout;
        // In slices, so that a link that drops meanwhile ends the wait.
        const uint32_t slice = static_cast<uint32_t>(std::min<uint64_t>(deadline - now, kSliceMs));
        uint8_t got = kHeaderSize;
        const aErr e = receivePacket(match, &got, reply, slice);
        if (e == aErrNone) {
            *length = got;
            return aErrNone;
        }
        if (e != aErrTimeout && e != aErrConnection)
            return e;
    }
}

aErr UpdaterEntity::_reconnect() {
    if (_module == nullptr)
        return aErrResource;
    ModuleRoute route = _route;
    if (route.serial == 0) {
        linkSpec spec;
        if (_module->getLinkSpecifier(&spec) != aErrNone || spec.serialNumber == 0 ||
            _module_route(*_module, spec.serialNumber, false, &route) != aErrNone)
            return aErrConnection;
    }
    Log::log(DEBUG_NetworkLink, "NETWORK: Attempting to reconnect to [%08X]\n", route.serial);
    const aErr e = _reconnect_module(*_module, route, kReconnectBoundMs);
    if (e == aErrNone)
        Log::log(DEBUG_NetworkLink, "NETWORK: Reconnected to device\n");
    else
        Log::log(DEBUG_NetworkLink, "NETWORK: Couldn't reconnect to device (%d)\n", e);
    return e;
}

aErr UpdaterEntity::FirmwareTransfer(const unsigned char* block, unsigned length,
                                     unsigned short blockSize, UpdaterDisplayInterface& display) {
    if (block == nullptr || length < 4 || blockSize == 0)
        return aErrParam;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n",
             aByteOrder_GetBE32(block), length - 4);
    // The progress bar and the log share the terminal. Written only when set: updates of
    // several modules run this side by side, and nothing sets it.
    if (Log::timestamped)
        Log::timestamped = false;
    display.display_progress(true);

    const unsigned char* image = block + 4;
    const unsigned total = length - 4;
    unsigned remaining = total;
    unsigned packets = 0;
    aErr e = aErrNone;
    while (remaining > 0 && e == aErrNone) {
        const unsigned piece = std::min<unsigned>(remaining, blockSize);
        e = _block_transfer(image + (total - remaining), piece, packets);
        if (e != aErrNone)
            break;
        remaining -= piece;
        display.update_progress(static_cast<double>(length - remaining) / length, nullptr);
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                 piece, remaining, length);
        e = FirmwareWrite(piece);
    }

    display.display_progress(false);
    Log::log(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n", length - remaining,
             length);
    if (e != aErrNone)
        Log::log(0, "NETWORK: Failed to transfer firmware\n");
    return e;
}

aErr UpdaterEntity::FirmwareWrite(unsigned length) {
    if (length > 0xFFFF)
        return aErrParam;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n",
             length);
    uint8_t request[kWriteRequestSize];
    _packWrite(request, static_cast<uint16_t>(length));
    aErr e = _send(val_UPGRADE_WRITE, request + kHeaderSize, kWriteRequestSize - kHeaderSize);
    if (e != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", e,
                 aError_GetErrorText(e));
        return e;
    }
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength = 0;
    StatusReply status; // a refusal until a reply says otherwise
    if (_receive(val_UPGRADE_STATUS, reply, &replyLength) != aErrNone ||
        !_unpackStatus(reply, replyLength, kStatusReplyMin, &status) || status.status != 0) {
        Log::log(DEBUG_Network_FIRM,
                 "NETWORK: invalid or error reply when loader writing firmware.\n\n");
        return aErrInvalidOption;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
    return aErrNone;
}

aErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
    aErr result = _send(val_UPGRADE_REBOOT, nullptr, 0);
    if (result != aErrNone)
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
    // With no-wait the caller watches the restart itself, from the moment it was asked for.
    if (!_noWait && _module != nullptr) {
        Log::log(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
        Log::log(DEBUG_Network_FIRM, "Rebooting Device\n");
        // A module that never restarts would keep this wait going for ever.
        const aErr dropped = restart::awaitLinkDrop(display, *_module, kRestartBoundMs);
        if (dropped == aErrTimeout)
            Log::log(0, "NETWORK: The link did not drop after the reboot request.\n");
        if (result == aErrNone)
            result = dropped;
    }
    display.update_spinner(false, kRebootLabel);
    return result;
}
