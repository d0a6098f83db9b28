// The one object through which the command line carries out every command.
//
// It holds no connection, open file or store between operations: each operation opens what it
// needs and releases it before returning. Operations report failure through the display and a
// plain result; nothing escapes to main as an exception. One object per thread (a download
// runs its server request on a worker thread of its own and joins it). An update of several
// modules (Fleet.h) runs one object per module side by side: their operations share only the
// store (a lock per module and folder), the device-link library, the update-server client (a
// handle per request), the debug log and the stop request.
#ifndef KORVEL_UPDATER_H
#define KORVEL_UPDATER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "BirdFile.h"
#include "DeviceInfo.h"
#include "Fingerprint.h"
#include "UpdateServerRequest.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterStore.h"

// Where -U looks for the module it connects to (the routing module with -r): the transport
// searched (INVALID: USB, then TCP/IP when USB has none) and, on TCP/IP, the address it answers
// from (network byte order; 0: any) and its port (0: any). An address means TCP/IP.
struct UpdateReach {
    linkType transport = INVALID;
    uint32_t ipAddress = 0;
    uint16_t ipPort = 0;
};
namespace Olvarin {
namespace Korvel {
class Module;
}
} // namespace Olvarin

class Updater {
  public:
    // The boot-loader families recovery reaches a module through (numbers fixed).
    enum BootLoaderKind : uint8_t { BOOT_NONE = 0, BOOT_SERIAL_DOWNLOAD = 1, BOOT_SERIAL_ISP = 2 };
    // The family's name as the module's history records it ("LPC serial ISP", "i.MX serial
    // download"); "boot loader" for BOOT_NONE. Static text.
    static const char* bootLoaderName(BootLoaderKind kind);

    // Copies both texts (null reads as empty); keeps the display by reference, not owned.
    Updater(const char* serverUrl, const char* storeDirectory, UpdaterDisplayInterface& display);

    const std::string& serverUrl() const { return _serverUrl; }
    const std::string& storeDirectory() const { return _storeDirectory; }
    // The boot loader the last recovery reached (lastOutcome().bootLoader).
    uint8_t bootLoaderKind() const { return _outcome.bootLoader; }

    // The processor fingerprint of a module whose firmware no longer runs, through the first
    // boot-loader family that answers (recovery/README.md). First the LPC serial ISP boot
    // loader on `port` at `baud` (the chip stays synchronised, so a second handshake on the same
    // chip gets no answer until it is reset); when it does not answer or gives no serial number,
    // the i.MX path: the liveloader from `image` (or from the store under `serial`, 0 meaning
    // the placeholder 0xDEADDEAD) goes through the serial download boot loader ("USB": HID,
    // else the UART `port`), and its identifier words are read over USB; with resetAfter the
    // liveloader is reset afterwards. Returns the family that gave the fingerprint, BOOT_NONE
    // after a failure (in the debug log, or on the display where the user must act).
    // `fingerprint` is cleared first and filled on success. Blocks for up to about 20 s on the
    // i.MX path. The liveloader's blocks are checked whole before the ROM is given any (an
    // address and code each, none overlapping another, the entry inside one); Ctrl-C
    // (StopRequest) ends the search between two families, the transfer between two packets and
    // every wait for the liveloader.
    BootLoaderKind Get_Fingerprint(Fingerprint& fingerprint, const std::string& port,
                                   uint32_t serial, const std::string& image, uint32_t baud,
                                   bool resetAfter);
    // Brings back a module whose firmware no longer runs: reads its fingerprint
    // (Get_Fingerprint at 115200), asks the server which module and build belong to it
    // (unless `image` is given; a non-zero `build` replaces the server's), loads that image
    // (downloading it into the store when missing) and writes it through the boot loader that
    // answered (noted in lastOutcome().bootLoader, also when the fingerprint failed after a boot
    // loader answered): LPC flash erased and programmed at `baud`, the image unscrambled with
    // the fingerprint first; i.MX through the liveloader's upgrade protocol. True only when the
    // whole image was written and the module was told to start it. Generic images (with
    // serial-number offsets) are refused before anything is written, and so is an i.MX image
    // whose firmware blocks overlap or run past the address space. After the i.MX liveloader
    // handed over, the user reads what the module runs now, or that it could not be checked.
    // `flag` is not used.
    bool Recover_Firmware(const std::string& port, uint32_t build, uint32_t baud, uint32_t serial,
                          const std::string& image, bool flag);

    // Downloads one build's BIRD file into the device's store folder as BUILD.bird and records
    // LATEST_DOWNLOAD and LAST_DOWNLOAD_DATE. An empty build (or "0") means the server's
    // latest. Returns the build number, 0 after a failure (shown on the display). Nothing is
    // written or recorded unless the whole image arrived, decoded and was stored.
    uint32_t Download_Firmware(uint32_t serial, const std::string& build, bool override,
                               bool noCal);
    // The same for a module known only by its processor fingerprint: the server names the
    // serial number and, when build reads as 0, the build.
    uint32_t Download_Firmware(const Fingerprint& fingerprint, const std::string& build,
                               bool override);
    // The builds the server offers for the device; empty after a failure.
    BuildList Get_BuildList(uint32_t serial);
    // The builds in the device's store folder, with the version of each readable BIRD file.
    BuildList Get_BuildListLocal(uint32_t serial);
    // The token describing the device's software features; empty after a failure.
    std::string Get_JWT(uint32_t serial);

    // Puts a firmware image into a running module: from birdFile, or (empty) the store's build
    // (build 0: the server's latest when the store holds it, else the last download, else the
    // last transfer); directly (routerSerial 0) or through that routing module (moduleAddress
    // 0: found by a scan of its network). The module is looked for where `reach` says; when
    // several modules there report the serial number (or several behind the router), none is
    // chosen and the update fails with a message. A module not found under `serial` but in its
    // loader under kPlaceholderSerial (an interrupted update) is updated in its stead, with
    // `serial` in its firmware; `serial` kPlaceholderSerial with a generic image is refused. After
    // the transfer the module must restart and come back reporting the image's build
    // (readBackFirmware, ModuleRestart.h; also with override). Only then are LATEST_TRANSFER
    // and LAST_TRANSFER_DATE recorded in the module's store folder (made when missing). False
    // after a failure (shown on the display); nothing is recorded then. Blocks for the whole
    // transfer and the restarts (each waited for at most kReconnectBoundMs, the last one
    // kReadBackBoundMs).
    bool Update_Firmware(uint32_t serial, uint32_t build, const std::string& birdFile,
                         uint8_t moduleAddress, uint32_t routerSerial, bool override,
                         const UpdateReach& reach = UpdateReach());
    // The image to transfer: birdFile when given, else build from the module's store folder
    // (made when missing), downloaded first when allowDownload and the store lacks it. An
    // empty BirdFile when the store cannot be opened. Throws std::runtime_error when no image
    // can be had, or when the image is damaged (after "Birdfile is damaged: <why>"). verb
    // labels the messages ("Updating", "Recovering").
    BirdFile load_bird(const char* verb, const std::string& birdFile, uint32_t serial,
                       uint32_t build, bool allowDownload);

    // The modules on one transport (INVALID: USB, then TCPIP), each connected in turn for its
    // build and version; a module that cannot be reached keeps its error. Never fails. Ends
    // early, with the list incomplete, once a stop is requested (StopRequest); modules still
    // not asked a minute after the search get the error aErrCancel.
    DeviceList Discover_Devices(linkType type);
    // The modules on the network of the routing module routerSerial reached over `type`
    // (INVALID: the transport it is found on); empty when the router is not found.
    DeviceList Discover_KorvelNetwork_Devices(uint32_t routerSerial, linkType type);

    // What the last update or recovery learned, for its record in the module's history:
    // cleared by the caller before it starts, filled as the operation goes.
    struct Outcome {
        uint32_t serial = 0;      // the module (a recovery learns it from the server)
        uint32_t buildBefore = 0; // the build the module ran before; 0 when not read
        uint32_t buildAfter = 0;  // the build of the image it was given
        std::string transport;    // how the module was reached; empty when it was not
        // A recovery: the last boot-loader family that answered.
        BootLoaderKind bootLoader = BOOT_NONE;
    };
    const Outcome& lastOutcome() const { return _outcome; }
    void clearOutcome() { _outcome = Outcome(); }

  private:
    // Get_Fingerprint, also telling (when `reached` is given) the last family whose boot loader
    // answered, whether or not it then gave the fingerprint; BOOT_NONE when none did.
    BootLoaderKind _identify(Fingerprint& fingerprint, const std::string& port, uint32_t serial,
                             const std::string& image, uint32_t baud, bool resetAfter,
                             BootLoaderKind* reached);
    // What Update_Firmware was asked, and the state and named steps of one run of it
    // (UpdaterUpdate.cpp).
    struct UpdateRequest;
    class UpdateRun;

    // load_bird without the damage check.
    BirdFile _findBird(const char* verb, const std::string& birdFile, uint32_t serial,
                       uint32_t build, bool allowDownload);
    // Notes in the outcome how the connected module was reached and the build it runs.
    void _noteConnection(Olvarin::Korvel::Module& module, uint32_t routerSerial);
    // Pings the server, then runs the request on its URL; shows "Server request failed for
    // URL" or the failure text (a format taking the serial number) and answers false.
    bool _askServer(const char* failure, uint32_t serial,
                    const std::function<bool(const char*)>& request);
    // The server lists build for the device; *timedOut (when given) tells whether asking ran
    // out of time.
    static bool _validBuild(uint32_t serial, uint32_t build, const char* serverUrl,
                            bool* timedOut = nullptr);
    // The store on directory, or none after showing why (with the caller's name).
    static std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                             const std::string& directory,
                                                             const char* caller);

    std::string _serverUrl;
    std::string _storeDirectory;
    UpdaterDisplayInterface& _display;
    Outcome _outcome;
};

#endif
