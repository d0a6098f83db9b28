// Device: stream subscriptions (command 93) and the sample packets of subscribed values.
//
// Subscribe: 93, 0x81 (on) or 0x82 (off), 0x20, module, command, option, index (0xFF: any);
// answered with 93, 0xC1 or 0xC2, 0, and the four key bytes. 93, 0x41, 0x20 asks whether the
// module streams: 93, 1, 0, flag.
// Sample: command, option, index | 0x40, type (1-3 plain 8/16/32-bit, 5-7 with a subindex),
// [subindex], 8-byte time stamp, value, sequence byte 0; all big-endian.
#include "Device.h"

namespace vmod {

namespace {

// Any key byte with this value is a wildcard in a subscription and matches every value in that
// place.
constexpr uint8_t kAny = 0xFF;
constexpr uint8_t kStreamFlag = 0x40;

// Packs the three key bytes into one set element, command highest: key(0x10, 2, 0xFF) is 0x1002FF.
// A repeated subscription to the same triple stays one entry in the set.
uint32_t key(uint8_t command, uint8_t option, uint8_t index) {
    return (static_cast<uint32_t>(command) << 16) | (static_cast<uint32_t>(option) << 8) | index;
}

// Only the first argument acts as a wildcard: matches(0xFF, 3) holds, matches(3, 0xFF) does not.
bool matches(uint8_t pattern, uint8_t value) { return pattern == kAny || pattern == value; }

// Whether the subscription `s` (key()) covers the value (command, option, index).
bool covers(uint32_t s, uint8_t command, uint8_t option, uint8_t index) {
    return matches(static_cast<uint8_t>(s >> 16), command) &&
           matches(static_cast<uint8_t>(s >> 8), option) && matches(static_cast<uint8_t>(s), index);
}

} // namespace

// Holds lock_ for the whole request, so _answerStream and subscribed read subscriptions_ without
// locking again. A request shorter than three bytes is dropped with no answer.
void Device::_handleStream(const Packet& r, std::vector<Packet>& replies) {
    std::lock_guard<std::mutex> hold(lock_);
    if (r.size() < 3)
        return;
    const uint8_t option = r[1];
    const uint8_t e = _answerStream(r, replies);
    // An error becomes one reply: the option's low six bits, plus 0xC0 when its top bit is set,
    // then 0x80 and the code. For example, 0x82 failing gives 0xC2, 0x80, e, and 0x41 failing
    // gives 0x01, 0x80, e.
    if (e != 0) {
        uint8_t replyOption = option & 0x3F;
        if (option & 0x80)
            replyOption |= 0xC0;
        replies.push_back({kStreamCommand, replyOption, 0x80, e});
    }
}

// Returns 0 after pushing its own reply, or an error code for the caller to answer. A failure set
// for the option's low six bits wins over everything, even over a well-formed request.
uint8_t Device::_answerStream(const Packet& r, std::vector<Packet>& replies) {
    const uint8_t option = r[1];
    if (uint8_t f = failure(kStreamCommand, option & 0x3F))
        return f;
    if (option == 0x41) {
        if (r.size() != 3)
            return err::Size;
        replies.push_back({kStreamCommand, 1, 0, static_cast<uint8_t>(!subscriptions_.empty())});
        return 0;
    }
    if (option != 0x81 && option != 0x82)
        return err::InvalidOption;
    if (r.size() != 7)
        return err::Size;
    const uint8_t module = r[3], command = r[4], opt = r[5], index = r[6];
    // A subscription must name this module's own address; any other address is refused before the
    // set changes.
    if (module != config_.address)
        return err::Param;
    if (option == 0x81) {
        subscriptions_.insert(key(command, opt, index));
    } else {
        // The request's bytes act as the pattern. An off request with index 0xFF removes every
        // index of that command and option. A stored wildcard is removed only by a request that
        // carries 0xFF in the same place.
        for (auto s = subscriptions_.begin(); s != subscriptions_.end();) {
            const uint8_t c = *s >> 16, o = *s >> 8, i = *s & 0xFF;
            if (matches(command, c) && matches(opt, o) && matches(index, i))
                s = subscriptions_.erase(s);
            else
                ++s;
        }
    }
    // Echoes the four key bytes with 0x40 added to the option, so 0x81 is answered 0xC1 and 0x82
    // 0xC2, even when an off request removed nothing.
    replies.push_back(
        {kStreamCommand, static_cast<uint8_t>(option | 0x40), 0, module, command, opt, index});
    return 0;
}

bool Device::streaming() const {
    std::lock_guard<std::mutex> hold(lock_);
    return !subscriptions_.empty();
}

std::set<uint32_t> Device::subscriptions() const {
    std::lock_guard<std::mutex> hold(lock_);
    return subscriptions_;
}

// Counts microseconds since start_ on the steady clock, so time stamps keep rising even if the
// wall clock is set back.
uint64_t Device::clock() const {
    auto up = std::chrono::steady_clock::now() - start_;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(up).count());
}

std::vector<Device::Packet> Device::samples(uint64_t timestamp) const {
    return _makeSamples(timestamp, false);
}

std::vector<Device::Packet> Device::allSamples(uint64_t timestamp) const {
    return _makeSamples(timestamp, true);
}

// Walks entities_ under lock_ and yields one packet per element of each option's values. Options
// with no getter or zero width are skipped, and so are unsubscribed options unless all is set.
std::vector<Device::Packet> Device::_makeSamples(uint64_t timestamp, bool all) const {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<Packet> out;
    for (const auto& [entityKey, entity] : entities_) {
        const uint8_t command = entityKey.first, index = entityKey.second;
        for (const auto& [code, o] : entity.options) {
            if (!o.get || width(o.kind) == 0 || !(all || subscribed(command, code, index)))
                continue;
            for (size_t sub = 0; sub < o.values.size(); sub++)
                out.push_back(_samplePacket(command, code, index, o, sub, timestamp));
        }
    }
    return out;
}

// Expects lock_ held by the caller. It scans the whole set, because a wildcard entry cannot be
// found by key lookup.
bool Device::subscribed(uint8_t command, uint8_t option, uint8_t index) const {
    for (uint32_t s : subscriptions_)
        if (covers(s, command, option, index))
            return true;
    return false;
}

// Example: width 2, command 0x10, option 2, index 3, value 0x1234, no subindexes gives 0x10, 2,
// 0x43, 2, eight time stamp bytes, 0x12, 0x34, 0 — fifteen bytes.
Device::Packet Device::_samplePacket(uint8_t command, uint8_t code, uint8_t index, const Option& o,
                                     size_t sub, uint64_t timestamp) {
    const size_t w = width(o.kind);
    // Any width other than 1 or 2 is labelled type 3; the value below still takes w bytes.
    const uint8_t type = static_cast<uint8_t>(w == 1 ? 1 : w == 2 ? 2 : 3);
    Packet p{command, code, static_cast<uint8_t>(index | kStreamFlag)};
    if (o.subindexes) {
        p.push_back(static_cast<uint8_t>(type + 4));
        p.push_back(static_cast<uint8_t>(sub));
    } else {
        p.push_back(type);
    }
    // The time stamp goes most significant byte first, as does the value after it.
    for (int shift = 56; shift >= 0; shift -= 8)
        p.push_back(static_cast<uint8_t>(timestamp >> shift));
    for (size_t i = w; i-- > 0;)
        p.push_back(static_cast<uint8_t>(o.values[sub] >> (8 * i)));
    p.push_back(0);
    return p;
}

} // namespace vmod
