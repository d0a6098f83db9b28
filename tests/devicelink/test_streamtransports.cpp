// Socket, serial and kernel-driver-node streams against the virtual module, over loopback TCP
// and pseudo-terminals; and the virtual module's own side of the link protocol.
#include "Korvel-C.h"
#include "LinkBytes.h"
#include "PtyTransport.h"
#include "TcpTransport.h"
#include "TestProcess.h"
#include "VirtualModule.h"
#include "aStream.h"
#include "kvusb_driver.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr uint8_t kAddress = 4;
constexpr uint32_t kSerial = 0x1234ABCD;

uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

vmod::Config quietModule() {
    vmod::Config c;
    c.address = kAddress;
    c.serialNumber = kSerial;
    c.heartbeatMs = 0;
    return c;
}

// Sends a sync query and expects the module's empty packet from its address.
void expectSyncReply(aStreamRef s) {
    const uint8_t query[2] = {0xAD, 0};
    ASSERT_EQ(aStream_Write(s, query, 2), aErrNone);
    std::vector<uint8_t> reply;
    ASSERT_EQ(readFor(s, reply, 2, 3000), aErrNone);
    EXPECT_EQ(reply, (std::vector<uint8_t>{kAddress, 0}));
}

void expectAllValuesEchoed(aStreamRef s) {
    std::vector<uint8_t> wire = echoFramesOfAllValues(kAddress);
    ASSERT_EQ(aStream_Write(s, wire.data(), wire.size()), aErrNone);
    std::vector<uint8_t> back;
    ASSERT_EQ(readFor(s, back, wire.size(), 3000), aErrNone);
    EXPECT_EQ(back, wire);
}

// ---- socket -----------------------------------------------------------------------------

class SocketStream : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(aStream_CreateSocket(loopback(), tcp.port(), &stream), aErrNone);
        ASSERT_NE(stream, nullptr);
        ASSERT_TRUE(waitUntil([&] { return tcp.connected(); }, 2000));
    }
    void TearDown() override {
        if (stream) {
            EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
        }
    }
    vmod::Module module{quietModule()};
    vmod::TcpTransport tcp{module};
    aStreamRef stream = nullptr;
};

TEST_F(SocketStream, SyncAndEveryByteValueBothWays) {
    expectSyncReply(stream);
    expectAllValuesEchoed(stream);
}

// Mended: an idle get waits for a byte (up to ~100 ms) instead of returning at once, so the
// link's receive thread sleeps while the module is silent.
TEST_F(SocketStream, IdleGetWaitsInsteadOfSpinning) {
    int calls = notReadyCallsWithin(stream, 400);
    EXPECT_GT(calls, 0);
    EXPECT_LE(calls, 10);
    // A byte that arrives during the wait is delivered.
    module.sendPacket(kAddress, {23, 1});
    std::vector<uint8_t> got;
    EXPECT_EQ(readFor(stream, got, 4, 2000), aErrNone);
    EXPECT_EQ(got, (std::vector<uint8_t>{kAddress, 2, 23, 1}));
}

// Reads from a connection the module has dropped, for `windowMs`: how many calls, each of which
// must report the lost connection (-1 when one does not).
int connectionLostCallsWithin(aStreamRef stream, int windowMs) {
    int calls = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(windowMs);
    while (std::chrono::steady_clock::now() < end) {
        uint8_t b;
        if (aStream_Read(stream, &b, 1) != aErrConnection)
            return -1;
        calls++;
    }
    return calls;
}

// Changed: a connection that the module closes or resets is reported by every get as
// aErrConnection (an end of stream used to read as "no byte yet", and a reset was reconnected
// by the get), so that the reader sees the module go away. The write still reconnects.
TEST_F(SocketStream, DroppedConnectionIsReportedByGetAndAWriteReconnects) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        uint64_t before = tcp.connections();
        if (reset)
            tcp.resetConnection();
        else
            tcp.closeConnection();
        ASSERT_TRUE(waitUntil([&] { return !tcp.connected(); }, 2000));
        EXPECT_EQ(firstReadOtherThanNotReady(stream, 20), aErrConnection);
        int calls = connectionLostCallsWithin(stream, 300);
        EXPECT_GT(calls, 0) << "every get reports the drop";
        EXPECT_LE(calls, 10) << "a dropped connection must not make get spin";
        EXPECT_EQ(tcp.connections(), before) << "the get never reconnects";
        // The first send may still be taken by the dropped connection; the failure that
        // follows reconnects inside the write loop.
        const uint8_t query[2] = {0xAD, 0};
        uint64_t queries = module.stats().syncQueries;
        for (int i = 0; i < 20 && module.stats().syncQueries == queries; i++) {
            EXPECT_EQ(aStream_Write(stream, query, 2), aErrNone);
            module.waitFor([&](const vmod::Stats& s) { return s.syncQueries > queries; }, 50);
        }
        EXPECT_EQ(tcp.connections(), before + 1);
        std::vector<uint8_t> reply;
        EXPECT_EQ(readFor(stream, reply, 2, 2000), aErrNone);
        EXPECT_EQ(reply, (std::vector<uint8_t>{kAddress, 0}));
        expectAllValuesEchoed(stream);
    }
}

TEST(SocketStreamCreate, NothingListening) {
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = loopback();
    socklen_t len = sizeof sa;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    close(probe); // the port is free and nobody listens on it
    aStreamRef s = reinterpret_cast<aStreamRef>(0x1);
    EXPECT_EQ(aStream_CreateSocket(loopback(), ntohs(sa.sin_port), &s), aErrResource);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(aStream_CreateSocket(loopback(), 1, nullptr), aErrResource);
}

// A listener whose queue is full drops every further handshake, as a host whose network stack
// hangs does: the kernel alone would retry for about two minutes before connect gave up.
TEST(SocketStreamCreate, AHandshakeNobodyAnswersIsGivenUp) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = loopback();
    socklen_t len = sizeof sa;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    int queued = socket(AF_INET, SOCK_STREAM, 0); // fills the queue; nobody accepts it
    ASSERT_EQ(connect(queued, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    const auto start = std::chrono::steady_clock::now();
    aStreamRef s = nullptr;
    EXPECT_EQ(aStream_CreateSocket(loopback(), ntohs(sa.sin_port), &s), aErrResource);
    EXPECT_EQ(s, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60))
        << "ended only when the kernel gave up";
    close(queued);
    close(listener);
}

// Open descriptors of this process.
size_t openDescriptors() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr)
            n++;
        closedir(d);
    }
    return n;
}

// Standard input closed for the scope (descriptor 0 free), restored afterwards.
struct StandardInputClosed {
    int saved = fcntl(0, F_DUPFD_CLOEXEC, 3);
    StandardInputClosed() { close(0); }
    ~StandardInputClosed() {
        if (fcntl(0, F_GETFD) == -1 && saved >= 0)
            dup2(saved, 0);
        close(saved);
    }
};

bool descriptorZeroFree() { return fcntl(0, F_GETFD) == -1 && errno == EBADF; }

// An accepted connection, kept off descriptor 0 (that one is the stream's to avoid).
int acceptOffZero(int listener) {
    pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, 3000) != 1)
        return -1;
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd == 0) {
        fd = fcntl(0, F_DUPFD_CLOEXEC, 1);
        close(0);
    }
    return fd;
}

// Mended: with standard input closed the socket got descriptor 0, which the stream takes for "no
// socket": it was never closed, and a reconnect left it open beside the new one.
TEST(SocketStreamDescriptors, StayOffZeroWhenStandardInputIsClosed) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = loopback();
    socklen_t len = sizeof sa;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    {
        StandardInputClosed closed;
        ASSERT_TRUE(descriptorZeroFree());
        size_t before = openDescriptors();
        aStreamRef s = nullptr;
        ASSERT_EQ(aStream_CreateSocket(loopback(), ntohs(sa.sin_port), &s), aErrNone);
        EXPECT_TRUE(descriptorZeroFree()) << "the socket is not on descriptor 0";
        int peer = acceptOffZero(listener);
        ASSERT_GE(peer, 0);

        // The module goes away; a write reconnects.
        close(peer);
        const uint8_t query[2] = {0xAD, 0};
        pollfd pending = {listener, POLLIN, 0};
        for (int i = 0; i < 20 && poll(&pending, 1, 50) == 0; i++)
            EXPECT_EQ(aStream_Write(s, query, 2), aErrNone);
        peer = acceptOffZero(listener);
        ASSERT_GE(peer, 0);
        EXPECT_TRUE(descriptorZeroFree()) << "nor after a reconnect";

        EXPECT_EQ(aStream_Destroy(&s), aErrNone);
        // The connection was closed: after the bytes written, the peer reads its end.
        timeval limit = {3, 0};
        setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        uint8_t b;
        ssize_t n;
        while ((n = recv(peer, &b, 1, 0)) > 0) {
        }
        EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "the stream's connection is closed";
        close(peer);
        EXPECT_EQ(openDescriptors(), before) << "nothing left open";
    }
    close(listener);
}

// ---- serial port on a pseudo-terminal -------------------------------------------------------

// Waits for input up to `ms`, then takes what readSome gives until `count` bytes came.
aErr readSomeFor(aStreamRef s, std::vector<uint8_t>& out, size_t count, uint32_t ms) {
    out.clear();
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < count && std::chrono::steady_clock::now() < end) {
        aErr e = aStream_WaitReadable(s, 50);
        if (e == aErrNotReady)
            continue;
        if (e != aErrNone)
            return e;
        uint8_t buffer[64];
        size_t got = 0;
        e = aStream_ReadSome(s, buffer, sizeof buffer, &got);
        if (e != aErrNone && e != aErrNotReady)
            return e;
        out.insert(out.end(), buffer, buffer + got);
    }
    return out.size() == count ? aErrNone : aErrTimeout;
}

// Bytes a get took from the socket in one chunk count as input for wait and come out of
// readSome; an idle socket waits and has nothing; a dropped connection ends both with the drop.
TEST_F(SocketStream, WaitAndReadSomeSeeBufferedBytesAndTheDrop) {
    ASSERT_TRUE(aStream_CanWait(stream));
    EXPECT_EQ(aStream_WaitReadable(stream, 30), aErrNotReady);
    uint8_t buffer[64];
    size_t got = 0;
    EXPECT_EQ(aStream_ReadSome(stream, buffer, sizeof buffer, &got), aErrNotReady);
    module.sendPacket(kAddress, {23, 1, 2});
    module.sendPacket(kAddress, {23, 3});
    std::vector<uint8_t> first;
    ASSERT_EQ(readFor(stream, first, 1, 2000), aErrNone);
    ASSERT_TRUE(waitUntil([&] { return aStream_WaitReadable(stream, 0) == aErrNone; }, 2000));
    std::vector<uint8_t> rest;
    ASSERT_EQ(readSomeFor(stream, rest, 8, 2000), aErrNone);
    rest.insert(rest.begin(), first.begin(), first.end());
    EXPECT_EQ(rest, (std::vector<uint8_t>{kAddress, 3, 23, 1, 2, kAddress, 2, 23, 3}));

    tcp.closeConnection();
    ASSERT_TRUE(waitUntil([&] { return !tcp.connected(); }, 2000));
    EXPECT_EQ(aStream_WaitReadable(stream, 2000), aErrNone) << "the drop is input to report";
    EXPECT_EQ(aStream_ReadSome(stream, buffer, sizeof buffer, &got), aErrConnection);
    EXPECT_EQ(got, 0u);
}

class SerialStream : public ::testing::Test {
  protected:
    TempDir dir;
    vmod::Module module{quietModule()};
    std::string link = dir.file("ttyKorvel");
    vmod::PtyTransport pty{module, vmod::PtyTransport::Kind::Serial, link};
};

TEST_F(SerialStream, SyncAndEveryByteValueBothWaysThenSettingsRestored) {
    int probe = open(link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(probe, 0);
    termios before;
    ASSERT_EQ(tcgetattr(probe, &before), 0);

    aStreamRef s = nullptr;
    ASSERT_EQ(aStream_CreateSerial(link.c_str(), 6, false, 0, 0, &s), aErrNone);
    termios during;
    ASSERT_EQ(tcgetattr(probe, &during), 0);
    EXPECT_EQ(cfgetospeed(&during), B115200);
    EXPECT_EQ(during.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
    expectSyncReply(s);
    expectAllValuesEchoed(s);
    EXPECT_LE(notReadyCallsWithin(s, 300), 10) << "an idle serial get must wait, not spin";
    EXPECT_EQ(aStream_Destroy(&s), aErrNone);

    termios after;
    ASSERT_EQ(tcgetattr(probe, &after), 0);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
    close(probe);
}

TEST_F(SerialStream, LineSettingsOfTheCodes) {
    aStreamRef s = nullptr;
    ASSERT_EQ(aStream_CreateSerial(link.c_str(), 0, true, 1, 1, &s), aErrNone);
    int probe = open(link.c_str(), O_RDWR | O_NOCTTY);
    termios t;
    ASSERT_EQ(tcgetattr(probe, &t), 0);
    // A pseudo-terminal keeps its character size at 8 bits and drops parity whatever it is
    // told, so those two are not visible here.
    EXPECT_EQ(cfgetispeed(&t), B2400);
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    EXPECT_NE(t.c_iflag & IGNPAR, 0u);
    close(probe);
    EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

TEST_F(SerialStream, HangUpIsAnIOError) {
    aStreamRef s = nullptr;
    ASSERT_EQ(aStream_CreateSerial(link.c_str(), 6, false, 0, 0, &s), aErrNone);
    pty.hangUp();
    EXPECT_EQ(firstReadOtherThanNotReady(s, 20), aErrIO);
    EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

TEST_F(SerialStream, WaitAndReadSomeCarryEveryByteValueAndReportAHangUp) {
    aStreamRef s = nullptr;
    ASSERT_EQ(aStream_CreateSerial(link.c_str(), 6, false, 0, 0, &s), aErrNone);
    ASSERT_TRUE(aStream_CanWait(s));
    EXPECT_EQ(aStream_WaitReadable(s, 30), aErrNotReady);
    std::vector<uint8_t> wire = echoFramesOfAllValues(kAddress);
    ASSERT_EQ(aStream_Write(s, wire.data(), wire.size()), aErrNone);
    std::vector<uint8_t> back;
    ASSERT_EQ(readSomeFor(s, back, wire.size(), 3000), aErrNone);
    EXPECT_EQ(back, wire);
    pty.hangUp();
    EXPECT_EQ(aStream_WaitReadable(s, 2000), aErrNone) << "the hang-up is input to report";
    uint8_t buffer[8];
    size_t got = 0;
    EXPECT_EQ(aStream_ReadSome(s, buffer, sizeof buffer, &got), aErrIO);
    EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

// writeSome hands the module every byte value, in as many calls as the port wants; on a line
// nobody reads it stops taking bytes and says so at once, where a write would wait for ever.
TEST_F(SerialStream, WriteSomeCarriesEveryByteValueAndNeverWaitsForRoom) {
    aStreamRef s = nullptr;
    ASSERT_EQ(aStream_CreateSerial(link.c_str(), 6, false, 0, 0, &s), aErrNone);
    std::vector<uint8_t> wire = echoFramesOfAllValues(kAddress);
    size_t done = 0;
    for (int calls = 0; done < wire.size() && calls < 1000; ++calls) {
        size_t sent = 0;
        aErr e = aStream_WriteSome(s, wire.data() + done, wire.size() - done, &sent);
        ASSERT_TRUE(e == aErrNone || e == aErrNotReady) << aError_GetErrorText(e);
        done += sent;
    }
    ASSERT_EQ(done, wire.size());
    std::vector<uint8_t> back;
    ASSERT_EQ(readFor(s, back, wire.size(), 3000), aErrNone);
    EXPECT_EQ(back, wire);
    EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

TEST(SerialStreamWriteSome, ALineThatTakesNothingIsNotWaitedFor) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    char name[128];
    ASSERT_EQ(ttyname_r(slave, name, sizeof name), 0);
    aStreamRef s = nullptr;
    ASSERT_EQ(aStream_CreateSerial(name, 6, false, 0, 0, &s), aErrNone);
    std::vector<uint8_t> block(64 * 1024, 0x55);
    size_t taken = 0, sent = 0;
    aErr e = aErrNone;
    const auto start = std::chrono::steady_clock::now();
    while ((e = aStream_WriteSome(s, block.data(), block.size(), &sent)) == aErrNone)
        taken += sent;
    EXPECT_EQ(e, aErrNotReady);
    EXPECT_EQ(sent, 0u);
    EXPECT_GT(taken, 0u) << "the line took bytes until it was full";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The bytes it took are the ones the far end reads, in order.
    std::vector<uint8_t> arrived(taken + 1);
    size_t got = 0;
    ssize_t n = 0;
    while (got < arrived.size() &&
           (n = read(master, arrived.data() + got, arrived.size() - got)) > 0)
        if ((got += static_cast<size_t>(n)) == taken)
            break;
    EXPECT_EQ(got, taken);
    EXPECT_EQ(std::vector<uint8_t>(arrived.begin(), arrived.begin() + got),
              std::vector<uint8_t>(got, 0x55));
    EXPECT_EQ(aStream_Destroy(&s), aErrNone);
    close(master);
    close(slave);
}

// A wake (a link's stop) ends a wait under way at once, and every later wait and get, so that
// the stop need not wait out a reader's time-out; writes still go out. Over TCP and a serial
// port; a stream without the operation says so.
TEST(StreamWake, EndsTheWaitUnderWayAndEveryLaterReadButNoWrite) {
    vmod::Module onTcp{quietModule()}, onPty{quietModule()};
    vmod::TcpTransport tcp{onTcp};
    TempDir dir;
    const std::string link = dir.file("ttyKorvel");
    vmod::PtyTransport pty{onPty, vmod::PtyTransport::Kind::Serial, link};
    for (bool socket : {true, false}) {
        SCOPED_TRACE(socket ? "socket" : "serial");
        vmod::Module& module = socket ? onTcp : onPty;
        aStreamRef s = nullptr;
        ASSERT_EQ(socket ? aStream_CreateSocket(loopback(), tcp.port(), &s)
                         : aStream_CreateSerial(link.c_str(), 6, false, 0, 0, &s),
                  aErrNone);
        auto start = std::chrono::steady_clock::now();
        aErr waited = aErrNone;
        std::thread reader([&] { waited = aStream_WaitReadable(s, 30000); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(aStream_Wake(s), aErrNone);
        reader.join();
        EXPECT_EQ(waited, aErrNotReady);
        EXPECT_EQ(aStream_WaitReadable(s, 30000), aErrNotReady);
        uint8_t byte = 0;
        EXPECT_EQ(aStream_Read(s, &byte, 1), aErrNotReady);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

        const uint64_t queries = module.stats().syncQueries;
        const uint8_t query[2] = {0xAD, 0};
        EXPECT_EQ(aStream_Write(s, query, sizeof query), aErrNone);
        EXPECT_TRUE(waitUntil([&] { return module.stats().syncQueries > queries; }, 3000));
        EXPECT_EQ(aStream_Destroy(&s), aErrNone);
    }
    EXPECT_EQ(aStream_Wake(nullptr), aErrParam);
    const std::string plain = dir.file("plain");
    writeFile(plain, "bytes");
    aStreamRef file = nullptr;
    ASSERT_EQ(aStream_CreateFileInput(plain.c_str(), &file), aErrNone);
    EXPECT_EQ(aStream_Wake(file), aErrMode);
    EXPECT_EQ(aStream_Destroy(&file), aErrNone);
}

TEST(SerialStreamCreate, Refusals) {
    TempDir dir;
    std::string plain = dir.file("plain");
    writeFile(plain, "not a terminal");
    struct Case {
        const char* path;
        uint32_t baud, dataBits, stopBits;
        aErr expected;
    } cases[] = {
        {"/nonexistent/tty", 6, 0, 0, aErrNotFound},
        {plain.c_str(), 6, 0, 0, aErrIO},
        {nullptr, 6, 0, 0, aErrResource},
        {plain.c_str(), 6, 2, 0, aErrResource},
        {plain.c_str(), 6, 0, 2, aErrResource},
        {plain.c_str(), 8, 0, 0, aErrResource},
    };
    for (const auto& c : cases) {
        aStreamRef s = reinterpret_cast<aStreamRef>(0x1);
        EXPECT_EQ(aStream_CreateSerial(c.path, c.baud, false, c.dataBits, c.stopBits, &s),
                  c.expected)
            << (c.path ? c.path : "(null)") << " " << c.baud << c.dataBits << c.stopBits;
        EXPECT_EQ(s, nullptr);
    }
}

TEST(SerialStreamCreate, PortWithoutPermission) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root opens any port";
    TempDir dir;
    std::string locked = dir.file("locked");
    writeFile(locked, "");
    chmod(locked.c_str(), 0);
    aStreamRef s = nullptr;
    EXPECT_EQ(aStream_CreateSerial(locked.c_str(), 6, false, 0, 0, &s), aErrPermission);
}

// ---- the kernel-driver node on a pseudo-terminal ---------------------------------------------

class NodeStream : public ::testing::Test {
  protected:
    void SetUp() override { setenv(kvusb_NODE_PREFIX_VARIABLE, prefix.c_str(), 1); }
    void TearDown() override { unsetenv(kvusb_NODE_PREFIX_VARIABLE); }
    TempDir dir;
    std::string prefix = dir.path() + "/korvel.";
    vmod::Module module{quietModule()};
    vmod::PtyTransport node{module, vmod::PtyTransport::Kind::Node,
                            vmod::PtyTransport::nodePath(prefix, kSerial)};
};

TEST_F(NodeStream, UsesTheNodeAndCarriesEveryByteValue) {
    EXPECT_TRUE(kvusb_is_kernel_driver_installed(kSerial));
    EXPECT_FALSE(kvusb_is_kernel_driver_installed(kSerial + 1));
    aStreamRef s = nullptr;
    ASSERT_EQ(aStream_CreateUSB(kSerial, &s), aErrNone);
    EXPECT_EQ(Korvel_libusb_context(), nullptr) << "the node path never touches libusb";
    expectSyncReply(s);
    expectAllValuesEchoed(s);
    EXPECT_LE(notReadyCallsWithin(s, 300), 10);
    EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

TEST_F(NodeStream, SilentModuleAndHangUp) {
    aStreamRef s = nullptr;
    ASSERT_EQ(aStream_CreateUSB(kSerial, &s), aErrNone);
    module.setSilent(true);
    const uint8_t query[2] = {0xAD, 0};
    ASSERT_EQ(aStream_Write(s, query, 2), aErrNone);
    ASSERT_TRUE(module.waitFor([](const vmod::Stats& st) { return st.syncQueries == 1; }, 2000));
    uint8_t b = 0;
    EXPECT_EQ(aStream_Read(s, &b, 1), aErrNotReady);
    EXPECT_EQ(module.stats().syncReplies, 0u);

    node.hangUp();
    EXPECT_EQ(firstReadOtherThanNotReady(s, 20), aErrIO);
    EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

// Mended: serial number 0 left the caller's variable as it was.
TEST(USBStreamCreate, SerialZeroAndMissingOutput) {
    aStreamRef s = reinterpret_cast<aStreamRef>(0x1);
    EXPECT_EQ(aStream_CreateUSB(0, &s), aErrParam);
    EXPECT_EQ(s, nullptr) << "cleared before the refusal";
    EXPECT_EQ(aStream_CreateUSB(kSerial, nullptr), aErrParam);
}

// ---- the virtual module's side of the protocol ---------------------------------------------

class VirtualModuleLink : public SocketStream {};

TEST_F(VirtualModuleLink, HeartbeatsAreCheckedForValuePlusTwo) {
    module.sendHeartbeat(0);
    module.sendHeartbeat(1);
    std::vector<uint8_t> got;
    ASSERT_EQ(readFor(stream, got, 8, 2000), aErrNone);
    EXPECT_EQ(got, (std::vector<uint8_t>{kAddress, 2, 0, 0, kAddress, 2, 0, 1}));
    const uint8_t answers[] = {kAddress, 2, 0, 3, kAddress, 2, 0, 2, kAddress, 2, 0, 2};
    ASSERT_EQ(aStream_Write(stream, answers, sizeof answers), aErrNone);
    ASSERT_TRUE(module.waitFor(
        [](const vmod::Stats& s) { return s.heartbeatAnswersGood + s.heartbeatAnswersBad == 3; },
        2000));
    vmod::Stats s = module.stats();
    EXPECT_EQ(s.heartbeatAnswersGood, 2u);
    EXPECT_EQ(s.heartbeatAnswersBad, 1u) << "the third answers nothing outstanding";
}

TEST_F(VirtualModuleLink, OwnPaceHeartbeatsForcedRouteAndFaults) {
    module.setHeartbeatInterval(20);
    ASSERT_TRUE(module.waitFor([](const vmod::Stats& s) { return s.heartbeatsSent >= 3; }, 3000));
    module.setHeartbeatInterval(0); // returns with a heartbeat already on its way counted
    uint64_t sent = module.stats().heartbeatsSent;
    std::vector<uint8_t> got;
    ASSERT_EQ(readFor(stream, got, 4 * sent, 2000), aErrNone);
    for (size_t i = 0; i < sent; i++) {
        EXPECT_EQ(got[4 * i], kAddress);
        EXPECT_EQ(got[4 * i + 1], 2);
        EXPECT_EQ(got[4 * i + 2], 0);
        EXPECT_EQ(got[4 * i + 3], i % 2) << "up and down alternate";
    }

    const uint8_t route[] = {0xAF, 1, 1, 8, 3, 95, 1, 2};
    ASSERT_EQ(aStream_Write(stream, route, sizeof route), aErrNone);
    ASSERT_TRUE(module.waitFor([](const vmod::Stats& s) { return s.framesIn >= 2; }, 2000));
    EXPECT_EQ(module.stats().forcedRoute, 1);
    ASSERT_EQ(module.frames().size(), 1u);
    EXPECT_EQ(module.frames()[0], (vmod::Frame{8, {95, 1, 2}}))
        << "other packets are kept for inspection";

    module.sendOddAddress();
    module.sendGarbage(10);
    ASSERT_EQ(readFor(stream, got, 12, 2000), aErrNone);
    EXPECT_EQ(got[0], kAddress + 1);
    EXPECT_EQ(got[1], 0);
}

TEST(VirtualModuleProgram, ServesALinkOnTCP) {
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = loopback();
    socklen_t len = sizeof sa;
    bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len);
    close(probe);
    uint16_t port = ntohs(sa.sin_port);

    ProcessResult result;
    std::thread program([&] {
        result = runProcess(
            VIRTUAL_MODULE_EXE,
            {"--address", "6", "--heartbeat", "0", "--for", "1", "--tcp", std::to_string(port)},
            {{}, false, 10});
    });
    aStreamRef s = nullptr;
    for (int i = 0; i < 100 && aStream_CreateSocket(loopback(), port, &s) != aErrNone; i++)
        usleep(20000);
    ASSERT_NE(s, nullptr);
    const uint8_t query[2] = {0xAD, 0};
    EXPECT_EQ(aStream_Write(s, query, 2), aErrNone);
    std::vector<uint8_t> reply;
    EXPECT_EQ(readFor(s, reply, 2, 2000), aErrNone);
    EXPECT_EQ(reply, (std::vector<uint8_t>{6, 0}));
    EXPECT_EQ(aStream_Destroy(&s), aErrNone);
    program.join();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("listening on 127.0.0.1:" + std::to_string(port)), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("sync 1 queries, 1 replies"), std::string::npos) << result.out;
}

} // namespace
