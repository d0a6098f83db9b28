/*
 * Drives the boot loader's serial download protocol through whichever transport setLoader was
 * given. Every public operation first checks that a transport is set; writeLoader and
 * getFingerprint then run a status check until a complete response arrives. writeLoader goes on
 * with the write-file command, the data packets and the final status, while getFingerprint reads
 * two fuse registers. The stop check lives both here and in the transport, and setLoader and
 * setStopCheck keep the two copies the same. sentWhole decides whether a packet counts as sent for
 * either transport.
 */
#include "SDPLoader.h"

#include <algorithm>
#include <climits>

#include "Log.h"
#include "aByteOrder.h"

namespace {

// 5 attempts with a 100 ms read each let a silent boot loader cost about half a second in a status
// check.
constexpr int kStatusAttempts = 5;
constexpr int kResponseTimeoutMs = 100;
constexpr uint32_t kFuseLow = 0x401F4410;
constexpr uint32_t kFuseHigh = 0x401F4420;

void dump(const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes)
        Log::log(DEBUG_iMXSerial, "%X ", b);
    Log::log(DEBUG_iMXSerial, "\n");
}

// A packet went out whole: the HID transport counts the report number, the serial transport
// does not send it, so anything below size - 1 lost bytes of the packet.
bool sentWhole(ssize_t sent, const std::vector<uint8_t>& packet) {
    // A 17-byte command counts as whole when HID reports 17 or serial reports 16 (16 + 1 >= 17). A
    // result of 15 or -1 does not.
    return sent >= 0 && static_cast<size_t>(sent) + 1 >= packet.size();
}

} // namespace

std::vector<uint8_t> SDPCommand_Pack(const SDPCommand& command) {
    // The packet is value-initialised, so fields the command leaves at 0, such as data for most
    // commands, go out as zero bytes.
    SDPCommandPacket p{};
    p.report = kSDPReportCommand;
    aByteOrder_PutBE16(p.command, command.command);
    aByteOrder_PutBE32(p.address, command.address);
    p.format = command.format;
    aByteOrder_PutBE32(p.count, command.count);
    aByteOrder_PutBE32(p.data, command.data);
    p.reserved = 0;
    // Every member is a byte or a byte array and the size is asserted to be 17, so the struct's
    // bytes are the wire bytes in order.
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&p);
    return std::vector<uint8_t>(raw, raw + sizeof p);
}

SDPLoader::SDPLoader() = default;
SDPLoader::~SDPLoader() = default;

bool SDPLoader::setLoader(std::unique_ptr<SDPLoader_Interface> transport) {
    // When this returns false the rejected transport is destroyed as the argument goes out of
    // scope.
    if (_transport || !transport)
        return false;
    _transport = std::move(transport);
    // The transport gets the stop check set so far, so setStopCheck may come before or after
    // setLoader.
    _transport->setStopCheck(_stop);
    return true;
}

void SDPLoader::setStopCheck(SDPStopCheck stop) {
    _stop = std::move(stop);
    if (_transport)
        _transport->setStopCheck(_stop);
}

SDPResult SDPLoader::init() {
    if (!_transport)
        return SDP_NO_TRANSPORT;
    // A stop before init is reported as SDP_INIT_FAILED, and the transport is not opened.
    return !_stopped() && _transport->init() ? SDP_OK : SDP_INIT_FAILED;
}

SDPResult SDPLoader::_isConnectionAlive() {
    SDPCommand status;
    status.command = SDP_STATUS;
    std::vector<uint8_t> response;
    for (int attempt = 0; attempt < kStatusAttempts; attempt++) {
        if (_stopped())
            return SDP_STOPPED;
        (void)_writeCommand(status);
        // _readAnswer clears response each time, so bytes from an earlier attempt cannot combine
        // into a complete response.
        _readAnswer(response);
        uint32_t value = 0;
        // Only a complete response matters here; the status value itself is not checked.
        if (_transport->getDataFromBuffer(response, 0, value))
            return SDP_OK;
    }
    Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
    return SDP_NO_ANSWER;
}

SDPResult SDPLoader::writeLoader(const std::vector<uint8_t>& image, uint32_t address) {
    if (!_transport)
        return SDP_NO_TRANSPORT;
    if (SDPResult alive = _isConnectionAlive(); alive != SDP_OK)
        return alive;
    // The write command's count field is 32 bits. A larger image is refused before anything is
    // sent.
    if (image.size() > UINT32_MAX) {
        Log::log(DEBUG_iMXSerial, "Image of %zu bytes is too large. Aborting\n", image.size());
        return SDP_NOT_COMPLETE;
    }

    if (SDPResult sent = _sendWriteCommand(address, static_cast<uint32_t>(image.size()));
        sent != SDP_OK)
        return sent;
    if (SDPResult sent = _sendLoaderData(image); sent != SDP_OK)
        return sent;
    return _awaitWriteComplete();
}

SDPResult SDPLoader::_sendWriteCommand(uint32_t address, uint32_t size) {
    SDPCommand write;
    write.command = SDP_WRITE_FILE;
    write.address = address;
    write.format = kSDPFormat32;
    write.count = size;
    // Without its command the boot loader would take the data packets for commands.
    if (!_writeCommand(write)) {
        Log::log(DEBUG_iMXSerial, "Error sending the write command. Aborting\n");
        return SDP_NOT_COMPLETE;
    }
    return SDP_OK;
}

SDPResult SDPLoader::_sendLoaderData(const std::vector<uint8_t>& image) {
    std::vector<uint8_t> input;
    std::vector<uint8_t> packet;
    // Room for the report number and one full chunk, so the assign and insert below reuse the same
    // storage for every packet.
    packet.reserve(1 + kSDPDataChunk);
    size_t offset = 0;
    int total = 0;
    int loop = 0;
    while (offset < image.size()) {
        // A transfer cut short is never answered complete, and nothing jumps into it.
        if (_stopped()) {
            Log::log(DEBUG_iMXSerial, "Stop requested after %d bytes. Aborting\n", total);
            return SDP_STOPPED;
        }
        // The boot loader only speaks after the last byte: earlier input is an error report.
        input.clear();
        // Timeout 0 only takes input that is already waiting, so this check adds no wait per
        // packet.
        ssize_t got = _transport->readData(input, 0);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", got);
        dump(input);
        if (got > 0) {
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            return SDP_UNEXPECTED_INPUT;
        }

        // A 2500-byte image goes out as chunks of 1024, 1024 and 452 bytes, in packets of 1025,
        // 1025 and 453 bytes.
        size_t n = std::min(kSDPDataChunk, image.size() - offset);
        packet.assign(1, kSDPReportData);
        packet.insert(packet.end(), image.begin() + static_cast<ptrdiff_t>(offset),
                      image.begin() + static_cast<ptrdiff_t>(offset + n));
        ssize_t sent = _transport->writeData(packet);
        // total adds up what the transport reports: 2503 for that image over HID, because each
        // report number is counted, and 2500 over serial.
        if (sent > 0)
            total += static_cast<int>(sent);
        offset += n;
        Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n",
                 sent, total, loop, static_cast<long>(offset), static_cast<ssize_t>(packet.size()));
        // A packet that did not go out whole leaves the image short (or shifted): stop here
        // rather than send the rest after a gap.
        if (!sentWhole(sent, packet)) {
            Log::log(DEBUG_iMXSerial, "Error while writing loader data. Aborting\n");
            return SDP_NOT_COMPLETE;
        }
        loop++;
    }

    Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", total);
    return SDP_OK;
}

SDPResult SDPLoader::_awaitWriteComplete() {
    std::vector<uint8_t> input;
    (void)_transport->readData(input, kResponseTimeoutMs);
    Log::log(DEBUG_iMXSerial, "Data Read: \n");
    dump(input);
    uint32_t value = 0;
    if (_transport->getDataFromBuffer(input, 0, value) && value == kSDPWriteComplete) {
        Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
        return SDP_OK;
    }
    Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
    return SDP_NOT_COMPLETE;
}

void SDPLoader::startLoader(uint32_t address) {
    // Once a stop was requested, no jump is sent.
    if (!_transport || _stopped())
        return;
    SDPCommand jump;
    jump.command = SDP_JUMP;
    jump.address = address;
    (void)_writeCommand(jump);
    std::vector<uint8_t> ignored;
    // The read only uses up the 100 ms answer window; whatever comes back is discarded.
    _readAnswer(ignored);
}

bool SDPLoader::_writeCommand(const SDPCommand& command) {
    const std::vector<uint8_t> packet = SDPCommand_Pack(command);
    const ssize_t res = _transport->writeData(packet);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", res);
    dump(packet);
    return sentWhole(res, packet);
}

void SDPLoader::_readAnswer(std::vector<uint8_t>& response) {
    response.clear();
    const ssize_t got = _transport->readData(response, kResponseTimeoutMs);
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", got);
    dump(response);
}

bool SDPLoader::_readRegister(uint32_t address, uint32_t& value) {
    SDPCommand read;
    read.command = SDP_READ_REGISTER;
    read.address = address;
    read.format = kSDPFormat32;
    read.count = 4;
    (void)_writeCommand(read);
    std::vector<uint8_t> response;
    _readAnswer(response);
    return _transport->getDataFromBuffer(response, 0, value);
}

SDPResult SDPLoader::getFingerprint(uint64_t& value) {
    // Cleared first, so every failure below leaves value at 0.
    value = 0;
    if (!_transport)
        return SDP_NO_TRANSPORT;
    if (SDPResult alive = _isConnectionAlive(); alive != SDP_OK)
        return alive;
    uint32_t low = 0;
    uint32_t high = 0;
    // If the low word fails, the high register is not read at all.
    if (!_readRegister(kFuseLow, low) || !_readRegister(kFuseHigh, high))
        return SDP_NO_VALUE;
    // A high word of 0x12345678 and a low word of 0x9ABCDEF0 give 0x123456789ABCDEF0.
    value = uint64_t(high) << 32 | low;
    return SDP_OK;
}
