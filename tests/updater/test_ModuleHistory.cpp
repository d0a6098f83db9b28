// A module's history file: records as lines, damaged lines reported and kept, appends from two
// processes at once, rotation at the bound, and files that are not files.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ModuleHistory.h"
#include "TestProcess.h"

namespace fs = std::filesystem;

namespace {

// Every field but note and event is fixed, so each case varies only what it tests.
HistoryRecord sample(const std::string& note = "", const char* event = "update") {
    HistoryRecord r;
    r.time = "2026-01-02T03:04:05Z";
    r.user = "alice";
    r.host = "bench-7";
    r.command = "Updater -U -d 0000ABCD";
    r.event = event;
    r.buildBefore = 1001;
    r.buildAfter = 1002;
    r.transport = "USB";
    r.result = "ok";
    r.seconds = 12.5;
    r.note = note;
    return r;
}

// Folders on a memory file system where there is one: the appends flush to the disk.
class ShmDir {
  public:
    // mkdtemp fills in the XXXXXX of the buffer it is given, so pattern becomes the folder's path;
    // if it fails, the path stays empty.
    ShmDir() {
        std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = base + "/history-test-XXXXXX";
        path_ = mkdtemp(pattern.data()) ? pattern : "";
    }
    // remove_all also takes the folders, FIFOs and links that the tests plant.
    ~ShmDir() { fs::remove_all(path_); }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Unlike a split at each newline, getline keeps a last piece that has no line end, so a cut record
// at the end still counts as a line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

} // namespace

TEST(ModuleHistory, RecordsComeBackAsTheyWent) {
    struct Case {
        const char* name;
        HistoryRecord record;
    };
    // A failed download carries its error text and a build after of 0.
    HistoryRecord failed = sample("", "download");
    failed.result = "failed";
    failed.error = "Server request failed for http://x/cgi/u; Download failed";
    failed.buildAfter = 0;
    // The control-character literal is split after \x7f so that the b is not read as another hex
    // digit of that escape; the length 5 keeps all five bytes.
    const Case cases[] = {
        {"plain", sample()},
        {"note with line ends, quotes and tabs", sample("line one\nline \"two\"\t\\end\r")},
        {"control characters", sample(std::string("a\x01\x1f\x7f"
                                                  "b",
                                                  5))},
        {"non-ASCII", sample("Grüße, 模块")},
        {"failed download", failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = ModuleHistory::Encode(c.record);
        EXPECT_EQ(line.find('\n'), std::string::npos) << "one line";
        // Any JSON parser reads it, with the published field names.
        const nlohmann::json parsed = nlohmann::json::parse(line);
        EXPECT_EQ(parsed["event"], c.record.event);
        EXPECT_EQ(parsed["buildAfter"], c.record.buildAfter);
        EXPECT_EQ(parsed["error"], c.record.error);
        HistoryRecord back;
        std::string why;
        ASSERT_TRUE(ModuleHistory::Decode(line, &back, &why)) << why;
        EXPECT_TRUE(back == c.record) << line;
    }
}

// A note of 10000 bytes comes back cut to MAX_TEXT, and each of the two invalid bytes becomes the
// three-byte UTF-8 replacement character EF BF BD.
TEST(ModuleHistory, TextsAreCutAndInvalidUtf8Replaced) {
    HistoryRecord r = sample(std::string(10000, 'n'));
    r.error = "bad \xff\xfe bytes";
    HistoryRecord back;
    std::string why;
    ASSERT_TRUE(ModuleHistory::Decode(ModuleHistory::Encode(r), &back, &why)) << why;
    EXPECT_EQ(back.note, std::string(ModuleHistory::MAX_TEXT, 'n'));
    EXPECT_EQ(back.error, "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes");
}

// Each problem names its line, counted from 1, and reading goes on past it. A cut last line with
// no newline is unfinished, while a cut followed by a newline is damaged; JSON that is no object,
// fields of the wrong type, a missing time, event or result, deep nesting and NUL bytes are each
// refused line by line, and blank lines are skipped without a problem.
TEST(ModuleHistory, DamagedLinesAreReportedAndTheRestRead) {
    const std::string good = ModuleHistory::Encode(sample("first"));
    const std::string good2 = ModuleHistory::Encode(sample("second"));
    struct Case {
        const char* name;
        std::string bytes;
        size_t records;
        std::vector<std::string> problems; // texts each problem must hold, in order
    };
    const Case cases[] = {
        {"whole", good + "\n" + good2 + "\n", 2, {}},
        {"garbage between",
         good + "\nnot json at all\n" + good2 + "\n",
         2,
         {"line 2 is damaged (not a record)"}},
        {"cut at the end",
         good + "\n" + good2.substr(0, 30),
         1,
         {"line 2 is an unfinished record"}},
        {"cut, then appended after",
         good.substr(0, 40) + "\n" + good2 + "\n",
         1,
         {"line 1 is damaged"}},
        {"not an object",
         "[1,2,3]\n\"text\"\n42\n" + good + "\n",
         1,
         {"line 1 is damaged", "line 2 is damaged", "line 3 is damaged"}},
        {"wrong types",
         R"({"time":"t","event":"e","result":"ok","buildAfter":"1002"})"
         "\n"
         R"({"time":"t","event":"e","result":"ok","buildBefore":-1})"
         "\n"
         R"({"time":"t","event":"e","result":"ok","seconds":"x"})"
         "\n"
         R"({"time":"t","event":"e","result":"ok","note":[1]})"
         "\n",
         0,
         {"\"buildAfter\" is not a build number", "\"buildBefore\" is not a build number",
          "\"seconds\" is not a duration", "\"note\" is not a text"}},
        {"missing fields",
         R"({"time":"t","event":"e"})"
         "\n",
         0,
         {"lacks its time, event or result"}},
        {"deep nesting",
         "{\"x\":" + std::string(100000, '[') + "\n" + good + "\n",
         1,
         {"line 1 is damaged"}},
        {"NUL bytes", std::string(64, '\0') + "\n" + good + "\n", 1, {"line 1 is damaged"}},
        {"blank lines", "\n\n" + good + "\n\n", 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The size is passed with the data, so NUL bytes count as text instead of ending it.
        const HistoryReading r = ModuleHistory::Parse(c.bytes.data(), c.bytes.size(), true, 0);
        EXPECT_EQ(r.records.size(), c.records);
        ASSERT_EQ(r.problems.size(), c.problems.size()) << ::testing::PrintToString(r.problems);
        for (size_t i = 0; i < c.problems.size(); ++i)
            EXPECT_NE(r.problems[i].find(c.problems[i]), std::string::npos) << r.problems[i];
    }
}

TEST(ModuleHistory, AppendsReadBackNewestFirstAndACutRecordStaysOnItsOwnLine) {
    ShmDir dir;
    ModuleHistory history(dir.path());
    ASSERT_TRUE(history.Append(sample("one")));
    // A run killed while writing left half a record.
    const std::string cut = ModuleHistory::Encode(sample("killed")).substr(0, 50);
    {
        // fwrite adds the half record with no line end after it.
        FILE* f = fopen(history.Path().c_str(), "ab");
        ASSERT_NE(f, nullptr);
        fwrite(cut.data(), 1, cut.size(), f);
        fclose(f);
    }
    const std::string before = readFile(history.Path());
    ASSERT_TRUE(history.Append(sample("two")));
    const std::string after = readFile(history.Path());
    // The old bytes surviving as a prefix of the new file show that Append only adds.
    EXPECT_EQ(after.substr(0, before.size()), before) << "nothing earlier rewritten";
    EXPECT_EQ(lines(after).size(), 3u);
    const HistoryReading r = history.Read();
    ASSERT_EQ(r.records.size(), 2u);
    EXPECT_EQ(r.records[0].note, "two");
    EXPECT_EQ(r.records[1].note, "one");
    ASSERT_EQ(r.problems.size(), 1u);
    EXPECT_NE(r.problems[0].find("line 2 is damaged"), std::string::npos) << r.problems[0];
}

// Up to MAX_RECORDS nothing rotates; the next Append moves all of them to ROTATED_NAME and starts
// the current file with the new one, and Read joins the two files, newest first.
TEST(ModuleHistory, RotatesAtTheRecordBoundAndAtTheByteBound) {
    ShmDir dir;
    ModuleHistory history(dir.path());
    for (unsigned i = 0; i < ModuleHistory::MAX_RECORDS; ++i)
        ASSERT_TRUE(history.Append(sample(std::to_string(i))));
    EXPECT_FALSE(fs::exists(dir.file(ModuleHistory::ROTATED_NAME)));
    ASSERT_TRUE(history.Append(sample("next")));
    EXPECT_EQ(lines(readFile(dir.file(ModuleHistory::ROTATED_NAME))).size(),
              ModuleHistory::MAX_RECORDS);
    EXPECT_EQ(lines(readFile(history.Path())).size(), 1u);
    HistoryReading r = history.Read();
    ASSERT_EQ(r.records.size(), ModuleHistory::MAX_RECORDS + 1);
    EXPECT_EQ(r.records.front().note, "next");
    EXPECT_EQ(r.records.back().note, "0");
    EXPECT_TRUE(r.problems.empty());

    // Big records reach the byte bound first; the files never hold much more than it.
    const std::string big(3000, 'b');
    for (int i = 0; i < 1200; ++i)
        ASSERT_TRUE(history.Append(sample(big + std::to_string(i))));
    // Each file may pass MAX_BYTES by at most 4096 bytes, and the newest record, number 1199,
    // still reads first.
    EXPECT_LE(fs::file_size(history.Path()), ModuleHistory::MAX_BYTES + 4096);
    EXPECT_LE(fs::file_size(dir.file(ModuleHistory::ROTATED_NAME)),
              ModuleHistory::MAX_BYTES + 4096);
    r = history.Read();
    EXPECT_EQ(r.records.front().note, big + "1199");
    EXPECT_TRUE(r.problems.empty());
}

// Two processes appending at once (each record several pages long, so an interleaving would
// show): every record whole, each exactly once, each writer's in its own order, none lost
// across the rotation that their total forces.
TEST(ModuleHistory, TwoProcessesAppendingAtOnceNeverInterleave) {
    ShmDir dir;
    constexpr int kEach = 200;
    const std::string filler(3900, 'x');
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        // Each child appends kEach records tagged with its index and count, and exits with 1 at
        // the first failed Append.
        children[c] = fork();
        if (children[c] == 0) {
            ModuleHistory history(dir.path());
            for (int i = 0; i < kEach; ++i)
                if (!history.Append(
                        sample(std::to_string(c) + ":" + std::to_string(i) + ":" + filler)))
                    _exit(1);
            // _exit ends the child without running destructors, so only the parent's ShmDir
            // removes the folder.
            _exit(0);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        // Both children must have exited normally with 0, meaning every Append succeeded.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // A fresh history reads both files; 400 records with no problems means none was cut, merged or
    // lost in the rotation.
    const HistoryReading r = ModuleHistory(dir.path()).Read();
    EXPECT_TRUE(r.problems.empty()) << ::testing::PrintToString(r.problems);
    ASSERT_EQ(r.records.size(), 2u * kEach);
    // Read gives newest first, so each writer's records must count down from 199 to 0.
    int next[2] = {kEach - 1, kEach - 1}; // newest first
    for (const HistoryRecord& record : r.records) {
        // The first character of the note is the writer's index, 0 or 1.
        const int c = record.note[0] - '0';
        ASSERT_TRUE(c == 0 || c == 1) << record.note.substr(0, 20);
        EXPECT_EQ(record.note, std::to_string(c) + ":" + std::to_string(next[c]) + ":" + filler);
        --next[c];
    }
    EXPECT_TRUE(fs::exists(dir.file(ModuleHistory::ROTATED_NAME)));
}

// Each case plants something other than a regular file at the history path: Append must refuse and
// name its kind, Read must report it once as kept, and nothing may be rotated or replaced.
TEST(ModuleHistory, AHistoryThatIsNoFileIsReportedAndLeftAlone) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> plant;
        const char* reason;
    };
    const Case cases[] = {
        {"folder", [](const std::string& p) { fs::create_directory(p); }, "folder"},
        {"FIFO", [](const std::string& p) { mkfifo(p.c_str(), 0644); }, "FIFO"},
        {"link", [](const std::string& p) { fs::create_symlink("/etc/hostname", p); },
         "symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShmDir dir;
        ModuleHistory history(dir.path());
        c.plant(history.Path());
        std::string why;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(history.Append(sample(), &why));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        const HistoryReading r = history.Read();
        // Opening a FIFO for reading blocks until a writer comes, so the 30-second bound checks
        // that Read returns instead of hanging.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        EXPECT_TRUE(r.records.empty());
        ASSERT_EQ(r.problems.size(), 1u);
        EXPECT_NE(r.problems[0].find("kept as it is"), std::string::npos) << r.problems[0];
        EXPECT_FALSE(fs::exists(dir.file(ModuleHistory::ROTATED_NAME)));
        // lstat looks at the link itself and not at /etc/hostname, so the check sees that the
        // planted kind is still there.
        struct stat st {};
        ASSERT_EQ(lstat(history.Path().c_str(), &st), 0);
        EXPECT_FALSE(S_ISREG(st.st_mode));
    }
}

// A history of 100 MB (sparse): read in bounded time from its tail, kept byte for byte; the
// next record rotates it away whole instead of growing it.
TEST(ModuleHistory, AHugeHistoryIsReadFromItsTailAndRotatedWhole) {
    ShmDir dir;
    ModuleHistory history(dir.path());
    // The leading newline closes the zero bytes of the hole as one line, so the record stands on
    // its own line.
    const std::string tail = "\n" + ModuleHistory::Encode(sample("last")) + "\n";
    {
        FILE* f = fopen(history.Path().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // 100ll << 20 is 104857600 bytes; seeking there leaves a hole before the tail, so the file
        // reports that size plus the tail while using little space.
        ASSERT_EQ(fseeko(f, 100ll << 20, SEEK_SET), 0);
        fwrite(tail.data(), 1, tail.size(), f);
        fclose(f);
    }
    // The size is kept to show below that the rotation moves the file whole, not a copy of its
    // tail.
    const uintmax_t size = fs::file_size(history.Path());
    const auto start = std::chrono::steady_clock::now();
    const HistoryReading r = history.Read();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    ASSERT_EQ(r.records.size(), 1u);
    EXPECT_EQ(r.records[0].note, "last");
    ASSERT_FALSE(r.problems.empty());
    // Reading only the tail still yields the last record, along with a problem saying the file is
    // over the bound.
    EXPECT_NE(r.problems[0].find("more than a history keeps"), std::string::npos) << r.problems[0];
    // The next Append rotates the huge file away with its size unchanged and leaves one line in
    // the new file.
    ASSERT_TRUE(history.Append(sample("new")));
    EXPECT_EQ(fs::file_size(dir.file(ModuleHistory::ROTATED_NAME)), size);
    EXPECT_EQ(lines(readFile(history.Path())).size(), 1u);
}
