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

// A PREPARE request for a BIRD block: the block's flags and load address.
void packPrepare(uint8_t request[kPrepareRequestSize], uint8_t flags, uint32_t address) {
    request[0] = cmdUPGRADE;
    request[1] = val_UPGRADE_PREPARE;
    request[kPrepareFlagsAt] = flags;
    aByteOrder_PutBE32(&request[kPrepareAddressAt], address);
}

void packWrite(uint8_t request[kWriteRequestSize], uint16_t length) {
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
bool unpackStatus(const uint8_t* reply, uint8_t length, uint8_t minimum, StatusReply* out) {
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

uint32_t byteSum(const unsigned char* bytes, unsigned length) {
    uint32_t sum = 0;
    for (unsigned i = 0; i < length; ++i)
        sum += bytes[i];
    return sum;
}

bool isSendable(const BirdBlock& block) { return block.data != nullptr && block.HasAddress(); }

// A request that gets a reply at once, and what a missing reply means.
struct Exchange {
    const char* name;   // for the debug log
    uint8_t sub;        // the request's sub-command
    uint8_t replySub;   // the sub-command its reply begins with
    aErr noReply;       // the result when no reply comes; aErrNone: the receive's own error
    bool sendErrorEnds; // a failed send ends the step (else it shows as a missing reply)
};

// In the order of UpdaterEntity::Step. A WRITE without its status counts as refused.
constexpr Exchange kExchanges[] = {
    {"INIT", val_UPGRADE_INIT, val_UPGRADE_INIT, aErrNone, true},
    {"PREPARE", val_UPGRADE_PREPARE, val_UPGRADE_STATUS, aErrNone, true},
    {"DATA", val_UPGRADE_DATA, val_UPGRADE_DATA, aErrPacket, true},
    {"SUM", val_UPGRADE_SUM, val_UPGRADE_STATUS, aErrPacket, false},
    {"WRITE", val_UPGRADE_WRITE, val_UPGRADE_STATUS, aErrInvalidOption, true},
};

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

aErr UpdaterEntity::_request(const char* name, uint8_t sub, const uint8_t* bytes, uint8_t length) {
    const aErr e = _send(sub, bytes, length);
    if (e != aErrNone)
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_%s (%d)\n", name, e);
    return e;
}

aErr UpdaterEntity::_receive(uint8_t sub, Reply* reply) {
    const uint8_t match[kHeaderSize] = {cmdUPGRADE, sub};
    reply->length = kHeaderSize;
    aErr e = receivePacket(match, &reply->length, reply->bytes);
    if (e != aErrNone)
        reply->length = 0;
    return e;
}

aErr UpdaterEntity::_exchange(Step step, const uint8_t* bytes, uint8_t length, Reply* reply) {
    static_assert(sizeof kExchanges / sizeof kExchanges[0] == size_t(Step::WRITE) + 1, "steps");
    const Exchange& exchange = kExchanges[static_cast<size_t>(step)];
    const aErr sent = _request(exchange.name, exchange.sub, bytes, length);
    if (sent != aErrNone && exchange.sendErrorEnds)
        return sent;
    const aErr e = _receive(exchange.replySub, reply);
    if (e == aErrNone || exchange.noReply == aErrNone)
        return e;
    Log::log(DEBUG_Network_FIRM, "\nNETWORK(%s): No reply when initializing upgrade.\n",
             exchange.name);
    return exchange.noReply;
}

aErr UpdaterEntity::LoaderInit() {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
    Reply reply;
    aErr e = _exchange(Step::INIT, nullptr, 0, &reply);
    if (e != aErrNone)
        return e;
    if (reply.length < kInitReplyMin)
        return aErrPacket;
    const uint32_t base = aByteOrder_GetBE32(&reply.bytes[kInitBaseAt]);
    Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", static_cast<int>(base), base);
    return aErrNone;
}

aErr UpdaterEntity::TransferPrepare(const BirdBlock& block, unsigned short& blockSize) {
    if (!isSendable(block))
        return aErrParam;
    Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n",
             static_cast<int>(block.length), block.flags, blockSize);
    Log::log(DEBUG_Network_FIRM,
             "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X "
             "%02X]} \n",
             block.flags, block.address >> 24, (block.address >> 16) & 0xFF,
             (block.address >> 8) & 0xFF, block.address & 0xFF);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", static_cast<int>(block.address));

    uint8_t request[kPrepareRequestSize];
    packPrepare(request, block.flags, block.address);
    Reply reply;
    aErr e =
        _exchange(Step::PREPARE, request + kHeaderSize, kPrepareRequestSize - kHeaderSize, &reply);
    if (e != aErrNone)
        return e;
    // A block size of 0 would never finish the transfer: an invalid reply like a refusal.
    StatusReply status;
    if (!unpackStatus(reply.bytes, reply.length, kPrepareReplyMin, &status) || status.status != 0 ||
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

aErr UpdaterEntity::_sendChunk(const unsigned char* bytes, unsigned chunk) {
    for (unsigned resends = 0;;) {
        Log::log(DEBUG_Network_FIRM,
                 "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n", chunk);
        Reply reply;
        const aErr e = _exchange(Step::DATA, bytes, static_cast<uint8_t>(chunk), &reply);
        if (e != aErrNone)
            return e;
        // A reply without its count byte counts as the wrong count.
        const unsigned accepted = reply.length >= kDataReplyMin ? reply.bytes[kDataCountAt] : 0;
        if (accepted == chunk)
            return aErrNone;
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n",
                 accepted, chunk);
        // The module may never accept this chunk: give up after a bounded number of tries.
        if (++resends > kMaxChunkResends) {
            Log::log(0, "\nNETWORK: Chunk not accepted after %u tries.\n", resends);
            return aErrTimeout;
        }
    }
}

aErr UpdaterEntity::_checkSum(uint32_t sum, unsigned packets) {
    Log::log(DEBUG_Network_FIRM,
             "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
    Reply reply;
    const aErr e = _exchange(Step::SUM, nullptr, 0, &reply);
    if (e != aErrNone)
        return e;
    StatusReply status;
    if (!unpackStatus(reply.bytes, reply.length, kSumReplyMin, &status)) {
        Log::log(0, "\nNETWORK: Unable to validate transfer: %d-byte reply.\n", reply.length);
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

aErr UpdaterEntity::_blockTransfer(const unsigned char* bytes, unsigned length, unsigned& packets) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
    uint32_t sum = 0;
    unsigned sent = 0;
    aErr e = aErrNone;
    while (sent < length && e == aErrNone) {
        const unsigned chunk = std::min(length - sent, kChunkBytes);
        e = _sendChunk(bytes + sent, chunk);
        if (e != aErrNone)
            break;
        sum += byteSum(bytes + sent, chunk);
        sent += chunk;
        ++packets;
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                 chunk, length - sent, length);
    }
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", sent, length);
    if (e != aErrNone || !_validateSums)
        return e;
    return _checkSum(sum, packets);
}

aErr UpdaterEntity::LoaderTransfer(const BirdBlock& block) {
    if (!isSendable(block))
        return aErrParam;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", block.address,
             block.PayloadLength());
    unsigned packets = 0;
    return _blockTransfer(block.Payload(), block.PayloadLength(), packets);
}

aErr UpdaterEntity::LoaderStart() {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
    aErr e = _request("LOAD", val_UPGRADE_LOAD, nullptr, 0);
    if (e != aErrNone)
        return e;
    Reply reply;
    if (_await(val_UPGRADE_LOAD, &reply, kReplyWaitMs) == aErrNone) {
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
    e = _await(val_UPGRADE_LOAD, &reply, kReplyWaitMs);
    if (e == aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
        return aErrNone;
    }
    Log::log(DEBUG_Network_FIRM,
             "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", e,
             aError_GetErrorText(e));
    return e == aErrCancel ? aErrCancel : aErrTimeout;
}

aErr UpdaterEntity::_await(uint8_t sub, Reply* reply, uint32_t waitMs) {
    const uint8_t match[kHeaderSize] = {cmdUPGRADE, sub};
    const uint64_t deadline = aTime_GetMSTicks() + waitMs;
    reply->length = 0;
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
        const aErr e = receivePacket(match, &got, reply->bytes, slice);
        if (e == aErrNone) {
            reply->length = got;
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
            moduleRoute(*_module, spec.serialNumber, false, &route) != aErrNone)
            return aErrConnection;
    }
    Log::log(DEBUG_NetworkLink, "NETWORK: Attempting to reconnect to [%08X]\n", route.serial);
    const aErr e = reconnectModule(*_module, route, kReconnectBoundMs);
    if (e == aErrNone)
        Log::log(DEBUG_NetworkLink, "NETWORK: Reconnected to device\n");
    else
        Log::log(DEBUG_NetworkLink, "NETWORK: Couldn't reconnect to device (%d)\n", e);
    return e;
}

aErr UpdaterEntity::FirmwareTransfer(const BirdBlock& block, unsigned short blockSize,
                                     UpdaterDisplayInterface& display) {
    if (!isSendable(block) || blockSize == 0)
        return aErrParam;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", block.address,
             block.PayloadLength());
    // The progress bar and the log share the terminal. Written only when set: updates of
    // several modules run this side by side, and nothing sets it.
    if (Log::timestamped)
        Log::timestamped = false;
    display.display_progress(true);

    const unsigned char* image = block.Payload();
    const unsigned length = block.length;
    const unsigned total = block.PayloadLength();
    unsigned remaining = total;
    unsigned packets = 0;
    aErr e = aErrNone;
    while (remaining > 0 && e == aErrNone) {
        const unsigned piece = std::min<unsigned>(remaining, blockSize);
        e = _blockTransfer(image + (total - remaining), piece, packets);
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
    packWrite(request, static_cast<uint16_t>(length));
    Reply reply;
    // A WRITE without its status counts as refused (the table's code for it).
    aErr e = _exchange(Step::WRITE, request + kHeaderSize, kWriteRequestSize - kHeaderSize, &reply);
    if (e != aErrNone)
        return e;
    StatusReply status;
    if (!unpackStatus(reply.bytes, reply.length, kStatusReplyMin, &status) || status.status != 0) {
        Log::log(DEBUG_Network_FIRM,
                 "NETWORK: invalid or error reply when loader writing firmware.\n\n");
        return aErrInvalidOption;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
    return aErrNone;
}

aErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
    aErr result = _request("REBOOT", val_UPGRADE_REBOOT, nullptr, 0);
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
