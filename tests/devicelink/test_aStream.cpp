// The stream core over a scripted transport, and the file transport.
#include "aStream.h"

#include "TestProcess.h"

#include <deque>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// A transport that hands out scripted results: bytes, then aErrNotReady or another code at
// chosen points. Records what is put and written.
struct Script {
    // Each marker is consumed by the get that returns it, so the next get goes on with the queue;
    // once the queue is empty, every get returns whenEmpty without changing anything.
    std::deque<int> input; // byte values; -1 stands for aErrNotReady, -2 for aErrEOF
    aErr whenEmpty = aErrNotReady;
    std::vector<uint8_t> output;
    // The counts let a test tell which transport operation the stream chose and how many bytes it
    // fetched.
    int putCalls = 0, writeCalls = 0, getCalls = 0;
    bool deleted = false;

    void feed(const std::string& s) {
        for (char c : s)
            input.push_back(static_cast<uint8_t>(c));
    }
    void notReady() { input.push_back(-1); }
    void eof() { input.push_back(-2); }
};

// Takes one entry per call, so getCalls equals the number of entries consumed plus the calls made
// on an empty queue.
aErr sGet(uint8_t* byte, void* ref) {
    Script* s = static_cast<Script*>(ref);
    s->getCalls++;
    if (s->input.empty())
        return s->whenEmpty;
    int v = s->input.front();
    s->input.pop_front();
    if (v == -1)
        return aErrNotReady;
    if (v == -2)
        return aErrEOF;
    *byte = static_cast<uint8_t>(v);
    return aErrNone;
}

// Both put and write append to output, so a test compares the written bytes whatever operation
// carried them.
aErr sPut(uint8_t byte, void* ref) {
    Script* s = static_cast<Script*>(ref);
    s->putCalls++;
    s->output.push_back(byte);
    return aErrNone;
}

aErr sWrite(const uint8_t* bytes, size_t count, void* ref) {
    Script* s = static_cast<Script*>(ref);
    s->writeCalls++;
    s->output.insert(s->output.end(), bytes, bytes + count);
    return aErrNone;
}

// Sets the flag that tests read to see that destroying the stream called the transport's delete.
aErr sDelete(void* ref) {
    static_cast<Script*>(ref)->deleted = true;
    return aErrNone;
}

// Each test gets a fresh stream over its own Script; TearDown destroys it and expects aErrNone.
class StreamCore : public ::testing::Test {
  protected:
    void SetUp() override {
        stream = aStream_Create(sGet, sPut, sWrite, sDelete, &script);
        ASSERT_NE(stream, nullptr);
    }
    void TearDown() override {
        if (stream) {
            EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
        }
    }
    // Expects the whole n bytes in one read; a short read fails the expectation and leaves zeros
    // in the string.
    std::string readString(size_t n) {
        std::string s(n, '\0');
        EXPECT_EQ(aStream_Read(stream, reinterpret_cast<uint8_t*>(&s[0]), n), aErrNone);
        return s;
    }
    Script script;
    aStreamRef stream = nullptr;
};

TEST_F(StreamCore, ReadIsAllOrNothingAndHandsBytesBack) {
    script.feed("A");
    uint8_t two[2] = {0xEE, 0xEE};
    // Only 'A' is there, so the two-byte read fails and keeps 'A' inside the stream rather than
    // writing it out.
    EXPECT_EQ(aStream_Read(stream, two, 2), aErrNotReady);
    EXPECT_EQ(two[0], 0xEE) << "destination must stay untouched";
    uint8_t one = 0;
    EXPECT_EQ(aStream_Read(stream, &one, 1), aErrNone);
    EXPECT_EQ(one, 'A');
    int getsBefore = script.getCalls;
    script.feed("BC");
    EXPECT_EQ(readString(2), "BC");
    // Two new bytes cost exactly two gets: the one-byte read took the kept 'A', so nothing was
    // still held.
    EXPECT_EQ(script.getCalls - getsBefore, 2);
}

TEST_F(StreamCore, ReadUpToEndOfInputDeliversWhatCame) {
    script.feed("xy");
    script.eof();
    uint8_t buf[4] = {0};
    // End of input still delivers the two bytes that came before it, with aErrEOF in place of
    // aErrNone.
    EXPECT_EQ(aStream_Read(stream, buf, 4), aErrEOF);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(buf[1], 'y');
}

TEST_F(StreamCore, OtherErrorsLoseTheBytesOfTheCall) {
    script.feed("ab");
    script.whenEmpty = aErrIO;
    uint8_t buf[3];
    EXPECT_EQ(aStream_Read(stream, buf, 3), aErrIO);
    script.whenEmpty = aErrNotReady;
    // "ab" was dropped with the aErrIO, so this read finds nothing instead of 'a'.
    EXPECT_EQ(aStream_Read(stream, buf, 1), aErrNotReady);
}

// The push-back ring grows in steps of 512 and keeps the order, also when the bytes it holds
// wrap around the end of the ring.
TEST_F(StreamCore, PushBackGrowsWithoutReorderingAcrossTheWrap) {
    // Values count modulo 251, a prime unrelated to 512, so a misordered or repeated byte shows up
    // as a wrong value.
    uint32_t next = 0;
    auto feedCounting = [&](size_t n) {
        for (size_t i = 0; i < n; i++)
            script.input.push_back(static_cast<int>(next++ % 251));
    };
    auto expectCounting = [&](const std::vector<uint8_t>& got, uint32_t first) {
        for (size_t i = 0; i < got.size(); i++)
            ASSERT_EQ(got[i], (first + i) % 251) << "at " << i;
    };
    std::vector<uint8_t> buf(2000);
    feedCounting(300);
    // Too few bytes: all 300 are taken from the transport and held in the stream.
    EXPECT_EQ(aStream_Read(stream, buf.data(), 400), aErrNotReady); // 300 held at 0..299
    std::vector<uint8_t> first(200);
    EXPECT_EQ(aStream_Read(stream, first.data(), 200), aErrNone); // read index now 200
    expectCounting(first, 0);
    feedCounting(1000);
    // Takes the 100 held bytes, then 1000 from the transport, runs dry and hands 1100 back:
    // they start at index 300 of a 512-byte ring, wrap, and force growth twice.
    EXPECT_EQ(aStream_Read(stream, buf.data(), 2000), aErrNotReady);
    std::vector<uint8_t> all(1100);
    // All 1100 are held, so this read succeeds from the stream alone without the transport.
    EXPECT_EQ(aStream_Read(stream, all.data(), all.size()), aErrNone);
    expectCounting(all, 200);
    EXPECT_EQ(aStream_Read(stream, buf.data(), 1), aErrNotReady);
}

TEST_F(StreamCore, RecordReads) {
    const uint8_t nl = '\n';
    uint8_t buf[16];
    size_t length = 99;

    // Maximum length reached: exactly that many bytes, the rest stays in the stream.
    script.feed("abcdef\n");
    // With maximum length 4 the read stops at "abcd" without a terminator; the next read returns
    // "ef" and consumes the "\n".
    EXPECT_EQ(aStream_ReadRecord(stream, buf, &length, 4, &nl, 1), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), length), "abcd");
    EXPECT_EQ(aStream_ReadRecord(stream, buf, &length, 16, &nl, 1), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), length), "ef");

    // Running dry mid-record: the retry gets the whole record.
    script.feed("gh");
    script.notReady();
    script.feed("i\n");
    // The stream runs dry after "gh", keeps those bytes and reports length 0; the retry joins them
    // with "i" and drops the "\n".
    EXPECT_EQ(aStream_ReadRecord(stream, buf, &length, 16, &nl, 1), aErrNotReady);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(aStream_ReadRecord(stream, buf, &length, 16, &nl, 1), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), length), "ghi");

    // End of input with bytes stored: they come with aErrNone, then aErrEOF.
    script.feed("jk");
    script.whenEmpty = aErrEOF;
    // The held "jk" comes out before the end is reported; only the next call returns aErrEOF.
    EXPECT_EQ(aStream_ReadRecord(stream, buf, &length, 16, &nl, 1), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), length), "jk");
    EXPECT_EQ(aStream_ReadRecord(stream, buf, &length, 16, &nl, 1), aErrEOF);
    EXPECT_EQ(length, 0u);

    // An empty terminator and a null terminator are both refused.
    EXPECT_EQ(aStream_ReadRecord(stream, buf, &length, 16, &nl, 0), aErrParam);
    EXPECT_EQ(aStream_ReadRecord(stream, buf, &length, 16, nullptr, 1), aErrParam);
}

// A terminator that matches partly and breaks off: the matched bytes are record data, and a
// fresh match can start on the breaking byte. Nothing is dropped.
TEST_F(StreamCore, BrokenMultiByteTerminatorKeepsItsBytes) {
    const uint8_t crlf[2] = {'\r', '\n'};
    uint8_t buf[16];
    size_t length = 0;
    script.feed("ab\r\r\nc\rd\r\n");
    // Trace: the first '\r' starts a match, the second breaks it and starts a new match while the
    // first becomes data, and '\n' completes the match, giving "ab\r".
    EXPECT_EQ(aStream_ReadRecord(stream, buf, &length, 16, crlf, 2), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), length), "ab\r");
    EXPECT_EQ(aStream_ReadRecord(stream, buf, &length, 16, crlf, 2), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), length), "c\rd");
    // A break-off at the maximum length leaves the bytes that did not fit for the next read.
    script.feed("xy\rz\r\n");
    // "xy" and the matched '\r' fill the three bytes; 'z', which broke the match, does not fit and
    // is the next record, ending at "\r\n".
    EXPECT_EQ(aStream_ReadRecord(stream, buf, &length, 3, crlf, 2), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), length), "xy\r");
    EXPECT_EQ(aStream_ReadRecord(stream, buf, &length, 16, crlf, 2), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), length), "z");
}

// A terminator match still open when the read runs dry, the input ends or the record fills:
// every byte comes back, in order, in this record or the next. Each row reads records with the
// terminator "\r\r\n" until end of input.
TEST_F(StreamCore, OpenTerminatorMatchAtTheEdges) {
    // Trace of the last row: "ij\r" fills the record when 'X' breaks the "\r\r" match; the second
    // '\r' and 'X' start the next record, which "\r\r\n" ends, giving "\rX".
    const uint8_t term[3] = {'\r', '\r', '\n'};
    struct Case {
        const char* what;
        std::vector<std::string> input; // pieces, a not-ready answer after each but the last
        size_t maxLength;
        std::vector<std::string> records; // aErrNone results in order; aErrNotReady is skipped
    };
    const Case cases[] = {
        {"dry after a partial match", {"ab\r", "\r", "\ncd"}, 16, {"ab", "cd"}},
        {"input ends inside a match", {"ef\r\r"}, 16, {"ef\r\r"}},
        {"input ends inside a match that does not fit", {"gh\r\r"}, 3, {"gh\r", "\r"}},
        {"break-off fills the record", {"ij\r\rX\r\r\n"}, 3, {"ij\r", "\rX"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script.input.clear();
        for (size_t i = 0; i < c.input.size(); ++i) {
            script.feed(c.input[i]);
            if (i + 1 < c.input.size())
                script.notReady();
        }
        // Once the pieces are used up, each get reports end of input, so every row ends with
        // aErrEOF.
        script.whenEmpty = aErrEOF;
        std::vector<std::string> records;
        uint8_t buf[16];
        size_t length = 0;
        // Bounds the loop, so a stream that never reports end of input fails the row instead of
        // hanging.
        for (int guard = 0; guard < 20; ++guard) {
            aErr e = aStream_ReadRecord(stream, buf, &length, c.maxLength, term, 3);
            if (e == aErrEOF)
                break;
            if (e == aErrNotReady)
                continue;
            ASSERT_EQ(e, aErrNone);
            records.emplace_back(reinterpret_cast<char*>(buf), length);
        }
        EXPECT_EQ(records, c.records);
    }
}

TEST_F(StreamCore, CStrings) {
    char text[4];
    script.input.insert(script.input.end(), {'h', 'e', 'l', 'l', 'o', 0});
    // Capacity 4 leaves room for three characters plus the zero, so "hel" comes first and "lo"
    // ends at the zero byte.
    EXPECT_EQ(aStream_ReadCString(stream, text, sizeof text), aErrNone);
    EXPECT_STREQ(text, "hel");
    EXPECT_EQ(aStream_ReadCString(stream, text, sizeof text), aErrNone);
    EXPECT_STREQ(text, "lo");

    char line[16];
    script.feed("OK\r\nrest");
    // The "\r\n" is consumed and not stored; "rest" stays in the stream.
    EXPECT_EQ(aStream_ReadCStringRecord(stream, line, sizeof line, "\r\n"), aErrNone);
    EXPECT_STREQ(line, "OK");

    EXPECT_EQ(aStream_WriteCString(stream, "hi"), aErrNone);
    EXPECT_EQ(aStream_WriteCStringRecord(stream, "A 1", "\r\n"), aErrNone);
    // Both writes end with a zero byte, and the record form puts the terminator before it.
    const std::vector<uint8_t> expected = {'h', 'i', 0, 'A', ' ', '1', '\r', '\n', 0};
    EXPECT_EQ(script.output, expected);
}

TEST_F(StreamCore, WriteUsesPutForOneByteAndWriteForMore) {
    const uint8_t bytes[3] = {1, 2, 3};
    EXPECT_EQ(aStream_Write(stream, bytes, 1), aErrNone);
    EXPECT_EQ(script.putCalls, 1);
    EXPECT_EQ(script.writeCalls, 0);
    EXPECT_EQ(aStream_Write(stream, bytes, 3), aErrNone);
    EXPECT_EQ(script.writeCalls, 1);
    EXPECT_EQ(script.putCalls, 1);
    EXPECT_EQ(script.output, (std::vector<uint8_t>{1, 1, 2, 3}));
}

TEST_F(StreamCore, FlushCopiesUntilEndOfInput) {
    Script sink;
    // Output-only stream: put without write, and delete set so destroying it can be checked
    // through sink.
    aStreamRef out = aStream_Create(nullptr, sPut, nullptr, sDelete, &sink);
    ASSERT_NE(out, nullptr);
    script.feed("copy me");
    script.whenEmpty = aErrEOF;
    // Copies every byte until the source reports end of input, then answers aErrNone rather than
    // aErrEOF.
    EXPECT_EQ(aStream_Flush(stream, out), aErrNone);
    EXPECT_EQ(std::string(sink.output.begin(), sink.output.end()), "copy me");
    EXPECT_EQ(aStream_Flush(out, stream), aErrMode) << "a source without get";
    EXPECT_EQ(aStream_Destroy(&out), aErrNone);
    EXPECT_TRUE(sink.deleted);
}

// The wait and readSome pair: pushed-back bytes count as input and come out first, then the
// transport's; a stream without the pair says so; the pair is given whole or not at all.
aErr sScriptWait(uint32_t, void* ref) {
    // Ready whenever the queue holds an entry; the timeout is not used.
    return static_cast<Script*>(ref)->input.empty() ? aErrNotReady : aErrNone;
}
// Appends after the count already in *got and stops at the first marker or when the queue empties;
// nothing taken gives aErrNotReady.
aErr sScriptReadSome(uint8_t* dest, size_t capacity, size_t* got, void* ref) {
    Script* s = static_cast<Script*>(ref);
    while (*got < capacity && !s->input.empty() && s->input.front() >= 0) {
        dest[(*got)++] = static_cast<uint8_t>(s->input.front());
        s->input.pop_front();
    }
    return *got > 0 ? aErrNone : aErrNotReady;
}

TEST_F(StreamCore, WaitAndReadSomeTakePushedBackBytesFirst) {
    uint8_t buffer[8] = {};
    size_t got = 99;
    // Until SetWait, both calls answer aErrMode, and ReadSome still sets got to 0.
    EXPECT_EQ(aStream_WaitReadable(stream, 0), aErrMode);
    EXPECT_EQ(aStream_ReadSome(stream, buffer, sizeof buffer, &got), aErrMode);
    EXPECT_EQ(got, 0u);
    EXPECT_FALSE(aStream_CanWait(stream));
    // Half the pair is refused and leaves the stream without it.
    EXPECT_EQ(aStream_SetWait(stream, sScriptWait, nullptr), aErrParam);
    EXPECT_EQ(aStream_SetWait(stream, nullptr, sScriptReadSome), aErrParam);
    EXPECT_FALSE(aStream_CanWait(stream));
    ASSERT_EQ(aStream_SetWait(stream, sScriptWait, sScriptReadSome), aErrNone);
    EXPECT_TRUE(aStream_CanWait(stream));

    EXPECT_EQ(aStream_WaitReadable(stream, 0), aErrNotReady);
    EXPECT_EQ(aStream_ReadSome(stream, buffer, sizeof buffer, &got), aErrNotReady);
    script.feed("ab");
    uint8_t three[3];
    EXPECT_EQ(aStream_Read(stream, three, 3), aErrNotReady); // "ab" pushed back
    // The transport queue is empty here; the two held bytes alone make the stream readable.
    EXPECT_EQ(aStream_WaitReadable(stream, 0), aErrNone);
    script.feed("cdef");
    ASSERT_EQ(aStream_ReadSome(stream, buffer, 3, &got), aErrNone);
    // Held bytes are not topped up from the transport in the same call, although capacity allows
    // three.
    EXPECT_EQ(std::string(buffer, buffer + got), "ab") << "the pushed-back bytes alone";
    ASSERT_EQ(aStream_ReadSome(stream, buffer, 3, &got), aErrNone);
    EXPECT_EQ(std::string(buffer, buffer + got), "cde");
    ASSERT_EQ(aStream_ReadSome(stream, buffer, sizeof buffer, &got), aErrNone);
    EXPECT_EQ(std::string(buffer, buffer + got), "f");
    EXPECT_EQ(aStream_ReadSome(stream, buffer, sizeof buffer, &got), aErrNotReady);
    EXPECT_EQ(aStream_ReadSome(stream, nullptr, 1, &got), aErrParam);
    EXPECT_EQ(aStream_ReadSome(stream, buffer, 1, nullptr), aErrParam);
    EXPECT_EQ(aStream_WaitReadable(nullptr, 0), aErrParam);
}

// writeSome: what the transport takes in one call, nothing when asked for nothing; a stream
// without the operation says so.
aErr sTakeUpToThree(const uint8_t* bytes, size_t count, size_t* sent, void* ref) {
    // Takes at most three bytes per call, so a five-byte write needs two calls.
    Script* s = static_cast<Script*>(ref);
    *sent = count < 3 ? count : 3;
    s->output.insert(s->output.end(), bytes, bytes + *sent);
    return aErrNone;
}

TEST_F(StreamCore, WriteSomeTakesWhatTheTransportTakes) {
    const uint8_t bytes[5] = {'a', 'b', 'c', 'd', 'e'};
    size_t sent = 99;
    EXPECT_EQ(aStream_WriteSome(stream, bytes, 5, &sent), aErrMode);
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(aStream_SetWriteSome(stream, nullptr), aErrParam);
    EXPECT_EQ(aStream_SetWriteSome(nullptr, sTakeUpToThree), aErrParam);
    ASSERT_EQ(aStream_SetWriteSome(stream, sTakeUpToThree), aErrNone);
    ASSERT_EQ(aStream_WriteSome(stream, bytes, 5, &sent), aErrNone);
    EXPECT_EQ(sent, 3u);
    ASSERT_EQ(aStream_WriteSome(stream, bytes + sent, 5 - sent, &sent), aErrNone);
    EXPECT_EQ(sent, 2u);
    EXPECT_EQ(std::string(script.output.begin(), script.output.end()), "abcde");
    // Asking for nothing gives aErrNotReady.
    EXPECT_EQ(aStream_WriteSome(stream, bytes, 0, &sent), aErrNotReady);
    EXPECT_EQ(aStream_WriteSome(stream, nullptr, 1, &sent), aErrParam);
    EXPECT_EQ(aStream_WriteSome(stream, bytes, 1, nullptr), aErrParam);
    EXPECT_EQ(aStream_WriteSome(nullptr, bytes, 1, &sent), aErrParam);
    EXPECT_EQ(script.output.size(), 5u) << "nothing more went out";
}

TEST(StreamContract, InvalidStreamsAndMissingOperations) {
    uint8_t b = 0;
    EXPECT_EQ(aStream_Read(nullptr, &b, 1), aErrParam);
    EXPECT_EQ(aStream_Write(nullptr, &b, 1), aErrParam);

    Script s;
    aStreamRef outputOnly = aStream_Create(nullptr, sPut, sWrite, nullptr, &s);
    ASSERT_NE(outputOnly, nullptr);
    EXPECT_EQ(aStream_Read(outputOnly, &b, 1), aErrMode);
    // A null destination is reported as aErrParam although the stream cannot read at all.
    EXPECT_EQ(aStream_Read(outputOnly, nullptr, 1), aErrParam);
    EXPECT_EQ(aStream_Destroy(&outputOnly), aErrNone);
    EXPECT_EQ(outputOnly, nullptr);
    EXPECT_EQ(aStream_Destroy(&outputOnly), aErrParam) << "a cleared variable";
    EXPECT_EQ(aStream_Destroy(nullptr), aErrParam);

    // Input-only stream sharing s with the first one; its delete marks s.deleted.
    aStreamRef inputOnly = aStream_Create(sGet, nullptr, nullptr, sDelete, &s);
    ASSERT_NE(inputOnly, nullptr);
    EXPECT_EQ(aStream_Write(inputOnly, &b, 1), aErrMode);
    EXPECT_EQ(aStream_Destroy(&inputOnly), aErrNone);
    EXPECT_TRUE(s.deleted);
}

TEST(StreamFile, WriteThenReadBackAllByteValues) {
    TempDir dir;
    std::string path = dir.file("bytes");
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; i++)
        all[i] = static_cast<uint8_t>(i);

    aStreamRef out = nullptr;
    ASSERT_EQ(aStream_CreateFileOutput(path.c_str(), &out), aErrNone);
    EXPECT_EQ(aStream_Write(out, all.data(), all.size()), aErrNone);
    // Writes "line", the "\n" terminator and a trailing zero byte after the 256 values.
    EXPECT_EQ(aStream_WriteCStringRecord(out, "line", "\n"), aErrNone);
    uint8_t b = 0;
    EXPECT_EQ(aStream_Read(out, &b, 1), aErrMode);
    EXPECT_EQ(aStream_Destroy(&out), aErrNone);

    aStreamRef in = nullptr;
    ASSERT_EQ(aStream_CreateFileInput(path.c_str(), &in), aErrNone);
    std::vector<uint8_t> back(256);
    EXPECT_EQ(aStream_Read(in, back.data(), back.size()), aErrNone);
    EXPECT_EQ(back, all);
    char line[16];
    EXPECT_EQ(aStream_ReadCStringRecord(in, line, sizeof line, "\n"), aErrNone);
    EXPECT_STREQ(line, "line");
    // The zero byte written after the terminator is still in the file as ordinary data.
    EXPECT_EQ(aStream_Read(in, &b, 1), aErrNone) << "the zero byte after the terminator";
    EXPECT_EQ(b, 0);
    EXPECT_EQ(aStream_Read(in, &b, 1), aErrEOF);
    EXPECT_EQ(aStream_Destroy(&in), aErrNone);
}

TEST(StreamFile, ConstructorsRefuseWhatTheyCannotOpen) {
    TempDir dir;
    aStreamRef s = reinterpret_cast<aStreamRef>(0x1);
    // A failed open writes null into the caller's variable, replacing the 0x1 placed there.
    EXPECT_EQ(aStream_CreateFileInput(dir.file("missing").c_str(), &s), aErrResource);
    EXPECT_EQ(s, nullptr);
    // A null path, a missing folder and a null result pointer all give aErrResource.
    EXPECT_EQ(aStream_CreateFileInput(nullptr, &s), aErrResource);
    EXPECT_EQ(aStream_CreateFileOutput(dir.file("no/such/folder").c_str(), &s), aErrResource);
    EXPECT_EQ(aStream_CreateFileOutput(dir.file("x").c_str(), nullptr), aErrResource);
}

} // namespace
