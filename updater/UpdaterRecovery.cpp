// Recovery of a module whose firmware no longer runs: the processor fingerprint from the boot
// loader that answers (the LPC serial ISP loader, else the i.MX serial download loader and the
// liveloader it starts), and the firmware that the update server names for that fingerprint,
// written through the same boot loader.
//
// The log texts below (their spelling included) are the tool's established debug-log lines;
// people compare logs of recoveries against them.
#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "Log.h"
#include "NXPSerial.h"
#include "Updater.h"
#include "aTime.h"

namespace {

const auto kInfo = UpdaterDisplayInterface::INFO;
const auto kError = UpdaterDisplayInterface::ERROR;
constexpr uint32_t kProbeBaud = 115200; // the rate the fingerprint is read at during recovery
constexpr uint32_t kLastSector = 29;    // the whole flash is erased before it is written

// The LPC ISP boot loader on the port: handshake and device serial number. The connection
// closes when the probe ends; the chip stays synchronised for the next connection.
bool _get_fingerprint_lpc(const char* port, uint32_t baud, Fingerprint& fingerprint) {
    NXPSerialClass isp;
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

// Writes the (unscrambled) firmware blocks through the LPC boot loader, which the fingerprint
// probe left synchronised: the port is opened again at the caller's rate without a handshake.
bool _recover_firmware_lpc(UpdaterDisplayInterface& display, const BirdFile& image,
                           const std::string& port, uint32_t baud) {
    NXPSerialClass isp;
    aErr e = isp.Connect(port.c_str(), baud);
    if (e != aErrNone) {
        Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
        display.message(kError, "Could not connect to %s", port.c_str());
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    e = isp.Unlock();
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
    // Without echo the line carries half the bytes; a chip that keeps echoing is still read
    // correctly, since the flag only changes when the chip agreed.
    (void)isp.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", image.Path().c_str());

    const std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BLOCK_TYPE_FIRMWARE);
    std::vector<NXPSerialClass::FirmwareBlock> firmware;
    for (const BirdBlock& block : blocks)
        firmware.push_back({block.data, block.length});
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
    e = isp.ProgramImage(firmware, observer, &total);
    if (showing)
        display.display_progress(false);
    if (e != aErrNone)
        return _recovery_error(display, e);
    display.message(kInfo, "Transferred %d blocks, %d total bytes",
                    static_cast<int>(blocks.size()) - 1, static_cast<int>(total));

    e = isp.SetEcho(true);
    if (e != aErrNone)
        return _recovery_error(display, e);
    display.message(kInfo, "Rebooting Device");
    (void)isp.ExecuteFrom(0);
    return true;
}

// The recovery image: the file given, else the build from the store under the serial number,
// downloaded first when the store lacks it. Throws std::runtime_error when there is none.
BirdFile _load_recovery_image(Updater& updater, UpdaterDisplayInterface& display,
                              const std::string& path, uint32_t serial, uint32_t build) {
    if (!path.empty()) {
        display.message(kInfo, "Recovering from Birdfile: %s", path.c_str());
        return BirdFile(path.c_str());
    }
    UpdaterStore store(updater.storeDirectory().c_str());
    UpdaterStoreItem device = store.AddDevice(serial);
    display.message(kInfo, "Recovering firmware with build: %u", build);
    const std::string name = std::to_string(build) + ".bird";
    try {
        return device.ReadBirdFile(name.c_str());
    } catch (const std::runtime_error&) {
    }
    display.message(kInfo, "Downloading firmware build %u", build);
    (void)updater.Download_Firmware(serial, std::to_string(build), false, false);
    return device.ReadBirdFile(name.c_str());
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
    _bootLoaderKind = BOOT_SERIAL_DOWNLOAD;
    (void)serial;
    (void)image;
    (void)resetAfter;
    Log::log(DEBUG_APP, "No LPC boot loader on %s; the i.MX path is not built yet\n", port.c_str());
    return false;
}

bool Updater::Recover_Firmware(const std::string& port, uint32_t build, uint32_t baud,
                               uint32_t serial, const std::string& imagePath, bool flag) {
    (void)flag;
    const uint64_t start = aTime_GetMSTicks();
    Fingerprint fingerprint;
    if (!Get_Fingerprint(fingerprint, port, serial, imagePath, kProbeBaud, false)) {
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

    BirdFile image;
    try {
        image = _load_recovery_image(*this, _display, imagePath, serial, build);
    } catch (const std::runtime_error&) {
        _display.message(kError, "Failed to load bird file");
        return false;
    }
    if (!image.FindBlocks(BirdFile::BLOCK_TYPE_SERIAL_OFFSETS).empty()) {
        _display.message(kError, "Updater does not support offline recovery");
        return false;
    }
    // An image without firmware would erase the chip and write nothing.
    if (image.FindBlocks(BirdFile::BLOCK_TYPE_FIRMWARE).empty()) {
        _display.message(kError, "Birdfile failed validation");
        return false;
    }

    bool recovered = false;
    if (_bootLoaderKind == BOOT_SERIAL_ISP) {
        (void)image.DecodeFirmwareBlocks(fingerprint.words);
        recovered = _recover_firmware_lpc(_display, image, port, baud);
    } else {
        _display.message(kError, "Unknown device");
    }
    _display.message(kInfo, "Update time: %.4f sec",
                     static_cast<double>(aTime_GetMSTicks() - start) / 1000.0);
    return recovered;
}
