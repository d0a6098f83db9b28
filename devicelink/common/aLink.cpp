#include "aLink.h"

#include "aDebugging.h"
#include "aLinkManagerInternal.h"
#include "aScope.h"
#include "aServer.h"
#include "aTime.h"
#include "aUEI.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

namespace {

constexpr auto kStartWait = std::chrono::seconds(2); // for the threads of a start
constexpr auto kSyncWait = std::chrono::seconds(2);  // for a synchronisation
constexpr uint32_t kIOErrorPauseMs = 100;            // between reads after a stream error
constexpr uint32_t kSyncSettleMs = 100;              // late replies to a burst, drained after sync
constexpr uint32_t kOutWaitMs = 100; // transmit thread's wait, bounds how long a stop takes
constexpr uint32_t kResetAttempts = 20;
constexpr uint32_t kResetPauseMs = 100;
// A stream whose get reports "no byte" without waiting would make the receive thread spin and,
// while syncing, flood a silent module with bursts. Streams here wait about 100 ms (USB up to
// 1000 ms); these limits only ever matter for a bare stream that does not.
constexpr auto kQuickEmptyRead = std::chrono::milliseconds(1);
constexpr uint32_t kQuickEmptyPauseMs = 1;
constexpr auto kMinBurstInterval = std::chrono::milliseconds(90);
constexpr uint32_t kReceiveWaitMs = 100; // one wait for input; bounds how long a stop takes
// How long the receive thread leaves the stream to callers after the last of them stopped
// waiting: a caller sending request after request finds it there. Also the longest an
// unrequested packet (heartbeat, sample) waits unread after a run of requests.
constexpr auto kStandAside = std::chrono::milliseconds(5);
// Bytes taken in one read turn at most, so that a module flooding the link cannot keep a
// reading caller from looking for its reply.
constexpr size_t kTurnBytes = 1024;

typedef std::chrono::steady_clock Clock;

// Set on a receive thread while it runs a user filter. A filter that installed or removed a user
// filter would take a user-filter lock from inside one: its own (not recursive) for ever, or
// another link's, whose filter may be waiting for this one.
thread_local bool inUserFilter = false;

bool sAlive(const aLinkRecord* r) { return r != nullptr && r->check.load() == aLINK_CHECK; }

// Wakes whoever waits on statusChanged to look again (the change was made before).
void sAnnounce(aLinkRecord* r) {
    { std::lock_guard<std::mutex> hold(r->statusLock); }
    r->statusChanged.notify_all();
}

aLinkRecordRef sGetLink(aLinkRef link) {
    aLinkRecordRef r = aLinkManager_GetLink(link);
    return sAlive(r.get()) ? r : nullptr;
}

uint8_t sSelectAll(const aPacket*, void*) { return 1; }

void sTracePacket(const char* what, const aPacket* p) {
    if (!aDebugging_On(aDEBUG_PACKETS))
        return;
    char hex[3 * aPACKET_MAX_DATA + 1] = "";
    for (uint8_t i = 0; i < p->dataSize && i < aPACKET_MAX_DATA; ++i)
        snprintf(hex + 3 * i, 4, " %02X", p->data[i]);
    aDebugging_Trace(aDEBUG_PACKETS, what, "addr %u len %u:%s", p->address, p->dataSize, hex);
}

aErr sQueue(aPacketFifoID fifo, uint8_t address, uint8_t length, const uint8_t* data) {
    static const uint8_t none = 0;
    aOwnedPacket p(aPacket_CreateWithData(address, length, length ? data : &none));
    if (p == nullptr)
        return aErrMemory;
    return aPacketFifo_Put(fifo, p.get());
}

// ---- Receive side ------------------------------------------------------------------------

void sStartSync(aLinkRecord* r) {
    aLink_SetStatus(r, linkStatusSyncing);
    r->syncState = kSyncStateStart;
    (void)aPacket_Reset(r->rxPacket.get());
    aErr e = aErrNone;
    for (uint8_t i = 0; i < aLINK_SYNC_BURST && e == aErrNone; ++i)
        e = sQueue(r->outFifo, aLINK_ADDR_SYNC, 0, nullptr);
    if (e == aErrNone)
        r->syncState = kSyncStateByte1;
    aTRACE(aDEBUG_LINK, "link %u: sync burst", r->linkID);
}

// Waits for two empty packets from one module address in a row: A, 0, A, 0 with A even and
// non-zero.
void sSyncByte(aLinkRecord* r, uint8_t byte) {
    switch (r->syncState) {
    case kSyncStateStart:
        sStartSync(r);
        break;
    case kSyncStateByte1:
        if (byte != 0 && byte % 2 == 0) {
            r->syncAddress = byte;
            r->syncState = kSyncStateByte2;
        } else {
            sStartSync(r);
        }
        break;
    case kSyncStateByte2:
        r->syncState = byte == 0 ? kSyncStateByte3 : kSyncStateStart;
        break;
    case kSyncStateByte3:
        r->syncState = byte == r->syncAddress ? kSyncStateByte4 : kSyncStateStart;
        break;
    case kSyncStateByte4:
        if (byte == 0) {
            r->syncState = kSyncStateIdle;
            (void)aPacket_Reset(r->rxPacket.get());
            aLink_SetStatus(r, linkStatusRunning);
            aTRACE(aDEBUG_LINK, "link %u: synced (module address %u)", r->linkID, r->syncAddress);
        } else {
            r->syncState = kSyncStateStart;
        }
        break;
    default:
        aTRACE(aDEBUG_LINK, "sync default");
        sStartSync(r);
        break;
    }
}

bool sIsHeartbeat(const aPacket* p) { return p->dataSize == 2 && p->data[0] == cmdHEARTBEAT; }

aErr sHandleHBBackChannel(aLinkRecord* r, const aPacket* p) {
    uint8_t value = p->data[1];
    if (value == 0)
        aTRACE(aDEBUG_PACKETS, "sending HB UP");
    else if (value == 1)
        aTRACE(aDEBUG_PACKETS, "sending HB DOWN");
    uint8_t answer[2] = {cmdHEARTBEAT, static_cast<uint8_t>(value + 2)};
    return sQueue(r->outFifo, p->address, 2, answer);
}

uint8_t sStreamSample(const aPacket* p, void*) { return aUEI_isStreamPacket(p) ? 1 : 0; }

// Queues a received packet for the link's readers. A full FIFO resets itself, and with its
// backlog would go the reply a caller is about to take: a module that streams samples nobody
// reads fills it in a moment. So when it is full, the stream samples queued in it go first.
aErr sDeliver(aLinkRecord* r, const aPacket* p) {
    if (aPacketFifo_GetLength(r->inFifo) >= aPACKETFIFO_CAPACITY) {
        const size_t dropped = aPacketFifo_DrainPackets(r->inFifo, sStreamSample, nullptr);
        aTRACE(aDEBUG_PACKETS, "link %u: inbound FIFO full, %zu unread samples dropped", r->linkID,
               dropped);
    }
    return aPacketFifo_Put(r->inFifo, p);
}

aErr sHandlePacket(aLinkRecord* r) {
    aPacket* p = r->rxPacket.get();
    aLinkPacketLog_Record(&r->packetDebug, aPACKETLOG_RECEIVED, p);
    sTracePacket("sHandlePacket", p);
    bool consumed = false;
    {
        aMutexHold hold(r->userFilterLock);
        if (r->userFilter != nullptr) {
            inUserFilter = true;
            consumed = r->userFilter(p, r->userFilterRef) == 1;
            inUserFilter = false;
        }
    }
    aErr e = aErrNone;
    if (!consumed)
        e = sIsHeartbeat(p) ? sHandleHBBackChannel(r, p) : sDeliver(r, p);
    (void)aPacket_Reset(p);
    return e;
}

} // namespace

void aLink_SetStatus(aLinkRecord* r, linkStatus status) {
    const uint32_t before = r->status.exchange(status);
    if (before == status)
        return;
    sAnnounce(r);
    if (before == linkStatusRunning)
        (void)aPacketFifo_Interrupt(r->inFifo);
}

bool aLink_ReceiveByte(aLinkRecord* r, uint8_t byte) {
    if (r->status == linkStatusSyncing) {
        uint32_t before = r->syncState;
        sSyncByte(r, byte);
        return r->syncState == kSyncStateByte1 && before != kSyncStateByte1;
    }
    if (aPacket_AddByte(r->rxPacket.get(), byte) != aErrNone) {
        aTRACE(aDEBUG_LINK, "Out of sync");
        sStartSync(r);
        return true;
    }
    if (aPacket_IsComplete(r->rxPacket.get()) && sHandlePacket(r) != aErrNone)
        aLink_SetStatus(r, linkStatusError);
    return false;
}

namespace {

// What the receive step does when a read brought no byte (aErrNotReady) or failed; with the read
// token held. Returns how long to pause before the next read (after giving the token back).
uint32_t sAfterEmptyRead(aLinkRecord* r, aErr e, Clock::time_point readStart) {
    Clock::time_point now = Clock::now();
    // The stream's far end lost the module and has it again, synchronised (a shared-device
    // server whose module was unplugged and came back): the packet being framed is stale, and
    // the link runs again as it did when the stream was new.
    if (e == aErrStreamStale) {
        (void)aPacket_Reset(r->rxPacket.get());
        r->syncState = kSyncStateIdle;
        aLink_SetStatus(r, linkStatusRunning);
        aTRACE(aDEBUG_LINK, "link %u: the stream's module is back", r->linkID);
        return 0;
    }
    // While synchronising, bursts go on whether the stream is silent or failing: a socket stream
    // reconnects when a write finds its connection gone, so a link whose module closed or reset
    // the connection comes back through them.
    if (r->status == linkStatusSyncing && now - r->lastBurst >= kMinBurstInterval) {
        sStartSync(r);
        r->lastBurst = now;
    }
    if (e == aErrNotReady)
        return now - readStart < kQuickEmptyRead ? kQuickEmptyPauseMs : 0;
    if (r->status != linkStatusSyncing) {
        if (r->status != linkStatusIOError)
            aTRACE(aDEBUG_LINK, "link %u: read error %d", r->linkID, e);
        aLink_SetStatus(r, linkStatusIOError);
    }
    return kIOErrorPauseMs;
}

// Whole milliseconds from now to the deadline, rounded up; 0 once it has passed.
uint32_t sMsUntil(Clock::time_point deadline) {
    Clock::time_point now = Clock::now();
    if (now >= deadline)
        return 0;
    return static_cast<uint32_t>(
        std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
}

// One read turn, with the read token held: waits up to waitMs for input, then feeds what one
// read brings (at most kTurnBytes) to the receive machine. aErrNone when bytes came,
// aErrNotReady when none did, otherwise the stream's error.
aErr sReadTurn(aLinkRecord* r, uint32_t waitMs) {
    aErr e = aStream_WaitReadable(r->stream, waitMs);
    if (e != aErrNone)
        return e;
    uint8_t bytes[kTurnBytes];
    size_t got = 0;
    e = aStream_ReadSome(r->stream, bytes, sizeof bytes, &got);
    for (size_t i = 0; i < got; ++i)
        if (aLink_ReceiveByte(r, bytes[i]))
            r->lastBurst = Clock::now();
    return e;
}

// The read token for one turn. A caller takes it only on a running, synchronised link; the
// receive thread only when no caller reads such a link. Given back (and announced) on scope
// exit.
class ReadToken {
  public:
    ReadToken(aLinkRecord* r, bool caller) : r_(r) {
        std::lock_guard<std::mutex> hold(r->rxLock);
        bool synced = r->status == linkStatusRunning;
        if (r->rxReading || !r->running || (caller ? !synced : synced && r->rxCallers > 0))
            return;
        r->rxReading = true;
        held_ = true;
    }
    ~ReadToken() {
        if (!held_)
            return;
        {
            std::lock_guard<std::mutex> hold(r_->rxLock);
            r_->rxReading = false;
        }
        r_->rxChanged.notify_all();
    }
    ReadToken(const ReadToken&) = delete;
    ReadToken& operator=(const ReadToken&) = delete;
    explicit operator bool() const { return held_; }

  private:
    aLinkRecord* r_;
    bool held_ = false;
};

// A caller waiting for a reply on a link it reads itself, counted for its whole wait.
class CallerWaiting {
  public:
    explicit CallerWaiting(aLinkRecord* r) : r_(r) {
        std::lock_guard<std::mutex> hold(r->rxLock);
        ++r->rxCallers;
    }
    ~CallerWaiting() {
        std::lock_guard<std::mutex> hold(r_->rxLock);
        if (--r_->rxCallers == 0)
            r_->rxCallerLeft = Clock::now();
    }
    CallerWaiting(const CallerWaiting&) = delete;
    CallerWaiting& operator=(const CallerWaiting&) = delete;

  private:
    aLinkRecord* r_;
};

// The receive thread waits here while callers read a synchronised link and for kStandAside
// after the last left. False once the link stops.
bool sStandAside(aLinkRecord* r) {
    std::unique_lock<std::mutex> hold(r->rxLock);
    for (;;) {
        if (!r->running)
            return false;
        if (r->status != linkStatusRunning) // synchronising and errors are the thread's alone
            return true;
        Clock::time_point now = Clock::now();
        Clock::time_point until =
            r->rxReading || r->rxCallers > 0 ? now + kStandAside : r->rxCallerLeft + kStandAside;
        if (now >= until)
            return true;
        r->rxWake.wait_until(hold, until);
    }
}

// One step of the receive thread on a stream that waits by itself in its get. Returns the pause
// before the next step.
uint32_t sReceiveStep(aLinkRecord* r) {
    uint8_t byte = 0;
    Clock::time_point readStart = Clock::now();
    aErr e = aStream_Read(r->stream, &byte, 1);
    if (e != aErrNone)
        return sAfterEmptyRead(r, e, readStart);
    if (aLink_ReceiveByte(r, byte))
        r->lastBurst = Clock::now();
    return 0;
}

// One step of the receive thread on a stream that callers may read too.
uint32_t sReceiveStepBesideCallers(aLinkRecord* r) {
    if (!sStandAside(r))
        return 0;
    Clock::time_point readStart = Clock::now();
    // Waits for input without the token, so that a caller arriving meanwhile can take it.
    (void)aStream_WaitReadable(r->stream, kReceiveWaitMs);
    ReadToken token(r, false);
    if (!token) {
        // A caller reads (and queues what comes), or holds the token a moment longer.
        std::unique_lock<std::mutex> hold(r->rxLock);
        r->rxChanged.wait_for(hold, kStandAside, [r] { return !r->rxReading || !r->running; });
        return 0;
    }
    aErr e = sReadTurn(r, 0);
    return e == aErrNone ? 0 : sAfterEmptyRead(r, e, readStart);
}

// A pause of the receive thread (after a read error, or a stream that does not wait), cut
// short by a stop.
void sPause(aLinkRecord* r, uint32_t ms) {
    std::unique_lock<std::mutex> hold(r->rxLock);
    r->rxWake.wait_for(hold, std::chrono::milliseconds(ms), [r] { return !r->running; });
}

void sInPipeProcess(void* arg) {
    aLinkRecord* r = static_cast<aLinkRecord*>(arg);
    r->syncAddress = 1;
    r->syncState = kSyncStateIdle;
    r->lastBurst = Clock::now() - kMinBurstInterval;
    r->inStarted = 1;
    aLink_SetStatus(r, linkStatusRunning);
    while (r->running) {
        uint32_t pauseMs = r->callerReads ? sReceiveStepBesideCallers(r) : sReceiveStep(r);
        if (pauseMs > 0)
            sPause(r, pauseMs);
    }
}

// A wait on the inbound FIFO in any state of the link, to the deadline: one that a link leaving
// running cut short goes on. Ends with none when the link goes or gets new FIFOs.
aPacket* sAwaitAnyState(aLinkRecord* r, aPacketFifoID fifo, aPacketFilter filter, void* ref,
                        Clock::time_point deadline) {
    aPacket* found = nullptr;
    for (;;) {
        const uint32_t remaining = sMsUntil(deadline);
        found = aPacketFifo_AwaitFirst(fifo, filter, ref, remaining);
        if (found || remaining == 0 || !sAlive(r) || r->inFifo != fifo)
            return found;
    }
}

// aLink_AwaitFirst on a link the caller reads itself: between looks into the FIFO (each packet
// shown to the filter once, as in aPacketFifo_AwaitFirst) it takes read turns, or waits for
// whoever has the token to give it back with what it read queued. With `anyState` (the wait of
// aLink_AwaitPacket) a link that is not running and synchronised is waited on through its
// FIFO, as aLink_AwaitPacket always did; otherwise that ends the wait.
aPacket* sAwaitReading(aLinkRecord* r, aPacketFilter filter, void* ref, uint32_t timeoutMs,
                       bool anyState = false) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (timeoutMs == 0 && !anyState) // as aLink_AwaitFirst always did
        return nullptr;
    // A reset gives the link new FIFOs: a wait on the old one ends with none.
    const aPacketFifoID fifo = r->inFifo;
    aPacketFifoCursor cursor;
    {
        CallerWaiting waiting(r);
        for (;;) {
            if (!r->running || r->status != linkStatusRunning || !sAlive(r) || r->inFifo != fifo) {
                if (!anyState)
                    return nullptr;
                break; // waited for below, no longer counted as a reader
            }
            if (aPacket* found = aPacketFifo_GetFirstAfter(fifo, filter, ref, &cursor))
                return found;
            uint32_t remaining = sMsUntil(deadline);
            if (remaining == 0)
                return nullptr;
            {
                ReadToken token(r, true);
                if (token) {
                    Clock::time_point now = Clock::now();
                    aErr e = sReadTurn(r, std::min(remaining, kReceiveWaitMs));
                    if (e != aErrNone) // the receive thread pauses, if there is reason to
                        (void)sAfterEmptyRead(r, e, now);
                    if (r->status != linkStatusRunning) // synchronising is the receive thread's
                        r->rxWake.notify_all();
                    continue;
                }
            }
            std::unique_lock<std::mutex> hold(r->rxLock);
            r->rxChanged.wait_until(hold, deadline, [r] {
                return !r->rxReading || !r->running || r->status != linkStatusRunning;
            });
        }
    }
    return sAwaitAnyState(r, fifo, filter, ref, deadline);
}

// ---- Transmit side -----------------------------------------------------------------------

// The packets flushed while a link stops are not logged: the log ends with the link's life.
// With writeLock held.
void sWritePacket(aLinkRecord* r, const aPacket* p, bool logged) {
    uint8_t frame[aPACKET_MAX_FRAME];
    uint8_t length = p->dataSize <= aPACKET_MAX_DATA ? p->dataSize : aPACKET_MAX_DATA;
    frame[0] = p->address;
    frame[1] = length;
    for (uint8_t i = 0; i < length; ++i)
        frame[2 + i] = p->data[i];
    // Recorded before the write: once the bytes are out, the module's reply may be recorded by
    // the receive thread, and the log must show the request first.
    if (logged)
        aLinkPacketLog_Record(&r->packetDebug, aPACKETLOG_SENT, p);
    aErr e = aStream_Write(r->stream, frame, length + 2u);
    if (e != aErrNone)
        aTRACE(aDEBUG_LINK, "sOutPipeProcess error writing: %d", e);
    else
        sTracePacket("sOutPipeProcess", p);
}

// A request that finds nothing queued before it and the stream free is written on the caller's
// thread: the transmit thread would only add a wake-up to every round trip. False (the packet
// is to be queued) when that is not so; a packet the FIFO would refuse is left to it as well.
bool sWriteNow(aLinkRecord* r, const aPacket* p) {
    if (!r->callerWrites || !aVALIDPACKET(p) || p->dataSize > aPACKET_MAX_DATA)
        return false;
    std::unique_lock<std::mutex> hold(r->writeLock, std::try_to_lock);
    if (!hold.owns_lock() || !r->running)
        return false;
    aPacketFifoID out = r->outFifo;
    if (out == 0 || aPacketFifo_GetLength(out) != 0)
        return false;
    sWritePacket(r, p, true);
    return true;
}

void sOutPipeProcess(void* arg) {
    aLinkRecord* r = static_cast<aLinkRecord*>(arg);
    r->outStarted = 1;
    sAnnounce(r);
    while (r->running) {
        // Packets are taken off the FIFO only under writeLock: a caller that finds the FIFO
        // empty under it cannot overtake a packet taken but not yet written.
        if (!aPacketFifo_AwaitNotEmpty(r->outFifo, kOutWaitMs))
            continue;
        std::lock_guard<std::mutex> hold(r->writeLock);
        while (r->running) {
            aOwnedPacket p(aPacketFifo_Get(r->outFifo));
            if (p == nullptr)
                break;
            sWritePacket(r, p.get(), true);
        }
    }
    // What is still queued goes out in order: the final forced-route packet of a stop.
    std::lock_guard<std::mutex> hold(r->writeLock);
    while (aOwnedPacket p{aPacketFifo_Get(r->outFifo)})
        sWritePacket(r, p.get(), false);
}

// ---- Life cycle --------------------------------------------------------------------------

// With the control mutex held.
aErr sStart(aLinkRecord* r) {
    if (r->running)
        return aErrNone;
    if (r->stream == nullptr)
        return aErrParam;
    r->running = 1;
    aLink_SetStatus(r, linkStatusInitializing);
    r->inStarted = 0;
    r->outStarted = 0;
    r->inThread = aThread_Create(sInPipeProcess, r);
    if (r->inThread == nullptr)
        return aErrResource;
    r->outThread = aThread_Create(sOutPipeProcess, r);
    if (r->outThread == nullptr)
        return aErrResource;
    auto up = [r] { return r->inStarted && r->outStarted; };
    {
        std::unique_lock<std::mutex> hold(r->statusLock);
        (void)r->statusChanged.wait_for(hold, kStartWait,
                                        [&] { return up() && r->status == linkStatusRunning; });
    }
    // A module that was mid-packet or noisy when we connected sent bytes that start no packet,
    // and the receive thread went on to synchronise. The link is up; its bursts bring it into
    // sync as soon as the module answers them.
    const uint32_t status = r->status;
    if (!up() || (status != linkStatusRunning && status != linkStatusSyncing))
        return aErrIndexRange; // intended, not aErrTimeout: callers test for this code
    aTRACE(aDEBUG_LINK, "link %u started", r->linkID);
    const uint8_t on = 1;
    return sQueue(r->outFifo, cmdFORCEROUTE, 1, &on);
}

// Stops the link and destroys its FIFOs and stream; with the control mutex held.
aErr sTearDown(aLinkRecord* r) {
    aErr stopped = aLink_Stop(r);
    aPacketFifoID in = r->inFifo.exchange(0);
    aPacketFifoID out = r->outFifo.exchange(0);
    // A link whose re-creation failed has no FIFOs left; that is no error of this teardown.
    if (in)
        (void)aPacketFifo_Destroy(&in);
    aErr e = out ? aPacketFifo_Destroy(&out) : aErrNone;
    if (r->stream)
        (void)aStream_Destroy(&r->stream);
    return stopped != aErrNone ? stopped : e;
}

aErr sRecreateStream(const aLinkEntryInfo& info, aStreamRef* stream) {
    switch (info.type) {
    case aLINK_TYPE_USB:
        aTRACE(aDEBUG_LINK, " recreate USB stream");
        return aStream_CreateUSB(info.identifier, stream);
    case aLINK_TYPE_TCPIP:
        aTRACE(aDEBUG_LINK, " recreate TCPIP stream");
        return aStream_CreateSocket(info.identifier, static_cast<uint16_t>(info.port), stream);
    case aLINK_TYPE_CLIENT:
        aTRACE(aDEBUG_LINK, " recreate Velune stream");
        return aStream_CreateClient(info.identifier, static_cast<uint16_t>(info.port), stream);
    default:
        aTRACE(aDEBUG_LINK, " recreate invalid stream type");
        return aErrParam;
    }
}

// Destroys a link that was never handed out (its use count may still be 0).
aLinkRef sAbandon(aLinkRef link) {
    (void)aLink_Destroy(&link);
    return 0;
}

// Makes an entry with a record initialised on `stream` and one holder; 0 on failure (the stream
// is destroyed with the link).
aLinkRef sCreateOn(aStreamRef stream, uint32_t identifier, uint32_t port, uint32_t type,
                   uint32_t clientIndex = 0) {
    aLinkRef link = aLinkManager_CreateEntry(identifier, port, clientIndex, type);
    if (link == 0) {
        (void)aStream_Destroy(&stream);
        return 0;
    }
    if (aLink_Init(link, stream) == 0)
        return sAbandon(link); // the record holds the stream now
    if (aLinkManager_ChangeUseCount(link, 1) != aErrNone)
        return sAbandon(link);
    if (aLinkRecordRef r = sGetLink(link)) {
        r->callerWrites = type != aLINK_TYPE_CLIENT;
        r->callerReads = aStream_CanWait(r->stream);
    }
    return link;
}

int sBaudIndex(uint32_t baudRate) {
    static const uint32_t rates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    for (int i = 0; i < 8; ++i)
        if (rates[i] == baudRate)
            return i;
    return -1;
}

// ---- Shared-device server ------------------------------------------------------------------

constexpr uint32_t kDeviceInfoWaitMs = 1000;
constexpr uint32_t kDeviceInfoAttempts = 5;
constexpr uint32_t kDeviceInfoPauseMs = 10;
// The UEI get of the model: system entity, option 8 with the get bit, index 0 requested.
constexpr uint8_t kModelOption = ueiOPTION_GET | 8;
constexpr uint8_t kModelIndex = ueiSPECIFIER_REQUEST | 0;

std::atomic<uint32_t> sClientCounter{0};

// Asks the module, through the client link, for its address and model and tells the server.
aErr sGetDeviceInfoOnce(aLinkRef client, aServerRef server) {
    aLinkRecordRef r = sGetLink(client);
    if (!r)
        return aErrParam;
    (void)aPacketFifo_DrainPackets(r->inFifo, sSelectAll, nullptr);
    aErr e = sQueue(r->outFifo, aLINK_ADDR_SYNC, 0, nullptr);
    if (e != aErrNone)
        return e;
    aOwnedPacket reply(aLink_AwaitPacket(client, kDeviceInfoWaitMs));
    if (!reply)
        return aErrTimeout;
    if (reply->dataSize != 0 || reply->address == 0)
        return aErrIO;
    const uint8_t module = reply->address;
    (void)aServer_SetModuleAddress(server, module);
    const uint8_t get[3] = {cmdSYSTEM, kModelOption, kModelIndex};
    e = sQueue(r->outFifo, module, sizeof get, get);
    if (e != aErrNone)
        return e;
    reply.reset(aLink_AwaitPacket(client, kDeviceInfoWaitMs));
    if (!reply)
        return aErrTimeout;
    if (reply->dataSize != ueiREPLY_SIZE_BYTE || reply->address != module ||
        reply->data[0] != cmdSYSTEM)
        return aErrIO;
    return aServer_SetModel(server, reply->data[3]);
}

aErr sGetDeviceInfo(aLinkRef client, aServerRef server) {
    aErr e = aErrTimeout;
    for (uint32_t attempt = 0; attempt < kDeviceInfoAttempts; ++attempt) {
        if (attempt > 0)
            aTime_MSSleep(kDeviceInfoPauseMs);
        e = sGetDeviceInfoOnce(client, server);
        if (e == aErrNone)
            return e;
        aTRACE(aDEBUG_SERVER, "_getDeviceInfo: Flush FIFO");
        (void)aServer_FlushFIFO(server);
    }
    return e;
}

} // namespace

// ---- Internal interface ------------------------------------------------------------------

aLinkRef aLink_Init(aLinkRef link, aStreamRef stream) {
    aLinkRecordRef r = aLinkManager_GetLink(link);
    if (!r) {
        // No record to hand the stream to (the link was destroyed meanwhile): close it here, or
        // its connection, descriptor or claimed interface would outlive the link.
        if (stream)
            (void)aStream_Destroy(&stream);
        return 0;
    }
    // From here on the stream is the record's, whatever happens.
    r->linkID = link;
    r->running = 0;
    r->stream = stream;
    aLink_SetStatus(r.get(), stream ? linkStatusStopped : linkStatusInvalid);
    r->inFifo = aPacketFifo_Create();
    r->outFifo = aPacketFifo_Create();
    r->inThread = r->outThread = nullptr;
    r->inStarted = r->outStarted = 0;
    if (r->rxPacket == nullptr)
        r->rxPacket.reset(aPacket_Create());
    else
        (void)aPacket_Reset(r->rxPacket.get());
    if (r->userFilterLock == nullptr) {
        char name[64];
        snprintf(name, sizeof name, "aLink(%p)->userFilterSema", static_cast<void*>(r.get()));
        r->userFilterLock = aMutex_Create(name);
    }
    if (r->userFilterLock != nullptr) {
        aMutexHold hold(r->userFilterLock);
        r->userFilter = nullptr;
        r->userFilterRef = nullptr;
    }
    if (r->inFifo == 0 || r->outFifo == 0 || r->rxPacket == nullptr || r->userFilterLock == nullptr)
        return 0;
    r->check = aLINK_CHECK;
    return link;
}

aErr aLink_Stop(aLinkRecord* r) {
    if (r == nullptr)
        return aErrParam;
    uint32_t status = r->status;
    if (status == linkStatusStopping || status == linkStatusStopped)
        return aErrNone;
    aLink_SetStatus(r, linkStatusStopping);
    aErr result = aErrNone;
    if (r->inThread || r->outThread) {
        // Queued directly, not through the table: a link being destroyed is already out of it,
        // and the routing module should still be released.
        const uint8_t off = 0;
        if (r->outThread)
            (void)sQueue(r->outFifo, cmdFORCEROUTE, 1, &off);
        r->running = 0;
        { std::lock_guard<std::mutex> announce(r->rxLock); }
        r->rxChanged.notify_all();
        r->rxWake.notify_all();
        // A reader waiting for input need not wait out its time-out (USB reads do: 1000 ms).
        (void)aStream_Wake(r->stream);
        if (r->inThread && aThread_Destroy(&r->inThread) != aErrNone)
            result = aErrUnknown;
        if (r->outThread && aThread_Destroy(&r->outThread) != aErrNone)
            result = aErrUnknown;
        r->inStarted = r->outStarted = 0;
    }
    r->running = 0;
    // A caller that took the read token while the link ran may still be reading: the receive
    // state and the stream must not be reset or replaced under it.
    {
        std::unique_lock<std::mutex> wait(r->rxLock);
        r->rxChanged.wait(wait, [r] { return !r->rxReading; });
    }
    (void)aPacket_Reset(r->rxPacket.get());
    // A caller that saw the link running under writeLock may still be writing: the stream must
    // not be replaced or destroyed under it.
    { std::lock_guard<std::mutex> wait(r->writeLock); }
    aLink_SetStatus(r, r->stream ? linkStatusStopped : linkStatusInvalid);
    aTRACE(aDEBUG_LINK, "link %u stopped", r->linkID);
    return result;
}

// ---- Public interface --------------------------------------------------------------------

aLinkRef aLink_CreateUSB(uint32_t serialNumber) {
    if (serialNumber == 0)
        return 0;
    aLinkCreateGuard guard(aLINK_TYPE_USB, serialNumber, 0);
    bool served = false;
    if (aLinkRef shared = aLinkManager_ShareUnserved(aLINK_TYPE_USB, serialNumber, 0, &served))
        return shared;
    if (served) {
        aTRACE(aDEBUG_LINK, "This device is already being used as a \"SERVER\". \nYou must "
                            "connect by \"CLIENT\" ");
        return 0;
    }
    aStreamRef stream = nullptr;
    aErr e = aStream_CreateUSB(serialNumber, &stream);
    if (e != aErrNone) {
        aTRACE(aDEBUG_LINK, "USB stream for %08X: %d", serialNumber, e);
        return 0;
    }
    aLinkRef link = sCreateOn(stream, serialNumber, 0, aLINK_TYPE_USB);
    if (link == 0)
        return 0;
    if (aLink_Start(link) != aErrNone || aLink_Sync(link) != aErrNone ||
        aLink_ForceRoute(link, 1) != aErrNone)
        return sAbandon(link);
    return link;
}

aLinkRef aLink_CreateTCPIP(uint32_t address, uint16_t port) {
    aLinkCreateGuard guard(aLINK_TYPE_TCPIP, address, port);
    if (aLinkRef shared = aLinkManager_Share(aLINK_TYPE_TCPIP, address, port))
        return shared;
    aStreamRef stream = nullptr;
    aErr e = aStream_CreateSocket(address, port, &stream);
    if (e != aErrNone) {
        aTRACE(aDEBUG_LINK, "TCP/IP stream: %d", e);
        return 0;
    }
    aLinkRef link = sCreateOn(stream, address, port, aLINK_TYPE_TCPIP);
    if (link == 0)
        return 0;
    if (aLink_Start(link) != aErrNone)
        return sAbandon(link);
    return link;
}

aLinkRef aLink_CreateSerial(uint32_t key, const char* path, uint32_t baudRate) {
    int baudIndex = sBaudIndex(baudRate);
    if (baudIndex < 0 || path == nullptr)
        return 0;
    aLinkCreateGuard guard(aLINK_TYPE_SERIAL, key, 0);
    if (aLinkRef shared = aLinkManager_Share(aLINK_TYPE_SERIAL, key, 0))
        return shared;
    aStreamRef stream = nullptr;
    aErr e = aStream_CreateSerial(path, static_cast<uint32_t>(baudIndex), false, 0, 0, &stream);
    if (e != aErrNone) {
        aTRACE(aDEBUG_LINK, "serial stream on %s: %d", path, e);
        return 0;
    }
    aLinkRef link = sCreateOn(stream, key, 0, aLINK_TYPE_SERIAL);
    if (link != 0 && aLink_Start(link) != aErrNone) {
        // "USB" in a serial link's trace is intended: tools that read traces match this line.
        aTRACE(aDEBUG_LINK, " error creating USB Link, destroying the id (%d)\n", link);
        return sAbandon(link);
    }
    return link;
}

aLinkRef aLink_CreateClient(uint32_t address, uint16_t port, aLinkRef reference) {
    if (reference != 0) {
        if (aLinkManager_ChangeUseCount(reference, 1) == aErrNone)
            return reference;
        aTRACE(aDEBUG_LINK, "The provided ref is invalid.");
        return 0;
    }
    const uint32_t clientIndex = sClientCounter++;
    aStreamRef stream = nullptr;
    aErr e = aStream_CreateClient(address, port, &stream);
    if (e != aErrNone) {
        aTRACE(aDEBUG_LINK, "client stream: %d", e);
        return 0;
    }
    aLinkRef link = sCreateOn(stream, address, port, aLINK_TYPE_CLIENT, clientIndex);
    if (link != 0 && aLink_Start(link) != aErrNone)
        return sAbandon(link);
    return link;
}

aLinkRef aLink_CreateServer(uint32_t serialNumber, uint16_t* port, uint32_t* interface,
                            bool localOnly) {
    if (port == nullptr || interface == nullptr)
        return 0;
    aLinkRef usb = aLink_CreateUSB(serialNumber);
    if (usb == 0) {
        aTRACE(aDEBUG_SERVER, "Failed to create server");
        return 0;
    }
    aServerRef server = aServer_Create(usb, *interface, localOnly);
    if (server == nullptr || aLinkManager_SetServer(usb, server) != aErrNone) {
        // Not recorded on the link (some other holder came first): ours to free.
        if (server != nullptr)
            (void)aServer_Destroy(&server);
        aTRACE(aDEBUG_SERVER, "Failed to create server");
        return sAbandon(usb);
    }
    uint16_t serverPort = 0;
    uint32_t serverInterface = 0;
    aLinkRef client = 0;
    if (aServer_Start(server) == aErrNone && aServer_GetPort(server, &serverPort) == aErrNone &&
        aServer_GetInterface(server, &serverInterface) == aErrNone)
        client = aLink_CreateClient(serverInterface, serverPort, 0);
    if (client == 0) {
        aTRACE(aDEBUG_SERVER, "Failed to create server");
        return sAbandon(usb); // the server goes with it
    }
    // From here the client link owns the USB link, and with it the server.
    if (aLinkManager_SetSubLink(client, usb) != aErrNone) {
        (void)sAbandon(client);
        return sAbandon(usb);
    }
    if (sGetDeviceInfo(client, server) != aErrNone) {
        aTRACE(aDEBUG_SERVER, "Failed to create server");
        return sAbandon(client);
    }
    *port = serverPort;
    *interface = serverInterface;
    return client;
}

aLinkRef aLink_Create(aStreamRef stream) {
    if (stream == nullptr)
        return 0;
    aLinkRef link = sCreateOn(stream, aLINK_IDENTIFIER_STREAM, 0, aLINK_TYPE_STREAM);
    if (link != 0 && aLink_Start(link) != aErrNone)
        return sAbandon(link);
    return link;
}

aErr aLink_Destroy(aLinkRef* link) {
    if (link == nullptr)
        return aErrParam;
    aLinkRef id = *link;
    *link = 0;
    bool last = false;
    aLinkRecordRef r;
    aLinkEntryInfo info;
    if (aLinkManager_Release(id, &last, &r, &info) != aErrNone)
        return aErrParam;
    if (!last)
        return aErrNone;
    if (!r)
        return aErrUnknown;
    // The server works on the link's FIFOs and filter: it goes before the link stops.
    if (info.server != nullptr)
        (void)aServer_Destroy(&info.server);
    aErr result;
    {
        std::lock_guard<std::mutex> hold(r->control);
        if (r->userFilterLock) {
            aMutexHold filterHold(r->userFilterLock);
            r->userFilter = nullptr;
            r->userFilterRef = nullptr;
        }
        r->check = 0;
        result = sTearDown(r.get());
    }
    sAnnounce(r.get()); // waits for a change of status end with the link
    if (info.subLinkID != 0) {
        aLinkRef sub = info.subLinkID;
        (void)aLink_Destroy(&sub);
    }
    aTRACE(aDEBUG_LINK, "link %u destroyed", id);
    return result;
}

void aLink_CloseAll() {
    aLinkEntryInfo info;
    for (aLinkRef id = aLinkManager_Newest(); id != 0; id = aLinkManager_Newest()) {
        // One destroy per holder.
        while (aLinkManager_GetEntry(id, &info)) {
            aLinkRef copy = id;
            if (aLink_Destroy(&copy) == aErrParam)
                break;
        }
        if (aLinkManager_Newest() == id) // never expected: do not spin on it
            return;
    }
}

aErr aLink_Start(aLinkRef link) {
    aLinkRecordRef r = sGetLink(link);
    if (!r)
        return aErrParam;
    std::lock_guard<std::mutex> hold(r->control);
    if (!sAlive(r.get()))
        return aErrParam;
    return sStart(r.get());
}

aErr aLink_Sync(aLinkRef link) {
    aLinkRecordRef r = sGetLink(link);
    if (!r)
        return aErrParam;
    aTRACE(aDEBUG_LINK, "link %u: sync requested", link);
    aLink_SetStatus(r.get(), linkStatusSyncing);
    aErr result = aErrNotReady;
    {
        std::unique_lock<std::mutex> hold(r->statusLock);
        if (r->statusChanged.wait_for(
                hold, kSyncWait,
                [&] { return r->status == linkStatusRunning || !sAlive(r.get()); }) &&
            sAlive(r.get()))
            result = aErrNone;
    }
    // Neither the rest of the bursts nor their late replies may reach later readers.
    (void)aPacketFifo_DrainPackets(r->outFifo, sSelectAll, nullptr);
    aTime_MSSleep(kSyncSettleMs);
    (void)aPacketFifo_DrainPackets(r->inFifo, sSelectAll, nullptr);
    aTRACE(aDEBUG_LINK, "link %u: sync %s", link, result == aErrNone ? "done" : "timed out");
    return result;
}

aErr aLink_ForceRoute(aLinkRef link, uint8_t value) {
    aLinkEntryInfo info;
    if (!aLinkManager_GetEntry(link, &info))
        return aErrNotFound;
    aLinkRecordRef r = sGetLink(link);
    if (!r)
        return aErrParam;
    return sQueue(r->outFifo, cmdFORCEROUTE, 1, &value);
}

namespace {

// Tears the link down and starts it on a new stream, made in up to `attempts` tries.
aErr sReset(aLinkRef link, uint32_t attempts) {
    aLinkRecordRef r = sGetLink(link);
    aLinkEntryInfo info;
    if (!r || !aLinkManager_GetEntry(link, &info))
        return aErrParam;
    std::lock_guard<std::mutex> hold(r->control);
    if (!sAlive(r.get()))
        return aErrParam;
    (void)sTearDown(r.get());
    aStreamRef stream = nullptr;
    aErr e = aErrParam;
    for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0)
            aTime_MSSleep(kResetPauseMs);
        e = sRecreateStream(info, &stream);
        if (e == aErrNone)
            break;
    }
    if (e != aErrNone) {
        aTRACE(aDEBUG_LINK, " ERROR - could not recreate stream: %d\n", e);
        aLink_SetStatus(r.get(), linkStatusStopped);
        return e;
    }
    // A destroy that came in meanwhile has taken the link out of the table and waits for us:
    // Init then closes the new stream, and the link is gone (aErrParam).
    if (aLink_Init(link, stream) == 0)
        return aLinkManager_GetLink(link) == r ? aErrMemory : aErrParam;
    return sStart(r.get());
}

} // namespace

aErr aLink_Reset(aLinkRef link) { return sReset(link, kResetAttempts); }

aErr aLink_Reopen(aLinkRef link) { return sReset(link, 1); }

linkStatus aLink_GetStatus(aLinkRef link) {
    aLinkRecordRef r = sGetLink(link);
    return r ? static_cast<linkStatus>(r->status.load()) : linkStatusInvalid;
}

linkStatus aLink_AwaitStatusChange(aLinkRef link, linkStatus from, uint32_t timeoutMs) {
    aLinkRecordRef r = sGetLink(link);
    if (!r)
        return linkStatusInvalid;
    std::unique_lock<std::mutex> hold(r->statusLock);
    r->statusChanged.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                              [&] { return r->status != from || !sAlive(r.get()); });
    return sAlive(r.get()) ? static_cast<linkStatus>(r->status.load()) : linkStatusInvalid;
}

aErr aLink_PutPacket(aLinkRef link, const aPacket* packet) {
    aLinkRecordRef r = sGetLink(link);
    if (!r)
        return aErrParam;
    if (sWriteNow(r.get(), packet))
        return aErrNone;
    return aPacketFifo_Put(r->outFifo, packet);
}

aPacket* aLink_GetPacket(aLinkRef link) {
    aLinkRecordRef r = sGetLink(link);
    return r ? aPacketFifo_Get(r->inFifo) : nullptr;
}

aPacket* aLink_AwaitPacket(aLinkRef link, uint32_t timeoutMs) {
    aLinkRecordRef r = sGetLink(link);
    if (!r)
        return nullptr;
    if (r->callerReads)
        return sAwaitReading(r.get(), sSelectAll, nullptr, timeoutMs, true);
    return sAwaitAnyState(r.get(), r->inFifo, sSelectAll, nullptr,
                          Clock::now() + std::chrono::milliseconds(timeoutMs));
}

aPacket* aLink_GetFirst(aLinkRef link, aPacketFilter filter, void* ref) {
    aLinkRecordRef r = sGetLink(link);
    return r ? aPacketFifo_GetFirst(r->inFifo, filter, ref) : nullptr;
}

aPacket* aLink_AwaitFirst(aLinkRef link, aPacketFilter filter, void* ref, uint32_t timeoutMs) {
    aLinkRecordRef r = sGetLink(link);
    if (!r)
        return nullptr;
    if (r->callerReads)
        return sAwaitReading(r.get(), filter, ref, timeoutMs);
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const aPacketFifoID fifo = r->inFifo;
    aPacket* found = nullptr;
    for (;;) {
        // Counted before the look at the status: a link that stops running after the look
        // interrupts the wait below, however soon.
        const uint64_t interrupts = aPacketFifo_InterruptCount(fifo);
        if (found || !r->running || r->status != linkStatusRunning || !sAlive(r.get()) ||
            r->inFifo != fifo)
            break;
        uint32_t remaining = sMsUntil(deadline);
        if (remaining == 0)
            break;
        found = aPacketFifo_AwaitFirstSince(fifo, filter, ref, remaining, interrupts);
    }
    return found;
}

size_t aLink_DrainPackets(aLinkRef link, aPacketFilter filter, void* ref) {
    aLinkRecordRef r = sGetLink(link);
    return r ? aPacketFifo_DrainPackets(r->inFifo, filter, ref) : 0;
}

aErr aLink_InstallUserPacketFilter(aLinkRef link, aPacketFilter filter, void* ref) {
    if (inUserFilter)
        return aErrBusy;
    aLinkRecordRef r = sGetLink(link);
    if (!r || r->userFilterLock == nullptr)
        return aErrParam;
    aMutexHold hold(r->userFilterLock);
    r->userFilter = filter;
    r->userFilterRef = ref;
    return aErrNone;
}

// ---- Packet log ---------------------------------------------------------------------------

aErr aLink_WithPacketLog(uint32_t link, aLinkPacketLogProc fn, void* context) {
    if (fn == nullptr)
        return aErrParam;
    aLinkRecordRef r = aLinkManager_GetLink(link); // keeps the record alive while fn runs
    if (!r)
        return aErrParam;
    return fn(&r->packetDebug, context);
}
