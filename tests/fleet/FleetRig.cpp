/*
 * Builds the configurations of emulated modules, runs the updater executable against a temporary
 * store and picks the per-module lines out of its output. UsbModule ties one module's link,
 * network and USB transport together on a shared bus. runFleet adds the store arguments and HOME
 * before it starts the process. boardLines and summaryRow filter standard output by serial-number
 * prefix, and cleanUpdateLines gives the board lines a clean update is expected to print, for
 * comparison.
 */
#include "FleetRig.h"

#include <gtest/gtest.h>

#include <sstream>

namespace fleet {

vmod::Config linkConfig(uint32_t serial) {
    vmod::Config c;
    c.address = kAddress;
    c.serialNumber = serial;
    c.heartbeatMs = 0;
    return c;
}

// Every module gets kModel, so all of them show kModelName in the board and summary lines; the
// version text is stored in packedVersion form.
vmod::DeviceConfig deviceConfig(uint32_t serial, uint32_t build, const std::string& version,
                                uint8_t address) {
    vmod::DeviceConfig d;
    d.address = address;
    d.serialNumber = serial;
    d.model = kModel;
    d.version = packedVersion(version);
    d.build = build;
    return d;
}

namespace {

vmod::UsbOptions usbOptions() {
    vmod::UsbOptions o;
    o.productId = kModel;
    return o;
}

// Strips spaces from both ends, for example "  USB   " becomes "USB"; empty or all-space text
// gives "".
std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    const size_t last = text.find_last_not_of(' ');
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

} // namespace

// Members are built in declaration order (link, network, usb), and each later one takes the link
// built before it.
UsbModule::UsbModule(vmod::UsbBus& bus, uint32_t serial, uint32_t build, const std::string& version)
    : link(linkConfig(serial)), network(link, deviceConfig(serial, build, version)),
      usb(bus, link, usbOptions()) {}

void UsbModule::nextFirmware(const Image& image) {
    network.configureUpgrades([&](vmod::UpgradeConfig& c) {
        c.next = vmod::Firmware{image.build, packedVersion(image.version)};
    });
}

// Text that does not parse fails the current test with the parser's reason, and the default Fault
// is returned.
vmod::Fault fault(const std::string& text) {
    vmod::Fault f;
    std::string why;
    EXPECT_TRUE(vmod::parseFault(text, f, &why)) << text << ": " << why;
    return f;
}

ProcessResult runFleet(const TempDir& store, std::vector<std::string> words, bool terminal,
                       int seconds) {
    // "-i store" goes after the caller's words, and HOME points into the store so the updater's
    // home files stay in the temporary folder.
    words.insert(words.end(), {"-i", store.path()});
    ProcessOptions options;
    options.env["HOME"] = store.file("home");
    options.onTerminal = terminal;
    options.timeoutSeconds = seconds;
    return runProcess(UPDATER_EXE, words, options);
}

std::vector<std::string> boardLines(const std::string& out, uint32_t serial) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    // rfind(start, 0) == 0 is a starts-with test; the two spaces after the serial number keep a
    // longer token with the same leading digits from matching.
    const std::string start = hex8(serial) + "  ";
    while (std::getline(in, line))
        if (line.rfind(start, 0) == 0)
            lines.push_back(line);
    return lines;
}

std::vector<std::string> summaryRow(const std::string& out, uint32_t serial) {
    // Searching only after the heading keeps the board lines, which begin with the same serial
    // number, from being taken as summary rows.
    const size_t summary = out.find("Update summary:\n");
    if (summary == std::string::npos)
        return {};
    std::istringstream in(out.substr(summary));
    std::string line;
    const std::string start = "    " + hex8(serial) + "  ";
    while (std::getline(in, line)) {
        // The last column spans offsets 78 to 90, so rows shorter than 92 characters are skipped
        // rather than cut.
        if (line.rfind(start, 0) != 0 || line.size() < 92)
            continue;
        // Columns: serial 4, model 14 (20), transport 35 (18), builds 54 (23), result 78 (13).
        return {trimmed(line.substr(14, 20)), trimmed(line.substr(35, 18)),
                trimmed(line.substr(54, 23)), trimmed(line.substr(78, 13))};
    }
    return {};
}

std::vector<std::string> cleanUpdateLines(uint32_t serial, uint32_t before, uint32_t after) {
    // The prefix is the serial number, two spaces, the model name and eight spaces, as each board
    // line of the module begins.
    const std::string head = hex8(serial) + "  " + kModelName + "        ";
    return {head + "checking",
            head + "connecting",
            head + "loader",
            head + "starting loader",
            head + "firmware",
            head + "updated (" + std::to_string(before) + " -> " + std::to_string(after) + ")"};
}

} // namespace fleet
