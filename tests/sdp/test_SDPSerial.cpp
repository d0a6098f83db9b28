// Serial_SDPLoader and SDPLoader against the ROM simulator on a real pseudo-terminal.
#include "Serial_SDPLoader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include "LoaderScenarios.h"
#include "SerialRom.h"
#include "TestProcess.h"

namespace sdptest {

// Type parameter for the typed LoaderScenarios suite: each harness makes its own TempDir and a
// SerialRom whose port is the file ttyROM in it. `dir` is declared before `sim`, so it is built
// first and `dir.file` is ready when `sim` is initialised.
struct SerialHarness {
    TempDir dir;
    imxrom::SerialRom sim{dir.file("ttyROM"), romOptions()};

    imxrom::Rom& rom() { return sim.rom(); }
    std::unique_ptr<SDPLoader_Interface> transport() {
        // Each call returns a new loader that owns nothing but the simulator's path, so a scenario
        // can open several in turn.
        return std::make_unique<Serial_SDPLoader>(sim.path());
    }
    void vanish() { sim.vanish(); }
    bool gone() { return sim.gone(); }
};

// Runs every LoaderScenarios test with SerialHarness, under the prefix Serial.
INSTANTIATE_TYPED_TEST_SUITE_P(Serial, LoaderScenarios, SerialHarness);

} // namespace sdptest

// Both a regular file and a path that does not exist make init fail. The loader then stays
// unopened, so writeData and readData both return -1.
TEST(SerialSDPLoader, InitNeedsATerminal) {
    TempDir dir;
    writeFile(dir.file("plain"), "not a port");
    for (const std::string& path : {dir.file("plain"), dir.file("missing")}) {
        Serial_SDPLoader port(path);
        EXPECT_FALSE(port.init()) << path;
        std::vector<uint8_t> bytes;
        EXPECT_EQ(port.writeData({1, 5, 5}), -1);
        EXPECT_EQ(port.readData(bytes, 0), -1);
    }
}

// A stop during the second the port settles ends init: false, and the port is closed again.
TEST(SerialSDPLoader, AStopEndsTheSettling) {
    int master = -1, slave = -1;
    // The pseudo-terminal pair stands in for a port: the loader opens the slave by the name
    // ttyname_r gives, and the test holds the master end.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    char name[128];
    ASSERT_EQ(ttyname_r(slave, name, sizeof name), 0);
    Serial_SDPLoader port(name);
    int asked = 0;
    // First call: asked becomes 1, and 1 > 1 is false, so the check answers no. Second call: asked
    // becomes 2 and it answers yes. EXPECT_GT(asked, 1) therefore shows init asked again while
    // settling.
    port.setStopCheck([&] { return ++asked > 1; });
    EXPECT_FALSE(port.init());
    EXPECT_GT(asked, 1);
    std::vector<uint8_t> bytes;
    EXPECT_EQ(port.readData(bytes, 0), -1) << "closed again";
    close(master);
    close(slave);
}

TEST(SerialSDPLoader, ReadStopsAtTheResponseLimitOnABabblingLine) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    char name[128];
    ASSERT_EQ(ttyname_r(slave, name, sizeof name), 0);
    Serial_SDPLoader port(name);
    ASSERT_TRUE(port.init());
    // The line holds 1000 bytes more than the limit, so a read that did not stop at
    // kSDPMaxResponse would return more.
    std::vector<uint8_t> noise(kSDPMaxResponse + 1000, 0x42);
    ASSERT_EQ(write(master, noise.data(), noise.size()), static_cast<ssize_t>(noise.size()));
    std::vector<uint8_t> bytes;
    EXPECT_EQ(port.readData(bytes, 50), static_cast<ssize_t>(kSDPMaxResponse));
    EXPECT_EQ(bytes.size(), kSDPMaxResponse);
    close(master);
    close(slave);
}

TEST(SerialSDPLoader, WriteGivesUpOnALineThatTakesNothing) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    char name[128];
    ASSERT_EQ(ttyname_r(slave, name, sizeof name), 0);
    Serial_SDPLoader port(name);
    ASSERT_TRUE(port.init());
    // Nobody reads the other side: the line fills up and then takes nothing.
    std::vector<uint8_t> packet(1 + 256 * 1024, 0x55);
    packet[0] = 2;
    // Some bytes fit into the pseudo-terminal's buffer, so sent is positive. It must still be less
    // than the payload after the first byte.
    ssize_t sent = port.writeData(packet);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<ssize_t>(packet.size() - 1));
    close(master);
    close(slave);
}
