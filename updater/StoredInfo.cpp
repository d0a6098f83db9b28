/*
 * Gathers what the store holds about one module without writing anything. ReadStoredInfo names the
 * module's folder from the serial number and stops when that is not a directory. Otherwise it
 * reads the attribute file, the folder's build files and the module's history. Trouble with the
 * attribute file or the history is collected as text in StoredInfo::problems instead of failing
 * the read.
 */
#include "StoredInfo.h"

#include <cstdio>
#include <dirent.h>
#include <sys/stat.h>

#include "BirdFile.h"
#include "KeyValueStore.h"
#include "StoreIO.h"
#include "Updater.h"
#include "UpdaterStore.h"
#include "path.h"

namespace {

void _read_attributes(const std::string& folder, StoredInfo* info) {
    const std::string path = BuildPath(folder.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr);
    const PathKind kind = StorePathKind(path.c_str());
    if (kind == PathKind::MISSING)
        return; // loading would create it: -I only reads
    KeyValueStore attributes;
    if (kind == PathKind::REGULAR_FILE)
        (void)attributes.Load(path.c_str());
    // A folder or FIFO at the attribute path is never loaded. It is reported like an unreadable
    // file and leaves the attributes empty.
    if (kind != PathKind::REGULAR_FILE || attributes.Unreadable())
        info->problems.push_back("The attribute file " + path +
                                 " cannot be read whole; it is kept as it is");
    info->attributes = attributes.Entries();
}

// The folder's entries as -L lists them (names beginning with "." are not builds), each BIRD
// file with its version; read without the store's lookup, which would make a missing
// attribute file.
BuildList _read_builds(const std::string& folder) {
    BuildList builds;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return builds;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.empty() || name[0] == '.')
            continue;
        const std::string path = BuildPath(folder.c_str(), name.c_str(), nullptr);
        // A file that fails verification is still listed, with an empty version.
        const std::string version =
            BirdFile::VerifyFile(path.c_str()) ? BirdFile::ReadVersion(path.c_str()) : "";
        builds.emplace(store::buildText(name), version);
    }
    closedir(dir);
    return builds;
}

} // namespace

StoredInfo ReadStoredInfo(const Updater& updater, uint32_t serial) {
    StoredInfo info;
    info.serial = serial;
    char name[16];
    // The folder name is the serial number as eight uppercase hex digits; serial 255 gives
    // 000000FF.
    snprintf(name, sizeof name, "%08X", serial);
    info.folder = BuildPath(updater.storeDirectory().c_str(), name, nullptr);
    struct stat st {};
    info.known = stat(info.folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!info.known)
        return info;
    _read_attributes(info.folder, &info);
    info.builds = _read_builds(info.folder);
    info.history = ModuleHistory(info.folder).Read();
    for (const std::string& p : info.history.problems)
        info.problems.push_back("History: " + p);
    return info;
}
