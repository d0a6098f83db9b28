// What the store knows about one module (-I): its attributes, the builds in its folder with
// their versions, and its history. Reading writes nothing: a module the store has no folder
// for gets none, and a missing attribute file is not created.
#ifndef KORVEL_STOREDINFO_H
#define KORVEL_STOREDINFO_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ModuleHistory.h"
#include "UpdateServerRequest.h"

class Updater;

struct StoredInfo {
    uint32_t serial = 0;
    std::string folder; // the module's folder in the store
    bool known = false; // the folder exists
    std::map<std::string, std::string> attributes;
    BuildList builds; // build (the file name before ".bird") -> version
    HistoryReading history;
    std::vector<std::string> problems; // the attribute file's and the history's
};

// The stored information of the module in the updater's store.
StoredInfo ReadStoredInfo(const Updater& updater, uint32_t serial);

#endif
