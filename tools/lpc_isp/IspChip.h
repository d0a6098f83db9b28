// The ROM boot loader of an LPC17xx chip in UART in-system-programming mode, as a byte-in,
// byte-out state machine with no I/O of its own (IspSimulator puts it behind a pseudo-terminal).
//
// What it models: autobaud ("?" -> "Synchronized", the "Synchronized" line, the crystal line),
// echo of every received byte while echo is on (the chip's default), the command lines U, B, A,
// W, R, P, E, C, I, M, G, J, K, N with the chip's decimal arguments and return codes, the
// uuencoded data phases of W and R with a byte-sum checksum after every 20 lines and at the end
// (OK or RESEND), a 512 KiB flash of 30 sectors whose programming can only clear bits, two 32 KiB
// RAM banks, sector prepare state that a successful copy or erase consumes, and the unlock that P,
// E, C and G need. Parsing, uuencoding and sums are its own: nothing is shared with the client.
//
// Faults (all off by default) make it behave like a broken chip or cable: see Faults. Timing
// (ChipConfig) gives erase and copy the time the datasheet gives them; the chip itself does not
// sleep, it says how long its answer takes (Output::busyMicros) and its owner waits.
//
// ESC (0x1B) aborts what is in progress after the handshake: the line read so far and a data
// phase of W or R; the chip then waits for a command.
//
// Threads: none; an instance is used by one thread at a time (the owner serialises).
#ifndef KORVEL_LPC_ISP_CHIP_H
#define KORVEL_LPC_ISP_CHIP_H

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace lpcsim {

// Return codes of the ISP protocol (the chip's own numbers).
enum IspCode : unsigned {
    kCmdSuccess = 0,
    kInvalidCommand = 1,
    kSrcAddrError = 2,
    kDstAddrError = 3,
    kSrcAddrNotMapped = 4,
    kDstAddrNotMapped = 5,
    kCountError = 6,
    kInvalidSector = 7,
    kSectorNotBlank = 8,
    kSectorNotPrepared = 9,
    kCompareError = 10,
    kBusy = 11,
    kParamError = 12,
    kAddrError = 13,
    kAddrNotMapped = 14,
    kCmdLocked = 15,
    kInvalidCode = 16,
    kInvalidBaudRate = 17,
    kInvalidStopBit = 18,
};

constexpr uint32_t kFlashSize = 0x80000;
constexpr unsigned kSectorCount = 30;
constexpr uint32_t kRamBase = 0x10000000; // local SRAM
constexpr uint32_t kAhbRamBase = 0x2007C000;
constexpr uint32_t kRamSize = 0x8000; // each bank
constexpr unsigned kUnlockCode = 23130;

struct ChipConfig {
    uint32_t partId = 0x26013F37; // LPC1768
    uint32_t serial[4] = {0x1A2B3C4D, 0x00C0FFEE, 0x5EED0001, 0x12345678};
    unsigned bootMajor = 4;
    unsigned bootMinor = 1;
    // How long the flash takes: an erase per sector, a copy per 256 bytes. 0: at once.
    uint32_t eraseMicrosPerSector = 0;
    uint32_t copyMicrosPer256 = 0;
    // The LPC17xx datasheet's figures: about 100 ms to erase a sector, 1 ms to write 256 bytes.
    static constexpr uint32_t kDatasheetEraseMicros = 100000;
    static constexpr uint32_t kDatasheetCopyMicros = 1000;
    void useDatasheetTiming() {
        eraseMicrosPerSector = kDatasheetEraseMicros;
        copyMicrosPer256 = kDatasheetCopyMicros;
    }
};

struct Faults {
    // Reads everything and answers nothing, not even the autobaud "?".
    bool silent = false;
    // Every command line starting with this letter is answered with refuseCode (after its
    // echo) instead of being carried out. 0: none.
    char refuseCommand = 0;
    unsigned refuseCode = kInvalidCommand;
    // Checksum blocks of the data phases, counted from 1 over the chip's life, resent ones
    // included, whose first byte arrives (W) or leaves (R) with one bit flipped, as line noise
    // would do: the sums then disagree and the block is asked for (W) or offered (R) again.
    std::set<unsigned> garbleBlocks;
    // The port disappears (the owner closes the line) once this many data lines of W have
    // arrived. 0: never.
    unsigned vanishAfterLines = 0;
    // The port disappears when a command line starting with this letter arrives. 0: never.
    char vanishAtCommand = 0;
    // Successful copies (C), counted from 1 over the chip's life, that program one bit wrong:
    // the byte in the middle of the copied range ends up with its lowest bit flipped, as a
    // flaky flash cell or a bit lost on the way would leave it. The copy still answers 0.
    std::set<unsigned> flawedCopies;
};

// One event of the chip's life, for tests and for the simulator's trace.
struct TraceEntry {
    std::string line; // command line (without CR LF), or "<checksum N>" / "<host OK>" etc.
    int code = -1;    // return code answered, -1 when none
};

struct Counters {
    uint64_t received = 0;  // bytes from the host
    uint64_t sent = 0;      // bytes to the host
    unsigned dataLines = 0; // uuencoded lines received in W
    unsigned checksums = 0; // checksum lines received in W
    unsigned resends = 0;   // RESEND answers given in W, or received in R
    unsigned syncs = 0;     // completed autobaud handshakes
    unsigned copies = 0;    // successful copies to flash
    unsigned compares = 0;  // compare commands (M) answered
};

// What one received byte makes the chip send, and when.
struct Output {
    std::string echo;           // the byte echoed (echo on, after the handshake)
    std::string reply;          // an answer the byte completed
    uint32_t busyMicros = 0;    // the chip works this long before the reply leaves (erase, copy)
    bool blockAccepted = false; // the reply is the OK to a checksum of W
    uint32_t newBaud = 0;       // a B command switched the chip's UART to this rate after the reply
};

class IspChip {
  public:
    IspChip(const ChipConfig& config, const Faults& faults);

    // Takes one byte from the host; `out` (cleared first) gets what the chip sends back.
    void take(uint8_t byte, Output& out);
    // Takes bytes from the host; appends what the chip sends back (echo, then any answer, byte
    // by byte) to `out`, ignoring the time it would take. `replyBytes` (may be null) gets how
    // many of the appended bytes are answers rather than echo.
    void receive(const uint8_t* bytes, size_t count, std::string& out, size_t* replyBytes);

    // True once a vanish fault fired: the owner drops the line and feeds nothing more.
    bool vanished() const { return vanished_; }
    // True once G ran: the chip executes user code and ignores the ISP line.
    bool running() const { return state_ == State::Running; }
    // True until "?" arrives: the chip measures the host's bit rate on that character.
    bool autobauding() const { return state_ == State::AutoBaud; }
    uint32_t goAddress() const { return goAddress_; }
    bool echo() const { return echo_; }
    bool unlocked() const { return unlocked_; }

    const std::vector<uint8_t>& flash() const { return flash_; }
    const std::vector<TraceEntry>& trace() const { return trace_; }
    const Counters& counters() const { return counters_; }

    // Puts bytes into flash directly (contents left from before); clipped to the flash.
    void preload(uint32_t address, const std::vector<uint8_t>& bytes);

    // Flash sector of an address (kSectorCount when outside the flash).
    static unsigned sectorOf(uint32_t address);
    static uint32_t sectorStart(unsigned sector);
    static uint32_t sectorSize(unsigned sector);

  private:
    enum class State { AutoBaud, SyncLine, Crystal, Command, WriteData, ReadAck, Running };

    void takeByte(uint8_t byte);
    void abort();
    void line(const std::string& text);
    void command(const std::string& text);
    void writeDataLine(const std::string& text);
    void readAck(const std::string& text);
    void sendReadBlock();
    void answer(unsigned code);
    void reply(const std::string& text);
    void note(const std::string& text, int code = -1);

    unsigned doUnlock(const std::vector<uint32_t>& a);
    unsigned doBaud(const std::vector<uint32_t>& a);
    unsigned doEcho(const std::vector<uint32_t>& a);
    unsigned doPrepare(const std::vector<uint32_t>& a);
    unsigned doErase(const std::vector<uint32_t>& a);
    unsigned doBlankCheck(const std::vector<uint32_t>& a, std::string& extra);
    unsigned doCopy(const std::vector<uint32_t>& a, uint32_t& busyMicros);
    unsigned doCompare(const std::vector<uint32_t>& a, std::string& extra);
    unsigned doWrite(const std::vector<uint32_t>& a);
    unsigned doRead(const std::vector<uint32_t>& a);

    uint8_t* memory(uint32_t address, uint32_t count); // flash or RAM, null when unmapped
    uint8_t* ram(uint32_t address, uint32_t count);
    bool garbleNext();

    const ChipConfig config_;
    const Faults faults_;
    State state_ = State::AutoBaud;
    bool echo_ = true;
    bool unlocked_ = false;
    bool vanished_ = false;
    uint32_t goAddress_ = 0;
    std::string line_;
    bool lineOverflow_ = false;
    std::vector<uint8_t> flash_;
    std::vector<uint8_t> ram_;
    std::vector<uint8_t> ahbRam_;
    bool prepared_[kSectorCount] = {};

    // Data phase of W (host to chip) and R (chip to host).
    uint32_t dataAddress_ = 0;
    uint32_t dataCount_ = 0;
    uint32_t dataDone_ = 0;   // bytes accepted with a good checksum
    uint32_t blockBytes_ = 0; // bytes of the current block so far
    unsigned blockLines_ = 0;
    bool blockBad_ = false;
    std::vector<uint8_t> block_;
    unsigned blocksSeen_ = 0;

    std::vector<TraceEntry> trace_;
    Counters counters_;
    Output* out_ = nullptr;
};

} // namespace lpcsim

#endif
