/*
 * Simulates the module's side of the link. Host bytes enter through receive, are cut into frames
 * of address, length and data by a one-byte-at-a-time parser, and each frame becomes a sync reply,
 * a forced-route note, a heartbeat answer, an echo, a call to the device logic or a stored frame.
 * Everything sent goes through emit, which hands bytes to the attached sink unless the module is
 * silent, down or has no sink. A background thread sends alternating heartbeats and keeps each one
 * outstanding until the host returns its value plus 2. lock_ guards the parser, stats, frames and
 * heartbeat state, and changed_ wakes waitFor and setHeartbeatInterval.
 */
#include "VirtualModule.h"

#include <chrono>
#include <iterator>

namespace vmod {

Module::Module(Config config)
    : config_(config), serialNumber_(config.serialNumber), random_(config.seed),
      heartbeatMs_(config.heartbeatMs) {
    // The thread starts only after every member is initialised and runs until the destructor sets
    // stopping_.
    heartbeatThread_ = std::thread([this] { _heartbeatLoop(); });
}

Module::~Module() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Set under lock_ because the loop checks stopping_ while holding lock_, so it cannot miss
        // the notify between its check and its wait.
        stopping_ = true;
    }
    heartbeatWake_.notify_all();
    // Joined before the members go, since the loop uses lock_ and emits through the sink.
    heartbeatThread_.join();
}

void Module::attach(Sink sink) {
    std::lock_guard<std::mutex> hold(outLock_);
    // emit calls the sink while holding outLock_, so once this returns no call into the old sink
    // is still running.
    sink_ = std::move(sink);
}

void Module::detach() {
    std::lock_guard<std::mutex> hold(outLock_);
    sink_ = nullptr;
}

void Module::noteDropped(size_t count) {
    std::lock_guard<std::mutex> hold(lock_);
    stats_.dropped += count;
}

void Module::setSilent(bool silent) {
    std::lock_guard<std::mutex> hold(outLock_);
    silent_ = silent;
}

bool Module::silent() const {
    std::lock_guard<std::mutex> hold(outLock_);
    return silent_;
}

void Module::setLinkControl(LinkControl control) {
    std::lock_guard<std::mutex> hold(controlLock_);
    control_ = std::move(control);
}

void Module::goDown(bool orderly) {
    // Set first because receive and emit read down_ without lock_, so they stop at once.
    // Outstanding heartbeats are forgotten with the rest of the module's state.
    down_ = true;
    linkDrops_++;
    {
        std::lock_guard<std::mutex> hold(lock_);
        parse_ = Parse::Address; // a restarted module starts with a fresh parser
        outstanding_.clear();
    }
    std::lock_guard<std::mutex> hold(controlLock_);
    if (control_.drop)
        control_.drop(orderly);
}

void Module::comeBack() {
    {
        // The parser is reset before down_ clears, so the first byte heard afterwards is taken as
        // an address.
        std::lock_guard<std::mutex> hold(lock_);
        parse_ = Parse::Address;
    }
    down_ = false;
    std::lock_guard<std::mutex> hold(controlLock_);
    if (control_.restore)
        control_.restore();
}

bool Module::down() const { return down_.load(); }

bool Module::emit(const uint8_t* bytes, size_t count) {
    bool sent = false;
    {
        // The sink runs under outLock_, so a sink that calls emit, attach or setSilent on this
        // module would deadlock.
        std::lock_guard<std::mutex> hold(outLock_);
        if (!silent_ && !down_ && sink_) {
            sink_(bytes, count);
            sent = true;
        }
    }
    if (sent) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stats_.bytesOut += count;
        }
        changed_.notify_all();
    }
    return sent;
}

bool Module::emitFrame(uint8_t address, const uint8_t* data, size_t length) {
    // Data beyond kMaxData is cut off. A 3-byte payload to 0x10 goes out as 5 bytes: 10 03 d0 d1
    // d2.
    uint8_t frame[2 + kMaxData];
    if (length > kMaxData)
        length = kMaxData;
    frame[0] = address;
    frame[1] = static_cast<uint8_t>(length);
    for (size_t i = 0; i < length; i++)
        frame[2 + i] = data[i];
    return emit(frame, length + 2);
}

void Module::setDeviceLogic(DeviceLogic logic) {
    std::lock_guard<std::mutex> hold(logicLock_);
    // Cached so _takeFrame, which runs under lock_, can route frames without taking logicLock_.
    hasLogic_ = static_cast<bool>(logic);
    logic_ = std::move(logic);
}

void Module::receive(const uint8_t* bytes, size_t count) {
    if (down_)
        return; // a module that is away hears nothing
    std::vector<Event> events;
    {
        std::lock_guard<std::mutex> hold(lock_);
        stats_.bytesIn += count;
        for (size_t i = 0; i < count; i++)
            if (_parseByte(bytes[i]))
                _takeFrame(current_, events);
    }
    changed_.notify_all();
    for (const Event& e : events)
        _answer(e);
}

// Returns true when a frame is complete. For 10 02 AA BB: address 0x10, expected 2, then AA makes
// size 1 and BB makes size 2, so true. With length 0 the size check passes at once and the frame
// ends after two bytes.
bool Module::_parseByte(uint8_t b) {
    switch (parse_) {
    case Parse::Address:
        current_.address = b;
        current_.data.clear();
        parse_ = Parse::Length;
        return false;
    case Parse::Length:
        if (b > kMaxData) {
            // No way to tell where the next frame starts: wait for the host to resync.
            stats_.framingErrors++;
            // The byte after a bad length is taken as the next address.
            parse_ = Parse::Address;
            return false;
        }
        expected_ = b;
        parse_ = Parse::Data;
        break;
    case Parse::Data:
        current_.data.push_back(b);
        break;
    }
    if (current_.data.size() != expected_)
        return false;
    parse_ = Parse::Address;
    return true;
}

void Module::_takeFrame(const Frame& f, std::vector<Event>& events) {
    stats_.framesIn++;
    const bool own = f.address == config_.address;
    // The first matching branch wins, so a frame to the sync address that carries data falls
    // through to the later checks.
    if (f.address == kSyncAddress && f.data.empty()) {
        stats_.syncQueries++;
        events.push_back({false, Frame{config_.address, {}}});
    } else if (f.address == kForceRouteAddress && f.data.size() == 1) {
        stats_.forcedRoute = f.data[0];
        stats_.forceRouteCount++;
    } else if (own && f.data.size() == 2 && f.data[0] == kHeartbeatCommand) {
        _takeHeartbeatAnswer(f.data[1]);
    } else if (own && !f.data.empty() && f.data[0] == kEchoCommand) {
        events.push_back({false, f});
    } else if (hasLogic_) {
        events.push_back({true, f});
    } else {
        frames_.push_back(f); // at once: a waiter that sees framesIn finds it
    }
}

void Module::_takeHeartbeatAnswer(uint8_t value) {
    for (auto it = outstanding_.begin(); it != outstanding_.end(); ++it) {
        // Compared modulo 256: heartbeat 0 expects 2 and 1 expects 3. Only the oldest match is
        // removed.
        if (static_cast<uint8_t>(*it + 2) == value) {
            outstanding_.erase(it);
            stats_.heartbeatAnswersGood++;
            return;
        }
    }
    stats_.heartbeatAnswersBad++;
}

void Module::_answer(const Event& e) {
    const Frame& r = e.frame;
    if (e.forLogic) {
        bool taken = false;
        {
            std::lock_guard<std::mutex> hold(logicLock_);
            if (logic_)
                taken = logic_(r);
        }
        // A frame the logic declines, or any frame when the logic was removed meanwhile, is stored
        // like an unhandled one.
        if (!taken) {
            std::lock_guard<std::mutex> hold(lock_);
            frames_.push_back(r);
        }
        changed_.notify_all();
        return;
    }
    // The echo returns the received frame unchanged; nothing is counted if the module could not
    // send.
    if (!emitFrame(r.address, r.data.data(), r.data.size()))
        return;
    // Counted once they are out, so a waiter that sees the count can rely on them.
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (r.data.empty())
            stats_.syncReplies++;
        else
            stats_.echoes++;
    }
    changed_.notify_all();
}

void Module::sendGarbage(size_t count) {
    std::vector<uint8_t> bytes(count);
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (auto& b : bytes)
            b = static_cast<uint8_t>(random_());
    }
    emit(bytes.data(), bytes.size());
}

void Module::sendOddAddress() {
    // Sets bit 0 of the address, so 0x10 becomes 0x11, and sends it with no data.
    uint8_t odd = static_cast<uint8_t>(config_.address | 1);
    emitFrame(odd, nullptr, 0);
}

void Module::sendHeartbeat(uint8_t value) {
    {
        // Outstanding before it leaves, since the answer can come back at once.
        std::lock_guard<std::mutex> hold(lock_);
        outstanding_.push_back(value);
        // Unanswered heartbeats of a host that went away must not pile up.
        while (outstanding_.size() > 64)
            outstanding_.pop_front();
    }
    const uint8_t data[2] = {kHeartbeatCommand, value};
    bool sent = emitFrame(config_.address, data, 2);
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (sent) {
            stats_.heartbeatsSent++;
        } else {
            // Removes the newest copy of value, the one just pushed; std::next(it).base() turns
            // the reverse iterator into a forward one at the same element.
            for (auto it = outstanding_.rbegin(); it != outstanding_.rend(); ++it) {
                if (*it == value) {
                    outstanding_.erase(std::next(it).base());
                    break;
                }
            }
        }
    }
    changed_.notify_all();
}

void Module::sendPacket(uint8_t address, const std::vector<uint8_t>& data) {
    emitFrame(address, data.data(), data.size());
}

void Module::sendRaw(const std::vector<uint8_t>& bytes) { emit(bytes.data(), bytes.size()); }

void Module::setHeartbeatInterval(uint32_t ms) {
    std::unique_lock<std::mutex> hold(lock_);
    heartbeatMs_ = ms;
    heartbeatWake_.notify_all();
    // The sinks never block (a host that does not read loses bytes), so this wait is short.
    if (ms == 0)
        changed_.wait(hold, [&] { return !_heartbeatUnderWay; });
}

void Module::_heartbeatLoop() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!stopping_) {
        if (heartbeatMs_ == 0) {
            heartbeatWake_.wait(hold);
            continue;
        }
        uint32_t interval = heartbeatMs_;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval);
        // Keeps waiting through notifies and spurious wakeups and leaves on time-out, stop or a
        // new interval. If 500 changes to 200 midway, the loop starts over with a 200 ms deadline.
        while (!stopping_ && heartbeatMs_ == interval &&
               heartbeatWake_.wait_until(hold, deadline) == std::cv_status::no_timeout) {
        }
        if (stopping_ || heartbeatMs_ != interval)
            continue; // stopping, or the interval changed: start over
        // The module alternates "up" (0) and "down" (1).
        uint8_t value = nextHeartbeat_;
        nextHeartbeat_ ^= 1;
        _heartbeatUnderWay = true;
        // Released because sendHeartbeat takes lock_ itself and the sink may be slow.
        hold.unlock();
        sendHeartbeat(value);
        hold.lock();
        _heartbeatUnderWay = false;
        changed_.notify_all();
    }
}

Stats Module::stats() const {
    std::lock_guard<std::mutex> hold(lock_);
    return stats_;
}

std::vector<Frame> Module::frames() const {
    std::lock_guard<std::mutex> hold(lock_);
    return frames_;
}

void Module::clearFrames() {
    std::lock_guard<std::mutex> hold(lock_);
    frames_.clear();
}

// Returns false if the time-out passes with pred still false. pred runs under lock_ on each notify
// of changed_, so it must not call stats().
bool Module::waitFor(const std::function<bool(const Stats&)>& pred, uint32_t timeoutMs) const {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                             [&] { return pred(stats_); });
}

} // namespace vmod
