// Bad input of every kind through the real build/Updater: firmware files, a damaged store,
// hostile server answers and odd command-line words. Each row: the exit status, standard error
// exactly, and nothing lost from the store (its image byte for byte, its attributes kept).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <filesystem>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "ReferenceServer.h"
#include "Spawn.h"
#include "UpdateRig.h"

namespace fs = std::filesystem;

namespace {

// hex8 of this serial is the module's folder name and the -d word, "0000ABCD", as the expected
// messages show.
constexpr uint32_t kSerial = 0x0000ABCD;
constexpr uid_t kNobody = 65534; // root reads every file: the rows run as this user then

// A hostile HTTP server on loopback: every connection gets the answer the test chose, whatever
// it asked; `fillerBytes` of "A" follow the answer (a huge body). It stops with the object.
class HostileServer {
  public:
    HostileServer(std::string answer, size_t fillerBytes = 0)
        : answer_(std::move(answer)), filler_(fillerBytes) {
        // sin_port stays 0 in the zeroed address, so the kernel picks a free port, and getsockname
        // reads it back into port_.
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            throw std::runtime_error("hostile server: no socket");
        port_ = ntohs(a.sin_port);
        // The thread starts last, after fd_ and port_ are set. If the constructor throws before
        // this point, no thread is running.
        thread_ = std::thread([this] { serve(); });
    }
    ~HostileServer() {
        // serve() sees stop_ within its 50 ms poll timeout, or after the connection it is serving.
        // The socket is closed only after the join, so the thread never uses a closed descriptor.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    // serve() ignores the path; "/cgi/u" only makes the URL look like the program's usual request.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cgi/u"; }

  private:
    // Connections are served one at a time on this thread.
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            // Two-second receive and send limits, so a client that never sends or never reads
            // holds the loop, and the destructor's join, only briefly.
            timeval limit{2, 0};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            std::string request;
            char buffer[4096];
            ssize_t got = 0;
            // Reads until the blank line that ends the headers, 64 KiB, or a closed or timed-out
            // peer. The request's contents are never looked at.
            while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536 &&
                   (got = recv(c, buffer, sizeof buffer, 0)) > 0)
                request.append(buffer, static_cast<size_t>(got));
            // MSG_NOSIGNAL turns a write to a client that has gone into an error, instead of a
            // SIGPIPE that would end the test process.
            bool open = send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL) >= 0;
            const std::string block(65536, 'A');
            // Filler goes out in 64 KiB blocks, rounded up to a whole block: 96 MiB is 1536
            // blocks. It stops early when a send fails or the server is stopping.
            for (size_t sent = 0; open && sent < filler_ && !stop_; sent += block.size())
                open = send(c, block.data(), block.size(), MSG_NOSIGNAL) > 0;
            close(c);
        }
    }

    std::string answer_;
    size_t filler_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string http(const std::string& status, const std::string& body,
                 const std::string& headers = "") {
    // HTTP/1.0 with no Content-Length, so the body ends when the connection closes. For example,
    // http("200 OK", "ok\n") is "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nok\n".
    return "HTTP/1.0 " + status + "\r\nContent-Type: text/plain\r\n" + headers + "\r\n" + body;
}

std::string randomBytes(size_t n, unsigned seed) {
    // A fixed seed gives the same bytes on every run, so a failing row can be repeated; the cast
    // keeps the low byte of each 32-bit draw.
    std::mt19937 random(seed);
    std::string bytes(n, 0);
    for (char& b : bytes)
        b = static_cast<char>(random());
    return bytes;
}

class BadInput : public ::testing::Test {
  protected:
    void SetUp() override {
        // As root, the rows must run as kNobody, which needs the executable to be reachable by
        // that user.
        if (geteuid() == 0 && !canRunAs(UPDATER_EXE, kNobody))
            GTEST_SKIP() << "the build tree is not reachable by other users";
        // The catalogue holds builds 1002 and 1003, and the store holds only 1002 and the
        // settings, so every row can check that 1002 and the settings survive and that 1003 was
        // not stored by accident.
        writeCatalogue(catalogue.path(), kSerial, {image1002, image1003});
        good = readFile(catalogue.file("1002.bird"));
        fs::create_directories(folder());
        writeFile(folder() + "/1002.bird", good);
        writeFile(settings(), kSettings);
    }
    std::string folder() const { return store.path() + "/updater/" + hex8(kSerial); }
    std::string settings() const { return folder() + "/.settings"; }

    // Runs the program as a user that is not root (so unreadable files are unreadable),
    // with the store and the files handed over to that user.
    ProcessResult run(std::vector<std::string> words) {
        // "-i store" is added only when the words carry no "-i", so a row that names its own store
        // keeps it.
        bool ownStore = false;
        for (const std::string& w : words)
            ownStore = ownStore || w == "-i";
        if (!ownStore)
            words.insert(words.end(), {"-i", store.path()});
        ProcessOptions options;
        options.env["HOME"] = store.file("home");
        options.timeoutSeconds = 120;
        if (geteuid() == 0) {
            // lchown changes the owner of a link itself, never its target, so a file outside the
            // store that a link points to keeps its owner.
            for (const TempDir* d : {&store, &files}) {
                chown(d->path().c_str(), kNobody, kNobody);
                for (const auto& e : fs::recursive_directory_iterator(d->path()))
                    lchown(e.path().c_str(), kNobody, kNobody);
            }
            options.uid = kNobody;
        }
        return runProcess(UPDATER_EXE, words, options);
    }

    // KEEP=me is checked after runs that may rewrite the file, to show that the key survives a
    // rewrite.
    static constexpr const char* kSettings =
        "CREATED_TIME=Fri Nov  8 10:00:00 2024\nKEEP=me\nLATEST_DOWNLOAD=1002.bird\n";
    const Image image1002 = [] {
        Image i;
        i.build = 1002;
        return i;
    }();
    const Image image1003 = [] {
        Image i;
        i.build = 1003;
        i.version = "2.10.2";
        return i;
    }();
    TempDir store;
    TempDir files;
    TempDir catalogue;
    // The bytes of build 1002 as the catalogue wrote them: the reference every row compares the
    // stored image against.
    std::string good;
};

} // namespace

TEST_F(BadInput, FirmwareFiles) {
    const std::string bird = readFile(catalogue.file("1003.bird"));
    auto file = [&](const std::string& contents) {
        // The contents are captured by value, because the plant runs long after file() has
        // returned.
        return [=](const std::string&, const std::string& f) {
            writeFile(f + "/image.bird", contents);
        };
    };
    struct Row {
        const char* name;
        std::function<void(const std::string& folder, const std::string& files)> plant;
        std::vector<std::string> words;
        int status;
        std::string err;
    };
    const std::vector<Row> rows = {
        {"zero length", file(""), {}, 1, "Failed to load bird file\n"},
        {"truncated", file(bird.substr(0, bird.size() / 2)), {}, 1, "Failed to load bird file\n"},
        {"one byte short",
         file(bird.substr(0, bird.size() - 1)),
         {},
         1,
         "Failed to load bird file\n"},
        {"random", file(randomBytes(65536, 7)), {}, 1, "Failed to load bird file\n"},
        {"header then random",
         file(bird.substr(0, 16) + randomBytes(65536, 8)),
         {},
         1,
         "Failed to load bird file\n"},
        {"huge",
         [](const std::string&, const std::string& f) {
             // A sparse file far beyond any image: refused by its size, never read whole.
             writeFile(f + "/image.bird", "");
             // 8ull << 30 is 8 GiB of holes, so the file takes almost no disk space.
             fs::resize_file(f + "/image.bird", 8ull << 30);
         },
         {},
         1,
         "Failed to load bird file\n"},
        {"folder",
         [](const std::string&, const std::string& f) { fs::create_directory(f + "/image.bird"); },
         {},
         1,
         "Failed to load bird file\n"},
        {"fifo",
         [](const std::string&, const std::string& f) {
             // A FIFO with no writer: opening it to read would block, so this row proves that the
             // program never waits on it.
             mkfifo((f + "/image.bird").c_str(), 0644);
         },
         {},
         1,
         "Failed to load bird file\n"},
        {"missing",
         [](const std::string&, const std::string&) {},
         {},
         1,
         "Failed to load bird file\n"},
        {"unreadable",
         [&](const std::string&, const std::string& f) {
             writeFile(f + "/image.bird", bird);
             // Mode 0, read by a user that is not root, is denied.
             chmod((f + "/image.bird").c_str(), 0);
         },
         {},
         1,
         "Failed to load bird file\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The files folder is emptied for each row, so a folder or FIFO from the row before cannot
        // change the outcome.
        fs::remove_all(files.path());
        fs::create_directories(files.path());
        row.plant(folder(), files.path());
        // In the "missing" row, nothing is planted, so this path names a file that does not exist.
        const std::string path = files.file("image.bird");
        // -U loads the file before it looks for the module: no module is needed.
        ProcessResult u = run({"-U", "-d", hex8(kSerial), "-f", path});
        EXPECT_EQ(u.status, row.status);
        EXPECT_EQ(u.err, row.err);
        // -C refuses each with the reason, in bounded time, without waiting on a FIFO.
        ProcessResult c = run({"-C", "-f", path});
        EXPECT_EQ(c.status, 1);
        // Only the prefix is pinned: the reason after it may differ from row to row.
        EXPECT_EQ(c.err.rfind("BIRD file " + path + " is refused: ", 0), 0u) << c.err;
        EXPECT_EQ(readFile(folder() + "/1002.bird"), good);
        EXPECT_EQ(readFile(settings()), kSettings);
    }
}

// A damaged store: the program says what is wrong or works around it, and loses nothing (the
// stored image byte for byte, the attribute file's keys; a planted file it refuses is kept).
TEST_F(BadInput, DamagedStore) {
    ReferenceServer server(catalogue.path());
    const std::string outside = files.file("outside");
    const std::string bird = readFile(catalogue.file("1003.bird"));
    const std::vector<std::string> get = {"-G",   "-d", hex8(kSerial), "-b",
                                          "1003", "-u", server.url()};
    const std::vector<std::string> list = {"-L", "-d", hex8(kSerial)};
    const std::vector<std::string> update = {"-U", "-d", hex8(kSerial), "-u", closedServerUrl()};
    auto planted = [&](const std::string& name) { return folder() + "/" + name; };
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::vector<std::string> words;
        int status;
        std::string err;
        bool settingsKept; // the attribute file byte for byte as planted
    };
    const std::string longLine = "LONG=" + std::string(3000, 'x') + "\n";
    const std::vector<Case> cases = {
        {"image a link out of the store",
         [&] {
             writeFile(outside, "not yours\n");
             // 1003.bird starts as a link to a file outside the store. The later checks require a
             // successful get that stores the real image and leaves the outside file as it was.
             fs::create_symlink(outside, planted("1003.bird"));
         },
         get, 0, "", false},
        {"attributes a link out of the store",
         [&] {
             writeFile(outside, kSettings);
             fs::remove(settings());
             // Same for the settings. Since settingsKept is false and the run succeeds, the
             // KEEP=me check follows.
             fs::create_symlink(outside, settings());
         },
         get, 0, "", false},
        {"unreadable attributes", [&] { chmod(settings().c_str(), 0); }, get, 1,
         "Failed to read attributes file " + settings() + "\n", true},
        {"unreadable image", [&] { chmod(planted("1002.bird").c_str(), 0); }, list, 0, "", true},
        {"unreadable image, update", [&] { chmod(planted("1002.bird").c_str(), 0); }, update, 1,
         "Failed to load bird file\n", true},
        {"binary junk in the attributes",
         [&] { writeFile(settings(), kSettings + randomBytes(4096, 9)); }, get, 0, "", false},
        {"very long line in the attributes",
         [&] { writeFile(settings(), kSettings + longLine + "AFTER=1\n"); }, get, 1,
         "Failed to read attributes file " + settings() + "\n", true},
        {"folder as the attribute file",
         [&] {
             fs::remove(settings());
             fs::create_directory(settings());
         },
         get, 1, "Failed to read attributes file " + settings() + "\n", false},
        {"folder as the image", [&] { fs::create_directory(planted("1003.bird")); }, get, 1,
         "Failed to write file with 8\n", true},
        {"fifo as the image", [&] { mkfifo(planted("1003.bird").c_str(), 0644); }, list, 0, "",
         true},
        {"fifo as the attributes",
         [&] {
             fs::remove(settings());
             mkfifo(settings().c_str(), 0644);
         },
         list, 0, "", false},
        {"file as the module's folder",
         [&] {
             fs::remove_all(folder());
             writeFile(folder(), "in the way\n");
         },
         // The folder's name is found (as a file): writing into it fails, and so does the
         // record of the attempt.
         get, 1,
         "Failed to write file with 3\nCould not record the download in the history of module "
         "[0000ABCD]: " +
             store.path() + "/updater/0000ABCD is not a folder\n",
         false},
        {"file as the store",
         [&] {
             fs::remove_all(store.path() + "/updater");
             writeFile(store.path() + "/updater", "in the way\n");
         },
         list, 1, "Could not find updater directory at " + store.path() + "/updater\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(store.path() + "/updater");
        fs::remove(outside);
        // The store is rebuilt from nothing for each row, and the outside file is removed, so one
        // row's damage never reaches the next.
        SetUp();
        c.plant();
        // The planted settings are captured only when they are a regular file and not a link;
        // every row with settingsKept leaves one.
        const std::string before = fs::is_regular_file(settings()) && !fs::is_symlink(settings())
                                       ? readFile(settings())
                                       : "";
        ProcessResult r = run(c.words);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.err);
        // Readable again for the checks (a test that does not run as root reads as the user).
        for (const std::string& p : {planted("1002.bird"), settings()})
            if (fs::is_regular_file(p) && !fs::is_symlink(p))
                chmod(p.c_str(), 0644);
        // When the module folder was replaced by a file, there is no stored image to compare.
        if (fs::is_directory(folder())) {
            EXPECT_EQ(readFile(planted("1002.bird")), good);
        }
        if (c.settingsKept) {
            EXPECT_EQ(readFile(settings()), before);
        } else if (fs::is_regular_file(settings()) && r.status == 0) {
            EXPECT_NE(readFile(settings()).find("\nKEEP=me\n"), std::string::npos)
                << readFile(settings());
        }
        if (fs::exists(outside)) {
            // The outside file may only hold one of the two texts planted into it; anything else
            // was written through a link.
            EXPECT_TRUE(readFile(outside) == "not yours\n" || readFile(outside) == kSettings)
                << "written through a link";
        }
        if (c.status == 0 && c.words == get) {
            // The catalogue's image byte for byte, which also shows that a planted link or folder
            // was replaced.
            EXPECT_EQ(readFile(planted("1003.bird")), bird);
        }
    }
}

// Hostile server answers: huge, not HTTP, a redirect elsewhere, refusals and malformed lines,
// and a slow one that still answers in time. Nothing is stored from any of them.
TEST_F(BadInput, HostileServerAnswers) {
    ReferenceServer real(catalogue.path());
    ReferenceServer slow(catalogue.path(), {"--delay", "all=1"});
    // 96u << 20 is 100,663,296 bytes of "A" after an answer that looks valid.
    HostileServer huge(http("200 OK", "ok\n"), 96u << 20);
    HostileServer notHttp("\x01\x02garbage\r\n\r\nok\n");
    // The redirect points at a real server, and the check after the loop shows it was never asked.
    HostileServer redirect(http("302 Found", "", "Location: " + real.url() + "\r\n"));
    HostileServer junkLines(http("200 OK", "ok\n" + randomBytes(3000, 11) + "\n"));
    HostileServer emptyOk(http("200 OK", ""));
    HostileServer lying(http("200 OK", "ok\n99999999999999999999999\n\n"));
    struct Case {
        const char* name;
        std::string url;
        const char* command;
        int status;
        std::string err;
    };
    auto failed = [](const std::string& url) { return "Server request failed for " + url + "\n"; };
    const std::vector<Case> cases = {
        {"huge", huge.url(), "-G", 1, failed(huge.url())},
        {"huge", huge.url(), "-B", 0, failed(huge.url())},
        {"not HTTP", notHttp.url(), "-G", 1, failed(notHttp.url())},
        {"redirect", redirect.url(), "-G", 1, failed(redirect.url())},
        {"redirect", redirect.url(), "-J", 0, failed(redirect.url())},
        {"empty", emptyOk.url(), "-G", 1, failed(emptyOk.url())},
        {"junk lines", junkLines.url(), "-G", 1,
         "Download failed\nFailed to retrieve a valid BIRD file\n"},
        {"junk lines", junkLines.url(), "-J", 0, "Failed to retrieve jwt for 0000ABCD\n"},
        {"number too big", lying.url(), "-G", 1, "Failed to retrieve a valid BIRD file\n"},
        {"slow", slow.url(), "-B", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.command);
        // run() appends "-i store", so every row works on the store that SetUp built.
        ProcessResult r = run({c.command, "-d", hex8(kSerial), "-u", c.url});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        // Nothing may be stored from any answer: 1002 stays whole, 1003 never appears and the
        // latest download stays 1002.
        EXPECT_EQ(readFile(folder() + "/1002.bird"), good);
        EXPECT_FALSE(fs::exists(folder() + "/1003.bird"));
        EXPECT_NE(readFile(settings()).find("LATEST_DOWNLOAD=1002.bird\n"), std::string::npos);
    }
    EXPECT_TRUE(real.requests().empty()) << "a redirect was followed";
}

// Odd command-line words: non-ASCII and very long ones.
TEST_F(BadInput, CommandLineWords) {
    // 100000 characters, far past the 2047 that a message shows.
    const std::string longHex(100000, 'F'), longJunk(100000, 'Z');
    const std::string longPath = "/" + std::string(5000, 'p');
    const std::string longUrl = "http://127.0.0.1:1/" + std::string(100000, 'u');
    struct Case {
        const char* name;
        std::vector<std::string> words;
        int status;
        std::string err; // a refused command line is followed by the short usage
    };
    // The expected usage text is read from the source tree, so a change to it needs no edit here.
    const std::string usage = readFile(KORVEL_SOURCE_DIR "/tests/app/data/usage_short.txt");
    // A message is cut to its first 2047 characters (the display's documented limit).
    auto shown = [](const std::string& text) { return text.substr(0, 2047) + "\n"; };
    const std::vector<Case> cases = {
        {"non-ASCII serial",
         {"-L", "-d", "ÄBC"},
         1,
         "Invalid serial number obtained from argument [ÄBC]\n" + usage},
        {"long serial", {"-L", "-d", longHex}, 0, ""},
        {"long junk serial",
         {"-L", "-d", longJunk},
         1,
         shown("Invalid serial number obtained from argument [" + longJunk + "]") + usage},
        {"non-ASCII transport",
         {"-D", "-t", "ÜSB"},
         1,
         "Invalid transport type:[ÜSB]\nMust be one of the following: USB, TCPIP, RECOVER\n" +
             usage},
        {"non-ASCII log mask",
         {"-L", "-d", "ABCD", "-X", "1ü"},
         0,
         "Invalid format for \"-X\" parameter, unprocessed characters [ü]\n"},
        {"long store path",
         {"-L", "-d", "ABCD", "-i", longPath},
         1,
         shown("Could not find updater directory at " + longPath + "/updater")},
        {"long server URL",
         {"-B", "-d", "ABCD", "-u", longUrl},
         0,
         shown("Server request failed for " + longUrl)},
        {"non-ASCII server URL",
         {"-G", "-d", "ABCD", "-u", "http://127.0.0.1:1/cgi/ü"},
         1,
         "Server request failed for http://127.0.0.1:1/cgi/ü\n"},
        {"non-ASCII file",
         {"-U", "-d", "ABCD", "-f", "/nonexistent/ïmage.bird"},
         1,
         "Failed to load bird file\n"},
        {"long file", {"-U", "-d", "ABCD", "-f", longPath}, 1, "Failed to load bird file\n"},
        {"non-ASCII build", {"-L", "-d", "ABCD", "-b", "١٢"}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The "long store path" row brings its own "-i", so run() adds no store and the program
        // looks under longPath.
        ProcessResult r = run(c.words);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(readFile(folder() + "/1002.bird"), good);
        // The settings must be byte for byte as SetUp wrote them: no row may rewrite them.
        EXPECT_EQ(readFile(settings()), kSettings);
    }
}
