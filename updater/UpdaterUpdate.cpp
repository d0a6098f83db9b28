// The firmware update (-U): choosing and personalising the image, connecting directly or
// through a routing module, the loader and firmware phases, and the record of the transfer.
#include "UpdaterUpdate.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "Log.h"
#include "ModuleRestart.h"
#include "StopRequest.h"
#include "SystemClass.h"
#include "Updater.h"
#include "UpdaterDiscovery.h"
#include "UpdaterEntity.h"
#include "aDefs.h"
#include "aTime.h"
#include "path.h"

using Olvarin::Korvel::Module;
using Olvarin::Korvel::SystemClass;

namespace {

const auto kInfo = UpdaterDisplayInterface::INFO;
const auto kError = UpdaterDisplayInterface::ERROR;
const char* const kBirdSuffix = ".bird";
constexpr int kFirmwareAttempts = 5;

// A decimal number as strtoul reads it; false when there is none (or it overflows).
bool _decimal(const std::string& text, uint32_t* value) {
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(start, &end, 10);
    if (end == start || errno == ERANGE)
        return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// A build attribute ("1002.bird"): its leading decimal digits, 0 when there are none.
uint32_t _buildAttribute(const UpdaterStoreItem& item, const char* key) {
    uint32_t build = 0;
    const char* value = item.attributes[key];
    if (value == nullptr || !_decimal(value, &build))
        return 0;
    return build;
}

std::string _birdName(uint32_t build) { return std::to_string(build) + kBirdSuffix; }

// The modules with one serial number that a reach allows, as discovery reports them.
struct SerialSearch {
    uint32_t serial;
    const UpdateReach* reach;
    std::vector<linkSpec> found;
};

bool _collectSerial(const linkSpec* spec, bool* found, void* context) {
    auto* search = static_cast<SerialSearch*>(context);
    const UpdateReach& reach = *search->reach;
    *found = true;
    const bool addressed = spec->type == TCPIP &&
                           (reach.ipAddress == 0 || spec->ip.ipAddress == reach.ipAddress) &&
                           (reach.ipPort == 0 || spec->ip.ipPort == reach.ipPort);
    if (spec->serialNumber == search->serial && (spec->type != TCPIP || addressed))
        search->found.push_back(*spec);
    // An address and a port name one module: once it answered, no later reply can make it two,
    // and the search need not wait out discovery's quiet.
    return reach.ipAddress == 0 || reach.ipPort == 0 || search->found.empty();
}

// Connects `module` to the one module with that serial number that `reach` allows: on USB,
// else on TCP/IP (or only on the transport given; an address means TCP/IP). A module found on
// USB is taken without looking on TCP/IP. aErrNotFound when there is none; aErrDuplicate, after
// its message, when several report the serial number on the transport searched: a module is
// never chosen at random.
aErr _connectDirect(UpdaterDisplayInterface& display, Module& module, uint32_t serial,
                    const UpdateReach& reach) {
    const bool usb = reach.transport != TCPIP && reach.ipAddress == 0;
    const bool tcp = reach.transport != USB;
    for (linkType transport : {USB, TCPIP}) {
        if (!(transport == USB ? usb : tcp))
            continue;
        SerialSearch search{serial, &reach, {}};
        (void)aDiscovery_EnumerateModulesUntil(transport, _collectSerial, &search,
                                               htonl(INADDR_LOOPBACK), StopRequest::Requested);
        if (search.found.size() > 1) {
            if (transport == USB)
                display.message(kError,
                                "%zu modules on USB report serial number [%08X]: cannot tell "
                                "which one to update",
                                search.found.size(), serial);
            else
                display.message(kError,
                                "%zu modules on TCP/IP report serial number [%08X]: name one "
                                "with -a ADDRESS[:PORT]",
                                search.found.size(), serial);
            return aErrDuplicate;
        }
        if (search.found.size() == 1)
            return module.connectFromSpec(search.found.front());
    }
    return aErrNotFound;
}

// The module to update was not found under its serial number; one in its loader stands in.
void _announce_loader(UpdaterDisplayInterface& display, uint32_t serial) {
    display.message(kInfo,
                    "Module [%08X] not found: finishing the update of the module in its "
                    "loader [%08X]",
                    serial, kPlaceholderSerial);
}

// Connects `module` to the module to update: under its serial number, or else to a module that
// sits in its loader under the placeholder, which an update interrupted after LOAD leaves
// behind (its firmware gets the serial number it was updated for). *inLoader tells which.
aErr _connectForUpdate(UpdaterDisplayInterface& display, Module& module, uint32_t serial,
                       const UpdateReach& reach, bool* inLoader) {
    *inLoader = false;
    aErr e = _connectDirect(display, module, serial, reach);
    if (e != aErrNotFound)
        return e;
    if (_connectDirect(display, module, kPlaceholderSerial, reach) != aErrNone)
        return e;
    *inLoader = true;
    _announce_loader(display, serial);
    return aErrNone;
}

// The address of the module to update on a routing module's network: the last record with its
// serial number, or else (with *inLoader set) of one in its loader under the placeholder. 0 when
// there is none.
uint8_t _address_on_network(UpdaterDisplayInterface& display, const DeviceList& network,
                            uint32_t serial, size_t* matching, bool* inLoader) {
    uint8_t address = 0, loader = 0;
    *matching = 0;
    for (const DeviceInfo& info : network) {
        if (info.spec.serialNumber == serial) {
            address = static_cast<uint8_t>(info.moduleAddress);
            ++*matching;
        } else if (info.spec.serialNumber == kPlaceholderSerial) {
            loader = static_cast<uint8_t>(info.moduleAddress);
        }
    }
    *inLoader = address == 0 && loader != 0;
    if (!*inLoader)
        return address;
    _announce_loader(display, serial);
    return loader;
}

} // namespace

bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& image, Module& module,
                        uint32_t serial, bool inLoader) {
    if (image.Blocks().empty())
        return false;
    if (!image.HasSerialOffsets() && !image.ValidateSerialNumber(serial))
        return false;
    Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
    SystemClass system;
    uint32_t reported = 0;
    aErr e = system.init(&module, 0);
    if (e == aErrNone)
        e = system.getSerialNumber(&reported);
    const uint32_t expected = inLoader ? kPlaceholderSerial : serial;
    if (e != aErrNone || reported != expected) {
        Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", e);
        return false;
    }
    uint8_t model = 0;
    e = system.getModel(&model);
    const char* name = aDefs_GetModelName(model);
    if (e != aErrNone || !image.ValidateModel(name)) {
        display.message(kError, "Connected device model and Bird file model do not match [%s] (%d)",
                        name, e);
        return false;
    }
    return true;
}

aErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, BirdFile& image,
                      const ModuleRoute* route) {
    UpdaterEntity entity;
    if (route != nullptr)
        entity.setRoute(*route);
    aErr e = entity.init(&module, 0, true, false);
    if (e == aErrNone)
        e = entity.LoaderInit();
    if (e != aErrNone) {
        Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", e, aError_GetErrorText(e));
        return e;
    }
    display.message(kInfo, "Transferring loader to device");
    const std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BLOCK_TYPE_LOADER);
    display.display_progress(true);
    int number = 1;
    unsigned total = 0;
    aErr failed = aErrNone; // a block that failed: the loader is incomplete
    for (const BirdBlock& block : blocks) {
        display.message(kInfo, "Transferring loader block %d of %d, %d bytes", number,
                        static_cast<int>(blocks.size()), static_cast<int>(block.length));
        unsigned short blockSize = 0;
        e = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
        if (e != aErrNone && e != aErrTimeout) {
            Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", e,
                     aError_GetErrorText(e));
            break;
        }
        e = entity.LoaderTransfer(block.data, block.length);
        if (e != aErrNone) {
            Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", e, aError_GetErrorText(e));
            failed = e;
            continue;
        }
        total += block.length;
        ++number;
    }
    display.message(kInfo, "Transferred %d blocks, %d total bytes", number - 1,
                    static_cast<int>(total));
    display.display_progress(false);
    // Starting a loader that lacks a block would run whatever the module's memory holds there.
    if (e == aErrNone && failed != aErrNone)
        e = failed;
    if (e != aErrNone)
        return e;
    display.message(kInfo, "Starting Load on Device");
    e = entity.LoaderStart();
    if (e == aErrTimeout) {
        Log::log(DEBUG_Updater,
                 "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
        e = aErrNone;
    } else if (e != aErrNone) {
        display.message(kError, "Error starting loader [%d, %s]", e, aError_GetErrorText(e));
    }
    return e;
}

aErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, BirdFile& image,
                        bool indirect) {
    UpdaterEntity entity;
    aErr e = entity.init(&module, 0, true, indirect);
    if (e != aErrNone)
        return e;
    Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", image.Path().c_str());
    const std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BLOCK_TYPE_FIRMWARE);
    unsigned number = 1;
    unsigned total = 0;
    for (const BirdBlock& block : blocks) {
        for (int attempt = 0; attempt < kFirmwareAttempts; ++attempt) {
            // A stopped update tries no block again.
            if (attempt > 0 && StopRequest::Requested())
                break;
            display.message(kInfo, "Transferring firmware block %u of %u, %d bytes", number,
                            static_cast<unsigned>(blocks.size()), static_cast<int>(block.length));
            if (attempt > 0)
                display.message(kInfo, "  Retry %d", attempt);
            unsigned short blockSize = 0;
            e = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
            if (e != aErrNone) {
                Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", e,
                         aError_GetErrorText(e));
                break;
            }
            e = entity.FirmwareTransfer(block.data, block.length, blockSize, display);
            if (e == aErrNone)
                break;
            Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", e,
                     aError_GetErrorText(e));
        }
        if (e != aErrNone) {
            Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
            break;
        }
        total += block.length;
        ++number;
    }
    display.message(kInfo, "Transferred %d blocks, %d total bytes", static_cast<int>(number - 1),
                    static_cast<int>(total));
    if (e == aErrNone)
        e = entity.LoaderReboot(display);
    return e;
}

bool _image_is_whole(UpdaterDisplayInterface& display, const BirdFile& image) {
    if (image.Damage().empty())
        return true;
    display.message(kError, "Birdfile is damaged: %s", image.Damage().c_str());
    return false;
}

BirdFile Updater::load_bird(const char* verb, const std::string& birdFile, uint32_t serial,
                            uint32_t build, bool allowDownload) {
    BirdFile image = _find_bird(verb, birdFile, serial, build, allowDownload);
    if (!_image_is_whole(_display, image))
        throw std::runtime_error("Damaged birdfile");
    return image;
}

BirdFile Updater::_find_bird(const char* verb, const std::string& birdFile, uint32_t serial,
                             uint32_t build, bool allowDownload) {
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(_display, _storeDirectory, "load_bird");
    if (!store)
        return BirdFile();
    if (!birdFile.empty()) {
        _display.message(kInfo, "%s from Birdfile: %s", verb, birdFile.c_str());
        return BirdFile(birdFile.c_str());
    }
    UpdaterStoreItem device = store->AddDevice(serial);
    _display.message(kInfo, "%s firmware with build: %u", verb, build);
    const std::string name = _birdName(build);
    try {
        return device.ReadBirdFile(name.c_str());
    } catch (const std::runtime_error&) {
        if (!allowDownload)
            throw std::runtime_error("Error reading birdfile");
    }
    _display.message(kInfo, "Downloading firmware build %u", build);
    (void)Download_Firmware(serial, std::to_string(build), false, false);
    return device.ReadBirdFile(name.c_str());
}

bool Updater::Update_Firmware(uint32_t serial, uint32_t build, const std::string& birdFile,
                              uint8_t moduleAddress, uint32_t routerSerial, bool override,
                              const UpdateReach& reach) {
    if (serial == 0) {
        _display.message(kError, "Update command must specify the specific device");
        return false;
    }
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(_display, _storeDirectory, "Update_Firmware");
    if (!store)
        return false;
    try {
        UpdaterStoreItem device;
        (void)store->FindDevice(serial, &device);
        const uint64_t start = aTime_GetMSTicks();

        // The build: the server's latest when the store holds it, else the last download, else
        // the last transfer.
        if (birdFile.empty()) {
            if (build == 0) {
                std::string latest, version;
                (void)UpdateServerRequest::QueryBuild(serial, latest, version, _serverUrl.c_str());
                if (!_decimal(latest, &build)) {
                    Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n",
                             latest.c_str());
                    build = 0;
                }
                if (build != 0) {
                    try {
                        if (!device.IsValid())
                            throw std::runtime_error("no store folder");
                        (void)device.ReadBirdFile(_birdName(build).c_str());
                    } catch (const std::runtime_error&) {
                        build = 0;
                        _display.message(kInfo, "New firmware is available.  Updater will proceed "
                                                "if valid firmware is found locally.");
                    }
                }
            }
            if (build == 0) {
                build = _buildAttribute(device, "LATEST_DOWNLOAD");
                if (build != 0)
                    _display.message(kInfo, "Updating with the Latest Download");
            }
            if (build == 0) {
                build = _buildAttribute(device, "LATEST_TRANSFER");
                if (build != 0)
                    _display.message(kInfo, "Updating with the Latest Transfer");
            }
            if (build == 0) {
                _display.message(kError, "Could not find valid build for this device.");
                return false;
            }
        }

        BirdFile image;
        try {
            image = load_bird("Updating", birdFile, serial, build, false);
        } catch (const std::runtime_error&) {
            _display.message(kError, "Failed to load bird file");
            return false;
        }
        // A generic image must never be given the placeholder as the module's serial number.
        if (serial == kPlaceholderSerial && image.HasSerialOffsets()) {
            _display.message(kError,
                             "Update command must specify the module's own serial "
                             "number, not the placeholder [%08X]",
                             kPlaceholderSerial);
            return false;
        }
        if (image.HasSerialOffsets()) {
            Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
            if (!image.ReplaceSerialNumber(serial)) {
                Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
                _display.message(kError, "Cannot write serial number [%08X] into the firmware: %s",
                                 serial, image.SerialPlaceProblem(serial).c_str());
                return false;
            }
            Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
        }

        // One update of a module at a time: a second one would interleave its packets with
        // these, or take the module while this one waits for it to restart into its loader.
        ModuleUpdateLock updating(store->UpdateLockPath(serial));
        if (updating.Busy()) {
            _display.message(kError, "Module [%08X] is being updated by another process", serial);
            return false;
        }

        Module target(moduleAddress, 0);
        bool inLoader = false;
        aErr e = _disableEther(target, _display);
        if (e == aErrNone && routerSerial == 0) {
            e = _connectForUpdate(_display, target, serial, reach, &inLoader);
            if (e != aErrNone && e != aErrDuplicate)
                _display.message(kError, "Failed to connect to module [%08X]", serial);
        } else if (e == aErrNone) {
            if (moduleAddress == 0) {
                const DeviceList network = Discover_KorvelNetwork_Devices(routerSerial, INVALID);
                if (network.empty()) {
                    _display.message(kError, "Unable to find modules on Network");
                    return false;
                }
                size_t matching = 0;
                moduleAddress =
                    _address_on_network(_display, network, serial, &matching, &inLoader);
                if (matching > 1) {
                    _display.message(kError,
                                     "%zu modules behind [%08X] report serial number [%08X]: "
                                     "cannot tell which one to update",
                                     matching, routerSerial, serial);
                    return false;
                }
                if (moduleAddress == 0) {
                    _display.message(kError,
                                     "Module address required for indirect firmware update, could "
                                     "not find serial number [0x%08X] on network",
                                     serial);
                    return false;
                }
                target.setModuleAddress(moduleAddress);
            }
            // The link module object goes when this block ends; the target keeps the link.
            Module linkModule(0, 0);
            e = _disableEther(linkModule, _display);
            if (e == aErrNone) {
                e = _connectDirect(_display, linkModule, routerSerial, reach);
                if (e != aErrNone) {
                    if (e != aErrDuplicate)
                        _display.message(kError, "Failed to connect to link module [%08X]",
                                         routerSerial);
                    return false;
                }
                e = target.connectThroughLinkModule(&linkModule);
                if (e != aErrNone)
                    _display.message(kError, "Failed to connect to module [%08X]", serial);
            }
        }

        // An image without firmware writes nothing: never report it as an update, not even
        // when -OVERRIDE skips the checks.
        const bool hasFirmware = !image.FindBlocks(BirdFile::BLOCK_TYPE_FIRMWARE).empty();
        if (e == aErrNone &&
            (!hasFirmware ||
             (!override && !_validate_birdfile(_display, image, target, serial, inLoader)))) {
            _display.message(kError, "Birdfile failed validation");
            return false;
        }
        // Where the module is found again each time it restarts.
        ModuleRoute route;
        if (e == aErrNone)
            e = _module_route(target, serial, routerSerial != 0, &route);
        const bool connected = e == aErrNone;
        if (connected)
            _note_connection(target, routerSerial);
        if (e == aErrNone)
            e = _transfer_loader(_display, target, image, &route);
        if (e == aErrNone && !target.isConnected())
            e = _reconnect_module(target, route, kReconnectBoundMs);
        // The read-back below waits for the restart, on every route.
        if (e == aErrNone)
            e = _transfer_firmware(_display, target, image, true);
        if (e != aErrNone) {
            Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", e);
            if (connected)
                _display.message(kError, "Failed to update module [%08X] (%d)", serial, e);
            if (StopRequest::Requested())
                _display.message(kError, "Update of module [%08X] interrupted: run it again",
                                 serial);
            return false;
        }
        // Done means the module says so: it restarted into the new build.
        if (!_read_back_firmware(_display, target, route, image.GetBuild(), true)) {
            if (StopRequest::Requested())
                _display.message(kError, "Update of module [%08X] interrupted: run it again",
                                 serial);
            return false;
        }

        // The record goes into the module's store folder, made now when the image came from a
        // file for a module the store has not seen.
        const std::string fileName = birdFile.empty() ? _birdName(build) : birdFile;
        if (!device.IsValid())
            device = store->AddDevice(serial);
        StoreFolderLock lock(device.Path());
        (void)device.RemoveStaleTemporaries();
        KeyValueStore attributes(
            BuildPath(device.Path().c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr).c_str());
        attributes.Add("LATEST_TRANSFER", fileName);
        attributes.Add("LAST_TRANSFER_DATE", KeyValueStore::TimeStamp());
        if (!attributes.Save()) {
            _display.message(kError, "Failed to record the transfer in %s", device.Path().c_str());
            return false;
        }
        Log::log(DEBUG_Updater, "Updating device firmware: \n");
        _outcome.buildAfter = image.GetBuild();
        _display.message(kInfo, "Update time: %.4f sec",
                         static_cast<double>(aTime_GetMSTicks() - start) / 1000.0);
        return true;
    } catch (const std::runtime_error& e) {
        _display.message(kError, "%s", e.what());
        return false;
    }
}
