// The packet-log ring, its text lines, the per-link fields and the background writer.
#include "TestProcess.h"
#include "aLogger.h"
#include "aPacketDebug.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Record {
    uint8_t direction;
    Bytes bytes;
    bool operator==(const Record& o) const { return direction == o.direction && bytes == o.bytes; }
};

// Bytes count up from `seed` and wrap at 256, e.g. pattern(3, 254) is {254, 255, 0}, so records
// with different seeds can be told apart.
Bytes pattern(size_t length, uint8_t seed) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = uint8_t(seed + i);
    return bytes;
}

// Reads records oldest first until aPacketLog_Get reports aErrNotFound, which is its empty-ring
// result.
std::vector<Record> drain(aPacketLog* ring) {
    std::vector<Record> records;
    for (;;) {
        uint8_t direction = 0;
        uint8_t buffer[255];
        // Reset on every pass because Get writes the record's length back into it; 255 is the
        // largest record a Put accepts.
        uint32_t length = sizeof buffer;
        aErr e = aPacketLog_Get(ring, &direction, &length, buffer);
        if (e == aErrNotFound)
            return records;
        EXPECT_EQ(e, aErrNone);
        // Any other error ends the drain with what was read so far, after the EXPECT has flagged
        // it, so a failing Get cannot loop forever.
        if (e != aErrNone)
            return records;
        records.push_back({direction, Bytes(buffer, buffer + length)});
    }
}

// ---- The ring -----------------------------------------------------------------------------

TEST(PacketLogRing, SixteenByteRing) {
    aPacketLog* ring = aPacketLog_Create(16);
    ASSERT_NE(ring, nullptr);
    // A record costs its length plus 2 bytes, and one whose cost reaches the ring size is refused:
    // 14 + 2 = 16 is not below 16.
    EXPECT_EQ(aPacketLog_Put(ring, 1, 14, pattern(14, 0).data()), aErrOverrun);
    EXPECT_TRUE(drain(ring).empty());                                        // nothing changed
    ASSERT_EQ(aPacketLog_Put(ring, 1, 13, pattern(13, 0).data()), aErrNone); // 15 of 16 bytes
    // The empty record needs 2 bytes but only 16 - 15 = 1 is free, so the oldest record goes; the
    // ring never fills its last byte.
    ASSERT_EQ(aPacketLog_Put(ring, 2, 0, nullptr), aErrNone); // first drops the 13-byte record
    EXPECT_EQ(drain(ring), (std::vector<Record>{{2, {}}}));
    EXPECT_EQ(aPacketLog_Destroy(&ring), aErrNone);
    EXPECT_EQ(ring, nullptr);
    // Destroy clears the caller's pointer, and destroying through a pointer that already holds
    // null is accepted.
    EXPECT_EQ(aPacketLog_Destroy(&ring), aErrNone);
}

TEST(PacketLogRing, FullRingDropsTheOldest) {
    aPacketLog* ring = aPacketLog_Create(64);
    ASSERT_NE(ring, nullptr);
    for (uint8_t i = 0; i < 5; ++i)
        ASSERT_EQ(aPacketLog_Put(ring, 1, 10, pattern(10, i).data()), aErrNone);
    std::vector<Record> five;
    for (uint8_t i = 0; i < 5; ++i)
        five.push_back({1, pattern(10, i)});
    EXPECT_EQ(drain(ring), five); // 5 x 12 = 60 bytes < 64: all kept

    // The drain left the ring empty; at the sixth put 60 bytes are used and 12 >= 64 - 60, so
    // record 0 is dropped and 48 used leaves room.
    for (uint8_t i = 0; i < 6; ++i)
        ASSERT_EQ(aPacketLog_Put(ring, 1, 10, pattern(10, i).data()), aErrNone);
    five.clear();
    for (uint8_t i = 1; i < 6; ++i)
        five.push_back({1, pattern(10, i)});
    EXPECT_EQ(drain(ring), five); // the sixth dropped the oldest
    EXPECT_EQ(aPacketLog_Destroy(&ring), aErrNone);
}

// Random puts and gets against a plain model of the drop-oldest rule, across many wraps.
TEST(PacketLogRing, MatchesTheDropOldestModel) {
    // Size 3 admits only empty records, one at a time; 301 lets random lengths pass 255 and reach
    // the aErrSize path.
    for (uint32_t size : {3u, 17u, 64u, 301u}) {
        aPacketLog* ring = aPacketLog_Create(size);
        ASSERT_NE(ring, nullptr);
        std::deque<Record> model;
        uint32_t used = 0;
        // Seeding with the size makes every run repeat, so a reported step number reproduces.
        std::mt19937 random(size);
        for (int step = 0; step < 20000; ++step) {
            // Two steps in three are puts, so the ring is full most of the time and the drop path
            // runs constantly.
            if (random() % 3 != 0) {
                // Lengths up to size + 1 give, for each size, records that fit, records refused as
                // overrun and, for 301, records above 255.
                uint32_t length = random() % (size + 2);
                uint8_t direction = uint8_t(1 + random() % 3);
                Bytes bytes = pattern(length, uint8_t(step));
                aErr e = aPacketLog_Put(ring, direction, length, bytes.data());
                // The size check comes first: a 300-byte record in the 301 ring must give
                // aErrSize, not aErrOverrun.
                if (length > 255) {
                    ASSERT_EQ(e, aErrSize);
                    continue;
                }
                if (length + 2 >= size) {
                    ASSERT_EQ(e, aErrOverrun) << size << " " << length;
                    continue;
                }
                ASSERT_EQ(e, aErrNone);
                // The model drops from the front while the new record's cost is not below the free
                // space; it ends because a record that got this far costs less than the whole
                // ring.
                while (length + 2 >= size - used) {
                    used -= uint32_t(model.front().bytes.size()) + 2;
                    model.pop_front();
                }
                model.push_back({direction, bytes});
                used += length + 2;
            } else {
                uint8_t direction = 0;
                // Larger than any record, so Get never fails here for a short buffer.
                uint8_t buffer[512];
                uint32_t length = sizeof buffer;
                aErr e = aPacketLog_Get(ring, &direction, &length, buffer);
                if (model.empty()) {
                    ASSERT_EQ(e, aErrNotFound);
                    continue;
                }
                ASSERT_EQ(e, aErrNone);
                ASSERT_EQ((Record{direction, Bytes(buffer, buffer + length)}), model.front())
                    << "size " << size << " step " << step;
                // After Get, length holds the record's data size, giving back the cost the put
                // charged.
                used -= length + 2;
                model.pop_front();
            }
        }
        EXPECT_EQ(aPacketLog_Destroy(&ring), aErrNone);
    }
}

TEST(PacketLogRing, ShortBufferAndBadArguments) {
    aPacketLog* ring = aPacketLog_Create(600);
    ASSERT_NE(ring, nullptr);
    ASSERT_EQ(aPacketLog_Put(ring, 3, 40, pattern(40, 7).data()), aErrNone);
    uint8_t direction = 0, buffer[255];
    uint32_t length = 39;
    // A buffer one byte short is refused with aErrOverrun, and length is updated to the size
    // needed.
    EXPECT_EQ(aPacketLog_Get(ring, &direction, &length, buffer), aErrOverrun);
    EXPECT_EQ(length, 40u);
    length = 40;
    // The refused Get left the record in place, so a retry with the reported length receives it.
    ASSERT_EQ(aPacketLog_Get(ring, &direction, &length, buffer), aErrNone); // it stayed
    EXPECT_EQ(Bytes(buffer, buffer + 40), pattern(40, 7));
    EXPECT_EQ(direction, 3);

    EXPECT_EQ(aPacketLog_Put(ring, 3, 256, pattern(256, 0).data()), aErrSize);
    // 255 data bytes is the largest accepted record; its cost of 257 fits in 600.
    EXPECT_EQ(aPacketLog_Put(ring, 3, 255, pattern(255, 0).data()), aErrNone);
    // Null data is accepted only with length 0, as the empty puts above use it.
    EXPECT_EQ(aPacketLog_Put(ring, 3, 1, nullptr), aErrParam);
    EXPECT_EQ(aPacketLog_Put(nullptr, 3, 0, nullptr), aErrParam);
    EXPECT_EQ(aPacketLog_Get(ring, nullptr, &length, buffer), aErrParam);
    EXPECT_EQ(aPacketLog_Create(0), nullptr);
    // Unlike a pointer that holds null, a null pointer-to-pointer is a parameter error.
    EXPECT_EQ(aPacketLog_Destroy(nullptr), aErrParam);
    EXPECT_EQ(aPacketLog_Destroy(&ring), aErrNone);
}

// ---- Text lines ---------------------------------------------------------------------------

TEST(PacketLogText, LinesByDirection) {
    // Each line holds the data length, '>' for direction 1 or '<' for any other, then the bytes
    // and CRLF; direction 3 writes the bytes as raw text, NUL included, with no trailing space,
    // while the others write each byte as uppercase hex without leading zeros followed by a space.
    struct Case {
        uint8_t direction;
        Bytes bytes;
        std::string line;
    } cases[] = {
        {1, {0x02, 0x03, 0x03, 0x48, 0x20}, "5 > 0x2 0x3 0x3 0x48 0x20 \r\n"},
        {2, {0x04, 0x04, 0x03, 0x08, 0xFF, 0x00}, "6 < 0x4 0x4 0x3 0x8 0xFF 0x0 \r\n"},
        {3, {'S', 'T', 'A', 'R', 'T', 0}, std::string("6 < START\0\r\n", 12)},
        {2, {}, "0 < \r\n"},
        {7, {0xAB}, "1 < 0xAB \r\n"},
    };
    TempDir dir;
    std::string path = dir.file("packets.log");
    // The text already in the file shows that the writer appends rather than rewrites.
    writeFile(path, "before\n");
    aFileRef file = aFile_Open(path.c_str(), aFileModeAppend);
    ASSERT_NE(file, nullptr);
    std::string expected = "before\n";
    for (const Case& c : cases) {
        ASSERT_EQ(
            aPacketDebug_WriteLine(file, c.direction, uint32_t(c.bytes.size()), c.bytes.data()),
            aErrNone);
        expected += c.line;
    }
    // 256 bytes is past the record limit, so no line is written and `expected` gains nothing.
    EXPECT_EQ(aPacketDebug_WriteLine(file, 3, 256, pattern(256, 0).data()), aErrParam);
    EXPECT_EQ(aPacketDebug_WriteLine(nullptr, 1, 0, nullptr), aErrParam);
    ASSERT_EQ(aFile_Close(&file), aErrNone);
    EXPECT_EQ(readFile(path), expected);

    // The longest line fits the advertised bound.
    char line[aPACKETLOG_MAX_LINE];
    size_t length = 0;
    Bytes all(255, 0xFF);
    // Direction 2 with 255 bytes of 0xFF is the longest form: "255 < " (6) plus 255 times "0xFF "
    // (1275) plus CRLF (2) makes 1283 characters, which must equal the bound and fit a buffer of
    // exactly that size.
    ASSERT_EQ(aPacketDebug_FormatLine(2, 255, all.data(), line, sizeof line, &length), aErrNone);
    EXPECT_EQ(length, aPACKETLOG_MAX_LINE);
}

// ---- Per-link fields ----------------------------------------------------------------------

TEST(LinkPacketLog, SizeEnableReadWriteAndTheirErrors) {
    // A default log has no ring: Read, Write and Disable answer aErrNotReady until Enable creates
    // one.
    aLinkPacketLog log;
    uint8_t direction = 0, buffer[255];
    uint32_t length = sizeof buffer;
    EXPECT_EQ(aLinkPacketLog_Read(&log, &direction, &length, buffer), aErrNotReady);
    EXPECT_EQ(aLinkPacketLog_Write(&log, 3, 1, buffer), aErrNotReady);
    EXPECT_EQ(aLinkPacketLog_Disable(&log), aErrNotReady);
    EXPECT_EQ(aLinkPacketLog_SetLogSize(&log, aPACKETLOG_MAX_SIZE + 1), aErrParam);
    EXPECT_EQ(aLinkPacketLog_SetLogSize(&log, aPACKETLOG_MAX_SIZE), aErrNone);
    // The last size set before Enable decides the ring's size, here 16 bytes.
    EXPECT_EQ(aLinkPacketLog_SetLogSize(&log, 16), aErrNone);

    // Without a ring nothing is recorded.
    aPacket* packet = aPacket_CreateWithData(2, 3, Bytes{0x03, 0x48, 0x20}.data());
    ASSERT_NE(packet, nullptr);
    // With no ring, Record stores nothing and reports nothing, as the aErrNotFound read below
    // shows.
    aLinkPacketLog_Record(&log, aPACKETLOG_SENT, packet);

    ASSERT_EQ(aLinkPacketLog_Enable(&log), aErrNone);
    EXPECT_EQ(aLinkPacketLog_Enable(&log), aErrNone);
    EXPECT_EQ(aLinkPacketLog_Disable(&log), aErrNone);
    // Disable keeps the ring, so its size can no longer change; only after Release does SetLogSize
    // succeed again, as the -5 call shows.
    EXPECT_EQ(aLinkPacketLog_SetLogSize(&log, 100), aErrBusy);
    EXPECT_EQ(aLinkPacketLog_Read(&log, &direction, &length, buffer), aErrNotFound);

    // The packet is stored even after Disable, as its address, its data length and then its data.
    aLinkPacketLog_Record(&log, aPACKETLOG_SENT, packet);
    length = sizeof buffer;
    ASSERT_EQ(aLinkPacketLog_Read(&log, &direction, &length, buffer), aErrNone);
    EXPECT_EQ(direction, aPACKETLOG_SENT);
    EXPECT_EQ(Bytes(buffer, buffer + length), (Bytes{0x02, 0x03, 0x03, 0x48, 0x20}));

    // The ring has the 16 bytes asked for: a 13-byte note is dropped by the next record.
    EXPECT_EQ(aLinkPacketLog_Write(&log, 3, 14, pattern(14, 0).data()), aErrOverrun);
    ASSERT_EQ(aLinkPacketLog_Write(&log, 3, 13, pattern(13, 0).data()), aErrNone);
    // The received packet costs 5 + 2 = 7 bytes with 1 free, so the 13-byte note is dropped and
    // only this record is read.
    aLinkPacketLog_Record(&log, aPACKETLOG_RECEIVED, packet);
    length = sizeof buffer;
    ASSERT_EQ(aLinkPacketLog_Read(&log, &direction, &length, buffer), aErrNone);
    EXPECT_EQ(direction, aPACKETLOG_RECEIVED);
    EXPECT_EQ(aLinkPacketLog_Write(&log, 3, 256, pattern(256, 0).data()), aErrSize);

    // Release frees the ring and returns the log to its state before Enable.
    aLinkPacketLog_Release(&log);
    EXPECT_EQ(aLinkPacketLog_Disable(&log), aErrNotReady);
    // Negative sizes mean the default (65536): 13- and 0-byte records now both stay.
    EXPECT_EQ(aLinkPacketLog_SetLogSize(&log, -5), aErrNone);
    ASSERT_EQ(aLinkPacketLog_Enable(&log), aErrNone);
    ASSERT_EQ(aLinkPacketLog_Write(&log, 3, 13, pattern(13, 0).data()), aErrNone);
    ASSERT_EQ(aLinkPacketLog_Write(&log, 3, 0, nullptr), aErrNone);
    // Both records, 17 bytes of cost in all, are read back from the 65536-byte ring.
    for (int i = 0; i < 2; ++i) {
        length = sizeof buffer;
        EXPECT_EQ(aLinkPacketLog_Read(&log, &direction, &length, buffer), aErrNone) << i;
    }
    aLinkPacketLog_Release(&log);
    EXPECT_EQ(aPacket_Destroy(&packet), aErrNone);
}

// ---- The background writer ----------------------------------------------------------------

// The test's "links": the logger procedure finds the fields by its linkID.
struct TestLink {
    // Enabled by the copying test, filled by its producer threads and emptied by the logger
    // procedure.
    aLinkPacketLog log;
    // Set only by the lifecycle test, so that its procedure can reach its own logger.
    aLoggerRef logger = nullptr;
    std::atomic<int> selfResults{-1}; // results of disable and destroy from the logger thread
};
// Global because a logger procedure receives only the file and the linkID, which indexes this
// array.
TestLink gLinks[2];

// The logger procedure: each call passes the file to the link's WriteNext, whose records the test
// expects to appear as lines.
void writeNext(aFileRef file, uint32_t linkID) {
    aLinkPacketLog_WriteNext(&gLinks[linkID].log, file);
}

// Splits on CRLF and drops any text after the last CRLF, so a line still being written is not
// counted while the file is polled.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    size_t start = 0;
    for (size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2)
        result.push_back(text.substr(start, at - start));
    return result;
}

TEST(Logger, CopiesRecordsOfConcurrentWritersIntoTheFile) {
    TestLink& link = gLinks[0];
    // Enabled at the default size, since this log's size is never set.
    ASSERT_EQ(aLinkPacketLog_Enable(&link.log), aErrNone);
    TempDir dir;
    std::string path = dir.file("link.log");
    aLoggerRef logger = aLogger_Create(0, writeNext, path.c_str());
    ASSERT_NE(logger, nullptr);
    ASSERT_EQ(aLogger_Enable(logger), aErrNone);
    EXPECT_EQ(aLogger_Enable(logger), aErrNone);

    // Two threads record like the link's receive and transmit threads, a third adds notes.
    constexpr int kEach = 300;
    auto producer = [&](uint8_t direction, uint8_t address) {
        for (int i = 0; i < kEach; ++i) {
            // The index as low byte then high byte makes every packet of a thread distinct; 0x20
            // fills the third data byte.
            uint8_t data[3] = {uint8_t(i), uint8_t(i >> 8), 0x20};
            aPacket* packet = aPacket_CreateWithData(address, 3, data);
            aLinkPacketLog_Record(&link.log, direction, packet);
            (void)aPacket_Destroy(&packet);
        }
    };
    std::thread rx(producer, aPACKETLOG_RECEIVED, 4);
    std::thread tx(producer, aPACKETLOG_SENT, 6);
    std::thread notes([&] {
        for (int i = 0; i < 50; ++i) {
            std::string note = "note " + std::to_string(i) + std::string(100, '.');
            EXPECT_EQ(aLinkPacketLog_Write(&link.log, aPACKETLOG_NOTE, uint32_t(note.size()),
                                           reinterpret_cast<const uint8_t*>(note.data())),
                      aErrNone);
        }
    });
    rx.join();
    tx.join();
    notes.join();
    // Every record must reach the file, 300 per producer plus 50 notes, so a record dropped by the
    // ring or lost by the writer shows as a short count.
    const size_t total = 2 * kEach + 50;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls until every line is there or 10 s pass; the size assert below reports any shortfall.
    while (lines(readFile(path)).size() < total && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(aLogger_Disable(logger), aErrNone);
    EXPECT_EQ(aLogger_Disable(logger), aErrNone);

    std::vector<std::string> written = lines(readFile(path));
    ASSERT_EQ(written.size(), total);
    int nextFrom[2] = {0, 0}, notesSeen = 0;
    for (const std::string& line : written) {
        // Notes come from one thread, so they must appear numbered 0 to 49 in order, each line led
        // by the note's length.
        if (line.find(" < note ") != std::string::npos) {
            std::string note = "note " + std::to_string(notesSeen) + std::string(100, '.');
            EXPECT_EQ(line, std::to_string(note.size()) + " < " + note);
            ++notesSeen;
            continue;
        }
        // Each thread's packets appear whole and in order.
        bool sent = line.rfind("5 > 0x6 0x3 ", 0) == 0;
        ASSERT_TRUE(sent || line.rfind("5 < 0x4 0x3 ", 0) == 0) << line;
        int& i = nextFrom[sent ? 1 : 0];
        std::ostringstream expected;
        // For i = 299 (0x12B) a sent line is "5 > 0x6 0x3 0x2B 0x1 0x20 "; each direction keeps
        // its own counter, so the two threads' lines may interleave.
        expected << "5 " << (sent ? "> 0x6" : "< 0x4") << " 0x3 0x" << std::uppercase << std::hex
                 << (i & 0xFF) << " 0x" << (i >> 8) << " 0x20 ";
        EXPECT_EQ(line, expected.str());
        ++i;
    }
    EXPECT_EQ(nextFrom[0], kEach);
    EXPECT_EQ(nextFrom[1], kEach);
    EXPECT_EQ(notesSeen, 50);

    EXPECT_EQ(aLogger_Destroy(&logger), aErrNone);
    EXPECT_EQ(logger, nullptr);
    aLinkPacketLog_Release(&link.log);
}

// From its own thread a logger neither stops nor frees itself.
void selfStopper(aFileRef, uint32_t linkID) {
    TestLink& link = gLinks[linkID];
    // Only the first call acts; later calls skip once selfResults holds the packed results.
    if (link.selfResults.load() < 0) {
        // Both calls run on the logger's own thread; Destroy gets the shared pointer, so any
        // clearing would show in link.logger.
        aErr disabled = aLogger_Disable(link.logger);
        aErr destroyed = aLogger_Destroy(&link.logger);
        // Disable's result goes in the high byte and Destroy's in the low byte, so the test reads
        // both in one load.
        link.selfResults.store(int(disabled) << 8 | int(destroyed));
    }
    // The procedure writes nothing, so this pause keeps the logger thread from spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TEST(Logger, OwnThreadAndLifecycle) {
    TempDir dir;
    // Each of these three creations fails: no procedure, a directory that does not exist, and no
    // path.
    EXPECT_EQ(aLogger_Create(1, nullptr, dir.file("x.log").c_str()), nullptr);
    EXPECT_EQ(aLogger_Create(1, selfStopper, dir.file("missing/x.log").c_str()), nullptr);
    EXPECT_EQ(aLogger_Create(1, selfStopper, nullptr), nullptr);
    EXPECT_EQ(aLogger_Enable(nullptr), aErrParam);
    EXPECT_EQ(aLogger_Disable(nullptr), aErrParam);
    aLoggerRef none = nullptr;
    // Logger Destroy accepts both a null pointer and a pointer holding null, unlike
    // aPacketLog_Destroy(nullptr).
    EXPECT_EQ(aLogger_Destroy(&none), aErrNone);
    EXPECT_EQ(aLogger_Destroy(nullptr), aErrNone);

    TestLink& link = gLinks[1];
    link.logger = aLogger_Create(1, selfStopper, dir.file("self.log").c_str());
    ASSERT_NE(link.logger, nullptr);
    // A local copy, so the handle is still there to compare with and to destroy later.
    aLoggerRef logger = link.logger;
    ASSERT_EQ(aLogger_Enable(logger), aErrNone);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (link.selfResults.load() < 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Disable from the logger's own thread reports aErrNone, while Destroy from there reports
    // aErrBusy.
    EXPECT_EQ(link.selfResults.load(), int(aErrNone) << 8 | int(aErrBusy));
    EXPECT_EQ(link.logger, logger); // not freed, not cleared
    // Stopped and started again from outside, then destroyed while running.
    EXPECT_EQ(aLogger_Disable(logger), aErrNone);
    EXPECT_EQ(aLogger_Enable(logger), aErrNone);
    // Destroy from outside succeeds while the logger is enabled and clears the local copy.
    EXPECT_EQ(aLogger_Destroy(&logger), aErrNone);
    EXPECT_EQ(logger, nullptr);
}

} // namespace
