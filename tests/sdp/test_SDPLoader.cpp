// The serial download protocol client against a scripted transport: the exact packets, the
// response layouts of both transports, and every result code.
#include "HID_SDPLoader.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader.h"

#include <deque>
#include <functional>
#include <gtest/gtest.h>

#include "LogCapture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// 17 bytes: a leading 1, then the 16-byte command with only its two command bytes set. Data
// packets lead with 2 instead.
Bytes statusPacket() { return {1, 5, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }

// A serial-style answer: 4 security bytes, then the value least significant byte first.
Bytes answer(uint32_t value) {
    // For example, answer(0x04030201) gives 56 78 78 56 01 02 03 04.
    return {0x56,
            0x78,
            0x78,
            0x56,
            static_cast<uint8_t>(value),
            static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

// Records every packet; each readData call takes the next scripted read (none: nothing
// arrives). The response layout is the serial one.
class ScriptedTransport : public SDPLoader_Interface {
  public:
    // Kept outside the transport because SDPLoader takes ownership of it. The test reads the log
    // after handing the transport over.
    struct Log {
        std::vector<Bytes> written;
        std::vector<int> readTimeouts;
    };

    explicit ScriptedTransport(Log& log) : log_(log) {}

    bool initResult = true;
    // Called on each write; may queue reads.
    std::function<void(const Bytes&, std::deque<Bytes>&)> onWrite;
    // What writeData returns for the n-th packet (default: the whole packet).
    std::function<ssize_t(size_t index, const Bytes&)> writeResult;

    bool init() override { return initResult; }
    // onWrite runs before the return value is chosen, so a scripted reply is queued even for a
    // packet that writeResult reports as failed.
    ssize_t writeData(const Bytes& packet) override {
        log_.written.push_back(packet);
        if (onWrite)
            onWrite(packet, reads_);
        return writeResult ? writeResult(log_.written.size() - 1, packet)
                           : static_cast<ssize_t>(packet.size());
    }
    // Each call yields at most one queued read, and returns 0 when none is queued.
    ssize_t readData(Bytes& bytes, int timeoutMs) override {
        log_.readTimeouts.push_back(timeoutMs);
        if (reads_.empty())
            return 0;
        Bytes next = reads_.front();
        reads_.pop_front();
        bytes.insert(bytes.end(), next.begin(), next.end());
        return static_cast<ssize_t>(next.size());
    }
    bool getDataFromBuffer(const Bytes& bytes, size_t offset, uint32_t& value) const override {
        return serial_.getDataFromBuffer(bytes, offset, value);
    }

  private:
    Log& log_;
    std::deque<Bytes> reads_;
    Serial_SDPLoader serial_{"unused"};
};

// A boot loader that answers the status command and the final status of a write file.
void answerLikeRom(ScriptedTransport& t, uint32_t finalStatus = 0x88888888) {
    // remaining is captured by value in a mutable lambda, so it persists across packets. It is
    // taken from count bytes 8 to 11 of the write command, and each data packet subtracts its
    // payload (size minus the leading byte). For 2500 bytes, the count falls 2500, 1476, 452, 0,
    // and the final status is queued only after the third packet. A zero count answers at once.
    t.onWrite = [finalStatus, remaining = size_t(0)](const Bytes& p,
                                                     std::deque<Bytes>& reads) mutable {
        if (p[0] == 1 && p[1] == 5) {
            reads.push_back(answer(0xF0F0F0F0));
        } else if (p[0] == 1 && p[1] == 4) {
            remaining = size_t(p[8]) << 24 | size_t(p[9]) << 16 | size_t(p[10]) << 8 | p[11];
            if (remaining == 0)
                reads.push_back(answer(finalStatus));
        } else if (p[0] == 2) {
            remaining -= p.size() - 1;
            if (remaining == 0)
                reads.push_back(answer(finalStatus));
        }
    };
}

// transport is a raw pointer into the transport SDPLoader owns. log is declared first and so
// destroyed last, so the transport's reference stays valid while loader destroys it.
struct Loader {
    ScriptedTransport::Log log;
    ScriptedTransport* transport;
    SDPLoader loader;
    Loader() {
        auto t = std::make_unique<ScriptedTransport>(log);
        transport = t.get();
        EXPECT_TRUE(loader.setLoader(std::move(t)));
    }
};

// For example, i = 300 gives 2100 + 1 = 2101, truncated to 53.
Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(i * 7 + i / 256);
    return b;
}

} // namespace

TEST(SDPCommandPacket, CommandsHaveTheirExactBytes) {
    SDPCommand write;
    write.command = SDP_WRITE_FILE;
    write.address = 0x20000000;
    write.format = kSDPFormat32;
    write.count = 4096;
    SDPCommand read;
    read.command = SDP_READ_REGISTER;
    read.address = 0x401F4410;
    read.format = kSDPFormat32;
    read.count = 4;
    SDPCommand jump;
    jump.command = SDP_JUMP;
    jump.address = 0x20000400;
    SDPCommand status;
    status.command = SDP_STATUS;

    EXPECT_EQ(SDPCommand_Pack(status), statusPacket());
    EXPECT_EQ(SDPCommand_Pack(write),
              (Bytes{1, 4, 4, 0x20, 0, 0, 0, 0x20, 0, 0, 0x10, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(SDPCommand_Pack(read),
              (Bytes{1, 1, 1, 0x40, 0x1F, 0x44, 0x10, 0x20, 0, 0, 0, 4, 0, 0, 0, 0, 0}));
    EXPECT_EQ(SDPCommand_Pack(jump),
              (Bytes{1, 0x0B, 0x0B, 0x20, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(SDPResponse, EachTransportFindsTheValueOnlyInACompleteResponse) {
    HID_SDPLoader hid(0x1FC9, 0x0130);
    Serial_SDPLoader serial("unused");
    Bytes report3 = {3, 0x56, 0x78, 0x78, 0x56};
    Bytes report4(65, 0);
    report4[0] = 4;
    for (int i = 1; i <= 4; i++)
        report4[i] = 0x88;
    Bytes hidComplete = report3;
    hidComplete.insert(hidComplete.end(), report4.begin(), report4.end());
    Bytes twoReports = hidComplete;
    twoReports.insert(twoReports.end(), report4.begin(), report4.end());

    struct Case {
        const SDPLoader_Interface* transport;
        Bytes bytes;
        size_t offset;
        bool found;
        uint32_t value;
    };
    // HID: the value is the four bytes after report id 4, and report3 plus report4 makes 70 bytes.
    // Serial: the first case shows the leading four bytes are not compared with 56 78 78 56. The
    // case of twelve bytes at offset 1 reads indices 5 to 8, which gives 0x09080706.
    const Case cases[] = {
        {&hid, hidComplete, 0, true, 0x88888888},
        {&hid, report4, 0, false, 0},    // without the security report: 65 bytes
        {&hid, twoReports, 0, false, 0}, // more than one response
        {&hid, hidComplete, 16, false, 0},
        {&serial, {0x12, 0x34, 0x56, 0x78, 0x88, 0x88, 0x88, 0x88}, 0, true, 0x88888888},
        {&serial, {0x56, 0x78, 0x78, 0x56, 0x01, 0x02, 0x03, 0x04}, 0, true, 0x04030201},
        {&serial, {0x12, 0x34, 0x56, 0x78, 0x88, 0x88, 0x88}, 0, false, 0},
        {&serial, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 1, false, 0},
        {&serial, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 1, true, 0x09080706},
        {&serial, Bytes(80, 1), 16, false, 0},
    };
    for (const Case& c : cases) {
        uint32_t value = 0;
        EXPECT_EQ(c.transport->getDataFromBuffer(c.bytes, c.offset, value), c.found)
            << c.bytes.size() << " bytes, offset " << c.offset;
        EXPECT_EQ(value, c.value);
    }
    // The value is or-ed into what the caller passes.
    uint32_t value = 0x00000001;
    ASSERT_TRUE(serial.getDataFromBuffer({0, 0, 0, 0, 0x10, 0, 0, 0}, 0, value));
    EXPECT_EQ(value, 0x11u);
}

TEST(SDPLoader, TransportIsTakenOnceAndRequired) {
    SDPLoader none;
    uint64_t id = 1;
    EXPECT_EQ(none.init(), SDP_NO_TRANSPORT);
    EXPECT_EQ(none.writeLoader(Bytes(10), 0x20000000), SDP_NO_TRANSPORT);
    EXPECT_EQ(none.getFingerprint(id), SDP_NO_TRANSPORT);
    // Zeroed from 1 even though nothing was sent.
    EXPECT_EQ(id, 0u);
    none.startLoader(0x20000400); // nothing to send through: no effect
    EXPECT_FALSE(none.setLoader(nullptr));

    ScriptedTransport::Log first, second;
    SDPLoader loader;
    auto a = std::make_unique<ScriptedTransport>(first);
    auto b = std::make_unique<ScriptedTransport>(second);
    a->initResult = false;
    EXPECT_TRUE(loader.setLoader(std::move(a)));
    // The second transport is refused and dropped; the first stays.
    EXPECT_FALSE(loader.setLoader(std::move(b)));
    EXPECT_EQ(loader.init(), SDP_INIT_FAILED);
    loader.startLoader(0x20000400);
    // startLoader sent its jump despite the failed init, so it does not depend on init succeeding.
    EXPECT_EQ(first.written.size(), 1u);
    EXPECT_TRUE(second.written.empty());

    ScriptedTransport::Log ok;
    SDPLoader ready;
    ASSERT_TRUE(ready.setLoader(std::make_unique<ScriptedTransport>(ok)));
    EXPECT_EQ(ready.init(), SDP_OK);
}

TEST(SDPLoader, WriteLoaderSendsTheImageInPacketsOf1024) {
    Loader l;
    answerLikeRom(*l.transport);
    const Bytes image = pattern(2500);
    SdpLogCapture log;
    ASSERT_EQ(l.loader.writeLoader(image, 0x20000000), SDP_OK);

    const auto& w = l.log.written;
    // One status packet, the write command, and three data packets.
    ASSERT_EQ(w.size(), 5u);
    EXPECT_EQ(w[0], statusPacket());
    // The count 2500 is 0x09C4.
    EXPECT_EQ(w[1], (Bytes{1, 4, 4, 0x20, 0, 0, 0, 0x20, 0, 0, 0x09, 0xC4, 0, 0, 0, 0, 0}));
    // 2500 = 1024 + 1024 + 452, each plus the leading 2.
    const size_t sizes[] = {1025, 1025, 453};
    Bytes sent;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(w[2 + i].size(), sizes[i]);
        EXPECT_EQ(w[2 + i][0], 2);
        sent.insert(sent.end(), w[2 + i].begin() + 1, w[2 + i].end());
    }
    EXPECT_EQ(sent, image);
    // Status read (100 ms), a poll (0 ms) before each data packet, the final status (100 ms).
    EXPECT_EQ(l.log.readTimeouts, (std::vector<int>{100, 0, 0, 0, 100}));
    EXPECT_NE(log.text().find("Loader Transfer Successful\n"), std::string::npos);
}

TEST(SDPLoader, WriteLoaderFailures) {
    struct Case {
        const char* name;
        std::function<void(ScriptedTransport&)> script;
        SDPResult result;
        size_t packetsWritten;
        const char* logLine;
    };
    // Packet counts traced: the silent case writes 5 packets with no answer. Input after data
    // packet 1 is seen by the poll before packet 2, leaving three written. Index 3 is the second
    // data packet, leaving four. The write command is index 1, and 8 bytes of 17 count as not
    // sent.
    const Case cases[] = {
        {"silent boot loader", [](ScriptedTransport&) {}, SDP_NO_ANSWER, 5,
         "Error: No ack from iMX device\n"},
        {"input during the transfer",
         [](ScriptedTransport& t) {
             answerLikeRom(t);
             auto rom = t.onWrite;
             // The wrapped script runs first. Its own final status, once queued, suppresses the
             // interjection.
             t.onWrite = [rom](const Bytes& p, std::deque<Bytes>& reads) {
                 rom(p, reads);
                 if (p[0] == 2 && reads.empty())
                     reads.push_back(answer(0x33333333)); // the ROM speaks after packet 1
             };
         },
         SDP_UNEXPECTED_INPUT, 3, "Error while transfering loader. Aborting\n"},
        {"final status not complete", [](ScriptedTransport& t) { answerLikeRom(t, 0x33333333); },
         SDP_NOT_COMPLETE, 5, "Loader Transfer Unsuccessful\n"},
        {"no final status",
         [](ScriptedTransport& t) {
             t.onWrite = [](const Bytes& p, std::deque<Bytes>& reads) {
                 // The status value does not matter: answer(0) still passes the status check.
                 if (p[1] == 5)
                     reads.push_back(answer(0));
             };
         },
         SDP_NOT_COMPLETE, 5, "Loader Transfer Unsuccessful\n"},
        {"a data packet not sent whole",
         [](ScriptedTransport& t) {
             answerLikeRom(t);
             t.writeResult = [](size_t i, const Bytes& p) {
                 return i == 3 ? ssize_t(-1) : static_cast<ssize_t>(p.size());
             };
         },
         SDP_NOT_COMPLETE, 4, "Error while writing loader data. Aborting\n"},
        {"the write command not sent",
         [](ScriptedTransport& t) {
             answerLikeRom(t);
             t.writeResult = [](size_t i, const Bytes& p) {
                 return i == 1 ? ssize_t(8) : static_cast<ssize_t>(p.size());
             };
         },
         SDP_NOT_COMPLETE, 2, "Error sending the write command. Aborting\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loader l;
        c.script(*l.transport);
        SdpLogCapture log;
        EXPECT_EQ(l.loader.writeLoader(pattern(2500), 0x20000000), c.result);
        EXPECT_EQ(l.log.written.size(), c.packetsWritten);
        EXPECT_NE(log.text().find(c.logLine), std::string::npos) << log.text();
    }
}

// Once the stop check says stop, the operation ends before its next packet and nothing more goes
// to the boot loader: no further data, no jump into a half-written image.
TEST(SDPLoader, AStopEndsTheOperationBeforeItsNextPacket) {
    // stopAfter 0 stops before the first packet. With a silent loader, stopAfter 2 stops during
    // the status retries. stopAfter 3 stops after the first data packet.
    struct Case {
        const char* name;
        bool answers;          // the boot loader answers the status command
        size_t stopAfter;      // packets written when the stop comes
        size_t packetsWritten; // by writeLoader
    } cases[] = {
        {"before anything", true, 0, 0},
        {"while the status check retries", false, 2, 2},
        {"between data packets", true, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loader l;
        if (c.answers)
            answerLikeRom(*l.transport);
        l.loader.setStopCheck([&] { return l.log.written.size() >= c.stopAfter; });
        EXPECT_EQ(l.loader.writeLoader(pattern(2500), 0x20000000), SDP_STOPPED);
        EXPECT_EQ(l.log.written.size(), c.packetsWritten);
        l.loader.startLoader(0x20000400);
        uint64_t fingerprint = 1;
        // The stop persists: the jump, the fingerprint and init all refuse afterwards. The
        // fingerprint is zeroed, and no packet is written.
        EXPECT_EQ(l.loader.getFingerprint(fingerprint), SDP_STOPPED);
        EXPECT_EQ(fingerprint, 0u);
        EXPECT_EQ(l.log.written.size(), c.packetsWritten) << "nothing after the stop";
        EXPECT_EQ(l.loader.init(), SDP_INIT_FAILED);
    }
}

TEST(SDPLoader, StatusCheckStopsAtTheFirstAnswer) {
    Loader l;
    int statusSeen = 0;
    l.transport->onWrite = [&](const Bytes& p, std::deque<Bytes>& reads) {
        // Answered only on the third status. Four packets means three status packets, then the
        // write command, and no data packets for the empty image.
        if (p[1] == 5 && ++statusSeen == 3)
            reads.push_back(answer(0xF0F0F0F0));
        if (p[1] == 4)
            reads.push_back(answer(0x88888888)); // an empty image: the answer comes at once
    };
    EXPECT_EQ(l.loader.writeLoader({}, 0x20000000), SDP_OK);
    EXPECT_EQ(statusSeen, 3);
    EXPECT_EQ(l.log.written.size(), 4u);
}

TEST(SDPLoader, FingerprintReadsTheTwoFuseWords) {
    Loader l;
    l.transport->onWrite = [](const Bytes& p, std::deque<Bytes>& reads) {
        // p[6] is the low address byte, which tells the two fuse reads apart. The result puts the
        // second word above the first: 0x01234567 << 32 | 0x89ABCDEF.
        if (p[1] == 5)
            reads.push_back(answer(0xF0F0F0F0));
        else if (p[1] == 1 && p[6] == 0x10)
            reads.push_back(answer(0x89ABCDEF));
        else if (p[1] == 1 && p[6] == 0x20)
            reads.push_back(answer(0x01234567));
    };
    uint64_t id = 0;
    ASSERT_EQ(l.loader.getFingerprint(id), SDP_OK);
    EXPECT_EQ(id, 0x0123456789ABCDEFull);
    ASSERT_EQ(l.log.written.size(), 3u);
    EXPECT_EQ(l.log.written[1],
              (Bytes{1, 1, 1, 0x40, 0x1F, 0x44, 0x10, 0x20, 0, 0, 0, 4, 0, 0, 0, 0, 0}));
    EXPECT_EQ(l.log.written[2],
              (Bytes{1, 1, 1, 0x40, 0x1F, 0x44, 0x20, 0x20, 0, 0, 0, 4, 0, 0, 0, 0, 0}));

    Loader half;
    half.transport->onWrite = [](const Bytes& p, std::deque<Bytes>& reads) {
        if (p[1] == 5)
            reads.push_back(answer(0));
        else if (p[1] == 1 && p[6] == 0x10)
            reads.push_back(answer(0x89ABCDEF));
    };
    id = 5;
    // The second word is unanswered: no value, and id is zeroed from 5.
    EXPECT_EQ(half.loader.getFingerprint(id), SDP_NO_VALUE);
    EXPECT_EQ(id, 0u);

    Loader silent;
    EXPECT_EQ(silent.loader.getFingerprint(id), SDP_NO_ANSWER);
}

TEST(SDPLoader, StartLoaderSendsTheJumpAndReadsOnce) {
    Loader l;
    l.loader.startLoader(0x20000400);
    ASSERT_EQ(l.log.written.size(), 1u);
    EXPECT_EQ(l.log.written[0],
              (Bytes{1, 0x0B, 0x0B, 0x20, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // One read with a 100 ms timeout even though no reply is queued. startLoader returns nothing,
    // so its outcome is not reported.
    EXPECT_EQ(l.log.readTimeouts, std::vector<int>{100});
}
