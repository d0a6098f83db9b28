// -D and -U of the real build/Updater over emulated USB (the real libusb, under the umockdev
// preload) against virtual modules with upgrade loaders: the reports, the flash byte for byte,
// the packets on the wire, the build choice, a routing module, and the fault matrix.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <libusb.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>

#include "Network.h"
#include "ReferenceServer.h"
#include "Upgrade.h"
#include "UpdateRig.h"
#include "UsbTransport.h"
#include "VirtualModule.h"

namespace {

constexpr uint8_t kAddress = 4;
constexpr uint32_t kSerial = 0x0000ABCD;
constexpr uint16_t kBlockSize = 1024; // the virtual loader's default
constexpr uint32_t kBackMs = 5000;    // only bounds a test that fails

// One virtual module (or a routing module with modules behind it) on an emulated bus.
struct UsbModule {
    UsbModule(vmod::UsbBus& bus, uint32_t serial, const std::string& version = "2.9.4",
              uint32_t build = 1001, uint8_t model = kModel)
        : link(linkConfig(serial)), network(link, deviceConfig(serial, version, build, model)),
          usb(bus, link, usbOptions(model)) {}

    static vmod::Config linkConfig(uint32_t serial) {
        vmod::Config c;
        c.address = kAddress;
        c.serialNumber = serial;
        c.heartbeatMs = 0;
        return c;
    }
    static vmod::DeviceConfig deviceConfig(uint32_t serial, const std::string& version,
                                           uint32_t build, uint8_t model) {
        vmod::DeviceConfig d;
        d.address = kAddress;
        d.serialNumber = serial;
        d.model = model;
        d.version = packedVersion(version);
        d.build = build;
        return d;
    }
    static vmod::UsbOptions usbOptions(uint8_t model) {
        vmod::UsbOptions o;
        o.productId = model;
        return o;
    }
    // What every module here reports after its next update.
    void nextFirmware(const Image& image) {
        network.configureUpgrades([&](vmod::UpgradeConfig& c) {
            c.next = vmod::Firmware{image.build, packedVersion(image.version)};
        });
    }
    vmod::UpgradeLoader& loader(uint8_t address = kAddress) {
        return network.device(address)->upgrade();
    }
    // Waits until the module at `address` runs its firmware again after an update.
    bool settled(uint8_t address = kAddress) {
        return network.waitForPhase(address, vmod::Phase::Firmware, kBackMs);
    }

    vmod::Module link;
    vmod::Network network;
    vmod::UsbTransport usb;
};

// Another program that holds a module: it opens the device and claims its interface.
class Holder {
  public:
    explicit Holder(const std::string& serial) {
        libusb_init(&context_);
        libusb_device** list = nullptr;
        ssize_t n = libusb_get_device_list(context_, &list);
        for (ssize_t i = 0; i < n && handle_ == nullptr; ++i) {
            libusb_device_descriptor d;
            libusb_device_handle* h = nullptr;
            if (libusb_get_device_descriptor(list[i], &d) != 0 || libusb_open(list[i], &h) != 0)
                continue;
            unsigned char text[32] = {0};
            if (libusb_get_string_descriptor_ascii(h, d.iSerialNumber, text, sizeof text) > 0 &&
                serial == reinterpret_cast<char*>(text) && libusb_claim_interface(h, 0) == 0)
                handle_ = h;
            else
                libusb_close(h);
        }
        if (list)
            libusb_free_device_list(list, 1);
    }
    ~Holder() {
        if (handle_) {
            libusb_release_interface(handle_, 0);
            libusb_close(handle_);
        }
        libusb_exit(context_);
    }
    bool holds() const { return handle_ != nullptr; }

  private:
    libusb_context* context_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
};

class UpdateUsb : public ::testing::Test {
  protected:
    std::string imagePath(const Image& image) const {
        const std::string path = files.file(std::to_string(image.build) + ".bird");
        if (!std::filesystem::exists(path))
            image.write(path);
        return path;
    }

    vmod::UsbBus bus;
    TempDir store;
    TempDir files;
};

const std::vector<std::string> kUpdateLines = {
    "Transferring loader to device",
    "Transferring loader block 1 of 1, 304 bytes",
    "Transferred 1 blocks, 304 total bytes",
    "Starting Load on Device",
    "Transferring firmware block 1 of 1, 2504 bytes",
    "Transferred 1 blocks, 2504 total bytes",
    "Update time: T",
};

std::vector<std::string> lines(std::vector<std::string> head,
                               const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST_F(UpdateUsb, DiscoveryReportsEveryModuleAndOneHeldByAnotherProgram) {
    ProcessResult none = runUpdater(store, {"-D"});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(reportLines(none),
              (std::vector<std::string>{"Searching for Korvel devices", "Discovered Devices: (USB)",
                                        "    No devices found."}));

    UsbModule hub(bus, kSerial);
    UsbModule relay(bus, 0x40F5849A, "1.4.2", 1203, 20);
    Holder other(hex8(0x40F5849A));
    ASSERT_TRUE(other.holds());
    for (const char* transport : {"", "USB"}) {
        std::vector<std::string> words = {"-D"};
        if (*transport)
            words.insert(words.end(), {"-t", transport});
        ProcessResult r = runUpdater(store, words);
        EXPECT_EQ(r.status, 0) << r.err;
        // One line per module, in the order the bus lists them.
        std::vector<std::string> report = reportLines(r);
        ASSERT_EQ(report.size(), 5u) << r.out;
        std::sort(report.begin() + 3, report.end());
        EXPECT_EQ(report,
                  (std::vector<std::string>{
                      "Searching for Korvel devices", "Discovered Devices: (USB)",
                      "    Device    Module   Router  Model          Firmware Version (Build)",
                      "    0000ABCD  04       04      Korvel Hub 16   2.9.4 (1001)",
                      "    40F5849A  [Error (25): Is someone else connected to this device?]"}))
            << transport;
    }
    // Discovery writes nothing to the store.
    EXPECT_FALSE(std::filesystem::exists(store.path() + "/updater/0000ABCD"));

    // The same as one JSON document, and with -I the stored information of each module found.
    ProcessResult noted = runUpdater(store, {"-l", "on the bench", "-d", "ABCD"});
    ASSERT_EQ(noted.status, 0) << noted.err;
    ProcessResult r = runUpdater(store, {"-D", "-I", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["status"], 0);
    EXPECT_EQ(doc["devices"]["transport"], "USB");
    EXPECT_EQ(doc["devices"]["router"], nullptr);
    std::map<std::string, nlohmann::json> modules, infos;
    for (const nlohmann::json& m : doc["devices"]["modules"])
        modules[m["serial"]] = m;
    for (const nlohmann::json& i : doc["info"])
        infos[i["serial"]] = i;
    ASSERT_EQ(modules.size(), 2u) << doc;
    const nlohmann::json& hubJson = modules["0000ABCD"];
    EXPECT_EQ(hubJson["build"], 1001);
    EXPECT_EQ(hubJson["version"], "2.9.4");
    EXPECT_EQ(hubJson["modelName"], "Korvel Hub 16");
    EXPECT_EQ(hubJson["module"], 4);
    EXPECT_EQ(hubJson["error"], 0);
    EXPECT_EQ(modules["40F5849A"]["error"], 25);
    ASSERT_EQ(infos.size(), 2u) << doc;
    EXPECT_EQ(infos["0000ABCD"]["known"], true);
    EXPECT_EQ(infos["0000ABCD"]["history"][0]["note"], "on the bench");
    EXPECT_EQ(infos["40F5849A"]["known"], false);
}

TEST_F(UpdateUsb, UpdateFromAFileWritesThePersonalisedImageAndRecordsIt) {
    UsbModule module(bus, kSerial);
    const Image image;
    module.nextFirmware(image);
    const std::string path = imagePath(image);
    ProcessResult r = runUpdater(store, {"-U", "-d", "0000ABCD", "-f", path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(withoutTimes(reportLines(r)),
              lines({"Updating from Birdfile: " + path}, kUpdateLines));

    // The flash holds the image with the module's serial number, byte for byte, and nothing
    // else; the packets were those of the tables, in order.
    EXPECT_EQ(module.loader().flash(image.firmwareAddress), image.flashFor(kSerial));
    EXPECT_EQ(module.loader().flash().size(), 1u);
    EXPECT_EQ(module.loader().requests(), image.requests(kBlockSize, kSerial));

    // The transfer is recorded in a store folder made for it, with the path as given.
    EXPECT_EQ(attributeOf(store, kSerial, "LATEST_TRANSFER"), path);
    EXPECT_EQ(attributeOf(store, kSerial, "LAST_TRANSFER_DATE").size(), 24u);

    // The module's history has the update: from the build it ran to the image's, over USB.
    const std::string history = readFile(store.path() + "/updater/0000ABCD/.history");
    ASSERT_EQ(std::count(history.begin(), history.end(), '\n'), 1) << history;
    const nlohmann::json record = nlohmann::json::parse(history);
    EXPECT_EQ(record["event"], "update");
    EXPECT_EQ(record["result"], "ok");
    EXPECT_EQ(record["buildBefore"], 1001);
    EXPECT_EQ(record["buildAfter"], 1002);
    EXPECT_EQ(record["transport"], "USB");
    EXPECT_EQ(record["error"], "");

    // The module runs the new firmware.
    ASSERT_TRUE(module.settled());
    ProcessResult after = runUpdater(store, {"-D"});
    EXPECT_EQ(reportLines(after).back(),
              "    0000ABCD  04       04      Korvel Hub 16   2.10.1 (1002)");
}

TEST_F(UpdateUsb, ImageForAnotherModuleOrModelIsRefusedUnlessOverridden) {
    UsbModule module(bus, kSerial);
    Image personal;
    personal.generic = false;
    personal.serialText = "11112222";
    Image otherModel;
    otherModel.build = 1005;
    otherModel.model = "Korvel Relay 4";
    struct Case {
        const Image* image;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {&personal, {"Birdfile failed validation"}},
        {&otherModel,
         {"Connected device model and Bird file model do not match [Korvel Hub 16] (0)",
          "Birdfile failed validation"}},
    };
    for (const Case& c : cases) {
        const std::string path = imagePath(*c.image);
        ProcessResult r = runUpdater(store, {"-U", "-d", "0000ABCD", "-f", path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, [&] {
            std::string all;
            for (const std::string& e : c.errors)
                all += e + "\n";
            return all;
        }());
        EXPECT_TRUE(module.loader().requests().empty()) << "nothing sent to the loader";
        // Nothing recorded as transferred; the attempt is in the history (whose folder the
        // next run's lookup gives an attribute file).
        EXPECT_EQ(attributeOf(store, kSerial, "LATEST_TRANSFER"), "");
        const std::string history = readFile(store.path() + "/updater/0000ABCD/.history");
        const nlohmann::json last =
            nlohmann::json::parse(history.substr(history.rfind('\n', history.size() - 2) + 1));
        EXPECT_EQ(last["result"], "failed");
        std::string said;
        for (const std::string& e : c.errors)
            said += (said.empty() ? "" : "; ") + e;
        EXPECT_EQ(last["error"], said);
    }

    // -OVERRIDE skips the checks: the image goes in as it is.
    ProcessResult r =
        runUpdater(store, {"-U", "-d", "0000ABCD", "-f", imagePath(personal), "-OVERRIDE"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(module.loader().flash(personal.firmwareAddress), personal.firmware());
    EXPECT_EQ(attributeOf(store, kSerial, "LATEST_TRANSFER"), imagePath(personal));
}

TEST_F(UpdateUsb, UpdateFromTheStoreChoosesTheBuild) {
    UsbModule module(bus, kSerial);
    Image older, newer;
    older.build = 1002;
    older.version = "2.10.1";
    newer.build = 1003;
    newer.version = "2.11.0";
    const std::string catalogue = files.file("catalogue");
    writeCatalogue(catalogue, kSerial, {older, newer});
    ReferenceServer server(catalogue);

    // Nothing in the store and no server: no build to take.
    ProcessResult nothing = runUpdater(store, {"-U", "-d", "0000ABCD"}, closedServerUrl());
    EXPECT_EQ(nothing.status, 1);
    EXPECT_EQ(nothing.err, "Could not find valid build for this device.\n");

    // The server's latest (1003) is not in the store: the last download (1002) is taken.
    const std::string folder = store.path() + "/updater/0000ABCD";
    std::filesystem::create_directories(folder);
    older.write(folder + "/1002.bird");
    writeFile(folder + "/.settings", "LATEST_DOWNLOAD=1002.bird\n");
    module.nextFirmware(older);
    ProcessResult r = runUpdater(store, {"-U", "-d", "0000ABCD"}, server.url());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(withoutTimes(reportLines(r)),
              lines({"New firmware is available.  Updater will proceed if valid firmware is found "
                     "locally.",
                     "Updating with the Latest Download", "Updating firmware with build: 1002"},
                    kUpdateLines));
    EXPECT_EQ(module.loader().flash(older.firmwareAddress), older.flashFor(kSerial));
    EXPECT_EQ(attributeOf(store, kSerial, "LATEST_TRANSFER"), "1002.bird");

    // -G -U: the latest is downloaded, then put in.
    ASSERT_TRUE(module.settled());
    module.loader().clearTrace();
    module.nextFirmware(newer);
    r = runUpdater(store, {"-G", "-U", "-d", "0000ABCD"}, server.url());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> report = withoutTimes(reportLines(r));
    const std::vector<std::string> tail(report.end() - kUpdateLines.size() - 1, report.end());
    EXPECT_EQ(tail, lines({"Updating firmware with build: 1003"}, kUpdateLines));
    EXPECT_EQ(module.loader().flash(newer.firmwareAddress), newer.flashFor(kSerial));
    EXPECT_EQ(module.loader().requests(), newer.requests(kBlockSize, kSerial));
    EXPECT_EQ(attributeOf(store, kSerial, "LATEST_TRANSFER"), "1003.bird");
    EXPECT_EQ(attributeOf(store, kSerial, "LATEST_DOWNLOAD"), "1003.bird");
    ASSERT_TRUE(module.settled());
    EXPECT_EQ(module.loader().firmware().build, 1003u);
}

TEST_F(UpdateUsb, ThroughARoutingModule) {
    constexpr uint32_t kRouter = 0x0000AAAA;
    UsbModule router(bus, kRouter, "2.10.4", 4711);
    vmod::DeviceConfig first = UsbModule::deviceConfig(kSerial, "2.9.4", 1001, kModel);
    first.address = 6;
    vmod::DeviceConfig second = UsbModule::deviceConfig(0x0000BBBB, "2.9.4", 1001, kModel);
    second.address = 8;
    router.network.addBehind(first);
    router.network.addBehind(second);
    const Image image;
    router.nextFirmware(image);

    ProcessResult d = runUpdater(store, {"-D", "-r", "0000AAAA"});
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(reportLines(d),
              (std::vector<std::string>{
                  "Searching for Korvel Network devices connected to 0000AAAA",
                  "Discovered Devices: (Unknown)",
                  "    Device    Module   Router  Model          Firmware Version (Build)   [IP "
                  "address]",
                  "    0000ABCD  06       04      Korvel Hub 16   2.9.4 (1001)",
                  "    0000BBBB  08       04      Korvel Hub 16   2.9.4 (1001)"}));

    const std::string path = imagePath(image);
    ProcessResult r = runUpdater(store, {"-U", "-d", "0000ABCD", "-r", "0000AAAA", "-f", path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(withoutTimes(reportLines(r)),
              lines({"Updating from Birdfile: " + path}, kUpdateLines));
    EXPECT_EQ(router.loader(6).flash(image.firmwareAddress), image.flashFor(kSerial));
    EXPECT_EQ(router.loader(6).requests(), image.requests(kBlockSize, kSerial));
    EXPECT_TRUE(router.loader(8).requests().empty());
    EXPECT_TRUE(router.loader(kAddress).requests().empty());
    EXPECT_EQ(attributeOf(store, kSerial, "LATEST_TRANSFER"), path);

    // With -OVERRIDE an image personalised for another module goes in as it is.
    ASSERT_TRUE(router.settled(6));
    Image personal;
    personal.build = 1004;
    personal.generic = false;
    personal.serialText = "11112222";
    r = runUpdater(
        store, {"-U", "-d", "0000BBBB", "-r", "0000AAAA", "-f", imagePath(personal), "-OVERRIDE"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(router.loader(8).flash(personal.firmwareAddress), personal.firmware());

    // A module the scan does not find is not updated.
    r = runUpdater(store, {"-U", "-d", "0000CCCC", "-r", "0000AAAA", "-f", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Module address required for indirect firmware update, could not find "
                     "serial number [0x0000CCCC] on network\n");
}

} // namespace

int main(int argc, char** argv) {
    if (!vmod::UsbBus::preloadActive()) {
        fprintf(stderr, "umockdev preload missing: run under umockdev-wrapper\n");
        return 77;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// Every fault of the virtual module at every step of the upgrade: the update either still puts
// the exact image in (the retries and reconnects the flow allows) and exits 0, or exits 1 with
// its message and records nothing. Never 0 with a wrong flash.
TEST(UpdateFaults, EveryFaultAtEveryStep) {
    enum Outcome { Updated, Failed };
    struct Row {
        const char* fault; // [loader-|firmware-]STEP:ACTION[:NTH[:TIMES]] of the virtual module
        Outcome outcome;
        bool placeholder = false; // the loader comes back as DEADDEAD
    };
    // The firmware goes in 3 pieces of 97 data packets in all; the loader block in 12.
    const Row rows[] = {
        {"init:drop", Failed},
        {"init:silence", Failed},
        {"loader-prepare:drop", Failed},
        {"loader-prepare:silence", Failed},
        {"loader-prepare:refuse", Failed},
        {"loader-data:drop:5", Failed},
        {"loader-data:silence:5", Failed},
        {"loader-data:wrong-count:5", Updated},
        {"loader-data:wrong-count:5:0", Failed},
        {"loader-sum:drop", Failed},
        {"loader-sum:silence", Failed},
        {"loader-sum:bad-sum", Failed},
        {"loader-sum:refuse", Failed},
        {"load:drop", Failed},
        {"load:close", Updated},
        {"load:silence", Failed},
        {"load:no-drop", Updated},
        {"firmware-prepare:drop", Failed},
        {"firmware-prepare:silence", Failed},
        {"firmware-prepare:refuse", Failed},
        {"firmware-data:drop:50", Failed},
        {"firmware-data:silence:50", Updated},
        {"firmware-data:wrong-count:50", Updated},
        {"firmware-data:wrong-count:50:0", Failed},
        {"firmware-sum:drop:2", Failed},
        {"firmware-sum:silence:2", Updated},
        {"firmware-sum:bad-sum:2", Updated},
        {"firmware-sum:bad-sum:1:4", Updated}, // the fifth attempt goes through
        {"firmware-sum:bad-sum:1:5", Failed},  // five attempts are all a block gets
        {"firmware-sum:refuse:3", Updated},
        {"write:drop:2", Failed},
        {"write:silence:3", Updated},
        {"write:refuse", Updated},
        {"write:refuse:1:0", Failed},
        {"reboot:drop", Updated},
        {"reboot:close", Updated},
        {"reboot:silence", Failed},
        {"reboot:no-drop", Failed},
        {"", Updated, true},
    };
    TempDir files;
    const Image image;
    const std::string path = files.file("image.bird");
    image.write(path);
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.fault) + (row.placeholder ? " (placeholder serial)" : ""));
        vmod::UsbBus bus;
        UsbModule module(bus, kSerial);
        module.nextFirmware(image);
        if (*row.fault) {
            vmod::Fault fault;
            std::string why;
            ASSERT_TRUE(vmod::parseFault(row.fault, fault, &why)) << why;
            module.network.addFault(fault);
        }
        if (row.placeholder)
            module.network.configureUpgrades(
                [](vmod::UpgradeConfig& c) { c.placeholderSerial = true; });
        TempDir store;
        ProcessResult r = runUpdater(store, {"-U", "-d", "0000ABCD", "-f", path}, "", 0x1);
        const bool exact = module.loader().flash(image.firmwareAddress) == image.flashFor(kSerial);
        EXPECT_TRUE(r.status != 0 || exact) << "exit 0 with a wrong flash";
        if (row.outcome == Updated) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(exact);
            EXPECT_EQ(attributeOf(store, kSerial, "LATEST_TRANSFER"), path);
        } else {
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find("Failed _transfer_firmware(): "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("Failed to update module [0000ABCD] ("), std::string::npos)
                << r.err;
            EXPECT_EQ(attributeOf(store, kSerial, "LATEST_TRANSFER"), "");
        }
    }
}
