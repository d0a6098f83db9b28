// The wire's limit that an update is measured against: round trips of data packets (26 image
// bytes each) sent by hand to a virtual module's upgrade loader, each waiting for its
// acknowledgement, with no library in between. The module sits at kModuleAddress and gets an
// INIT and a PREPARE first; its loader keeps the bytes.
#ifndef KORVEL_BENCH_RAWROUNDTRIP_H
#define KORVEL_BENCH_RAWROUNDTRIP_H

#include <cstddef>
#include <cstdint>

namespace rawtrip {

constexpr uint8_t kModuleAddress = 4;

// Microseconds per data round trip over a TCP connection to address:port (network order): the
// best mean of batches of 200, or with `median` the median of single round trips. 0 when the
// module cannot be reached or an exchange fails.
double rawTcp(uint32_t address, uint16_t port, int rounds, bool median = false);

// Seconds that an image of imageBytes takes by hand over TCP to address:port as the firmware
// phase sends it: data packets of 26 bytes in pieces of 1024, each piece followed by its SUM and
// WRITE, each packet waiting for its reply, from the first data packet to the last reply. The
// module must run its loader without restarting after LOAD (vmod::LoadStart::Stay). 0 on
// failure.
double rawFirmwareTcp(uint32_t address, uint16_t port, size_t imageBytes);

// The best batch mean over the USB bulk endpoints of the module with that serial number,
// through libusb itself (the emulated bus: run under umockdev-wrapper); 0 on failure.
double rawUsb(uint32_t serial, int rounds);

} // namespace rawtrip

#endif
