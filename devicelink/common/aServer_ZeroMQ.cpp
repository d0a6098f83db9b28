#include "aServer.h"

#include "aByteOrder.h"
#include "aCzmq.h"
#include "aDebugging.h"
#include "aLinkManagerInternal.h"
#include "aMulticast.h"
#include "aScope.h"
#include "aServerFrame.h"
#include "aTime.h"
#include "aUEI.h"
#include "discover.h"
#include "zBeaconInterface.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

constexpr uint32_t kServerCheck = 0x5EAF;

constexpr int kFlushSignal = 5; // aServer_FlushFIFO to the broker
constexpr int kWaitMs = 1000;   // every actor wait
constexpr uint32_t kResponseWaitMs = 2000;
constexpr uint16_t kMaxResponsePackets = 256; // a module streaming "more" for ever is cut off
constexpr uint16_t kPoolTimeToLive = 2000;    // UEI packets until a broken-off group goes
constexpr size_t kBatchSize = 4096;
constexpr size_t kBatchFlushAbove = 4065; // room for one more whole frame stays
constexpr uint8_t kStreamEnableLength = 7;
constexpr uint8_t kStreamEnableOption = 0x81;
constexpr uint8_t kFullSetBytesLength = 28;

constexpr const char* kDiscoveryGroup = "224.0.0.7";
constexpr int kDiscoveryPorts = 50;
constexpr int kDiscoveryRequestPort = 9850; // + n
constexpr int kDiscoveryReplyPort = 9950;   // + n
constexpr uint32_t kDiscoveryRequest = 0xABCDDCBA;
constexpr int kBeaconPort = 8585;
constexpr const char* kBeaconFilter = "Korvel2-Discovery";
constexpr int kBeaconIntervalMs = 100;
constexpr uint64_t kPublishMs = 2000;
constexpr int kMaxInterfaces = 50;

struct sFrameDeleter {
    void operator()(zframe_t* f) const { zframe_destroy(&f); }
};
typedef std::unique_ptr<zframe_t, sFrameDeleter> sFramePtr;

// A full bytes packet with the continue flag: a piece of a group that more pieces follow.
bool sIsContinuedBytes(const aPacket* p) {
    return aUEI_isUEIPayload(p) && aUEI_getBytesFullPacket(p) && aUEI_getBytesContinue(p) != 0;
}

// Whether the module answers a request: not the link-control 175 packets, nor the pieces of a
// set-bytes group before its last. Broker and sync worker decide by this one rule, so that the
// broker keeps exactly one waiting client per answer the worker will give.
bool sNeedsResponse(const aPacket* p) {
    return p->address != cmdFORCEROUTE && !sIsContinuedBytes(p);
}

bool sIsHeartbeat(const aPacket* p) { return p->dataSize == 2 && p->data[0] == cmdHEARTBEAT; }

bool sIsCommand(const zframe_t* f) {
    return aServerFrame_IsCommand(zframe_data(const_cast<zframe_t*>(f)),
                                  zframe_size(const_cast<zframe_t*>(f)));
}

// Sends a copy of the frame; false when it could not go (the frame stays the caller's).
bool sSend(zframe_t* f, void* socket, int more = 0) {
    return zframe_send(&f, socket, ZFRAME_REUSE | ZFRAME_DONTWAIT | more) == 0;
}

bool sSendBytes(void* socket, const uint8_t* bytes, size_t size) {
    sFramePtr f(zframe_new(bytes, size));
    return f && sSend(f.get(), socket);
}

} // namespace

aOwnedPacket aServerFrame_Unpack(const uint8_t* bytes, size_t size) {
    if (bytes == nullptr || size < aSERVERFRAME_MIN || size > aSERVERFRAME_MAX)
        return nullptr;
    const uint8_t length = bytes[aSERVERFRAME_LENGTH_AT];
    if (length > aPACKET_MAX_DATA || size != aSERVERFRAME_DATA_AT + length)
        return nullptr;
    static const uint8_t none = 0;
    return aOwnedPacket(aPacket_CreateWithData(bytes[aSERVERFRAME_ADDRESS_AT], length,
                                               length ? bytes + aSERVERFRAME_DATA_AT : &none));
}

size_t aServerFrame_Pack(const aPacket* p, uint8_t bytes[aSERVERFRAME_MAX]) {
    const uint8_t length = p->dataSize <= aPACKET_MAX_DATA ? p->dataSize : aPACKET_MAX_DATA;
    bytes[aSERVERFRAME_ADDRESS_AT] = p->address;
    bytes[aSERVERFRAME_LENGTH_AT] = length;
    memcpy(bytes + aSERVERFRAME_DATA_AT, p->data, length);
    return aSERVERFRAME_DATA_AT + length;
}

bool aServerFrame_IsCommand(const uint8_t* bytes, size_t size) {
    return bytes != nullptr && size == aSERVERCOMMAND_SIZE &&
           (bytes[aSERVERCOMMAND_CODE_AT] == aSERVERCOMMAND_DROPPED ||
            bytes[aSERVERCOMMAND_CODE_AT] == aSERVERCOMMAND_INCOMING);
}

struct aServer {
    std::atomic<uint32_t> check{0};
    // The served link.
    aLinkRef linkID = 0;
    uint32_t serialNumber = 0;
    aLinkRecordRef link;
    std::atomic<int> model{-1}; // -1 until known
    std::atomic<uint8_t> moduleAddress{0};
    bool localOnly = true;
    uint32_t interface = 0;   // network byte order
    uint32_t hostAddress = 0; // what discovery advertises
    bool started = false;

    // Workers. The beacon is the broker's; the multicast actor has its own sockets.
    zactor_t* broker = nullptr;
    zactor_t* syncWorker = nullptr;
    zactor_t* multicast = nullptr;
    zactor_t* beacon = nullptr;
    std::atomic<bool> multicastReady{false};
    std::mutex pipeLock; // the caller side of the broker's pipe (flush, stop)

    zsock_t* frontend = nullptr;
    uint16_t port = 0;
    zsock_t* syncBroker = nullptr; // the broker's end of the sync pair
    zsock_t* syncEnd = nullptr;    // the sync worker's end
    zsock_t* streamBroker = nullptr;
    zsock_t* streamFilter = nullptr; // written by the link's receive thread (the filter)
    bool filterInstalled = false;

    // Streaming batch: the link's receive thread only.
    uint8_t batch[kBatchSize];
    uint16_t batchLength = 0;
};

namespace {

bool aVALIDSERVER(const aServer* s) { return s != nullptr && s->check.load() == kServerCheck; }

void sNetworkSpec(const aServer* s, uint8_t bytes[aLINKSPEC_SIZE]) {
    linkSpec spec{};
    spec.type = CLIENT;
    spec.serialNumber = s->serialNumber;
    spec.model = static_cast<uint32_t>(s->model.load());
    spec.ip.ipAddress = s->hostAddress;
    spec.ip.ipPort = s->port;
    (void)aLinkSpec_Pack(&spec, bytes);
}

// ---- Streaming packet filter (the served link's receive thread) -------------------------------

void sFlushBatch(aServer* s) {
    if (s->batchLength == 0)
        return;
    if (!sSendBytes(zsock_resolve(s->streamFilter), s->batch, s->batchLength))
        aTRACE(aDEBUG_SERVER, "streaming batch of %u bytes dropped", s->batchLength);
    s->batchLength = 0;
}

uint8_t sStreamingPacketFilter(const aPacket* p, void* ref) {
    aServer* s = static_cast<aServer*>(ref);
    uint8_t consumed = 0;
    if (aUEI_isStreamPacket(p)) {
        if (s->batchLength + aSERVERFRAME_MAX > kBatchSize)
            sFlushBatch(s);
        s->batchLength =
            static_cast<uint16_t>(s->batchLength + aServerFrame_Pack(p, s->batch + s->batchLength));
        consumed = 1;
    }
    if (sIsHeartbeat(p) || s->batchLength > kBatchFlushAbove)
        sFlushBatch(s);
    return consumed;
}

// ---- Broker actor ---------------------------------------------------------------------------

struct sPool {
    sFramePtr identity;
    std::vector<aOwnedPacket> packets;
    uint8_t lastSequence = 0;
    uint16_t timeToLive = kPoolTimeToLive;
};

struct sBroker {
    aServer* server;
    std::deque<sFramePtr> syncList; // clients waiting for responses, oldest first
    std::vector<sFramePtr> subscribers;
    std::list<sPool> pools;
    uint16_t expected = 0;
    bool publishing = false;
    uint64_t publishingSince = 0;
};

// Sends identity and frame to one client. False when the client is gone (the ROUTER reports
// it as unreachable) or the frame could not go.
bool sToClient(aServer* s, zframe_t* identity, zframe_t* frame, bool* gone) {
    void* router = zsock_resolve(s->frontend);
    *gone = false;
    if (!sSend(identity, router, ZFRAME_MORE)) {
        *gone = zmq_errno() == EHOSTUNREACH;
        return false;
    }
    return sSend(frame, router);
}

void sHandleStreamEnable(sBroker& b, zframe_t* identity, const aPacket* p) {
    if (p->dataSize != kStreamEnableLength || p->data[0] != cmdSTREAM ||
        p->data[1] != kStreamEnableOption)
        return;
    for (const sFramePtr& known : b.subscribers)
        if (zframe_eq(known.get(), identity))
            return;
    sFramePtr copy(zframe_dup(identity));
    if (copy)
        b.subscribers.push_back(std::move(copy));
}

// Hands a request to the sync worker; the client waits for its answer only when it gets one.
void sForward(sBroker& b, zframe_t* identity, const aPacket* p) {
    uint8_t bytes[aSERVERFRAME_MAX];
    size_t size = aServerFrame_Pack(p, bytes);
    if (!sSendBytes(zsock_resolve(b.server->syncBroker), bytes, size)) {
        aTRACE(aDEBUG_SERVER, "request dropped: the sync worker is not taking any");
        return;
    }
    if (sNeedsResponse(p)) {
        sFramePtr copy(zframe_dup(identity));
        if (copy)
            b.syncList.push_back(std::move(copy));
    }
}

bool sSameHeader(const aPacket* a, const aPacket* b) {
    return a->address == b->address && a->data[0] == b->data[0] && a->data[1] == b->data[1] &&
           a->data[2] == b->data[2];
}

// Set-bytes grouping: the pieces of a group are held back until the last one came, then go to
// the sync worker together, so no other client's packet reaches the module in between. True
// when the packet was taken (held, sent with its group, or dropped as out of sequence).
bool sHandleSetUEIBytes(sBroker& b, zframe_t* identity, const aPacket* p) {
    if (!aUEI_isUEIPayload(p))
        return false;
    for (auto it = b.pools.begin(); it != b.pools.end();) {
        if (it->timeToLive == 0) {
            aTRACE(aDEBUG_SERVER, "set-bytes group discarded after its time to live");
            it = b.pools.erase(it);
        } else {
            it->timeToLive--;
            ++it;
        }
    }
    auto pool = b.pools.begin();
    while (pool != b.pools.end() && !zframe_eq(pool->identity.get(), identity))
        ++pool;
    const uint8_t sequence = aUEI_getBytesSequence(p);
    const bool opens = p->dataSize == kFullSetBytesLength && sIsContinuedBytes(p) && sequence == 0;
    // Another request of this client while its group is open is none of the group's business:
    // it goes on its own (the held pieces have not reached the module yet).
    if (pool != b.pools.end() && !sSameHeader(pool->packets.front().get(), p))
        return false;
    if (pool == b.pools.end() || opens) {
        if (!opens) {
            // A piece with more to follow but no group to belong to can only be a broken
            // client's: the module would take it for a group of its own and the worker would
            // wait for no answer to it. It is dropped.
            if (!sIsContinuedBytes(p))
                return false;
            aTRACE(aDEBUG_SERVER, "set-bytes piece %u without its group dropped", sequence);
            return true;
        }
        if (pool != b.pools.end())
            b.pools.erase(pool); // the client started over
        sPool fresh;
        fresh.identity.reset(zframe_dup(identity));
        aOwnedPacket copy(aPacket_Copy(p));
        if (!fresh.identity || !copy)
            return true; // no memory: the piece is lost, the client times out
        fresh.packets.push_back(std::move(copy));
        b.pools.push_back(std::move(fresh));
        return true;
    }
    if (sequence != static_cast<uint8_t>(pool->lastSequence + 1)) {
        aTRACE(aDEBUG_SERVER, "set-bytes piece %u out of sequence: group dropped", sequence);
        b.pools.erase(pool);
        return true;
    }
    aOwnedPacket copy(aPacket_Copy(p));
    if (!copy) {
        b.pools.erase(pool);
        return true;
    }
    pool->packets.push_back(std::move(copy));
    if (sIsContinuedBytes(p)) {
        pool->lastSequence = sequence;
        return true;
    }
    for (const aOwnedPacket& piece : pool->packets)
        sForward(b, identity, piece.get());
    b.pools.erase(pool);
    return true;
}

void sBrokerFrontend(sBroker& b) {
    zmsg_t* msg = zmsg_recv(b.server->frontend);
    if (msg == nullptr)
        return;
    if (zmsg_size(msg) != 2) {
        zmsg_destroy(&msg);
        return;
    }
    sFramePtr identity(zmsg_pop(msg));
    sFramePtr frame(zmsg_pop(msg));
    zmsg_destroy(&msg);
    aOwnedPacket p = aServerFrame_Unpack(zframe_data(frame.get()), zframe_size(frame.get()));
    if (!p) {
        aTRACE(aDEBUG_SERVER, "invalid frame of %zu bytes dropped", zframe_size(frame.get()));
        return;
    }
    sHandleStreamEnable(b, identity.get(), p.get());
    if (sHandleSetUEIBytes(b, identity.get(), p.get()))
        return;
    // Only the serving process switches the routing module's forced route.
    if (p->address == cmdFORCEROUTE && p->dataSize == 1)
        return;
    sForward(b, identity.get(), p.get());
}

void sBrokerSync(sBroker& b) {
    sFramePtr frame(zframe_recv(b.server->syncBroker));
    if (!frame)
        return;
    if (b.syncList.empty()) {
        aTRACE(aDEBUG_SERVER, "response without a waiting client dropped");
        return;
    }
    sFramePtr identity = std::move(b.syncList.front());
    b.syncList.pop_front();
    if (sIsCommand(frame.get())) {
        const uint8_t* d = zframe_data(frame.get());
        if (d[aSERVERCOMMAND_CODE_AT] != aSERVERCOMMAND_INCOMING)
            return; // dropped: the client gets nothing
        uint16_t count = aByteOrder_GetBE16(d + aSERVERCOMMAND_COUNT_AT);
        for (uint16_t i = 0; i < count; ++i) {
            sFramePtr copy(zframe_dup(identity.get()));
            if (copy)
                b.syncList.push_front(std::move(copy));
        }
        b.expected = count;
        return;
    }
    bool gone = false;
    if (!sToClient(b.server, identity.get(), frame.get(), &gone))
        aTRACE(aDEBUG_SERVER, "response not delivered%s", gone ? ": client gone" : "");
    if (b.expected > 0)
        b.expected--;
}

void sBrokerStreaming(sBroker& b) {
    sFramePtr frame(zframe_recv(b.server->streamBroker));
    if (!frame)
        return;
    for (auto it = b.subscribers.begin(); it != b.subscribers.end();) {
        bool gone = false;
        (void)sToClient(b.server, it->get(), frame.get(), &gone);
        it = gone ? b.subscribers.erase(it) : it + 1;
    }
}

void sBrokerBeacon(sBroker& b) {
    aServer* s = b.server;
    char* sender = zstr_recv(s->beacon);
    if (sender == nullptr)
        return;
    sFramePtr payload(zframe_recv(s->beacon));
    zstr_free(&sender);
    if (!payload || s->model.load() < 0 || b.publishing)
        return;
    const size_t filterLength = strlen(kBeaconFilter);
    if (zframe_size(payload.get()) < filterLength ||
        memcmp(zframe_data(payload.get()), kBeaconFilter, filterLength) != 0)
        return;
    uint8_t spec[aLINKSPEC_SIZE];
    sNetworkSpec(s, spec);
    zsock_send(s->beacon, "sbi", "PUBLISH", spec, aLINKSPEC_SIZE, kBeaconIntervalMs);
    b.publishing = true;
    b.publishingSince = aTime_GetMSTicks();
    aTRACE(aDEBUG_SERVER, "answering a discovery beacon");
}

void sServerWorkerBroker(zsock_t* pipe, void* args) {
    sBroker b;
    b.server = static_cast<aServer*>(args);
    aServer* s = b.server;
    zpoller_t* poller = zpoller_new(pipe, s->syncBroker, s->frontend, s->streamBroker, nullptr);
    if (poller != nullptr && s->beacon != nullptr && zpoller_add(poller, s->beacon) != 0)
        zpoller_destroy(&poller);
    zsock_signal(pipe, poller != nullptr ? 0 : 1);
    while (poller != nullptr) {
        void* which = zpoller_wait(poller, kWaitMs);
        if (which == pipe) {
            zmsg_t* msg = zmsg_recv(pipe);
            const int signal = msg ? zmsg_signal(msg) : -1;
            zmsg_destroy(&msg);
            if (signal != kFlushSignal)
                break;
            aTRACE(aDEBUG_SERVER, "flush: %zu waiting clients forgotten", b.syncList.size());
            b.syncList.clear();
        } else if (which == s->frontend) {
            sBrokerFrontend(b);
        } else if (which == s->syncBroker) {
            sBrokerSync(b);
        } else if (which == s->streamBroker) {
            sBrokerStreaming(b);
        } else if (which != nullptr && which == s->beacon) {
            sBrokerBeacon(b);
        } else if (zpoller_terminated(poller)) {
            break;
        }
        if (b.publishing && aTime_GetMSTicks() - b.publishingSince > kPublishMs) {
            zstr_sendx(s->beacon, "SILENCE", nullptr);
            b.publishing = false;
        }
    }
    zpoller_destroy(&poller);
}

// ---- Sync-commands actor --------------------------------------------------------------------

void sSendCommand(void* socket, uint8_t code, uint16_t count) {
    uint8_t bytes[aSERVERCOMMAND_SIZE];
    bytes[aSERVERCOMMAND_CODE_AT] = code;
    aByteOrder_PutBE16(bytes + aSERVERCOMMAND_COUNT_AT, count);
    (void)sSendBytes(socket, bytes, sizeof bytes);
}

uint8_t sSelectAll(const aPacket*, void*) { return 1; }

// One request: onto the served link, then its response packets back to the broker.
void sServerWorkerSyncBackend(aServer* s) {
    void* socket = zsock_resolve(s->syncEnd);
    sFramePtr frame(zframe_recv(s->syncEnd));
    if (!frame)
        return;
    aOwnedPacket p = aServerFrame_Unpack(zframe_data(frame.get()), zframe_size(frame.get()));
    if (!p)
        return;
    const bool needsResponse = sNeedsResponse(p.get());
    aLinkRecord* r = s->link.get();
    const bool alive = r->check.load() == aLINK_CHECK;
    // Whatever waits on the inbound FIFO now came after an earlier request was given up: it
    // belongs to nobody, least of all to this request's client.
    if (alive && needsResponse)
        (void)aPacketFifo_DrainPackets(r->inFifo, sSelectAll, nullptr);
    if (!alive || aPacketFifo_Put(r->outFifo, p.get()) != aErrNone) {
        if (needsResponse)
            sSendCommand(socket, aSERVERCOMMAND_DROPPED, 0);
        return;
    }
    if (!needsResponse)
        return;
    std::vector<aOwnedPacket> responses;
    while (responses.size() < kMaxResponsePackets) {
        aOwnedPacket response(aPacketFifo_Await(r->inFifo, kResponseWaitMs));
        if (!response)
            break;
        const bool more = sIsContinuedBytes(response.get());
        responses.push_back(std::move(response));
        if (!more)
            break;
    }
    if (responses.empty()) {
        aTRACE(aDEBUG_SERVER, "no response: request dropped");
        sSendCommand(socket, aSERVERCOMMAND_DROPPED, 0);
        return;
    }
    sSendCommand(socket, aSERVERCOMMAND_INCOMING, static_cast<uint16_t>(responses.size()));
    for (const aOwnedPacket& response : responses) {
        uint8_t bytes[aSERVERFRAME_MAX];
        (void)sSendBytes(socket, bytes, aServerFrame_Pack(response.get(), bytes));
    }
}

void sServerWorkerSyncCommands(zsock_t* pipe, void* args) {
    aServer* s = static_cast<aServer*>(args);
    zpoller_t* poller = zpoller_new(pipe, s->syncEnd, nullptr);
    zsock_signal(pipe, poller != nullptr ? 0 : 1);
    while (poller != nullptr) {
        void* which = zpoller_wait(poller, kWaitMs);
        if (which == pipe) {
            zmsg_t* msg = zmsg_recv(pipe);
            zmsg_destroy(&msg);
            break;
        }
        if (which == s->syncEnd)
            sServerWorkerSyncBackend(s);
        else if (zpoller_terminated(poller))
            break;
    }
    zpoller_destroy(&poller);
}

// ---- Multicast discovery actor ---------------------------------------------------------------

void sServerWorkerMulticastDiscovery(zsock_t* pipe, void* args) {
    aServer* s = static_cast<aServer*>(args);
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    in_addr group{};
    inet_pton(AF_INET, kDiscoveryGroup, &group);
    aMulticastRef receiver = nullptr, sender = nullptr;
    for (int attempt = 0; attempt < kDiscoveryPorts && sender == nullptr; ++attempt) {
        int k = 0;
        for (; k < kDiscoveryPorts && receiver == nullptr; ++k)
            receiver = aMulticast_Create(loopback, group.s_addr, kDiscoveryRequestPort + k,
                                         aMULTICAST_RECEIVER);
        if (receiver == nullptr)
            break;
        sender = aMulticast_Create(loopback, group.s_addr, kDiscoveryReplyPort + k - 1,
                                   aMULTICAST_SENDER);
        if (sender == nullptr)
            (void)aMulticast_Destroy(&receiver);
    }
    s->multicastReady = sender != nullptr;
    zsock_signal(pipe, 0);
    zmq_pollitem_t items[2] = {};
    items[0].socket = zsock_resolve(pipe);
    items[0].events = ZMQ_POLLIN;
    items[1].fd = aMulticast_GetSocket(receiver);
    items[1].events = ZMQ_POLLIN;
    for (;;) {
        int ready = zmq_poll(items, receiver ? 2 : 1, kWaitMs);
        if (ready < 0 && zmq_errno() != EINTR)
            break;
        if (items[0].revents & ZMQ_POLLIN) {
            zmsg_t* msg = zmsg_recv(pipe);
            zmsg_destroy(&msg);
            break;
        }
        if (!(items[1].revents & ZMQ_POLLIN))
            continue;
        // One byte more than a request, so that a longer datagram is not taken for one.
        uint8_t request[5];
        int length = aMulticast_Receive(receiver, request, sizeof request);
        if (length != 4 || aByteOrder_GetLE32(request) != kDiscoveryRequest || s->model.load() < 0)
            continue;
        uint8_t spec[aLINKSPEC_SIZE];
        sNetworkSpec(s, spec);
        (void)aMulticast_Send(sender, spec, sizeof spec);
        aTRACE(aDEBUG_SERVER, "answered a discovery request");
    }
    if (sender)
        (void)aMulticast_Destroy(&sender);
    if (receiver)
        (void)aMulticast_Destroy(&receiver);
}

// ---- Start and stop ----------------------------------------------------------------------

// A beacon on the server's interface, listening for discovery publications. czmq takes the
// beacon interface when the beacon is configured, so the interface lock is held until then.
bool sCreateBeacon(aServer* s) {
    char text[INET_ADDRSTRLEN];
    if (aDiscovery_ConvertIPv4Interface(s->interface, text, sizeof text) == 0)
        return false;
    if (!zBeaconInterface_setAndLock(text))
        return false;
    s->beacon = zactor_new(zbeacon, nullptr);
    char* host = nullptr;
    if (s->beacon != nullptr) {
        zsock_set_rcvtimeo(s->beacon, kWaitMs);
        zsock_send(s->beacon, "si", "CONFIGURE", kBeaconPort);
        host = zstr_recv(s->beacon);
    }
    zBeaconInterface_unlock();
    in_addr address{};
    bool ok = host != nullptr && inet_pton(AF_INET, host, &address) == 1;
    aTRACE(aDEBUG_SERVER | aDEBUG_DISCOVERY, "beacon on %s: host \"%s\"", text, host ? host : "");
    zstr_free(&host);
    if (!ok)
        return false;
    s->hostAddress = address.s_addr;
    zsock_send(s->beacon, "sb", "SUBSCRIBE", kBeaconFilter, strlen(kBeaconFilter));
    zsock_set_rcvtimeo(s->beacon, kBeaconIntervalMs);
    return true;
}

// Beacons when the server is for the network and the host has an interface; loopback
// multicast otherwise.
bool sConfigureInterface(aServer* s) {
    uint32_t interfaces[kMaxInterfaces];
    int count = aDiscovery_GetIPv4Interfaces(interfaces, kMaxInterfaces);
    if (!s->localOnly && count > 0) {
        if (s->interface == 0 || s->interface == htonl(INADDR_LOOPBACK))
            s->interface = interfaces[0];
        return sCreateBeacon(s);
    }
    s->hostAddress = htonl(INADDR_LOOPBACK);
    s->multicast = zactor_new(sServerWorkerMulticastDiscovery, s);
    return s->multicast != nullptr && s->multicastReady;
}

// A pair of DEALERs over loopback TCP: one bound to an ephemeral port, the other connected.
bool sCreatePair(zsock_t** bound, zsock_t** connected) {
    *bound = zsock_new(ZMQ_DEALER);
    *connected = zsock_new(ZMQ_DEALER);
    if (*bound == nullptr || *connected == nullptr)
        return false;
    int port = zsock_bind(*bound, "tcp://127.0.0.1:*");
    return port > 0 && zsock_connect(*connected, "tcp://127.0.0.1:%d", port) == 0;
}

// The served link's user filter is the server's alone: one that is there already (another
// server, a Link's stream filter) is not replaced.
bool sInstallFilter(aServer* s) {
    aLinkRecord* r = s->link.get();
    {
        aMutexHold hold(r->userFilterLock);
        if (hold.held() && r->userFilter == nullptr && r->check.load() == aLINK_CHECK) {
            r->userFilter = sStreamingPacketFilter;
            r->userFilterRef = s;
            s->filterInstalled = true;
        }
    }
    if (!s->filterInstalled)
        aTRACE(aDEBUG_SERVER, "link %u has a packet filter already", s->linkID);
    return s->filterInstalled;
}

void sRemoveFilter(aServer* s) {
    if (!s->filterInstalled)
        return;
    // Straight on the record: the link may be out of the table already (it is being destroyed).
    aLinkRecord* r = s->link.get();
    aMutexHold hold(r->userFilterLock);
    if (r->userFilter == sStreamingPacketFilter && r->userFilterRef == s) {
        r->userFilter = nullptr;
        r->userFilterRef = nullptr;
    }
    s->filterInstalled = false;
}

void sDeinitServer(aServer* s) {
    sRemoveFilter(s);
    zactor_destroy(&s->syncWorker);
    {
        std::lock_guard<std::mutex> hold(s->pipeLock);
        zactor_destroy(&s->broker);
    }
    zactor_destroy(&s->multicast);
    zactor_destroy(&s->beacon);
    zsock_destroy(&s->frontend);
    zsock_destroy(&s->syncBroker);
    zsock_destroy(&s->syncEnd);
    zsock_destroy(&s->streamBroker);
    zsock_destroy(&s->streamFilter);
    s->port = 0;
    s->hostAddress = 0;
    s->batchLength = 0;
}

bool sInitServer(aServer* s) {
    s->frontend = zsock_new(ZMQ_ROUTER);
    if (s->frontend == nullptr)
        return false;
    // A response for a client that is gone is dropped at once, and the broker learns that a
    // streaming subscriber left.
    zsock_set_router_mandatory(s->frontend, 1);
    if (!sConfigureInterface(s))
        return false;
    char text[INET_ADDRSTRLEN] = "127.0.0.1";
    if (!s->localOnly && aDiscovery_ConvertIPv4Interface(s->interface, text, sizeof text) == 0)
        return false;
    int port = zsock_bind(s->frontend, "tcp://%s:*", text);
    if (port <= 0)
        return false;
    s->port = static_cast<uint16_t>(port);
    if (!sCreatePair(&s->syncBroker, &s->syncEnd) ||
        !sCreatePair(&s->streamBroker, &s->streamFilter))
        return false;
    s->broker = zactor_new(sServerWorkerBroker, s);
    s->syncWorker = zactor_new(sServerWorkerSyncCommands, s);
    if (s->broker == nullptr || s->syncWorker == nullptr)
        return false;
    if (!sInstallFilter(s))
        return false;
    (void)aLink_DrainPackets(s->linkID, sSelectAll, nullptr);
    aTRACE(aDEBUG_SERVER | aDEBUG_LINK, "serving link %u on %s:%u", s->linkID, text, s->port);
    return true;
}

} // namespace

aServerRef aServer_Create(aLinkRef link, uint32_t interface, bool localOnly) {
    aLinkEntryInfo info;
    if (!aLinkManager_GetEntry(link, &info))
        return nullptr;
    aLinkRecordRef record = aLinkManager_GetLink(link);
    if (!record)
        return nullptr;
    aServer* s = new (std::nothrow) aServer;
    if (s == nullptr)
        return nullptr;
    s->linkID = link;
    s->serialNumber = info.identifier;
    s->link = std::move(record);
    s->localOnly = localOnly;
    s->interface = localOnly || interface == 0 ? htonl(INADDR_LOOPBACK) : interface;
    s->check = kServerCheck;
    return s;
}

aErr aServer_Start(aServerRef server) {
    if (!aVALIDSERVER(server) || server->started || server->link->userFilterLock == nullptr)
        return aErrParam;
    aCzmq_Prepare();
    if (!sInitServer(server)) {
        aTRACE(aDEBUG_SERVER, "server start failed");
        sDeinitServer(server);
        return aErrResource;
    }
    server->started = true;
    return aErrNone;
}

aErr aServer_Destroy(aServerRef* server) {
    if (server == nullptr || !aVALIDSERVER(*server))
        return aErrParam;
    aServer* s = *server;
    *server = nullptr;
    s->check = 0;
    sDeinitServer(s);
    delete s;
    return aErrNone;
}

aErr aServer_GetPort(aServerRef server, uint16_t* port) {
    if (port == nullptr)
        return aErrParam;
    *port = 0;
    if (!aVALIDSERVER(server))
        return aErrParam;
    *port = server->port;
    return aErrNone;
}

aErr aServer_GetInterface(aServerRef server, uint32_t* interface) {
    if (interface == nullptr)
        return aErrParam;
    *interface = 0;
    if (!aVALIDSERVER(server))
        return aErrParam;
    *interface = server->started ? server->interface : 0;
    return aErrNone;
}

aErr aServer_SetModuleAddress(aServerRef server, uint8_t address) {
    if (!aVALIDSERVER(server))
        return aErrParam;
    server->moduleAddress = address;
    return aErrNone;
}

aErr aServer_SetModel(aServerRef server, uint8_t model) {
    if (!aVALIDSERVER(server))
        return aErrParam;
    server->model = model;
    return aErrNone;
}

aErr aServer_FlushFIFO(aServerRef server) {
    if (!aVALIDSERVER(server) || !server->started)
        return aErrParam;
    std::lock_guard<std::mutex> hold(server->pipeLock);
    if (server->broker == nullptr)
        return aErrParam;
    return zsock_signal(server->broker, kFlushSignal) == 0 ? aErrNone : aErrIO;
}
