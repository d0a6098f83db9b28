/*
 * Keeps a per-link ring of packet records and turns records into text lines. Each record is a
 * direction byte, a length byte and that many bytes, written at tail and read from head with
 * wraparound. Put drops the oldest records to make room for a new one. The aLinkPacketLog_
 * functions reach the ring through an atomic pointer and take the log's aMutex around every Put
 * and Get, while the setup mutex orders Enable, Release and SetLogSize against each other.
 */
#include "aPacketDebug.h"

#include "aScope.h"
#include "aTime.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Records lie end to end and may wrap past the end of buffer; head == tail means empty, so Put
// always leaves at least one byte free and a full ring never looks empty.
struct aPacketLog {
    uint16_t check;
    uint8_t* buffer;
    uint32_t size;
    uint32_t head; // oldest record
    uint32_t tail; // one past the newest record
};

namespace {

constexpr uint16_t kCheck = 0xD1A6;

bool aVALIDPACKETLOG(const aPacketLog* ring) { return ring && ring->check == kCheck; }

// Bytes in use, wrap included: size 16, head 12, tail 3 gives (3 + 16 - 12) % 16 = 7.
uint32_t sUsed(const aPacketLog* ring) {
    return (ring->tail + ring->size - ring->head) % ring->size;
}

void sStore(aPacketLog* ring, uint8_t byte) {
    ring->buffer[ring->tail] = byte;
    ring->tail = (ring->tail + 1) % ring->size;
}

// Skips the record at head by its length byte; its only caller runs it on a ring that is not
// empty.
void sDropOldest(aPacketLog* ring) {
    uint32_t length = ring->buffer[(ring->head + 1) % ring->size];
    ring->head = (ring->head + 2 + length) % ring->size;
}

// Runs fn on the ring under the log lock; aErrNotReady without a ring.
template <typename Fn> aErr sUnderLock(aLinkPacketLog* log, Fn fn) {
    // A null log gives aErrParam and a lock that cannot be taken gives aErrResource; otherwise
    // fn's own result comes back.
    if (!log)
        return aErrParam;
    aPacketLog* ring = log->packetLog.load(std::memory_order_acquire);
    if (!ring)
        return aErrNotReady;
    aMutexHold hold(log->logLock);
    if (!hold.held())
        return aErrResource;
    return fn(ring);
}

} // namespace

aPacketLog* aPacketLog_Create(uint32_t size) {
    if (size == 0)
        return nullptr;
    auto* ring = static_cast<aPacketLog*>(calloc(1, sizeof(aPacketLog)));
    if (!ring)
        return nullptr;
    ring->buffer = static_cast<uint8_t*>(malloc(size));
    if (!ring->buffer) {
        free(ring);
        return nullptr;
    }
    ring->size = size;
    ring->check = kCheck;
    return ring;
}

aErr aPacketLog_Put(aPacketLog* ring, uint8_t direction, uint32_t length, const uint8_t* bytes) {
    if (!aVALIDPACKETLOG(ring) || (length > 0 && !bytes))
        return aErrParam;
    if (length > aPACKETLOG_MAX_RECORD)
        return aErrSize;
    // Without this refusal the loop below could never end, since with length + 2 >= size even an
    // empty ring has too little room.
    if (length + 2 >= ring->size)
        return aErrOverrun;
    // Drops records until the free space exceeds the record by at least one byte. For example,
    // with size 16, 10 bytes used and length 4, the free space is 6 and 4 + 2 >= 6, so the oldest
    // record goes.
    while (length + 2 >= ring->size - sUsed(ring))
        sDropOldest(ring);
    sStore(ring, direction);
    sStore(ring, uint8_t(length));
    for (uint32_t i = 0; i < length; ++i)
        sStore(ring, bytes[i]);
    return aErrNone;
}

aErr aPacketLog_Get(aPacketLog* ring, uint8_t* direction, uint32_t* length, uint8_t* buffer) {
    if (!aVALIDPACKETLOG(ring) || !direction || !length || !buffer)
        return aErrParam;
    if (ring->head == ring->tail)
        return aErrNotFound;
    // On entry *length holds the buffer's capacity, and on return it holds the record's length
    // even when the record does not fit; aErrOverrun then leaves the record in the ring for a
    // larger buffer.
    uint32_t capacity = *length;
    uint32_t recordLength = ring->buffer[(ring->head + 1) % ring->size];
    *length = recordLength;
    if (recordLength > capacity)
        return aErrOverrun;
    *direction = ring->buffer[ring->head];
    uint32_t at = (ring->head + 2) % ring->size;
    for (uint32_t i = 0; i < recordLength; ++i) {
        buffer[i] = ring->buffer[at];
        at = (at + 1) % ring->size;
    }
    ring->head = at;
    return aErrNone;
}

aErr aPacketLog_Destroy(aPacketLog** ring) {
    if (!ring)
        return aErrParam;
    // A null *ring counts as already destroyed, so Release may call this without a ring.
    if (!*ring)
        return aErrNone;
    if (!aVALIDPACKETLOG(*ring))
        return aErrParam;
    (*ring)->check = 0;
    free((*ring)->buffer);
    free(*ring);
    *ring = nullptr;
    return aErrNone;
}

aErr aPacketDebug_FormatLine(uint8_t direction, uint32_t length, const uint8_t* bytes, char* line,
                             size_t size, size_t* lineLength) {
    if ((length > 0 && !bytes) || !line || !lineLength || length > aPACKETLOG_MAX_RECORD ||
        size < aPACKETLOG_MAX_LINE)
        return aErrParam;
    // A sent record of bytes 0x01 0xAB gives "2 > 0x1 0xAB \r\n", which is 15 bytes. Any direction
    // other than aPACKETLOG_SENT shows '<', and lineLength counts no terminating NUL.
    size_t n =
        size_t(snprintf(line, size, "%u %s ", length, direction == aPACKETLOG_SENT ? ">" : "<"));
    for (uint32_t i = 0; i < length; ++i) {
        // A note's bytes go in as raw characters rather than as hex.
        if (direction == aPACKETLOG_NOTE)
            line[n++] = char(bytes[i]);
        else
            n += size_t(snprintf(line + n, size - n, "0x%X ", bytes[i]));
    }
    line[n++] = '\r';
    line[n++] = '\n';
    *lineLength = n;
    return aErrNone;
}

aErr aPacketDebug_WriteLine(aFileRef file, uint8_t direction, uint32_t length,
                            const uint8_t* bytes) {
    if (!aVALIDFILE(file))
        return aErrParam;
    char line[aPACKETLOG_MAX_LINE + 1];
    size_t lineLength = 0;
    aErr e = aPacketDebug_FormatLine(direction, length, bytes, line, sizeof line, &lineLength);
    if (e != aErrNone)
        return e;
    // One write per line, so that a reader never sees half a line.
    return aFile_Write(file, line, lineLength, nullptr);
}

void aLinkPacketLog_Record(aLinkPacketLog* log, uint8_t direction, const aPacket* packet) {
    // Without a ring nothing is copied. sUnderLock checks the ring again under the lock, and its
    // error is dropped, so a failed record is lost without a word.
    if (!log || !aVALIDPACKET(packet) || !log->packetLog.load(std::memory_order_acquire))
        return;
    // The record is the packet as a frame: address, length, then data cut to aPACKET_MAX_DATA. Its
    // length is therefore the data length + 2, and the direction is stored beside it.
    uint8_t bytes[2 + aPACKET_MAX_DATA];
    uint32_t length = packet->dataSize <= aPACKET_MAX_DATA ? packet->dataSize : aPACKET_MAX_DATA;
    bytes[0] = packet->address;
    bytes[1] = uint8_t(length);
    memcpy(bytes + 2, packet->data, length);
    (void)sUnderLock(
        log, [&](aPacketLog* ring) { return aPacketLog_Put(ring, direction, length + 2, bytes); });
}

void aLinkPacketLog_Release(aLinkPacketLog* log) {
    if (!log)
        return;
    std::lock_guard<std::mutex> guard(log->setup);
    // logSize goes back to 0, so the next Enable uses aPACKETLOG_DEFAULT_SIZE.
    aPacketLog* ring = log->packetLog.exchange(nullptr);
    (void)aPacketLog_Destroy(&ring);
    if (log->logLock)
        (void)aMutex_Destroy(&log->logLock);
    log->logSize = 0;
}

aErr aLinkPacketLog_SetLogSize(aLinkPacketLog* log, int32_t size) {
    // A negative size becomes 0, which Enable takes as the default size. The size can change only
    // while no ring exists (aErrBusy otherwise) and takes effect at the next Enable.
    if (!log || size > aPACKETLOG_MAX_SIZE)
        return aErrParam;
    std::lock_guard<std::mutex> guard(log->setup);
    if (log->packetLog.load())
        return aErrBusy;
    log->logSize = size < 0 ? 0 : uint32_t(size);
    return aErrNone;
}

aErr aLinkPacketLog_Enable(aLinkPacketLog* log) {
    if (!log)
        return aErrParam;
    std::lock_guard<std::mutex> guard(log->setup);
    if (log->packetLog.load())
        return aErrNone;
    // The lock is made once, named from the log's address, and it outlives a failed ring creation;
    // only Release destroys it.
    if (!log->logLock) {
        char name[64];
        snprintf(name, sizeof name, "LOG_SEMA_%p", static_cast<void*>(log));
        log->logLock = aMutex_Create(name);
        if (!log->logLock)
            return aErrResource;
    }
    aPacketLog* ring = aPacketLog_Create(log->logSize ? log->logSize : aPACKETLOG_DEFAULT_SIZE);
    if (!ring)
        return aErrResource;
    // This release store pairs with the acquire loads, so a reader that sees the ring also sees it
    // fully built.
    log->packetLog.store(ring, std::memory_order_release);
    return aErrNone;
}

aErr aLinkPacketLog_Disable(aLinkPacketLog* log) {
    if (!log)
        return aErrParam;
    // Only reports whether a ring exists; nothing is changed.
    return log->packetLog.load() ? aErrNone : aErrNotReady;
}

aErr aLinkPacketLog_Read(aLinkPacketLog* log, uint8_t* direction, uint32_t* length,
                         uint8_t* buffer) {
    return sUnderLock(
        log, [&](aPacketLog* ring) { return aPacketLog_Get(ring, direction, length, buffer); });
}

aErr aLinkPacketLog_Write(aLinkPacketLog* log, uint8_t direction, uint32_t length,
                          const uint8_t* bytes) {
    return sUnderLock(
        log, [&](aPacketLog* ring) { return aPacketLog_Put(ring, direction, length, bytes); });
}

// Moves at most one record to file per call. When none is read (empty ring, no ring, or the lock
// not taken), it sleeps 5 ms so that a loop calling it does not spin. A buffer of
// aPACKETLOG_MAX_RECORD always fits a record, because Put refuses longer ones.
void aLinkPacketLog_WriteNext(aLinkPacketLog* log, aFileRef file) {
    uint8_t direction = 0;
    uint8_t buffer[aPACKETLOG_MAX_RECORD];
    uint32_t length = sizeof buffer;
    if (aLinkPacketLog_Read(log, &direction, &length, buffer) == aErrNone)
        (void)aPacketDebug_WriteLine(file, direction, length, buffer);
    else
        aTime_MSSleep(5);
}
