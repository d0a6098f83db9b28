// LPC17xx ISP client. The boot loader is a line protocol at the far end of a UART, with nothing
// but return codes and echo to say how it is doing, so every read here is bounded and every
// byte that goes out or comes in can be traced into the debug log. The log texts, odd function
// names in them included, are intended: they are the tool's established debug-log lines.
#include "NXPSerial.h"

#include "Log.h"
#include "aByteOrder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Connect takes the first rate at or above the one asked for and hands its index to the stream;
// asking for 100000 gives index 6, so 115200.
constexpr uint32_t kBaudTable[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
constexpr uint32_t kBaudCount = sizeof kBaudTable / sizeof kBaudTable[0];
// Used only when the asked rate is above every entry; asking for 500000 opens at 9600.
constexpr uint32_t kDefaultBaudIndex = 2; // 9600, for a rate above the table
constexpr uint32_t kUnlockCode = 23130;   // fixed by the boot loader
constexpr uint32_t kFlashEnd = NXPSerialClass::kFlashSize;
constexpr uint32_t kPollMs = 20; // longest wait before the cancel question is asked again
constexpr uint8_t kXoff = 0x13;  // DC3: the loader cannot take more
constexpr uint8_t kXon = 0x11;   // DC1: it can again
constexpr char kEscape = '\x1b';
// Size of the buffers that one reply line is read into.
constexpr size_t kReplySize = 1024;
constexpr unsigned kCompareError = 10; // the loader's COMPARE_ERROR
constexpr size_t kValueLineSize = 33;  // 32 characters and the zero

// Lets traces skip building their hex and text strings when the package is not being logged.
bool tracing(unsigned package) { return (Log::package_bitmask & package) != 0; }

// "XX XX ..." and the characters, for the byte traces. Line ends are shown as \r and \n when
// escapeLineEnds, as blanks otherwise (like every other unprintable byte).
std::string hexOf(const uint8_t* bytes, size_t n) {
    // Each byte becomes two uppercase hex digits with a blank before every byte after the first;
    // part holds a blank, two digits and the zero.
    std::string out;
    char part[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(part, sizeof part, i == 0 ? "%02X" : " %02X", bytes[i]);
        out += part;
    }
    return out;
}

std::string printableOf(const uint8_t* bytes, size_t n, bool escapeLineEnds) {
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

// The single-byte form of printableOf, used for the mismatch message in Response.
char shown(uint8_t b) { return (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : ' '; }

// The command without its CR LF, for messages.
std::string bare(const char* command) {
    // Strips the line end from the back only; "U 123\r\n" becomes "U 123".
    std::string text = command;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    return text;
}

// An empty total counts as complete, so the progress logs never divide by zero.
double percent(uint32_t done, uint32_t total) { return total == 0 ? 100.0 : 100.0 * done / total; }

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

// Sectors 0 to 15 are 4 KiB each, up to 0x10000; sectors 16 to 29 are 32 KiB each, up to 0x80000.
// The last entry has size 0, so SectorFromAddress never matches it.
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

// The line time of n bytes at 9000/baud ms each, plus two bytes more and 1 ms; 16 bytes at 9600
// give (144000 + 18000) / 9600 = 16, plus 1, so 17 ms. The 64-bit product cannot overflow, and
// baud 0 gives 1.
uint32_t WAIT_TIME_MS(uint32_t n, uint32_t baud) {
    if (baud == 0)
        return 1;
    return static_cast<uint32_t>((uint64_t{n} * 9000 + 18000) / baud + 1);
}

NXPSerialClass::NXPSerialClass() = default;

// Disconnect closes the stream, so dropping the object releases the port.
NXPSerialClass::~NXPSerialClass() { (void)Disconnect(); }

// ---- Connection --------------------------------------------------------------------------------

aErr NXPSerialClass::Connect(const char* port, uint32_t baud) {
    (void)Disconnect();
    if (port == nullptr)
        return aErrParam;
    // Stays at the default when no table rate reaches the asked one.
    uint32_t index = kDefaultBaudIndex;
    for (uint32_t i = 0; i < kBaudCount; ++i) {
        if (kBaudTable[i] >= baud) {
            index = i;
            break;
        }
    }
    // The wait times later follow the table rate that was opened, not the rate asked for.
    _baud = kBaudTable[index];
    Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", port,
             static_cast<int>(index), static_cast<int>(_baud));
    aErr e = aStream_CreateSerial(port, index, false, 0, 0, &_stream);
    if (e != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", port,
                 aError_GetErrorText(e));
        return e;
    }
    // Kept for messages; snprintf cuts a long name to the buffer and always ends it with a zero.
    snprintf(_portName, sizeof _portName, "%s", port);
    return aErrNone;
}

// Also clears the buffered input, the flow state and the last refusal, so nothing from this link
// leaks into the next Connect.
aErr NXPSerialClass::Disconnect() {
    if (_stream != nullptr)
        (void)aStream_Destroy(&_stream);
    _pending.clear();
    _held = false;
    _refusal = 0;
    return aErrNone;
}

// ---- Line level --------------------------------------------------------------------------------

NXPSerialClass::Deadline NXPSerialClass::_deadlineIn(uint32_t ms) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

uint32_t NXPSerialClass::_lineMs(size_t bytes) const {
    return kReplyMs + WAIT_TIME_MS(static_cast<uint32_t>(bytes), _baud);
}

// Moves what the port has into the pending input, taking DC3 and DC1 out as they come. With
// `wait`, first waits (until the deadline, in slices that let the cancel question be asked)
// for something to arrive. aErrNotReady when nothing came; the port's error when it failed.
aErr NXPSerialClass::_takeInput(bool wait, Deadline deadline) {
    if (_stream == nullptr)
        return aErrNotReady;
    // Every pass asks about cancelling before it reads, so a request is seen within one poll
    // slice.
    for (;;) {
        if (_stopAsked())
            return aErrCancel;
        uint8_t bytes[256];
        size_t got = 0;
        aErr e = aStream_ReadSome(_stream, bytes, sizeof bytes, &got);
        if (e == aErrNone) {
            for (size_t i = 0; i < got; ++i) {
                // Flow bytes never reach _pending, so replies and echoes never contain them;
                // within one read the last of them decides _held.
                if (bytes[i] == kXoff || bytes[i] == kXon) {
                    _held = bytes[i] == kXoff;
                    Log::log(DEBUG_NXPSerial_E, _held ? "Line stopped by the boot loader (DC3)\n"
                                                      : "Line free again (DC1)\n");
                } else {
                    _pending.push_back(bytes[i]);
                }
            }
            // Returns after one read even when it held only flow bytes and _pending stayed empty;
            // _readByte calls again.
            return aErrNone;
        }
        if (e != aErrNotReady)
            return e;
        // The milliseconds left before the deadline; at or below zero the wait ends.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (!wait || left <= 0)
            return aErrNotReady;
        (void)aStream_WaitReadable(_stream,
                                   static_cast<uint32_t>(std::min<long long>(left + 1, kPollMs)));
    }
}

// One byte before the deadline. Skipped bytes are the caller's business: they spend the same
// time as silence, so no run of them keeps a read going.
aErr NXPSerialClass::_readByte(uint8_t& byte, Deadline deadline) {
    // Repeats because one _takeInput can add nothing but flow bytes.
    while (_pending.empty()) {
        aErr e = _takeInput(true, deadline);
        if (e != aErrNone)
            return e;
    }
    byte = _pending.front();
    _pending.pop_front();
    return aErrNone;
}

// Writes once the loader lets us: a DC3 that arrived since the last read (or is waiting in the
// input) holds the bytes back until its DC1. Every write ends what the chip refused before it.
aErr NXPSerialClass::_writeBytes(const uint8_t* bytes, size_t n) {
    if (_stream == nullptr)
        return aErrNotReady;
    // Cleared even when the write then fails, so _refusal only ever describes the reply to the
    // most recent command.
    _refusal = 0;
    // A read without waiting, to see a DC3 that arrived since the last read; the default deadline
    // is not used when wait is false.
    aErr e = _takeInput(false, Deadline());
    if (e != aErrNone && e != aErrNotReady)
        return e;
    if (_held) {
        // DC1 must arrive within kHoldMs; input other than flow bytes read meanwhile goes on to
        // _pending.
        const Deadline deadline = _deadlineIn(kHoldMs);
        while (_held) {
            e = _takeInput(true, deadline);
            if (e == aErrNotReady && std::chrono::steady_clock::now() >= deadline) {
                Log::log(DEBUG_NXPSerial, "The boot loader held the line (DC3) for %d ms\n",
                         static_cast<int>(kHoldMs));
                return aErrTimeout;
            }
            if (e != aErrNone && e != aErrNotReady)
                return e;
        }
    }
    // The whole run goes out in one call once the line is free.
    return aStream_Write(_stream, bytes, n);
}

void NXPSerialClass::_trace(const char* prefix, const uint8_t* bytes, size_t n,
                            bool escapeLineEnds) {
    if (!tracing(DEBUG_NXPSerial_SR))
        return;
    Log::log(DEBUG_NXPSerial_SR, "%s[%s] [%s]\n", prefix, hexOf(bytes, n).c_str(),
             printableOf(bytes, n, escapeLineEnds).c_str());
}

// Null text is a parameter error before the port state is looked at.
aErr NXPSerialClass::_sendable(const char* text) const {
    if (text == nullptr)
        return aErrParam;
    return _stream == nullptr ? aErrNotReady : aErrNone;
}

// The first step of Send and SendCommand: the text traced and written; a failed write logged.
aErr NXPSerialClass::_putText(const char* text, bool escapeLineEnds) {
    // The text is written without its terminating zero.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
    const size_t n = strlen(text);
    _trace("Sending:", bytes, n, escapeLineEnds);
    aErr e = _writeBytes(bytes, n);
    if (e != aErrNone)
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(e));
    return e;
}

aErr NXPSerialClass::Send(const char* text, bool readEcho) {
    aErr e = _sendable(text);
    if (e == aErrNone)
        e = _putText(text, true);
    // A failed or refused write leaves n at 0, so no echo is awaited.
    const size_t n = e == aErrNone ? strlen(text) : 0;
    // The echo of the last character is not awaited, and a one-character text such as "?" gets no
    // echo read; GetEcho's result is dropped, so Send reports only the write.
    if (readEcho && n > 1) {
        size_t echoed = 0;
        (void)GetEcho(text, n - 1, echoed);
    }
    return e;
}

// Whatever arrives while the loader works stays in the input for the reads after.
aErr NXPSerialClass::_awaitCompletion(uint32_t waitMs) {
    Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n",
             static_cast<int>(waitMs));
    // The full waitMs is always spent unless a read error or a cancel ends it sooner.
    const Deadline deadline = _deadlineIn(waitMs);
    aErr waited = aErrNone;
    while ((waited == aErrNone || waited == aErrNotReady) &&
           std::chrono::steady_clock::now() < deadline)
        waited = _takeInput(true, deadline);
    // Silence is not a failure here; only a port error or a cancel is returned.
    if (waited == aErrNone || waited == aErrNotReady)
        return aErrNone;
    Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(waited));
    return waited;
}

aErr NXPSerialClass::SendCommand(const char* text, uint32_t waitMs) {
    aErr e = _sendable(text);
    if (e != aErrNone)
        return e;
    e = _putText(text, false);
    // A waitMs of 0, which _runCommand always passes, skips the wait.
    if (e == aErrNone && waitMs > 0)
        e = _awaitCompletion(waitMs);
    if (e != aErrNone) {
        // Nothing went out, so there is no echo to wait for.
        Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", bare(text).c_str());
        return e;
    }
    const size_t n = strlen(text);
    // A short echo is only logged; the result stays the write's.
    if (_echo && n > 1) {
        size_t echoed = 0;
        (void)GetEcho(text, n - 1, echoed);
        if (echoed < n - 1)
            Log::log(DEBUG_NXPSerial_E, "Error SendCommand() bad echo [%d!=%d]\n",
                     static_cast<int>(echoed), static_cast<int>(n));
    }
    return e;
}

// A byte that does not match is consumed without advancing count, so the search goes on for the
// expected byte; expected "A 1\r" against input "A x 1\r" still ends with count 4. The whole echo
// shares one deadline of _lineMs(n).
aErr NXPSerialClass::GetEcho(const char* expected, size_t n, size_t& count) {
    count = 0;
    if (expected == nullptr)
        return aErrParam;
    if (tracing(DEBUG_NXPSerial_E)) {
        Log::log(DEBUG_NXPSerial_E, "GetEcho([%s] %d, ...)\n",
                 hexOf(reinterpret_cast<const uint8_t*>(expected), n).c_str(), static_cast<int>(n));
        Log::log(DEBUG_NXPSerial_E, "recv Echo:[");
    }
    aErr last = aErrNone;
    const Deadline deadline = _deadlineIn(_lineMs(n));
    while (count < n) {
        uint8_t b = 0;
        last = _readByte(b, deadline);
        if (last != aErrNone) {
            Log::log(DEBUG_NXPSerial_E, ".");
            break;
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

// Ends at a CR LF pair, at maximum - 1 bytes or at a read error; the buffer always ends with a
// zero, and a partial line is kept even when an error is returned.
aErr NXPSerialClass::GetLine(char* buffer, size_t maximum, size_t& count, uint32_t waitMs) {
    count = 0;
    if (buffer == nullptr || maximum == 0)
        return aErrParam;
    buffer[0] = '\0';
    aErr last = aErrNone;
    const Deadline deadline = _deadlineIn(waitMs);
    bool sawCR = false, term = false;
    // The + 1 keeps room for the terminating zero.
    while (count + 1 < maximum && !term) {
        uint8_t b = 0;
        last = _readByte(b, deadline);
        if (last != aErrNone) {
            Log::log(DEBUG_NXPSerial_E, ".");
            break;
        }
        // Only an LF at the very start is dropped; an LF later without a CR before it does not end
        // the line.
        if (count == 0 && b == '\n') {
            // The tail of the echo of the command line before.
            Log::log(DEBUG_NXPSerial_E, ",");
            continue;
        }
        buffer[count++] = static_cast<char>(b);
        if (b == '\n' && sawCR)
            term = true;
        sawCR = b == '\r';
    }
    buffer[count] = '\0';
    if (tracing(DEBUG_NXPSerial_SR)) {
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(buffer);
        Log::log(DEBUG_NXPSerial_SR, "GetLine() Received: [%s] [%s] %d %s [%s]\n",
                 hexOf(bytes, count).c_str(), printableOf(bytes, count, false).c_str(),
                 static_cast<int>(count), term ? "term" : "non-term", aError_GetErrorText(last));
    }
    return last;
}

// What a reply of known form may start with that is not part of it: the line end of the line
// before, and zero bytes that a UART makes of noise on the line.
bool NXPSerialClass::_skippedInResponse(size_t count, uint8_t b) {
    if (count == 0 && b == '\n') {
        Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\n\n");
        return true;
    }
    if (count == 0 && b == '\r') {
        Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\r\n");
        return true;
    }
    // Zero bytes are dropped while fewer than three bytes have been kept, not only at the start.
    if (count <= 2 && b == 0) {
        Log::log(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
        return true;
    }
    return false;
}

aErr NXPSerialClass::Response(char* buffer, size_t size, size_t& count, const char* expected,
                              size_t expectedLen) {
    count = 0;
    if (buffer == nullptr || size == 0)
        return aErrParam;
    // With an expected text, at most expectedLen bytes are read and no room is kept for a zero;
    // Response never writes one, so callers go by count.
    size_t limit = expected != nullptr ? std::min(expectedLen, size) : size - 1;
    // Waiting for "Synchronized\r\n", 14 bytes at 9600: 144000 / 9600 = 15, plus 1, plus 20, so 36
    // ms, and kReplyMs on top for the deadline.
    uint32_t wait = WAIT_TIME_MS(static_cast<uint32_t>(expectedLen), _baud) + 20;
    Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n",
             static_cast<int>(expectedLen), static_cast<int>(_baud), static_cast<int>(wait));
    const Deadline deadline = _deadlineIn(wait + kReplyMs);
    aErr last = aErrNone;
    bool sawCR = false;
    while (count < limit) {
        uint8_t b = 0;
        last = _readByte(b, deadline);
        if (last != aErrNone) {
            Log::log(DEBUG_NXPSerial_E, ".");
            break;
        }
        if (_skippedInResponse(count, b))
            continue;
        buffer[count] = static_cast<char>(b);
        // A byte that differs from the expected one is logged, then stored and counted like any
        // other.
        if (expected != nullptr && b != static_cast<uint8_t>(expected[count]))
            Log::log(DEBUG_NXPSerial_E,
                     "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != "
                     "%c [%02X]]\n",
                     static_cast<int>(count), b, shown(b),
                     shown(static_cast<uint8_t>(expected[count])),
                     static_cast<uint8_t>(expected[count]));
        ++count;
        // A CR LF ends the reply early, even before expectedLen bytes.
        if (b == '\n' && sawCR)
            break;
        sawCR = b == '\r';
    }
    _trace("Response: ", reinterpret_cast<const uint8_t*>(buffer), count, true);
    return last;
}

// The trailing run of digits after the line end is taken off: "0\r\n" gives 0, "19\r\n" gives 19,
// and "OK\r\n" or a run of more than nine digits gives -1, so the value always fits an int.
int NXPSerialClass::GetErrorIndex(const char* reply) {
    if (reply == nullptr)
        return -1;
    size_t end = strlen(reply);
    while (end > 0 && (reply[end - 1] == '\r' || reply[end - 1] == '\n'))
        --end;
    size_t start = end;
    while (start > 0 && reply[start - 1] >= '0' && reply[start - 1] <= '9')
        --start;
    if (start == end || end - start > 9)
        return -1;
    return static_cast<int>(strtol(std::string(reply + start, end - start).c_str(), nullptr, 10));
}

// The number must be followed by exactly "\r\n"; "123\r\n" gives 123, while "123" or "12x\r\n"
// give false. With base 0 a 0x prefix is read as hex.
bool NXPSerialClass::ParseNumberLine(const char* line, int base, uint64_t& value) {
    value = 0;
    if (line == nullptr)
        return false;
    char* end = nullptr;
    unsigned long long v = strtoull(line, &end, base);
    if (end == line || strcmp(end, "\r\n") != 0)
        return false;
    value = v;
    return true;
}

const char* NXPSerialClass::GetErrorText(const char* reply) {
    if (reply == nullptr)
        return ERROR_TEXT[MAX_ERROR];
    // Reads from the start of the reply; anything outside 0 to MAX_ERROR maps to the "Unknown
    // error" entry.
    long code = strtol(reply, nullptr, 0);
    if (code < 0 || code > MAX_ERROR)
        return ERROR_TEXT[MAX_ERROR];
    return ERROR_TEXT[code];
}

aErr NXPSerialClass::_checkReply(const char* command, bool writeStyle, uint32_t waitMs, int* code) {
    char reply[kReplySize];
    size_t n = 0;
    aErr e = GetLine(reply, sizeof reply, n, waitMs);
    // A reply without digits gives -1, and -1 is what reaches *code.
    int index = GetErrorIndex(reply);
    if (code != nullptr)
        *code = index;
    // Code 0 counts as success even when the read then ran out of time, since the digits had
    // already arrived.
    if (index == 0)
        return aErrNone;
    // A read error is returned as it is, with no code kept.
    if (e != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error no reply to command [%s] [%s]\n", bare(command).c_str(),
                 aError_GetErrorText(e));
        return e;
    }
    if (writeStyle)
        Log::log(DEBUG_NXPSerial_SR, "Write() Error response ==>[%s]\n", GetErrorText(reply));
    else
        Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", GetErrorText(reply));
    // Only a code the loader actually sent is kept in _refusal, and then the result is aErrIO.
    _refusal = index;
    return aErrIO;
}

// The one command/answer run of the client: the command line (its echo read while echo is on),
// then the reply line, judged by _checkReply within replyMs. A W logs its failures as Write()'s.
aErr NXPSerialClass::_runCommand(const char* command, uint32_t replyMs, bool writeStyle,
                                 int* code) {
    // Set first, so a write that fails leaves *code at -1.
    if (code != nullptr)
        *code = -1;
    if (_stream == nullptr)
        return aErrNotReady;
    // No completion wait here; all the reply time goes into the replyMs of _checkReply.
    aErr e = SendCommand(command, 0);
    if (e != aErrNone) {
        Log::log(DEBUG_NXPSerial,
                 writeStyle ? "Write() Error Sending command [%s] [%s]\n"
                            : "Error Sending command [%s] [%s]\n",
                 bare(command).c_str(), aError_GetErrorText(e));
        return e;
    }
    return _checkReply(command, writeStyle, replyMs, code);
}

// Waits waitMs for the loader's work besides the line time of the answer.
aErr NXPSerialClass::_commandWithReply(const char* command, uint32_t waitMs, int* code) {
    // The line time of 16 bytes is added for the answer itself.
    return _runCommand(command, waitMs + WAIT_TIME_MS(16, _baud), false, code);
}

// A command whose return code is followed by lines that each hold one number.
aErr NXPSerialClass::_readValueLines(const char* command, uint64_t* values, size_t n) {
    aErr e = _commandWithReply(command);
    if (e != aErrNone)
        return e;
    for (size_t i = 0; i < n; ++i) {
        // Room for 32 characters of one number line and its zero.
        char line[kValueLineSize];
        size_t count = 0;
        e = GetLine(line, sizeof line, count, _lineMs(sizeof line));
        if (e != aErrNone) {
            Log::log(DEBUG_NXPSerial, "Error missing answer line %d to [%s] [%s]\n",
                     static_cast<int>(i), bare(command).c_str(), aError_GetErrorText(e));
            return e;
        }
        uint64_t v = 0;
        // Base 0, so decimal, or hex with a 0x prefix, are both accepted.
        if (!ParseNumberLine(line, 0, v)) {
            Log::log(DEBUG_NXPSerial, "Error answer line %d to [%s] is not a number [%s]\n",
                     static_cast<int>(i), bare(command).c_str(), line);
            return aErrParse;
        }
        values[i] = v;
    }
    return aErrNone;
}

// ---- Commands ----------------------------------------------------------------------------------

// One line of the handshake that the loader echoes and then confirms: the line, its echo (the
// first echoLength bytes), and the confirmation read into `reply`, whose read's result it returns.
aErr NXPSerialClass::_handshakeLine(const char* line, size_t echoLength, char* reply, size_t size,
                                    size_t& count) {
    (void)Send(line, false);
    (void)Response(reply, size, count, line, echoLength);
    // The first Response takes the echo, with its result ignored; the second overwrites reply and
    // count with the confirmation, and only its result is returned.
    return Response(reply, size, count, "OK\r\n", 4);
}

// The autobaud handshake proper, for a loader that has just been reset.
aErr NXPSerialClass::_handshake() {
    char reply[64];
    size_t count = 0;
    const char* synchronized = "Synchronized\r\n";

    (void)Send("?", false);
    // 14 is the length of "Synchronized\r\n".
    aErr e = Response(reply, sizeof reply, count, synchronized, 14);
    const std::string got = printableOf(reinterpret_cast<const uint8_t*>(reply), count, true);
    if (e != aErrNone) {
        Log::log(DEBUG_NXPSerial,
                 "Did not receive correct response to opening sync command: [%s]. Response: "
                 "[%s]\n",
                 aError_GetErrorText(e), got.c_str());
        return e;
    }
    // A wrong answer of full length is only logged; whether the handshake goes on depends on the
    // OK that follows.
    if (std::string(reply, count).compare(0, 14, synchronized) != 0)
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", got.c_str());

    (void)_handshakeLine(synchronized, 13, reply, sizeof reply, count);
    // Only the first two bytes are looked at, so "OK" with any line end counts.
    const bool confirmed = count >= 2 && strncmp(reply, "OK", 2) == 0;
    if (!confirmed)
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n",
                 printableOf(reinterpret_cast<const uint8_t*>(reply), count, true).c_str(),
                 "OK\\r\\n");

    char crystal[32];
    // CRYSTAL_DEFAULT times 1000, rounded to the nearest integer, sent as a decimal line.
    snprintf(crystal, sizeof crystal, "%d\r\n", static_cast<int>(CRYSTAL_DEFAULT * 1000 + 0.5));
    // The echo is every byte of the line except its final LF.
    e = _handshakeLine(crystal, strlen(crystal) - 1, reply, sizeof reply, count);
    if (e == aErrCancel)
        return e;
    // A cancel goes through as it is; otherwise a missing OK after the Synchronized line makes the
    // handshake aErrIO even when the crystal line was confirmed.
    return confirmed ? e : aErrIO;
}

// At most two rounds, each a handshake and then a probe for a loader that is already synchronised.
// When both rounds fail, the first round's handshake error is returned.
aErr NXPSerialClass::Sync() {
    _wasSynchronised = false;
    if (_stream == nullptr)
        return aErrNotReady;
    aErr first = aErrNone;
    for (int round = 0; round < 2; ++round) {
        aErr e = _handshake();
        if (e == aErrNone || e == aErrCancel)
            return e;
        if (round == 0)
            first = e;
        Log::log(DEBUG_NXPSerial, "No autobaud answer: is the boot loader synchronised already?\n");
        e = Resume();
        if (e == aErrNone) {
            // Set only on this path, so a fresh handshake always leaves it false.
            _wasSynchronised = true;
            return e;
        }
        if (e == aErrCancel)
            return e;
    }
    return first;
}

aErr NXPSerialClass::Resume() {
    if (_stream == nullptr)
        return aErrNotReady;
    // ESC and the command go without their echo: the loader's echo state is what is unknown.
    const char probe[] = {kEscape, 'A', ' ', '1', '\r', '\n', '\0'};
    // The probe is ESC then "A 1\r\n", which also turns echo on.
    _trace("Sending:", reinterpret_cast<const uint8_t*>(probe), strlen(probe), true);
    aErr e = _writeBytes(reinterpret_cast<const uint8_t*>(probe), strlen(probe));
    if (e != aErrNone)
        return e;
    // An echoing loader sends the command back first (perhaps with the ESC); then the code.
    for (int line = 0; line < 2; ++line) {
        char reply[64];
        size_t n = 0;
        // The wait is the line time of 10 bytes: the 7 of the probe array and 3 more.
        e = GetLine(reply, sizeof reply, n, _lineMs(sizeof probe + 3));
        if (e != aErrNone)
            return e;
        const char* text = reply;
        // Leading ESC bytes are skipped before the echo is compared.
        while (*text == kEscape)
            ++text;
        // Only the first line may be the echo; a second line that repeats it fails to parse below.
        if (line == 0 && strcmp(text, probe + 1) == 0)
            continue;
        uint64_t code = 0;
        // Parses reply itself, ESC bytes included, and wants code 0 followed by "\r\n".
        if (!ParseNumberLine(reply, 10, code) || code != 0) {
            Log::log(DEBUG_NXPSerial, "Not a synchronised boot loader: [%s]\n",
                     printableOf(reinterpret_cast<const uint8_t*>(reply), n, true).c_str());
            return aErrIO;
        }
        // The probe's "A 1" switched echo on, so every later command reads its echo.
        _echo = true;
        Log::log(DEBUG_NXPSerial, "The boot loader was synchronised already\n");
        return aErrNone;
    }
    return aErrIO;
}

aErr NXPSerialClass::GetDeviceID() {
    _deviceID = {};
    uint64_t words[4] = {};
    // N answers with four number lines, each kept as a 32-bit word.
    aErr e = _readValueLines("N\r\n", words, 4);
    if (e != aErrNone)
        return e;
    for (size_t i = 0; i < 4; ++i)
        _deviceID[i] = static_cast<uint32_t>(words[i]);
    Log::log(DEBUG_NXPSerial, "Device serial number: %08X %08X %08X %08X\n", _deviceID[0],
             _deviceID[1], _deviceID[2], _deviceID[3]);
    return aErrNone;
}

aErr NXPSerialClass::GetBootLoaderVersion(uint8_t& major, uint8_t& minor) {
    major = minor = 0;
    uint64_t values[2] = {};
    // K answers with two lines, major then minor, each cut to 8 bits.
    aErr e = _readValueLines("K\r\n", values, 2);
    if (e != aErrNone)
        return e;
    major = static_cast<uint8_t>(values[0]);
    minor = static_cast<uint8_t>(values[1]);
    Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", major, minor);
    return aErrNone;
}

aErr NXPSerialClass::GetPartNumber(uint64_t& partNumber) {
    partNumber = 0;
    uint64_t value = 0;
    aErr e = _readValueLines("J\r\n", &value, 1);
    if (e != aErrNone)
        return e;
    partNumber = value;
    Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n",
             static_cast<long long>(partNumber));
    return aErrNone;
}

aErr NXPSerialClass::SetEcho(bool on) {
    Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
    aErr e = _commandWithReply(on ? "A 1\r\n" : "A 0\r\n");
    // _echo changes only when the loader accepted the command, so later echo reads follow the
    // loader's real state.
    if (e == aErrNone)
        _echo = on;
    return e;
}

aErr NXPSerialClass::SetBaudRate(uint32_t rate) {
    char command[64];
    // The second argument is always 1; _baud is left as it is, so wait times still follow the rate
    // opened by Connect.
    snprintf(command, sizeof command, "B %u %d\r\n", rate, 1);
    return _commandWithReply(command);
}

aErr NXPSerialClass::Unlock() {
    char command[32];
    snprintf(command, sizeof command, "U %u\r\n", kUnlockCode);
    return _commandWithReply(command);
}

aErr NXPSerialClass::Prepare(uint32_t first, uint32_t last) {
    // Sector numbers are inclusive, so Prepare(16, 16) prepares one sector.
    if (last < first)
        return aErrParam;
    char command[64];
    snprintf(command, sizeof command, "P %u %u\r\n", first, last);
    return _commandWithReply(command);
}

aErr NXPSerialClass::Erase(uint32_t first, uint32_t last) {
    if (last < first)
        return aErrParam;
    char command[64];
    snprintf(command, sizeof command, "E %u %u\r\n", first, last);
    // The wait grows with the number of sectors: 16 to 17 is two of them, so kReplyMs + 2 *
    // kEraseMsPerSector, before the reply line time is added.
    return _commandWithReply(command, kReplyMs + (last - first + 1) * kEraseMsPerSector);
}

aErr NXPSerialClass::CopyToFlash(uint32_t flash, uint32_t ram, uint32_t count) {
    // The flash address must be 256-aligned and count one of kCopySizes; a count of 4096 then
    // waits 16 * kCopyMsPer256 on top of kReplyMs.
    if (flash % 256 != 0 ||
        std::find(std::begin(kCopySizes), std::end(kCopySizes), count) == std::end(kCopySizes))
        return aErrParam;
    char command[64];
    snprintf(command, sizeof command, "C %u %u %u\r\n", flash, ram, count);
    return _commandWithReply(command, kReplyMs + count / 256 * kCopyMsPer256);
}

aErr NXPSerialClass::Compare(uint32_t first, uint32_t second, uint32_t count, uint32_t* offset) {
    if (offset != nullptr)
        *offset = 0;
    // Count must be nonzero and a multiple of 4, and both addresses word-aligned.
    if (count == 0 || count % 4 != 0 || first % 4 != 0 || second % 4 != 0)
        return aErrParam;
    char command[64];
    snprintf(command, sizeof command, "M %u %u %u\r\n", first, second, count);
    int code = -1;
    aErr e = _commandWithReply(command, kReplyMs, &code);
    // Any code but COMPARE_ERROR returns what _checkReply made of it, so 0 gives aErrNone.
    if (code != static_cast<int>(kCompareError))
        return e;
    // The loader names the offset of the first difference on the next line.
    char line[kValueLineSize];
    size_t n = 0;
    uint64_t at = 0;
    if (GetLine(line, sizeof line, n, _lineMs(sizeof line)) == aErrNone &&
        ParseNumberLine(line, 10, at) && offset != nullptr)
        *offset = static_cast<uint32_t>(at);
    // A difference is always aErrMedia; when the offset line is missing or not a number, *offset
    // stays 0.
    return aErrMedia;
}

aErr NXPSerialClass::ExecuteFrom(uint32_t address) {
    char command[64];
    snprintf(command, sizeof command, "G %u T\r\n", address);
    // Only the command line and, with echo on, its echo are handled; no return code is read.
    return SendCommand(command, 0);
}

aErr NXPSerialClass::Write(uint32_t ramAddress, uint32_t count, const uint8_t* data) {
    if (count == 0 || count % 4 != 0 || data == nullptr)
        return aErrParam;
    char command[64];
    snprintf(command, sizeof command, "W %u %u\r\n", ramAddress, count);
    // The return code is awaited for the line time of 4 bytes; a refusal is logged in Write()'s
    // style.
    aErr e = _runCommand(command, _lineMs(4), true);
    if (e != aErrNone)
        return e;
    return _writeLines(data, count);
}

aErr NXPSerialClass::_writeLines(const uint8_t* data, uint32_t count) {
    // position is where the next line starts; acknowledged is the end of the bytes whose checksum
    // the loader accepted, and a RESEND rewinds to it.
    uint32_t position = 0, acknowledged = 0, lines = 0;
    // One pool of retries for the whole write, not one per block.
    int retries = MAX_READ_RETRY;
    aErr result = aErrNone;
    while (position < count && result == aErrNone) {
        uint32_t n = std::min(MAX_BYTES_PER_LINE, count - position);
        char line[64];
        uuencode(data + position, n, line);
        // The line and its CR LF go as two sends, each reading its echo when echo is on.
        result = Send(line, _echo);
        if (result == aErrNone)
            result = Send("\r\n", _echo);
        if (result != aErrNone)
            break;
        position += n;
        ++lines;
        // A checksum follows every LINES_PER_CHECKSUM lines and after the last line.
        if (lines < LINES_PER_CHECKSUM && position < count)
            continue;

        bool resend = false;
        result = _exchangeWriteChecksum(data + acknowledged, position - acknowledged, &resend);
        if (result == aErrNone && !resend) {
            acknowledged = position;
            Log::log(DEBUG_NXPSerial_SR, "Write() valid transfer of %d of %d (%.0f%%) bytes\n",
                     static_cast<int>(position), static_cast<int>(count), percent(position, count));
        } else if (result == aErrNone) {
            // When the retries run out the loop ends with aErrTimeout; until then the block is
            // sent again from acknowledged.
            if (--retries == 0) {
                result = aErrTimeout;
                Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
            } else {
                position = acknowledged;
            }
        }
        // Reset after every checksum, whether it was accepted or not, so the next block counts its
        // lines from zero.
        lines = 0;
    }
    return result;
}

aErr NXPSerialClass::_exchangeWriteChecksum(const uint8_t* block, uint32_t size, bool* resend) {
    *resend = false;
    // The byte sum of the whole block since the last acceptance, sent as a decimal line.
    const uint32_t checksum = sum(block, size);
    Log::log(DEBUG_NXPSerial_SR, "Write() Checksum: %08X (%d)\n", checksum,
             static_cast<int>(checksum));
    char text[16];
    snprintf(text, sizeof text, "%u\r\n", checksum);
    aErr e = Send(text, _echo);
    if (e != aErrNone)
        return e;
    char reply[kReplySize];
    size_t got = 0;
    auto start = std::chrono::steady_clock::now();
    aErr read = GetLine(reply, sizeof reply, got, kChecksumMs);
    long long waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
    Log::log(DEBUG_NXPSerial_SR, "Write() waited for checksum %d ms\n",
             static_cast<int>(waited + 1));
    // Whole-line matches: "OK\r\n" accepts the block and "RESEND\r\n" asks for it again, and both
    // count as success here.
    if (strcmp(reply, "OK\r\n") == 0)
        return aErrNone;
    if (strcmp(reply, "RESEND\r\n") == 0) {
        *resend = true;
        return aErrNone;
    }
    // Neither answer: a read error is returned first, any other line becomes aErrIO.
    if (read != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Write() no answer to checksum [%s] [%s]\n", reply,
                 aError_GetErrorText(read));
        return read;
    }
    Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", reply);
    return aErrIO;
}

aErr NXPSerialClass::Read(uint32_t address, uint32_t count, uint8_t* destination) {
    if (count == 0 || count % 4 != 0 || destination == nullptr)
        return aErrParam;
    char command[64];
    snprintf(command, sizeof command, "R %u %u\r\n", address, count);
    aErr e = _commandWithReply(command);
    if (e != aErrNone)
        return e;

    // good is the end of the data whose checksum matched; a mismatch rewinds position to it and
    // the loader sends that block again.
    uint32_t position = 0, good = 0, lines = 0;
    int retries = MAX_READ_RETRY;
    while (position < count) {
        char line[128];
        size_t got = 0;
        e = GetLine(line, sizeof line, got, _lineMs(sizeof line));
        if (e != aErrNone) {
            Log::log(DEBUG_NXPSerial, "Read() missing data line [%s]\n", aError_GetErrorText(e));
            return e;
        }
        // The line end is cut off before decoding.
        line[strcspn(line, "\r\n")] = '\0';
        // uudecode returns the length the line declares, or 0 when that would pass the end of
        // destination.
        position += static_cast<uint32_t>(uudecode(line, destination + position, count - position));
        ++lines;
        if (lines < LINES_PER_CHECKSUM && position < count)
            continue;

        bool match = false;
        // The final block is flagged so its OK echo is read in full.
        e = _judgeReadBlock(destination + good, position - good, position >= count, &match);
        if (e != aErrNone)
            return e;
        if (match) {
            good = position;
            Log::log(DEBUG_NXPSerial, "valid receipt of %d of %d (%.0f%%) bytes\n",
                     static_cast<int>(position), static_cast<int>(count), percent(position, count));
        } else {
            if (--retries == 0) {
                Log::log(DEBUG_NXPSerial, "Read() exceeded retries\n");
                return aErrTimeout;
            }
            position = good;
        }
        lines = 0;
    }
    return aErrNone;
}

// A checksum line that does not parse or does not match sends RESEND and returns that send's
// result, with *good false, so Read rewinds.
aErr NXPSerialClass::_judgeReadBlock(const uint8_t* block, uint32_t size, bool last, bool* good) {
    *good = false;
    char line[128];
    size_t got = 0;
    aErr e = GetLine(line, sizeof line, got, _lineMs(sizeof line));
    if (e != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Read() missing checksum [%s]\n", aError_GetErrorText(e));
        return e;
    }
    uint64_t value = 0;
    if (!ParseNumberLine(line, 10, value) || value != sum(block, size))
        return Send("RESEND\r\n", _echo);
    *good = true;
    (void)Send("OK\r\n", false);
    // Only an echoing chip sends the OK back; without echo the next block follows at once, and
    // reading an echo would eat its first bytes.
    if (_echo) {
        char echo[8];
        size_t echoed = 0;
        (void)Response(echo, sizeof echo, echoed, "OK\r\n", last ? 4 : 3);
    }
    return aErrNone;
}

// ---- Programming an image ----------------------------------------------------------------------

namespace {

uint32_t pageFloor(uint32_t a) { return a / NXPSerialClass::kPageSize * NXPSerialClass::kPageSize; }
uint64_t pageCeil(uint64_t a) {
    return (a + NXPSerialClass::kPageSize - 1) / NXPSerialClass::kPageSize *
           NXPSerialClass::kPageSize;
}

// The largest copy the loader allows that does not reach past `left` bytes (a multiple of 256).
uint32_t copyFitting(uint32_t left) {
    // Keeps the last entry of kCopySizes that is not above left, and the first entry when none
    // fits.
    uint32_t best = NXPSerialClass::kCopySizes[0];
    for (uint32_t size : NXPSerialClass::kCopySizes)
        if (size <= left)
            best = size;
    return best;
}

// A half-open range [address, end) of flash, as CheckImage records each block.
struct Span {
    uint32_t address;
    uint64_t end; // one past the last byte
};

} // namespace

// One copy from RAM to flash, prepared and then compared: a copy the loader acknowledges can
// still leave other bits in the flash than were sent, and nothing else would notice.
aErr NXPSerialClass::_copyAndVerify(uint32_t flash, uint32_t ram, uint32_t count) {
    // The sectors holding the first and last byte; Prepare must cover both before the copy.
    uint32_t first = SectorFromAddress(flash);
    uint32_t last = SectorFromAddress(flash + count - 1);
    Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", static_cast<int>(first),
             static_cast<int>(last));
    aErr e = Prepare(first, last);
    if (e != aErrNone) {
        Log::log(DEBUG_Updater, "\t Prepare failed\n");
        return e;
    }
    Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", static_cast<int>(count), ram,
             flash);
    e = CopyToFlash(flash, ram, count);
    if (e != aErrNone) {
        Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
        return e;
    }
    // The first kHiddenVectorBytes of flash are left out of the compare; a copy to flash 0 is
    // compared from kHiddenVectorBytes on, while a copy further up is compared whole.
    uint32_t hidden = flash < kHiddenVectorBytes ? kHiddenVectorBytes - flash : 0;
    // A copy that lies entirely inside that range is not compared.
    if (hidden >= count)
        return aErrNone;
    uint32_t offset = 0;
    e = Compare(flash + hidden, ram + hidden, count - hidden, &offset);
    if (e == aErrMedia) {
        // The flash address where the first difference was found, kept for the caller.
        _verifyFailure = flash + hidden + offset;
        Log::log(DEBUG_Updater, "\t Verify failed: the flash differs at 0x%08X\n", _verifyFailure);
    } else if (e != aErrNone) {
        Log::log(DEBUG_Updater, "\t Verify of %d bytes at 0x%08X failed\n",
                 static_cast<int>(count - hidden), flash + hidden);
    }
    return e;
}

// Whole pages (address and length multiples of kPageSize) through the RAM buffer.
aErr NXPSerialClass::_programPages(uint32_t address, const uint8_t* bytes, uint32_t length,
                                   const std::function<void(uint32_t done)>& progress) {
    uint32_t offset = 0;
    while (offset < length) {
        // Each chunk goes to the RAM buffer at WRITE_ADDRESS, then into flash in copies of the
        // sizes the loader allows.
        uint32_t chunk = std::min(kChunkSize, length - offset);
        Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n",
                 static_cast<int>(chunk), address + offset);
        Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", static_cast<int>(chunk),
                 WRITE_ADDRESS);
        aErr e = Write(WRITE_ADDRESS, chunk, bytes + offset);
        if (e != aErrNone) {
            Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
            return e;
        }
        for (uint32_t copied = 0; copied < chunk;) {
            uint32_t count = copyFitting(chunk - copied);
            e = _copyAndVerify(address + offset + copied, WRITE_ADDRESS + copied, count);
            if (e != aErrNone)
                return e;
            copied += count;
        }
        offset += chunk;
        // Reports the bytes of this call done so far, after each whole chunk.
        if (progress)
            progress(offset);
    }
    return aErrNone;
}

aErr NXPSerialClass::ProgramFlash(uint32_t address, const uint8_t* payload, size_t size,
                                  const std::function<void(size_t, size_t)>& progress) {
    // Written as size > kFlashEnd - address so that address + size cannot overflow.
    if ((payload == nullptr && size > 0) || address >= kFlashEnd || size > kFlashEnd - address) {
        Log::log(DEBUG_Updater, "\t Cannot program %d bytes at address 0x%08X\n",
                 static_cast<int>(size), address);
        return aErrParam;
    }
    if (_stream == nullptr)
        return aErrNotReady;
    if (size == 0)
        return aErrNone;
    // The pages the payload touches, erased-flash value around it.
    const uint32_t start = pageFloor(address);
    // Padded out to whole pages, with the bytes around the payload left at 0xFF.
    const uint32_t length = static_cast<uint32_t>(pageCeil(uint64_t{address} + size) - start);
    std::vector<uint8_t> pages(length, 0xFF);
    memcpy(pages.data() + (address - start), payload, size);
    return _programPages(start, pages.data(), length, [&](uint32_t done) {
        if (progress)
            progress(std::min<size_t>(size, start + done > address ? start + done - address : 0),
                     size);
    });
}

size_t NXPSerialClass::CountImageBlocks(const std::vector<FirmwareBlock>& blocks) {
    size_t n = 0;
    // The image ends before the first block with data and a size of 8; that block and all after it
    // are not programmed.
    while (n < blocks.size() && !(blocks[n].data != nullptr && blocks[n].size == 8))
        ++n;
    return n;
}

aErr NXPSerialClass::CheckImage(const std::vector<FirmwareBlock>& blocks, std::string& problem) {
    problem.clear();
    const size_t n = CountImageBlocks(blocks);
    std::vector<Span> spans;
    char text[160];
    for (size_t i = 0; i < n; ++i) {
        const FirmwareBlock& block = blocks[i];
        // Each block starts with a 4-byte big-endian load address; the rest is its payload.
        if (block.data == nullptr || block.size < 4) {
            snprintf(text, sizeof text, "firmware block %d has no load address (%d bytes)",
                     static_cast<int>(i + 1), static_cast<int>(block.size));
            problem = text;
            return aErrParam;
        }
        const uint32_t address = aByteOrder_GetBE32(block.data);
        const uint64_t end = uint64_t{address} + (block.size - 4);
        // A block may end exactly at the end of flash, but not beyond it.
        if (end > kFlashEnd) {
            snprintf(text, sizeof text,
                     "firmware block %d (%d bytes at 0x%08X) reaches past the end of flash "
                     "(0x%08X)",
                     static_cast<int>(i + 1), static_cast<int>(block.size - 4), address, kFlashEnd);
            problem = text;
            return aErrParam;
        }
        for (size_t j = 0; j < spans.size(); ++j) {
            // Overlap of half-open ranges: a block at 0x1000 with 0x100 bytes and one at 0x10F0
            // overlap, since 0x10F0 < 0x1100 and 0x1000 < the second block's end.
            if (address < spans[j].end && spans[j].address < end) {
                snprintf(text, sizeof text,
                         "firmware block %d (%d bytes at 0x%08X) overlaps block %d (0x%08X to "
                         "0x%08X)",
                         static_cast<int>(i + 1), static_cast<int>(block.size - 4), address,
                         static_cast<int>(j + 1), spans[j].address,
                         static_cast<uint32_t>(spans[j].end - 1));
                // Only the first problem is reported, with blocks numbered from 1.
                problem = text;
                return aErrParam;
            }
        }
        spans.push_back({address, end});
    }
    return aErrNone;
}

aErr NXPSerialClass::_programBlockPages(const std::vector<uint8_t>& flash,
                                        std::vector<bool>& written, uint32_t address, size_t size,
                                        const ImageObserver& observer) {
    // The block's pages that no block before it wrote, in runs.
    uint32_t page = pageFloor(address) / kPageSize;
    const uint32_t endPage = static_cast<uint32_t>(pageCeil(uint64_t{address} + size) / kPageSize);
    while (page < endPage) {
        // Pages an earlier block already wrote are skipped; the flash image already holds both
        // blocks' bytes for them.
        if (written[page]) {
            ++page;
            continue;
        }
        uint32_t runEnd = page;
        // A run of pages is marked written before it is programmed, so later blocks never write
        // those pages again.
        while (runEnd < endPage && !written[runEnd])
            written[runEnd++] = true;
        const uint32_t runStart = page * kPageSize;
        aErr e = _programPages(
            runStart, flash.data() + runStart, (runEnd - page) * kPageSize, [&](uint32_t done) {
                if (!observer.progress)
                    return;
                uint64_t reached = uint64_t{runStart} + done;
                // Mapped onto this block's payload: 0 until the run reaches address, then the
                // bytes past it, capped at size.
                observer.progress(
                    reached <= address ? 0 : std::min<size_t>(size, reached - address), size);
            });
        if (e != aErrNone)
            return e;
        page = runEnd;
    }
    return aErrNone;
}

aErr NXPSerialClass::ProgramImage(const std::vector<FirmwareBlock>& blocks,
                                  const ImageObserver& observer, uint64_t* totalBytes) {
    if (totalBytes != nullptr)
        *totalBytes = 0;
    std::string problem;
    // CheckImage runs first so that every copy into the flash image below stays within kFlashEnd
    // bytes.
    if (CheckImage(blocks, problem) != aErrNone) {
        Log::log(DEBUG_Updater, "Image refused: %s\n", problem.c_str());
        return aErrParam;
    }
    if (_stream == nullptr)
        return aErrNotReady;
    // The flash as the image leaves it, so that a page two blocks share is written once with
    // both blocks' bytes (flash takes a second programming of a page badly).
    const size_t n = CountImageBlocks(blocks);
    std::vector<uint8_t> flash(kFlashEnd, 0xFF);
    for (size_t i = 0; i < n; ++i)
        memcpy(flash.data() + aByteOrder_GetBE32(blocks[i].data), blocks[i].data + 4,
               blocks[i].size - 4);
    std::vector<bool> written(kFlashEnd / kPageSize, false);

    uint64_t total = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t address = aByteOrder_GetBE32(blocks[i].data);
        const size_t size = blocks[i].size - 4;
        if (observer.blockStarted)
            observer.blockStarted(static_cast<int>(i + 1), static_cast<int>(n), address, size);
        Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n",
                 static_cast<int>(size), address);
        aErr e = _programBlockPages(flash, written, address, size, observer);
        if (e != aErrNone)
            return e;
        if (observer.blockFinished)
            observer.blockFinished();
        // Sums payload sizes, not pages written, and reaches *totalBytes only when every block
        // succeeded.
        total += size;
    }
    if (totalBytes != nullptr)
        *totalBytes = total;
    return aErrNone;
}

// ---- Helpers -----------------------------------------------------------------------------------

uint32_t NXPSerialClass::CopyLength(uint32_t n) {
    // The smallest copy size that holds n; when none does, n comes back as it is and the fault is
    // only logged.
    for (uint32_t size : kCopySizes)
        if (size >= n)
            return size;
    Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", static_cast<int>(n));
    return n;
}

uint32_t NXPSerialClass::SectorFromAddress(uint32_t address) {
    // Compared as address - start so that start + size is never formed; 0x12345 falls in sector
    // 16, and any address past the table gives 30.
    for (const Sector& s : NXP_LPC17XX_sectors)
        if (s.size > 0 && address >= s.start && address - s.start < s.size)
            return s.number;
    return 30;
}

char NXPSerialClass::uuchar(uint32_t v) {
    // Six bits map to a printable character, with zero as a backquote instead of a blank.
    v &= 0x3F;
    return v == 0 ? '`' : static_cast<char>(v + 32);
}

size_t NXPSerialClass::uuencode(const uint8_t* data, size_t n, char* line) {
    if (line == nullptr)
        return 0;
    if (data == nullptr)
        n = 0;
    n = std::min<size_t>(n, MAX_BYTES_PER_LINE);
    size_t out = 0;
    // The first character carries the byte count; each 3 bytes then become 4 characters, with
    // missing bytes taken as zero, so 4 bytes give 1 + 8 = 9 characters.
    line[out++] = uuchar(static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; i += 3) {
        uint32_t b0 = data[i];
        uint32_t b1 = i + 1 < n ? data[i + 1] : 0;
        uint32_t b2 = i + 2 < n ? data[i + 2] : 0;
        line[out++] = uuchar(b0 >> 2);
        line[out++] = uuchar((b0 << 4) | (b1 >> 4));
        line[out++] = uuchar((b1 << 2) | (b2 >> 6));
        line[out++] = uuchar(b2);
    }
    line[out] = '\0';
    return out;
}

size_t NXPSerialClass::uudecode(const char* line, uint8_t* destination, size_t room) {
    if (line == nullptr || destination == nullptr || line[0] == '\0')
        return 0;
    // The byte count from the first character; a backquote gives (96 - 32) & 0x3F = 0.
    size_t n = static_cast<size_t>((static_cast<uint8_t>(line[0]) - 32) & 0x3F);
    if (n > room)
        return 0;
    size_t out = 0, i = 1;
    while (out < n) {
        uint32_t v[4];
        for (size_t k = 0; k < 4; ++k) {
            if (line[i + k] == '\0') {
                Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
                return n;
            }
            v[k] = (static_cast<uint8_t>(line[i + k]) - 32u) & 0x3F;
        }
        uint8_t bytes[3] = {static_cast<uint8_t>((v[0] << 2) | (v[1] >> 4)),
                            static_cast<uint8_t>((v[1] << 4) | (v[2] >> 2)),
                            static_cast<uint8_t>((v[2] << 6) | v[3])};
        // The last group yields only as many bytes as the declared count still needs.
        for (size_t k = 0; k < 3 && out < n; ++k)
            destination[out++] = bytes[k];
        i += 4;
    }
    return n;
}

uint32_t NXPSerialClass::sum(const uint8_t* data, size_t n) {
    uint32_t total = 0;
    // A 32-bit sum of the bytes that wraps on overflow; null data gives 0.
    for (size_t i = 0; data != nullptr && i < n; ++i)
        total += data[i];
    return total;
}
