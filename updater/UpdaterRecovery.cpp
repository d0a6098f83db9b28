// Recovery of a module whose firmware no longer runs: the processor fingerprint from the boot
// loader that answers (the LPC serial ISP loader, else the i.MX serial download loader and the
// liveloader it starts), and the firmware that the update server names for that fingerprint,
// written through the same boot loader.
//
// The log texts below (their spelling included) are the tool's established debug-log lines;
// people compare logs of recoveries against them.
#include <algorithm>
#include <array>
#include <cstdio>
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
constexpr uint8_t kIdentifierOption = 39; // system entity: identifier word per subindex
const char* const kBirdSuffix = ".bird";

// Every wait of the LPC client ends at once on Ctrl-C (or SIGTERM, SIGHUP).
bool _stop_requested() { return StopRequest::Requested(); }

// The LPC ISP boot loader on the port: handshake (or a loader synchronised already) and device
// serial number. The connection closes when the probe ends; the chip stays synchronised, at
// this rate, for the next connection.
bool _get_fingerprint_lpc(const char* port, uint32_t baud, Fingerprint& fingerprint) {
    NXPSerialClass isp;
    isp.SetCancel(_stop_requested);
    aErr e = isp.Connect(port, baud);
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
    Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
    if (isp.GetDeviceID() != aErrNone) {
        Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        return false;
    }
    const std::array<uint32_t, 4> id = isp.DeviceID();
    for (size_t i = 0; i < id.size(); ++i)
        fingerprint.words[i] = id[i];
    return true;
}

// A failure after the flash was opened for writing: what the user reads, and false.
bool _recovery_error(UpdaterDisplayInterface& display, aErr e) {
    display.message(kError, "Recovery Error transfering data to device ==> [%d, %s]",
                    static_cast<int>(e), aError_GetErrorText(e));
    return false;
}

// The image's firmware blocks as the LPC client takes them.
std::vector<NXPSerialClass::FirmwareBlock> _lpc_blocks(const BirdFile& image) {
    std::vector<NXPSerialClass::FirmwareBlock> firmware;
    for (const BirdBlock& block : image.FindBlocks(BirdFile::BLOCK_TYPE_FIRMWARE))
        firmware.push_back({block.data, block.length});
    return firmware;
}

// The port at the transfer's rate, and the loader that the fingerprint probe left synchronised
// at that same rate (a chip reset meanwhile gets a new handshake).
bool _connect_lpc(UpdaterDisplayInterface& display, NXPSerialClass& isp, const std::string& port,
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
        return _recovery_error(display, e);
    }
    return true;
}

// Unlocks the flash and erases all of it.
bool _erase_lpc(UpdaterDisplayInterface& display, NXPSerialClass& isp) {
    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    aErr e = isp.Unlock();
    if (e != aErrNone) {
        Log::log(DEBUG_Network, "Could not unlock\n");
        return _recovery_error(display, e);
    }
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    e = isp.Prepare(0, kLastSector);
    if (e != aErrNone) {
        Log::log(DEBUG_Network, "Could not prepare\n");
        return _recovery_error(display, e);
    }
    Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
    e = isp.Erase(0, kLastSector);
    if (e != aErrNone) {
        Log::log(DEBUG_Network, "Could not erase\n");
        return _recovery_error(display, e);
    }
    return true;
}

// Writes the (unscrambled) firmware blocks through the LPC boot loader: the whole image is
// checked before the flash is erased, every copy is compared with what was sent, and the chip
// is started only on a flash that holds the image.
bool _recover_firmware_lpc(UpdaterDisplayInterface& display, const BirdFile& image,
                           const std::string& port, uint32_t baud) {
    const std::vector<NXPSerialClass::FirmwareBlock> firmware = _lpc_blocks(image);
    std::string problem;
    if (NXPSerialClass::CheckImage(firmware, problem) != aErrNone) {
        display.message(kError, "The firmware image cannot be written to the chip: %s",
                        problem.c_str());
        return false;
    }
    NXPSerialClass isp;
    isp.SetCancel(_stop_requested);
    if (!_connect_lpc(display, isp, port, baud) || !_erase_lpc(display, isp))
        return false;
    // Without echo the line carries half the bytes; a chip that keeps echoing is still read
    // correctly, since the flag only changes when the chip agreed.
    (void)isp.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", image.Path().c_str());

    bool showing = false;
    NXPSerialClass::ImageObserver observer;
    observer.blockStarted = [&](int number, int total, uint32_t, size_t size) {
        display.message(kInfo, "Transferring firmware block %d of %d, %d bytes", number, total,
                        static_cast<int>(size));
        display.display_progress(true);
        showing = true;
    };
    observer.progress = [&](size_t done, size_t total) {
        display.update_progress(static_cast<double>(done) / static_cast<double>(total), nullptr);
    };
    observer.blockFinished = [&] {
        display.display_progress(false);
        showing = false;
    };
    uint64_t total = 0;
    aErr e = isp.ProgramImage(firmware, observer, &total);
    if (showing)
        display.display_progress(false);
    if (e == aErrMedia) {
        display.message(kError,
                        "Recovery Error: the flash does not hold what was written (first "
                        "difference at 0x%08X); the device was not started",
                        isp.VerifyFailure());
        return false;
    }
    if (e != aErrNone)
        return _recovery_error(display, e);
    display.message(kInfo, "Transferred %d blocks, %d total bytes",
                    static_cast<int>(NXPSerialClass::CountImageBlocks(firmware)),
                    static_cast<int>(total));

    e = isp.SetEcho(true);
    if (e != aErrNone)
        return _recovery_error(display, e);
    display.message(kInfo, "Rebooting Device");
    (void)isp.ExecuteFrom(0);
    return true;
}

// A refused image: what the user reads, with the reason; false.
bool _image_refused(UpdaterDisplayInterface& display, const std::string& reason) {
    display.message(kError, "Birdfile failed validation: %s", reason.c_str());
    return false;
}

// The liveloader's blocks and where the ROM jumps, checked whole before the ROM is given any of
// it: each block has an address and code, none overlaps another, and the entry (the loader
// start block, else the default) lies in one of them, since the ROM would jump into whatever
// its RAM holds there.
bool _check_liveloader(UpdaterDisplayInterface& display, const BirdFile& image,
                       std::vector<BlockSpan>& spans, uint32_t& entry) {
    const std::string problem =
        BlockLayout_Check(image, BirdFile::BLOCK_TYPE_LOADER, false, &spans);
    if (!problem.empty())
        return _image_refused(display, problem);
    if (spans.empty())
        return _image_refused(display, "no loader block");
    entry = kLiveloaderEntry;
    const std::vector<BirdBlock> starts = image.FindBlocks(BirdFile::BLOCK_TYPE_LOADER_START);
    if (!starts.empty()) {
        if (starts.front().length < 4)
            return _image_refused(display, "the loader start block holds no address");
        entry = aByteOrder_GetBE32(starts.front().data);
    }
    if (BlockLayout_Find(spans, entry) == nullptr) {
        char text[80];
        snprintf(text, sizeof text, "loader start 0x%08X lies in no loader block",
                 static_cast<unsigned>(entry));
        return _image_refused(display, text);
    }
    return true;
}

// The liveloader of the recovery image into the i.MX ROM (HID for the port "USB", else the
// UART), then the jump into it. The image was checked (_check_liveloader); Ctrl-C stops the
// transfer between two packets, and nothing jumps then.
aErr _transfer_recovery_loader(const BirdFile& image, const std::vector<BlockSpan>& spans,
                               uint32_t entry, const std::string& port) {
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    SDPLoader loader;
    loader.setStopCheck([] { return StopRequest::Requested(); });
    if (port == kHidPort)
        (void)loader.setLoader(std::make_unique<HID_SDPLoader>(kRomVendorId, kRomProductId));
    else
        (void)loader.setLoader(std::make_unique<Serial_SDPLoader>(port));
    if (loader.init() != SDP_OK)
        return StopRequest::Requested() ? aErrCancel : aErrNotReady;
    const std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BLOCK_TYPE_LOADER);
    for (const BlockSpan& span : spans) {
        const BirdBlock& block = blocks[span.number - 1];
        const std::vector<uint8_t> code(block.data + 4, block.data + block.length);
        // The backspace that ends this line is intended: logs of recoveries carry it.
        Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b",
                 static_cast<int>(span.number - 1), code.size(), static_cast<int>(span.address));
        const SDPResult written = loader.writeLoader(code, span.address);
        if (written == SDP_STOPPED)
            return aErrCancel;
        if (written != SDP_OK)
            return aErrConnection;
    }
    loader.startLoader(entry);
    return StopRequest::Requested() ? aErrCancel : aErrNone;
}

// The image that carries the liveloader: the file given (only with a real serial number), the
// store's last download for the serial number, or the latest build downloaded now. Throws
// std::runtime_error when there is none.
BirdFile _liveloader_image(UpdaterDisplayInterface& display, Updater& updater, UpdaterStore& store,
                           uint32_t serial, const std::string& path) {
    if (!path.empty())
        return BirdFile(path.c_str());
    UpdaterStoreItem device;
    (void)store.FindDevice(serial, &device);
    const char* latest = device.IsValid() ? device.attributes["LATEST_DOWNLOAD"] : nullptr;
    // A folder without a download (a download that failed made it) holds no image: download.
    if (latest != nullptr && *latest != '\0')
        return device.ReadBirdFile(latest);
    display.mute_messages(true);
    Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
    const uint32_t build = updater.Download_Firmware(serial, "", false, false);
    display.mute_messages(false);
    if (build == 0 || !store.FindDevice(serial, &device))
        throw std::runtime_error("No recovery image for the device");
    return device.ReadBirdFile((std::to_string(build) + kBirdSuffix).c_str());
}

// The i.MX path: the liveloader through the ROM, then its identifier words over USB.
bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, UpdaterStore& store,
                          const std::string& port, uint32_t serial, const std::string& path,
                          Fingerprint& fingerprint, bool resetAfter) {
    if (serial == 0)
        serial = kPlaceholderSerial;
    if (!path.empty() && serial == kPlaceholderSerial) {
        display.message(
            kError,
            "Add serial number or remove the bird filename to use a default recovery image.");
        return false;
    }
    BirdFile image;
    try {
        image = _liveloader_image(display, updater, store, serial, path);
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_APP, "%s\n", e.what());
        return false;
    }
    if (!updateSteps::imageIsWhole(display, image))
        return false;
    std::vector<BlockSpan> spans;
    uint32_t entry = 0;
    if (!_check_liveloader(display, image, spans, entry))
        return false;
    if (_transfer_recovery_loader(image, spans, entry, port) != aErrNone) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }
    Module module(0);
    if (_disableEther(module, display) != aErrNone)
        return false;
    // The liveloader enumerates on USB under the placeholder or the module's own serial number.
    if (_reconnect_module(module, ModuleRoute::Usb(serial), kReconnectBoundMs) != aErrNone) {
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
        if (system.getUEI32(kIdentifierOption, i, &word) != aErrNone) {
            Log::log(DEBUG_APP, "Error getting Identifier %d.\n", i);
            return false;
        }
        fingerprint.words[3 - i] = word;
    }
    if (resetAfter)
        (void)system.reset();
    return true;
}

// What the module runs once the liveloader handed over to the firmware it wrote, read back as
// after an update: a written image never passes for a running one. The read-back says what it
// found, or why it could not tell.
bool _report_running_firmware(UpdaterDisplayInterface& display, Module& module, uint32_t serial,
                              uint32_t build) {
    return _read_back_firmware(display, module, ModuleRoute::Usb(serial), build, true);
}

// The firmware through the liveloader's upgrade protocol: it enumerates with the placeholder
// serial number, or with the module's own. The firmware blocks were checked whole before.
bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& image, uint32_t serial) {
    Module module(0);
    if (_disableEther(module, display) != aErrNone)
        return false;
    if (_reconnect_module(module, ModuleRoute::Usb(serial), kReconnectBoundMs) != aErrNone) {
        display.message(kError, "Could not connect to device");
        return false;
    }
    // REBOOT without waiting for the drop: the read-back watches the restart.
    if (updateSteps::transferFirmware(display, module, image, true) != aErrNone) {
        display.message(kError, "Failed to transfer firmware");
        return false;
    }
    return _report_running_firmware(display, module, serial, image.GetBuild());
}

} // namespace

bool Updater::Get_Fingerprint(Fingerprint& fingerprint, const std::string& port, uint32_t serial,
                              const std::string& image, uint32_t baud, bool resetAfter) {
    fingerprint = Fingerprint();
    if (_get_fingerprint_lpc(port.c_str(), baud, fingerprint)) {
        _bootLoaderKind = BOOT_SERIAL_ISP;
        return true;
    }
    fingerprint = Fingerprint();
    if (StopRequest::Requested())
        return false;
    _bootLoaderKind = BOOT_SERIAL_DOWNLOAD;
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(_display, _storeDirectory, "_get_fingerprint_imx");
    if (!store)
        return false;
    if (_get_fingerprint_imx(_display, *this, *store, port, serial, image, fingerprint, resetAfter))
        return true;
    fingerprint = Fingerprint();
    return false;
}

bool Updater::Recover_Firmware(const std::string& port, uint32_t build, uint32_t baud,
                               uint32_t serial, const std::string& imagePath, bool flag) {
    (void)flag;
    const uint64_t start = aTime_GetMSTicks();
    Fingerprint fingerprint;
    // The fingerprint is read at the transfer's rate: the chip's UART keeps the rate it
    // synchronised at.
    if (!Get_Fingerprint(fingerprint, port, serial, imagePath, baud, false)) {
        _display.message(kError, "Could not get Device Identifier");
        return false;
    }
    if (imagePath.empty()) {
        const unsigned words[4] = {fingerprint.words[0], fingerprint.words[1], fingerprint.words[2],
                                   fingerprint.words[3]};
        // An answer that names no module is no answer: never recover under serial number 0.
        unsigned named = 0, recommended = 0;
        if (!UpdateServerRequest::GetRecoveryInfo(words, &named, &recommended,
                                                  _serverUrl.c_str()) ||
            named == 0) {
            _display.message(kError, "Failed to retrieve recovery information from Olvarin server");
            return false;
        }
        serial = named;
        if (build == 0)
            build = recommended;
    }

    _outcome.serial = serial;
    BirdFile image;
    try {
        image = load_bird("Recovering", imagePath, serial, build, true);
    } catch (const std::runtime_error&) {
        _display.message(kError, "Failed to load bird file");
        return false;
    }
    if (!image.FindBlocks(BirdFile::BLOCK_TYPE_SERIAL_OFFSETS).empty()) {
        _display.message(kError, "Updater does not support offline recovery");
        return false;
    }
    _outcome.buildAfter = image.GetBuild();
    // An image without firmware would erase the chip and write nothing.
    if (image.FindBlocks(BirdFile::BLOCK_TYPE_FIRMWARE).empty()) {
        _display.message(kError, "Birdfile failed validation");
        return false;
    }

    bool recovered = false;
    if (_bootLoaderKind == BOOT_SERIAL_DOWNLOAD) {
        // The whole image is known good before the liveloader writes any of it. Blocks that
        // carry only their address are left to the upgrade protocol, as an update sends them.
        std::vector<BlockSpan> spans;
        const std::string problem =
            BlockLayout_Check(image, BirdFile::BLOCK_TYPE_FIRMWARE, true, &spans);
        recovered = problem.empty() ? _recover_firmware_imx(_display, image, serial)
                                    : _image_refused(_display, problem);
    } else if (_bootLoaderKind == BOOT_SERIAL_ISP) {
        (void)image.DecodeFirmwareBlocks(fingerprint.words);
        recovered = _recover_firmware_lpc(_display, image, port, baud);
    } else {
        _display.message(kError, "Unknown device");
    }
    _display.message(kInfo, "Update time: %.4f sec",
                     static_cast<double>(aTime_GetMSTicks() - start) / 1000.0);
    return recovered;
}
