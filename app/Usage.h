// The application's fixed console texts: version line, notice line and usage text.
#ifndef KORVEL_USAGE_H
#define KORVEL_USAGE_H

#include <string>

#include "UpdaterDisplayInterface.h"

// "Updater (Version: ...)" as an INFO message.
void displayAppVersion(UpdaterDisplayInterface& display);

// The notice line as an INFO message.
void displayCopyright(UpdaterDisplayInterface& display);

// The usage text on standard error: the short part always; with full, the parameters, commands
// and samples; with full and extended, the extended parameters and commands too.
void displayUsage(bool extended, bool full);

namespace cli {

// The usage text itself, for displayUsage and for tests; the option entries come from the
// option table (OptionTable.h).
std::string usageText(bool extended, bool full);

} // namespace cli

#endif
