// The steps of a firmware update that the update (-U), the recovery and the update of several
// modules share. Each runs on the caller's thread against a connected module object (the
// caller's) and blocks while the module answers (1000 ms per reply at most).
#ifndef KORVEL_UPDATERUPDATE_H
#define KORVEL_UPDATERUPDATE_H

#include <cstdint>
#include <string>

#include "BirdFile.h"
#include "Module.h"
#include "ModuleRestart.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterStore.h"
#include "aError.h"

namespace updateSteps {

// Where the build that an update takes without -b and -f comes from.
enum class BuildSource : uint8_t {
    NONE = 0,            // nowhere: there is no build to take
    SERVER_LATEST = 1,   // the server's latest build, whose image the store holds
    LATEST_DOWNLOAD = 2, // the store's last download (LATEST_DOWNLOAD)
    LATEST_TRANSFER = 3, // the store's last confirmed update (LATEST_TRANSFER)
};

struct BuildChoice {
    uint32_t build = 0; // 0 with BuildSource::NONE
    BuildSource source = BuildSource::NONE;
    bool serverAhead = false; // the server names a build whose image the store lacks
};

// The build an update takes when it is given none: the server's latest when the module's store
// folder `device` (invalid: none) holds its image, else the last download, else the last
// transfer. Asks the server once (UpdateServerRequest::QueryBuild and its bounds); shows
// nothing, logs an answer that names no build.
BuildChoice chooseBuild(uint32_t serial, UpdaterStoreItem& device, const std::string& serverUrl);

// The image may be sent (BirdFile::Damage is empty); otherwise shows the ERROR message
// "Birdfile is damaged: <why>" and answers false. Every path that sends blocks asks first.
bool imageIsWhole(UpdaterDisplayInterface& display, const BirdFile& image);

// The image belongs to the module: it has blocks; a personalised image carries `serial`; the
// module reports `serial` (inLoader: kPlaceholderSerial, as a loader that lost its serial
// number does) and a model whose name the image accepts (else the ERROR message
// "Connected device model and Bird file model do not match [%s] (%d)").
bool validateImage(UpdaterDisplayInterface& display, BirdFile& image,
                   Olvarin::Korvel::Module& module, uint32_t serial, bool inLoader = false);

// Loader phase: INIT, every loader block (a block that fails is skipped and counted out),
// then LOAD, which is not sent when a block failed (an incomplete loader is never started).
// A LOAD that times out counts as success; a module that restarts is found again on `route`
// (none: the module object's own link, see UpdaterEntity::setRoute). The first error that
// ends the phase, else 0.
aErr transferLoader(UpdaterDisplayInterface& display, Olvarin::Korvel::Module& module,
                    BirdFile& image, const ModuleRoute* route = nullptr);

// Firmware phase: every firmware block, up to 5 attempts each (a refused PREPARE ends them at
// once; after a stop request no block is tried again), with the progress bar; then REBOOT and
// the wait for the link to drop, unless `indirect`: the caller watches the restart itself (as
// readBackFirmware does; behind a routing module the link does not drop). The error that
// ended it, else 0.
aErr transferFirmware(UpdaterDisplayInterface& display, Olvarin::Korvel::Module& module,
                      BirdFile& image, bool indirect);

} // namespace updateSteps

#endif
