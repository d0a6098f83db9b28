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

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kServerCheck = 0x5EAF;

constexpr int kFlushSignal = 5;            // aServer_FlushFIFO to the broker
constexpr int kWaitMs = 1000;              // every actor wait
constexpr uint32_t kResponseWaitMs = 2000; // for a response; also the wait of untagged requests
constexpr int kWatchMs = 100;              // how soon the sync worker sees the module go
constexpr uint64_t kReopenPauseMs = 250;   // between attempts to open a module that went away
constexpr size_t kClientQueueLimit = 256;  // requests of one client waiting at most
constexpr size_t kQueueLimit = 4096;       // of all clients
constexpr size_t kMaxClients = 1024;       // clients the broker keeps track of
constexpr uint64_t kClientIdleMs = 10000;  // a client silent this long is let go
constexpr uint64_t kJobLostMs = 10000;     // a job unanswered this long is given up
// Jobs the sync worker has at once: the one it runs and the next, so that it goes from one to the
// next without waiting for the broker (a link left quiet between two requests answers later).
constexpr size_t kJobsAhead = 2;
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

bool sSendBytes(void* socket, const uint8_t* bytes, size_t size) {
    return zmq_send(socket, bytes, size, ZMQ_DONTWAIT) >= 0;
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

void aServerTag_Pack(const aServerTag& tag, uint8_t bytes[aSERVERTAG_SIZE]) {
    aByteOrder_PutBE32(bytes + aSERVERTAG_SEQUENCE_AT, tag.sequence);
    aByteOrder_PutBE16(bytes + aSERVERTAG_WAIT_AT, tag.waitMs);
}

bool aServerTag_Unpack(const uint8_t* bytes, size_t size, aServerTag* tag) {
    if (bytes == nullptr || size != aSERVERTAG_SIZE || tag == nullptr)
        return false;
    tag->sequence = aByteOrder_GetBE32(bytes + aSERVERTAG_SEQUENCE_AT);
    tag->waitMs = aByteOrder_GetBE16(bytes + aSERVERTAG_WAIT_AT);
    return true;
}

void aServerJob_Pack(const aServerJob& job, uint8_t bytes[aSERVERJOB_SIZE]) {
    aByteOrder_PutBE32(bytes + aSERVERJOB_ID_AT, job.id);
    aByteOrder_PutBE16(bytes + aSERVERJOB_WAIT_AT, job.waitMs);
}

bool aServerJob_Unpack(const uint8_t* bytes, size_t size, aServerJob* job) {
    if (bytes == nullptr || size != aSERVERJOB_SIZE || job == nullptr)
        return false;
    job->id = aByteOrder_GetBE32(bytes + aSERVERJOB_ID_AT);
    job->waitMs = aByteOrder_GetBE16(bytes + aSERVERJOB_WAIT_AT);
    return true;
}

void aServerCommand_Pack(const aServerCommand& command, uint8_t bytes[aSERVERCOMMAND_SIZE]) {
    bytes[aSERVERCOMMAND_CODE_AT] = command.code;
    aByteOrder_PutBE16(bytes + aSERVERCOMMAND_COUNT_AT, command.count);
    aByteOrder_PutBE32(bytes + aSERVERCOMMAND_JOB_AT, command.job);
}

bool aServerCommand_Unpack(const uint8_t* bytes, size_t size, aServerCommand* command) {
    if (bytes == nullptr || size != aSERVERCOMMAND_SIZE || command == nullptr ||
        bytes[aSERVERCOMMAND_CODE_AT] > aSERVERCOMMAND_BACK)
        return false;
    command->code = bytes[aSERVERCOMMAND_CODE_AT];
    command->count = aByteOrder_GetBE16(bytes + aSERVERCOMMAND_COUNT_AT);
    command->job = aByteOrder_GetBE32(bytes + aSERVERCOMMAND_JOB_AT);
    return true;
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

bool sInstallFilter(aServer* s);

// ---- Broker actor ---------------------------------------------------------------------------
//
// Requests wait in one queue per client and are served in turns, one job at a time (the sync
// worker holds the next one ready): a client that floods waits behind itself, the others behind
// at most one request of each other client and the job already handed on.
// A request is given up, unsent, once its client would no longer take the reply (it is gone, or
// the request's wait has passed); a reply is relayed only while the client still waits for it.
// A client waits for a reply from when it sent the request or, when it sent several at once,
// from the reply before it (replies come in the order of the requests): the same rule as the
// client stream's own (aStream_ZeroMQClient.cpp).

struct sPool {
    std::string identity;
    std::vector<aOwnedPacket> packets;
    uint8_t lastSequence = 0;
    uint16_t timeToLive = kPoolTimeToLive;
};

// One job for the module: a request, or the pieces of a set-bytes group.
struct sJob {
    bool tagged = false;
    aServerTag tag;       // of the piece that is answered (the last)
    uint64_t arrival = 0; // ms ticks
    uint32_t waitMs = 0;  // the tag's wait, kResponseWaitMs untagged
    std::vector<aOwnedPacket> packets;
};

struct sClient {
    bool tagged = false;   // speaks tags, so it is told when the module goes and comes back
    bool toldGone = false; // told the module is gone: owed the word that it is back
    std::deque<sJob> queue;
    uint64_t lastSeen = 0;
    uint64_t lastReply = 0; // when a reply last went to it
};

// A job the sync worker has.
struct sInFlight {
    bool forgotten = false; // flushed: its responses go to nobody
    bool cancelled = false; // its client left: the worker was told to stop waiting
    uint32_t id = 0;
    uint64_t sentAt = 0;
    uint64_t checkedAt = 0; // when its client was last found there
    std::string identity;
    bool tagged = false;
    aServerTag tag;
    uint64_t deadline = 0;
};

struct sBroker {
    aServer* server;
    std::map<std::string, sClient> clients;
    std::deque<std::string> turns; // clients with queued jobs, next first (one entry each)
    size_t queued = 0;
    std::deque<sInFlight> jobs; // handed to the sync worker, in its order
    uint32_t nextJob = 1;
    bool moduleGone = false;
    std::vector<std::string> subscribers;
    std::list<sPool> pools;
    bool publishing = false;
    uint64_t publishingSince = 0;
};

std::string sIdentity(zframe_t* f) {
    return std::string(reinterpret_cast<const char*>(zframe_data(f)), zframe_size(f));
}

// Whether the sync worker has a job of this client.
bool sHasJob(const sBroker& b, const std::string& identity) {
    return std::any_of(b.jobs.begin(), b.jobs.end(),
                       [&](const sInFlight& j) { return j.identity == identity; });
}

enum sDelivery { sDelivered, sClientGone, sNotDelivered };

// Sends the frames (at most two) to one client as one message.
sDelivery sToClient(aServer* s, const std::string& identity, const uint8_t* first, size_t firstSize,
                    const uint8_t* second = nullptr, size_t secondSize = 0) {
    void* router = zsock_resolve(s->frontend);
    if (zmq_send(router, identity.data(), identity.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0)
        return zmq_errno() == EHOSTUNREACH ? sClientGone : sNotDelivered;
    const int more = second != nullptr ? ZMQ_SNDMORE : 0;
    if (zmq_send(router, first, firstSize, more | ZMQ_DONTWAIT) < 0)
        return sNotDelivered;
    if (second != nullptr && zmq_send(router, second, secondSize, ZMQ_DONTWAIT) < 0)
        return sNotDelivered;
    return sDelivered;
}

// Everything the broker keeps for a client that went away.
void sForgetClient(sBroker& b, const std::string& identity) {
    auto client = b.clients.find(identity);
    if (client != b.clients.end()) {
        b.queued -= client->second.queue.size();
        b.clients.erase(client); // its place in `turns` is skipped when it comes up
    }
    b.subscribers.erase(std::remove(b.subscribers.begin(), b.subscribers.end(), identity),
                        b.subscribers.end());
    b.pools.remove_if([&](const sPool& pool) { return pool.identity == identity; });
    aTRACE(aDEBUG_SERVER, "client gone: its requests dropped");
}

// One notice to a tagged client; a client found gone is forgotten.
void sNotify(sBroker& b, const std::string& identity, uint8_t code) {
    const uint8_t notice[aSERVERNOTICE_SIZE] = {code};
    if (sToClient(b.server, identity, notice, sizeof notice) == sClientGone)
        sForgetClient(b, identity);
}

// Whether a tagged client is still there: an empty frame, which such a client ignores, goes to
// it. (Untagged clients may not expect one; they are found gone when a reply cannot go.)
bool sStillThere(sBroker& b, const std::string& identity) {
    if (sToClient(b.server, identity, nullptr, 0) != sClientGone)
        return true;
    sForgetClient(b, identity);
    return false;
}

void sHandleStreamEnable(sBroker& b, const std::string& identity, const aPacket* p) {
    if (p->dataSize != kStreamEnableLength || p->data[0] != cmdSTREAM ||
        p->data[1] != kStreamEnableOption)
        return;
    if (std::find(b.subscribers.begin(), b.subscribers.end(), identity) == b.subscribers.end())
        b.subscribers.push_back(identity);
}

bool sSameHeader(const aPacket* a, const aPacket* b) {
    return a->address == b->address && a->data[0] == b->data[0] && a->data[1] == b->data[1] &&
           a->data[2] == b->data[2];
}

// Set-bytes grouping: the pieces of a group are held back until the last one came, then go to
// the module as one job, so no other client's packet reaches it in between. True when the packet
// was taken (held, or dropped as out of sequence); a group that is complete is moved to `group`.
bool sHandleSetUEIBytes(sBroker& b, const std::string& identity, const aPacket* p,
                        std::vector<aOwnedPacket>* group) {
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
    while (pool != b.pools.end() && pool->identity != identity)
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
        fresh.identity = identity;
        aOwnedPacket copy(aPacket_Copy(p));
        if (!copy)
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
    *group = std::move(pool->packets);
    b.pools.erase(pool);
    return true;
}

// The job header and the packets as one message to the sync worker; the header alone cancels
// the job of that id.
bool sSendJob(aServer* s, const aServerJob& header, const std::vector<aOwnedPacket>& packets) {
    void* socket = zsock_resolve(s->syncBroker);
    uint8_t bytes[aSERVERJOB_SIZE];
    aServerJob_Pack(header, bytes);
    const int more = packets.empty() ? 0 : ZMQ_SNDMORE;
    if (zmq_send(socket, bytes, sizeof bytes, more | ZMQ_DONTWAIT) < 0)
        return false;
    // Once the first part went, ZeroMQ takes the rest of the message.
    for (size_t i = 0; i < packets.size(); ++i) {
        uint8_t frame[aSERVERFRAME_MAX];
        const int more = i + 1 < packets.size() ? ZMQ_SNDMORE : 0;
        (void)zmq_send(socket, frame, aServerFrame_Pack(packets[i].get(), frame),
                       more | ZMQ_DONTWAIT);
    }
    return true;
}

// Hands the next job, in turn, to the sync worker when it is free and the module is there.
void sDispatch(sBroker& b) {
    while (b.jobs.size() < kJobsAhead && !b.moduleGone && !b.turns.empty()) {
        const std::string identity = std::move(b.turns.front());
        b.turns.pop_front();
        auto client = b.clients.find(identity);
        if (client == b.clients.end() || client->second.queue.empty())
            continue;
        sJob job = std::move(client->second.queue.front());
        client->second.queue.pop_front();
        b.queued--;
        if (!client->second.queue.empty())
            b.turns.push_back(identity);
        const uint64_t now = aTime_GetMSTicks();
        const uint64_t deadline = std::max(job.arrival, client->second.lastReply) + job.waitMs;
        if (now >= deadline) {
            aTRACE(aDEBUG_SERVER, "request dropped: its client waits no longer");
            continue;
        }
        if (client->second.tagged && !sStillThere(b, identity))
            continue;
        aServerJob header;
        if (b.nextJob == 0) // 0 is for what the worker says unasked
            b.nextJob = 1;
        header.id = b.nextJob++;
        header.waitMs = static_cast<uint16_t>(std::min<uint64_t>(deadline - now, kResponseWaitMs));
        if (!sSendJob(b.server, header, job.packets)) {
            aTRACE(aDEBUG_SERVER, "request dropped: the sync worker is not taking any");
            continue;
        }
        sInFlight handed;
        handed.id = header.id;
        handed.sentAt = now;
        handed.checkedAt = now;
        handed.identity = identity;
        handed.tagged = job.tagged;
        handed.tag = job.tag;
        handed.deadline = deadline;
        b.jobs.push_back(std::move(handed));
    }
}

// A client as the broker knows it, made on its first request; null when the broker knows too
// many clients that all have work waiting.
sClient* sTouchClient(sBroker& b, const std::string& identity, bool tagged) {
    auto found = b.clients.find(identity);
    if (found == b.clients.end()) {
        if (b.clients.size() >= kMaxClients) {
            auto idle = b.clients.end();
            for (auto it = b.clients.begin(); it != b.clients.end(); ++it)
                if (it->second.queue.empty() && !it->second.toldGone && !sHasJob(b, it->first) &&
                    (idle == b.clients.end() || it->second.lastSeen < idle->second.lastSeen))
                    idle = it;
            if (idle == b.clients.end())
                return nullptr;
            b.clients.erase(idle);
        }
        found = b.clients.emplace(identity, sClient()).first;
    }
    found->second.tagged = tagged;
    found->second.lastSeen = aTime_GetMSTicks();
    return &found->second;
}

// Queues a job at the end of its client's share; beyond the share (or the whole queue) it is
// refused, and its client times out.
void sEnqueue(sBroker& b, const std::string& identity, sClient& client, sJob job) {
    if (client.queue.size() >= kClientQueueLimit || b.queued >= kQueueLimit) {
        aTRACE(aDEBUG_SERVER, "request refused: its client has %zu waiting", client.queue.size());
        return;
    }
    if (client.queue.empty())
        b.turns.push_back(identity);
    client.queue.push_back(std::move(job));
    b.queued++;
    sDispatch(b);
}

void sBrokerFrontend(sBroker& b) {
    zmsg_t* msg = zmsg_recv(b.server->frontend);
    if (msg == nullptr)
        return;
    const size_t parts = zmsg_size(msg);
    if (parts != 2 && parts != 3) {
        zmsg_destroy(&msg);
        return;
    }
    sFramePtr identityFrame(zmsg_pop(msg));
    sFramePtr tagFrame(parts == 3 ? zmsg_pop(msg) : nullptr);
    sFramePtr frame(zmsg_pop(msg));
    zmsg_destroy(&msg);
    sJob job;
    job.tagged = tagFrame != nullptr;
    if (job.tagged &&
        !aServerTag_Unpack(zframe_data(tagFrame.get()), zframe_size(tagFrame.get()), &job.tag)) {
        aTRACE(aDEBUG_SERVER, "invalid tag of %zu bytes dropped", zframe_size(tagFrame.get()));
        return;
    }
    aOwnedPacket p = aServerFrame_Unpack(zframe_data(frame.get()), zframe_size(frame.get()));
    if (!p) {
        aTRACE(aDEBUG_SERVER, "invalid frame of %zu bytes dropped", zframe_size(frame.get()));
        return;
    }
    const std::string identity = sIdentity(identityFrame.get());
    sClient* client = sTouchClient(b, identity, job.tagged);
    if (client == nullptr) {
        aTRACE(aDEBUG_SERVER, "request refused: too many clients");
        return;
    }
    if (b.moduleGone) {
        // Told at once, so that its request fails now instead of timing out.
        if (client->tagged) {
            client->toldGone = true;
            sNotify(b, identity, aSERVERNOTICE_GONE);
        }
        return;
    }
    sHandleStreamEnable(b, identity, p.get());
    std::vector<aOwnedPacket> group;
    if (sHandleSetUEIBytes(b, identity, p.get(), &group) && group.empty())
        return;
    // Only the serving process switches the routing module's forced route.
    if (group.empty() && p->address == cmdFORCEROUTE && p->dataSize == 1)
        return;
    if (group.empty())
        group.push_back(std::move(p));
    job.packets = std::move(group);
    job.arrival = aTime_GetMSTicks();
    job.waitMs = job.tagged ? job.tag.waitMs : kResponseWaitMs;
    sEnqueue(b, identity, *client, std::move(job));
}

// The module is gone: every waiting request fails, and every tagged client hears it at once.
void sModuleGone(sBroker& b) {
    b.moduleGone = true;
    b.turns.clear();
    b.queued = 0;
    b.pools.clear();
    std::vector<std::string> told;
    for (auto& client : b.clients) {
        client.second.queue.clear();
        if (client.second.tagged && !client.second.toldGone) {
            client.second.toldGone = true;
            told.push_back(client.first);
        }
    }
    for (const std::string& identity : told)
        sNotify(b, identity, aSERVERNOTICE_GONE);
    aTRACE(aDEBUG_SERVER, "module gone: %zu clients told", told.size());
}

void sModuleBack(sBroker& b) {
    b.moduleGone = false;
    std::vector<std::string> told;
    for (auto& client : b.clients)
        if (client.second.toldGone) {
            client.second.toldGone = false;
            told.push_back(client.first);
        }
    for (const std::string& identity : told)
        sNotify(b, identity, aSERVERNOTICE_BACK);
    aTRACE(aDEBUG_SERVER, "module back: %zu clients told", told.size());
}

// The responses of a job to its client, while it still waits for them.
void sRelay(sBroker& b, const sInFlight& job, zmsg_t* msg) {
    const bool wanted = !job.forgotten && aTime_GetMSTicks() <= job.deadline;
    if (!wanted && zmsg_size(msg) > 0)
        aTRACE(aDEBUG_SERVER, "late response dropped: its client waits no longer");
    uint8_t tag[aSERVERTAG_SIZE];
    aServerTag_Pack(job.tag, tag);
    for (zframe_t* f = zmsg_first(msg); wanted && f != nullptr; f = zmsg_next(msg)) {
        const sDelivery d =
            job.tagged
                ? sToClient(b.server, job.identity, tag, sizeof tag, zframe_data(f), zframe_size(f))
                : sToClient(b.server, job.identity, zframe_data(f), zframe_size(f));
        if (d == sClientGone) {
            sForgetClient(b, job.identity);
            return;
        }
    }
    auto client = b.clients.find(job.identity);
    if (wanted && client != b.clients.end())
        client->second.lastReply = aTime_GetMSTicks();
}

void sBrokerSync(sBroker& b) {
    zmsg_t* msg = zmsg_recv(b.server->syncBroker);
    if (msg == nullptr)
        return;
    sFramePtr first(zmsg_pop(msg));
    aServerCommand command;
    if (!first ||
        !aServerCommand_Unpack(zframe_data(first.get()), zframe_size(first.get()), &command)) {
        zmsg_destroy(&msg);
        return;
    }
    // The module's comings and goings come unasked (job 0), always before any job is answered
    // GONE; answered so, a job simply failed. A job cancelled before it began is answered
    // before the one that runs.
    auto job = std::find_if(b.jobs.begin(), b.jobs.end(),
                            [&](const sInFlight& j) { return j.id == command.job; });
    if (command.job == 0 && command.code == aSERVERCOMMAND_GONE && !b.moduleGone)
        sModuleGone(b);
    else if (command.job == 0 && command.code == aSERVERCOMMAND_BACK && b.moduleGone)
        sModuleBack(b);
    else if (job != b.jobs.end() && command.code == aSERVERCOMMAND_INCOMING)
        sRelay(b, *job, msg);
    if (job != b.jobs.end())
        b.jobs.erase(job);
    else if (command.job != 0)
        aTRACE(aDEBUG_SERVER, "answer to job %u, which is not in flight, dropped", command.job);
    zmsg_destroy(&msg);
    sDispatch(b);
}

void sBrokerStreaming(sBroker& b) {
    sFramePtr frame(zframe_recv(b.server->streamBroker));
    if (!frame)
        return;
    const std::vector<std::string> subscribers = b.subscribers;
    for (const std::string& identity : subscribers)
        if (sToClient(b.server, identity, zframe_data(frame.get()), zframe_size(frame.get())) ==
            sClientGone)
            sForgetClient(b, identity);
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

// Housekeeping after every wake-up: the job in flight is cancelled when its client left (the
// worker then stops waiting for the module's answer), and given up when its answer never came;
// clients long idle are let go (one told the module is gone is kept until it hears it is back).
void sBrokerTidy(sBroker& b) {
    const uint64_t now = aTime_GetMSTicks();
    std::vector<uint32_t> cancel;
    for (sInFlight& job : b.jobs)
        if (!job.cancelled && job.tagged && now - job.checkedAt >= kWatchMs) {
            job.checkedAt = now;
            if (!sStillThere(b, job.identity)) {
                job.cancelled = true;
                cancel.push_back(job.id);
            }
        }
    for (uint32_t id : cancel) {
        aServerJob header;
        header.id = id;
        (void)sSendJob(b.server, header, {});
    }
    if (!b.jobs.empty() && now - b.jobs.front().sentAt > kJobLostMs) {
        aTRACE(aDEBUG_SERVER, "job %u never answered: given up", b.jobs.front().id);
        b.jobs.pop_front();
        sDispatch(b);
    }
    for (auto it = b.clients.begin(); it != b.clients.end();) {
        const sClient& c = it->second;
        const bool idle = c.queue.empty() && !c.toldGone && now - c.lastSeen > kClientIdleMs &&
                          !sHasJob(b, it->first);
        it = idle ? b.clients.erase(it) : std::next(it);
    }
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
        // While a job runs its client is looked after often: one that left has it cancelled.
        void* which = zpoller_wait(poller, b.jobs.empty() ? kWaitMs : kWatchMs);
        if (which == pipe) {
            zmsg_t* msg = zmsg_recv(pipe);
            const int signal = msg ? zmsg_signal(msg) : -1;
            zmsg_destroy(&msg);
            if (signal != kFlushSignal)
                break;
            aTRACE(aDEBUG_SERVER, "flush: %zu waiting requests forgotten", b.queued);
            for (auto& client : b.clients)
                client.second.queue.clear();
            b.turns.clear();
            b.queued = 0;
            for (sInFlight& job : b.jobs)
                job.forgotten = true;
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
        sBrokerTidy(b);
        if (b.publishing && aTime_GetMSTicks() - b.publishingSince > kPublishMs) {
            zstr_sendx(s->beacon, "SILENCE", nullptr);
            b.publishing = false;
        }
    }
    zpoller_destroy(&poller);
}

// ---- Sync-commands actor --------------------------------------------------------------------
//
// One job at a time onto the served link, its responses back to the broker. Between jobs, and
// while it waits for responses, it watches the link: a module that went away (the link fell
// into an I/O error: unplugged) is reported to the broker, and the link is reopened every
// kReopenPauseMs until the module answers again, which is reported too.

// A job as the worker takes it from the broker.
struct sWorkerJob {
    aServerJob header;
    std::vector<aOwnedPacket> packets; // none: the message cancels the job of that id
    bool valid = false;
};

struct sWorker {
    aServer* server;
    bool gone = false;
    uint64_t nextReopen = 0;
    std::deque<sWorkerJob> waiting; // handed on by the broker, not yet begun
    uint32_t running = 0;           // the id of the job that runs, 0 between jobs
    bool cancelled = false;         // that job's client went away
};

void sAnswer(void* socket, uint8_t code, uint32_t job, const std::vector<aOwnedPacket>& responses) {
    uint8_t bytes[aSERVERCOMMAND_SIZE];
    aServerCommand command;
    command.code = code;
    command.count = static_cast<uint16_t>(responses.size());
    command.job = job;
    aServerCommand_Pack(command, bytes);
    const int more = responses.empty() ? 0 : ZMQ_SNDMORE;
    if (zmq_send(socket, bytes, sizeof bytes, more | ZMQ_DONTWAIT) < 0)
        return;
    for (size_t i = 0; i < responses.size(); ++i) {
        uint8_t frame[aSERVERFRAME_MAX];
        const int last = i + 1 == responses.size() ? 0 : ZMQ_SNDMORE;
        (void)zmq_send(socket, frame, aServerFrame_Pack(responses[i].get(), frame),
                       last | ZMQ_DONTWAIT);
    }
}

void sAnswer(void* socket, uint8_t code, uint32_t job) { sAnswer(socket, code, job, {}); }

uint8_t sSelectAll(const aPacket*, void*) { return 1; }

// The served link no longer reaches the module: its stream failed (an unplugged USB module), or
// an earlier reopen left it without one.
bool sModuleLost(const aServer* s) {
    const aLinkRecord* r = s->link.get();
    const uint32_t status = r->status.load();
    return r->check.load() != aLINK_CHECK || status == linkStatusIOError ||
           status == linkStatusError || status == linkStatusStopped || status == linkStatusInvalid;
}

// Opens the served link anew (one attempt) and synchronises it; the user filter, which a new
// stream takes away, is put back.
bool sReopen(aServer* s) {
    if (aLink_Reopen(s->linkID) != aErrNone || aLink_Sync(s->linkID) != aErrNone)
        return false;
    s->filterInstalled = false;
    if (!sInstallFilter(s))
        aTRACE(aDEBUG_SERVER, "streaming lost: link %u has another packet filter", s->linkID);
    (void)aLink_DrainPackets(s->linkID, sSelectAll, nullptr);
    return true;
}

void sWatchModule(sWorker& w) {
    aServer* s = w.server;
    const uint64_t now = aTime_GetMSTicks();
    if (!w.gone && sModuleLost(s)) {
        aTRACE(aDEBUG_SERVER, "module of link %u gone", s->linkID);
        w.gone = true;
        w.nextReopen = now;
        sAnswer(zsock_resolve(s->syncEnd), aSERVERCOMMAND_GONE, 0);
    }
    if (!w.gone || now < w.nextReopen)
        return;
    if (sReopen(s)) {
        aTRACE(aDEBUG_SERVER, "module of link %u back", s->linkID);
        w.gone = false;
        sAnswer(zsock_resolve(s->syncEnd), aSERVERCOMMAND_BACK, 0);
    } else {
        w.nextReopen = aTime_GetMSTicks() + kReopenPauseMs;
    }
}

// Whether a packet from the module answers the request: the sync query is answered by an empty
// packet (from the module's address); anything else by a packet from the request's address that
// carries the request's command byte, and an echo by the request itself. A late answer to an
// earlier request is mostly told apart so; an earlier request of the same kind is not, but
// its answer says the same.
bool sAnswers(const aPacket* request, const aPacket* response) {
    if (request->address == aLINK_ADDR_SYNC && request->dataSize == 0)
        return response->dataSize == 0;
    if (response->address != request->address)
        return false;
    if (request->dataSize == 0 || response->dataSize == 0)
        return request->dataSize == response->dataSize;
    if (response->data[0] != request->data[0])
        return false;
    return request->data[0] != cmdECHO ||
           (response->dataSize == request->dataSize &&
            memcmp(response->data, request->data, request->dataSize) == 0);
}

// Takes one message from the broker: a job waits for its turn; a cancel (its client went away)
// drops a job that has not begun, answered at once, or marks the one that runs.
void sTakeMessage(sWorker& w) {
    aServer* s = w.server;
    zmsg_t* msg = zmsg_recv(s->syncEnd);
    if (msg == nullptr)
        return;
    sWorkerJob job;
    sFramePtr header(zmsg_pop(msg));
    job.valid = header && aServerJob_Unpack(zframe_data(header.get()), zframe_size(header.get()),
                                            &job.header);
    while (zframe_t* f = zmsg_pop(msg)) {
        sFramePtr frame(f);
        aOwnedPacket p = aServerFrame_Unpack(zframe_data(f), zframe_size(f));
        job.valid = job.valid && p != nullptr;
        job.packets.push_back(std::move(p));
    }
    zmsg_destroy(&msg);
    if (!job.valid || !job.packets.empty()) {
        w.waiting.push_back(std::move(job));
        return;
    }
    const uint32_t id = job.header.id;
    if (id == w.running) {
        w.cancelled = true;
        return;
    }
    for (auto it = w.waiting.begin(); it != w.waiting.end(); ++it)
        if (it->valid && it->header.id == id) {
            w.waiting.erase(it);
            sAnswer(zsock_resolve(s->syncEnd), aSERVERCOMMAND_DROPPED, id);
            return;
        }
}

enum sCollected { sCollectDone, sCollectGone, sCollectCancelled };

// The module's responses to the request (the last packet of the running job), waited for in
// slices so that a module that goes away, or a client that does, is seen at once. Packets that
// answer something else are dropped: they are nobody's.
sCollected sCollect(sWorker& w, const aPacket* request, uint32_t waitMs,
                    std::vector<aOwnedPacket>& responses) {
    aServer* s = w.server;
    aLinkRecord* r = s->link.get();
    const uint64_t deadline = aTime_GetMSTicks() + waitMs;
    while (responses.size() < kMaxResponsePackets) {
        const uint64_t now = aTime_GetMSTicks();
        if (now >= deadline)
            break;
        const uint64_t slice = std::min<uint64_t>(deadline - now, kWatchMs);
        aOwnedPacket response(aPacketFifo_Await(r->inFifo, static_cast<uint32_t>(slice)));
        if (!response) {
            if (sModuleLost(s))
                return sCollectGone;
            while ((zsock_events(s->syncEnd) & ZMQ_POLLIN) != 0 && !w.cancelled)
                sTakeMessage(w);
            if (w.cancelled)
                return sCollectCancelled;
            continue;
        }
        if (!sAnswers(request, response.get())) {
            aTRACE(aDEBUG_SERVER, "packet that answers no request dropped");
            continue;
        }
        const bool more = sIsContinuedBytes(response.get());
        responses.push_back(std::move(response));
        if (!more)
            break;
    }
    return sCollectDone;
}

// Runs the next waiting job: its packets onto the served link, the packets that answer the last
// one back to the broker.
void sRunJob(sWorker& w) {
    aServer* s = w.server;
    void* socket = zsock_resolve(s->syncEnd);
    sWorkerJob job = std::move(w.waiting.front());
    w.waiting.pop_front();
    if (!job.valid) {
        sAnswer(socket, aSERVERCOMMAND_DROPPED, job.header.id);
        return;
    }
    if (w.gone || sModuleLost(s)) {
        sWatchModule(w); // reports the loss first, when it is new
        sAnswer(socket, aSERVERCOMMAND_GONE, job.header.id);
        return;
    }
    aLinkRecord* r = s->link.get();
    const aPacket* request = job.packets.back().get();
    const bool needsResponse = sNeedsResponse(request);
    // Whatever waits on the inbound FIFO now came after an earlier request was given up: it
    // belongs to nobody, least of all to this request's client.
    if (needsResponse)
        (void)aPacketFifo_DrainPackets(r->inFifo, sSelectAll, nullptr);
    for (const aOwnedPacket& p : job.packets)
        if (aPacketFifo_Put(r->outFifo, p.get()) != aErrNone) {
            sAnswer(socket, aSERVERCOMMAND_DROPPED, job.header.id);
            return;
        }
    std::vector<aOwnedPacket> responses;
    w.running = job.header.id;
    w.cancelled = false;
    const sCollected collected =
        needsResponse ? sCollect(w, request, job.header.waitMs, responses) : sCollectDone;
    w.running = 0;
    if (collected == sCollectGone) {
        sWatchModule(w);
        sAnswer(socket, aSERVERCOMMAND_GONE, job.header.id);
    } else if (collected == sCollectCancelled || (needsResponse && responses.empty())) {
        aTRACE(aDEBUG_SERVER, "no response: request dropped");
        sAnswer(socket, aSERVERCOMMAND_DROPPED, job.header.id);
    } else {
        sAnswer(socket, aSERVERCOMMAND_INCOMING, job.header.id, responses);
    }
}

void sServerWorkerSyncCommands(zsock_t* pipe, void* args) {
    sWorker w;
    w.server = static_cast<aServer*>(args);
    zpoller_t* poller = zpoller_new(pipe, w.server->syncEnd, nullptr);
    zsock_signal(pipe, poller != nullptr ? 0 : 1);
    while (poller != nullptr) {
        void* which = zpoller_wait(poller, w.waiting.empty() ? kWatchMs : 0);
        if (which == pipe) {
            zmsg_t* msg = zmsg_recv(pipe);
            zmsg_destroy(&msg);
            break;
        }
        if (which == w.server->syncEnd)
            sTakeMessage(w);
        else if (which == nullptr && zpoller_terminated(poller))
            break;
        if (!w.waiting.empty())
            sRunJob(w);
        sWatchModule(w);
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
    // The sync worker first: it puts the filter back when it reopens the link.
    zactor_destroy(&s->syncWorker);
    sRemoveFilter(s);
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
    // Before the sync worker runs, which may put the filter back on a reopened link.
    if (!sInstallFilter(s))
        return false;
    (void)aLink_DrainPackets(s->linkID, sSelectAll, nullptr);
    s->broker = zactor_new(sServerWorkerBroker, s);
    s->syncWorker = zactor_new(sServerWorkerSyncCommands, s);
    if (s->broker == nullptr || s->syncWorker == nullptr)
        return false;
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
