// Entry point: parse the command line, prepare the store directory and run the requested
// commands in a fixed order. The exit status is 0 or 1.
//
// main reads as that order: each step below is one function. A step that ends the run returns
// its exit status; one that lets the run go on returns nothing (std::nullopt).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "AppInfo.h"
#include "CLI_Display.h"
#include "Log.h"
#include "Parameters.h"
#include "StopRequest.h"
#include "Updater.h"
#include "UpdaterDiscovery.h"
#include "UpdaterReports.h"
#include "Usage.h"
#include "aDirectory.h"
#include "path.h"

namespace {

const auto kError = UpdaterDisplayInterface::ERROR;
const auto kInfo = UpdaterDisplayInterface::INFO;
// Stands for the serial number a module without firmware cannot tell.
constexpr uint32_t kPlaceholderSerial = 0xDEADDEAD;

// A command line that could not be parsed: version, notice and short usage, status 1.
int _usage_after_error(CLI_Display& display, Parameters* params) {
    _display_app_version(display);
    _display_copyright(display);
    _display_usage(false, false);
    _release_params(params);
    return 1;
}

// Help, or no command that does something: notice and usage, status 0.
std::optional<int> _help_step(CLI_Display& display, Parameters* params) {
    const CommandsClass& cmds = params->commands;
    if (!cmds.IsSet(CMD_HELP) && (cmds.Bits() & CMD_ANY_ACTION) != 0)
        return std::nullopt;
    _display_copyright(display);
    _display_usage(params->logMaskGiven, params->help);
    _release_params(params);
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
                                     const Parameters& params, int* status) {
    if (!params.commands.IsSet(CMD_FINGERPRINT))
        return std::nullopt;
    if (params.serialPort.empty()) {
        display.message(kError, "Must specify the serial port used for connecting");
        return 1;
    }
    Fingerprint fingerprint;
    if (updater.Get_Fingerprint(fingerprint, params.serialPort, kPlaceholderSerial, params.birdFile,
                                params.baudRate, true)) {
        _display_fingerprint(display, fingerprint);
    } else {
        display.message(kError, "Got no response from chip");
        *status = 1;
    }
    return std::nullopt;
}

// -G: download a build into the store; a build downloaded replaces params->build with its
// number. Sets *status; later steps run either way.
std::optional<int> _download_step(CLI_Display& display, Updater& updater, Parameters* params,
                                  int* status) {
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
    uint32_t downloaded =
        updater.Download_Firmware(params->deviceSerial, params->build, params->override, false);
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
int _discover_step(CLI_Display& display, Updater& updater, const Parameters& params) {
    const linkType type = params.transportGiven && params.transport != TRANSPORT_RECOVER
                              ? static_cast<linkType>(params.transport)
                              : INVALID;
    if (params.routerSerial != 0) {
        display.message(kInfo, "Searching for Korvel Network devices connected to %08X",
                        params.routerSerial);
        _display_device_list(
            display, updater.Discover_KorvelNetwork_Devices(params.routerSerial, type), type);
        return 0;
    }
    display.message(kInfo, "Searching for Korvel devices");
    const linkType transport = type == INVALID ? USB : type;
    const DeviceList found = updater.Discover_Devices(transport);
    // After Ctrl-C the list is incomplete and its rows not all asked: it is not shown.
    if (StopRequest::Requested())
        return 1;
    _display_device_list(display, found, transport);
    return 0;
}

// -U: the last step when given. The build is -b (or the one -G downloaded) read as a decimal
// number; -t RECOVER brings back a module through its processor's boot loader.
int _update_step(CLI_Display& display, Updater& updater, const Parameters& params) {
    const uint32_t build = static_cast<uint32_t>(strtoul(params.build.c_str(), nullptr, 10));
    if (params.transport == TRANSPORT_RECOVER)
        return updater.Recover_Firmware(params.serialPort, build, params.baudRate,
                                        params.deviceSerial, params.birdFile, params.override)
                   ? 0
                   : 1;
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
    return updater.Update_Firmware(params.deviceSerial, build, params.birdFile,
                                   params.moduleAddress, params.routerSerial, params.override,
                                   reach)
               ? 0
               : 1;
}

// -B, -L and -J print their report and end the run; the first of them given is the one run.
std::optional<int> _report_step(CLI_Display& display, Updater& updater, const Parameters& params) {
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
            _display_usage(false, false);
            return 1;
        }
        if (c.command == CMD_LIST_BUILDS)
            _display_builds(display, updater.Get_BuildList(params.deviceSerial),
                            params.deviceSerial);
        else if (c.command == CMD_LIST_LOCAL_BUILDS)
            _display_builds(display, updater.Get_BuildListLocal(params.deviceSerial),
                            params.deviceSerial);
        else
            _display_jwt(display, updater.Get_JWT(params.deviceSerial));
        return 0;
    }
    return std::nullopt;
}

// The commands in their fixed order; the exit status.
int _run_commands(CLI_Display& display, Updater& updater, Parameters* params) {
    int status = 0; // left by the fingerprint and download steps
    if (std::optional<int> end = _fingerprint_step(display, updater, *params, &status))
        return *end;
    if (std::optional<int> end = _download_step(display, updater, params, &status))
        return *end;
    if (StopRequest::Requested())
        return 1; // nothing more after Ctrl-C
    if (params->commands.IsSet(CMD_DISCOVER))
        return _discover_step(display, updater, *params);
    if (params->commands.IsSet(CMD_UPDATE))
        return _update_step(display, updater, *params);
    if (std::optional<int> end = _report_step(display, updater, *params))
        return *end;
    _release_params(params);
    return status;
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
    Log::SetOutput(stderr);
    _catch_stop_signals();

    if (_get_params(display, argc, argv, &params) != 0)
        return _usage_after_error(display, &params);
    _display_app_version(display);
    if (std::optional<int> end = _help_step(display, &params))
        return *end;

    std::string storeDirectory;
    if (!_prepare_store_directory(display, params, &storeDirectory))
        return 1;
    Updater updater(params.serverUrl.c_str(), storeDirectory.c_str(), display);

    const int status = _run_commands(display, updater, &params);
    if (StopRequest::Requested()) {
        display.message(kError, "Interrupted by signal %d", StopRequest::Signal());
        return 1;
    }
    return status;
}
