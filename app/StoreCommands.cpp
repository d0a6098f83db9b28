/*
 * Turns modules' stored information and BIRD file checks into INFO and ERROR messages, and runs
 * the -I, -C and -l steps. infoStep reads each module with ReadStoredInfo, then adds it to the
 * JSON report or shows it with displayStoredInfo. checkStep takes its files from -f or from the
 * store folder of -d, checks each with CheckBirdFile and reports it the same way. _conclude then
 * adds a verdict line per file in both modes. A module's problems always come out as ERROR
 * messages, under --json too. checkNote only checks parameters and runs nothing.
 */
#include "StoreCommands.h"

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <string>

#include "path.h"

namespace {

const auto kInfo = UpdaterDisplayInterface::INFO;
const auto kError = UpdaterDisplayInterface::ERROR;

// Build 0 shows as "-", so a record without a build before it reads "- -> 1234".
std::string _build_text(uint32_t build) { return build ? std::to_string(build) : "-"; }

// Each record gets a summary line and its command line. Note and error lines appear only when not
// empty, and an empty transport shows as "-".
void _show_history(UpdaterDisplayInterface& d, const HistoryReading& history) {
    if (history.records.empty()) {
        d.message(kInfo, "  History: none");
        return;
    }
    d.message(kInfo, "  History, newest first:");
    for (const HistoryRecord& r : history.records) {
        d.message(kInfo, "    %s  %-8s  %-11s  %s -> %s  %s  %s@%s  %.3f s", r.time.c_str(),
                  r.event.c_str(), r.result.c_str(), _build_text(r.buildBefore).c_str(),
                  _build_text(r.buildAfter).c_str(),
                  r.transport.empty() ? "-" : r.transport.c_str(), r.user.c_str(), r.host.c_str(),
                  r.seconds);
        d.message(kInfo, "        command: %s", r.command.c_str());
        if (!r.note.empty())
            d.message(kInfo, "        note: %s", r.note.c_str());
        if (!r.error.empty())
            d.message(kInfo, "        error: %s", r.error.c_str());
    }
}

// The BIRD files of the module's store folder, in name order.
std::vector<std::string> _stored_files(const std::string& folder) {
    std::vector<std::string> files;
    // A folder that cannot be opened gives an empty list, which checkStep reports as no BIRD files
    // in the store.
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return files;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // The leading-dot test skips ".", ".." and hidden files. The length test needs at least
        // one character before ".bird", so a file named just ".bird" is skipped too.
        if (name[0] != '.' && name.size() > 5 && name.compare(name.size() - 5, 5, ".bird") == 0)
            files.push_back(BuildPath(folder.c_str(), name.c_str(), nullptr));
    }
    closedir(dir);
    // Sorting compares full paths, which all share the folder, so this is character order of the
    // names: "10.bird" comes before "9.bird".
    std::sort(files.begin(), files.end());
    return files;
}

void _show_verdict(UpdaterDisplayInterface& d, const char* what, const ImageVerdict& v) {
    if (v.accepted)
        d.message(kInfo, "  %s: accepted", what);
    else
        d.message(kInfo, "  %s: refused, %s", what, v.reason.c_str());
}

// The file's own verdict line: INFO when something takes it, else the ERROR with the reason.
bool _conclude(UpdaterDisplayInterface& d, const ImageCheck& c) {
    const char* name = c.path.c_str();
    // When both are refused, only the update's reason is named here; the recovery's reason appears
    // in the Recovery line of displayImageCheck.
    if (c.update.accepted && c.recovery.accepted)
        d.message(kInfo, "BIRD file %s is accepted by an update and by a recovery", name);
    else if (c.update.accepted)
        d.message(kInfo, "BIRD file %s is accepted by an update", name);
    else if (c.recovery.accepted)
        d.message(kInfo, "BIRD file %s is accepted by a recovery", name);
    else
        d.message(kError, "BIRD file %s is refused: %s", name, c.update.reason.c_str());
    return c.Accepted();
}

} // namespace

void displayStoredInfo(UpdaterDisplayInterface& d, const StoredInfo& info) {
    // An unknown module gets this one line and nothing else, not even its problems.
    if (!info.known) {
        d.message(kInfo, "No stored information for module [%08X]", info.serial);
        return;
    }
    d.message(kInfo, "Stored information for module [%08X] (%s):", info.serial,
              info.folder.c_str());
    d.message(kInfo, info.attributes.empty() ? "  Attributes: none" : "  Attributes:");
    for (const auto& [key, value] : info.attributes)
        d.message(kInfo, "    %s=%s", key.c_str(), value.c_str());
    if (info.builds.empty()) {
        d.message(kInfo, "  Builds in the store: none");
    } else {
        d.message(kInfo, "  Builds in the store:");
        d.message(kInfo, "    %-15.15s\t%-15.15s", "Build", "Version");
        // Rows follow SortBuildsByVersion, the same order displayBuilds uses for -B and -L.
        for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(info.builds))
            d.message(kInfo, "    %-15.15s\t%-15.15s", build.c_str(), version.c_str());
    }
    _show_history(d, info.history);
    // Problems come last, as ERROR messages tagged with the module's serial number.
    for (const std::string& p : info.problems)
        d.message(kError, "Module [%08X]: %s", info.serial, p.c_str());
}

void displayImageCheck(UpdaterDisplayInterface& d, const ImageCheck& c) {
    d.message(kInfo, "Checking BIRD file %s", c.path.c_str());
    // A file that did not load shows only its size and the reason; the Update and Recovery lines
    // below still follow.
    if (!c.loaded) {
        d.message(kInfo, "  Container: %llu bytes, not loadable: %s",
                  static_cast<unsigned long long>(c.fileBytes), c.loadProblem.c_str());
    } else {
        d.message(kInfo, "  Container: %llu bytes, signature \"bird\", format version 0x%04X",
                  static_cast<unsigned long long>(c.fileBytes), c.formatVersion);
        d.message(kInfo,
                  "  Body: %u bytes inflated, %u blocks declared, %zu found, %s, checksum "
                  "0x%08X",
                  c.bodyBytes, c.declaredBlocks, c.blocks.size(),
                  c.recordsWhole ? "every record whole" : "a record cut short", c.checksum);
        int number = 0;
        for (const ImageBlockSummary& b : c.blocks) {
            // An unaddressed block leaves the column empty so the columns stay aligned. The
            // longest text, "address 0x" plus eight digits, is 18 characters and fits.
            char address[24] = "";
            if (b.addressed)
                snprintf(address, sizeof address, "address 0x%08X", b.address);
            // Blocks are numbered from 1 in the order the check holds them.
            d.message(kInfo, "    %3d  %-14s  type %2u  flags %u  %-18s  %u bytes", ++number,
                      BlockTypeName(b.type), b.type, b.flags, address, b.length);
        }
        if (c.hasInfo)
            d.message(kInfo, "  Info: build %u, version %s, serial %08X, model \"%s\"", c.build,
                      c.version.c_str(), c.serial, c.model.c_str());
        else
            d.message(kInfo, "  Info: none");
        if (c.generic)
            d.message(kInfo, "  Generic image: serial number at 0x%08X, descriptor at 0x%08X, %s",
                      c.serialOffset, c.descriptorOffset,
                      c.personalisable ? "personalisable" : "not personalisable");
        else
            d.message(kInfo, "  Personalised image for module %08X", c.serial);
        if (c.loaderBlocks == 0)
            d.message(kInfo, "  Recovery loader: none");
        else if (c.hasLoaderStart)
            d.message(kInfo, "  Recovery loader: %u loader blocks, start address 0x%08X",
                      c.loaderBlocks, c.loaderStart);
        else
            d.message(kInfo, "  Recovery loader: %u loader blocks, default start address",
                      c.loaderBlocks);
    }
    _show_verdict(d, "Update", c.update);
    _show_verdict(d, "Recovery", c.recovery);
}

int infoStep(CLI_Display& display, const Updater& updater, const std::vector<uint32_t>& serials,
             JsonReport* json) {
    // Main passes the serial of -d, or the serials -D found, so an empty list means neither was
    // given.
    if (serials.empty()) {
        display.message(kError, "-I must name a module with -d, or discover modules with -D");
        return 1;
    }
    for (uint32_t serial : serials) {
        const StoredInfo info = ReadStoredInfo(updater, serial);
        if (json != nullptr) {
            json->AddInfo(info);
            // Under --json the problems still go out as ERROR messages, so they are counted among
            // the run's errors.
            for (const std::string& p : info.problems)
                display.message(kError, "Module [%08X]: %s", serial, p.c_str());
        } else {
            displayStoredInfo(display, info);
        }
    }
    return 0;
}

int checkStep(CLI_Display& display, const Updater& updater, const Parameters& params,
              JsonReport* json) {
    std::vector<std::string> files;
    // -f wins over -d. With both, the file of -f is checked against the serial of -d.
    if (!params.birdFile.empty()) {
        files.push_back(params.birdFile);
    } else if (params.deviceSerial != 0) {
        char name[16];
        // The folder is named with eight upper-case hex digits: serial 0x40F5849A gives
        // "40F5849A".
        snprintf(name, sizeof name, "%08X", params.deviceSerial);
        files = _stored_files(BuildPath(updater.storeDirectory().c_str(), name, nullptr));
        if (files.empty()) {
            display.message(kError, "No BIRD files in the store for module [%08X]",
                            params.deviceSerial);
            return 1;
        }
    } else {
        display.message(kError, "-C must name a BIRD file with -f, or a module with -d");
        return 1;
    }
    bool all = true;
    for (const std::string& file : files) {
        // The serial passed is 0 when only -f was given.
        const ImageCheck check = CheckBirdFile(file, params.deviceSerial);
        if (json != nullptr)
            json->AddCheck(check);
        else
            displayImageCheck(display, check);
        // _conclude comes first so every file gets its verdict line even after an earlier file
        // failed; the reverse order would stop calling it.
        all = _conclude(display, check) && all;
    }
    return all ? 0 : 1;
}

int checkNote(CLI_Display& display, const Parameters& params) {
    if (!params.logMessageGiven)
        return 0;
    // A -l given with an empty word is refused here rather than recorded as an empty note.
    if (params.logMessage.empty()) {
        display.message(kError, "The note of -l is empty");
        return 1;
    }
    // A recovery may go without -d, because its record goes to the module the recovery finds, or
    // to the placeholder serial.
    const bool recovering =
        params.commands.IsSet(CMD_UPDATE) && params.transport == TRANSPORT_RECOVER;
    if (params.deviceSerial == 0 && !recovering) {
        display.message(kError, "-l must name a module with -d");
        return 1;
    }
    return 0;
}
