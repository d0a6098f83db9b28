// The real Updater: -C on good and broken BIRD files, the history of downloads and notes (-l),
// -I, the debug log file (-k), and the --json document of the commands that need no module.
// JSON output is read with a JSON parser, never compared as text.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "BirdWriter.h"
#include "ReferenceServer.h"
#include "TestProcess.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The model written into every info block and passed to writeImage.
const char* const kModel = "KV-HUB"; // the sample catalogue's model for 0000ABCD

// n bytes counting 0 to 250 and then starting again, so byte 251 is 0.
std::string ramp(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += static_cast<char>(i % 251);
    return s;
}

// JSON text for one block as writeBird reads it, with the image hex-encoded. Type 0 is the loader
// and type 1 the firmware in these tests.
std::string block(int type, unsigned address, const std::string& image) {
    return "{\"type\": " + std::to_string(type) + ", \"address\": " + std::to_string(address) +
           ", \"image\": \"" + hex(image) + "\"}";
}

// An info block (type 4) holding build, version, serial and model as strings; "00000000" marks a
// generic image.
std::string info(const char* serial) {
    return std::string("{\"type\": 4, \"info\": [\"1002\", \"2.10.1\", \"") + serial + "\", \"" +
           kModel + "\"]}";
}

// A type 2 block naming where the serial number and the descriptor go in a generic image;
// offsets(0, 0) names no place and is refused.
std::string offsets(unsigned serial, unsigned descriptor) {
    return "{\"type\": 2, \"offsets\": [" + std::to_string(serial) + ", " +
           std::to_string(descriptor) + "]}";
}

// Wraps the blocks in a "blocks" array. more is pasted raw before the closing brace, so it must
// begin with ", ", as in ", \"declared_count\": 5".
std::string spec(const std::vector<std::string>& blocks, const std::string& more = "") {
    std::string s = "{\"blocks\": [";
    for (size_t i = 0; i < blocks.size(); ++i)
        s += (i ? ", " : "") + blocks[i];
    return s + "]" + more + "}";
}

// home is set as HOME for every run, store is passed with -i, and files holds the BIRD files and
// logs the tests write.
class StoreCommands : public ::testing::Test {
  protected:
    ProcessResult run(std::vector<std::string> words) {
        // Appended last so every run reads and writes the fixture's store.
        words.insert(words.end(), {"-i", store.path()});
        ProcessOptions options;
        options.env["HOME"] = home.path();
        return runProcess(UPDATER_EXE, words, options);
    }
    // The run's standard output must be one JSON document and nothing else.
    json document(const ProcessResult& r) {
        // With exceptions turned off, text that is not JSON yields a discarded value instead of
        // throwing, so the raw output can be shown.
        json doc = json::parse(r.out, nullptr, false);
        EXPECT_FALSE(doc.is_discarded()) << "not one JSON document: [" << r.out << "]";
        EXPECT_TRUE(doc.is_object());
        if (doc.is_object()) {
            // The document's status must match the process exit status.
            EXPECT_EQ(doc["status"], r.status);
        }
        return doc;
    }
    std::string folder(const char* serial = "0000ABCD") {
        return store.path() + "/updater/" + serial;
    }
    // The history holds one JSON record per line; json::parse throws on a bad line, so this is
    // only used on histories written whole.
    std::vector<json> history(const char* serial = "0000ABCD") {
        std::vector<json> records;
        std::istringstream lines(readFile(folder(serial) + "/.history"));
        for (std::string line; std::getline(lines, line);)
            records.push_back(json::parse(line));
        return records;
    }

    TempDir home;
    TempDir store;
    TempDir files;
};

} // namespace

// Good files pass, every kind of broken one is refused with its reason: in text (exit status,
// the refusal on standard error) and in the JSON document.
TEST_F(StoreCommands, CheckTellsWhetherAnUpdateOrARecoveryWouldTakeTheFile) {
    const std::string fw = block(1, 0x4000, ramp(2048));
    const std::string loader = block(0, 0x2000, ramp(300));
    // An image made for module 0000ABCD, taken by both update and recovery.
    const std::string personal = spec({loader, fw, info("0000ABCD")});
    struct Row {
        const char* name;
        std::function<void(const std::string&)> write;
        int status;
        bool update, recovery;
        const char* reason; // part of the update's reason
    };
    // Returns a writer that keeps its own copy of the description and writes the BIRD file at the
    // path it is given.
    auto bird = [](const std::string& description) {
        return [description](const std::string& path) { writeBird(path, description); };
    };
    // Columns: name, the writer, the exit status, whether update and recovery accept, and part of
    // the update's reason.
    const std::vector<Row> rows = {
        {"generic", bird(spec({loader, fw, offsets(0x4100, 0x4200), info("00000000")})), 0, true,
         false, ""},
        {"personalised", bird(personal), 0, true, true, ""},
        {"image file of the writer",
         [](const std::string& path) {
             writeImage(path, "1003", "2.10.2", "--serial 0000ABCD --model KV-HUB");
         },
         0, true, true, ""},
        {"declared count too high, records whole",
         bird(spec({fw, info("0000ABCD")}, ", \"declared_count\": 5")), 0, true, true, ""},
        {"body cut inside the firmware block",
         bird(spec({loader, fw, info("0000ABCD")}, ", \"truncate_body\": 700")), 1, false, false,
         "cut short"},
        {"block length past the body",
         bird(spec({loader, "{\"type\": 1, \"address\": 16384, \"image\": \"" + hex(ramp(64)) +
                                "\", \"length\": 100000}"})),
         1, false, false, "cut short"},
        {"firmware block shorter than its address",
         bird(spec({"{\"type\": 1, \"data\": \"0102\"}", fw, info("0000ABCD")})), 1, false, false,
         "less than its 4-byte load address"},
        {"wrong signature", bird(spec({fw, info("0000ABCD")}, ", \"signature\": \"BIRD\"")), 1,
         false, false, "signature"},
        {"zero format version", bird(spec({fw, info("0000ABCD")}, ", \"format\": \"0000\"")), 1,
         false, false, "signature"},
        {"body not zlib", bird("{\"payload\": \"00112233445566778899\"}"), 1, false, false,
         "does not inflate"},
        {"generic without places", bird(spec({fw, offsets(0, 0), info("00000000")})), 1, false,
         false, "names no place for the serial number"},
        {"generic place outside the firmware",
         bird(spec({fw, offsets(0x9000, 0), info("00000000")})), 1, false, false,
         "lies in no firmware block"},
        {"generic with loader blocks only",
         bird(spec({loader, offsets(0x2100, 0), info("00000000")})), 1, false, false,
         "carries no firmware block"},
        {"no info block", bird(spec({loader, fw})), 0, false, true, "no info block"},
        {"empty file", [](const std::string& path) { writeFile(path, ""); }, 1, false, false,
         "signature"},
        {"folder", [](const std::string& path) { fs::create_directory(path); }, 1, false, false,
         "is a folder"},
        {"FIFO", [](const std::string& path) { mkfifo(path.c_str(), 0644); }, 1, false, false,
         "not a file"},
        {"missing", [](const std::string&) {}, 1, false, false, "cannot be found"},
    };
    // A record cut by the end of the body is refused, whether the loader or the framing check
    // finds it ("cut short" in both reasons).
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = files.file("image.bird");
        // The same path serves every row, and the folder and FIFO rows leave non-files there, so
        // it is cleared first.
        fs::remove_all(path);
        row.write(path);
        const auto start = std::chrono::steady_clock::now();
        ProcessResult text = run({"-C", "-f", path});
        // The time limit catches a run that hangs, for instance on opening the FIFO.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        EXPECT_EQ(text.status, row.status) << text.out << text.err;
        // The checking header goes to standard output whether or not the file is refused.
        EXPECT_NE(text.out.find("Checking BIRD file " + path), std::string::npos);
        if (row.status == 0) {
            EXPECT_EQ(text.err, "");
            EXPECT_NE(text.out.find("BIRD file " + path + " is accepted by"), std::string::npos)
                << text.out;
        } else {
            // rfind with position 0 succeeds only if standard error starts with the refusal.
            EXPECT_EQ(text.err.rfind("BIRD file " + path + " is refused: ", 0), 0u) << text.err;
            EXPECT_NE(text.err.find(row.reason), std::string::npos) << text.err;
        }
        ProcessResult r = run({"-C", "-f", path, "--json"});
        EXPECT_EQ(r.status, row.status);
        json doc = document(r);
        // One entry for each file checked.
        ASSERT_EQ(doc["check"].size(), 1u) << doc;
        const json& c = doc["check"][0];
        EXPECT_EQ(c["path"], path);
        // Accepted overall when update or recovery takes the file. The "no info block" row exits 0
        // with only recovery accepting, so the reason is checked on the refused update.
        EXPECT_EQ(c["accepted"], row.update || row.recovery);
        EXPECT_EQ(c["update"]["accepted"], row.update);
        EXPECT_EQ(c["recovery"]["accepted"], row.recovery);
        if (!row.update) {
            EXPECT_NE(c["update"]["reason"].get<std::string>().find(row.reason), std::string::npos)
                << c;
        }
    }
}

TEST_F(StoreCommands, CheckReportsBlocksInfoAndTheRecoveryLoader) {
    const std::string path = files.file("image.bird");
    // A 1000-byte firmware with a loader block and a recovery start address.
    writeImage(path, "1002", "2.10.1",
               "--serial 0000ABCD --model KV-HUB --loader-start 0x20000400 --firmware-size 1000");
    ProcessResult r = run({"-C", "-f", path, "--json"});
    json c = document(r)["check"][0];
    EXPECT_EQ(c["formatVersion"], 0x0101);
    EXPECT_EQ(c["recordsWhole"], true);
    EXPECT_EQ(c["declaredBlocks"], c["blocks"].size());
    ASSERT_EQ(c["blocks"].size(), 4u) << c;
    EXPECT_EQ(c["blocks"][0]["typeName"], "loader");
    EXPECT_EQ(c["blocks"][0]["address"], 0x2000);
    EXPECT_EQ(c["blocks"][1]["typeName"], "firmware");
    EXPECT_EQ(c["blocks"][1]["address"], 0x4000);
    // 1004 = the 1000 firmware bytes plus the 4-byte load address that starts a firmware block.
    EXPECT_EQ(c["blocks"][1]["length"], 1004);
    EXPECT_EQ(c["blocks"][2]["typeName"], "info");
    // An info block has no load address, so it appears as null.
    EXPECT_EQ(c["blocks"][2]["address"], nullptr);
    EXPECT_EQ(
        c["info"],
        json(
            {{"build", 1002}, {"version", "2.10.1"}, {"serial", "0000ABCD"}, {"model", "KV-HUB"}}));
    EXPECT_EQ(c["generic"], false);
    EXPECT_EQ(c["recoveryLoader"]["loaderBlocks"], 1);
    EXPECT_EQ(c["recoveryLoader"]["startAddress"], 0x20000400);
    // The image names its module: another module's serial number is refused.
    ProcessResult other = run({"-C", "-f", path, "-d", "0000ABCE"});
    EXPECT_EQ(other.status, 1);
    EXPECT_NE(other.err.find("it is made for module 0000ABCD, not for 0000ABCE"), std::string::npos)
        << other.err;
}

// Without -f, -C checks every BIRD file the store holds for the module.
TEST_F(StoreCommands, CheckOfTheStoredBuilds) {
    // The store keeps each module under updater/ in a folder named by its serial padded to eight
    // digits; "-d ABCD" finds 0000ABCD.
    fs::create_directories(folder());
    writeImage(folder() + "/1002.bird", "1002", "2.10.1", "--serial 0000ABCD --model KV-HUB");
    ProcessResult good = run({"-C", "-d", "ABCD", "--json"});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(document(good)["check"].size(), 1u);
    // A file that is cut short makes the run fail, while the good one is still reported as
    // accepted.
    writeFile(folder() + "/1003.bird", "bird\x01\x01 cut");
    ProcessResult bad = run({"-C", "-d", "ABCD"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("BIRD file " + folder() + "/1003.bird is refused"), std::string::npos)
        << bad.err;
    EXPECT_NE(bad.out.find("BIRD file " + folder() + "/1002.bird is accepted"), std::string::npos);
    struct Case {
        std::vector<std::string> words;
        const char* err;
    } cases[] = {
        {{"-C", "-d", "1234"}, "No BIRD files in the store for module [00001234]\n"},
        {{"-C"}, "-C must name a BIRD file with -f, or a module with -d\n"},
    };
    for (const Case& c : cases) {
        ProcessResult r = run(c.words);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
}

// Downloads (one that works, one the server refuses) and notes go into the history; -I shows
// it newest first with the attributes and the stored builds.
TEST_F(StoreCommands, HistoryOfDownloadsAndNotesShownByInfo) {
    // The server's sample catalogue has build 1002 and no build 4711.
    ReferenceServer server(sampleCatalogue());
    ProcessResult got = run({"-G", "-d", "ABCD", "-b", "1002", "-u", server.url()});
    ASSERT_EQ(got.status, 0) << got.err;
    ProcessResult refused = run({"-G", "-d", "ABCD", "-b", "4711", "-u", server.url(), "-l",
                                 "asked for a build that does not exist"});
    EXPECT_EQ(refused.status, 1);
    ProcessResult note = run({"-l", "replaced the cable", "-d", "ABCD"});
    EXPECT_EQ(note.status, 0) << note.err;
    EXPECT_EQ(note.err, "");

    // Records are appended in run order: the good download, the refused one, then the note.
    std::vector<json> records = history();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["event"], "download");
    EXPECT_EQ(records[0]["result"], "ok");
    // The first download takes the module from no stored build to 1002; the refused one records 0
    // after, since nothing was obtained.
    EXPECT_EQ(records[0]["buildBefore"], 0);
    EXPECT_EQ(records[0]["buildAfter"], 1002);
    EXPECT_EQ(records[0]["transport"], "server " + server.url());
    EXPECT_NE(records[0]["command"].get<std::string>().find("-G -d ABCD -b 1002"),
              std::string::npos);
    EXPECT_EQ(records[1]["result"], "failed");
    EXPECT_EQ(records[1]["buildBefore"], 1002);
    EXPECT_EQ(records[1]["buildAfter"], 0);
    EXPECT_EQ(records[1]["error"], "No valid build 4711");
    EXPECT_EQ(records[1]["note"], "asked for a build that does not exist");
    EXPECT_EQ(records[2]["event"], "note");
    EXPECT_EQ(records[2]["note"], "replaced the cable");
    for (const json& r : records) {
        EXPECT_FALSE(r["user"].get<std::string>().empty());
        EXPECT_FALSE(r["host"].get<std::string>().empty());
        EXPECT_TRUE(r["seconds"].is_number());
        // Every record has a timestamp string of 20 characters.
        EXPECT_EQ(r["time"].get<std::string>().size(), 20u) << r["time"];
    }

    ProcessResult text = run({"-I", "-d", "ABCD"});
    EXPECT_EQ(text.status, 0) << text.err;
    const std::string& out = text.out;
    // The -I text must list the attributes, then the stored builds, then the history with the
    // newest record first.
    const size_t attributes = out.find("  Attributes:\n    CREATED_TIME=");
    const size_t builds = out.find("  Builds in the store:\n    Build");
    const size_t newest = out.find("note: replaced the cable");
    const size_t oldest = out.find("download  ok ");
    EXPECT_NE(out.find("LATEST_DOWNLOAD=1002.bird"), std::string::npos) << out;
    EXPECT_NE(out.find("    1002           \t2.10.1"), std::string::npos) << out;
    ASSERT_NE(attributes, std::string::npos) << out;
    ASSERT_NE(builds, std::string::npos) << out;
    ASSERT_NE(newest, std::string::npos) << out;
    ASSERT_NE(oldest, std::string::npos) << out;
    EXPECT_LT(attributes, builds);
    EXPECT_LT(builds, newest);
    EXPECT_LT(newest, oldest) << "newest first";

    json doc = document(run({"-I", "-d", "ABCD", "--json"}));
    ASSERT_EQ(doc["info"].size(), 1u);
    const json& info = doc["info"][0];
    EXPECT_EQ(info["serial"], "0000ABCD");
    EXPECT_EQ(info["known"], true);
    EXPECT_EQ(info["attributes"]["LATEST_DOWNLOAD"], "1002.bird");
    EXPECT_EQ(info["builds"],
              json::array({{{"build", 1002}, {"name", "1002"}, {"version", "2.10.1"}}}));
    ASSERT_EQ(info["history"].size(), 3u);
    // The JSON history is newest first, the reverse of the file's line order.
    EXPECT_EQ(info["history"][0], records[2]);
    EXPECT_EQ(info["history"][2], records[0]);
    EXPECT_EQ(info["problems"], json::array());

    // A module the store does not know: said so, nothing made.
    ProcessResult unknown = run({"-I", "-d", "1234"});
    EXPECT_EQ(unknown.status, 0);
    EXPECT_NE(unknown.out.find("No stored information for module [00001234]"), std::string::npos);
    EXPECT_FALSE(fs::exists(folder("00001234")));
}

// -l needs -d and a non-empty note. A note beside -L or -I is still recorded, so exactly the two
// rows that succeed leave records.
TEST_F(StoreCommands, NoteChecks) {
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string err;
    } cases[] = {
        {{"-l", "text"}, 1, "-l must name a module with -d\n"},
        {{"-l", "", "-d", "ABCD"}, 1, "The note of -l is empty\n"},
        {{"-l", "beside a list", "-d", "ABCD", "-L"}, 0, ""},
        {{"-I", "-l", "with info", "-d", "ABCD"}, 0, ""},
    };
    for (const Case& c : cases) {
        // The second word is unique to each row and labels it.
        SCOPED_TRACE(c.words[1]);
        ProcessResult r = run(c.words);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
    const std::vector<json> records = history();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["note"], "beside a list");
    EXPECT_EQ(records[1]["note"], "with info");
}

// A damaged history: reported, read as far as it can be, never rewritten; a history that is
// not a file is never waited on or replaced. Each run ends in bounded time.
TEST_F(StoreCommands, DamagedHistoriesAreReportedAndKept) {
    // Writes one whole record, whose text is the template for the damaged histories.
    ASSERT_EQ(run({"-l", "before", "-d", "ABCD"}).status, 0);
    const std::string path = folder() + "/.history";
    const std::string good = readFile(path);
    struct Case {
        const char* name;
        std::function<void()> plant;
        const char* problem;
        size_t records;
        int noteStatus; // of a new note
    };
    const std::vector<Case> cases = {
        {"broken line", [&] { writeFile(path, good + "{\"time\": broken\n" + good); },
         "line 2 is damaged", 2, 0},
        {"cut last line", [&] { writeFile(path, good + good.substr(0, 30)); },
         "line 2 is an unfinished record", 1, 0},
        {"100 MB",
         [&] {
             // resize_file pads with zero bytes to 100 MiB; one good record follows after a
             // newline.
             writeFile(path, "");
             fs::resize_file(path, 100u << 20);
             FILE* f = fopen(path.c_str(), "ab");
             fputs(("\n" + good).c_str(), f);
             fclose(f);
         },
         "more than a history keeps", 1, 0},
        {"folder",
         [&] {
             fs::remove(path);
             fs::create_directory(path);
         },
         "it is a folder, not a file; it is kept as it is", 0, 1},
        {"FIFO",
         [&] {
             fs::remove(path);
             mkfifo(path.c_str(), 0644);
         },
         "it is a FIFO, not a file; it is kept as it is", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(path);
        // Cleared so the rotation check sees only what this case makes.
        fs::remove_all(folder() + "/.history.1");
        c.plant();
        const bool regular = fs::is_regular_file(path);
        const uintmax_t sizeBefore = regular ? fs::file_size(path) : 0;
        // Only histories under 1 MiB are compared byte for byte; bigger ones are compared by size.
        const bool small = regular && sizeBefore < (1u << 20);
        const std::string before = small ? readFile(path) : "";
        const auto start = std::chrono::steady_clock::now();
        // Reading with -I must report the damage on standard error and in the problems list, and
        // must not touch the file.
        ProcessResult info = run({"-I", "-d", "ABCD", "--json"});
        EXPECT_EQ(info.status, 0);
        const json doc = document(info);
        EXPECT_EQ(doc["info"][0]["history"].size(), c.records);
        const std::string problems = doc["info"][0]["problems"].dump();
        EXPECT_NE(problems.find(c.problem), std::string::npos) << problems;
        EXPECT_NE(info.err.find(c.problem), std::string::npos) << info.err;
        if (small) {
            EXPECT_EQ(readFile(path), before) << "a reading changed the history";
        } else if (regular) {
            EXPECT_EQ(fs::file_size(path), sizeBefore);
        }
        // A new note is appended to a damaged regular file. It fails with status 1 when the
        // history is a folder or a FIFO.
        ProcessResult note = run({"-l", "after", "-d", "ABCD"});
        // The 60-second limit covers the -I and the note runs together.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
        EXPECT_EQ(note.status, c.noteStatus) << note.err;
        if (c.noteStatus != 0) {
            EXPECT_EQ(note.err.rfind("Could not record the note in the history of module "
                                     "[0000ABCD]: ",
                                     0),
                      0u)
                << note.err;
        }
        if (small) {
            // Appended after what was there, which stays byte for byte.
            const std::string after = readFile(path);
            EXPECT_EQ(after.substr(0, before.size()), before);
            EXPECT_NE(after.find("\"note\":\"after\""), std::string::npos);
        } else if (regular) {
            // The huge one was rotated whole, and the note starts a new file.
            EXPECT_EQ(fs::file_size(folder() + "/.history.1"), sizeBefore);
            EXPECT_EQ(history().size(), 1u);
        } else {
            EXPECT_FALSE(fs::is_regular_file(path));
        }
    }
}

TEST_F(StoreCommands, DebugLogFile) {
    const std::string log = files.file("debug.log");
    // The log already has a line, which must survive because -k appends.
    writeFile(log, "earlier line\n");
    // -X 0x10000 logs the command line while it is read, before -k is known: it goes to the
    // file too, after what the file held.
    ProcessResult r = run({"-X", "0x10000", "-k", log, "-l", "n", "-d", "ABCD"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string text = readFile(log);
    // The command-line dump follows the earlier content after a blank line.
    EXPECT_EQ(text.rfind("earlier line\n\nApplication parameters:[Updater]\n", 0), 0u) << text;
    // Each word of the command line is logged on its own line inside brackets.
    EXPECT_NE(text.find("\t[-k]\n"), std::string::npos);

    const std::string fifo = files.file("fifo");
    mkfifo(fifo.c_str(), 0644);
    fs::create_directories(files.file("folder"));
    struct Case {
        const char* name;
        std::string path;
        const char* reason;
    } cases[] = {
        {"missing folder", files.file("none/debug.log"), "No such file or directory"},
        {"folder", files.file("folder"), "Is a directory"},
        {"FIFO nobody reads", fifo, "it is a FIFO that nobody reads"},
        {"empty name", "", "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An error before anything runs: the note is not recorded.
        ProcessResult bad = run({"-k", c.path, "-l", "not recorded", "-d", "1234"});
        EXPECT_EQ(bad.status, 1);
        // The reason is the system's error text when opening fails, and a message of the program's
        // own for a FIFO with no reader.
        EXPECT_EQ(bad.err, "Cannot open the log file " + c.path + ": " + c.reason + "\n");
        // The failing open ends the run before the note is written, so no folder is made for the
        // module.
        EXPECT_FALSE(fs::exists(folder("00001234")));
    }
}

// The reports that need the server, as JSON: -B, -L, -J, -G.
TEST_F(StoreCommands, JsonOfTheServerAndStoreReports) {
    ReferenceServer server(sampleCatalogue());
    // -B lists the server's builds for the module, with the source and an empty error list.
    json doc = document(run({"-B", "-d", "ABCD", "-u", server.url(), "--json"}));
    EXPECT_EQ(doc["program"], "Updater");
    EXPECT_EQ(doc["builds"]["serial"], "0000ABCD");
    EXPECT_EQ(doc["builds"]["source"], "server");
    ASSERT_GE(doc["builds"]["builds"].size(), 3u) << doc;
    EXPECT_TRUE(doc["builds"]["builds"][0]["build"].is_number());
    EXPECT_EQ(doc["errors"], json::array());

    // -G stores build 1003; each test has a fresh store, so -L then lists only that build.
    doc = document(run({"-G", "-d", "ABCD", "-b", "1003", "-u", server.url(), "--json"}));
    EXPECT_EQ(doc["download"], json({{"serial", "0000ABCD"}, {"build", 1003}}));

    doc = document(run({"-L", "-d", "ABCD", "--json"}));
    EXPECT_EQ(doc["localBuilds"]["builds"],
              json::array({{{"build", 1003}, {"name", "1003"}, {"version", "2.10.0"}}}));

    // -J returns a non-empty token for the module.
    doc = document(run({"-J", "-d", "ABCD", "-u", server.url(), "--json"}));
    EXPECT_EQ(doc["token"]["serial"], "0000ABCD");
    EXPECT_FALSE(doc["token"]["token"].get<std::string>().empty());

    // A failure: the status and the errors are in the document; standard output holds only it.
    const std::string closed = closedServerUrl();
    // A server URL that the test expects no answer from, so the download fails.
    ProcessResult failed = run({"-G", "-d", "ABCD", "-u", closed, "--json"});
    EXPECT_EQ(failed.status, 1);
    doc = document(failed);
    // A failed download reports a null build and the request error, while the version banner still
    // goes to standard error.
    EXPECT_EQ(doc["download"]["build"], nullptr);
    EXPECT_EQ(doc["errors"], json::array({"Server request failed for " + closed}));
    EXPECT_NE(failed.err.find("Updater (Version: "), std::string::npos);

    // A command line that cannot be read, and the usage: still one document.
    doc = document(run({"-d", "XYZ", "-B", "--json"}));
    EXPECT_EQ(doc["status"], 1);
    EXPECT_EQ(doc["errors"], json::array({"Invalid serial number obtained from argument [XYZ]"}));
}
