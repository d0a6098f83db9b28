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
// Faults (all off by default) make it behave like a broken chip or cable: see Faults.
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
};

class IspChip {
  public:
    IspChip(const ChipConfig& config, const Faults& faults);

    // Takes bytes from the host; appends what the chip sends back to `out`. `replyBytes` (may
    // be null) gets how many of the appended bytes are answers rather than echo, for pacing.
    void receive(const uint8_t* bytes, size_t count, std::string& out, size_t* replyBytes);

    // True once a vanish fault fired: the owner drops the line and feeds nothing more.
    bool vanished() const { return vanished_; }
    // True once G ran: the chip executes user code and ignores the ISP line.
    bool running() const { return state_ == State::Running; }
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

    void take(uint8_t byte);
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
    unsigned doCopy(const std::vector<uint32_t>& a);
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
    std::string* out_ = nullptr;
    size_t replyBytes_ = 0;
};

} // namespace lpcsim

#endif
