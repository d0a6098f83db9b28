// The serial download protocol over USB HID (hidapi with its hidraw backend).
//
// Packets go out as output reports (the first byte is the report number, 1 or 2). Input
// reports are read into a zeroed 65-byte buffer each; a security-state report (number 3)
// contributes its first 5 bytes to the response, any other report all 65. A complete response
// is therefore a report 3 followed by a report 4: 70 bytes, the value in bytes 6 to 9.
//
// The object owns its hidapi handle; init calls hid_init, destruction hid_close and hid_exit.
// Used from one thread.
#ifndef KORVEL_HID_SDPLOADER_H
#define KORVEL_HID_SDPLOADER_H

#include "SDPLoader.h"

struct hid_device_;

class HID_SDPLoader : public SDPLoader_Interface {
  public:
    // The first HID device with this vendor and product ID (any serial number) is opened by
    // init; nothing happens before.
    HID_SDPLoader(uint16_t vendorId, uint16_t productId);
    ~HID_SDPLoader() override;
    HID_SDPLoader(const HID_SDPLoader&) = delete;
    HID_SDPLoader& operator=(const HID_SDPLoader&) = delete;

    // False when no matching device could be opened.
    bool init() override;
    // hid_write of the whole packet: its length, or -1.
    ssize_t writeData(const std::vector<uint8_t>& packet) override;
    // Reads reports with the timeout until one read brings nothing (or fails), or
    // kSDPMaxResponse bytes were collected.
    ssize_t readData(std::vector<uint8_t>& bytes, int timeoutMs) override;
    // Needs exactly 70 bytes (a report 3 and one report 4); the value is the little-endian
    // word at offset + 6.
    bool getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t offset,
                           uint32_t& value) const override;

  private:
    hid_device_* _handle = nullptr;
    uint16_t _vendorId;
    uint16_t _productId;
};

#endif
