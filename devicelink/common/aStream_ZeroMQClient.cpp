// The broker-client stream: a link engine's byte stream to a shared-device server.
//
// Sockets and threads: the DEALER to the server and the partner ends of two loopback pairs
// belong to the client actor, which moves frames between them. The link's transmit thread
// writes into the outgoing pair's bound end; its receive thread reads from the incoming pair's
// bound end. No socket is used by two threads.
//
// Requests are tagged (aServerFrame.h): the actor numbers each packet it sends and remembers
// when it went; a reply is let through only to a request it sent and only within the wait the
// library's callers give that request, so a late reply to a request given up never reaches the
// next one. A caller waits from when it sent its request or, when it sent several at once, from
// the reply before (replies come in the order of the requests); the server applies the same
// rule. The server's notices (module gone, module back) go to the receive thread, which
// turns them into the stream's errors: the link drops at once, and synchronises again when the
// module is back.
#include "aStream.h"

#include "aCzmq.h"
#include "aDebugging.h"
#include "aDefs.h"
#include "aServerFrame.h"
#include "aTime.h"
#include "discover.h"

#include <czmq.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <new>

namespace {

constexpr uint32_t kClientCheck = 0xDEA1;
constexpr int kActorWaitMs = 1000;
constexpr int kGetWaitMs = 100; // bounds how long a link takes to stop
constexpr int kSendTries = 100;
constexpr uint32_t kSendRetryMs = 1;
// How long the library's callers wait for a reply (the object layer's request wait; a data-slot
// open waits longer): a reply after that finds nobody waiting for it.
constexpr uint16_t kReplyWaitMs = 1000;
constexpr uint16_t kSlotReplyWaitMs = 3000;
constexpr size_t kMaxOutstanding = 8192; // requests remembered at most (a flood's oldest go)

// A request sent and when: the actor's own record, oldest first.
struct sSent {
    uint32_t sequence;
    uint64_t sentAt;
    uint16_t waitMs;
};

// Whether a caller still waits for the reply to `sent`, given when the last reply came.
bool sStillAwaited(const sSent& sent, uint64_t lastReply, uint64_t now) {
    return now - std::max(sent.sentAt, lastReply) <= sent.waitMs;
}

struct sClient {
    uint32_t check = 0;
    zsock_t* broker = nullptr;     // DEALER to the server: the actor's
    zsock_t* outBound = nullptr;   // the link's transmit thread writes here
    zsock_t* outPartner = nullptr; // the actor's
    zsock_t* inBound = nullptr;    // the link's receive thread reads here
    zsock_t* inPartner = nullptr;  // the actor's
    zactor_t* actor = nullptr;
    zpoller_t* poller = nullptr; // on inBound
    zframe_t* frame = nullptr;   // being read
    size_t position = 0;
    bool moduleGone = false; // the receive thread's: told GONE and not yet BACK
    // The actor's: the tags of requests sent and not yet too old to be answered, and when the
    // last reply came.
    uint32_t sequence = 0;
    std::deque<sSent> outstanding;
    uint64_t lastReply = 0;
};

uint16_t sReplyWait(zframe_t* frame) {
    const uint8_t* bytes = zframe_data(frame);
    const bool slot =
        zframe_size(frame) > aSERVERFRAME_DATA_AT && bytes[aSERVERFRAME_DATA_AT] == cmdSLOT;
    return slot ? kSlotReplyWaitMs : kReplyWaitMs;
}

// Sends a copy of the frame without blocking, retrying 1 ms apart while the peer is full.
bool sSendPatiently(zframe_t* frame, zsock_t* socket) {
    for (int i = 0; i < kSendTries; ++i) {
        if (zframe_send(&frame, socket, ZFRAME_REUSE | ZFRAME_DONTWAIT) == 0)
            return true;
        aTime_MSSleep(kSendRetryMs);
    }
    return false;
}

// Forgets requests nobody waits for any more (and the oldest when too many wait).
void sPrune(sClient* c, uint64_t now) {
    while (!c->outstanding.empty() && (!sStillAwaited(c->outstanding.front(), c->lastReply, now) ||
                                       c->outstanding.size() > kMaxOutstanding))
        c->outstanding.pop_front();
}

// A request of the link, tagged, to the server.
void sMoveOutgoing(sClient* c) {
    zframe_t* frame = zframe_recv(c->outPartner);
    if (frame == nullptr)
        return;
    aServerTag tag;
    tag.sequence = ++c->sequence;
    tag.waitMs = sReplyWait(frame);
    uint8_t bytes[aSERVERTAG_SIZE];
    aServerTag_Pack(tag, bytes);
    zframe_t* tagFrame = zframe_new(bytes, sizeof bytes);
    bool sent = false;
    for (int i = 0; i < kSendTries && tagFrame != nullptr && !sent; ++i) {
        sent = zframe_send(&tagFrame, c->broker, ZFRAME_REUSE | ZFRAME_MORE | ZFRAME_DONTWAIT) == 0;
        if (!sent)
            aTime_MSSleep(kSendRetryMs);
    }
    // Once the first part went, ZeroMQ takes the rest of the message.
    if (sent && zframe_send(&frame, c->broker, ZFRAME_REUSE | ZFRAME_DONTWAIT) == 0) {
        const uint64_t now = aTime_GetMSTicks();
        c->outstanding.push_back({tag.sequence, now, tag.waitMs});
        sPrune(c, now);
    } else {
        aTRACE(aDEBUG_CLIENT, "outgoing frame of %zu bytes dropped", zframe_size(frame));
    }
    zframe_destroy(&tagFrame);
    zframe_destroy(&frame);
}

// Whether a reply with this tag answers a request this client sent and still waits for. Once
// one is answered, the requests before it get no reply any more (replies come in order); it
// stays for the further pieces of its reply.
bool sAwaited(sClient* c, const aServerTag& tag) {
    const uint64_t now = aTime_GetMSTicks();
    sPrune(c, now);
    auto it = std::lower_bound(
        c->outstanding.begin(), c->outstanding.end(), tag.sequence,
        [](const sSent& sent, uint32_t sequence) { return sent.sequence < sequence; });
    if (it == c->outstanding.end() || it->sequence != tag.sequence)
        return false;
    c->outstanding.erase(c->outstanding.begin(), it);
    c->lastReply = now;
    return true;
}

// What the server sends: a tagged reply goes to the link only when awaited; a probe (an empty
// frame) is dropped; streaming frames, untagged replies and notices go as they are.
void sMoveIncoming(sClient* c) {
    zmsg_t* msg = zmsg_recv(c->broker);
    if (msg == nullptr)
        return;
    zframe_t* frame = nullptr;
    if (zmsg_size(msg) == 2) {
        zframe_t* tagFrame = zmsg_first(msg);
        aServerTag tag;
        if (aServerTag_Unpack(zframe_data(tagFrame), zframe_size(tagFrame), &tag) &&
            sAwaited(c, tag))
            frame = zmsg_next(msg);
        else
            aTRACE(aDEBUG_CLIENT, "reply to a request given up dropped");
    } else if (zmsg_size(msg) == 1 && zframe_size(zmsg_first(msg)) > 0) {
        frame = zmsg_first(msg);
    }
    if (frame != nullptr && !sSendPatiently(frame, c->inPartner))
        aTRACE(aDEBUG_CLIENT, "incoming frame of %zu bytes dropped", zframe_size(frame));
    zmsg_destroy(&msg);
}

void sBrokerTask(zsock_t* pipe, void* args) {
    sClient* c = static_cast<sClient*>(args);
    zpoller_t* poller = zpoller_new(pipe, c->broker, c->outPartner, nullptr);
    zsock_signal(pipe, 0);
    while (poller != nullptr) {
        void* which = zpoller_wait(poller, kActorWaitMs);
        if (which == pipe) {
            zmsg_t* msg = zmsg_recv(pipe);
            zmsg_destroy(&msg);
            break;
        }
        if (which == c->broker)
            sMoveIncoming(c);
        else if (which == c->outPartner)
            sMoveOutgoing(c);
        else if (zpoller_terminated(poller))
            break;
    }
    zpoller_destroy(&poller);
}

bool aVALIDCLIENT(const sClient* c) { return c != nullptr && c->check == kClientCheck; }

void sTearDown(sClient* c) {
    zactor_destroy(&c->actor);
    zpoller_destroy(&c->poller);
    zsock_destroy(&c->broker);
    zsock_destroy(&c->outBound);
    zsock_destroy(&c->outPartner);
    zsock_destroy(&c->inBound);
    zsock_destroy(&c->inPartner);
    zframe_destroy(&c->frame);
    c->check = 0;
    delete c;
}

// A notice of the server: GONE drops the link (aErrConnection, and so every get until BACK),
// BACK has it synchronise again (aErrStreamStale).
aErr sNotice(sClient* c) {
    const uint8_t code = zframe_data(c->frame)[0];
    zframe_destroy(&c->frame);
    if (code == aSERVERNOTICE_GONE) {
        aTRACE(aDEBUG_CLIENT, "the server's module is gone");
        c->moduleGone = true;
        return aErrConnection;
    }
    if (code == aSERVERNOTICE_BACK && c->moduleGone) {
        aTRACE(aDEBUG_CLIENT, "the server's module is back");
        c->moduleGone = false;
        return aErrStreamStale;
    }
    return aErrNotReady;
}

aErr sGet(uint8_t* byte, void* ref) {
    sClient* c = static_cast<sClient*>(ref);
    if (!aVALIDCLIENT(c) || byte == nullptr)
        return aErrParam;
    while (c->frame == nullptr) {
        void* which = zpoller_wait(c->poller, kGetWaitMs);
        if (which == nullptr) {
            if (!zpoller_expired(c->poller))
                return aErrIO;
            return c->moduleGone ? aErrConnection : aErrNotReady;
        }
        if (which != c->inBound)
            return aErrUnknown;
        c->frame = zframe_recv(c->inBound);
        if (c->frame == nullptr)
            return aErrIO;
        c->position = 0;
        if (zframe_size(c->frame) == aSERVERNOTICE_SIZE)
            return sNotice(c);
        if (zframe_size(c->frame) == 0) // the server never sends one; nothing to deliver
            zframe_destroy(&c->frame);
    }
    *byte = zframe_data(c->frame)[c->position++];
    if (c->position >= zframe_size(c->frame))
        zframe_destroy(&c->frame);
    return aErrNone;
}

aErr sPut(uint8_t, void*) { return aErrUnimplemented; }

aErr sWrite(const uint8_t* bytes, size_t count, void* ref) {
    sClient* c = static_cast<sClient*>(ref);
    if (!aVALIDCLIENT(c) || (bytes == nullptr && count > 0))
        return aErrParam;
    zframe_t* frame = zframe_new(bytes, count);
    if (frame == nullptr)
        return aErrMemory;
    if (!sSendPatiently(frame, c->outBound))
        aTRACE(aDEBUG_CLIENT, "frame of %zu bytes dropped", count);
    zframe_destroy(&frame);
    return aErrNone;
}

aErr sDelete(void* ref) {
    sClient* c = static_cast<sClient*>(ref);
    if (!aVALIDCLIENT(c))
        return aErrParam;
    const bool complete = c->broker != nullptr;
    sTearDown(c);
    return complete ? aErrNone : aErrIO;
}

// A loopback DEALER pair: one end bound to an ephemeral port, the other connected to it.
aErr sCreatePair(zsock_t** bound, zsock_t** connected) {
    *bound = zsock_new(ZMQ_DEALER);
    *connected = zsock_new(ZMQ_DEALER);
    if (*bound == nullptr || *connected == nullptr)
        return aErrMemory;
    int port = zsock_bind(*bound, "tcp://127.0.0.1:*");
    if (port <= 0)
        return aErrConnection;
    return zsock_connect(*connected, "tcp://127.0.0.1:%d", port) == 0 ? aErrNone : aErrConnection;
}

aErr sCreate(sClient* c, uint32_t address, uint16_t port) {
    aErr e = sCreatePair(&c->outBound, &c->outPartner);
    if (e == aErrNone)
        e = sCreatePair(&c->inBound, &c->inPartner);
    if (e != aErrNone)
        return e;
    char text[16];
    if (aDiscovery_ConvertIPv4Interface(address, text, sizeof text) == 0)
        return aErrConnection;
    c->broker = zsock_new(ZMQ_DEALER);
    if (c->broker == nullptr)
        return aErrMemory;
    if (zsock_connect(c->broker, "tcp://%s:%u", text, unsigned(port)) != 0)
        return aErrConnection;
    c->poller = zpoller_new(c->inBound, nullptr);
    if (c->poller == nullptr)
        return aErrMemory;
    c->actor = zactor_new(sBrokerTask, c);
    return c->actor != nullptr ? aErrNone : aErrResource;
}

} // namespace

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStreamRef* stream) {
    if (stream == nullptr)
        return aErrParam;
    *stream = nullptr;
    sClient* c = new (std::nothrow) sClient;
    if (c == nullptr)
        return aErrMemory;
    aCzmq_Prepare();
    c->check = kClientCheck;
    aErr e = sCreate(c, address, port);
    aStreamRef created = e == aErrNone ? aStream_Create(sGet, sPut, sWrite, sDelete, c) : nullptr;
    if (created == nullptr) {
        aTRACE(aDEBUG_CLIENT, "client stream not made: %d", e != aErrNone ? e : aErrResource);
        sTearDown(c);
        return e != aErrNone ? e : aErrResource;
    }
    aTRACE(aDEBUG_CLIENT, "client stream to port %u", unsigned(port));
    *stream = created;
    return aErrNone;
}
