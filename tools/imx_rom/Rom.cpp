/*
 * Turns the serial download protocol into answers, with every entry point taking lock_. command()
 * parses and records each 16-byte packet, ends any unfinished write file and dispatches on the
 * command type. A write file only sets up a transfer that take() then fills from later data()
 * calls; a complete, accepted transfer is appended to image_ for read register and jump to see. A
 * successful jump makes the ROM ignore all later input, and the transport must then call jumped()
 * to run the hook.
 */
#include "Rom.h"

#include <algorithm>

namespace imxrom {

namespace {

constexpr uint16_t kReadRegister = 0x0101;
constexpr uint16_t kWriteFile = 0x0404;
constexpr uint16_t kStatus = 0x0505;
constexpr uint16_t kJump = 0x0B0B;

constexpr uint32_t kFuseLow = 0x401F4410;
constexpr uint32_t kFuseHigh = 0x401F4420;
constexpr uint32_t kMaxRead = 0x10000; // a read register larger than this is refused

// The fields of a command, read from the wire on our own (big-endian).
struct Command {
    uint16_t type;
    uint32_t address;
    uint8_t format;
    uint32_t count;
};

// Big-endian: bytes 12 34 56 78 give 0x12345678.
uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Reads type from bytes 0–1, address from 2–5, format from 6 and count from 7–10; the data word
// and reserved byte are not read.
Command parse(const uint8_t* p) {
    Command c;
    c.type = static_cast<uint16_t>(p[0] << 8 | p[1]);
    c.address = be32(p + 2);
    c.format = p[6];
    c.count = be32(p + 7);
    return c;
}

// Least significant byte first: 0x11223344 becomes 44 33 22 11.
std::vector<uint8_t> wordBytes(uint32_t word) {
    return {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
            static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
}

// Read register only checks the format byte against these three values; the number of bytes it
// returns comes from count alone.
bool validFormat(uint8_t format) { return format == 0x08 || format == 0x10 || format == 0x20; }

} // namespace

Rom::Rom(Options options) : options_(std::move(options)) {}

// ---- with lock_ held ----------------------------------------------------------------------

bool Rom::inRam(uint32_t address, uint64_t count) const {
    // The range must fit wholly inside one region, and the 64-bit sum keeps address + count from
    // wrapping. For region {0x20000000, 0x80000}, address 0x2007FFF0 with count 0x10 ends exactly
    // at 0x20080000 and passes, while count 0x11 fails.
    for (const Region& r : options_.ram)
        if (address >= r.start && uint64_t(address) + count <= uint64_t(r.start) + r.size)
            return true;
    return false;
}

uint8_t Rom::readByte(uint32_t address) const {
    // Searches the newest segment first, so a later write over the same bytes wins.
    for (auto s = image_.rbegin(); s != image_.rend(); ++s)
        if (address >= s->address && address - s->address < s->bytes.size())
            return s->bytes[address - s->address];
    uint64_t id = options_.uniqueId;
    // The unsigned subtraction wraps for addresses below kFuseLow, so one comparison covers the 4
    // fuse bytes. For example, kFuseLow + 2 yields bits 16–23 of the identifier.
    if (address - kFuseLow < 4)
        return static_cast<uint8_t>(id >> (8 * (address - kFuseLow)));
    if (address - kFuseHigh < 4)
        return static_cast<uint8_t>(id >> (32 + 8 * (address - kFuseHigh)));
    return 0;
}

void Rom::security(Answers& out) const {
    out.push_back(
        {Answer::Security, wordBytes(options_.securityClosed ? kSecurityClosed : kSecurityOpen)});
}

void Rom::status(Answers& out, uint32_t word) const {
    security(out);
    out.push_back({Answer::Payload, wordBytes(word)});
}

// ---- from the transport -------------------------------------------------------------------

Answers Rom::command(const uint8_t* packet) {
    std::lock_guard<std::mutex> hold(lock_);
    Answers out;
    // After a jump nothing is answered and the packet is not even recorded.
    if (jumped_)
        return out;
    std::array<uint8_t, kCommandSize> raw;
    std::copy(packet, packet + kCommandSize, raw.begin());
    commands_.push_back(raw);
    if (receiving_) {
        receiving_ = false;
        counters_.abandoned++;
    }
    Command c = parse(packet);
    switch (c.type) {
    case kStatus:
        counters_.status++;
        status(out, statusWord_);
        break;
    case kReadRegister:
        counters_.readRegister++;
        // A count of 0 or above kMaxRead answers the security word and a failure instead of any
        // bytes.
        if (!validFormat(c.format) || c.count == 0 || c.count > kMaxRead) {
            status(out, kStatusFailed);
            break;
        }
        security(out);
        {
            Answer a{Answer::Payload, {}};
            // Reads byte by byte, so a range running past a segment's end returns zeros for the
            // unwritten part.
            for (uint32_t i = 0; i < c.count; i++)
                a.bytes.push_back(readByte(c.address + i));
            out.push_back(std::move(a));
        }
        break;
    case kWriteFile:
        counters_.writeFile++;
        receiving_ = true;
        // Data outside RAM is still taken, so that the stream stays in step, and refused at
        // the end.
        receiveFails_ = refuseWrites_ || !inRam(c.address, c.count);
        interjectedThisTransfer_ = false;
        expected_ = c.count;
        incoming_ = Segment{c.address, {}};
        // Settles a zero-length write file at once: with expected_ 0 it is answered immediately,
        // and vanishAfter(0) makes the port disappear here.
        take(nullptr, 0, out);
        break;
    case kJump:
        counters_.jump++;
        security(out);
        {
            bool loaded = false;
            // A jump counts as loaded when the address falls anywhere inside a segment, not only
            // at its start.
            for (const Segment& s : image_)
                if (c.address >= s.address && c.address - s.address < s.bytes.size())
                    loaded = true;
            if (!loaded) {
                // Nothing was loaded there: the ROM reports a failure and stays.
                out.push_back({Answer::Payload, wordBytes(kStatusFailed)});
                // Later status commands keep reporting this failure until a write file completes.
                statusWord_ = kStatusFailed;
                break;
            }
            jumped_ = true;
            jumpAddress_ = c.address;
            // Only announces the jump; the hook runs when the transport calls jumped() after
            // taking the ROM off the line.
            out.push_back({Answer::Jump, {}, c.address});
        }
        break;
    default:
        counters_.other++;
        status(out, kStatusFailed);
        break;
    }
    return out;
}

void Rom::take(const uint8_t* bytes, size_t count, Answers& out) {
    // Bytes beyond what the transfer expects are dropped here without being counted as stray.
    if (count > expected_)
        count = expected_;
    if (count > 0)
        incoming_.bytes.insert(incoming_.bytes.end(), bytes, bytes + count);
    expected_ -= static_cast<uint32_t>(count);
    counters_.dataBytes += count;
    size_t received = incoming_.bytes.size();
    // Checked before completion and fired only once. With vanishAfter(100), a single 1024-byte
    // chunk reaches 1024 ≥ 100 and ends the transfer with no status.
    if (vanishAfter_ != kNever && received >= vanishAfter_) {
        vanishAfter_ = kNever;
        receiving_ = false;
        out.push_back({Answer::Vanish, {}});
        return;
    }
    // Fires at most once per transfer, and only while bytes are still expected, so a chunk that
    // completes the transfer gets no interjection.
    if (interjectAfter_ != kNever && received >= interjectAfter_ && !interjectedThisTransfer_ &&
        expected_ > 0) {
        interjectedThisTransfer_ = true;
        counters_.interjected++;
        status(out, kStatusFailed);
    }
    if (expected_ > 0)
        return;
    receiving_ = false;
    if (receiveFails_) {
        counters_.failed++;
        statusWord_ = kStatusFailed;
        status(out, kStatusFailed);
        return;
    }
    counters_.completed++;
    statusWord_ = kStatusIdle;
    image_.push_back(std::move(incoming_));
    incoming_ = Segment{};
    status(out, kWriteComplete);
}

Answers Rom::data(const uint8_t* bytes, size_t count) {
    std::lock_guard<std::mutex> hold(lock_);
    Answers out;
    // Data arriving with no transfer open, or after the jump, is only counted.
    if (!receiving_ || jumped_) {
        counters_.strayBytes += count;
        return out;
    }
    take(bytes, count, out);
    return out;
}

Answers Rom::association() {
    std::lock_guard<std::mutex> hold(lock_);
    counters_.association++;
    return {{Answer::Echo, std::vector<uint8_t>(kAssociation.begin(), kAssociation.end())}};
}

size_t Rom::dataExpected() const {
    std::lock_guard<std::mutex> hold(lock_);
    // Reports 0 when no transfer is open, even if expected_ still holds a leftover count.
    return receiving_ ? expected_ : 0;
}

void Rom::noteStray(size_t count) {
    std::lock_guard<std::mutex> hold(lock_);
    counters_.strayBytes += count;
}

void Rom::jumped(uint32_t address) {
    JumpHook hook;
    Image image;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Copies the hook and image under the lock, then calls the hook without it, so the hook
        // may call back into this Rom without deadlocking.
        hook = hook_;
        image = image_;
    }
    if (hook)
        hook(address, image);
}

// ---- fault switches and inspection --------------------------------------------------------

void Rom::setSilent(bool on) {
    std::lock_guard<std::mutex> hold(lock_);
    silent_ = on;
}

bool Rom::silent() const {
    std::lock_guard<std::mutex> hold(lock_);
    return silent_;
}

void Rom::interjectAfter(size_t bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    // Stays in force for every later write file, because only the per-transfer flag is reset.
    interjectAfter_ = bytes;
}

void Rom::vanishAfter(size_t bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    // One-shot: take() resets it to kNever once it fires.
    vanishAfter_ = bytes;
}

void Rom::setRefuseWrites(bool on) {
    std::lock_guard<std::mutex> hold(lock_);
    refuseWrites_ = on;
}

void Rom::setJumpHook(JumpHook hook) {
    std::lock_guard<std::mutex> hold(lock_);
    hook_ = std::move(hook);
}

Image Rom::image() const {
    std::lock_guard<std::mutex> hold(lock_);
    return image_;
}

std::vector<std::array<uint8_t, kCommandSize>> Rom::commands() const {
    std::lock_guard<std::mutex> hold(lock_);
    return commands_;
}

Counters Rom::counters() const {
    std::lock_guard<std::mutex> hold(lock_);
    return counters_;
}

bool Rom::hasJumped() const {
    std::lock_guard<std::mutex> hold(lock_);
    return jumped_;
}

uint32_t Rom::jumpAddress() const {
    std::lock_guard<std::mutex> hold(lock_);
    return jumpAddress_;
}

} // namespace imxrom
