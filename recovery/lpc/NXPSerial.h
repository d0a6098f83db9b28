// Client of the UART in-system-programming (ISP) boot loader in the ROM of LPC17xx chips.
//
// A module whose firmware no longer runs can still be reached through its processor's boot
// loader: NXPSerialClass opens the serial port through the library's serial stream, makes the
// autobaud handshake, reads the chip's device serial number (the module's fingerprint) and
// writes firmware into flash through a RAM buffer. Numbers in commands are decimal; every command
// line ends with CR LF; replies are lines ending with CR LF that start with a return code of the
// protocol (0 is CMD_SUCCESS, see ERROR_TEXT).
//
// Echo: the boot loader echoes what it receives until told otherwise ("A 0"); the class reads
// that echo back after each line it sends while its echo flag is on. The flag starts on and is
// changed only by SetEcho, so a caller that turns echo off must turn it on again (or drop the
// connection) before another instance talks to the same chip.
//
// Timing: every read has a deadline, whatever arrives: a port that keeps sending bytes the
// reader skips (NUL, line ends, a wrong echo) ends the read as surely as a silent one. A read
// waits for the bytes it expects to cross the line at the connection's rate plus the time the
// boot loader may take: kReplyMs for an ordinary answer, kEraseMsPerSector per sector for an
// erase, kCopyMsPer256 per 256 bytes for a copy, kChecksumMs for the answer to a checksum of
// the data phase of W. These are several times the LPC17xx datasheet's figures (about 100 ms
// to erase a sector, 1 ms to write 256 bytes to flash), so a slow chip is not cut off and a dead
// one is noticed in bounded time.
//
// Stopping: SetCancel gives the instance a question it asks while it waits; once that says yes,
// the read or wait in progress and every later one end at once with aErrCancel.
//
// Flow control: the boot loader sends DC3 (0x13) when data comes faster than it can take it and
// DC1 (0x11) when it can take more. Those two bytes never appear in the protocol's own text, so
// every read takes them out of the input; a write first looks at the input for a DC3 and, while
// the loader holds the line, waits (up to kHoldMs, then aErrTimeout) for its DC1. Bytes read while
// looking are kept for the next read.
//
// Already synchronised: a boot loader answers the autobaud "?" only once after its reset; later it
// is in command mode and takes "?" as the start of a command line. Sync recognises such a loader
// by its answer to a command (Resume) and goes on without a handshake, so a chip that an earlier
// run (or an earlier command of the same run) left synchronised is found again.
//
// Results: every operation returns an aErr. A command the boot loader refuses (a reply line whose
// return code is not 0, or that holds none) gives aErrIO, and Refusal() tells the code; no
// complete reply line gives the read's own error (aErrNotReady for silence, aErrIO for a port
// that went away). aErrParam is only for arguments the client refuses before sending anything.
// Outputs are cleared first and filled on success. Diagnostics go to Log under DEBUG_NXPSerial
// (errors, results), DEBUG_NXPSerial_E (echo and timing) and DEBUG_NXPSerial_SR (byte traces,
// data-phase progress); nothing is printed.
//
// Ownership and threads: an instance owns its stream and destroys it in Disconnect and in the
// destructor. One thread uses an instance at a time; instances on different ports are
// independent.
#ifndef KORVEL_NXPSERIAL_H
#define KORVEL_NXPSERIAL_H

#include "aError.h"
#include "aStream.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// Milliseconds to move n bytes plus two at 9 bit times per byte: (n * 9000 + 18000) / baud + 1
// (integer division); 1 for a baud rate of 0.
uint32_t WAIT_TIME_MS(uint32_t n, uint32_t baud);

class NXPSerialClass {
  public:
    static constexpr uint32_t MAX_BYTES_PER_LINE = 45; // data bytes per uuencoded line
    static constexpr uint32_t LINES_PER_CHECKSUM = 20;
    static constexpr int MAX_READ_RETRY = 3; // RESENDs one Write or Read survives, less one
    static constexpr double CRYSTAL_DEFAULT = 14.7456;    // MHz, announced at synchronisation
    static constexpr uint32_t WRITE_ADDRESS = 0x10001000; // RAM buffer for programming flash
    static constexpr int MAX_ERROR = 20;
    // Names of the ISP return codes, indexed by the code; the last is "Unknown error".
    static const char* const ERROR_TEXT[MAX_ERROR + 1];

    struct Sector {
        uint32_t start;
        uint32_t size;
        uint32_t number;
    };
    // 512 KiB in 30 sectors (16 of 4 KiB, 14 of 32 KiB), then a terminating row
    // {0xFFFFFFFF, 0, 30} for addresses outside the flash.
    static const Sector NXP_LPC17XX_sectors[31];

    static constexpr uint32_t kCopySizes[4] = {256, 512, 1024, 4096}; // what CopyToFlash accepts
    static constexpr uint32_t kChunkSize = 4096; // image bytes per RAM write in ProgramFlash
    static constexpr uint32_t kPageSize = 256;   // flash is written in whole, aligned pages
    static constexpr uint32_t kFlashSize = 0x80000;
    // The boot loader maps its own vectors over the first 64 bytes of flash, so a compare there
    // does not see what was written: verification starts after them.
    static constexpr uint32_t kHiddenVectorBytes = 64;

    // Waits (see Timing above).
    static constexpr uint32_t kReplyMs = 100;
    static constexpr uint32_t kEraseMsPerSector = 400;
    static constexpr uint32_t kCopyMsPer256 = 4;
    static constexpr uint32_t kChecksumMs = 2000;
    static constexpr uint32_t kHoldMs = 2000; // longest DC3 pause a write waits out

    NXPSerialClass();
    ~NXPSerialClass();
    NXPSerialClass(const NXPSerialClass&) = delete;
    NXPSerialClass& operator=(const NXPSerialClass&) = delete;

    // ---- Connection ---------------------------------------------------------------------------

    // Opens the port at the first rate of 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400
    // that is not below `baud` (above 230400: 9600), 8N1, closing an open stream first. Errors of
    // aStream_CreateSerial (aErrNotFound, aErrPermission, aErrIO, aErrResource; aErrParam for a
    // null port). The port name is kept (at most 2047 characters).
    aErr Connect(const char* port, uint32_t baud);
    // Destroys the stream, if any. Always aErrNone.
    aErr Disconnect();

    // The question asked while waiting (on the instance's thread, at least every 20 ms): true
    // ends the wait with aErrCancel. Empty: never.
    void SetCancel(std::function<bool()> cancelled) { _cancelled = std::move(cancelled); }

    // Autobaud handshake: "?", "Synchronized", the crystal in kHz ("14746"). A loader that does
    // not answer "?" is asked whether it is synchronised already (Resume); the whole is tried
    // twice, so a loader left half-way through a handshake is brought back too. aErrNone when
    // the loader is in command mode (WasSynchronised() tells which way); otherwise aErrIO when it
    // did not confirm with OK, the read's error when it said nothing at all, aErrCancel.
    aErr Sync();
    // A loader synchronised earlier: ESC (aborting a command or data phase an earlier run left
    // unfinished), then "A 1". aErrNone when it answers 0; echo is then on. aErrIO for another
    // answer, the read's error for none.
    aErr Resume();
    // After Sync: true when the loader was found synchronised already (no handshake was made).
    bool WasSynchronised() const { return _wasSynchronised; }

    // ---- Commands (aErrNotReady when not connected) -------------------------------------------

    // "N": the four words of the device serial number, readable through DeviceID() afterwards
    // (all zero before and after a failure). aErrIO: refused; a read error when a line is
    // missing; aErrParse when a line is not a number.
    aErr GetDeviceID();
    std::array<uint32_t, 4> DeviceID() const { return _deviceID; }
    // "K": boot code version, major then minor. Errors as GetDeviceID.
    aErr GetBootLoaderVersion(uint8_t& major, uint8_t& minor);
    // "J": part identifier. Errors as GetDeviceID.
    aErr GetPartNumber(uint64_t& partNumber);
    // "A 1" / "A 0"; the echo flag follows only on success.
    aErr SetEcho(bool on);
    // "B rate 1"; the local port keeps its speed.
    aErr SetBaudRate(uint32_t rate);
    // "U 23130": allows P, E, C and G.
    aErr Unlock();
    // "P first last" / "E first last"; aErrParam without sending when last < first. The answer to
    // E is waited for kEraseMsPerSector per sector.
    aErr Prepare(uint32_t first, uint32_t last);
    aErr Erase(uint32_t first, uint32_t last);
    // "W address count" and the data phase: 45-byte uuencoded lines, a byte-sum checksum after
    // every 20 lines and at the end, each answered OK or RESEND (the block is sent again). The
    // third RESEND of one call gives aErrTimeout; another answer aErrIO; a count of 0 or not a
    // multiple of 4 (or null data) aErrParam without sending.
    aErr Write(uint32_t ramAddress, uint32_t count, const uint8_t* data);
    // "R address count" and the data phase, mirroring Write: a good checksum is answered OK
    // (whose echo is read back while the echo flag is on), a bad one RESEND, the third of which
    // gives aErrTimeout; a missing line gives the read's error. Bad count: aErrParam.
    // `destination` (count bytes) is written as data arrives; it holds the memory on success.
    aErr Read(uint32_t address, uint32_t count, uint8_t* destination);
    // "C flash ram count"; aErrParam without sending unless flash is a multiple of 256 and count
    // one of kCopySizes.
    aErr CopyToFlash(uint32_t flash, uint32_t ram, uint32_t count);
    // "M first second count": aErrNone when the two ranges are equal; aErrMedia when they differ
    // (the loader's COMPARE_ERROR; `offset`, cleared first, gets the offset it names); aErrParam
    // without sending for addresses or a count that are not whole words; aErrIO for another
    // refusal.
    aErr Compare(uint32_t first, uint32_t second, uint32_t count, uint32_t* offset = nullptr);
    // "G address T" (Thumb mode). Nothing is read back: the chip leaves the boot loader.
    aErr ExecuteFrom(uint32_t address);

    // ---- Programming an image (what the recovery flow calls per firmware block) ---------------

    // Writes `size` bytes to flash at `address`, in whole pages: a start inside a page is padded
    // from the page's start, a short end to the page's end, with 0xFF (the erased-flash value,
    // which programming leaves as it is). The pages go in chunks of up to kChunkSize into RAM at
    // WRITE_ADDRESS; each chunk is copied to flash in copies of the sizes the loader allows (the
    // largest that fits the rest: 4096, 1024, 512, 256), so no copy reaches past the last page.
    // Every sector a copy touches is prepared first, and each copy is verified with a compare
    // of flash and RAM (past kHiddenVectorBytes). `progress` (may be empty) is called after each
    // chunk with the bytes done (at most `size`) and `size`. The flash must have been unlocked
    // and erased, and the pages must not have been written since. Returns the first failing
    // step's error: aErrMedia when the flash does not hold what was copied (VerifyFailure()
    // says where); aErrParam for null data or a range beyond the flash.
    aErr ProgramFlash(uint32_t address, const uint8_t* payload, size_t size,
                      const std::function<void(size_t done, size_t total)>& progress = {});
    // Flash address of the first byte a failed verification found different; 0 before one.
    uint32_t VerifyFailure() const { return _verifyFailure; }

    // A firmware block as an image file stores it: a big-endian load address in the first four
    // bytes, the payload after them. The caller keeps the bytes alive during ProgramImage.
    struct FirmwareBlock {
        const uint8_t* data;
        size_t size;
    };
    // The blocks an image writes: those before the end marker (a block whose payload is exactly
    // 4 bytes); what follows it is not written.
    static size_t CountImageBlocks(const std::vector<FirmwareBlock>& blocks);
    // Checks the blocks an image writes before anything is erased: each must carry its address,
    // lie inside the flash and share no byte with another. `problem` (cleared first) gets a
    // sentence for the user. aErrParam when the image cannot be written, aErrNone otherwise.
    static aErr CheckImage(const std::vector<FirmwareBlock>& blocks, std::string& problem);

    // Calls made while an image is written (each may be empty): a block starts (its number from
    // 1, the number of blocks the image writes, its address and payload size), progress within
    // it (as ProgramFlash), the block is done.
    struct ImageObserver {
        std::function<void(int number, int total, uint32_t address, size_t size)> blockStarted;
        std::function<void(size_t done, size_t total)> progress;
        std::function<void()> blockFinished;
    };
    // Writes the blocks the image writes, in order, as ProgramFlash does, after CheckImage (whose
    // refusal sends nothing). A page shared by two blocks is written once, with both blocks'
    // bytes. `totalBytes` (may be null) is cleared, then set to the payload bytes written on
    // success. The flash must have been unlocked and erased (and echo may be off: it saves half
    // the line). Errors: those of ProgramFlash and CheckImage.
    aErr ProgramImage(const std::vector<FirmwareBlock>& blocks, const ImageObserver& observer,
                      uint64_t* totalBytes);

    // ---- State ----------------------------------------------------------------------------------

    // The return code with which the boot loader refused the command sent last (-1: its reply
    // held no code); 0 when it did not refuse it, or after anything written since.
    int Refusal() const { return _refusal; }

    bool Echo() const { return _echo; }
    uint32_t BaudRate() const { return _baud; }
    const char* PortName() const { return _portName; }
    bool IsConnected() const { return _stream != nullptr; }

    // ---- Helpers
    // ----------------------------------------------------------------------------------

    // Name of the return code a reply starts with (any base prefix); "Unknown error" outside
    // 0..MAX_ERROR or for null.
    static const char* GetErrorText(const char* reply);
    // Smallest of kCopySizes not below n; above 4096, n itself (logged).
    static uint32_t CopyLength(uint32_t n);
    // Sector holding the address; 30 outside the flash.
    static uint32_t SectorFromAddress(uint32_t address);
    // 0 -> '`', otherwise the low 6 bits + 32.
    static char uuchar(uint32_t v);
    // One line of at most MAX_BYTES_PER_LINE bytes (more are not encoded) into `line`, which must
    // hold 62 characters; zero-terminated. Returns the line's length (61 for 45 bytes).
    static size_t uuencode(const uint8_t* data, size_t n, char* line);
    // Decodes a zero-terminated line into `destination` of `room` bytes. Returns the count the
    // line announces, or 0 (nothing stored) when that exceeds `room`; a line that ends early is
    // logged and decoding stops. Null arguments: 0.
    static size_t uudecode(const char* line, uint8_t* destination, size_t room);
    // Sum of the bytes as unsigned values, modulo 2^32.
    static uint32_t sum(const uint8_t* data, size_t n);

    // ---- Line level (used by the commands; public for the boot-loader tests) ------------------

    // Writes the text (after any DC3 pause); with readEcho, reads back the echo of all but its
    // last character.
    aErr Send(const char* text, bool readEcho);
    // Writes a command line, waits waitMs (if > 0), reads its echo when the echo flag is on.
    aErr SendCommand(const char* text, uint32_t waitMs);
    // Reads a reply of known form into buffer (not zero-terminated), at most expectedLen bytes
    // when `expected` is given, else size - 1, within kReplyMs and the line time of expectedLen
    // bytes; skips a leading CR or LF and zero bytes at positions 0..2; logs bytes that differ
    // from `expected`. `count` gets the bytes stored. Returns the last read's result.
    aErr Response(char* buffer, size_t size, size_t& count, const char* expected,
                  size_t expectedLen);
    // Reads one line up to CR LF (kept) or `maximum` - 1 bytes, skipping an LF at its very start,
    // for at most waitMs; zero-terminated. Returns the last read's result (aErrNotReady when the
    // time ran out); `count` gets the bytes stored.
    aErr GetLine(char* buffer, size_t maximum, size_t& count, uint32_t waitMs);
    // Reads until the `n` expected bytes were seen (others are dropped), for at most kReplyMs and
    // the line time of n bytes.
    aErr GetEcho(const char* expected, size_t n, size_t& count);
    // Return code at the end of a reply line (the number before CR LF); -1 when there is none.
    static int GetErrorIndex(const char* reply);
    // A reply line that holds one number: the number in `base` (as strtoull reads it) followed
    // by exactly CR LF. `value` is cleared first and set on success; false otherwise.
    static bool ParseNumberLine(const char* line, int base, uint64_t& value);

  private:
    using Deadline = std::chrono::steady_clock::time_point;
    static Deadline _deadlineIn(uint32_t ms);
    bool _stopAsked() const { return _cancelled && _cancelled(); }
    uint32_t _lineMs(size_t bytes) const; // kReplyMs and the line time of `bytes`
    aErr _readByte(uint8_t& byte, Deadline deadline);
    aErr _takeInput(bool wait, Deadline deadline);
    aErr _writeBytes(const uint8_t* bytes, size_t n);
    // aErrParam for a null text, aErrNotReady when not connected: Send and SendCommand send
    // nothing then.
    aErr _sendable(const char* text) const;
    aErr _putText(const char* text, bool escapeLineEnds);
    // SendCommand's wait for the loader's work: the port's error when it failed, else aErrNone.
    aErr _awaitCompletion(uint32_t waitMs);
    // A byte at `count` that Response skips (logged).
    static bool _skippedInResponse(size_t count, uint8_t b);
    aErr _handshakeLine(const char* line, size_t echoLength, char* reply, size_t size,
                        size_t& count);
    aErr _handshake();
    // The reply line of a command, judged by its return code (`code`, when given, gets it; -1
    // without one): aErrNone for 0; a refusal (aErrIO, noted for Refusal()); no line at all
    // keeps the read's error, so that silence or a vanished port is not taken for a refusal.
    aErr _checkReply(const char* command, bool writeStyle, uint32_t waitMs, int* code = nullptr);
    aErr _runCommand(const char* command, uint32_t replyMs, bool writeStyle, int* code = nullptr);
    // After a block of uuencoded lines of a Write: sends the byte sum of `block` and reads the
    // chip's verdict. aErrNone with *resend false for "OK", true for "RESEND"; the read's error
    // when no answer came, aErrIO for any other answer.
    aErr _exchangeWriteChecksum(const uint8_t* block, uint32_t size, bool* resend);
    // The data of a Write the chip accepted: uuencoded lines with a byte sum after every
    // LINES_PER_CHECKSUM lines and at the end, a block sent again on "RESEND" (MAX_READ_RETRY
    // times at most).
    aErr _writeLines(const uint8_t* data, uint32_t count);
    // After a block of lines of a Read: reads the chip's byte sum of `block` and answers "OK"
    // (*good true) when it matches, else "RESEND". The error of the read or of the answer.
    aErr _judgeReadBlock(const uint8_t* block, uint32_t size, bool last, bool* good);
    aErr _commandWithReply(const char* command, uint32_t waitMs = kReplyMs, int* code = nullptr);
    // The pages of one block of ProgramImage that no block before it wrote (marked in
    // `written`), in runs, from the image's whole `flash`; the observer's progress in the block.
    aErr _programBlockPages(const std::vector<uint8_t>& flash, std::vector<bool>& written,
                            uint32_t address, size_t size, const ImageObserver& observer);
    aErr _programPages(uint32_t address, const uint8_t* bytes, uint32_t length,
                       const std::function<void(uint32_t done)>& progress);
    aErr _copyAndVerify(uint32_t flash, uint32_t ram, uint32_t count);
    aErr _readValueLines(const char* command, uint64_t* values, size_t n);
    void _trace(const char* prefix, const uint8_t* bytes, size_t n, bool escapeLineEnds);

    aStreamRef _stream = nullptr;
    std::function<bool()> _cancelled;
    std::deque<uint8_t> _pending; // input read while looking for DC3/DC1, not yet handed out
    bool _held = false;           // the loader sent DC3 and no DC1 since
    bool _wasSynchronised = false;
    uint32_t _verifyFailure = 0;
    bool _echo = true;
    int _refusal = 0;
    uint32_t _baud = 0;
    char _portName[2048] = {};
    std::array<uint32_t, 4> _deviceID = {};
};

#endif
