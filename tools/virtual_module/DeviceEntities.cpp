// Device: the UEI entities (system entity and analog entities) and their request forms.
//
// Requests: command, option | get (0x40) or set (0x80), index | 0x20, then nothing, a subindex,
// a value, or subindex and value; byte strings: up to 24 bytes and a sequence byte per packet.
// Replies: command, the bare option (get) or option | 0xC0 (set), the bare index, the value;
// errors: command, that option byte, index | 0x80, the error code.
#include "Device.h"

#include <algorithm>

namespace vmod {

namespace {

// A request must set exactly one of these two bits in its option byte; _answerUEI rejects a byte
// with both or neither as InvalidOption.
constexpr uint8_t kGet = 0x40;
constexpr uint8_t kSet = 0x80;
// A set reply carries the option code with 0xC0 added, so a set of option 2 is answered as 0xC2,
// while a get reply carries the bare code.
constexpr uint8_t kSetReply = 0xC0;
constexpr uint8_t kErrorFlag = 0x80;
// The masks limit entity indexes to 0 through 31 and option codes to 0 through 63; the top bits of
// the option byte hold the get and set flags.
constexpr uint8_t kIndexMask = 0x1F;
constexpr uint8_t kOptionMask = 0x3F;
// The last byte of each byte-string packet holds the sequence number in its low seven bits, with
// this bit set on every packet but the last.
constexpr uint8_t kMore = 0x80;
constexpr size_t kChunk = 24;
constexpr uint8_t kResetOption = 11; // system entity: reset the module

// Writes the low width bytes of v, most significant first: v = 0x1388 with width 2 gives 0x13,
// 0x88. A width of 0, as for Call and Bytes options, writes nothing.
void putValue(std::vector<uint8_t>& p, uint32_t v, size_t width) {
    for (size_t i = width; i-- > 0;)
        p.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads width bytes, most significant first, so {0x00, 0x01, 0x00, 0x00} gives 0x10000. The caller
// must make sure that width bytes are present.
uint32_t getValue(const uint8_t* bytes, size_t width) {
    uint32_t v = 0;
    for (size_t i = 0; i < width; i++)
        v = (v << 8) | bytes[i];
    return v;
}

// Keeps the two's-complement bits, so -23000 is stored as 0xFFFFA628 and goes out as FF FF A6 28.
uint32_t signedValue(int32_t v) { return static_cast<uint32_t>(v); }

} // namespace

// Call and Bytes options get no values. Other options get one value per subindex, or a single
// value when subindexes is 0; with 4 subindexes and value 1 the vector is {1, 1, 1, 1}. The copy
// in defaults is what restoreDefaults puts back.
Device::Option Device::makeOption(Kind kind, bool get, bool set, uint32_t value,
                                  uint8_t subindexes) {
    Option o;
    o.kind = kind;
    o.get = get;
    o.set = set;
    o.subindexes = subindexes;
    if (kind != Kind::Call && kind != Kind::Bytes)
        o.values.assign(subindexes ? subindexes : 1, value);
    o.defaults = o.values;
    return o;
}

// Call and Bytes options have no fixed width and return 0.
size_t Device::width(Kind kind) {
    switch (kind) {
    case Kind::U8:
        return 1;
    case Kind::U16:
        return 2;
    case Kind::U32:
        return 4;
    default:
        return 0;
    }
}

// The system entity is kept under index 0 of kSystemCommand. The analog entities take indexes 0 to
// analogEntities - 1 under kAnalogCommand.
void Device::_build() {
    Entity sys;
    _addAddressesAndReadings(sys.options);
    _addNamesAndVersions(sys.options);
    entities_[{kSystemCommand, 0}] = sys;
    for (uint8_t i = 0; i < config_.analogEntities; i++)
        entities_[{kAnalogCommand, i}] = _analogEntity(i);
}

// System options 1 to 30: the module's address and route, its heartbeat and the readings.
void Device::_addAddressesAndReadings(std::map<uint8_t, Option>& o) const {
    // These flags are passed to makeOption in get, set order, so (G, no) makes an option read-only
    // and (no, S) makes it set-only.
    const bool G = true, S = true, no = false;
    // A router of 0 in the configuration falls back to the module's own address.
    const uint8_t router = config_.router ? config_.router : config_.address;
    o[1] = makeOption(Kind::U8, G, no, config_.address);
    o[2] = makeOption(Kind::U8, G, S, router);
    o[3] = makeOption(Kind::U8, G, S, 10); // heartbeat interval, 100 ms units
    o[4] = makeOption(Kind::U8, G, S, 0);
    o[6] = makeOption(Kind::U8, G, S, 0);
    o[7] = makeOption(Kind::U32, G, no, config_.version);
    o[8] = makeOption(Kind::U8, G, no, config_.model);
    o[9] = makeOption(Kind::U32, G, no, config_.serialNumber);
    // Call options carry no value. A set on one runs _answerCall.
    o[10] = makeOption(Kind::Call, no, S);
    o[11] = makeOption(Kind::Call, no, S);
    o[12] = makeOption(Kind::U32, G, no, 5021000); // microvolts
    o[13] = makeOption(Kind::U8, G, no, 0);
    o[14] = makeOption(Kind::U8, G, no, config_.address);
    o[15] = makeOption(Kind::U8, G, S, 0);
    o[16] = makeOption(Kind::U8, G, no, router);
    o[20] = makeOption(Kind::U8, no, S, 0);                      // route to me
    o[21] = makeOption(Kind::U32, G, no, 182000);                // microamperes
    // The stored 0 is never read as it stands, because refresh overwrites it on every get.
    o[22] = makeOption(Kind::U32, G, no, 0);                     // uptime, seconds (computed)
    o[23] = makeOption(Kind::U32, G, no, signedValue(48250000)); // micro-degrees Celsius
    o[24] = makeOption(Kind::Call, no, S);
    o[25] = makeOption(Kind::U32, G, no, signedValue(12004000));
    o[26] = makeOption(Kind::U32, G, no, signedValue(-23000));
    o[27] = makeOption(Kind::U32, G, no, signedValue(31500000));
    o[28] = makeOption(Kind::U32, G, no, signedValue(-4750000));
    o[29] = makeOption(Kind::U8, G, no, 1);
    o[30] = makeOption(Kind::U8, G, S, 0);
}

// System options 31 to 43: the byte strings (31, the name 32), the identifier words (39, only
// where configured), the hardware version and the build.
void Device::_addNamesAndVersions(std::map<uint8_t, Option>& o) const {
    const bool G = true, S = true, no = false;
    // A Bytes option keeps its content in bytes rather than values, and maxBytes caps what
    // _answerSetBytes will accept.
    o[31] = makeOption(Kind::Bytes, G, S);
    o[31].maxBytes = 64;
    o[31].bytes = o[31].defaultBytes = {0x01, 0x00, 0x00, 0x00, 0x10, 0x27, 0x00, 0x00};
    o[32] = makeOption(Kind::Bytes, G, S);
    o[32].maxBytes = 64;
    o[32].bytes = o[32].defaultBytes =
        std::vector<uint8_t>(config_.name.begin(), config_.name.end());
    o[33] = makeOption(Kind::U32, G, no, 15000000);
    o[34] = makeOption(Kind::U32, G, S, 20000000);
    o[35] = makeOption(Kind::U32, G, no, 0);
    o[36] = makeOption(Kind::Call, no, S);
    o[37] = makeOption(Kind::Call, no, S);
    o[38] = makeOption(Kind::U8, G, S, 0);
    // Option 39 exists only when an identifier is configured. It has one subindex per word, up to
    // 32, so its gets take subindexes 0 to words - 1.
    if (!config_.identifier.empty()) {
        const size_t words = std::min<size_t>(config_.identifier.size(), 32);
        o[39] = makeOption(Kind::U32, G, no, 0, static_cast<uint8_t>(words));
        std::copy_n(config_.identifier.begin(), words, o[39].values.begin());
        // makeOption took its snapshot of the defaults while the values were still zeros, so the
        // snapshot is taken again after the copy.
        o[39].defaults = o[39].values;
    }
    o[40] = makeOption(Kind::U32, G, no, config_.hardwareVersion);
    o[41] = makeOption(Kind::U32, G, no, 0);
    o[42] = makeOption(Kind::U8, G, S, 255);
    o[43] = makeOption(Kind::U32, G, no, config_.build);
}

// Gain, Offset and Calibration hold one value per channel. Reading depends on the entity index, so
// entity 2 reads 3000.
Device::Entity Device::_analogEntity(uint8_t i) {
    const bool G = true, S = true, no = false;
    Entity a;
    a.group = 1;
    a.subclasses = analog::Channels;
    a.options[analog::Mode] = makeOption(Kind::U8, G, S, 1);
    a.options[analog::Range] = makeOption(Kind::U16, G, S, 5000);
    a.options[analog::Reading] = makeOption(Kind::U32, G, no, 1000u * (i + 1));
    a.options[analog::Gain] = makeOption(Kind::U8, G, S, 1, analog::Channels);
    a.options[analog::Offset] = makeOption(Kind::U16, G, S, 0, analog::Channels);
    a.options[analog::Calibration] = makeOption(Kind::U32, G, S, 0x10000, analog::Channels);
    a.options[analog::Zero] = makeOption(Kind::Call, no, S);
    return a;
}

// Resets every option's values and bytes and drops any byte-string upload in progress. After this,
// the next upload must start again at sequence 0.
void Device::restoreDefaults(Entity& entity) {
    for (auto& [code, o] : entity.options) {
        o.values = o.defaults;
        o.bytes = o.defaultBytes;
        o.receiving = false;
    }
}

// System option 22 is the only live value: the seconds since start_, worked out again on each get
// and truncated to 32 bits.
void Device::refresh(uint8_t command, uint8_t option, Option& o) {
    if (command == kSystemCommand && option == 22) {
        auto up = std::chrono::steady_clock::now() - start_;
        o.values[0] =
            static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count());
    }
}

// The hook runs from _answerCall while lock_ is held. It therefore must not call Device methods
// that take lock_, because std::mutex is not recursive.
void Device::setResetHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> hold(lock_);
    resetHook_ = std::move(hook);
}

// Option 36 resets only the entity it is given, which is always the system entity because this
// runs only for the system command. Option 37 resets every entity.
void Device::systemSideEffects(uint8_t option, Entity& entity) {
    if (option == 36) {
        restoreDefaults(entity);
    } else if (option == 37) {
        for (auto& [key, e] : entities_)
            restoreDefaults(e);
    }
}

// A packet shorter than 3 bytes gets no reply at all.
void Device::_handleUEI(const Packet& r, std::vector<Packet>& replies) {
    if (r.size() < 3)
        return; // not a request this module can answer in kind
    std::lock_guard<std::mutex> hold(lock_);
    UeiRequest q;
    q.command = r[0];
    q.optionByte = r[1];
    q.code = r[1] & kOptionMask;
    q.index = r[2] & kIndexMask;
    q.get = q.optionByte & kGet;
    q.set = q.optionByte & kSet;
    // Only a set-only request is answered with the code plus 0xC0. A get, such as option byte
    // 0x45, is answered with the bare code 0x05.
    q.replyOption = q.set && !q.get ? static_cast<uint8_t>(q.code | kSetReply) : q.code;
    // payload points into r, so it is only valid for the length of this call.
    q.payload = r.data() + 3;
    q.n = r.size() - 3;
    const uint8_t e = _answerUEI(q, replies);
    // When both flags or neither are set, the error echoes the raw option byte. Otherwise it uses
    // replyOption. The index byte has bit 7 set, so index 0 gives 0x80.
    if (e != 0)
        replies.push_back({q.command, q.get == q.set ? q.optionByte : q.replyOption,
                           static_cast<uint8_t>(q.index | kErrorFlag), e});
}

// The checks run in this order: direction flags, entity, option, injected failure, permitted
// direction, and then dispatch on the kind. A nonzero failure() result is returned before the
// permission check.
uint8_t Device::_answerUEI(const UeiRequest& q, std::vector<Packet>& replies) {
    if (q.get == q.set)
        return err::InvalidOption;
    auto entity = entities_.find({q.command, q.index});
    if (entity == entities_.end()) {
        // An unknown index of a known command, such as analog index 5 with two analog entities,
        // gives IndexRange. An unknown command gives InvalidEntity.
        bool classExists = false;
        for (const auto& [key, e] : entities_)
            classExists = classExists || key.first == q.command;
        return classExists ? err::IndexRange : err::InvalidEntity;
    }
    auto found = entity->second.options.find(q.code);
    if (found == entity->second.options.end())
        return err::InvalidOption;
    if (uint8_t f = failure(q.command, q.code))
        return f;
    Option& o = found->second;
    if (q.get ? !o.get : !o.set)
        return err::InvalidOption;
    if (q.get)
        return o.kind == Kind::Bytes ? _answerGetBytes(q, o, replies)
                                     : _answerGetValue(q, o, replies);
    switch (o.kind) {
    case Kind::Call:
        return _answerCall(q, entity->second, o, replies);
    case Kind::Bytes:
        return _answerSetBytes(q, o, replies);
    default:
        return _answerSetValue(q, o, replies);
    }
}

// A byte string goes out in pieces of kChunk, each with its sequence number and the "more"
// flag on all but the last.
uint8_t Device::_answerGetBytes(const UeiRequest& q, const Option& o,
                                std::vector<Packet>& replies) {
    // A get of a byte string takes no payload.
    if (q.n != 0)
        return err::Size;
    size_t done = 0;
    uint8_t sequence = 0;
    // Using do-while means an empty string still sends one packet, holding only sequence byte
    // 0x00. A 50-byte string goes out as 24 bytes with 0x80, 24 bytes with 0x81, then 2 bytes with
    // 0x02.
    do {
        size_t take = std::min(kChunk, o.bytes.size() - done);
        Packet p{q.command, q.code, q.index};
        p.insert(p.end(), o.bytes.begin() + done, o.bytes.begin() + done + take);
        done += take;
        p.push_back(
            static_cast<uint8_t>((sequence++ & 0x7F) | (done < o.bytes.size() ? kMore : 0)));
        replies.push_back(p);
    } while (done < o.bytes.size());
    return 0;
}

uint8_t Device::_answerGetValue(const UeiRequest& q, Option& o, std::vector<Packet>& replies) {
    uint8_t sub = 0;
    // With no payload the request reads subindex 0. A single payload byte is taken as a subindex,
    // but only for options that have subindexes.
    if (q.n == 1) {
        if (o.subindexes == 0)
            return err::Param;
        sub = q.payload[0];
    } else if (q.n != 0) {
        return err::Size;
    }
    // values holds subindexes entries, or 1 entry when there are none, so any subindex at or
    // beyond that count is out of range.
    if (sub >= o.values.size())
        return err::IndexRange;
    refresh(q.command, q.code, o);
    Packet p{q.command, q.code, q.index};
    putValue(p, o.values[sub], width(o.kind));
    replies.push_back(p);
    return 0;
}

uint8_t Device::_answerCall(const UeiRequest& q, Entity& entity, Option& o,
                            std::vector<Packet>& replies) {
    if (q.n != 0)
        return err::Size;
    // The call count goes up before any side effects run. The acknowledgement is queued before the
    // reset hook runs, so it is in replies even when the hook resets the module.
    o.calls++;
    if (q.command == kSystemCommand)
        systemSideEffects(q.code, entity);
    replies.push_back({q.command, q.replyOption, q.index});
    if (q.command == kSystemCommand && q.code == kResetOption && resetHook_)
        resetHook_();
    return 0;
}

// A byte string comes in pieces numbered from 0, the last without the "more" flag; one reply,
// after the last.
uint8_t Device::_answerSetBytes(const UeiRequest& q, Option& o, std::vector<Packet>& replies) {
    // Every piece must carry at least its sequence byte.
    if (q.n == 0)
        return err::Size;
    const uint8_t seqByte = q.payload[q.n - 1];
    const uint8_t sequence = seqByte & 0x7F;
    // A piece with sequence 0 always starts a new upload and throws away any partial one.
    if (sequence == 0) {
        o.incoming.clear();
        o.receiving = true;
        o.nextSequence = 0;
    }
    // A piece that arrives out of order, or with no upload open, aborts the upload. The sender
    // must then start again from sequence 0.
    if (!o.receiving || sequence != o.nextSequence) {
        o.receiving = false;
        return err::Packet;
    }
    o.incoming.insert(o.incoming.end(), q.payload, q.payload + q.n - 1);
    o.nextSequence = static_cast<uint8_t>((o.nextSequence + 1) & 0x7F);
    // With maxBytes 64, the third full 24-byte piece brings the total to 72 and aborts the upload
    // with Size.
    if (o.incoming.size() > o.maxBytes) {
        o.receiving = false;
        return err::Size;
    }
    // Pieces before the last one are accepted without any reply.
    if (seqByte & kMore)
        return 0;
    o.receiving = false;
    // bytes is replaced only after the final piece arrives, so an aborted upload leaves the old
    // string in place.
    o.bytes = o.incoming;
    replies.push_back({q.command, q.replyOption, q.index});
    return 0;
}

uint8_t Device::_answerSetValue(const UeiRequest& q, Option& o, std::vector<Packet>& replies) {
    const size_t w = width(o.kind);
    const uint8_t* payload = q.payload;
    uint8_t sub = 0;
    // The payload is either exactly the value's width, or a subindex followed by the value for
    // options that have subindexes. For Gain, {2, 5} sets channel 2 to 5 and {5} sets subindex 0.
    if (o.subindexes && q.n == 1 + w) {
        sub = payload[0];
        payload++;
    } else if (q.n != w) {
        return err::Size;
    }
    if (sub >= o.values.size())
        return err::IndexRange;
    o.values[sub] = getValue(payload, w);
    Packet ok{q.command, q.replyOption, q.index};
    // The reply echoes the stored value without the subindex.
    putValue(ok, o.values[sub], w);
    replies.push_back(ok);
    return 0;
}

} // namespace vmod
