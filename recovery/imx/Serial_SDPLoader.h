// The serial download protocol over a UART, through the library's serial stream (aStream.h:
// 115200 baud, 8 data bits, raw).
//
// Packets go out without their report number: a command is 16 bytes, a data packet only its
// image bytes. A response is 4 security-state bytes followed by 4 value bytes; the value is
// the little-endian word at offset + 4.
//
// The object owns its stream; destruction closes the port (the stream restores the port's
// earlier settings). Used from one thread.
#ifndef KORVEL_SERIAL_SDPLOADER_H
#define KORVEL_SERIAL_SDPLOADER_H

#include <string>

#include "SDPLoader.h"
#include "aStream.h"

class Serial_SDPLoader : public SDPLoader_Interface {
  public:
    // The port is opened by init; nothing happens before.
    explicit Serial_SDPLoader(const std::string& port);
    ~Serial_SDPLoader() override;
    Serial_SDPLoader(const Serial_SDPLoader&) = delete;
    Serial_SDPLoader& operator=(const Serial_SDPLoader&) = delete;

    // Opens the port as a serial stream (which fails when it is not a terminal) at 115200 baud
    // raw 8N1, waits 1 s and discards what arrived meanwhile. False when the port cannot be
    // opened or the stop check says stop during the wait (the port is closed again).
    bool init() override;
    // Writes bytes 1 onward of the packet as fast as the port takes them (1 ms apart while it
    // takes nothing, for at most 1 s without progress, or until the stop check says stop); each
    // run of bytes is on the line when its write returns. Returns the bytes sent; -1 when none
    // could be (port not open, failed or gone).
    ssize_t writeData(const std::vector<uint8_t>& packet) override;
    // Sleeps timeoutMs, then takes the bytes that are there, up to kSDPMaxResponse.
    ssize_t readData(std::vector<uint8_t>& bytes, int timeoutMs) override;
    // Needs at least (offset + 2) * 4 bytes and offset at most 15.
    bool getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t offset,
                           uint32_t& value) const override;

  private:
    // Waits out the second the port settles, asking the stop check; false when it said stop.
    bool _settle();
    // Drops what the port holds now (bounded: a line that keeps babbling cannot hold init).
    void _discardInput();

    std::string _port;
    aStreamRef _stream = nullptr; // null when not open
};

#endif
