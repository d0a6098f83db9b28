/*
 * Puts a router Device and the modules behind it on one link Module. The constructor derives the
 * router from the link's identity, gives it an I2C bus reaching the other devices and starts the
 * stream, flood and timer threads. onFrame records each frame for a known address and hands it to
 * the device, or upgrade requests to its loader. carryOut turns the loader's outcome into timer
 * tasks: goAway, comeBack, then awaitSync or announce. A per-device generation lets a later
 * restart cancel an earlier one's remaining tasks. lock_, floodLock_ and timerLock_ each guard
 * their own state, and timer tasks run without timerLock_.
 */
#include "Network.h"

#include <chrono>

namespace vmod {

namespace {
constexpr uint8_t kRouteToMeOption = 20;
constexpr uint32_t kFloodTickMs = 5; // samples go out in small bursts this far apart
constexpr uint32_t kSyncPollMs = 20;
// 500 rounds of 20 ms each.
constexpr int kSyncPollRounds =
    500; // a host that does not come back within 10 s gets no announcement
} // namespace

Network::Network(Module& link, DeviceConfig router) : link_(link) {
    // The router always takes the link's address and serial number, and its router setting is
    // cleared to 0, whatever `router` held.
    router.address = link.config().address;
    router.serialNumber = link.config().serialNumber;
    router.router = 0;
    devices_.push_back(std::make_unique<Device>(router));
    router_ = devices_.front().get();
    Bus bus;
    // Bus accesses succeed only at the address of a module behind the router that is not down; the
    // router's own address and a restarting module look empty to the I2C probe.
    bus.write = [this](uint8_t address, const std::vector<uint8_t>& bytes) {
        Device* d = device(address);
        if (!d || d == router_ || d->upgrade().down())
            return false;
        d->busWrite(bytes);
        return true;
    };
    bus.read = [this](uint8_t address, size_t count, std::vector<uint8_t>& bytes) {
        Device* d = device(address);
        if (!d || d == router_ || d->upgrade().down())
            return false;
        bytes = d->busRead(count);
        return true;
    };
    router_->setBus(bus);
    streamThread_ = std::thread([this] { streamLoop(); });
    floodThread_ = std::thread([this] { floodLoop(); });
    timerThread_ = std::thread([this] { timerLoop(); });
    // Installed last, so no frame reaches onFrame before the router, its bus and the threads
    // exist.
    link_.setDeviceLogic([this](const Frame& f) { return onFrame(f); });
}

Network::~Network() {
    link_.setDeviceLogic({}); // waits for a packet being handled
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Each stop flag is set under its thread's own mutex before the notify, so a thread
        // between checking its flag and waiting cannot miss it. The timer thread stops last; after
        // that, schedule drops new tasks.
        stopping_ = true;
    }
    streamChanged_.notify_all();
    streamThread_.join();
    {
        std::lock_guard<std::mutex> hold(floodLock_);
        floodStopping_ = true;
    }
    floodWake_.notify_all();
    floodThread_.join();
    {
        std::lock_guard<std::mutex> hold(timerLock_);
        timerStopping_ = true;
    }
    timerWake_.notify_all();
    timerThread_.join();
}

Device& Network::addBehind(DeviceConfig config) {
    config.router = link_.config().address;
    // Built outside lock_. The reference stays valid as the vector grows, because each Device has
    // its own unique_ptr and is never removed.
    auto d = std::make_unique<Device>(config);
    Device& added = *d;
    std::lock_guard<std::mutex> hold(lock_);
    devices_.push_back(std::move(d));
    return added;
}

// Returns the first device with that address, or null; the pointer stays valid for the Network's
// lifetime.
Device* Network::device(uint8_t address) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& d : devices_) {
        if (d->address() == address)
            return d.get();
    }
    return nullptr;
}

void Network::forEachDevice(const std::function<void(Device&)>& each) {
    // Pointers are copied under lock_ and `each` runs without it, so the callback may call device
    // or addBehind. A device added meanwhile is not visited.
    std::vector<Device*> all;
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (auto& d : devices_)
            all.push_back(d.get());
    }
    for (Device* d : all)
        each(*d);
}

bool Network::routing() const {
    return link_.stats().forcedRoute == 1 ||
           router_->value(kSystemCommand, 0, kRouteToMeOption) != 0;
}

// The router always answers; the other modules answer only while it routes.
bool Network::answers(const Device& device) const { return &device == router_ || routing(); }

bool Network::onFrame(const Frame& frame) {
    Device* d = device(frame.address);
    if (!d)
        return false; // nobody at that address: left to the link module's frame record
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Recorded even when nobody answers, so requests() shows frames sent to a module that is
        // away or not routed.
        requests_.push_back(frame);
    }
    requestArrived_.notify_all();
    if (!answers(*d) || d->upgrade().down())
        return true; // the router does not pass it on, or the module is away
    if (!frame.data.empty() && frame.data[0] == kUpgradeCommand) {
        UpgradeLoader::Outcome outcome = d->upgrade().handle(frame.data);
        // Replies go out before carryOut, so with no delay the answer is sent before goAway can
        // take the router's link down.
        for (const auto& r : outcome.replies)
            link_.sendPacket(d->address(), r);
        carryOut(*d, outcome);
        return true;
    }
    std::vector<Device::Packet> replies;
    d->handle(frame.data, replies);
    for (const auto& r : replies)
        link_.sendPacket(d->address(), r);
    return true;
}

// ---- Upgrades -----------------------------------------------------------------------------

void Network::carryOut(Device& d, const UpgradeLoader::Outcome& o) {
    using Effect = UpgradeLoader::Outcome::Effect;
    if (o.effect == Effect::None)
        return;
    // Only DropKind::Close counts as orderly; every other kind is passed to goDown as not orderly.
    const bool orderly = o.how == DropKind::Close;
    if (o.delayMs == 0) {
        goAway(d, orderly, o.announce);
        return;
    }
    // Meanwhile it hears nothing more of the host.
    d.upgrade().wentDown();
    // The device is captured by reference; devices outlive the timer thread, which the destructor
    // joins.
    schedule(o.delayMs, [this, &d, orderly, a = o.announce] { goAway(d, orderly, a); });
}

void Network::goAway(Device& d, bool orderly, bool announces) {
    uint64_t generation;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Each restart bumps the device's generation; comeBack and announce carry the value they
        // were scheduled with. If a second restart comes before the first comes back, it raises 1
        // to 2, and the first comeBack sees 2 and returns.
        generation = ++generations_[&d];
    }
    d.upgrade().wentDown();
    // Only the router's restart drops the link; a module behind it just stays down in its loader.
    if (&d == router_)
        link_.goDown(orderly);
    const uint32_t away = d.upgrade().awayMs();
    schedule(away, [this, &d, generation, announces] { comeBack(d, generation, announces); });
}

void Network::comeBack(Device& d, uint64_t generation, bool announces) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (generations_[&d] != generation)
            return; // another restart took over
    }
    d.upgrade().cameBack();
    d.syncIdentity();
    const bool router = &d == router_;
    // Taken before the link comes back, so any sync the host sends on the new link counts as new
    // in awaitSync.
    const uint64_t syncs = link_.stats().syncReplies;
    if (router) {
        // The new serial number is set before the link returns, so the host sees it from the first
        // exchange.
        link_.setSerialNumber(d.serialNumber());
        link_.comeBack();
    }
    if (!announces)
        return;
    if (router)
        awaitSync(d, generation, syncs, kSyncPollRounds);
    else
        schedule(d.upgrade().config().announceMs,
                 [this, &d, generation] { announce(d, generation); });
}

// Polls the link's sync count every 20 ms; once it has grown, the announcement is scheduled
// announceMs later. After the last round nothing more is scheduled.
void Network::awaitSync(Device& d, uint64_t generation, uint64_t syncs, int rounds) {
    if (link_.stats().syncReplies > syncs) {
        schedule(d.upgrade().config().announceMs,
                 [this, &d, generation] { announce(d, generation); });
        return;
    }
    if (rounds > 0) {
        schedule(kSyncPollMs, [this, &d, generation, syncs, rounds] {
            awaitSync(d, generation, syncs, rounds - 1);
        });
    }
}

void Network::announce(Device& d, uint64_t generation) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (generations_[&d] != generation)
            return;
    }
    // answers is checked at announce time, so a module behind a router that has stopped routing
    // stays silent. The loader's announce() must agree too.
    if (answers(d) && d.upgrade().announce())
        link_.sendPacket(d.address(), {kUpgradeCommand, upgrade::Load});
}

void Network::configureUpgrades(const std::function<void(UpgradeConfig&)>& change) {
    // `change` runs under lock_, once per device on a copy of its config, so it must not call
    // Network functions that take lock_.
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& d : devices_) {
        UpgradeConfig c = d->upgrade().config();
        change(c);
        d->upgrade().setConfig(c);
    }
}

void Network::addFault(const Fault& fault) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& d : devices_)
        d->upgrade().addFault(fault);
}

void Network::clearFaults() {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& d : devices_)
        d->upgrade().clearFaults();
}

bool Network::waitForPhase(uint8_t address, Phase phase, uint32_t timeoutMs) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const Device* d = nullptr;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // With repeated addresses the last one added is watched. The loop polls every 5 ms; up
        // means the loader is not down and, for the router, the link is not down either.
        for (auto& each : devices_) {
            if (each->address() == address)
                d = each.get();
        }
    }
    if (d == nullptr)
        return false;
    for (;;) {
        if (d->upgrade().phase() == phase && !d->upgrade().down() &&
            (d != router_ || !link_.down()))
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Network::schedule(uint32_t delayMs, std::function<void()> task) {
    {
        std::lock_guard<std::mutex> hold(timerLock_);
        if (timerStopping_)
            return;
        // Tasks with the same deadline run in the order they were scheduled, since the multimap
        // keeps that order.
        tasks_.emplace(Clock::now() + std::chrono::milliseconds(delayMs), std::move(task));
    }
    timerWake_.notify_all();
}

// Sleeps until the earliest deadline; a new task wakes it to recheck. Each task runs with
// timerLock_ released, so a task may schedule others, as goAway and awaitSync do.
void Network::timerLoop() {
    std::unique_lock<std::mutex> hold(timerLock_);
    while (!timerStopping_) {
        if (tasks_.empty()) {
            timerWake_.wait(hold);
            continue;
        }
        auto first = tasks_.begin();
        if (Clock::now() < first->first) {
            timerWake_.wait_until(hold, first->first);
            continue;
        }
        std::function<void()> task = std::move(first->second);
        tasks_.erase(first);
        hold.unlock();
        task();
        hold.lock();
    }
}

std::vector<Frame> Network::requests() const {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
}

void Network::clearRequests() {
    std::lock_guard<std::mutex> hold(lock_);
    requests_.clear();
}

bool Network::waitForRequests(size_t count, uint32_t timeoutMs) const {
    std::unique_lock<std::mutex> hold(lock_);
    // The predicate is checked first, so a count already reached returns true at once; the count
    // covers everything since the last clearRequests.
    return requestArrived_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                    [&] { return requests_.size() >= count; });
}

void Network::emitSamples() {
    std::vector<Device*> all;
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (auto& d : devices_)
            all.push_back(d.get());
    }
    for (Device* d : all) {
        if (!answers(*d))
            continue;
        for (const auto& s : d->samples(d->clock()))
            link_.sendPacket(d->address(), s);
    }
}

void Network::setStreamInterval(uint32_t ms) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        streamMs_ = ms;
    }
    streamChanged_.notify_all();
}

void Network::streamLoop() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!stopping_) {
        if (streamMs_ == 0) {
            streamChanged_.wait(hold);
            continue;
        }
        const uint32_t interval = streamMs_;
        // Returns true when stopping or when the interval changed, and the loop then starts a
        // fresh wait; only a full, uneventful interval emits. For example, a change from 100 to 50
        // ms after 30 ms of waiting starts a new 50 ms wait from then.
        if (streamChanged_.wait_for(hold, std::chrono::milliseconds(interval),
                                    [&] { return stopping_ || streamMs_ != interval; }))
            continue;
        // emitSamples takes lock_ itself, so it is released here.
        hold.unlock();
        emitSamples();
        hold.lock();
    }
}

} // namespace vmod

namespace vmod {

void Network::setFlood(uint32_t packetsPerSecond) {
    {
        std::lock_guard<std::mutex> hold(floodLock_);
        floodRate_ = packetsPerSecond;
    }
    floodWake_.notify_all();
}

uint64_t Network::floodSent() const {
    std::lock_guard<std::mutex> hold(floodLock_);
    return floodSent_;
}

// One sample of every value of every module that answers now and is not away.
std::vector<Frame> Network::floodRound() {
    std::vector<Frame> round;
    forEachDevice([&](Device& d) {
        // The router's samples are also skipped while its link is down, so nothing is pushed at a
        // dropped link.
        if (!answers(d) || d.upgrade().down() || (&d == router_ && link_.down()))
            return;
        for (auto& sample : d.allSamples(d.clock()))
            round.push_back(Frame{d.address(), std::move(sample)});
    });
    return round;
}

void Network::floodLoop() {
    std::unique_lock<std::mutex> hold(floodLock_);
    size_t next = 0; // the values take turns across bursts
    double owed = 0; // packets due but not sent yet
    auto last = Clock::now();
    while (!floodStopping_) {
        // On waking from a stop, owed and last are reset, so the idle time does not turn into one
        // large burst.
        if (floodRate_ == 0) {
            floodWake_.wait(hold);
            owed = 0;
            last = Clock::now();
            continue;
        }
        floodWake_.wait_for(hold, std::chrono::milliseconds(kFloodTickMs));
        const auto now = Clock::now();
        // Fractions carry over between ticks. At 150 packets a second and 5 ms ticks, 0.75 is owed
        // on the first tick (none sent) and 1.5 on the second (one sent, 0.5 kept). Measuring real
        // time keeps the rate right when setFlood wakes the loop early.
        owed += floodRate_ * std::chrono::duration<double>(now - last).count();
        last = now;
        const auto due = static_cast<uint64_t>(owed);
        owed -= static_cast<double>(due);
        // Bursts go out without floodLock_, so setFlood and floodSent do not wait on them.
        hold.unlock();
        uint64_t sent = 0;
        // Made anew for every burst: a module that went away meanwhile sends nothing.
        const std::vector<Frame> round = due > 0 ? floodRound() : std::vector<Frame>{};
        for (uint64_t i = 0; i < due && !round.empty(); ++i, ++sent) {
            // next keeps rotating across bursts; it is taken modulo the round size, since the
            // round can shrink or grow between bursts.
            const Frame& f = round[next++ % round.size()];
            link_.sendPacket(f.address, f.data);
        }
        hold.lock();
        floodSent_ += sent;
    }
}

} // namespace vmod
