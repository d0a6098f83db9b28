// The link table and the link record: internal to the library (the engine and, later, the
// shared-device server, which works on a served link's FIFOs directly).
//
// The table is a list of entries, newest first, guarded by the mutex "aLink_Managed". Every
// table function holds that mutex for its whole duration and never while calling out. An entry
// owns a shared reference to its link record; a lookup hands out another, so a record outlives
// every operation running on it even when its link is destroyed meanwhile. A destroyed record
// has its check word cleared: operations that still hold it see that and give up.
#ifndef KORVEL_ALINKMANAGERINTERNAL_H
#define KORVEL_ALINKMANAGERINTERNAL_H

#include "aLink.h"
#include "aMutex.h"
#include "aPacketDebug.h"
#include "aScope.h"
#include "aThread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

struct aServer;

constexpr uint16_t aLINK_CHECK = 0xCEED;

// Entry types: the connection types of link specifiers; 0 for a link made from a bare stream.
constexpr uint32_t aLINK_TYPE_STREAM = 0;
constexpr uint32_t aLINK_TYPE_USB = 1;
constexpr uint32_t aLINK_TYPE_TCPIP = 2;
constexpr uint32_t aLINK_TYPE_SERIAL = 3;
constexpr uint32_t aLINK_TYPE_CLIENT = 4;

// Device key of links made from a bare stream.
constexpr uint32_t aLINK_IDENTIFIER_STREAM = 0xFFFFFFFF;

// States of the synchronisation machine.
enum aLinkSyncState : uint32_t {
    kSyncStateIdle = 0,
    kSyncStateStart = 1,
    kSyncStateByte1 = 2, // expecting the module address
    kSyncStateByte2 = 3, // expecting length 0
    kSyncStateByte3 = 4, // expecting the same address again
    kSyncStateByte4 = 5, // expecting length 0 again
};

struct aLinkRecord {
    std::atomic<uint16_t> check{0};
    aLinkRef linkID = 0;
    std::atomic<uint8_t> running{0};                 // the threads keep going while 1
    std::atomic<uint32_t> status{linkStatusInvalid}; // written by aLink_SetStatus only
    // Announce every change of status, of the started flags and the record's end, so that a
    // start and aLink_AwaitStatusChange wait for the change itself. The lock is held only
    // around the announcement and by the waiters; nothing is taken while it is held.
    std::mutex statusLock;
    std::condition_variable statusChanged;
    std::atomic<aPacketFifoID> inFifo{0};  // from the module, for readers
    aOwnedPacket rxPacket;                 // the read token's holder only
    std::atomic<aPacketFifoID> outFifo{0}; // for the module, emptied by the transmit thread
    aThreadRef inThread = nullptr;
    aThreadRef outThread = nullptr;
    std::atomic<uint8_t> inStarted{0};
    std::atomic<uint8_t> outStarted{0};
    aStreamRef stream = nullptr;         // read by the read token's holder, written under
                                         // writeLock; replaced only while stopped
    uint32_t syncState = kSyncStateIdle; // the read token's holder only
    uint8_t syncAddress = 0;             // the read token's holder only
    std::chrono::steady_clock::time_point lastBurst; // the read token's holder only
    // Reading the stream. The receive thread reads, except while callers wait for a reply on a
    // running link whose stream can wait for input (callerReads): then a waiting caller reads
    // the stream itself and feeds the receive machine, which saves the wake-up of a second
    // thread per reply. Whoever reads holds the read token (rxReading) for one turn and never
    // while the stream is replaced (a stop waits for the token). The receive thread stands
    // aside while callers wait and kStandAside after the last of them leaves, so that a caller
    // with its next request ready finds the token free. All guarded by rxLock; rxChanged
    // announces a returned token and a stop to callers; rxWake wakes the standing-aside
    // receive thread for a stop or a link that a caller's turn left unsynchronised (a
    // returned token must not wake it: that would cost a wake-up per reply).
    std::mutex rxLock;
    std::condition_variable rxChanged;
    std::condition_variable rxWake;
    bool rxReading = false;
    uint32_t rxCallers = 0;
    std::chrono::steady_clock::time_point rxCallerLeft;
    std::atomic<bool> callerReads{false};
    aPacketFilter userFilter = nullptr; // both guarded by userFilterLock
    void* userFilterRef = nullptr;
    aMutexRef userFilterLock = nullptr; // "aLink(%p)->userFilterSema"
    // Serialises start, stop, reset and teardown of this record: they replace the threads, the
    // stream and the FIFOs. Never taken by the link's own threads.
    std::mutex control;
    // Serialises the writes to the stream and keeps their order: the transmit thread holds it
    // from taking packets off outFifo to the end of their writes; a caller whose packet finds
    // outFifo empty and this lock free writes the packet itself under it, while `running` is
    // 1; a stop takes it once after clearing `running`, so no such write outlives the stop.
    std::mutex writeLock;
    // Callers may write to the stream themselves (above). Not on a broker-client stream: its
    // ZeroMQ socket belongs to the transmit thread. On USB the writes under writeLock are still
    // one at a time beside the receive thread's read, as the USB library allows; a caller's
    // write saves the transmit thread's wake-up, a tenth of an emulated round trip.
    std::atomic<bool> callerWrites{false};
    // The packet log: recorded by both threads; kept across resets and released only with the
    // record, since a logger thread may read the ring until the last reference goes.
    aLinkPacketLog packetDebug;

    ~aLinkRecord();
};
typedef std::shared_ptr<aLinkRecord> aLinkRecordRef;

// What the table knows about a link besides its record.
struct aLinkEntryInfo {
    aLinkRef id = 0;
    aLinkRef subLinkID = 0;  // a link destroyed together with this one, or 0
    uint32_t identifier = 0; // serial number, IPv4 address (network order) or 0xFFFFFFFF
    uint32_t port = 0;       // TCP port, 0 for other kinds
    uint32_t clientIndex = 0;
    uint32_t type = aLINK_TYPE_STREAM;
    int16_t useCount = 0;
    aServer* server = nullptr; // the shared-device server on this (USB) link, owned by it
};

// New entry with a zeroed record at the head of the table (sCreate2). Its identifier, or 0 when
// memory runs out.
aLinkRef aLinkManager_CreateEntry(uint32_t identifier, uint32_t port, uint32_t clientIndex,
                                  uint32_t type);

// The record of a registered link (sGetLink); null when unregistered.
aLinkRecordRef aLinkManager_GetLink(aLinkRef link);

// A copy of the entry's fields; false when unregistered.
bool aLinkManager_GetEntry(aLinkRef link, aLinkEntryInfo* info);

// Finds the link of a device (same type, key and port) and adds one holder in the same step.
// Its identifier, or 0 when there is none.
aLinkRef aLinkManager_Share(uint32_t type, uint32_t identifier, uint32_t port);

// As aLinkManager_Share, but a link with a shared-device server on it is not shared: 0 comes
// back and *served is set (it is cleared first).
aLinkRef aLinkManager_ShareUnserved(uint32_t type, uint32_t identifier, uint32_t port,
                                    bool* served);

// Adds delta to the use count (sChangeUseCount). aErrParam when unregistered.
aErr aLinkManager_ChangeUseCount(aLinkRef link, int16_t delta);

// Records the shared-device server of a link (the entry owns it from then on). Only the one
// holder that made the link may put a server on it.
//   aErrParam unregistered; aErrBusy: the entry has a server already, or more than one holder
aErr aLinkManager_SetServer(aLinkRef link, aServer* server);

// Records the link destroyed together with this one. aErrParam when unregistered.
aErr aLinkManager_SetSubLink(aLinkRef link, aLinkRef subLink);

// Drops one holder. When that was the last (the count reaches zero or below) the entry is taken
// out of the table in the same step, *record receives its record and *info its fields.
//   aErrParam  unregistered; otherwise aErrNone, with *last telling which case it was
aErr aLinkManager_Release(aLinkRef link, bool* last, aLinkRecordRef* record, aLinkEntryInfo* info);

// Number of entries in the table.
size_t aLinkManager_Count();

// Identifier of the newest entry, or 0 when the table is empty.
aLinkRef aLinkManager_Newest();

// Serialises the creation of links to one device: while a guard for (type, key, port) lives,
// another guard for the same device waits. So two threads opening one module concurrently end
// up sharing one link instead of opening it twice.
class aLinkCreateGuard {
  public:
    aLinkCreateGuard(uint32_t type, uint32_t identifier, uint32_t port);
    ~aLinkCreateGuard();
    aLinkCreateGuard(const aLinkCreateGuard&) = delete;
    aLinkCreateGuard& operator=(const aLinkCreateGuard&) = delete;

  private:
    uint32_t mType, mIdentifier, mPort;
    bool mHeld = false;
};

// Fills the record of a new entry (or re-fills it after its stream was re-created): check word,
// status stopped (invalid without a stream), new FIFOs and receive packet, no user filter.
// Returns the identifier, or 0 when the entry or something it needs is missing. The stream is
// handed over in every case: the record holds it, or, when the entry is gone, it is destroyed.
aLinkRef aLink_Init(aLinkRef link, aStreamRef stream);

// aLink_Reset with one attempt at making the new stream, so that it returns soon when the
// device is not there (an unplugged module that a shared-device server tries to open again).
// Same results as aLink_Reset. Not from the link's own threads.
aErr aLink_Reopen(aLinkRef link);

// Destroys every link still in the table, each as often as it has holders (servers on them
// included). Used at process exit, before the messaging layer tears its sockets down under
// threads that still use them. Any thread; links made meanwhile are closed too.
void aLink_CloseAll();

// One byte from the stream, as the receive thread takes it: through the synchronisation machine
// while the link syncs, else into the receive packet. A complete packet goes to the user filter,
// the heartbeat answer or the inbound FIFO (a failure there sets linkStatusError); a byte that
// breaks the framing starts a new synchronisation. Returns true when a sync burst was queued on
// the outbound FIFO. Receive thread only, or a caller that owns a record without threads.
bool aLink_ReceiveByte(aLinkRecord* record, uint8_t byte);

// Stops the record's threads; the forced route is switched off on the way out. Called with the
// record's control mutex held. aErrUnknown when a thread could not be joined.
aErr aLink_Stop(aLinkRecord* record);

// Sets the record's status and, when that changes it, announces the change (statusChanged);
// a link that leaves linkStatusRunning also ends the waits on its inbound FIFO
// (aPacketFifo_Interrupt), which then see that it no longer runs. Any thread.
void aLink_SetStatus(aLinkRecord* record, linkStatus status);

#endif
