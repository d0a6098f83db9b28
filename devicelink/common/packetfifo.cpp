#include "packetfifo.h"

#include "aScope.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace {

// One queued entry. Ids grow by one per insertion, so the queue is always sorted by id; that is
// what lets AwaitFirst remember "seen up to here" across wake-ups while other threads take
// entries out of the middle.
class SerialPacket {
  public:
    SerialPacket(int64_t id, aOwnedPacket packet) : mId(id), mPacket(std::move(packet)) {}
    int64_t getId() const { return mId; }
    const aPacket* getPacket() const { return mPacket.get(); }
    aPacket* release() { return mPacket.release(); }

  private:
    int64_t mId;
    aOwnedPacket mPacket;
};

struct packetFifo {
    std::deque<SerialPacket> packets; // oldest first
    std::condition_variable notEmpty;
    std::mutex lock;    // guards everything below and `packets`
    bool valid = true;  // false once destroyed
    int64_t nextId = 0; // id of the next insertion
    // Counts Interrupt calls: a wait ends when it differs from the count at the wait's start.
    uint64_t interrupts = 0;

    // Id of the oldest entry, or the next id when empty.
    int64_t windowStart() const { return packets.empty() ? nextId : packets.front().getId(); }

    // First entry whose id is above `id`.
    std::deque<SerialPacket>::iterator firstAfter(int64_t id) {
        return std::partition_point(packets.begin(), packets.end(),
                                    [id](const SerialPacket& p) { return p.getId() <= id; });
    }

    // Shows the filter every entry after *lastSeen, moving *lastSeen past each; the first it
    // selects is taken out and returned. Entries at or below *lastSeen were rejected before and
    // are never shown again, however many entries other threads took out meanwhile. With the
    // lock held.
    aPacket* takeFirstAfter(int64_t* lastSeen, aPacketFilter filter, void* ref) {
        for (auto it = firstAfter(*lastSeen); it != packets.end(); ++it) {
            *lastSeen = it->getId();
            if (filter(it->getPacket(), ref))
                return steal(it);
        }
        return nullptr;
    }

    // Hands the entry's packet to the caller and erases the entry.
    aPacket* steal(std::deque<SerialPacket>::iterator position) {
        aPacket* packet = position->release();
        packets.erase(position);
        return packet;
    }
};
typedef std::shared_ptr<packetFifo> FifoRef;

// The process-wide dictionary. Built on first use, so a FIFO made during static initialisation
// elsewhere still finds it; never destroyed, so a FIFO released at exit does not outlive it.
struct Dictionary {
    std::mutex mutex; // held only to look up, insert or erase
    std::map<aPacketFifoID, FifoRef> fifos;
    aPacketFifoID sequentialId = 1; // next identifier to give out
};

Dictionary& sDictionary() {
    static Dictionary* dictionary = new Dictionary;
    return *dictionary;
}

FifoRef sLookup(aPacketFifoID identifier) {
    if (identifier == 0)
        return nullptr;
    Dictionary& d = sDictionary();
    std::lock_guard<std::mutex> guard(d.mutex);
    auto it = d.fifos.find(identifier);
    return it == d.fifos.end() ? nullptr : it->second;
}

std::chrono::steady_clock::time_point sDeadline(uint32_t timeoutMs) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
}

aPacket* const kNoPacket = nullptr;

// fn(fifo) on the FIFO `identifier`: `missing` when there is none, `failed` when memory runs
// out on the way (every public call returns rather than throws).
template <typename Result, typename Fn>
Result sWithFifo(aPacketFifoID identifier, Result missing, Result failed, Fn fn) {
    try {
        FifoRef fifo = sLookup(identifier);
        return fifo ? fn(*fifo) : missing;
    } catch (...) {
        return failed;
    }
}

// Waits until ready() holds, the FIFO is destroyed, its interrupt count is no longer `since`,
// or `deadline` passes; ready() is called under the lock, first before any wait.
template <typename Ready>
void sAwaitChange(packetFifo& fifo, std::unique_lock<std::mutex>& lock,
                  std::chrono::steady_clock::time_point deadline, uint64_t since, Ready ready) {
    fifo.notEmpty.wait_until(lock, deadline,
                             [&] { return ready() || !fifo.valid || fifo.interrupts != since; });
}

} // namespace

aPacketFifoID aPacketFifo_Create() {
    try {
        auto fifo = std::make_shared<packetFifo>();
        Dictionary& d = sDictionary();
        std::lock_guard<std::mutex> guard(d.mutex);
        aPacketFifoID id = d.sequentialId++;
        if (id == 0)
            id = d.sequentialId++;
        d.fifos.emplace(id, std::move(fifo));
        return id;
    } catch (...) {
        return 0;
    }
}

aErr aPacketFifo_Destroy(aPacketFifoID* identifier) {
    if (identifier == nullptr)
        return aErrParam;
    try {
        FifoRef fifo;
        {
            Dictionary& d = sDictionary();
            std::lock_guard<std::mutex> guard(d.mutex);
            auto it = d.fifos.find(*identifier);
            if (*identifier == 0 || it == d.fifos.end())
                return aErrNotFound;
            fifo = std::move(it->second);
            d.fifos.erase(it);
        }
        {
            std::lock_guard<std::mutex> guard(fifo->lock);
            fifo->packets.clear();
            fifo->valid = false;
        }
        fifo->notEmpty.notify_all();
        *identifier = 0;
        return aErrNone;
    } catch (...) {
        return aErrUnknown;
    }
}

size_t aPacketFifo_GetLength(aPacketFifoID identifier) {
    return sWithFifo(identifier, size_t(0), size_t(0), [](packetFifo& fifo) {
        std::lock_guard<std::mutex> guard(fifo.lock);
        return fifo.packets.size();
    });
}

aErr aPacketFifo_Put(aPacketFifoID identifier, const aPacket* packet) {
    return sWithFifo(identifier, aErrParam, aErrResource, [packet](packetFifo& fifo) {
        if (!aVALIDPACKET(packet))
            return aErrParam;
        aOwnedPacket copy(aPacket_Copy(packet));
        if (!copy)
            return aErrParam;
        {
            std::lock_guard<std::mutex> guard(fifo.lock);
            if (!fifo.valid)
                return aErrParam;
            fifo.packets.emplace_back(fifo.nextId, std::move(copy));
            ++fifo.nextId;
            if (fifo.packets.size() > aPACKETFIFO_CAPACITY) {
                fifo.packets.clear();
                return aErrNone;
            }
        }
        fifo.notEmpty.notify_all();
        return aErrNone;
    });
}

aPacket* aPacketFifo_Get(aPacketFifoID identifier) { return aPacketFifo_Await(identifier, 0); }

aPacket* aPacketFifo_Await(aPacketFifoID identifier, uint32_t timeoutMs) {
    return sWithFifo(identifier, kNoPacket, kNoPacket, [timeoutMs](packetFifo& fifo) -> aPacket* {
        auto deadline = sDeadline(timeoutMs);
        std::unique_lock<std::mutex> lock(fifo.lock);
        sAwaitChange(fifo, lock, deadline, fifo.interrupts, [&] { return !fifo.packets.empty(); });
        return fifo.packets.empty() ? nullptr : fifo.steal(fifo.packets.begin());
    });
}

bool aPacketFifo_AwaitNotEmpty(aPacketFifoID identifier, uint32_t timeoutMs) {
    return sWithFifo(identifier, false, false, [timeoutMs](packetFifo& fifo) {
        auto deadline = sDeadline(timeoutMs);
        std::unique_lock<std::mutex> lock(fifo.lock);
        sAwaitChange(fifo, lock, deadline, fifo.interrupts, [&] { return !fifo.packets.empty(); });
        return !fifo.packets.empty();
    });
}

aPacket* aPacketFifo_GetFirst(aPacketFifoID identifier, aPacketFilter filter, void* ref) {
    if (filter == nullptr)
        return nullptr;
    return sWithFifo(identifier, kNoPacket, kNoPacket, [filter, ref](packetFifo& fifo) -> aPacket* {
        std::lock_guard<std::mutex> guard(fifo.lock);
        for (auto it = fifo.packets.begin(); it != fifo.packets.end(); ++it)
            if (filter(it->getPacket(), ref))
                return fifo.steal(it);
        return nullptr;
    });
}

namespace {

// AwaitFirst, ending at an interrupt count other than *since (null: the count now).
aPacket* sAwaitFirst(aPacketFifoID identifier, aPacketFilter filter, void* ref, uint32_t timeoutMs,
                     const uint64_t* since) {
    if (filter == nullptr)
        return nullptr;
    return sWithFifo(identifier, kNoPacket, kNoPacket, [&](packetFifo& fifo) {
        auto deadline = sDeadline(timeoutMs);
        std::unique_lock<std::mutex> lock(fifo.lock);
        // Everything queued now is examined; after that only what arrives.
        int64_t lastSeen = fifo.windowStart() - 1;
        aPacket* found = nullptr;
        sAwaitChange(fifo, lock, deadline, since != nullptr ? *since : fifo.interrupts, [&] {
            found = fifo.takeFirstAfter(&lastSeen, filter, ref);
            return found != nullptr;
        });
        return found;
    });
}

} // namespace

aPacket* aPacketFifo_AwaitFirst(aPacketFifoID identifier, aPacketFilter filter, void* ref,
                                uint32_t timeoutMs) {
    return sAwaitFirst(identifier, filter, ref, timeoutMs, nullptr);
}

aPacket* aPacketFifo_AwaitFirstSince(aPacketFifoID identifier, aPacketFilter filter, void* ref,
                                     uint32_t timeoutMs, uint64_t interrupts) {
    return sAwaitFirst(identifier, filter, ref, timeoutMs, &interrupts);
}

uint64_t aPacketFifo_InterruptCount(aPacketFifoID identifier) {
    return sWithFifo(identifier, uint64_t(0), uint64_t(0), [](packetFifo& fifo) {
        std::lock_guard<std::mutex> guard(fifo.lock);
        return fifo.interrupts;
    });
}

aErr aPacketFifo_Interrupt(aPacketFifoID identifier) {
    return sWithFifo(identifier, aErrNotFound, aErrUnknown, [](packetFifo& fifo) {
        {
            std::lock_guard<std::mutex> guard(fifo.lock);
            ++fifo.interrupts;
        }
        fifo.notEmpty.notify_all();
        return aErrNone;
    });
}

aPacket* aPacketFifo_GetFirstAfter(aPacketFifoID identifier, aPacketFilter filter, void* ref,
                                   aPacketFifoCursor* cursor) {
    if (filter == nullptr || cursor == nullptr)
        return nullptr;
    return sWithFifo(identifier, kNoPacket, kNoPacket, [&](packetFifo& fifo) -> aPacket* {
        std::lock_guard<std::mutex> guard(fifo.lock);
        if (!cursor->placed) {
            cursor->lastSeen = fifo.windowStart() - 1;
            cursor->placed = true;
        }
        return fifo.valid ? fifo.takeFirstAfter(&cursor->lastSeen, filter, ref) : nullptr;
    });
}

size_t aPacketFifo_DrainPackets(aPacketFifoID identifier, aPacketFilter filter, void* ref) {
    if (filter == nullptr)
        return 0;
    return sWithFifo(identifier, size_t(0), size_t(0), [filter, ref](packetFifo& fifo) {
        std::lock_guard<std::mutex> guard(fifo.lock);
        const size_t before = fifo.packets.size();
        // In order, each entry once; the kept ones slide forward over the removed ones.
        auto out = fifo.packets.begin();
        for (auto it = fifo.packets.begin(); it != fifo.packets.end(); ++it) {
            if (filter(it->getPacket(), ref))
                continue;
            if (out != it)
                *out = std::move(*it);
            ++out;
        }
        fifo.packets.erase(out, fifo.packets.end());
        return before - fifo.packets.size();
    });
}
