// The broker-client stream: a link engine's byte stream to a shared-device server.
//
// Sockets and threads: the DEALER to the server and the partner ends of two loopback pairs
// belong to the client actor, which moves frames between them. The link's transmit thread
// writes into the outgoing pair's bound end; its receive thread reads from the incoming pair's
// bound end. No socket is used by two threads.
#include "aStream.h"

#include "aCzmq.h"
#include "aDebugging.h"
#include "discover.h"
#include "aTime.h"

#include <czmq.h>

#include <cstdlib>
#include <new>

namespace {

constexpr uint32_t kClientCheck = 0xDEA1;
constexpr int kActorWaitMs = 1000;
constexpr int kGetWaitMs = 100; // bounds how long a link takes to stop
constexpr int kSendTries = 100;
constexpr uint32_t kSendRetryMs = 1;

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
};

// Sends a copy of the frame without blocking, retrying 1 ms apart while the peer is full.
bool sSendPatiently(zframe_t* frame, zsock_t* socket) {
    for (int i = 0; i < kSendTries; ++i) {
        if (zframe_send(&frame, socket, ZFRAME_REUSE | ZFRAME_DONTWAIT) == 0)
            return true;
        aTime_MSSleep(kSendRetryMs);
    }
    return false;
}

void sMove(zsock_t* from, zsock_t* to, const char* what) {
    zframe_t* frame = zframe_recv(from);
    if (frame == nullptr)
        return;
    if (!sSendPatiently(frame, to))
        aTRACE(aDEBUG_CLIENT, "%s frame of %zu bytes dropped", what, zframe_size(frame));
    zframe_destroy(&frame);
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
            sMove(c->broker, c->inPartner, "incoming");
        else if (which == c->outPartner)
            sMove(c->outPartner, c->broker, "outgoing");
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

aErr sGet(uint8_t* byte, void* ref) {
    sClient* c = static_cast<sClient*>(ref);
    if (!aVALIDCLIENT(c) || byte == nullptr)
        return aErrParam;
    while (c->frame == nullptr) {
        void* which = zpoller_wait(c->poller, kGetWaitMs);
        if (which == nullptr)
            return zpoller_expired(c->poller) ? aErrNotReady : aErrIO;
        if (which != c->inBound)
            return aErrUnknown;
        c->frame = zframe_recv(c->inBound);
        if (c->frame == nullptr)
            return aErrIO;
        c->position = 0;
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
