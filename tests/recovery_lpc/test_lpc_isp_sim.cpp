// The LPC17xx ISP simulator against exact exchanges of the boot loader, byte for byte: what the
// peer tool does not exercise (echo off, the serial number, the version, Read, refusals), and
// the line as a real chip keeps it (its rate, its flow control, its working time, noise).
#include "IspChip.h"
#include "IspSimulator.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

using namespace lpcsim;

namespace {

// Hands all the bytes to the chip in one receive call and returns whatever the chip wrote into
// out, so one call yields the whole reply to a complete line.
std::string feed(IspChip& chip, const std::string& bytes) {
    std::string out;
    chip.receive(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out, nullptr);
    return out;
}

// A chip past the autobaud handshake, with echo on.
IspChip syncedChip(const Faults& faults = {}) {
    // The three handshake stages must come in this order: the chip ignores everything before "?"
    // and drops back to waiting for "?" on a wrong Synchronized line. The replies are discarded,
    // so the returned chip still has echo on.
    IspChip chip(ChipConfig{}, faults);
    feed(chip, "?");
    feed(chip, "Synchronized\r\n");
    feed(chip, "14746\r\n");
    return chip;
}

// Independent of both encoders under test: the classic line format written out by hand.
std::string uuLine(const std::vector<uint8_t>& data) {
    // Maps a sextet to its character. Zero becomes a backquote; any other value is added to 32, so
    // 1 becomes '!'. The length character follows the same rule: 45 bytes gives 'M' and 4 bytes
    // gives '$'.
    auto c = [](unsigned v) { return static_cast<char>((v & 0x3F) == 0 ? '`' : (v & 0x3F) + 32); };
    std::string s(1, c(static_cast<unsigned>(data.size())));
    for (size_t i = 0; i < data.size(); i += 3) {
        // Packs up to three bytes into 24 bits, padding past the end with zeros, and takes four
        // sextets from bits 18, 12, 6 and 0. For example, bytes 1, 8, 15 give 0x01080F, which
        // encodes as the sextets 0, 8, 32, 15, that is "`(@/". A trailing group of one or two
        // bytes still yields four characters.
        unsigned v = data[i] << 16 | (i + 1 < data.size() ? data[i + 1] << 8 : 0) |
                     (i + 2 < data.size() ? data[i + 2] : 0);
        s += {c(v >> 18), c(v >> 12), c(v >> 6), c(v)};
    }
    return s;
}

} // namespace

// Bytes before "?" get no answer at all. Each later stage is echoed and confirmed with OK, and the
// counter records one completed handshake.
TEST(LpcIspChip, AutobaudHandshakeEchoesAndConfirms) {
    IspChip chip(ChipConfig{}, Faults{});
    EXPECT_EQ(feed(chip, "xyz"), "") << "nothing before the autobaud character";
    EXPECT_EQ(feed(chip, "?"), "Synchronized\r\n");
    EXPECT_EQ(feed(chip, "Synchronized\r\n"), "Synchronized\r\nOK\r\n");
    EXPECT_EQ(feed(chip, "14746\r\n"), "14746\r\nOK\r\n");
    EXPECT_EQ(feed(chip, "J\r\n"), "J\r\n0\r\n637615927\r\n");
    EXPECT_EQ(chip.counters().syncs, 1u);
}

TEST(LpcIspChip, WrongSynchronizedLineRestartsAutobaud) {
    IspChip chip(ChipConfig{}, Faults{});
    feed(chip, "?");
    // A misspelled confirmation makes the chip discard the handshake, so the J after it is ignored
    // and only a new "?" is answered.
    feed(chip, "Synchronised\r\n");
    EXPECT_EQ(feed(chip, "J\r\n"), "") << "back to waiting for ?";
    EXPECT_EQ(feed(chip, "?"), "Synchronized\r\n");
}

TEST(LpcIspChip, CommandExchanges) {
    struct Case {
        const char* send;
        const char* expect; // with echo on
    } cases[] = {
        {"N\r\n", "N\r\n0\r\n439041101\r\n12648430\r\n1592590337\r\n305419896\r\n"},
        {"K\r\n", "K\r\n0\r\n4\r\n1\r\n"},
        {"P 0 0\r\n", "P 0 0\r\n15\r\n"},                // locked
        {"U 1234\r\n", "U 1234\r\n16\r\n"},              // wrong code
        {"Q\r\n", "Q\r\n1\r\n"},                         // no such command
        {"P 1\r\n", "P 1\r\n12\r\n"},                    // too few arguments
        {"P x 1\r\n", "P x 1\r\n12\r\n"},                // not decimal
        {"W 268439552 6\r\n", "W 268439552 6\r\n6\r\n"}, // count not whole words
        {"W 268439554 4\r\n", "W 268439554 4\r\n13\r\n"},
        {"W 4096 4\r\n", "W 4096 4\r\n14\r\n"}, // flash is not RAM
        {"B 115201 1\r\n", "B 115201 1\r\n17\r\n"},
        {"B 115200 3\r\n", "B 115200 3\r\n18\r\n"},
        {"A 2\r\n", "A 2\r\n12\r\n"},
        {"I 0 29\r\n", "I 0 29\r\n0\r\n"},                         // erased flash is blank
        {"M 0 268435456 8\r\n", "M 0 268435456 8\r\n10\r\n0\r\n"}, // flash FF, RAM 00
        {"M 0 4096 8\r\n", "M 0 4096 8\r\n0\r\n"},
    };
    // Each case gets a freshly synced chip, so an unlock, prepare or echo change from one case
    // never affects the next. Every expected reply therefore starts with the echoed command.
    for (const Case& c : cases) {
        IspChip chip = syncedChip();
        EXPECT_EQ(feed(chip, c.send), c.expect) << c.send;
    }
}

TEST(LpcIspChip, EchoOffSilencesTheEchoButNotTheAnswers) {
    IspChip chip = syncedChip();
    EXPECT_EQ(feed(chip, "A 0\r\n"), "A 0\r\n0\r\n") << "the command itself is still echoed";
    EXPECT_FALSE(chip.echo());
    EXPECT_EQ(feed(chip, "J\r\n"), "0\r\n637615927\r\n");
    // The echo setting changes only after the command's own reply. So "A 1", sent with echo off,
    // is not echoed, while the J after it is.
    EXPECT_EQ(feed(chip, "A 1\r\n"), "0\r\n");
    EXPECT_EQ(feed(chip, "J\r\n"), "J\r\n0\r\n637615927\r\n");
}

TEST(LpcIspChip, FlashNeedsUnlockPrepareAndWholeCopies) {
    IspChip chip = syncedChip();
    feed(chip, "A 0\r\n");
    // Before the unlock, a copy is refused with the same code a locked prepare gets.
    EXPECT_EQ(feed(chip, "C 0 268439552 256\r\n"), "15\r\n");
    EXPECT_EQ(feed(chip, "U 23130\r\n"), "0\r\n");
    EXPECT_EQ(feed(chip, "C 0 268439552 256\r\n"), "9\r\n") << "not prepared";
    EXPECT_EQ(feed(chip, "P 15 15\r\n"), "0\r\n");
    EXPECT_EQ(feed(chip, "C 64768 268439552 1024\r\n"), "9\r\n") << "0xFD00 + 1024 reaches 16";
    EXPECT_EQ(feed(chip, "P 15 16\r\n"), "0\r\n");
    // The range is now prepared. This copy is refused only for its count, 1000, while the same
    // copy with 1024 is accepted below.
    EXPECT_EQ(feed(chip, "C 64768 268439552 1000\r\n"), "6\r\n");
    // Differs from the accepted copy only in its address: 64800 is 253 * 256 + 32, while 64768 is
    // exactly 253 * 256.
    EXPECT_EQ(feed(chip, "C 64800 268439552 1024\r\n"), "3\r\n");
    EXPECT_EQ(feed(chip, "C 64768 268439552 1024\r\n"), "0\r\n");
    EXPECT_EQ(feed(chip, "C 64768 268439552 1024\r\n"), "9\r\n") << "a copy uses up the prepare";
    // Sector 30 lies outside the 0 to 29 range that blank checks and erases cover elsewhere.
    EXPECT_EQ(feed(chip, "P 30 30\r\n"), "7\r\n");
    // The copy above used up the prepare of sectors 15 and 16, and sector 3 was never prepared, so
    // the erase is refused.
    EXPECT_EQ(feed(chip, "E 3 3\r\n"), "9\r\n");
    // G with mode A gets the same code as malformed arguments; mode T starts user code.
    EXPECT_EQ(feed(chip, "G 0 A\r\n"), "12\r\n");
    EXPECT_EQ(feed(chip, "G 0 T\r\n"), "0\r\n");
    EXPECT_TRUE(chip.running());
    EXPECT_EQ(feed(chip, "J\r\n"), "") << "user code runs; the boot loader is gone";
}

// Because block 1 is garbled, the first correct checksum is still answered with RESEND. The
// counter thus ends at two: one resend for the garble and one for the wrong sum sent on purpose.
TEST(LpcIspChip, WriteDataPhaseChecksumsAndResend) {
    Faults faults;
    faults.garbleBlocks = {1};
    IspChip chip = syncedChip(faults);
    feed(chip, "A 0\r\n");
    std::vector<uint8_t> data(48);
    // Values wrap once i*7+1 passes 255, from i = 37 on (260 becomes 4). The checksum is the plain
    // sum of the wrapped bytes.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 1);
    // Splits the data 45 + 3, since 45 bytes is the most a line carries (length character 'M').
    std::vector<uint8_t> first(data.begin(), data.begin() + 45),
        rest(data.begin() + 45, data.end());
    uint32_t total = 0;
    for (uint8_t b : data)
        total += b;
    std::string lines = uuLine(first) + "\r\n" + uuLine(rest) + "\r\n";

    EXPECT_EQ(feed(chip, "W 268439552 48\r\n"), "0\r\n");
    EXPECT_EQ(feed(chip, lines), "") << "data lines are not answered";
    EXPECT_EQ(feed(chip, std::to_string(total) + "\r\n"), "RESEND\r\n") << "garbled on the line";
    // After a RESEND the host sends the same data lines again, followed by a checksum.
    feed(chip, lines);
    EXPECT_EQ(feed(chip, std::to_string(total + 1) + "\r\n"), "RESEND\r\n") << "wrong sum";
    feed(chip, lines);
    EXPECT_EQ(feed(chip, std::to_string(total) + "\r\n"), "OK\r\n");

    // Read it back: lines, then the sum, then the host's OK.
    EXPECT_EQ(feed(chip, "R 268439552 48\r\n"), "0\r\n" + uuLine(first) + "\r\n" + uuLine(rest) +
                                                    "\r\n" + std::to_string(total) + "\r\n");
    // The host's OK ends the read phase and gets no reply.
    EXPECT_EQ(feed(chip, "OK\r\n"), "");
    EXPECT_EQ(feed(chip, "J\r\n"), "0\r\n637615927\r\n") << "back in command mode";
    EXPECT_EQ(chip.counters().resends, 2u);
}

TEST(LpcIspChip, ZeroSextetsMayComeAsBackquoteOrBlank) {
    IspChip chip = syncedChip();
    feed(chip, "A 0\r\n");
    EXPECT_EQ(feed(chip, "W 268439552 4\r\n"), "0\r\n");
    // '$' announces 4 bytes, which take two groups and so eight characters. A space (32) decodes
    // to the same zero sextet as a backquote, and four zero bytes sum to 0.
    EXPECT_EQ(feed(chip, "$        \r\n0\r\n"), "OK\r\n");
    EXPECT_EQ(feed(chip, "W 268439552 4\r\n"), "0\r\n");
    EXPECT_EQ(feed(chip, "$````````\r\n0\r\n"), "OK\r\n");
}

TEST(LpcIspChip, ReadResendsABlockTheHostRejects) {
    IspChip chip = syncedChip();
    feed(chip, "A 0\r\n");
    std::string first = feed(chip, "R 0 8\r\n");
    // Erased flash reads as 0xFF, so the checksum of 8 bytes is 8 * 255 = 2040.
    EXPECT_EQ(first, "0\r\n" + uuLine(std::vector<uint8_t>(8, 0xFF)) + "\r\n2040\r\n");
    // A RESEND from the host repeats the data lines and the sum, but not the leading "0\r\n"
    // status.
    EXPECT_EQ(feed(chip, "RESEND\r\n"), first.substr(3));
    EXPECT_EQ(feed(chip, "OK\r\n"), "");
}

TEST(LpcIspSimulator, PseudoTerminalCarriesTheExchangeAndCanVanish) {
    IspSimulator::Options options;
    options.faults.vanishAtCommand = 'N';
    IspSimulator sim(options);
    int fd = open(sim.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // Reads until want bytes have arrived, the line stays quiet for 5 s, or read reports end of
    // file or an error. The result can therefore be shorter than want.
    auto readFor = [fd](size_t want) {
        std::string got;
        char buffer[256];
        while (got.size() < want) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0)
                break;
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    };
    ASSERT_EQ(write(fd, "?", 1), 1);
    EXPECT_EQ(readFor(14), "Synchronized\r\n");
    ASSERT_EQ(write(fd, "N\r\n", 3), 3);
    // Not synchronised yet: "N" is part of the Synchronized line, which it spoils.
    EXPECT_EQ(readFor(3), "N\r\n");
    EXPECT_FALSE(sim.portGone());
    // The spoiled line left the chip waiting for "?", so this burst runs the whole handshake
    // again. 43 is 14 + 18 + 11, the lengths of its three replies.
    const std::string burst = "?Synchronized\r\n12000\r\n";
    ASSERT_EQ(write(fd, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
    EXPECT_EQ(readFor(43), "Synchronized\r\nSynchronized\r\nOK\r\n12000\r\nOK\r\n");
    ASSERT_EQ(write(fd, "N\r\n", 3), 3);
    // The line is gone: the host's side reads end of file or an error from now on.
    for (int i = 0; i < 100 && !sim.portGone(); ++i)
        usleep(10000);
    EXPECT_TRUE(sim.portGone());
    char byte;
    pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    // With the chip's side closed, poll reports a hangup, reads give end of file or an error, and
    // writes fail.
    EXPECT_TRUE(p.revents & POLLHUP);
    EXPECT_LE(read(fd, &byte, 1), 0);
    EXPECT_EQ(write(fd, "J\r\n", 3), -1);
    close(fd);
}

// ---- What real chips do that a pseudo-terminal does not ----------------------------------------

TEST(LpcIspChip, EscAbortsADataPhaseAndTheLineSoFar) {
    IspChip chip = syncedChip();
    feed(chip, "A 0\r\n");
    EXPECT_EQ(feed(chip, "W 268439552 8\r\n"), "0\r\n");
    EXPECT_EQ(feed(chip, "(not a data line\r\n"), "") << "still in the data phase";
    // An ESC leaves the write's data phase, so the J behind it is answered as a command.
    EXPECT_EQ(feed(chip, "\x1bJ\r\n"), "0\r\n637615927\r\n") << "ESC ended the data phase";
    EXPECT_EQ(feed(chip, "R 0 4\r\n").substr(0, 3), "0\r\n");
    // The read now waits for the host's OK. The first ESC ends that wait, and the second discards
    // "?garbage", leaving only K to be answered.
    EXPECT_EQ(feed(chip, "\x1b?garbage\x1bK\r\n"), "0\r\n4\r\n1\r\n") << "and the line so far";
    IspChip fresh(ChipConfig{}, Faults{});
    EXPECT_EQ(feed(fresh, "\x1b?"), "Synchronized\r\n") << "before the handshake it is noise";
}

TEST(LpcIspChip, EraseAndCopyTakeTheirDatasheetTime) {
    ChipConfig config;
    config.useDatasheetTiming();
    IspChip chip(config, Faults{});
    // The handshake and unlock go through feed; the timed commands go through take so their busy
    // time can be read.
    for (const char* line : {"?", "Synchronized\r\n", "14746\r\n", "A 0\r\n", "U 23130\r\n"})
        feed(chip, line);
    struct Case {
        const char* command;
        uint32_t busy;
    } cases[] = {
        {"P 0 29\r\n", 0},
        {"E 0 29\r\n", 30 * ChipConfig::kDatasheetEraseMicros},
        {"P 3 3\r\n", 0},
        {"E 3 3\r\n", ChipConfig::kDatasheetEraseMicros},
        {"P 0 0\r\n", 0},
        {"C 0 268435456 4096\r\n", 16 * ChipConfig::kDatasheetCopyMicros},
        {"P 1 1\r\n", 0},
        {"C 4096 268435456 256\r\n", ChipConfig::kDatasheetCopyMicros},
        {"C 8192 268435456 256\r\n", 0}, // refused (not prepared): no work
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Output o;
        std::string text = c.command;
        // Every byte of a line goes into the same Output, so busyMicros collects the work that the
        // completed line triggered.
        for (char byte : text)
            chip.take(static_cast<uint8_t>(byte), o);
        EXPECT_EQ(o.busyMicros, c.busy);
        EXPECT_FALSE(o.reply.empty());
    }
}

TEST(LpcIspChip, AFlawedCopyAnswersSuccessAndTheCompareFindsIt) {
    Faults faults;
    faults.flawedCopies = {2};
    IspChip chip = syncedChip(faults);
    feed(chip, "A 0\r\n");
    feed(chip, "U 23130\r\n");
    for (const char* copy : {"C 0 268435456 256\r\n", "C 256 268435456 256\r\n"}) {
        // Each copy needs its own prepare of sector 0, since a copy uses up the prepare.
        EXPECT_EQ(feed(chip, "P 0 0\r\n"), "0\r\n");
        EXPECT_EQ(feed(chip, copy), "0\r\n") << copy;
    }
    EXPECT_EQ(chip.flash()[128], 0x00) << "RAM holds zeros";
    // The second copy answered 0 but left one byte off by one bit. The compare below reports it
    // with code 10 and the first differing offset, 128.
    EXPECT_EQ(chip.flash()[256 + 128], 0x01) << "one bit of the second copy is wrong";
    EXPECT_EQ(feed(chip, "M 0 268435456 256\r\n"), "0\r\n");
    EXPECT_EQ(feed(chip, "M 256 268435456 256\r\n"), "10\r\n128\r\n");
    EXPECT_EQ(chip.counters().copies, 2u);
    EXPECT_EQ(chip.counters().compares, 2u);
}

namespace {

// The host's side of the pseudo-terminal, set to a rate, raw, as a serial port would be.
class HostPort {
  public:
    explicit HostPort(const std::string& path, speed_t rate = B115200) {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY);
        setRate(rate);
    }
    ~HostPort() {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Raw mode keeps the terminal from translating CR/LF or treating bytes specially. Input and
    // output speeds are set alike and applied at once.
    void setRate(speed_t rate) {
        termios t;
        tcgetattr(fd_, &t);
        cfmakeraw(&t);
        cfsetispeed(&t, rate);
        cfsetospeed(&t, rate);
        tcsetattr(fd_, TCSANOW, &t);
    }
    void send(const std::string& bytes) {
        ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // What arrives until `want` bytes came or the line stayed quiet for quietMs.
    std::string receive(size_t want, int quietMs = 3000) {
        std::string got;
        char buffer[256];
        while (got.size() < want) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, quietMs) <= 0)
                break;
            ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }

  private:
    int fd_ = -1;
};

// Reads exactly each stage's reply length: "Synchronized\r\n" is 14, "Synchronized\r\nOK\r\n" 18
// and "14746\r\nOK\r\n" 11.
std::string handshake(HostPort& host) {
    host.send("?");
    std::string got = host.receive(14);
    host.send("Synchronized\r\n");
    got += host.receive(18);
    host.send("14746\r\n");
    return got + host.receive(11);
}

} // namespace

// The chip's UART keeps the rate the host's port had when "?" arrived (or one a B command
// set); at any other rate nothing gets through either way.
TEST(LpcIspSimulator, TheChipKeepsItsAutobaudedRate) {
    IspSimulator::Options options;
    options.keepRate = true;
    IspSimulator sim(options);
    // The port is at 9600 when "?" arrives, so the chip keeps 9600 whatever the host does later.
    HostPort host(sim.path(), B9600);
    ASSERT_TRUE(host.ok());
    EXPECT_EQ(handshake(host), "Synchronized\r\nSynchronized\r\nOK\r\n14746\r\nOK\r\n");
    EXPECT_EQ(sim.chipRate(), 9600u);
    host.send("J\r\n");
    EXPECT_EQ(host.receive(16), "J\r\n0\r\n637615927\r\n");

    host.setRate(B115200);
    host.send("J\r\n");
    // Waits only 300 ms of quiet, because at a mismatched rate nothing well-formed arrives.
    std::string garbage = host.receive(100, 300);
    EXPECT_EQ(garbage.find('0'), std::string::npos) << "no answer gets through";
    EXPECT_GT(sim.garbled(), 0u);
    host.setRate(B9600);
    // The leading CR LF ends any partial line the garbled bytes left in the chip, so K starts a
    // fresh line. find is used since stray bytes may precede the reply.
    host.send("\r\nK\r\n");
    std::string back = host.receive(100, 300);
    EXPECT_NE(back.find("K\r\n0\r\n4\r\n1\r\n"), std::string::npos) << back;

    // The B command's reply still comes at 9600; only later exchanges run at 57600.
    host.send("B 57600 1\r\n");
    EXPECT_EQ(host.receive(14), "B 57600 1\r\n0\r\n") << "answered at the old rate";
    host.setRate(B57600);
    host.send("J\r\n");
    EXPECT_EQ(host.receive(16), "J\r\n0\r\n637615927\r\n");
    EXPECT_EQ(sim.chipRate(), 57600u);
}

// DC3 before the OK of a block, a pause, then DC1: a host that waits loses nothing, one that
// goes on writing loses what it wrote meanwhile.
TEST(LpcIspSimulator, FlowControlStopsTheHostAndDropsWhatComesMeanwhile) {
    for (bool honour : {true, false}) {
        SCOPED_TRACE(honour ? "host waits for DC1" : "host ignores DC3");
        IspSimulator::Options options;
        // After every block the chip sends DC3 (0x13) ahead of its OK, pauses 200 ms, then sends
        // DC1 (0x11).
        options.xoffEveryBlocks = 1;
        options.xoffMs = 200;
        IspSimulator sim(options);
        HostPort host(sim.path());
        ASSERT_TRUE(host.ok());
        handshake(host);
        host.send("A 0\r\n");
        host.receive(8);
        host.send("W 268439552 4\r\n");
        EXPECT_EQ(host.receive(3), "0\r\n");
        // A single block of four zero bytes, whose checksum is 0.
        host.send("$````````\r\n");
        host.send("0\r\n");
        EXPECT_EQ(host.receive(5), "\x13OK\r\n");
        if (honour) {
            EXPECT_EQ(host.receive(1), "\x11");
        }
        host.send("J\r\n");
        // With echo off the J reply is 14 bytes. Without the wait, the DC1 is still pending, so
        // one more byte is asked for.
        std::string answer = host.receive(honour ? 14 : 15, 1000);
        if (honour) {
            EXPECT_EQ(answer, "0\r\n637615927\r\n");
            EXPECT_EQ(sim.dropped(), 0u);
        } else {
            EXPECT_EQ(answer, "\x11") << "the J was lost";
            // All three bytes of "J\r\n" arrived during the pause and were dropped.
            EXPECT_EQ(sim.dropped(), 3u);
        }
    }
}

// A line that keeps sending one byte, whatever the chip does.
TEST(LpcIspSimulator, ABabblingLineNeverStops) {
    IspSimulator::Options options;
    // The chip side sends byte 0 without end, so the first 2000 bytes received are all zeros.
    options.babble = 0;
    options.baud = 115200;
    IspSimulator sim(options);
    HostPort host(sim.path());
    ASSERT_TRUE(host.ok());
    std::string noise = host.receive(2000);
    EXPECT_EQ(noise, std::string(2000, '\0'));
    host.send("?");
    // The chip's reply to "?" is interleaved with the noise, so it is searched for rather than
    // compared.
    EXPECT_NE(host.receive(4000).find("Synchronized\r\n"), std::string::npos)
        << "the chip still answers in between";
}
