/*
 * Converts linkSpec records to and from their fixed-size little-endian wire form, sends module
 * discovery to the right search for each link type, and finds shared-device servers. The CLIENT
 * search either asks up to kServerPorts local servers over loopback multicast, or listens for
 * zbeacon broadcasts on one interface. Both paths pass each received payload to
 * aServerSearch::offer, which unpacks it, drops serial numbers it has already reported, and calls
 * the user callback until the callback returns false (goOn). FindModule and FindFirstModule run
 * one enumeration whose callback copies the first match into a heap record, which the caller frees
 * with aLinkSpec_Destroy.
 */
#include "discover.h"

#include "aByteOrder.h"
#include "aCzmq.h"
#include "aDebugging.h"
#include "aMulticast.h"
#include "aServerSearch.h"
#include "unix_discovery.h"
#include "zBeaconInterface.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Wire offsets of the linkSpec fields. The record in memory has the wire layout (checked in
// discover.h), so its field offsets are the wire offsets; the bytes are converted one by one.
constexpr size_t kTypeAt = offsetof(linkSpec, type);
constexpr size_t kSerialNumberAt = offsetof(linkSpec, serialNumber);
constexpr size_t kModuleAt = offsetof(linkSpec, module);
constexpr size_t kRouterAt = offsetof(linkSpec, router);
constexpr size_t kRouterSerialNumberAt = offsetof(linkSpec, routerSerialNumber);
constexpr size_t kModelAt = offsetof(linkSpec, model);
constexpr size_t kTransportAt = offsetof(linkSpec, transport);
constexpr size_t kIPAddressAt = offsetof(linkSpec, ip) + offsetof(linkSpecIP, ipAddress);
constexpr size_t kIPPortAt = offsetof(linkSpec, ip) + offsetof(linkSpecIP, ipPort);
constexpr size_t kBaudRateAt = offsetof(linkSpec, serial) + offsetof(linkSpecSerial, baudRate);
constexpr size_t kPortNameAt = offsetof(linkSpec, serial) + offsetof(linkSpecSerial, portName);
constexpr size_t kUSBSerialNumberAt = offsetof(linkSpec, usbSerialNumber);
constexpr size_t kUSBRestAt = kUSBSerialNumberAt + sizeof(uint32_t); // kept as it stands

// `result` holds the serial number to match and receives the matching record.
struct sFindContext {
    linkSpec* result;
    bool anySerial; // FindFirstModule: any serial number but 0
};

// Returning true keeps the enumeration going. On the first match the record is copied over the
// search record, `found` is set so the module is counted, and false stops the enumeration.
bool sFindProc(const linkSpec* spec, bool* found, void* context) {
    auto* find = static_cast<sFindContext*>(context);
    bool match = find->anySerial ? spec->serialNumber != 0
                                 : spec->serialNumber == find->result->serialNumber;
    if (!match)
        return true;
    memcpy(find->result, spec, sizeof(linkSpec));
    *found = true;
    return false;
}

// Starts from a zeroed record of the requested type that holds the wanted serial number. If the
// enumeration returns 0, the record is freed; aLinkSpec_Destroy clears `spec`, so null is
// returned.
linkSpec* sFind(linkType type, uint32_t serialNumber, bool anySerial, uint32_t networkInterface) {
    linkSpec* spec = aLinkSpec_Create(type);
    if (!spec)
        return nullptr;
    spec->serialNumber = serialNumber;
    sFindContext find{spec, anySerial};
    if (aDiscovery_EnumerateModules(type, sFindProc, &find, networkInterface) == 0)
        (void)aLinkSpec_Destroy(&spec);
    return spec;
}

// Shared-device server discovery.
constexpr const char* kServerGroup = "224.0.0.7";
// Server n (0..49) listens on kServerRequestPort + n and answers on kServerReplyPort + n.
constexpr int kServerPorts = 50;
constexpr int kServerRequestPort = 9850; // + n: the server listens
constexpr int kServerReplyPort = 9950;   // + n: the server replies
constexpr uint32_t kServerRequest = 0xABCDDCBA;
constexpr int kBeaconPort = 8585;
constexpr const char* kBeaconPublication = "Korvel2-Discovery";
constexpr int kBeaconIntervalMs = 100;
constexpr int kBeaconAttempts = 22;
constexpr int kMaxInterfaces = 50;

// Asks the server whose request port is in use, if any, for its specifier.
void sAskLocalServer(aServerSearch& search, int n) {
    uint32_t loopback = htonl(INADDR_LOOPBACK);
    in_addr group{};
    inet_pton(AF_INET, kServerGroup, &group);
    // Binding the request port as a receiver tests whether the port is in use. Only when that bind
    // fails does a request get sent.
    aMulticastRef probe =
        aMulticast_Create(loopback, group.s_addr, kServerRequestPort + n, aMULTICAST_RECEIVER);
    if (probe) { // nobody holds the port: no server there
        (void)aMulticast_Destroy(&probe);
        return;
    }
    aMulticastRef receiver =
        aMulticast_Create(loopback, group.s_addr, kServerReplyPort + n, aMULTICAST_RECEIVER);
    aMulticastRef sender =
        aMulticast_Create(loopback, group.s_addr, kServerRequestPort + n, aMULTICAST_SENDER);
    // Sends one request and reads one reply, offered with localOnly so that only specifiers
    // carrying the loopback address are taken.
    if (receiver && sender) {
        uint8_t request[4];
        aByteOrder_PutLE32(request, kServerRequest);
        // One byte more than a specifier, so that a longer datagram is not mistaken for one.
        uint8_t reply[aLINKSPEC_SIZE + 1];
        if (aMulticast_Send(sender, request, sizeof request) == int(sizeof request)) {
            int length = aMulticast_Receive(receiver, reply, sizeof reply);
            aTRACE(aDEBUG_MULTICAST, "port %d: reply of %d bytes", kServerRequestPort + n, length);
            // offer rejects any length other than aLINKSPEC_SIZE, so a datagram filling the one
            // extra byte of `reply` is dropped.
            if (length > 0)
                search.offer(reply, size_t(length), true);
        }
    }
    // Each socket is destroyed on its own, because either create may have failed.
    if (sender)
        (void)aMulticast_Destroy(&sender);
    if (receiver)
        (void)aMulticast_Destroy(&receiver);
}

void sSearchLocalServers(aServerSearch& search) {
    // Stops early once a callback has asked to stop through goOn.
    for (int n = 0; n < kServerPorts && search.goOn; ++n)
        sAskLocalServer(search, n);
}

// Listens for server beacons on the interface with the dotted address `interface`.
void sSearchBeacons(aServerSearch& search, const char* interface) {
    // Every path past this point reaches the restore-and-unlock at the end, even when the actor
    // cannot be created.
    if (!zBeaconInterface_backupSetAndLock(interface))
        return;
    aCzmq_Prepare();
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    if (beacon) {
        // Waits up to 2 s for the CONFIGURE answer. After that each receive waits
        // kBeaconIntervalMs, so the 22 attempts listen for roughly 2.2 s. A timeout gives a null
        // sender and the loop moves to the next attempt.
        zsock_set_rcvtimeo(beacon, 2000);
        zsock_send(beacon, "si", "CONFIGURE", kBeaconPort);
        char* host = zstr_recv(beacon);
        // An empty answer: no usable interface, the beacon cannot publish.
        if (host && *host) {
            zsock_send(beacon, "sbi", "PUBLISH", kBeaconPublication, strlen(kBeaconPublication),
                       kBeaconIntervalMs);
            zsock_send(beacon, "sb", "SUBSCRIBE", "", size_t(0));
            zsock_set_rcvtimeo(beacon, kBeaconIntervalMs);
            for (int attempt = 0; attempt < kBeaconAttempts && search.goOn; ++attempt) {
                char* sender = zstr_recv(beacon);
                if (!sender)
                    continue;
                zframe_t* payload = zframe_recv(beacon);
                if (payload)
                    search.offer(zframe_data(payload), zframe_size(payload), false);
                zframe_destroy(&payload);
                zstr_free(&sender);
            }
            // Stops publishing and listening before the actor is destroyed.
            zstr_sendx(beacon, "SILENCE", nullptr);
            zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
        } else {
            aTRACE(aDEBUG_BEACON, "no beacon on interface %s", interface);
        }
        zstr_free(&host);
        zactor_destroy(&beacon);
    }
    zBeaconInterface_restoreAndUnlock();
}

} // namespace

// aLinkSpec_Unpack fails for any length but aLINKSPEC_SIZE. A serial number is recorded before the
// callback runs, so it is skipped later even if the callback did not mark it found. goOn takes the
// callback's answer, and count rises only for modules the callback marked found.
void aServerSearch::offer(const uint8_t* payload, size_t length, bool localOnly) {
    linkSpec spec;
    if (aLinkSpec_Unpack(payload, length, &spec) != aErrNone)
        return;
    if (localOnly && spec.ip.ipAddress != htonl(INADDR_LOOPBACK))
        return;
    if (std::find(reported.begin(), reported.end(), spec.serialNumber) != reported.end())
        return;
    reported.push_back(spec.serialNumber);
    bool found = false;
    goOn = callback(&spec, &found, context);
    if (found)
        ++count;
}

// Returns how many modules the callback marked found. A zero or loopback interface, or a host with
// no IPv4 interfaces listed, searches the local servers. Otherwise beacons are heard on the dotted
// form of networkInterface. The `interfaces` list is used only for its count.
uint8_t aDiscovery_Enumerate_VeluneModules(aDiscoveryModuleFoundProc callback, void* context,
                                           uint32_t networkInterface) {
    if (!callback)
        return 0;
    aServerSearch search{callback, context, {}};
    bool local = networkInterface == 0 || networkInterface == htonl(INADDR_LOOPBACK);
    uint32_t interfaces[kMaxInterfaces];
    char text[INET_ADDRSTRLEN];
    if (local || aDiscovery_GetIPv4Interfaces(interfaces, kMaxInterfaces) == 0)
        sSearchLocalServers(search);
    else if (aDiscovery_ConvertIPv4Interface(networkInterface, text, sizeof text) > 0)
        sSearchBeacons(search, text);
    return search.count;
}

linkSpec* aLinkSpec_Create(linkType type) {
    // calloc leaves every field except type zeroed.
    auto* spec = static_cast<linkSpec*>(calloc(1, sizeof(linkSpec)));
    if (spec)
        spec->type = type;
    return spec;
}

linkSpec* aLinkSpec_Copy(const linkSpec* spec) {
    if (!spec)
        return nullptr;
    // A plain byte copy on the heap, to be freed with aLinkSpec_Destroy.
    auto* copy = static_cast<linkSpec*>(malloc(sizeof(linkSpec)));
    if (copy)
        memcpy(copy, spec, sizeof(linkSpec));
    return copy;
}

aErr aLinkSpec_Destroy(linkSpec** spec) {
    if (!spec || !*spec)
        return aErrParam;
    free(*spec);
    *spec = nullptr;
    return aErrNone;
}

// The header words are written little-endian at their struct offsets, and the transport part is
// written according to the type. For TCPIP and CLIENT the whole transport area is zeroed first, so
// the bytes neither field uses go out as zero.
aErr aLinkSpec_Pack(const linkSpec* spec, uint8_t bytes[aLINKSPEC_SIZE]) {
    if (!spec || !bytes)
        return aErrParam;
    aByteOrder_PutLE32(bytes + kTypeAt, spec->type);
    aByteOrder_PutLE32(bytes + kSerialNumberAt, spec->serialNumber);
    aByteOrder_PutLE32(bytes + kModuleAt, spec->module);
    aByteOrder_PutLE32(bytes + kRouterAt, spec->router);
    aByteOrder_PutLE32(bytes + kRouterSerialNumberAt, spec->routerSerialNumber);
    aByteOrder_PutLE32(bytes + kModelAt, spec->model);
    switch (spec->type) {
    case TCPIP:
    case CLIENT:
        memset(bytes + kTransportAt, 0, aLINKSPEC_SIZE - kTransportAt);
        memcpy(bytes + kIPAddressAt, &spec->ip.ipAddress, 4); // already in network order
        aByteOrder_PutLE32(bytes + kIPPortAt, spec->ip.ipPort);
        break;
    case SERIAL:
        aByteOrder_PutLE32(bytes + kBaudRateAt, spec->serial.baudRate);
        memcpy(bytes + kPortNameAt, spec->serial.portName, aLINKSPEC_PORTNAME_SIZE);
        break;
    default: // USB and unknown types: the first word as a number, the rest as it stands
        aByteOrder_PutLE32(bytes + kUSBSerialNumberAt, spec->usbSerialNumber);
        memcpy(bytes + kUSBRestAt, spec->transport + (kUSBRestAt - kTransportAt),
               aLINKSPEC_SIZE - kUSBRestAt);
        break;
    }
    return aErrNone;
}

aErr aLinkSpec_Unpack(const uint8_t* bytes, size_t length, linkSpec* spec) {
    if (!bytes || !spec)
        return aErrParam;
    // The record is cleared before the size check, so even a rejected length leaves it zeroed.
    memset(spec, 0, sizeof *spec);
    if (length != aLINKSPEC_SIZE)
        return aErrSize;
    spec->type = linkType(aByteOrder_GetLE32(bytes + kTypeAt));
    spec->serialNumber = aByteOrder_GetLE32(bytes + kSerialNumberAt);
    spec->module = aByteOrder_GetLE32(bytes + kModuleAt);
    spec->router = aByteOrder_GetLE32(bytes + kRouterAt);
    spec->routerSerialNumber = aByteOrder_GetLE32(bytes + kRouterSerialNumberAt);
    spec->model = aByteOrder_GetLE32(bytes + kModelAt);
    switch (spec->type) {
    case TCPIP:
    case CLIENT:
        memcpy(&spec->ip.ipAddress, bytes + kIPAddressAt, 4);
        spec->ip.ipPort = aByteOrder_GetLE32(bytes + kIPPortAt);
        break;
    case SERIAL:
        spec->serial.baudRate = aByteOrder_GetLE32(bytes + kBaudRateAt);
        memcpy(spec->serial.portName, bytes + kPortNameAt, aLINKSPEC_PORTNAME_SIZE);
        // Forces the port name to end in a NUL whatever the wire held.
        spec->serial.portName[aLINKSPEC_PORTNAME_SIZE - 1] = '\0';
        break;
    default:
        spec->usbSerialNumber = aByteOrder_GetLE32(bytes + kUSBSerialNumberAt);
        memcpy(spec->transport + (kUSBRestAt - kTransportAt), bytes + kUSBRestAt,
               aLINKSPEC_SIZE - kUSBRestAt);
        break;
    }
    return aErrNone;
}

uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback,
                                    void* context, uint32_t networkInterface) {
    return aDiscovery_EnumerateModulesUntil(type, callback, context, networkInterface, nullptr);
}

uint8_t aDiscovery_EnumerateModulesUntil(linkType type, aDiscoveryModuleFoundProc callback,
                                         void* context, uint32_t networkInterface,
                                         aDiscoveryStopProc stop) {
    // `stop` is asked once before dispatch. USB and TCPIP pass it on, while the CLIENT search
    // takes networkInterface instead. Unknown types find nothing.
    if (!callback || (stop && stop()))
        return 0;
    switch (type) {
    case USB:
        return aDiscovery_EnumerateUSBModules(callback, context, stop);
    case TCPIP:
        return aDiscovery_EnumerateTCPIPModules(callback, context, stop);
    case CLIENT:
        return aDiscovery_Enumerate_VeluneModules(callback, context, networkInterface);
    default:
        return 0;
    }
}

linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface) {
    return sFind(type, serialNumber, false, networkInterface);
}

linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface) {
    return sFind(type, 0, true, networkInterface);
}

// Stores up to `capacity` addresses in network byte order, skipping entries whose address does not
// parse as IPv4, and returns how many were stored. `name` only marks the end of the list.
int aDiscovery_GetIPv4Interfaces(uint32_t* list, int capacity) {
    if (!list || capacity < 1)
        return 0;
    aCzmq_Prepare();
    ziflist_t* interfaces = ziflist_new();
    if (!interfaces)
        return 0;
    int count = 0;
    for (const char* name = ziflist_first(interfaces); name && count < capacity;
         name = ziflist_next(interfaces)) {
        in_addr address{};
        if (inet_pton(AF_INET, ziflist_address(interfaces), &address) == 1)
            list[count++] = address.s_addr;
    }
    ziflist_destroy(&interfaces);
    return count;
}

// Needs room for INET_ADDRSTRLEN bytes. The buffer is zeroed, and the result is the text length,
// or 0 on failure. `address` is in network byte order.
int aDiscovery_ConvertIPv4Interface(uint32_t address, char* text, int length) {
    if (!text || length < INET_ADDRSTRLEN)
        return 0;
    memset(text, 0, size_t(length));
    in_addr in{};
    in.s_addr = address;
    if (!inet_ntop(AF_INET, &in, text, socklen_t(length)))
        return 0;
    return int(strlen(text));
}
