// Link: stream keys, sample decoding, subscriptions (command 93), the stream filter on the
// engine's receive thread, the value cache and the callback thread.
#include "Link.h"

#include "LinkImpl.h"
#include "StreamRecords.h"
#include "aByteOrder.h"
#include "aDebugging.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace Olvarin {
namespace Korvel {

namespace {

constexpr uint8_t kStreamOn = 0x81;
constexpr uint8_t kStreamOff = 0x82;
constexpr uint8_t kStreamQuery = 0x41;
constexpr uint8_t kStreamQueryReply = 0x01;
constexpr auto kCallbackPause = std::chrono::milliseconds(1);

bool sHasWildcard(uint64_t key) {
    const StreamKey k = StreamKey_Unpack(key);
    return k.index == kStreamWildcard || k.option == kStreamWildcard ||
           k.command == kStreamWildcard || k.subindex == kStreamWildcard;
}

bool sMatches(uint8_t pattern, uint8_t value) {
    return pattern == kStreamWildcard || pattern == value;
}

// Whether `key` lies under `pattern`; 0xFF in the pattern matches anything.
bool sKeyMatches(uint64_t key, const StreamKey& pattern) {
    const StreamKey k = StreamKey_Unpack(key);
    return sMatches(pattern.module, k.module) && sMatches(pattern.command, k.command) &&
           sMatches(pattern.option, k.option) && sMatches(pattern.index, k.index) &&
           sMatches(pattern.subindex, k.subindex);
}

void sEraseMatching(Link::impl* m, uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
    const StreamKey pattern{module, command, option, index, kStreamWildcard};
    std::lock_guard<std::mutex> hold(m->streamLock);
    for (auto it = m->streamTable.begin(); it != m->streamTable.end();) {
        if (StreamKey_Unpack(it->first).module == module && sKeyMatches(it->first, pattern))
            it = m->streamTable.erase(it);
        else
            ++it;
    }
}

// Waits for the callback thread unless this is it: a callback that removes the last
// subscription lets its own thread finish by itself (it holds its run).
void sRetire(std::thread thread) {
    if (!thread.joinable())
        return;
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

void sCallbackLoop(std::shared_ptr<CallbackRun> run) {
    while (!run->stop.load()) {
        asyncPacket item; // each pop releases the packet of the item before
        while (!run->stop.load() && run->queue.pop(&item))
            item.callback(item.packet.get(), item.reference);
        std::this_thread::sleep_for(kCallbackPause);
    }
}

// With streamLock held: hands a copy of the packet to the entry's callback, if it has one.
void sQueueCallback(CallbackRun* run, const StreamEntry& entry, const aPacket* packet) {
    if (entry.callback == nullptr || run == nullptr)
        return;
    asyncPacket item;
    item.callback = entry.callback;
    item.reference = entry.reference;
    item.packet.reset(aPacket_Copy(packet));
    if (item.packet != nullptr)
        (void)run->queue.push(std::move(item)); // full: dropped, never queued without bound
}

// The key of wildcard combination `k` (1 to 15) of an exact key: bit 0 of k makes the index a
// wildcard, bit 1 the option, bit 2 the command, bit 3 the subindex.
uint64_t sWildcardKey(StreamKey key, int k) {
    if (k & 1)
        key.index = kStreamWildcard;
    if (k & 2)
        key.option = kStreamWildcard;
    if (k & 4)
        key.command = kStreamWildcard;
    if (k & 8)
        key.subindex = kStreamWildcard;
    return StreamKey_Pack(key);
}

// The Link objects that one engine link's stream filter serves. The engine has one user filter
// per link, while several Link objects may hold that link (connectThroughLinkModule): each gets
// the samples of its own subscriptions, whichever subscribed last.
struct FilterGroup {
    std::mutex lock; // members; taken by the filter on the receive thread
    std::vector<Link::impl*> members;
};

// Lock order: registry lock, the engine's user-filter lock, a group's lock, a Link's streamLock.
struct FilterRegistry {
    std::mutex lock; // groups; held while the engine's user filter is set or cleared
    std::map<aLinkRef, std::unique_ptr<FilterGroup>> groups;
};

// Made on first use, never destroyed: a filter may run until its engine link is gone.
FilterRegistry& sRegistry() {
    static FilterRegistry* registry = new FilterRegistry;
    return *registry;
}

uint8_t sGroupFilter(const aPacket* packet, void* reference);

// With the registry lock held: takes m out of the group of `link`; the last member out clears
// the engine's user filter and frees the group. A group whose filter could not be cleared (the
// engine link went away under a member, which holders never let happen) is kept, never freed
// under a receive thread that may still be in the filter.
void sLeaveLocked(FilterRegistry& registry, aLinkRef link, Link::impl* m) {
    auto found = registry.groups.find(link);
    if (found == registry.groups.end())
        return;
    FilterGroup* group = found->second.get();
    {
        std::lock_guard<std::mutex> hold(group->lock);
        group->members.erase(std::remove(group->members.begin(), group->members.end(), m),
                             group->members.end());
        if (!group->members.empty())
            return;
    }
    if (aLink_InstallUserPacketFilter(link, nullptr, nullptr) == aErrNone)
        registry.groups.erase(found);
}

// Makes m a member of the group of `link` and (re)installs the stream filter on the engine link:
// a reset engine link comes back without it. aErrMemory; the engine's error.
aErr sJoinGroup(aLinkRef link, Link::impl* m) {
    FilterRegistry& registry = sRegistry();
    std::lock_guard<std::mutex> hold(registry.lock);
    FilterGroup* group;
    try {
        std::unique_ptr<FilterGroup>& slot = registry.groups[link];
        if (!slot)
            slot = std::make_unique<FilterGroup>();
        group = slot.get();
        std::lock_guard<std::mutex> members(group->lock);
        if (std::find(group->members.begin(), group->members.end(), m) == group->members.end())
            group->members.push_back(m);
    } catch (...) {
        return aErrMemory;
    }
    aErr e = aLink_InstallUserPacketFilter(link, sGroupFilter, group);
    if (e != aErrNone)
        sLeaveLocked(registry, link, m);
    return e;
}

void sLeaveGroup(aLinkRef link, Link::impl* m) {
    FilterRegistry& registry = sRegistry();
    std::lock_guard<std::mutex> hold(registry.lock);
    sLeaveLocked(registry, link, m);
}

// After a reset of the engine link, which drops its user filter: puts the stream filter back for
// every Link object still subscribed on it, not only for the one that reset it.
void sReinstallGroup(aLinkRef link) {
    FilterRegistry& registry = sRegistry();
    std::lock_guard<std::mutex> hold(registry.lock);
    auto found = registry.groups.find(link);
    if (found == registry.groups.end())
        return;
    FilterGroup* group = found->second.get();
    {
        std::lock_guard<std::mutex> members(group->lock);
        if (group->members.empty())
            return;
    }
    (void)aLink_InstallUserPacketFilter(link, sGroupFilter, group);
}

// One Link's share of a sample packet (the reference is its record): its callbacks and its value
// cache. Called by sGroupFilter on the receive thread.
uint8_t sStreamFilter(const aPacket* packet, void* reference) {
    StreamSample sample;
    const bool decodes = StreamSample_Unpack(packet, &sample) == aErrNone;
    if (sample.type == Link::streamPacketNone)
        return 0;
    auto* m = static_cast<Link::impl*>(reference);
    const StreamKey exactKey{
        packet->address, sample.command, static_cast<uint8_t>(sample.option & ueiOPTION_MASK),
        static_cast<uint8_t>(sample.index & ueiSPECIFIER_INDEX_MASK), sample.subindex};
    const uint64_t exact = StreamKey_Pack(exactKey);
    try {
        std::lock_guard<std::mutex> hold(m->streamLock);
        CallbackRun* run = m->callbacks.get();
        auto found = m->streamTable.find(exact);
        const bool exactFound = found != m->streamTable.end();
        if (exactFound) {
            sQueueCallback(run, found->second, packet);
            if (decodes) {
                found->second.value = sample.value;
                found->second.fresh = true;
            }
        }
        bool wildcardMatched = false;
        for (int k = 1; k < 16; ++k) {
            auto w = m->streamTable.find(sWildcardKey(exactKey, k));
            if (w != m->streamTable.end()) {
                wildcardMatched = true;
                sQueueCallback(run, w->second, packet);
            }
        }
        if (!exactFound && wildcardMatched && decodes) {
            StreamEntry entry;
            entry.key = exact;
            entry.fresh = true;
            entry.value = sample.value;
            m->streamTable.emplace(exact, entry);
        }
    } catch (...) {
        // Out of memory for a new value entry: the sample is still taken off the normal path.
    }
    return 1;
}

// The engine's user filter while subscriptions exist: runs on the receive thread and shows every
// packet to each Link of the group. Stream packets never reach the inbound FIFO then.
uint8_t sGroupFilter(const aPacket* packet, void* reference) {
    auto* group = static_cast<FilterGroup*>(reference);
    std::lock_guard<std::mutex> hold(group->lock);
    uint8_t consumed = 0;
    for (Link::impl* m : group->members)
        consumed |= sStreamFilter(packet, m);
    return consumed;
}

aErr sTellModule(Link& link, uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                 bool enable) {
    uei request{};
    request.module = module;
    request.command = cmdSTREAM;
    request.option = enable ? kStreamOn : kStreamOff;
    request.specifier = ueiSPECIFIER_REQUEST;
    request.type = ueiTypeInt;
    // The low 32 bits of the key are the request's bytes module, command, option, index.
    request.v.intVal = static_cast<uint32_t>(StreamKey_Pack({module, command, option, index, 0}));
    aErr e = link.sendUEI(request);
    if (e != aErrNone)
        return e;
    uei reply{};
    e = link.receiveUEI(module, cmdSTREAM, static_cast<uint8_t>(request.option | ueiOPTION_GET), 0,
                        &reply);
    if (e != aErrNone)
        return e;
    return (reply.specifier & ueiSPECIFIER_ERROR) ? static_cast<aErr>(reply.v.byteVal) : aErrNone;
}

} // namespace

// ---- Filter and callback thread ------------------------------------------------------------

aErr Link::impl::installFilterLocked() {
    const aLinkRef id = linkID;
    if (id == 0 || closing > 0)
        return aErrConnection;
    if (!callbackThread.joinable()) {
        std::shared_ptr<CallbackRun> run;
        try {
            run = std::make_shared<CallbackRun>();
            if (!run->queue.valid())
                return aErrMemory;
            callbackThread = std::thread(sCallbackLoop, run);
        } catch (...) {
            return aErrResource;
        }
        std::lock_guard<std::mutex> hold(streamLock);
        callbacks = run;
    }
    // Installed again every time: the engine link may have been reset since, and no flag of
    // this Link would know.
    if (filterLink != 0 && filterLink != id)
        sLeaveGroup(filterLink, this);
    filterLink = 0;
    aErr e = sJoinGroup(id, this);
    if (e != aErrNone)
        return e;
    filterLink = id;
    aTRACE(aDEBUG_LINK, "link object \"%s\": stream filter on", name.c_str());
    return aErrNone;
}

std::thread Link::impl::removeFilterLocked() {
    if (filterLink != 0)
        sLeaveGroup(filterLink, this);
    filterLink = 0;
    std::shared_ptr<CallbackRun> run;
    {
        std::lock_guard<std::mutex> hold(streamLock);
        streamTable.clear();
        run = std::move(callbacks);
    }
    if (run)
        run->stop = true;
    return std::move(callbackThread);
}

aErr Link::impl::updateFilterLocked(std::thread* retired) {
    bool empty;
    {
        std::lock_guard<std::mutex> hold(streamLock);
        empty = streamTable.empty();
    }
    if (!empty)
        return installFilterLocked();
    *retired = removeFilterLocked();
    return aErrNone;
}

void Link::impl::removeStreamFilter() {
    std::thread retired;
    {
        std::lock_guard<std::mutex> control(controlLock);
        retired = removeFilterLocked();
    }
    sRetire(std::move(retired));
}

void Link::impl::closeStreams() {
    std::vector<uint64_t> subscriptions;
    {
        std::lock_guard<std::mutex> control(controlLock);
        ++closing;
        std::lock_guard<std::mutex> hold(streamLock);
        for (const auto& [key, entry] : streamTable) {
            if (sHasWildcard(key))
                subscriptions.push_back(key);
        }
    }
    if (owner->isConnected()) {
        for (uint64_t key : subscriptions) {
            const StreamKey k = StreamKey_Unpack(key);
            (void)sTellModule(*owner, k.module, k.command, k.option, k.index, false);
        }
    }
    removeStreamFilter();
}

void Link::impl::reopenStreams() {
    std::lock_guard<std::mutex> control(controlLock);
    --closing;
}

void Link::impl::restoreStreamFilter() {
    const aLinkRef id = linkID;
    if (id != 0)
        sReinstallGroup(id);
    std::thread retired;
    {
        std::lock_guard<std::mutex> control(controlLock);
        if (closing == 0)
            (void)updateFilterLocked(&retired);
    }
    sRetire(std::move(retired));
}

// ---- Subscriptions -------------------------------------------------------------------------

aErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                  bool enable, streamCallback callback, void* reference) {
    if (aErr e = checkRecord(mImpl))
        return e;
    if (module % 2 != 0 || module == kStreamWildcard)
        return aErrParam;
    impl* m = mImpl;
    std::thread retired;
    aErr e = aErrNone;
    {
        std::lock_guard<std::mutex> control(m->controlLock);
        if (enable && m->closing > 0)
            return aErrConnection; // the unsubscribes of a disconnect are going out
        const uint64_t key = createStreamKey(module, command, option, index, kStreamWildcard);
        if (enable) {
            try {
                std::lock_guard<std::mutex> hold(m->streamLock);
                StreamEntry& entry = m->streamTable[key];
                entry.key = key;
                entry.callback = callback;
                entry.reference = reference;
            } catch (...) {
                return aErrMemory;
            }
        } else {
            sEraseMatching(m, module, command, option, index);
        }
        e = m->updateFilterLocked(&retired);
        if (e == aErrNone)
            e = sTellModule(*this, module, command, option, index, enable);
        if (e != aErrNone) {
            sEraseMatching(m, module, command, option, index);
            std::thread more;
            (void)m->updateFilterLocked(&more);
            if (more.joinable())
                retired = std::move(more);
        }
    }
    sRetire(std::move(retired));
    return e;
}

aErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                        bool enable) {
    return registerStreamCallback(module, command, option, index, enable, nullptr, nullptr);
}

aErr Link::isLinkStreaming(uint8_t module, uint8_t* flag) {
    if (flag == nullptr)
        return aErrParam;
    *flag = 0;
    if (aErr e = checkRecord(mImpl))
        return e;
    uei request{};
    request.module = module;
    request.command = cmdSTREAM;
    request.option = kStreamQuery;
    request.specifier = ueiSPECIFIER_REQUEST;
    request.type = ueiTypeVoid;
    aErr e = sendUEI(request);
    if (e != aErrNone)
        return e;
    uei reply{};
    e = receiveUEI(module, cmdSTREAM, kStreamQueryReply, 0, &reply);
    if (e != aErrNone)
        return e;
    if (reply.specifier & ueiSPECIFIER_ERROR)
        return static_cast<aErr>(reply.v.byteVal);
    if (reply.type != ueiTypeByte)
        return aErrUnknown;
    *flag = reply.v.byteVal;
    return aErrNone;
}

aErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                          uint8_t subindex, uint32_t* value) {
    if (value == nullptr)
        return aErrParam;
    *value = 0;
    if (aErr e = checkRecord(mImpl))
        return e;
    const uint64_t key = createStreamKey(module, command, option, index, subindex);
    if (sHasWildcard(key))
        return aErrNotFound; // subscriptions hold no value
    std::lock_guard<std::mutex> hold(mImpl->streamLock);
    auto found = mImpl->streamTable.find(key);
    if (found == mImpl->streamTable.end())
        return aErrNotFound;
    *value = found->second.value;
    if (!found->second.fresh)
        return aErrStreamStale;
    found->second.fresh = false;
    return aErrNone;
}

aErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                           uint8_t subindex, StreamStatusEntry* entries, size_t capacity,
                           size_t* count) {
    if (count != nullptr)
        *count = 0;
    if (aErr e = checkRecord(mImpl))
        return e;
    if (!isConnected())
        return aErrConnection;
    if (entries == nullptr || count == nullptr || capacity == 0)
        return aErrParam;
    size_t stored = 0;
    bool more = false;
    std::lock_guard<std::mutex> hold(mImpl->streamLock);
    for (const auto& [key, entry] : mImpl->streamTable) {
        if (sHasWildcard(key) || !sKeyMatches(key, {module, command, option, index, subindex}))
            continue;
        if (stored == capacity) {
            more = true;
            break;
        }
        entries[stored].key = key;
        entries[stored].value = entry.value;
        ++stored;
    }
    *count = stored;
    return more ? aErrSize : aErrNone;
}

// ---- Keys and samples ----------------------------------------------------------------------

uint64_t Link::createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                               uint8_t subindex) {
    return StreamKey_Pack({module, command, option, index, subindex});
}

uint8_t Link::getStreamKeyElement(uint64_t key, int element) {
    const StreamKey k = StreamKey_Unpack(key);
    switch (element) {
    case streamKeyModule:
        return k.module;
    case streamKeyCommand:
        return k.command;
    case streamKeyOption:
        return k.option;
    case streamKeyIndex:
        return k.index;
    case streamKeySubindex:
        return k.subindex;
    default:
        return 0;
    }
}

bool Link::isStreamPacket(const aPacket* packet) { return aUEI_isStreamPacket(packet); }

bool Link::getStreamPacketType(const aPacket* packet, STREAM_PACKET* type) {
    StreamSample sample;
    (void)StreamSample_Unpack(packet, &sample);
    if (type != nullptr)
        *type = sample.type;
    return sample.type != streamPacketNone;
}

bool Link::isSubindexType(STREAM_PACKET type) { return StreamSample_HasSubindex(type); }

bool Link::isStreamSample(const aPacket* packet) {
    StreamSample sample;
    return StreamSample_Unpack(packet, &sample) == aErrNone;
}

aErr Link::getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value,
                           uint8_t* subindex) {
    if (timestamp != nullptr)
        *timestamp = 0;
    if (value != nullptr)
        *value = 0;
    if (subindex != nullptr)
        *subindex = 0;
    StreamSample sample;
    aErr e = StreamSample_Unpack(packet, &sample);
    if (e != aErrNone)
        return e;
    if (timestamp != nullptr)
        *timestamp = sample.timestamp;
    if (value != nullptr)
        *value = sample.value;
    if (subindex != nullptr)
        *subindex = sample.subindex;
    return aErrNone;
}

void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low) {
    if (high != nullptr)
        *high = static_cast<uint32_t>(timestamp >> 32);
    if (low != nullptr)
        *low = static_cast<uint32_t>(timestamp);
}

// ---- Sample records ------------------------------------------------------------------------

aErr StreamSample_Unpack(const aPacket* packet, StreamSample* sample) {
    if (sample == nullptr)
        return aErrParam;
    *sample = StreamSample{};
    if (!aUEI_isStreamPacket(packet))
        return aErrPacket;
    const uint8_t* data = packet->data;
    const uint8_t type = data[kSampleTypeAt];
    if (data[packet->dataSize - 1] != 0)
        sample->type = Link::streamPacketBytes; // a sequence number or the continue bit
    else if (type >= Link::streamPacketByte && type <= Link::streamPacketSubindexInt)
        sample->type = static_cast<Link::STREAM_PACKET>(type);
    else
        return aErrPacket;
    sample->command = data[kSampleCommandAt];
    sample->option = data[kSampleOptionAt];
    sample->index = data[kSampleIndexAt];
    if (StreamSample_HasSubindex(sample->type))
        sample->subindex = data[kSampleSubindexAt]; // a stream packet has more than 4 data bytes
    if (sample->type == Link::streamPacketBytes)
        return aErrSize;
    if (packet->dataSize != StreamSample_Length(sample->type))
        return aErrPacket;
    sample->timestamp = aByteOrder_GetBE64(data + StreamSample_StampAt(sample->type));
    const uint8_t* value = data + StreamSample_ValueAt(sample->type);
    switch (StreamSample_ValueSize(sample->type)) {
    case 1:
        sample->value = value[0];
        break;
    case 2:
        sample->value = aByteOrder_GetBE16(value);
        break;
    default:
        sample->value = aByteOrder_GetBE32(value);
        break;
    }
    return aErrNone;
}

aErr StreamSample_Pack(const StreamSample* sample, uint8_t* data, size_t capacity, size_t* length) {
    if (length != nullptr)
        *length = 0;
    if (sample == nullptr || data == nullptr || length == nullptr)
        return aErrParam;
    const size_t total = StreamSample_Length(sample->type);
    if (total == 0 || capacity < total)
        return aErrParam;
    data[kSampleCommandAt] = sample->command;
    data[kSampleOptionAt] = sample->option;
    data[kSampleIndexAt] = sample->index;
    data[kSampleTypeAt] = static_cast<uint8_t>(sample->type);
    if (StreamSample_HasSubindex(sample->type))
        data[kSampleSubindexAt] = sample->subindex;
    aByteOrder_PutBE64(data + StreamSample_StampAt(sample->type), sample->timestamp);
    uint8_t* value = data + StreamSample_ValueAt(sample->type);
    switch (StreamSample_ValueSize(sample->type)) {
    case 1:
        value[0] = static_cast<uint8_t>(sample->value);
        break;
    case 2:
        aByteOrder_PutBE16(value, static_cast<uint16_t>(sample->value));
        break;
    default:
        aByteOrder_PutBE32(value, sample->value);
        break;
    }
    data[total - kSampleSequenceSize] = 0;
    *length = total;
    return aErrNone;
}

} // namespace Korvel
} // namespace Olvarin
