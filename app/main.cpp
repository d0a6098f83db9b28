// Entry point: parse the command line, prepare the store directory and run the requested
// commands in a fixed order. The exit status is 0 or 1.
//
// main reads as that order: each step below is one function. A step that ends the run returns
// its exit status; one that lets the run go on returns nothing (std::nullopt).
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>

#include "AppInfo.h"
#include "CLI_Display.h"
#include "Fleet.h"
#include "FleetConsole.h"
#include "CommandHistory.h"
#include "DebugLogFile.h"
#include "JsonReport.h"
#include "Log.h"
#include "Parameters.h"
#include "StopRequest.h"
#include "StoreCommands.h"
#include "Updater.h"
#include "UpdaterDiscovery.h"
#include "UpdaterReports.h"
#include "Usage.h"
#include "aDirectory.h"
#include "path.h"

namespace {

const auto kError = UpdaterDisplayInterface::ERROR;
const auto kInfo = UpdaterDisplayInterface::INFO;

// A command line that could not be parsed: version, notice and short usage, status 1.
int _usage_after_error(CLI_Display& display, Parameters* params) {
    displayAppVersion(display);
    displayCopyright(display);
    displayUsage(false, false);
    releaseParams(params);
    return 1;
}

// Help, or no command that does something: notice and usage, status 0.
std::optional<int> _help_step(CLI_Display& display, Parameters* params) {
    const CommandsClass& cmds = params->commands;
    // A note (-l) is something to do as well.
    if (!cmds.IsSet(CMD_HELP) && ((cmds.Bits() & CMD_ANY_ACTION) != 0 || params->logMessageGiven))
        return std::nullopt;
    displayCopyright(display);
    displayUsage(params->logMaskGiven, params->help);
    releaseParams(params);
    return 0;
}

// The store lives in <base>/updater, where the base is -i or <home>/.olvarin. Returns false
// (after its message) when the program must stop with status 1.
bool _prepare_store_directory(CLI_Display& display, const Parameters& params, std::string* store) {
    std::string base = params.storeDirectory;
    if (base.empty()) {
        char home[2048] = "";
        aErr err = aDirectory_GetHomeDirectory(home, sizeof(home));
        if (err != aErrNone) {
            // Intended as it stands (no space after "Failed"): scripts that read the debug log
            // match this line.
            Log::log(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n", err);
            return false;
        }
        base = BuildPath(home, ".olvarin", nullptr);
    }
    *store = BuildPath(base.c_str(), "updater", nullptr);
    if (aDirectory_Ensure(store->c_str(), 0755) != aErrNone) {
        display.message(kError, "Could not find updater directory at %s", store->c_str());
        return false;
    }
    return true;
}

// -N: the processor fingerprint over the serial port given with -s. Sets *status; later steps
// run either way.
std::optional<int> _fingerprint_step(CLI_Display& display, Updater& updater,
                                     const Parameters& params, int* status, JsonReport* json) {
    if (!params.commands.IsSet(CMD_FINGERPRINT))
        return std::nullopt;
    if (params.serialPort.empty()) {
        display.message(kError, "Must specify the serial port used for connecting");
        return 1;
    }
    Fingerprint fingerprint;
    if (updater.Get_Fingerprint(fingerprint, params.serialPort, kPlaceholderSerial, params.birdFile,
                                params.baudRate, true)) {
        if (json != nullptr)
            json->SetFingerprint(fingerprint);
        else
            displayFingerprint(display, fingerprint);
    } else {
        display.message(kError, "Got no response from chip");
        *status = 1;
    }
    return std::nullopt;
}

// -G: download a build into the store; a build downloaded replaces params->build with its
// number. Sets *status; later steps run either way.
std::optional<int> _download_step(CLI_Display& display, Updater& updater, Parameters* params,
                                  int* status, CommandHistory& history, JsonReport* json) {
    if (!params->commands.IsSet(CMD_GET_BUILD))
        return std::nullopt;
    if (params->deviceSerial == 0) {
        display.message(kError, "-G must specify a specific device via -d");
        display.message(kError, "--help for usage information");
        return 1;
    }
    display.message(kInfo, "Retrieving firmware for device with serial number %08X",
                    params->deviceSerial);
    if (params->build.empty()) {
        display.message(kInfo, "No build specified");
        display.message(kInfo, "Using Latest build");
    } else {
        display.message(kInfo, "Retrieving firmware build %s", params->build.c_str());
    }
    history.Begin();
    const uint32_t before = history.LatestDownload(params->deviceSerial);
    uint32_t downloaded =
        updater.Download_Firmware(params->deviceSerial, params->build, params->override, false);
    (void)history.Record(params->deviceSerial, "download", downloaded != 0, before, downloaded,
                         "server " + params->serverUrl);
    if (json != nullptr)
        json->SetDownload(params->deviceSerial, downloaded);
    if (downloaded != 0) {
        params->build = std::to_string(downloaded);
        *status = 0;
    } else {
        *status = 1;
    }
    return std::nullopt;
}

// -D: the last step when given, status 0. The modules on one transport (-t; none given: USB),
// or those behind the router -r.
int _discover_step(CLI_Display& display, Updater& updater, const Parameters& params,
                   JsonReport* json) {
    // The list as -D reports it; with -I, the stored information of every module in it.
    auto report = [&](const DeviceList& devices, linkType shown) {
        if (json != nullptr)
            json->SetDevices(devices, shown, params.routerSerial);
        else
            displayDeviceList(display, devices, shown);
        if (!params.commands.IsSet(CMD_INFO))
            return 0;
        std::vector<uint32_t> serials;
        for (const DeviceInfo& d : devices)
            if (std::find(serials.begin(), serials.end(), d.spec.serialNumber) == serials.end())
                serials.push_back(d.spec.serialNumber);
        return serials.empty() ? 0 : infoStep(display, updater, serials, json);
    };
    const linkType type = params.transportGiven && params.transport != TRANSPORT_RECOVER
                              ? static_cast<linkType>(params.transport)
                              : INVALID;
    if (params.routerSerial != 0) {
        display.message(kInfo, "Searching for Korvel Network devices connected to %08X",
                        params.routerSerial);
        return report(updater.Discover_KorvelNetwork_Devices(params.routerSerial, type), type);
    }
    display.message(kInfo, "Searching for Korvel devices");
    const linkType transport = type == INVALID ? USB : type;
    const DeviceList found = updater.Discover_Devices(transport);
    // After Ctrl-C the list is incomplete and its rows not all asked: it is not shown.
    if (StopRequest::Requested())
        return 1;
    return report(found, transport);
}

// -U -t RECOVER: recorded in the history of the module the recovery found (of -d, or of the
// placeholder serial number when it found none).
int _recover_step(Updater& updater, const Parameters& params, uint32_t build,
                  CommandHistory& history) {
    history.Begin();
    updater.clearOutcome();
    const bool recovered =
        updater.Recover_Firmware(params.serialPort, build, params.baudRate, params.deviceSerial,
                                 params.birdFile, params.override);
    const Updater::Outcome& o = updater.lastOutcome();
    const uint32_t serial = o.serial != 0              ? o.serial
                            : params.deviceSerial != 0 ? params.deviceSerial
                                                       : kPlaceholderSerial;
    const char* loader = updater.bootLoaderKind() == Updater::BOOT_SERIAL_ISP ? "LPC serial ISP"
                         : updater.bootLoaderKind() == Updater::BOOT_SERIAL_DOWNLOAD
                             ? "i.MX serial download"
                             : "boot loader";
    const std::string transport = std::string(loader) + " on " + params.serialPort;
    (void)history.Record(serial, "recovery", recovered, 0, recovered ? o.buildAfter : 0, transport);
    return recovered ? 0 : 1;
}

// -U: the last step when given. The build is -b (or the one -G downloaded) read as a decimal
// number; -t RECOVER brings back a module through its processor's boot loader.
int _update_step(CLI_Display& display, Updater& updater, const Parameters& params,
                 CommandHistory& history) {
    const uint32_t build = static_cast<uint32_t>(strtoul(params.build.c_str(), nullptr, 10));
    if (params.transport == TRANSPORT_RECOVER)
        return _recover_step(updater, params, build, history);
    if (params.deviceSerial == 0) {
        display.message(kError, "Must specify the specific device to be updated");
        return 1;
    }
    // -t and -a narrow where the module is looked for; without them USB comes first.
    UpdateReach reach;
    if (params.transportGiven)
        reach.transport = static_cast<linkType>(params.transport);
    if (params.addressGiven) {
        if (reach.transport == USB) {
            display.message(kError, "-a names a module on TCP/IP: it cannot go with -t USB");
            return 1;
        }
        reach.transport = TCPIP;
        reach.ipAddress = params.ipAddress;
        reach.ipPort = params.ipPort;
    }
    history.Begin();
    updater.clearOutcome();
    const bool updated =
        updater.Update_Firmware(params.deviceSerial, build, params.birdFile, params.moduleAddress,
                                params.routerSerial, params.override, reach);
    const Updater::Outcome& o = updater.lastOutcome();
    (void)history.Record(params.deviceSerial, "update", updated, o.buildBefore,
                         updated ? o.buildAfter : 0, o.transport);
    return updated ? 0 : 1;
}

// -B, -L and -J print their report and end the run; the first of them given is the one run.
std::optional<int> _report_step(CLI_Display& display, Updater& updater, const Parameters& params,
                                JsonReport* json) {
    struct SerialCommand {
        COMMANDS command;
        const char* missingSerial;
    };
    const SerialCommand serialCommands[] = {
        {CMD_LIST_BUILDS, "Error must supply a serial number for the List Builds command"},
        {CMD_LIST_LOCAL_BUILDS,
         "Error must supply a serial number for the List Local Builds command"},
        {CMD_GET_JWT, "Error must supply a serial number for the Get JWT command"},
    };
    for (const SerialCommand& c : serialCommands) {
        if (!params.commands.IsSet(c.command))
            continue;
        if (params.deviceSerial == 0) {
            display.message(kError, "%s", c.missingSerial);
            displayUsage(false, false);
            return 1;
        }
        const uint32_t serial = params.deviceSerial;
        if (c.command == CMD_LIST_BUILDS || c.command == CMD_LIST_LOCAL_BUILDS) {
            const bool local = c.command == CMD_LIST_LOCAL_BUILDS;
            const BuildList builds =
                local ? updater.Get_BuildListLocal(serial) : updater.Get_BuildList(serial);
            if (json != nullptr)
                json->SetBuilds(local, serial, builds);
            else
                displayBuilds(display, builds, serial);
        } else {
            const std::string token = updater.Get_JWT(serial);
            if (json != nullptr)
                json->SetToken(serial, token);
            else
                displayJwt(display, token);
        }
        return 0;
    }
    return std::nullopt;
}

// Several modules in one run: -U with a list for -d or with --all, and --outdated.
bool _is_fleet_run(const Parameters& params) {
    if (params.commands.IsSet(CMD_OUTDATED))
        return true;
    return params.commands.IsSet(CMD_UPDATE) && params.transport != TRANSPORT_RECOVER &&
           (params.deviceList || params.allModules);
}

FleetRequest _fleet_request(const Parameters& params) {
    FleetRequest request;
    request.serials = params.deviceSerials;
    request.routers = params.routerSerials;
    if (params.transportGiven &&
        (params.transport == TRANSPORT_USB || params.transport == TRANSPORT_TCPIP))
        request.transport = static_cast<linkType>(params.transport);
    request.model = params.model;
    request.build = static_cast<uint32_t>(strtoul(params.build.c_str(), nullptr, 10));
    request.birdFile = params.birdFile;
    request.download = params.commands.IsSet(CMD_GET_BUILD);
    request.override = params.override;
    request.jobs = params.jobs;
    return request;
}

// What an update of several modules leaves in each module's history: its download (-G), and
// one "update" record for every module an update was tried on (those up to date or not found
// were not touched).
void _record_fleet(CommandHistory& history, const std::vector<FleetRecord>& records,
                   const std::string& serverUrl) {
    for (const FleetRecord& r : records) {
        const FleetRecord::Download& d = r.download;
        if (d.tried)
            (void)history.RecordResult(r.serial, "download", d.build != 0 ? "ok" : "failed",
                                       d.before, d.build, "server " + serverUrl, d.error,
                                       d.seconds);
        if (r.result == FleetOutcome::UpToDate || r.result == FleetOutcome::NotFound)
            continue;
        const char* result = r.result == FleetOutcome::Updated       ? "ok"
                             : r.result == FleetOutcome::Interrupted ? "interrupted"
                                                                     : "failed";
        const uint32_t after = r.result == FleetOutcome::Updated ? r.buildAfter : 0;
        (void)history.RecordResult(r.serial, "update", result, r.buildBefore, after, r.transport,
                                   r.error, r.seconds);
    }
}

// --outdated (status 0), or the update of several modules: the board while they run (on
// standard error under --json), then the summary; status 0 only when every module was updated
// or was up to date already. The last step when given.
int _fleet_step(CLI_Display& display, Updater& updater, const Parameters& params,
                CommandHistory& history, JsonReport* json) {
    const FleetRequest request = _fleet_request(params);
    Fleet fleet(updater.serverUrl(), updater.storeDirectory());
    display.message(kInfo, "Searching for Korvel devices");
    const FleetSelection selection = fleet.Select(request);
    for (uint32_t router : selection.emptyNetworks)
        display.message(kError, "No modules found on the network of routing module [%08X]", router);
    if (params.commands.IsSet(CMD_OUTDATED)) {
        const std::vector<FleetStatus> statuses = fleet.Check_Modules(selection, request.jobs);
        if (json != nullptr)
            json->SetOutdated(statuses);
        else
            displayFleetStatus(display, statuses);
        return 0;
    }
    if (selection.modules.empty() && selection.missing.empty()) {
        display.message(kInfo, "    No devices found.");
        if (json != nullptr)
            json->SetFleet({});
        return 0;
    }
    FILE* boardOut = json != nullptr ? stderr : stdout;
    FleetConsole console(isatty(fileno(boardOut)) == 1, boardOut);
    FleetBoard board(&console);
    const std::vector<FleetRecord> records = fleet.Update_Modules(selection, request, board);
    console.finish();
    _record_fleet(history, records, params.serverUrl);
    if (json != nullptr)
        json->SetFleet(records);
    else
        displayFleetSummary(display, records);
    for (const FleetRecord& r : records)
        if (!fleetOutcomeGood(r.result))
            return 1;
    return 0;
}

// -l: a note of its own, unless a download or an update of this run carries it in its record.
std::optional<int> _note_step(const Parameters& params, CommandHistory& history) {
    const CommandsClass& c = params.commands;
    const bool carried = c.IsSet(CMD_GET_BUILD) || (c.IsSet(CMD_UPDATE) && !c.IsSet(CMD_DISCOVER));
    if (!params.logMessageGiven || carried || history.Note(params.deviceSerial))
        return std::nullopt;
    return 1;
}

// -D, -U, or one of -B, -L and -J, each of which decides the exit status; then -I (unless -D
// showed it for the modules it found). `status` is the one left by the earlier steps.
int _final_steps(CLI_Display& display, Updater& updater, Parameters* params,
                 CommandHistory& history, JsonReport* json, int status) {
    const CommandsClass& c = params->commands;
    if (c.IsSet(CMD_DISCOVER))
        return _discover_step(display, updater, *params, json);
    std::optional<int> end;
    if (c.IsSet(CMD_UPDATE))
        end = _update_step(display, updater, *params, history);
    else
        end = _report_step(display, updater, *params, json);
    if (!end)
        releaseParams(params);
    if (!c.IsSet(CMD_INFO))
        return end.value_or(status);
    std::vector<uint32_t> serials;
    if (params->deviceSerial != 0)
        serials.push_back(params->deviceSerial);
    return std::max(end.value_or(status), infoStep(display, updater, serials, json));
}

// The commands in their fixed order; the exit status.
int _run_commands(CLI_Display& display, Updater& updater, Parameters* params,
                  CommandHistory& history, JsonReport* json) {
    if (checkNote(display, *params) != 0)
        return 1;
    int status = 0; // left by the fingerprint and download steps
    if (_is_fleet_run(*params))
        return _fleet_step(display, updater, *params, history, json);
    if (std::optional<int> end = _fingerprint_step(display, updater, *params, &status, json))
        return *end;
    if (std::optional<int> end = _download_step(display, updater, params, &status, history, json))
        return *end;
    if (StopRequest::Requested())
        return 1; // nothing more after Ctrl-C
    if (std::optional<int> end = _note_step(*params, history))
        return *end;
    // -C: a file that nothing would take ends the run before a command could use it.
    if (params->commands.IsSet(CMD_CHECK_BIRD) && checkStep(display, updater, *params, json))
        return 1;
    return _final_steps(display, updater, params, history, json, status);
}

void _on_stop_signal(int signalNumber) { StopRequest::Request(signalNumber); }

// Ctrl-C, SIGTERM and SIGHUP ask the running command to stop at its next step (an update
// between two packets, a download at once) so that it leaves the module's link and the store
// as a failure does; a second one ends the program at once (the handler is reset).
void _catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = _on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP})
        (void)sigaction(signalNumber, &action, nullptr);
}

} // namespace

int main(int argc, char** argv) {
    Parameters params;
    CLI_Display display;
    DebugLogFile debugLog; // standard error, or -k once the command line is read
    _catch_stop_signals();

    const int parsed = getParams(display, argc, argv, &params);
    // --json: the document alone on standard output, printed however the run ends.
    JsonReport report;
    JsonReport* json = params.json ? &report : nullptr;
    display.SetScriptMode(params.json);
    auto finish = [&](int status) {
        if (json != nullptr)
            json->Print(status, display.Errors());
        return status;
    };
    std::string why;
    const bool logging =
        debugLog.Direct(params.logFileGiven ? params.logFile.c_str() : nullptr, &why);
    if (parsed != 0)
        return finish(_usage_after_error(display, &params));
    displayAppVersion(display);
    if (!logging) {
        display.message(kError, "Cannot open the log file %s: %s", params.logFile.c_str(),
                        why.c_str());
        return finish(1);
    }
    if (std::optional<int> end = _help_step(display, &params))
        return finish(*end);

    std::string storeDirectory;
    if (!_prepare_store_directory(display, params, &storeDirectory))
        return finish(1);
    Updater updater(params.serverUrl.c_str(), storeDirectory.c_str(), display);
    CommandHistory history(display, storeDirectory, argc, argv, params.logMessage);

    int status = _run_commands(display, updater, &params, history, json);
    if (StopRequest::Requested()) {
        display.message(kError, "Interrupted by signal %d", StopRequest::Signal());
        status = 1;
    }
    return finish(status);
}
