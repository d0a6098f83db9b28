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
// Timing: reads never block without bound. Each read loop has a budget of failed reads
// ("tries"); a failed read spends one try for every millisecond it waited (at least one) and is
// followed by a 1 ms pause, so a budget of 100 gives a silent boot loader about 100 ms whatever
// the stream's own wait per read is. The checksum reply of Write gets 2000.
//
// Results: every operation returns an aErr. A command the boot loader answers with a non-zero
// return code gives aErrParam; no complete reply line gives the read's own error (aErrNotReady
// for silence, aErrIO for a port that went away). Outputs are cleared first and filled on
// success. Diagnostics go to Log under DEBUG_NXPSerial (errors, results), DEBUG_NXPSerial_E (echo
// and timing) and DEBUG_NXPSerial_SR (byte traces, data-phase progress); nothing is printed.
//
// Ownership and threads: an instance owns its stream and destroys it in Disconnect and in the
// destructor. One thread uses an instance at a time; instances on different ports are
// independent.
#ifndef KORVEL_NXPSERIAL_H
#define KORVEL_NXPSERIAL_H

#include "aError.h"
#include "aStream.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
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

    // Autobaud handshake: "?", "Synchronized", the crystal in kHz ("14746"). aErrIO when the
    // boot loader does not confirm with OK; the read's error when it says nothing at all.
    aErr Sync();

    // ---- Commands (aErrNotReady when not connected) -------------------------------------------

    // "N": the four words of the device serial number, readable through DeviceID() afterwards
    // (all zero before and after a failure). aErrParam: refused; a read error when a line is
    // missing; aErrParse when a line is not a number.
    aErr GetDeviceID();
    std::array<uint32_t, 4> DeviceID() const { return deviceID_; }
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
    // "P first last" / "E first last"; aErrParam without sending when last < first.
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
    // "G address T" (Thumb mode). Nothing is read back: the chip leaves the boot loader.
    aErr ExecuteFrom(uint32_t address);

    // ---- Programming an image (what the recovery flow calls per firmware block) ---------------

    // Writes `size` bytes to flash at `address` (a multiple of 256) in chunks of kChunkSize: each
    // chunk goes into RAM at WRITE_ADDRESS, then every sector that the rounded copy of
    // CopyLength(chunk) bytes touches is prepared and the copy is made. A chunk shorter than its
    // copy is padded in RAM with 0xFF (the erased-flash value) up to the copy length, so the flash
    // past the payload stays erased and a block written there later is not spoiled by the
    // buffer's earlier contents. `progress` (may be empty)
    // is called after each chunk with the bytes done and `size`. The flash must have been
    // unlocked and erased. Returns the first failing step's error; aErrParam for null data, a
    // misaligned address or a range beyond the flash.
    aErr ProgramFlash(uint32_t address, const uint8_t* payload, size_t size,
                      const std::function<void(size_t done, size_t total)>& progress = {});

    // A firmware block as an image file stores it: a big-endian load address in the first four
    // bytes, the payload after them. The caller keeps the bytes alive during ProgramImage.
    struct FirmwareBlock {
        const uint8_t* data;
        size_t size;
    };
    // Calls made while an image is written (each may be empty): a block starts (its number from
    // 1, the number of blocks less one as the total, its address and payload size), progress
    // within it (as ProgramFlash), the block is done.
    struct ImageObserver {
        std::function<void(int number, int total, uint32_t address, size_t size)> blockStarted;
        std::function<void(size_t done, size_t total)> progress;
        std::function<void()> blockFinished;
    };
    // Writes the blocks in order with ProgramFlash. A block whose payload is exactly 4 bytes is
    // the end marker: the walk stops there and what follows is not written. `totalBytes` (may
    // be null) is cleared, then set to the payload bytes written on success. The flash must have
    // been unlocked and erased (and echo may be off: it saves half the line). Errors: those of
    // ProgramFlash, aErrParam for a block shorter than its address.
    aErr ProgramImage(const std::vector<FirmwareBlock>& blocks, const ImageObserver& observer,
                      uint64_t* totalBytes);

    // ---- State ----------------------------------------------------------------------------------

    bool Echo() const { return echo_; }
    uint32_t BaudRate() const { return baud_; }
    const char* PortName() const { return portName_; }
    bool IsConnected() const { return stream_ != nullptr; }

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

    // Writes the text; with readEcho, reads back the echo of all but its last character.
    aErr Send(const char* text, bool readEcho);
    // Writes a command line, waits waitMs (if > 0), reads its echo when the echo flag is on.
    aErr SendCommand(const char* text, uint32_t waitMs);
    // Reads a reply of known form into buffer (not zero-terminated), at most expectedLen bytes
    // when `expected` is given, else size - 1; skips a leading CR or LF and zero bytes at
    // positions 0..2; logs bytes that differ from `expected`. `count` gets the bytes stored.
    // Returns the last read's result.
    aErr Response(char* buffer, size_t size, size_t& count, const char* expected,
                  size_t expectedLen);
    // Reads one line up to CR LF (kept) or `maximum` - 1 bytes, skipping an LF at its very start;
    // zero-terminated. Returns the last read's result; `count` gets the bytes stored.
    aErr GetLine(char* buffer, size_t maximum, size_t& count, uint32_t tries);
    // Reads until the `n` expected bytes were seen (others are dropped) or 100 tries are spent.
    aErr GetEcho(const char* expected, size_t n, size_t& count);
    // Return code at the end of a reply line (the number before CR LF); -1 when there is none.
    static int GetErrorIndex(const char* reply);
    // A reply line that holds one number: the number in `base` (as strtoull reads it) followed
    // by exactly CR LF. `value` is cleared first and set on success; false otherwise.
    static bool ParseNumberLine(const char* line, int base, uint64_t& value);

  private:
    aErr readByte(uint8_t& byte, uint32_t& spent);
    aErr checkReply(const char* command, bool writeStyle);
    aErr commandWithReply(const char* command);
    aErr readValueLines(const char* command, uint64_t* values, size_t n);
    void trace(const char* prefix, const uint8_t* bytes, size_t n);

    aStreamRef stream_ = nullptr;
    bool echo_ = true;
    uint32_t baud_ = 0;
    char portName_[2048] = {};
    std::array<uint32_t, 4> deviceID_ = {};
};

#endif
