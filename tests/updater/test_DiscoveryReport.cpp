// The -D report from lists made by hand: every row form, and the line for a serial number that
// several modules report.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "RecordingDisplay.h"
#include "UpdaterReports.h"

namespace {

// The TCPIP heading adds an IP address column that the USB heading below lacks.
const std::string kIpHeading = "I     Device    Module   Router  Model          Firmware Version "
                               "(Build)   [IP address]";

// A build of 0 also zeroes the version, so a row made with build 0 carries neither.
DeviceInfo tcpModule(uint32_t serial, const char* address, uint32_t build, uint32_t error) {
    DeviceInfo info;
    info.spec.type = TCPIP;
    info.spec.serialNumber = serial;
    info.spec.module = info.spec.router = 4;
    info.spec.model = 13;
    // inet_pton stores the dotted address in network byte order.
    inet_pton(AF_INET, address, &info.spec.ip.ipAddress);
    info.build = build;
    info.major = build ? 2 : 0;
    info.minor = build ? 9 : 0;
    info.patch = build ? 4 : 0;
    info.error = error;
    return info;
}

DeviceInfo usbModule(uint32_t serial, uint32_t error) {
    // An error gives build 0 and so no version; otherwise the row reads 2.9.4 (1001).
    DeviceInfo info = tcpModule(serial, "0.0.0.0", error ? 0 : 1001, error);
    info.spec.type = USB;
    info.spec.ip.ipAddress = serial; // where USB discovery writes the serial number again
    return info;
}

// Returns every message displayDeviceList sent, in order, one string each.
std::vector<std::string> report(const DeviceList& list, linkType type) {
    RecordingDisplay display;
    displayDeviceList(display, list, type);
    return display.messages();
}

} // namespace

// Each error form replaces the module, router, model and version columns with text, while the
// serial number and address stay. The closing line counts both 0000ABCD rows, including the one
// whose version failed, and here it offers -a, unlike the USB and router cases in the next test.
TEST(DiscoveryReport, RowsSayWhatWasReadAndWhatWasNot) {
    DeviceInfo versionFailed = tcpModule(0x0000ABCD, "192.0.2.2", 1001, aErrTimeout);
    // tcpModule set 2.9.4 because a build was given; zeroing it afterwards models a build read
    // without a version, which prints as 0.0.0 (1001).
    versionFailed.major = versionFailed.minor = versionFailed.patch = 0;
    const DeviceList list = {
        tcpModule(0x0000ABCD, "192.0.2.2", 1001, 0),
        versionFailed,                                         // build read, version not
        tcpModule(0x0000BEEF, "192.0.2.3", 0, aErrConnection), // nothing read
        tcpModule(0x0000CAFE, "192.0.2.4", 0, aErrCancel),     // not asked
    };
    EXPECT_EQ(report(list, TCPIP),
              (std::vector<std::string>{
                  "I Discovered Devices: (TCPIP)", kIpHeading,
                  "I     0000ABCD  04       04      Korvel Hub 16   2.9.4 (1001) [192.0.2.2]",
                  "I     0000ABCD  04       04      Korvel Hub 16   0.0.0 (1001) [192.0.2.2]",
                  "I     0000BEEF  [Error (25): Is someone else connected to this device?] "
                  "[192.0.2.3]",
                  "I     0000CAFE  [Not asked: discovery ran out of time] [192.0.2.4]",
                  "I     2 modules report serial number 0000ABCD: -U needs -a with the address "
                  "of one"}));
}

// On USB there is no address column, so a shared serial number leaves -U nothing to choose by; the
// row with an error still counts toward the two.
TEST(DiscoveryReport, SharedSerialNumbersOnUsbAndBehindARouter) {
    DeviceList usb = {usbModule(0x0000ABCD, 0), usbModule(0x0000ABCD, aErrConnection),
                      usbModule(0x40F5849A, 0)};
    EXPECT_EQ(report(usb, USB),
              (std::vector<std::string>{
                  "I Discovered Devices: (USB)",
                  "I     Device    Module   Router  Model          Firmware Version (Build)",
                  "I     0000ABCD  04       04      Korvel Hub 16   2.9.4 (1001)",
                  "I     0000ABCD  [Error (25): Is someone else connected to this device?]",
                  "I     40F5849A  04       04      Korvel Hub 16   2.9.4 (1001)",
                  "I     2 modules report serial number 0000ABCD: -U cannot tell them apart"}));

    // Behind a TCP/IP router every row carries the router's address: the address cannot choose.
    DeviceList network = {tcpModule(0x0000ABCD, "192.0.2.2", 1001, 0),
                          tcpModule(0x0000ABCD, "192.0.2.2", 1001, 0)};
    // Two module addresses sharing one IP address make the router case that the comment above
    // describes.
    network[0].moduleAddress = 6;
    network[1].moduleAddress = 8;
    // Only the closing line is compared; the row forms are covered above.
    EXPECT_EQ(report(network, INVALID).back(),
              "I     2 modules report serial number 0000ABCD: -U cannot tell them apart");
}
