// The firmware update (-U): choosing and personalising the image, connecting directly or
// through a routing module, the loader and firmware phases, and the record of the transfer.
#include "UpdaterUpdate.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "Log.h"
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
constexpr int kReconnectTries = 15;
constexpr uint32_t kReconnectPauseMs = 1000;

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

// Connects `module` to the module with that serial number: USB, else TCP/IP.
aErr _connectDirect(Module& module, uint32_t serial) {
    aErr e = module.connect(USB, serial);
    if (e == aErrNotFound)
        e = module.connect(TCPIP, serial);
    return e;
}

} // namespace

bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& image, Module& module,
                        uint32_t serial) {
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
    if (e != aErrNone || reported != serial) {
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

aErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, BirdFile& image) {
    UpdaterEntity entity;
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

BirdFile Updater::load_bird(const char* verb, const std::string& birdFile, uint32_t serial,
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
                              uint8_t moduleAddress, uint32_t routerSerial, bool override) {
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
        if (image.HasSerialOffsets()) {
            Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
            if (!image.ReplaceSerialNumber(serial)) {
                Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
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
        aErr e = _disableEther(target, _display);
        if (e == aErrNone && routerSerial == 0) {
            e = _connectDirect(target, serial);
            if (e != aErrNone)
                _display.message(kError, "Failed to connect to module [%08X]", serial);
        } else if (e == aErrNone) {
            if (moduleAddress == 0) {
                const DeviceList network = Discover_KorvelNetwork_Devices(routerSerial, INVALID);
                if (network.empty()) {
                    _display.message(kError, "Unable to find modules on Network");
                    return false;
                }
                for (const DeviceInfo& info : network)
                    if (info.spec.serialNumber == serial)
                        moduleAddress = static_cast<uint8_t>(info.moduleAddress);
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
                e = _connectDirect(linkModule, routerSerial);
                if (e != aErrNone) {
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
            (!hasFirmware || (!override && !_validate_birdfile(_display, image, target, serial)))) {
            _display.message(kError, "Birdfile failed validation");
            return false;
        }
        const bool connected = e == aErrNone;
        if (connected)
            _note_connection(target, routerSerial);
        if (e == aErrNone)
            e = _transfer_loader(_display, target, image);
        if (e == aErrNone && !target.isConnected()) {
            // Starting the loader restarted the module and the entity could not reach it again.
            (void)target.disconnect();
            for (int attempt = 0; attempt < kReconnectTries && !StopRequest::Requested();
                 ++attempt) {
                if (target.discoverAndConnect(USB, serial) == aErrNone)
                    break;
                (void)target.disconnect();
                aTime_MSSleep(kReconnectPauseMs);
            }
        }
        if (e == aErrNone)
            e = _transfer_firmware(_display, target, image, routerSerial != 0);
        if (e != aErrNone) {
            Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", e);
            if (connected)
                _display.message(kError, "Failed to update module [%08X] (%d)", serial, e);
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
