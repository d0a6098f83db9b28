#include "aStream.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr uint16_t kStreamCheck = 0x4321;
constexpr uint32_t kPushBackStep = 512;

} // namespace

struct aStream {
    uint16_t check;
    aStreamGetProc get;
    aStreamPutProc put;
    aStreamWriteProc write;
    aStreamDeleteProc del;
    aStreamWaitProc wait;
    aStreamReadSomeProc readSome;
    aStreamWriteSomeProc writeSome;
    aStreamWakeProc wake;
    void* ref;
    // Push-back ring: bytes taken from the transport and handed back, oldest at readIndex.
    uint8_t* storage;
    uint32_t count;
    uint32_t capacity;
    uint32_t readIndex;
    uint32_t writeIndex;
};

namespace {

bool aVALIDSTREAM(const aStream* s) { return s != nullptr && s->check == kStreamCheck; }

bool sTakeBack(aStream* s, uint8_t* byte) {
    if (s->count == 0)
        return false;
    *byte = s->storage[s->readIndex];
    s->readIndex = (s->readIndex + 1) % s->capacity;
    s->count--;
    return true;
}

aErr sHandBack(aStream* s, uint8_t byte) {
    if (s->storage == nullptr) {
        s->storage = static_cast<uint8_t*>(malloc(kPushBackStep));
        if (s->storage == nullptr)
            return aErrMemory;
        s->capacity = kPushBackStep;
        s->count = s->readIndex = s->writeIndex = 0;
    } else if (s->count >= s->capacity - 1) {
        uint32_t newCapacity = s->capacity + kPushBackStep;
        uint8_t* grown = static_cast<uint8_t*>(malloc(newCapacity));
        if (grown == nullptr)
            return aErrMemory;
        // Oldest first: the run from the read index to the end, then the wrapped part.
        uint32_t tail = s->capacity - s->readIndex;
        if (tail >= s->count) {
            memcpy(grown, s->storage + s->readIndex, s->count);
        } else {
            memcpy(grown, s->storage + s->readIndex, tail);
            memcpy(grown + tail, s->storage, s->count - tail);
        }
        free(s->storage);
        s->storage = grown;
        s->capacity = newCapacity;
        s->readIndex = 0;
        s->writeIndex = s->count;
    }
    s->storage[s->writeIndex] = byte;
    s->writeIndex = (s->writeIndex + 1) % s->capacity;
    s->count++;
    return aErrNone;
}

// Puts a byte in front of everything the ring holds: it is the next one taken.
aErr sHandBackFront(aStream* s, uint8_t byte) {
    aErr e = sHandBack(s, byte); // allocates or grows as needed; the byte lands at the tail
    if (e != aErrNone)
        return e;
    // Move it from the tail to the head.
    s->writeIndex = (s->writeIndex + s->capacity - 1) % s->capacity;
    s->readIndex = (s->readIndex + s->capacity - 1) % s->capacity;
    s->storage[s->readIndex] = byte;
    return aErrNone;
}

// Hands bytes back so that they are taken again before anything newer. Only valid while the
// ring holds nothing that was not read in this same call (true for every caller below: a read
// only reaches the transport once the ring is empty).
aErr sHandBackAll(aStream* s, const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; i++) {
        aErr e = sHandBack(s, bytes[i]);
        if (e != aErrNone)
            return e;
    }
    return aErrNone;
}

aErr sReadOne(aStream* s, uint8_t* byte) {
    if (sTakeBack(s, byte))
        return aErrNone;
    return s->get(byte, s->ref);
}

// ---- Reading one record ---------------------------------------------------------------------
// A record is read byte by byte. Bytes that may be the terminator are kept apart (`matched`)
// until the match completes, breaks off or the read runs dry; no input byte is ever dropped.

struct RecordReader {
    aStream* stream;
    size_t maxLength;
    const uint8_t* terminator;
    size_t terminatorLength;
    uint8_t* stored; // the record so far, at most maxLength bytes
    size_t storedCount = 0;
    uint8_t* matched; // the terminator bytes matched so far
    size_t matchCount = 0;

    RecordReader(aStream* s, size_t max, const uint8_t* term, size_t termLength)
        : stream(s), maxLength(max), terminator(term), terminatorLength(termLength),
          stored(static_cast<uint8_t*>(malloc(max > 0 ? max : 1))),
          matched(static_cast<uint8_t*>(malloc(termLength))) {}
    ~RecordReader() {
        free(stored);
        free(matched);
    }
    RecordReader(const RecordReader&) = delete;
    RecordReader& operator=(const RecordReader&) = delete;

    bool ready() const { return stored != nullptr && matched != nullptr; }
};

// Adds a byte that continues the terminator; true when the whole terminator has matched.
bool sExtendMatch(RecordReader* r, uint8_t byte) {
    r->matched[r->matchCount++] = byte;
    return r->matchCount == r->terminatorLength;
}

// Moves the matched bytes into the record as far as they fit; returns how many moved.
size_t sSpillMatch(RecordReader* r) {
    size_t moved = 0;
    for (; moved < r->matchCount && r->storedCount < r->maxLength; moved++)
        r->stored[r->storedCount++] = r->matched[moved];
    return moved;
}

// Puts the matched bytes from `from` on back in front of the push-back ring, in their order.
aErr sReturnMatchTail(RecordReader* r, size_t from) {
    aErr kept = aErrNone;
    while (kept == aErrNone && r->matchCount > from)
        kept = sHandBackFront(r->stream, r->matched[--r->matchCount]);
    return kept;
}

// The read ran dry: everything consumed in this call goes back, in order, for the retry.
aErr sGiveBackForRetry(RecordReader* r) {
    aErr kept = sHandBackAll(r->stream, r->stored, r->storedCount);
    if (kept == aErrNone)
        kept = sHandBackAll(r->stream, r->matched, r->matchCount);
    return kept != aErrNone ? kept : aErrNotReady;
}

// End of input: a partial terminator at the very end is data, not a terminator.
aErr sEndOfInput(RecordReader* r) {
    aErr kept = sReturnMatchTail(r, sSpillMatch(r));
    if (kept != aErrNone)
        return kept;
    return r->storedCount > 0 ? aErrNone : aErrEOF;
}

// A byte that does not continue a started match: the bytes that looked like a terminator are
// record data. When they fill the record, the byte and whatever did not fit go back in front
// of the ring, for the next record, and *complete is set.
aErr sBreakOffMatch(RecordReader* r, uint8_t byte, bool* complete) {
    const size_t moved = sSpillMatch(r);
    if (r->storedCount < r->maxLength) {
        r->matchCount = 0;
        return aErrNone;
    }
    *complete = true;
    aErr kept = sHandBackFront(r->stream, byte);
    if (kept == aErrNone)
        kept = sReturnMatchTail(r, moved);
    r->matchCount = 0;
    return kept;
}

// Takes one byte into the record or the match; *complete is set once the terminator has
// matched or the record is full.
aErr sTakeByte(RecordReader* r, uint8_t byte, bool* complete) {
    if (r->matchCount > 0 && byte != r->terminator[r->matchCount]) {
        aErr e = sBreakOffMatch(r, byte, complete);
        if (e != aErrNone || *complete)
            return e;
    }
    if (byte == r->terminator[r->matchCount]) {
        *complete = sExtendMatch(r, byte);
        return aErrNone;
    }
    r->stored[r->storedCount++] = byte;
    return aErrNone;
}

// Reads until the record is complete, the input ends or the transport fails.
aErr sReadRecordBytes(RecordReader* r) {
    bool complete = false;
    while (!complete && r->storedCount < r->maxLength) {
        uint8_t byte;
        aErr e = sReadOne(r->stream, &byte);
        if (e == aErrNotReady)
            return sGiveBackForRetry(r);
        if (e == aErrEOF)
            return sEndOfInput(r);
        if (e != aErrNone)
            return e;
        e = sTakeByte(r, byte, &complete);
        if (e != aErrNone)
            return e;
    }
    return aErrNone;
}

} // namespace

aStreamRef aStream_Create(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write,
                          aStreamDeleteProc del, void* ref) {
    aStream* s = new (std::nothrow) aStream{};
    if (s == nullptr)
        return nullptr;
    s->get = get;
    s->put = put;
    s->write = write;
    s->del = del;
    s->ref = ref;
    s->check = kStreamCheck;
    return s;
}

aErr aStream_SetWait(aStreamRef stream, aStreamWaitProc wait, aStreamReadSomeProc readSome) {
    if (!aVALIDSTREAM(stream) || (wait == nullptr) != (readSome == nullptr))
        return aErrParam;
    stream->wait = wait;
    stream->readSome = readSome;
    return aErrNone;
}

bool aStream_CanWait(aStreamRef stream) { return aVALIDSTREAM(stream) && stream->wait != nullptr; }

aErr aStream_SetWake(aStreamRef stream, aStreamWakeProc wake) {
    if (!aVALIDSTREAM(stream))
        return aErrParam;
    stream->wake = wake;
    return aErrNone;
}

aErr aStream_Wake(aStreamRef stream) {
    if (!aVALIDSTREAM(stream))
        return aErrParam;
    if (stream->wake == nullptr)
        return aErrMode;
    stream->wake(stream->ref);
    return aErrNone;
}

aErr aStream_WaitReadable(aStreamRef stream, uint32_t timeoutMs) {
    if (!aVALIDSTREAM(stream))
        return aErrParam;
    if (stream->wait == nullptr)
        return aErrMode;
    if (stream->count > 0)
        return aErrNone;
    return stream->wait(timeoutMs, stream->ref);
}

aErr aStream_ReadSome(aStreamRef stream, uint8_t* dest, size_t capacity, size_t* got) {
    if (got != nullptr)
        *got = 0;
    if (!aVALIDSTREAM(stream) || dest == nullptr || got == nullptr)
        return aErrParam;
    if (stream->readSome == nullptr)
        return aErrMode;
    if (capacity == 0)
        return aErrNotReady;
    size_t taken = 0;
    while (taken < capacity && sTakeBack(stream, &dest[taken]))
        taken++;
    if (taken > 0) {
        *got = taken;
        return aErrNone;
    }
    return stream->readSome(dest, capacity, got, stream->ref);
}

aErr aStream_SetWriteSome(aStreamRef stream, aStreamWriteSomeProc writeSome) {
    if (!aVALIDSTREAM(stream) || writeSome == nullptr)
        return aErrParam;
    stream->writeSome = writeSome;
    return aErrNone;
}

aErr aStream_WriteSome(aStreamRef stream, const uint8_t* bytes, size_t count, size_t* sent) {
    if (sent != nullptr)
        *sent = 0;
    if (!aVALIDSTREAM(stream) || sent == nullptr || bytes == nullptr)
        return aErrParam;
    if (stream->writeSome == nullptr)
        return aErrMode;
    if (count == 0)
        return aErrNotReady;
    return stream->writeSome(bytes, count, sent, stream->ref);
}

aErr aStream_Read(aStreamRef stream, uint8_t* dest, size_t count) {
    if (!aVALIDSTREAM(stream) || dest == nullptr)
        return aErrParam;
    if (stream->get == nullptr)
        return aErrMode;
    if (count == 0)
        return aErrNone;
    uint8_t single;
    uint8_t* scratch = &single;
    if (count > 1) {
        scratch = static_cast<uint8_t*>(malloc(count));
        if (scratch == nullptr)
            return aErrResource;
    }
    aErr result = aErrNone;
    size_t got = 0;
    while (got < count) {
        result = sReadOne(stream, &scratch[got]);
        if (result != aErrNone)
            break;
        got++;
    }
    if (result == aErrNotReady) {
        aErr kept = sHandBackAll(stream, scratch, got);
        if (kept != aErrNone)
            result = kept;
    } else if (result == aErrNone || result == aErrEOF) {
        memcpy(dest, scratch, got);
    }
    if (scratch != &single)
        free(scratch);
    return result;
}

aErr aStream_Write(aStreamRef stream, const uint8_t* bytes, size_t count) {
    if (!aVALIDSTREAM(stream) || bytes == nullptr)
        return aErrParam;
    if (stream->put == nullptr && stream->write == nullptr)
        return aErrMode;
    if (stream->write != nullptr && count > 1)
        return stream->write(bytes, count, stream->ref);
    if (stream->put == nullptr)
        return count == 0 ? aErrNone : stream->write(bytes, count, stream->ref);
    for (size_t i = 0; i < count; i++) {
        aErr e = stream->put(bytes[i], stream->ref);
        if (e != aErrNone)
            return e;
    }
    return aErrNone;
}

aErr aStream_ReadRecord(aStreamRef stream, uint8_t* dest, size_t* length, size_t maxLength,
                        const uint8_t* terminator, size_t terminatorLength) {
    if (length != nullptr)
        *length = 0;
    if (!aVALIDSTREAM(stream) || dest == nullptr || terminator == nullptr || terminatorLength < 1)
        return aErrParam;
    if (stream->get == nullptr)
        return aErrMode;
    RecordReader reader(stream, maxLength, terminator, terminatorLength);
    if (!reader.ready())
        return aErrResource;
    aErr result = sReadRecordBytes(&reader);
    if (result == aErrNone || result == aErrEOF) {
        memcpy(dest, reader.stored, reader.storedCount);
        if (length != nullptr)
            *length = reader.storedCount;
    }
    return result;
}

aErr aStream_WriteRecord(aStreamRef stream, const uint8_t* record, size_t recordLength,
                         const uint8_t* terminator, size_t terminatorLength) {
    if (!aVALIDSTREAM(stream) || (record == nullptr && recordLength > 0) ||
        (terminator == nullptr && terminatorLength > 0))
        return aErrParam;
    if (recordLength > 0) {
        aErr e = aStream_Write(stream, record, recordLength);
        if (e != aErrNone)
            return e;
    }
    if (terminatorLength > 0)
        return aStream_Write(stream, terminator, terminatorLength);
    return aErrNone;
}

aErr aStream_ReadCString(aStreamRef stream, char* dest, size_t size) {
    return aStream_ReadCStringRecord(stream, dest, size, "");
}

aErr aStream_WriteCString(aStreamRef stream, const char* text) {
    if (text == nullptr)
        return aErrParam;
    return aStream_Write(stream, reinterpret_cast<const uint8_t*>(text), strlen(text) + 1);
}

aErr aStream_ReadCStringRecord(aStreamRef stream, char* dest, size_t size, const char* terminator) {
    if (dest == nullptr || size == 0 || terminator == nullptr)
        return aErrParam;
    // An empty terminator text stands for the zero byte itself.
    static const uint8_t zero = 0;
    size_t terminatorLength = strlen(terminator);
    const uint8_t* term =
        terminatorLength > 0 ? reinterpret_cast<const uint8_t*>(terminator) : &zero;
    if (terminatorLength == 0)
        terminatorLength = 1;
    size_t length = 0;
    aErr e = aStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(dest), &length, size - 1, term,
                                terminatorLength);
    if (e == aErrNone)
        dest[length] = '\0';
    return e;
}

aErr aStream_WriteCStringRecord(aStreamRef stream, const char* text, const char* terminator) {
    if (text == nullptr || terminator == nullptr)
        return aErrParam;
    return aStream_WriteRecord(stream, reinterpret_cast<const uint8_t*>(text), strlen(text),
                               reinterpret_cast<const uint8_t*>(terminator),
                               strlen(terminator) + 1);
}

aErr aStream_Flush(aStreamRef source, aStreamRef destination) {
    if (!aVALIDSTREAM(source) || !aVALIDSTREAM(destination))
        return aErrParam;
    if (source->get == nullptr || destination->put == nullptr)
        return aErrMode;
    for (;;) {
        uint8_t byte;
        aErr e = source->get(&byte, source->ref);
        if (e == aErrEOF)
            return aErrNone;
        if (e != aErrNone)
            return e;
        e = destination->put(byte, destination->ref);
        if (e != aErrNone)
            return e;
    }
}

aErr aStream_Destroy(aStreamRef* stream) {
    if (stream == nullptr)
        return aErrParam;
    aStream* s = *stream;
    *stream = nullptr;
    if (!aVALIDSTREAM(s))
        return aErrParam;
    aErr result = aErrNone;
    if (s->del != nullptr)
        result = s->del(s->ref);
    free(s->storage);
    s->check = 0;
    delete s;
    return result;
}
