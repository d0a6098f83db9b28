// Loading a program into the RAM of an i.MX RT processor through its ROM boot loader's serial
// download protocol, and starting it.
//
// SDPLoader speaks the protocol; the bytes travel through a transport behind the abstract
// SDPLoader_Interface: HID_SDPLoader (USB HID, HID_SDPLoader.h) or Serial_SDPLoader (a UART,
// Serial_SDPLoader.h). Typical use: setLoader, init, one writeLoader per block of the program
// (each with its own load address), one startLoader. After the jump the boot loader is gone
// and the transport is of no further use.
//
// Every exchange is bounded: a status check gives up after 5 attempts of 100 ms, a response
// is read for 100 ms, and a transport stops collecting input after kSDPMaxResponse bytes, so
// a silent, babbling or vanished boot loader ends each operation within about a second. A stop
// check (setStopCheck) ends an operation between two packets or attempts and cuts the
// transport's longer waits short (Ctrl-C). Diagnostics go to the debug log under
// DEBUG_iMXSerial. Objects are used from one thread.
#ifndef KORVEL_SDPLOADER_H
#define KORVEL_SDPLOADER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <sys/types.h>
#include <vector>

// ---- Wire format --------------------------------------------------------------------------

// Command codes (big-endian on the wire).
enum SDPCommandCode : uint16_t {
    SDP_READ_REGISTER = 0x0101,
    SDP_WRITE_FILE = 0x0404,
    SDP_STATUS = 0x0505,
    SDP_JUMP = 0x0B0B,
};

// Data format of write file and read register: 32-bit accesses.
constexpr uint8_t kSDPFormat32 = 0x20;

// HID report numbers: 1 command, 2 data (host to device); 3 security state, 4 response value
// (device to host).
constexpr uint8_t kSDPReportCommand = 1;
constexpr uint8_t kSDPReportData = 2;
constexpr uint8_t kSDPReportSecurity = 3;
constexpr uint8_t kSDPReportResponse = 4;

// Image bytes per data packet (after the report number).
constexpr size_t kSDPDataChunk = 1024;

// Response value of a write file whose image arrived completely.
constexpr uint32_t kSDPWriteComplete = 0x88888888;

// Input a transport collects for one response at most; what goes beyond is left unread.
constexpr size_t kSDPMaxResponse = 4096;

// The command packet, 17 bytes. The serial transport sends bytes 1 to 16 (no report number).
struct SDPCommandPacket {
    uint8_t report;     // kSDPReportCommand
    uint8_t command[2]; // SDPCommandCode, big-endian
    uint8_t address[4]; // big-endian
    uint8_t format;     // kSDPFormat32 for write file and read register, else 0
    uint8_t count[4];   // big-endian: image size, 4 for read register, else 0
    uint8_t data[4];    // big-endian, always 0 here
    uint8_t reserved;   // 0
};

static_assert(sizeof(SDPCommandPacket) == 17, "the command packet is 17 bytes");
static_assert(offsetof(SDPCommandPacket, command) == 1, "command");
static_assert(offsetof(SDPCommandPacket, address) == 3, "address");
static_assert(offsetof(SDPCommandPacket, format) == 7, "format");
static_assert(offsetof(SDPCommandPacket, count) == 8, "count");
static_assert(offsetof(SDPCommandPacket, data) == 12, "data");
static_assert(offsetof(SDPCommandPacket, reserved) == 16, "reserved");

// The fields of a command packet in host order.
struct SDPCommand {
    uint16_t command = 0;
    uint32_t address = 0;
    uint8_t format = 0;
    uint32_t count = 0;
    uint32_t data = 0;
};

// The 17 bytes of the packet: report number 1, then the fields, reserved byte 0.
std::vector<uint8_t> SDPCommand_Pack(const SDPCommand& command);

// ---- Transport ----------------------------------------------------------------------------

// What SDPLoader and its transport ask whether to stop: true ends the operation.
using SDPStopCheck = std::function<bool()>;

// One way of carrying packets to and from the boot loader. Owned by the SDPLoader it is given
// to; used from one thread.
class SDPLoader_Interface {
  public:
    virtual ~SDPLoader_Interface() = default;

    // Opens the transport; true when it is ready. Calling it again on an open transport
    // changes nothing and answers true.
    virtual bool init() = 0;

    // Sends one packet whose first byte is a HID report number. Returns the number of bytes
    // sent (the HID transport counts the report number, the serial transport does not send
    // it), or -1 when the transport is not open or failed before sending anything.
    virtual ssize_t writeData(const std::vector<uint8_t>& packet) = 0;

    // Appends everything that arrives within timeoutMs (0: only what is already there) to
    // bytes, up to kSDPMaxResponse bytes, as the transport's response layout says. Returns
    // the number of bytes appended, or -1 when the transport is not open.
    virtual ssize_t readData(std::vector<uint8_t>& bytes, int timeoutMs) = 0;

    // Extracts the 32-bit little-endian response value from what readData collected and
    // or-s it into value (callers pass 0). False, value untouched, when bytes do not hold a
    // complete response or offset is above 15.
    virtual bool getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t offset,
                                   uint32_t& value) const = 0;

    // Asked during waits longer than a response's: true ends the wait and the operation fails.
    // None by default (nothing ends early). Called on the thread that uses the transport.
    void setStopCheck(SDPStopCheck stop) { _stop = std::move(stop); }

  protected:
    bool stopRequested() const { return _stop && _stop(); }

  private:
    SDPStopCheck _stop;
};

// ---- Protocol -----------------------------------------------------------------------------

// Results of the SDPLoader operations (numbers fixed; 5 is not used).
enum SDPResult : int {
    SDP_OK = 0,
    SDP_NO_TRANSPORT = 1,     // no transport set
    SDP_NO_ANSWER = 2,        // no answer to the status command (5 attempts)
    SDP_UNEXPECTED_INPUT = 3, // the boot loader spoke while image data was being sent
    SDP_NOT_COMPLETE = 4,     // the image was not all sent, or the final status is not complete
    SDP_INIT_FAILED = 6,      // the transport's init failed
    SDP_NO_VALUE = 7,         // a register read gave no value
    SDP_STOPPED = 8,          // the stop check said stop: nothing more was sent
};

class SDPLoader {
  public:
    SDPLoader();
    ~SDPLoader(); // deletes the transport
    SDPLoader(const SDPLoader&) = delete;
    SDPLoader& operator=(const SDPLoader&) = delete;

    // Takes the transport when none is set yet and it is present: true. Otherwise false, the
    // first transport is kept and this one is destroyed.
    bool setLoader(std::unique_ptr<SDPLoader_Interface> transport);

    // The stop check for every operation from now on, given to the transport too (set before
    // or after setLoader). Asked before each status attempt and each data packet; once it says
    // stop, the operation returns SDP_STOPPED (init SDP_INIT_FAILED) and startLoader jumps
    // nowhere.
    void setStopCheck(SDPStopCheck stop);

    // SDP_OK, SDP_NO_TRANSPORT, or SDP_INIT_FAILED.
    [[nodiscard]] SDPResult init();

    // Writes image into the boot loader's memory at address: a status check, the write-file
    // command with the image size, data packets of up to 1024 bytes, and the final status,
    // which must be kSDPWriteComplete. SDP_OK, SDP_NO_TRANSPORT, SDP_NO_ANSWER,
    // SDP_UNEXPECTED_INPUT (the transfer is abandoned at once), SDP_NOT_COMPLETE or
    // SDP_STOPPED.
    [[nodiscard]] SDPResult writeLoader(const std::vector<uint8_t>& image, uint32_t address);

    // Sends the jump command to address and reads for 100 ms, ignoring the answer: a boot
    // loader that jumped has nothing more to say. Does nothing without a transport or once the
    // stop check said stop.
    void startLoader(uint32_t address);

    // The processor's 64-bit unique identifier from its fuse words (0x401F4410 the low half,
    // 0x401F4420 the high half). value is cleared first and filled on success. SDP_OK,
    // SDP_NO_TRANSPORT, SDP_NO_ANSWER, SDP_NO_VALUE or SDP_STOPPED.
    [[nodiscard]] SDPResult getFingerprint(uint64_t& value);

  private:
    // The status command answered within 5 attempts of 100 ms: SDP_OK, SDP_NO_ANSWER or
    // SDP_STOPPED.
    SDPResult _isConnectionAlive();
    bool _stopped() const { return _stop && _stop(); }
    // Reads one register (format 32, count 4) into value.
    bool _readRegister(uint32_t address, uint32_t& value);
    // Packs and writes a command; the debug log gets the write's result and the bytes. True when
    // the whole command went out.
    bool _writeCommand(const SDPCommand& command);
    // What the boot loader answers within 100 ms, into response (cleared first); the debug log
    // gets its length and bytes.
    void _readAnswer(std::vector<uint8_t>& response);
    // The steps of writeLoader: the write-file command for `size` bytes at `address`; the data
    // packets (SDP_STOPPED, SDP_UNEXPECTED_INPUT or SDP_NOT_COMPLETE when cut short); the
    // loader's "write complete" answer.
    SDPResult _sendWriteCommand(uint32_t address, uint32_t size);
    SDPResult _sendLoaderData(const std::vector<uint8_t>& image);
    SDPResult _awaitWriteComplete();

    std::unique_ptr<SDPLoader_Interface> _transport;
    SDPStopCheck _stop;
};

#endif
