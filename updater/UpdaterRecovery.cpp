// Recovery of a module whose firmware no longer runs, through its processor's boot loader.
//
// The boot-loader families are the rows of one table (kFamilies), in the order they are probed:
// the LPC serial ISP loader answers a handshake on the port, so it is asked first; the i.MX
// serial download loader can only be reached by loading the liveloader into it, so it is the
// last resort. The first family whose boot loader answers and gives the processor's fingerprint
// is the one the recovery writes the image through. recovery/README.md describes the families.
//
// The log texts below (their spelling included) are the tool's established debug-log lines;
// people compare logs of recoveries against them.
#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BlockLayout.h"
#include "HID_SDPLoader.h"
#include "Log.h"
#include "Module.h"
#include "ModuleRestart.h"
#include "NXPSerial.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader.h"
#include "StopRequest.h"
#include "SystemClass.h"
#include "Updater.h"
#include "UpdaterDiscovery.h"
#include "UpdaterUpdate.h"
#include "aByteOrder.h"
#include "aTime.h"

using Olvarin::Korvel::Module;
using Olvarin::Korvel::SystemClass;

namespace {

const auto kInfo = UpdaterDisplayInterface::INFO;
const auto kError = UpdaterDisplayInterface::ERROR;
constexpr uint32_t kLastSector = 29;      // the whole flash is erased before it is written
constexpr uint16_t kRomVendorId = 0x1FC9; // the i.MX ROM's serial download device on USB
constexpr uint16_t kRomProductId = 0x0130;
const char* const kHidPort = "USB"; // the port name that selects the ROM on USB HID
constexpr uint32_t kLiveloaderEntry = 0x20000400;

// One -N or one recovery: what was asked, and what a family's probe leaves open for its
// fingerprint.
struct RecoveryRun {
    UpdaterDisplayInterface& display;
    Updater& updater;
    // The store, opened when a family needs it (a failure is shown, and the result is null).
    std::function<std::unique_ptr<UpdaterStore>()> openStore;
    std::string port;
    uint32_t baud = 0;
    uint32_t serial = 0;   // 0: none given
    std::string imagePath; // empty: the store's image, or the server's
    bool resetAfter = false;
    // The family's own record from its probe to its fingerprint (the LPC client with its port
    // open). Released when the family's turn ends, before the next family touches the port.
    std::shared_ptr<void> session;
};

// Where a recovery writes its image: the port and rate of the boot loader, the module's serial
// number (the server's, or the caller's).
struct RecoveryTarget {
    UpdaterDisplayInterface& display;
    std::string port;
    uint32_t baud = 0;
    uint32_t serial = 0;
};

// A boot-loader family: the steps the recovery takes through it. Each step shows or logs why it
// failed and answers false.
struct RecoveryFamily {
    const char* name; // as the module's history names the boot loader
    Updater::BootLoaderKind kind;
    // Whether the family's boot loader answers on the port. Null: it cannot be asked without
    // committing to it, so the family is taken when its turn comes (it must be the last row).
    bool (*probe)(RecoveryRun& run);
    // The processor's fingerprint, once the probe answered.
    bool (*fingerprint)(RecoveryRun& run, Fingerprint& fingerprint);
    // The recovery image into the module, after a turn that read the fingerprint: the image was
    // loaded and is not generic. True when it was written whole and the module was told to
    // start it (and, where the module can tell, came back running it).
    bool (*writeImage)(const RecoveryTarget& target, BirdFile& image,
                       const Fingerprint& fingerprint);
};

// Ctrl-C (or SIGTERM, SIGHUP) ends every wait of the boot-loader clients at once.
bool stopRequested() { return StopRequest::Requested(); }

// ---- LPC serial ISP --------------------------------------------------------------------------

NXPSerialClass& lpcClient(RecoveryRun& run) {
    return *static_cast<NXPSerialClass*>(run.session.get());
}

// The handshake, or a loader synchronised already. The connection stays open for the
// fingerprint; when the family's turn ends it closes, and the chip stays synchronised, at this
// rate, for the next connection.
bool probeLpc(RecoveryRun& run) {
    run.session = std::make_shared<NXPSerialClass>();
    NXPSerialClass& isp = lpcClient(run);
    isp.SetCancel(stopRequested);
    aErr e = isp.Connect(run.port.c_str(), run.baud);
    if (e != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", e);
        return false;
    }
    Log::log(DEBUG_APP, "\n\tSync to Device:\n");
    e = isp.Sync();
    if (e != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", e);
        return false;
    }
    return true;
}

// The chip's device serial number.
bool fingerprintLpc(RecoveryRun& run, Fingerprint& fingerprint) {
    NXPSerialClass& isp = lpcClient(run);
    Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
    if (isp.GetDeviceID() != aErrNone) {
        Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        return false;
    }
    const std::array<uint32_t, 4> id = isp.DeviceID();
    std::copy(id.begin(), id.end(), fingerprint.words);
    return true;
}

// A failure after the flash was opened for writing: what the user reads, and false. A command
// the chip refused is shown with the number users have always read for it (aErrParam's), which
// the client itself reports as aErrIO.
bool recoveryError(UpdaterDisplayInterface& display, const NXPSerialClass& isp, aErr e) {
    const aErr shown = e == aErrIO && isp.Refusal() != 0 ? aErrParam : e;
    display.message(kError, "Recovery Error transfering data to device ==> [%d, %s]",
                    static_cast<int>(shown), aError_GetErrorText(shown));
    return false;
}

// The image's firmware blocks as the LPC client takes them.
std::vector<NXPSerialClass::FirmwareBlock> lpcBlocks(const BirdFile& image) {
    std::vector<NXPSerialClass::FirmwareBlock> firmware;
    for (const BirdBlock& block : image.FindBlocks(BirdFile::BLOCK_TYPE_FIRMWARE))
        firmware.push_back({block.data, block.length});
    return firmware;
}

// The port at the transfer's rate, and the loader that the fingerprint probe left synchronised
// at that same rate (a chip reset meanwhile gets a new handshake).
bool connectLpc(UpdaterDisplayInterface& display, NXPSerialClass& isp, const std::string& port,
                uint32_t baud) {
    aErr e = isp.Connect(port.c_str(), baud);
    if (e != aErrNone) {
        Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
        display.message(kError, "Could not connect to %s", port.c_str());
        return false;
    }
    e = isp.Resume();
    if (e != aErrNone && e != aErrCancel)
        e = isp.Sync();
    if (e != aErrNone) {
        Log::log(DEBUG_Network, "Could not synchronise with the boot loader on %s\n", port.c_str());
        return recoveryError(display, isp, e);
    }
    return true;
}

// Unlocks the flash and erases all of it.
bool eraseLpc(UpdaterDisplayInterface& display, NXPSerialClass& isp) {
    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    aErr e = isp.Unlock();
    if (e != aErrNone) {
        Log::log(DEBUG_Network, "Could not unlock\n");
        return recoveryError(display, isp, e);
    }
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    e = isp.Prepare(0, kLastSector);
    if (e != aErrNone) {
        Log::log(DEBUG_Network, "Could not prepare\n");
        return recoveryError(display, isp, e);
    }
    Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
    e = isp.Erase(0, kLastSector);
    if (e != aErrNone) {
        Log::log(DEBUG_Network, "Could not erase\n");
        return recoveryError(display, isp, e);
    }
    return true;
}

// The firmware blocks into the erased flash, each block with its progress bar; *total gets the
// bytes written.
aErr programLpc(UpdaterDisplayInterface& display, NXPSerialClass& isp,
                const std::vector<NXPSerialClass::FirmwareBlock>& firmware, uint64_t* total) {
    bool showing = false;
    NXPSerialClass::ImageObserver observer;
    observer.blockStarted = [&](int number, int blocks, uint32_t, size_t size) {
        display.message(kInfo, "Transferring firmware block %d of %d, %d bytes", number, blocks,
                        static_cast<int>(size));
        display.display_progress(true);
        showing = true;
    };
    observer.progress = [&](size_t done, size_t size) {
        display.update_progress(static_cast<double>(done) / static_cast<double>(size), nullptr);
    };
    observer.blockFinished = [&] {
        display.display_progress(false);
        showing = false;
    };
    aErr e = isp.ProgramImage(firmware, observer, total);
    if (showing)
        display.display_progress(false);
    return e;
}

// The end of a written image: echo back on (for whoever talks to the chip next), then the chip
// is started from its flash.
bool startLpc(UpdaterDisplayInterface& display, NXPSerialClass& isp) {
    aErr e = isp.SetEcho(true);
    if (e != aErrNone)
        return recoveryError(display, isp, e);
    display.message(kInfo, "Rebooting Device");
    (void)isp.ExecuteFrom(0);
    return true;
}

// Writes the firmware blocks, unscrambled with the fingerprint, through the LPC boot loader:
// the whole image is checked before the flash is erased, every copy is compared with what was
// sent, and the chip is started only on a flash that holds the image.
bool writeImageLpc(const RecoveryTarget& target, BirdFile& image, const Fingerprint& fingerprint) {
    UpdaterDisplayInterface& display = target.display;
    (void)image.DecodeFirmwareBlocks(fingerprint.words);
    const std::vector<NXPSerialClass::FirmwareBlock> firmware = lpcBlocks(image);
    std::string problem;
    if (NXPSerialClass::CheckImage(firmware, problem) != aErrNone) {
        display.message(kError, "The firmware image cannot be written to the chip: %s",
                        problem.c_str());
        return false;
    }
    NXPSerialClass isp;
    isp.SetCancel(stopRequested);
    if (!connectLpc(display, isp, target.port, target.baud) || !eraseLpc(display, isp))
        return false;
    // Without echo the line carries half the bytes; a chip that keeps echoing is still read
    // correctly, since the flag only changes when the chip agreed.
    (void)isp.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", image.Path().c_str());
    uint64_t total = 0;
    aErr e = programLpc(display, isp, firmware, &total);
    if (e == aErrMedia) {
        display.message(kError,
                        "Recovery Error: the flash does not hold what was written (first "
                        "difference at 0x%08X); the device was not started",
                        isp.VerifyFailure());
        return false;
    }
    if (e != aErrNone)
        return recoveryError(display, isp, e);
    display.message(kInfo, "Transferred %d blocks, %d total bytes",
                    static_cast<int>(NXPSerialClass::CountImageBlocks(firmware)),
                    static_cast<int>(total));
    return startLpc(display, isp);
}

// ---- i.MX serial download --------------------------------------------------------------------

// A refused image: what the user reads, with the reason; false.
bool imageRefused(UpdaterDisplayInterface& display, const std::string& reason) {
    display.message(kError, "Birdfile failed validation: %s", reason.c_str());
    return false;
}

// The liveloader's blocks and where the ROM jumps, checked whole before the ROM is given any of
// it: each block has an address and code, none overlaps another, and the entry (the loader
// start block, else the default) lies in one of them, since the ROM would jump into whatever
// its RAM holds there.
bool checkLiveloader(UpdaterDisplayInterface& display, const BirdFile& image,
                     std::vector<BlockSpan>& spans, uint32_t& entry) {
    const std::string problem =
        BlockLayout_Check(image, BirdFile::BLOCK_TYPE_LOADER, false, &spans);
    if (!problem.empty())
        return imageRefused(display, problem);
    if (spans.empty())
        return imageRefused(display, "no loader block");
    entry = kLiveloaderEntry;
    const std::vector<BirdBlock> starts = image.FindBlocks(BirdFile::BLOCK_TYPE_LOADER_START);
    if (!starts.empty()) {
        if (starts.front().length < 4)
            return imageRefused(display, "the loader start block holds no address");
        entry = aByteOrder_GetBE32(starts.front().data);
    }
    if (BlockLayout_Find(spans, entry) == nullptr) {
        char text[80];
        snprintf(text, sizeof text, "loader start 0x%08X lies in no loader block",
                 static_cast<unsigned>(entry));
        return imageRefused(display, text);
    }
    return true;
}

// What a write of the ROM's loader ended with, as the recovery's codes: the ROM refused or broke
// off the transfer (it spoke during the data, or did not report it complete) aErrIO; it did not
// answer at all aErrNotReady; Ctrl-C aErrCancel.
aErr romError(SDPResult result) {
    switch (result) {
    case SDP_OK:
        return aErrNone;
    case SDP_STOPPED:
        return aErrCancel;
    case SDP_NO_ANSWER:
    case SDP_NO_TRANSPORT:
    case SDP_INIT_FAILED:
        return aErrNotReady;
    default:
        return aErrIO;
    }
}

// The liveloader of the recovery image into the i.MX ROM (HID for the port "USB", else the
// UART), then the jump into it. The image was checked (checkLiveloader); Ctrl-C stops the
// transfer between two packets, and nothing jumps then.
aErr transferLiveloader(const BirdFile& image, const std::vector<BlockSpan>& spans, uint32_t entry,
                        const std::string& port) {
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    SDPLoader loader;
    loader.setStopCheck(stopRequested);
    if (port == kHidPort)
        (void)loader.setLoader(std::make_unique<HID_SDPLoader>(kRomVendorId, kRomProductId));
    else
        (void)loader.setLoader(std::make_unique<Serial_SDPLoader>(port));
    if (loader.init() != SDP_OK)
        return stopRequested() ? aErrCancel : aErrNotReady;
    const std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BLOCK_TYPE_LOADER);
    for (const BlockSpan& span : spans) {
        const BirdBlock& block = blocks[span.number - 1];
        const std::vector<uint8_t> code(block.Payload(), block.Payload() + block.PayloadLength());
        // The backspace that ends this line is intended: logs of recoveries carry it.
        Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b",
                 static_cast<int>(span.number - 1), code.size(), static_cast<int>(span.address));
        const aErr e = romError(loader.writeLoader(code, span.address));
        if (e != aErrNone)
            return e;
    }
    loader.startLoader(entry);
    return stopRequested() ? aErrCancel : aErrNone;
}

// The image that carries the liveloader: the file given (only with a real serial number), the
// store's last download for the serial number, or the latest build downloaded now. Throws
// std::runtime_error when there is none.
BirdFile liveloaderImage(RecoveryRun& run, UpdaterStore& store, uint32_t serial) {
    if (!run.imagePath.empty())
        return BirdFile(run.imagePath.c_str());
    UpdaterStoreItem device;
    (void)store.FindDevice(serial, &device);
    const char* latest =
        device.IsValid() ? store::latestFile(device.attributes, store::Latest::DOWNLOAD) : nullptr;
    // A folder without a download (a download that failed made it) holds no image: download.
    if (latest != nullptr && *latest != '\0')
        return device.ReadBirdFile(latest);
    run.display.mute_messages(true);
    Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
    const uint32_t build = run.updater.Download_Firmware(serial, "", false, false);
    run.display.mute_messages(false);
    if (build == 0 || !store.FindDevice(serial, &device))
        throw std::runtime_error("No recovery image for the device");
    return device.ReadBirdFile(store::birdFileName(build).c_str());
}

// The liveloader image for `serial` (0: the placeholder), whole and with a sound loader; false
// after saying why.
bool loadLiveloader(RecoveryRun& run, uint32_t serial, BirdFile& image,
                    std::vector<BlockSpan>& spans, uint32_t& entry) {
    std::unique_ptr<UpdaterStore> store = run.openStore();
    if (!store)
        return false;
    if (!run.imagePath.empty() && serial == kPlaceholderSerial) {
        run.display.message(
            kError,
            "Add serial number or remove the bird filename to use a default recovery image.");
        return false;
    }
    try {
        image = liveloaderImage(run, *store, serial);
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_APP, "%s\n", e.what());
        return false;
    }
    return updateSteps::imageIsWhole(run.display, image) &&
           checkLiveloader(run.display, image, spans, entry);
}

// The identifier words of the liveloader that came up on USB (under the placeholder or the
// module's own serial number), word 3 - i from subindex i; a reset afterwards when asked.
bool readLiveloaderIdentifier(RecoveryRun& run, uint32_t serial, Fingerprint& fingerprint) {
    Module module(0);
    if (disableLinkSharing(module, run.display) != aErrNone)
        return false;
    if (reconnectModule(module, ModuleRoute::Usb(serial), kReconnectBoundMs) != aErrNone) {
        Log::log(DEBUG_APP, "Could not connect to device.\n");
        return false;
    }
    SystemClass system;
    if (system.init(&module, 0) != aErrNone) {
        Log::log(DEBUG_APP, "Error getting Identifier %d.\n", 0);
        return false;
    }
    for (uint8_t i = 0; i < 4; ++i) {
        uint32_t word = 0;
        if (system.getUEI32(Olvarin::Korvel::sysOPT_IDENTIFIER, i, &word) != aErrNone) {
            Log::log(DEBUG_APP, "Error getting Identifier %d.\n", i);
            return false;
        }
        fingerprint.words[3 - i] = word;
    }
    if (run.resetAfter)
        (void)system.reset();
    return true;
}

// The liveloader through the ROM, then its identifier words over USB.
bool fingerprintImx(RecoveryRun& run, Fingerprint& fingerprint) {
    const uint32_t serial = run.serial == 0 ? kPlaceholderSerial : run.serial;
    BirdFile image;
    std::vector<BlockSpan> spans;
    uint32_t entry = 0;
    if (!loadLiveloader(run, serial, image, spans, entry))
        return false;
    if (transferLiveloader(image, spans, entry, run.port) != aErrNone) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }
    return readLiveloaderIdentifier(run, serial, fingerprint);
}

// The firmware through the liveloader's upgrade protocol: it enumerates with the placeholder
// serial number, or with the module's own. Blocks that carry only their address are left to
// the upgrade protocol, as an update sends them; the whole image is known good before the
// liveloader writes any of it. After the hand-over, the user reads what the module runs now
// (read back as after an update: a written image never passes for a running one), or why it
// could not tell.
bool writeImageImx(const RecoveryTarget& target, BirdFile& image, const Fingerprint&) {
    UpdaterDisplayInterface& display = target.display;
    const uint32_t serial = target.serial;
    std::vector<BlockSpan> spans;
    const std::string problem =
        BlockLayout_Check(image, BirdFile::BLOCK_TYPE_FIRMWARE, true, &spans);
    if (!problem.empty())
        return imageRefused(display, problem);
    Module module(0);
    if (disableLinkSharing(module, display) != aErrNone)
        return false;
    if (reconnectModule(module, ModuleRoute::Usb(serial), kReconnectBoundMs) != aErrNone) {
        display.message(kError, "Could not connect to device");
        return false;
    }
    // REBOOT without waiting for the drop: the read-back watches the restart.
    if (updateSteps::transferFirmware(display, module, image, true) != aErrNone) {
        display.message(kError, "Failed to transfer firmware");
        return false;
    }
    return readBackFirmware(display, module, ModuleRoute::Usb(serial), image.GetBuild(), true);
}

// ---- The table -------------------------------------------------------------------------------

const RecoveryFamily kFamilies[] = {
    {"LPC serial ISP", Updater::BOOT_SERIAL_ISP, probeLpc, fingerprintLpc, writeImageLpc},
    {"i.MX serial download", Updater::BOOT_SERIAL_DOWNLOAD, nullptr, fingerprintImx, writeImageImx},
};

const RecoveryFamily* familyOf(Updater::BootLoaderKind kind) {
    for (const RecoveryFamily& family : kFamilies)
        if (family.kind == kind)
            return &family;
    return nullptr;
}

// The families in table order until one gives the fingerprint (cleared first, filled on
// success); a stop request ends the search between two families. *reached gets the last family
// whose boot loader answered (its probe, or its turn), BOOT_NONE when none did.
const RecoveryFamily* identify(RecoveryRun& run, Fingerprint& fingerprint,
                               Updater::BootLoaderKind* reached) {
    for (const RecoveryFamily& family : kFamilies) {
        fingerprint = Fingerprint();
        if (&family != kFamilies && StopRequest::Requested())
            break;
        const bool answered = family.probe == nullptr || family.probe(run);
        if (answered)
            *reached = family.kind;
        const bool read = answered && family.fingerprint(run, fingerprint);
        run.session.reset();
        if (read)
            return &family;
    }
    fingerprint = Fingerprint();
    return nullptr;
}

// Without an image path the server names the module and build for the fingerprint; a build the
// caller gave replaces the server's. An answer that names no module is no answer: never recover
// under serial number 0.
bool askRecoveryTarget(UpdaterDisplayInterface& display, const std::string& serverUrl,
                       const Fingerprint& fingerprint, uint32_t& serial, uint32_t& build) {
    const unsigned words[4] = {fingerprint.words[0], fingerprint.words[1], fingerprint.words[2],
                               fingerprint.words[3]};
    unsigned named = 0, recommended = 0;
    if (!UpdateServerRequest::GetRecoveryInfo(words, &named, &recommended, serverUrl.c_str()) ||
        named == 0) {
        display.message(kError, "Failed to retrieve recovery information from Olvarin server");
        return false;
    }
    serial = named;
    if (build == 0)
        build = recommended;
    return true;
}

// The image to recover with: loaded (downloaded into the store when missing), not generic, and
// with firmware to write (an image without would erase the chip and write nothing).
bool loadRecoveryImage(UpdaterDisplayInterface& display, Updater& updater,
                       const std::string& imagePath, uint32_t serial, uint32_t build,
                       BirdFile& image) {
    try {
        image = updater.load_bird("Recovering", imagePath, serial, build, true);
    } catch (const std::runtime_error&) {
        display.message(kError, "Failed to load bird file");
        return false;
    }
    if (!image.FindBlocks(BirdFile::BLOCK_TYPE_SERIAL_OFFSETS).empty()) {
        display.message(kError, "Updater does not support offline recovery");
        return false;
    }
    if (image.FindBlocks(BirdFile::BLOCK_TYPE_FIRMWARE).empty()) {
        display.message(kError, "Birdfile failed validation");
        return false;
    }
    return true;
}

} // namespace

const char* Updater::bootLoaderName(BootLoaderKind kind) {
    const RecoveryFamily* family = familyOf(kind);
    return family != nullptr ? family->name : "boot loader";
}

Updater::BootLoaderKind Updater::_identify(Fingerprint& fingerprint, const std::string& port,
                                           uint32_t serial, const std::string& image, uint32_t baud,
                                           bool resetAfter, BootLoaderKind* reached) {
    auto openStore = [this] {
        return _createUpdaterStore(_display, _storeDirectory, "_get_fingerprint_imx");
    };
    RecoveryRun run{_display, *this, openStore, port, baud, serial, image, resetAfter, nullptr};
    BootLoaderKind answered = BOOT_NONE;
    const RecoveryFamily* family = identify(run, fingerprint, &answered);
    if (reached != nullptr)
        *reached = answered;
    return family != nullptr ? family->kind : BOOT_NONE;
}

Updater::BootLoaderKind Updater::Get_Fingerprint(Fingerprint& fingerprint, const std::string& port,
                                                 uint32_t serial, const std::string& image,
                                                 uint32_t baud, bool resetAfter) {
    return _identify(fingerprint, port, serial, image, baud, resetAfter, nullptr);
}

bool Updater::Recover_Firmware(const std::string& port, uint32_t build, uint32_t baud,
                               uint32_t serial, const std::string& imagePath, bool flag) {
    (void)flag;
    const uint64_t start = aTime_GetMSTicks();
    Fingerprint fingerprint;
    // The fingerprint is read at the transfer's rate: the chip's UART keeps the rate it
    // synchronised at.
    const BootLoaderKind kind =
        _identify(fingerprint, port, serial, imagePath, baud, false, &_outcome.bootLoader);
    if (kind == BOOT_NONE) {
        _display.message(kError, "Could not get Device Identifier");
        return false;
    }
    if (imagePath.empty() && !askRecoveryTarget(_display, _serverUrl, fingerprint, serial, build))
        return false;
    _outcome.serial = serial;
    BirdFile image;
    if (!loadRecoveryImage(_display, *this, imagePath, serial, build, image))
        return false;
    _outcome.buildAfter = image.GetBuild();
    const RecoveryTarget target{_display, port, baud, serial};
    const bool recovered = familyOf(kind)->writeImage(target, image, fingerprint);
    _display.message(kInfo, "Update time: %.4f sec",
                     static_cast<double>(aTime_GetMSTicks() - start) / 1000.0);
    return recovered;
}
