// UpdaterEntity: the host side of a running module's firmware upgrade (command cmdUPGRADE, 95).
//
// Each operation is one request/reply step. Loader phase: LoaderInit, then per loader block
// (BirdFile's block record, which gives the flags, the load address and the image after it)
// TransferPrepare and LoaderTransfer, then LoaderStart (the module restarts into its upgrade
// loader; its link may drop, and the module is found again here where it was reached:
// reconnectModule of ModuleRestart.h, on the route given with setRoute). Firmware phase: per
// firmware block TransferPrepare (which gives the module's block size) and FirmwareTransfer (pieces
// of at most that size, each sent as data packets of up to 26 image bytes, checked by a byte sum
// and committed with a write), then LoaderReboot, which waits for the link to drop.
//
// Wire (data bytes of one packet; numbers big-endian):
//   INIT     95 0                     -> 95 0 loadBase(4)               (at least 6 bytes)
//   DATA     95 1 bytes(1..26)        -> 95 1 count accepted
//   LOAD     95 2                     -> 95 2
//   PREPARE  95 3 flags address(4)    -> 95 7 status blockSize(2)
//   SUM      95 4                     -> 95 7 status sum(4)
//   WRITE    95 5 length(2)           -> 95 7 status
//   REBOOT   95 6                     (no reply)
// A status of 0 is success. Every reply wait is the link's 1000 ms.
//
// Results (aErr):
//   send errors unchanged (aErrConnection: link down; aErrResource: no module bound)
//   aErrConnection     LOAD: the module did not come back within kReconnectBoundMs
//   aErrTimeout        no reply to INIT or PREPARE; LOAD unanswered even after reconnecting;
//                      a chunk whose acknowledgement keeps the wrong count; a link that does
//                      not drop after REBOOT
//   aErrPacket         an INIT reply of 5 data bytes or fewer; no reply to DATA or SUM
//   aErrInvalidOption  a refusal (non-zero status), a sum mismatch, no reply to WRITE, and an
//                      invalid PREPARE or SUM reply (block size 0, too short for its fields)
//   aErrCancel         a stop was requested (StopRequest): no further request is sent, and the
//                      reconnect and reboot waits end
//   aErrParam          a block without data or without its whole load address
// aErrConnection after LOAD and aErrInvalidOption for a refusal are kept for compatibility
// (updater/README.md, "Codes kept for compatibility").
// Diagnostics go to the debug log: protocol steps under DEBUG_Network_FIRM, reconnection under
// DEBUG_NetworkLink, the two final failure messages under package 0.
//
// Ownership and threads: the module is the caller's and must outlive the entity. One entity is
// made per phase and used from one thread.
#ifndef KORVEL_UPDATERENTITY_H
#define KORVEL_UPDATERENTITY_H

#include <cstdint>

#include "BirdFile.h"
#include "Entity.h"
#include "Module.h"
#include "ModuleRestart.h"
#include "UpdaterDisplayInterface.h"

// Sub-commands of cmdUPGRADE (data byte 1).
constexpr uint8_t val_UPGRADE_INIT = 0;
constexpr uint8_t val_UPGRADE_DATA = 1;
constexpr uint8_t val_UPGRADE_LOAD = 2;
constexpr uint8_t val_UPGRADE_PREPARE = 3;
constexpr uint8_t val_UPGRADE_SUM = 4;
constexpr uint8_t val_UPGRADE_WRITE = 5;
constexpr uint8_t val_UPGRADE_REBOOT = 6;
constexpr uint8_t val_UPGRADE_STATUS = 7; // replies only

class UpdaterEntity : public Olvarin::Korvel::EntityClass {
  public:
    // Most image bytes in one data packet: with 95 and the sub-command, a full packet.
    static constexpr unsigned kChunkBytes = 26;
    // Times one chunk is sent again while its acknowledgement carries the wrong count.
    static constexpr unsigned kMaxChunkResends = 8;

    // No module; validate-sums set.
    UpdaterEntity();
    ~UpdaterEntity() override = default;

    // Binds to `module` (not owned) with command 95 and `index`. validateSums: every block
    // transfer ends with a sum check. noWait: LoaderReboot does not wait for the restart.
    aErr init(Olvarin::Korvel::Module* module, unsigned char index, bool validateSums, bool noWait);
    // Where the module is looked for when LOAD restarts it. Without a route (or one without a
    // serial number): directly, on the transport and at the address of the module object's
    // link, under the serial number of its specifier.
    void setRoute(const ModuleRoute& route) { _route = route; }

    aErr LoaderInit();
    // PREPARE for a BIRD loader or firmware block: its flags and load address as the block
    // record holds them (aErrParam for a block without data or address). On success blockSize
    // is the module's piece size (never 0); it is left unchanged on failure.
    aErr TransferPrepare(const BirdBlock& block, unsigned short& blockSize);
    // The block's image (the bytes after its address) in one block transfer (no write step).
    aErr LoaderTransfer(const BirdBlock& block);
    // aErrTimeout when the module did not confirm, also after reconnecting; aErrConnection
    // when it restarted and did not come back. The wait for the confirmation ends early when
    // the link drops.
    aErr LoaderStart();
    // The block's image in pieces of at most blockSize bytes (aErrParam for 0), each summed and
    // written; progress (the address bytes counted as done) on the display between
    // display_progress(true) and display_progress(false).
    aErr FirmwareTransfer(const BirdBlock& block, unsigned short blockSize,
                          UpdaterDisplayInterface& display);
    // Commits the last `length` bytes received.
    aErr FirmwareWrite(unsigned length);
    // Sends REBOOT and waits (spinner "Verifying Update") until the link drops
    // (restart::awaitLinkDrop): the send's error, or aErrTimeout when the link stays up for
    // kRestartBoundMs. With no-wait it returns once REBOOT is sent (the caller watches the
    // restart: readBackFirmware).
    aErr LoaderReboot(UpdaterDisplayInterface& display);

  private:
    // The requests that get a reply at once (LOAD's reply is awaited, REBOOT gets none). Their
    // table, with what a missing reply means, is in UpdaterEntity.cpp in this order.
    enum class Step : uint8_t { INIT = 0, PREPARE = 1, DATA = 2, SUM = 3, WRITE = 4 };
    // A reply's data bytes, 95 and the sub-command first.
    struct Reply {
        uint8_t bytes[aPACKET_MAX_DATA] = {};
        uint8_t length = 0;
    };

    // Finds the module again after a restart (the route's policy, kReconnectBoundMs).
    aErr _reconnect();
    // Waits up to waitMs for the reply beginning 95, sub, as long as the link runs:
    // aErrConnection as soon as it does not, aErrCancel on a stop request.
    aErr _await(uint8_t sub, Reply* reply, uint32_t waitMs);
    // Sends the bytes as data packets, then (validate-sums) checks the byte sum. `packets`
    // counts the chunks accepted.
    aErr _blockTransfer(const unsigned char* bytes, unsigned length, unsigned& packets);
    // One chunk until the module acknowledges all of it, at most kMaxChunkResends times again.
    aErr _sendChunk(const unsigned char* bytes, unsigned chunk);
    // SUM: the module's byte sum of the block equals `sum` and its status is 0.
    aErr _checkSum(uint32_t sum, unsigned packets);
    // 95, sub, then `length` more bytes.
    aErr _send(uint8_t sub, const uint8_t* bytes, uint8_t length);
    // _send, with a failure in the debug log under the request's name.
    aErr _request(const char* name, uint8_t sub, const uint8_t* bytes, uint8_t length);
    // The first reply beginning 95, sub (the link's wait); its length 0 when none came.
    aErr _receive(uint8_t sub, Reply* reply);
    // The request of `step` (95, its sub-command, the bytes) and its reply: the send's error
    // (unless the step lets a lost request show as a missing reply), the step's code for a
    // missing reply, else 0.
    aErr _exchange(Step step, const uint8_t* bytes, uint8_t length, Reply* reply);

    Olvarin::Korvel::Module* _module = nullptr;
    bool _validateSums = true;
    bool _noWait = false;
    ModuleRoute _route;
};

#endif
