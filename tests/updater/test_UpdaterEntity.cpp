// The upgrade entity against a scripted module on loopback TCP: the exact packets of every step,
// the module's answers that pass and those that fail, and the bounds on the waits.
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <chrono>
#include <numeric>
#include <thread>

#include "BirdWriter.h"
#include "RecordingDisplay.h"
#include "StopRequest.h"
#include "TestProcess.h"
#include "UpdaterDiscovery.h"
#include "UpdaterEntity.h"
#include "UpdaterUpdate.h"
#include "UpgradePeer.h"

using Olvarin::Korvel::Module;

namespace {

constexpr uint8_t kUpgrade = 95;

Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A BIRD loader or firmware block: load address, then the image.
Bytes block(uint32_t address, const Bytes& image) { return cat(be32(address), image); }

// The record BirdFile keeps of such a block (its bytes stay the caller's).
BirdBlock record(Bytes& data, uint8_t flags = 0) {
    BirdBlock b;
    b.type = BirdFile::BLOCK_TYPE_FIRMWARE;
    b.flags = flags;
    b.length = uint32_t(data.size());
    b.address =
        uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3];
    b.data = data.data();
    return b;
}

Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i * 7 + 3);
    return b;
}

// An upgrade loader written from the wire tables: it sums the image bytes it accepts and
// answers every request as a working module does.
struct Loader {
    uint16_t blockSize = 64;
    uint32_t sum = 0;

    std::vector<Bytes> answer(const Bytes& r) {
        if (r.size() < 2 || r[0] != kUpgrade)
            return {};
        switch (r[1]) {
        case 0:
            return {cat({kUpgrade, 0}, be32(0x20000000))};
        case 1: {
            const uint8_t count = uint8_t(r.size() - 2);
            sum = std::accumulate(r.begin() + 2, r.end(), sum);
            return {{kUpgrade, 1, count}};
        }
        case 2:
            return {{kUpgrade, 2}};
        case 3:
            sum = 0;
            return {{kUpgrade, 7, 0, uint8_t(blockSize >> 8), uint8_t(blockSize)}};
        case 4: {
            const uint32_t s = sum;
            sum = 0;
            return {cat({kUpgrade, 7, 0}, be32(s))};
        }
        case 5:
            return {{kUpgrade, 7, 0}};
        default:
            return {};
        }
    }
};

// A module object connected to the scripted module, as the update connects one.
class Entity : public ::testing::Test {
  protected:
    void TearDown() override {
        {
            std::lock_guard<std::mutex> hold(restartLock);
            stopRestarter = true;
        }
        restartChanged.notify_all();
        restarter.join();
    }
    // The module restarts: its link drops, and connecting is refused until it is back. Called
    // from the peer's thread (its handler); the restarter thread lets it back in.
    void restart(int awayMs) {
        peer.setRefusing(true);
        peer.dropConnection();
        {
            std::lock_guard<std::mutex> hold(restartLock);
            backAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(awayMs);
            away = true;
        }
        restartChanged.notify_all();
    }
    void runRestarter() {
        std::unique_lock<std::mutex> hold(restartLock);
        while (!stopRestarter) {
            if (away && std::chrono::steady_clock::now() >= backAt) {
                away = false;
                peer.setRefusing(false);
            }
            if (away)
                restartChanged.wait_until(hold, backAt);
            else
                restartChanged.wait(hold);
        }
    }
    void SetUp() override {
        restarter = std::thread([this] { runRestarter(); });
        peer.setHandler([this](const Bytes& r) { return loader.answer(r); });
        ASSERT_EQ(disableLinkSharing(module, display), aErrNone);
        ASSERT_EQ(module.connectFromSpec(peer.spec()), aErrNone);
        ASSERT_EQ(module.getModuleAddress(), 6);
    }
    // The host's upgrade packets, with what the link sent besides left out.
    std::vector<Bytes> sent() const { return peer.requests(kUpgrade); }
    void answerWith(std::function<std::vector<Bytes>(const Bytes&)> handler) {
        peer.setHandler(std::move(handler));
    }
    // The loader's answers except that requests with sub-command `sub` get `replies`.
    void replace(uint8_t sub, std::vector<Bytes> replies) {
        answerWith([this, sub, replies](const Bytes& r) {
            return r.size() >= 2 && r[1] == sub ? replies : loader.answer(r);
        });
    }

    Loader loader;
    // The restart state outlives the peer, whose handler may still run while it goes.
    std::mutex restartLock;
    std::condition_variable restartChanged;
    std::chrono::steady_clock::time_point backAt;
    bool away = false;
    bool stopRestarter = false;
    std::thread restarter;
    UpgradePeer peer;
    Module module{2, 0};
    RecordingDisplay display;
};

TEST_F(Entity, FirmwareBlockGoesInPiecesOfTheBlockSizeEachSummedAndWritten) {
    UpdaterEntity entity;
    ASSERT_EQ(entity.init(&module, 0, true, false), aErrNone);
    const Bytes image = pattern(100);
    Bytes data = block(0x00004000, image);
    unsigned short blockSize = 0;
    ASSERT_EQ(entity.TransferPrepare(record(data, 0x05), blockSize), aErrNone);
    EXPECT_EQ(blockSize, 64);
    ASSERT_EQ(entity.FirmwareTransfer(record(data), blockSize, display), aErrNone);

    auto at = [&](size_t from, size_t to) {
        return Bytes(image.begin() + from, image.begin() + to);
    };
    const std::vector<Bytes> expected = {
        {kUpgrade, 3, 0x05, 0x00, 0x00, 0x40, 0x00},
        cat({kUpgrade, 1}, at(0, 26)),
        cat({kUpgrade, 1}, at(26, 52)),
        cat({kUpgrade, 1}, at(52, 64)),
        {kUpgrade, 4},
        {kUpgrade, 5, 0, 64},
        cat({kUpgrade, 1}, at(64, 90)),
        cat({kUpgrade, 1}, at(90, 100)),
        {kUpgrade, 4},
        {kUpgrade, 5, 0, 36},
    };
    EXPECT_EQ(sent(), expected);
    // Progress counts the four address bytes as done from the start.
    EXPECT_EQ(display.progress(), (std::vector<double>{68.0 / 104, 1.0}));
    EXPECT_EQ(display.lines(), (std::vector<std::string>{"progress on", "progress off"}));
}

TEST_F(Entity, ByteSumDecidesTheBlock) {
    struct Case {
        const char* what;
        std::vector<Bytes> sumReply;
        aErr expected;
    };
    // The host's sum of 0xFF and 0x01 is 0x00000100.
    const Case cases[] = {
        {"equal sums", {{kUpgrade, 7, 0, 0, 0, 1, 0}}, aErrNone},
        {"status 1, equal sums", {{kUpgrade, 7, 1, 0, 0, 1, 0}}, aErrInvalidOption},
        {"another sum", {{kUpgrade, 7, 0, 0, 0, 1, 1}}, aErrInvalidOption},
        {"reply without the whole sum", {{kUpgrade, 7, 0, 0, 0, 1}}, aErrInvalidOption},
        {"no reply", {}, aErrPacket},
    };
    Bytes data = block(0x2000, {0xFF, 0x01});
    for (const Case& c : cases) {
        peer.clearRequests();
        replace(4, c.sumReply);
        UpdaterEntity entity;
        ASSERT_EQ(entity.init(&module, 0, true, false), aErrNone);
        EXPECT_EQ(entity.LoaderTransfer(record(data)), c.expected) << c.what;
        EXPECT_EQ(sent(), (std::vector<Bytes>{{kUpgrade, 1, 0xFF, 0x01}, {kUpgrade, 4}})) << c.what;
    }
}

TEST_F(Entity, WithoutSumValidationNoSumIsAsked) {
    UpdaterEntity entity;
    ASSERT_EQ(entity.init(&module, 0, false, false), aErrNone);
    Bytes data = block(0x2000, pattern(30));
    EXPECT_EQ(entity.LoaderTransfer(record(data)), aErrNone);
    EXPECT_EQ(sent().size(), 2u);
    for (const Bytes& r : sent())
        EXPECT_EQ(r[1], 1) << "only data packets";
}

TEST_F(Entity, ChunkWithTheWrongCountIsSentAgainButNotForEver) {
    const Bytes image = pattern(26);
    Bytes data = block(0x2000, image);
    const Bytes chunk = cat({kUpgrade, 1}, image);

    // Once 25 for 26: the same 26 bytes again, summed once.
    int wrong = 1;
    answerWith([&](const Bytes& r) -> std::vector<Bytes> {
        if (r[1] == 1 && wrong-- > 0)
            return {{kUpgrade, 1, 25}};
        return loader.answer(r);
    });
    UpdaterEntity entity;
    ASSERT_EQ(entity.init(&module, 0, true, false), aErrNone);
    EXPECT_EQ(entity.LoaderTransfer(record(data)), aErrNone);
    EXPECT_EQ(sent(), (std::vector<Bytes>{chunk, chunk, {kUpgrade, 4}}));

    // Always the wrong count: a bounded number of tries, then a time-out.
    peer.clearRequests();
    replace(1, {{kUpgrade, 1, 25}});
    EXPECT_EQ(entity.LoaderTransfer(record(data)), aErrTimeout);
    EXPECT_EQ(sent(), std::vector<Bytes>(1 + UpdaterEntity::kMaxChunkResends, chunk));
}

TEST_F(Entity, ReplyFormsOfInitPrepareAndWrite) {
    struct Case {
        const char* what;
        uint8_t sub; // whose reply is replaced
        std::vector<Bytes> reply;
        aErr expected;
    };
    const Case cases[] = {
        {"INIT with load base", 0, {{kUpgrade, 0, 0, 0, 0x20, 0}}, aErrNone},
        {"INIT of 5 bytes", 0, {{kUpgrade, 0, 0, 0, 0x20}}, aErrPacket},
        {"INIT unanswered", 0, {}, aErrTimeout},
        {"PREPARE with block size 512", 3, {{kUpgrade, 7, 0, 2, 0}}, aErrNone},
        {"PREPARE refused", 3, {{kUpgrade, 7, 1, 0, 64}}, aErrInvalidOption},
        {"PREPARE with block size 0", 3, {{kUpgrade, 7, 0, 0, 0}}, aErrInvalidOption},
        {"PREPARE without block size", 3, {{kUpgrade, 7, 0, 0}}, aErrInvalidOption},
        {"PREPARE unanswered", 3, {}, aErrTimeout},
        {"WRITE done", 5, {{kUpgrade, 7, 0}}, aErrNone},
        {"WRITE refused", 5, {{kUpgrade, 7, 3}}, aErrInvalidOption},
        {"WRITE without status", 5, {{kUpgrade, 7}}, aErrInvalidOption},
        {"WRITE unanswered", 5, {}, aErrInvalidOption},
    };
    Bytes data = block(0x12345678, pattern(8));
    for (const Case& c : cases) {
        peer.clearRequests();
        replace(c.sub, c.reply);
        UpdaterEntity entity;
        ASSERT_EQ(entity.init(&module, 0, true, false), aErrNone);
        unsigned short blockSize = 77;
        aErr e = aErrUnknown;
        Bytes request;
        switch (c.sub) {
        case 0:
            e = entity.LoaderInit();
            request = {kUpgrade, 0};
            break;
        case 3:
            e = entity.TransferPrepare(record(data, 0xA0), blockSize);
            request = {kUpgrade, 3, 0xA0, 0x12, 0x34, 0x56, 0x78};
            EXPECT_EQ(blockSize, e == aErrNone ? 512 : 77) << c.what;
            break;
        default:
            e = entity.FirmwareWrite(258);
            request = {kUpgrade, 5, 0x01, 0x02};
            break;
        }
        EXPECT_EQ(e, c.expected) << c.what;
        EXPECT_EQ(sent(), std::vector<Bytes>{request}) << c.what;
    }
}

TEST_F(Entity, RefusedWriteEndsTheFirmwareTransfer) {
    replace(5, {{kUpgrade, 7, 9}});
    UpdaterEntity entity;
    ASSERT_EQ(entity.init(&module, 0, true, false), aErrNone);
    Bytes data = block(0x4000, pattern(200));
    EXPECT_EQ(entity.FirmwareTransfer(record(data), 64, display), aErrInvalidOption);
    // The first piece only: three data packets, its sum, its write.
    EXPECT_EQ(sent().size(), 5u);
    EXPECT_EQ(display.lines().back(), "progress off");
    EXPECT_EQ(entity.FirmwareTransfer(record(data), 0, display), aErrParam);
}

TEST_F(Entity, LoaderStartReconnectsWhenTheModuleRestarts) {
    // Answered at once.
    UpdaterEntity entity;
    ASSERT_EQ(entity.init(&module, 0, true, false), aErrNone);
    EXPECT_EQ(entity.LoaderStart(), aErrNone);
    EXPECT_EQ(peer.connections(), 1u);

    // The module restarts into its loader and, back again, confirms the start.
    answerWith([&](const Bytes& r) -> std::vector<Bytes> {
        if (r[1] != 2)
            return loader.answer(r);
        restart(300);
        return {};
    });
    peer.setGreeting({kUpgrade, 2});
    EXPECT_EQ(entity.LoaderStart(), aErrNone);
    EXPECT_GE(peer.connections(), 2u);
    EXPECT_TRUE(module.isConnected());

    // Back again without a word: a time-out, which the update takes as success.
    const unsigned before = peer.connections();
    peer.setGreeting({});
    EXPECT_EQ(entity.LoaderStart(), aErrTimeout);
    EXPECT_GT(peer.connections(), before);
    EXPECT_TRUE(module.isConnected());
}

TEST_F(Entity, LoaderStartGivesUpWhenTheModuleDoesNotComeBack) {
    answerWith([&](const Bytes& r) -> std::vector<Bytes> {
        if (r[1] == 2)
            restart(60000);
        return {};
    });
    UpdaterEntity entity;
    ASSERT_EQ(entity.init(&module, 0, true, false), aErrNone);
    EXPECT_EQ(entity.LoaderStart(), aErrConnection);
    EXPECT_FALSE(module.isConnected());

    // Ctrl-C ends the wait for it long before the bound.
    peer.setRefusing(false); // the peer listens again on its next round
    aErr connected = aErrConnection;
    for (int i = 0; i < 200 && connected != aErrNone; ++i) {
        connected = module.connectFromSpec(peer.spec());
        if (connected != aErrNone)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(connected, aErrNone);
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        StopRequest::Request(SIGINT);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(entity.LoaderStart(), aErrCancel);
    stopper.join();
    StopRequest::Clear();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

// Back at the module's address after LOAD, only the module itself is taken: one that names its
// own serial number or the placeholder, or says nothing of it; not one that names another.
TEST_F(Entity, AfterARestartOnlyTheModuleItselfIsTakenBack) {
    struct Case {
        const char* name;
        std::vector<Bytes> serialAnswer; // to the serial-number request (03 49 20)
        aErr result;
    };
    const Case cases[] = {
        {"its own serial number", {cat({3, 9, 0}, be32(0x0BADCAFE))}, aErrNone},
        {"the placeholder", {cat({3, 9, 0}, be32(0xDEADDEAD))}, aErrNone},
        {"no word of it", {}, aErrNone},
        {"an error reply", {{3, 9, 0x80, 29}}, aErrNone},
        {"another serial number", {cat({3, 9, 0}, be32(0x11112222))}, aErrConnection},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answerWith([&](const Bytes& r) -> std::vector<Bytes> {
            if (r.size() >= 3 && r[0] == 3 && r[1] == 0x49)
                return c.serialAnswer;
            if (r[1] == 2)
                restart(300);
            return r[0] == kUpgrade && r[1] != 2 ? loader.answer(r) : std::vector<Bytes>{};
        });
        peer.setGreeting({kUpgrade, 2});
        if (!module.isConnected()) {
            for (int i = 0; i < 200 && module.connectFromSpec(peer.spec()) != aErrNone; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(module.isConnected());
        UpdaterEntity entity;
        ASSERT_EQ(entity.init(&module, 0, true, false), aErrNone);
        EXPECT_EQ(entity.LoaderStart(), c.result);
        EXPECT_EQ(module.isConnected(), c.result == aErrNone);
    }
}

TEST_F(Entity, RebootWaitsForTheLinkToDrop) {
    answerWith([&](const Bytes& r) -> std::vector<Bytes> {
        if (r[1] == 6)
            restart(3000);
        return {};
    });
    UpdaterEntity entity;
    ASSERT_EQ(entity.init(&module, 0, true, false), aErrNone);
    EXPECT_EQ(entity.LoaderReboot(display), aErrNone);
    EXPECT_FALSE(module.isConnected());
    EXPECT_EQ(sent(), (std::vector<Bytes>{{kUpgrade, 6}}));
    EXPECT_EQ(display.lines().back(), "spinner - Verifying Update");

    // With the link gone, the request cannot be sent.
    EXPECT_EQ(entity.LoaderReboot(display), aErrConnection);
}

TEST_F(Entity, RebootWaitIsBounded) {
    // No-wait (the caller watches the restart): REBOOT goes out and nothing is waited for,
    // although the link stays up.
    UpdaterEntity noWait;
    ASSERT_EQ(noWait.init(&module, 0, true, true), aErrNone);
    EXPECT_EQ(noWait.LoaderReboot(display), aErrNone);
    EXPECT_EQ(display.lines(), (std::vector<std::string>{"spinner - Verifying Update"}));
    for (int i = 0; i < 300 && sent().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(sent(), (std::vector<Bytes>{{kUpgrade, 6}}));
    EXPECT_TRUE(module.isConnected());

    // A module that never restarts: the wait ends with a time-out, the spinner turning
    // meanwhile and hidden at the end.
    UpdaterEntity entity;
    ASSERT_EQ(entity.init(&module, 0, true, false), aErrNone);
    EXPECT_EQ(entity.LoaderReboot(display), aErrTimeout);
    const auto lines = display.lines();
    EXPECT_GE(std::count(lines.begin(), lines.end(), "spinner + Verifying Update"), 1);
    EXPECT_EQ(lines.back(), "spinner - Verifying Update");
    EXPECT_TRUE(module.isConnected());

    // Ctrl-C ends the wait long before the bound.
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        StopRequest::Request(SIGINT);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(entity.LoaderReboot(display), aErrCancel);
    stopper.join();
    StopRequest::Clear();
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(kRestartBoundMs - 1000));
}

} // namespace

namespace {

// A BIRD file with the given loader and firmware blocks (each: address, image), written by the
// independent writer.
BirdFile birdWith(const TempDir& dir, const std::vector<std::pair<uint32_t, Bytes>>& loaders,
                  const std::vector<std::pair<uint32_t, Bytes>>& firmware) {
    std::string json = "{\"blocks\": [";
    auto add = [&](int type, uint32_t address, const Bytes& image) {
        json += "{\"type\": " + std::to_string(type) + ", \"address\": " + std::to_string(address) +
                ", \"image\": \"" + hex(std::string(image.begin(), image.end())) + "\"},";
    };
    for (const auto& [address, image] : loaders)
        add(0, address, image);
    for (const auto& [address, image] : firmware)
        add(1, address, image);
    json += "{\"type\": 4, \"info\": [\"7\", \"1.0.0\", \"00000000\", \"X\"]}]}";
    const std::string path = dir.file("image.bird");
    writeBird(path, json);
    return BirdFile(path.c_str());
}

} // namespace

TEST_F(Entity, LoaderBlockThatFailsIsCountedOutAndTheLoaderNotStarted) {
    TempDir dir;
    BirdFile image = birdWith(dir, {{0x2000, pattern(30)}, {0x3000, pattern(40)}}, {});
    // The first block's sum is refused; the second goes through.
    int sums = 0;
    answerWith([&](const Bytes& r) -> std::vector<Bytes> {
        if (r[1] == 4 && sums++ == 0) {
            loader.sum = 0;
            return {{kUpgrade, 7, 1, 0, 0, 0, 0}};
        }
        return loader.answer(r);
    });
    EXPECT_EQ(updateSteps::transferLoader(display, module, image), aErrInvalidOption);
    EXPECT_EQ(display.messages(), (std::vector<std::string>{
                                      "I Transferring loader to device",
                                      "I Transferring loader block 1 of 2, 34 bytes",
                                      "I Transferring loader block 1 of 2, 44 bytes",
                                      "I Transferred 1 blocks, 44 total bytes",
                                  }));
    // An incomplete loader is never started.
    for (const Bytes& r : sent())
        EXPECT_NE(r[1], 2) << "LOAD sent";
}

TEST_F(Entity, FirmwareBlockGetsFiveAttemptsAndARefusedPrepareOnlyOne) {
    TempDir dir;
    BirdFile image = birdWith(dir, {}, {{0x4000, pattern(50)}, {0x8000, pattern(10)}});
    // Every sum of the first block fails: five attempts, then no reboot.
    answerWith([&](const Bytes& r) -> std::vector<Bytes> {
        if (r[1] == 4)
            return {{kUpgrade, 7, 0, 0xFF, 0xFF, 0xFF, 0xFF}};
        return loader.answer(r);
    });
    EXPECT_EQ(updateSteps::transferFirmware(display, module, image, false), aErrInvalidOption);
    std::vector<std::string> expected;
    for (int attempt = 0; attempt < 5; ++attempt) {
        expected.push_back("I Transferring firmware block 1 of 2, 54 bytes");
        if (attempt > 0)
            expected.push_back("I   Retry " + std::to_string(attempt));
    }
    expected.push_back("I Transferred 0 blocks, 0 total bytes");
    EXPECT_EQ(display.messages(), expected);
    EXPECT_EQ(peer.requests(kUpgrade).back(), (Bytes{kUpgrade, 4}));

    // A refused PREPARE of the second block ends its attempts at once.
    RecordingDisplay second;
    peer.clearRequests();
    answerWith([&](const Bytes& r) -> std::vector<Bytes> {
        if (r[1] == 3 && r[5] == 0x80) // the block at 0x8000
            return {{kUpgrade, 7, 1, 0, 64}};
        return loader.answer(r);
    });
    EXPECT_EQ(updateSteps::transferFirmware(second, module, image, false), aErrInvalidOption);
    EXPECT_EQ(second.messages(), (std::vector<std::string>{
                                     "I Transferring firmware block 1 of 2, 54 bytes",
                                     "I Transferring firmware block 2 of 2, 14 bytes",
                                     "I Transferred 1 blocks, 54 total bytes",
                                 }));
    for (const Bytes& r : sent())
        EXPECT_NE(r[1], 6) << "REBOOT sent";
}
