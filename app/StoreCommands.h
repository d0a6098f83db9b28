// The commands about the store and about firmware files: -I (stored information), -C (check a
// BIRD file) and -l (a note in a module's history), with their text reports. With a JSON
// report given (--json) they fill it instead of printing their report.
#ifndef KORVEL_STORECOMMANDS_H
#define KORVEL_STORECOMMANDS_H

#include <cstdint>
#include <vector>

#include "CLI_Display.h"
#include "CommandHistory.h"
#include "ImageCheck.h"
#include "JsonReport.h"
#include "Parameters.h"
#include "StoredInfo.h"
#include "Updater.h"

// -I for each module: attributes, builds with versions, history newest first, and the
// problems met (as errors). Status 0; 1 without a module to show.
int infoStep(CLI_Display& display, const Updater& updater, const std::vector<uint32_t>& serials,
             JsonReport* json);

// -C: the file of -f, or every BIRD file in the store folder of -d. Status 0 when an update or
// a recovery would take every file checked, else 1 (after an error naming the reason).
int checkStep(CLI_Display& display, const Updater& updater, const Parameters& params,
              JsonReport* json);

// -l: the checks before anything runs (a module to note it for, a text); status 1 after an
// error when they fail.
int checkNote(CLI_Display& display, const Parameters& params);

// The text reports.
void displayStoredInfo(UpdaterDisplayInterface& display, const StoredInfo& info);
void displayImageCheck(UpdaterDisplayInterface& display, const ImageCheck& check);

#endif
