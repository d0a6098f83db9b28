// Link: construction, connection, the address query, raw packets and UEI requests and replies.
#include "Link.h"

#include "LinkImpl.h"
#include "UEIReplies.h"
#include "aDebugging.h"
#include "aPacketDebug.h"
#include "aScope.h"
#include "aTime.h"

#include <arpa/inet.h>
#include <cstring>
#include <new>

namespace Olvarin {
namespace Korvel {

namespace {

// Names are cut to this many bytes by the strnlen in the constructor, so a longer or unterminated
// name never reads further.
constexpr size_t kMaxNameLength = 1024;
// The total time sWaitForLink allows for the engine link to come up, shared across all the status
// changes it waits through.
constexpr uint32_t kLinkUpWaitMs = 2000;
// The command byte takes data[0], so sendPacket accepts at most aPACKET_MAX_DATA - 1 payload bytes
// and rejects longer ones with aErrParam.
constexpr uint8_t kMaxSendLength = aPACKET_MAX_DATA - 1; // after the command byte

// Accepts only non-zero even addresses (2, 4, … 254); 0 and odd addresses give aErrPacket in every
// packet operation below.
bool sValidModule(uint8_t address) { return address != 0 && address % 2 == 0; }

// Loads the atomic id once, so the status is queried for the same engine link that was tested. A
// link that is still initializing or syncing counts as not connected.
bool sConnected(const Link::impl* m) {
    aLinkRef id = m->linkID.load();
    return id != 0 && aLink_GetStatus(id) == linkStatusRunning;
}

// What every packet operation checks first: the record, then a running engine link.
aErr sUsable(const Link::impl* m) {
    if (aErr e = checkRecord(m))
        return e;
    return sConnected(m) ? aErrNone : aErrConnection;
}

// A wait for a reply that ended without one: the link dropped meanwhile (the wait ends at once
// then), or the module did not answer in time.
aErr sNoReply(const Link::impl* m) { return sConnected(m) ? aErrTimeout : aErrConnection; }

// Waits for the engine link to run while it starts or synchronises (the engine announces each
// change of its status).
aErr sWaitForLink(aLinkRef id) {
    // The deadline is fixed once and each wait gets only what is left: if 1500 ms have already
    // passed, the next wait gets 500 ms.
    const uint64_t deadline = aTime_GetMSTicks() + kLinkUpWaitMs;
    for (;;) {
        const linkStatus status = aLink_GetStatus(id);
        // Stopped, initializing and syncing may still turn into running, so they wait; stopping
        // gives aErrBusy; the error states end at once.
        switch (status) {
        case linkStatusRunning:
            return aErrNone;
        case linkStatusStopped:
        case linkStatusInitializing:
        case linkStatusSyncing: {
            const uint64_t now = aTime_GetMSTicks();
            if (now >= deadline)
                return aErrConnection;
            (void)aLink_AwaitStatusChange(id, status, static_cast<uint32_t>(deadline - now));
            break;
        }
        case linkStatusStopping:
            return aErrBusy;
        case linkStatusInvalid:
        case linkStatusIOError:
        case linkStatusError:
            return aErrConnection;
        // Any status not listed above gives aErrDuplicate.
        default:
            return aErrDuplicate;
        }
    }
}

// Creates (or joins) the engine link the specifier names. *id receives it (0 for none). A
// Velune link with a non-zero `reference` shares that engine link instead of making one.
aErr sCreateEngineLink(Link::impl* m, aLinkRef reference, aLinkRef* id) {
    *id = 0;
    // Without a specifier from the constructor or setLinkSpecifier there is nothing to create, and
    // connect returns aErrConfiguration.
    const linkSpec* spec = m->storedSpecifier;
    if (spec == nullptr)
        return aErrConfiguration;
    switch (spec->type) {
    case USB:
        // With config.enabled, a USB specifier makes a server engine link from the serial number,
        // the configured port, the network interface and the localOnly flag; otherwise it makes a
        // plain USB link.
        if (m->config.enabled)
            *id = aLink_CreateServer(spec->serialNumber, &m->config.port,
                                     &m->config.networkInterface, m->config.localOnly != 0);
        else
            *id = aLink_CreateUSB(spec->serialNumber);
        break;
    case TCPIP:
        // The port is checked before it is narrowed to 16 bits, so 70000 gives aErrConnection
        // instead of turning into 4464.
        if (spec->ip.ipPort > 0xFFFF)
            return aErrConnection;
        *id = aLink_CreateTCPIP(spec->ip.ipAddress, static_cast<uint16_t>(spec->ip.ipPort));
        break;
    case SERIAL: {
        // portName may fill all aLINKSPEC_PORTNAME_SIZE bytes with no terminator; the buffer is
        // one byte longer and its last byte is set to zero, so the create call always gets a
        // terminated string.
        char path[aLINKSPEC_PORTNAME_SIZE + 1];
        memcpy(path, spec->serial.portName, aLINKSPEC_PORTNAME_SIZE);
        path[aLINKSPEC_PORTNAME_SIZE] = '\0';
        *id = aLink_CreateSerial(spec->serialNumber, path, spec->serial.baudRate);
        break;
    }
    // A client link needs config.enabled. `reference` is passed only here, so only a CLIENT
    // specifier can share another object's engine link.
    case CLIENT:
        if (!m->config.enabled)
            return aErrConfiguration;
        if (spec->ip.ipPort > 0xFFFF)
            return aErrConnection;
        *id = aLink_CreateClient(spec->ip.ipAddress, static_cast<uint16_t>(spec->ip.ipPort),
                                 reference);
        break;
    default:
        return aErrMode;
    }
    // The create calls report failure by returning 0, which becomes aErrConnection.
    return *id == 0 ? aErrConnection : aErrNone;
}

// Makes the engine link and waits for it; a link that does not come up is let go again.
aErr sConnect(Link::impl* m, aLinkRef reference = 0) {
    aLinkRef id = 0;
    aErr e = sCreateEngineLink(m, reference, &id);
    if (e != aErrNone)
        return e;
    aTRACE(aDEBUG_LINK, "link object \"%s\": engine link %u", m->name.c_str(), id);
    // linkID is stored only after the engine link runs, so isConnected and the packet operations
    // never see a link that is still starting. A link that fails to come up is destroyed here.
    e = sWaitForLink(id);
    if (e != aErrNone) {
        (void)aLink_Destroy(&id);
        return e;
    }
    m->linkID = id;
    return aErrNone;
}

// The copy is made before the old specifier is destroyed, so a failed copy (aErrMemory) leaves the
// previous specifier in place.
aErr sStoreSpecifier(Link::impl* m, const linkSpec* spec) {
    linkSpec* copy = aLinkSpec_Copy(spec);
    if (copy == nullptr)
        return aErrMemory;
    if (m->storedSpecifier != nullptr)
        (void)aLinkSpec_Destroy(&m->storedSpecifier);
    m->storedSpecifier = copy;
    return aErrNone;
}

// Context for the enumeration callback: model 0 accepts any model, and found receives an owned
// copy of the first match, or stays null.
struct sModelSearch {
    uint8_t model;
    linkSpec* found;
};

// Returning true moves on to the next module; returning false stops at the first match. *found
// reports whether the copy succeeded.
bool sTakeFirstOfModel(const linkSpec* spec, bool* found, void* context) {
    auto* search = static_cast<sModelSearch*>(context);
    if (search->model != 0 && spec->model != search->model)
        return true;
    search->found = aLinkSpec_Copy(spec);
    *found = search->found != nullptr;
    return false;
}

// A non-zero serial finds that one module and ignores model; serial 0 takes the first module of
// `model`, or of any model when model is 0. The found copy is stored, its own copy freed, and then
// the connect is made.
aErr sDiscoverAndConnectOnce(Link::impl* m, linkType type, uint32_t serial, uint8_t model) {
    linkSpec* found = nullptr;
    if (serial != 0) {
        found = aDiscovery_FindModule(type, serial, m->config.networkInterface);
    } else {
        sModelSearch search{model, nullptr};
        (void)aDiscovery_EnumerateModules(type, sTakeFirstOfModel, &search,
                                          m->config.networkInterface);
        found = search.found;
    }
    if (found == nullptr)
        return aErrNotFound;
    // The stored specifier is replaced even when the connect that follows fails.
    aErr e = sStoreSpecifier(m, found);
    (void)aLinkSpec_Destroy(&found);
    return e == aErrNone ? sConnect(m) : e;
}

// ---- Reply filters ---------------------------------------------------------------------

// A stream sample of the same option is no reply: a module that streams while the host asks
// sends both, and the sample's bytes would be read as the value.
bool sMatchesUEI(const aPacket* p, const uei* r) {
    // dataSize >= 3 makes data[2] readable. Only the index bits of the specifier are compared, so
    // a reply with error or other flag bits still matches its request.
    return p->address == r->module && p->dataSize >= 3 && !aUEI_isStreamPacket(p) &&
           p->data[0] == r->command && p->data[1] == r->option &&
           (p->data[2] & ueiSPECIFIER_INDEX_MASK) == (r->specifier & ueiSPECIFIER_INDEX_MASK);
}

// Adapts sMatchesUEI to the engine's packet filter signature; used to drain matching packets.
uint8_t sUEIMatchFilter(const aPacket* p, void* ref) {
    return sMatchesUEI(p, static_cast<const uei*>(ref)) ? 1 : 0;
}

// A prefix that received packets must start with; length 0 accepts every packet.
struct sPrefix {
    const uint8_t* match;
    uint8_t length;
};

uint8_t sPrefixFilter(const aPacket* p, void* ref) {
    auto* prefix = static_cast<const sPrefix*>(ref);
    // With length 0 memcmp compares nothing, so the first packet of any content is taken.
    return p->dataSize >= prefix->length && memcmp(p->data, prefix->match, prefix->length) == 0 ? 1
                                                                                                : 0;
}

// The reply to the address sync request is the first packet with no data.
uint8_t sEmptyPacketFilter(const aPacket* p, void*) { return p->dataSize == 0 ? 1 : 0; }

aErr sQueue(aLinkRef id, uint8_t address, uint8_t length, const uint8_t* data) {
    static const uint8_t none = 0;
    // A zero-length packet gets a pointer to a static byte instead of `data`, which may be null
    // then. p owns the created packet for this scope.
    aOwnedPacket p(aPacket_CreateWithData(address, length, length ? data : &none));
    // A packet that cannot be created is reported as aErrResource.
    if (p == nullptr)
        return aErrResource;
    return aLink_PutPacket(id, p.get());
}

} // namespace

// Matches like sMatchesUEI, then decodes the reply into *ref. An error reply becomes a byte
// holding the module's code from data[3] (aErrUnknown when it is missing); otherwise the data size
// alone picks the value type.
uint8_t UEIReply_ValueFilter(const aPacket* p, void* ref) {
    uei* r = static_cast<uei*>(ref);
    if (!sMatchesUEI(p, r))
        return 0;
    // The full received specifier is kept, flag bits included, so the caller can tell an error
    // reply from a value.
    r->specifier = p->data[2];
    if (p->data[2] & ueiSPECIFIER_ERROR) {
        r->type = ueiTypeByte;
        r->v.byteVal = p->dataSize >= 4 ? p->data[3] : static_cast<uint8_t>(aErrUnknown);
        return 1;
    }
    switch (p->dataSize) {
    case ueiREPLY_SIZE_BYTE:
        r->type = ueiTypeByte;
        r->v.byteVal = p->data[3];
        break;
    case ueiREPLY_SIZE_SHORT:
        r->type = ueiTypeShort;
        r->v.shortVal = aUEI_RetrieveShort(&p->data[3]);
        break;
    case ueiREPLY_SIZE_INT:
        r->type = ueiTypeInt;
        r->v.intVal = aUEI_RetrieveInt(&p->data[3]);
        break;
    default: // 3 and any other length: no decoded value
        r->type = ueiTypeVoid;
        r->v.intVal = 0;
        break;
    }
    return 1;
}

// The default interface is loopback, stored in network byte order.
VeluneConfig::VeluneConfig() : networkInterface(htonl(INADDR_LOOPBACK)) {}

// ---- Construction ------------------------------------------------------------------------

Link::Link(const char* name) : mImpl(new (std::nothrow) impl) {
    // A failed nothrow allocation leaves mImpl null; getName, isConnected, getStatus and the
    // destructor test for that.
    if (mImpl == nullptr)
        return;
    mImpl->owner = this;
    // An allocation failure while copying the name is swallowed so the constructor never throws;
    // the name then stays empty.
    try {
        mImpl->name.assign(name ? name : "", name ? strnlen(name, kMaxNameLength) : 0);
    } catch (...) {
    }
}

// A specifier that fails to copy is dropped without a report: the object exists without one, and
// connect then returns aErrConfiguration.
Link::Link(const linkSpec& specifier, const char* name) : Link(name) {
    if (mImpl != nullptr)
        (void)sStoreSpecifier(mImpl, &specifier);
}

Link::~Link() {
    if (mImpl == nullptr)
        return;
    mImpl->closeStreams(); // for good: no subscription, no callback thread after this
    // exchange takes the id and zeroes it in one step, so only one of this and a concurrent
    // disconnect can destroy the engine link.
    aLinkRef id = mImpl->linkID.exchange(0);
    if (id != 0)
        (void)aLink_Destroy(&id);
    if (mImpl->storedSpecifier != nullptr)
        (void)aLinkSpec_Destroy(&mImpl->storedSpecifier);
    (void)aLogger_Destroy(&mImpl->logger);
    delete mImpl;
}

// ---- Connection ----------------------------------------------------------------------------

aErr Link::setLinkSpecifier(const linkSpec& specifier) {
    if (aErr e = checkRecord(mImpl))
        return e;
    // The specifier cannot change while an engine link is held: aErrBusy until disconnect.
    if (mImpl->linkID != 0)
        return aErrBusy;
    return sStoreSpecifier(mImpl, &specifier);
}

aErr Link::getLinkSpecifier(linkSpec* specifier) const {
    if (specifier == nullptr)
        return aErrParam;
    // The output is zeroed before any failure, so a caller never reads stale content.
    memset(specifier, 0, sizeof *specifier);
    if (aErr e = checkRecord(mImpl))
        return e;
    if (mImpl->storedSpecifier == nullptr)
        return aErrNotFound;
    memcpy(specifier, mImpl->storedSpecifier, sizeof *specifier);
    return aErrNone;
}

// Never returns null, even when the private record could not be allocated.
const char* Link::getName() const { return mImpl ? mImpl->name.c_str() : ""; }

aErr Link::setConfig(const VeluneConfig& config) {
    if (aErr e = checkRecord(mImpl))
        return e;
    // The config is fixed while an engine link is held: aErrMode.
    if (mImpl->linkID != 0)
        return aErrMode;
    mImpl->config = config;
    return aErrNone;
}

aErr Link::getConfig(VeluneConfig* config) const {
    if (config == nullptr)
        return aErrParam;
    if (aErr e = checkRecord(mImpl))
        return e;
    *config = mImpl->config;
    return aErrNone;
}

aErr Link::connect() {
    if (aErr e = checkRecord(mImpl))
        return e;
    // An object that already holds an engine link returns aErrConnection and leaves that link
    // untouched.
    if (mImpl->linkID != 0)
        return aErrConnection;
    return sConnect(mImpl);
}

aErr Link::discoverAndConnect(linkType type, uint32_t serial, uint8_t model) {
    if (aErr e = checkRecord(mImpl))
        return e;
    if (mImpl->linkID != 0)
        return aErrConnection;
    aErr e = sDiscoverAndConnectOnce(mImpl, type, serial, model);
    // Not found, initialization and connection failures may only mean the module sits on the other
    // transport.
    const bool retry = e == aErrNotFound || e == aErrInitialization || e == aErrConnection;
    // Fallback is only between USB and CLIENT, with the same serial and model: a USB search that
    // fails is tried again as a client, and the reverse. The second attempt's result is returned.
    // The first attempt's stored specifier may have been replaced meanwhile.
    if (retry && (type == USB || type == CLIENT) && mImpl->config.fallback) {
        const linkType other = type == USB ? CLIENT : USB;
        aTRACE(aDEBUG_LINK, "Executing Fallback: %s\n", other == USB ? "USB" : "Velune");
        e = sDiscoverAndConnectOnce(mImpl, other, serial, model);
    }
    return e;
}

aErr Link::connectThroughLinkModule(Link& other) {
    if (aErr e = checkRecord(mImpl))
        return e;
    // The other object must hold an engine link (any non-zero id); otherwise aErrInitialization.
    const aLinkRef shared = other.mImpl != nullptr ? other.mImpl->linkID.load() : 0;
    if (shared == 0)
        return aErrInitialization;
    if (mImpl->linkID != 0)
        return aErrConnection;
    // This object's stored specifier still decides the link type; the shared id only takes effect
    // for a CLIENT specifier.
    return sConnect(mImpl, shared);
}

bool Link::isConnected() const { return mImpl != nullptr && sConnected(mImpl); }

linkStatus Link::getStatus() const {
    aLinkRef id = mImpl ? mImpl->linkID.load() : 0;
    // Without an engine link the status is linkStatusError, not linkStatusStopped.
    return id != 0 ? aLink_GetStatus(id) : linkStatusError;
}

linkStatus Link::awaitStatusChange(linkStatus from, uint32_t timeoutMs) const {
    aLinkRef id = mImpl ? mImpl->linkID.load() : 0;
    return id != 0 ? aLink_AwaitStatusChange(id, from, timeoutMs) : linkStatusError;
}

aErr Link::disconnect() {
    if (aErr e = checkRecord(mImpl))
        return e;
    // The filter refers to this object: it must not stay on an engine link others still hold,
    // nor should the module go on streaming into it. Subscriptions made meanwhile are refused,
    // or their subscribe would go out after the unsubscribe.
    mImpl->closeStreams();
    // exchange zeroes linkID before the destroy, so other threads stop seeing the link before it
    // goes away.
    aLinkRef id = mImpl->linkID.exchange(0);
    if (id != 0)
        (void)aLink_Destroy(&id);
    // Subscriptions are allowed again, ready for a later connect.
    mImpl->reopenStreams();
    return aErrNone;
}

aErr Link::reset() {
    if (aErr e = checkRecord(mImpl))
        return e;
    // Without an engine link, reset is a successful no-op.
    if (mImpl->linkID == 0)
        return aErrNone;
    (void)aLink_Reset(mImpl->linkID);
    // The engine reset drops the user filter for every Link object on the link, so it is installed
    // again here.
    mImpl->restoreStreamFilter();
    return aErrNone;
}

aErr Link::getModuleAddress(uint8_t* address) {
    if (address == nullptr)
        return aErrParam;
    *address = 0;
    if (aErr e = checkRecord(mImpl))
        return e;
    if (!sConnected(mImpl))
        return aErrNotReady;
    const aLinkRef id = mImpl->linkID;
    aTRACE(aDEBUG_LINK, "getModuleAddress");
    // An empty packet to the sync address; the sender address of the first empty packet that comes
    // back is the module's address.
    if (sQueue(id, aLINK_ADDR_SYNC, 0, nullptr) != aErrNone)
        return aErrNotReady;
    aTRACE(aDEBUG_LINK, "getModuleAddress wait");
    aOwnedPacket reply(aLink_AwaitFirst(id, sEmptyPacketFilter, nullptr, kLinkReplyWaitMs));
    if (reply == nullptr)
        return aErrNotReady;
    *address = reply->address;
    return aErrNone;
}

// ---- Packets and UEI -------------------------------------------------------------------------

aErr Link::sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data) {
    // Checks run in this order: the record and a running link, then the address, then length and
    // data.
    if (aErr e = sUsable(mImpl))
        return e;
    if (!sValidModule(address))
        return aErrPacket;
    // data may be null only when length is 0.
    if (length > kMaxSendLength || (length > 0 && data == nullptr))
        return aErrParam;
    // Holds the command byte plus at most kMaxSendLength bytes, which is exactly aPACKET_MAX_DATA.
    // Command 4 with 3 bytes goes out as the 4-byte packet {4, d0, d1, d2}.
    uint8_t bytes[aPACKET_MAX_DATA];
    bytes[0] = command;
    if (length > 0)
        memcpy(bytes + 1, data, length);
    return sQueue(mImpl->linkID, address, static_cast<uint8_t>(length + 1), bytes);
}

aErr Link::receivePacket(uint8_t address, const uint8_t* match, uint8_t* length, uint8_t* buffer) {
    // Waits the default kLinkReplyWaitMs.
    return receivePacket(address, match, length, buffer, kLinkReplyWaitMs);
}

aErr Link::receivePacket(uint8_t address, const uint8_t* match, uint8_t* length, uint8_t* buffer,
                         uint32_t timeoutMs) {
    if (aErr e = sUsable(mImpl))
        return e;
    if (!sValidModule(address))
        return aErrPacket;
    // *length is in and out: on entry the length of the `match` prefix, on return the reply's
    // size.
    if (length == nullptr || buffer == nullptr || *length > aPACKET_MAX_DATA ||
        (*length > 0 && match == nullptr))
        return aErrParam;
    sPrefix prefix{match, *length};
    // The prefix lives on this stack frame, which stays alive for the whole wait.
    aOwnedPacket reply(aLink_AwaitFirst(mImpl->linkID, sPrefixFilter, &prefix, timeoutMs));
    if (reply == nullptr)
        return sNoReply(mImpl);
    *length = reply->dataSize;
    // The whole reply data, dataSize bytes, is copied into buffer; the entry *length does not
    // bound it.
    memcpy(buffer, reply->data, reply->dataSize);
    return aErrNone;
}

aErr Link::sendUEI(const uei& request) {
    if (aErr e = sUsable(mImpl))
        return e;
    if (!sValidModule(request.module))
        return aErrPacket;
    // The request's layout matches a reply's (command, option, specifier, then the value from
    // data[3]), so the reply size constants give the packet length for each value type.
    const aLinkRef id = mImpl->linkID;
    uint8_t data[ueiREPLY_SIZE_INT] = {request.command, request.option, request.specifier};
    switch (request.type) {
    case ueiTypeVoid:
        return sQueue(id, request.module, ueiREPLY_SIZE_VOID, data);
    case ueiTypeByte:
        data[3] = request.v.byteVal;
        return sQueue(id, request.module, ueiREPLY_SIZE_BYTE, data);
    case ueiTypeShort:
        (void)aUEI_StoreShort(&data[3], request.v.shortVal);
        return sQueue(id, request.module, ueiREPLY_SIZE_SHORT, data);
    case ueiTypeInt:
        (void)aUEI_StoreInt(&data[3], request.v.intVal);
        return sQueue(id, request.module, ueiREPLY_SIZE_INT, data);
    case ueiTypeBytes: {
        // A byte-array value goes out as the packets aUEI_CreateSetBytesPacket builds. The first
        // failure stops the loop, and packets already queued stay sent.
        const size_t count = aUEI_SetBytesPacketCount(&request);
        for (size_t i = 0; i < count; ++i) {
            aPacket* created = nullptr;
            aErr e = aUEI_CreateSetBytesPacket(&request, i, &created);
            aOwnedPacket p(created);
            if (e != aErrNone)
                return e == aErrMemory ? aErrResource : e;
            e = aLink_PutPacket(id, p.get());
            if (e != aErrNone)
                return e;
        }
        return aErrNone;
    }
    default:
        return aErrParam;
    }
}

// The subindex goes into data[3] and the value starts at data[4]: 4 header bytes plus 0, 1, 2 or 4
// value bytes give lengths 4, 5, 6 and 8. Byte arrays are refused with aErrParam.
aErr Link::sendUEI(const uei& request, uint8_t subindex) {
    if (aErr e = sUsable(mImpl))
        return e;
    if (!sValidModule(request.module))
        return aErrPacket;
    uint8_t data[ueiREPLY_SIZE_INT + 1] = {request.command, request.option, request.specifier,
                                           subindex};
    uint8_t length;
    switch (request.type) {
    case ueiTypeVoid:
        length = 4;
        break;
    case ueiTypeByte:
        data[4] = request.v.byteVal;
        length = 5;
        break;
    case ueiTypeShort:
        (void)aUEI_StoreShort(&data[4], request.v.shortVal);
        length = 6;
        break;
    case ueiTypeInt:
        (void)aUEI_StoreInt(&data[4], request.v.intVal);
        length = 8;
        break;
    default:
        return aErrParam;
    }
    return sQueue(mImpl->linkID, request.module, length, data);
}

aErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* reply) {
    // Decodes the reply with UEIReply_ValueFilter.
    return receiveUEI(module, command, option, index, reply, UEIReply_ValueFilter);
}

aErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* reply,
                      aPacketFilter filter) {
    if (reply == nullptr || filter == nullptr)
        return aErrParam;
    if (aErr e = sUsable(mImpl))
        return e;
    if (!sValidModule(module))
        return aErrPacket;
    // The keys are written into *reply before the wait because the filter gets reply as its
    // reference: it compares against them and, for the default filter, writes the decoded value
    // into the same struct.
    reply->module = module;
    reply->command = command;
    reply->option = option;
    reply->specifier = index;
    aOwnedPacket p(aLink_AwaitFirst(mImpl->linkID, filter, reply, kLinkReplyWaitMs));
    // The matched packet is freed here; the result lives only in *reply.
    return p != nullptr ? aErrNone : sNoReply(mImpl);
}

// Discards queued packets that match these keys, so a later receiveUEI cannot take a reply that
// was already waiting. The drain result is ignored, so the method returns aErrNone once its checks
// pass.
aErr Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
    if (aErr e = sUsable(mImpl))
        return e;
    if (!sValidModule(module))
        return aErrPacket;
    // Value-initialised, so the fields that are not set here are zero.
    uei match{};
    match.module = module;
    match.command = command;
    match.option = option;
    match.specifier = index;
    (void)aLink_DrainPackets(mImpl->linkID, sUEIMatchFilter, &match);
    return aErrNone;
}

// ---- Packet log ----------------------------------------------------------------------------

aErr Link::enablePacketLog(const char* path) {
    if (aErr e = checkRecord(mImpl))
        return e;
    const aLinkRef id = mImpl->linkID;
    // An engine link is required before the path is checked: aErrConfiguration comes first.
    if (id == 0)
        return aErrConfiguration;
    if (path == nullptr)
        return aErrParam;
    aErr e = aLink_PacketDebug_Enable(id);
    if (e != aErrNone)
        return e;
    // A logger made for an earlier engine link would go on reading that link's (gone) ring.
    if (mImpl->logger != nullptr && mImpl->loggerLink != id) {
        e = aLogger_Destroy(&mImpl->logger);
        if (e != aErrNone)
            return e;
    }
    // A logger is created once per engine link and then reused, so `path` only counts on the first
    // enable for that link; a later call with another path keeps the first file.
    if (mImpl->logger == nullptr) {
        mImpl->logger = aLogger_Create(id, aLink_PacketDebug_LogProc, path);
        if (mImpl->logger == nullptr)
            return aErrResource;
        mImpl->loggerLink = id;
    }
    e = aLogger_Enable(mImpl->logger);
    if (e != aErrNone)
        return e;
    // sizeof counts the terminator, so 6 bytes are written.
    static const uint8_t start[] = "START"; // with its terminating zero
    return aLink_PacketDebug_Write(id, aPACKETLOG_NOTE, sizeof start, start);
}

aErr Link::disablePacketLog() {
    if (aErr e = checkRecord(mImpl))
        return e;
    const aLinkRef id = mImpl->linkID;
    if (id == 0)
        return aErrConfiguration;
    // The engine disable's error is returned only when there is no logger; otherwise the logger's
    // result is returned. The logger is kept for a later enable.
    aErr e = aLink_PacketDebug_Disable(id);
    if (mImpl->logger != nullptr)
        return aLogger_Disable(mImpl->logger);
    return e;
}

} // namespace Korvel
} // namespace Olvarin
