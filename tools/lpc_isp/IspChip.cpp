/*
 * Simulates a chip's in-system-programming line protocol one byte at a time. receive() passes each
 * byte through take() to takeByte(), which drives a state machine through auto-baud "?", the
 * "Synchronized" echo, the crystal line, commands, the two data phases and Running. Complete lines
 * go to line(), which handles the handshake or dispatches commands to do* handlers. These check
 * arguments and act on flash, two RAM regions, the unlock flag and prepared-sector flags. W and R
 * open data phases that exchange blocks of uuencode-style lines, each block closed by a decimal
 * byte-sum line. Replies are gathered through out_, valid only inside take(). Faults inject
 * silence, vanishing, refusals, garbled blocks and flawed copies, and note() records a trace.
 */
#include "IspChip.h"

#include <algorithm>
#include <cstring>

namespace lpcsim {
namespace {

// A data block holds 20 lines of 45 bytes, so at most 900 bytes, before its checksum line.
constexpr unsigned kLinesPerBlock = 20;
constexpr unsigned kBytesPerLine = 45;
// Bytes beyond this length are dropped, and the line is flagged as overflowing.
constexpr size_t kMaxLine = 200;
constexpr uint32_t kCopySizes[] = {256, 512, 1024, 4096};
constexpr uint32_t kBaudRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
constexpr uint8_t kEscape = 0x1B;

// Words after the command letter (for G the second is the mode letter T).
constexpr struct {
    char letter;
    size_t words;
} kArity[] = {{'U', 1}, {'B', 2}, {'A', 1}, {'W', 2}, {'R', 2}, {'P', 2}, {'E', 2},
              {'I', 2}, {'C', 3}, {'M', 3}, {'G', 2}, {'J', 0}, {'K', 0}, {'N', 0}};

// Decimal only, as the chip reads its arguments; no sign, no prefix, at most 32 bits.
bool parseDecimal(const std::string& text, uint32_t& value) {
    // More than 10 digits cannot fit in 32 bits; 10 digits are checked in 64 bits. Example:
    // "4294967296" is rejected, "4294967295" accepted.
    if (text.empty() || text.size() > 10)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFu)
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// Only spaces separate words; leading, trailing and repeated spaces produce no empty words.
std::vector<std::string> splitWords(const std::string& text) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ')
            ++i;
        size_t j = i;
        while (j < text.size() && text[j] != ' ')
            ++j;
        if (j > i)
            words.push_back(text.substr(i, j - i));
        i = j;
    }
    return words;
}

// Maps 6 bits to a printable character: 1 becomes '!' and 63 becomes '_', while 0 becomes a
// backtick instead of a space.
char sextet(unsigned v) {
    v &= 0x3F;
    return v == 0 ? '`' : static_cast<char>(v + 32);
}

// One length character, then 4 characters for each group of 3 bytes, with the last group padded
// with zero bytes. Example: n = 45 gives 1 + 60 = 61 characters, and n = 4 gives 1 + 8.
std::string encodeLine(const uint8_t* data, size_t n) {
    std::string text(1, sextet(static_cast<unsigned>(n)));
    for (size_t i = 0; i < n; i += 3) {
        unsigned b0 = data[i];
        unsigned b1 = i + 1 < n ? data[i + 1] : 0;
        unsigned b2 = i + 2 < n ? data[i + 2] : 0;
        text += sextet(b0 >> 2);
        text += sextet((b0 << 4) | (b1 >> 4));
        text += sextet((b1 << 2) | (b2 >> 6));
        text += sextet(b2);
    }
    return text;
}

uint32_t byteSum(const uint8_t* data, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i < n; ++i)
        s += data[i];
    return s;
}

} // namespace

// Flash starts erased (all 0xFF), and both RAM regions start zeroed with the same size.
IspChip::IspChip(const ChipConfig& config, const Faults& faults)
    : config_(config), faults_(faults), flash_(kFlashSize, 0xFF), ram_(kRamSize, 0),
      ahbRam_(kRamSize, 0) {}

// The first 64 KiB are sixteen 4 KiB sectors; after that come 32 KiB sectors from 16. Example:
// 0x18000 gives 16 + 0x8000 / 0x8000 = 17. Addresses past flash return kSectorCount as an
// out-of-range marker.
unsigned IspChip::sectorOf(uint32_t address) {
    if (address < 0x10000)
        return address / 0x1000;
    if (address < kFlashSize)
        return 16 + (address - 0x10000) / 0x8000;
    return kSectorCount;
}

uint32_t IspChip::sectorStart(unsigned sector) {
    return sector < 16 ? sector * 0x1000 : 0x10000 + (sector - 16) * 0x8000;
}

uint32_t IspChip::sectorSize(unsigned sector) { return sector < 16 ? 0x1000 : 0x8000; }

// Bytes beyond the end of flash are dropped. The bound i < kFlashSize - address avoids overflowing
// address + i.
void IspChip::preload(uint32_t address, const std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < bytes.size() && address < kFlashSize && i < kFlashSize - address; ++i)
        flash_[address + i] = bytes[i];
}

// Each byte's echo is appended before its reply, so the output keeps the line's order. replyBytes
// counts reply bytes only, not echo. Input after a vanish is ignored.
void IspChip::receive(const uint8_t* bytes, size_t count, std::string& out, size_t* replyBytes) {
    size_t answers = 0;
    Output o;
    for (size_t i = 0; i < count && !vanished_; ++i) {
        take(bytes[i], o);
        out += o.echo;
        out += o.reply;
        answers += o.reply.size();
    }
    if (replyBytes != nullptr)
        *replyBytes = answers;
}

void IspChip::take(uint8_t byte, Output& out) {
    // Output is reset for each byte. out_ points at it only while takeByte runs, so helpers that
    // reply must run inside this call.
    out = Output();
    if (vanished_)
        return;
    out_ = &out;
    takeByte(byte);
    counters_.sent += out.echo.size() + out.reply.size();
    out_ = nullptr;
}

void IspChip::takeByte(uint8_t byte) {
    ++counters_.received;
    // While silent or after a G, bytes are counted as received but have no effect.
    if (faults_.silent || state_ == State::Running)
        return;
    if (state_ == State::AutoBaud) {
        // The chip measures the bit rate on "?" and ignores everything else until then.
        if (byte == '?') {
            reply("Synchronized\r\n");
            state_ = State::SyncLine;
            line_.clear();
            lineOverflow_ = false;
        }
        return;
    }
    // ESC is handled before echoing, so it is never echoed.
    if (byte == kEscape) {
        abort();
        return;
    }
    if (echo_)
        out_->echo.push_back(static_cast<char>(byte));
    if (byte == '\n') {
        std::string text = line_;
        // Both CRLF and bare LF end a line.
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        bool overflow = lineOverflow_;
        line_.clear();
        lineOverflow_ = false;
        // An overlong line is refused only in Command state; in other states the truncated text
        // still reaches line(). For example, a data line then fails its length check.
        if (overflow && state_ == State::Command) {
            note("<overlong line>", kInvalidCommand);
            answer(kInvalidCommand);
            return;
        }
        line(text);
        return;
    }
    if (line_.size() < kMaxLine)
        line_.push_back(static_cast<char>(byte));
    else
        lineOverflow_ = true;
}

// ESC: the line so far and a data phase in progress are dropped. The handshake is not a
// command, so it is not aborted either.
void IspChip::abort() {
    line_.clear();
    lineOverflow_ = false;
    // Only the line and any data phase are dropped; the unlock and prepared flags stay.
    if (state_ == State::WriteData || state_ == State::ReadAck) {
        note("<data phase aborted>");
        state_ = State::Command;
    }
}

void IspChip::line(const std::string& text) {
    switch (state_) {
    case State::SyncLine:
        // Any other reply sends the chip back to AutoBaud, so the host must start again with "?".
        if (text == "Synchronized") {
            reply("OK\r\n");
            state_ = State::Crystal;
        } else {
            note("<sync refused: " + text + ">");
            state_ = State::AutoBaud;
        }
        break;
    case State::Crystal: {
        uint32_t khz = 0;
        // The crystal value must be a positive decimal, and it is only recorded in the trace.
        if (parseDecimal(text, khz) && khz > 0) {
            reply("OK\r\n");
            state_ = State::Command;
            ++counters_.syncs;
            note("<synchronised, crystal " + text + " kHz>");
        } else {
            note("<crystal refused: " + text + ">");
            state_ = State::AutoBaud;
        }
        break;
    }
    case State::Command:
        command(text);
        break;
    case State::WriteData:
        writeDataLine(text);
        break;
    case State::ReadAck:
        readAck(text);
        break;
    case State::AutoBaud:
    case State::Running:
        break;
    }
}

void IspChip::command(const std::string& text) {
    if (text.empty())
        return;
    char letter = text[0];
    // The fault checks run before any syntax check, so they fire even on a malformed line starting
    // with that letter.
    if (faults_.vanishAtCommand != 0 && letter == faults_.vanishAtCommand) {
        note(text + " <port vanished>");
        vanished_ = true;
        return;
    }
    if (faults_.refuseCommand != 0 && letter == faults_.refuseCommand) {
        note(text, static_cast<int>(faults_.refuseCode));
        answer(faults_.refuseCode);
        return;
    }
    // The letter must stand alone or be followed by a space. Example: "UU 1" is an invalid
    // command, while "J" is valid.
    if (text.size() > 1 && text[1] != ' ') {
        note(text, kInvalidCommand);
        answer(kInvalidCommand);
        return;
    }
    std::vector<std::string> words = splitWords(text.substr(1));
    std::vector<uint32_t> args;
    bool numeric = true;
    for (size_t i = 0; i < words.size(); ++i) {
        uint32_t v = 0;
        // For G, args holds only the address, while words still holds the mode letter as words[1].
        if (letter == 'G' && i == 1)
            continue; // the mode letter
        // A non-numeric word still pushes 0, keeping indices aligned; the whole command is refused
        // below.
        if (!parseDecimal(words[i], v))
            numeric = false;
        args.push_back(v);
    }
    const size_t* arity = nullptr;
    for (const auto& a : kArity)
        if (a.letter == letter)
            arity = &a.words;
    // An unknown letter takes precedence over a parameter error.
    if (arity == nullptr) {
        note(text, kInvalidCommand);
        answer(kInvalidCommand);
        return;
    }
    // The arity check compares the raw word count, so G must have exactly an address and a mode.
    if (words.size() != *arity || !numeric) {
        note(text, kParamError);
        answer(kParamError);
        return;
    }

    std::string extra;
    unsigned code = kCmdSuccess;
    uint32_t busy = 0;
    char buffer[96];
    switch (letter) {
    case 'U':
        code = doUnlock(args);
        break;
    case 'B':
        code = doBaud(args);
        break;
    case 'A':
        code = doEcho(args);
        break;
    case 'P':
        code = doPrepare(args);
        break;
    case 'E':
        code = doErase(args);
        if (code == kCmdSuccess)
            busy = (args[1] - args[0] + 1) * config_.eraseMicrosPerSector;
        break;
    case 'I':
        code = doBlankCheck(args, extra);
        break;
    case 'C':
        code = doCopy(args, busy);
        break;
    case 'M':
        code = doCompare(args, extra);
        break;
    case 'J':
        snprintf(buffer, sizeof buffer, "%u\r\n", config_.partId);
        extra = buffer;
        break;
    case 'K':
        snprintf(buffer, sizeof buffer, "%u\r\n%u\r\n", config_.bootMajor, config_.bootMinor);
        extra = buffer;
        break;
    case 'N':
        snprintf(buffer, sizeof buffer, "%u\r\n%u\r\n%u\r\n%u\r\n", config_.serial[0],
                 config_.serial[1], config_.serial[2], config_.serial[3]);
        extra = buffer;
        break;
    // Checked in this order: lock, mode T, then 4 mapped bytes at the address in flash or RAM.
    case 'G':
        if (!unlocked_)
            code = kCmdLocked;
        else if (words[1] != "T")
            code = kParamError;
        else if (memory(args[0], 4) == nullptr)
            code = kAddrNotMapped;
        break;
    case 'W':
        code = doWrite(args);
        break;
    case 'R':
        code = doRead(args);
        break;
    default:
        break;
    }
    // The reply is the code line, followed by any extra lines (J/K/N values, blank-check word or
    // compare offset).
    note(text, static_cast<int>(code));
    out_->busyMicros = busy;
    answer(code);
    reply(extra);
    // States change only on success.
    if (code != kCmdSuccess)
        return;
    if (letter == 'B') {
        // The new baud rate is reported after the answer is queued, so the answer still goes out
        // at the old rate.
        out_->newBaud = args[0];
    } else if (letter == 'G') {
        goAddress_ = args[0];
        state_ = State::Running;
    } else if (letter == 'W' && dataCount_ > 0) {
        state_ = State::WriteData;
    } else if (letter == 'R' && dataCount_ > 0) {
        state_ = State::ReadAck;
        // The first read block follows the success code immediately.
        sendReadBlock();
    }
}

unsigned IspChip::doUnlock(const std::vector<uint32_t>& a) {
    if (a[0] != kUnlockCode)
        return kInvalidCode;
    unlocked_ = true;
    return kCmdSuccess;
}

unsigned IspChip::doBaud(const std::vector<uint32_t>& a) {
    if (std::find(std::begin(kBaudRates), std::end(kBaudRates), a[0]) == std::end(kBaudRates))
        return kInvalidBaudRate;
    if (a[1] != 1 && a[1] != 2)
        return kInvalidStopBit;
    return kCmdSuccess; // the owner switches the line after the answer (Output::newBaud)
}

unsigned IspChip::doEcho(const std::vector<uint32_t>& a) {
    if (a[0] > 1)
        return kParamError;
    echo_ = a[0] == 1;
    return kCmdSuccess;
}

unsigned IspChip::doPrepare(const std::vector<uint32_t>& a) {
    if (!unlocked_)
        return kCmdLocked;
    // a[1] >= a[0] with both unsigned also keeps a[0] in range.
    if (a[1] < a[0] || a[1] >= kSectorCount)
        return kInvalidSector;
    for (uint32_t s = a[0]; s <= a[1]; ++s)
        prepared_[s] = true;
    return kCmdSuccess;
}

unsigned IspChip::doErase(const std::vector<uint32_t>& a) {
    if (!unlocked_)
        return kCmdLocked;
    if (a[1] < a[0] || a[1] >= kSectorCount)
        return kInvalidSector;
    // Every sector is checked before any is erased, so a refused erase changes nothing.
    for (uint32_t s = a[0]; s <= a[1]; ++s)
        if (!prepared_[s])
            return kSectorNotPrepared;
    for (uint32_t s = a[0]; s <= a[1]; ++s) {
        std::fill_n(flash_.begin() + sectorStart(s), sectorSize(s), 0xFF);
        prepared_[s] = false; // an erase consumes the prepare, as a copy does
    }
    return kCmdSuccess;
}

unsigned IspChip::doBlankCheck(const std::vector<uint32_t>& a, std::string& extra) {
    if (a[1] < a[0] || a[1] >= kSectorCount)
        return kInvalidSector;
    uint32_t begin = sectorStart(a[0]);
    // The reply names the first word that is not all ones and its value, read in host byte order.
    uint32_t end = sectorStart(a[1]) + sectorSize(a[1]);
    for (uint32_t i = begin; i < end; i += 4) {
        uint32_t word;
        memcpy(&word, &flash_[i], 4);
        if (word != 0xFFFFFFFFu) {
            extra = std::to_string(i) + "\r\n" + std::to_string(word) + "\r\n";
            return kSectorNotBlank;
        }
    }
    return kCmdSuccess;
}

unsigned IspChip::doCopy(const std::vector<uint32_t>& a, uint32_t& busyMicros) {
    // Checked in this order: lock, count, destination alignment to 256, source alignment to 4,
    // destination range, source, then preparation.
    uint32_t dst = a[0], src = a[1], count = a[2];
    if (!unlocked_)
        return kCmdLocked;
    if (std::find(std::begin(kCopySizes), std::end(kCopySizes), count) == std::end(kCopySizes))
        return kCountError;
    if (dst % 256 != 0)
        return kDstAddrError;
    if (src % 4 != 0)
        return kSrcAddrError;
    // Written as count > kFlashSize - dst so that dst + count cannot overflow.
    if (dst >= kFlashSize || count > kFlashSize - dst)
        return kDstAddrNotMapped;
    // The source must be RAM, since ram() rather than memory() is used, so flash-to-flash copies
    // are refused.
    const uint8_t* from = ram(src, count);
    if (from == nullptr)
        return kSrcAddrNotMapped;
    for (unsigned s = sectorOf(dst); s <= sectorOf(dst + count - 1); ++s)
        if (!prepared_[s])
            return kSectorNotPrepared;
    // Programming flash can only clear bits; a copy over programmed bytes keeps the AND.
    for (uint32_t i = 0; i < count; ++i)
        flash_[dst + i] &= from[i];
    // copies counts only copies that get this far. If its new value is in flawedCopies, the low
    // bit of the middle byte flips; with count 256 that byte is dst + 128.
    if (faults_.flawedCopies.count(++counters_.copies) != 0)
        flash_[dst + count / 2] ^= 0x01;
    for (unsigned s = sectorOf(dst); s <= sectorOf(dst + count - 1); ++s)
        prepared_[s] = false;
    // Example: a 1024-byte copy costs 1024 / 256 = 4 times copyMicrosPer256.
    busyMicros = count / 256 * config_.copyMicrosPer256;
    return kCmdSuccess;
}

// Either side may be flash or RAM. A mismatch reports its offset rounded down to 4: a difference
// at byte 6 reports 4.
unsigned IspChip::doCompare(const std::vector<uint32_t>& a, std::string& extra) {
    uint32_t first = a[0], second = a[1], count = a[2];
    if (count % 4 != 0)
        return kCountError;
    if (first % 4 != 0 || second % 4 != 0)
        return kAddrError;
    const uint8_t* p = memory(first, count);
    const uint8_t* q = memory(second, count);
    if (p == nullptr || q == nullptr)
        return kAddrNotMapped;
    ++counters_.compares;
    for (uint32_t i = 0; i < count; ++i)
        if (p[i] != q[i]) {
            extra = std::to_string(i & ~3u) + "\r\n";
            return kCompareError;
        }
    return kCmdSuccess;
}

// The write target must lie in RAM. Block state is reset in case an earlier write phase was
// abandoned by ESC.
unsigned IspChip::doWrite(const std::vector<uint32_t>& a) {
    if (a[0] % 4 != 0)
        return kAddrError;
    if (a[1] % 4 != 0)
        return kCountError;
    if (ram(a[0], a[1]) == nullptr)
        return kAddrNotMapped;
    dataAddress_ = a[0];
    dataCount_ = a[1];
    dataDone_ = blockBytes_ = blockLines_ = 0;
    blockBad_ = false;
    block_.clear();
    return kCmdSuccess;
}

unsigned IspChip::doRead(const std::vector<uint32_t>& a) {
    if (a[0] % 4 != 0)
        return kAddrError;
    if (a[1] % 4 != 0)
        return kCountError;
    if (memory(a[0], a[1]) == nullptr)
        return kAddrNotMapped;
    dataAddress_ = a[0];
    dataCount_ = a[1];
    dataDone_ = blockBytes_ = 0;
    return kCmdSuccess;
}

// One counter is shared by write blocks and read blocks, resends included, and garbleBlocks holds
// 1-based ordinals from it.
bool IspChip::garbleNext() { return faults_.garbleBlocks.count(++blocksSeen_) != 0; }

void IspChip::writeDataLine(const std::string& text) {
    // The bytes already taken into the current block are excluded, so this is what later lines may
    // still carry.
    uint32_t remaining = dataCount_ - dataDone_ - blockBytes_;
    // The checksum line comes after 20 data lines or once the lines cover the whole count.
    // Example: a count of 100 takes lines of 45, 45 and 10, and then remaining is 0.
    if (blockLines_ == kLinesPerBlock || remaining == 0) {
        uint32_t hostSum = 0;
        bool good = parseDecimal(text, hostSum) && !blockBad_ &&
                    hostSum == byteSum(block_.data(), block_.size());
        ++counters_.checksums;
        if (good) {
            // Data reaches RAM only on OK. After RESEND, dataDone_ is unchanged, so the host
            // resends the same block.
            memcpy(ram(dataAddress_ + dataDone_, blockBytes_), block_.data(), blockBytes_);
            dataDone_ += blockBytes_;
            reply("OK\r\n");
            out_->blockAccepted = true;
        } else {
            ++counters_.resends;
            reply("RESEND\r\n");
        }
        note("<checksum " + text + (good ? ": OK>" : ": RESEND>"));
        block_.clear();
        blockBytes_ = blockLines_ = 0;
        blockBad_ = false;
        if (dataDone_ == dataCount_)
            state_ = State::Command;
        return;
    }

    ++counters_.dataLines;
    // dataLines is never reset, so this threshold counts data lines over all write phases.
    if (faults_.vanishAfterLines != 0 && counters_.dataLines >= faults_.vanishAfterLines) {
        note("<port vanished in a data phase>");
        vanished_ = true;
        return;
    }
    // A garbled block is decided on its first line and flips a bit of that line's first byte,
    // which makes the checksum fail and forces RESEND.
    bool garble = blockLines_ == 0 && garbleNext();
    unsigned n = text.empty() ? 0 : static_cast<unsigned>((text[0] - 32) & 0x3F);
    // Example: n = 45 needs 1 + 4 * 15 = 61 characters, and n = 10 needs 1 + 4 * 4 = 17.
    size_t expectedLength = 1 + 4 * ((n + 2) / 3);
    if (n == 0 || n > kBytesPerLine || n > remaining || text.size() != expectedLength)
        blockBad_ = true;
    // A bad line still advances by take bytes (45 when n is 0), keeping the byte counts aligned;
    // its block is refused anyway.
    uint32_t take = std::min<uint32_t>(n == 0 ? kBytesPerLine : n, remaining);
    // Three spare bytes hold the padding of the last group of 3.
    uint8_t decoded[kBytesPerLine + 3] = {};
    size_t out = 0;
    // Only whole 4-character groups are decoded, and a short line leaves the remaining bytes zero.
    for (size_t i = 1; i + 3 < text.size() && out < take; i += 4) {
        unsigned v[4];
        for (int k = 0; k < 4; ++k) {
            unsigned char c = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
            if (c < 0x20 || c > 0x60)
                blockBad_ = true;
            v[k] = (c - 32u) & 0x3F;
        }
        decoded[out++] = static_cast<uint8_t>((v[0] << 2) | (v[1] >> 4));
        decoded[out++] = static_cast<uint8_t>((v[1] << 4) | (v[2] >> 2));
        decoded[out++] = static_cast<uint8_t>((v[2] << 6) | v[3]);
    }
    if (garble)
        decoded[0] ^= 0x01;
    block_.insert(block_.end(), decoded, decoded + take);
    blockBytes_ += take;
    ++blockLines_;
}

void IspChip::sendReadBlock() {
    // A block is up to 900 bytes, or whatever is left of the count.
    uint32_t n = std::min<uint32_t>(dataCount_ - dataDone_, kLinesPerBlock * kBytesPerLine);
    const uint8_t* p = memory(dataAddress_ + dataDone_, n);
    std::vector<uint8_t> data(p, p + n);
    uint32_t total = byteSum(data.data(), n);
    // Only the sent copy is corrupted, so the host's sum fails. A resend calls garbleNext() again
    // and is usually clean.
    if (garbleNext())
        data[0] ^= 0x01; // the sum below is of the true bytes
    std::string text;
    for (uint32_t i = 0; i < n; i += kBytesPerLine)
        text += encodeLine(&data[i], std::min<uint32_t>(kBytesPerLine, n - i)) + "\r\n";
    text += std::to_string(total) + "\r\n";
    reply(text);
    // blockBytes_ remembers this block's size, so an OK advances dataDone_ by exactly that much.
    blockBytes_ = n;
}

void IspChip::readAck(const std::string& text) {
    if (text == "OK") {
        note("<host OK>");
        dataDone_ += blockBytes_;
        if (dataDone_ == dataCount_)
            state_ = State::Command;
        else
            sendReadBlock();
    } else if (text == "RESEND") {
        note("<host RESEND>");
        ++counters_.resends;
        sendReadBlock();
    } else {
        note("<read abandoned: " + text + ">");
        state_ = State::Command;
    }
}

// Flash is tried first, then the RAM regions. The whole range must fit inside one region, never
// spanning two.
uint8_t* IspChip::memory(uint32_t address, uint32_t count) {
    if (address < kFlashSize && count <= kFlashSize - address)
        return &flash_[address];
    return ram(address, count);
}

uint8_t* IspChip::ram(uint32_t address, uint32_t count) {
    // The offset is checked before the count, so neither address - base nor count can overflow.
    if (address >= kRamBase && address - kRamBase < kRamSize &&
        count <= kRamSize - (address - kRamBase))
        return &ram_[address - kRamBase];
    if (address >= kAhbRamBase && address - kAhbRamBase < kRamSize &&
        count <= kRamSize - (address - kAhbRamBase))
        return &ahbRam_[address - kAhbRamBase];
    return nullptr;
}

void IspChip::answer(unsigned code) { reply(std::to_string(code) + "\r\n"); }

// This needs out_ to be set, so it works only during take().
void IspChip::reply(const std::string& text) { out_->reply += text; }

void IspChip::note(const std::string& text, int code) { trace_.push_back({text, code}); }

} // namespace lpcsim
