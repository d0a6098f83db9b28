// The shared-device server: one process keeps a module's USB link and serves its packet traffic
// to any number of clients over ZeroMQ (a client link in this process included), and answers
// discovery so that other processes, or other hosts, find it.
//
// Sockets. Clients connect a DEALER to the frontend ROUTER, which is bound to an ephemeral TCP
// port on 127.0.0.1 (local-only) or on the interface address. One ZeroMQ frame per packet:
// address byte, length byte (0 to 28), that many data bytes; any other frame is dropped. Clients
// of this library put a tag frame before each request, and get it back before each reply; the
// server's notices and probes are frames of one and of no byte (aServerFrame.h). Streaming
// frames from the server are several packets back to back.
//
// Workers. Three czmq actors: the broker (frontend, the queues of the clients' requests,
// routing of responses, streaming subscribers, set-bytes grouping, the beacon answer), the sync
// worker (one request at a time on the served link: queue it, collect its response packets;
// between requests it watches the link) and the discovery actor (loopback multicast when
// local-only or when the host has no IPv4 interface; otherwise a czmq beacon that the broker
// polls). Stream samples are taken off the served link by a user packet filter on its receive
// thread and sent to the broker in batches, flushed at each heartbeat.
//
// Requests are served one at a time, in turns: each client's requests wait in a queue of their
// own (256 at most; more are refused and time out), and the clients with requests waiting take
// one each in turn, so a client that floods the server waits behind itself. The responses of a
// request go to the client that sent it and to nobody else, and only packets that answer it
// count as its responses (from its module address with its command byte; an echo is answered
// by itself; the sync query by an empty packet): the late answer to an earlier request is
// dropped. Clients of this library tag their requests (aServerFrame.h) with the time they wait
// for the reply, counted from the request or, for a request sent behind others, from the reply
// before it: a request is not sent to the module once its client no longer waits, the module
// is waited for no longer than the client, and a reply comes to the client only while it waits.
// A request of a client that has gone is dropped; the one the module has when it goes is
// waited for no further. A request that cannot be queued or gets no response within 2000 ms
// (less for a tagged one) is dropped: its client gets nothing and times out by itself. A client
// that sends stream-enable (command 93, data 93 0x81 + 5 bytes) is subscribed to every
// streaming frame from then on, as long as the server lives. A packet to 175 with one data byte
// (the forced route) is never passed on: only the serving process routes. A set-bytes group
// (full packets with the continue flag, sequence 0, 1, ...) reaches the module unbroken by
// other clients' packets.
//
// A module that goes away while served (the served link falls into an I/O error: unplugged) is
// reported to every tagged client at once, and every request while it is away is answered so:
// the client's link drops (its requests fail with aErrConnection instead of timing out). The
// sync worker opens the served link again every 250 ms; once the module answers, the clients
// are told and their links run again (aStream_CreateClient), with nothing restarted. The user
// packet filter is put back on the reopened link.
//
// Discovery answers (the 128-byte linkSpec of type CLIENT with serial number, model, broker
// address and port) are withheld until aServer_SetModel has been called.
//
// Ownership: the caller owns the server and frees it with aServer_Destroy, which must come
// before the served link is destroyed (aLink_Destroy does it for a server recorded on the link).
// Threads: every function may be called from any thread; Destroy once, by one thread.
#ifndef KORVEL_ASERVER_H
#define KORVEL_ASERVER_H

#include "aError.h"
#include "aLink.h"

#include <cstdint>

struct aServer;
typedef aServer* aServerRef;

// Ports of loopback multicast discovery: a server n (0 to 49) listens on 9850 + n for the
// 4-byte request 0xABCDDCBA (little-endian) on group 224.0.0.7 and answers to 9950 + n.
// Beacons use UDP port 8585.

// New server for the link `link` (in the link table). `interface`: IPv4 address (network byte
// order) to serve on; 0 means 127.0.0.1. When not local-only and the host has IPv4 interfaces,
// 0 and 127.0.0.1 are replaced by the first interface at start. Null when the link is not in
// the table or memory is short. Nothing runs until aServer_Start.
aServerRef aServer_Create(aLinkRef link, uint32_t interface, bool localOnly);

// Brings up sockets, actors and the packet filter on the link; packets already queued on the
// link's inbound FIFO are discarded.
//   aErrParam     null or destroyed server, or started already
//   aErrResource  a socket, bind, connect, actor or discovery port could not be had, or the
//                 link has a user packet filter already (what was made is taken down again)
aErr aServer_Start(aServerRef server);

// Stops everything (the sync worker first, then the filter off the link), frees the server and
// clears *server. Waits for a request in flight (at most about 2 s), or for an attempt to open
// the module again (a few seconds at most).   aErrParam: null or invalid server
aErr aServer_Destroy(aServerRef* server);

// The frontend's port and the address discovery advertises (network byte order); both 0 before
// a successful start. Outputs cleared first.   aErrParam: null argument or invalid server
aErr aServer_GetPort(aServerRef server, uint16_t* port);
aErr aServer_GetInterface(aServerRef server, uint32_t* interface);

// What discovery answers with; until the model is set discovery stays silent.
//   aErrParam: invalid server
aErr aServer_SetModuleAddress(aServerRef server, uint8_t address);
aErr aServer_SetModel(aServerRef server, uint8_t model);

// Tells the broker to forget every request waiting for the module and the response of the one
// it has (their clients time out).
//   aErrParam: invalid or not started server; aErrIO: the broker could not be told
aErr aServer_FlushFIFO(aServerRef server);

#endif
