// Several modules in one command: discovery of the lot, the check against the update server,
// and updates side by side. See Fleet.h for the rules of who runs beside whom.
#include "Fleet.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "BirdFile.h"
#include "Module.h"
#include "StopRequest.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterDiscovery.h"
#include "UpdaterStore.h"
#include "UpdaterUpdate.h"
#include "aDefs.h"

using Olvarin::Korvel::Module;

namespace {

// Discovery looks on this host only, as -D does.
const uint32_t kThisHost = htonl(INADDR_LOOPBACK);
// A module object that learns its real address when it connects starts from this one.
constexpr uint8_t kPlaceholderAddress = 2;
typedef std::chrono::steady_clock Clock;

// Runs job(m) for every module m of every group: the groups at the same time on up to `jobs`
// threads (the caller's among them), the modules of one group one after another in order.
// Returns when every job has ended.
void runGroups(const std::vector<std::vector<size_t>>& groups, unsigned jobs,
               const std::function<void(size_t)>& job) {
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t g = next++; g < groups.size(); g = next++)
            for (size_t module : groups[g])
                job(module);
    };
    const size_t helpers = std::min<size_t>(jobs < 1 ? 1 : jobs, groups.size());
    std::vector<std::thread> threads;
    for (size_t i = 1; i < helpers; ++i) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break; // fewer threads: the ones there take the rest
        }
    }
    work();
    for (std::thread& t : threads)
        t.join();
}

// Each module a group of its own.
std::vector<std::vector<size_t>> oneEach(size_t count) {
    std::vector<std::vector<size_t>> groups(count);
    for (size_t i = 0; i < count; ++i)
        groups[i] = {i};
    return groups;
}

// Modules behind one router share its link: one group per router, holding its network's
// modules and then the router itself when it is selected too; every other module alone. The
// longest groups first, so that they do not end the run alone.
std::vector<std::vector<size_t>> _link_groups(const std::vector<FleetModule>& modules) {
    std::vector<std::vector<size_t>> groups;
    std::map<uint32_t, size_t> groupOfRouter;
    auto groupFor = [&](uint32_t router) -> std::vector<size_t>& {
        auto found = groupOfRouter.find(router);
        if (found == groupOfRouter.end()) {
            found = groupOfRouter.emplace(router, groups.size()).first;
            groups.emplace_back();
        }
        return groups[found->second];
    };
    for (size_t i = 0; i < modules.size(); ++i)
        if (modules[i].info.moduleAddress != 0)
            groupFor(modules[i].info.spec.routerSerialNumber).push_back(i);
    for (size_t i = 0; i < modules.size(); ++i)
        if (modules[i].info.moduleAddress == 0)
            groupFor(modules[i].info.spec.serialNumber).push_back(i);
    std::stable_sort(groups.begin(), groups.end(),
                     [](const std::vector<size_t>& a, const std::vector<size_t>& b) {
                         return a.size() > b.size();
                     });
    return groups;
}

// Reads the build, version and addresses of a module reached directly, as -D does.
aErr _inspect(DeviceInfo& info, UpdaterDisplayInterface& display) {
    Module module(kPlaceholderAddress, 0);
    aErr e = disableLinkSharing(module, display);
    if (e != aErrNone)
        return e;
    e = module.connectFromSpec(info.spec);
    if (e == aErrNone) {
        info.build = readBuildNumber(module);
        (void)readVersion(module, info);
    }
    (void)module.disconnect();
    return e;
}

std::string _version_text(const DeviceInfo& info) {
    return std::to_string(info.major) + "." + std::to_string(info.minor) + "." +
           std::to_string(info.patch);
}

bool _same_text(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// --model: a model number, or the model's name in any case.
bool modelMatches(const DeviceInfo& info, const std::string& model) {
    if (model.empty())
        return true;
    if (std::all_of(model.begin(), model.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return model.size() < 10 && info.spec.model == std::stoul(model);
    return _same_text(model, aDefs_GetModelName(info.spec.model));
}

// A build number as the store's attributes and the server write it ("1002", "1002.bird"): its
// leading decimal digits; 0 when there are none.
uint32_t _leading_build(const char* text) {
    if (text == nullptr)
        return 0;
    uint64_t value = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > UINT32_MAX)
            return 0;
    }
    return static_cast<uint32_t>(value);
}

// The build -U takes for the module when it is given none (updateSteps::chooseBuild); 0 when there
// is none, or no store.
uint32_t storeChoice(uint32_t serial, const std::string& serverUrl,
                     const std::string& storeDirectory) {
    try {
        UpdaterStore store(storeDirectory.c_str());
        UpdaterStoreItem device;
        (void)store.FindDevice(serial, &device);
        return updateSteps::chooseBuild(serial, device, serverUrl).build;
    } catch (const std::runtime_error&) {
        return 0; // no store: -U would stop there too
    }
}

// The build of the module's last download in the store; 0 when there is none.
uint32_t _latest_download(uint32_t serial, const std::string& storeDirectory) {
    try {
        UpdaterStore store(storeDirectory.c_str());
        UpdaterStoreItem device;
        return store.FindDevice(serial, &device)
                   ? _leading_build(device.attributes["LATEST_DOWNLOAD"])
                   : 0;
    } catch (const std::runtime_error&) {
        return 0;
    }
}

// A module whose upgrade loader comes back under the placeholder serial number (0xDEADDEAD)
// looks like every other such loader on USB: its update reconnects to "the" placeholder
// module, and with two of them on the bus it could take another module's loader and put its
// own image into it. So a module reached directly over USB restarts into its loader in a turn
// of its own, from LOAD until its update reaches the firmware phase; then, when its loader kept
// its serial number, the turn ends, and when it came back under the placeholder it lasts until
// the update ends. Once a model's loader was seen keeping its serial number, the model's
// modules take shared turns. Modules on TCP/IP or behind a router always take shared turns:
// their own reconnect reaches them by address, but falls back to the USB placeholder when that
// fails, and must not find another module's loader there. Exclusive turns are served before
// later shared ones, so a stream of shared turns cannot hold one off.
class _LoaderGate {
  public:
    // Waits for a turn: an exclusive one for a module on USB whose model is not known to keep
    // its serial number (decided afresh while it waits: the model may become known), else a
    // shared one. *exclusive tells which. False, with no turn held, when a stop was requested.
    bool enter(bool usb, uint32_t model, bool* exclusive) {
        std::unique_lock<std::mutex> hold(_lock);
        bool counted = false; // among the waiting exclusive turns
        for (;;) {
            const bool wanted = usb && _keepingSerial.count(model) == 0;
            if (wanted != counted) {
                _waitingExclusive += wanted ? 1 : -1;
                counted = wanted;
            }
            const bool free =
                wanted ? !_exclusive && _shared == 0 : !_exclusive && _waitingExclusive == 0;
            if (free || StopRequest::Requested()) {
                if (counted)
                    --_waitingExclusive;
                if (!free)
                    return false;
                if (wanted)
                    _exclusive = true;
                else
                    ++_shared;
                *exclusive = wanted;
                return true;
            }
            _changed.wait_for(hold, std::chrono::milliseconds(100)); // and look for a stop
        }
    }

    void leave(bool exclusive) {
        {
            std::lock_guard<std::mutex> hold(_lock);
            if (exclusive)
                _exclusive = false;
            else
                --_shared;
        }
        _changed.notify_all();
    }

    void keepsSerial(uint32_t model) {
        {
            std::lock_guard<std::mutex> hold(_lock);
            _keepingSerial.insert(model);
        }
        _changed.notify_all();
    }

  private:
    std::mutex _lock;
    std::condition_variable _changed;
    unsigned _shared = 0;
    int _waitingExclusive = 0;
    bool _exclusive = false;
    std::set<uint32_t> _keepingSerial;
};

bool _seenOnUsb(const linkSpec* spec, bool* found, void* serial) {
    if (spec->serialNumber != *static_cast<uint32_t*>(serial))
        return true;
    *found = true;
    return false;
}

// One module's turn at the gate, moved by its display; ends at the latest with the module's
// part of the run.
class _LoaderTurn : public FleetLoaderHooks {
  public:
    _LoaderTurn(_LoaderGate& gate, const DeviceInfo& info)
        : _gate(gate), _serial(info.spec.serialNumber), _model(info.spec.model),
          _usb(info.spec.type == USB && info.moduleAddress == 0) {}
    ~_LoaderTurn() { end(); }
    _LoaderTurn(const _LoaderTurn&) = delete;
    _LoaderTurn& operator=(const _LoaderTurn&) = delete;

    void loader_starting() override {
        end();
        _held = _gate.enter(_usb, _model, &_exclusive);
        _settled = false;
    }

    void firmware_starting() override {
        if (!_held || _settled)
            return;
        _settled = true;
        if (!_exclusive) {
            end();
            return;
        }
        // Its own serial number on the bus: the loader kept it.
        uint32_t serial = _serial;
        if (aDiscovery_EnumerateModules(USB, _seenOnUsb, &serial, kThisHost) > 0) {
            _gate.keepsSerial(_model);
            end();
        }
    }

    void end() {
        if (_held)
            _gate.leave(_exclusive);
        _held = false;
    }

  private:
    _LoaderGate& _gate;
    const uint32_t _serial;
    const uint32_t _model;
    const bool _usb;
    bool _exclusive = false;
    bool _held = false;
    bool _settled = false;
};

std::string _first_error(const FleetModuleDisplay& display, const char* otherwise) {
    return display.errors().empty() ? otherwise : display.errors().front();
}

// The build a firmware file (-f) puts in, to tell the modules that run it already; 0 when there
// is no file or it cannot be read (each update then reports the file).
uint32_t _file_build(const FleetRequest& request) {
    if (request.birdFile.empty())
        return 0;
    try {
        return BirdFile(request.birdFile.c_str()).GetBuild();
    } catch (const std::runtime_error&) {
        return 0;
    }
}

// What the module updates of one run share.
struct _RunContext {
    const std::string& serverUrl;
    const std::string& storeDirectory;
    const FleetRequest& request;
    FleetBoard& board;
    _LoaderGate gate;
    uint32_t fileBuild;
};

// One module's part of an update run, on the thread of its group: read its build, choose the
// build it gets, leave it alone or update it; its record goes onto its board line at the end.
class _ModuleUpdate {
  public:
    _ModuleUpdate(_RunContext& run, const FleetModule& module, size_t line)
        : _run(run), _module(module), _info(module.info), _line(line), _turn(run.gate, module.info),
          _display(&run.board, line, &_turn), _start(Clock::now()) {
        _record.serial = _info.spec.serialNumber;
        _record.model = _info.modelName;
        _record.transport = fleetTransportText(_info);
    }

    FleetRecord run() {
        if (StopRequest::Requested())
            return _end(FleetOutcome::Interrupted, "");
        _display.phase(FleetPhase::Checking);
        if (!_module.inspected) {
            const aErr e = _inspect(_info, _display);
            if (e != aErrNone) {
                char text[80];
                snprintf(text, sizeof text, "Failed to connect to module [%08X] (%d)",
                         _record.serial, static_cast<int>(e));
                return _end(_failed(), text);
            }
        }
        _record.buildBefore = _info.build;
        Updater updater(_run.serverUrl.c_str(), _run.storeDirectory.c_str(), _display);
        const uint32_t build = _choose_build(updater);
        if (StopRequest::Requested())
            return _end(FleetOutcome::Interrupted, "");
        const bool fromFile = !_run.request.birdFile.empty();
        if (!fromFile && build == 0)
            return _end(FleetOutcome::NoBuild, "Could not find valid build for this device.");
        _record.buildAfter = build;
        if (build != 0 && build == _info.build)
            return _end(FleetOutcome::UpToDate, "");
        _display.phase(FleetPhase::Connecting);
        const bool behind = _info.moduleAddress != 0;
        if (updater.Update_Firmware(_record.serial, fromFile ? 0 : build, _run.request.birdFile,
                                    static_cast<uint8_t>(_info.moduleAddress),
                                    behind ? _info.spec.routerSerialNumber : 0,
                                    _run.request.override))
            return _end(FleetOutcome::Updated, "");
        return _end(_failed(), _first_error(_display, "Update failed"));
    }

  private:
    // -f's build, else (after -G, the downloaded one, else) -b, else the choice of -U.
    uint32_t _choose_build(Updater& updater) {
        const FleetRequest& request = _run.request;
        if (!request.birdFile.empty())
            return _run.fileBuild;
        if (request.download) {
            const uint32_t downloaded = _download(updater);
            if (downloaded != 0)
                return downloaded;
        }
        if (request.build != 0)
            return request.build;
        return storeChoice(_record.serial, _run.serverUrl, _run.storeDirectory);
    }

    // -G for this module, kept in its record for the module's history.
    uint32_t _download(Updater& updater) {
        const FleetRequest& request = _run.request;
        FleetRecord::Download& d = _record.download;
        _display.phase(FleetPhase::Downloading);
        d.tried = true;
        d.before = _latest_download(_record.serial, _run.storeDirectory);
        const size_t errorsBefore = _display.errors().size();
        const auto start = Clock::now();
        d.build = updater.Download_Firmware(_record.serial,
                                            request.build != 0 ? std::to_string(request.build) : "",
                                            request.override, false);
        d.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (_display.errors().size() > errorsBefore)
            d.error = _display.errors()[errorsBefore];
        return d.build;
    }

    FleetOutcome _failed() const {
        return StopRequest::Requested() ? FleetOutcome::Interrupted : FleetOutcome::Failed;
    }

    FleetRecord _end(FleetOutcome outcome, std::string error) {
        _turn.end();
        _record.result = outcome;
        const bool why = outcome == FleetOutcome::Failed || outcome == FleetOutcome::NoBuild;
        _record.error = why ? std::move(error) : std::string();
        if (!fleetOutcomeGood(outcome))
            _record.buildAfter = 0;
        _record.seconds = std::chrono::duration<double>(Clock::now() - _start).count();
        _run.board.finish(_line, _record);
        return _record;
    }

    _RunContext& _run;
    const FleetModule& _module;
    DeviceInfo _info;
    const size_t _line;
    _LoaderTurn _turn;
    FleetModuleDisplay _display;
    const Clock::time_point _start;
    FleetRecord _record;
};

// What the searches of one request found: per transport (USB, TCP/IP), per router.
struct Searches {
    std::vector<DeviceList> direct;
    std::vector<DeviceList> networks;
};

// The request's transports and the networks of its routers, searched at the same time.
Searches searchAll(const FleetRequest& request, const std::string& serverUrl,
                   const std::string& storeDirectory) {
    static const linkType transports[] = {USB, TCPIP};
    Searches found{std::vector<DeviceList>(2), std::vector<DeviceList>(request.routers.size())};
    std::vector<std::function<void()>> searches;
    for (size_t t = 0; t < 2; ++t)
        if (request.transport == INVALID || request.transport == transports[t])
            searches.emplace_back([&found, t] {
                (void)aDiscovery_EnumerateModules(transports[t], addDiscoveredDevice,
                                                  &found.direct[t], kThisHost);
            });
    for (size_t r = 0; r < request.routers.size(); ++r)
        searches.emplace_back([&, r] {
            FleetModuleDisplay quiet(nullptr, 0);
            Updater updater(serverUrl.c_str(), storeDirectory.c_str(), quiet);
            found.networks[r] =
                updater.Discover_KorvelNetwork_Devices(request.routers[r], request.transport);
        });
    runGroups(oneEach(searches.size()), static_cast<unsigned>(searches.size()),
              [&](size_t i) { searches[i](); });
    return found;
}

// Each serial number once, of the model asked for (empty: any): where it was found first, USB
// before TCP/IP before the networks, which is where -U reaches it too.
std::vector<FleetModule> firstOfEach(const Searches& searched, const std::string& model) {
    std::vector<FleetModule> found;
    auto take = [&](const DeviceInfo& info, bool inspected) {
        for (const FleetModule& m : found)
            if (m.info.spec.serialNumber == info.spec.serialNumber)
                return;
        FleetModule m;
        m.info = info;
        m.info.modelName = aDefs_GetModelName(info.spec.model);
        m.inspected = inspected;
        if (modelMatches(m.info, model))
            found.push_back(m);
    };
    for (const DeviceList& list : searched.direct)
        for (const DeviceInfo& info : list)
            take(info, false);
    for (const DeviceList& list : searched.networks)
        for (const DeviceInfo& info : list)
            take(info, true);
    return found;
}

} // namespace

const char* fleetStandingText(FleetStanding standing) {
    switch (standing) {
    case FleetStanding::Outdated:
        return "outdated";
    case FleetStanding::UpToDate:
        return "up to date";
    case FleetStanding::NotOnServer:
        return "not on server";
    case FleetStanding::ServerUnreachable:
    case FleetStanding::Unreadable:
        return "unknown";
    }
    return "unknown";
}

std::string fleetTransportText(const DeviceInfo& info) {
    const char* type = info.spec.type == USB ? "USB" : info.spec.type == TCPIP ? "TCPIP" : "?";
    if (info.moduleAddress == 0)
        return type;
    char text[40];
    snprintf(text, sizeof text, "%s via %08X", type, info.spec.routerSerialNumber);
    return text;
}

Fleet::Fleet(std::string serverUrl, std::string storeDirectory)
    : _serverUrl(std::move(serverUrl)), _storeDirectory(std::move(storeDirectory)) {}

FleetSelection Fleet::Select(const FleetRequest& request) {
    const Searches searched = searchAll(request, _serverUrl, _storeDirectory);
    const std::vector<FleetModule> found = firstOfEach(searched, request.model);
    FleetSelection selection;
    for (size_t r = 0; r < request.routers.size(); ++r)
        if (searched.networks[r].empty())
            selection.emptyNetworks.push_back(request.routers[r]);
    if (request.serials.empty()) {
        selection.modules = found;
        return selection;
    }
    for (uint32_t serial : request.serials) {
        auto match = std::find_if(found.begin(), found.end(), [serial](const FleetModule& m) {
            return m.info.spec.serialNumber == serial;
        });
        if (match == found.end())
            selection.missing.push_back(serial);
        else
            selection.modules.push_back(*match);
    }
    return selection;
}

std::vector<FleetStatus> Fleet::Check_Modules(const FleetSelection& selection, unsigned jobs) {
    std::vector<FleetStatus> statuses(selection.modules.size());
    if (statuses.empty())
        return statuses;
    // Asked once, beside the modules: a server that does not answer is not asked again.
    std::shared_future<bool> serverAnswers = std::async(std::launch::async, [url = _serverUrl] {
                                                 return UpdateServerRequest::ping(url.c_str());
                                             }).share();
    runGroups(oneEach(statuses.size()), jobs, [&](size_t i) {
        DeviceInfo info = selection.modules[i].info;
        FleetStatus& status = statuses[i];
        status.serial = info.spec.serialNumber;
        status.model = info.modelName;
        status.transport = fleetTransportText(info);
        if (!selection.modules[i].inspected) {
            FleetModuleDisplay quiet(nullptr, 0);
            info.error = _inspect(info, quiet);
        }
        status.error = info.error;
        status.build = info.build;
        if (info.build != 0)
            status.version = _version_text(info);
        std::shared_future<bool> answers = serverAnswers; // a copy for each thread
        if (!answers.get()) {
            status.standing = FleetStanding::ServerUnreachable;
            return;
        }
        std::string latest, version;
        bool timedOut = false;
        if (UpdateServerRequest::QueryBuild(status.serial, latest, version, _serverUrl.c_str(),
                                            &timedOut))
            status.latestBuild = _leading_build(latest.c_str());
        status.latestVersion = status.latestBuild != 0 ? version : "";
        if (status.latestBuild == 0 && timedOut)
            status.standing = FleetStanding::ServerUnreachable;
        else if (status.latestBuild == 0)
            status.standing = FleetStanding::NotOnServer;
        else if (status.build == 0)
            status.standing = FleetStanding::Unreadable;
        else
            status.standing = status.build == status.latestBuild ? FleetStanding::UpToDate
                                                                 : FleetStanding::Outdated;
    });
    return statuses;
}

std::vector<FleetRecord> Fleet::Update_Modules(const FleetSelection& selection,
                                               const FleetRequest& request, FleetBoard& board) {
    const std::vector<FleetModule>& modules = selection.modules;
    std::vector<size_t> lines;
    for (const FleetModule& m : modules)
        lines.push_back(board.add(m.info.spec.serialNumber, m.info.modelName));
    std::vector<FleetRecord> records(modules.size());
    for (uint32_t serial : selection.missing) {
        FleetRecord r;
        r.serial = serial;
        r.result = FleetOutcome::NotFound;
        r.error = "Module not found";
        board.finish(board.add(serial, ""), r);
        records.push_back(r);
    }
    _RunContext run{_serverUrl, _storeDirectory, request, board, {}, _file_build(request)};
    runGroups(_link_groups(modules), request.jobs,
              [&](size_t i) { records[i] = _ModuleUpdate(run, modules[i], lines[i]).run(); });
    return records;
}
