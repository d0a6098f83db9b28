// The firmware update (-U) as the road of one update: choose the build, load and check the image,
// lock the module, connect (directly or through a routing module), check that the image is the
// module's, loader phase, wait for the loader, firmware phase, confirm the restart into the new
// build, record the transfer. Every restart is waited for by the reconnect policy of
// ModuleRestart.h.
#include "UpdaterUpdate.h"

#include <arpa/inet.h>
#include <optional>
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
constexpr int kFirmwareAttempts = 5;

// ---- Finding the module ----------------------------------------------------------------------

// The modules with one serial number that a reach allows, as discovery reports them.
struct SerialSearch {
    uint32_t serial;
    const UpdateReach* reach;
    std::vector<linkSpec> found;
};

bool collectSerial(const linkSpec* spec, bool* found, void* context) {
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

// Several modules on the transport report the serial number: none is taken.
void tellDuplicates(UpdaterDisplayInterface& display, linkType transport, size_t count,
                    uint32_t serial) {
    if (transport == USB)
        display.message(kError,
                        "%zu modules on USB report serial number [%08X]: cannot tell which one "
                        "to update",
                        count, serial);
    else
        display.message(kError,
                        "%zu modules on TCP/IP report serial number [%08X]: name one with -a "
                        "ADDRESS[:PORT]",
                        count, serial);
}

// Connects `module` to the one module with that serial number that `reach` allows: on USB,
// else on TCP/IP (or only on the transport given; an address means TCP/IP). A module found on
// USB is taken without looking on TCP/IP. aErrNotFound when there is none; aErrDuplicate, after
// its message, when several report the serial number on the transport searched: a module is
// never chosen at random.
aErr connectDirect(UpdaterDisplayInterface& display, Module& module, uint32_t serial,
                   const UpdateReach& reach) {
    const bool usb = reach.transport != TCPIP && reach.ipAddress == 0;
    const bool tcp = reach.transport != USB;
    for (linkType transport : {USB, TCPIP}) {
        if (!(transport == USB ? usb : tcp))
            continue;
        SerialSearch search{serial, &reach, {}};
        (void)aDiscovery_EnumerateModulesUntil(transport, collectSerial, &search,
                                               htonl(INADDR_LOOPBACK), StopRequest::Requested);
        if (search.found.size() > 1) {
            tellDuplicates(display, transport, search.found.size(), serial);
            return aErrDuplicate;
        }
        if (search.found.size() == 1)
            return module.connectFromSpec(search.found.front());
    }
    return aErrNotFound;
}

// The module to update was not found under its serial number; one in its loader stands in.
void announceLoader(UpdaterDisplayInterface& display, uint32_t serial) {
    display.message(kInfo,
                    "Module [%08X] not found: finishing the update of the module in its "
                    "loader [%08X]",
                    serial, kPlaceholderSerial);
}

// Connects `module` to the module to update: under its serial number, or else to a module that
// sits in its loader under the placeholder, which an update interrupted after LOAD leaves
// behind (its firmware gets the serial number it was updated for). *inLoader tells which.
aErr connectForUpdate(UpdaterDisplayInterface& display, Module& module, uint32_t serial,
                      const UpdateReach& reach, bool* inLoader) {
    *inLoader = false;
    aErr e = connectDirect(display, module, serial, reach);
    if (e != aErrNotFound)
        return e;
    if (connectDirect(display, module, kPlaceholderSerial, reach) != aErrNone)
        return e;
    *inLoader = true;
    announceLoader(display, serial);
    return aErrNone;
}

// The address of the module to update on a routing module's network: the last record with its
// serial number, or else (with *inLoader set) of one in its loader under the placeholder. 0 when
// there is none. *matching counts the records with its serial number.
uint8_t addressOnNetwork(UpdaterDisplayInterface& display, const DeviceList& network,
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
    announceLoader(display, serial);
    return loader;
}

// ---- The phases --------------------------------------------------------------------------------

void logFailure(const char* what, aErr e) {
    Log::log(DEBUG_Updater, "%s [%d, %s].\n", what, e, aError_GetErrorText(e));
}

// The upgrade entity on the module, with INIT sent; the loader restarts are found on `route`.
aErr startLoaderPhase(UpdaterEntity& entity, Module& module, const ModuleRoute* route) {
    if (route != nullptr)
        entity.setRoute(*route);
    aErr e = entity.init(&module, 0, true, false);
    if (e == aErrNone)
        e = entity.LoaderInit();
    if (e != aErrNone)
        logFailure("Error starting loader", e);
    return e;
}

// Every loader block; a block whose transfer fails is counted out and the next one goes, a
// refused PREPARE ends the phase (one that times out does not). The error that ended the phase,
// else the last failed block's, else 0.
aErr sendLoaderBlocks(UpdaterDisplayInterface& display, UpdaterEntity& entity,
                      const std::vector<BirdBlock>& blocks) {
    int number = 1;
    unsigned total = 0;
    aErr e = aErrNone;
    aErr failed = aErrNone; // a block that failed: the loader is incomplete
    for (const BirdBlock& block : blocks) {
        display.message(kInfo, "Transferring loader block %d of %d, %d bytes", number,
                        static_cast<int>(blocks.size()), static_cast<int>(block.length));
        unsigned short blockSize = 0;
        e = entity.TransferPrepare(block, blockSize);
        if (e != aErrNone && e != aErrTimeout) {
            logFailure("Error Preparing transfer", e);
            break;
        }
        e = entity.LoaderTransfer(block);
        if (e != aErrNone) {
            logFailure("Error loader transfer", e);
            failed = e;
            continue;
        }
        total += block.length;
        ++number;
    }
    display.message(kInfo, "Transferred %d blocks, %d total bytes", number - 1,
                    static_cast<int>(total));
    return e != aErrNone ? e : failed;
}

// LOAD: the module starts its upgrade loader. No answer within the wait is how some loaders
// start (they restart at once): that counts as started.
aErr startLoader(UpdaterDisplayInterface& display, UpdaterEntity& entity) {
    display.message(kInfo, "Starting Load on Device");
    const aErr e = entity.LoaderStart();
    if (e == aErrTimeout) {
        Log::log(DEBUG_Updater,
                 "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
        return aErrNone;
    }
    if (e != aErrNone)
        display.message(kError, "Error starting loader [%d, %s]", e, aError_GetErrorText(e));
    return e;
}

// One firmware block, up to kFirmwareAttempts times: a refused PREPARE ends the attempts at
// once, and after a stop request no attempt follows.
aErr sendFirmwareBlock(UpdaterDisplayInterface& display, UpdaterEntity& entity,
                       const BirdBlock& block, unsigned number, unsigned count) {
    aErr e = aErrNone;
    for (int attempt = 0; attempt < kFirmwareAttempts; ++attempt) {
        if (attempt > 0 && StopRequest::Requested())
            break;
        display.message(kInfo, "Transferring firmware block %u of %u, %d bytes", number, count,
                        static_cast<int>(block.length));
        if (attempt > 0)
            display.message(kInfo, "  Retry %d", attempt);
        unsigned short blockSize = 0;
        e = entity.TransferPrepare(block, blockSize);
        if (e != aErrNone) {
            Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", e,
                     aError_GetErrorText(e));
            break;
        }
        e = entity.FirmwareTransfer(block, blockSize, display);
        if (e == aErrNone)
            break;
        logFailure("Error firmware transfer", e);
    }
    return e;
}

} // namespace

// ---- The steps shared with the recovery and the fleet ------------------------------------------

namespace updateSteps {

namespace {

// The server's latest build for the module; 0 when it names none.
uint32_t serverLatest(uint32_t serial, const std::string& serverUrl) {
    std::string latest, version;
    (void)UpdateServerRequest::QueryBuild(serial, latest, version, serverUrl.c_str());
    uint32_t build = 0;
    if (!store::parseBuild(latest, &build))
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", latest.c_str());
    return build;
}

bool storeHolds(UpdaterStoreItem& device, uint32_t build) {
    if (!device.IsValid())
        return false;
    try {
        (void)device.ReadBirdFile(store::birdFileName(build).c_str());
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

} // namespace

BuildChoice chooseBuild(uint32_t serial, UpdaterStoreItem& device, const std::string& serverUrl) {
    BuildChoice choice;
    const uint32_t latest = serverLatest(serial, serverUrl);
    if (latest != 0 && storeHolds(device, latest))
        return {latest, BuildSource::SERVER_LATEST, false};
    choice.serverAhead = latest != 0;
    choice.build = store::latestBuild(device.attributes, store::Latest::DOWNLOAD);
    if (choice.build != 0) {
        choice.source = BuildSource::LATEST_DOWNLOAD;
        return choice;
    }
    choice.build = store::latestBuild(device.attributes, store::Latest::TRANSFER);
    if (choice.build != 0)
        choice.source = BuildSource::LATEST_TRANSFER;
    return choice;
}

bool imageIsWhole(UpdaterDisplayInterface& display, const BirdFile& image) {
    if (image.Damage().empty())
        return true;
    display.message(kError, "Birdfile is damaged: %s", image.Damage().c_str());
    return false;
}

bool validateImage(UpdaterDisplayInterface& display, BirdFile& image, Module& module,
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

aErr transferLoader(UpdaterDisplayInterface& display, Module& module, BirdFile& image,
                    const ModuleRoute* route) {
    UpdaterEntity entity;
    aErr e = startLoaderPhase(entity, module, route);
    if (e != aErrNone)
        return e;
    display.message(kInfo, "Transferring loader to device");
    display.display_progress(true);
    e = sendLoaderBlocks(display, entity, image.FindBlocks(BirdFile::BLOCK_TYPE_LOADER));
    display.display_progress(false);
    // Starting a loader that lacks a block would run whatever the module's memory holds there.
    if (e != aErrNone)
        return e;
    return startLoader(display, entity);
}

aErr transferFirmware(UpdaterDisplayInterface& display, Module& module, BirdFile& image,
                      bool indirect) {
    UpdaterEntity entity;
    aErr e = entity.init(&module, 0, true, indirect);
    if (e != aErrNone)
        return e;
    Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", image.Path().c_str());
    const std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BLOCK_TYPE_FIRMWARE);
    const unsigned count = static_cast<unsigned>(blocks.size());
    unsigned number = 1;
    unsigned total = 0;
    for (const BirdBlock& block : blocks) {
        e = sendFirmwareBlock(display, entity, block, number, count);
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

} // namespace updateSteps

// ---- Loading the image -------------------------------------------------------------------------

BirdFile Updater::load_bird(const char* verb, const std::string& birdFile, uint32_t serial,
                            uint32_t build, bool allowDownload) {
    BirdFile image = _findBird(verb, birdFile, serial, build, allowDownload);
    if (!updateSteps::imageIsWhole(_display, image))
        throw std::runtime_error("Damaged birdfile");
    return image;
}

BirdFile Updater::_findBird(const char* verb, const std::string& birdFile, uint32_t serial,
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
    const std::string name = store::birdFileName(build);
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

// ---- The road of one update --------------------------------------------------------------------

// What Update_Firmware was asked.
struct Updater::UpdateRequest {
    uint32_t serial;
    uint32_t build; // 0: chosen by the first step
    const std::string& birdFile;
    uint8_t moduleAddress; // behind a router; 0: found by a scan of its network
    uint32_t routerSerial; // 0: the module is reached directly
    bool override;
    const UpdateReach& reach;
};

// One run of Update_Firmware: what it was asked, what it found so far, and its steps in the
// order they run. A step that fails has shown why and answers false; the run ends there.
class Updater::UpdateRun {
  public:
    UpdateRun(Updater& updater, UpdaterStore& store, const UpdateRequest& request)
        : _updater(updater), _display(updater._display), _store(store), _request(request),
          _build(request.build), _target(request.moduleAddress, 0) {
        (void)_store.FindDevice(request.serial, &_device);
        _start = aTime_GetMSTicks();
    }

    bool chooseBuild();
    bool loadImage();
    bool lockModule();
    bool connect();
    bool checkModule();
    bool loaderPhase();
    bool awaitLoader();
    bool firmwarePhase();
    bool confirmRestart();
    bool record();

  private:
    bool _personalise();
    bool _connectDirectly();
    bool _findOnNetwork();
    bool _connectThroughRouter();
    bool _failed(aErr e);
    void _tellIfInterrupted();

    Updater& _updater;
    UpdaterDisplayInterface& _display;
    UpdaterStore& _store;
    const UpdateRequest _request; // a copy: the caller's may be a temporary
    uint32_t _build;
    UpdaterStoreItem _device; // the module's store folder; invalid until it is made
    uint64_t _start = 0;
    BirdFile _image;
    // Declared before the module object: the lock is released after the link is let go.
    std::optional<ModuleUpdateLock> _lock;
    Module _target;
    bool _inLoader = false;  // reached in its loader under the placeholder
    ModuleRoute _route;      // where the module is found again after each restart
    bool _connected = false; // the module was reached and it is the image's
};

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
        UpdateRun run(*this, *store,
                      {serial, build, birdFile, moduleAddress, routerSerial, override, reach});
        return run.chooseBuild() && run.loadImage() && run.lockModule() && run.connect() &&
               run.checkModule() && run.loaderPhase() && run.awaitLoader() && run.firmwarePhase() &&
               run.confirmRestart() && run.record();
    } catch (const std::runtime_error& e) {
        _display.message(kError, "%s", e.what());
        return false;
    }
}

// The build, unless a file or a build was given: the server's latest when the store holds it,
// else the last download, else the last transfer.
bool Updater::UpdateRun::chooseBuild() {
    if (!_request.birdFile.empty() || _build != 0)
        return true;
    const updateSteps::BuildChoice choice =
        updateSteps::chooseBuild(_request.serial, _device, _updater._serverUrl);
    if (choice.serverAhead)
        _display.message(kInfo, "New firmware is available.  Updater will proceed if valid "
                                "firmware is found locally.");
    if (choice.source == updateSteps::BuildSource::LATEST_DOWNLOAD)
        _display.message(kInfo, "Updating with the Latest Download");
    else if (choice.source == updateSteps::BuildSource::LATEST_TRANSFER)
        _display.message(kInfo, "Updating with the Latest Transfer");
    _build = choice.build;
    if (_build != 0)
        return true;
    _display.message(kError, "Could not find valid build for this device.");
    return false;
}

// The image, whole, and personalised with the module's serial number when it is generic.
bool Updater::UpdateRun::loadImage() {
    try {
        _image = _updater.load_bird("Updating", _request.birdFile, _request.serial, _build, false);
    } catch (const std::runtime_error&) {
        _display.message(kError, "Failed to load bird file");
        return false;
    }
    return _personalise();
}

bool Updater::UpdateRun::_personalise() {
    if (!_image.HasSerialOffsets())
        return true;
    // A generic image must never be given the placeholder as the module's serial number.
    if (_request.serial == kPlaceholderSerial) {
        _display.message(kError,
                         "Update command must specify the module's own serial "
                         "number, not the placeholder [%08X]",
                         kPlaceholderSerial);
        return false;
    }
    Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
    if (!_image.ReplaceSerialNumber(_request.serial)) {
        Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
        _display.message(kError, "Cannot write serial number [%08X] into the firmware: %s",
                         _request.serial, _image.SerialPlaceProblem(_request.serial).c_str());
        return false;
    }
    Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
    return true;
}

// One update of a module at a time: a second one would interleave its packets with these, or
// take the module while this one waits for it to restart into its loader.
bool Updater::UpdateRun::lockModule() {
    _lock.emplace(_store.UpdateLockPath(_request.serial));
    if (!_lock->Busy())
        return true;
    _display.message(kError, "Module [%08X] is being updated by another process", _request.serial);
    return false;
}

bool Updater::UpdateRun::connect() {
    const aErr e = disableLinkSharing(_target, _display);
    if (e != aErrNone)
        return _failed(e);
    if (_request.routerSerial == 0)
        return _connectDirectly();
    return _findOnNetwork() && _connectThroughRouter();
}

bool Updater::UpdateRun::_connectDirectly() {
    const aErr e = connectForUpdate(_display, _target, _request.serial, _request.reach, &_inLoader);
    if (e == aErrNone)
        return true;
    if (e != aErrDuplicate)
        _display.message(kError, "Failed to connect to module [%08X]", _request.serial);
    return _failed(e);
}

// Behind a router without a module address: the address found by a scan of its network.
bool Updater::UpdateRun::_findOnNetwork() {
    if (_request.moduleAddress != 0)
        return true;
    const DeviceList network =
        _updater.Discover_KorvelNetwork_Devices(_request.routerSerial, INVALID);
    if (network.empty()) {
        _display.message(kError, "Unable to find modules on Network");
        return false;
    }
    size_t matching = 0;
    const uint8_t address =
        addressOnNetwork(_display, network, _request.serial, &matching, &_inLoader);
    if (matching > 1) {
        _display.message(kError,
                         "%zu modules behind [%08X] report serial number [%08X]: cannot tell "
                         "which one to update",
                         matching, _request.routerSerial, _request.serial);
        return false;
    }
    if (address == 0) {
        _display.message(kError,
                         "Module address required for indirect firmware update, could not find "
                         "serial number [0x%08X] on network",
                         _request.serial);
        return false;
    }
    _target.setModuleAddress(address);
    return true;
}

bool Updater::UpdateRun::_connectThroughRouter() {
    // The link module object goes when this step ends; the target keeps the link.
    Module linkModule(0, 0);
    aErr e = disableLinkSharing(linkModule, _display);
    if (e != aErrNone)
        return _failed(e);
    e = connectDirect(_display, linkModule, _request.routerSerial, _request.reach);
    if (e != aErrNone) {
        if (e != aErrDuplicate)
            _display.message(kError, "Failed to connect to link module [%08X]",
                             _request.routerSerial);
        return false;
    }
    e = _target.connectThroughLinkModule(&linkModule);
    if (e == aErrNone)
        return true;
    _display.message(kError, "Failed to connect to module [%08X]", _request.serial);
    return _failed(e);
}

// The image is the module's (unless -OVERRIDE); then where the module is found again after each
// restart, and what the history notes of how it was reached.
bool Updater::UpdateRun::checkModule() {
    // An image without firmware writes nothing: never report it as an update, not even when
    // -OVERRIDE skips the checks.
    const bool hasFirmware = !_image.FindBlocks(BirdFile::BLOCK_TYPE_FIRMWARE).empty();
    if (!hasFirmware ||
        (!_request.override &&
         !updateSteps::validateImage(_display, _image, _target, _request.serial, _inLoader))) {
        _display.message(kError, "Birdfile failed validation");
        return false;
    }
    const aErr e = moduleRoute(_target, _request.serial, _request.routerSerial != 0, &_route);
    if (e != aErrNone)
        return _failed(e);
    _connected = true;
    _updater._noteConnection(_target, _request.routerSerial);
    return true;
}

bool Updater::UpdateRun::loaderPhase() {
    const aErr e = updateSteps::transferLoader(_display, _target, _image, &_route);
    return e == aErrNone || _failed(e);
}

// The module restarted into its loader; a link that dropped is found again on its route.
bool Updater::UpdateRun::awaitLoader() {
    if (_target.isConnected())
        return true;
    const aErr e = reconnectModule(_target, _route, kReconnectBoundMs);
    return e == aErrNone || _failed(e);
}

// REBOOT ends it without a wait: the next step watches the restart, on every route.
bool Updater::UpdateRun::firmwarePhase() {
    const aErr e = updateSteps::transferFirmware(_display, _target, _image, true);
    return e == aErrNone || _failed(e);
}

// Done means the module says so: it restarted into the new build.
bool Updater::UpdateRun::confirmRestart() {
    if (readBackFirmware(_display, _target, _route, _image.GetBuild(), true))
        return true;
    _tellIfInterrupted();
    return false;
}

// The record goes into the module's store folder, made now when the image came from a file for
// a module the store has not seen.
bool Updater::UpdateRun::record() {
    const std::string fileName =
        _request.birdFile.empty() ? store::birdFileName(_build) : _request.birdFile;
    if (!_device.IsValid())
        _device = _store.AddDevice(_request.serial);
    StoreFolderLock lock(_device.Path());
    (void)_device.RemoveStaleTemporaries();
    KeyValueStore attributes(
        BuildPath(_device.Path().c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr).c_str());
    store::recordLatest(attributes, store::Latest::TRANSFER, fileName);
    if (!attributes.Save()) {
        _display.message(kError, "Failed to record the transfer in %s", _device.Path().c_str());
        return false;
    }
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    _updater._outcome.buildAfter = _image.GetBuild();
    _display.message(kInfo, "Update time: %.4f sec",
                     static_cast<double>(aTime_GetMSTicks() - _start) / 1000.0);
    return true;
}

// A step from the connection to REBOOT failed with e: said once for all of them. The log line
// keeps the name it always had; people search debug logs for it.
bool Updater::UpdateRun::_failed(aErr e) {
    Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", e);
    if (_connected)
        _display.message(kError, "Failed to update module [%08X] (%d)", _request.serial, e);
    _tellIfInterrupted();
    return false;
}

void Updater::UpdateRun::_tellIfInterrupted() {
    if (StopRequest::Requested())
        _display.message(kError, "Update of module [%08X] interrupted: run it again",
                         _request.serial);
}
