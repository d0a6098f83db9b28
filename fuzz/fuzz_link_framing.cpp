// The engine's receive side fed raw bytes: the synchronisation machine, the packet framing and
// the heartbeat answers, on a link record without threads (the bytes a module or a broker sends).
// The first byte chooses whether the link starts synced or syncing; the rest is the stream.
#include <cstdint>
#include <cstdlib>

#include "aLinkManagerInternal.h"
#include "aScope.h"
#include "packetfifo.h"

namespace {

aLinkRecordRef sRecord() {
    static aLinkRecordRef record = [] {
        aLinkRef link = aLinkManager_CreateEntry(aLINK_IDENTIFIER_STREAM, 0, 0, aLINK_TYPE_STREAM);
        if (link == 0 || aLink_Init(link, nullptr) != link)
            abort();
        return aLinkManager_GetLink(link);
    }();
    return record;
}

// Every queued packet must be a whole, valid packet; all are taken out in one pass.
uint8_t sTakeValid(const aPacket* p, void*) {
    if (!aVALIDPACKET(p) || p->dataSize > aPACKET_MAX_DATA)
        abort();
    return 1;
}

void sDrain(aPacketFifoID fifo) {
    if (aPacketFifo_GetLength(fifo) > 0)
        (void)aPacketFifo_DrainPackets(fifo, sTakeValid, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    aLinkRecordRef r = sRecord();
    r->status = (data[0] & 1) ? linkStatusSyncing : linkStatusRunning;
    r->syncState = (data[0] & 1) ? kSyncStateStart : kSyncStateIdle;
    r->syncAddress = 1;
    (void)aPacket_Reset(r->rxPacket.get());
    for (size_t i = 1; i < size; ++i) {
        (void)aLink_ReceiveByte(r.get(), data[i]);
        const aPacket* rx = r->rxPacket.get();
        if (!aVALIDPACKET(rx) || r->syncState > kSyncStateByte4)
            abort();
        // A synced link never holds a finished packet: it is handed on at its last byte.
        if (r->status == linkStatusRunning && aPacket_IsComplete(rx))
            abort();
    }
    sDrain(r->inFifo);
    sDrain(r->outFifo);
    return 0;
}
