// The link engine: one live connection to a module (or to a network of modules behind a routing
// module), named by a link identifier.
//
// A link is a byte stream, two packet FIFOs and two threads. The receive thread reads the stream,
// frames packets (address byte, length byte, that many data bytes; nothing else on the wire),
// answers the module's heartbeats itself, shows every packet to the user filter and queues the
// rest on the inbound FIFO. On a TCP or serial link a caller waiting for a packet
// (aLink_AwaitPacket, aLink_AwaitFirst) does that reading itself while it waits, one reader at a
// time, and the receive thread stands aside: a reply then costs no wake-up of another thread.
// Whoever reads, the packets are framed, filtered and queued in the order they arrived. The
// transmit thread writes what callers queue on the outbound FIFO; a packet that finds nothing
// queued before it is written by the caller itself. Alignment with the module's byte stream is
// established by synchronisation: bursts of empty packets to the link-control address 173, which
// the module answers with empty packets from its own address.
//
// Identifiers: unsigned 32-bit, 0 = none; given out from 1 upwards and never reused in a run.
// Creating a link for a device that this process already has open shares it: the same
// identifier comes back and a use count goes up. Each holder calls aLink_Destroy once; the last
// one really tears the link down.
//
// Inbound FIFO: at most aPACKETFIFO_CAPACITY packets wait for readers. When it is full, the
// stream samples queued in it (aUEI_isStreamPacket) are dropped before the next packet goes in,
// so a module that streams samples nobody takes cannot push out a reply a caller waits for; a
// FIFO full of other packets resets itself as every packet FIFO does (packetfifo.h).
//
// Ownership: packets handed to aLink_PutPacket stay the caller's (a copy is queued). Packets
// returned by the Get and Await operations belong to the caller (aPacket_Destroy).
//
// Threads: every function may be called from any thread. A link's record stays valid for an
// operation that is running on it even when another thread destroys the link meanwhile; waits
// on the inbound FIFO end with none when the link is destroyed or reset. The user filter: see
// aLink_InstallUserPacketFilter.
//
// Unless stated otherwise, a function that returns aErr gives aErrParam for an identifier that
// is not in the link table.
#ifndef KORVEL_ALINK_H
#define KORVEL_ALINK_H

#include "aDefs.h"
#include "aError.h"
#include "aPacket.h"
#include "aStream.h"
#include "packetfifo.h"

#include <cstddef>
#include <cstdint>

typedef uint32_t aLinkRef;

enum linkStatus : uint32_t {
    linkStatusStopped = 0,      // the stream exists but the threads are not running
    linkStatusInitializing = 1, // start has begun, threads not yet up
    linkStatusRunning = 2,      // receiving and in sync: the only connected state
    linkStatusStopping = 3,     // a stop is under way
    linkStatusSyncing = 4,      // a synchronisation was requested or is in progress
    linkStatusInvalid = 5,      // no stream; also the status of an unregistered identifier
    linkStatusIOError = 6,      // a stream read failed (the module went away: connection
                                // closed or reset, node hung up, USB device gone); bytes that
                                // still come are framed and delivered
    linkStatusError = 8,        // a received packet could not be queued on the inbound FIFO
};

// Link-control addresses and the heartbeat command are in aDefs.h (aLINK_ADDR_SYNC,
// cmdFORCEROUTE, cmdHEARTBEAT).
constexpr uint8_t aLINK_SYNC_BURST = 6; // 173-packets per synchronisation burst

// ---- Creating and destroying ------------------------------------------------------------
// Each create returns the identifier, or 0 on failure; a failure leaves nothing behind.

// USB module by serial number (non-zero): opens the USB stream, starts the link, synchronises
// (up to about 2 s) and switches the forced route on. 0 when the module cannot be opened or does
// not answer the synchronisation.
aLinkRef aLink_CreateUSB(uint32_t serialNumber);

// TCP/IP module at an IPv4 address (network byte order) and port. Shared when a link to the
// same address and port exists. No synchronisation: usable once the receive thread runs. A
// module whose first bytes start no packet (noisy, or mid-packet when we connected) puts the
// link into synchronisation at once; the link is still made (see aLink_Start).
// A connection that the module closes or resets is a dropped link: the status leaves
// linkStatusRunning (linkStatusIOError) and stays so. aLink_Sync brings it back when the module
// listens again: its bursts make the socket stream reconnect. aLink_Reset opens a new stream.
aLinkRef aLink_CreateTCPIP(uint32_t address, uint16_t port);

// Module on a serial port. `key` names the device for sharing (its serial number). The baud
// rate must be one of 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400 (else 0 and no
// table entry); 8 data bits, no parity, one stop bit. No synchronisation.
aLinkRef aLink_CreateSerial(uint32_t key, const char* path, uint32_t baudRate);

// Broker-client link to a shared-device server (aServer.h) at an IPv4 address (network byte
// order) and port, over aStream_CreateClient. With a non-zero `reference` nothing is made: the
// link of that identifier gets one more holder and is returned (0 when it is not in the table).
// With 0 a new link is always made, never shared. No synchronisation: the broker answers for
// the module. A broker that is not there is not noticed here; requests then go unanswered.
aLinkRef aLink_CreateClient(uint32_t address, uint16_t port, aLinkRef reference);

// Shares a USB module with other processes: opens the USB link (aLink_CreateUSB), puts a
// shared-device server on it (aServer_Create with *interface and localOnly, then start), and
// returns a broker-client link to that server, which owns the USB link from then on (destroying
// the client link's last holder destroys the server and the USB link). The server learns the
// module address and model through the client link before this returns (up to 5 attempts).
// On success *port and *interface hold where the server listens. 0 on any failure, with
// nothing left behind; also when the module is open in this process already (a USB link
// refuses to be shared once a server is on it: further users join as broker clients).
aLinkRef aLink_CreateServer(uint32_t serialNumber, uint16_t* port, uint32_t* interface,
                            bool localOnly);

// Link on a stream the caller built. The stream is handed over in every case: it belongs to the
// link on success and is destroyed on failure. Never shared. 0 for a null stream.
aLinkRef aLink_Create(aStreamRef stream);

// Drops one holder and sets *link to 0 in every case. The last holder stops the threads (the
// forced route is switched off on the way out), destroys the FIFOs, waking their waiters, and
// closes the stream.
//   aErrParam  link is null, *link is 0 or not registered
//   otherwise  aErrNone, or the result of destroying the outbound FIFO
aErr aLink_Destroy(aLinkRef* link);

// ---- Running --------------------------------------------------------------------------

// Starts the receive and transmit threads (nothing happens when they run already), waits up to
// 2 s until both are up and the link is running, then queues the forced-route-on packet. A link
// still synchronising after the 2 s (the module's first bytes started no packet and it has not
// answered the bursts yet) counts as started: the bursts go on until the module answers.
//   aErrResource    a thread could not be made
//   aErrIndexRange  the threads did not come up within 2 s (or the stream failed at once)
aErr aLink_Start(aLinkRef link);

// Synchronises: the receive thread sends bursts until the module answers twice from one address
// (also while reads fail: a stream that reconnects on write comes back through them).
// Afterwards both FIFOs are emptied (after a 100 ms pause for late replies).
//   aErrNotReady  not in sync within 2 s; the link stays syncing and keeps sending bursts
aErr aLink_Sync(aLinkRef link);

// Queues the forced-route packet (175, one byte: value).
//   aErrNotFound  unregistered identifier; aErrMemory: no packet could be made
aErr aLink_ForceRoute(aLinkRef link, uint8_t value);

// Stops the link, destroys its FIFOs (waking their waiters) and its stream, re-creates the
// stream (up to 20 attempts, 100 ms apart), re-initialises the link (new empty FIFOs, no user
// filter) and starts it. USB, TCP/IP and broker-client links can be re-created; for other kinds
// every attempt gives aErrParam. When no stream could be made the link is left stopped and the
// last error is returned. A destroy that comes in during the reset wins: the new stream is
// closed and the result is aErrParam.
aErr aLink_Reset(aLinkRef link);

// The link's status; linkStatusInvalid for an unregistered identifier.
linkStatus aLink_GetStatus(aLinkRef link);

// Waits up to timeoutMs for the link's status to be other than `from`, and returns the status
// then (at once when it is other already). The engine announces every change as it makes it: a
// module that drops the link is seen as soon as a read fails, a link that synchronises as soon
// as the second reply came. linkStatusInvalid for an unregistered identifier, also when the
// link is destroyed during the wait (which ends it). No polling: a caller that must also notice
// something else (a stop request) waits in slices.
linkStatus aLink_AwaitStatusChange(aLinkRef link, linkStatus from, uint32_t timeoutMs);

// ---- Packets --------------------------------------------------------------------------

// Queues a copy of packet for the module. aErrParam also for an invalid packet.
aErr aLink_PutPacket(aLinkRef link, const aPacket* packet);

// Oldest received packet, without waiting; null when none or unregistered.
aPacket* aLink_GetPacket(aLinkRef link);

// Oldest received packet, waiting up to timeoutMs, whatever the link's status; null on time-out.
// On a TCP or serial link the caller may read the stream while it waits (see the top), running
// the user filter.
aPacket* aLink_AwaitPacket(aLinkRef link, uint32_t timeoutMs);

// Oldest received packet that filter selects, without waiting; null when none.
aPacket* aLink_GetFirst(aLinkRef link, aPacketFilter filter, void* ref);

// As GetFirst, waiting up to timeoutMs; the filter sees each packet at most once. Null on
// time-out, for a timeout of 0, and at once when the link is not running and in sync, or stops
// running during the wait (a module that dropped the link). On a TCP or serial link the caller
// may read the stream while it waits, running the user filter.
aPacket* aLink_AwaitFirst(aLinkRef link, aPacketFilter filter, void* ref, uint32_t timeoutMs);

// Removes the received packets that filter selects; returns how many (0 when unregistered).
size_t aLink_DrainPackets(aLinkRef link, aPacketFilter filter, void* ref);

// Installs (or, with a null filter, removes) the user filter. It sees every complete received
// packet first, heartbeats included, in the order they arrived; returning 1 consumes the packet.
// Once this returns after a removal the old filter is never called again.
//   aErrBusy  called from inside a user filter (of any link): refused, nothing changes
//
// A filter runs on whichever thread reads the link (the receive thread, or on a TCP or serial
// link a caller waiting in aLink_AwaitPacket or aLink_AwaitFirst) with the link's user-filter
// lock held, and the link receives nothing until it returns. So it must not take a lock that a
// thread may hold while it waits for a packet on the link. It may look at the packet and keep what
// it needs (the packet is valid during the call only), take its own locks briefly, queue packets
// (aLink_PutPacket), read the status (aLink_GetStatus) and take or drain queued packets without
// waiting (aLink_GetPacket, aLink_GetFirst, aLink_DrainPackets). It must not install or remove
// a user filter (refused, above), and must not destroy, reset, start, stop or synchronise a
// link, nor wait for a received packet (aLink_AwaitPacket, aLink_AwaitFirst): those wait for
// the reader that is running the filter.
aErr aLink_InstallUserPacketFilter(aLinkRef link, aPacketFilter filter, void* ref);

#endif
