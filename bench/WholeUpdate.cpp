/*
 * Runs the Updater program once as a child process against a virtual module hosted in this
 * process, and times the update phase by phase. HostedModule runs build 1001 with 1002 as its next
 * firmware and answers on TCP and discovery. Watch polls the module's upgrade loader every kLook
 * on its own thread and stamps each Mark strictly in order. runWholeUpdate starts the Watch,
 * spawns the program under /usr/bin/time and reaps it, then stops the Watch before phasesOf reads
 * the marks, because marks_ is read without the lock.
 */
#include "WholeUpdate.h"

#include "DiscoveryResponder.h"
#include "Network.h"
#include "TcpTransport.h"
#include "Upgrade.h"
#include "VirtualModule.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace wholeupdate {

namespace {

typedef std::chrono::steady_clock Clock;

// Matches the "-d 0000ABCD" word given to the program in runWholeUpdate.
constexpr uint32_t kSerial = 0x0000ABCD;
constexpr uint8_t kAddress = 4;
// Poll interval, so each mark is late by up to about this much.
constexpr auto kLook = std::chrono::milliseconds(1);

double seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The module the program updates: build 1001 (2.9.4), back with 1002 (2.10.1) after REBOOT.
struct HostedModule {
    // Members are built in declaration order: link first, because network and tcp take it.
    // Discovery is made last, since it needs tcp.port().
    explicit HostedModule(const Setup& setup)
        : link(linkConfig()), network(link, deviceConfig()), tcp(link, setup.port, setup.address) {
        network.configureUpgrades([](vmod::UpgradeConfig& c) {
            c.next = vmod::Firmware{1002, vmod::packVersion(2, 10, 1)};
        });
        vmod::DiscoveryOptions d;
        d.interfaceAddress = setup.address;
        discovery = std::make_unique<vmod::DiscoveryResponder>(link, tcp.port(), d);
    }
    static vmod::Config linkConfig() {
        vmod::Config c;
        c.address = kAddress;
        c.serialNumber = kSerial;
        c.heartbeatMs = 0;
        return c;
    }
    static vmod::DeviceConfig deviceConfig() {
        vmod::DeviceConfig d;
        d.address = kAddress;
        d.serialNumber = kSerial;
        d.build = 1001;
        d.version = vmod::packVersion(2, 9, 4);
        return d;
    }
    // Watch and moduleFloors read the upgrade state through this.
    vmod::UpgradeLoader& loader() { return network.router().upgrade(); }

    vmod::Module link;
    vmod::Network network;
    vmod::TcpTransport tcp;
    std::unique_ptr<vmod::DiscoveryResponder> discovery;
};

// What the module did, in order; each mark is the first look that saw it.
enum Mark {
    kInitSeen,      // the loader transfer began
    kLoadSeen,      // restarting into the loader
    kLoaderBack,    // the loader is up
    kHostBack,      // the host's first packet since
    kPrepareSeen,   // the first firmware PREPARE
    kRebootSeen,    // restarting into the new firmware
    kFirmwareBack,  // the new firmware is up
    kHostBackAgain, // the host's first packet since
    kMarks
};

class Watch {
  public:
    // thread_ is declared last, so run() starts only after every other member is initialised.
    explicit Watch(HostedModule& module) : module_(module), thread_([this] { run(); }) {}
    ~Watch() { stop(); }
    // Can be called twice: the destructor calls it again, and after the first join the thread is
    // no longer joinable. stopping_ is set under the lock so the waiting thread cannot miss it.
    void stop() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }
    // After stop(): the marks seen (a mark not reached is the time of none).
    bool seen(Mark m) const { return next_ > m; }
    Clock::time_point at(Mark m) const { return marks_[m]; }

  private:
    void run() {
        std::unique_lock<std::mutex> hold(lock_);
        // A mark is tested only once every earlier mark is stamped. Several can be stamped in one
        // pass: if the loader is already Restarting at the first look, kInitSeen and kLoadSeen get
        // the same time.
        while (!stopping_ && next_ < kMarks) {
            while (next_ < kMarks && reached(static_cast<Mark>(next_)))
                marks_[next_++] = Clock::now();
            // Releases the lock while waiting and wakes after kLook, or at once on stop().
            wake_.wait_for(hold, kLook);
        }
    }

    bool reached(Mark m) {
        vmod::UpgradeLoader& u = module_.loader();
        const vmod::Phase phase = u.phase();
        // The module counts as away while its loader is down or restarting.
        const bool away = u.down() || phase == vmod::Phase::Restarting;
        switch (m) {
        case kInitSeen:
            return phase != vmod::Phase::Firmware;
        case kLoadSeen:
        case kRebootSeen:
            return away;
        case kLoaderBack:
        case kFirmwareBack:
            // On success, it records the frame count and trace length as baselines. The host-back
            // mark that follows counts only frames after this, and the PREPARE search scans only
            // entries after this.
            if (away || phase != (m == kLoaderBack ? vmod::Phase::Loader : vmod::Phase::Firmware))
                return false;
            frames_ = module_.link.stats().framesIn;
            traced_ = u.trace().size();
            return true;
        case kHostBack:
        case kHostBackAgain:
            // Any frame received after the baseline taken at the matching back mark.
            return module_.link.stats().framesIn > frames_;
        case kPrepareSeen:
            return preparedSince();
        default:
            return false;
        }
    }

    // A firmware PREPARE among the requests since the loader came back (few: it is looked for
    // before the image goes).
    bool preparedSince() {
        // Copies the whole trace on each look but scans only from traced_. When no PREPARE is
        // found, traced_ advances, so the next look sees only new entries.
        const std::vector<vmod::TraceEntry> trace = module_.loader().trace();
        for (size_t i = traced_; i < trace.size(); ++i) {
            const vmod::TraceEntry& e = trace[i];
            if (e.kind == vmod::TraceEntry::Kind::Request && e.data.size() >= 2 &&
                e.data[1] == vmod::upgrade::Prepare && e.phase == vmod::Phase::Loader)
                return true;
        }
        traced_ = trace.size();
        return false;
    }

    HostedModule& module_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    int next_ = kInitSeen;
    // Entries at next_ and beyond hold default time points.
    Clock::time_point marks_[kMarks];
    uint64_t frames_ = 0;
    size_t traced_ = 0;
    std::thread thread_;
};

struct Child {
    // -1 means the program could not be started.
    pid_t pid = -1;
    int status = -1;
};

// Starts the program with its output into `out`; pid -1 when it could not be started.
Child spawn(const std::vector<std::string>& words, const std::string& home,
            const std::string& out) {
    Child c;
    std::vector<char*> argv;
    for (const std::string& w : words)
        argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    // Replaces the environment with only HOME (the store) and PATH.
    std::vector<std::string> env = {"HOME=" + home, "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdout goes to `out`, truncated. stderr is then duplicated from it, so both streams land in
    // one file. stdin reads from /dev/null.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // posix_spawn does not search PATH, so words[0] must be a full path. It returns an error
    // number rather than -1.
    if (posix_spawn(&c.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        c.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return c;
}

// Waits for the program's end, killing it after kProgramBoundS.
void reap(Child& c) {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    // If the program has not ended within kProgramBoundS, it is killed. waitpid then returns with
    // a signal status, which makes run.ok false.
    std::thread bound([&] {
        std::unique_lock<std::mutex> hold(lock);
        if (!ended.wait_for(hold, std::chrono::seconds(kProgramBoundS), [&] { return done; }))
            kill(c.pid, SIGKILL);
    });
    // Retries only when interrupted by a signal.
    while (waitpid(c.pid, &c.status, 0) < 0 && errno == EINTR) {
    }
    {
        std::lock_guard<std::mutex> hold(lock);
        done = true;
    }
    ended.notify_all();
    bound.join();
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Returns 0 when the key is absent. For "Update time: 12.5 s", atof stops at the space and gives
// 12.5.
double updateTimeOf(const std::string& output) {
    const std::string key = "Update time: ";
    const size_t at = output.find(key);
    return at == std::string::npos ? 0 : atof(output.c_str() + at + key.size());
}

void moduleFloors(HostedModule& module, Run* run) {
    const vmod::UpgradeConfig c = module.loader().config();
    // For example, with loadRestartMs unset, restartMs 500 and announceMs 200, the Restart floor
    // is 700. The other floors stay 0.
    run->floorMs[Restart] = c.loadRestartMs.value_or(c.restartMs) + c.announceMs;
    run->floorMs[Reboot] = c.rebootRestartMs.value_or(c.restartMs);
}

void phasesOf(const Watch& watch, Clock::time_point start, Clock::time_point end, Run* run) {
    // Phase p ends at ends[p] and starts where p-1 ended. kMarks stands for the program's end, so
    // Verify runs from kHostBackAgain to exit.
    const Mark ends[kPhases] = {kInitSeen,   kLoadSeen,      kPrepareSeen,
                                kRebootSeen, kHostBackAgain, kMarks};
    Clock::time_point from = start;
    // Marks are stamped in order, so seeing the last one means every earlier one was seen.
    // Otherwise the phases stay 0.
    run->ok = run->ok && watch.seen(kHostBackAgain);
    for (int p = 0; p < kPhases && run->ok; ++p) {
        const Clock::time_point to = ends[p] == kMarks ? end : watch.at(ends[p]);
        run->phases[p] = seconds(from, to);
        from = to;
    }
}

} // namespace

const char* phaseName(Phase phase) {
    static const char* const names[kPhases] = {"connect",  "loader", "restart",
                                               "firmware", "reboot", "verify"};
    // Out-of-range phases give "?".
    return phase < kPhases ? names[phase] : "?";
}

Run runWholeUpdate(const Setup& setup) {
    Run run;
    HostedModule module(setup);
    moduleFloors(module, &run);
    // The store is removed and recreated empty on every run, so each run starts from a fresh
    // store.
    const std::string store = setup.workDir + "/store";
    const std::string out = setup.workDir + "/updater.txt";
    (void)system(("rm -rf '" + store + "' && mkdir -p '" + store + "'").c_str());
    // The peak memory of a child that this (larger) process spawns would include this
    // process's: /usr/bin/time, small itself, reports the program's.
    const std::string rss = setup.workDir + "/rss.txt";
    // /usr/bin/time with -f %M writes the peak resident size in KiB to `rss`. The Updater's own
    // arguments follow it.
    std::vector<std::string> words = {"/usr/bin/time", "-f", "%M", "-o",       rss,
                                      setup.updater,   "-U", "-d", "0000ABCD", "-f",
                                      setup.image,     "-i", store};
    if (setup.byAddress)
        words.insert(words.end(), {"-a", setup.address + ":" + std::to_string(setup.port)});

    // The Watch starts before the spawn so that no early mark is missed.
    Watch watch(module);
    const Clock::time_point start = Clock::now();
    Child child = spawn(words, store, out);
    if (child.pid < 0) {
        run.output = "cannot start /usr/bin/time";
        return run;
    }
    reap(child);
    const Clock::time_point end = Clock::now();
    // Must come before phasesOf, because marks_ is read without the lock.
    watch.stop();

    run.output = readFile(out);
    // A killed program, or a nonzero exit, gives false.
    run.ok = WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0;
    run.whole = seconds(start, end);
    run.updateTime = updateTimeOf(run.output);
    // Gives 0 when the file is missing or empty.
    run.peakRssKiB = atol(readFile(rss).c_str());
    phasesOf(watch, start, end, &run);
    return run;
}

} // namespace wholeupdate
