// The shared-device service end to end: a USB module (the virtual module on a umockdev-emulated
// bus) served by this process to client links in this process and in child processes, and to
// a raw ZeroMQ client that sends what a broken or hostile client would. Runs under
// umockdev-wrapper (skipped with 77 without the preload), in a private network namespace where
// one can be made, so that the discovery ports and multicast stay private.
#include "TestMain.h"
#include "Link.h"
#include "Module.h"
#include "NetworkNamespaces.h"
#include "SystemClass.h"
#include "TestProcess.h"
#include "UsbTestBus.h"
#include "VirtualNetwork.h"
#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "aServer.h"
#include "aTime.h"
#include "aUEI.h"
#include "discover.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

using namespace Olvarin::Korvel;

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kAddress = 6;
constexpr uint8_t kEcho = 23;
constexpr uint32_t kReplyWaitMs = 3000;
typedef std::vector<uint8_t> Bytes;

std::string gSelf;

uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

struct PacketHolder {
    aPacket* p = nullptr;
    explicit PacketHolder(aPacket* packet) : p(packet) {}
    ~PacketHolder() {
        if (p)
            (void)aPacket_Destroy(&p);
    }
    Bytes data() const { return p ? Bytes(p->data, p->data + p->dataSize) : Bytes(); }
};

aErr put(aLinkRef link, uint8_t address, const Bytes& data) {
    aPacket* p = aPacket_CreateWithData(address, data.size(), data.data());
    if (p == nullptr)
        return aErrMemory;
    aErr e = aLink_PutPacket(link, p);
    (void)aPacket_Destroy(&p);
    return e;
}

// Sends `count` echo requests tagged with `tag` back to back, then reads the replies: each must
// be this client's own, in order. Returns how many were right.
int echoRun(aLinkRef link, uint8_t tag, int count) {
    for (int i = 0; i < count; ++i)
        if (put(link, kAddress, {kEcho, tag, uint8_t(i)}) != aErrNone)
            return 0;
    int right = 0;
    for (int i = 0; i < count; ++i) {
        PacketHolder reply(aLink_AwaitPacket(link, kReplyWaitMs));
        if (reply.data() != Bytes{kEcho, tag, uint8_t(i)})
            break;
        ++right;
    }
    return right;
}

// A client link in a child process (this program with --client): exit status 0 when every
// echo came back as its own.
// With `leaveOpen` the link is still open when the program returns from main.
int clientMain(uint16_t port, uint8_t tag, int count, bool leaveOpen) {
    aLinkRef link = aLink_CreateClient(loopback(), port, 0);
    if (link == 0)
        return 2;
    int right = echoRun(link, tag, count);
    if (!leaveOpen)
        (void)aLink_Destroy(&link);
    printf("%d of %d\n", right, count);
    return right == count ? 0 : 1;
}

// An echo request tagged with a 16-bit number, and whether a reply is that request's.
Bytes numberedEcho(uint8_t tag, unsigned number) {
    return {kEcho, tag, uint8_t(number >> 8), uint8_t(number)};
}

// Round trips, one request at a time, each waiting as the object layer waits (1000 ms): the
// number whose reply was its own, stopping at the first that was not.
int sequentialRun(aLinkRef link, uint8_t tag, int count) {
    for (int i = 0; i < count; ++i) {
        if (put(link, kAddress, numberedEcho(tag, unsigned(i))) != aErrNone)
            return i;
        PacketHolder reply(aLink_AwaitPacket(link, 1000));
        if (reply.data() != numberedEcho(tag, unsigned(i)))
            return i;
    }
    return count;
}

// Children of the broker tests (this program again), each a client link of its own.
// --burst: requests to an address where no module is, then gone before any could be answered.
int burstMain(uint16_t port, int count) {
    aLinkRef link = aLink_CreateClient(loopback(), port, 0);
    if (link == 0)
        return 2;
    constexpr uint8_t kNobody = 40;
    for (int i = 0; i < count; ++i)
        (void)put(link, kNobody, {kEcho, uint8_t(i)});
    aTime_MSSleep(100); // on their way to the server
    (void)aLink_Destroy(&link);
    return 0;
}

// --flood: `count` requests at once, then every reply that comes: each must be its own and in
// the order asked; prints how many came.
int floodMain(uint16_t port, uint8_t tag, int count) {
    aLinkRef link = aLink_CreateClient(loopback(), port, 0);
    if (link == 0)
        return 2;
    for (int i = 0; i < count; ++i)
        (void)put(link, kAddress, numberedEcho(tag, unsigned(i)));
    int got = 0, last = -1;
    bool inOrder = true;
    for (;;) {
        PacketHolder reply(aLink_AwaitPacket(link, 3000));
        if (reply.p == nullptr)
            break;
        const Bytes d = reply.data();
        const int number = d.size() == 4 ? d[2] << 8 | d[3] : -1;
        inOrder = inOrder && d.size() == 4 && d[0] == kEcho && d[1] == tag && number > last;
        last = number;
        ++got;
    }
    (void)aLink_Destroy(&link);
    printf("%d replies%s\n", got, inOrder ? " in order" : ", not all its own in order");
    return inOrder && got > 0 ? 0 : 1;
}

// --sequential: `count` round trips one at a time with the object layer's wait.
int sequentialMain(uint16_t port, uint8_t tag, int count) {
    aLinkRef link = aLink_CreateClient(loopback(), port, 0);
    if (link == 0)
        return 2;
    const int right = sequentialRun(link, tag, count);
    (void)aLink_Destroy(&link);
    printf("%d of %d\n", right, count);
    return right == count ? 0 : 1;
}

// A Module connected to the server at `port` as the object layer connects to a shared module.
aErr connectShared(Module& module, uint16_t port) {
    linkSpec spec{};
    spec.type = CLIENT;
    spec.serialNumber = kSerial;
    spec.ip.ipAddress = loopback();
    spec.ip.ipPort = port;
    return module.connectFromSpec(spec);
}

// One request through the object layer: its result, and whether it came within `ms`.
aErr timedModelGet(SystemClass& system, uint32_t ms, bool* inTime) {
    const uint64_t start = aTime_GetMSTicks();
    uint8_t model = 0;
    aErr e = system.getModel(&model);
    *inTime = aTime_GetMSTicks() - start < ms;
    return e == aErrNone && model != 13 ? aErrIO : e;
}

// --replug: a client in another process while the served module is unplugged and plugged in
// again; the parent and it step through files in `dir`. Prints what it saw.
int replugMain(uint16_t port, const std::string& dir) {
    auto waitFile = [&](const char* name) {
        return eventually([&] { return access((dir + "/" + name).c_str(), F_OK) == 0; }, 20000);
    };
    Module module(0);
    SystemClass system;
    if (connectShared(module, port) != aErrNone || system.init(&module, 0) != aErrNone)
        return 2;
    bool inTime = false;
    if (timedModelGet(system, 1000, &inTime) != aErrNone)
        return 3;
    writeFile(dir + "/ready", "");
    if (!waitFile("unplugged"))
        return 4;
    aErr e = timedModelGet(system, 500, &inTime);
    printf("unplugged: %s%s\n", aError_GetErrorText(e), inTime ? "" : " (late)");
    writeFile(dir + "/failed", "");
    if (!waitFile("replugged"))
        return 5;
    const bool back =
        eventually([&] { return timedModelGet(system, 1000, &inTime) == aErrNone; }, 10000);
    printf("replugged: %s\n", back ? "served" : "not served");
    return e == aErrConnection && inTime && back ? 0 : 1;
}

// A broker in a child process (this program with --broker, on its own emulated bus): connects
// the module with sharing on, writes its port into `portFile`, then waits until `stopFile`
// exists (or 30 s); with `abrupt` it then vanishes without any cleanup.
int brokerMain(uint32_t serial, const std::string& portFile, const std::string& stopFile,
               bool abrupt) {
    int status = 0;
    {
        // Progress on standard error, so that a start that never ends shows where it stopped.
        fprintf(stderr, "broker: connecting module %08X\n", serial);
        Module m(0);
        VeluneConfig config;
        config.fallback = 0;
        if (m.setConfig(config) != aErrNone || m.connect(USB, serial) != aErrNone) {
            fprintf(stderr, "broker: module %08X not connected\n", serial);
            return 2;
        }
        fprintf(stderr, "broker: connected\n");
        VeluneConfig used;
        (void)m.getConfig(&used);
        writeFile(portFile, std::to_string(used.port));
        for (int i = 0; i < 3000 && access(stopFile.c_str(), F_OK) != 0; ++i)
            aTime_MSSleep(10);
        if (abrupt)
            _exit(0);
        status = m.disconnect() == aErrNone ? 0 : 3;
    }
    return status;
}

size_t countEntries(const char* dir) {
    size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// ---- One module served by this process -------------------------------------------------

class SharedDevice : public ::testing::Test {
  protected:
    void SetUp() override {
        serverLink = aLink_CreateServer(kSerial, &port, &interface, true);
        ASSERT_NE(serverLink, 0u);
        ASSERT_NE(port, 0);
        ASSERT_EQ(interface, loopback());
    }
    void TearDown() override {
        if (serverLink) {
            EXPECT_EQ(aLink_Destroy(&serverLink), aErrNone);
        }
    }
    aLinkRef client() {
        aLinkRef link = aLink_CreateClient(loopback(), port, 0);
        EXPECT_NE(link, 0u);
        return link;
    }

    vmod::UsbBus bus;
    vmod::Module link{linkConfig(kAddress, kSerial)};
    vmod::Network network{link};
    vmod::UsbTransport usb{bus, link};
    LibusbContextReset context;
    aLinkRef serverLink = 0;
    uint16_t port = 0;
    uint32_t interface = 0;
};

TEST_F(SharedDevice, TheServedModuleRefusesADirectLinkAndIsFoundByDiscovery) {
    EXPECT_EQ(aLink_CreateUSB(kSerial), 0u) << "further users join as clients";
    linkSpec* spec = aDiscovery_FindModule(CLIENT, kSerial, 0);
    ASSERT_NE(spec, nullptr) << "model learnt at creation, so discovery answers";
    EXPECT_EQ(spec->type, CLIENT);
    EXPECT_EQ(spec->model, 13u);
    EXPECT_EQ(spec->ip.ipAddress, loopback());
    EXPECT_EQ(spec->ip.ipPort, port);
    (void)aLinkSpec_Destroy(&spec);
}

TEST_F(SharedDevice, ClientsHereAndInChildProcessesGetTheirOwnResponsesInOrder) {
    constexpr int kCount = 40;
    std::vector<aLinkRef> links = {serverLink, client(), client()};
    std::vector<std::thread> threads;
    std::vector<int> right(links.size() + 2, -1);
    for (size_t i = 0; i < links.size(); ++i)
        threads.emplace_back([&, i] { right[i] = echoRun(links[i], uint8_t(0x10 + i), kCount); });
    std::vector<ProcessResult> children(2);
    for (size_t c = 0; c < children.size(); ++c)
        threads.emplace_back([&, c] {
            children[c] = runProcess(gSelf, {"--client", std::to_string(port),
                                             std::to_string(0x40 + c), std::to_string(kCount)});
        });
    for (auto& t : threads)
        t.join();
    for (size_t i = 0; i < links.size(); ++i)
        EXPECT_EQ(right[i], kCount) << "client " << i;
    for (const ProcessResult& child : children)
        EXPECT_EQ(child.status, 0) << child.out << child.err;
    for (size_t i = 1; i < links.size(); ++i)
        EXPECT_EQ(aLink_Destroy(&links[i]), aErrNone);
}

TEST_F(SharedDevice, AProgramThatEndsWithItsClientLinkOpenExitsCleanly) {
    // The messaging layer closes its sockets at exit; the link's threads must be gone by then.
    ProcessResult child = runProcess(gSelf, {"--left-open", std::to_string(port), "33", "2"});
    EXPECT_EQ(child.status, 0) << child.out << child.err;
    EXPECT_NE(child.out.find("2 of 2"), std::string::npos) << child.out;
    EXPECT_EQ(child.err.find("dangling"), std::string::npos) << child.err;
    EXPECT_EQ(echoRun(serverLink, 0x34, 2), 2);
}

TEST_F(SharedDevice, ASetBytesGroupReachesTheModuleUnbrokenAndItsAnswerGoesToItsSenderAlone) {
    Module writer(0), reader(0);
    linkSpec spec{};
    spec.type = CLIENT;
    spec.serialNumber = kSerial;
    spec.ip.ipAddress = loopback();
    spec.ip.ipPort = port;
    ASSERT_EQ(writer.connectFromSpec(spec), aErrNone);
    ASSERT_EQ(reader.connectFromSpec(spec), aErrNone);
    aLinkRef noisy = client();
    std::atomic<bool> stop{false};
    std::thread noise([&] {
        for (uint8_t i = 0; !stop; ++i)
            (void)echoRun(noisy, 0x77, 1);
    });
    SystemClass writerSystem, readerSystem;
    ASSERT_EQ(writerSystem.init(&writer, 0), aErrNone);
    ASSERT_EQ(readerSystem.init(&reader, 0), aErrNone);
    Bytes name(49);
    std::iota(name.begin(), name.end(), uint8_t('A'));
    const size_t before = network.requests().size();
    EXPECT_EQ(writerSystem.setName(name.data(), name.size()), aErrNone);
    // Read back by another client while the noise goes on: three reply packets, all to it.
    uint8_t back[64];
    size_t received = 0;
    EXPECT_EQ(readerSystem.getName(back, sizeof back, &received), aErrNone);
    EXPECT_EQ(Bytes(back, back + received), name);
    stop = true;
    noise.join();
    auto requests = requestData(network, before);
    size_t first = 0;
    while (first < requests.size() && !(requests[first].size() == 28 && requests[first][0] == 3 &&
                                        (requests[first][1] & ueiOPTION_SET)))
        ++first;
    ASSERT_LE(first + 3, requests.size());
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(requests[first + i][0], 3) << "piece " << i << " follows at once";
        EXPECT_EQ(requests[first + i].back() & ueiBYTES_SEQUENCE_MASK, i);
    }
    // Neither the writer nor the noisy client got any of the reader's packets.
    PacketHolder stray(aLink_AwaitPacket(noisy, 200));
    EXPECT_EQ(stray.p, nullptr) << "stray packet to the noisy client";
    EXPECT_EQ(aLink_Destroy(&noisy), aErrNone);
}

uint8_t countSample(const aPacket*, void* reference) {
    ++*static_cast<std::atomic<int>*>(reference);
    return 0;
}

TEST_F(SharedDevice, StreamSamplesReachEverySubscriberOnce) {
    link.setHeartbeatInterval(50); // batches go out at each heartbeat
    linkSpec spec{};
    spec.type = CLIENT;
    spec.serialNumber = kSerial;
    spec.ip.ipAddress = loopback();
    spec.ip.ipPort = port;
    Link first(spec, "first"), second(spec, "second");
    ASSERT_EQ(first.connect(), aErrNone);
    ASSERT_EQ(second.connect(), aErrNone);
    // Option 8 (model) of the system entity; each subscribes twice, which the server must take
    // as one subscription.
    std::atomic<int> counts[2] = {{0}, {0}};
    Link* links[2] = {&first, &second};
    // The second subscribe goes out as a bare packet (93 0x81 0x20 module command option
    // index), past the Link's own table.
    const uint8_t subscribe[6] = {0x81, ueiSPECIFIER_REQUEST, kAddress, 3, 8, 0};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(
            links[i]->registerStreamCallback(kAddress, 3, 8, 0, true, countSample, &counts[i]),
            aErrNone);
        ASSERT_EQ(links[i]->sendPacket(kAddress, cmdSTREAM, sizeof subscribe, subscribe), aErrNone);
    }
    aTime_MSSleep(200); // the second subscriptions are through
    network.emitSamples();
    EXPECT_TRUE(eventually([&] { return counts[0] >= 1 && counts[1] >= 1; }, 3000));
    aTime_MSSleep(300); // a duplicate would come with the same batch
    EXPECT_EQ(counts[0].load(), 1);
    EXPECT_EQ(counts[1].load(), 1);
    uint32_t a = 0, b = 0;
    EXPECT_EQ(first.getStreamValue(kAddress, 3, 8, 0, 0, &a), aErrNone);
    EXPECT_EQ(second.getStreamValue(kAddress, 3, 8, 0, 0, &b), aErrNone);
    EXPECT_EQ(a, 13u);
    EXPECT_EQ(b, 13u);
    EXPECT_EQ(first.registerStreamCallback(kAddress, 3, 8, 0, false, nullptr, nullptr), aErrNone);
    EXPECT_EQ(second.registerStreamCallback(kAddress, 3, 8, 0, false, nullptr, nullptr), aErrNone);
}

TEST_F(SharedDevice, AClientNeverSwitchesTheForcedRoute) {
    aLinkRef c = client();
    const vmod::Stats before = link.stats();
    ASSERT_EQ(put(c, cmdFORCEROUTE, {0}), aErrNone);
    ASSERT_EQ(put(c, cmdFORCEROUTE, {1}), aErrNone);
    EXPECT_EQ(echoRun(c, 0x31, 1), 1) << "the next request is served";
    EXPECT_EQ(link.stats().forceRouteCount, before.forceRouteCount);
    EXPECT_EQ(link.stats().forcedRoute, 1) << "the server's own setting stays";
    EXPECT_EQ(aLink_Destroy(&c), aErrNone);
}

// A raw ZeroMQ client of the server: what a broken or hostile client sends.
struct RawClient {
    explicit RawClient(uint16_t port) : socket(zsock_new_dealer(nullptr)) {
        if (socket != nullptr && zsock_connect(socket, "tcp://127.0.0.1:%u", unsigned(port)) != 0)
            zsock_destroy(&socket);
        if (socket != nullptr)
            zsock_set_rcvtimeo(socket, int(kReplyWaitMs));
    }
    ~RawClient() { zsock_destroy(&socket); }
    bool send(const Bytes& frame) {
        return zsock_send(socket, "b", frame.data(), frame.size()) == 0;
    }
    // The next frame, or none within `ms`.
    Bytes receive(int ms = int(kReplyWaitMs)) {
        zsock_set_rcvtimeo(socket, ms);
        zframe_t* f = zframe_recv(socket);
        Bytes bytes = f ? Bytes(zframe_data(f), zframe_data(f) + zframe_size(f)) : Bytes();
        zframe_destroy(&f);
        return bytes;
    }
    zsock_t* socket;
};

// A full set-bytes piece (28 data bytes) of the system name with sequence `sequence`.
Bytes namePiece(uint8_t sequence, bool more) {
    Bytes frame = {kAddress, 28, 3, uint8_t(ueiOPTION_SET | 31), ueiSPECIFIER_REQUEST};
    frame.resize(2 + 27, 'n');
    frame.push_back(uint8_t(sequence | (more ? ueiBYTES_CONTINUE : 0)));
    return frame;
}

TEST_F(SharedDevice, PacketsThatGetNoAnswerTakeNoOnesPlaceInTheQueue) {
    RawClient raw(port);
    ASSERT_NE(raw.socket, nullptr);
    aLinkRef other = client();
    // Neither gets an answer: the forced route with two bytes (passed on) and a piece of a
    // set-bytes group that was never opened (dropped). Had the broker kept a place for them in
    // its queue, the next answers would go to the raw client.
    const std::vector<Bytes> unanswered = {{cmdFORCEROUTE, 2, 1, 0}, namePiece(5, true)};
    for (const Bytes& frame : unanswered) {
        ASSERT_TRUE(raw.send(frame));
        EXPECT_EQ(echoRun(other, 0x33, 2), 2) << frame.size() << "-byte frame";
    }
    EXPECT_TRUE(raw.receive(300).empty()) << "the raw client was sent someone's answer";
    EXPECT_EQ(aLink_Destroy(&other), aErrNone);
}

TEST_F(SharedDevice, AnOpenSetBytesGroupHoldsBackNoOtherRequestOfItsClient) {
    RawClient raw(port);
    ASSERT_NE(raw.socket, nullptr);
    ASSERT_TRUE(raw.send(namePiece(0, true))); // opens a group, then nothing more of it
    const Bytes echo = {kAddress, 2, kEcho, 0x44};
    ASSERT_TRUE(raw.send(echo));
    EXPECT_EQ(raw.receive(), echo) << "a request of another kind goes on its own";
    const Bytes model = {kAddress, 3, 3, uint8_t(ueiOPTION_GET | 8), ueiSPECIFIER_REQUEST};
    ASSERT_TRUE(raw.send(model));
    const Bytes reply = raw.receive();
    ASSERT_EQ(reply.size(), 6u) << "a UEI request with another header goes on its own too";
    EXPECT_EQ(reply[2], 3);
    EXPECT_EQ(reply[5], 13) << "the model";
}

TEST_F(SharedDevice, AnAnswerWithOneDataByteIsRelayed) {
    RawClient raw(port);
    ASSERT_NE(raw.socket, nullptr);
    const Bytes echo = {kAddress, 1, kEcho}; // three bytes, like a command of the sync worker
    ASSERT_TRUE(raw.send(echo));
    EXPECT_EQ(raw.receive(), echo);
}

TEST_F(SharedDevice, ALateAnswerToAGivenUpRequestReachesNobody) {
    aLinkRef asker = client(), next = client();
    link.setSilent(true);
    ASSERT_EQ(put(asker, kAddress, {kEcho, 0x70, 0}), aErrNone);
    aTime_MSSleep(3000); // the server gives the request up after 2000 ms
    link.setSilent(false);
    link.sendPacket(kAddress, {kEcho, 0x70, 0}); // its answer, too late
    aTime_MSSleep(100);
    EXPECT_EQ(echoRun(next, 0x71, 3), 3) << "the next client gets its own answers";
    PacketHolder stray(aLink_AwaitPacket(asker, 300));
    EXPECT_EQ(stray.p, nullptr);
    EXPECT_EQ(aLink_Destroy(&asker), aErrNone);
    EXPECT_EQ(aLink_Destroy(&next), aErrNone);
}

TEST_F(SharedDevice, InvalidFramesAreDroppedAndTheClientIsServedAfterwards) {
    zsock_t* raw = zsock_new_dealer(nullptr);
    ASSERT_NE(raw, nullptr);
    ASSERT_EQ(zsock_connect(raw, "tcp://127.0.0.1:%u", unsigned(port)), 0);
    zsock_set_rcvtimeo(raw, int(kReplyWaitMs));
    const std::vector<Bytes> invalid = {
        Bytes(31, 2),               // too long
        {kAddress, 3},              // the length says 3, nothing follows
        {kAddress, 29, kEcho},      // length above 28
        {kAddress},                 // too short
        {kAddress, 1, kEcho, 0x55}, // a byte more than the length says
        {},
    };
    for (const Bytes& frame : invalid)
        ASSERT_EQ(zsock_send(raw, "b", frame.data(), frame.size()), 0);
    ASSERT_EQ(zsock_send(raw, "bb", "\x06\x02", size_t(2), "x", size_t(1)), 0); // two frames
    const Bytes echo = {kAddress, 3, kEcho, 0x5A, 0xA5};
    ASSERT_EQ(zsock_send(raw, "b", echo.data(), echo.size()), 0);
    zframe_t* reply = zframe_recv(raw);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(Bytes(zframe_data(reply), zframe_data(reply) + zframe_size(reply)), echo);
    zframe_destroy(&reply);
    zsock_destroy(&raw);
    EXPECT_EQ(echoRun(serverLink, 0x21, 3), 3) << "the others are still served";
}

TEST_F(SharedDevice, AClientThatVanishesMidRequestCostsTheOthersNothing) {
    for (int i = 0; i < 5; ++i) {
        zsock_t* raw = zsock_new_dealer(nullptr);
        ASSERT_NE(raw, nullptr);
        ASSERT_EQ(zsock_connect(raw, "tcp://127.0.0.1:%u", unsigned(port)), 0);
        const Bytes echo = {kAddress, 2, kEcho, uint8_t(i)};
        ASSERT_EQ(zsock_send(raw, "b", echo.data(), echo.size()), 0);
        zsock_destroy(&raw); // gone before its answer
    }
    EXPECT_EQ(echoRun(serverLink, 0x22, 10), 10);
}

TEST_F(SharedDevice, AModelUnsetKeepsDiscoverySilentUntilSet) {
    // A server of its own on a bare link, whose model nobody has asked for yet.
    aStreamRef quiet = nullptr;
    ASSERT_EQ(aStream_CreateClient(loopback(), port, &quiet), aErrNone);
    const uint8_t one = 0;
    EXPECT_EQ(aStream_Write(quiet, &one, 1), aErrUnimplemented) << "a packet is two bytes at least";
    aLinkRef bare = aLink_Create(quiet);
    ASSERT_NE(bare, 0u);
    aServerRef fresh = aServer_Create(bare, 0, true);
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(aServer_Start(fresh), aErrNone);
    uint16_t freshPort = 0;
    ASSERT_EQ(aServer_GetPort(fresh, &freshPort), aErrNone);
    auto countFresh = [&] {
        struct Found {
            uint16_t port;
            int count = 0;
        } found{freshPort};
        (void)aDiscovery_EnumerateModules(
            CLIENT,
            [](const linkSpec* spec, bool* taken, void* context) {
                auto* f = static_cast<Found*>(context);
                if (spec->ip.ipPort == f->port)
                    ++f->count;
                *taken = true;
                return true;
            },
            &found, 0);
        return found.count;
    };
    EXPECT_EQ(countFresh(), 0) << "no model: no answer";
    ASSERT_EQ(aServer_SetModel(fresh, 99), aErrNone);
    EXPECT_EQ(countFresh(), 1);
    EXPECT_EQ(aServer_Destroy(&fresh), aErrNone);
    EXPECT_EQ(fresh, nullptr);
    EXPECT_EQ(aLink_Destroy(&bare), aErrNone);
}

TEST_F(SharedDevice, NoSocketFdOrThreadIsLeftAfterAHundredCycles) {
    // Warm up: the ZeroMQ context and its I/O threads stay for the process.
    aLinkRef warm = client();
    EXPECT_EQ(echoRun(warm, 0x50, 1), 1);
    EXPECT_EQ(aLink_Destroy(&warm), aErrNone);
    aTime_MSSleep(300); // ZeroMQ closes connections on its own I/O thread
    const size_t fds = countEntries("/proc/self/fd");
    const size_t threads = countEntries("/proc/self/task");
    // Descriptors close a moment after a destroy returns: a leak is one that never does.
    auto noMoreThan = [](const char* dir, size_t count) {
        return eventually([&] { return countEntries(dir) <= count; }, 3000);
    };
    for (int i = 0; i < 100; ++i) {
        aLinkRef c = client();
        ASSERT_NE(c, 0u);
        if (i % 10 == 0) {
            ASSERT_EQ(echoRun(c, uint8_t(i), 1), 1);
        }
        ASSERT_EQ(aLink_Destroy(&c), aErrNone);
    }
    EXPECT_TRUE(noMoreThan("/proc/self/fd", fds)) << countEntries("/proc/self/fd") << " > " << fds;
    EXPECT_TRUE(noMoreThan("/proc/self/task", threads));

    // Whole servers, started and destroyed on a bare link of their own.
    aStreamRef quiet = nullptr;
    ASSERT_EQ(aStream_CreateClient(loopback(), port, &quiet), aErrNone);
    aLinkRef bare = aLink_Create(quiet);
    ASSERT_NE(bare, 0u);
    aTime_MSSleep(300);
    const size_t bareFds = countEntries("/proc/self/fd");
    const size_t bareThreads = countEntries("/proc/self/task");
    for (int i = 0; i < 100; ++i) {
        aServerRef s = aServer_Create(bare, 0, true);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(aServer_Start(s), aErrNone) << "cycle " << i;
        ASSERT_EQ(aServer_SetModel(s, 1), aErrNone);
        ASSERT_EQ(aServer_Destroy(&s), aErrNone);
    }
    EXPECT_TRUE(noMoreThan("/proc/self/fd", bareFds))
        << countEntries("/proc/self/fd") << " > " << bareFds;
    EXPECT_TRUE(noMoreThan("/proc/self/task", bareThreads));
    EXPECT_EQ(aLink_Destroy(&bare), aErrNone);
    EXPECT_EQ(echoRun(serverLink, 0x51, 2), 2) << "the module's server still serves";
}

TEST_F(SharedDevice, ASecondServerCannotTakeOverAServedLink) {
    aLinkEntryInfo info;
    ASSERT_TRUE(aLinkManager_GetEntry(serverLink, &info));
    aServerRef second = aServer_Create(info.subLinkID, 0, true);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(aServer_Start(second), aErrResource);
    EXPECT_EQ(aServer_Destroy(&second), aErrNone);
    EXPECT_EQ(echoRun(serverLink, 0x52, 2), 2);
}

// A process that sends requests nobody answers and leaves costs the others nothing: its requests
// are dropped (the one the module has is let go), so a request with the object layer's wait,
// made at once after, is answered.
TEST_F(SharedDevice, ADepartedClientsRequestsAreDropped) {
    Module module(0);
    SystemClass system;
    ASSERT_EQ(connectShared(module, port), aErrNone);
    ASSERT_EQ(system.init(&module, 0), aErrNone);
    ProcessResult burst = runProcess(gSelf, {"--burst", std::to_string(port), "5"});
    ASSERT_EQ(burst.status, 0) << burst.out << burst.err;
    const uint64_t start = aTime_GetMSTicks();
    for (int i = 0; i < 5; ++i) {
        bool inTime = false;
        EXPECT_EQ(timedModelGet(system, 1000, &inTime), aErrNone) << "request " << i;
    }
    // Each dead request used to hold the module for 2 s: 10 s before anyone else was served.
    EXPECT_LT(aTime_GetMSTicks() - start, 5000u);
}

// A client that floods the server gets its share of the queue and every reply it gets is its
// own, in order; clients asking one request at a time meanwhile get theirs within the object
// layer's wait, in this process and in another.
TEST_F(SharedDevice, AFloodingClientTakesNobodysTurn) {
    ProcessResult flood, other;
    std::thread flooder([&] {
        flood = runProcess(gSelf, {"--flood", std::to_string(port), "90", "5000"});
    });
    const uint64_t before = link.stats().framesIn;
    const bool flooding = eventually([&] { return link.stats().framesIn > before + 20; }, 10000);
    std::thread prober([&] {
        other = runProcess(gSelf, {"--sequential", std::to_string(port), "91", "20"});
    });
    aLinkRef mine = client();
    EXPECT_TRUE(flooding);
    EXPECT_EQ(sequentialRun(mine, 0x92, 20), 20);
    prober.join();
    flooder.join();
    EXPECT_EQ(other.status, 0) << other.out << other.err;
    EXPECT_EQ(flood.status, 0) << flood.out << flood.err;
    EXPECT_NE(flood.out.find(" in order"), std::string::npos) << flood.out;
    EXPECT_EQ(aLink_Destroy(&mine), aErrNone);
}

// A reply that comes after its request was given up goes to nobody, even when it comes while the
// module has the next request of the same client.
TEST_F(SharedDevice, AReplyToARequestGivenUpNeverReachesTheNext) {
    aLinkRef asker = client();
    link.setSilent(true);
    ASSERT_EQ(put(asker, kAddress, numberedEcho(0x70, 1)), aErrNone);
    PacketHolder none(aLink_AwaitPacket(asker, 1000));
    EXPECT_EQ(none.p, nullptr);
    aTime_MSSleep(200); // past every wait for it
    const uint64_t seen = link.stats().framesIn;
    ASSERT_EQ(put(asker, kAddress, numberedEcho(0x70, 2)), aErrNone);
    ASSERT_TRUE(eventually([&] { return link.stats().framesIn > seen; }, 3000));
    // The module has the second request: the first one's answer comes now, then the second's.
    link.setSilent(false);
    link.sendPacket(kAddress, numberedEcho(0x70, 1));
    link.sendPacket(kAddress, numberedEcho(0x70, 2));
    PacketHolder reply(aLink_AwaitPacket(asker, 1000));
    EXPECT_EQ(reply.data(), numberedEcho(0x70, 2));
    EXPECT_EQ(sequentialRun(asker, 0x71, 3), 3);
    PacketHolder stray(aLink_AwaitPacket(asker, 300));
    EXPECT_EQ(stray.p, nullptr);
    EXPECT_EQ(aLink_Destroy(&asker), aErrNone);
}

// A module unplugged while served: every client, in this process and in another, is told at once
// (its requests fail with a connection error instead of timing out); once the module is back
// the server opens it again and the same clients are served, nothing restarted.
TEST_F(SharedDevice, AnUnpluggedModuleComesBackToItsClients) {
    TempDir dir;
    ProcessResult remote;
    std::thread child([&] {
        remote = runProcess(gSelf, {"--replug", std::to_string(port), dir.path()});
    });
    Module module(0);
    SystemClass system;
    ASSERT_EQ(connectShared(module, port), aErrNone);
    ASSERT_EQ(system.init(&module, 0), aErrNone);
    aLinkRef raw = client();
    ASSERT_EQ(echoRun(raw, 0x80, 1), 1);
    ASSERT_TRUE(eventually([&] { return access(dir.file("ready").c_str(), F_OK) == 0; }, 20000));

    usb.disconnect();
    for (aLinkRef l : {serverLink, raw})
        EXPECT_TRUE(eventually([&] { return aLink_GetStatus(l) != linkStatusRunning; }, 10000))
            << "link " << l << " still running";
    bool inTime = false;
    EXPECT_EQ(timedModelGet(system, 500, &inTime), aErrConnection);
    EXPECT_TRUE(inTime);
    writeFile(dir.file("unplugged"), "");
    EXPECT_TRUE(eventually([&] { return access(dir.file("failed").c_str(), F_OK) == 0; }, 20000));
    aTime_MSSleep(1500); // away long enough for the server to try, and fail, to open it again

    usb.reconnect();
    writeFile(dir.file("replugged"), "");
    for (aLinkRef l : {serverLink, raw})
        EXPECT_TRUE(eventually([&] { return aLink_GetStatus(l) == linkStatusRunning; }, 10000))
            << "link " << l << " not back";
    EXPECT_EQ(echoRun(raw, 0x81, 5), 5);
    EXPECT_EQ(echoRun(serverLink, 0x82, 5), 5);
    EXPECT_TRUE(eventually([&] { return timedModelGet(system, 1000, &inTime) == aErrNone; }, 5000));
    child.join();
    EXPECT_EQ(remote.status, 0) << remote.out << remote.err;
    EXPECT_EQ(aLink_Destroy(&raw), aErrNone);
}

// ---- A broker in another process ---------------------------------------------------------

// The module on a bus of its own, behind a broker in a child process: this process sees no
// such USB module.
class RemoteBroker : public ::testing::Test {
  protected:
    void start(bool abrupt) {
        child = std::thread([this, abrupt] {
            ProcessOptions options;
            options.timeoutSeconds = 60;
            result = runProcess(VIRTUAL_MODULE_EXE,
                                {"--serial", "0BADCAFE", "--address", "6", "--behind", "8:12345678",
                                 "--usb", "--", gSelf, "--broker", "0BADCAFE", dir.file("port"),
                                 dir.file("stop"), abrupt ? "abrupt" : "orderly"},
                                options);
        });
        if (!eventually([&] { return !readFile(dir.file("port")).empty(); }, 20000)) {
            stop();
            FAIL() << "the broker never started: status " << result.status << "\n"
                   << result.out << result.err;
        }
        port = uint16_t(std::stoi(readFile(dir.file("port"))));
    }
    void stop() {
        if (child.joinable()) {
            writeFile(dir.file("stop"), "");
            child.join();
        }
    }
    void TearDown() override { stop(); }

    TempDir dir;
    std::thread child;
    ProcessResult result;
    uint16_t port = 0;
    vmod::UsbBus bus; // this process's own bus: empty
    LibusbContextReset context;
};

TEST_F(RemoteBroker, UsbDiscoveryFallsBackToTheServerAndNotWithoutFallback) {
    ASSERT_NO_FATAL_FAILURE(start(false));
    Module without(0);
    VeluneConfig config;
    config.fallback = 0;
    ASSERT_EQ(without.setConfig(config), aErrNone);
    EXPECT_EQ(without.discoverAndConnect(USB, 0x0BADCAFE), aErrNotFound);

    Module through(0);
    ASSERT_EQ(through.discoverAndConnect(USB, 0x0BADCAFE), aErrNone);
    EXPECT_EQ(through.getModuleAddress(), 6);
    SystemClass sys;
    ASSERT_EQ(sys.init(&through, 0), aErrNone);
    uint32_t serial = 0;
    EXPECT_EQ(sys.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x0BADCAFEu);
    linkSpec spec;
    ASSERT_EQ(through.getLinkSpecifier(&spec), aErrNone);
    EXPECT_EQ(spec.type, CLIENT);
    EXPECT_EQ(through.disconnect(), aErrNone);
    stop();
    EXPECT_EQ(result.status, 0) << result.out << result.err;
}

TEST_F(RemoteBroker, TheUpdaterNeverGoesThroughAServer) {
    ASSERT_NO_FATAL_FAILURE(start(false));
    // Its module (and the one behind it) is reachable only through the server: an updater that
    // shared, or fell back to Velune, would list 12345678 behind it.
    TempDir store;
    ProcessResult r = runProcess(UPDATER_EXE, {"-i", store.path(), "-D", "-r", "0BADCAFE"});
    EXPECT_EQ(r.out.find("12345678"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("No devices found."), std::string::npos) << r.out;
    // The same module through the server, for a program that shares.
    Module router(0);
    ASSERT_EQ(router.discoverAndConnect(CLIENT, 0x0BADCAFE), aErrNone);
    SystemClass behind;
    Module far(8, false, 0);
    ASSERT_EQ(far.connectThroughLinkModule(&router), aErrNone);
    ASSERT_EQ(behind.init(&far, 0), aErrNone);
    uint32_t serial = 0;
    EXPECT_EQ(behind.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x12345678u);
}

TEST_F(RemoteBroker, AClientWhoseBrokerVanishesGetsNothingAndTimesOut) {
    ASSERT_NO_FATAL_FAILURE(start(true));
    aLinkRef c = aLink_CreateClient(loopback(), port, 0);
    ASSERT_NE(c, 0u);
    ASSERT_EQ(echoRun(c, 0x61, 2), 2);
    stop(); // the broker process is gone without a word
    ASSERT_EQ(put(c, kAddress, {kEcho, 0x62, 0}), aErrNone);
    PacketHolder reply(aLink_AwaitPacket(c, 1500));
    EXPECT_EQ(reply.p, nullptr);
    const uint64_t start = aTime_GetMSTicks();
    EXPECT_EQ(aLink_Destroy(&c), aErrNone);
    EXPECT_LT(aTime_GetMSTicks() - start, 10000u) << "destroy does not hang";
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && (strcmp(argv[1], "--client") == 0 || strcmp(argv[1], "--left-open") == 0))
        return clientMain(uint16_t(atoi(argv[2])), uint8_t(atoi(argv[3])), atoi(argv[4]),
                          strcmp(argv[1], "--left-open") == 0);
    if (argc == 4 && strcmp(argv[1], "--burst") == 0)
        return burstMain(uint16_t(atoi(argv[2])), atoi(argv[3]));
    if (argc == 5 && strcmp(argv[1], "--flood") == 0)
        return floodMain(uint16_t(atoi(argv[2])), uint8_t(atoi(argv[3])), atoi(argv[4]));
    if (argc == 5 && strcmp(argv[1], "--sequential") == 0)
        return sequentialMain(uint16_t(atoi(argv[2])), uint8_t(atoi(argv[3])), atoi(argv[4]));
    if (argc == 4 && strcmp(argv[1], "--replug") == 0)
        return replugMain(uint16_t(atoi(argv[2])), argv[3]);
    if (argc == 6 && strcmp(argv[1], "--broker") == 0)
        return brokerMain(uint32_t(strtoul(argv[2], nullptr, 16)), argv[3], argv[4],
                          strcmp(argv[5], "abrupt") == 0);
    gSelf = argv[0];
    testmain::preferPrivateHost();
    return testmain::runWithUmockdev(argc, argv);
}
