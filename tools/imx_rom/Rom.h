// The ROM boot loader of an i.MX RT processor as its serial download protocol shows it to a
// host, apart from any transport: commands in, answers out.
//
// What it does: the status command answers the security state and a status word; write file
// takes the announced number of data bytes into RAM and answers "complete" (88 88 88 88) or a
// failure; read register answers the requested bytes from RAM or the fuse words of the unique
// identifier; jump answers the security state and starts the program when the address lies in
// a loaded block (the transport then takes the ROM off the line and runs the jump hook),
// otherwise answers a failure. Every other command answers a failure. The status values other
// than "complete" are this simulator's own choice (kStatusIdle, kStatusFailed).
//
// Commands are parsed here, on their own, from the bytes: nothing is shared with the client.
// Transports (SerialRom.h, HidRom.h) cut their byte streams into commands and data and frame
// the answers: raw bytes on a UART, reports 3 and 4 on HID.
//
// Threads: a transport feeds the ROM from its I/O thread; the fault switches and the
// inspection functions may be called from any thread. The jump hook runs on the transport's
// I/O thread with no lock of the simulator held; it must not destroy the transport.
#ifndef KORVEL_IMXROM_ROM_H
#define KORVEL_IMXROM_ROM_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace imxrom {

// Words as they go on the wire, least significant byte first.
constexpr uint32_t kSecurityOpen = 0x56787856;   // 56 78 78 56
constexpr uint32_t kSecurityClosed = 0x12343412; // 12 34 34 12
constexpr uint32_t kWriteComplete = 0x88888888;
constexpr uint32_t kStatusIdle = 0xF0F0F0F0;
constexpr uint32_t kStatusFailed = 0x33333333;

// The serial association word (23 45 45 23), echoed by the ROM on a UART.
constexpr std::array<uint8_t, 4> kAssociation = {0x23, 0x45, 0x45, 0x23};

constexpr size_t kCommandSize = 16; // a command without the HID report number
constexpr size_t kNever = SIZE_MAX;

struct Region {
    uint32_t start;
    uint32_t size;
};

// One write file that arrived completely: its address and bytes.
struct Segment {
    uint32_t address = 0;
    std::vector<uint8_t> bytes;
};
using Image = std::vector<Segment>; // in the order written

// Called once the ROM jumped (it is off the line by then) with the jump address and
// everything written into RAM.
using JumpHook = std::function<void(uint32_t address, const Image& image)>;

struct Options {
    bool securityClosed = false;
    // The processor's unique identifier: low word at 0x401F4410, high word at 0x401F4420.
    uint64_t uniqueId = 0x0123456789ABCDEFull;
    // Where write file may put data: ITCM, DTCM and OCRAM of an i.MX RT1060.
    std::vector<Region> ram = {
        {0x00000000, 0x80000}, {0x20000000, 0x80000}, {0x20200000, 0x100000}};
};

// What the ROM says, for the transport to frame.
struct Answer {
    enum Kind {
        Security, // the 4-byte security state (HID report 3)
        Payload,  // response bytes (HID report 4, 64 bytes each, the last one padded)
        Echo,     // the association echoed (UART only)
        Jump,     // the ROM leaves: take it off the line, then call Rom::jumped(address)
        Vanish,   // fault: the port disappears now
    } kind;
    std::vector<uint8_t> bytes;
    uint32_t address = 0;
};
using Answers = std::vector<Answer>;

struct Counters {
    unsigned status = 0;
    unsigned writeFile = 0;
    unsigned readRegister = 0;
    unsigned jump = 0;
    unsigned association = 0;
    unsigned other = 0;       // commands the ROM does not know
    unsigned completed = 0;   // write files answered "complete"
    unsigned failed = 0;      // write files answered with a failure
    unsigned abandoned = 0;   // write files cut short by a new command (HID)
    unsigned interjected = 0; // unsolicited answers sent during a transfer (fault)
    uint64_t dataBytes = 0;   // write-file data bytes taken
    uint64_t strayBytes = 0;  // bytes that fit no command or transfer, dropped
};

class Rom {
  public:
    explicit Rom(Options options = {});
    Rom(const Rom&) = delete;
    Rom& operator=(const Rom&) = delete;

    // ---- from the transport ------------------------------------------------------------
    // One 16-byte command (big-endian fields: command u16, address u32, format u8, count u32,
    // data u32, reserved u8). A command during a transfer abandons the transfer.
    Answers command(const uint8_t* packet);
    // Data bytes of the write file in progress; count at most dataExpected().
    Answers data(const uint8_t* bytes, size_t count);
    // The association word arrived (UART).
    Answers association();
    // Bytes the write file in progress still expects (0: the ROM waits for a command).
    size_t dataExpected() const;
    void noteStray(size_t count);
    // The transport took the ROM off the line after a Jump answer: runs the jump hook.
    void jumped(uint32_t address);

    // ---- fault switches (any thread) ---------------------------------------------------
    // silent: the ROM hears nothing and says nothing (transports drop the input).
    void setSilent(bool on);
    bool silent() const;
    // During every write file, once this many data bytes arrived, the ROM sends an
    // unsolicited security word and failure status, and keeps taking the data. kNever: off.
    void interjectAfter(size_t bytes);
    // During the next write file, once this many data bytes arrived, the port disappears.
    void vanishAfter(size_t bytes);
    // Write file takes all the data, then answers a failure instead of "complete" and keeps
    // nothing.
    void setRefuseWrites(bool on);

    // ---- inspection (any thread) -------------------------------------------------------
    void setJumpHook(JumpHook hook);
    Image image() const;
    // Every command received, as its 16 bytes, in order.
    std::vector<std::array<uint8_t, kCommandSize>> commands() const;
    Counters counters() const;
    bool hasJumped() const;
    uint32_t jumpAddress() const;

  private:
    bool inRam(uint32_t address, uint64_t count) const;
    uint8_t readByte(uint32_t address) const;
    void security(Answers& out) const;
    void status(Answers& out, uint32_t word) const;
    // Takes data bytes of the transfer in progress and answers when it is done.
    void take(const uint8_t* bytes, size_t count, Answers& out);

    const Options options_;
    mutable std::mutex lock_;
    bool silent_ = false;
    size_t interjectAfter_ = kNever;
    size_t vanishAfter_ = kNever;
    bool refuseWrites_ = false;
    JumpHook hook_;

    // The write file in progress.
    bool receiving_ = false;
    bool receiveFails_ = false;
    bool interjectedThisTransfer_ = false;
    uint32_t expected_ = 0;
    Segment incoming_;

    uint32_t statusWord_ = kStatusIdle;
    Image image_;
    std::vector<std::array<uint8_t, kCommandSize>> commands_;
    Counters counters_;
    bool jumped_ = false;
    uint32_t jumpAddress_ = 0;
};

} // namespace imxrom

#endif
