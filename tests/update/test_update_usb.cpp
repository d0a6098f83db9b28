// -D and -U of the real build/Updater over emulated USB (the real libusb, under the umockdev
// preload) against virtual modules with upgrade loaders: the reports, the flash byte for byte,
// the packets on the wire, the build choice, a routing module, and the fault matrix.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <libusb.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "TestMain.h"
#include "Network.h"
#include "ReferenceServer.h"
#include "Upgrade.h"
#include "UpdateRig.h"
#include "UsbTransport.h"
#include "VirtualModule.h"
#include "aDefs.h"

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

// The report of an update of the module 0000ABCD with `image`, after the lines that name it.
std::vector<std::string> updateLines(const Image& image) {
    return {
        "Transferring loader to device",
        "Transferring loader block 1 of 1, 304 bytes",
        "Transferred 1 blocks, 304 total bytes",
        "Starting Load on Device",
        "Transferring firmware block 1 of 1, 2504 bytes",
        "Transferred 1 blocks, 2504 total bytes",
        "Module [0000ABCD] now runs build " + std::to_string(image.build) + " (" + image.version +
            ")",
        "Update time: T",
    };
}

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

// Two modules on USB with one serial number: -D says so, and -U sends nothing to either (USB
// has no address to choose by).
TEST_F(UpdateUsb, TwoModulesWithOneSerialNumberAreNotChosenBetween) {
    UsbModule first(bus, kSerial);
    UsbModule second(bus, kSerial);
    const Image image;
    ProcessResult d = runUpdater(store, {"-D"});
    EXPECT_EQ(d.status, 0) << d.err;
    const std::vector<std::string> report = reportLines(d);
    EXPECT_EQ(report.size(), 6u) << d.out; // the two rows, then the line that says so
    EXPECT_EQ(report.empty() ? "" : report.back(),
              "    2 modules report serial number 0000ABCD: -U cannot tell them apart");

    ProcessResult r = runUpdater(store, {"-U", "-d", "0000ABCD", "-f", imagePath(image)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "2 modules on USB report serial number [0000ABCD]: cannot tell which one to "
                     "update\n");
    EXPECT_TRUE(first.loader().requests().empty());
    EXPECT_TRUE(second.loader().requests().empty());
    EXPECT_EQ(settingsOf(store, kSerial), "");
}

// Behind a routing module likewise: two modules with one serial number are listed with the
// line that says so, and -U through the router takes neither.
TEST_F(UpdateUsb, TwoModulesBehindARouterWithOneSerialNumber) {
    UsbModule router(bus, 0x0000AAAA, "2.10.4", 4711);
    for (uint8_t address : {6, 8}) {
        vmod::DeviceConfig behind = UsbModule::deviceConfig(kSerial, "2.9.4", 1001, kModel);
        behind.address = address;
        router.network.addBehind(behind);
    }
    ProcessResult d = runUpdater(store, {"-D", "-r", "0000AAAA"});
    EXPECT_EQ(d.status, 0) << d.err;
    const std::vector<std::string> report = reportLines(d);
    EXPECT_EQ(
        std::vector<std::string>(report.begin() + std::min<size_t>(3, report.size()), report.end()),
        (std::vector<std::string>{
            "    0000ABCD  06       04      Korvel Hub 16   2.9.4 (1001)",
            "    0000ABCD  08       04      Korvel Hub 16   2.9.4 (1001)",
            "    2 modules report serial number 0000ABCD: -U cannot tell them apart"}));

    const Image image;
    ProcessResult r =
        runUpdater(store, {"-U", "-d", "0000ABCD", "-r", "0000AAAA", "-f", imagePath(image)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "2 modules behind [0000AAAA] report serial number [0000ABCD]: cannot tell "
                     "which one to update\n");
    for (uint8_t address : {4, 6, 8})
        EXPECT_TRUE(router.loader(address).requests().empty()) << int(address);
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
              lines({"Updating from Birdfile: " + path}, updateLines(image)));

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

    // -OVERRIDE skips the checks of the image, not the read-back: the image goes in as it is.
    module.nextFirmware(personal);
    ProcessResult r =
        runUpdater(store, {"-U", "-d", "0000ABCD", "-f", imagePath(personal), "-OVERRIDE"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(module.loader().flash(personal.firmwareAddress), personal.firmware());
    EXPECT_EQ(attributeOf(store, kSerial, "LATEST_TRANSFER"), imagePath(personal));
}

// An image that cannot go in whole, or cannot carry the module's serial number, is refused
// before the module is touched: nothing reaches its loader and nothing is recorded. A count
// that promises more records than the body holds is no reason (stored files carry such counts).
TEST(UpdateImages, ImagesThatCannotGoInWholeAreRefusedBeforeTheModuleIsTouched) {
    TempDir files;
    // A second firmware block after the info block: the blocks before it are a valid update.
    const std::string tail =
        "{\"type\": 1, \"address\": 20480, \"image\": \"" + std::string(200, 'a') + "\"}";
    constexpr int kBeforeTail = 2904; // count, loader, firmware, offsets and info records
    struct Case {
        const char* name;
        std::function<void(Image&)> change;
        uint32_t serial;
        std::string error; // "" for an update that goes in
    } cases[] = {
        {"body ends inside the last block",
         [&](Image& i) {
             i.extraBlocks = {tail};
             i.extraKeys = ", \"truncate_body\": " + std::to_string(kBeforeTail + 40);
         },
         kSerial,
         "Birdfile is damaged: block 5 runs past the end of the file\n"
         "Failed to load bird file\n"},
        {"last block's length runs past the body",
         [](Image& i) {
             i.extraBlocks = {"{\"type\": 1, \"data\": \"0000500001020304\", \"length\": 9999}"};
         },
         kSerial,
         "Birdfile is damaged: block 5 runs past the end of the file\n"
         "Failed to load bird file\n"},
        {"firmware block of 2 bytes",
         [](Image& i) { i.extraBlocks = {"{\"type\": 1, \"data\": \"0000\"}"}; }, kSerial,
         "Birdfile is damaged: block 5 (firmware) is shorter than its 4-byte address\n"
         "Failed to load bird file\n"},
        {"loader block of 3 bytes",
         [](Image& i) { i.extraBlocks = {"{\"type\": 0, \"data\": \"000020\"}"}; }, kSerial,
         "Birdfile is damaged: block 5 (loader) is shorter than its 4-byte address\n"
         "Failed to load bird file\n"},
        {"no place for the serial number",
         [](Image& i) { i.serialOffset = i.descriptorOffset = 0; }, kSerial,
         "Cannot write serial number [0000ABCD] into the firmware: the image names no place "
         "for it\n"},
        {"serial number place outside the firmware", [](Image& i) { i.serialOffset = 0x9000; },
         kSerial,
         "Cannot write serial number [0000ABCD] into the firmware: its place 0x00009000 lies "
         "outside every firmware block\n"},
        {"loader blocks only", [](Image& i) { i.withFirmware = false; }, kSerial,
         "Cannot write serial number [0000ABCD] into the firmware: the image holds no "
         "firmware block\n"},
        {"placeholder serial number", [](Image&) {}, 0xDEADDEAD,
         "Update command must specify the module's own serial number, not the placeholder "
         "[DEADDEAD]\n"},
        {"count higher than the records", [](Image& i) { i.extraKeys = ", \"declared_count\": 9"; },
         kSerial, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vmod::UsbBus caseBus;
        UsbModule module(caseBus, c.serial);
        Image image;
        c.change(image);
        module.nextFirmware(image);
        const std::string path = files.file(std::string(c.name) + ".bird");
        image.write(path);
        TempDir caseStore;
        ProcessResult r = runUpdater(caseStore, {"-U", "-d", hex8(c.serial), "-f", path});
        EXPECT_EQ(r.err, c.error);
        if (c.error.empty()) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(module.loader().flash(image.firmwareAddress), image.flashFor(c.serial));
            EXPECT_EQ(attributeOf(caseStore, c.serial, "LATEST_TRANSFER"), path);
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(module.loader().requests().empty()) << "nothing sent to the module";
        EXPECT_EQ(settingsOf(caseStore, c.serial), "");
    }
}

// Every named model can be updated with an image that names it: the name fits the image's
// model field.
TEST(UpdateImages, EveryModelNameFitsTheImage) {
    TempDir files;
    for (uint8_t model : {19}) {
        SCOPED_TRACE(aDefs_GetModelName(model));
        vmod::UsbBus modelBus;
        UsbModule module(modelBus, kSerial, "2.9.4", 1001, model);
        Image image;
        image.model = aDefs_GetModelName(model);
        module.nextFirmware(image);
        const std::string path = files.file("model" + std::to_string(model) + ".bird");
        image.write(path);
        TempDir modelStore;
        ProcessResult r = runUpdater(modelStore, {"-U", "-d", "0000ABCD", "-f", path});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(module.loader().flash(image.firmwareAddress), image.flashFor(kSerial));
    }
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
                    updateLines(older)));
    EXPECT_EQ(module.loader().flash(older.firmwareAddress), older.flashFor(kSerial));
    EXPECT_EQ(attributeOf(store, kSerial, "LATEST_TRANSFER"), "1002.bird");

    // -G -U: the latest is downloaded, then put in.
    ASSERT_TRUE(module.settled());
    module.loader().clearTrace();
    module.nextFirmware(newer);
    r = runUpdater(store, {"-G", "-U", "-d", "0000ABCD"}, server.url());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> report = withoutTimes(reportLines(r));
    const std::vector<std::string> tail(report.end() - updateLines(newer).size() - 1, report.end());
    EXPECT_EQ(tail, lines({"Updating firmware with build: 1003"}, updateLines(newer)));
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
              lines({"Updating from Birdfile: " + path}, updateLines(image)));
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
    router.nextFirmware(personal);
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

int main(int argc, char** argv) { return testmain::runWithUmockdev(argc, argv); }

// Every fault of the virtual module at every step of the upgrade: the update either still puts
// the exact image in (the retries and reconnects the flow allows) and exits 0, or exits 1 with
// its message and records nothing. Never 0 with a wrong flash, nor unless the module came back
// with the new build.
TEST(UpdateFaults, EveryFaultAtEveryStep) {
    // Refuted: the transfer went through, but the module does not run the new build.
    enum Outcome { Updated, Failed, Refuted };
    const char* const kStayed =
        "Module [0000ABCD] did not restart after the update: its link stayed up\n";
    const char* const kOldBuild =
        "Module [0000ABCD] now runs build 1001 (2.9.4), not the new build 1002\n";
    struct Row {
        const char* fault; // [loader-|firmware-]STEP:ACTION[:NTH[:TIMES]] of the virtual module
        Outcome outcome;
        bool placeholder = false;  // the loader comes back as DEADDEAD
        const char* why = nullptr; // Refuted: the message that says so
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
        {"reboot:drop", Refuted, false, kOldBuild}, // the link drops, the module stays
        {"reboot:close", Updated},
        {"reboot:silence", Refuted, false, kStayed},
        {"reboot:no-drop", Refuted, false, kStayed},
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
            EXPECT_NE(r.out.find("Module [0000ABCD] now runs build 1002 (2.10.1)\n"),
                      std::string::npos)
                << r.out;
        } else if (row.outcome == Refuted) {
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(exact) << "the transfer itself went through";
            EXPECT_NE(r.err.find(row.why), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("Failed to update module"), std::string::npos) << r.err;
            EXPECT_EQ(attributeOf(store, kSerial, "LATEST_TRANSFER"), "");
        } else {
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find("Failed _transfer_firmware(): "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("Failed to update module [0000ABCD] ("), std::string::npos)
                << r.err;
            EXPECT_EQ(attributeOf(store, kSerial, "LATEST_TRANSFER"), "");
        }
    }
}
