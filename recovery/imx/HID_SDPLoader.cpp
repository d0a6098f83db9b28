/*
 * Carries SDP packets over USB HID through hidapi. init opens the first device matching the vendor
 * and product ID and keeps its handle; writeData and readData need that handle and answer -1
 * without it. readData flattens the input reports into one byte vector, cutting a security report
 * to 5 bytes, so a normal answer is 70 bytes. getDataFromBuffer reads the response value from that
 * fixed layout.
 */
#include "HID_SDPLoader.h"

#include <hidapi.h>

#include "Log.h"
#include "aByteOrder.h"

namespace {

constexpr size_t kReportBuffer = 65;  // report number and 64 bytes
constexpr size_t kSecurityReport = 5; // report number and the 4-byte security state
constexpr size_t kResponseSize = kSecurityReport + kReportBuffer;
// 6 is the 5 bytes kept of report 3 plus the report number of report 4. With offset 0 the value is
// taken from bytes 6 to 9.
constexpr size_t kValueOffset = kSecurityReport + 1; // after report 4's number
constexpr size_t kLastOffset = 15;

} // namespace

HID_SDPLoader::HID_SDPLoader(uint16_t vendorId, uint16_t productId)
    : _vendorId(vendorId), _productId(productId) {}

HID_SDPLoader::~HID_SDPLoader() {
    if (_handle != nullptr)
        hid_close(_handle);
    hid_exit();
}

bool HID_SDPLoader::init() {
    // A second init keeps the open handle and does not call hid_init again.
    if (_handle != nullptr)
        return true;
    if (hid_init() != 0)
        return false;
    _handle = hid_open(_vendorId, _productId, nullptr);
    Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(_handle));
    return _handle != nullptr;
}

ssize_t HID_SDPLoader::writeData(const std::vector<uint8_t>& packet) {
    if (_handle == nullptr || packet.empty())
        return -1;
    return hid_write(_handle, packet.data(), packet.size());
}

ssize_t HID_SDPLoader::readData(std::vector<uint8_t>& bytes, int timeoutMs) {
    if (_handle == nullptr)
        return -1;
    size_t total = 0;
    // Bounded: a device that keeps sending reports cannot hold the caller here.
    while (total + kReportBuffer <= kSDPMaxResponse) {
        // The buffer is zeroed for each read, so a short report leaves zeros after its data
        // instead of bytes from the report before.
        uint8_t report[kReportBuffer] = {};
        int got = hid_read_timeout(_handle, report, sizeof report, timeoutMs);
        if (got <= 0)
            break;
        size_t take = report[0] == kSDPReportSecurity ? kSecurityReport : kReportBuffer;
        bytes.insert(bytes.end(), report, report + take);
        total += take;
    }
    return static_cast<ssize_t>(total);
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t offset,
                                      uint32_t& value) const {
    // Besides the exact size, offset at most 15 keeps the word inside the buffer: 15 + 6 + 4 = 25
    // of 70 bytes.
    if (bytes.size() != kResponseSize || offset > kLastOffset)
        return false;
    // The word is or-ed in, so callers must pass value as 0 to get the word itself.
    value |= aByteOrder_GetLE32(bytes.data() + offset + kValueOffset);
    return true;
}
