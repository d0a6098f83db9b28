// The serial download protocol over a UART (termios, 115200 baud, 8 data bits, raw).
//
// Packets go out without their report number: a command is 16 bytes, a data packet only its
// image bytes. A response is 4 security-state bytes followed by 4 value bytes; the value is
// the little-endian word at offset + 4.
//
// The object owns the port descriptor (PrivateSerial_SDPLoader, Serial_SDPLoader.cpp);
// destruction discards pending input and output and closes it. Used from one thread.
#ifndef KORVEL_SERIAL_SDPLOADER_H
#define KORVEL_SERIAL_SDPLOADER_H

#include <memory>
#include <string>

#include "SDPLoader.h"

class PrivateSerial_SDPLoader;

class Serial_SDPLoader : public SDPLoader_Interface {
  public:
    // The port is opened by init; nothing happens before.
    explicit Serial_SDPLoader(const std::string& port);
    ~Serial_SDPLoader() override;
    Serial_SDPLoader(const Serial_SDPLoader&) = delete;
    Serial_SDPLoader& operator=(const Serial_SDPLoader&) = delete;

    // Opens the port (read-write, not as the controlling terminal, non-blocking), fails when
    // it is not a terminal, sets 115200 baud raw 8N1 with modem lines ignored, waits 1 s and
    // discards what is pending. False when any step fails or the stop check says stop during
    // the wait (the port is closed again).
    bool init() override;
    // Writes bytes 1 onward of the packet, retrying while the port takes nothing (1 ms apart,
    // for at most 1 s without progress, or until the stop check says stop), then waits until
    // they are transmitted. Returns the bytes sent; -1 when none could be (port not open,
    // failed or gone).
    ssize_t writeData(const std::vector<uint8_t>& packet) override;
    // Sleeps timeoutMs, then takes the bytes that are there, up to kSDPMaxResponse.
    ssize_t readData(std::vector<uint8_t>& bytes, int timeoutMs) override;
    // Needs at least (offset + 2) * 4 bytes and offset at most 15.
    bool getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t offset,
                           uint32_t& value) const override;

  private:
    std::unique_ptr<PrivateSerial_SDPLoader> _private;
};

#endif
