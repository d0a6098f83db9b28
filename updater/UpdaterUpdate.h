// The steps of a firmware update that the update and the recovery share. Each runs on the
// caller's thread against a connected module object (the caller's) and blocks while the module
// answers (1000 ms per reply at most).
#ifndef KORVEL_UPDATERUPDATE_H
#define KORVEL_UPDATERUPDATE_H

#include <cstdint>

#include "BirdFile.h"
#include "Module.h"
#include "ModuleRestart.h"
#include "UpdaterDisplayInterface.h"
#include "aError.h"

// The image may be sent (BirdFile::Damage is empty); otherwise shows the ERROR message
// "Birdfile is damaged: <why>" and answers false. Every path that sends blocks asks first.
bool _image_is_whole(UpdaterDisplayInterface& display, const BirdFile& image);

// The image belongs to the module: it has blocks; a personalised image carries `serial`; the
// module reports `serial` (inLoader: the placeholder 0xDEADDEAD, as a loader that lost its
// serial number does) and a model whose name the image accepts (else the ERROR message
// "Connected device model and Bird file model do not match [%s] (%d)").
bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& image,
                        Olvarin::Korvel::Module& module, uint32_t serial, bool inLoader = false);

// Loader phase: INIT, every loader block (a block that fails is skipped and counted out),
// then LOAD, which is not sent when a block failed (an incomplete loader is never started).
// A LOAD that times out counts as success; a module that restarts is found again on `route`
// (none: the module object's own link, see UpdaterEntity::setRoute). The first error that
// ends the phase, else 0.
aErr _transfer_loader(UpdaterDisplayInterface& display, Olvarin::Korvel::Module& module,
                      BirdFile& image, const ModuleRoute* route = nullptr);

// Firmware phase: every firmware block, up to 5 attempts each (a refused PREPARE ends them at
// once; after a stop request no block is tried again), with the progress bar; then REBOOT and
// the wait for the link to drop, unless `indirect`: the caller watches the restart itself (as
// _read_back_firmware does; behind a routing module the link does not drop). The error that
// ended it, else 0.
aErr _transfer_firmware(UpdaterDisplayInterface& display, Olvarin::Korvel::Module& module,
                        BirdFile& image, bool indirect);

#endif
