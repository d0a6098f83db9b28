/*
 * Keeps the process-wide table of links as a singly linked list of entries, newest at the head,
 * each pairing a shared link record with the device it reaches (type, key, port), its use count,
 * sub-link and server. Every table function holds the table mutex through TableLock for its whole
 * body, so a lookup and the change that follows it form one step. An entry starts with a use count
 * of 0, gains holders through Share, ShareUnserved or ChangeUseCount, and leaves the table in
 * Release once the count falls to zero or below, with its record handed to the caller.
 * aLinkCreateGuard uses a separate mutex, condition variable and set of device keys, so that
 * concurrent creators of one device wait for each other.
 */
#include "aLinkManagerInternal.h"

#include "aDebugging.h"
#include "aScope.h"

#include <condition_variable>
#include <new>
#include <set>
#include <tuple>

namespace {

// One node of the list; it owns one reference to its record and is deleted only by Release after
// it has been extracted.
struct Entry {
    aLinkEntryInfo info;
    aLinkRecordRef link;
    Entry* next = nullptr;
};

struct Table {
    aMutexRef mutex = aMutex_Create("aLink_Managed");
    Entry* head = nullptr;
    // Starts at 1 because 0 means "no link" in every lookup and return value.
    aLinkRef nextId = 1;

    // Devices whose link is being created right now (aLinkCreateGuard).
    std::mutex creatingLock;
    std::condition_variable creatingDone;
    // Keys of the devices whose guards are alive; creatingDone is notified whenever one is
    // removed.
    std::set<std::tuple<uint32_t, uint32_t, uint32_t>> creating;
};

// Made on first use by whichever table operation runs first; never destroyed, so links still
// open at exit do not outlive their table.
Table& sTable() {
    static Table* table = new Table;
    return *table;
}

// Holds the table mutex for the scope.
class TableLock {
  public:
    // mTable is declared before mHold, so the table (and with it its mutex) exists before the
    // mutex is taken.
    TableLock() : mTable(sTable()), mHold(mTable.mutex) {}
    Table* operator->() { return &mTable; }
    Table* get() { return &mTable; }

  private:
    Table& mTable;
    aMutexHold mHold;
};

Entry* sLookupEntryByID(Table* table, aLinkRef link) {
    // No entry ever has id 0, so the walk is skipped.
    if (link == 0)
        return nullptr;
    for (Entry* e = table->head; e != nullptr; e = e->next)
        if (e->info.id == link)
            return e;
    return nullptr;
}

// A device is its type, key and port together: a USB serial number may equal the number of an
// IPv4 address, and one host may serve several modules on different ports.
Entry* sLookupEntryByDevice(Table* table, uint32_t type, uint32_t identifier, uint32_t port) {
    // The walk starts at the head, so if two entries match, the newest one is returned.
    for (Entry* e = table->head; e != nullptr; e = e->next)
        if (e->info.type == type && e->info.identifier == identifier && e->info.port == port)
            return e;
    return nullptr;
}

Entry* sExtractEntry(Table* table, aLinkRef link) {
    // Walks a pointer to the link field, so unlinking the head and unlinking an inner entry are
    // the same splice.
    for (Entry** p = &table->head; *p != nullptr; p = &(*p)->next) {
        if ((*p)->info.id != link)
            continue;
        Entry* e = *p;
        *p = e->next;
        e->next = nullptr;
        if (table->head == nullptr)
            aTRACE(aDEBUG_LINK, "NO MORE LINKS");
        return e;
    }
    return nullptr;
}

} // namespace

aLinkRecord::~aLinkRecord() {
    // Normally emptied by destroy; this covers records that never got that far.
    aPacketFifoID fifo = inFifo.exchange(0);
    if (fifo)
        (void)aPacketFifo_Destroy(&fifo);
    fifo = outFifo.exchange(0);
    if (fifo)
        (void)aPacketFifo_Destroy(&fifo);
    if (stream)
        (void)aStream_Destroy(&stream);
    if (userFilterLock)
        (void)aMutex_Destroy(&userFilterLock);
    aLinkPacketLog_Release(&packetDebug);
}

aLinkRef aLinkManager_CreateEntry(uint32_t identifier, uint32_t port, uint32_t clientIndex,
                                  uint32_t type) {
    Entry* e = new (std::nothrow) Entry;
    if (e == nullptr)
        return 0;
    // make_shared reports lack of memory by throwing; the entry is freed and 0 returned, as for a
    // failed new.
    try {
        e->link = std::make_shared<aLinkRecord>();
    } catch (...) {
        delete e;
        return 0;
    }
    e->info.identifier = identifier;
    e->info.port = port;
    e->info.clientIndex = clientIndex;
    e->info.type = type;
    // The fields are filled before locking, so the mutex covers only the id and the splice.
    TableLock table;
    e->info.id = table->nextId++;
    // When the counter wraps to 0, that value is skipped and the next one is taken.
    if (e->info.id == 0)
        e->info.id = table->nextId++;
    // Inserting at the head is what makes aLinkManager_Newest return the latest link.
    e->next = table->head;
    table->head = e;
    aTRACE(aDEBUG_LINK, "new link %u (type %u, identifier 0x%08X, port %u)", e->info.id, type,
           identifier, port);
    return e->info.id;
}

aLinkRecordRef aLinkManager_GetLink(aLinkRef link) {
    TableLock table;
    Entry* e = sLookupEntryByID(table.get(), link);
    // Hands out a second reference, so the record outlives a Release that runs meanwhile.
    return e ? e->link : nullptr;
}

bool aLinkManager_GetEntry(aLinkRef link, aLinkEntryInfo* info) {
    if (info == nullptr)
        return false;
    TableLock table;
    Entry* e = sLookupEntryByID(table.get(), link);
    if (e == nullptr)
        return false;
    *info = e->info;
    return true;
}

aLinkRef aLinkManager_Share(uint32_t type, uint32_t identifier, uint32_t port) {
    TableLock table;
    Entry* e = sLookupEntryByDevice(table.get(), type, identifier, port);
    if (e == nullptr)
        return 0;
    // The lookup and the increment happen under one hold, so a concurrent Release cannot remove
    // the entry between them.
    e->info.useCount++;
    aTRACE(aDEBUG_LINK, "sharing link %u, use count %d", e->info.id, e->info.useCount);
    return e->info.id;
}

aLinkRef aLinkManager_ShareUnserved(uint32_t type, uint32_t identifier, uint32_t port,
                                    bool* served) {
    if (served == nullptr)
        return 0;
    *served = false;
    TableLock table;
    Entry* e = sLookupEntryByDevice(table.get(), type, identifier, port);
    if (e == nullptr)
        return 0;
    if (e->info.server != nullptr) {
        *served = true;
        return 0;
    }
    e->info.useCount++;
    aTRACE(aDEBUG_LINK, "sharing link %u, use count %d", e->info.id, e->info.useCount);
    return e->info.id;
}

aErr aLinkManager_ChangeUseCount(aLinkRef link, int16_t delta) {
    TableLock table;
    Entry* e = sLookupEntryByID(table.get(), link);
    if (e == nullptr)
        return aErrParam;
    // Not clamped: the count may reach zero or go negative, and Release treats either as the last
    // holder.
    e->info.useCount = static_cast<int16_t>(e->info.useCount + delta);
    return aErrNone;
}

aErr aLinkManager_SetServer(aLinkRef link, aServer* server) {
    TableLock table;
    Entry* e = sLookupEntryByID(table.get(), link);
    if (e == nullptr)
        return aErrParam;
    // Clearing with null always succeeds; setting needs no server yet and exactly one holder.
    // Example: a count of 2 gives aErrBusy.
    if (server != nullptr && (e->info.server != nullptr || e->info.useCount != 1))
        return aErrBusy;
    e->info.server = server;
    return aErrNone;
}

aErr aLinkManager_SetSubLink(aLinkRef link, aLinkRef subLink) {
    TableLock table;
    Entry* e = sLookupEntryByID(table.get(), link);
    if (e == nullptr)
        return aErrParam;
    e->info.subLinkID = subLink;
    return aErrNone;
}

aErr aLinkManager_Release(aLinkRef link, bool* last, aLinkRecordRef* record, aLinkEntryInfo* info) {
    if (last == nullptr || record == nullptr || info == nullptr)
        return aErrParam;
    *last = false;
    // Cleared first, so every early return leaves the output empty.
    record->reset();
    Entry* extracted = nullptr;
    {
        TableLock table;
        Entry* e = sLookupEntryByID(table.get(), link);
        if (e == nullptr)
            return aErrParam;
        e->info.useCount--;
        // Example: a count of 2 drops to 1 and the entry stays, with *last false; a count of 1
        // drops to 0 and the entry is extracted.
        if (e->info.useCount > 0) {
            aTRACE(aDEBUG_LINK, "aLink_Destroy use_count: %d\n", e->info.useCount);
            return aErrNone;
        }
        // The lookup above found the entry, so extraction finds it too; it is copied out and
        // deleted after the mutex is released.
        extracted = sExtractEntry(table.get(), link);
    }
    *last = true;
    *info = extracted->info;
    *record = std::move(extracted->link);
    delete extracted;
    return aErrNone;
}

aLinkRef aLinkManager_Newest() {
    TableLock table;
    return table->head != nullptr ? table->head->info.id : 0;
}

size_t aLinkManager_Count() {
    TableLock table;
    size_t n = 0;
    for (Entry* e = table->head; e != nullptr; e = e->next)
        n++;
    return n;
}

aLinkCreateGuard::aLinkCreateGuard(uint32_t type, uint32_t identifier, uint32_t port)
    : mType(type), mIdentifier(identifier), mPort(port) {
    Table& t = sTable();
    // Waiting on the condition variable releases creatingLock until some guard removes its key.
    std::unique_lock<std::mutex> lock(t.creatingLock);
    auto key = std::make_tuple(type, identifier, port);
    t.creatingDone.wait(lock, [&] { return t.creating.count(key) == 0; });
    // If insert throws, mHeld stays false and the destructor removes nothing.
    try {
        t.creating.insert(key);
        mHeld = true;
    } catch (...) {
        // Without memory for the mark the creation goes ahead unguarded.
    }
}

aLinkCreateGuard::~aLinkCreateGuard() {
    if (!mHeld)
        return;
    Table& t = sTable();
    {
        std::lock_guard<std::mutex> lock(t.creatingLock);
        t.creating.erase(std::make_tuple(mType, mIdentifier, mPort));
    }
    // Notified after unlocking; waiters for different devices share one condition variable, so all
    // are woken and each rechecks its own key.
    t.creatingDone.notify_all();
}
