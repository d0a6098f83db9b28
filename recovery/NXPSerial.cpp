// LPC17xx ISP client. The boot loader is a line protocol at the far end of a UART, with nothing
// but return codes and echo to say how it is doing, so every read here is bounded and every
// byte that goes out or comes in can be traced into the debug log. The log texts, odd function
// names in them included, are intended: they are the tool's established debug-log lines.
#include "NXPSerial.h"

#include "Log.h"
#include "aByteOrder.h"
#include "aTime.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Connect walks this table in order and keeps the first rate at or above the requested one, so a
// request of 100000 becomes 115200 (index 6), and a request of 0 becomes 2400 (index 0).
constexpr uint32_t kBaudTable[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
constexpr uint32_t kBaudCount = sizeof kBaudTable / sizeof kBaudTable[0];
constexpr uint32_t kDefaultBaudIndex = 2; // 9600, for a rate above the table
constexpr uint32_t kUnlockCode = 23130;   // fixed by the boot loader
// This equals the end of sector 29 in the sector table (0x78000 + 0x8000). ProgramFlash refuses
// any block that starts at or runs past it.
constexpr uint32_t kFlashEnd = 0x80000;
// This is the try budget for echoes, reply lines and data lines. readByte spends from it only when
// a read fails.
constexpr uint32_t kReplyTries = 100;
// A larger budget used only for the answer to a checksum line in Write.
constexpr uint32_t kChecksumTries = 2000;
constexpr size_t kReplySize = 1024;
// readValueLines reads answer lines into a buffer of this size. A longer line is cut, loses its CR
// LF, and then fails ParseNumberLine.
constexpr size_t kValueLineSize = 33; // 32 characters and the zero

bool sTracing(unsigned package) { return (Log::package_bitmask & package) != 0; }

// "XX XX ..." and the characters, for the byte traces. Line ends are shown as \r and \n when
// escapeLineEnds, as blanks otherwise (like every other unprintable byte).
std::string sHex(const uint8_t* bytes, size_t n) {
    // This formats bytes only. The line-end rule in the comment above belongs to sPrintable.
    std::string out;
    // Holds " XX" and the terminating zero. The first byte is written without the leading blank.
    char part[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(part, sizeof part, i == 0 ? "%02X" : " %02X", bytes[i]);
        out += part;
    }
    return out;
}

std::string sPrintable(const uint8_t* bytes, size_t n, bool escapeLineEnds) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = bytes[i];
        if (escapeLineEnds && b == '\r')
            out += "\\r";
        else if (escapeLineEnds && b == '\n')
            out += "\\n";
        else
            out += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : ' ';
    }
    return out;
}

// The same printable test as sPrintable, for a single byte in mismatch messages.
char sShown(uint8_t b) { return (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : ' '; }

// The command without its CR LF, for messages.
std::string sBare(const char* command) {
    std::string text = command;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    return text;
}

// An empty total reports 100% instead of dividing by zero.
double sPercent(uint32_t done, uint32_t total) { return total == 0 ? 100.0 : 100.0 * done / total; }

} // namespace

// The boot loader's own names for its return codes (stored in logs; kept verbatim).
const char* const NXPSerialClass::ERROR_TEXT[MAX_ERROR + 1] = {
    "CMD_SUCCESS",         "INVALID_COMMAND",
    "SRC_ADDR_ERROR",      "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",         "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",       "BUSY",
    "PARAM_ERROR",         "ADDR_ERROR",
    "ADDR_NOT_MAPPED",     "CMD_LOCKED",
    "INVALID_CODE",        "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

// Sixteen 0x1000-byte sectors, then fourteen 0x8000-byte sectors, reaching kFlashEnd. The last
// entry has size 0, so SectorFromAddress never matches it; it only carries the number 30.
const NXPSerialClass::Sector NXPSerialClass::NXP_LPC17XX_sectors[31] = {
    {0x00000, 0x1000, 0},  {0x01000, 0x1000, 1},  {0x02000, 0x1000, 2},  {0x03000, 0x1000, 3},
    {0x04000, 0x1000, 4},  {0x05000, 0x1000, 5},  {0x06000, 0x1000, 6},  {0x07000, 0x1000, 7},
    {0x08000, 0x1000, 8},  {0x09000, 0x1000, 9},  {0x0A000, 0x1000, 10}, {0x0B000, 0x1000, 11},
    {0x0C000, 0x1000, 12}, {0x0D000, 0x1000, 13}, {0x0E000, 0x1000, 14}, {0x0F000, 0x1000, 15},
    {0x10000, 0x8000, 16}, {0x18000, 0x8000, 17}, {0x20000, 0x8000, 18}, {0x28000, 0x8000, 19},
    {0x30000, 0x8000, 20}, {0x38000, 0x8000, 21}, {0x40000, 0x8000, 22}, {0x48000, 0x8000, 23},
    {0x50000, 0x8000, 24}, {0x58000, 0x8000, 25}, {0x60000, 0x8000, 26}, {0x68000, 0x8000, 27},
    {0x70000, 0x8000, 28}, {0x78000, 0x8000, 29}, {0xFFFFFFFF, 0, 30},
};

// Estimates how many milliseconds n bytes take at this baud rate: n times 9000 over baud, plus the
// time of two more bytes, plus 1. For example, 14 bytes at 9600 gives (126000 + 18000) / 9600 + 1
// = 16 ms. A rate of 0 yields 1 instead of dividing by zero.
uint32_t WAIT_TIME_MS(uint32_t n, uint32_t baud) {
    if (baud == 0)
        return 1;
    // Widened to 64 bits so a large n times 9000 cannot overflow before the division.
    return static_cast<uint32_t>((uint64_t{n} * 9000 + 18000) / baud + 1);
}

NXPSerialClass::NXPSerialClass() = default;

// Tears down the stream so the port is released when the object goes away.
NXPSerialClass::~NXPSerialClass() { (void)Disconnect(); }

// ---- Connection --------------------------------------------------------------------------------

aErr NXPSerialClass::Connect(const char* port, uint32_t baud) {
    (void)Disconnect();
    // Checked after Disconnect, so a null port still drops any earlier connection.
    if (port == nullptr)
        return aErrParam;
    uint32_t index = kDefaultBaudIndex;
    // If no entry is at or above the request, index keeps the 9600 default.
    for (uint32_t i = 0; i < kBaudCount; ++i) {
        if (kBaudTable[i] >= baud) {
            index = i;
            break;
        }
    }
    // baud_ later sizes the waits in Response, so it holds the table rate, not the rate the caller
    // asked for.
    baud_ = kBaudTable[index];
    Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", port,
             static_cast<int>(index), static_cast<int>(baud_));
    // The serial stream is given the table index, not the rate in bits per second.
    aErr e = aStream_CreateSerial(port, index, false, 0, 0, &stream_);
    if (e != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", port,
                 aError_GetErrorText(e));
        return e;
    }
    // snprintf truncates a port name that is longer than portName_.
    snprintf(portName_, sizeof portName_, "%s", port);
    return aErrNone;
}

// Safe to call repeatedly: a null stream_ is skipped. Connect and the destructor both rely on
// this.
aErr NXPSerialClass::Disconnect() {
    if (stream_ != nullptr)
        (void)aStream_Destroy(&stream_);
    return aErrNone;
}

// ---- Line level --------------------------------------------------------------------------------

// One byte. A failed read spends as many tries as milliseconds it waited (at least one) and is
// followed by a 1 ms pause: the serial stream itself waits up to 100 ms for a byte, and a budget
// of tries is meant as roughly that many milliseconds of silence.
aErr NXPSerialClass::readByte(uint8_t& byte, uint32_t& spent) {
    if (stream_ == nullptr) {
        // Setting spent to the maximum makes every caller's "spent < tries" loop end at once.
        spent = UINT32_MAX;
        return aErrNotReady;
    }
    auto start = std::chrono::steady_clock::now();
    // A successful read leaves spent unchanged, so only silence uses up a budget.
    aErr e = aStream_Read(stream_, &byte, 1);
    if (e == aErrNone)
        return e;
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
    // A read that fails immediately still costs one try, so the loop cannot spin without using its
    // budget.
    spent += static_cast<uint32_t>(std::max<long long>(1, waited));
    aTime_MSSleep(1);
    return e;
}

// Returns before formatting anything when byte tracing is off, so the hex strings are built only
// when they will be logged.
void NXPSerialClass::trace(const char* prefix, const uint8_t* bytes, size_t n) {
    if (!sTracing(DEBUG_NXPSerial_SR))
        return;
    Log::log(DEBUG_NXPSerial_SR, "%s[%s] [%s]\n", prefix, sHex(bytes, n).c_str(),
             sPrintable(bytes, n, true).c_str());
}

// Writes text as is. When readEcho is set, it also consumes the echo of every byte but the last.
// GetEcho's result is ignored, so an echo problem shows only in the log.
aErr NXPSerialClass::Send(const char* text, bool readEcho) {
    if (text == nullptr)
        return aErrParam;
    if (stream_ == nullptr)
        return aErrNotReady;
    size_t n = strlen(text);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
    trace("Sending:", bytes, n);
    aErr e = aStream_Write(stream_, bytes, n);
    if (e != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(e));
        return e;
    }
    // One-byte texts such as "?" are never echo-checked: n - 1 would be 0.
    if (readEcho && n > 1) {
        size_t echoed = 0;
        (void)GetEcho(text, n - 1, echoed);
    }
    return e;
}

// The write and reply path used by every command. It optionally pauses waitMs after writing, then
// reads the echo when the chip was told to echo (echo_).
aErr NXPSerialClass::SendCommand(const char* text, uint32_t waitMs) {
    if (text == nullptr)
        return aErrParam;
    if (stream_ == nullptr)
        return aErrNotReady;
    size_t n = strlen(text);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
    if (sTracing(DEBUG_NXPSerial_SR))
        Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", sHex(bytes, n).c_str(),
                 sPrintable(bytes, n, false).c_str());
    aErr e = aStream_Write(stream_, bytes, n);
    // The pause happens even when the write failed; the error is reported afterwards.
    if (waitMs > 0) {
        Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n",
                 static_cast<int>(waitMs));
        aTime_MSSleep(waitMs);
    }
    if (e != aErrNone) {
        // Nothing went out, so there is no echo to wait for.
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(e));
        Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", sBare(text).c_str());
        return e;
    }
    // The echo is expected for all but the final byte, so for "P 0 3\r\n" the LF is not awaited.
    // GetLine later skips a leading LF for this reason.
    if (echo_ && n > 1) {
        size_t echoed = 0;
        (void)GetEcho(text, n - 1, echoed);
        // The message prints n, the full command length, against the count of matched bytes.
        if (echoed < n - 1)
            Log::log(DEBUG_NXPSerial_E, "Error SendCommand() bad echo [%d!=%d]\n",
                     static_cast<int>(echoed), static_cast<int>(n));
    }
    return e;
}

// Matches the incoming bytes against expected, one position at a time. A byte that differs is
// logged and does not advance count. The result is the status of the last read, so it is an error
// only when the try budget ran out before all n bytes matched.
aErr NXPSerialClass::GetEcho(const char* expected, size_t n, size_t& count) {
    count = 0;
    if (expected == nullptr)
        return aErrParam;
    if (sTracing(DEBUG_NXPSerial_E)) {
        Log::log(DEBUG_NXPSerial_E, "GetEcho([%s] %d, ...)\n",
                 sHex(reinterpret_cast<const uint8_t*>(expected), n).c_str(), static_cast<int>(n));
        Log::log(DEBUG_NXPSerial_E, "recv Echo:[");
    }
    aErr last = aErrNone;
    uint32_t spent = 0;
    // Stops as soon as n bytes matched or the silence budget is spent.
    while (count < n && spent < kReplyTries) {
        uint8_t b = 0;
        last = readByte(b, spent);
        if (last != aErrNone) {
            Log::log(DEBUG_NXPSerial_E, ".");
            continue;
        }
        uint8_t want = static_cast<uint8_t>(expected[count]);
        if (b == want) {
            ++count;
            Log::log(DEBUG_NXPSerial_E, " %02X", b);
        } else {
            Log::log(DEBUG_NXPSerial_E, " %02X!=%02X", b, want);
        }
    }
    Log::log(DEBUG_NXPSerial_E, "]\n");
    return last;
}

// Reads one reply line into buffer, keeping its CR LF. It stops at CR LF, at maximum - 1 bytes, or
// when the try budget is spent, and it always zero-terminates. The result is the last read's
// status, so a terminated line or a full buffer returns aErrNone.
aErr NXPSerialClass::GetLine(char* buffer, size_t maximum, size_t& count, uint32_t tries) {
    count = 0;
    if (buffer == nullptr || maximum == 0)
        return aErrParam;
    // Terminates the buffer before any read, so callers can compare it with strcmp even if nothing
    // arrives.
    buffer[0] = '\0';
    aErr last = aErrNone;
    uint32_t spent = 0;
    bool sawCR = false, term = false;
    // The count + 1 keeps one byte free for the terminating zero.
    while (count + 1 < maximum && !term && spent < tries) {
        uint8_t b = 0;
        last = readByte(b, spent);
        if (last != aErrNone) {
            Log::log(DEBUG_NXPSerial_E, ".");
            continue;
        }
        // A stray LF at the very start is dropped, but it costs a try and a 1 ms pause, so a
        // stream of LFs still ends the loop.
        if (count == 0 && b == '\n') {
            // The tail of the echo of the command line before.
            ++spent;
            aTime_MSSleep(1);
            Log::log(DEBUG_NXPSerial_E, ",");
            continue;
        }
        buffer[count++] = static_cast<char>(b);
        // Only an LF that directly follows a CR ends the line. A lone LF in the middle is stored
        // and reading goes on.
        if (b == '\n' && sawCR)
            term = true;
        sawCR = b == '\r';
    }
    buffer[count] = '\0';
    if (sTracing(DEBUG_NXPSerial_SR)) {
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(buffer);
        Log::log(DEBUG_NXPSerial_SR, "GetLine() Received: [%s] [%s] %d %s [%s]\n",
                 sHex(bytes, count).c_str(), sPrintable(bytes, count, false).c_str(),
                 static_cast<int>(count), term ? "term" : "non-term", aError_GetErrorText(last));
    }
    return last;
}

// Waits the estimated transfer time of expectedLen bytes plus 20 ms, then reads up to a limit.
// With a pattern, the limit is expectedLen capped at size; without one, it is size - 1. Bytes that
// differ from expected are logged but still stored. The buffer is not zero-terminated here;
// callers use count.
aErr NXPSerialClass::Response(char* buffer, size_t size, size_t& count, const char* expected,
                              size_t expectedLen) {
    count = 0;
    if (buffer == nullptr || size == 0)
        return aErrParam;
    // Sync asks for 13 bytes of the echoed "Synchronized\r\n", which leaves its LF unread. The
    // next Response then drops that LF as a leading byte.
    size_t limit = expected != nullptr ? std::min(expectedLen, size) : size - 1;
    uint32_t wait = WAIT_TIME_MS(static_cast<uint32_t>(expectedLen), baud_) + 20;
    Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n",
             static_cast<int>(expectedLen), static_cast<int>(baud_), static_cast<int>(wait));
    // The sleep comes before the first read, so a short reply is usually already buffered when
    // reading starts.
    aTime_MSSleep(wait);
    aErr last = aErrNone;
    uint32_t spent = 0;
    bool sawCR = false;
    while (count < limit && spent < kReplyTries) {
        uint8_t b = 0;
        last = readByte(b, spent);
        if (last != aErrNone) {
            Log::log(DEBUG_NXPSerial_E, ".");
            continue;
        }
        // A leading LF or CR is discarded without storing it and without spending a try.
        if (count == 0 && b == '\n') {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\n\n");
            continue;
        }
        if (count == 0 && b == '\r') {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\r\n");
            continue;
        }
        // Zero bytes are dropped while fewer than three bytes are stored, not only at the very
        // start.
        if (count <= 2 && b == 0) {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
            continue;
        }
        buffer[count] = static_cast<char>(b);
        // The mismatch check only logs; nothing here rejects the reply. Sync decides separately
        // whether the text is right.
        if (expected != nullptr && b != static_cast<uint8_t>(expected[count]))
            Log::log(DEBUG_NXPSerial_E,
                     "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != "
                     "%c [%02X]]\n",
                     static_cast<int>(count), b, sShown(b),
                     sShown(static_cast<uint8_t>(expected[count])),
                     static_cast<uint8_t>(expected[count]));
        ++count;
        // A CR LF ends the reply early, even if limit was not reached.
        if (b == '\n' && sawCR)
            break;
        sawCR = b == '\r';
    }
    trace("Response: ", reinterpret_cast<const uint8_t*>(buffer), count);
    return last;
}

// Returns the number formed by the trailing digits, after trailing CR and LF are stripped. For
// example, "0\r\n" gives 0 and "CMD 19\r\n" gives 19. It returns -1 when there are no trailing
// digits or more than nine of them, which keeps strtol's result within int.
int NXPSerialClass::GetErrorIndex(const char* reply) {
    if (reply == nullptr)
        return -1;
    size_t end = strlen(reply);
    while (end > 0 && (reply[end - 1] == '\r' || reply[end - 1] == '\n'))
        --end;
    size_t start = end;
    while (start > 0 && reply[start - 1] >= '0' && reply[start - 1] <= '9')
        --start;
    // A reply like "\r\n" or "OK" yields -1, which checkReply treats as a failure.
    if (start == end || end - start > 9)
        return -1;
    return static_cast<int>(strtol(std::string(reply + start, end - start).c_str(), nullptr, 10));
}

// Accepts a line only if it is a number followed by exactly "\r\n" and nothing else. A truncated
// line, or trailing text, fails and leaves value at 0.
bool NXPSerialClass::ParseNumberLine(const char* line, int base, uint64_t& value) {
    value = 0;
    if (line == nullptr)
        return false;
    char* end = nullptr;
    // Base 0 lets strtoull accept 0x hex and leading-zero octal as well as decimal.
    unsigned long long v = strtoull(line, &end, base);
    if (end == line || strcmp(end, "\r\n") != 0)
        return false;
    value = v;
    return true;
}

// Maps the reply's leading number to the boot loader's name for it. A null reply or a number
// outside the table gives the last entry, "Unknown error".
const char* NXPSerialClass::GetErrorText(const char* reply) {
    if (reply == nullptr)
        return ERROR_TEXT[MAX_ERROR];
    long code = strtol(reply, nullptr, 0);
    if (code < 0 || code > MAX_ERROR)
        return ERROR_TEXT[MAX_ERROR];
    return ERROR_TEXT[code];
}

// The reply line of a command: its return code decides. No line at all keeps the read's error,
// so that silence or a vanished port is not reported as a refusal.
aErr NXPSerialClass::checkReply(const char* command, bool writeStyle) {
    // Reads the line that follows a command. A return code of 0 wins even if the read itself
    // reported an error, for example when the code arrived and the budget ran out later.
    char reply[kReplySize];
    size_t n = 0;
    aErr e = GetLine(reply, sizeof reply, n, kReplyTries);
    int code = GetErrorIndex(reply);
    if (code == 0)
        return aErrNone;
    // With no return code, a failed read is passed on as that read error.
    if (e != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error no reply to command [%s] [%s]\n", sBare(command).c_str(),
                 aError_GetErrorText(e));
        return e;
    }
    if (writeStyle)
        Log::log(DEBUG_NXPSerial_SR, "Write() Error response ==>[%s]\n", GetErrorText(reply));
    else
        Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", GetErrorText(reply));
    // A line arrived but its code was not 0, meaning the chip refused the command; every refusal
    // maps to aErrParam.
    return aErrParam;
}

// Sends one command and returns the outcome of its return-code line. Every simple command goes
// through here.
aErr NXPSerialClass::commandWithReply(const char* command) {
    if (stream_ == nullptr)
        return aErrNotReady;
    aErr e = SendCommand(command, 0);
    if (e != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", sBare(command).c_str(),
                 aError_GetErrorText(e));
        return e;
    }
    return checkReply(command, false);
}

// A command whose return code is followed by lines that each hold one number.
aErr NXPSerialClass::readValueLines(const char* command, uint64_t* values, size_t n) {
    // The return code must be 0 before any value line is read. Otherwise the answer lines would be
    // taken as numbers.
    aErr e = commandWithReply(command);
    if (e != aErrNone)
        return e;
    // Reads exactly n lines, stopping at the first missing or non-numeric one. Values already
    // stored stay in values[].
    for (size_t i = 0; i < n; ++i) {
        char line[kValueLineSize];
        size_t count = 0;
        e = GetLine(line, sizeof line, count, kReplyTries);
        if (e != aErrNone) {
            Log::log(DEBUG_NXPSerial, "Error missing answer line %d to [%s] [%s]\n",
                     static_cast<int>(i), sBare(command).c_str(), aError_GetErrorText(e));
            return e;
        }
        uint64_t v = 0;
        if (!ParseNumberLine(line, 0, v)) {
            Log::log(DEBUG_NXPSerial, "Error answer line %d to [%s] is not a number [%s]\n",
                     static_cast<int>(i), sBare(command).c_str(), line);
            return aErrParse;
        }
        values[i] = v;
    }
    return aErrNone;
}

// ---- Commands ----------------------------------------------------------------------------------

aErr NXPSerialClass::Sync() {
    // Runs the opening handshake in order: "?", the Synchronized exchange with its echo, an OK,
    // then the crystal value with its echo and a final OK. Later commands need this exchange to
    // have completed.
    if (stream_ == nullptr)
        return aErrNotReady;
    char reply[64];
    size_t count = 0;
    const char* synchronized = "Synchronized\r\n";

    (void)Send("?", false);
    // Only a read error aborts here. A wrong reply text is logged below but the handshake goes on.
    aErr e = Response(reply, sizeof reply, count, synchronized, 14);
    std::string got(reply, count);
    if (e != aErrNone) {
        Log::log(DEBUG_NXPSerial,
                 "Did not receive correct response to opening sync command: [%s]. Response: "
                 "[%s]\n",
                 aError_GetErrorText(e),
                 sPrintable(reinterpret_cast<const uint8_t*>(reply), count, true).c_str());
        return e;
    }
    // Compares the first 14 characters with the full "Synchronized\r\n".
    if (got.compare(0, 14, synchronized) != 0)
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n",
                 sPrintable(reinterpret_cast<const uint8_t*>(reply), count, true).c_str());

    (void)Send(synchronized, false);
    (void)Response(reply, sizeof reply, count, synchronized, 13);

    // The buffer is cleared so that the "OK" comparison below cannot match bytes left over from an
    // earlier reply.
    count = 0;
    memset(reply, 0, sizeof reply);
    bool confirmed = true;
    e = Response(reply, sizeof reply, count, "OK\r\n", 4);
    // Only the first two characters are checked. A missing OK is remembered and turns the final
    // result into aErrIO.
    if (count < 2 || strncmp(reply, "OK", 2) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n",
                 sPrintable(reinterpret_cast<const uint8_t*>(reply), count, true).c_str(),
                 "OK\\r\\n");
        confirmed = false;
    }

    char crystal[32];
    // CRYSTAL_DEFAULT times 1000, rounded to the nearest integer by adding 0.5 before truncating,
    // is sent as a decimal line.
    snprintf(crystal, sizeof crystal, "%d\r\n", static_cast<int>(CRYSTAL_DEFAULT * 1000 + 0.5));
    (void)Send(crystal, false);
    (void)Response(reply, sizeof reply, count, crystal, strlen(crystal) - 1);
    e = Response(reply, sizeof reply, count, "OK\r\n", 4);
    // The status of the last OK read is returned only when the earlier OK was seen.
    return confirmed ? e : aErrIO;
}

aErr NXPSerialClass::GetDeviceID() {
    // Cleared first, so a failed read leaves an all-zero ID instead of the previous one.
    deviceID_ = {};
    uint64_t words[4] = {};
    aErr e = readValueLines("N\r\n", words, 4);
    if (e != aErrNone)
        return e;
    for (size_t i = 0; i < 4; ++i)
        deviceID_[i] = static_cast<uint32_t>(words[i]);
    Log::log(DEBUG_NXPSerial, "Device serial number: %08X %08X %08X %08X\n", deviceID_[0],
             deviceID_[1], deviceID_[2], deviceID_[3]);
    return aErrNone;
}

aErr NXPSerialClass::GetBootLoaderVersion(uint8_t& major, uint8_t& minor) {
    major = minor = 0;
    uint64_t values[2] = {};
    aErr e = readValueLines("K\r\n", values, 2);
    if (e != aErrNone)
        return e;
    // The version numbers are cut to their low 8 bits.
    major = static_cast<uint8_t>(values[0]);
    minor = static_cast<uint8_t>(values[1]);
    Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", major, minor);
    return aErrNone;
}

aErr NXPSerialClass::GetPartNumber(uint64_t& partNumber) {
    partNumber = 0;
    uint64_t value = 0;
    aErr e = readValueLines("J\r\n", &value, 1);
    if (e != aErrNone)
        return e;
    partNumber = value;
    Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n",
             static_cast<long long>(partNumber));
    return aErrNone;
}

aErr NXPSerialClass::SetEcho(bool on) {
    Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
    // This command's own echo handling still uses the old echo_ value, because echo_ changes only
    // after the reply.
    aErr e = commandWithReply(on ? "A 1\r\n" : "A 0\r\n");
    // echo_ follows the chip only when the chip accepted the command. On a refusal, the old
    // setting stands.
    if (e == aErrNone)
        echo_ = on;
    return e;
}

aErr NXPSerialClass::SetBaudRate(uint32_t rate) {
    char command[64];
    // The second field is always 1. baud_ and the open stream are not changed here, so Response
    // keeps timing its waits at the connect rate.
    snprintf(command, sizeof command, "B %u %d\r\n", rate, 1);
    return commandWithReply(command);
}

aErr NXPSerialClass::Unlock() {
    char command[32];
    snprintf(command, sizeof command, "U %u\r\n", kUnlockCode);
    return commandWithReply(command);
}

aErr NXPSerialClass::Prepare(uint32_t first, uint32_t last) {
    // A reversed range is refused locally, before anything is sent.
    if (last < first)
        return aErrParam;
    char command[64];
    snprintf(command, sizeof command, "P %u %u\r\n", first, last);
    return commandWithReply(command);
}

aErr NXPSerialClass::Erase(uint32_t first, uint32_t last) {
    if (last < first)
        return aErrParam;
    char command[64];
    snprintf(command, sizeof command, "E %u %u\r\n", first, last);
    return commandWithReply(command);
}

aErr NXPSerialClass::CopyToFlash(uint32_t flash, uint32_t ram, uint32_t count) {
    // The flash address must be a multiple of 256, and count must be one of the sizes in
    // kCopySizes. Anything else is refused without talking to the chip.
    if (flash % 256 != 0 ||
        std::find(std::begin(kCopySizes), std::end(kCopySizes), count) == std::end(kCopySizes))
        return aErrParam;
    char command[64];
    snprintf(command, sizeof command, "C %u %u %u\r\n", flash, ram, count);
    return commandWithReply(command);
}

aErr NXPSerialClass::ExecuteFrom(uint32_t address) {
    char command[64];
    snprintf(command, sizeof command, "G %u T\r\n", address);
    // Only the write status is returned. No return-code line is read after this command.
    return SendCommand(command, 0);
}

aErr NXPSerialClass::Write(uint32_t ramAddress, uint32_t count, const uint8_t* data) {
    // Takes a non-zero length that is a multiple of 4. data must hold count bytes, which are
    // uploaded to RAM at ramAddress.
    if (count == 0 || count % 4 != 0 || data == nullptr)
        return aErrParam;
    if (stream_ == nullptr)
        return aErrNotReady;
    char command[64];
    snprintf(command, sizeof command, "W %u %u\r\n", ramAddress, count);
    aErr e = SendCommand(command, 0);
    if (e != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Write() Error Sending command [%s] [%s]\n",
                 sBare(command).c_str(), aError_GetErrorText(e));
        return e;
    }
    // The uuencoded data starts only after the chip has accepted the W command with code 0.
    e = checkReply(command, true);
    if (e != aErrNone)
        return e;

    // position is how far data has been sent, acknowledged is how far the chip has confirmed, and
    // lines counts the lines since the last checksum.
    uint32_t position = 0, acknowledged = 0, lines = 0;
    // One retry budget covers the whole transfer. An OK does not restore it.
    int retries = MAX_READ_RETRY;
    aErr result = aErrNone;
    while (position < count && result == aErrNone) {
        // The last line may be shorter than MAX_BYTES_PER_LINE; uuencode writes its real length as
        // the first character.
        uint32_t n = std::min(MAX_BYTES_PER_LINE, count - position);
        char line[64];
        uuencode(data + position, n, line);
        // Each data line and its CR LF go out as two writes, each with its own echo read when
        // echo_ is set.
        result = Send(line, echo_);
        if (result == aErrNone)
            result = Send("\r\n", echo_);
        if (result != aErrNone)
            break;
        position += n;
        ++lines;
        // A checksum follows every LINES_PER_CHECKSUM lines, and also after the final line even if
        // fewer were sent.
        if (lines < LINES_PER_CHECKSUM && position < count)
            continue;

        // The checksum covers only the bytes since the last acknowledged point. After a rewind,
        // those same bytes are summed again.
        uint32_t checksum = sum(data + acknowledged, position - acknowledged);
        Log::log(DEBUG_NXPSerial_SR, "Write() Checksum: %08X (%d)\n", checksum,
                 static_cast<int>(checksum));
        char text[16];
        snprintf(text, sizeof text, "%u\r\n", checksum);
        result = Send(text, echo_);
        if (result != aErrNone)
            break;
        char reply[kReplySize];
        size_t got = 0;
        auto start = std::chrono::steady_clock::now();
        // Uses the longer kChecksumTries budget. reply is zero-terminated by GetLine even if the
        // read fails, so the comparisons below are well defined.
        aErr read = GetLine(reply, sizeof reply, got, kChecksumTries);
        long long waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
        Log::log(DEBUG_NXPSerial_SR, "Write() waited for checksum %d ms\n",
                 static_cast<int>(waited + 1));
        // The text is compared before the read status, so an OK that arrived is accepted even if
        // the read ended in an error.
        if (strcmp(reply, "OK\r\n") == 0) {
            acknowledged = position;
            Log::log(DEBUG_NXPSerial_SR, "Write() valid transfer of %d of %d (%.0f%%) bytes\n",
                     static_cast<int>(position), static_cast<int>(count),
                     sPercent(position, count));
        } else if (strcmp(reply, "RESEND\r\n") == 0) {
            // With MAX_READ_RETRY at N, the Nth RESEND ends the transfer with aErrTimeout.
            if (--retries == 0) {
                result = aErrTimeout;
                Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
            } else {
                // Sending resumes from the last acknowledged byte, so every line since then is
                // encoded and sent again.
                position = acknowledged;
            }
        } else if (read != aErrNone) {
            // Neither OK nor RESEND arrived and the read failed, so the read's error is returned.
            result = read;
            Log::log(DEBUG_NXPSerial, "Write() no answer to checksum [%s] [%s]\n", reply,
                     aError_GetErrorText(read));
        } else {
            result = aErrIO;
            Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", reply);
        }
        // The line counter restarts after every checksum, whatever the answer was.
        lines = 0;
    }
    return result;
}

aErr NXPSerialClass::Read(uint32_t address, uint32_t count, uint8_t* destination) {
    // Takes a non-zero length that is a multiple of 4. destination must hold count bytes, which
    // are read from the chip at address.
    if (count == 0 || count % 4 != 0 || destination == nullptr)
        return aErrParam;
    char command[64];
    snprintf(command, sizeof command, "R %u %u\r\n", address, count);
    aErr e = commandWithReply(command);
    if (e != aErrNone)
        return e;

    // good is the length already confirmed by a matching checksum, and the point a mismatch
    // rewinds to.
    uint32_t position = 0, good = 0, lines = 0;
    int retries = MAX_READ_RETRY;
    while (position < count) {
        char line[128];
        size_t got = 0;
        // Each uuencoded line and each checksum line must arrive within kReplyTries, or the read
        // fails with that error.
        e = GetLine(line, sizeof line, got, kReplyTries);
        if (e != aErrNone) {
            Log::log(DEBUG_NXPSerial, "Read() missing data line [%s]\n", aError_GetErrorText(e));
            return e;
        }
        // Cuts the CR LF so uudecode sees only the encoded characters.
        line[strcspn(line, "\r\n")] = '\0';
        // uudecode returns 0 when the line claims more bytes than remain, so position does not
        // move for such a line.
        position += static_cast<uint32_t>(uudecode(line, destination + position, count - position));
        ++lines;
        // Reading in blocks of LINES_PER_CHECKSUM lines mirrors Write; the last block may be
        // shorter.
        if (lines < LINES_PER_CHECKSUM && position < count)
            continue;

        // The line after a block is the chip's checksum, in decimal.
        e = GetLine(line, sizeof line, got, kReplyTries);
        if (e != aErrNone) {
            Log::log(DEBUG_NXPSerial, "Read() missing checksum [%s]\n", aError_GetErrorText(e));
            return e;
        }
        uint64_t value = 0;
        // The checksum must be exactly a decimal number with CR LF, and must equal the byte sum
        // since good.
        bool match = ParseNumberLine(line, 10, value) && position <= count &&
                     value == sum(destination + good, position - good);
        if (match) {
            (void)Send("OK\r\n", false);
            // Only an echoing chip sends the OK back; without echo the next block follows at
            // once, and reading an echo would eat its first bytes.
            if (echo_) {
                char echo[8];
                size_t echoed = 0;
                (void)Response(echo, sizeof echo, echoed, "OK\r\n", position < count ? 3 : 4);
            }
            // The confirmed point moves only after an OK was sent.
            good = position;
            Log::log(DEBUG_NXPSerial, "valid receipt of %d of %d (%.0f%%) bytes\n",
                     static_cast<int>(position), static_cast<int>(count),
                     sPercent(position, count));
        } else {
            // Every mismatch uses up the same budget, and this ends the read with aErrTimeout.
            if (--retries == 0) {
                Log::log(DEBUG_NXPSerial, "Read() exceeded retries\n");
                return aErrTimeout;
            }
            // The RESEND is echo-checked when echo_ is set, so its echo cannot be mistaken for
            // data.
            e = Send("RESEND\r\n", echo_);
            if (e != aErrNone)
                return e;
            // Discards the block: its bytes are decoded over again when the chip resends them.
            position = good;
        }
        lines = 0;
    }
    return aErrNone;
}

// ---- Programming an image ----------------------------------------------------------------------

aErr NXPSerialClass::ProgramFlash(uint32_t address, const uint8_t* payload, size_t size,
                                  const std::function<void(size_t, size_t)>& progress) {
    // The address must be 256-aligned and below kFlashEnd, and address + size must not pass
    // kFlashEnd. The check is written as size > kFlashEnd - address so the sum cannot overflow.
    if ((payload == nullptr && size > 0) || address % 256 != 0 || address >= kFlashEnd ||
        size > kFlashEnd - address) {
        Log::log(DEBUG_Updater, "\t Cannot program %d bytes at address 0x%08X\n",
                 static_cast<int>(size), address);
        return aErrParam;
    }
    if (stream_ == nullptr)
        return aErrNotReady;
    // The padding buffer is used only when the copy length differs from the chunk, which can
    // happen only for the last, shorter chunk.
    uint8_t padded[kChunkSize];
    size_t offset = 0;
    while (offset < size) {
        // Every chunk is kChunkSize except possibly the final remainder.
        uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(kChunkSize, size - offset));
        Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n",
                 static_cast<int>(chunk), address);
        // The copy to flash is rounded up to an allowed length, so the RAM buffer must hold the
        // erased-flash value (0xFF) past a short chunk: programming 0xFF changes nothing, where
        // whatever the buffer held before would be programmed into the flash after the payload,
        // and into a later block that starts there.
        uint32_t copyLength = CopyLength(chunk);
        // The RAM upload has the same length as the flash copy, so CopyToFlash finds every byte it
        // copies in RAM.
        uint32_t ramCount = copyLength;
        const uint8_t* data = payload + offset;
        // An exact-size chunk is sent straight from the payload, without copying.
        if (ramCount != chunk) {
            memcpy(padded, data, chunk);
            memset(padded + chunk, 0xFF, ramCount - chunk);
            data = padded;
        }
        Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", static_cast<int>(ramCount),
                 WRITE_ADDRESS);
        aErr e = Write(WRITE_ADDRESS, ramCount, data);
        if (e != aErrNone) {
            Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
            return e;
        }
        // Every sector the rounded copy reaches must be prepared, not only those the chunk
        // itself covers.
        uint32_t first = SectorFromAddress(address);
        // For example, 0x1000 bytes copied to 0x0F800 end at 0x107FF, so sectors 15 to 16 are
        // prepared.
        uint32_t last = SectorFromAddress(address + copyLength - 1);
        Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n",
                 static_cast<int>(first), static_cast<int>(last));
        e = Prepare(first, last);
        if (e != aErrNone) {
            Log::log(DEBUG_Updater, "\t Prepare failed\n");
            return e;
        }
        Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n",
                 static_cast<int>(copyLength), WRITE_ADDRESS, address);
        e = CopyToFlash(address, WRITE_ADDRESS, copyLength);
        if (e != aErrNone) {
            Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
            return e;
        }
        // The address advances by the payload length, not the rounded copy length.
        address += chunk;
        offset += chunk;
        // progress receives the bytes done so far and the block's total, once per chunk.
        if (progress)
            progress(offset, size);
    }
    return aErrNone;
}

aErr NXPSerialClass::ProgramImage(const std::vector<FirmwareBlock>& blocks,
                                  const ImageObserver& observer, uint64_t* totalBytes) {
    if (totalBytes != nullptr)
        *totalBytes = 0;
    uint64_t total = 0;
    // The count shown to the observer is one less than the number of blocks.
    int shownTotal = static_cast<int>(blocks.size()) - 1;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const FirmwareBlock& block = blocks[i];
        // Each block must hold at least the 4-byte load address. A block without it aborts the
        // whole image with aErrParam.
        if (block.data == nullptr || block.size < 4) {
            Log::log(DEBUG_Updater, "Firmware block %d has no load address (%d bytes)\n",
                     static_cast<int>(i + 1), static_cast<int>(block.size));
            return aErrParam;
        }
        // The load address is stored big-endian in the block's first four bytes.
        uint32_t address = aByteOrder_GetBE32(block.data);
        const uint8_t* payload = block.data + 4;
        size_t size = block.size - 4;
        // A payload of exactly 4 bytes marks the end. Blocks after it are not programmed or
        // checked.
        if (size == 4)
            break; // end marker
        if (observer.blockStarted)
            observer.blockStarted(static_cast<int>(i + 1), shownTotal, address, size);
        Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n",
                 static_cast<int>(size), address);
        // Blocks are programmed in the order given. The first failure stops the image, and
        // totalBytes stays 0.
        aErr e = ProgramFlash(address, payload, size, observer.progress);
        if (e != aErrNone)
            return e;
        if (observer.blockFinished)
            observer.blockFinished();
        // Only payload bytes count toward the total; the 4-byte address headers do not.
        total += size;
    }
    if (totalBytes != nullptr)
        *totalBytes = total;
    return aErrNone;
}

// ---- Helpers -----------------------------------------------------------------------------------

uint32_t NXPSerialClass::CopyLength(uint32_t n) {
    // Relies on kCopySizes being in ascending order, so the first size that fits is the smallest.
    for (uint32_t size : kCopySizes)
        if (size >= n)
            return size;
    // When no allowed size fits, n comes back unchanged, and CopyToFlash will then refuse it.
    Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", static_cast<int>(n));
    return n;
}

// Finds the sector holding address by walking the table. Any address beyond the last real sector
// returns 30.
uint32_t NXPSerialClass::SectorFromAddress(uint32_t address) {
    for (const Sector& s : NXP_LPC17XX_sectors)
        if (s.size > 0 && address >= s.start && address - s.start < s.size)
            return s.number;
    // Writing the comparison as address - s.start < s.size avoids computing start + size.
    return 30;
}

char NXPSerialClass::uuchar(uint32_t v) {
    v &= 0x3F;
    // Zero becomes a backquote instead of a blank, so encoded lines hold no spaces. uudecode's &
    // 0x3F turns the backquote back into 0.
    return v == 0 ? '`' : static_cast<char>(v + 32);
}

// Writes a length character and then four characters for every three input bytes, padding with
// zero bits. line must have room for 1 + 4 * ceil(n / 3) characters plus the zero. The return
// value is the character count without the zero.
size_t NXPSerialClass::uuencode(const uint8_t* data, size_t n, char* line) {
    if (line == nullptr)
        return 0;
    if (data == nullptr)
        n = 0;
    // The length character can carry at most 63, and a line never holds more than
    // MAX_BYTES_PER_LINE bytes.
    n = std::min<size_t>(n, MAX_BYTES_PER_LINE);
    size_t out = 0;
    line[out++] = uuchar(static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; i += 3) {
        uint32_t b0 = data[i];
        uint32_t b1 = i + 1 < n ? data[i + 1] : 0;
        uint32_t b2 = i + 2 < n ? data[i + 2] : 0;
        // For example, one byte 0x41 encodes as "!00``": '!' is length 1, then 0x41 >> 2 = 16
        // gives '0', (0x41 << 4) & 0x3F = 16 gives '0', and the padding gives two backquotes.
        line[out++] = uuchar(b0 >> 2);
        line[out++] = uuchar((b0 << 4) | (b1 >> 4));
        line[out++] = uuchar((b1 << 2) | (b2 >> 6));
        line[out++] = uuchar(b2);
    }
    line[out] = '\0';
    return out;
}

// The reverse of uuencode. It reads the length character, then decodes groups of four characters
// into up to three bytes each, for example "!00``" back into 0x41. It writes nothing and returns 0
// when the line is empty or claims more than room bytes.
size_t NXPSerialClass::uudecode(const char* line, uint8_t* destination, size_t room) {
    if (line == nullptr || destination == nullptr || line[0] == '\0')
        return 0;
    size_t n = static_cast<size_t>((static_cast<uint8_t>(line[0]) - 32) & 0x3F);
    // Returning 0 keeps Read's position in place instead of writing past the destination.
    if (n > room)
        return 0;
    size_t out = 0, i = 1;
    while (out < n) {
        uint32_t v[4];
        for (size_t k = 0; k < 4; ++k) {
            // A line that ends before its claimed length is complete stops decoding and still
            // returns the claimed n.
            if (line[i + k] == '\0') {
                Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
                return n;
            }
            v[k] = (static_cast<uint8_t>(line[i + k]) - 32u) & 0x3F;
        }
        // The inverse of uuencode's shifts: 6 + 2, 4 + 4 and 2 + 6 bits rebuild the three bytes.
        uint8_t bytes[3] = {static_cast<uint8_t>((v[0] << 2) | (v[1] >> 4)),
                            static_cast<uint8_t>((v[1] << 4) | (v[2] >> 2)),
                            static_cast<uint8_t>((v[2] << 6) | v[3])};
        // The final group may carry padding, so writing stops at n bytes.
        for (size_t k = 0; k < 3 && out < n; ++k)
            destination[out++] = bytes[k];
        i += 4;
    }
    return n;
}

uint32_t NXPSerialClass::sum(const uint8_t* data, size_t n) {
    uint32_t total = 0;
    // A plain byte sum that wraps modulo 2^32, matching the chip's checksum lines. Null data sums
    // to 0.
    for (size_t i = 0; data != nullptr && i < n; ++i)
        total += data[i];
    return total;
}
